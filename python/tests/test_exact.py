"""The package computes what the program computes: codebooks byte for byte,
the -v lines, and cbeval's classification."""

import re
import shutil
import subprocess

import numpy as np
import pytest
from conftest import CBEVAL, CBTRAIN, EXAMPLES, run

import cbtrain
from cbtrain import CodebookClassifier

# (estimator parameters, the program's options for the same run)
RUNS = [
    ({}, []),
    (
        dict(codes_per_class=4, alpha=0.1, epsilon=0.2, window=0.3, epochs=3),
        ["-c", "4", "-a", "0.1", "-e", "0.2", "-w", "0.3", "-l", "3"],
    ),
    (dict(codes_per_class=6), ["-c", "6"]),  # not a power of two: two zero rows a class
    (dict(algorithm="group"), ["-N"]),
    (dict(algorithm="group", group_size=3, codes_per_class=4), ["-N", "-n", "3", "-c", "4"]),
    (dict(algorithm="lbg", codes_per_class=16), ["-g", "-c", "16"]),
]
RUN_IDS = ["defaults", "settings", "codes6", "group", "group-n3", "lbg"]


def written(tmp_path, clf, name="py.cb"):
    path = tmp_path / name
    cbtrain.write_codebook(path, clf.codebook_, clf.codebook_labels_)
    return path.read_bytes()


def cli_codebook(tmp_path, options, data, name="cli.cb"):
    path = tmp_path / name
    assert run(CBTRAIN, *options, data, path) == (0, b"")
    return path


@pytest.mark.parametrize("data", ["iris", "letter_subset"])
@pytest.mark.parametrize("params,options", RUNS, ids=RUN_IDS)
def test_fit_gives_the_programs_codebook(data, params, options, tmp_path, request):
    path = request.getfixturevalue(data)
    expected = cli_codebook(tmp_path, options, path).read_bytes()
    X, y = cbtrain.read_vectors(path)
    clf = CodebookClassifier(**params).fit(X, y)
    assert written(tmp_path, clf) == expected
    # float64 input is converted once, to the same float32 values.
    again = CodebookClassifier(**params).fit(X.astype(np.float64), y.tolist())
    assert again.codebook_.tobytes() == clf.codebook_.tobytes()
    assert clf.codebook_.dtype == np.float32
    assert clf.codebook_.shape == (len(np.unique(y)) * params.get("codes_per_class", 8), X.shape[1])


WARM = [
    ({}, []),
    (dict(algorithm="group", group_size=2), ["-N", "-n", "2"]),
    (dict(algorithm="lbg"), ["-g"]),  # -q -g only checks and rewrites the codebook
]


@pytest.mark.parametrize("params,options", WARM, ids=["window", "group", "lbg"])
@pytest.mark.parametrize("rows", [None, 100], ids=["all", "classes-1-2"])
def test_warm_start_retrains_like_q(params, options, rows, iris, tmp_path):
    # The program's first codebook, then -q on it (with rows=100: only the
    # first two of its three classes in the data).
    first = cli_codebook(tmp_path, ["-c", "4"], iris)
    data = iris
    if rows is not None:
        data = tmp_path / "part.dat"
        data.write_text("".join(iris.read_text().splitlines(keepends=True)[: rows + 1]))
    retrained = tmp_path / "q.cb"
    shutil.copy(first, retrained)
    assert run(CBTRAIN, "-q", *options, data, retrained) == (0, b"")

    X, y = cbtrain.read_vectors(data)
    clf = CodebookClassifier.from_codebook(*cbtrain.read_codebook(first), warm_start=True, **params)
    assert written(tmp_path, clf.fit(X, y)) == retrained.read_bytes()
    np.testing.assert_array_equal(clf.classes_, [1, 2, 3])


def test_a_second_warm_fit_refines_the_fitted_codebook(letter_data):
    X, y = letter_data
    clf = CodebookClassifier(codes_per_class=4, warm_start=True).fit(X, y)
    first, labels = clf.codebook_.copy(), clf.codebook_labels_.copy()
    clf.fit(X, y)
    expected = CodebookClassifier.from_codebook(first, labels, warm_start=True).fit(X, y)
    assert clf.codebook_.tobytes() == expected.codebook_.tobytes()
    assert clf.codebook_.tobytes() != first.tobytes()
    # Without warm_start every fit designs anew.
    cold = CodebookClassifier(codes_per_class=4)
    assert cold.fit(X, y).codebook_.tobytes() == first.tobytes()
    assert cold.fit(X, y).codebook_.tobytes() == first.tobytes()


@pytest.mark.parametrize("verbose,flag", [(1, "-v"), (2, "-vv")])
@pytest.mark.parametrize(
    "params,options", [({}, []), (dict(algorithm="group"), ["-N"])], ids=["window", "group"]
)
def test_verbose_prints_the_programs_lines(verbose, flag, params, options, iris, tmp_path, capsys):
    status, expected = run(CBTRAIN, flag, *options, iris, tmp_path / "cli.cb")
    assert status == 0 and expected.startswith(b"150 vector loaded, 3 class\n")
    X, y = cbtrain.read_vectors(iris)
    CodebookClassifier(verbose=verbose, **params).fit(X, y)
    assert capsys.readouterr().err.encode() == expected


def test_random_state_seeds_the_generator(iris):
    X, y = cbtrain.read_vectors(iris)

    def book(random_state):
        return CodebookClassifier(random_state=random_state).fit(X, y).codebook_.tobytes()

    fixed = book(None)
    assert book(None) == fixed
    assert book(7) == book(7)
    assert len({fixed, book(7), book(8), book(0)}) == 4
    # A numpy generator hands over a seed drawn from it.
    assert book(np.random.RandomState(3)) == book(np.random.RandomState(3))


def test_predict_and_score_are_cbevals(letter_subset, tmp_path):
    # cbeval's assignments of the held-out set to the program's codebook.
    codebook = cli_codebook(tmp_path, ["-c", "16"], letter_subset)
    test_set = EXAMPLES / "letter-test.dat"
    predictions = tmp_path / "pred.txt"
    if not CBEVAL.exists():
        pytest.skip("cbeval is not built")
    report = subprocess.run(
        [str(CBEVAL), "-o", str(predictions), str(test_set), str(codebook)],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    correct, total = map(int, re.search(r"\((\d+)/(\d+)\)", report.splitlines()[0]).groups())

    X, y = cbtrain.read_vectors(test_set)
    clf = CodebookClassifier.from_codebook(*cbtrain.read_codebook(codebook))
    np.testing.assert_array_equal(clf.predict(X), np.loadtxt(predictions, dtype=np.int32))
    assert clf.score(X, y) == correct / total
