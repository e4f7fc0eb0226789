#!/usr/bin/env bash
# The large-file path of `make-delta diff`, with figures: time, CPU time, peak memory and patch
# size on generated 1 GiB and 4 GiB pairs (one changed in scattered places, one with an insertion
# that shifts the rest), beside the whole-file diff on the 1 GiB pairs; then, on the real pairs of
# the bench corpus, the large path forced on against the whole-file diff and Debian's bsdiff.
# Every patch is applied (with /usr/bin/bspatch where it can read the old file, see check) and
# compared with the new file before its row is printed.
#
# Usage: bench/make_delta_large.sh [--sizes "1 4"] [--no-whole] [DATA_DIR]
#   DATA_DIR   where the generated pairs are kept (default bench/.corpus/large; ~16 GiB for both
#              sizes); the real pairs are read from bench/.corpus/pairs (made by run.sh --prepare)
# Needs build/bench/measure_child and build/tools/make-delta (cmake --build build --target
# measure_child make-delta); Debian's bsdiff only where it fits (see below).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sizes="1 4"
whole=1
while (($#)); do
  case $1 in
  --sizes) sizes=$2; shift 2 ;;
  --no-whole) whole=0; shift ;;
  *) break ;;
  esac
done
data=${1:-$root/bench/.corpus/large}
pairs=${PAIRS_DIR:-$root/bench/.corpus/pairs}
make_delta=${MAKE_DELTA:-$root/build/tools/make-delta}
measure_child=${MEASURE_CHILD:-$root/build/bench/measure_child}
mkdir -p "$data"
scratch=$(mktemp -d "$data/run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Deterministic content shaped like a packed application: chunks of 1 MiB, most of them fresh
# bytes, some a copy of an earlier chunk, some one small tile repeated (long repeats).
generate_old() {  # GiB path
  python3 - "$1" "$2" <<'PY'
import random, sys
gib, path = int(sys.argv[1]), sys.argv[2]
chunk = 1 << 20
made = []
with open(path, "wb") as out:
    for i in range(gib * 1024):
        pick = random.Random(i * 7919 + 1)
        kind = pick.random()
        if kind < 0.15 and made:
            data = made[pick.randrange(len(made))]
        elif kind < 0.25:
            tile = pick.randbytes(pick.choice([512, 4096, 65536]))
            data = (tile * (chunk // len(tile) + 1))[:chunk]
        else:
            data = pick.randbytes(chunk)
        if len(made) < 64:
            made.append(data)
        out.write(data)
PY
}

# The same file with `count` stretches of 64 new bytes written over it at scattered places.
generate_scattered() {  # old new count
  cp "$1" "$2"
  python3 - "$2" "$3" <<'PY'
import os, random, sys
path, count = sys.argv[1], int(sys.argv[2])
size = os.path.getsize(path)
pick = random.Random(2024)
with open(path, "r+b") as out:
    for _ in range(count):
        out.seek(pick.randrange(size - 64))
        out.write(pick.randbytes(64))
PY
}

# The same file with 1 MiB and 17 bytes of new content inserted a third of the way in.
generate_inserted() {  # old new
  local size third
  size=$(stat -c %s "$1")
  third=$((size / 3))
  {
    head -c "$third" "$1"
    python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(17).randbytes((1 << 20) + 17))'
    tail -c "+$((third + 1))" "$1"
  } >"$2"
}

# Runs the command; prints "wall_s cpu_s peak_mib".
measure() {
  rm -f "$scratch/m"
  "$measure_child" "$scratch/m" "$@" >&2
  awk '{ printf "%.1f %.1f %.0f\n", $1, $3 + $4, $2 / 1024 }' "$scratch/m"
}

# Debian's bspatch reads the old file with one read() call, which returns at most 2 GiB less a
# page on Linux, and then fails ("Success"); from 2 GiB on, the updater's own applier
# (`make-delta patch`, the engine's apply_bsdiff) checks the patch instead.
check() {  # old new patch
  if (($(stat -c %s "$1") < (1 << 31) - 4096)); then
    /usr/bin/bspatch "$1" "$scratch/rebuilt" "$3"
  else
    "$make_delta" patch "$1" "$scratch/rebuilt" "$3"
  fi
  cmp -s "$scratch/rebuilt" "$2" || { echo "$3 does not rebuild $2" >&2; exit 1; }
  rm -f "$scratch/rebuilt"
}

row='%-26s %8s %-22s %13s %8s %8s %9s\n'
echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
  "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "$row" pair "MiB" path "patch bytes" "wall s" "cpu s" "peak MiB"
for gib in $sizes; do
  old=$data/old-${gib}g
  [[ -f $old.done ]] || { generate_old "$gib" "$old"; touch "$old.done"; }
  for kind in scattered inserted; do
    new=$data/new-${gib}g-$kind
    if [[ ! -f $new.done ]]; then
      if [[ $kind == scattered ]]; then generate_scattered "$old" "$new" $((gib * 1000)); else generate_inserted "$old" "$new"; fi
      touch "$new.done"
    fi
    mib=$(($(stat -c %s "$new") >> 20))
    read -r wall cpu peak < <(MAKE_DELTA_LARGE_FILE_THRESHOLD=0 measure "$make_delta" diff "$old" "$new" "$scratch/large.patch")
    check "$old" "$new" "$scratch/large.patch"
    printf "$row" "${gib} GiB $kind" "$mib" "large (block index)" "$(stat -c %s "$scratch/large.patch")" "$wall" "$cpu" "$peak"
    if ((whole && gib == 1)); then
      read -r wall cpu peak < <(MAKE_DELTA_LARGE_FILE_THRESHOLD=$((1 << 40)) measure "$make_delta" diff "$old" "$new" "$scratch/whole.patch")
      check "$old" "$new" "$scratch/whole.patch"
      printf "$row" "" "" "whole-file (suffix array)" "$(stat -c %s "$scratch/whole.patch")" "$wall" "$cpu" "$peak"
    fi
    # Debian's bsdiff holds 17 bytes per old byte (two 8-byte arrays and the files) and sorts for
    # hours at this size: it does not fit this machine.
    printf "$row" "" "" "Debian bsdiff" "skipped" "" "" "~$((gib * 17)) GiB"
  done
done

# The real pairs: the whole-file diff is the default below the threshold; the large path forced on.
printf '\n%-26s %8s %13s %13s %13s %9s %9s\n' "real pair" "MiB" "bsdiff" "default" "large forced" \
  "default" "large"
printf '%-26s %8s %13s %13s %13s %9s %9s\n' "" "" "bytes" "bytes" "bytes" "vs bsdiff" "vs default"
for dir in "$pairs"/*/; do
  [[ -f $dir/.complete && -s $dir/bsdiff.patch ]] || continue
  name=$(basename "$dir")
  "$make_delta" diff "$dir/old" "$dir/new" "$scratch/default.patch"
  MAKE_DELTA_LARGE_FILE_THRESHOLD=0 "$make_delta" diff "$dir/old" "$dir/new" "$scratch/large.patch"
  check "$dir/old" "$dir/new" "$scratch/default.patch"
  check "$dir/old" "$dir/new" "$scratch/large.patch"
  b=$(stat -c %s "$dir/bsdiff.patch") d=$(stat -c %s "$scratch/default.patch") l=$(stat -c %s "$scratch/large.patch")
  awk -v n="$name" -v m="$(($(stat -c %s "$dir/new") >> 20))" -v b="$b" -v d="$d" -v l="$l" 'BEGIN {
    printf "%-26s %8s %13d %13d %13d %+8.2f%% %+8.2f%%\n", n, m, b, d, l, (d - b) * 100 / b, (l - d) * 100 / d }'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
