#!/bin/sh
# Writes the small data files of flash.conf into the directory $1. The bytes are the
# same on every run.
set -e
out=${1:?usage: make_data.sh <directory>}
mkdir -p "$out"

# Boot loader stand-in: a header line, then filler text (48 KiB).
{ printf 'RSBOOT 1.0\n'; yes 'boot stage two placeholder' ; } | head -c 49152 > "$out/boot.bin"

# Device tree stand-in: the flattened-tree magic and a little payload.
{ printf '\320\015\376\355'; printf 'compatible=demo,stb-box;model=Demo STB;'; } > "$out/board.dtb"

# Kernel stand-in: a header and numbered lines (about 300 KiB).
{ printf 'RSKERNEL 5.10\n'; seq 1 50000 | sed 's/^/kernel line /'; } | head -c 307200 > "$out/uImage"

# The root file system tree, built into a cramfs image by the demo.
root="$out/rootfs"
mkdir -p "$root/bin" "$root/etc" "$root/dvb/theme/language" "$root/lib" "$root/tmp"
printf 'eng\n' > "$root/dvb/theme/language/language"
printf '#!/bin/sh\necho "demo box starting"\n' > "$root/bin/start.sh"
chmod 755 "$root/bin/start.sh"
printf 'demo-stb 1.0\n' > "$root/etc/version"
printf 'root:x:0:0:root:/root:/bin/sh\n' > "$root/etc/passwd"
printf '<keymap>\n  <key code="0x01" name="power"/>\n</keymap>\n' > "$root/dvb/theme/keymap.xml"
seq 1 4000 | sed 's/^/lib line /' > "$root/lib/libdemo.so"
ln -sf ../bin/start.sh "$root/etc/rc.local"

# The data partition tree; the demo adds the channel stores before building a minifs.
mkdir -p "$out/datafs"
printf 'eng\n' > "$out/datafs/language"

# Boot logo: a 64x32 grey binary PPM.
{ printf 'P6\n64 32\n255\n'; head -c 6144 /dev/zero | tr '\000' '\200'; } > "$out/logo.bin"
