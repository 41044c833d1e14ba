#!/usr/bin/env bash
# Builds the library's third-party dependencies (zlib, OpenSSL 3, libcurl, jansson) from Debian's
# source packages as static, position-independent archives into a prefix for one ABI.
#
#   scripts/build-deps.sh [--sanitize=thread] TOOLCHAIN_FILE [PREFIX] [-- CMAKE_ARGS...]
#
# TOOLCHAIN_FILE is a CMake toolchain file (cmake/toolchains/*.cmake, the NDK's
# android.toolchain.cmake, ...) or "host" for the build machine's own compilers. CMAKE_ARGS go to
# every configure step and to the toolchain probe (the NDK wants -DANDROID_ABI=...
# -DANDROID_PLATFORM=...). Without PREFIX the prefix is
# $TALVIXID_DEPS_CACHE/<abi>-<key> (default cache /var/cache/talvixid-deps), where the key hashes
# the pinned versions (scripts/deps.lock), this script and the compiler. A prefix whose stamp
# matches is left alone, so a second run does nothing. The last line printed is the prefix.
#
# --sanitize=thread builds every archive with ThreadSanitizer (and debug lines for its reports)
# into a prefix of its own, <abi>-tsan-<key>: the concurrency tests link it, so that the
# sanitizer sees OpenSSL's and libcurl's own atomics and locks instead of guessing past them.
#
# Only what the transport uses is built, optimised for size: libcurl speaks HTTP/1.1 and HTTPS
# over OpenSSL with zlib for compressed bodies, with no HTTP/2, IDN, LDAP, SSH, RTMP, PSL,
# GSS-API, cookies, proxies or authentication schemes; OpenSSL keeps TLS 1.2 and 1.3 with the
# algorithms real servers negotiate (see its Configure line below).
set -euo pipefail

usage() {
  echo "usage: $0 [--sanitize=thread] TOOLCHAIN_FILE|host [PREFIX] [-- CMAKE_ARGS...]" >&2
  exit 2
}

sanitize=""
case "${1:-}" in
  --sanitize=thread) sanitize=thread; shift ;;
  --sanitize=*) echo "build-deps: only --sanitize=thread is supported" >&2; exit 2 ;;
