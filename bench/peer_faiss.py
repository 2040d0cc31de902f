"""Peer for the LBG design: per-class k-means of faiss, 16 centroids per class,
on a cbtrain training file, timed with one thread and with every core (loading
not included). Prints "seconds_one seconds_all iterations".
    /usr/bin/python3 bench/peer_faiss.py FILE [ITERATIONS]"""
import os
import sys
import time

import faiss
import numpy as np


def load(path):
    with open(path, "rb") as f:
        values = np.fromstring(f.read().decode("ascii"), dtype=np.float64, sep=" ")
    dim = int(values[0])
    rows = values[1:].reshape(-1, dim + 1)
    return np.ascontiguousarray(rows[:, :dim], dtype=np.float32), rows[:, dim].astype(np.int64)


def design(x, y, iterations):
    start = time.perf_counter()
    for c in np.unique(y):
        part = np.ascontiguousarray(x[y == c])
        km = faiss.Kmeans(x.shape[1], 16, niter=iterations, seed=1, verbose=False,
                          max_points_per_centroid=1 << 30, min_points_per_centroid=1)
        km.train(part)
    return time.perf_counter() - start


def main():
    x, y = load(sys.argv[1])
    iterations = int(sys.argv[2]) if len(sys.argv) > 2 else 25
    faiss.omp_set_num_threads(1)
    one = design(x, y, iterations)
    faiss.omp_set_num_threads(len(os.sched_getaffinity(0)))
    every = design(x, y, iterations)
    print(f"{one:.3f} {every:.3f} {iterations}")


main()
