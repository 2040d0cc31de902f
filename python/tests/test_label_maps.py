"""Codebooks with named classes: write_codebook and read_codebook through a
class-name map in the format of cbdata csv -m, read by the library's strict
reader, so the companions and the package name classes alike."""

import numpy as np
import pytest
from conftest import CBTRAIN, EXAMPLES, run

import cbtrain
from cbtrain import CodebookClassifier

CBDATA = CBTRAIN.with_name("cbdata")
# Sorted by their UTF-8 bytes; escapes as the map writes them.
NAMES = np.array(["tab\there", "back\\slash", "\u00e9t\u00e9"], dtype=object)
MAP = b"1\tback\\\\slash\n2\ttab\\there\n3\t\xc3\xa9t\xc3\xa9\n"


@pytest.fixture(scope="module")
def iris_data():
    return cbtrain.read_vectors(EXAMPLES / "iris.dat")


def test_named_classes_write_and_read_back(iris_data, tmp_path):
    X, y = iris_data
    by_number = CodebookClassifier(codes_per_class=2).fit(X, y)
    order = np.argsort([n.encode() for n in NAMES])  # class k+1 is NAMES[order[k]]
    named = CodebookClassifier(codes_per_class=2).fit(X, NAMES[order][y - 1])
    cb, labels = tmp_path / "c.cb", tmp_path / "c.map"
    cbtrain.write_codebook(cb, named.codebook_, named.codebook_labels_, label_map=labels)
    assert labels.read_bytes() == MAP
    plain = tmp_path / "plain.cb"
    cbtrain.write_codebook(plain, by_number.codebook_, by_number.codebook_labels_)
    assert cb.read_bytes() == plain.read_bytes()
    assert cbtrain.read_label_map(labels) == {1: "back\\slash", 2: "tab\there", 3: "\u00e9t\u00e9"}
    codebook, names = cbtrain.read_codebook(cb, label_map=labels)
    assert names.tolist() == named.codebook_labels_.tolist()
    again = CodebookClassifier.from_codebook(codebook, names)
    assert again.predict(X).tolist() == named.predict(X).tolist()
    # An existing map keeps its numbering, whatever order the labels come in.
    cbtrain.write_codebook(cb, named.codebook_[::-1], named.codebook_labels_[::-1],
                           label_map=labels)
    assert labels.read_bytes() == MAP
    assert cbtrain.read_codebook(cb, label_map=labels)[1].tolist() == names[::-1].tolist()


def test_a_map_from_cbdata_gives_the_programs_codebook(iris_data, tmp_path):
    if not CBDATA.exists():
        pytest.skip(f"{CBDATA} is not built")
    X, y = iris_data
    names = np.array(["setosa", "versicolor", "virginica"])
    csv = tmp_path / "iris.csv"
    csv.write_text("a,b,c,d,species\n" + "".join(
        ",".join("%.9g" % v for v in row) + ",%s\n" % names[c - 1] for row, c in zip(X, y)))
    assert run(CBDATA, "csv", "-m", tmp_path / "iris.map", csv, tmp_path / "iris.dat") == (0, b"")
    Xn, yn = cbtrain.read_vectors(tmp_path / "iris.dat", label_map=tmp_path / "iris.map")
    assert yn.tolist() == names[y - 1].tolist()
    clf = CodebookClassifier().fit(Xn, yn)
    cbtrain.write_codebook(tmp_path / "py.cb", clf.codebook_, clf.codebook_labels_,
                           label_map=tmp_path / "iris.map")
    assert run(CBTRAIN, tmp_path / "iris.dat", tmp_path / "cli.cb") == (0, b"")
    assert (tmp_path / "py.cb").read_bytes() == (tmp_path / "cli.cb").read_bytes()


CODEBOOK = np.zeros((2, 2), dtype=np.float32)

# (labels, the map's text beforehand or None, message)
BAD_WRITES = [
    (["a", "c"], "1\ta\n2\tb\n", "label 'c' is not in the map {map}"),
    (["a", ""], None, "a label_map cannot hold an empty label"),
    (["a", "b\0c"], None, "a label_map cannot hold a NUL byte: label 'b\\x00c'"),
    (np.array([1, "1"], dtype=object), None, "labels 1 and '1' have the same text in a label_map"),
    (["a", "b"], "1\ta\n1\tb\n", "ERROR: {map}: line 2, column 1: class 1 does not follow class 1"),
]


@pytest.mark.parametrize("labels,before,message", BAD_WRITES)
def test_bad_named_writes_write_nothing(labels, before, message, tmp_path):
    cb, labels_map = tmp_path / "c.cb", tmp_path / "c.map"
    if before is not None:
        labels_map.write_text(before)
    with pytest.raises(ValueError) as caught:
        cbtrain.write_codebook(cb, CODEBOOK, labels, label_map=labels_map)
    assert str(caught.value) == message.format(map=labels_map)
    assert not cb.exists()
    assert labels_map.exists() == (before is not None)
    if before is not None:
        assert labels_map.read_text() == before


def test_the_map_and_the_codebook_are_two_files(tmp_path):
    cb = tmp_path / "c.cb"
    for before in (None, "1\ta\n2\tb\n"):
        if before is not None:
            cb.write_text(before)
        with pytest.raises(ValueError) as caught:
            cbtrain.write_codebook(cb, CODEBOOK, ["a", "b"], label_map=cb)
        assert str(cb) in str(caught.value)
        assert cb.exists() == (before is not None)


def test_a_class_the_map_does_not_name(tmp_path):
    cb, labels_map = tmp_path / "c.cb", tmp_path / "c.map"
    cbtrain.write_codebook(cb, CODEBOOK, [1, 3])
    labels_map.write_text("1\ta\n2\tb\n")
    with pytest.raises(ValueError) as caught:
        cbtrain.read_codebook(cb, label_map=labels_map)
    assert str(caught.value) == f"{cb}: record 2 has class 3, which {labels_map} does not name"