esac
(($# >= 1)) || usage
toolchain=$1
shift
prefix=""
if (($#)) && [ "$1" != "--" ]; then
  prefix=$1
  shift
fi
extra_args=()
if (($#)); then
  [ "$1" = "--" ] || usage
  shift
  extra_args=("$@")
fi

root=$(cd "$(dirname "$0")/.." && pwd)
lock_file="$root/scripts/deps.lock"
jobs=${TALVIXID_DEPS_JOBS:-$(nproc 2>/dev/null || echo 2)}
((jobs <= 8)) || jobs=8

cache=${TALVIXID_DEPS_CACHE:-/var/cache/talvixid-deps}
if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/talvixid-deps
  mkdir -p "$cache"
fi

toolchain_args=()
if [ "$toolchain" != "host" ]; then
  [ -f "$toolchain" ] || { echo "build-deps: no toolchain file $toolchain" >&2; exit 2; }
  toolchain=$(cd "$(dirname "$toolchain")" && pwd)/$(basename "$toolchain")
  toolchain_args=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
fi

log() { echo "build-deps: $*" >&2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/talvixid-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs a step with its output in a log; on failure shows the end of it.
run_logged() {
  local name=$1
  shift
  log "$name"
  if ! "$@" >"$work/$name.log" 2>&1; then
    log "$name failed; last lines of its log:"
    tail -n 60 "$work/$name.log" >&2
    exit 1
  fi
}

# --- What the toolchain builds for: asked from CMake itself, so any toolchain file works. ---
mkdir -p "$work/probe"
cat >"$work/probe/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.18)
project(probe C)
set(out "")
foreach(v CMAKE_C_COMPILER CMAKE_C_COMPILER_ID CMAKE_C_COMPILER_VERSION CMAKE_C_COMPILER_TARGET
          CMAKE_AR CMAKE_RANLIB CMAKE_SYSROOT CMAKE_C_FLAGS CMAKE_SYSTEM_NAME
          CMAKE_SYSTEM_PROCESSOR CMAKE_SIZEOF_VOID_P CMAKE_LIBRARY_ARCHITECTURE ANDROID
          ANDROID_ABI ANDROID_PLATFORM_LEVEL CMAKE_ANDROID_NDK ANDROID_NDK)
  string(APPEND out "probe_${v}='${${v}}'\n")
endforeach()
file(WRITE "${CMAKE_BINARY_DIR}/probe.env" "${out}")
EOF
run_logged probe cmake -S "$work/probe" -B "$work/probe/build" "${toolchain_args[@]}" \
  "${extra_args[@]}"
# shellcheck disable=SC1091
. "$work/probe/build/probe.env"

if [ -n "$probe_ANDROID" ] && [ "$probe_ANDROID" != "0" ] && [ "$probe_ANDROID" != "OFF" ]; then
  android=1
  abi=$probe_ANDROID_ABI
else
  android=0
  abi=${probe_CMAKE_LIBRARY_ARCHITECTURE:-$probe_CMAKE_SYSTEM_NAME-$probe_CMAKE_SYSTEM_PROCESSOR}
fi
[ -n "$abi" ] || { log "cannot tell the ABI of $toolchain"; exit 1; }
[ -z "$sanitize" ] || abi="$abi-tsan"

key=$( {
  grep -v '^#' "$lock_file"
  cat "$0"
  cat "$work/probe/build/probe.env"
  [ "$toolchain" = "host" ] || cat "$toolchain"
  printf '%s\n' "${extra_args[@]}" "sanitize=$sanitize"
} | sha256sum | cut -c1-16)
[ -n "$prefix" ] || prefix="$cache/$abi-$key"
stamp="$prefix/talvixid-deps.stamp"
expected_stamp=$(printf 'key %s\nabi %s\n' "$key" "$abi"; grep -v '^#' "$lock_file" | awk 'NF {print $1, $3}' | uniq)

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$expected_stamp" ]; then
  log "$abi: up to date in $prefix"
  echo "$prefix"
  exit 0
fi

# One build per prefix at a time; a second caller waits and then finds the stamp.
exec 9>"$cache/.lock-$abi-$key"
flock 9
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$expected_stamp" ]; then
  log "$abi: up to date in $prefix"
  echo "$prefix"
  exit 0
fi
if [ -e "$prefix" ]; then
  # Only a prefix this script made (stamped, or left half-built with its marker) is replaced.
  if [ -f "$stamp" ] || [ -f "$prefix/.talvixid-deps-building" ] || [ -z "$(ls -A "$prefix")" ]; then
    rm -rf "$prefix"
  else
    log "$prefix exists and was not made by this script; refusing to overwrite it"
    exit 1
  fi
fi
mkdir -p "$prefix"
touch "$prefix/.talvixid-deps-building"

# --- Sources: Debian source packages at the pinned versions, checked against deps.lock. ---
sources="$cache/sources"
mkdir -p "$sources"

# shellcheck source=scripts/debian-archive.sh
. "$root/scripts/debian-archive.sh"

sha_ok() { [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]; }

declare -A version_of suite_of dsc_of
declare -a lock_files=()
while read -r name suite version file sum; do
  case "$name" in '' | '#'*) continue ;; esac
  [ -n "$sum" ] || { log "deps.lock: a line of $name lacks its checksum"; exit 1; }
  version_of[$name]=$version
  suite_of[$name]=$suite
  [[ "$file" != *.dsc ]] || dsc_of[$name]=$file
  lock_files+=("$name $file $sum")
done <"$lock_file"
for name in zlib openssl curl jansson; do
  [ -n "${dsc_of[$name]:-}" ] || { log "deps.lock has no .dsc of $name"; exit 1; }
done

# One fetch at a time into the shared sources directory and apt states.
exec 8>"$cache/.lock-sources"
flock 8
for name in zlib openssl curl jansson; do
  complete=1
  for entry in "${lock_files[@]}"; do
    read -r n file sum <<<"$entry"
    [ "$n" = "$name" ] && ! sha_ok "$sources/$file" "$sum" && complete=0
  done
  ((!complete)) || continue
  # A private apt state per suite, from the archive that serves it, so that each package comes
  # from its own suite and the machine's own apt configuration and lists are left as they are.
  suite=${suite_of[$name]}
  apt_dir="$cache/apt-$suite"
  debian_apt_state "$suite" "$apt_dir" || exit 1
  debian_versions "$name" | grep -qxF "${version_of[$name]}" ||
    debian_apt_state "$suite" "$apt_dir" 1 || exit 1
  log "fetching $name ${version_of[$name]} from $suite"
  if ! (cd "$sources" && apt-get "${apt_opts[@]}" source --download-only \
    "$name=${version_of[$name]}") >"$work/fetch-$name.log" 2>&1; then
    log "cannot fetch $name ${version_of[$name]} from $suite ($(debian_archive "$suite")):"
    tail -n 20 "$work/fetch-$name.log" >&2
    log "versions $suite has: $(debian_versions "$name" | xargs)" \
      "(pin one that downloads in scripts/deps.lock; scripts/check-pins.sh lists them all)"
    exit 1
  fi
done
flock -u 8
for entry in "${lock_files[@]}"; do
  read -r n file sum <<<"$entry"
  sha_ok "$sources/$file" "$sum" || { log "$file: missing, or its checksum differs from deps.lock"; exit 1; }
done
# dpkg-source checks every file against the .dsc and applies Debian's patches.
mkdir -p "$work/src"
for name in zlib openssl curl jansson; do
  run_logged "extract-$name" dpkg-source -x "$sources/${dsc_of[$name]}" "$work/src/$name"
done

log "$abi: building into $prefix (logs in $work while it runs)"
# Each dependency's build time, printed as it finishes (the README's figures come from these).
dep_started=$SECONDS
dep_done() {
  log "$abi: $1 built in $((SECONDS - dep_started)) s"
  dep_started=$SECONDS
}

# Every archive goes into one shared object in the end: sections per function and datum let
# --gc-sections drop what the library never reaches. Optimised for size: the hot paths of a
# TLS client (AES-GCM, ChaCha20, SHA-2, big-number and P-256 arithmetic) are OpenSSL's
# assembler on every target here, which the C flags do not touch.
section_flags="-ffunction-sections -fdata-sections"
opt_flags="-Os"
if [ "$sanitize" = thread ]; then
  # Not for shipping: instrumented, with lines for the reports.
  section_flags="$section_flags -fsanitize=thread -g -fno-omit-frame-pointer"
  opt_flags="-O1"
elif ((!android)); then
  # Hardened as a distribution builds its libraries; the NDK's clang does this by default.
  section_flags="$section_flags -fstack-protector-strong -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2"
  section_flags="$section_flags -flto -ffat-lto-objects"
fi
# Every build step sees the same time stamp, the source package's own (OpenSSL writes it into
# the library as its build date), so that two builds of the same pins give the same bytes.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$work/src/openssl/debian/changelog" -STimestamp)
export SOURCE_DATE_EPOCH
# Our flags go after the toolchain's own, never in their place (the NDK's carry ABI flags).
cmake_common=(-G Ninja "${toolchain_args[@]}" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_FLAGS_RELEASE="$opt_flags -DNDEBUG"
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_ROOT_PATH="$prefix"
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF
  -DCMAKE_C_FLAGS="${probe_CMAKE_C_FLAGS:+$probe_CMAKE_C_FLAGS }$section_flags" "${extra_args[@]}")

cmake_configure() {
  local name=$1 source=$2
  shift 2
  run_logged "$name-configure" cmake -S "$source" -B "$work/build/$name" "${cmake_common[@]}" "$@"
}

cmake_build() {
  cmake_configure "$@"
  run_logged "$1-build" cmake --build "$work/build/$1" -j "$jobs"
}

# The toolchain's C compiler and flags for the two builds that are not CMake projects.
c_flags=(-fPIC $section_flags)
[ -z "$probe_CMAKE_C_FLAGS" ] || read -r -a toolchain_cflags <<<"$probe_CMAKE_C_FLAGS"
c_flags+=("${toolchain_cflags[@]}")
[ -z "$probe_CMAKE_C_COMPILER_TARGET" ] || c_flags+=(--target="$probe_CMAKE_C_COMPILER_TARGET")
[ -z "$probe_CMAKE_SYSROOT" ] || c_flags+=(--sysroot="$probe_CMAKE_SYSROOT")

# zlib: its configure script (Debian's tarball lacks files its CMake project needs), static only.
run_logged zlib-configure env -C "$work/src/zlib" CC="$probe_CMAKE_C_COMPILER" \
  CFLAGS="$opt_flags ${c_flags[*]}" AR="$probe_CMAKE_AR" RANLIB="$probe_CMAKE_RANLIB" \
  ./configure --static --prefix="$prefix"
run_logged zlib-build make -C "$work/src/zlib" -j "$jobs" libz.a
run_logged zlib-install make -C "$work/src/zlib" install
dep_done zlib

# OpenSSL: its own Configure, fed the compiler the toolchain file chose. Its directory is the
# usual /etc/ssl rather than a path of the build machine, but it never reads a configuration from
# there (nor from OPENSSL_CONF): no-autoload-config, libcurl is told not to load one, and the
# library initialises OpenSSL with OPENSSL_INIT_NO_LOAD_CONFIG, so that a device's or host's
# openssl.cnf cannot change what a handshake offers. Roots come from libcurl's paths below, or
# from the library itself on Android.
case "$android:$probe_CMAKE_SYSTEM_PROCESSOR" in
  1:aarch64) ossl_target=android-arm64 ;;
  1:armv7-a | 1:arm*) ossl_target=android-arm ;;
  1:x86_64) ossl_target=android-x86_64 ;;
  1:i686 | 1:x86) ossl_target=android-x86 ;;
  0:aarch64 | 0:arm64) ossl_target=linux-aarch64 ;;
  0:arm*) ossl_target=linux-armv4 ;;
  0:x86_64 | 0:amd64) ossl_target=linux-x86_64 ;;
  0:i?86) ossl_target=linux-x86 ;;
  *) log "no OpenSSL target for $probe_CMAKE_SYSTEM_PROCESSOR"; exit 1 ;;
