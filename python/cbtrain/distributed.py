"""Design and classification on a Dask cluster, with the local estimator's bits.

Each class's LBG design is independent of the others, so every class that fits
one task is designed whole on some worker. A class too large for one task is
split by rows: the assignment of each row partition runs in parallel, and the
sums a Lloyd pass needs (the distortion, each cell's float component sums, the
class mean's extended sums) are carried from partition to partition in data
order by a chain of small tasks, because float and extended additions are not
associative. Classifying is independent per vector and runs partition by
partition. Windowed and group LVQ are sequential (every step starts from the
codebook the previous step left), so ``fit`` runs them on the client.

Everything here is exact: ``design`` gives the codebook of
``CodebookClassifier(algorithm="lbg")`` on the same rows in the same order, and
``fit`` that of ``CodebookClassifier().fit``, bit for bit. To keep it so, every
entry point first asks each worker for its ``cbtrain.build_id`` (the hash of the
engine's sources and of the package's modules) and refuses, naming the worker,
a cluster where one runs another build than the client.
"""

import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import _core

__all__ = [
    "design",
    "fit",
    "predict",
    "decision_function",
    "score",
    "confusion_matrix",
    "read_text",
    "read_text_ranges",
    "from_npy",
    "from_dataframe",
]

# A class whose rows take more than this goes to several tasks.
_TASK_BYTES = 64 << 20


# ---- tasks (module level, so workers import them by name) -------------------


def _check_part(index, X, y):
    X = np.asarray(X)
    y = np.asarray(y)
    if X.ndim != 2:
        raise ValueError(
            "partition %d: X must be 2-dimensional, got %d dimensions" % (index, X.ndim))
    if y.ndim != 1:
        raise ValueError(
            "partition %d: y must be 1-dimensional, got %d dimensions" % (index, y.ndim))
    if X.shape[0] != y.shape[0]:
        raise ValueError("partition %d: X has %d rows, y %d labels"
                         % (index, X.shape[0], y.shape[0]))
    if X.dtype.kind not in "fiub":
        raise ValueError("partition %d: X must be numeric, got %s" % (index, X.dtype))
    X = np.ascontiguousarray(X, dtype=np.float32)
    if not np.isfinite(X).all():  # as the estimator's input check
        raise ValueError("partition %d: X contains NaN or infinity" % index)
    return X, y


def _summary(part):
    X, y = part
    labels, counts = np.unique(y, return_counts=True)
    return X.shape[0], X.shape[1], labels, counts


def _take(part, label, start, stop):
    X, y = part
    rows = np.flatnonzero(y == label)[start:stop]
    return np.ascontiguousarray(X[rows])


def _design_whole(codes, verbose, *pieces):
    X = pieces[0] if len(pieces) == 1 else np.concatenate(pieces)
    return _core.part_design(X, codes, verbose)


def _design_exact_whole(codes, verbose, number, *pieces):
    X = pieces[0] if len(pieces) == 1 else np.concatenate(pieces)
    book, log = _core.part_design_exact(np.ascontiguousarray(X), codes, verbose, 1)
    # The class was designed alone, as class 1: its lines name it by its number.
    log = log.replace("warning: class 1 has", "warning: class %d has" % number)
    log = log.replace("VQLBG for class 1\n", "VQLBG for class %d\n" % number)
    return book, log


def _mean_fold_group(sums, *pieces):
    for X in pieces:
        sums = _core.part_mean_fold(sums, X)
    return sums


def _assign_group(codebook, *pieces):
    return [_core.part_assign(codebook, X) for X in pieces]


def _fold_group(carry, assigned, *pieces):
    for X, (labels, dists) in zip(pieces, assigned):
        carry = _core.part_fold(carry[0], carry[1], carry[2], carry[3], X, labels, dists)
    return carry


def _empty_like(est, X):
    X = np.asarray(X)
    return X.ndim == 2 and X.shape[0] == 0 and X.shape[1] == est.n_features_in_


