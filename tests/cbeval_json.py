#!/usr/bin/python3
"""The JSON report of cbeval parsed back and compared with its text report.

Usage: cbeval_json.py CBEVAL CBTRAIN SOURCE_DIR
"""
import json
import math
import os
import re
import subprocess
import sys
import tempfile
from fractions import Fraction

CBEVAL, CBTRAIN, SOURCE = sys.argv[1:4]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def run(*args):
    r = subprocess.run([CBEVAL, *args], capture_output=True)
    if r.returncode != 0:
        sys.exit(f"cbeval {' '.join(args)}: status {r.returncode}: {r.stderr.decode()}")
    return r.stdout


def no_constants(name):
    raise ValueError(f"non-standard JSON constant {name}")


def pct(x):
    """A fraction as the text report rounds it: half up, two decimals."""
    h = (Fraction(x) * 10000 + Fraction(1, 2)).__floor__()
    return f"{h // 100}.{h % 100:02d}%"


def text_sections(text, count):
    """The per-codebook parts of a text report."""
    if count == 1:
        return [text], ""
    parts = re.split(r"^codebook \d+: .*\n", text, flags=re.M)[1:]
    last, _, comparison = parts[-1].partition("\ncomparison on the ")
    parts[-1] = last
    return parts, comparison


def compare(data, codes, labels=None):
    extra = ["--labels", labels] if labels else []
    text = run(*extra, data, *codes).decode("utf-8", "replace")
    report = json.loads(run("--json", *extra, data, *codes), parse_constant=no_constants)
    check(report["program"] == "cbeval" and report["version"] == "1.0", "program, version")
    check(report["data"] == data, "data name")
    check("metric" not in report, "no metric without --metric")
    n = report["vectors"]
    sections, comparison = text_sections(text, len(codes))
    check(len(report["codebooks"]) == len(codes), "one object per codebook")
    for cb, section, name in zip(report["codebooks"], sections, codes):
        where = f"{data} {name}"
        check(cb["file"] == name, f"{where}: file")
        first = section.splitlines()[0]
        check(first == f"accuracy: {pct(Fraction(cb['correct'], n))} ({cb['correct']}/{n})",
              f"{where}: accuracy line {first!r}")
        check(cb["accuracy"] == cb["correct"] / n, f"{where}: accuracy value")
        msd = re.search(r"^mean squared distance: (\S+)$", section, re.M).group(1)
        check(f"{cb['mean_squared_distance']:.6f}" == msd, f"{where}: mean distance")
        # Per-class rows of both tables.
        rows = {}
        for header in ("class  vectors  correct", "class  assigned  precision"):
            lines = section.splitlines()
            start = next(i for i, l in enumerate(lines) if l.lstrip().startswith(header))
            for line in lines[start + 1:]:
                if not line or line.startswith("macro"):
                    break
                fields = line.split(None, 5) if labels else line.split()
                rows.setdefault(int(fields[0]), []).append(fields[1:] + [""] * (6 - len(fields)))
        check(len(cb["classes"]) == len(rows), f"{where}: class count")
        for c in cb["classes"]:
            got = rows.get(c["class"], [])
            check(len(got) == 2, f"{where}: class {c['class']} rows")
            if len(got) != 2:
                continue
            (vec, cor, rec, codes_n, lab1), (asg, prec, rec2, f1, lab2) = got[0][:5], got[1][:5]
            check((int(vec), int(cor), int(codes_n)) == (c["vectors"], c["correct"], c["codes"]),
                  f"{where}: class {c['class']} counts")
            check(int(asg) == c["assigned"], f"{where}: class {c['class']} assigned")
            for value, key, count in ((prec, "precision", c["assigned"]),
                                      (rec, "recall", c["vectors"]),
                                      (f1, "f1", c["vectors"] + c["assigned"])):
                if c[key] is None:
                    check(value == "-" and count == 0, f"{where}: {key} undefined")
                else:
                    num = {"precision": c["correct"], "recall": c["correct"],
                           "f1": 2 * c["correct"]}[key]
                    check(c[key] == num / count, f"{where}: {key} value")
                    check(value == pct(Fraction(num, count)), f"{where}: {key} text {value}")
            check(rec2 == rec, f"{where}: recall in both tables")
            if labels:
                check(lab1 == lab2, f"{where}: label in both tables")
        macro = re.search(r"^macro average over (\d+) classes with vectors: precision (\S+), "
                          r"recall (\S+), F1 (\S+)$", section, re.M)
        check(int(macro.group(1)) == cb["macro_classes"], f"{where}: macro classes")
        # The means exactly, from the per-class counts: the text rounds them half
        # up, the JSON holds the nearest double.
        counted = [c for c in cb["classes"] if c["vectors"] > 0]
        exact = {
            "macro_precision": sum((Fraction(c["correct"], c["assigned"]) for c in counted
                                    if c["assigned"] > 0), Fraction(0)),
            "macro_recall": sum((Fraction(c["correct"], c["vectors"]) for c in counted),
                                Fraction(0)),
            "macro_f1": sum((Fraction(2 * c["correct"], c["vectors"] + c["assigned"])
                             for c in counted), Fraction(0)),
        }
        for key, value in (("macro_precision", macro.group(2)), ("macro_recall", macro.group(3)),
                           ("macro_f1", macro.group(4))):
            mean = exact[key] / len(counted)
            check(pct(mean) == value, f"{where}: {key} text {value}")
            check(cb[key] == float(mean), f"{where}: {key} value")
        balanced = re.search(r"^balanced accuracy: (\S+)$", section, re.M).group(1)
        check(pct(exact["macro_recall"] / len(counted)) == balanced, f"{where}: balanced accuracy")
        check(cb["balanced_accuracy"] == cb["macro_recall"], f"{where}: balanced accuracy value")
        # The triples add up to the per-class counts.
        total = sum(t[2] for t in cb["confusions"])
        check(total == n, f"{where}: confusions cover every vector")
        for c in cb["classes"]:
            check(sum(t[2] for t in cb["confusions"] if t[0] == c["class"]) == c["vectors"],
                  f"{where}: confusions of class {c['class']}")
            check(sum(t[2] for t in cb["confusions"] if t[0] == t[1] == c["class"])
                  == c["correct"], f"{where}: correct of class {c['class']}")
        check(cb["confusions"] == sorted(cb["confusions"]), f"{where}: confusions order")
        nan = re.search(r"^warning: (\d+) code vectors? with NaN", section, re.M)
        check((int(nan.group(1)) if nan else 0) == cb["warnings"]["nan_codes"], f"{where}: nan")
        zero = re.search(r"^warning: (\d+) all-zero", section, re.M)
        check((int(zero.group(1)) if zero else 0) == cb["warnings"]["zero_codes"],
              f"{where}: zero")
        uncovered = [c for c in cb["classes"] if c["vectors"] > 0 and c["codes"] == 0]
        check(cb["warnings"]["classes_without_codes"] == len(uncovered), f"{where}: uncovered")
        line = re.search(r"^warning: (\d+) class(es)? with vectors but no code vectors, always "
                         r"misclassified: (.*)$", section, re.M)
        check((int(line.group(1)) if line else 0) == len(uncovered), f"{where}: uncovered text")
        if line:
            check(line.group(3) == ", ".join(f"class {c['class']}: {c['vectors']}"
                                             for c in uncovered), f"{where}: uncovered list")
        top = max((c["class"] for c in cb["classes"] if c["codes"] > 0), default=0)
        mismatched = [c for c in uncovered if c["class"] <= 0 or c["class"] > top]
        check(cb["warnings"]["mismatched_classes"] == len(mismatched), f"{where}: mismatched")
        check(("warning: class numbers that do not match" in section) == bool(mismatched),
              f"{where}: mismatched text")
    lines = comparison.splitlines()[2:]
    check(len(lines) == (len(codes) if len(codes) > 1 else 0), "comparison rows")
    for entry, line in zip(report["comparison"], lines[1:]):
        fields = line.split()
        check(int(fields[0]) == entry["codebook"], "comparison codebook")
        check((int(fields[3]), int(fields[4])) == (entry["only_this"], entry["only_first"]),
              "comparison discordant counts")
        p, log10p = entry["p_value"], entry["log10_p_value"]
        check(isinstance(p, float) or p in (0, 1), f"p-value {p!r} a number")
        if p >= 2.2250738585072014e-308:
            check(f"{p:.4g}" == fields[5], f"p-value {fields[5]}")
        check(abs(log10p - (math.log10(p) if p > 0 else log10p)) < 1e-12, f"log10 p {log10p}")
    return report