esac
# The compiler by name on PATH: OpenSSL writes its command line into the library, which must
# not carry where the build machine keeps it.
ossl_env=(PATH="$(dirname "$probe_CMAKE_C_COMPILER"):$PATH" CC="$(basename "$probe_CMAKE_C_COMPILER")"
  AR="$probe_CMAKE_AR" RANLIB="$probe_CMAKE_RANLIB")
if ((android)); then
  # OpenSSL's Android targets find clang through the NDK themselves.
  ndk=${probe_CMAKE_ANDROID_NDK:-$probe_ANDROID_NDK}
  ossl_env=(ANDROID_NDK_ROOT="$ndk" PATH="$(dirname "$probe_CMAKE_C_COMPILER"):$PATH" CC=clang
    AR="$probe_CMAKE_AR" RANLIB="$probe_CMAKE_RANLIB")
  ossl_flags=(-fPIC $section_flags -D__ANDROID_API__="$probe_ANDROID_PLATFORM_LEVEL")
else
  ossl_flags=("${c_flags[@]}")
fi
ossl_flags+=("$opt_flags")  # after the target's -O3, so it wins
# What stays: TLS 1.2 and 1.3, client and server (the tests' loopback servers link the same
# archives), X.509 chains and host names checked against a store filled from PEM files,
# directories or memory, session resumption, and what "HIGH:!aNULL:!MD5" and TLS 1.3 negotiate
# with real servers: ECDHE (X25519, P-256/384/521), the hybrid post-quantum X25519MLKEM768 that
# 3.5 offers first, and finite-field DHE, RSA, ECDSA and EdDSA signatures, AES-GCM/CCM/CBC,
# ChaCha20-Poly1305, SHA-1/2/3 (and MD5, which the tests compare the library's own with). The
# rest would only sit in the default provider's algorithm tables, which --gc-sections cannot see
# through, so it is left out here.
ossl_features=(no-shared no-module no-dso no-engine no-tests no-apps no-docs no-comp no-legacy
  no-ssl3 no-weak-ssl-ciphers no-afalgeng no-ui-console no-autoload-config
  # no exit handler: OPENSSL_cleanup at exit() would free what another thread's transfer still
  # uses (the library's own state is never destroyed, for the same reason)
  no-atexit
  # machinery a client with one connection per handle never runs: asynchronous jobs, a TLS
  # server's multi-block writes, thread pools (only Argon2 uses them)
  no-async no-multiblock no-thread-pool no-default-thread-pool
  # no reason strings or source file names in error records: the library never shows them
  # (libcurl gives it only its own messages), and a code such as error:0A000086 stays readable
  # with `openssl errstr`
  no-err no-filenames
  # protocols and formats libcurl never asks for: TLS below 1.2, DTLS, QUIC, SRP, PSK suites
  # (TLS 1.3 resumption does not depend on them), NPN, CT, OCSP and its HTTP client (libcurl
  # asks only for CURLOPT_SSL_VERIFYSTATUS, which the library does not set), CMS, CMP, time
  # stamps, RFC 3779
  no-tls1 no-tls1_1 no-dtls no-dgram no-quic no-srtp no-srp no-psk no-nextprotoneg no-ct
  no-ocsp no-http no-cms no-cmp no-ts no-rfc3779
  # ciphers, digests, curves and signatures outside "HIGH:!aNULL:!MD5", the TLS 1.3 suites and
  # their groups: the Camellia and ARIA suites of HIGH go with them, which no server requires,
  # and the post-quantum signatures (ML-DSA, SLH-DSA), which no public certificate uses yet
  no-aria no-bf no-blake2 no-camellia no-cast no-cmac no-des no-dsa no-ec2m no-idea no-md4
  no-mdc2 no-ocb no-rc2 no-rc4 no-rmd160 no-scrypt no-seed no-siphash no-siv no-sm2
  no-sm2-precomp no-sm3 no-sm4 no-whirlpool no-ml-dsa no-slh-dsa no-integrity-only-ciphers
  no-tls-deprecated-ec
  # the secure heap, which only an application that sets one up uses
  no-secure-memory)
