"""cbfit and CodebookClassifier are one engine: the same settings give the same
codebook bytes and the same learnt metric, labels as they stand."""

import numpy as np
import pytest
from conftest import CBTRAIN, run

import cbtrain
from cbtrain import CodebookClassifier

CBFIT = CBTRAIN.with_name("cbfit")

# Labels 0, -5 and 9 instead of iris's 1, 2 and 3: both map them to classes
# in increasing order and back.
RELABEL = {1: 0, 2: -5, 3: 9}

# (estimator parameters, cbfit's options for the same run)
RUNS = [
    (dict(codes_per_class=4, epochs=2), ["-c", "4", "-l", "2"]),
    (dict(codes_per_class=2, epochs=1, random_state=77), ["-c", "2", "-l", "1", "--seed", "77"]),
    (
        dict(algorithm="group", group_size=2, codes_per_class=2, epochs=2),
        ["-r", "group", "-n", "2", "-c", "2", "-l", "2"],
    ),
    (dict(algorithm="lbg", codes_per_class=8), ["-r", "lbg", "-c", "8"]),
    (dict(algorithm="lvq1", codes_per_class=3, epochs=2), ["-r", "lvq1", "-c", "3", "-l", "2"]),
    # olvq1's own default alpha on both sides.
    (dict(algorithm="olvq1", codes_per_class=2, epochs=2), ["-r", "olvq1", "-c", "2", "-l", "2"]),
    (
        dict(algorithm="glvq", activation="sigmoid", beta=3.5, codes_per_class=1, epochs=2,
             random_state=5),
        ["-r", "glvq", "--activation", "sigmoid", "--beta", "3.5", "-c", "1", "-l", "2",
         "--seed", "5"],
    ),
    (
        dict(algorithm="grlvq", alpha=0.1, relevance_rate=0.01, codes_per_class=2, epochs=2),
        ["-r", "grlvq", "-a", "0.1", "--relevance-rate", "0.01", "-c", "2", "-l", "2"],
    ),
    (
        dict(algorithm="gmlvq", rank=2, codes_per_class=2, epochs=2),
        ["-r", "gmlvq", "--rank", "2", "-c", "2", "-l", "2"],
    ),
]
RUN_IDS = ["window", "seeded", "group", "lbg", "lvq1", "olvq1", "glvq", "grlvq", "gmlvq"]


def supported(algorithm, X, y):
    """Whether the estimator offers the rule (the LVQ family joins it later)."""
    try:
        CodebookClassifier(algorithm=algorithm, codes_per_class=1, epochs=1).fit(X[::25], y[::25])
    except ValueError as e:
        if "algorithm" in str(e):
            return False
        raise
    return True


def metric_lines(path):
    """The metric file's items by their first word."""
    return {line.split()[0]: line.split()[1:] for line in path.read_text().splitlines()}


@pytest.mark.parametrize("params,options", RUNS, ids=RUN_IDS)
def test_cbfit_is_the_estimator(params, options, iris, tmp_path):
    X, y = cbtrain.read_vectors(iris)
    y = np.array([RELABEL[int(v)] for v in y], dtype=np.int32)
    algorithm = params.get("algorithm", "window")
    if not supported(algorithm, X, y):
        pytest.skip(f"CodebookClassifier has no algorithm {algorithm!r} yet")
    data = tmp_path / "labelled.dat"
    cbtrain.write_codebook(data, X, y)  # the data file: one format for both
    metric = tmp_path / "cbfit.metric"
    status, err = run(CBFIT, *options, "--metric", metric, data, tmp_path / "cbfit.cb")
    assert (status, err) == (0, b"")

    clf = CodebookClassifier(**params).fit(X, y)
    cbtrain.write_codebook(tmp_path / "py.cb", clf.codebook_, clf.codebook_labels_)
    assert (tmp_path / "cbfit.cb").read_bytes() == (tmp_path / "py.cb").read_bytes()

    # The metric: the rule's relevances or matrix to the bit, and the temperature.
    items = metric_lines(metric)
    assert items["rule"] == [algorithm]
    if hasattr(clf, "temperature_"):
        assert float(items["tau"][0]) == clf.temperature_
    if algorithm == "grlvq":
        lam = np.array(items["lambda"], dtype=np.float32)
        assert lam.tobytes() == np.asarray(clf.relevance_, dtype=np.float32).tobytes()
    if algorithm == "gmlvq":
        rows = [line.split()[1:] for line in metric.read_text().splitlines()
                if line.startswith("omega ")]
        omega = np.array(rows, dtype=np.float32)
        assert omega.tobytes() == np.asarray(clf.omega_, dtype=np.float32).tobytes()
