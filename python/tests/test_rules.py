"""The LVQ family (lvq1, olvq1, glvq, grlvq, gmlvq) through CodebookClassifier:
cbfit's bytes (codebook and metric, cold and warm), class probabilities, the
learnt metric in every method, threads, pickling and scikit-learn's checks."""

import pickle

import numpy as np
import pytest
from conftest import CBTRAIN, EXAMPLES, run
from sklearn.utils.estimator_checks import parametrize_with_checks

import cbtrain
from cbtrain import CodebookClassifier

CBFIT = CBTRAIN.with_name("cbfit")
FAMILY = ["lvq1", "olvq1", "glvq", "grlvq", "gmlvq"]


@parametrize_with_checks([CodebookClassifier(algorithm=a, codes_per_class=2) for a in FAMILY])
def test_scikit_learn_checks(estimator, check):
    check(estimator)


# (estimator parameters, cbfit's options for the same run)
RUNS = [
    (dict(algorithm="lvq1", codes_per_class=3), ["-r", "lvq1", "-c", "3"]),
    (
        dict(algorithm="olvq1", codes_per_class=2, epochs=3, alpha=0.1),
        ["-r", "olvq1", "-c", "2", "-l", "3", "-a", "0.1"],
    ),
    (
        dict(algorithm="glvq", activation="sigmoid", beta=3.0, codes_per_class=2),
        ["-r", "glvq", "--activation", "sigmoid", "--beta", "3", "-c", "2"],
    ),
    (
        dict(algorithm="grlvq", codes_per_class=2, relevance_rate=0.01, alpha=0.1),
        ["-r", "grlvq", "-c", "2", "--relevance-rate", "0.01", "-a", "0.1"],
    ),
    (
        dict(algorithm="gmlvq", codes_per_class=2, rank=2, random_state=5),
        ["-r", "gmlvq", "-c", "2", "--rank", "2", "--seed", "5"],
    ),
    (dict(algorithm="gmlvq", codes_per_class=3, epochs=2), ["-r", "gmlvq", "-c", "3", "-l", "2"]),
]


def cbfit(tmp_path, options, data, name):
    if not CBFIT.exists():
        pytest.skip(f"{CBFIT} is not built")
    book, metric = tmp_path / f"{name}.cb", tmp_path / f"{name}.metric"
    assert run(CBFIT, *options, "--metric", metric, data, book) == (0, b"")
    return book, metric


def written(tmp_path, clf, name):
    book, metric = tmp_path / f"{name}.cb", tmp_path / f"{name}.metric"
    cbtrain.write_codebook(book, clf.codebook_, clf.codebook_labels_)
    cbtrain.write_metric(metric, clf)
    return book.read_bytes(), metric.read_bytes()


@pytest.mark.parametrize("data", ["iris", "letter_subset"])
@pytest.mark.parametrize("params,options", RUNS, ids=[p["algorithm"] for p, _ in RUNS])
def test_fit_gives_cbfits_codebook_and_metric(data, params, options, tmp_path, request):
    path = request.getfixturevalue(data)
    X, y = cbtrain.read_vectors(path)
    book, metric = cbfit(tmp_path, options, path, "cli")
    clf = CodebookClassifier(**params).fit(X, y)
    assert written(tmp_path, clf, "py") == (book.read_bytes(), metric.read_bytes())
    # A warm start from those files continues codebook and metric as cbfit's --init does.
    learns = params["algorithm"] in ("grlvq", "gmlvq")
    # The codebook sets the codes, the metric the rank.
    rest = [o for i, o in enumerate(options) if "-c" not in options[i - 1:i + 1]]
    if learns:
        rest = [o for i, o in enumerate(rest) if "--rank" not in rest[i - 1:i + 1]]
    warm_book, warm_metric = cbfit(
        tmp_path, rest + ["--init", book] + (["--init-metric", metric] if learns else []),
        path, "cli-warm"
    )
    warm = CodebookClassifier.from_codebook(
        *cbtrain.read_codebook(book), metric=cbtrain.read_metric(metric), warm_start=True,
        **params
    ).fit(X, y)
    assert written(tmp_path, warm, "py-warm") == (warm_book.read_bytes(), warm_metric.read_bytes())


