#!/bin/sh
# Every ratio of the performance table in one run: builds a release tree in
# build-bench/ (or $BENCH_BUILD), generates a firmware-like tree of about 3,000 files
# and 60 MB, and times whole processes against the standard tools (medians of RUNS
# runs; peak memory from /usr/bin/time -v). Not a test: run it by hand on a quiet
# machine.
#   bench/ratios.sh [runs]        (from anywhere; default 5 runs)
# BENCH_BASE=dir also builds the source tree in dir (say, a checkout of an earlier
# commit) and prints its figures beside this tree's, measured in the same runs.
set -eu
RUNS=${1:-5}
TOP=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD:-$TOP/build-bench}
for tool in mksquashfs unsquashfs mkfs.cramfs python3 /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool not found" >&2; exit 2; }
done
cmake -S "$TOP" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DROMSMITH_BUILD_TESTS=OFF \
  -DROMSMITH_BUILD_EXAMPLES=OFF -DROMSMITH_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j 6 --target romsmith squashfs_rebuild_driver >/dev/null
BASE_BINS=
if [ -n "${BENCH_BASE:-}" ]; then
  BASE=$(cd "$BENCH_BASE" && pwd)
  # An older tree may lack the bench helpers: this tree's are built against it.
  cmake -S "$BASE" -B "$BASE/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DROMSMITH_BUILD_TESTS=OFF -DROMSMITH_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build "$BASE/build-bench" -j 6 --target romsmith >/dev/null
  c++ -O2 -std=c++20 -I"$BASE/src" "$TOP/bench/squashfs_rebuild_driver.cpp" \
    $(find "$BASE/build-bench/src" -name 'libromsmith_squashfs_*.a') \
    "$BASE/build-bench/src/squashfs/libromsmith_squashfs.a" "$BASE/build-bench/src/common/libromsmith_common.a" \
    -llzma -lz -lzstd -llz4 -llzo2 -pthread -o "$BASE/build-bench/squashfs_rebuild_driver"
  BASE_BINS="$BASE/build-bench/src/shell/romsmith $BASE/build-bench/squashfs_rebuild_driver"
fi
# BENCH_WORK=dir keeps the tree, the images and the outputs there for a closer look.
if [ -n "${BENCH_WORK:-}" ]; then
  WORK=$BENCH_WORK
  rm -rf "$WORK" && mkdir -p "$WORK"
else
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/ratios.XXXXXX")
  trap 'rm -rf "$WORK"' EXIT INT TERM
fi
python3 "$TOP/bench/ratios.py" "$BUILD/src/shell/romsmith" "$BUILD/bench/squashfs_rebuild_driver" \
  "$WORK" "$RUNS" $BASE_BINS
python3 "$TOP/bench/reuse_ratios.py" "$BUILD/src/shell/romsmith" "$WORK" "$RUNS" \
  ${BASE_BINS:+$BASE/build-bench/src/shell/romsmith}
