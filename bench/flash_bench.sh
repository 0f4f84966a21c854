#!/bin/sh
# Times mkflash on a 64 MiB image of eight raw partitions, plain and zlib mode, against
# copying the same bytes with cat and compressing them with gzip -9. Prints medians of
# several runs and the ratios (romsmith time / reference time; below 1 is faster).
#   usage: bench/flash_bench.sh [romsmith binary] [runs]
set -e
bin=${1:-build/src/shell/romsmith}
runs=${2:-5}
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
[ -x "$bin" ] || { echo "no romsmith binary at $bin (run make build)"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/flash_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# Eight partitions of 8 MiB: half text-like (compressible), half random.
for i in 0 1 2 3; do
  seq 1 2000000 | sed "s/^/partition $i line /" | head -c 8388608 > "p$i.bin"
done
for i in 4 5 6 7; do head -c 8388608 /dev/urandom > "p$i.bin"; done

write_conf() {  # $1: zlibmode value
  {
    echo "flash_size 64M"
    echo "zlibmode $1"
    echo "table_version 2"
    for i in 0 1 2 3 4 5 6 7; do
      echo "P$i p$i.bin true RAW ro 0 1 auto 8M 0"
    done
  } > "conf_$1.conf"
}
write_conf false
write_conf true

now() { date +%s.%N; }
# Median wall time in seconds of running "$@" $runs times, removing $OUT before each.
median() {
  t=""
  n=0
  while [ "$n" -lt "$runs" ]; do
    rm -f "$OUT"
    sync
    a=$(now)
    "$@" > /dev/null
    b=$(now)
    t="$t $(awk -v a="$a" -v b="$b" 'BEGIN { print b - a }')"
    n=$((n + 1))
  done
  echo "$t" | tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

OUT=copy.bin;  t_cat=$(median sh -c 'cat p0.bin p1.bin p2.bin p3.bin p4.bin p5.bin p6.bin p7.bin > copy.bin')
OUT=plain.bin; t_plain=$(median "$bin" mkflash conf_false.conf plain.bin)
OUT=copy.gz;   t_gzip=$(median sh -c 'cat p0.bin p1.bin p2.bin p3.bin p4.bin p5.bin p6.bin p7.bin | gzip -9 > copy.gz')
OUT=zlib.bin;  t_zlib=$(median "$bin" mkflash conf_true.conf zlib.bin)

cmp -n 67108864 plain.bin copy.bin >/dev/null || { echo "plain image differs from the copy"; exit 1; }
printf 'runs: %s (median), image 64 MiB, 8 partitions\n' "$runs"
printf '%-28s %8.3f s\n' "cat (copy)" "$t_cat" "mkflash plain" "$t_plain" \
  "gzip -9" "$t_gzip" "mkflash zlib mode" "$t_zlib"
printf '%-28s %8.2f  (target <= 1.5)\n' "plain / cat" "$(awk -v x="$t_plain" -v y="$t_cat" 'BEGIN { print x / y }')"
printf '%-28s %8.2f  (target <= 1.0)\n' "zlib mode / gzip -9" "$(awk -v x="$t_zlib" -v y="$t_gzip" 'BEGIN { print x / y }')"
printf '%-28s %8d / %d bytes\n' "zlib mode / gzip -9 size" "$(wc -c < zlib.bin)" "$(wc -c < copy.gz)"