def _predict_block(est, X):
    if _empty_like(est, X):  # the estimator refuses empty input; an empty partition is no error
        return est.predict(np.asarray(est.codebook_[:1]))[:0]
    return est.predict(X)


def _decision_block(est, X):
    if _empty_like(est, X):
        return est.decision_function(np.asarray(est.codebook_[:1]))[:0]
    return est.decision_function(X)


def _confusion_block(est, X, y):
    y = np.asarray(y)
    X = np.asarray(X)
    if X.shape[0] != y.shape[0]:
        raise ValueError("X has %d rows, y %d labels" % (X.shape[0], y.shape[0]))
    classes = est.classes_
    K = len(classes)
    out = np.zeros((K, K), dtype=np.int64)
    if X.shape[0] == 0:
        return out
    truth = np.searchsorted(classes, y)
    known = (truth < K) & (classes[np.minimum(truth, K - 1)] == y)
    if not known.all():
        raise ValueError("y contains labels unseen at fit: %r"
                         % (np.unique(y[~known])[:5].tolist(),))
    guess = np.searchsorted(classes, est.predict(X))
    np.add.at(out, (truth, guess), 1)
    return out


def _correct_block(est, X, y):
    """(vectors rightly classified, vectors) of a partition, as est.score
    counts them: a label unseen at fit is an error."""
    from sklearn.metrics import accuracy_score

    y = np.asarray(y)
    X = np.asarray(X)
    if X.shape[0] != y.shape[0]:
        raise ValueError("X has %d rows, y %d labels" % (X.shape[0], y.shape[0]))
    if X.shape[0] == 0:
        return np.array([0, 0], dtype=np.int64)
    return np.array([accuracy_score(y, est.predict(X), normalize=False), y.shape[0]],
                    dtype=np.int64)


def _add(*mats):
    total = mats[0].copy()
    for m in mats[1:]:
        total += m
    return total


def _read_text(path):
    from . import read_vectors
    return read_vectors(path)


def _head(path):
    with open(path, "rb") as f:
        header = f.readline()
        return header, f.seek(0, 2)


def _npy_shape(path):
    a = np.load(path, mmap_mode="r")
    return a.shape, a.dtype


def _newlines(path, start, stop):
    with open(path, "rb") as f:
        f.seek(start)
        return f.read(stop - start).count(b"\n")


def _line_start(path, offset):
    """The first line start at or after offset (offset itself when a line
    starts there)."""
    with open(path, "rb") as f:
        if offset == 0:
            return 0
        f.seek(offset - 1)
        if f.read(1) == b"\n":
            return offset
        f.readline()
        return f.tell()


def _read_range(path, header, start, stop, first_line):
    """Records of [start, stop) of path read by the strict reader behind the
    file's header; an error names path and the line within the whole file."""
    import re
    import tempfile

    with open(path, "rb") as f:
        f.seek(start)
        body = f.read(stop - start)
    with tempfile.NamedTemporaryFile(prefix="cbtrain-range-", suffix=".dat") as tmp:
        tmp.write(header + body)
        tmp.flush()
        try:
            return _read_text(tmp.name)
        except (ValueError, OSError) as e:
            text = str(e)
            where = re.match(r"ERROR: (.*): line (\d+): ", text)
            if where is None or where.group(1) != tmp.name:
                raise
            line = int(where.group(2)) - 2 + first_line
            raise type(e)("ERROR: %s: line %d: %s" % (path, line, text[where.end():])) from None


def _npy_rows(path, start, stop):
    return np.array(np.load(path, mmap_mode="r")[start:stop])


def _worker_build():
    from . import build_id

    return build_id


# ---- the client's side --------------------------------------------------------


