#!/usr/bin/env python3
"""Case generator for the cbtrain cross-check.

Writes one directory per case under OUT: the input files and case.json:
  {"cmds": [[arg, ...], ...],        # run in order, in one working directory
   "setup": [["chmod", file, "640"] | ["mkdir", dir] | ["rm", file]],
   "umask": "022", "fsize": null | bytes}   # RLIMIT_FSIZE for the runs, SIGXFSZ ignored
Usage: gen_cases.py OUT [--seed S] [--random N] [--no-real]
"""
import json
import math
import os
import random
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# Real data sets: the shared collection beside the repository, else the examples.
DATA_DIRS = [os.path.join(HERE, "..", "..", "..", "shared", "data"),
             os.path.join(HERE, "..", "..", "examples")]


def find_data(name):
    for d in DATA_DIRS:
        p = os.path.join(d, name + ".dat")
        if os.path.exists(p):
            return p
    return None


def f32(x):
    """Round a python float to binary32 (inf on overflow)."""
    try:
        return struct.unpack("f", struct.pack("f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


class Gen:
    def __init__(self, out, seed):
        self.out = out
        self.rng = random.Random(seed)
        self.n = 0

    def case(self, cat, files, cmds, setup=None, umask="022", fsize=None):
        self.n += 1
        name = "%04d-%s" % (self.n, cat)
        d = os.path.join(self.out, name)
        os.makedirs(d)
        for fn, content in files.items():
            p = os.path.join(d, fn)
            if isinstance(content, str):
                content = content.encode("latin-1")
            with open(p, "wb") as fh:
                fh.write(content)
        with open(os.path.join(d, "case.json"), "w") as fh:
            json.dump({"cmds": cmds, "setup": setup or [], "umask": umask, "fsize": fsize}, fh)
        return name

    # ------------------------------------------------------------ numbers
    def fmt_num(self, v, style=None):
        r = self.rng
        if isinstance(v, str):
            return v
        if math.isnan(v):
            return r.choice(["nan", "NaN", "NAN", "-nan", "nan(0x123)"])
        if math.isinf(v):
            return (r.choice(["inf", "Inf", "INF", "infinity", "Infinity"]) if v > 0
                    else r.choice(["-inf", "-Inf", "-infinity"]))
        if style is None:
            style = r.choice(["repr", "repr", "repr", "f3", "e", "g9", "hex", "plus", "g17", "int"])
        if style == "repr":
            s = repr(v)
        elif style == "f3":
            s = "%.3f" % v
        elif style == "e":
            s = r.choice(["%e", "%E", "%.2e"]) % v
        elif style == "g9":
            s = "%.9g" % v
        elif style == "g17":
            s = "%.17g" % v
        elif style == "hex":
            s = float(v).hex()
        elif style == "plus":
            s = ("+" if v >= 0 else "") + repr(v)
        elif style == "int":
            s = "%d" % v if abs(v) < 1e15 and v == int(v) else repr(v)
        else:
            s = repr(v)
        # occasional forms ".5" / "5." that strtof accepts
        if r.random() < 0.05 and s.startswith("0.") and "e" not in s:
            s = s[1:]
        if r.random() < 0.03 and s.isdigit():
            s = s + "."
        return s

    def fmt_label(self, lab):
        r = self.rng
        x = r.random()
        if x < 0.05 and lab >= 0:
            return "+%d" % lab
        if x < 0.08 and lab >= 0:
            return "00%d" % lab
        if x < 0.10 and lab == 0:
            return "-0"
        return "%d" % lab

    # ------------------------------------------------------------ data
    def labels_for(self, n, pattern):
        r = self.rng
        pools = {
            "simple": lambda: list(range(1, r.randint(1, 4) + 1)),
            "gaps": lambda: r.choice([[1, 3], [2, 5], [1, 4, 6], [3], [2], [1, 2, 7]]),
            "zero_neg": lambda: r.choice([[0, 1, 2], [-1, 1, 3], [-7, 0, 2], [0, 1], [-2147483648, 1, 2]]),
            "nonpos": lambda: r.choice([[0], [0, -1], [-1, -5], [-3]]),
            "single": lambda: [r.choice([1, 2, 3])],
        }
        pool = pools[pattern]()
        labs = [r.choice(pool) for _ in range(n)]
        if pattern in ("simple", "gaps") and n >= len(pool):
            # make sure each pool label occurs at least once
            idx = r.sample(range(n), len(pool))
            for i, l in zip(idx, pool):
                labs[i] = l
        if r.random() < 0.5:
            labs.sort()
        return labs

    def values_for(self, n, dim, labs, pattern):
        r = self.rng
        rows = []
        if pattern == "dups":
            base = [[r.randint(-2, 2) * 0.5 for _ in range(dim)] for _ in range(r.randint(1, 3))]
        centers = {}
        for i in range(n):
            lab = labs[i]
            if pattern == "ints":
                row = [float(r.randint(-3, 3)) for _ in range(dim)]
            elif pattern == "gauss":
                c = centers.setdefault(lab, [r.uniform(-5, 5) for _ in range(dim)])
                row = [c[k] + r.gauss(0, 1) for k in range(dim)]
            elif pattern == "mixed":
                row = [r.choice([-1, 1]) * 10 ** r.uniform(-30, 30) for _ in range(dim)]
            elif pattern == "mixed_small":
                row = [r.choice([-1, 1]) * 10 ** r.uniform(-30, -20) for _ in range(dim)]
            elif pattern == "mixed_big":
                row = [r.choice([-1, 1]) * 10 ** r.uniform(15, 30) for _ in range(dim)]
            elif pattern == "dups":
                row = list(r.choice(base))
            elif pattern == "large":
                c = centers.setdefault(lab, [r.uniform(-1e5, 1e5) for _ in range(dim)])
                row = [c[k] + r.gauss(0, 3e3) for k in range(dim)]
            elif pattern == "large_ints":
                row = [float(r.randint(-3, 3) * 4096 + r.randint(0, 2)) for _ in range(dim)]
            elif pattern == "scaled":
                sc = centers.setdefault("scale", 10.0 ** r.choice([-14, -12, -10, -8, -6, 3, 5, 8, 12]))
                c = centers.setdefault(lab, [r.uniform(-5, 5) for _ in range(dim)])
                row = [(c[k] + r.gauss(0, 1)) * sc for k in range(dim)]
            elif pattern == "zero":
                row = [0.0] * dim
            elif pattern == "unit":
                row = [r.random() for _ in range(dim)]
            else:
                row = [r.uniform(-10, 10) for _ in range(dim)]
            rows.append(row)
        return rows

    def sprinkle_special(self, rows, prob):
        r = self.rng
        for row in rows:
            for k in range(len(row)):
                if r.random() < prob:
                    row[k] = r.choice([math.inf, -math.inf, math.nan, 3.5e38, 1e-45])

    def render(self, dim, rows, labs, layout=None, header=None):
        """Well-formed vector file text with layout variations."""
        r = self.rng
        layout = layout or {}
        eol = "\r\n" if layout.get("crlf") else "\n"
        seps = layout.get("seps", [" "])
        out = []
        for _ in range(layout.get("blank_before", 0)):
            out.append(r.choice(["", " ", "\t", "\r", " \f"]) + eol)
        out.append((header if header is not None else "%d" % dim) + layout.get("hdr_trail", "") + eol)
        for _ in range(layout.get("blank_after_hdr", 0)):
            out.append(r.choice(["", "  ", "\t"]) + eol)
        style = layout.get("style")
        for row, lab in zip(rows, labs):
            toks = [self.fmt_num(v, style) for v in row] + [self.fmt_label(lab)]
            line = layout.get("lead", "")
            for i, t in enumerate(toks):
                if i:
                    line += r.choice(seps)
                line += t
            line += layout.get("trail", "")
            out.append(line + eol)
            if layout.get("blank_mid") and r.random() < 0.2:
                out.append(r.choice(["", " \t ", "\v"]) + eol)
        for _ in range(layout.get("blank_end", 0)):
            out.append(r.choice(["", " "]) + eol)
        text = "".join(out)
        if layout.get("no_final_eol") and text.endswith(eol):
            text = text[: -len(eol)]
        return text

    def rand_layout(self):
        r = self.rng
        lay = {}
        if r.random() < 0.15:
            lay["crlf"] = True
        if r.random() < 0.25:
            lay["seps"] = [" ", "  ", "\t", " \t "]
        if r.random() < 0.1:
            lay["blank_before"] = r.randint(1, 3)
        if r.random() < 0.15:
            lay["blank_after_hdr"] = r.randint(1, 2)
        if r.random() < 0.15:
            lay["blank_mid"] = True
        if r.random() < 0.15:
            lay["blank_end"] = r.randint(1, 2)
        if r.random() < 0.15:
            lay["no_final_eol"] = True
        if r.random() < 0.1:
            lay["lead"] = r.choice([" ", "\t", "  "])
        if r.random() < 0.15:
            lay["trail"] = r.choice([" ", "\t", " \r", "\f"])
        if r.random() < 0.05:
            lay["hdr_trail"] = r.choice([" ", "\t"])
        return lay

    def rand_dataset(self, n=None, dim=None, lab_pattern=None, val_pattern=None, special=None):
        r = self.rng
        dim = dim or r.randint(1, 5)
        if n is None:
            n = r.choice([1, 2, 3] + [r.randint(4, 12)] * 3 + [r.randint(13, 40)] * 3)
        lab_pattern = lab_pattern or r.choices(
            ["simple", "gaps", "zero_neg", "nonpos", "single"], [6, 3, 3, 1, 2])[0]
        val_pattern = val_pattern or r.choices(
            ["ints", "gauss", "mixed", "mixed_small", "mixed_big", "dups", "zero", "unit", "uniform",
             "large", "large_ints", "scaled"],
            [3, 4, 2, 1, 1, 2, 1, 1, 2, 6, 2, 4])[0]
        labs = self.labels_for(n, lab_pattern)
        rows = self.values_for(n, dim, labs, val_pattern)
        if special is None:
            special = r.random() < 0.12
        if special:
            self.sprinkle_special(rows, r.choice([0.05, 0.2]))
        return dim, rows, labs

    def rand_codefile(self, dim, data_rows, data_labs):
        """A well-formed code file for -q, near the data."""
        r = self.rng
        maxlab = max([l for l in data_labs] + [-1])
        kind = r.choices(["cover", "above", "below", "holes", "nonpos", "single", "empty"],
                         [6, 2, 1, 2, 1, 1, 1])[0]
        if kind == "cover":
            labs = [l for l in range(1, max(maxlab, 1) + 1) for _ in range(r.randint(1, 3))]
        elif kind == "above":
            labs = [l for l in range(1, max(maxlab, 1) + 3) for _ in range(r.randint(1, 2))]
        elif kind == "below":
            labs = [l for l in range(1, max(maxlab, 1)) for _ in range(2)] or [0]
        elif kind == "holes":
            labs = [r.choice([0, maxlab, max(maxlab, 1), -1, maxlab + 2]) for _ in range(r.randint(1, 8))]
        elif kind == "nonpos":
            labs = [r.choice([0, -1, -4]) for _ in range(r.randint(1, 4))]
        elif kind == "single":
            labs = [max(maxlab, 1)]
        else:
            labs = []
        if r.random() < 0.3:
            r.shuffle(labs)
        rows = []
        for lab in labs:
            src = [row for row, l in zip(data_rows, data_labs) if l == lab]
            if src and r.random() < 0.8:
                base = r.choice(src)
                rows.append([v + r.gauss(0, 0.3 + 0.05 * abs(v)) if math.isfinite(v) else v for v in base])
            else:
                scale = max([abs(v) for row in data_rows for v in row if math.isfinite(v)] + [5.0])
                rows.append([r.uniform(-scale, scale) for _ in range(dim)])
        if r.random() < 0.15 and rows:
            rows[r.randrange(len(rows))] = list(r.choice(data_rows))  # duplicate of a training point
        return self.render(dim, rows, labs, self.rand_layout() if r.random() < 0.3 else None)

    # ------------------------------------------------------------ options
    def rand_common_opts(self):
        r = self.rng
        o = []
        c = r.choices([1, 2, 3, 4, 6, 8, 5, 16], [3, 4, 2, 4, 2, 3, 1, 1])[0]
        if r.random() < 0.85:
            o += self.opt("-c", str(c))
        if r.random() < 0.8:
            o += self.opt("-l", str(r.choices([0, 1, 2, 3, 10, -1], [2, 4, 4, 3, 1, 1])[0]))
        if r.random() < 0.3:
            o += self.opt("-a", r.choice(["0.3", "0", "1.5", "0.001", "abc", "1e-3", "0.05", "2", "-0.1", "0.7x"]))
        if r.random() < 0.3:
            o += self.opt("-e", r.choice(["0.5", "0", "1", "0.25", "3", "-1"]))
        if r.random() < 0.3:
            o += self.opt("-w", r.choice(["0.1", "0", "1", "0.8", "2.5", "-0.3", "0.33"]))
        v = r.choices([0, 1, 2], [4, 3, 3])[0]
        if v == 1:
            o += ["-v"]
        elif v == 2:
            o += r.choice([["-v", "-v"], ["-vv"]])
        return o

    def opt(self, letter, val):
        if self.rng.random() < 0.3:
            return [letter + val]
        return [letter, val]

    def group_opts(self):
        return ["-N"] + (self.opt("-n", str(self.rng.choice([0, -1, 1, 1, 2, 3, 5, 45])))
                         if self.rng.random() < 0.85 else [])

    # ------------------------------------------------------------ categories
    def random_case(self):
        r = self.rng
        dim, rows, labs = self.rand_dataset()
        files = {"train.dat": self.render(dim, rows, labs, self.rand_layout())}
        mode = r.choices(["lvq", "lbg", "group", "q", "qN", "qg", "chain"], [5, 3, 5, 3, 3, 1, 4])[0]
        common = self.rand_common_opts()
        fnames = ["train.dat", "cb.txt"]
        if mode == "lvq":
            cmds = [common + fnames]
        elif mode == "lbg":
            cmds = [common + ["-g"] + (["-N"] if r.random() < 0.3 else []) + fnames]
        elif mode == "group":
            cmds = [common + self.group_opts() + fnames]
        elif mode in ("q", "qN", "qg"):
            files["cb.txt"] = self.rand_codefile(dim, rows, labs)
            extra = {"q": ["-q"], "qN": ["-q"] + self.group_opts(), "qg": ["-q", "-g"]}[mode]
            if r.random() < 0.1:
                common = [x for x in common if not x.startswith("-c")] + ["-c", "0"]
            cmds = [common + extra + fnames]
        else:
            first = self.rand_common_opts() + r.choice([["-g"], [], self.group_opts()])
            second = self.rand_common_opts() + ["-q"] + r.choice([[], self.group_opts(), ["-g"]])
            cmds = [first + fnames, second + fnames]
            if r.random() < 0.3:
                cmds.append(self.rand_common_opts() + ["-q"] + r.choice([[], self.group_opts()]) + fnames)
        self.case("rand-" + mode, files, cmds)

    def tie_case(self):
        """Code vectors at exactly equal extended-precision distances whose
        float-rounded running sums differ: catches rounding-order mistakes."""
        r = self.rng
        dim = r.randint(2, 5)
        big = [4097, 4099, 8193, 8195, 16385, 2049, 3, 1, 5, 7, 0]
        npts = r.choice([1, 1, 2, 3])
        pts = [[float(r.randint(-50, 50)) for _ in range(dim)] for _ in range(npts)]
        nlab = r.choice([1, 2, 2, 3])
        plabs = [r.randint(1, nlab) for _ in range(npts)]
        rows, labs = [], []
        for _ in range(r.randint(1, 12)):
            i = r.randrange(npts)
            rows.append(list(pts[i]))
            labs.append(plabs[i] if r.random() < 0.85 else r.choice([0, -1, 1]))
        crow, clab = [], []
        def fsum(v):
            acc = f32(v[0] * v[0])
            for x in v[1:]:
                acc = f32(acc + x * x)
            return acc

        for i in range(npts):
            off = [r.choice(big) for _ in range(dim)]
            for _ in range(200):
                # look for two orders of the same offsets whose float running sums differ
                cand = [r.choice(big + [r.randint(2049, 40000)]) for _ in range(dim)]
                p1, p2 = cand[:], cand[:]
                r.shuffle(p1)
                r.shuffle(p2)
                if fsum(p1) != fsum(p2):
                    a, b = (p1, p2) if fsum(p1) < fsum(p2) else (p2, p1)
                    sg = [r.choice([-1, 1]) for _ in range(dim)]
                    y = plabs[i]
                    other = r.choice([l for l in range(1, nlab + 1) if l != y] or [y])
                    # float-farther b first, float-nearer a second: a tie-break by index picks b.
                    # An optional lead code n, nearer than both, makes the pair the 2nd/3rd nearest.
                    pat = r.choice([1, 2, 2, 3, 3, 4, 4])
                    if pat == 1:
                        lb, la = (other, y) if r.random() < 0.8 else (y, y)
                    else:
                        sc = r.choice([0.7, 0.8, 0.9])
                        crow.append([pts[i][k] + sg[k] * round(sc * a[k]) for k in range(dim)])
                        clab.append(y if pat == 2 else other)
                        lb, la = (y, y) if pat == 4 else (y, other)
                    crow.append([pts[i][k] + sg[k] * b[k] for k in range(dim)])
                    clab.append(lb)
                    crow.append([pts[i][k] + sg[k] * a[k] for k in range(dim)])
                    clab.append(la)
                    break
            for j in range(r.randint(0, 2)):
                perm = off[:]
                r.shuffle(perm)
                sg = [r.choice([-1, 1]) for _ in range(dim)]
                crow.append([pts[i][k] + sg[k] * perm[k] for k in range(dim)])
                if j == 0 or r.random() < 0.3:
                    clab.append(plabs[i])
                elif j == 1 and nlab > 1:
                    clab.append(r.choice([l for l in range(1, nlab + 1) if l != plabs[i]]))
                else:
                    clab.append(r.randint(1, nlab))
        for l in range(1, nlab + 1):
            if l not in clab:
                crow.append([r.choice([-1, 1]) * r.uniform(1e6, 2e6) for _ in range(dim)])
                clab.append(l)
        order = list(range(len(crow)))
        if r.random() < 0.3:
            r.shuffle(order)
        crow = [crow[i] for i in order]
        clab = [clab[i] for i in order]
        files = {"train.dat": self.render(dim, rows, labs, {"style": "int"}),
                 "cb.txt": self.render(dim, crow, clab, {"style": "int"})}
        opts = ["-q", "-l", str(r.randint(1, 3))] + r.choice([[], [], ["-v"]])
        if r.random() < 0.3:
            opts += ["-w", r.choice(["0.1", "0.6", "1"])]
        if r.random() < 0.5:
            opts += ["-N", "-n", str(r.choice([1, 1, 2, 3, 5]))]
        self.case("tie", files, [opts + ["train.dat", "cb.txt"]])

    # ------------------------------------------------------------ window boundary
    @staticmethod
    def _rnd(x, p):
        """Round a Fraction to p significant bits, ties to even."""
        from fractions import Fraction
        if x == 0:
            return Fraction(0)
        s = -1 if x < 0 else 1
        a = abs(x)
        e = a.numerator.bit_length() - a.denominator.bit_length()
        if Fraction(2) ** e > a:
            e -= 1
        scale = Fraction(2) ** (p - 1 - e)
        m = a * scale
        q, rem = divmod(m.numerator, m.denominator)
        if 2 * rem > m.denominator or (2 * rem == m.denominator and q % 2 == 1):
            q += 1
        return s * Fraction(q) / scale

    def _window_pass(self, t, T, w, r, variant):
        from fractions import Fraction
        R = self._rnd
        d005 = Fraction(0.05)
        if variant == "W_float005":
            d005 = Fraction(f32(0.05))
        P = 53 if variant == "W_double" else 64
        if variant == "W_order":
            x2 = R(R(Fraction(w) / T, P) * t, P)
        else:
            x2 = R(R(t * Fraction(w), P) / T, P)
        x3 = R(x2 + d005, P)
        W = x3 if variant == "W_unrounded" else R(x3, 24)
        thr = R(R(1 - W, 64) / R(1 + W, 64), 64) if (1 + W) != 0 else None
        if thr is None:
            return False
        if variant == "thr_float":
            thr = R(thr, 24)
        if variant == "ratio_le":
            return thr <= r
        return thr < r

    def window_cases(self):
        """First LVQ step placed on the window boundary: the window test of
        that step flips under common rounding/order slips."""
        from fractions import Fraction
        variants = ["W_unrounded", "W_float005", "thr_float", "ratio_le", "W_order", "W_double"]
        ratios = {  # ratio: (nearest code, second code); the training point is the origin
            0.0: ("0 0", "1 0"), 0.25: ("1 0", "2 0"), 0.5: ("1 0", "1 1"), 1.0: ("1 0", "0 1")}
        found = {}
        for T in range(2, 400):
            t = T - 1
            for r in ratios:
                Wr = (1 - r) / (1 + r)
                w0 = f32((Wr - 0.05) * T / t)
                for k in range(-4, 5):
                    w = struct.unpack("f", struct.pack("i", struct.unpack("i", struct.pack("f", w0))[0] + k))[0]
                    base = self._window_pass(t, T, w, Fraction(r), "orig")
                    for v in variants:
                        key = (v, r, base)
                        if found.get(key, 0) >= 1:
                            continue
                        if self._window_pass(t, T, w, Fraction(r), v) != base:
                            found[key] = found.get(key, 0) + 1
                            near, second = ratios[r]
                            n = T if T <= 40 else None
                            if n is None:
                                # T = DataNum x epoch with DataNum small
                                for nn in range(2, 41):
                                    if T % nn == 0 and T // nn <= 40:
                                        n = nn
                                        break
                            if n is None:
                                continue
                            ep = T // n
                            train = "2\n" + "0 0 1\n" * n
                            code = "2\n%s 1\n%s 2\n" % (near, second)
                            self.case("window", {"train.dat": train, "cb.txt": code},
                                      [["-q", "-v", "-l", str(ep), "-w", repr(w), "train.dat", "cb.txt"]])

    def malformed_cases(self):
        r = self.rng
        good_dim, good_rows, good_labs = 2, [[1.0, 2.0], [3.0, 4.5], [-1.0, 0.25]], [1, 2, 1]

        def base(**kw):
            return self.render(good_dim, good_rows, good_labs, kw or None)

        headers = ["", "\n", "\n\n", "  \n \n", " ", "\r\n\r\n", "0\n", "-3\n", "2.5\n", "abc\n", "3 4\n",
                   "99999999999\n", "2147483648\n", "0x3\n", "+2\n", "02\n", "2x\n", "- 2\n", "2e0\n",
                   "\n\n  \t\n0\n", "1 2 3\n", "\f\v\n2\n", "+\n", "2147483647\n"]
        for h in headers:
            text = h
            if h.endswith("2\n") or h.endswith("+2\n") or h.endswith("02\n"):
                text = h + "1 2 1\n3 4 2\n"
            for mode in ([], ["-q"]):
                if mode:
                    files = {"train.dat": base(), "cb.txt": text}
                else:
                    files = {"train.dat": text}
                self.case("bad-header", files, [["-g", "-c", "2"] + mode + ["train.dat", "cb.txt"]])
        recs = [
            "1 1\n",              # short
            "1 2 3 1\n",          # long
            "1 2 2.5\n",          # fractional label
            "1 2 1e0\n",
            "1 2 abc\n",
            "1 2 2147483648\n",
            "1 2 -2147483649\n",
            "1 2 2147483647\n",   # valid (huge class number)
            "1 2 -2147483648\n",  # valid
            "1,5 2 1\n",
            "1e 2 1\n",
            "--1 2 1\n",
            "nan( 2 1\n",
            "0x 2 1\n",
            "inf5 2 1\n",
            "1 2\n",
            "1\n",
            "x\n",
            "1 2 1 \r\n",         # valid with CR
            "1\t2\v1\f\n",        # valid, other whitespace
            "0x1.8p1 -0x.8p-2 3\n",  # valid hex
            "1e40 -1e-50 1\n",    # valid, out of range magnitudes
            "1 2 +\n",
            "1 2 1.\n",
            "1 2 0x1\n",
            "1 2 1 1\n",
            "1e+ 2 1\n",
            ". 2 1\n",
        ]
        for rec in recs:
            pos = r.choice(["first", "mid", "last", "last_noeol"])
            lines = ["%s %s %d\n" % (repr(a), repr(b), l) for (a, b), l in zip(good_rows, good_labs)]
            if pos == "first":
                lines.insert(0, rec)
            elif pos == "mid":
                lines.insert(2, "\n" if r.random() < 0.5 else "")
                lines.insert(2, rec)
            else:
                lines.append(rec.rstrip("\n") if pos == "last_noeol" else rec)
            pre = r.choice(["", "\n", " \n\n"])
            text = pre + "2\n" + r.choice(["", "\n"]) + "".join(lines)
            which = r.random()
            if which < 0.6:
                self.case("bad-record", {"train.dat": text},
                          [self.rand_common_opts() + r.choice([["-g"], [], ["-N"]]) + ["train.dat", "cb.txt"]])
            else:
                self.case("bad-codefile", {"train.dat": base(), "cb.txt": text},
                          [["-q"] + r.choice([["-g"], [], ["-N"], ["-v"]]) + ["train.dat", "cb.txt"]])
        # valid but unusual layouts
        for lay in [{"crlf": True}, {"no_final_eol": True}, {"blank_before": 2, "blank_mid": True, "blank_end": 2},
                    {"crlf": True, "no_final_eol": True}, {"seps": ["\t", " \f ", "\v"]}, {"trail": " \r"}]:
            self.case("layout", {"train.dat": base(**lay)}, [["-g", "-c", "2", "train.dat", "cb.txt"]])
            self.case("layout", {"train.dat": base(), "cb.txt": base(**lay)},
                      [["-q", "-g", "train.dat", "cb.txt"]])
        # training file is a directory / missing
        self.case("file", {"x": ""}, [["-g", "adir", "cb.txt"]], setup=[["mkdir", "adir"]])
        self.case("file", {"x": ""}, [["-g", "missing.dat", "cb.txt"]])
        self.case("file", {"train.dat": base()}, [["-q", "train.dat", "missing.txt"]])
        self.case("file", {"train.dat": base(), "cb.txt": base()}, [["-q", "-g", "train.dat", "adir"]],
                  setup=[["mkdir", "adir"]])

    def cli_cases(self):
        t = {"train.dat": "2\n1 2 1\n3 4 2\n0 1 1\n2 2 2\n"}
        lines = [
            [], ["train.dat"], ["train.dat", "cb.txt", "extra"], ["-x", "train.dat", "cb.txt"],
            ["-c"], ["train.dat", "cb.txt", "-c"], ["-a", "0.3", "-x", "train.dat", "cb.txt"],
            ["train.dat", "cb.txt", "-v"], ["-", "train.dat", "cb.txt"], ["-v", "-", "train.dat", "cb.txt"],
            ["--", "train.dat", "cb.txt"], ["-g", "--", "train.dat", "cb.txt"], ["--", "-x", "cb.txt"],
            ["-vv", "-a0.7", "-e", "0.25", "-w1", "-c3", "-l", "2", "-n7", "-Q"],
            ["-a", "abc", "-g", "train.dat", "cb.txt"], ["-c", "abc", "train.dat", "cb.txt"],
            ["-c", "abc", "-q", "-x", "train.dat", "cb.txt"], ["-gqNv", "train.dat"],
            ["-c", "-v", "train.dat", "cb.txt"], ["-l"], ["-n"], ["-a"], ["-e"], ["-w"],
            ["-c", " 4", "-g", "train.dat", "cb.txt"], ["-c", "4abc", "-g", "train.dat", "cb.txt"],
            ["-a", "1e400", "-x"], ["-a", "-0.004", "-e", "123456.789", "-w", "nan", "-?"],
            ["-c", "-2147483648", "-l", "2147483647", "-n", "-5", "-h"], ["-:", "a", "b"],
            ["-v", "-v", "-v", "-g", "train.dat", "cb.txt"], ["-g", "-g", "-N", "-N", "train.dat", "cb.txt"],
            ["-c", "4", "-c", "2", "-g", "train.dat", "cb.txt"], ["-e", "0x10", "-a", "inf", "-x"],
            ["-a", "0.125", "-e", "0.375", "-w", "0.625", "-k"], ["-a", "0.005", "-e", "0.015", "-w", "0.025", "-k"],
        ]
        for l in lines:
            self.case("cli", dict(t), [l])
        # -c 0 without -q / with -q, negative -c
        code = "2\n1 2 1\n3 4 2\n"
        for cmd in (["-c", "0", "train.dat", "cb.txt"], ["-v", "-c", "0", "-g", "train.dat", "cb.txt"],
                    ["-c", "0", "-q", "train.dat", "cb.txt"], ["-c", "0", "-q", "-N", "train.dat", "cb.txt"],
                    ["-c", "-1", "train.dat", "cb.txt"], ["-c", "-3", "-q", "-g", "train.dat", "cb.txt"],
                    ["-v", "-c", "-1", "-q", "train.dat", "cb.txt"]):
            f = dict(t)
            f["cb.txt"] = code
            self.case("codes", f, [cmd])

    def special_cases(self):
        r = self.rng
        two = "2\n1 2 1\n3 4 2\n0 1 1\n2 2 2\n"
        # only-header training file / empty records
        for cmd in (["-c", "8"], ["-v", "-c", "1"], ["-g"], ["-q"], ["-q", "-g"], ["-q", "-N"], ["-v", "-q", "-N", "-n", "-2"]):
            self.case("empty", {"train.dat": "3\n", "cb.txt": "3\n1 2 3 1\n"}, [cmd + ["train.dat", "cb.txt"]])
        # ClassNum 0 -> empty codebook
        for cmd in ([], ["-g"], ["-N"], ["-v", "-g", "-c", "2"]):
            self.case("nocodes", {"train.dat": "1\n1 0\n2 -1\n3 0\n"}, [cmd + ["train.dat", "cb.txt"]])
        for cmd in (["-q"], ["-q", "-g"], ["-q", "-N"]):
            self.case("nocodes", {"train.dat": "1\n1 -1\n2 -2\n", "cb.txt": "1\n\n"}, [cmd + ["train.dat", "cb.txt"]])
            self.case("nocodes", {"train.dat": "1\n", "cb.txt": "1\n"}, [cmd + ["train.dat", "cb.txt"]])
        # class check and dim check
        self.case("qcheck", {"train.dat": two, "cb.txt": "2\n1 2 1\n1 1 1\n"}, [["-q", "-v", "train.dat", "cb.txt"]])
        self.case("qcheck", {"train.dat": two, "cb.txt": "3\n1 2 1 1\n"}, [["-q", "-v", "train.dat", "cb.txt"]])
        self.case("qcheck", {"train.dat": two, "cb.txt": "3\nbad\n"}, [["-q", "train.dat", "cb.txt"]])
        self.case("qcheck", {"train.dat": two, "cb.txt": "2\n1 2 5\n1 1 -3\n"}, [["-q", "-N", "-n", "3", "-v", "train.dat", "cb.txt"]])
        self.case("qcheck", {"train.dat": two, "cb.txt": "2\n1 2 2\n"}, [["-q", "-v", "train.dat", "cb.txt"]])
        self.case("qcheck", {"train.dat": two, "cb.txt": "2\n1 2 2\n"}, [["-q", "-N", "-v", "train.dat", "cb.txt"]])
        # single code vector, label = training labels
        one = "2\n1 2 1\n3 4 1\n0 1 1\n"
        for extra in ([], ["-N"], ["-N", "-n", "3"]):
            self.case("onecode", {"train.dat": one, "cb.txt": "2\n0.5 0.5 1\n"},
                      [["-q", "-v", "-l", "3"] + extra + ["train.dat", "cb.txt"]])
        # huge class number: CodeNum does not fit
        self.case("alloc", {"train.dat": "3\n1 2 3 2147483647\n1 1 1 1\n"}, [["-c", "4", "train.dat", "cb.txt"]])
        self.case("alloc", {"train.dat": "3\n1 2 3 2147483647\n1 1 1 1\n"}, [["-v", "-c", "2", "-g", "train.dat", "cb.txt"]])
        self.case("alloc", {"train.dat": two}, [["-N", "-n", "-2", "train.dat", "cb.txt"]])
        self.case("alloc", {"train.dat": two}, [["-N", "-n", "-1", "-v", "train.dat", "cb.txt"]])
        # failing group searches: a class with one member, many others
        rows = ["%d %d 1" % (i, i % 3) for i in range(12)] + ["5 5 2", "7 1 3"]
        txt = "2\n" + "\n".join(rows) + "\n"
        for n in ("2", "3", "5", "45"):
            self.case("search", {"train.dat": txt}, [["-N", "-n", n, "-c", "2", "-l", "2", "-v", "train.dat", "cb.txt"]])
        # K = 0 (code labels 0 or below): retry limit 0, searches fail often
        t0 = "2\n" + "\n".join("%d %d %d" % (i, i % 4, -(i % 4)) for i in range(16)) + "\n"
        for n in ("2", "4"):
            self.case("search", {"train.dat": t0, "cb.txt": "2\n1 1 0\n2 2 -1\n0 3 0\n"},
                      [["-q", "-N", "-n", n, "-l", "2", "-v", "train.dat", "cb.txt"]])
        # K = 1, one class dominant, rare labels 0 / -1 as first members
        rows = ["%d %d 1" % (i % 17, i % 5) for i in range(300)] + ["3 3 0", "4 1 0", "2 2 -1"]
        t1 = "2\n" + "\n".join(rows) + "\n"
        self.case("search", {"train.dat": t1, "cb.txt": "2\n1 1 1\n3 3 1\n2 2 0\n"},
                  [["-q", "-N", "-n", "3", "-l", "3", "-v", "train.dat", "cb.txt"]])
        self.case("search", {"train.dat": t1, "cb.txt": "2\n1 1 1\n3 3 1\n2 2 0\n"},
                  [["-q", "-N", "-n", "2", "-l", "2", "train.dat", "cb.txt"]])
        self.case("search", {"train.dat": "2\n1 1 -1\n2 2 -1\n0 0 -1\n", "cb.txt": "2\n1 1 -4\n2 2 -4\n"},
                  [["-q", "-N", "-n", "3", "-l", "2", "-v", "train.dat", "cb.txt"]])
        # output destinations
        self.case("output", {"train.dat": two}, [["-g", "train.dat", "nodir/cb.txt"]])
        self.case("output", {"train.dat": two}, [["-g", "train.dat", "/dev/full"]])
        self.case("output", {"train.dat": two}, [["-g", "-c", "2", "train.dat", "/dev/null"]])
        self.case("output", {"train.dat": two}, [["-g", "train.dat", "adir"]], setup=[["mkdir", "adir"]])
        self.case("output", {"train.dat": two}, [["-g", "train.dat", "sub/cb.txt"]], setup=[["mkdir", "sub"]])
        self.case("output", {"train.dat": two, "cb.txt": "old\n"}, [["-g", "train.dat", "cb.txt"]],
                  setup=[["chmod", "cb.txt", "640"]])
        self.case("output", {"train.dat": two, "cb.txt": "2\n1 2 1\n3 3 2\n"}, [["-q", "train.dat", "cb.txt"]],
                  setup=[["chmod", "cb.txt", "604"]])
        self.case("output", {"train.dat": two}, [["-g", "train.dat", "cb.txt"]], umask="077")
        self.case("output", {"train.dat": two}, [["-g", "train.dat", "cb.txt"]], umask="000")
        self.case("output", {"train.dat": two}, [["-g", "train.dat", "train.dat"], ["-g", "train.dat", "cb.txt"]])
        # codebook to a terminal-like / pipe destination (written directly)
        self.case("output", {"train.dat": two}, [["-g", "-c", "2", "train.dat", "/dev/stdout"]])
        self.case("output", {"train.dat": two}, [["-v", "-g", "-c", "2", "train.dat", "/dev/stderr"]])
        # write failure on a regular file (file size limit): old code file must survive
        self.case("output", {"train.dat": two}, [["-g", "train.dat", "cb.txt"]], fsize=60)
        self.case("output", {"train.dat": two, "cb.txt": "2\n1 2 1\n3 3 2\n1 1 2\n"},
                  [["-q", "-v", "train.dat", "cb.txt"]], fsize=40)
        self.case("output", {"train.dat": two, "cb.txt": "2\n1 2 1\n3 3 2\n1 1 2\n"},
                  [["-q", "-v", "train.dat", "cb.txt"]], setup=[["chmod", "cb.txt", "600"]], fsize=60)
        # "-" as a file name
        self.case("cli", {"train.dat": two}, [["-", "cb.txt"]])
        self.case("cli", {"train.dat": two}, [["-g", "train.dat", "-"]])
        # long lines and whitespace runs across the 8192-byte read chunks
        for k in range(6):
            pad = r.choice([8185, 8186, 8187, 8188, 8189, 8190, 8191, 8192, 16380, 16383]) + r.randint(-3, 3)
            lines = ["2", " " * pad, "1 2 1", " " * pad + "3 4 2", "\t" * (pad // 2) + "\r", "5 6 1" + " " * pad,
                     "0.5 -1 2"]
            r.shuffle(lines[1:])
            txt = "\n".join(lines) + r.choice(["", "\n"])
            self.case("bigline", {"train.dat": txt}, [["-v", "-c", "2", "-l", "2", "train.dat", "cb.txt"]])
        for dim in (700, 2100):
            rows = [[r.gauss(0, 1) for _ in range(dim)] for _ in range(5)]
            labs = [1, 2, 1, 2, 2]
            txt = self.render(dim, rows, labs, {"style": "g17"})
            self.case("bigline", {"train.dat": txt}, [["-c", "2", "-l", "2", "train.dat", "cb.txt"]])
            bad = txt.rstrip("\n").split("\n")
            bad[3] = bad[3] + " 7"
            self.case("bigline", {"train.dat": "\n".join(bad) + "\n"}, [["-c", "2", "train.dat", "cb.txt"]])
        # the writer example: (0.5, -1.25) label 3
        self.case("write", {"train.dat": "2\n0.5 -1.25 3\n"}, [["-g", "-c", "1", "train.dat", "cb.txt"]])
        # codes not powers of two, gap labels, zero mean splits
        for c in ("3", "5", "6", "7", "12"):
            self.case("codes", {"train.dat": "2\n0 0 1\n0 0 1\n1 -1 3\n-1 1 3\n0 2 3\n"},
                      [["-v", "-v", "-c", c, "-l", "2", "train.dat", "cb.txt"]])
        # DataNum 1, 2, 3 with verbose
        for n in (1, 2, 3):
            for extra in ([], ["-N"], ["-N", "-n", "2"]):
                rows = ["%g %g %d" % (i * 0.5, -i, 1 + i % 2) for i in range(n)]
                self.case("tiny", {"train.dat": "2\n" + "\n".join(rows) + "\n"},
                          [["-v", "-c", "2", "-l", "3"] + extra + ["train.dat", "cb.txt"]])
        # float step total above 2^24? (too slow) -- skip; big epoch count small data
        self.case("epochs", {"train.dat": "1\n1 1\n2 2\n3 1\n"}, [["-l", "2000", "-c", "2", "train.dat", "cb.txt"]])
        self.case("epochs", {"train.dat": "1\n1 1\n2 2\n3 1\n"}, [["-N", "-n", "2", "-l", "2000", "-c", "2", "train.dat", "cb.txt"]])
        # all inf / nan
        for txt in ("2\ninf inf 1\n-inf inf 1\nnan 1 2\n1 nan 2\n", "1\nnan 1\nnan 1\n-nan 2\n",
                    "2\n1e30 -1e30 1\n-1e30 1e30 1\n1e30 1e30 2\n3e38 -3e38 2\n",
                    "1\n1e-45 1\n-1e-45 1\n0 2\n-0 2\n"):
            for extra in ([], ["-N", "-n", "2"], ["-g"]):
                self.case("nonfinite", {"train.dat": txt}, [["-v", "-v", "-c", "2", "-l", "2"] + extra + ["train.dat", "cb.txt"]])

    def real_cases(self):
        for ds in ("iris", "wine", "vowel-train"):
            path = find_data(ds)
            if path is None:
                continue
            with open(path, "rb") as fh:
                data = fh.read()
            for c in ("2", "4", "8"):
                modes = [[], ["-g"], ["-N"], ["-N", "-n", "3"], ["-v", "-v"]]
                for m in modes:
                    self.case("real-" + ds, {"train.dat": data}, [["-c", c] + m + ["train.dat", "cb.txt"]])
                self.case("real-" + ds, {"train.dat": data},
                          [["-c", c, "-g", "train.dat", "cb.txt"], ["-q", "-v", "train.dat", "cb.txt"],
                           ["-q", "-N", "-n", "5", "-l", "3", "train.dat", "cb.txt"]])


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__)
        sys.exit(2)
    out = args[0]
    seed, nrand, real = 1, 300, True
    i = 1
    while i < len(args):
        if args[i] == "--seed":
            seed = int(args[i + 1]); i += 2
        elif args[i] == "--random":
            nrand = int(args[i + 1]); i += 2
        elif args[i] == "--no-real":
            real = False; i += 1
        else:
            sys.exit("unknown argument " + args[i])
    if os.path.exists(out):
        shutil.rmtree(out)
    os.makedirs(out)
    g = Gen(out, seed)
    g.cli_cases()
    g.malformed_cases()
    g.special_cases()
    g.window_cases()
    if real:
        g.real_cases()
    for _ in range(nrand):
        g.random_case()
    for _ in range(max(nrand // 3, 1)):
        g.tie_case()
    print("generated %d cases in %s" % (g.n, out))


if __name__ == "__main__":
    main()
