"""CodebookClassifier as a scikit-learn estimator: the library's own checks,
label mapping, decision scores, distances, pickling and cloning."""

import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

import cbtrain
from cbtrain import CodebookClassifier


@parametrize_with_checks(
    [
        CodebookClassifier(),
        CodebookClassifier(algorithm="group", group_size=2, codes_per_class=4),
        CodebookClassifier(algorithm="lbg", codes_per_class=2),
    ]
)
def test_scikit_learn_checks(estimator, check):
    check(estimator)


def test_parameters_are_the_programs_defaults():
    from cbtrain import _core

    params = CodebookClassifier().get_params()
    settings = CodebookClassifier()._settings()  # alpha=None: the rule's default
    for name, value in _core.defaults.items():
        given = settings["alpha"] if name == "alpha" else params[name]
        assert np.float32(given) == np.float32(value), name
    olvq1 = CodebookClassifier(algorithm="olvq1")._settings()
    assert np.float32(olvq1["alpha"]) == np.float32(0.3) == np.float32(_core.alpha_olvq1)
    assert params["algorithm"] == "window" and params["warm_start"] is False
    assert params["random_state"] is None and params["verbose"] == 0


def fit_mapped(X, labels):
    return CodebookClassifier(codes_per_class=4).fit(X, labels)


@pytest.mark.parametrize(
    "labels",
    [
        ["setosa", "versicolor", "virginica"],
        [-5, -1, 7],
        [0, 1, 2],
        [-(2**40), 0, 2**40],
    ],
    ids=["strings", "negative", "zero-based", "beyond-int32"],
)
def test_any_labels_map_in_sorted_order_to_the_same_codebook(labels, iris):
    X, y = cbtrain.read_vectors(iris)  # classes 1, 2, 3
    reference = fit_mapped(X, y)
    names = np.asarray(labels, dtype=object if isinstance(labels[0], str) else None)
    mapped = names[y - 1]
    clf = fit_mapped(X, mapped)
    np.testing.assert_array_equal(clf.classes_, sorted(labels))
    assert clf.codebook_.tobytes() == reference.codebook_.tobytes()
    np.testing.assert_array_equal(clf.codebook_labels_, names[reference.codebook_labels_ - 1])
    np.testing.assert_array_equal(clf.predict(X), names[reference.predict(X) - 1])
    assert clf.score(X, mapped) == reference.score(X, y)


def test_unsorted_and_absent_labels(iris):
    X, y = cbtrain.read_vectors(iris)
    names = np.array(["zeta", "alpha", "mu"], dtype=object)[y - 1]  # sorted: alpha, mu, zeta
    clf = fit_mapped(X, names)
    np.testing.assert_array_equal(clf.classes_, ["alpha", "mu", "zeta"])
    # A test set lacking a class, and one with a label never seen in training.
    part = y != 2
    assert set(clf.predict(X[part])) <= set(clf.classes_)
    assert clf.score(X[part], names[part]) == fit_mapped(X, y).score(X[part], y[part])
    unseen = names.copy()
    unseen[:10] = "omega"
    assert round(clf.score(X, unseen) * 150) == round(clf.score(X, names) * 150) - 10


def hand_made():
    codebook = np.array([[0, 0], [3, 4], [10, 0], [0, 1]], dtype=np.float32)
    return codebook, np.array(["b", "a", "c", "b"], dtype=object)


def test_transform_and_decision_function_on_exact_values():
    clf = CodebookClassifier.from_codebook(*hand_made())
    X = np.array([[0, 0], [3, 0], [10, 1]], dtype=np.float32)
    distance = np.array([[0, 25, 100, 1], [9, 16, 49, 10], [101, 58, 1, 100]], dtype=np.float32)
    np.testing.assert_array_equal(clf.transform(X), distance)
    assert clf.transform(X).dtype == np.float32
    np.testing.assert_array_equal(clf.classes_, ["a", "b", "c"])
    # a: code 1; b: nearest of codes 0 and 3; c: code 2
    np.testing.assert_array_equal(
        clf.decision_function(X), [[-25, 0, -100], [-16, -9, -49], [-58, -100, -1]]
    )
    np.testing.assert_array_equal(clf.predict(X), ["b", "b", "c"])


