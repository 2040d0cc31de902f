"""cbtrain.distributed on a local cluster of worker processes: the same bits as
the local estimator, and clear errors."""

import faulthandler
import os
import pickle
import signal
import threading

import numpy as np
import pytest

dask = pytest.importorskip("dask", reason="dask is not installed (Debian: python3-dask)")
pytest.importorskip("distributed", reason="dask.distributed is not installed "
                    "(Debian: python3-distributed)")
import dask.array as da  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

import cbtrain  # noqa: E402
from cbtrain import CodebookClassifier  # noqa: E402
from cbtrain import distributed as cbd  # noqa: E402

EXAMPLES = os.environ.get(
    "CBTRAIN_EXAMPLES", os.path.join(os.path.dirname(__file__), "..", "..", "examples"))


@pytest.fixture(scope="module")
def client():
    # A cluster that hangs ends the run (with every thread's stack) instead of
    # holding the suite.
    faulthandler.dump_traceback_later(900, exit=True)
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address=None, death_timeout=60)
    c = Client(cluster, timeout=60)
    try:
        yield c
    finally:
        c.close(timeout=30)
        cluster.close(timeout=30)
        faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="module")
def iris_data():
    return cbtrain.read_vectors(os.path.join(EXAMPLES, "iris.dat"))


@pytest.fixture(scope="module")
def letter():
    X, y = cbtrain.read_vectors(os.path.join(EXAMPLES, "letter-train.dat"))
    return X[:3000], y[:3000]


def same_model(got, want):
    assert got.codebook_.dtype == np.float32
    assert got.codebook_.shape == want.codebook_.shape
    assert np.array_equal(got.codebook_.view(np.uint32), want.codebook_.view(np.uint32))
    assert np.array_equal(got.codebook_labels_, want.codebook_labels_)
    assert np.array_equal(got.classes_, want.classes_)


def cut(X, y, at):
    """Row partitions between the cut points, in data order."""
    return [X[a:b] for a, b in zip(at, at[1:])], [y[a:b] for a, b in zip(at, at[1:])]


# Iris is sorted by class: rows 7..50 hold class 1 only; 60..60 is empty.
IRIS_CUTS = [0, 7, 50, 60, 60, 123, 150]


@pytest.mark.parametrize("codes, task_bytes", [
    (1, None), (2, None), (6, None), (8, None),  # each class in one task
    (1, 4 * 4 * 9), (4, 4 * 4 * 9),  # 9-row tasks
])
def test_design_is_local_lbg(client, iris_data, codes, task_bytes):
    X, y = iris_data
    want = CodebookClassifier(algorithm="lbg", codes_per_class=codes).fit(X, y)
    Xs, ys = cut(X, y, IRIS_CUTS)
    got = cbd.design(client, Xs, ys, codes_per_class=codes, task_bytes=task_bytes)
    same_model(got, want)
    assert got.algorithm == "lbg"


def test_design_from_dask_arrays_with_string_labels(client, letter):
    X, y = letter
    names = np.array([chr(ord("a") + v - 1) * 2 for v in y])
    want = CodebookClassifier(algorithm="lbg", codes_per_class=4).fit(X, names)
    chunks = ((1000, 0, 17, 1983),)
    Xd = da.from_array(X, chunks=chunks + ((16,),))
    yd = da.from_array(names, chunks=chunks)
    got = cbd.design(client, Xd, yd, codes_per_class=4)
    same_model(got, want)


def test_row_split_class_lines_and_codebook(client, letter, capsys):
    # 40-row tasks: every class's Lloyd iteration folds over dozens of
    # partitions, and the -vv lines come out in the local order.
    X, y = letter
    X, y = X[:1000], y[:1000]
    want = CodebookClassifier(algorithm="lbg", codes_per_class=4, verbose=2).fit(X, y)
    local_err = capsys.readouterr().err
    Xs, ys = cut(X, y, [0, 1, 699, 700, 1000])
    got = cbd.design(client, Xs, ys, codes_per_class=4, verbose=2, task_bytes=4 * 16 * 20)
    assert capsys.readouterr().err == local_err
    assert "VQ error" in local_err
    same_model(got, want)


