#!/usr/bin/env bash
# Builds the libFuzzer targets: a build of its own in which clang 14 compiles the engine with the
# same coverage and sanitizer instrumentation as the targets (UPDATER_FUZZ=ON).
# Usage: fuzz/build.sh   (the build folder is build-fuzz, or $UPDATER_FUZZ_BUILD_DIR)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${UPDATER_FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${FUZZ_BUILD_JOBS:-2}

cmake -S "$root" -B "$build" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DUPDATER_BUILD_UI=OFF -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=OFF \
  -DUPDATER_FUZZ=ON >/dev/null
cmake --build "$build" -j"$jobs" \
  --target fuzz_bsdiff_apply fuzz_safe_relative fuzz_manifest fuzz_safe_extract fuzz_signature_file
