#!/usr/bin/env bash
# Builds the Windows program's libraries from Debian's source packages into a prefix outside the
# repository, and prints the prefix's path on the last line of standard output.
#
# The prefix is keyed by the source versions, the toolchain version and RECIPE (raise it whenever
# a build step below changes what it produces), so a machine that has built it once reuses it and
# only a cold machine pays for the build (about 20 minutes on two cores, most of it wxWidgets).
# Each library that is done leaves a stamp, so an interrupted build goes on where it stopped.
# Nothing is fetched from anywhere but Debian's archive.
#
# Usage: scripts/windows/deps.sh [--key]   (--key prints the prefix's key and builds nothing)
# Environment: UPDATER_WIN_DEPS_ROOT    where prefixes live (default /var/cache/updater-win-deps)
set -euo pipefail
script=$(readlink -f "$0")
cd "$(dirname "$script")/../.."

root=${UPDATER_WIN_DEPS_ROOT:-/var/cache/updater-win-deps}
jobs=$(nproc)
triple=x86_64-w64-mingw32
RECIPE=1
log() { echo "windows deps: $*" >&2; }

# Source packages, each with the host binary package whose candidate version names its version.
declare -A source_of=(
  [bzip2]=libbz2-dev
  [xz-utils]=liblzma-dev
  [libarchive]=libarchive-dev
  [openssl]=libssl-dev
  [wxwidgets3.2]=libwxgtk3.2-dev
  [libdivsufsort]=libdivsufsort-dev
)

enable_source_archive() {
  local list=/etc/apt/sources.list.d/updater-deb-src.sources
  [[ -f $list ]] && return 0
  # The same archive, suites and keys as the binary entries, for source packages.
  local found=0
  for sources in /etc/apt/sources.list.d/*.sources; do
    grep -q '^Types:.*\bdeb\b' "$sources" || continue
    grep -q 'debian' "$sources" || continue
    sed -e 's/^Types:.*/Types: deb-src/' "$sources" >"$list"
    found=1
    break
  done
  if ((found == 0)) && [[ -f /etc/apt/sources.list ]]; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >/etc/apt/sources.list.d/updater-deb-src.list
    : >"$list"
  fi
  apt-get update -qq
}

source_version() {
  apt-cache policy "$1" | awk '/Candidate:/ {print $2}'
}

enable_source_archive
declare -A version
key_text="$(${triple}-g++-posix --version | head -1)
recipe $RECIPE
googletest $(source_version libgtest-dev)
nlohmann $(source_version nlohmann-json3-dev) cli11 $(source_version libcli11-dev)"
for pkg in "${!source_of[@]}"; do
  version[$pkg]=$(source_version "${source_of[$pkg]}")
  [[ -n ${version[$pkg]} ]] || { log "no version known for $pkg"; exit 1; }
  key_text+=$'\n'"$pkg ${version[$pkg]}"
done
key=$(printf '%s\n' "$key_text" | sort | sha256sum | cut -c1-16)
prefix=$root/$key
if [[ ${1:-} == --key ]]; then
  echo "$key"
  exit 0
fi
if [[ -f $prefix/.complete ]]; then
  log "reusing $prefix"
  echo "$prefix"
  exit 0
fi

log "building into $prefix (cold machine: about 20 minutes)"
work=$root/build-$key
rm -rf "$work"
mkdir -p "$work" "$prefix"/{include,lib}
toolchain=$PWD/cmake/mingw-w64-x86_64.cmake
export UPDATER_WIN_DEPS=$prefix

