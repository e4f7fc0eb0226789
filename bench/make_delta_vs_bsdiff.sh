#!/usr/bin/env bash
# Compares `make-delta diff` with Debian's /usr/bin/bsdiff on real shared objects: for each case it
# downloads two versions of the same Debian package, extracts them and prints, side by side, the
# patch size, the median wall time, the median CPU time (user + system, all threads) and the peak
# memory (maximum resident set) of several runs; medians, because a single reading of the peak can
# be wildly off on a busy machine.
# Both tools' patches are checked with /usr/bin/bspatch before any figure is printed.
#
# Usage: bench/make_delta_vs_bsdiff.sh [MAKE_DELTA] [RUNS]
#   MAKE_DELTA  the make-delta program (default: build-delta/tools/make-delta)
#   RUNS        runs per tool and file (default: 3)
# Needs the Debian archive (apt-get download), /usr/bin/time, bsdiff and dpkg-deb.
set -euo pipefail
cd "$(dirname "$0")/.."

make_delta=$(realpath "${1:-build-delta/tools/make-delta}")
runs=${2:-3}

# package, then the name of the shared object inside it (the real file, not the link).
cases=(
  "libssl3 libcrypto.so.3"
  "libgs10 libgs.so.10*"
  "libjavascriptcoregtk-4.0-18 libjavascriptcoregtk-4.0.so.18*"
)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The two newest distinct versions that the archive offers, newest first.
two_versions() {
  apt-cache madison "$1" | awk -F'|' '{ gsub(/ /, "", $2); print $2 }' |
    sort -u | sort -r -V | head -2
}

fetch() {  # package version folder
  mkdir -p "$3/deb" "$3/root"
  (cd "$3/deb" && apt-get download -qq "$1=$2" >/dev/null 2>&1)
  dpkg-deb -x "$3"/deb/*.deb "$3/root"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Runs the command `runs` times; prints "median_wall_s median_cpu_s median_peak_kib".
measure() {
  local walls=() cpus=() peaks=() i wall user system peak
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f '%e %U %S %M' -o "$scratch/time" "$@"
    read -r wall user system peak <"$scratch/time"
    walls+=("$wall")
    cpus+=("$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')")
    peaks+=("$peak")
  done
  echo "$(printf '%s\n' "${walls[@]}" | median) $(printf '%s\n' "${cpus[@]}" | median)" \
    "$(printf '%s\n' "${peaks[@]}" | median)"
}

row='%-38s %-22s %8s %-10s %11s %7s %7s %8s\n'
printf "$row" file versions "MiB" tool "patch bytes" "wall s" "cpu s" "peak MiB"
for entry in "${cases[@]}"; do
  read -r package object <<<"$entry"
  mapfile -t versions < <(two_versions "$package")
  if ((${#versions[@]} < 2)); then
    echo "skipping $package: the archive offers only one version" >&2
    continue
  fi
  new_version=${versions[0]}
  old_version=${versions[1]}
  work="$scratch/$package"
  fetch "$package" "$old_version" "$work/old"
  fetch "$package" "$new_version" "$work/new"
  # shellcheck disable=SC2086  # the object name may hold a wildcard
  old_file=$(find "$work/old/root" -type f -name $object | head -1)
  # shellcheck disable=SC2086
  new_file=$(find "$work/new/root" -type f -name $object | head -1)
  if [[ -z "$old_file" || -z "$new_file" ]]; then
    echo "skipping $package: no file named $object in it" >&2
    continue
  fi

  read -r bsdiff_s bsdiff_cpu bsdiff_kib < \
    <(measure /usr/bin/bsdiff "$old_file" "$new_file" "$work/bsdiff.patch")
  read -r ours_s ours_cpu ours_kib < \
    <(measure "$make_delta" diff "$old_file" "$new_file" "$work/ours.patch")
  for patch in bsdiff ours; do
    /usr/bin/bspatch "$old_file" "$work/$patch.out" "$work/$patch.patch"
    cmp -s "$work/$patch.out" "$new_file" || { echo "$patch patch does not rebuild $new_file" >&2; exit 1; }
  done

  size_mib=$(awk -v b="$(stat -c %s "$new_file")" 'BEGIN { printf "%.1f", b / 1048576 }')
  bsdiff_bytes=$(stat -c %s "$work/bsdiff.patch")
  ours_bytes=$(stat -c %s "$work/ours.patch")
  label="$(basename "$new_file")"
  mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
  printf "$row" "$label" "$old_version" "$size_mib" bsdiff "$bsdiff_bytes" "$bsdiff_s" \
    "$bsdiff_cpu" "$(mib "$bsdiff_kib")"
  printf "$row" "" "-> $new_version" "" make-delta "$ours_bytes" "$ours_s" "$ours_cpu" \
    "$(mib "$ours_kib")"
  awk -v a="$bsdiff_s" -v b="$ours_s" -v ca="$bsdiff_cpu" -v cb="$ours_cpu" -v pa="$bsdiff_bytes" \
    -v pb="$ours_bytes" -v ma="$bsdiff_kib" -v mb="$ours_kib" 'BEGIN {
      printf "%-38s wall %.1fx faster, cpu %.1fx less, patch %+.2f%%, peak memory %.2fx of bsdiff\n",
        "", (b > 0 ? a / b : 0), (cb > 0 ? ca / cb : 0), (pb - pa) * 100 / pa, mb / ma }'
done
