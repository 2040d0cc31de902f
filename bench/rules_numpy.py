#!/usr/bin/python3
"""A straightforward numpy implementation of the LVQ family's rules, to time.

    /usr/bin/python3 bench/rules_numpy.py DATAFILE CODEFILE STEPS [RULE ...]

The same rules as the library trains (lvq1, olvq1, glvq, grlvq, gmlvq, with
the library's defaults: alpha 0.05 (olvq1 0.3), relevance rate alpha / 50,
identity activation, gmlvq of full rank), one numpy step at a time in float64,
from the codebook in CODEFILE; its own draws (numpy's generator), so its
numbers are not the library's. Prints the microseconds a step takes, and the
training accuracy it reaches as a sanity check. The BLAS numpy runs on is
printed first (these steps are small vector operations; BLAS barely enters).
"""

import sys
import time

import numpy as np


def read_set(path):
    with open(path) as f:
        dim = int(f.readline())
        m = np.loadtxt(f, ndmin=2)
    return m[:, :dim].astype(np.float64), m[:, dim].astype(np.int64)


def blas_name():
    try:
        from threadpoolctl import threadpool_info

        return ", ".join(i.get("internal_api", "?") for i in threadpool_info())
    except Exception:
        cfg = np.__config__
        try:
            return str(cfg.CONFIG["Build Dependencies"]["blas"]["name"])
        except Exception:
            return "unknown"


def train(rule, X, y, W0, c, steps, rng):
    W = W0.copy()
    n, d = X.shape
    alpha = 0.3 if rule == "olvq1" else 0.05
    rr = alpha / 50
    lam = np.full(d, 1.0 / d)
    omega = np.eye(d)
    rate = np.full(len(W), alpha)
    draws = rng.integers(0, n, steps)
    T = float(steps)
    for s in range(steps):
        t = steps - 1 - s
        G = t * alpha / T
        Gr = t * rr / T
        x, lab = X[draws[s]], y[draws[s]]
        if rule in ("lvq1", "olvq1"):
            i = int(np.argmin(((W - x) ** 2).sum(axis=1)))
            sign = 1.0 if c[i] == lab else -1.0
            if rule == "olvq1":
                r = rate[i] / (1 + sign * rate[i])
                rate[i] = r if 0 < r <= alpha else alpha
                G = rate[i]
            W[i] += sign * G * (x - W[i])
            continue
        E = x - W
        if rule == "glvq":
            D = (E**2).sum(axis=1)
        elif rule == "grlvq":
            D = (E**2) @ lam
        else:
            P = E @ omega.T
            D = (P**2).sum(axis=1)
        right = c == lab
        if not right.any() or right.all():
            continue
        Dp = np.where(right, D, np.inf)
        Dm = np.where(right, np.inf, D)
        ip, im = int(np.argmin(Dp)), int(np.argmin(Dm))
        dp, dm = D[ip], D[im]
        if dp + dm == 0:
            continue
        xp = 2 * dm / (dp + dm) ** 2
        xm = 2 * dp / (dp + dm) ** 2
        ep, em = E[ip].copy(), E[im].copy()
        if rule == "glvq":
            W[ip] += G * xp * 2 * ep
            W[im] -= G * xm * 2 * em
        elif rule == "grlvq":
            W[ip] += G * xp * 2 * lam * ep
            W[im] -= G * xm * 2 * lam * em
            lam = np.maximum(lam - Gr * (xp * ep**2 - xm * em**2), 0)
            s_ = lam.sum()
            lam = lam / s_ if s_ > 0 else np.full(d, 1.0 / d)
        else:
            pp, pm = omega @ ep, omega @ em
            W[ip] += G * xp * 2 * (omega.T @ pp)
            W[im] -= G * xm * 2 * (omega.T @ pm)
            omega = omega - Gr * 2 * (xp * np.outer(pp, ep) - xm * np.outer(pm, em))
            omega /= np.sqrt((omega**2).sum())
    return W, lam, omega


def accuracy(rule, X, y, W, c, lam, omega):
    if rule == "grlvq":
        D = ((X[:, None, :] - W[None]) ** 2) @ lam
    elif rule == "gmlvq":
        D = (((X[:, None, :] - W[None]) @ omega.T) ** 2).sum(axis=2)
    else:
        D = ((X[:, None, :] - W[None]) ** 2).sum(axis=2)
    return float((c[np.argmin(D, axis=1)] == y).mean())


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        sys.exit(1)
    X, y = read_set(sys.argv[1])
    W0, c = read_set(sys.argv[2])
    steps = int(sys.argv[3])
    rules = sys.argv[4:] or ["lvq1", "olvq1", "glvq", "grlvq", "gmlvq"]
    print(f"numpy {np.__version__}, BLAS: {blas_name()}")
    for rule in rules:
        rng = np.random.default_rng(1)
        t0 = time.perf_counter()
        W, lam, omega = train(rule, X, y, W0, c, steps, rng)
        us = (time.perf_counter() - t0) / steps * 1e6
        acc = accuracy(rule, X[:2000], y[:2000], W, c, lam, omega)
        print(f"{rule:7s} {us:9.2f} us/step  (training accuracy on 2000: {acc:.3f})")


if __name__ == "__main__":
    main()
