#!/usr/bin/python3
"""Test accuracy of every rule on the shipped data sets beside the peers.

    PYTHONPATH=build/python /usr/bin/python3 bench/quality.py [--data DIR]
        [--cbfit build/cbfit] [--markdown docs/quality.md]
        [--plot docs/quality-relevance.png] [--quick]

The rules are those the Python package's CodebookClassifier accepts (its
algorithm parameter); rules only cbfit knows (--cbfit, default build/cbfit
where it exists) run through cbfit, their codebook and metric file read back
and the test vectors classified under the metric in float64. The peers:
scikit-learn's KNeighborsClassifier (k from 1, 3, 5, 7, 9 by 5-fold
cross-validation on the training part) and LogisticRegression (standardised
input, C from 0.1, 1, 10 the same way), and R's class::lvq1 and class::olvq1
(lvqinit's codebook of the same size, the package's default steps) where
Rscript and the class package are installed.

Data sets (DIR, default the shared data beside the repository): letter,
satellite and vowel on their own training and test parts; wine and breast
cancer scaled (z-scores learnt on each training part) and digits unscaled, by
stratified 5-fold cross-validation (shuffled with seed 0, the mean accuracy).
Codes per class are fixed per data set (CODES below); every other setting is
the rule's default. --markdown rewrites the table between the markers in that
file, --plot draws the relevance profile that GRLVQ and GMLVQ learn on wine.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
ALL_RULES = ("window", "group", "lbg", "lvq1", "olvq1", "glvq", "grlvq", "gmlvq")
# name: (files, codes per class, scaled, cross-validated)
DATASETS = {
    "letter": (("letter-train.dat", "letter-test.dat"), 16, False, False),
    "satellite": (("satellite-train.dat", "satellite-test.dat"), 8, False, False),
    "vowel": (("vowel-train.dat", "vowel-test.dat"), 4, False, False),
    "wine": (("wine.dat",), 2, True, True),
    "breast cancer": (("breast_cancer.dat",), 4, True, True),
    "digits": (("digits.dat",), 4, False, True),
}
MARK_BEGIN, MARK_END = "<!-- quality table: begin -->", "<!-- quality table: end -->"


def read_dat(path):
    """A labelled vector file as (float32 X, int labels), without the package."""
    with open(path) as f:
        dim = int(f.readline())
        rows = [line.split() for line in f if line.strip()]
    X = np.array([[float(v) for v in r[:dim]] for r in rows], dtype=np.float32)
    y = np.array([int(r[dim]) for r in rows])
    return X, y


def write_dat(path, X, y):
    with open(path, "w") as f:
        f.write(f"{X.shape[1]}\n")
        for row, label in zip(X, y):
            f.write(" ".join(repr(float(v)) for v in row) + f" {int(label)}\n")


def splits(name, data_dir, quick):
    """[(X_train, y_train, X_test, y_test)] of the data set."""
    files, _, scaled, cv = DATASETS[name]
    if not cv:
        Xtr, ytr = read_dat(data_dir / files[0])
        Xte, yte = read_dat(data_dir / files[1])
        parts = [(Xtr, ytr, Xte, yte)]
    else:
        from sklearn.model_selection import StratifiedKFold
        X, y = read_dat(data_dir / files[0])
        folds = StratifiedKFold(n_splits=5, shuffle=True, random_state=0).split(X, y)
        parts = [(X[a], y[a], X[b], y[b]) for a, b in folds]
        if quick:
            parts = parts[:1]
    if scaled:
        out = []
        for Xtr, ytr, Xte, yte in parts:
            mean = Xtr.astype(np.float64).mean(axis=0)
            sd = Xtr.astype(np.float64).std(axis=0)
            sd[sd == 0] = 1
            out.append((((Xtr - mean) / sd).astype(np.float32), ytr,
                        ((Xte - mean) / sd).astype(np.float32), yte))
        parts = out
    return parts


def package_rules():
    """The rules CodebookClassifier takes, found by asking it (None without the package)."""
    try:
        import cbtrain
    except ImportError:
        return None, []
    X = np.array([[0, 0], [0, 1], [1, 0], [1, 1], [5, 5], [5, 6], [6, 5], [6, 6]], dtype=np.float32)
    y = np.array([1, 1, 1, 1, 2, 2, 2, 2])
    rules = []
    for rule in ALL_RULES:
        try:
            cbtrain.CodebookClassifier(codes_per_class=1, algorithm=rule, epochs=1).fit(X, y)
            rules.append(rule)
        except Exception:  # not a rule of this package
            pass
    return cbtrain, rules


def cbfit_rules(cbfit):
    if cbfit is None:
        return []
    text = subprocess.run([cbfit, "--help"], capture_output=True, text=True).stdout
    return [r for r in ALL_RULES if re.search(r"\b" + r + r"\b", text)]


def read_metric(path):
    """(lambda, omega) of a metric file; both None for a Euclidean rule."""
    lam = omega = None
    rows = []
    with open(path) as f:
        for line in f:
            items = line.split()
            if items and items[0] == "lambda":
                lam = np.array([float(v) for v in items[1:]])
            elif items and items[0] == "omega":
                rows.append([float(v) for v in items[1:]])
    if rows:
        omega = np.array(rows)
    return lam, omega


def nearest_labels(codes, labels, X, lam, omega):
    """The label of each vector's nearest code vector under the metric (float64)."""
    X = X.astype(np.float64)
    W = codes.astype(np.float64)
    if omega is not None:
        X, W = X @ omega.T, W @ omega.T
        lam = None
    diff2 = (X[:, None, :] - W[None, :, :]) ** 2
    d = diff2 @ lam if lam is not None else diff2.sum(axis=2)
    return labels[np.argmin(d, axis=1)]


