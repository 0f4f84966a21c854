#!/bin/sh
# romsmith mksquashfs against mksquashfs, and romsmith unpack against unsquashfs -d, on
# the same firmware-like tree (bench/firmware_tree.py), in one run.
#
#   bench/unpack_bench.sh [build-dir] [runs]
#
# Times (medians of several runs, whole processes):
#   build:  romsmith mksquashfs TREE ours.sqsh
#           mksquashfs TREE theirs.sqsh -comp xz -b 131072 -noappend
#           with all processors and with one (taskset -c 0 for both);
#   unpack: romsmith unpack of a flash image whose ROOT partition holds ours.sqsh
#           unsquashfs -d DIR ours.sqsh (the same SquashFS image), all processors;
# and prints the wall-time ratios (goals: build <= 0.8, unpack <= 1.0) and the image
# size ratio (goal <= 1.0).
set -eu

BUILD=${1:-build}
RUNS=${2:-3}
HERE=$(cd "$(dirname "$0")/.." && pwd)
BIN="$HERE/$BUILD/src/shell/romsmith"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/unpackbench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

for tool in mksquashfs unsquashfs taskset python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool not found" >&2; exit 1; }
done
[ -x "$BIN" ] || { echo "build romsmith first (make build)" >&2; exit 1; }

. "$HERE/bench/timing.sh"
python3 "$HERE/bench/firmware_tree.py" "$WORK/tree"
TREE_MB=$(du -sm "$WORK/tree" | cut -f1)

ours_build() { "$@" "$BIN" mksquashfs "$WORK/tree" "$WORK/ours.sqsh"; }
theirs_build() { "$@" mksquashfs "$WORK/tree" "$WORK/theirs.sqsh" -comp xz -b 131072 -noappend -quiet -no-progress; }
ours_unpack() { rm -rf "$WORK/u"; "$@" "$BIN" unpack "$WORK/flash.bin" "$WORK/u"; }
theirs_unpack() { rm -rf "$WORK/t"; "$@" unsquashfs -no-progress -d "$WORK/t" "$WORK/ours.sqsh"; }

echo "tree: ${TREE_MB} MB, $(nproc) processors, ${RUNS} runs each"
measure "mksquashfs, all processors" ours_build theirs_build env
measure "mksquashfs, one processor" ours_build theirs_build taskset -c 0
python3 - "$WORK/ours.sqsh" "$WORK/theirs.sqsh" <<'PY'
import struct, sys
def used(p):
    return struct.unpack_from("<Q", open(p, "rb").read(96), 40)[0]
a, b = used(sys.argv[1]), used(sys.argv[2])
print("image size: ours %d bytes   mksquashfs %d bytes   ratio %.4f" % (a, b, a / b))
PY

SIZE=$(( ( $(wc -c < "$WORK/ours.sqsh") + 65535 ) / 65536 * 65536 ))
cp "$WORK/ours.sqsh" "$WORK/root.sqsh"
cat > "$WORK/flash.conf" <<CONF
flash_size auto
TABLE NULL false RAW ro 0 1 0 0x10000 0
ROOT root.sqsh true SQUASHFS ro 1 3 auto $SIZE 0
CONF
(cd "$WORK" && "$BIN" mkflash flash.conf flash.bin unchanged_fs >/dev/null)
measure "unpack / unsquashfs -d" ours_unpack theirs_unpack env
