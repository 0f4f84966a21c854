#!/bin/sh
# Builds a small image with the shell, then checks that the C demo lists it and reads
# files by partition path, in pieces larger than its buffer too.
set -e
bin=${1:?usage: c_api_demo_test.sh <romsmith binary> <c_api_demo binary> <work dir>}
demo=${2:?}
work=${3:?}
rm -rf "$work"
mkdir -p "$work/tree/etc"
cd "$work"
printf 'root::0:0:root:/root:/bin/sh\n' > tree/etc/passwd
: > tree/etc/empty
i=0
while [ $i -lt 700 ]; do printf 'line %04d of a file larger than one read\n' $i; i=$((i + 1)); done > tree/etc/big
head -c 4660 /dev/zero > boot.bin
cat > flash.conf <<'CONF'
table_version 2
BOOT boot.bin false RAW ro 0 1 0 0x10000 0
TABLE NULL false RAW ro 0 1 0x10000 0x10000 0
ROOT root.img true CRAMFS ro 0 1 0x20000 0x40000 0
CONF
"$bin" mkcramfs tree root.img > /dev/null
"$bin" mkflash flash.conf flash.bin > /dev/null

"$demo" flash.bin > out.txt
grep -q '^2  ROOT    RO CRAMFS' out.txt
sed -n '/^== ROOT\/\/etc\/passwd$/,/^== [0-9]* bytes$/p' out.txt > got.txt
printf '== ROOT//etc/passwd\nroot::0:0:root:/root:/bin/sh\n== 29 bytes\n' | cmp - got.txt

"$demo" flash.bin root//etc/big > out.txt
sed -n '/^== root\/\/etc\/big$/,$p' out.txt | sed '1d;$d' | cmp - tree/etc/big

# An empty file is there, with nothing to read; a missing one is not.
"$demo" flash.bin ROOT//etc/empty > out.txt
sed -n '/^== ROOT\/\/etc\/empty$/,$p' out.txt > got.txt
printf '== ROOT//etc/empty\n== 0 bytes\n' | cmp - got.txt
status=0
"$demo" flash.bin ROOT//etc/missing > /dev/null 2>&1 || status=$?
[ "$status" = 2 ]
status=0
"$demo" no_such_image.bin > /dev/null 2>&1 || status=$?
[ "$status" = 1 ]
echo "c_api_demo: ok"
