#!/usr/bin/env bash
# updater.exe end to end under Wine: two releases of a small Windows application (a console
# Ostrelle.exe that notes its release when started), a package made by make-delta, an install
# folder named "C:\Ostrelle 应用" with user data in it, and the real window under Xvfb, of which a
# screenshot is saved. Checks the exit status, the installed files byte for byte against the new
# release, the untouched user data, and that the new Ostrelle.exe was started.
# A name whose letter case changes between the releases (Changelog.txt, CHANGELOG.txt) must be
# found under its new spelling afterwards.
# The installed updater.exe runs the update and is itself replaced by it, as when a release ships
# a new updater: the old one is set aside while it runs, the backup folder still goes, and the next
# start of the new updater.exe removes the copy set aside.
# Usage: scripts/windows/e2e.sh LINUX_BUILD WINDOWS_BUILD [SCREENSHOT.png]
# Environment: UPDATER_E2E_WINEPREFIX  the Wine prefix (default WINDOWS_BUILD/wineprefix)
#              UPDATER_E2E_DPI         the display's dots per inch for Wine (LogPixels), as a
#                                      scale of 150 % is 144
set -euo pipefail
cd "$(dirname "$0")/../.."
linux_build=$1
windows_build=$2
screenshot=${3:-}

updater_exe=$windows_build/src/updater/updater.exe
make_delta=$linux_build/tools/make-delta
source scripts/lib/xvfb.sh
ensure_display
source scripts/windows/wine_env.sh
prepare_wine_prefix "${UPDATER_E2E_WINEPREFIX:-$windows_build/wineprefix}"
if [[ -n ${UPDATER_E2E_DPI:-} ]]; then
  wine_retrying reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$UPDATER_E2E_DPI" /f
fi

scratch=$(mktemp -d /tmp/updater-windows-e2e.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
source scripts/windows/releases.sh
make_releases "$scratch"
new=$scratch/release-42
# The updater of release 42 is the same program with a few bytes more at its end, which Windows'
# loader ignores.
x86_64-w64-mingw32-strip -o "$scratch/release-41/updater.exe" "$updater_exe"
{ cat "$scratch/release-41/updater.exe"; printf 'updater of release 42'; } >"$new/updater.exe"
install_unix="$WINEPREFIX/drive_c/Ostrelle 应用"
install_release_41 "$scratch" "$install_unix" "$install_unix/assets/update_cache/update-42.zip" \
  "$make_delta"

echo "== updater.exe on 'C:\\Ostrelle 应用' under Wine =="
set +e
wine "$install_unix/updater.exe" --package 'C:\Ostrelle 应用\assets\update_cache\update-42.zip' \
  --install-dir 'C:\Ostrelle 应用' --parent-pid 0 --current-code 41 &
updater_pid=$!
if [[ -n $screenshot ]]; then
  # The finished window stays for 1.9 s; catch it once its title has appeared and it has drawn.
  for _ in $(seq 1 200); do
    xwininfo -root -tree 2>/dev/null | grep -q '软件更新' && break
    sleep 0.1
  done
  sleep 1.2
  import -window root "$screenshot" 2>/dev/null && echo "screenshot: $screenshot"
fi
wait "$updater_pid"
status=$?
set -e

fail() {
  echo "windows e2e: $*" >&2
  exit 1
}
[[ $status -eq 0 ]] || fail "exit status $status; record: $(cat "$install_unix/assets/update_error.txt" 2>/dev/null)"
for file in Ostrelle.exe updater.exe bin/core.dll readme.txt plugins/插件.txt CHANGELOG.txt; do
  cmp -s "$new/$file" "$install_unix/$file" || fail "$file differs from release 42"
done
[[ ! -e $install_unix/bin/obsolete.txt ]] || fail "bin/obsolete.txt was not deleted"
[[ $(ls "$install_unix" | grep -i '^changelog\.txt$') == CHANGELOG.txt ]] ||
  fail "the changelog is not spelled CHANGELOG.txt: $(ls "$install_unix")"
[[ $(cat "$install_unix/assets/config.json") == '{"theme": "dark"}' ]] || fail "user data changed"
for folder in update_cache update_backup .update_work; do
  [[ ! -e $install_unix/assets/$folder ]] || fail "assets/$folder was left behind"
done
for _ in $(seq 1 100); do
  [[ -s $install_unix/relaunched.txt ]] && break
  sleep 0.1
done
grep -q 'Ostrelle 42 started' "$install_unix/relaunched.txt" 2>/dev/null ||
  fail "the new Ostrelle.exe was not started"
set_aside() { (cd "$install_unix" && ls -A | grep -i '^updater\.exe\.set-aside-' || true); }
[[ -n $(set_aside) ]] || fail "the running updater.exe was not set aside"
wine "$install_unix/updater.exe" --version >"$scratch/version.txt" 2>&1 ||
  fail "the new updater.exe does not start: $(cat "$scratch/version.txt")"
[[ -z $(set_aside) ]] || fail "the next start left $(set_aside)"
echo "windows e2e: passed; updater.exe updated 'C:\\Ostrelle 应用' and itself to release 42," \
  "relaunched it, and its next start removed the old updater"