mkdir -p "$work/build/openssl"
run_logged openssl-configure env -C "$work/build/openssl" "${ossl_env[@]}" \
  perl "$work/src/openssl/Configure" "$ossl_target" --prefix="$prefix" --libdir=lib \
  --openssldir=/etc/ssl "${ossl_features[@]}" "${ossl_flags[@]}"
# Nor where the prefix lies: without engines and modules OpenSSL loads nothing from these
# directories, whose names it still keeps, so they name a path that can never exist.
ossl_dirs=(ENGINESDIR=/dev/null/engines-3 MODULESDIR=/dev/null/ossl-modules)
# x86-64: the AVX-512 assembler (AES-GCM with VAES, AES-XTS, RSA 2k/3k/4k with IFMA) is
# generated as OpenSSL's own stubs, which report the CPU unable and leave every call to the
# AES-NI/AVX2 code (and the plain Montgomery code) that every x86-64 device runs. The scripts
# emit the real code only when the compiler they are given reports an assembler new enough for
# AVX-512 (GNU as 2.26 and later), so for these five files they are given a "compiler" that
# reports GNU as 2.20: still GNU as, so the ELF notes stay GNU syntax. 0.7 MB less; what it
# bought is bulk speed beyond the AES-NI code's several GB/s, which the few kilobytes a request
# moves never see, and RSA private-key operations, which a client without a client certificate
# never does.
if [ "$ossl_target" = linux-x86_64 ] || [ "$ossl_target" = android-x86_64 ]; then
  avx512_asm=(crypto/modes/aes-gcm-avx512.s crypto/aes/aesni-xts-avx512.s
    crypto/bn/rsaz-2k-avx512.s crypto/bn/rsaz-3k-avx512.s crypto/bn/rsaz-4k-avx512.s)
  run_logged openssl-avx512-stubs env -C "$work/build/openssl" "${ossl_env[@]}" \
    make "${avx512_asm[@]}" "CC=echo GNU assembler version 2.20"
  for file in "${avx512_asm[@]}"; do
    if grep -qE '\b(vaesenc|vpclmulqdq|vpmadd52luq)\b' "$work/build/openssl/$file"; then
      log "$file still holds AVX-512 code"
      exit 1
    fi
  done
