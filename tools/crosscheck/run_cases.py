#!/usr/bin/env python3
"""Run every case of a case directory with two binaries and compare them exactly.

Usage: run_cases.py A B CASEDIR WORKDIR [--jobs J] [--timeout S]
Compared per command: exit status, standard output, standard error; after each
command: every file in the working directory (name, permission bits, bytes).
Mismatching cases are kept under WORKDIR/mismatch/<case>/ (inputs, case.json,
A/ and B/ working directories, report.txt).
"""
import concurrent.futures
import hashlib
import json
import os
import resource
import signal
import shlex
import shutil
import subprocess
import sys

ARGV0 = "cbtrain"


def snapshot(d):
    snap = {}
    for root, dirs, files in os.walk(d):
        dirs.sort()
        for fn in sorted(files) + [x for x in dirs]:
            p = os.path.join(root, fn)
            rel = os.path.relpath(p, d)
            st = os.lstat(p)
            if os.path.isdir(p):
                snap[rel + "/"] = ("dir", oct(st.st_mode & 0o7777))
            else:
                with open(p, "rb") as fh:
                    data = fh.read()
                snap[rel] = (oct(st.st_mode & 0o7777), hashlib.sha256(data).hexdigest(), len(data))
    return snap


def prepare(casedir, rundir, case):
    shutil.copytree(casedir, rundir, ignore=shutil.ignore_patterns("case.json"))
    for act in case["setup"]:
        if act[0] == "mkdir":
            os.mkdir(os.path.join(rundir, act[1]))
        elif act[0] == "chmod":
            os.chmod(os.path.join(rundir, act[1]), int(act[2], 8))
        elif act[0] == "rm":
            os.remove(os.path.join(rundir, act[1]))


def run_one(binary, rundir, cmd, umask, timeout, fsize=None):
    um = int(umask, 8)

    def pre():
        os.umask(um)
        if fsize is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))

    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
    try:
        p = subprocess.run([ARGV0] + cmd, executable=binary, cwd=rundir, env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=timeout, preexec_fn=pre)
        return {"rc": p.returncode, "out": p.stdout, "err": p.stderr}
    except subprocess.TimeoutExpired as e:
        return {"rc": "TIMEOUT", "out": e.stdout or b"", "err": e.stderr or b""}


def run_case(args):
    a, b, casedir, work, timeout = args
    name = os.path.basename(casedir)
    with open(os.path.join(casedir, "case.json")) as fh:
        case = json.load(fh)
    base = os.path.join(work, "run", name)
    if os.path.exists(base):
        shutil.rmtree(base)
    os.makedirs(base)
    dirs = {}
    for tag, binary in (("A", a), ("B", b)):
        dirs[tag] = os.path.join(base, tag)
        prepare(casedir, dirs[tag], case)
    diffs = []
    report = []
    for i, cmd in enumerate(case["cmds"]):
        res = {}
        for tag, binary in (("A", a), ("B", b)):
            res[tag] = run_one(binary, dirs[tag], cmd, case.get("umask", "022"), timeout, case.get("fsize"))
            res[tag]["snap"] = snapshot(dirs[tag])
            for k in ("out", "err"):
                with open(os.path.join(base, "%s.cmd%d.std%s" % (tag, i + 1, k)), "wb") as fh:
                    fh.write(res[tag][k])
        ra, rb = res["A"], res["B"]
        line = "cmd%d: cd <dir> && %s %s" % (i + 1, ARGV0, " ".join(shlex.quote(x) for x in cmd))
        report.append(line)
        report.append("  status A=%s B=%s" % (ra["rc"], rb["rc"]))
        what = []
        if ra["rc"] != rb["rc"]:
            what.append("status %s vs %s" % (ra["rc"], rb["rc"]))
        if ra["err"] != rb["err"]:
            what.append("stderr")
        if ra["out"] != rb["out"]:
            what.append("stdout")
        if ra["snap"] != rb["snap"]:
            files = sorted(set(ra["snap"]) | set(rb["snap"]))
            bad = [f for f in files if ra["snap"].get(f) != rb["snap"].get(f)]
            what.append("files " + ",".join(bad))
        if what:
            diffs.append("cmd%d: %s" % (i + 1, "; ".join(what)))
            report.append("  DIFF: " + "; ".join(what))
            if ra["err"] != rb["err"]:
                report.append("  stderr A: %r" % ra["err"][:2000])
                report.append("  stderr B: %r" % rb["err"][:2000])
            break  # later commands depend on this one
    if diffs:
        keep = os.path.join(work, "mismatch", name)
        if os.path.exists(keep):
            shutil.rmtree(keep)
        shutil.copytree(casedir, os.path.join(keep, "case"))
        for tag in ("A", "B"):
            shutil.copytree(dirs[tag], os.path.join(keep, tag), symlinks=True)
        for fn in os.listdir(base):
            if fn.endswith(("stdout", "stderr")):
                shutil.copy(os.path.join(base, fn), keep)
        with open(os.path.join(keep, "report.txt"), "w") as fh:
            fh.write("A = %s\nB = %s\n" % (a, b))
            fh.write("\n".join(report) + "\n")
    shutil.rmtree(base)
    return name, diffs, [" ".join(shlex.quote(x) for x in c) for c in case["cmds"]]


def main():
    argv = sys.argv[1:]
    if len(argv) < 4:
        print(__doc__)
        sys.exit(2)
    a, b, cases, work = [os.path.abspath(x) for x in argv[:4]]
    jobs, timeout = min(8, os.cpu_count() or 1), 300
    i = 4
    while i < len(argv):
        if argv[i] == "--jobs":
            jobs = int(argv[i + 1]); i += 2
        elif argv[i] == "--timeout":
            timeout = float(argv[i + 1]); i += 2
        else:
            sys.exit("unknown argument " + argv[i])
    os.makedirs(work, exist_ok=True)
    if os.path.exists(os.path.join(work, "mismatch")):
        shutil.rmtree(os.path.join(work, "mismatch"))
    names = sorted(n for n in os.listdir(cases) if os.path.exists(os.path.join(cases, n, "case.json")))
    tasks = [(a, b, os.path.join(cases, n), work, timeout) for n in names]
    bad = 0
    by_cat = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as ex:
        for name, diffs, cmds in ex.map(run_case, tasks):
            cat = name.split("-", 1)[1]
            tot, nb = by_cat.get(cat, (0, 0))
            by_cat[cat] = (tot + 1, nb + (1 if diffs else 0))
            if diffs:
                bad += 1
                print("MISMATCH %s: %s" % (name, " | ".join(diffs)))
                for c in cmds:
                    print("    cbtrain %s" % c)
                print("    kept in %s" % os.path.join(work, "mismatch", name))
    try:
        os.rmdir(os.path.join(work, "run"))
    except OSError:
        pass
    cats = ", ".join("%s %d/%d" % (c, nb, t) for c, (t, nb) in sorted(by_cat.items()) if nb)
    print("SUMMARY: %d cases, %d mismatches%s" % (len(names), bad, (" (" + cats + ")") if cats else ""))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
