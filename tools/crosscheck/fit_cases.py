#!/usr/bin/env python3
"""Random small cases for cbfit against fit_oracle.c.

Usage: fit_cases.py ORACLE CBFIT WORK [--seed S] [--random N] [--jobs J] [--no-real] [--wide]

Every case is a small data file (dimension 1..6, classes of 1..20 vectors,
labels with gaps, 0 and negative ones, values with ties and duplicates), a rule
with its options (codes 1..5, epochs 1..3, seeds or the fixed stream, warm
starts with their metric) and a thread count. Both programs run in fresh
copies of the inputs; their exit statuses, codebooks (byte for byte), metric
files (rule, dimension, rank, every relevance or matrix entry bit for bit)
whether each warned of a class short of distinct vectors, and with -v the
errors of every epoch (and its cost, to the 9 digits cbfit prints) must agree;
every rule with 1 to 9 codes on the real data sets at hand joins them.
--wide draws larger dimensions, classes, code counts and epochs. A
mismatching case is kept under WORK with a report.txt; prints a SUMMARY line,
exit status 1 on any mismatch.
"""
import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

WIDE = False  # --wide: larger dimensions, classes, code counts and epochs
RULES = ["window", "group", "lbg", "lvq1", "olvq1", "glvq", "grlvq", "gmlvq"]


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def num(rng, v):
    if v == 0 and rng.random() < 0.3:
        return "-0"
    style = rng.choice(["repr", "repr", "g9", "f3", "e"])
    if style == "repr":
        return repr(v)
    if style == "g9":
        return "%.9g" % v
    if style == "f3":
        return "%.3f" % v
    return "%e" % v


def rand_labels(rng):
    k = rng.choice([1, 2, 2, 3, 3, 4, 5])
    style = rng.choice(["plain", "gaps", "zero", "negative", "mixed"])
    if style == "plain":
        labs = list(range(1, k + 1))
    elif style == "gaps":
        labs = sorted(rng.sample(range(1, 40), k))
    elif style == "zero":
        labs = list(range(0, k))
    elif style == "negative":
        labs = sorted(rng.sample(range(-30, 0), k))
    else:
        labs = sorted(rng.sample(range(-5, 12), k))
    return labs


def rand_data(rng):
    dim = rng.randint(1, 14 if WIDE else 6)
    labs = rand_labels(rng)
    grid = rng.choice([None, None, 1.0, 0.5, 0.25])  # a grid gives ties and duplicates
    rows = []
    if rng.random() < 0.2:
        return dim, labs, symmetric_rows(rng, dim, labs)
    for lab in labs:
        n = rng.choice([1, 2, 3, rng.randint(1, 20), rng.randint(5, 80 if WIDE else 20)])
        centre = [rng.uniform(-3, 3) for _ in range(dim)]
        pool = []
        for _ in range(n):
            if pool and rng.random() < 0.15:
                v = list(rng.choice(pool))  # a duplicate of an earlier vector
            else:
                v = [c + rng.gauss(0, 1) for c in centre]
                if grid:
                    v = [round(x / grid) * grid for x in v]
                v = [f32(x) for x in v]
            pool.append(v)
            rows.append((v, lab))
    if rng.random() < 0.7:
        rng.shuffle(rows)
    return dim, labs, rows


def symmetric_rows(rng, dim, labs):
    """Classes mirrored about a grid point: cells of equal distortion, codes at
    equal distances, zeros that may be written -0."""
    rows = []
    for lab in labs:
        centre = [float(rng.randint(-2, 2)) for _ in range(dim)]
        half = []
        for _ in range(rng.randint(1, 5)):
            half.append([float(rng.randint(0, 3)) * rng.choice([1, -1]) for _ in range(dim)])
        for h in half:
            for sign in (1, -1):
                rows.append(([c + sign * x for c, x in zip(centre, h)], lab))
    rng.shuffle(rows)
    return rows


def render(dim, rows):
    return "%d\n" % dim + "".join(" ".join(v) + " %d\n" % lab for v, lab in rows)


def fmt_f(v):
    return "%.9g" % v


