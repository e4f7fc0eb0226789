#!/usr/bin/env bash
# The work of one update done with the standard tools, for timing against the updater's
# transaction on the same package:
#   standard_update.sh PACKAGE INSTALL_DIR LISTS_DIR
# LISTS_DIR is the lists/ folder that make_install_corpus.py writes beside the package. The steps
# are those of the transaction, in its order: extract the package into a work folder, check the
# digests of the base files, apply every patch, check the digests of every new file, copy each
# replaced or deleted file to a backup folder, move each new file over the installed one, delete
# what the package deletes, and remove the work folder. Where a tool takes many files in one call
# (sha256sum, cp, rm, mkdir) it gets them all at once; bspatch and mv take one file per call.
set -euo pipefail

package=$(realpath "$1")
install=$(realpath "$2")
lists=$(realpath "$3")
work=$install/assets/.update_work/standard
backup=$install/assets/update_backup/standard

parent_folders() {  # every distinct parent folder of the paths on standard input, under $1
  local prefix=$1 path
  declare -A seen=()
  while IFS= read -r path; do
    [[ "$path" == */* ]] && seen["$prefix/${path%/*}"]=1
  done
  ((${#seen[@]} == 0)) || printf '%s\0' "${!seen[@]}"
}

mkdir -p "$work" "$backup"
bsdtar -xf "$package" -C "$work"
(cd "$install" && sha256sum --check --quiet --strict "$lists/base.sha256")

cut -f3 "$lists/bspatch.tsv" | parent_folders "$work" | xargs -0 -r mkdir -p
while IFS=$'\t' read -r base patch staged; do
  bspatch "$install/$base" "$work/$staged" "$work/$patch"
done <"$lists/bspatch.tsv"
(cd "$work" && sha256sum --check --quiet --strict "$lists/new.sha256")

(cd "$install" && xargs -d '\n' -r -a "$lists/backup.txt" cp -p --parents -t "$backup" --)
parent_folders "$install" <"$lists/targets.txt" | xargs -0 -r mkdir -p
while IFS=$'\t' read -r path patch staged; do
  mv -f "$work/$staged" "$install/$path"
done <"$lists/bspatch.tsv"
while IFS=$'\t' read -r path payload; do
  mv -f "$work/$payload" "$install/$path"
done <"$lists/replace.tsv"
(cd "$install" && xargs -d '\n' -r -a "$lists/delete.txt" rm -f --)

rm -rf "$work"
rmdir "$install/assets/.update_work" 2>/dev/null || true
