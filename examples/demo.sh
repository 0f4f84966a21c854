#!/bin/sh
# The main job on the example box: build the root file system (cramfs) and the data
# partition (minifs, holding channel stores), build the flash image from flash.conf,
# list it, edit it (add a file, install default channel data and a language list),
# save it, reopen it; then merge and split it and stamp a release string.
# Everything is written below examples/out/.
set -e
bin=${1:?usage: demo.sh <path of the romsmith binary>}
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
here=$(cd "$(dirname "$0")" && pwd)
out="$here/out"
channels="$(dirname "$bin")/../../examples/stb/stb_make_channels"

rm -rf "$out"
mkdir -p "$out"
cp "$here/flash.conf" "$out/flash.conf"
sh "$here/make_data.sh" "$out"
cd "$out"

echo "== mkcramfs rootfs root.img"
"$bin" mkcramfs rootfs root.img
echo "== channel stores and mkminifs datafs data.img 960K"
"$channels" datafs
"$bin" mkminifs datafs data.img 960K

echo "== mkflash flash.conf flash.bin"
"$bin" mkflash flash.conf flash.bin
ls -l flash.bin table.bin

printf 'MOTD: welcome to the demo box\n' > motd.txt
printf '<keymap>\n  <key code="0x01" name="power"/>\n  <key code="0x02" name="mute"/>\n</keymap>\n' > keymap.xml
mkdir -p stores
echo "== open flash.bin; ls; edit; save flash2.bin"
"$bin" <<'SHELL'
open flash.bin
ls
ls ROOT
ls DATA
cat ROOT//etc/version
add ROOT//etc/motd motd.txt
db2def stores default_db.db
defaultdb default_db.db
keymap keymap.xml
setlang eng;fre;ger
showlang
save flash2.bin
quit
SHELL

echo "== reopen flash2.bin"
"$bin" <<'SHELL'
open flash2.bin
ls
ls ROOT
cat ROOT//etc/motd
cat ROOT//dvb/theme/keymap.xml
showlang
quit
SHELL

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

echo "== release flash2.bin \"demo-1.0 build 42\""
"$bin" release flash2.bin "demo-1.0 build 42"
# The block sits 512 bytes before the end of the first partition (BOOT, 0x40000 bytes).
dd if=flash2.bin bs=1 skip=$((0x40000 - 512 + 4)) count=17 2>/dev/null; echo
echo "demo done: files in $out"
