#!/usr/bin/env bash
# Builds updater.exe, make-delta.exe and the Windows test programs with mingw-w64, checks that the
# programs depend on Windows' own DLLs only, and runs the tests under Wine (window tests under
# Xvfb).
# Usage: scripts/windows/test.sh      (from anywhere; run scripts/setup first)
# Environment: UPDATER_WIN_BUILD_DIR  the build folder (default build-windows)
set -euo pipefail
cd "$(dirname "$0")/../.."

prefix=$(bash scripts/windows/deps.sh | tail -n 1)
build=${UPDATER_WIN_BUILD_DIR:-build-windows}
jobs=$(nproc)

echo "== Windows: build with mingw-w64 =="
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DUPDATER_WIN_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$jobs"

echo "== Windows: updater.exe and make-delta.exe import only Windows' own DLLs =="
bash scripts/windows/check_imports.sh "$build/src/updater/updater.exe"
bash scripts/windows/check_imports.sh "$build/tools/make-delta.exe"

echo "== Windows: tests under Wine =="
source scripts/lib/xvfb.sh
ensure_display
source scripts/windows/wine_env.sh
prepare_wine_prefix "$build/wineprefix"
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300

echo "== Windows: updater.exe end to end, with the window =="
linux_build=${UPDATER_BUILD_DIR:-build}
cmake --build "$linux_build" --target make-delta -j"$jobs" >/dev/null
bash scripts/windows/e2e.sh "$linux_build" "$build" "$build/window-windows.png"
echo "== Windows: the same at 150 % (144 dots per inch) =="
UPDATER_E2E_WINEPREFIX="$build/wineprefix-150" UPDATER_E2E_DPI=144 \
  bash scripts/windows/e2e.sh "$linux_build" "$build" "$build/window-windows-150.png"

echo "== Windows: make-delta.exe on drive C, its package applied by updater.exe =="
bash scripts/windows/make_delta.sh "$linux_build" "$build"

echo "== Windows: updater.exe killed midway, then started again =="
bash scripts/windows/cut_off.sh "$linux_build" "$build"

echo "== Windows: updater.exe signed with a throw-away certificate =="
bash scripts/windows/sign_check.sh "$build/src/updater/updater.exe"
wineserver -k 2>/dev/null || true
WINEPREFIX=$(readlink -f "$build/wineprefix-150") wineserver -k 2>/dev/null || true