def _check_builds(client):
    """Refuses a cluster where a worker runs another build of cbtrain than the
    client (other sources or other modules under the same version): its tasks
    would compute other bits."""
    from . import build_id

    found = client.run(_worker_build, on_error="return")
    for worker, got in sorted(found.items()):
        if isinstance(got, BaseException):
            # The scheduler hands a worker's failure on as Exception(repr).
            why = str(got) if type(got) is Exception else "%s: %s" % (type(got).__name__, got)
            raise RuntimeError("worker %s cannot run cbtrain: %s" % (worker, why))
        if got != build_id:
            raise RuntimeError("worker %s runs another build of cbtrain (%s) than this client "
                               "(%s); every worker must run the client's build"
                               % (worker, got, build_id))


def _partitions(client, X, y):
    """Futures of (X float32, y) per row partition in data order."""
    import dask
    import dask.array as da

    if isinstance(X, (list, tuple)):
        if not isinstance(y, (list, tuple)) or len(X) != len(y):
            raise ValueError("X and y must be lists of the same number of partitions")
        pairs = list(zip(X, y))
    else:
        X = da.asarray(X)
        y = da.asarray(y)
        if X.ndim != 2 or y.ndim != 1:
            raise ValueError("X must be 2-dimensional and y 1-dimensional")
        if X.shape[0] != y.shape[0]:
            raise ValueError("X has %d rows, y %d labels" % (X.shape[0], y.shape[0]))
        X = X.rechunk({1: -1})
        if y.chunks[0] != X.chunks[0]:
            y = y.rechunk({0: X.chunks[0]})
        xs = X.to_delayed().ravel()
        ys = y.to_delayed().ravel()
        pairs = list(zip(xs, ys))
    checked = [dask.delayed(_check_part, pure=True)(i, a, b) for i, (a, b) in enumerate(pairs)]
    return client.compute(checked)


def _design_split(client, groups, nvec, dim, codes, verbose):
    """One class over several tasks: the Lloyd iteration driven from here.
    groups: (worker, pieces) in data order."""

    def on(w):
        return dict(workers=[w], allow_other_workers=True, pure=False)

    sums = np.zeros(dim, dtype=np.longdouble)
    for w, pieces in groups:
        sums = client.submit(_mean_fold_group, sums, *pieces, **on(w))
    book = np.zeros((codes, dim), dtype=np.float32)
    book[0] = _core.part_mean_finish(sums.result(), nvec)
    log = ""
    if codes <= 1:
        return book, log
    n = 1
    while True:
        _core.part_split(book, n)
        n *= 2
        if verbose:
            log += _core.part_count_line(n)
        state = _core.LloydState()
        more = True
        while more:
            cb = book[:n].copy()  # small: travels inside the tasks
            carry = (np.zeros(1, dtype=np.longdouble), np.zeros((n, dim), dtype=np.float32),
                     np.zeros(n, dtype=np.int64), 0)
            assigned = [client.submit(_assign_group, cb, *pieces, **on(w)) for w, pieces in groups]
            for (w, pieces), a in zip(groups, assigned):
                carry = client.submit(_fold_group, carry, a, *pieces, **on(w))
            D, cell_sums, counts, rows = carry.result()
            more, text = _core.part_update(state, book, D, cell_sums, counts, rows, verbose)
            log += text
        if codes < 2 * n:
            return book, log


def _unwrap(exc):
    from distributed import KilledWorker

    if isinstance(exc, KilledWorker):
        return RuntimeError("the distributed design lost its workers (%s); no codebook "
                            "was made" % (exc,))
    return None


def _make_estimator(params):
    from . import CodebookClassifier

    est = CodebookClassifier(**params)
    est._settings()  # the estimator's own checks of its parameters
    return est


def design(client, X, y, *, task_bytes=None, **params):
    """The per-class LBG design on the cluster; returns a fitted CodebookClassifier.

    X, y: Dask arrays (rows in data order), or equal-length lists of per-partition
    arrays. params: CodebookClassifier's parameters (algorithm is set to "lbg").
    task_bytes: a class whose rows take more goes to several tasks.
    """
    params = dict(params, algorithm="lbg")
    est = _make_estimator(params)
    _check_builds(client)
    try:
        return _design(client, est, X, y, task_bytes)
    except Exception as e:  # a lost cluster: say so, never return a codebook
        clear = _unwrap(e)
        if clear is not None:
            raise clear from e
        raise


