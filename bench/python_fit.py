#!/usr/bin/python3
"""Times training through the Python package against the cbtrain program.

    /usr/bin/python3 bench/python_fit.py [BUILD_DIR] [--reps N] [--quick]

BUILD_DIR (default: build) is a CMake build tree with the Python package
(CBTRAIN_PYTHON); with CBTRAIN_BENCH its gen program adds a larger generated
set. For every case the program's whole run (start, read, train, write) is
timed against the same work in Python (read_vectors, fit, write_codebook, in a
running interpreter) and against fit alone, interleaved; each figure is the
median of N runs (default 5; --quick: 1, letter only), the overhead also of the
fastest runs. The codebooks must be identical.
Last, four fits on four threads at once against the same four one after
another: with the GIL released they overlap.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def median_time(reps, action):
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=str(ROOT / "build"))
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    reps = 1 if args.quick else args.reps
    sys.path.insert(0, str(build / "python"))
    import cbtrain

    with tempfile.TemporaryDirectory(prefix="cbtrain-bench-") as work:
        run_cases(cbtrain, build, Path(work), reps, args.quick)


def run_cases(cbtrain, build, work, reps, quick):
    letter = ROOT / "examples" / "letter-train.dat"
    # (name, data file, program options, estimator parameters)
    cases = [
        ("letter, windowed LVQ, -c 16", letter, ["-c", "16"], dict(codes_per_class=16)),
        (
            "letter, group LVQ, -N -n 5 -c 16",
            letter,
            ["-N", "-n", "5", "-c", "16"],
            dict(codes_per_class=16, algorithm="group", group_size=5),
        ),
    ]
    gen = build / "gen"
    if gen.exists() and not quick:
        big = work / "gen-200000-39-40-s2.dat"
        with open(big, "w") as out:
            subprocess.run([str(gen), "200000", "39", "40", "2"], stdout=out, check=True)
        cases.append(
            (
                "gen 200000 x 39, 40 classes, -c 16 -l 1",
                big,
                ["-c", "16", "-l", "1"],
                dict(codes_per_class=16, epochs=1),
            )
        )

    print(
        f"{'case':44} {'program':>9} {'python':>9} {'overhead':>9} {'(fastest)':>9} {'fit only':>9}"
    )
    for name, data, options, params in cases:
        cli_out, py_out = work / "cli.cb", work / "py.cb"

        def program():
            subprocess.run([str(build / "cbtrain"), *options, str(data), str(cli_out)], check=True)

        def python():
            X, y = cbtrain.read_vectors(data)
            clf = cbtrain.CodebookClassifier(**params).fit(X, y)
            cbtrain.write_codebook(py_out, clf.codebook_, clf.codebook_labels_)

        X, y = cbtrain.read_vectors(data)
        # Interleaved, so load from elsewhere on the machine falls on all three.
        times = {"program": [], "python": [], "fit": []}
        for _ in range(reps):
            times["program"].append(median_time(1, program))
            times["python"].append(median_time(1, python))
            times["fit"].append(
                median_time(1, lambda: cbtrain.CodebookClassifier(**params).fit(X, y))
            )
        if cli_out.read_bytes() != py_out.read_bytes():
            sys.exit(f"python_fit: {name}: the codebooks differ")
        cli_time, py_time, fit_time = (
            statistics.median(times[k]) for k in ("program", "python", "fit")
        )
        best = min(times["python"]) / min(times["program"]) - 1
        print(
            f"{name:44} {cli_time:8.3f}s {py_time:8.3f}s {100 * (py_time / cli_time - 1):+8.1f}% "
            f"{100 * best:+8.1f}% {fit_time:8.3f}s"
        )

    X, y = cbtrain.read_vectors(letter)
    params = dict(codes_per_class=16, algorithm="group", group_size=5, epochs=2)

    def fit():
        cbtrain.CodebookClassifier(**params).fit(X, y)

    sequential = median_time(reps, lambda: [fit() for _ in range(4)])

    def concurrent():
        threads = [threading.Thread(target=fit) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    together = median_time(reps, concurrent)
    print(
        f"4 group-LVQ fits of letter: one after another {sequential:.3f}s, on 4 threads "
        f"{together:.3f}s ({sequential / together:.2f}x; {os.cpu_count()} cores)"
    )


if __name__ == "__main__":
    main()