fetch_source() { # package -> prints the unpacked folder
  # The candidate version first; when the archive cannot serve its source (a mirror between two
  # updates answers 404 for a while), the newest older one that it can.
  local pkg=$1 dir=$work/src-$1 candidate
  mkdir -p "$dir"
  for candidate in ${version[$pkg]} $(apt-cache showsrc "$pkg" | awk '/^Version:/ {print $2}' |
    sort -V -r -u); do
    dpkg --compare-versions "$candidate" le "${version[$pkg]}" || continue
    if (cd "$dir" && apt-get source -qq "$pkg=$candidate" >/dev/null 2>&1); then
      [[ $candidate == "${version[$pkg]}" ]] || log "$pkg ${version[$pkg]} unavailable, using $candidate"
      find "$dir" -maxdepth 1 -mindepth 1 -type d | head -1
      return 0
    fi
    rm -rf "${dir:?}"/*
  done
  log "cannot fetch the source of $pkg"
  return 1
}

timed() { # name command... : runs once per prefix and logs the wall time
  local name=$1 start=$SECONDS
  shift
  [[ -f $prefix/.done-$name ]] && return 0
  "$@"
  touch "$prefix/.done-$name"
  log "$name built in $((SECONDS - start)) s"
}

build_bzip2() {
  local src
  src=$(fetch_source bzip2)
  make -C "$src" -j"$jobs" libbz2.a CC=${triple}-gcc-posix AR=${triple}-ar RANLIB=${triple}-ranlib \
    CFLAGS="-O2 -D_FILE_OFFSET_BITS=64" >/dev/null
  cp "$src/bzlib.h" "$prefix/include/"
  cp "$src/libbz2.a" "$prefix/lib/"
}

build_xz() {
  local src
  src=$(fetch_source xz-utils)
  mkdir -p "$work/xz-build"
  (cd "$work/xz-build" && "$src/configure" --host=$triple --prefix="$prefix" --disable-shared \
    --enable-static --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo \
    --disable-lzma-links --disable-scripts --disable-doc --disable-nls --disable-threads \
    CFLAGS=-O2 >/dev/null && make -j"$jobs" >/dev/null && make install >/dev/null)
}

build_libarchive() {
  local src
  src=$(fetch_source libarchive)
  # Only the ZIP reader's needs: zlib (mingw's), bzip2 and lzma (above); no crypto, no iconv.
  cmake -S "$src" -B "$work/libarchive-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DUPDATER_WIN_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_INSTALL=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF \
    -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_LZ4=OFF -DENABLE_ZSTD=OFF -DENABLE_LZO=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_PCREPOSIX=OFF \
    -DENABLE_LibGCC=OFF -DENABLE_COVERAGE=OFF -DENABLE_WERROR=OFF \
    -DENABLE_ZLIB=ON -DENABLE_BZip2=ON -DENABLE_LZMA=ON \
    -DZLIB_USE_STATIC_LIBS=ON -DZLIB_LIBRARY=/usr/${triple}/lib/libz.a >/dev/null
  cmake --build "$work/libarchive-build" --target archive_static -j"$jobs" >/dev/null
  cp "$work/libarchive-build/libarchive/libarchive_static.a" "$prefix/lib/libarchive.a" 2>/dev/null ||
    cp "$(find "$work/libarchive-build" -name 'libarchive_static.a' | head -1)" "$prefix/lib/libarchive.a"
  cp "$src/libarchive/archive.h" "$src/libarchive/archive_entry.h" "$prefix/include/"
}

build_openssl() {
  local src
  src=$(fetch_source openssl)
  # libcrypto only: SHA-256 and the Ed25519 signatures of packages.
  (cd "$src" && ./Configure mingw64 --cross-compile-prefix=${triple}- --prefix="$prefix" \
    --libdir=lib no-shared no-tests no-dso no-engine no-module no-legacy \
    no-ssl no-tls no-dtls no-comp no-srp no-psk no-ocsp no-cms no-ts no-ct \
    CC=gcc-posix >/dev/null &&
    make -j"$jobs" build_generated >/dev/null && make -j"$jobs" libcrypto.a >/dev/null)
  cp "$src/libcrypto.a" "$prefix/lib/"
  cp -r "$src/include/openssl" "$prefix/include/"
}

build_googletest() {
  cmake -S /usr/src/googletest -B "$work/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DUPDATER_WIN_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF >/dev/null
  cmake --build "$work/gtest-build" -j"$jobs" >/dev/null
  cmake --install "$work/gtest-build" >/dev/null
}

build_libdivsufsort() {
  local src
  src=$(fetch_source libdivsufsort)
  # make-delta's suffix sorting: both the 32-bit and the 64-bit index flavours, static, with the
  # pkg-config files that the tools' CMake looks them up by.
  cmake -S "$src" -B "$work/divsufsort-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DUPDATER_WIN_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DIVSUFSORT64=ON -DUSE_OPENMP=OFF \
    >/dev/null
  cmake --build "$work/divsufsort-build" -j"$jobs" >/dev/null
  cmake --install "$work/divsufsort-build" >/dev/null
}

build_wxwidgets() {
  local src
  src=$(fetch_source wxwidgets3.2)
  mkdir -p "$work/wx-build"
  # The MSW port, static, with what the progress window uses: frames, panels, labels, a button,
  # a gauge, sizers, timers and fonts. Everything that brings other libraries is left out.
  (cd "$work/wx-build" && "$src/configure" --host=$triple --build=x86_64-linux-gnu \
    --prefix="$prefix" --with-msw --disable-shared --enable-unicode --disable-debug_info \
    --without-libpng --without-libjpeg --without-libtiff --without-expat --without-regex \
    --without-liblzma --without-opengl --with-zlib=sys \
    --disable-xrc --disable-html --disable-htmlhelp --disable-webview \
    --disable-richtext --disable-aui --disable-propgrid --disable-ribbon --disable-stc \
    --disable-mediactrl --disable-sound --disable-sockets --disable-ipv6 --disable-protocols \
    --disable-url --disable-fs_inet --disable-fs_zip --disable-fs_archive --disable-zipstream \
    --disable-tarstream --disable-debugreport --disable-help --disable-printarch \
    --disable-postscript --disable-svg --disable-webrequest --disable-joystick --disable-uiactionsim \
    --disable-precomp-headers --disable-tests \
    CFLAGS=-O2 CXXFLAGS=-O2 >/dev/null && make -j"$jobs" >/dev/null && make install >/dev/null)
}

copy_header_only() {
  # nlohmann/json and CLI11 come from the host packages, with their CMake package files, but
  # without the rest of /usr/include, which must never reach the Windows compile line.
  cp -r /usr/include/nlohmann /usr/include/CLI "$prefix/include/"
  mkdir -p "$prefix/share/cmake"
  cp -r /usr/share/cmake/nlohmann_json /usr/share/cmake/CLI11 "$prefix/share/cmake/"
}

timed bzip2 build_bzip2
timed xz build_xz
timed libarchive build_libarchive
timed openssl build_openssl
timed googletest build_googletest
timed wxwidgets build_wxwidgets
timed libdivsufsort build_libdivsufsort
timed header-only copy_header_only
rm -rf "$work"
touch "$prefix/.complete"
log "done: $(du -sh "$prefix" | cut -f1) in $prefix"
echo "$prefix"
