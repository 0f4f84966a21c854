#!/bin/sh
# Every ratio of the performance table in one run: builds a release tree in
# build-bench/ (or $BENCH_BUILD), generates a firmware-like tree of about 3,000 files
# and 60 MB, and times whole processes against the standard tools (medians of RUNS
# runs; peak memory from /usr/bin/time -v). Not a test: run it by hand on a quiet
# machine.
#   bench/ratios.sh [runs]        (from anywhere; default 5 runs)
set -eu
RUNS=${1:-5}
TOP=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD:-$TOP/build-bench}
for tool in mksquashfs unsquashfs mkfs.cramfs python3 /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool not found" >&2; exit 2; }
done
cmake -S "$TOP" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DROMSMITH_BUILD_TESTS=OFF \
  -DROMSMITH_BUILD_EXAMPLES=OFF -DROMSMITH_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target romsmith squashfs_rebuild_driver >/dev/null
# BENCH_WORK=dir keeps the tree, the images and the outputs there for a closer look.
if [ -n "${BENCH_WORK:-}" ]; then
  WORK=$BENCH_WORK
  rm -rf "$WORK" && mkdir -p "$WORK"
else
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/ratios.XXXXXX")
  trap 'rm -rf "$WORK"' EXIT INT TERM
fi
python3 "$TOP/bench/ratios.py" "$BUILD/src/shell/romsmith" "$BUILD/bench/squashfs_rebuild_driver" \
  "$WORK" "$RUNS"
