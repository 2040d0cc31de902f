"""Bad input raises ValueError, OSError or MemoryError with the program's
message (or scikit-learn's, for what scikit-learn validates), never kills the
interpreter, and leaves nothing behind: the next fit gives the usual codebook."""

import _thread
import os
import re
import sys

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError

import cbtrain
from cbtrain import CodebookClassifier, _core


@pytest.fixture(scope="module")
def iris_data(iris):
    return cbtrain.read_vectors(iris)


@pytest.fixture(scope="module")
def reference(iris_data):
    return CodebookClassifier().fit(*iris_data).codebook_.tobytes()


@pytest.fixture(autouse=True)
def engine_still_works(request, iris_data, reference):
    """After every test, a fit gives the codebook it gives on a fresh engine."""
    yield
    assert CodebookClassifier().fit(*iris_data).codebook_.tobytes() == reference


# (file contents, exception, message with {path})
BAD_FILES = [
    (None, OSError, "open {path} failed!"),
    (
        "x\n1 2 1\n",
        ValueError,
        "ERROR: {path}: line 1: the first line must hold the dimension, an integer of 1 or more",
    ),
    (
        "2\n1 2 1\n\n1 2\n",
        ValueError,
        "ERROR: {path}: line 4: expected 2 numbers and a class label",
    ),
    (
        "2\n1 2 1\n1 2 3 4\n",
        ValueError,
        "ERROR: {path}: line 3: expected 2 numbers and a class label",
    ),
]


@pytest.mark.parametrize("reader", [cbtrain.read_vectors, cbtrain.read_codebook])
@pytest.mark.parametrize(
    "text,error,message", BAD_FILES, ids=["missing", "header", "short", "long"]
)
@pytest.mark.parametrize("name", ["data.dat", os.fsdecode(b"d\xe4ta.dat")], ids=["ascii", "latin1"])
def test_bad_files(reader, text, error, message, name, tmp_path):
    path = tmp_path / name
    if text is not None:
        path.write_text(text)
    with pytest.raises(error) as caught:
        reader(path)
    assert str(caught.value) == message.format(path=path)


def test_files_that_cannot_be_written(tmp_path):
    codebook = np.zeros((2, 3), dtype=np.float32)
    missing = tmp_path / "no" / "such.cb"
    for path, message in [
        (missing, f"open {missing} failed!"),
        ("/dev/full", "write /dev/full failed!"),
    ]:
        with pytest.raises(OSError) as caught:
            cbtrain.write_codebook(path, codebook, [1, 2])
        assert str(caught.value) == message
    for call in (
        lambda: cbtrain.write_codebook(tmp_path / "x\0.cb", codebook, [1, 2]),
        lambda: cbtrain.read_vectors(str(tmp_path) + "/\0"),
    ):
        with pytest.raises(ValueError, match="embedded null byte"):
            call()
    for labels in (["a", "b"], [1.5, 2], [1, 2**31], [1]):
        with pytest.raises(ValueError):
            cbtrain.write_codebook(tmp_path / "x.cb", codebook, labels)
    assert list(tmp_path.iterdir()) == []


def test_round_trip_keeps_the_file_bytes(iris, tmp_path):
    # The reader and writer agree with each other and with the file's values.
    X, y = cbtrain.read_vectors(iris)
    out = tmp_path / "copy.dat"
    cbtrain.write_codebook(out, X, y)
    X2, y2 = cbtrain.read_codebook(out)
    assert X2.tobytes() == X.tobytes() and y2.tobytes() == y.tobytes()
    assert X.dtype == np.float32 and y.dtype == np.int32 and X.flags.c_contiguous


X4 = np.arange(24, dtype=np.float32).reshape(6, 4)
Y4 = np.array([1, 1, 2, 2, 3, 3])

# (estimator parameters, X, y, exception, message pattern)
BAD_FITS = [
    ({}, X4[0], Y4[:1], ValueError, "Expected 2D array"),
    ({}, np.where(X4 == 5, np.nan, X4), Y4, ValueError, "Input X contains NaN"),
    ({}, np.where(X4 == 5, np.inf, X4), Y4, ValueError, "Input X contains infinity"),
    (
        {},
        np.where(X4 == 5, 1e39, X4.astype(np.float64)),
        Y4,
        ValueError,
        "Input X contains infinity",
    ),
    ({}, X4[:0], Y4[:0], ValueError, "0 sample"),
    ({}, X4[:, :0], Y4, ValueError, "0 feature"),
    ({}, X4, Y4[:5], ValueError, "inconsistent numbers of samples"),
    ({}, X4, Y4 + 0.5, ValueError, "Unknown label type"),
    ({}, X4, np.where(Y4 == 2, np.nan, Y4), ValueError, "Input y contains NaN"),
    ({}, X4, np.c_[Y4, Y4], ValueError, "y should be a 1d array"),
    (dict(group_size=7, algorithm="group"), X4, Y4, ValueError,
     "group_size=7 is above the number of training vectors (n_samples = 6); it must be at most that"),
]