with tempfile.TemporaryDirectory() as tmp:
    def put(name, text):
        path = os.path.join(tmp, name)
        with open(path, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())
        return path

    data = put("data.dat", "2\n0.5 0 1\n1 0 2\n2 1 2\n3 0 3\n0 3 1\n")
    code = put("code.dat", "2\n0 0 1\n2 0 2\n0 4 4\n")
    code2 = put("code2.dat", "2\n0.5 0.5 1\n1 0 2\n0 3 1\n")
    code3 = put("code3.dat", "2\nnan 5 1\n2 0 2\n0 0 2\n0 0 2\n")
    # Labels with quotes, backslashes, control characters and a byte that is
    # not UTF-8: the JSON must stay valid.
    labels = put("classes.map", b'1\t"quoted" \\\\ back\n2\ttab\\there\\n\n3\tbad \xff byte\n')
    compare(data, [code])
    report = compare(data, [code, code2, code3], labels)
    names = {c["class"]: c.get("label") for c in report["codebooks"][0]["classes"]}
    check(names == {1: '"quoted" \\ back', 2: "tab\there\n", 3: "bad \ufffd byte", 4: None},
          f"labels {names}")
    check(report["comparison"][0]["p_value"] == 0.5, "p-value of 2 against 0")

    letter_code = os.path.join(tmp, "letter.cb")
    subprocess.run([CBTRAIN, "-g", "-c", "4", os.path.join(SOURCE, "examples/letter-train.dat"),
                    letter_code], check=True)
    compare(os.path.join(SOURCE, "examples/letter-test.dat"), [letter_code])


