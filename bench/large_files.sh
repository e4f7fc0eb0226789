#!/usr/bin/env bash
# Large files in bounded memory: the patch applier and the whole updater against Debian's bspatch,
# and prints Markdown tables of what it measured:
#   1. apply_bsdiff against bspatch on real pairs (bench/.corpus/pairs, made by bench/run.sh
#      --prepare: the 69 MB libmergedlo.so pair among them) and on a generated 1 GiB pair: wall
#      time (median of paired runs, alternating which goes first) and peak memory (the largest
#      resident set, /usr/bin/time);
#   2. inside a memory cgroup of UPDATER_BENCH_LIMIT_MIB (default 256) MiB: the applier alone
#      (bsdiff_apply_driver) and the whole updater (its window on Xvfb, built without keys)
#      patching a generated 1 GiB and 4 GiB file, byte-exact, relaunching the application; and
#      bspatch under the same limit. The peak anonymous memory is the cgroup's memory.stat rss,
#      sampled every 20 ms (page cache is charged to the group too, but the kernel reclaims it
#      under the limit; anonymous memory it cannot reclaim without swap).
#
# Usage: bench/large_files.sh [SIZE_GIB ...]   (default: 1 4; section 2 runs for each size)
# Needs root (cgroup v1 memory controller at /sys/fs/cgroup/memory), bspatch, Xvfb (or a display),
# python3. Environment: UPDATER_BENCH_SECTIONS (default "1 2"), UPDATER_BENCH_BUILD_DIR (default build-bench, Release),
# UPDATER_BENCH_UI_BUILD_DIR (default build-bench-ui), UPDATER_BENCH_RUNS (default 5 for the real
# pairs, at most 3 for generated ones), UPDATER_BENCH_LARGE_DIR (default bench/.corpus/large: the
# generated pairs, about 2.2 times their sizes each on disk).
set -euo pipefail
export LC_ALL=C.UTF-8

root=$(cd "$(dirname "$0")/.." && pwd)
build=${UPDATER_BENCH_BUILD_DIR:-$root/build-bench}
ui_build=${UPDATER_BENCH_UI_BUILD_DIR:-$root/build-bench-ui}
runs=${UPDATER_BENCH_RUNS:-5}
limit_mib=${UPDATER_BENCH_LIMIT_MIB:-256}
large=${UPDATER_BENCH_LARGE_DIR:-$root/bench/.corpus/large}
pairs=$root/bench/.corpus/pairs
sections=" ${UPDATER_BENCH_SECTIONS:-1 2} "
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(1 4)
for gib in "${sizes[@]}"; do
  [[ $gib =~ ^[1-9][0-9]*$ ]] || { echo "large_files.sh: sizes are whole GiB, at least 1" >&2; exit 2; }
