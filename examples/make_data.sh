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

# Root file system stand-in (raw bytes until the demo builds a real cramfs).
{ printf 'RSROOT\n'; seq 1 40000 | sed 's/$/ \/usr\/share\/demo/'; } | head -c 204800 > "$out/root.img"

# Data area stand-in: erased flash with a short header.
{ printf 'RSDATA\n'; head -c 65529 /dev/zero | tr '\000' '\377'; } > "$out/data.img"

# Boot logo: a 64x32 grey binary PPM.
{ printf 'P6\n64 32\n255\n'; head -c 6144 /dev/zero | tr '\000' '\200'; } > "$out/logo.bin"
