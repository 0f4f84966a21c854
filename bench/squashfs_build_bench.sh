#!/bin/sh
# Rebuilding a SQUASHFS partition (open, then save) against mksquashfs on the same tree.
#
#   bench/squashfs_build_bench.sh [build-dir] [runs]
#
# Makes a firmware-like tree of some tens of MB (host executables and libraries, text
# configuration, web pages, duplicates, an all-zero file), a version 4 image of it with
# mksquashfs, and a flash image whose ROOT partition holds that image. Then, in one run,
# times (medians of several runs, whole processes):
#   ours: romsmith opening the flash image and saving it (the partition rebuilt
#         from its tree), or - when the shell cannot open and save yet - the rebuild
#         driver loading the SquashFS image and rebuilding it;
#   mksquashfs: mksquashfs TREE out -comp xz -b 131072 -noappend
# with all processors and with one processor (taskset -c 0 for both), and prints the
# wall-time ratios, the image size ratio and both peak memory figures.
set -eu

BUILD=${1:-build}
RUNS=${2:-3}
HERE=$(cd "$(dirname "$0")/.." && pwd)
SHELL_BIN="$HERE/$BUILD/src/shell/romsmith"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/sqbench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

for tool in mksquashfs taskset python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool not found" >&2; exit 1; }
done
TIME_BIN=/usr/bin/time
[ -x "$TIME_BIN" ] || TIME_BIN=

# --- the tree -----------------------------------------------------------------
python3 "$HERE/bench/firmware_tree.py" "$WORK/tree"
TREE_MB=$(du -sm "$WORK/tree" | cut -f1)

mksquashfs "$WORK/tree" "$WORK/root.sqsh" -comp xz -b 131072 -noappend -quiet -no-progress >/dev/null

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
now() { python3 -c 'import time; print(time.time())'; }
elapsed() { # command... ; prints seconds
  t0=$(now); "$@" >/dev/null 2>&1; t1=$(now)
  python3 -c "print($t1 - $t0)"
}
peak_kb() { # ours|theirs ; prints peak RSS in KiB
  if [ -n "$TIME_BIN" ]; then
    "$1" "$TIME_BIN" -f "%M" -o "$WORK/rss" >/dev/null 2>&1 || true
    tail -1 "$WORK/rss"
  else
    echo "?"
  fi
}

# --- ours: open + save through the shell, or the rebuild driver ---------------
MODE=shell
ROOT_SIZE=$(( ( $(wc -c < "$WORK/root.sqsh") + 65535 ) / 65536 * 65536 + 1048576 ))
cat > "$WORK/flash.conf" <<EOF
flash_size auto
table_version 1
TABLE NULL false RAW ro 0 1 0 0x10000 0
ROOT root.sqsh true SQUASHFS ro 1 3 auto $ROOT_SIZE 0
EOF
if [ -x "$SHELL_BIN" ] && (cd "$WORK" && "$SHELL_BIN" mkflash flash.conf flash.bin >/dev/null 2>&1) \
   && [ -s "$WORK/flash.bin" ] \
   && (cd "$WORK" && printf 'open flash.bin\nsave check.bin\nexit\n' | "$SHELL_BIN" >/dev/null 2>&1) \
   && [ -s "$WORK/check.bin" ]; then
  ours() { cd "$WORK" && printf 'open flash.bin\nsave saved.bin\nexit\n' | "$@" "$SHELL_BIN"; cd - >/dev/null; }
else
  MODE=driver
  DRIVER="$WORK/rebuild_driver"
  LIBS="$HERE/$BUILD/src/squashfs/writer/libromsmith_squashfs_writer.a $HERE/$BUILD/src/squashfs/libromsmith_squashfs.a $HERE/$BUILD/src/common/libromsmith_common.a"
  ${CXX:-c++} -O2 -std=c++20 -I"$HERE/src" "$HERE/bench/squashfs_rebuild_driver.cpp" $LIBS -llzma -lz -pthread -o "$DRIVER"
  ours() { cd "$WORK" && "$@" "$DRIVER" root.sqsh saved.sqsh; cd - >/dev/null; }
fi
theirs() { "$@" mksquashfs "$WORK/tree" "$WORK/theirs.sqsh" -comp xz -b 131072 -noappend -quiet -no-progress; }

NPROC=$(nproc)
measure() { # label wrapper...
  label=$1; shift
  i=0; : > "$WORK/o"; : > "$WORK/t"
  while [ $i -lt "$RUNS" ]; do
    elapsed ours "$@" >> "$WORK/o"
    elapsed theirs "$@" >> "$WORK/t"
    i=$((i + 1))
  done
  O=$(median < "$WORK/o"); T=$(median < "$WORK/t")
  python3 -c "print('%-22s ours %7.2f s   mksquashfs %7.2f s   ratio %.2f' % ('$label', $O, $T, $O / $T))"
}

echo "tree: ${TREE_MB} MB, ${NPROC} processors, ${RUNS} runs each, mode: $MODE"
measure "all processors" env
measure "one processor" taskset -c 0

# Image sizes: our rebuilt SquashFS image (bytes_used) against mksquashfs's.
if [ "$MODE" = shell ]; then
  python3 - "$WORK/saved.bin" > "$WORK/saved.sqsh" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
at = data.find(b"hsqs")
while at >= 0 and struct.unpack_from("<H", data, at + 28)[0] != 4:
    at = data.find(b"hsqs", at + 1)
used = struct.unpack_from("<Q", data, at + 40)[0]
sys.stdout.buffer.write(data[at:at + used])
PY
fi
python3 - "$WORK/saved.sqsh" "$WORK/theirs.sqsh" <<'PY'
import struct, sys
def used(p):
    d = open(p, "rb").read(96)
    return struct.unpack_from("<Q", d, 40)[0]
a, b = used(sys.argv[1]), used(sys.argv[2])
print("image size: ours %d bytes   mksquashfs %d bytes   ratio %.4f" % (a, b, a / b))
PY
OURS_KB=$(peak_kb ours); THEIRS_KB=$(peak_kb theirs)
echo "peak memory: ours ${OURS_KB} KiB   mksquashfs ${THEIRS_KB} KiB   (tree ${TREE_MB} MB)"
