#!/usr/bin/env bash
# make-delta.exe under Wine, as a publisher on Windows runs it: two release folders on drive C
# (names outside ASCII, a file deeper than 260 characters), a package made with Windows paths that
# holds the same members, byte for byte, as the one the Linux make-delta makes from the same
# folders (no file carries a Unix run bit), and that updater.exe applies to exactly the new
# release; a single patch made and applied with `diff` and `patch` on the deep files; a key pair
# made with `keygen`, the package signed with `sign` and checked with `verify`, and the same
# signature made and accepted by the Linux build.
# Usage: scripts/windows/make_delta.sh LINUX_BUILD WINDOWS_BUILD
set -euo pipefail
cd "$(dirname "$0")/../.."
linux_build=$1
windows_build=$2

make_delta_exe=$windows_build/tools/make-delta.exe
updater_exe=$windows_build/src/updater/updater.exe
make_delta=$linux_build/tools/make-delta
source scripts/lib/xvfb.sh
ensure_display
source scripts/windows/wine_env.sh
prepare_wine_prefix "$windows_build/wineprefix"

fail() {
  echo "windows make-delta: $*" >&2
  exit 1
}

# The releases and everything made from them lie in C:\发布 (Wine's drive C is a Linux folder).
publish_unix="$WINEPREFIX/drive_c/发布"
publish='C:\发布'
install_unix="$WINEPREFIX/drive_c/Ostrelle 发布"
install='C:\Ostrelle 发布'
scratch=$(mktemp -d /tmp/updater-windows-make-delta.XXXXXX)
trap 'rm -rf "$scratch" "$publish_unix" "$install_unix"' EXIT
rm -rf "$publish_unix" "$install_unix"
mkdir -p "$publish_unix"
source scripts/windows/releases.sh
make_releases "$publish_unix"
# A folder chain of 5 × 55 characters: its files lie past 290 characters from C:\.
deep_unix=""
deep=""
for letter in a b c d e; do
  name=$(printf "%055d" 0 | tr 0 "$letter")
  deep_unix+="$name/"
  deep+="$name\\"
done
for release in 41 42; do
  mkdir -p "$publish_unix/release-$release/$deep_unix"
done
head -c 200000 /dev/urandom >"$publish_unix/release-41/${deep_unix}深层.bin"
{ head -c 100000 "$publish_unix/release-41/${deep_unix}深层.bin"; printf 'changed deep down'
  tail -c +100001 "$publish_unix/release-41/${deep_unix}深层.bin"; } \
  >"$publish_unix/release-42/${deep_unix}深层.bin"
