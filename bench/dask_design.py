#!/usr/bin/python3
"""The LBG design on a local Dask cluster of 1, 2, 4 and 8 worker processes,
beside the design in one process (on every core, or CBTRAIN_THREADS); every
codebook is checked against the local one bit for bit.

    bench/dask_design.py [--codes 16] [--rows N] [--workers 1,2,4,8] [--data FILE]

Data: Fashion-MNIST from /usr/share/datasets/fashion-mnist (60,000 x 784, 10
classes) when present, else FILE in the program's format (e.g. from bench's
gen). Needs the package on PYTHONPATH (build/python) and python3-distributed.
"""

import argparse
import gzip
import os
import sys
import time

import numpy as np

FASHION = "/usr/share/datasets/fashion-mnist"


def idx(path):
    with gzip.open(path, "rb") as f:
        data = f.read()
    ndim = data[3]
    shape = tuple(int.from_bytes(data[4 + 4 * i:8 + 4 * i], "big") for i in range(ndim))
    return np.frombuffer(data, dtype=np.uint8, offset=4 + 4 * ndim).reshape(shape)


def load(args):
    import cbtrain

    if args.data:
        X, y = cbtrain.read_vectors(args.data)
        name = os.path.basename(args.data)
    elif os.path.exists(os.path.join(FASHION, "train-images-idx3-ubyte.gz")):
        X = idx(os.path.join(FASHION, "train-images-idx3-ubyte.gz"))
        X = X.reshape(X.shape[0], -1).astype(np.float32)
        y = idx(os.path.join(FASHION, "train-labels-idx1-ubyte.gz")).astype(np.int32) + 1
        name = "Fashion-MNIST"
    else:
        sys.exit("no data: install Fashion-MNIST or pass --data FILE (bench/out/gen output)")
    if args.rows:
        X, y = X[:args.rows], y[:args.rows]
    return name, np.ascontiguousarray(X), y


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--codes", type=int, default=16)
    ap.add_argument("--rows", type=int, default=0)
    ap.add_argument("--workers", default="1,2,4,8")
    ap.add_argument("--data", default="")
    args = ap.parse_args()

    import dask.array as da
    from distributed import Client, LocalCluster

    from cbtrain import CodebookClassifier
    from cbtrain import distributed as cbd

    name, X, y = load(args)
    print("%s: %d x %d, %d classes, %d codes per class" % (
        name, X.shape[0], X.shape[1], len(np.unique(y)), args.codes))
    t = time.perf_counter()
    want = CodebookClassifier(algorithm="lbg", codes_per_class=args.codes).fit(X, y)
    local = time.perf_counter() - t
    print("%-44s %8.2f s" % ("one process (CodebookClassifier, %s threads)" % os.environ.get("CBTRAIN_THREADS", "all"), local))
    class_bytes = X.nbytes // len(np.unique(y))

    for w in [int(v) for v in args.workers.split(",")]:
        with LocalCluster(n_workers=w, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address=None) as cluster, Client(cluster) as client:
            rows = -(-X.shape[0] // max(w, 2))
            Xd = da.from_array(X, chunks=(rows, X.shape[1]))
            yd = da.from_array(y, chunks=(rows,))
            t = time.perf_counter()
            got = cbd.design(client, Xd, yd, codes_per_class=args.codes)
            with_send = time.perf_counter() - t
            Xp, yp = client.persist([Xd, yd])
            client.wait_for_workers(w)
            t = time.perf_counter()
            got2 = cbd.design(client, Xp, yp, codes_per_class=args.codes)
            whole = time.perf_counter() - t
            # Every class cut into about 2w tasks: the row-split fold.
            t = time.perf_counter()
            got3 = cbd.design(client, Xp, yp, codes_per_class=args.codes,
                              task_bytes=max(1, class_bytes // (2 * w)))
            split = time.perf_counter() - t
            for g in (got, got2, got3):
                if not np.array_equal(g.codebook_.view(np.uint32), want.codebook_.view(np.uint32)):
                    sys.exit("codebook differs from the local design")
            print("%d worker%s: %7.2f s with sending the data, %7.2f s on persisted data, "
                  "%7.2f s row-split" % (w, " " if w == 1 else "s", with_send, whole, split))
    print("all codebooks identical to the local design")


if __name__ == "__main__":
    main()
