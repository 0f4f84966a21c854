#!/bin/sh
# Installs the build into a scratch prefix, then builds examples/c_api_demo.c outside
# the tree three ways against the installed files alone: the README's link line, the
# pkg-config file and the CMake package; each demo must list and read a real image.
#   install_test.sh <build dir> <source dir> <work dir> [extra flags of a sanitized build]
set -e
. "$(dirname "$0")/common.sh"
build=${1:?usage: install_test.sh <build dir> <source dir> <work dir> [flags]}
src=${2:?}
work=${3:?}
extra=${4:-}
rm -rf "$work"
mkdir -p "$work"
cd "$work"
PREFIX=$work/prefix
cmake --install "$build" --prefix "$PREFIX" > install.log
for f in bin/romsmith include/romsmith/romsmith.h lib/libromsmith.a lib/pkgconfig/romsmith.pc \
         lib/cmake/romsmith/romsmithConfig.cmake lib/cmake/romsmith/romsmithTargets.cmake; do
  [ -f "$PREFIX/$f" ] || { echo "not installed: $f"; exit 1; }
done
# 1. The README's line, word for word, with $PREFIX and the demo's source path.
build_with_readme_line "$src" "$work/demo_readme" "$extra"
check_demo "$PREFIX/bin/romsmith" "$work/demo_readme" "$work/run_readme"

# 2. pkg-config.
PKG_CONFIG_PATH=$PREFIX/lib/pkgconfig
export PKG_CONFIG_PATH
for lib in -lz -llzma -larchive; do
  pkg-config --libs romsmith | grep -q -- "$lib" || { echo "romsmith.pc does not name $lib"; exit 1; }
done
# shellcheck disable=SC2046
cc -o demo_pc "$src/examples/c_api_demo.c" $(pkg-config --cflags --libs romsmith)
check_demo "$PREFIX/bin/romsmith" "$work/demo_pc" "$work/run_pc"

# 3. find_package(romsmith).
cmake -S "$src/tests/install/consumer" -B consumer -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DDEMO_SOURCE="$src/examples/c_api_demo.c" > consumer.log
cmake --build consumer > consumer-build.log
check_demo "$PREFIX/bin/romsmith" "$work/consumer/c_api_demo" "$work/run_cmake"
echo "install: ok"
