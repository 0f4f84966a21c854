#!/bin/sh
# Installs what building and testing romsmith needs on Debian 12, only what is missing.
# Runs apt-get as root, through sudo otherwise.
set -e
need=""
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for p in build-essential cmake ninja-build pkg-config zlib1g-dev liblzma-dev liblzo2-dev liblz4-dev libzstd-dev libarchive-dev \
         libgtest-dev \
         squashfs-tools util-linux-extra 7zip clang libclang-rt-14-dev attr; do
  have_pkg "$p" || need="$need $p"
done
[ -z "$need" ] && exit 0
echo "installing:$need"
if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq $need