def run_cbfit(cbfit, rule, codes, Xtr, ytr, Xte, yte, tmp):
    train, cb, metric = (os.path.join(tmp, n) for n in ("train.dat", "cb.dat", "m.metric"))
    write_dat(train, Xtr, ytr)
    argv = [cbfit, "--rule", rule, "-c", str(codes), train, cb]
    if rule in ("grlvq", "gmlvq"):
        argv[1:1] = ["--metric", metric]
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.strip())
    W, wl = read_dat(cb)
    lam, omega = read_metric(metric) if rule in ("grlvq", "gmlvq") else (None, None)
    return float(np.mean(nearest_labels(W, wl, Xte, lam, omega) == yte)), (lam, omega)


R_SCRIPT = r"""
suppressMessages(library(class))
args <- commandArgs(TRUE)
set.seed(1)
tr <- read.table(args[1], skip = 1); te <- read.table(args[2], skip = 1)
d <- ncol(tr) - 1
x <- as.matrix(tr[, 1:d]); cl <- factor(tr[, d + 1])
xt <- as.matrix(te[, 1:d]); ct <- factor(te[, d + 1], levels = levels(cl))
size <- as.integer(args[3]) * nlevels(cl)
init <- lvqinit(x, cl, size = size)
a <- mean(lvqtest(lvq1(x, cl, init), xt) == ct)
b <- mean(lvqtest(olvq1(x, cl, init), xt) == ct)
cat(a, b, "\n")
"""


def have_r():
    if shutil.which("Rscript") is None:
        return False
    r = subprocess.run(["Rscript", "-e", "suppressMessages(library(class))"], capture_output=True)
    return r.returncode == 0


def run_r(codes, Xtr, ytr, Xte, yte, tmp):
    train, test, script = (os.path.join(tmp, n) for n in ("rtrain.dat", "rtest.dat", "q.R"))
    write_dat(train, Xtr, ytr)
    write_dat(test, Xte, yte)
    with open(script, "w") as f:
        f.write(R_SCRIPT)
    r = subprocess.run(["Rscript", script, train, test, str(codes)], capture_output=True,
                       text=True)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.strip()[-300:])
    a, b = (float(v) for v in r.stdout.split())
    return a, b


def peers(Xtr, ytr, Xte, yte):
    from sklearn.linear_model import LogisticRegression
    from sklearn.model_selection import GridSearchCV
    from sklearn.neighbors import KNeighborsClassifier
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler
    knn = GridSearchCV(KNeighborsClassifier(), {"n_neighbors": [1, 3, 5, 7, 9]}, cv=5)
    lr = GridSearchCV(make_pipeline(StandardScaler(), LogisticRegression(max_iter=5000)),
                      {"logisticregression__C": [0.1, 1, 10]}, cv=5)
    return {"kNN (scikit-learn)": knn.fit(Xtr, ytr).score(Xte, yte),
            "LogisticRegression (scikit-learn)": lr.fit(Xtr, ytr).score(Xte, yte)}