printf 'new deep down\n' >"$publish_unix/release-42/${deep_unix}新.txt"
find "$publish_unix" -type f -exec chmod 0644 {} +
deep_file="$publish\\release-42\\${deep}深层.bin"
(( ${#deep_file} > 260 )) || fail "the deep path is only ${#deep_file} characters"

# run_exe OUTPUT PROGRAM ARGUMENTS...: runs a Windows program with its output in the file OUTPUT
# (a pipe would stay open behind Wine's background processes); returns its exit status.
run_exe() {
  local output=$1 status=0
  shift
  wine "$@" >"$output" 2>&1 || status=$?
  return "$status"
}

echo "== make-delta.exe package with Windows paths =="
run_exe "$scratch/package.txt" "$make_delta_exe" package --old "$publish\\release-41" \
  --new "$publish\\release-42" --base-version 41 --launch-path Ostrelle.exe \
  --output "$publish\\update-42.zip" || fail "package failed: $(cat "$scratch/package.txt")"
grep -q 'verified: applied to a copy of the old release' "$scratch/package.txt" ||
  fail "no verification reported: $(cat "$scratch/package.txt")"
"$make_delta" package --old "$publish_unix/release-41" --new "$publish_unix/release-42" \
  --base-version 41 --launch-path Ostrelle.exe --output "$scratch/linux.zip" >/dev/null
python3 - "$publish_unix/update-42.zip" "$scratch/linux.zip" <<'PYTHON' || fail "the packages differ"
import sys, zipfile
windows, linux = (zipfile.ZipFile(name) for name in sys.argv[1:])
names = [info.filename for info in windows.infolist()]
if names != [info.filename for info in linux.infolist()]:
    sys.exit(f"members differ: {names} / {linux.namelist()}")
for name in names:
    if windows.read(name) != linux.read(name):
        sys.exit(f"{name} differs")
    if windows.getinfo(name).external_attr != linux.getinfo(name).external_attr:
        sys.exit(f"{name}: attributes differ")
print(f"windows make-delta: {len(names)} members, the same as the Linux build's")
PYTHON
cmp -s "$publish_unix/update-42.zip" "$scratch/linux.zip" ||
  fail "the package files differ outside their members"

echo "== the package applied by updater.exe =="
cp -a "$publish_unix/release-41" "$install_unix"
mkdir -p "$install_unix/assets/update_cache"
printf '{"theme": "dark"}\n' >"$install_unix/assets/config.json"
cp "$publish_unix/update-42.zip" "$install_unix/assets/update_cache/"
run_exe "$scratch/updater.txt" "$updater_exe" --package "$install\\assets\\update_cache\\update-42.zip" \
  --install-dir "$install" --parent-pid 0 --current-code 41 ||
  fail "updater.exe failed; record: $(cat "$install_unix/assets/update_error.txt" 2>/dev/null)"
listed=$(cd "$install_unix" && find . -path ./assets -prune -o -name relaunched.txt -prune -o \
  ! -type d -print | sort)
[[ $listed == "$(cd "$publish_unix/release-42" && find . ! -type d -print | sort)" ]] ||
  fail "the installed files are not those of release 42: $listed"
(cd "$publish_unix/release-42" && find . -type f -print0) | while IFS= read -r -d '' file; do
  cmp -s "$publish_unix/release-42/$file" "$install_unix/$file" || fail "$file differs"
done
[[ $(cat "$install_unix/assets/config.json") == '{"theme": "dark"}' ]] || fail "user data changed"

echo "== make-delta.exe diff and patch past 260 characters =="
run_exe "$scratch/diff.txt" "$make_delta_exe" diff "$publish\\release-41\\${deep}深层.bin" \
  "$deep_file" "$publish\\${deep%%\\*}.bsdiff" || fail "diff failed: $(cat "$scratch/diff.txt")"
run_exe "$scratch/patch.txt" "$make_delta_exe" patch "$publish\\release-41\\${deep}深层.bin" \
  "$publish\\release-41\\${deep}patched.bin" "$publish\\${deep%%\\*}.bsdiff" ||
  fail "patch failed: $(cat "$scratch/patch.txt")"
cmp -s "$publish_unix/release-41/${deep_unix}patched.bin" \
  "$publish_unix/release-42/${deep_unix}深层.bin" || fail "the patched file differs"
bspatch "$publish_unix/release-41/${deep_unix}深层.bin" "$scratch/bspatched.bin" \
  "$publish_unix/${deep_unix%%/*}.bsdiff" || fail "Debian's bspatch refused the patch"
cmp -s "$scratch/bspatched.bin" "$publish_unix/release-42/${deep_unix}深层.bin" ||
  fail "Debian's bspatch made another file"

echo "== make-delta.exe keygen, sign and verify =="
mkdir -p "$publish_unix/密钥"
run_exe "$scratch/keygen.txt" "$make_delta_exe" keygen --out "$publish\\密钥\\发布者" ||
  fail "keygen failed: $(cat "$scratch/keygen.txt")"
run_exe "$scratch/sign.txt" "$make_delta_exe" sign "$publish\\update-42.zip" \
  --key "$publish\\密钥\\发布者.key" || fail "sign failed: $(cat "$scratch/sign.txt")"
run_exe "$scratch/verify.txt" "$make_delta_exe" verify "$publish\\update-42.zip" \
  --pub "$publish\\密钥\\发布者.pub" || fail "verify failed: $(cat "$scratch/verify.txt")"
grep -q 'good signature' "$scratch/verify.txt" || fail "no good signature: $(cat "$scratch/verify.txt")"
# Ed25519 signs deterministically: the Linux build makes the same signature with the same key.
cp "$scratch/linux.zip" "$scratch/same.zip"
"$make_delta" sign "$scratch/same.zip" --key "$publish_unix/密钥/发布者.key" >/dev/null
cmp -s "$scratch/same.zip.sig" "$publish_unix/update-42.zip.sig" ||
  fail "the Linux build signs the same package differently"
# A package changed after signing is refused, with exit status 1.
printf 'x' >>"$publish_unix/update-42.zip"
status=0
run_exe "$scratch/refused.txt" "$make_delta_exe" verify "$publish\\update-42.zip" \
  --pub "$publish\\密钥\\发布者.pub" || status=$?
[[ $status -eq 1 ]] && grep -q 'BAD signature' "$scratch/refused.txt" ||
  fail "a changed package was not refused ($status): $(cat "$scratch/refused.txt")"
echo "windows make-delta: passed; make-delta.exe built, signed and checked a package on drive C" \
  "that updater.exe applied, the same as the Linux build's"