fi
run_logged openssl-build env -C "$work/build/openssl" "${ossl_env[@]}" \
  make -j "$jobs" build_libs "${ossl_dirs[@]}"
run_logged openssl-install env -C "$work/build/openssl" "${ossl_env[@]}" \
  make install_dev "${ossl_dirs[@]}"
dep_done openssl

# libcurl: HTTP and HTTPS only, over the OpenSSL and zlib just installed.
if ((android)); then
  ca_args=(-DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none)  # the library reads the platform's roots
else
  # The system's store, named outright: libcurl's own detection is skipped when cross-compiling
  # (the x86_64 build too, through its toolchain file), which would leave no root at all. These
  # are Debian's bundle and hashed directory; the library's setCaBundleFile names any other.
  ca_args=(-DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs)
fi
cmake_build curl "$work/src/curl" \
  -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
  -DZLIB_ROOT="$prefix" -DZLIB_USE_STATIC_LIBS=ON -DZLIB_LIBRARY="$prefix/lib/libz.a" \
  -DZLIB_INCLUDE_DIR="$prefix/include" -DCURL_USE_PKGCONFIG=OFF \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DBUILD_EXAMPLES=OFF -DBUILD_LIBCURL_DOCS=OFF \
  -DBUILD_MISC_DOCS=OFF -DENABLE_CURL_MANUAL=OFF -DPICKY_COMPILER=OFF \
  -DCURL_USE_OPENSSL=ON -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF -DUSE_OPENSSL_QUIC=OFF \
  -DUSE_LIBIDN2=OFF -DUSE_LIBRTMP=OFF -DUSE_ECH=OFF -DUSE_HTTPSRR=OFF -DUSE_SSLS_EXPORT=OFF \
  -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
  -DCURL_USE_GSASL=OFF -DCURL_USE_LIBUV=OFF -DENABLE_ARES=OFF -DENABLE_UNIX_SOCKETS=OFF \
  -DHTTP_ONLY=ON -DCURL_DISABLE_WEBSOCKETS=ON -DCURL_DISABLE_IPFS=ON -DCURL_DISABLE_MQTT=ON \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_ALTSVC=ON \
  -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_MIME=ON \
  -DCURL_DISABLE_FORM_API=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_HTTP_AUTH=ON \
  -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_DIGEST_AUTH=ON -DCURL_DISABLE_KERBEROS_AUTH=ON \
  -DCURL_DISABLE_NEGOTIATE_AUTH=ON -DCURL_DISABLE_AWS=ON -DCURL_DISABLE_SRP=ON \
  -DCURL_DISABLE_GETOPTIONS=ON -DCURL_DISABLE_HEADERS_API=ON -DCURL_DISABLE_PROGRESS_METER=ON \
  -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON -DCURL_DISABLE_PROXY=ON -DCURL_DISABLE_PARSEDATE=ON \
  -DCURL_DISABLE_SHUFFLE_DNS=ON -DCURL_DISABLE_BINDLOCAL=ON -DCURL_DISABLE_SHA512_256=ON \
  "${ca_args[@]}"