@pytest.mark.parametrize("params, task_bytes", [
    (dict(), None),
    (dict(algorithm="group", group_size=3, codes_per_class=4), 4 * 4 * 30),
    (dict(algorithm="window", epochs=3, random_state=7), None),
    # The LVQ family: exactly codes rows a class, every class whole on a worker.
    (dict(algorithm="lvq1", codes_per_class=3), 4 * 4 * 30),
    (dict(algorithm="olvq1", codes_per_class=2, epochs=2), None),
    (dict(algorithm="glvq", codes_per_class=5, activation="sigmoid"), None),
    (dict(algorithm="grlvq", codes_per_class=3), 4 * 4 * 9),
    (dict(algorithm="gmlvq", codes_per_class=4, rank=2, random_state=3), None),
    (dict(algorithm="lvq1", codes_per_class=49, epochs=1), None),  # classes of fewer distinct rows
])
def test_fit_is_local_fit(client, iris_data, params, task_bytes, capsys):
    X, y = iris_data
    want = CodebookClassifier(**params).fit(X, y)
    local_err = capsys.readouterr().err
    Xs, ys = cut(X, y, IRIS_CUTS)
    got = cbd.fit(client, Xs, ys, task_bytes=task_bytes, **params)
    assert capsys.readouterr().err == local_err
    same_model(got, want)
    assert got.get_params() == want.get_params()
    assert got.temperature_ == want.temperature_
    assert pickle.dumps(got.metric_) == pickle.dumps(want.metric_)


@pytest.mark.parametrize("params", [
    dict(verbose=1, epochs=2),
    dict(verbose=2, epochs=1, algorithm="gmlvq", codes_per_class=3),
])
def test_fit_lines_are_local_lines(client, iris_data, capsys, params):
    X, y = iris_data
    CodebookClassifier(**params).fit(X, y)
    local_err = capsys.readouterr().err
    assert "vector loaded" in local_err
    Xs, ys = cut(X, y, IRIS_CUTS)
    cbd.fit(client, Xs, ys, **params)
    assert capsys.readouterr().err == local_err


def test_classify_and_scores_are_local(client, letter):
    X, y = letter
    est = CodebookClassifier(codes_per_class=4, epochs=2).fit(X, y)
    Xt, yt = cbtrain.read_vectors(os.path.join(EXAMPLES, "letter-test.dat"))
    chunks = ((700, 0, 1, 3299),)
    Xd = da.from_array(Xt, chunks=chunks + ((16,),))
    yd = da.from_array(yt, chunks=chunks)
    assert np.array_equal(cbd.predict(client, est, Xd), est.predict(Xt))
    dec = cbd.decision_function(client, est, Xd)
    assert np.array_equal(dec.view(np.uint64), est.decision_function(Xt).view(np.uint64))
    assert cbd.score(client, est, Xd, yd) == est.score(Xt, yt)
    m = cbd.confusion_matrix(client, est, Xd, yd)
    pred = est.predict(Xt)
    want = np.zeros((26, 26), dtype=np.int64)
    np.add.at(want, (np.searchsorted(est.classes_, yt), np.searchsorted(est.classes_, pred)), 1)
    assert np.array_equal(m, want)


def test_labels_unseen_at_fit_score_as_errors(client, iris_data):
    X, y = iris_data
    est = CodebookClassifier(codes_per_class=2).fit(X, y)
    seen = est.predict(X) == y
    unseen = y.copy()
    unseen[[0, 1, 60, 149]] = [7, 8, 7, -1]
    Xs, ys = cut(X, unseen, IRIS_CUTS)
    got = cbd.score(client, est, Xs, ys)
    assert got == est.score(X, unseen) == (seen.sum() - seen[[0, 1, 60, 149]].sum()) / 150
    names = np.array(["a", "b", "c"], dtype=object)[y - 1]
    named = CodebookClassifier(codes_per_class=2).fit(X, names)
    other = names.copy()
    other[:30] = "z"
    Xd, yd = da.from_array(X, chunks=(40, 4)), da.from_array(other, chunks=40)
    assert cbd.score(client, named, Xd, yd) == named.score(X, other)


def test_bad_partitions_raise(client, iris_data):
    X, y = iris_data
    est = CodebookClassifier(algorithm="lbg").fit(X, y)
    cases = [
        (lambda: cbd.design(client, [X[:10], X[10:20, :3]], [y[:10], y[10:20]]),
         "partition 1 has 3 features, the ones before it 4"),
        (lambda: cbd.design(client, [X[:10], X[10:20]], [y[:10], y[10:19]]),
         "partition 1: X has 10 rows, y 9 labels"),
        (lambda: cbd.design(client, [X[:0]], [y[:0]]), "every partition is empty"),
        (lambda: cbd.design(client, [X[:3], np.full((2, 4), np.nan)], [y[:3], y[:2]]),
         "partition 1: X contains NaN or infinity"),
        (lambda: cbd.design(client, [X[:3]], [y[:3] + 0.5]), "Unknown label type"),
        (lambda: cbd.design(client, [X], [y], codes_per_class=0),
         "The 'codes_per_class' parameter of CodebookClassifier must be an int in the range [1,"),
        (lambda: cbd.confusion_matrix(client, est, [X[:5], X[5:9]], [y[:5], y[5:9] + 7]),
         "labels unseen at fit: [8]"),
        (lambda: cbd.predict(client, est, [X[:5, :2]]), "features"),
    ]
    for run, message in cases:
        with pytest.raises(ValueError) as info:
            run()
        assert message in str(info.value)


