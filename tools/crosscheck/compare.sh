#!/bin/bash
# compare.sh A B [--seed S] [--random N] [--no-real] [--jobs J] [--timeout SEC] [--work DIR]
# Generates the cases (fixed ones plus N random ones from seed S), runs binaries A and B
# on each (argv[0] "cbtrain", fresh copies of the inputs per binary), and compares exit
# status, stdout, stderr and every file left in the working directory byte for byte
# (names and permission bits too). Prints each mismatching case and a SUMMARY line.
# Exit status 0 when there is no mismatch, 1 otherwise.
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 2 ]; then
    sed -n '2,8p' "$0"
    exit 2
fi
A=$(readlink -f "$1")
B=$(readlink -f "$2")
shift 2
seed=1 nrand=300 real="" jobs=8 timeout=300 work=""
while [ $# -gt 0 ]; do
    case "$1" in
    --seed) seed=$2; shift 2 ;;
    --random) nrand=$2; shift 2 ;;
    --no-real) real=--no-real; shift ;;
    --jobs) jobs=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
    esac
done
for x in "$A" "$B"; do
    [ -x "$x" ] || { echo "not an executable: $x" >&2; exit 2; }
done
[ -n "$work" ] || work=$(mktemp -d /tmp/cbcompare.XXXXXX)
mkdir -p "$work"
echo "work directory: $work"
python3 "$here/gen_cases.py" "$work/cases" --seed "$seed" --random "$nrand" $real || exit 2
python3 "$here/run_cases.py" "$A" "$B" "$work/cases" "$work" --jobs "$jobs" --timeout "$timeout"
