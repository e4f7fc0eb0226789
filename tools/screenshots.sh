#!/usr/bin/env bash
# Runs the real updater on a virtual display and saves pictures of its window, as the user sees
# it, to docs/: window-running.png (waiting for the application to exit), window-finished.png
# (update applied, just before the window closes itself) and window-failed.png (refused package).
# Usage: tools/screenshots.sh [build folder]    (default: $UPDATER_BUILD_DIR or build)
set -euo pipefail
cd "$(dirname "$0")/.."
project=$PWD
build=${1:-${UPDATER_BUILD_DIR:-build}}
[[ $build = /* ]] || build=$project/$build
updater=$build/src/updater/updater
if [[ ! -x $updater ]]; then
  echo "screenshots: $updater not found; build the updater target first" >&2
  exit 1
fi

source scripts/lib/xvfb.sh
ensure_display

work=$(mktemp -d)
cleanup() {
  rm -rf "$work"
  if [[ -n ${XVFB_PID:-} ]]; then kill "$XVFB_PID" 2>/dev/null || true; fi
}
trap cleanup EXIT

# An installed application with one data file and a launcher that leaves a mark when started,
# plus a package for it with the given format tag.
make_installation() {
  local dir=$1 format=$2
  mkdir -p "$dir/data"
  printf 'old content\n' >"$dir/data/app.txt"
  printf '#!/bin/sh\ntouch "$(dirname "$0")/launched"\n' >"$dir/launch.sh"
  chmod +x "$dir/launch.sh"
  python3 - "$dir/update.zip" "$format" <<'PY'
import hashlib, json, sys, zipfile
out, format_tag = sys.argv[1], sys.argv[2]
content = b"new content\n"
manifest = {"format": format_tag, "baseVersionCode": 7, "launchPath": "launch.sh",
            "files": [{"path": "data/app.txt", "sha256": hashlib.sha256(content).hexdigest()}]}
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
    archive.writestr("manifest.json", json.dumps(manifest, ensure_ascii=False))
    archive.writestr("files/data/app.txt", content)
PY
}

# The id of the window that process $1 shows, once it is on screen.
window_of() {
  local pid=$1 id tries
  for tries in $(seq 1 200); do
    for id in $(xwininfo -root -children | awk '$1 ~ /^0x/ {print $1}'); do
      if xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -x "_NET_WM_PID(CARDINAL) = $pid" >/dev/null &&
        xwininfo -id "$id" | grep 'Map State: IsViewable' >/dev/null; then
        echo "$id"
        return 0
      fi
    done
    sleep 0.05
  done
  echo "screenshots: process $pid shows no window; top-level windows:" >&2
  xwininfo -root -children >&2
  return 1
}

wait_for_file() {
  local tries
  for tries in $(seq 1 400); do
    [[ -e $1 ]] && return 0
    sleep 0.05
  done
  echo "screenshots: $1 did not appear" >&2
  return 1
}

shoot() {
  import -window "$1" "$project/docs/$2"
  echo "saved docs/$2"
}

# Running, then finished: the updater waits for a "main application" that lives a few seconds,
# applies the package, and starts the launcher 700 ms later; the window stays 1.2 s after that.
make_installation "$work/ok" varnel-delta-v1
sleep 4 &
parent=$!
"$updater" --package "$work/ok/update.zip" --install-dir "$work/ok" --parent-pid "$parent" \
  --current-code 7 &
updater_pid=$!
window=$(window_of "$updater_pid")
sleep 1
shoot "$window" window-running.png
wait_for_file "$work/ok/launched"
shoot "$window" window-finished.png
wait "$updater_pid" || { echo "screenshots: the update did not succeed" >&2; exit 1; }

# Failed: a package of another format is refused; the window then waits for the user.
make_installation "$work/bad" another-format
"$updater" --package "$work/bad/update.zip" --install-dir "$work/bad" --current-code 7 &
updater_pid=$!
window=$(window_of "$updater_pid")
wait_for_file "$work/bad/assets/update_error.txt"
sleep 0.5
shoot "$window" window-failed.png
kill "$updater_pid"
wait "$updater_pid" 2>/dev/null || true