def exact_p(b, c):
    """McNemar's exact two-sided p-value as a fraction."""
    n, k = b + c, min(b, c)
    term, tail = 1, 0
    for i in range(k + 1):
        tail += term
        term = term * (n - i) // (i + 1)
    return min(Fraction(1), Fraction(2 * tail, 2 ** n))


def exact_log10(x):
    """log10 of a positive fraction far below the double range."""
    num, den = x.numerator, x.denominator
    shift = den.bit_length() - num.bit_length() + 64
    return (math.log2((num << shift) / den) - shift) * math.log10(2)


def ulps(x, exact):
    return abs(Fraction(x) - exact) / Fraction(math.ulp(float(exact)))


# McNemar on b + c discordant vectors: class 1 vectors at 0 (codebook 1 right,
# codebook 2 wrong) and at 10 (the other way round), so only_this = c and
# only_first = b. Beyond b + c = 16000 the value stays within a few ulp of the
# exact sum; far below the double range p_value is 0 and the logarithm and the
# text keep the magnitude (2^-28738: the mantissa rounds up to a new power).
with tempfile.TemporaryDirectory() as tmp:
    first = os.path.join(tmp, "first.cb")
    second = os.path.join(tmp, "second.cb")
    with open(first, "w") as f:
        f.write("1\n0 1\n10 2\n")
    with open(second, "w") as f:
        f.write("1\n0 2\n10 1\n")
    worst = 0
    for b, c in ((121, 210), (8500, 9000), (19000, 20000), (15990, 17000), (30000, 31500),
                 (45000, 46211), (0, 1100), (400, 2000), (0, 28739), (10, 60000)):
        data = os.path.join(tmp, "mcnemar.dat")
        with open(data, "w") as f:
            f.write("1\n" + "0 1\n" * b + "10 1\n" * c)
        report = json.loads(run("--json", data, first, second), parse_constant=no_constants)
        entry = report["comparison"][0]
        check((entry["only_this"], entry["only_first"]) == (c, b), f"McNemar {b} {c} counts")
        p = exact_p(b, c)
        where = f"McNemar {b} {c}"
        if float(p) > 0:
            worst = max(worst, ulps(entry["p_value"], p))
            check(ulps(entry["p_value"], p) <= 4, f"{where}: {entry['p_value']!r} off by "
                  f"{float(ulps(entry['p_value'], p)):.1f} ulp")
        else:
            check(entry["p_value"] == 0, f"{where}: p_value {entry['p_value']!r} for an underflow")
        log10p = exact_log10(p)
        check(abs(entry["log10_p_value"] - log10p) <= 1e-9 * max(1, abs(log10p)),
              f"{where}: log10 {entry['log10_p_value']!r} against {log10p!r}")
        line = run(data, first, second).decode().splitlines()[-1].split()
        mant, _, exp = f"{10 ** (log10p - math.floor(log10p)):.3f}e{math.floor(log10p)}".partition("e")
        if mant == "10.000":
            mant, exp = "1.000", str(int(exp) + 1)
        if float(p) == 0:
            check(line[5] == f"{mant}e{exp}", f"{where}: text {line[5]} against {mant}e{exp}")
        if (b, c) == (0, 28739):
            check(line[5] == "1.000e-8651", f"{where}: text {line[5]}")
    print(f"McNemar p_value: at most {float(worst):.2f} ulp from the exact sum")

