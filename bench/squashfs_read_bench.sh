#!/usr/bin/env bash
# Times opening a flash image whose SQUASHFS partition holds a firmware-like SquashFS 4
# (XZ) tree (the partition read into romsmith's entry tree) against unsquashfs -d of the
# same SquashFS image with one processor and with all processors; prints medians, ratios.
# Usage: bench/squashfs_read_bench.sh [runs]   (from the project's top directory)
set -euo pipefail
runs=${1:-5}
top=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_DIR:-$top/build-bench}
mkdir -p "$work"

cmake -S "$top" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release -DROMSMITH_BUILD_TESTS=OFF \
  -DROMSMITH_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$work" --target romsmith_flash >/dev/null
c++ -O2 -std=c++20 -I"$top/src" "$top/bench/squashfs_read_bench.cpp" \
  "$work/src/flash/libromsmith_flash.a" "$work/src/squashfs/libromsmith_squashfs.a" \
  "$work/src/common/libromsmith_common.a" -lz -llzma -lpthread -o "$work/squashfs_read_bench"

tree=$work/fw_tree
image=$work/fw.sqsh
if [ ! -f "$image" ]; then
  rm -rf "$tree"
  python3 - "$tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(2026)
words = [bytes(rnd.getrandbits(8) for _ in range(rnd.randint(2, 12))) for _ in range(4000)]
def code(n):  # machine-code-like: a skewed vocabulary of byte runs, some noise
    out = bytearray()
    while len(out) < n:
        out += words[int(rnd.paretovariate(1.2)) % len(words)]
        if rnd.random() < 0.05:
            out += os.urandom(rnd.randint(1, 64))
    return bytes(out[:n])
def text(n):
    vocab = b"config value enable disable channel tuner stream audio video menu 0 1 2 = ; \n".split(b" ")
    return b" ".join(rnd.choice(vocab) for _ in range(n // 5))[:n]
def put(rel, data):
    p = os.path.join(root, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(data)
for i in range(120): put("usr/bin/app%03d" % i, code(rnd.randint(20_000, 250_000)))
for i in range(40): put("usr/lib/lib%02d.so" % i, code(rnd.randint(100_000, 900_000)))
for i in range(600): put("etc/conf.d/%03d.conf" % i, text(rnd.randint(100, 6000)))
for i in range(3000): put("usr/share/ui/%02d/item%04d.xml" % (i % 30, i), text(rnd.randint(50, 3000)))
for i in range(30): put("usr/share/media/clip%02d.bin" % i, os.urandom(rnd.randint(100_000, 400_000)))
put("var/empty.img", bytes(4 << 20))
for i in range(20): os.symlink("../lib/lib%02d.so" % i, os.path.join(root, "usr/bin/link%02d" % i))
PY
  mksquashfs "$tree" "$image" -comp xz -noappend -quiet -no-progress >/dev/null
fi
"$work/squashfs_read_bench" make "$image" "$work/fw_flash.bin"
"$work/squashfs_read_bench" open "$work/fw_flash.bin" || { echo "the flash image did not open" >&2; exit 1; }
echo "image: $(du -b "$image" | cut -f1) bytes, tree: $(du -sb "$tree" | cut -f1) bytes, $(nproc) processors"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
timeit() {  # prints the wall time of "$@" in seconds
  local t0 t1
  t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
cd "$work"
ours=() one=() all=()
for _ in $(seq "$runs"); do
  ours+=("$(timeit ./squashfs_read_bench open fw_flash.bin)")
  rm -rf out; one+=("$(timeit unsquashfs -d out -processors 1 "$image")")
  rm -rf out; all+=("$(timeit unsquashfs -d out "$image")")
done
rm -rf out
m_ours=$(printf '%s\n' "${ours[@]}" | median)
m_one=$(printf '%s\n' "${one[@]}" | median)
m_all=$(printf '%s\n' "${all[@]}" | median)
printf 'romsmith open             %8.3f s\n' "$m_ours"
printf 'unsquashfs -processors 1  %8.3f s\n' "$m_one"
printf 'unsquashfs (all)          %8.3f s\n' "$m_all"
printf 'ratio romsmith / unsquashfs -processors 1: %.2f (goal <= 1)\n' "$(echo "$m_ours / $m_one" | bc -l)"
printf 'ratio romsmith / unsquashfs all processors: %.2f\n' "$(echo "$m_ours / $m_all" | bc -l)"
