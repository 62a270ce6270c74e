#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test qv_btrfs.
# Boost comes as the 1.81 packages: the default 1.74 has no JSON library.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libboost1.81-dev
  libboost-filesystem1.81-dev libboost-system1.81-dev libboost-regex1.81-dev
  libboost-date-time1.81-dev libboost-program-options1.81-dev
  libboost-json1.81-dev libboost-thread1.81-dev libboost-serialization1.81-dev
  libxml2-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  btrfs-progs kmod util-linux mount procps tar gzip coreutils gawk
  openssl libengine-gost-openssl
  faketime qemu-user valgrind
  openssh-server openssh-client iproute2 hostname xfsprogs qemu-utils
  libxml2-utils linux-perf acl e2fsprogs
  clang-format clang-tidy lld
  ccache
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
