# Sourced by the Windows end-to-end scripts. Two releases of a small Windows application (a
# console Ostrelle.exe that notes its release when started) and an installation of the first:
#   make_releases FOLDER          builds FOLDER/release-41 and FOLDER/release-42
#   install_release_41 FOLDER INSTALL PACKAGE MAKE_DELTA
#                                 copies release 41 to INSTALL, adds user data
#                                 (assets/config.json) and makes the package from 41 to 42 at
#                                 PACKAGE with make-delta
# Between the releases a file is patched, one replaced, one added in a new folder, one deleted,
# and one's letter case changes (Changelog.txt, CHANGELOG.txt).
make_releases() {
  local folder=$1 release
  local old=$folder/release-41 new=$folder/release-42
  mkdir -p "$old/bin" "$new/bin" "$new/plugins"
  for release in 41 42; do
    x86_64-w64-mingw32-g++-posix -O2 -static -DOSTRELLE_RELEASE="\"$release\"" \
      tests/windows_e2e/ostrelle.cpp -o "$folder/release-$release/Ostrelle.exe"
  done
  head -c 300000 /dev/urandom >"$old/bin/core.dll"
  { head -c 150000 "$old/bin/core.dll"; printf 'patched'; tail -c +150001 "$old/bin/core.dll"; } \
    >"$new/bin/core.dll"
  printf 'release 41\n' >"$old/readme.txt"
  printf 'release 42 — 新版本\n' >"$new/readme.txt"
  printf 'gone in 42\n' >"$old/bin/obsolete.txt"
  printf 'new in 42\n' >"$new/plugins/插件.txt"
  printf 'changes\n' >"$old/Changelog.txt"
  printf 'changes, spelled anew\n' >"$new/CHANGELOG.txt"
}

install_release_41() {
  local folder=$1 install=$2 package=$3 make_delta=$4
  rm -rf "$install"
  cp -a "$folder/release-41" "$install"
  mkdir -p "$install/assets" "$(dirname "$package")"
  printf '{"theme": "dark"}\n' >"$install/assets/config.json"
  "$make_delta" package --old "$folder/release-41" --new "$folder/release-42" --base-version 41 \
    --launch-path Ostrelle.exe --output "$package" >/dev/null
}