def rand_case(rng):
    dim, labs, rows = rand_data(rng)
    rule = rng.choice(RULES + ["lvq1", "olvq1", "glvq", "grlvq", "gmlvq"] * 2)
    files = {"data.dat": render(dim, [([num(rng, x) for x in v], lab) for v, lab in rows])}
    args = ["-r", rule, "-j", str(rng.randint(1, 3))]
    warm = rule != "lbg" and rng.random() < 0.2
    if warm:
        book = []
        for lab in labs:
            mine = [v for v, l in rows if l == lab]
            for _ in range(rng.randint(1, 3)):
                base = rng.choice(mine)
                book.append(([fmt_f(f32(x + rng.uniform(-0.2, 0.2))) for x in base], lab))
                if rng.random() < 0.3:  # a twin: ties of the nearest codes
                    book.append(book[-1])
        if rng.random() < 0.3:  # a class the data lacks, below, between or above theirs
            extra = rng.choice([min(labs) - 1, max(labs) + 1] +
                               [x for x in range(min(labs), max(labs)) if x not in labs])
            for _ in range(rng.randint(1, 2)):
                book.append(([fmt_f(f32(rng.uniform(-3, 3))) for _ in range(dim)], extra))
        if len(labs) > 1 and rng.random() < 0.05:  # a class of the data missing: refused
            gone = rng.choice(labs)
            book = [b for b in book if b[1] != gone]
        rng.shuffle(book)
        if rng.random() < 0.03:  # another dimension: refused
            dim_cb = dim % 6 + 1
            book = [(v[:dim_cb] + ["0"] * (dim_cb - len(v)), lab) for v, lab in book]
            files["start.cb"] = render(dim_cb, book)
        else:
            files["start.cb"] = render(dim, book)
        args += ["--init", "start.cb"]
    else:
        args += ["-c", str(rng.randint(1, 17 if WIDE else 5))]
    if rule != "lbg":
        args += ["-l", str(rng.randint(1, 12 if WIDE else 3))]
        if rng.random() < 0.5:
            args += ["-a", rng.choice(["0.05", "0.1", "0.3", "0.02", "0.7", "0.25", "5", "50", "1e30"])]
        if rng.random() < 0.5:
            args += ["--seed", str(rng.choice([0, 1, 7, 12345, 4294967295, rng.randint(0, 2**32 - 1)]))]
    if rule in ("window", "group") and rng.random() < 0.5:
        args += ["-e", rng.choice(["0.1", "0.3", "0.05"])]
    if rule == "window" and rng.random() < 0.5:
        args += ["-w", rng.choice(["0.4", "0.2", "0.6"])]
    if rule == "group" and rng.random() < 0.5:
        args += ["-n", str(rng.randint(1, 3))]
    if rule in ("glvq", "grlvq", "gmlvq") and rng.random() < 0.5:
        args += ["--activation", "sigmoid"]
        if rng.random() < 0.5:
            args += ["--beta", rng.choice(["1", "2", "5", "0.5"])]
    if rule in ("grlvq", "gmlvq") and rng.random() < 0.5:
        args += ["--relevance-rate", rng.choice(["0", "0.001", "0.01", "0.05", "0.2", "1", "20"])]
    if rule == "gmlvq":
        rank = rng.randint(1, dim)
    if warm and rule in ("grlvq", "gmlvq") and rng.random() < 0.6:
        if rule == "grlvq":
            w = [rng.uniform(0.1, 1) for _ in range(dim)]
            s = sum(w)
            text = "lambda " + " ".join(fmt_f(f32(x / s)) for x in w) + "\n"
            head = "rule grlvq\ndim %d\nrank 0\n" % dim
        else:
            text = "".join("omega " + " ".join(fmt_f(f32(rng.uniform(-1, 1))) for _ in range(dim)) + "\n"
                           for _ in range(rank))
            head = "rule gmlvq\ndim %d\nrank %d\n" % (dim, rank)
        if rng.random() < 0.05:  # the other rule's metric: refused
            other = "gmlvq" if rule == "grlvq" else "grlvq"
            head = "rule %s\ndim %d\nrank %d\n" % (other, dim, dim if other == "gmlvq" else 0)
            text = ("lambda " + " ".join(["1"] + ["0"] * (dim - 1)) + "\n" if other == "grlvq" else
                    "".join("omega " + " ".join("1" if i == j else "0" for j in range(dim)) + "\n"
                            for i in range(dim)))
        files["start.metric"] = "cbtrain-metric 1\n" + head + "tau 0.5\n" + text
        args += ["--init-metric", "start.metric"]
    elif rule == "gmlvq" and rng.random() < 0.6:
        args += ["--rank", str(rank)]
    if rule != "lbg" and rng.random() < 0.3:
        args += ["-v"]
    if rng.random() < 0.85:
        args += ["--metric", "out.metric"]
    args += ["data.dat", "out.cb"]
    return files, args


