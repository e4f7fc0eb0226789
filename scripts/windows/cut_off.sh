#!/usr/bin/env bash
# updater.exe cut off midway under Wine, then started again: a journal left by a killed run is
# undone by the next start, both by `updater.exe --recover` and by the next update, which then
# installs the release it was asked for.
# The installed readme.txt is held open without FILE_SHARE_DELETE (tests/win_helpers/file_holder),
# so the run stops at it, retrying, after it has journalled its changes and replaced the files
# before it; it is then killed (SIGKILL of its Wine process, as abrupt as TerminateProcess or a
# power cut is for the files). The install folder, with its journal and backups, is copied once:
# one copy is recovered with --recover and must be release 41 exactly, the other is updated again
# with the same package and must be release 42 exactly; user data stays as it was in both.
# Usage: scripts/windows/cut_off.sh LINUX_BUILD WINDOWS_BUILD
set -euo pipefail
cd "$(dirname "$0")/../.."
linux_build=$1
windows_build=$2

updater_exe=$windows_build/src/updater/updater.exe
file_holder=$windows_build/tests/file_holder.exe
make_delta=$linux_build/tools/make-delta
source scripts/lib/xvfb.sh
ensure_display
source scripts/windows/wine_env.sh
prepare_wine_prefix "$windows_build/wineprefix"

fail() {
  echo "windows cut-off: $*" >&2
  exit 1
}

scratch=$(mktemp -d /tmp/updater-windows-cut-off.XXXXXX)
holder_pid=""
trap '[[ -z $holder_pid ]] || kill -9 "$holder_pid" 2>/dev/null; rm -rf "$scratch"' EXIT
source scripts/windows/releases.sh
make_releases "$scratch"
install_unix="$WINEPREFIX/drive_c/Ostrelle 中断"
copy_unix="$WINEPREFIX/drive_c/Ostrelle 中断 副本"
install_release_41 "$scratch" "$install_unix" "$install_unix/assets/update_cache/update-42.zip" \
  "$make_delta"
rm -rf "$copy_unix"
journal=assets/update_journal.json

# The files of a release as installed, every one byte for byte, nothing more and nothing less (the
# updater's own assets and the relaunched application's note aside). Folders are not compared: a
# folder that the cut-off run created stays, empty, as after the rollback of a failed run.
same_release() {  # release folder, install folder
  local listed
  listed=$(cd "$2" && find . -path ./assets -prune -o -name relaunched.txt -prune -o ! -type d \
    -print | sort)
  [[ $listed == "$(cd "$1" && find . ! -type d -print | sort)" ]] || return 1
  (cd "$1" && find . -type f -print0) | while IFS= read -r -d '' file; do
    cmp -s "$1/$file" "$2/$file" || exit 1
  done
}
user_data_kept() {
  [[ $(cat "$1/assets/config.json") == '{"theme": "dark"}' ]]
}

echo "== updater.exe killed while it waits for a held file =="
wine "$file_holder" 'C:\Ostrelle 中断\readme.txt' 120000 &
holder_pid=$!
for _ in $(seq 1 300); do
  [[ -e $install_unix/readme.txt.held ]] && break
  sleep 0.1
done
[[ -e $install_unix/readme.txt.held ]] || fail "file_holder did not take readme.txt"

wine "$updater_exe" --package 'C:\Ostrelle 中断\assets\update_cache\update-42.zip' \
  --install-dir 'C:\Ostrelle 中断' --parent-pid 0 --current-code 41 &
updater_pid=$!
# The files before readme.txt in the package's order are replaced before it; the new folder's
# file is the last of them.
for _ in $(seq 1 600); do
  [[ -e $install_unix/$journal && -e $install_unix/plugins/插件.txt ]] && break
  kill -0 "$updater_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -e $install_unix/$journal && -e $install_unix/plugins/插件.txt ]] ||
  fail "the run did not reach readme.txt; record: $(cat "$install_unix/assets/update_error.txt" 2>/dev/null)"
sleep 0.5  # well into the retries on readme.txt
kill -9 "$updater_pid"
wait "$updater_pid" 2>/dev/null && fail "updater.exe was not killed"
kill -9 "$holder_pid"
wait "$holder_pid" 2>/dev/null || true
holder_pid=""
rm -f "$install_unix/readme.txt.held"

# What the kill left: neither release, and the journal that can undo it.
[[ -e $install_unix/$journal ]] || fail "no journal after the kill"
cmp -s "$scratch/release-42/bin/core.dll" "$install_unix/bin/core.dll" ||
  fail "bin/core.dll was not replaced before the kill"
cmp -s "$scratch/release-41/readme.txt" "$install_unix/readme.txt" ||
  fail "readme.txt changed while it was held"
echo "windows cut-off: killed with bin/core.dll of release 42 and readme.txt of release 41"
cp -a "$install_unix" "$copy_unix"

# run_to_release WHAT RELEASE INSTALL PROGRAM ARGUMENTS...: runs the program under Wine, which must
# end with 0 and leave INSTALL as that release exactly, without the journal, user data untouched.
run_to_release() {
  local what=$1 release=$2 install=$3 status=0
  shift 3
  wine "$@" || status=$?
  [[ $status -eq 0 ]] ||
    fail "$what ended with $status; record: $(cat "$install/assets/update_error.txt" 2>/dev/null)"
  same_release "$scratch/release-$release" "$install" ||
    fail "$what did not give release $release exactly"
  [[ ! -e $install/$journal ]] || fail "$what left the journal"
  user_data_kept "$install" || fail "user data changed by $what"
}

echo "== updater.exe --recover on a copy of what the kill left =="
run_to_release "--recover" 41 "$copy_unix" \
  "$updater_exe" --recover --install-dir 'C:\Ostrelle 中断 副本'

echo "== updater.exe started again with the same package =="
run_to_release "the next start" 42 "$install_unix" \
  "$updater_exe" --package 'C:\Ostrelle 中断\assets\update_cache\update-42.zip' \
  --install-dir 'C:\Ostrelle 中断' --parent-pid 0 --current-code 41
grep -q '^recovery' "$install_unix/assets/update_log.txt" ||
  fail "the log does not tell of the recovery: $(cat "$install_unix/assets/update_log.txt")"
rm -rf "$install_unix" "$copy_unix"
echo "windows cut-off: passed; the journal of a killed updater.exe was undone by --recover and by the next update"