# The archives it found must be the prefix's, never the build machine's.
while IFS= read -r line; do
  path=${line#*=}
  case "$path" in
    "$prefix"/*) ;;
    *) log "libcurl picked up $line outside $prefix"; exit 1 ;;
  esac
done < <(grep -E '^(OPENSSL_(SSL|CRYPTO)_LIBRARY|ZLIB_LIBRARY(_RELEASE)?):' \
  "$work/build/curl/CMakeCache.txt" | grep -v -- '-NOTFOUND$')
run_logged curl-install cmake --install "$work/build/curl"
dep_done curl

cmake_build jansson "$work/src/jansson" \
  -DJANSSON_BUILD_DOCS=OFF -DJANSSON_EXAMPLES=OFF -DJANSSON_WITHOUT_TESTS=ON \
  -DJANSSON_BUILD_SHARED_LIBS=OFF
run_logged jansson-install cmake --install "$work/build/jansson"
dep_done jansson

# The licences of what the library bundles, in one file for an app's notices.
declare -A licence_of=([zlib]=LICENSE [openssl]=LICENSE.txt [curl]=COPYING [jansson]=LICENSE)
for name in zlib openssl curl jansson; do
  [ -f "$work/src/$name/${licence_of[$name]}" ] ||
    { log "$name has no ${licence_of[$name]}: the notice file would miss its licence"; exit 1; }
  printf '%s %s (Debian source package, %s)\n\n' "$name" "${version_of[$name]}" "${suite_of[$name]}"
  cat "$work/src/$name/${licence_of[$name]}"
  printf '\n\n'
done >"$prefix/NOTICE.txt"

# Nothing shared may slip into the prefix: the library links these archives only.
if find "$prefix" -name '*.so*' | grep -q .; then
  log "shared objects in $prefix: $(find "$prefix" -name '*.so*' | tr '\n' ' ')"
  exit 1
fi

rm -f "$prefix/.talvixid-deps-building"
printf '%s\n' "$expected_stamp" >"$stamp"
log "$abi: done in $SECONDS s"
echo "$prefix"
