#!/bin/sh
# Builds the Debian package with cpack, unpacks it into a scratch directory with
# dpkg-deb, runs the packaged shell and builds the C example against the packaged
# library and header with the README's link line.
#   deb_test.sh <build dir> <source dir> <work dir> [extra flags of a sanitized build]
set -e
. "$(dirname "$0")/common.sh"
build=${1:?usage: deb_test.sh <build dir> <source dir> <work dir> [flags]}
src=${2:?}
work=${3:?}
extra=${4:-}
command -v dpkg-deb > /dev/null || { echo "dpkg-deb not installed: skipped"; exit 0; }
rm -rf "$work"
mkdir -p "$work"
cd "$work"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" > cpack.log
deb=$(ls pkg/*.deb)
dpkg-deb -f "$deb" Package Version | grep -q '^Package: romsmith$'
# The runtime libraries the archive's objects link.
for lib in zlib1g liblzma5 libarchive13; do
  dpkg-deb -f "$deb" Depends | grep -q "$lib" || { echo "Depends does not name $lib"; exit 1; }
done
dpkg-deb -x "$deb" root
root/usr/bin/romsmith --version > version.txt
grep -q '^romsmith private version:v2.6.5' version.txt
PREFIX=$work/root/usr
build_with_readme_line "$src" "$work/demo" "$extra"
check_demo "$PREFIX/bin/romsmith" "$work/demo" "$work/run"
echo "deb: ok"
