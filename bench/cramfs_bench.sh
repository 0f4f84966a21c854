#!/bin/sh
# Times `romsmith mkcramfs` against mkfs.cramfs on one generated firmware-like tree
# (tens of MB, with duplicate files, links and device nodes) and prints the wall-time
# ratio of the medians and both image sizes. Not a test: run it by hand.
#
#   bench/cramfs_bench.sh [path/to/romsmith] [runs]
set -eu

ROMSMITH=${1:-build/src/shell/romsmith}
RUNS=${2:-5}
command -v mkfs.cramfs >/dev/null 2>&1 || { echo "mkfs.cramfs is not installed" >&2; exit 2; }
[ -x "$ROMSMITH" ] || { echo "romsmith not found at $ROMSMITH" >&2; exit 2; }
ROMSMITH=$(cd "$(dirname "$ROMSMITH")" && pwd)/$(basename "$ROMSMITH")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/cramfs_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
TREE=$WORK/root

# A root file system: libraries and programs (compressible binary-like data), many
# small text files, identical copies, links, device nodes when running as root.
mkdir -p "$TREE/lib" "$TREE/bin" "$TREE/usr/share/doc" "$TREE/etc/init.d" "$TREE/dev" \
         "$TREE/opt/app/lib" "$TREE/var/run"
i=0
while [ $i -lt 40 ]; do
  head -c $(( (i % 8 + 2) * 100000 )) /dev/urandom | base64 > "$TREE/lib/lib$i.so"
  i=$((i + 1))
done
i=0
while [ $i -lt 120 ]; do
  head -c $(( (i % 5 + 1) * 30000 )) /dev/urandom | od -An -tx1 | head -c $(( (i % 5 + 1) * 40000 )) \
    > "$TREE/bin/prog$i"
  chmod 755 "$TREE/bin/prog$i"
  i=$((i + 1))
done
i=0
while [ $i -lt 3000 ]; do
  seq $i $((i + (i % 50) * 20 + 10)) > "$TREE/usr/share/doc/note$i.txt"
  i=$((i + 1))
done
i=0
while [ $i -lt 30 ]; do
  cp "$TREE/lib/lib$((i % 40)).so" "$TREE/opt/app/lib/copy$i.so"
  ln -s "../lib/lib$i.so" "$TREE/bin/link$i"
  i=$((i + 1))
done
printf '#!/bin/sh\nmount -a\n' > "$TREE/etc/init.d/rcS"
chmod 755 "$TREE/etc/init.d/rcS"
if [ "$(id -u)" = 0 ]; then
  mknod "$TREE/dev/console" c 5 1
  mknod "$TREE/dev/mtdblock0" b 31 0
  mkfifo "$TREE/dev/initctl"
fi
echo "tree: $(du -sb "$TREE" | cut -f1) bytes in $(find "$TREE" | wc -l) nodes"

now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

time_runs() {  # tool-name command...
  name=$1
  shift
  : > "$WORK/$name.times"
  r=0
  while [ $r -lt "$RUNS" ]; do
    t0=$(now)
    "$@" > /dev/null 2>&1
    t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }' >> "$WORK/$name.times"
    r=$((r + 1))
  done
  median < "$WORK/$name.times"
}

ours=$(time_runs romsmith "$ROMSMITH" mkcramfs "$TREE" "$WORK/ours.img")
theirs=$(time_runs mkfs mkfs.cramfs -N little "$TREE" "$WORK/theirs.img")
size_ours=$(stat -c %s "$WORK/ours.img")
size_theirs=$(stat -c %s "$WORK/theirs.img")
ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.4f", a / b }')

printf 'romsmith mkcramfs: %.3f s (median of %d), image %d bytes\n' "$ours" "$RUNS" "$size_ours"
printf 'mkfs.cramfs:       %.3f s (median of %d), image %d bytes\n' "$theirs" "$RUNS" "$size_theirs"
printf 'wall-time ratio romsmith/mkfs.cramfs: %.2f (goal: at most 1.00)\n' "$ratio"
if cmp -s "$WORK/ours.img" "$WORK/theirs.img"; then
  echo "images: byte-identical"
else
  echo "images: differ"
fi
if command -v fsck.cramfs >/dev/null 2>&1; then
  fsck.cramfs "$WORK/ours.img" >/dev/null 2>&1 && echo "fsck.cramfs: ours OK" || echo "fsck.cramfs: ours FAILED"
fi