def test_learnt_attributes_and_their_file(letter_data, tmp_path):
    X, y = letter_data
    grlvq = CodebookClassifier(algorithm="grlvq", codes_per_class=2, epochs=2).fit(X, y)
    lam = grlvq.relevance_
    assert lam.dtype == np.float32 and lam.shape == (16,) and abs(lam.sum() - 1) < 1e-5
    np.testing.assert_array_equal(grlvq.lambda_, np.diag(lam.astype(np.float64)))
    assert not hasattr(grlvq, "omega_")
    gmlvq = CodebookClassifier(algorithm="gmlvq", codes_per_class=2, epochs=2, rank=3).fit(X, y)
    omega = gmlvq.omega_.astype(np.float64)
    assert gmlvq.omega_.shape == (3, 16)
    np.testing.assert_array_equal(gmlvq.lambda_, omega.T @ omega)
    np.testing.assert_array_equal(gmlvq.relevance_, np.diag(omega.T @ omega))
    for clf in (grlvq, gmlvq):
        cbtrain.write_metric(tmp_path / "m", clf)
        back = cbtrain.read_metric(tmp_path / "m")
        assert back["rule"] == clf.algorithm and back["temperature"] == clf.temperature_ > 0
        for key in ("lambda", "omega"):
            got, want = back[key], clf.metric_[key]
            assert (got is None and want is None) or got.tobytes() == want.tobytes()
        restored = pickle.loads(pickle.dumps(clf))
        assert restored.predict_proba(X).tobytes() == clf.predict_proba(X).tobytes()
        assert restored.transform(X).tobytes() == clf.transform(X).tobytes()
    # A refit by a Euclidean rule drops the metric's attributes.
    gmlvq.set_params(algorithm="lvq1").fit(X, y)
    assert not any(hasattr(gmlvq, a) for a in ("omega_", "lambda_", "relevance_"))
    assert gmlvq.metric_["rule"] == "lvq1"


def hand_model(metric=None):
    codebook = np.array([[0, 0], [2, 0], [0, 2]], dtype=np.float32)
    base = {"dim": 2, "rank": 0, "temperature": 1.0, "lambda": None, "omega": None}
    return CodebookClassifier.from_codebook(
        codebook, ["a", "b", "b"], metric=None if metric is None else dict(base, **metric)
    )


X_HAND = np.array([[2, 2], [1, 0], [0, 0]], dtype=np.float32)
# (metric, distances of X_HAND to the three code vectors)
METRICS = [
    (dict(rule="glvq"), [[8, 4, 4], [1, 1, 5], [0, 4, 4]]),
    (dict(rule="grlvq", **{"lambda": [0.25, 0.75]}), [[4, 3, 1], [0.25, 0.25, 3.25], [0, 1, 3]]),
    (dict(rule="gmlvq", rank=2, omega=[[1, 0], [1, 1]]), [[20, 4, 8], [2, 2, 2], [0, 8, 4]]),
]


@pytest.mark.parametrize("metric,distance", METRICS, ids=[m["rule"] for m, _ in METRICS])
def test_methods_use_the_learnt_metric(metric, distance):
    clf = hand_model(metric)
    np.testing.assert_array_equal(clf.transform(X_HAND), np.float32(distance))
    d = np.array(distance, dtype=np.float64)
    np.testing.assert_array_equal(clf.decision_function(X_HAND), d[:, 0] - d[:, 1:].min(1))
    predicted = np.where(d[:, 0] <= d[:, 1:].min(1), "a", "b")
    np.testing.assert_array_equal(clf.predict(X_HAND), predicted)
    p = clf.predict_proba(X_HAND)
    # The largest probability is the predicted class's, ties included (row 2
    # of the Euclidean metric is a tie, won by the lower code vector).
    np.testing.assert_array_equal(clf.classes_[p.argmax(1)], predicted)
    gap = d[:, 0] - d[:, 1:].min(1)
    tie = gap == 0
    np.testing.assert_allclose(p[~tie, 0], 1 / (1 + np.exp(gap[~tie])), rtol=1e-15)
    assert (p[tie, 0] > p[tie, 1]).all() and np.allclose(p[tie], 0.5)
    np.testing.assert_allclose(np.exp(clf.predict_log_proba(X_HAND)), p, rtol=1e-15)


def test_proba_agrees_with_predict_on_real_data(letter_data):
    X, y = letter_data
    for algorithm in ("window", "olvq1", "gmlvq"):
        clf = CodebookClassifier(algorithm=algorithm, codes_per_class=3, epochs=2).fit(X, y)
        p = clf.predict_proba(X)
        assert p.shape == (X.shape[0], 26) and np.allclose(p.sum(1), 1)
        np.testing.assert_array_equal(clf.classes_[p.argmax(1)], clf.predict(X))
        assert clf.temperature_ == clf.metric_["temperature"] > 0


@pytest.mark.parametrize("algorithm", ["olvq1", "grlvq", "gmlvq"])
def test_threads_change_no_byte(algorithm, letter_data):
    X, y = letter_data
    seen = set()
    for n_jobs in (1, 2, 3, 8, -1, None):
        clf = CodebookClassifier(algorithm=algorithm, codes_per_class=3, epochs=2, n_jobs=n_jobs)
        clf.fit(X, y)
        seen.add((clf.codebook_.tobytes(), pickle.dumps(clf.metric_), clf.predict_proba(X).tobytes()))
    assert len(seen) == 1


