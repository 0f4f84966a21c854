#!/bin/sh
# Builds the demo image from flash.conf, lists it, merges and splits it, and stamps a
# release string. Everything is written below examples/out/.
set -e
bin=${1:?usage: demo.sh <path of the romsmith binary>}
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
here=$(cd "$(dirname "$0")" && pwd)
out="$here/out"

rm -rf "$out"
mkdir -p "$out"
cp "$here/flash.conf" "$out/flash.conf"
sh "$here/make_data.sh" "$out"
cd "$out"

echo "== mkflash flash.conf flash.bin"
"$bin" mkflash flash.conf flash.bin
ls -l flash.bin table.bin

echo "== open flash.bin; ls"
printf 'open flash.bin\nls\nquit\n' | "$bin"

echo "== merge flash.conf demo"
"$bin" merge flash.conf demo

echo "== split demo.merge split"
"$bin" split demo.merge split
for f in flash.conf boot.bin root.img data.img logo.bin table.bin; do
  cmp "$f" "split/$f" || { echo "split/$f differs"; exit 1; }
done
# The kernel member holds the partition as built: the device tree, then the kernel.
cat board.dtb uImage | cmp - split/uImage || { echo "split/uImage differs"; exit 1; }
echo "split members match their sources"

echo "== release flash.bin \"demo-1.0 build 42\""
"$bin" release flash.bin "demo-1.0 build 42"
# The block sits 512 bytes before the end of the first partition (BOOT, 0x40000 bytes).
dd if=flash.bin bs=1 skip=$((0x40000 - 512 + 4)) count=17 2>/dev/null; echo
echo "demo done: files in $out"
