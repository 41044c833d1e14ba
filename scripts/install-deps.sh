#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; skips what is there.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config openssl ca-certificates
  libcurl4-openssl-dev libssl-dev zlib1g-dev libjansson-dev android-liblog-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev openjdk-17-jdk-headless
  clang-format git)
# The static build and the cross checks (scripts/build-deps.sh, scripts/cross-check.sh): dpkg-source
# for the dependencies' source packages, Debian's cross compilers, qemu-user, and each target's own
# GoogleTest and liblog from its multiarch packages.
cross_arches=(arm64 armhf)
packages+=(dpkg-dev debian-archive-keyring g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user)
for arch in "${cross_arches[@]}"; do
  packages+=("android-liblog-dev:$arch" "libgtest-dev:$arch" "libgmock-dev:$arch")
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  for arch in "${cross_arches[@]}"; do
    dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
  done
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