def test_rule_defaults_and_refusals(iris, tmp_path):
    X, y = cbtrain.read_vectors(iris)
    olvq1 = CodebookClassifier(algorithm="olvq1", codes_per_class=2).fit(X, y)
    given = CodebookClassifier(algorithm="olvq1", codes_per_class=2, alpha=0.3).fit(X, y)
    assert olvq1.codebook_.tobytes() == given.codebook_.tobytes()
    with pytest.raises(ValueError) as caught:
        CodebookClassifier(algorithm="gmlvq", rank=5).fit(X, y)
    assert str(caught.value) == "rank=5 is above the number of features (4); it must be at most that"
    nan = "gave a codebook with NaN or infinite values"
    # glvq's code vectors stay finite, but beyond every finite distance.
    far = "left row 0 of X 1e30 or more from every code vector"
    cases = [
        (dict(algorithm="lvq1", alpha=1e38), nan, "alpha=1e+38; lower alpha"),
        (dict(algorithm="glvq", alpha=1e38), far, "alpha=1e+38; lower alpha"),
        (dict(algorithm="grlvq", alpha=1e38), nan,
         "alpha=1e+38, relevance_rate=None; lower alpha or relevance_rate"),
    ]
    for params, what, named in cases:
        clf = CodebookClassifier(codes_per_class=2, epochs=1, **params)
        with pytest.raises(ValueError) as caught:
            clf.fit(X, y)
        assert str(caught.value) == (
            f"the fit {what}: its steps overflowed with {named} (or scale X down)"
        )
        assert not any(k.endswith("_") for k in vars(clf))
    with pytest.raises(AttributeError, match="no temperature_"):
        CodebookClassifier.from_codebook(X[:3], y[:3]).predict_proba(X)
    (tmp_path / "bad.metric").write_text("cbtrain-metric 1\nrule nonsense\n")
    with pytest.raises(ValueError, match=f"ERROR: {tmp_path / 'bad.metric'}: line 2"):
        cbtrain.read_metric(tmp_path / "bad.metric")


def test_codes_beyond_finite_distances_are_refused(tmp_path):
    # Row 0 is 1.21e30 from both code vectors, row 2 at one: refused as cbfit
    # refuses it, whatever the rate, and the warm fit keeps what it held.
    X = np.array([[0], [1], [1.1e15]], np.float32)
    y = np.array([1, 2, 1])
    start = np.array([[1.1e15], [-1.1e15]], np.float32)
    for algorithm in ("lvq1", "window"):
        clf = CodebookClassifier.from_codebook(
            start, [1, 2], algorithm=algorithm, epochs=1, alpha=1e-30, warm_start=True
        )
        with pytest.raises(ValueError) as caught:
            clf.fit(X, y)
        names = "alpha=1e-30, epsilon=0.1; lower alpha or epsilon" if algorithm == "window" else (
            "alpha=1e-30; lower alpha")
        assert str(caught.value) == (
            "the fit left row 0 of X 1e30 or more from every code vector (or the warm start's "
            f"codebook was that far): its steps overflowed with {names} (or scale X down)"
        )
        assert clf.codebook_.tobytes() == start.tobytes() and not hasattr(clf, "temperature_")


@pytest.mark.parametrize(
    "key,rank,zeros",
    [("lambda", 0, "the relevances are all 0"), ("omega", 2, "every entry of omega is 0")],
)
def test_a_metric_of_zeros_is_refused(key, rank, zeros, tmp_path):
    # Every code vector would be at distance 0: each vector the first one's.
    metric = dict(rule="grlvq" if key == "lambda" else "gmlvq", dim=2, rank=rank, temperature=1.0)
    metric["lambda"] = np.zeros(2, np.float32) if key == "lambda" else None
    metric["omega"] = np.array([[0, -0.0], [0, 0]], np.float32) if key == "omega" else None
    message = f"{zeros}: the metric measures no distance"
    with pytest.raises(ValueError, match=f"^{message}$"):
        CodebookClassifier.from_codebook(np.eye(2), [1, 2], metric=metric)
    with pytest.raises(ValueError, match=f"^ERROR: {message}$"):
        cbtrain.write_metric(tmp_path / "zero.metric", metric)
    assert not (tmp_path / "zero.metric").exists()


@pytest.mark.parametrize("algorithm", ["lvq1", "glvq", "gmlvq"])
def test_history_is_cbfits_learning_curve(algorithm, iris, tmp_path):
    if not CBFIT.exists():
        pytest.skip(f"{CBFIT} is not built")
    X, y = cbtrain.read_vectors(iris)
    clf = CodebookClassifier(algorithm=algorithm, codes_per_class=2, epochs=3).fit(X, y)
    h = clf.history_
    lines = []
    for i in range(len(h["epoch"])):
        cost = f" cost {h['cost'][i]:.9g}," if algorithm != "lvq1" else ""
        errors, steps = h["errors"][i], h["steps"][i]
        lines.append(f"epoch {h['epoch'][i]} of 3:{cost} errors {errors} of {steps} "
                     f"({100 * errors / steps:.2f}%)\n")
    done = __import__("subprocess").run(
        [str(CBFIT), "-v", "-r", algorithm, "-c", "2", "-l", "3", str(iris), str(tmp_path / "c")],
        capture_output=True, text=True, check=True)
    assert done.stderr.splitlines(keepends=True)[1:] == lines
    assert h["epoch"].tolist() == [1, 2, 3] and h["steps"].tolist() == [150] * 3
    # The program's rules report no epochs.
    assert not hasattr(CodebookClassifier(codes_per_class=2).fit(X, y), "history_")