def blas_note():
    try:
        from threadpoolctl import threadpool_info
        libs = [f"{i.get('internal_api')} {i.get('version')}" for i in threadpool_info()
                if i.get("user_api") == "blas"]
        return ", ".join(libs) or "no BLAS loaded"
    except ImportError:
        return "threadpoolctl missing: BLAS unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=ROOT.parent / "shared" / "data")
    parser.add_argument("--cbfit", default=str(ROOT / "build" / "cbfit"))
    parser.add_argument("--markdown", type=Path)
    parser.add_argument("--plot", type=Path)
    parser.add_argument("--quick", action="store_true", help="one fold, no R, no peers' search")
    args = parser.parse_args()
    if not args.data.is_dir():
        sys.exit(f"quality: no data directory {args.data} (--data DIR)")
    cbtrain, py_rules = package_rules()
    cbfit = args.cbfit if args.cbfit and os.access(args.cbfit, os.X_OK) else None
    fit_rules = [r for r in cbfit_rules(cbfit) if r not in py_rules]
    rules = [r for r in ALL_RULES if r in py_rules or r in fit_rules]
    use_r = have_r() and not args.quick
    print(f"rules through Python: {', '.join(py_rules) or 'none'}; through cbfit: "
          f"{', '.join(fit_rules) or 'none'}; R class: {'yes' if use_r else 'no'}; "
          f"BLAS: {blas_note()}", file=sys.stderr)

    methods = [f"cbtrain {r}" for r in rules] + ["kNN (scikit-learn)",
                                                 "LogisticRegression (scikit-learn)"]
    if use_r:
        methods += ["lvq1 (R class)", "olvq1 (R class)"]
    table = {m: {} for m in methods}
    relevances = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name in DATASETS:
            codes = DATASETS[name][1]
            parts = splits(name, args.data, args.quick)
            scores = {m: [] for m in methods}
            start = time.time()
            for Xtr, ytr, Xte, yte in parts:
                for rule in rules:
                    try:
                        if rule in py_rules:
                            clf = cbtrain.CodebookClassifier(codes_per_class=codes, algorithm=rule)
                            s = clf.fit(Xtr, ytr).score(Xte, yte)
                            metric = (getattr(clf, "relevance_", None), None)
                        else:
                            s, metric = run_cbfit(cbfit, rule, codes, Xtr, ytr, Xte, yte, tmp)
                        scores[f"cbtrain {rule}"].append(s)
                        if name == "wine" and rule in ("grlvq", "gmlvq") and rule not in relevances:
                            lam, omega = metric
                            relevances[rule] = lam if omega is None else (omega ** 2).sum(axis=0)
                    except Exception as e:  # a rule that does not run here: its cell stays empty
                        print(f"quality: {name}, {rule}: {e}", file=sys.stderr)
                for m, s in peers(Xtr, ytr, Xte, yte).items():
                    scores[m].append(s)
                if use_r:
                    try:
                        a, b = run_r(codes, Xtr, ytr, Xte, yte, tmp)
                        scores["lvq1 (R class)"].append(a)
                        scores["olvq1 (R class)"].append(b)
                    except RuntimeError as e:
                        print(f"quality: {name}, R: {e}", file=sys.stderr)
            for m in methods:
                if len(scores[m]) == len(parts):
                    table[m][name] = float(np.mean(scores[m]))
            print(f"quality: {name} done in {time.time() - start:.1f} s", file=sys.stderr)

    lines = ["| method | " + " | ".join(DATASETS) + " |",
             "|---|" + "---:|" * len(DATASETS)]
    for m in methods:
        cells = []
        best = {n: max((table[k].get(n, 0) for k in methods), default=0) for n in DATASETS}
        for n in DATASETS:
            v = table[m].get(n)
            cell = "" if v is None else f"{100 * v:.2f}"
            cells.append(f"**{cell}**" if v is not None and v == best[n] else cell)
        lines.append(f"| {m} | " + " | ".join(cells) + " |")
    text = "\n".join(lines)
    print(text)
    if args.markdown:
        doc = args.markdown.read_text()
        b, e = doc.index(MARK_BEGIN) + len(MARK_BEGIN), doc.index(MARK_END)
        args.markdown.write_text(doc[:b] + "\n" + text + "\n" + doc[e:])
    if args.plot and relevances:
        plot(relevances, args.plot)


def plot(relevances, out):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    with open(ROOT / "tests" / "data" / "wine.csv") as f:
        names = f.readline().strip().split(",")[:13]
    fig, ax = plt.subplots(figsize=(8, 4.2), dpi=110)
    width = 0.8 / len(relevances)
    x = np.arange(len(names))
    for i, (rule, rel) in enumerate(sorted(relevances.items())):
        rel = np.asarray(rel, dtype=np.float64)
        ax.bar(x + (i - (len(relevances) - 1) / 2) * width, rel / rel.sum(), width,
               label={"grlvq": "GRLVQ: lambda", "gmlvq": "GMLVQ: diagonal of Lambda"}[rule])
    ax.set_xticks(x, [n.replace("_", " ") for n in names], rotation=40, ha="right")
    ax.set_ylabel("relevance (sums to 1)")
    ax.set_title("Relevance learnt on wine (scaled, first fold of five)")
    ax.legend()
    fig.tight_layout()
    fig.savefig(out)


if __name__ == "__main__":
    main()