HERE = os.path.dirname(os.path.abspath(__file__))
DATA_DIRS = [os.path.join(HERE, "..", "..", "..", "shared", "data"), os.path.join(HERE, "..", "..", "examples")]


def real_cases():
    """Every rule with 1 to 9 codes on the real data sets at hand."""
    out = []
    for name in ("iris", "wine", "vowel-train"):
        path = next((os.path.join(d, name + ".dat") for d in DATA_DIRS
                     if os.path.exists(os.path.join(d, name + ".dat"))), None)
        if not path:
            continue
        with open(path) as fh:
            files = {"data.dat": fh.read()}
        for rule in RULES:
            for codes in range(1, 10):
                args = ["-r", rule, "-c", str(codes), "-j", str(1 + codes % 3)]
                if rule != "lbg":
                    args += ["-l", "2"]
                if rule in ("glvq", "grlvq", "gmlvq") and codes % 2 == 0:
                    args += ["--activation", "sigmoid"]
                if rule == "gmlvq" and codes % 3 == 0:
                    args += ["--rank", "2"]
                if rule != "lbg" and codes > 6:
                    args += ["--seed", str(codes)]
                out.append((files, args + ["--metric", "out.metric", "data.dat", "out.cb"]))
    return out


def fixed_cases():
    """Small cases where a reading of the rules shows in the bytes."""
    out = []
    # gmlvq's matrix update where its two terms cancel: the products are formed
    # left to right, ((xi p_r) (x - w)_k), which leaves omega 1 here; the
    # other grouping, xi (p_r (x - w)_k), leaves -1 and other codes.
    rows = [(2, -10), (3, -10), (2, -5), (1, -19), (1, -3), (1, -5), (5, -10), (4, -10), (5, -10), (1, -5),
            (4, -10), (4, -10), (3, -10), (3, -10)]
    out.append(({"data.dat": "1\n" + "".join("%d %d\n" % r for r in rows)},
                ["-r", "gmlvq", "-j", "1", "-c", "2", "-l", "2", "-a", "1e30", "--activation", "sigmoid", "--beta",
                 "5", "--rank", "1", "--metric", "out.metric", "data.dat", "out.cb"]))
    # grlvq's relevances all clipped to 0 at a step (rounding at an alpha of
    # 1e30): they start again at 1/d.
    out.append(({'data.dat': '2\n-5.000 1 -19\n1.000000e+00 -3 -4\n1.000 1.0 -4\n-2.0 -0 -4\n4 1.000000e+00 -4\n-2.000000e+00 -3.000000e+00 -4\n1.0 -2.000000e+00 -10\n1.000000e+00 4.0 -10\n4.000000e+00 -2.0 -4\n-2.0 -1.000000e+00 -19\n1.000 1 -19\n-2.000 3.000 -19\n', 'start.cb': '2\n-4.92444229 0.840657711 -19\n-1.97634876 -1.1662457 -19\n-1.96443892 -0.191918999 -4\n0.840534091 4.07429409 -10\n-5.13389778 1.04564071 -19\n1.07313395 4.01005268 -10\n-4.92444229 0.840657711 -19\n1.09073627 4.01594353 -10\n-1.91390073 -0.141790435 -4\n-1.97634876 -1.1662457 -19\n1.09073627 4.01594353 -10\n', 'start.metric': 'cbtrain-metric 1\nrule grlvq\ndim 2\nrank 0\ntau 0.5\nlambda 0.67221421 0.32778579\n'},
                ["-r", "grlvq", "-j", "2", "--init", "start.cb", "-l", "2", "-a", "1e30", "--seed", "0",
                 "--activation", "sigmoid", "--init-metric", "start.metric", "--metric", "out.metric", "data.dat",
                 "out.cb"]))
    # No training vector may be 1e30 or more from every code vector: codes at
    # +-9.9e14 are nearer, at +-1.1e15 they are not (status 255), unless a
    # class the data lacks has one near.
    for v in ("9.9e14", "1.1e15"):
        for near in ("", "0.5 3\n"):
            for rule in ("lbg", "lvq1"):
                out.append(({"data.dat": "1\n0 1\n1 2\n", "start.cb": "1\n%s 1\n-%s 2\n%s" % (v, v, near)},
                            ["-r", rule] + (["-l", "1", "-a", "1e-30"] if rule != "lbg" else []) +
                            ["--init", "start.cb", "--metric", "out.metric", "data.dat", "out.cb"]))
    return out


EPOCH = re.compile(rb"^epoch (\d+) of (\d+): (?:cost (\S+), )?errors (\d+) of (\d+)", re.M)


