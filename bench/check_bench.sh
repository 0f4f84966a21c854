#!/bin/sh
# Times `romsmith check` of one flash image holding a cramfs and a SquashFS 4 root
# (tens of MB each, made by mkfs.cramfs and mksquashfs -comp xz) against what the
# standard tools need for the same two file systems: `unsquashfs -d` plus
# `fsck.cramfs`. Prints the medians and the ratio (goal <= 1.0). Not a test.
#
#   bench/check_bench.sh [path/to/romsmith] [runs]
set -eu

ROMSMITH=${1:-build/src/shell/romsmith}
RUNS=${2:-5}
for t in mkfs.cramfs fsck.cramfs mksquashfs unsquashfs; do
  command -v $t >/dev/null 2>&1 || { echo "$t is not installed" >&2; exit 2; }
done
[ -x "$ROMSMITH" ] || { echo "romsmith not found at $ROMSMITH" >&2; exit 2; }
ROMSMITH=$(cd "$(dirname "$ROMSMITH")" && pwd)/$(basename "$ROMSMITH")
WORK=$(mktemp -d "${TMPDIR:-/tmp}/check_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
cd "$WORK"

# A firmware-like tree: compressible libraries, many small files, a few duplicates.
mkdir -p root/lib root/bin root/etc root/usr/share
i=0
while [ $i -lt 40 ]; do
  head -c $(( (i % 8 + 2) * 100000 )) /dev/urandom | base64 > root/lib/lib$i.so
  i=$((i + 1))
done
i=0
while [ $i -lt 400 ]; do
  head -c $(( (i % 7 + 1) * 3000 )) /dev/urandom | od -An -tx1 > root/etc/conf$i.txt
  i=$((i + 1))
done
cp root/lib/lib1.so root/bin/copy1
mkfs.cramfs root root.cramfs >/dev/null
mksquashfs root root.sqsh -comp xz -no-progress -quiet >/dev/null
CR=$(stat -c %s root.cramfs)
SQ=$(stat -c %s root.sqsh)
cat > flash.conf <<CONF
flash_size 256M
table_version 2
TABLE NULL false RAW ro 0 1 0 0x10000 0
ROOT root.cramfs true CRAMFS ro 0 1 auto $(( (CR / 65536 + 1) * 65536 )) 0
SQ root.sqsh true SQUASHFS ro 0 1 auto $(( (SQ / 65536 + 1) * 65536 )) 0
CONF
"$ROMSMITH" mkflash flash.conf flash.bin unchanged_fs >/dev/null 2>&1
"$ROMSMITH" check flash.bin | tail -1

now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
: > ours; : > theirs
r=0
while [ $r -lt "$RUNS" ]; do
  t0=$(now); "$ROMSMITH" check flash.bin >/dev/null; t1=$(now)
  echo "$t1 - $t0" | bc >> ours
  rm -rf out
  t0=$(now); unsquashfs -no-progress -d out root.sqsh >/dev/null; fsck.cramfs root.cramfs >/dev/null; t1=$(now)
  echo "$t1 - $t0" | bc >> theirs
  r=$((r + 1))
done
O=$(median < ours); T=$(median < theirs)
echo "images: cramfs $CR bytes, squashfs $SQ bytes; processors: $(nproc)"
echo "check: ${O}s  unsquashfs -d + fsck.cramfs: ${T}s  ratio $(echo "scale=2; $O / $T" | bc)"