# Exact ties of the macro means (recalls 4/5, 1/8, 1/1, 9/10: 70.625%).
with tempfile.TemporaryDirectory() as tmp:
    code = os.path.join(tmp, "tie.cb")
    with open(code, "w") as f:
        f.write("1\n0 1\n10 2\n20 3\n30 4\n")
    rows = ["0 1"] * 4 + ["10 1"] + ["10 2"] + ["20 2"] * 7 + ["20 3"] + ["30 4"] * 9 + ["0 4"]
    data = os.path.join(tmp, "tie.dat")
    with open(data, "w") as f:
        f.write("1\n" + "\n".join(rows) + "\n")
    text = run(data, code).decode()
    check("balanced accuracy: 70.63%" in text, "the tie 70.625% rounds up")
    compare(data, [code])

# cbeval --metric counts what the Python estimator's score counts on the same
# data, and --scores' probabilities are its predict_proba, for the learnt rules.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(CBEVAL)), "python"))
try:
    import numpy as np
    import cbtrain
except ImportError as e:
    print(f"no Python package beside {CBEVAL} ({e}): --metric against score not run")
    cbtrain = None
if cbtrain is not None:
    with tempfile.TemporaryDirectory() as tmp:
        X, y = cbtrain.read_vectors(os.path.join(SOURCE, "examples/letter-train.dat"))
        Xt, yt = cbtrain.read_vectors(os.path.join(SOURCE, "examples/letter-test.dat"))
        test = os.path.join(SOURCE, "examples/letter-test.dat")
        unlabelled = os.path.join(tmp, "u.dat")
        with open(unlabelled, "w") as f:
            f.write(f"{Xt.shape[1]}\n")
            for row in Xt[:300]:
                f.write(" ".join(repr(float(v)) for v in row) + "\n")
        for rule in ("grlvq", "gmlvq"):
            model = cbtrain.CodebookClassifier(algorithm=rule, codes_per_class=2, epochs=2)
            model.fit(X[:4000], y[:4000])
            code = os.path.join(tmp, f"{rule}.cb")
            metric = os.path.join(tmp, f"{rule}.metric")
            cbtrain.write_codebook(code, model.codebook_, model.codebook_labels_)
            cbtrain.write_metric(metric, model)
            # The model as the files hold it (components written with six
            # decimals), which is what cbeval reads.
            model = cbtrain.CodebookClassifier.from_codebook(*cbtrain.read_codebook(code),
                                                             metric=cbtrain.read_metric(metric))
            report = json.loads(run("--json", "--metric", metric, test, code),
                                parse_constant=no_constants)
            check(report["metric"] == {"file": metric, "rule": rule}, f"{rule}: metric named")
            correct = report["codebooks"][0]["correct"]
            score = model.score(Xt, yt)
            check(correct == round(score * len(yt)) and correct / len(yt) == score,
                  f"{rule}: cbeval counts {correct}, score {score}")
            plain = json.loads(run("--json", test, code), parse_constant=no_constants)
            check(plain["codebooks"][0]["correct"] != correct or rule == "grlvq",
                  f"{rule}: the metric changes the classification")
            lines = run("-u", "--scores", "--metric", metric, unlabelled, code).decode().splitlines()
            k = len(model.classes_)
            proba = model.predict_proba(Xt[:300])
            got = np.array([[float(v) for v in line.split()[1 + k:]] for line in lines[1:]])
            check(got.shape == proba.shape and np.array_equal(got, proba),
                  f"{rule}: probabilities against predict_proba")
            check([int(line.split()[0]) for line in lines[1:]] == list(model.predict(Xt[:300])),
                  f"{rule}: classes against predict")
        print("cbeval --metric: the estimator's score and probabilities")

for f in failures:
    print("FAIL:", f)
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
