# Shared by the install tests (sourced): a small image made with a given shell, the
# check that a built demo lists and reads it, and the README's link line.

# make_image <romsmith binary>: flash.bin in the current directory.
make_image() {
  mkdir -p tree/etc
  printf 'root::0:0:root:/root:/bin/sh\n' > tree/etc/passwd
  head -c 4660 /dev/zero > boot.bin
  cat > flash.conf <<'CONF'
table_version 2
BOOT boot.bin false RAW ro 0 1 0 0x10000 0
TABLE NULL false RAW ro 0 1 0x10000 0x10000 0
ROOT root.img true CRAMFS ro 0 1 0x20000 0x40000 0
CONF
  "$1" mkcramfs tree root.img > /dev/null
  "$1" mkflash flash.conf flash.bin > /dev/null
}

# check_demo <c_api_demo binary>
check_demo() {
  "$1" flash.bin > out.txt
  grep -q '^2  ROOT    RO CRAMFS' out.txt
  sed -n '/^== ROOT\/\/etc\/passwd$/,$p' out.txt > got.txt
  printf '== ROOT//etc/passwd\nroot::0:0:root:/root:/bin/sh\n== 29 bytes\n' | cmp - got.txt
}

# build_with_readme_line <source dir> <output> [extra flags]: runs the README's link
# line, word for word, from the source directory with $PREFIX set by the caller.
build_with_readme_line() {
  line=$(grep '^    cc -I"\$PREFIX/include"' "$1/README.md" | head -n 1 | sed 's/^    //')
  [ -n "$line" ] || { echo "no link line in README.md"; return 1; }
  (cd "$1" && eval "$line -o '$2' $3")
}
