#!/usr/bin/python3
"""The HTML report of cbeval in a real browser: headless Chromium loads it, logs
no console message (a broken control page shows that messages are seen), and
the page holds the expected cells, bars, points and code vectors.

Usage: html_report.py CBEVAL [SCREENSHOT.png DATA CODE...]
Without chromium on the machine the test is skipped (status 77).
With a screenshot path, writes a screenshot of the report of DATA and CODE...
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
CBEVAL = sys.argv[1]
browser = shutil.which("chromium") or shutil.which("chromium-browser")
if browser is None:
    print("SKIP: chromium is not installed (Debian package chromium)")
    sys.exit(SKIP)
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def chromium(tmp, page, *extra):
    """Loads page; returns (DOM text, console messages). Without extra
    arguments the DOM is dumped."""
    profile = tempfile.mkdtemp(dir=tmp)
    argv = [browser, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            f"--user-data-dir={profile}", "--enable-logging=stderr", "--v=0",
            *(extra or ["--dump-dom"])]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")
    argv.append("file://" + os.path.abspath(page))
    r = subprocess.run(argv, capture_output=True, timeout=120)
    console = [line for line in r.stderr.decode("utf-8", "replace").splitlines()
               if ":CONSOLE" in line]
    return r.stdout.decode("utf-8", "replace"), console


def count(dom, cls):
    return len(re.findall(r'<(?:rect|circle|path)[^>]*class="' + cls + '"', dom))


def put(tmp, name, text):
    path = os.path.join(tmp, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def cbeval(*args):
    r = subprocess.run([CBEVAL, *args], capture_output=True)
    if r.returncode != 0:
        sys.exit(f"cbeval {' '.join(args)}: status {r.returncode}: {r.stderr.decode()}")


def clusters(classes, per_class, dim):
    """Deterministic data: class c around (c, c mod 5, ...), a fixed wobble."""
    lines = [str(dim)]
    for c in range(1, classes + 1):
        for i in range(per_class):
            x = [c + 0.1 * ((i * 7 + k * 3) % 11 - 5) for k in range(dim)]
            x[1 % dim] += (c % 5) * 2
            lines.append(" ".join(f"{v:.3f}" for v in x) + f" {c}")
    return "\n".join(lines) + "\n"


def centres(classes, dim, shift=0.0):
    lines = [str(dim)]
    for c in range(1, classes + 1):
        x = [c + shift] * dim
        x[1 % dim] += (c % 5) * 2
        lines.append(" ".join(f"{v:.3f}" for v in x) + f" {c}")
    return "\n".join(lines) + "\n"


if len(sys.argv) > 2:  # a screenshot for the documentation
    out, data, codes = sys.argv[2], sys.argv[3], sys.argv[4:]
    with tempfile.TemporaryDirectory() as tmp:
        page = os.path.join(tmp, "report.html")
        cbeval("--html", page, *(["--labels", os.environ["LABELS"]] if "LABELS" in os.environ
                                 else []), data, *codes)
        _, console = chromium(tmp, page, f"--screenshot={os.path.abspath(out)}",
                              "--window-size=1400,1650", "--hide-scrollbars")
        check(not console, f"console: {console}")
else:
    with tempfile.TemporaryDirectory() as tmp:
        # The control: a page with an invalid SVG attribute and a script error.
        broken = put(tmp, "broken.html", '<!DOCTYPE html><svg><rect width="-1" height="1"/>'
                                         "</svg><script>undefined_function()</script>")
        _, console = chromium(tmp, broken)
        check(len(console) >= 2, f"the broken control page logged {console}")

        cases = [
            # name, classes, vectors per class, dim, codebooks, labels
            ("two classes", 2, 30, 3, 1, False),
            ("45 classes with names", 45, 20, 4, 1, True),
            ("three codebooks", 6, 10, 2, 3, False),
            ("5000 vectors sampled", 2, 2500, 2, 1, False),
        ]
        for name, classes, per, dim, ncodes, named in cases:
            data = put(tmp, "data.dat", clusters(classes, per, dim))
            codes = [put(tmp, f"code{k}.dat", centres(classes, dim, 0.3 * k))
                     for k in range(ncodes)]
            extra = []
            if named:
                labels = "".join(f"{c}\tclass <{c}> & \"a long name number {c}\"\n"
                                 for c in range(1, classes + 1))
                extra = ["--labels", put(tmp, "classes.map", labels)]
            page = os.path.join(tmp, "report.html")
            cbeval("--html", page, *extra, data, *codes)
            with open(page, encoding="utf-8") as f:
                html = f.read()
            check(not re.search(r"(src|href)\s*=|<script|url\(|@import", html, re.I),
                  f"{name}: the page refers to something outside it")
            dom, console = chromium(tmp, page)
            check(not console, f"{name}: console messages {console}")
            n = classes * per
            check(count(dom, "cell") == ncodes * classes * classes, f"{name}: heat-map cells")
            check(count(dom, "bar precision") == ncodes * classes, f"{name}: precision bars")
            check(count(dom, "bar recall") == ncodes * classes, f"{name}: recall bars")
            check(count(dom, "point") == ncodes * min(n, 2000), f"{name}: points")
            check(count(dom, "code") == ncodes * classes, f"{name}: code vectors")
            check(count(dom, "acc") == (ncodes if ncodes > 1 else 0), f"{name}: accuracy bars")
            if named:
                check("class &lt;7&gt; &amp; " in dom, f"{name}: class names shown")

for f in failures:
    print("FAIL:", f)
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
