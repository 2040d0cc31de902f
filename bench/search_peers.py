"""The nearest-code search against its peers on the same arrays, in one run:
cbtrain's classify (the library through the Python extension), faiss'
IndexFlatL2 (add and search for the nearest one) and scikit-learn's
pairwise_distances_argmin, each on one thread and on all, for every data file
and codebook given; then the dot-product filter's pass alone (bench/dot_rate)
against the machine's single-precision multiply-add peak (bench/fma_peak).

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE \\
        /usr/bin/python3 bench/search_peers.py BUILD DATA CODEBOOK [DATA CODEBOOK ...]

BUILD is a build tree with -DCBTRAIN_BENCH=ON and the Python package; THREADS
is the thread count of "all" (default: the usable cores). Prints a
Markdown report on standard output: the BLAS each peer runs on (threadpoolctl),
then one table row per file and thread count with the median of REPS runs
(default 7) and the ratios the targets are stated in. On all threads each peer
is timed with its threads in OpenMP, in its BLAS, and in both, and its best is
taken. Every peer's nearest codes are compared with cbtrain's. With TARGETS
set to a file name, the ratios are also written there, one "key value" a line
(FILE:THREADS:faiss, FILE:THREADS:sklearn, FILE:peak), for bench/run.
"""
import os
import subprocess
import sys
import time

import numpy as np

BUILD = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(BUILD, "python"))

import faiss  # noqa: E402
from cbtrain import _core  # noqa: E402
from sklearn.metrics import pairwise_distances_argmin  # noqa: E402
from threadpoolctl import threadpool_info, threadpool_limits  # noqa: E402

REPS = int(os.environ.get("REPS", "7"))
ALL = int(os.environ.get("THREADS") or len(os.sched_getaffinity(0)))


def median_time(run):
    times = []
    result = None
    for _ in range(REPS):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return float(np.median(times)), result


def cbtrain_search(book, x, threads):
    os.environ["CBTRAIN_THREADS"] = str(threads)
    return median_time(lambda: _core.classify(book, x)[0])


def faiss_search(book, x, omp, blas):
    def run():
        index = faiss.IndexFlatL2(book.shape[1])
        index.add(book)
        return index.search(x, 1)[1][:, 0]

    faiss.omp_set_num_threads(omp)
    with threadpool_limits(limits=blas, user_api="blas"):
        return median_time(run)


def sklearn_search(book, x, omp, blas):
    with threadpool_limits(limits=omp, user_api="openmp"), threadpool_limits(
        limits=blas, user_api="blas"
    ):
        return median_time(lambda: pairwise_distances_argmin(x, book))


def best_of(search, book, x, threads):
    """The peer's fastest way to use threads: (seconds, nearest, how)."""
    if threads == 1:
        t, r = search(book, x, 1, 1)
        return t, r, "1 thread"
    best = None
    for omp, blas, how in (
        (threads, 1, "OpenMP"),
        (1, threads, "BLAS"),
        (threads, threads, "OpenMP and BLAS"),
    ):
        t, r = search(book, x, omp, blas)
        if best is None or t < best[0]:
            best = (t, r, how)
    return best


def blas_lines():
    lines = []
    for info in threadpool_info():
        if info.get("user_api") == "blas":
            lines.append(
                f"{info.get('internal_api')} {info.get('version')}"
                f" ({info.get('threading_layer')} threads, core {info.get('architecture')})"
                f" at {info.get('filepath')}"
            )
    return lines


def tool(name, *args):
    path = os.path.join(BUILD, name)
    out = subprocess.run([path, *args], capture_output=True, text=True, check=True)
    return out.stdout.split()


def main():
    pairs = list(zip(sys.argv[2::2], sys.argv[3::2]))
    if not pairs or len(sys.argv) % 2 != 0:
        sys.exit(__doc__)
    for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        if var in os.environ:
            print(f"warning: {var} is set; the peers do not run at their best", file=sys.stderr)
    # Load every array and touch each peer once, so that the BLAS is loaded
    # and threadpoolctl sees it.
    loaded = []
    for data, codes in pairs:
        x, _ = _core.read_vectors(os.fsencode(data))
        book, _ = _core.read_vectors(os.fsencode(codes))
        loaded.append((os.path.basename(data), np.ascontiguousarray(x, dtype=np.float32),
                       np.ascontiguousarray(book, dtype=np.float32)))
    _, x0, b0 = loaded[0]
    pairwise_distances_argmin(x0[:64], b0)
    faiss.IndexFlatL2(b0.shape[1]).search(x0[:64], 1)
    print(f"Peers: faiss {faiss.__version__} (IndexFlatL2), numpy {np.__version__},"
          f" scikit-learn {__import__('sklearn').__version__} (pairwise_distances_argmin)")
    for line in blas_lines():
        print(f"BLAS of both peers: {line}")
    print()
    print("| file | vectors x dim, codes | threads | cbtrain s | faiss s (threads in) "
          "| scikit-learn s (threads in) | cbtrain / faiss | cbtrain / scikit-learn |")
    print("|---|---|---|---|---|---|---|---|")
    agree = True
    figures = []
    for name, x, book in loaded:
        for threads in (1, ALL):
            t_cb, near = cbtrain_search(book, x, threads)
            t_f, near_f, how_f = best_of(faiss_search, book, x, threads)
            t_s, near_s, how_s = best_of(sklearn_search, book, x, threads)
            same_f = float(np.mean(near_f == near))
            same_s = float(np.mean(near_s == near))
            agree = agree and same_f == 1.0 and same_s == 1.0
            figures += [(f"{name}:{threads}:faiss", t_cb / t_f),
                        (f"{name}:{threads}:sklearn", t_cb / t_s)]
            print(f"| {name} | {x.shape[0]} x {x.shape[1]}, {book.shape[0]} | {threads}"
                  f" | {t_cb:.4f} | {t_f:.4f} ({how_f}) | {t_s:.4f} ({how_s})"
                  f" | {t_cb / t_f:.2f} | {t_cb / t_s:.2f} |")
    print()
    if not agree:
        print("Some peer's nearest codes differ from cbtrain's (float ties in the peers).")
        print()
    peak, width = tool("fma_peak")
    print(f"Single-precision multiply-add peak of one core ({width} bare loop): {peak} GFLOP/s")
    print()
    print("| file | dot-product filter pass, one thread | GFLOP/s | share of peak |")
    print("|---|---|---|---|")
    for (data, codes), (name, _, _) in zip(pairs, loaded):
        rate, seconds, level = tool("dot_rate", data, codes)[:3]
        figures.append((f"{name}:peak", float(rate) / float(peak)))
        print(f"| {name} | {float(seconds):.4f} s ({level}) | {rate}"
              f" | {100 * float(rate) / float(peak):.0f}% |")
    if os.environ.get("TARGETS"):
        with open(os.environ["TARGETS"], "w") as out:
            for key, value in figures:
                out.write(f"{key} {value:.3f}\n")


main()