# Parameters out of range, refused at fit with the parameter's name and value.
PARAMETER = "The '{}' parameter of CodebookClassifier must be {}. Got {!r} instead."
INTS = "an int in the range [{}, 2147483647]"
RATES = "a float in the range [0.0, 3.4028234663852886e+38]"
SEEDS = (
    "None, an int in the range [0, 4294967295], an instance of 'numpy.random.mtrand.RandomState' "
    "or an instance of 'numpy.random._generator.Generator'"
)
BAD_PARAMETERS = [
    ("codes_per_class", 0, INTS.format(1)),
    ("codes_per_class", -3, INTS.format(1)),
    ("codes_per_class", 2**31, INTS.format(1)),
    ("codes_per_class", 2.0, INTS.format(1)),
    ("codes_per_class", True, INTS.format(1)),
    ("algorithm", "fast", None),  # a set of options: printed in hash order
    ("alpha", -1, "None or " + RATES),
    ("alpha", float("nan"), "None or " + RATES),
    ("alpha", float("inf"), "None or " + RATES),
    ("alpha", 1e39, "None or " + RATES),  # infinity once a float32
    ("relevance_rate", -0.1, "None or " + RATES),
    ("activation", "relu", None),
    ("beta", 0.0, "a float in the range (0.0, 3.4028234663852886e+38]"),
    ("rank", 0, "None or " + INTS.format(1)),
    ("n_jobs", 0, None),
    ("n_jobs", -2, None),
    ("epsilon", -0.5, RATES),
    ("window", -1e-9, RATES),
    ("window", "0.4", RATES),
    ("epochs", -1, INTS.format(0)),
    ("group_size", 0, INTS.format(1)),
    ("verbose", -1, INTS.format(0)),
    ("random_state", -1, SEEDS),
    ("random_state", 2**32, SEEDS),
]


@pytest.mark.parametrize("name,value,allowed", BAD_PARAMETERS)
def test_parameters_out_of_range(name, value, allowed):
    clf = CodebookClassifier(**{name: value})
    with pytest.raises(ValueError) as caught:
        clf.fit(X4, Y4)
    if allowed is None:
        assert str(caught.value).startswith(f"The '{name}' parameter of CodebookClassifier must be ")
        assert str(caught.value).endswith(f"Got {value!r} instead.")
    else:
        assert str(caught.value) == PARAMETER.format(name, allowed, value)
    assert _fitted(clf) == set()


def _fitted(clf):
    return {k for k in vars(clf) if k.endswith("_")}


def test_group_size_up_to_the_vectors(iris_data):
    X, y = iris_data
    CodebookClassifier(algorithm="group", group_size=150, epochs=1, codes_per_class=1).fit(X, y)
    # The other rules do not read group_size.
    CodebookClassifier(group_size=151, epochs=1).fit(X, y)
    with pytest.raises(ValueError, match="group_size=151 is above"):
        CodebookClassifier(algorithm="group", group_size=151, epochs=1).fit(X, y)


def test_a_codebook_that_overflows_is_refused(letter_data):
    X, y = letter_data
    message = (
        "the fit gave a codebook with NaN or infinite values: its steps overflowed with "
        "alpha={}, epsilon={}; lower alpha or epsilon (or scale X down)"
    )
    for params in (dict(alpha=1e38), dict(algorithm="group", alpha=1e30, epsilon=1e8)):
        clf = CodebookClassifier(epochs=1, codes_per_class=2, **params)
        with pytest.raises(ValueError) as caught:
            clf.fit(X, y)
        assert str(caught.value) == message.format(clf.alpha, clf.epsilon)
        assert _fitted(clf) == set()
        # The same estimator fits once the rate is sane.
        clf.set_params(alpha=0.05, epsilon=0.1).fit(X, y)
        assert np.isfinite(clf.codebook_).all()
        # A warm fit that overflows leaves the codebook it started from.
        before = {k: getattr(clf, k) for k in _fitted(clf)}
        with pytest.raises(ValueError, match="NaN or infinite"):
            clf.set_params(warm_start=True, **params).fit(X, y)
        assert _fitted(clf) == set(before)
        assert clf.codebook_.tobytes() == before["codebook_"].tobytes()
        assert all(clf.__dict__[k] is v for k, v in before.items())


@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")  # 1e39
@pytest.mark.parametrize("params,X,y,error,pattern", BAD_FITS)
def test_bad_fits(params, X, y, error, pattern):
    with pytest.raises(error, match=re.escape(pattern)):
        CodebookClassifier(**params).fit(X, y)


