"""Vector and codebook files in the program's format."""

import os

import numpy as np

from . import _core

_INT32 = np.iinfo(np.int32)


def read_vectors(path):
    """Read a vector file with the program's strict reader.

    Returns ``(X, y)``: X float32 of shape (records, dimension), y the int32
    labels. A malformed file raises ValueError naming file and line (the
    program's message); a file that cannot be opened or read raises OSError.
    """
    return _core.read_vectors(os.fsencode(path))


def read_codebook(path):
    """Read a codebook file: ``(codebook, labels)``, the same format as data."""
    return read_vectors(path)


def write_codebook(path, codebook, labels):
    """Write a codebook in the program's layout (``%f `` per component, then
    the label), replacing path only once every write succeeded.

    labels must be integers (the program's class numbers); a CodebookClassifier
    fitted on integer labels writes ``clf.codebook_, clf.codebook_labels_``.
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
    if labels.dtype.kind not in "iu":
        try:
            with np.errstate(invalid="ignore"):
                whole = labels.astype(np.int64)
        except (TypeError, ValueError, OverflowError):
            whole = None
        if labels.dtype.kind == "b" or whole is None or not np.array_equal(whole, labels):
            raise ValueError("labels must be integers (the program's class numbers)")
        labels = whole
    if labels.size and (labels.min() < _INT32.min or labels.max() > _INT32.max):
        raise ValueError("labels must fit in 32-bit signed integers")
    _core.write_codebook(os.fsencode(path), codebook, np.ascontiguousarray(labels, dtype=np.int32))