def _design(client, est, X, y, task_bytes, exact=False):
    """exact: the LVQ family's design (exactly codes rows a class), every class
    whole on one worker."""
    codes = int(est.codes_per_class)
    verbose = int(est.verbose)
    limit = _TASK_BYTES if task_bytes is None else int(task_bytes)
    parts = _partitions(client, X, y)
    summaries = client.gather(client.map(_summary, parts, pure=False))
    dim = None
    for i, (rows, d, _, _) in enumerate(summaries):
        if rows == 0:
            continue
        if dim is None:
            dim = d
        elif d != dim:
            raise ValueError("partition %d has %d features, the ones before it %d"
                             % (i, d, dim))
    if dim is None:
        raise ValueError("no training vectors: every partition is empty")
    classes = np.unique(np.concatenate([s[2] for s in summaries if s[0] > 0]))
    from sklearn.utils.multiclass import check_classification_targets

    check_classification_targets(classes)
    if verbose:  # the line the local fit starts with
        sys.stderr.write("%d vector loaded, %d class\n"
                         % (sum(s[0] for s in summaries), len(classes)))
    max_rows = max(1, limit // (4 * max(dim, 1)))

    workers = sorted(client.scheduler_info()["workers"])
    whole, split = {}, {}
    for c, label in enumerate(classes):
        ranges, nvec = [], 0
        for part, (rows, _, labels, counts) in zip(parts, summaries):
            at = np.searchsorted(labels, label)
            if rows == 0 or at >= len(labels) or labels[at] != label:
                continue
            count = int(counts[at])
            step = min(count, max_rows)
            ranges += [(part, start, min(count, start + step)) for start in range(0, count, step)]
            nvec += count
        if nvec <= max_rows or exact:
            pieces = [client.submit(_take, part, label, a, b, pure=False)
                      for part, a, b in ranges]
            if exact:
                whole[c] = client.submit(_design_exact_whole, codes, verbose, c + 1, *pieces,
                                         pure=False)
            else:
                whole[c] = client.submit(_design_whole, codes, verbose, *pieces, pure=False)
            continue
        # Consecutive pieces on one worker: the sums then hop between workers
        # once per worker in each pass, not once per piece.
        groups = []
        for g, w in enumerate(workers):
            run = ranges[g * len(ranges) // len(workers):(g + 1) * len(ranges) // len(workers)]
            if run:
                groups.append((w, [client.submit(_take, part, label, a, b, pure=False,
                                                 workers=[w], allow_other_workers=True)
                                   for part, a, b in run]))
        split[c] = (groups, nvec)

    results = {}
    if split:
        with ThreadPoolExecutor(max_workers=min(8, len(split))) as pool:
            running = {c: pool.submit(_design_split, client, groups, nvec, dim, codes, verbose)
                       for c, (groups, nvec) in split.items()}
            for c, job in running.items():
                results[c] = job.result()
    for c, fut in whole.items():
        results[c] = fut.result()

    books = []
    for c in range(len(classes)):
        book, log = results[c]
        if exact:  # its own class lines; warnings whatever verbose says
            sys.stderr.write(log)
        elif verbose:
            sys.stderr.write(_core.part_class_line(c + 1) + log)
        books.append(book)
    sys.stderr.flush()
    return type(est).from_codebook(np.concatenate(books),
                                   np.repeat(classes, [b.shape[0] for b in books]),
                                   **est.get_params())


def _gather_rows(client, X, y):
    parts = client.gather(_partitions(client, X, y))
    parts = [p for p in parts if p[0].shape[0] > 0]
    return np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts])