def epoch_lines(err):
    return [(int(e), int(n), float(c) if c else None, int(x), int(m))
            for e, n, c, x, m in EPOCH.findall(err)]


def compare_epochs(ea, eb):
    """The -v lines: the same epochs and errors, the cost to cbfit's 9 digits."""
    if [(e[0], e[1], e[3], e[4], e[2] is None) for e in ea] != [(e[0], e[1], e[3], e[4], e[2] is None) for e in eb]:
        return "-v lines differ: oracle %s, cbfit %s" % (ea, eb)
    for a, b in zip(ea, eb):
        if a[2] is not None and abs(a[2] - b[2]) > 1e-8 * abs(a[2]) + 1e-12 * a[4]:
            return "-v cost of epoch %d differs: oracle %r, cbfit %r" % (a[0], a[2], b[2])
    return None


def run_one(prog, d, args, timeout):
    env = dict(os.environ, LC_ALL="C")
    try:
        p = subprocess.run([prog] + args, cwd=d, env=env, capture_output=True, timeout=timeout)
        return p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired:
        return "timeout", b"", b""


def check(oracle, cbfit, work, idx, files, args, timeout):
    case = os.path.join(work, "%04d" % idx)
    da, db = os.path.join(case, "oracle"), os.path.join(case, "cbfit")
    for d in (da, db):
        os.makedirs(d)
        for fn, text in files.items():
            with open(os.path.join(d, fn), "w") as fh:
                fh.write(text)
    ra = run_one(oracle, da, args, timeout)
    rb = run_one(cbfit, db, args, timeout)
    problems = []
    if ra[0] not in (0, 1, 255) or ra[0] != rb[0]:
        problems.append("statuses differ: oracle %s, cbfit %s\n    oracle: %s\n    cbfit: %s" % (
            ra[0], rb[0], ra[2].decode(errors="replace").strip(), rb[2].decode(errors="replace").strip()))
    elif ra[0] != 0 and (os.path.exists(os.path.join(db, "out.cb")) or os.path.exists(os.path.join(db, "out.metric"))):
        problems.append("cbfit failed but left an output")
    elif ra[0] == 0:
        with open(os.path.join(da, "out.cb"), "rb") as fa, open(os.path.join(db, "out.cb"), "rb") as fb:
            if fa.read() != fb.read():
                problems.append("codebooks differ")
        if "--metric" in args:
            p = subprocess.run([oracle, "--compare-metric", os.path.join(da, "out.metric"),
                                os.path.join(db, "out.metric")], capture_output=True)
            if p.returncode != 0:
                problems.append(p.stdout.decode(errors="replace").strip())
        if "-v" in args:
            p = compare_epochs(epoch_lines(ra[2]), epoch_lines(rb[2]))
            if p:
                problems.append(p)
        wa, wb = b"warning" in ra[2], b"warning" in rb[2]
        if wa != wb:
            problems.append("warning of a short class: oracle %s, cbfit %s" % (wa, wb))
    if problems:
        with open(os.path.join(case, "report.txt"), "w") as fh:
            fh.write("cbfit " + " ".join(args) + "\n" + "\n".join(problems) + "\n")
        return idx, args, problems, ra[0]
    shutil.rmtree(case)
    return idx, args, None, ra[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("oracle")
    ap.add_argument("cbfit")
    ap.add_argument("work")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--random", type=int, default=300)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--no-real", action="store_true")
    ap.add_argument("--wide", action="store_true")
    o = ap.parse_args()
    global WIDE
    WIDE = o.wide
    rng = random.Random(o.seed)
    cases = fixed_cases() + [rand_case(rng) for _ in range(o.random)] + ([] if o.no_real else real_cases())
    os.makedirs(o.work, exist_ok=True)
    with ThreadPoolExecutor(max_workers=o.jobs) as ex:
        results = list(ex.map(lambda ic: check(o.oracle, o.cbfit, o.work, ic[0], ic[1][0], ic[1][1], o.timeout),
                              enumerate(cases, 1)))
    bad = [r for r in results if r[2]]
    refused = sum(1 for r in results if not r[2] and r[3] == 255)
    for idx, args, problems, _ in bad:
        print("MISMATCH %04d: cbfit %s" % (idx, " ".join(args)))
        for p in problems:
            print("    " + p)
    print("SUMMARY: %d cbfit cases, %d agree (%d of them refused alike), %d differ (seed %d)" % (
        len(cases), len(cases) - len(bad), refused, len(bad), o.seed))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