done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/large-files.XXXXXX")
cgroup_root=/sys/fs/cgroup/memory
display_pid=""
cleanup() {
  [[ -z $display_pid ]] || kill "$display_pid" 2>/dev/null || true
  rmdir "$cgroup_root"/updater-bench-* 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

note() { echo "large_files.sh: $*" >&2; }
fail() {
  note "$*"
  exit 1
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

command -v bspatch >/dev/null || fail "needs bspatch (Debian's bsdiff package)"
for tool in cmake python3 /usr/bin/time cmp; do command -v "$tool" >/dev/null || fail "needs $tool"; done
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_UI=OFF >"$scratch/cmake.log" 2>&1 ||
    fail "cannot configure $build (see $scratch/cmake.log)"
fi
cmake --build "$build" -j2 --target bsdiff_apply_driver >"$scratch/build.log" 2>&1 ||
  fail "bsdiff_apply_driver did not build"
driver=$build/bench/bsdiff_apply_driver

# ---- generated pairs ----------------------------------------------------------------------------
make_pair() {
  local gib=$1 dir=$large/${1}g
  if [[ ! -f $dir/.complete ]]; then
    note "making the ${gib} GiB pair in $dir"
    python3 "$root/bench/make_large_pair.py" $((gib * 1024)) "$dir" $((gib * 2000)) >&2
    touch "$dir/.complete"
  fi
  # The patch is checked with bspatch itself, outside any limit, where the machine has the memory
  # it needs (both files whole, about 2.1 times the size).
  if [[ ! -f $dir/.checked ]]; then
    local available
    available=$(awk '/MemAvailable/ { print $2 }' /proc/meminfo)  # KiB
    if ((available > gib * 1024 * 1024 * 25 / 10)); then
      bspatch "$dir/old" "$scratch/bspatch.out" "$dir/bsdiff.patch"
      cmp -s "$scratch/bspatch.out" "$dir/new" || fail "bspatch does not make $dir/new from its patch"
      rm -f "$scratch/bspatch.out"
      echo "bspatch" >"$dir/.checked"
    else
      note "too little memory to check the ${gib} GiB patch with bspatch; the applier's output is compared with the generated new file"
    fi
  fi
}

# ---- section 1: time and peak memory, paired with bspatch ---------------------------------------
# Runs `name` (driver or bspatch) on a pair; appends wall seconds and peak KiB to results.
timed_apply() {
  local tool=$1 dir=$2 tag=$3 out=$scratch/out.bin
  rm -f "$out"
  sync
  if [[ $tool == driver ]]; then
    /usr/bin/time -f "%e %M" -o "$scratch/time" "$driver" "$dir/old" "$dir/bsdiff.patch" "$out" >/dev/null
  else
    /usr/bin/time -f "%e %M" -o "$scratch/time" bspatch "$dir/old" "$out" "$dir/bsdiff.patch"
  fi
  cmp -s "$out" "$dir/new" || fail "$tool made a wrong file for $dir"
  read -r seconds kib <"$scratch/time"
  echo "$seconds" >>"$scratch/$tag.$tool.time"
  echo "$kib" >>"$scratch/$tag.$tool.kib"
  rm -f "$out"
}

section_1_row() {
  local label=$1 dir=$2 count=$3 tag
  tag=$(basename "$dir")
  cat "$dir/old" "$dir/bsdiff.patch" >/dev/null  # both in the page cache, for both tools
  for ((run = 1; run <= count; run++)); do
    if ((run % 2)); then
      timed_apply driver "$dir" "$tag"
      timed_apply bspatch "$dir" "$tag"
    else
      timed_apply bspatch "$dir" "$tag"
      timed_apply driver "$dir" "$tag"
    fi
  done
  local ours theirs our_kib their_kib
  ours=$(median <"$scratch/$tag.driver.time")
  theirs=$(median <"$scratch/$tag.bspatch.time")
  our_kib=$(sort -n "$scratch/$tag.driver.kib" | tail -1)
  their_kib=$(sort -n "$scratch/$tag.bspatch.kib" | tail -1)
  awk -v l="$label" -v o="$ours" -v t="$theirs" -v ok="$our_kib" -v tk="$their_kib" -v n="$count" \
    'BEGIN { printf "| %s | %d | %.3f | %.3f | %.2f× | %.0f | %.0f |\n", l, n, o, t, o / t, ok / 1024, tk / 1024 }'
}

# ---- section 2: inside a memory cgroup ----------------------------------------------------------
# Runs a command inside a fresh memory cgroup of limit_mib MiB (swappiness 0), sampling the
# group's anonymous memory every 20 ms. Prints "exit_status peak_rss_bytes oom_kills seconds".
in_cgroup() {
  local name=updater-bench-$$-$RANDOM group
  group=$cgroup_root/$name
  mkdir "$group"
  echo $((limit_mib * 1024 * 1024)) >"$group/memory.limit_in_bytes"
  echo 0 >"$group/memory.swappiness"
  local start status=0 peak=0 rss
  start=$(date +%s.%N)
  sh -c 'echo $$ >"$1/cgroup.procs"; shift; exec "$@"' sh "$group" "$@" >"$scratch/cgroup.out" 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    rss=$(awk '$1 == "total_rss" { print $2 }' "$group/memory.stat")
    ((rss > peak)) && peak=$rss
    sleep 0.02
  done
  wait "$pid" || status=$?
  local seconds kills
  seconds=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
  kills=$(awk '$1 == "oom_kill" { print $2 }' "$group/memory.oom_control")
  rmdir "$group"
  echo "$status $peak ${kills:-0} $seconds"
}

start_display() {
  [[ -n ${DISPLAY:-} ]] && return 0
  command -v Xvfb >/dev/null || return 1
  Xvfb :94 -screen 0 1280x800x24 >/dev/null 2>&1 &
  display_pid=$!
  export DISPLAY=:94
  sleep 1
}

# A package that patches big.bin from `dir`'s old to its new file, and an installation holding the
# old file and an "application" that notes when it is relaunched.
make_package() {
  local dir=$1 app=$2
  mkdir -p "$app"
  if [[ ! -f $dir/old.sha256 ]]; then sha256sum "$dir/old" | cut -d' ' -f1 >"$dir/old.sha256"; fi
  if [[ ! -f $dir/new.sha256 ]]; then sha256sum "$dir/new" | cut -d' ' -f1 >"$dir/new.sha256"; fi
  python3 - "$app/package.zip" "$dir/bsdiff.patch" "$(cat "$dir/old.sha256")" "$(cat "$dir/new.sha256")" <<'PY'
import json, sys, zipfile
package, patch, base_sha, new_sha = sys.argv[1:5]
manifest = {"format": "varnel-delta-v1", "baseVersionCode": -1,
            "files": [{"path": "big.bin", "mode": "bsdiff", "basePath": "big.bin",
                       "payload": "patches/big.bin.bsdiff", "baseSha256": base_sha,
                       "sha256": new_sha}]}
with zipfile.ZipFile(package, "w") as archive:
    archive.writestr("manifest.json", json.dumps(manifest))
    archive.write(patch, "patches/big.bin.bsdiff", compress_type=zipfile.ZIP_STORED)
PY
}

install_old() {
  local dir=$1 app=$2
  rm -rf "$app/install"
  mkdir -p "$app/install"
  cp "$dir/old" "$app/install/big.bin"
  printf '#!/bin/sh\ndate +%%s.%%N >"$(dirname "$0")/started"\n' >"$app/install/Ostrelle.exe"
  chmod +x "$app/install/Ostrelle.exe"
}

section_2_rows() {
  local gib=$1 dir=$large/${1}g out=$scratch/out.bin result status peak kills seconds exact
  # The applier alone.
  rm -f "$out"
  sync
  echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true
  read -r status peak kills seconds < <(in_cgroup "$driver" "$dir/old" "$dir/bsdiff.patch" "$out")
  exact=no
  [[ $status == 0 ]] && cmp -s "$out" "$dir/new" && exact=yes
  rm -f "$out"
  printf '| %s GiB | apply_bsdiff alone (bsdiff_apply_driver) | %s | %s | %.1f | %s | %s |\n' \
    "$gib" "$status" "$exact" "$(awk -v p="$peak" 'BEGIN { print p / 1048576 }')" "$kills" "$seconds"
  # bspatch under the same limit.
  read -r status peak kills seconds < <(in_cgroup bspatch "$dir/old" "$out" "$dir/bsdiff.patch")
  exact=no
  [[ $status == 0 ]] && cmp -s "$out" "$dir/new" && exact=yes
  rm -f "$out"
  printf '| %s GiB | bspatch | %s | %s | %.1f | %s | %s |\n' \
    "$gib" "$status" "$exact" "$(awk -v p="$peak" 'BEGIN { print p / 1048576 }')" "$kills" "$seconds"
  # The whole updater, window included.
  if [[ -n ${updater:-} ]]; then
    local app=$scratch/app
    make_package "$dir" "$app"
    install_old "$dir" "$app"
    sync
    read -r status peak kills seconds < <(in_cgroup "$updater" --package "$app/package.zip" \
      --install-dir "$app/install" --parent-pid 0 --current-code 1)
    exact=no
    [[ $status == 0 ]] && cmp -s "$app/install/big.bin" "$dir/new" && [[ -f $app/install/started ]] && exact=yes
    printf '| %s GiB | updater (window on %s), relaunched | %s | %s | %.1f | %s | %s |\n' \
      "$gib" "$DISPLAY" "$status" "$exact" "$(awk -v p="$peak" 'BEGIN { print p / 1048576 }')" "$kills" "$seconds"
    rm -rf "$app"
  fi
}

# ---- the run ------------------------------------------------------------------------------------
for gib in "${sizes[@]}"; do make_pair "$gib"; done

echo "# Large files in bounded memory"
echo
echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'); machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo); load average before: $(load)"
echo
if [[ $sections == *" 1 "* ]]; then
echo "## 1. apply_bsdiff against bspatch (paired runs; wall time median; peak resident set)"
echo
echo "| pair | runs | apply_bsdiff s | bspatch s | ratio | apply_bsdiff peak MiB | bspatch peak MiB |"
echo "|---|---|---|---|---|---|---|"
if [[ -f $pairs/libreoffice-core/.complete ]]; then
  section_1_row "libmergedlo.so (69 MB)" "$pairs/libreoffice-core" "$runs"
else
  note "no libmergedlo.so pair in $pairs (bench/run.sh --prepare makes it); its row is skipped"
fi
for gib in "${sizes[@]}"; do
  if [[ $gib == 1 ]]; then section_1_row "generated 1 GiB" "$large/1g" $((runs < 3 ? runs : 3)); fi
done
echo
echo "- load average after section 1: $(load)"
echo
fi
[[ $sections == *" 2 "* ]] || exit 0

[[ -d $cgroup_root ]] && [[ -w $cgroup_root ]] || fail "no writable memory cgroup at $cgroup_root: section 2 needs root"
updater=""
if cmake -S "$root" -B "$ui_build" -DCMAKE_BUILD_TYPE=Release >"$scratch/cmake-ui.log" 2>&1 &&
  cmake --build "$ui_build" -j2 --target updater >>"$scratch/build.log" 2>&1 && start_display; then
  updater=$ui_build/src/updater/updater
else
  note "the updater with its window did not build or has no display; its rows are skipped"
fi
echo "## 2. Inside a ${limit_mib} MiB memory cgroup (swappiness 0)"
echo
echo "| file | program | exit | byte-exact | peak anonymous MiB | OOM kills | seconds |"
echo "|---|---|---|---|---|---|---|"
for gib in "${sizes[@]}"; do section_2_rows "$gib"; done
echo
echo "- load average after section 2: $(load)"