def test_two_classes_give_one_column_towards_the_second():
    codebook, labels = hand_made()
    clf = CodebookClassifier.from_codebook(codebook[:2], ["neg", "pos"])
    X = np.array([[0, 0], [3, 3], [1.5, 2]], dtype=np.float32)
    # d(neg) - d(pos): 0 - 25, 18 - 1, 6.25 - 6.25
    np.testing.assert_array_equal(clf.decision_function(X), [-25, 17, 0])
    np.testing.assert_array_equal(clf.predict(X), ["neg", "pos", "neg"])  # a tie: the lower code


def test_decision_function_agrees_with_predict_and_transform(letter_data):
    X, y = letter_data
    clf = CodebookClassifier(codes_per_class=6).fit(X, y)  # zero rows among the codes
    distance = clf.transform(X)
    assert distance.shape == (X.shape[0], 26 * 6)
    scores = clf.decision_function(X)
    expected = np.stack(
        [-distance[:, clf.codebook_labels_ == c].min(axis=1) for c in clf.classes_], 1
    )
    np.testing.assert_array_equal(scores, expected)
    np.testing.assert_array_equal(clf.classes_[scores.argmax(axis=1)], clf.predict(X))


def test_pickle_and_clone(letter_data):
    X, y = letter_data
    clf = CodebookClassifier(codes_per_class=4, random_state=5).fit(X, y)
    restored = pickle.loads(pickle.dumps(clf))
    assert restored.codebook_.tobytes() == clf.codebook_.tobytes()
    np.testing.assert_array_equal(restored.predict(X), clf.predict(X))
    fresh = clone(clf)
    assert fresh.get_params() == clf.get_params() and not hasattr(fresh, "codebook_")
    assert fresh.fit(X, y).codebook_.tobytes() == clf.codebook_.tobytes()


def test_cross_validation_and_pipelines(letter_data):
    X, y = letter_data
    scores = cross_val_score(CodebookClassifier(codes_per_class=4), X, y, cv=3)
    assert scores.shape == (3,) and scores.min() > 0.6
    pipeline = make_pipeline(StandardScaler(), CodebookClassifier(codes_per_class=4)).fit(X, y)
    assert pipeline.score(X, y) > 0.7


def test_fit_copies_x_at_most_once():
    # numpy reports its buffers to tracemalloc (the engine's own arrays are not
    # traced): float32 C-ordered X is used where it is, other X converted once.
    import tracemalloc

    rng = np.random.default_rng(0)
    X = rng.standard_normal((100_000, 64)).astype(np.float32)
    y = np.arange(X.shape[0]) % 4
    X.setflags(write=False)  # read-only input is fine: the engine only reads it
    peaks = []
    for data in (X, X.astype(np.float64), np.asfortranarray(X)):
        tracemalloc.start()
        CodebookClassifier(algorithm="lbg", codes_per_class=1).fit(data, y)
        peaks.append(tracemalloc.get_traced_memory()[1])
        tracemalloc.stop()
    assert peaks[0] < X.nbytes / 4
    assert all(X.nbytes < peak < X.nbytes * 1.25 for peak in peaks[1:])


def test_feature_names_out_and_pandas_output(iris):
    pd = pytest.importorskip("pandas", reason="pandas is not installed (Debian: python3-pandas)")
    X, y = cbtrain.read_vectors(iris)
    frame = pd.DataFrame(X, columns=["sl", "sw", "pl", "pw"])
    clf = CodebookClassifier(codes_per_class=2).fit(frame, y)
    names = [f"codebookclassifier{i}" for i in range(6)]
    assert clf.get_feature_names_out().tolist() == names
    assert clf.get_feature_names_out(["sl", "sw", "pl", "pw"]).tolist() == names
    with pytest.raises(ValueError, match="input_features is not equal to feature_names_in_"):
        clf.get_feature_names_out(["a", "b", "c", "d"])
    plain = clf.transform(frame)
    out = clf.set_output(transform="pandas").transform(frame)
    assert list(out.columns) == names and out.index.equals(frame.index)
    assert out.to_numpy().tobytes() == plain.tobytes()
    # In a pipeline whose steps all give pandas output.
    pipe = make_pipeline(StandardScaler(), CodebookClassifier(codes_per_class=2))
    got = pipe.set_output(transform="pandas").fit(frame, y).transform(frame)
    assert list(got.columns) == names
    with pytest.raises(NotFittedError):
        CodebookClassifier().get_feature_names_out()