def test_allocation_failure_is_a_memory_error():
    # 4096 classes of 524289 code vectors: more rows than a codebook can hold,
    # refused before anything large is allocated.
    X = np.arange(4096, dtype=np.float32).reshape(-1, 1)
    clf = CodebookClassifier(codes_per_class=2**19 + 1)
    with pytest.raises(MemoryError) as caught:
        clf.fit(X, np.arange(4096))
    assert str(caught.value) == "Alloc2d error!\nArray_2D Error : CodeBook"
    assert not hasattr(clf, "codebook_")


def test_bad_input_after_fitting(iris_data):
    X, y = iris_data
    with pytest.raises(NotFittedError):
        CodebookClassifier().predict(X)
    clf = CodebookClassifier(warm_start=True).fit(X, y)
    before = clf.codebook_.tobytes()
    for method in (clf.predict, clf.decision_function, clf.transform, clf.score):
        args = (y,) if method == clf.score else ()
        with pytest.raises(
            ValueError,
            match="X has 3 features, but CodebookClassifier is expecting 4 features as input",
        ):
            method(X[:, :3], *args)
        with pytest.raises(ValueError, match="Input X contains NaN"):
            method(np.where(X == X[0, 0], np.nan, X), *args)
    # A warm fit keeps the fitted classes and features: refused, nothing changed.
    with pytest.raises(ValueError, match=re.escape("labels the fitted codebook lacks: [0, 9]")):
        clf.fit(X, np.where(y == 3, 9, np.where(y == 2, 0, y)))
    with pytest.raises(ValueError, match="X has 3 features"):
        clf.fit(X[:, :3], y)
    assert clf.codebook_.tobytes() == before
    np.testing.assert_array_equal(clf.classes_, [1, 2, 3])


def engine_args(**changes):
    args = dict(
        codes=8,
        algorithm="window",
        alpha=0.05,
        epsilon=0.1,
        window=0.4,
        epochs=10,
        group_size=1,
        verbose=0,
        seed=None,
        start_codebook=None,
        start_labels=None,
    )
    args.update(changes)
    return args


CODEBOOK = np.zeros((2, 4), dtype=np.float32)
CODEBOOK3 = np.zeros((2, 3), dtype=np.float32)
Y32 = Y4.astype(np.int32)

# The extension's own checks and the engine's errors, with the program's text.
BAD_CALLS = [
    (
        lambda: _core.fit(X4, Y32, **engine_args(codes=0)),
        ValueError,
        "ERROR: -c needs 1 or more code vectors per class",
    ),
    (
        lambda: _core.fit(
            X4, Y32, **engine_args(start_codebook=CODEBOOK3, start_labels=np.int32([1, 3]))
        ),
        ValueError,
        "ERROR: CodeDim != DataDim",
    ),
    (
        lambda: _core.fit(
            X4, Y32, **engine_args(start_codebook=CODEBOOK, start_labels=np.int32([1, 2]))
        ),
        ValueError,
        "ERROR: too many classes in data file!",
    ),
    (
        lambda: _core.classify(CODEBOOK[:0], X4),
        ValueError,
        "ERROR: no code vectors to classify with",
    ),
    (
        lambda: _core.fit(X4, Y32, **engine_args(algorithm="fast")),
        ValueError,
        'algorithm must be one of window, group, lbg, lvq1, olvq1, glvq, grlvq, gmlvq, not "fast"',
    ),
    # No hidden conversion: the Python layer makes the one float32 copy.
    (
        lambda: _core.fit(X4.astype(np.float64), Y32, **engine_args()),
        TypeError,
        "X must be a 2-d C-contiguous float32 array",
    ),
    (
        lambda: _core.classify(CODEBOOK, np.asfortranarray(X4)),
        TypeError,
        "X must be a 2-d C-contiguous float32 array",
    ),
    (
        lambda: _core.fit(X4, Y4, **engine_args()),
        TypeError,
        "y must be a 1-d C-contiguous int32 array",
    ),
    (
        lambda: _core.distances(CODEBOOK3, X4),
        ValueError,
        "X and the codebook differ in the number of features",
    ),
]


@pytest.mark.parametrize("call,error,message", BAD_CALLS, ids=[m for _, _, m in BAD_CALLS])
def test_engine_errors(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == message


def test_ctrl_c_during_a_verbose_line_is_not_lost(iris_data, monkeypatch):
    X, y = iris_data

    class Interrupting:
        def write(self, text):
            _thread.interrupt_main()

        def flush(self):
            pass

    monkeypatch.setattr(sys, "stderr", Interrupting())
    clf = CodebookClassifier(verbose=1)
    with pytest.raises(KeyboardInterrupt):
        clf.fit(X, y)
    monkeypatch.undo()
    assert _fitted(clf) == set()