def test_killed_worker_retries_or_fails_clearly(client, letter):
    # Row-split classes keep the design going for many seconds; one worker
    # process is killed a second in, and its nanny starts another.
    X, y = letter
    want = CodebookClassifier(algorithm="lbg", codes_per_class=4).fit(X, y)
    Xs, ys = cut(X, y, [0, 1500, 3000])
    pids = list(client.run(os.getpid).values())
    killed = threading.Event()
    done = threading.Event()

    def kill():
        if not done.wait(1.0):
            os.kill(pids[0], signal.SIGKILL)
            killed.set()

    killer = threading.Thread(target=kill)
    killer.start()
    try:
        got = cbd.design(client, Xs, ys, codes_per_class=4, task_bytes=4 * 16 * 40)
    except RuntimeError as e:  # acceptable only with the clear message
        assert "lost its workers" in str(e)
        got = None
    finally:
        done.set()
        killer.join()
    assert killed.is_set(), "the design ended before the worker was killed"
    if got is not None:
        same_model(got, want)
    client.wait_for_workers(2, timeout=60)
    assert pids[0] not in client.run(os.getpid).values()


def test_data_from_text_files(client, iris_data, tmp_path):
    X, y = iris_data
    paths = []
    for i, (a, b) in enumerate([(0, 40), (40, 41), (41, 150)]):
        p = tmp_path / ("part%d.dat" % i)
        with open(p, "w") as f:
            f.write("4\n")
            for row, label in zip(X[a:b], y[a:b]):
                f.write(" ".join("%.9g" % v for v in row) + " %d\n" % label)
        paths.append(str(p))
    Xd, yd = cbd.read_text(client, paths)
    want = CodebookClassifier(algorithm="lbg").fit(X, y)
    same_model(cbd.design(client, Xd, yd), want)

    bad = tmp_path / "bad.dat"
    bad.write_text("4\n1 2 3 4 1\n1 2 x 4 1\n")
    with pytest.raises(ValueError) as info:
        Xb, yb = cbd.read_text(client, [paths[0], str(bad)])
    with pytest.raises(ValueError) as local:
        cbtrain.read_vectors(str(bad))
    assert str(info.value) == str(local.value)


def test_one_file_in_byte_ranges(client, tmp_path):
    path = os.path.join(EXAMPLES, "letter-train.dat")
    X, y = cbtrain.read_vectors(path)
    Xd, yd = cbd.read_text_ranges(client, path, chunk_bytes=50_000)
    assert Xd.numblocks[0] > 10
    assert np.array_equal(Xd.compute().view(np.uint32), X.view(np.uint32))
    assert np.array_equal(yd.compute(), y)

    lines = open(path).read().split("\n")
    for broken in [2, 9001, 16001]:  # first record, a middle one, the last
        bad = tmp_path / ("bad%d.dat" % broken)
        damaged = list(lines)
        damaged[broken - 1] = damaged[broken - 1].rsplit(" ", 1)[0]  # label lost
        if broken + 2000 <= len(lines):  # a later error must not be the one reported
            damaged[broken + 2000 - 1] = "1 2 3"
        bad.write_text("\n".join(damaged))
        with pytest.raises(ValueError) as local:
            cbtrain.read_vectors(str(bad))
        with pytest.raises(ValueError) as info:
            cbd.read_text_ranges(client, str(bad), chunk_bytes=50_000)
        assert str(info.value) == str(local.value)
        assert (": line %d: " % broken) in str(local.value)


def test_data_from_npy(client, letter, tmp_path):
    X, y = letter
    np.save(tmp_path / "X.npy", X)
    np.save(tmp_path / "y.npy", y)
    Xd = cbd.from_npy(str(tmp_path / "X.npy"), rows_per_chunk=700)
    yd = cbd.from_npy(str(tmp_path / "y.npy"), rows_per_chunk=700)
    want = CodebookClassifier(algorithm="lbg", codes_per_class=4).fit(X, y)
    same_model(cbd.design(client, Xd, yd, codes_per_class=4), want)


def test_data_from_csv(client, iris_data, tmp_path):
    pytest.importorskip("pandas", reason="pandas is not installed (Debian: python3-pandas)")
    import dask.dataframe as dd

    X, y = iris_data
    with open(tmp_path / "iris.csv", "w") as f:
        f.write("a,b,c,d,label\n")
        for row, label in zip(X, y):
            f.write(",".join("%.9g" % v for v in row) + ",%d\n" % label)
    df = dd.read_csv(str(tmp_path / "iris.csv"), blocksize=1500)
    Xd, yd = cbd.from_dataframe(df, "label")
    want = CodebookClassifier(algorithm="lbg").fit(X, y)
    same_model(cbd.design(client, Xd, yd), want)
