#!/bin/sh
# romsmith mksquashfs comp=NAME against mksquashfs -comp NAME for zstd, gzip, lz4 and lzo,
# and romsmith unpack of a flash with a zstd SquashFS against unsquashfs -d, on the
# firmware-like tree of bench/firmware_tree.py, in one run.
#
#   bench/compressors_bench.sh [build-dir] [runs]
#
# Times (medians of several runs, whole processes, all processors):
#   build:  romsmith mksquashfs TREE ours.sqsh comp=NAME
#           mksquashfs TREE theirs.sqsh -comp NAME -b 131072 -noappend
#           both with the compressor's default options;
#   unpack: romsmith unpack of a flash image whose ROOT partition holds the zstd image
#           unsquashfs -d DIR of the same SquashFS image;
# and prints the wall-time ratios (goals: build <= 0.8, unpack <= 1.0) and the image
# size ratios (goal <= 1.005).
set -eu

BUILD=${1:-build}
RUNS=${2:-3}
HERE=$(cd "$(dirname "$0")/.." && pwd)
BIN="$HERE/$BUILD/src/shell/romsmith"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/compbench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

for tool in mksquashfs unsquashfs python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool not found" >&2; exit 1; }
done
[ -x "$BIN" ] || { echo "build romsmith first (make build)" >&2; exit 1; }

. "$HERE/bench/timing.sh"
python3 "$HERE/bench/firmware_tree.py" "$WORK/tree"
TREE_MB=$(du -sm "$WORK/tree" | cut -f1)

ours_build() { "$BIN" mksquashfs "$WORK/tree" "$WORK/ours_$COMP.sqsh" "comp=$COMP"; }
theirs_build() {
  mksquashfs "$WORK/tree" "$WORK/theirs_$COMP.sqsh" -comp "$COMP" -b 131072 -noappend -quiet -no-progress
}
ours_unpack() { rm -rf "$WORK/u"; "$BIN" unpack "$WORK/flash.bin" "$WORK/u"; }
theirs_unpack() { rm -rf "$WORK/t"; unsquashfs -no-progress -d "$WORK/t" "$WORK/root.sqsh"; }

size_ratio() { # ours theirs
  python3 - "$1" "$2" <<'PY'
import struct, sys
def used(p):
    return struct.unpack_from("<Q", open(p, "rb").read(96), 40)[0]
a, b = used(sys.argv[1]), used(sys.argv[2])
print("  image size: ours %d bytes   mksquashfs %d bytes   ratio %.4f" % (a, b, a / b))
PY
}

echo "tree: ${TREE_MB} MB, $(nproc) processors, ${RUNS} runs each"
for COMP in zstd gzip lz4 lzo; do
  measure "mksquashfs comp=$COMP" ours_build theirs_build
  size_ratio "$WORK/ours_$COMP.sqsh" "$WORK/theirs_$COMP.sqsh"
done

cp "$WORK/ours_zstd.sqsh" "$WORK/root.sqsh"
SIZE=$(( ( $(wc -c < "$WORK/root.sqsh") + 65535 ) / 65536 * 65536 ))
cat > "$WORK/flash.conf" <<CONF
flash_size auto
TABLE NULL false RAW ro 0 1 0 0x10000 0
ROOT root.sqsh true SQUASHFS ro 1 3 auto $SIZE 0
CONF
(cd "$WORK" && "$BIN" mkflash flash.conf flash.bin unchanged_fs >/dev/null)
measure "unpack zstd / unsquashfs -d" ours_unpack theirs_unpack