def fit(client, X, y, *, task_bytes=None, **params):
    """design on the cluster, then the LVQ refinement (sequential) on the client.

    The result is CodebookClassifier(**params).fit on the same rows, bit for bit.
    """
    est = _make_estimator(params)
    if est.algorithm == "lbg":
        return design(client, X, y, task_bytes=task_bytes, **params)
    exact = est.algorithm not in ("window", "group")
    _check_builds(client)
    try:
        designed = _design(client, _make_estimator(dict(params, algorithm="lbg")), X, y,
                           task_bytes, exact)
    except Exception as e:
        clear = _unwrap(e)
        if clear is not None:
            raise clear from e
        raise
    designed.set_params(**est.get_params())
    Xl, yl = _gather_rows(client, X, y)
    designed.set_params(warm_start=True)
    if est.verbose:
        # The refinement's own first line repeats the one design printed.
        import io

        saved, sys.stderr = sys.stderr, io.StringIO()
        try:
            designed.fit(Xl, yl)
        finally:
            text, sys.stderr = sys.stderr.getvalue(), saved
        sys.stderr.write(text.split("\n", 1)[1] if "\n" in text else text)
    else:
        designed.fit(Xl, yl)
    designed.set_params(warm_start=est.warm_start)
    return designed


def _blocks(client, X):
    import dask.array as da

    if isinstance(X, (list, tuple)):
        return [client.submit(np.asarray, x, pure=False) for x in X]
    X = da.asarray(X)
    if X.ndim != 2:
        raise ValueError("X must be 2-dimensional, got %d dimensions" % X.ndim)
    return client.compute(list(X.rechunk({1: -1}).to_delayed().ravel()))


def _label_blocks(client, y, like):
    import dask.array as da

    if isinstance(y, (list, tuple)):
        return [client.submit(np.asarray, v, pure=False) for v in y]
    y = da.asarray(y)
    return client.compute(list(y.to_delayed().ravel()))


def predict(client, est, X):
    """est.predict over every partition of X on the cluster, in row order."""
    _check_builds(client)
    e = client.scatter(est, broadcast=True)
    out = client.gather([client.submit(_predict_block, e, b, pure=False)
                         for b in _blocks(client, X)])
    return np.concatenate(out) if out else np.empty(0, dtype=est.classes_.dtype)


def decision_function(client, est, X):
    """est.decision_function over every partition of X on the cluster."""
    _check_builds(client)
    e = client.scatter(est, broadcast=True)
    out = client.gather([client.submit(_decision_block, e, b, pure=False)
                         for b in _blocks(client, X)])
    return np.concatenate(out)


def _paired_blocks(client, X, y):
    import dask.array as da

    if isinstance(X, (list, tuple)):
        xs, ys = _blocks(client, X), _label_blocks(client, y, None)
    else:
        X = da.asarray(X).rechunk({1: -1})
        y = da.asarray(y)
        if X.shape[0] != y.shape[0]:
            raise ValueError("X has %d rows, y %d labels" % (X.shape[0], y.shape[0]))
        y = y.rechunk({0: X.chunks[0]})
        xs, ys = _blocks(client, X), _label_blocks(client, y, X)
    if len(xs) != len(ys):
        raise ValueError("X and y must have the same number of partitions")
    return xs, ys


def _summed(client, est, block, X, y):
    e = client.scatter(est, broadcast=True)
    xs, ys = _paired_blocks(client, X, y)
    parts = [client.submit(block, e, a, b, pure=False) for a, b in zip(xs, ys)]
    while len(parts) > 1:  # integer sums: any order gives the same counts
        parts = [client.submit(_add, *parts[i:i + 8], pure=False)
                 for i in range(0, len(parts), 8)]
    return parts[0].result()


def confusion_matrix(client, est, X, y):
    """Counts of (true, predicted) label pairs in classes_ order, summed on the
    cluster; a label of y unseen at fit has no row and raises ValueError."""
    _check_builds(client)
    return _summed(client, est, _confusion_block, X, y)


