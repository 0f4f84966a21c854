#!/bin/sh
# The round trip on the demo box: build flash.bin as the demo does, unpack it, build it
# again from the unpacked directory (byte-identical), then change a file on the host and
# build once more: only the changed partition, its table entry and the table CRC move.
set -e
bin=${1:?usage: roundtrip_test.sh <romsmith binary> <stb_make_channels binary> <work dir>}
channels=${2:?}
work=${3:?}
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
cp "$here/flash.conf" "$work/flash.conf"
sh "$here/make_data.sh" "$work" > /dev/null
cd "$work"
"$bin" mkcramfs rootfs root.img > /dev/null
"$channels" datafs > /dev/null
"$bin" mkminifs datafs data.img 960K > /dev/null
"$bin" mkflash flash.conf A.bin > /dev/null

"$bin" unpack A.bin un > /dev/null 2>&1
test -f un/image.conf && test -f un/ROOT.meta && test -f un/DATA.meta
test -L un/ROOT/etc/rc.local
cmp un/ROOT/etc/passwd rootfs/etc/passwd
cmp un/DATA/prog.db datafs/prog.db
"$bin" mkflash un/image.conf B.bin > /dev/null
cmp A.bin B.bin

# get: the inverse of add, whole files.
printf 'open A.bin\nget DATA//prog.db prog.out\nget ROOT//lib/libdemo.so lib.out\n' | "$bin" > /dev/null
cmp prog.out datafs/prog.db
cmp lib.out rootfs/lib/libdemo.so

# A changed file: the ROOT partition changes, nothing before it does.
printf 'demo-stb 1.1\n' > un/ROOT/etc/version
"$bin" mkflash un/image.conf C.bin > /dev/null
printf 'open C.bin\nget ROOT//etc/version v.out\n' | "$bin" > /dev/null
printf 'demo-stb 1.1\n' | cmp - v.out
cmp -n 262144 A.bin C.bin
"$bin" unpack C.bin un2 > /dev/null 2>&1
"$bin" mkflash un2/image.conf D.bin > /dev/null
cmp C.bin D.bin
# Nothing depends on being root: as an unprivileged user (when root can switch to one)
# the round trip is the same.
if [ "$(id -u)" = 0 ] && command -v setpriv > /dev/null 2>&1; then
  mkdir nobody && chmod 777 nobody && cp A.bin nobody/ && chmod 644 nobody/A.bin
  if setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$bin"; then
    setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \
      "cd nobody && '$bin' unpack A.bin un > /dev/null 2>&1 && '$bin' mkflash un/image.conf B.bin > /dev/null"
    cmp A.bin nobody/B.bin
  fi
fi
echo "round trip ok"
