#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; skips what is there.
# Runs apt-get directly as root, through sudo otherwise.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config openssl ca-certificates
  libcurl4-openssl-dev libssl-dev zlib1g-dev libjansson-dev android-liblog-dev
  libgtest-dev libbenchmark-dev libcpp-httplib-dev libsqlite3-dev openjdk-17-jdk-headless
  clang libclang-rt-dev lld clang-format git proguard-cli)
# The static build and the cross checks (scripts/build-deps.sh, scripts/cross-check.sh): dpkg-source
# for the dependencies' source packages, Debian's cross compilers, qemu-user, and each target's own
# GoogleTest and liblog from its multiarch packages.
cross_arches=(arm64 armhf)
packages+=(dpkg-dev debian-archive-keyring g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user)
for arch in "${cross_arches[@]}"; do
  packages+=("android-liblog-dev:$arch" "libgtest-dev:$arch")
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps.sh: missing packages: ${missing[*]}" >&2
    echo "install-deps.sh: run this as root (or install sudo) to install them" >&2
    exit 1
  fi
  as_root=(sudo)
fi
# The targets' own test libraries come from their multiarch packages.
for arch in "${cross_arches[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || "${as_root[@]}" dpkg --add-architecture "$arch"
done
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