def score(client, est, X, y):
    """Accuracy, as est.score gives it (a label unseen at fit is an error),
    from counts summed on the cluster."""
    _check_builds(client)
    correct, total = (int(v) for v in _summed(client, est, _correct_block, X, y))
    if total == 0:
        raise ValueError("no vectors to score")
    return correct / total


# ---- data in --------------------------------------------------------------------


def read_text(client, paths):
    """Dask arrays (X float32, y) from files in the program's format, one
    partition per file; a bad file raises the strict reader's error."""
    if isinstance(paths, str):
        paths = [paths]
    _check_builds(client)
    parts = [client.submit(_read_text, p, pure=False) for p in paths]
    for p in parts:  # the first failure in file order
        p.result()
    return _arrays(client, parts)


def read_text_ranges(client, path, chunk_bytes=64 << 20):
    """Dask arrays (X float32, y) from one large file in the program's format,
    read in line-aligned byte ranges in parallel by the strict reader; an error
    names the file and its line in the whole file, the first in file order."""
    _check_builds(client)
    # The file is the workers': the client may not see it at all.
    header, size = client.submit(_head, path, pure=False).result()
    try:
        simple = header.endswith(b"\n") and int(header) >= 0
    except ValueError:
        simple = False
    if not simple:  # an unusual header: the whole file in one task, errors as they are
        return read_text(client, [path])
    cuts = sorted(set([len(header)] + client.gather(
        [client.submit(_line_start, path, o, pure=False)
         for o in range(len(header) + chunk_bytes, size, chunk_bytes)]) + [size]))
    spans = list(zip(cuts, cuts[1:])) or [(len(header), len(header))]
    counts = client.gather([client.submit(_newlines, path, a, b, pure=False) for a, b in spans])
    first = np.concatenate([[2], 2 + np.cumsum(counts)[:-1]]).astype(int)
    parts = [client.submit(_read_range, path, header, a, b, int(line), pure=False)
             for (a, b), line in zip(spans, first)]
    for p in parts:  # the first failure in file order is the file's error
        p.result()
    return _arrays(client, parts)


def _arrays(client, parts):
    import dask
    import dask.array as da

    shapes = client.gather([client.submit(lambda r: (r[0].shape, r[1].dtype), p)
                            for p in parts])
    xs = [da.from_delayed(dask.delayed(lambda r: r[0])(p), shape=s, dtype=np.float32)
          for p, (s, _) in zip(parts, shapes)]
    ys = [da.from_delayed(dask.delayed(lambda r: r[1])(p), shape=(s[0],), dtype=t)
          for p, (s, t) in zip(parts, shapes)]
    return da.concatenate(xs), da.concatenate(ys)


def from_npy(path, rows_per_chunk=1 << 16, client=None):
    """A Dask array over a .npy file, each chunk read through a memory map on
    a worker; its shape is read there too, through client (by default the
    current one; with no client at all, here)."""
    import dask
    import dask.array as da

    if client is None:
        try:
            from distributed import default_client

            client = default_client()
        except (ImportError, ValueError):
            client = None
    if client is None:
        shape, dtype = _npy_shape(path)
    else:
        _check_builds(client)
        shape, dtype = client.submit(_npy_shape, path, pure=False).result()
    rows = shape[0]
    chunks = []
    for start in range(0, max(rows, 1), rows_per_chunk):
        stop = min(rows, start + rows_per_chunk)
        chunks.append(da.from_delayed(dask.delayed(_npy_rows, pure=True)(path, start, stop),
                                      shape=(stop - start,) + shape[1:], dtype=dtype))
    return da.concatenate(chunks)


def from_dataframe(df, label):
    """X (float32) and y as Dask arrays from a Dask DataFrame, e.g. from
    dask.dataframe.read_csv or read_parquet; the column label holds the labels."""
    X = df.drop(columns=[label]).to_dask_array(lengths=True).astype(np.float32)
    y = df[label].to_dask_array(lengths=True)
    return X, y
