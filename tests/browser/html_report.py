#!/usr/bin/python3
"""The HTML report of cbeval in a real browser: headless Chromium loads it, logs
no console message (a broken control page shows that messages are seen), and
the page holds the expected cells, bars, points and code vectors. A copy of the
page with a probe script (the page itself forbids scripts) reads the computed
styles: the contrast of every heat-map number against its cell (WCAG, at least
4.5:1, the darkest and the lightest cells named), the two switches (counts or
row percentages; one class brought forward on the map), and the reader's own
font size (24 px here) as the page's base. The per-class table is compared
with the JSON report, class names are looked for in every part, and the 26
classes of the letter data must get 26 different markers.

Usage: html_report.py CBEVAL [SCREENSHOT.png DATA CODE...]
Without chromium on the machine the test is skipped (status 77).
With a screenshot path, writes a screenshot of the report of DATA and CODE...
(LABELS=mapfile for class names, CBEVAL_ARGS for more options, SIZE=WxH,
ANCHOR=id for the page from that element on).
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from fractions import Fraction

SKIP = 77
CBEVAL = sys.argv[1]
browser = shutil.which("chromium") or shutil.which("chromium-browser")
if browser is None:
    print("SKIP: chromium is not installed (Debian package chromium)")
    sys.exit(SKIP)
failures = []
READER_FONT = 24


def check(cond, what):
    if not cond:
        failures.append(what)


def chromium(tmp, page, *extra, font_size=None):
    """Loads page; returns (DOM text, console messages). Without extra
    arguments the DOM is dumped. font_size: the reader's default font size."""
    profile = tempfile.mkdtemp(dir=tmp)
    if font_size is not None:
        os.makedirs(os.path.join(profile, "Default"))
        with open(os.path.join(profile, "Default", "Preferences"), "w") as f:
            json.dump({"webkit": {"webprefs": {"default_font_size": font_size}}}, f)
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
    """Elements whose class attribute starts with the words of cls."""
    return len(re.findall(r'<(?:rect|circle|path|img)[^>]*class="' + cls + r'(?: [^"]*)?"', dom))


