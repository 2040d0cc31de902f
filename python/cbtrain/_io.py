"""Vector, codebook and class-name map files in the program's formats."""

import numbers
import os

import numpy as np

from . import _core

_INT32 = np.iinfo(np.int32)


def _text(label):
    """A label as the map holds it: bytes of its text (str as UTF-8, bytes
    that are not UTF-8 kept through surrogate escapes)."""
    if isinstance(label, bytes):
        return label
    return str(label).encode("utf-8", "surrogateescape")


def _name(raw):
    return raw.decode("utf-8", "surrogateescape")


def read_label_map(path):
    """A class-name map as ``cbdata csv -m`` writes it: a dict from class
    number to label (str). A malformed map raises ValueError naming file,
    line and column."""
    classes, labels = _core.read_label_map(os.fsencode(path))
    return {int(c): _name(t) for c, t in zip(classes, labels)}


def _named(path, labels, label_map):
    names = read_label_map(label_map)
    out = np.empty(labels.shape[0], dtype=object)
    for i, c in enumerate(labels.tolist()):
        if c not in names:
            raise ValueError(
                f"{os.fsdecode(path)}: record {i + 1} has class {c}, which "
                f"{os.fsdecode(label_map)} does not name"
            )
        out[i] = names[c]
    return out


def read_vectors(path, label_map=None):
    """Read a vector file with the program's strict reader.

    Returns ``(X, y)``: X float32 of shape (records, dimension), y the int32
    labels, or with ``label_map`` (the path of a map as ``cbdata csv -m``
    writes it) the labels' names (str, an object array). A malformed file
    raises ValueError naming file and line (the program's message); a file
    that cannot be opened or read raises OSError.
    """
    X, y = _core.read_vectors(os.fsencode(path))
    if label_map is not None:
        y = _named(path, y, label_map)
    return X, y


def read_codebook(path, label_map=None):
    """Read a codebook file: ``(codebook, labels)``, the same format as data;
    ``label_map`` as for ``read_vectors``."""
    return read_vectors(path, label_map)


def _integers(labels):
    if labels.dtype.kind not in "iu":
        try:
            with np.errstate(invalid="ignore"):
                whole = labels.astype(np.int64)
        except (TypeError, ValueError, OverflowError):
            whole = None
        if labels.dtype.kind == "b" or whole is None or not np.array_equal(whole, labels):
            raise ValueError(
                "labels must be integers (the program's class numbers), or a label_map is needed"
            )
        labels = whole
    if labels.size and (labels.min() < _INT32.min or labels.max() > _INT32.max):
        raise ValueError("labels must fit in 32-bit signed integers")
    return labels


def _numbered(path, labels, label_map):
    """Class numbers of labels through the map at label_map: the map's own when
    the file exists, else 1..K in sorted order (by value when every label is
    an integer, else byte by byte, as cbdata numbers a CSV file's), written
    there first."""
    distinct = list(dict.fromkeys(labels.tolist()))
    texts = {label: _text(label) for label in distinct}
    existing = os.path.exists(label_map)
    _core.refuse_file_clashes(
        [os.fsencode(label_map)] if existing else [],
        [os.fsencode(path)] + ([] if existing else [os.fsencode(label_map)]),
    )
    if existing:
        classes, names = _core.read_label_map(os.fsencode(label_map))
        number = dict(zip(names, classes.tolist()))
        for label in distinct:
            if texts[label] not in number:
                raise ValueError(
                    f"label {_name(texts[label])!r} is not in the map {os.fsdecode(label_map)}"
                )
        of = {label: number[texts[label]] for label in distinct}
    else:
        whole = all(
            isinstance(v, numbers.Integral) and not isinstance(v, (bool, np.bool_))
            for v in distinct
        )
        order = sorted(distinct, key=(lambda v: int(v)) if whole else (lambda v: texts[v]))
        seen = {}
        for label in order:
            t = texts[label]
            if not t:
                raise ValueError("a label_map cannot hold an empty label")
            if b"\0" in t:
                raise ValueError(f"a label_map cannot hold a NUL byte: label {_name(t)!r}")
            if t in seen:
                raise ValueError(
                    f"labels {seen[t]!r} and {label!r} have the same text in a label_map"
                )
            seen[t] = label
        of = {label: k + 1 for k, label in enumerate(order)}
        _core.write_label_map(
            os.fsencode(label_map), list(range(1, len(order) + 1)), [texts[v] for v in order]
        )
    return np.array([of[v] for v in labels.tolist()], dtype=np.int64)


def write_codebook(path, codebook, labels, label_map=None):
    """Write a codebook in the program's layout (``%f `` per component, then
    the label), replacing path only once every write succeeded.

    Without ``label_map``, labels must be integers (the program's class
    numbers). With ``label_map`` (a path), labels may be of any kind, and the
    file holds class numbers through the map, the format of ``cbdata csv -m``:
    an existing map is read and its numbering used (a label it lacks is an
    error, so codebooks and data files converted with that map agree);
    otherwise the distinct labels are numbered 1..K in sorted order (by value
    when all are integers, else by their UTF-8 text) and the map is written
    there before the codebook. A fitted CodebookClassifier writes
    ``clf.codebook_, clf.codebook_labels_``.
    """
    codebook = np.ascontiguousarray(codebook, dtype=np.float32)
    if codebook.ndim != 2:
        raise ValueError(f"codebook must be 2-d, not {codebook.ndim}-d")
    labels = np.asarray(labels)
    if labels.ndim != 1 or labels.shape[0] != codebook.shape[0]:
        raise ValueError(
            f"labels must be 1-d with one label per code vector ({codebook.shape[0]}), "
            f"not of shape {labels.shape}"
        )
    if label_map is None:
        labels = _integers(labels)
    else:
        labels = _numbered(path, labels, label_map)
    _core.write_codebook(os.fsencode(path), codebook, np.ascontiguousarray(labels, dtype=np.int32))


def read_metric(path):
    """Read a metric file (what grlvq and gmlvq learn, and the temperature of
    the class probabilities) strictly: a dict of rule, dim, rank,
    temperature, lambda (float32 or None) and omega (float32 rank x dim or
    None), as ``CodebookClassifier.metric_`` holds it and ``from_codebook``
    takes it. A malformed file raises ValueError naming file, line and column."""
    return _core.read_metric(os.fsencode(path))


def write_metric(path, metric):
    """Write a metric (a dict as ``read_metric`` gives, or a fitted
    CodebookClassifier's, with its temperature_), replacing path only once
    every write succeeded; the numbers read back to the same values."""
    if hasattr(metric, "codebook_"):
        if not hasattr(metric, "metric_"):
            raise ValueError("the classifier holds no metric (fit it, or give from_codebook one)")
        estimator, metric = metric, dict(metric.metric_)
        metric["temperature"] = float(getattr(estimator, "temperature_", 0.0))
    _core.write_metric(os.fsencode(path), dict(metric))
