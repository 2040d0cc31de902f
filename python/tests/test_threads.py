"""Fits and predictions on several Python threads at once (the engine runs
with the GIL released and shares nothing between runs): concurrent results
equal sequential ones bit for bit, and the -v lines of concurrent fits arrive
whole."""

import sys
import threading
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

import pytest

import cbtrain
from cbtrain import CodebookClassifier

SETTINGS = [
    dict(codes_per_class=4),
    dict(codes_per_class=8, algorithm="group", group_size=2),
    dict(codes_per_class=4, random_state=11),
    dict(codes_per_class=16, algorithm="lbg"),
    dict(codes_per_class=2, epochs=3, alpha=0.1),
    dict(codes_per_class=4, algorithm="group", random_state=3),
]


def outcome(params, X, y):
    clf = CodebookClassifier(**params).fit(X, y)
    return clf.codebook_.tobytes(), clf.predict(X).tobytes(), clf.transform(X[:200]).tobytes()


def test_concurrent_fits_equal_sequential_ones(letter_data):
    X, y = letter_data
    sequential = [outcome(p, X, y) for p in SETTINGS]
    jobs = SETTINGS * 3
    with ThreadPoolExecutor(max_workers=len(jobs)) as pool:
        concurrent = list(pool.map(lambda p: outcome(p, X, y), jobs))
    assert concurrent == sequential * 3


class Lines:
    """A stand-in for sys.stderr that keeps what each write call hands over."""

    def __init__(self):
        self.writes = []
        self.lock = threading.Lock()

    def write(self, text):
        with self.lock:
            self.writes.append(text)

    def flush(self):
        pass


def test_concurrent_verbose_fits_write_whole_lines(letter_data, monkeypatch):
    X, y = letter_data
    params = dict(codes_per_class=4, epochs=3, verbose=1)
    alone = Lines()
    monkeypatch.setattr(sys, "stderr", alone)
    CodebookClassifier(**params).fit(X, y)
    together = Lines()
    monkeypatch.setattr(sys, "stderr", together)
    with ThreadPoolExecutor(max_workers=4) as pool:
        list(pool.map(lambda _: CodebookClassifier(**params).fit(X, y), range(4)))
    monkeypatch.undo()
    assert alone.writes[0] == "2000 vector loaded, 26 class\n"
    assert all(w.endswith("\n") and w.count("\n") == 1 for w in together.writes)
    assert Counter(together.writes) == Counter({w: 4 * n for w, n in Counter(alone.writes).items()})


def test_concurrent_reads_and_writes(letter_subset, tmp_path):
    X, y = cbtrain.read_vectors(letter_subset)
    expected = []
    for i in range(8):
        path = tmp_path / f"seq{i}.cb"
        cbtrain.write_codebook(path, X[i * 100 : (i + 1) * 100], y[i * 100 : (i + 1) * 100])
        expected.append(path.read_bytes())

    def job(i):
        path = tmp_path / f"par{i}.cb"
        Xi, yi = cbtrain.read_vectors(letter_subset)
        cbtrain.write_codebook(path, Xi[i * 100 : (i + 1) * 100], yi[i * 100 : (i + 1) * 100])
        return path.read_bytes()

    with ThreadPoolExecutor(max_workers=8) as pool:
        assert list(pool.map(job, range(8))) == expected


def test_engine_threads_come_from_the_environment(letter_data, monkeypatch):
    # The thread count never changes a bit; a bad value is the program's error.
    X, y = letter_data
    results = []
    for threads in ("1", "3", "8"):
        monkeypatch.setenv("CBTRAIN_THREADS", threads)
        results.append([outcome(p, X, y) for p in SETTINGS[:4]])
    assert results[1] == results[0] and results[2] == results[0]
    monkeypatch.setenv("CBTRAIN_THREADS", "0")
    with pytest.raises(ValueError, match='^ERROR: CBTRAIN_THREADS must be a positive integer, not "0"$'):
        CodebookClassifier().fit(X, y)