def put(tmp, name, text):
    path = os.path.join(tmp, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def cbeval(*args):
    r = subprocess.run([CBEVAL, *args], capture_output=True)
    if r.returncode != 0:
        sys.exit(f"cbeval {' '.join(args)}: status {r.returncode}: {r.stderr.decode()}")
    return r.stdout


def clusters(classes, per_class, dim):
    """Deterministic data: class c around (c, c mod 5, ...), a fixed wobble."""
    lines = [str(dim)]
    for c in range(1, classes + 1):
        for i in range(per_class):
            x = [c + 0.1 * ((i * 7 + k * 3) % 11 - 5) for k in range(dim)]
            x[1 % dim] += (c % 5) * 2
            lines.append(" ".join(f"{v:.3f}" for v in x) + f" {c}")
    return "\n".join(lines) + "\n"


def centres(classes, dim, shift=0.0, swap=False):
    """One code vector per class; swap: classes 1 and 2 trade labels."""
    lines = [str(dim)]
    for c in range(1, classes + 1):
        x = [c + shift] * dim
        x[1 % dim] += (c % 5) * 2
        label = {1: 2, 2: 1}.get(c, c) if swap else c
        lines.append(" ".join(f"{v:.3f}" for v in x) + f" {label}")
    return "\n".join(lines) + "\n"


# Reads what the eye gets: computed colours and sizes, after flipping the switches.
PROBE = r"""<script>
window.addEventListener("load", function () {
  const out = {cells: [], switch: null, focus: null, fonts: {}, images: []};
  for (const img of document.images)
    out.images.push([img.naturalWidth, img.naturalHeight, img.width]);
  for (const text of document.querySelectorAll("svg.heatmap text.count")) {
    const cell = text.previousElementSibling;
    out.cells.push({text: getComputedStyle(text).fill, cell: getComputedStyle(cell).fill,
                    n: text.textContent});
  }
  const pct = document.querySelector(".mode-pct");
  if (pct) {
    const hm = pct.parentElement;
    const shown = () => [getComputedStyle(hm.querySelector("text.count")).display,
                         getComputedStyle(hm.querySelector("text.pct")).display];
    const before = shown();
    pct.checked = true;
    out.switch = {before: before, after: shown()};
  }
  const focus = document.querySelector(".focus.fc1");
  if (focus) {
    const box = focus.parentElement;
    const opacity = sel => Math.max(...[...box.querySelectorAll(sel)].map(
        e => parseFloat(getComputedStyle(e).opacity)));
    const before = [opacity(".mk.c1"), opacity(".mk.c0")];
    focus.checked = true;
    out.focus = {before: before, after: [opacity(".mk.c1"), opacity(".mk.c0")]};
  }
  for (const sel of ["body", "table.summary td", ".legend", "p.note"]) {
    const e = document.querySelector(sel);
    if (e) out.fonts[sel] = parseFloat(getComputedStyle(e).fontSize);
  }
  const pre = document.createElement("pre");
  pre.id = "probe";
  pre.textContent = JSON.stringify(out);
  document.body.appendChild(pre);
});
</script>"""


def probe(tmp, html):
    """The page without its policy, the probe at its end, read by Chromium with
    the reader's font size."""
    page = re.sub(r'<meta http-equiv="Content-Security-Policy"[^>]*>', "", html)
    page = page.replace("</body>", PROBE + "</body>")
    dom, console = chromium(tmp, put(tmp, "probe.html", page), font_size=READER_FONT)
    m = re.search(r'<pre id="probe">(.*?)</pre>', dom, re.S)
    if not m:
        failures.append(f"the probe did not run: {console}")
        return None
    return json.loads(m.group(1).replace("&quot;", '"').replace("&amp;", "&")
                      .replace("&lt;", "<").replace("&gt;", ">"))


def rgb(css):
    return [int(v) for v in re.findall(r"\d+", css)[:3]]


def luminance(c):
    def ch(v):
        v /= 255
        return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4
    r, g, b = (ch(v) for v in c)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def pct(num, den):
    """num/den as the report rounds it: half up, two decimals."""
    if den == 0:
        return "\u2013"
    h = (Fraction(num, den) * 10000 + Fraction(1, 2)).__floor__()
    return f"{h // 100}.{h % 100:02d}%"


def check_probe(name, result, numbers):
    if result is None:
        return
    cells = result["cells"]
    if numbers:
        check(cells, f"{name}: no numbers in the heat map")
    if cells:
        by_light = sorted(cells, key=lambda c: luminance(rgb(c["cell"])))
        for what, c in (("darkest", by_light[0]), ("lightest", by_light[-1])):
            ratio = contrast(rgb(c["text"]), rgb(c["cell"]))
            check(ratio >= 4.5, f"{name}: {what} cell {c['cell']}: text {c['text']} "
                                f"contrast {ratio:.2f}")
        worst = min(contrast(rgb(c["text"]), rgb(c["cell"])) for c in cells)
        check(worst >= 4.5, f"{name}: a heat-map number at contrast {worst:.2f}")
    if numbers:
        sw = result["switch"]
        check(sw and sw["before"][0] != "none" and sw["before"][1] == "none"
              and sw["after"][0] == "none" and sw["after"][1] != "none",
              f"{name}: counts / row percentages switch: {result['switch']}")
    f = result["focus"]
    check(f is not None and f["before"][0] > 0.5 and f["before"][1] > 0.5 and f["after"][0] > 0.5
          and f["after"][1] < 0.1, f"{name}: bringing class 2 forward: {f}")
    fonts = result["fonts"]
    check(fonts.get("body") == READER_FONT and fonts.get("table.summary td") == READER_FONT,
          f"{name}: the reader's font size {READER_FONT} px is not the page's: {fonts}")
    check(abs(fonts.get(".legend", 0) - 0.85 * READER_FONT) < 0.01,
          f"{name}: the legend does not follow the reader's font size: {fonts}")


def check_class_table(name, html, report, named):
    """Support, precision, recall and F1 per class as the JSON report counts them."""
    tables = re.findall(r'<table class="perclass">(.*?)</table>', html, re.S)
    check(len(tables) == len(report["codebooks"]), f"{name}: per-class tables")
    for table, cb in zip(tables, report["codebooks"]):
        rows = re.findall(r"<tr><td>(.*?)</td></tr>", table)
        check(len(rows) == len(cb["classes"]), f"{name}: per-class rows")
        for row, c in zip(rows, cb["classes"]):
            cells = row.split("</td><td>")
            if named:
                cells.pop(1)
            want = [str(c["class"]), str(c["vectors"]), str(c["assigned"]), str(c["correct"]),
                    pct(c["correct"], c["assigned"]), pct(c["correct"], c["vectors"]),
                    pct(2 * c["correct"], c["vectors"] + c["assigned"]), str(c["codes"])]
            check(cells == want, f"{name}: class {c['class']}: {cells}, JSON {want}")


def markers(html):
    """(tag, fill) of every marker in the first map's key."""
    legend = re.search(r'<div class="legend">(.*?)</div>', html, re.S).group(1)
    return re.findall(r'<(circle|rect|path) class="swatch"[^>]*fill="([^"]+)"', legend)


if len(sys.argv) > 2:  # a screenshot for the documentation
    out, data, codes = sys.argv[2], sys.argv[3], sys.argv[4:]
    size = os.environ.get("SIZE", "1400,1650").replace("x", ",")
    with tempfile.TemporaryDirectory() as tmp:
        page = os.path.join(tmp, "report.html")
        cbeval("--html", page, *(["--labels", os.environ["LABELS"]] if "LABELS" in os.environ
                                 else []), *shlex.split(os.environ.get("CBEVAL_ARGS", "")),
               data, *codes)
        if "ANCHOR" in os.environ:  # the page from the element of this id on
            with open(page, encoding="utf-8") as f:
                html = f.read()
            at = html.rindex("<", 0, html.index(f'id="{os.environ["ANCHOR"]}"'))
            body = html.index("<body>") + len("<body>")
            page = put(tmp, "part.html", html[:body] + html[at:])
        _, console = chromium(tmp, page, f"--screenshot={os.path.abspath(out)}",
                              f"--window-size={size}", "--hide-scrollbars")
        check(not console, f"console: {console}")
else:
    with tempfile.TemporaryDirectory() as tmp:
        # The control: a page with an invalid SVG attribute and a script error.
        broken = put(tmp, "broken.html", '<!DOCTYPE html><svg><rect width="-1" height="1"/>'
                                         "</svg><script>undefined_function()</script>")
        _, console = chromium(tmp, broken)
        check(len(console) >= 2, f"the broken control page logged {console}")

        cases = [
            # name, classes, vectors per class, dim, codebooks, labels, swapped labels
            ("two classes", 2, 30, 3, 1, False, True),
            ("26 classes with names", 26, 12, 4, 1, True, True),
            ("45 classes with names", 45, 20, 4, 1, True, False),
            ("three codebooks", 6, 10, 2, 3, False, False),
            ("5000 vectors sampled", 2, 2500, 2, 1, False, False),
        ]
        for name, classes, per, dim, ncodes, named, swap in cases:
            data = put(tmp, "data.dat", clusters(classes, per, dim))
            codes = [put(tmp, f"code{k}.dat", centres(classes, dim, 0.3 * k, swap and k == 0))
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
            check(not re.search(r"(src|href)\s*=\s*\"(?!data:)|<script|url\(|@import", html, re.I),
                  f"{name}: the page refers to something outside it")
            check(not re.search(r"font-size:\s*[\d.]+px", html),
                  f"{name}: a font size in pixels in the page's CSS")
            dom, console = chromium(tmp, page)
            check(not console, f"{name}: console messages {console}")
            n = classes * per
            check(count(dom, "cell") == ncodes * classes * classes, f"{name}: heat-map cells")
            check(count(dom, "bar precision") == ncodes * classes, f"{name}: precision bars")
            check(count(dom, "bar recall") == ncodes * classes, f"{name}: recall bars")
            check(count(dom, "bar f1") == ncodes * classes, f"{name}: F1 bars")
            check(count(dom, "mk point") == ncodes * min(n, 2000), f"{name}: points")
            check(count(dom, "mk code") == ncodes * classes, f"{name}: code vectors")
            check(count(dom, "acc") == (ncodes if ncodes > 1 else 0), f"{name}: accuracy bars")
            check(count(dom, "key") == 13 * ncodes, f"{name}: heat-map colour key")
            keys = markers(html)
            check(len(keys) == classes, f"{name}: map key entries {len(keys)}")
            if classes <= 30:
                check(len(set(keys)) == classes, f"{name}: classes share a marker: {keys}")
            report = json.loads(cbeval("--json", *extra, data, *codes))
            check_class_table(name, html, report, named)
            check_probe(name, probe(tmp, html), numbers=classes <= 26)
            if named:
                esc = "class &lt;7&gt; &amp; "
                parts = {"heat map": r'<svg class="heatmap".*?</svg>',
                         "bars": r'<svg class="bars".*?</svg>',
                         "map": r'<svg class="map".*?</svg>',
                         "key": r'<div class="legend">.*?</div>',
                         "table": r'<table class="perclass">.*?</table>'}
                for part, pattern in parts.items():
                    m = re.search(pattern, html, re.S)
                    check(m and esc in m.group(0), f"{name}: class names in the {part}")


def metric_file(rule, dim, rows):
    """A metric file by hand: grlvq rows = [lambda], gmlvq rows = omega's rows."""
    key = "lambda" if rule == "grlvq" else "omega"
    lines = ["cbtrain-metric 1", f"rule {rule}", f"dim {dim}",
             f"rank {len(rows) if rule == 'gmlvq' else 0}", "tau 0.5"]
    lines += [key + " " + " ".join(repr(float(v)) for v in row) for row in rows]
    return "\n".join(lines) + "\n"


def map_points(dom):
    """{vector number: (x, y)} of the data points on the first map."""
    svg = re.search(r'<svg class="map".*?</svg>', dom, re.S).group(0)
    points = {}
    for m in re.finditer(r'<(circle|rect|path) class="mk point[^"]*"([^>]*)><title>vector (\d+),', svg):
        attrs = m.group(2)
        if m.group(1) == "circle":
            x, y = (float(re.search(a + r'="([^"]+)"', attrs).group(1)) for a in ("cx", "cy"))
        elif m.group(1) == "rect":
            x, y = (float(re.search(a + r'="([^"]+)"', attrs).group(1)) for a in ("x", "y"))
        else:
            x, y = (float(v) for v in re.search(r'd="M([-\d.]+) ([-\d.]+)', attrs).groups())
        points[int(m.group(3))] = (x, y)
    return points


def same_order(keys, points, value, name, what, reverse=False):
    """The points' coordinate (0: x, 1: y) in the order of value(vector)."""
    for axis in (0, 1):
        if value[axis] is None:
            continue
        by_value = sorted(keys, key=lambda i: (value[axis](i), i))
        coords = [points[i][axis] for i in by_value]
        increasing = axis == 0
        ok = all((b >= a - 0.11) if increasing else (b <= a + 0.11) for a, b in zip(coords, coords[1:]))
        check(ok, f"{name}: the map's {'xy'[axis]} axis is not {what[axis]}")


if len(sys.argv) == 2:  # the parts of a learnt metric, and the images
    with tempfile.TemporaryDirectory() as tmp:
        dim, classes = 4, 3
        text = clusters(classes, 20, dim)
        data = put(tmp, "data.dat", text)
        rows = [[float(v) for v in line.split()[:dim]] for line in text.splitlines()[1:]]
        code = put(tmp, "code.dat", centres(classes, dim))
        names = put(tmp, "names.txt", "sepal <length>\nsepal width\npetal length\npetal width\n")
        cases = [
            # name, metric file, eigenvalues, the map's axes (as functions of a vector)
            ("relevances", metric_file("grlvq", dim, [[0.1, 0.6, 0.05, 0.25]]),
             [0.6, 0.25, 0.1, 0.05], (lambda v: v[1], lambda v: v[3])),
            ("omega of rank 2", metric_file("gmlvq", dim, [[1, 1, 0, 0], [0, 0, 1, 0]]),
             [2, 1], (lambda v: v[0] + v[1], lambda v: v[2])),
            ("omega of full rank", metric_file("gmlvq", dim, [[0, 0, 0, 0.5], [0, 2, 0, 0],
                                                              [0, 0, 0.1, 0], [1, 0, 0, 0]]),
             [4, 1, 0.25, 0.01], (lambda v: v[1], lambda v: v[0])),
        ]
        for name, mtext, eigen, axes in cases:
            page = os.path.join(tmp, "metric.html")
            cbeval("--html", page, "--metric", put(tmp, "m.metric", mtext), "--features", names,
                   "--image", "2x2", data, code)
            with open(page, encoding="utf-8") as f:
                html = f.read()
            dom, console = chromium(tmp, page)
            check(not console, f"{name}: console messages {console}")
            check(count(dom, "bar relevance") == dim, f"{name}: relevance bars")
            check("sepal &lt;length&gt;" in re.search(r'<svg class="relevances".*?</svg>', dom, re.S)
                  .group(0), f"{name}: feature names on the relevance profile")
            drawn = [float(v) for v in re.findall(r"<title>eigenvalue \d+: ([^<]+)</title>", dom)]
            check(len(drawn) == len(eigen) and all(abs(a - b) < 1e-5 for a, b in zip(drawn, eigen)),
                  f"{name}: eigenvalues {drawn}, expected {eigen}")
            check("two leading eigenvectors" in dom, f"{name}: the map is not on the eigenvectors")
            points = map_points(dom)
            check(len(points) == len(rows), f"{name}: {len(points)} points on the map")
            value = tuple(lambda i, f=f: f(rows[i - 1]) for f in axes)
            same_order(list(points), points, value, name, ("the first eigenvector", "the second"))
            check(count(dom, "codeimage") == classes, f"{name}: code vector images")
            check(count(dom, "relevance-image") == 1, f"{name}: the relevance image")
            # Every picture decodes in the browser as a 2x2 image.
            result = probe(tmp, html)
            images = result["images"] if result else []
            check(len(images) == classes + 1 and all(i[:2] == [2, 2] for i in images),
                  f"{name}: images as the browser decoded them: {images}")

if len(sys.argv) == 2:  # the warnings of classes no code vector carries, named as the map names them
    with tempfile.TemporaryDirectory() as tmp:
        data = put(tmp, "data.dat", "1\n0 0\n1 1\n2 2\n3 3\n")
        code = put(tmp, "code.dat", "1\n1 1\n3 3\n")
        names = put(tmp, "classes.map", "0\tzero <0>\n1\tone\n2\ttwo & more\n3\tthree\n")
        page = os.path.join(tmp, "warn.html")
        cbeval("--html", page, "--labels", names, data, code)
        dom, console = chromium(tmp, page)
        check(not console, f"warnings: console messages {console}")
        found = [" ".join(m) for m in re.findall(r'<p class="warn (\w+)">(.*?)</p>', dom, re.S)]
        check(found == ["uncovered 2 classes with vectors but no code vectors, always misclassified: "
                        "class 0 (zero &lt;0&gt;): 1, class 2 (two &amp; more): 1.",
                        "mismatched Class numbers that do not match the codebook's (1 to 3; labels "
                        "counted from 0, or another codebook's data?): class 0 (zero &lt;0&gt;): 1."],
              f"warnings: {found}")

for f in failures:
    print("FAIL:", f)
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
