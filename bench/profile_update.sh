#!/usr/bin/env bash
# Profiles apply_update on the generated installation with perf (sampling every thread, with
# DWARF call graphs) and prints the share of CPU time of each phase of the update (perf_phases.py).
#   bench/profile_update.sh
# Run bench/run.sh --prepare (or a full bench/run.sh) first: it builds the drivers and the corpus.
# Needs linux-perf, and a kernel that lets perf sample (root, or kernel.perf_event_paranoid <= 1).
set -euo pipefail
export LC_ALL=C.UTF-8

root=$(cd "$(dirname "$0")/.." && pwd)
build=${UPDATER_BENCH_BUILD_DIR:-$root/build-bench}
corpus=$root/bench/.corpus/install
driver=$build/bench/apply_update_driver
[[ -f $corpus/.complete && -x $driver ]] || {
  echo "profile_update.sh: run bench/run.sh --prepare first" >&2
  exit 1
}
command -v perf >/dev/null || {
  echo "profile_update.sh: needs perf (apt-get install linux-perf)" >&2
  exit 1
}

scratch=$(mktemp -d -p "$root/bench/.corpus")
trap 'rm -rf "$scratch"' EXIT
cp -a "$corpus/old" "$scratch/install"
sync
perf record -q -F 1999 --call-graph dwarf,32768 -o "$scratch/perf.data" -- \
  "$driver" "$corpus/package.zip" "$scratch/install" 100 >"$scratch/phases.txt"
echo "Driver's own split (seconds):"
grep -v '^launch ' "$scratch/phases.txt" | sed 's/^/  /'
echo
perf script -i "$scratch/perf.data" 2>/dev/null | python3 "$root/bench/perf_phases.py"
