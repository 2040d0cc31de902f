"""cbfit and CodebookClassifier are one engine: the same settings give the same
codebook and metric files, byte for byte, labels as they stand."""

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


@pytest.mark.parametrize("params,options", RUNS, ids=RUN_IDS)
def test_cbfit_is_the_estimator(params, options, iris, tmp_path):
    X, y = cbtrain.read_vectors(iris)
    y = np.array([RELABEL[int(v)] for v in y], dtype=np.int32)
    data = tmp_path / "labelled.dat"
    cbtrain.write_codebook(data, X, y)  # the data file: one format for both
    metric = tmp_path / "cbfit.metric"
    status, err = run(CBFIT, *options, "--metric", metric, data, tmp_path / "cbfit.cb")
    assert (status, err) == (0, b"")

    clf = CodebookClassifier(**params).fit(X, y)
    cbtrain.write_codebook(tmp_path / "py.cb", clf.codebook_, clf.codebook_labels_)
    assert (tmp_path / "cbfit.cb").read_bytes() == (tmp_path / "py.cb").read_bytes()

    # The metric file: the rule's relevances or matrix and the temperature,
    # byte for byte.
    cbtrain.write_metric(tmp_path / "py.metric", clf)
    assert metric.read_bytes() == (tmp_path / "py.metric").read_bytes()
    assert clf.temperature_ > 0


@pytest.mark.parametrize("rule", ["gmlvq", "window"])
def test_init_is_the_estimators_warm_start(rule, iris, tmp_path):
    X, y = cbtrain.read_vectors(iris)
    y = np.array([RELABEL[int(v)] for v in y], dtype=np.int32)
    data = tmp_path / "labelled.dat"
    cbtrain.write_codebook(data, X, y)
    one, one_metric = tmp_path / "one.cb", tmp_path / "one.metric"
    first = ["-r", rule, "-c", "2", "-l", "1", "--metric", one_metric]
    assert run(CBFIT, *first, data, one) == (0, b"")
    again = ["-r", rule, "-l", "1", "--init", one, "--metric", tmp_path / "two.metric"]
    if rule == "gmlvq":
        again += ["--init-metric", one_metric]
    assert run(CBFIT, *again, data, tmp_path / "two.cb") == (0, b"")

    codebook, labels = cbtrain.read_codebook(one)
    clf = CodebookClassifier.from_codebook(
        codebook, labels, cbtrain.read_metric(one_metric), algorithm=rule, epochs=1,
        warm_start=True,
    ).fit(X, y)
    cbtrain.write_codebook(tmp_path / "py.cb", clf.codebook_, clf.codebook_labels_)
    cbtrain.write_metric(tmp_path / "py.metric", clf)
    assert (tmp_path / "two.cb").read_bytes() == (tmp_path / "py.cb").read_bytes()
    assert (tmp_path / "two.metric").read_bytes() == (tmp_path / "py.metric").read_bytes()
