#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; skips what is there.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config openssl ca-certificates
  libcurl4-openssl-dev libssl-dev zlib1g-dev libjansson-dev android-liblog-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev openjdk-17-jdk-headless
  clang-format git)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
