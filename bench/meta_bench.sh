#!/bin/sh
# A .meta listing many fifos the tree lacks, against mksquashfs given the same fifos as
# pseudo definitions.
#
#   bench/meta_bench.sh [build-dir] [runs]
#
# For 25,000, 50,000 and 100,000 fifos: a tree of one file, its meta (or pseudo file)
# naming the fifos; times `romsmith mksquashfs` and `mksquashfs -pf` (medians of several
# whole-process runs) and prints both, their ratio, and how each grew from the smallest
# count (4 for work that grows with the count, 16 for work that grows with its square).
set -eu

BUILD=${1:-build}
RUNS=${2:-3}
HERE=$(cd "$(dirname "$0")/.." && pwd)
SHELL_BIN="$HERE/$BUILD/src/shell/romsmith"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/metabench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

for tool in mksquashfs python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool not found" >&2; exit 1; }
done

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
now() { python3 -c 'import time; print(time.time())'; }
elapsed() { t0=$(now); "$@" >/dev/null 2>&1; t1=$(now); python3 -c "print($t1 - $t0)"; }

mkdir -p "$WORK/tree"
echo content > "$WORK/tree/file"
first_ours=
first_theirs=
printf '%8s %10s %12s %7s %12s %12s\n' fifos ours_s mksquashfs_s ratio ours_growth their_growth
for n in 25000 50000 100000; do
  python3 - "$n" "$WORK/tree.meta" "$WORK/pseudo" <<'PY'
import sys
n = int(sys.argv[1])
with open(sys.argv[2], "w") as meta, open(sys.argv[3], "w") as pseudo:
    meta.write("/ d 0755 0 0 0\n")
    for i in range(n):
        meta.write("/p%06d p 0644 0 0 0\n" % i)
        pseudo.write("p%06d i 644 0 0 f\n" % i)
PY
  ours=$(for r in $(seq "$RUNS"); do
    rm -f "$WORK/ours.sqsh"; elapsed "$SHELL_BIN" mksquashfs "$WORK/tree" "$WORK/ours.sqsh"
  done | median)
  theirs=$(for r in $(seq "$RUNS"); do
    elapsed mksquashfs "$WORK/tree" "$WORK/theirs.sqsh" -pf "$WORK/pseudo" -comp xz -noappend \
      -quiet -no-progress
  done | median)
  [ -n "$first_ours" ] || { first_ours=$ours; first_theirs=$theirs; }
  python3 -c "print('%8d %10.3f %12.3f %7.2f %12.2f %12.2f' % ($n, $ours, $theirs, $ours / $theirs, $ours / $first_ours, $theirs / $first_theirs))"
done
