#!/usr/bin/env bash
# Benchmark runner: times the updater's engine against the standard tools, side by side in one run,
# and prints Markdown tables of medians with their spread (min–max):
#   1. apply_bsdiff against Debian's bspatch on real shared objects (two versions of the same
#      Debian package; patches made by Debian's bsdiff), wall time and peak memory;
#   2. sha256_file against openssl dgst -sha256 (and sha256sum) on a 1 GiB file in the page cache;
#   3. apply_update on a generated installation (about 2,000 files, 300 MB) against the same work
#      done by the standard tools (standard_update.sh), and against its parts measured alone;
#   4. Google Benchmark micro-benchmarks of the per-file costs;
#   5. the real updater's start, window included (full runs only; needs strace, and a display or
#      Xvfb; the updater is built with its window in UPDATER_BENCH_UI_BUILD_DIR, default
#      build-bench-ui).
#
# Usage: bench/run.sh [--smoke | --prepare]
#   --smoke    everything on tiny generated inputs (no download), in well under a minute; exits
#              non-zero when any driver or tool fails or gives a wrong result.
#   --prepare  builds the drivers and the full corpus (downloads, patches, installation) and
#              measures nothing, so that the measuring run can be started when the machine is idle.
# Environment: UPDATER_BENCH_BUILD_DIR (default build-bench, configured as a Release build when it
# does not exist yet; an existing one is used as it is), UPDATER_BENCH_RUNS (default 5),
# UPDATER_BENCH_SECTIONS (default "1 2 3 4 5", with --smoke "1 2 3 4": which sections to run),
# UPDATER_BENCH_BASELINE (a commit: section 3 also times apply_update as built from that commit,
# interleaved with this one and first in every other run, so that the cost of a change is
# measured side by side in one run).
# The full corpus is cached in bench/.corpus (git-ignored): downloads, Debian's bsdiff patches and
# the generated installation are made once.
set -euo pipefail
export LC_ALL=C.UTF-8

root=$(cd "$(dirname "$0")/.." && pwd)
mode=full
case "${1:-}" in
  "") ;;
  --smoke) mode=smoke ;;
  --prepare) mode=prepare ;;
  *)
    echo "usage: bench/run.sh [--smoke | --prepare]" >&2
    exit 2
    ;;
esac
runs=${UPDATER_BENCH_RUNS:-5}
build=${UPDATER_BENCH_BUILD_DIR:-$root/build-bench}

if [[ $mode == smoke ]]; then
  corpus=$(mktemp -d)
  scratch=$corpus/scratch
  trap 'rm -rf "$corpus"' EXIT
else
  corpus=$root/bench/.corpus
  scratch=$corpus/scratch
  rm -rf "$scratch"
  trap 'rm -rf "$scratch"' EXIT
fi
mkdir -p "$corpus" "$scratch/results"
results=$scratch/results

note() { echo "run.sh: $*" >&2; }
fail() {
  note "$*"
  exit 1
}

for tool in bsdiff bspatch bsdtar openssl sha256sum cmp python3; do
  command -v "$tool" >/dev/null || fail "needs $tool (bash scripts/setup installs it)"
done

# ---------------------------------------------------------------------------------------------
# Build the drivers (Release, in our own build folder).

note "building the drivers in $build"
# A build folder that already exists (CI's own, say) is used as it is configured.
if [[ ! -f $build/CMakeCache.txt ]]; then
  # -g changes no generated code; it lets bench/profile_update.sh name inlined functions.
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
    -DUPDATER_BUILD_UI=OFF >"$scratch/cmake.log" 2>&1 ||
    { cat "$scratch/cmake.log" >&2; fail "cmake configure failed"; }
fi
cmake --build "$build" -j2 --target measure_child bsdiff_apply_driver sha256_file_driver \
  apply_update_driver engine_parts_driver >"$scratch/build.log" 2>&1 ||
  { tail -40 "$scratch/build.log" >&2; fail "building the drivers failed"; }
drivers=$build/bench
measure_child=$drivers/measure_child
micro_bench=""
if cmake --build "$build" -j2 --target engine_micro_bench >>"$scratch/build.log" 2>&1; then
  micro_bench=$drivers/engine_micro_bench
else
  note "engine_micro_bench did not build (is libbenchmark-dev installed?); section 4 is skipped"
fi
baseline_driver=""
if [[ -n ${UPDATER_BENCH_BASELINE:-} ]]; then
  baseline=$(git -C "$root" rev-parse --short "$UPDATER_BENCH_BASELINE")
  note "building apply_update_driver of $baseline in $build-baseline"
  rm -rf "$build-baseline-src"
  mkdir -p "$build-baseline-src"
  git -C "$root" archive "$baseline" | tar -x -C "$build-baseline-src"
  cmake -S "$build-baseline-src" -B "$build-baseline" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS=-g -DUPDATER_BUILD_UI=OFF >>"$scratch/build.log" 2>&1 &&
    cmake --build "$build-baseline" -j2 --target apply_update_driver >>"$scratch/build.log" 2>&1 ||
    { tail -40 "$scratch/build.log" >&2; fail "building the baseline driver failed"; }
  baseline_driver=$build-baseline/bench/apply_update_driver
fi
# Changed binaries get their patches from make-delta when it builds, otherwise from Debian's bsdiff
# (far slower on large files; the corpus is cached either way).
differ=(bsdiff)
if cmake --build "$build" -j2 --target make-delta >>"$scratch/build.log" 2>&1; then
  differ=("$build/tools/make-delta" diff)
fi

# ---------------------------------------------------------------------------------------------
# Measuring and summarising.

# measure LABEL COMMAND...: runs the command once and appends "wall peak_kib user sys" to
# $results/LABEL; its standard output is kept in $scratch/last.out. A failure ends the runner.
measure() {
  local label=$1
  shift
  if ! "$measure_child" "$results/$label" "$@" >"$scratch/last.out" 2>"$scratch/last.err"; then
    cat "$scratch/last.err" >&2
    fail "$label failed: $*"
  fi
}

# stats LABEL COLUMN [SCALE]: "median min max" of one column of $results/LABEL, times SCALE.
stats() {
  local scale=${3:-1}
  awk -v c="$2" '{ print $c }' "$results/$1" | sort -g |
    awk -v s="$scale" '{ v[NR] = $1 * s }
      END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "%.4g %.4g %.4g\n", m, v[1], v[NR] }'
}

median_of() { stats "$@" | cut -d' ' -f1; }

# cell LABEL COLUMN [SCALE]: "median (min–max)" for a table cell.
cell() {
  local median low high
  read -r median low high < <(stats "$@")
  printf '%s (%s–%s)' "$median" "$low" "$high"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

quiet_sync() { sync; }

load() { cut -d' ' -f1-3 /proc/loadavg; }

# What decides the price of memory that a process touches for the first time: whether transparent
# huge pages are given to buffers that ask for them, and whether this is a virtual machine whose
# balloon device hands freed memory back to the host (free page reporting, feature bit 5), so that
# memory freed by one run costs the next run a fault in the host as well when it is touched again.
memory_state() {
  local thp="unknown" reporting="no balloon device" features
  [[ -r /sys/kernel/mm/transparent_hugepage/enabled ]] &&
    thp=$(grep -o '\[[a-z]*\]' /sys/kernel/mm/transparent_hugepage/enabled | tr -d '[]')
  for device in /sys/bus/virtio/devices/*; do
    [[ $(basename "$(readlink "$device/driver" 2>/dev/null)") == virtio_balloon ]] || continue
    features=$(cat "$device/features")
    reporting="free page reporting to the host $([[ ${features:5:1} == 1 ]] && echo on || echo off)"
  done
  echo "transparent huge pages: $thp; balloon: $reporting"
}

# ---------------------------------------------------------------------------------------------
# Corpus: the generated installation (also the source of the smoke test's binary pair).

if [[ $mode == smoke ]]; then
  install_corpus=$corpus/install
  install_args=(--files 40 --megabytes 2)
else
  install_corpus=$corpus/install
  install_args=(--files 2000 --megabytes 300)
fi
if [[ ! -f $install_corpus/.complete ]]; then
  note "generating the installation corpus (${install_args[*]}; patches by ${differ[*]})"
  python3 "$root/bench/make_install_corpus.py" "$install_corpus" "${install_args[@]}" \
    --differ "${differ[@]}" >&2
fi

# ---------------------------------------------------------------------------------------------
# Corpus: binary pairs. Each pair folder holds old, new, bsdiff.patch (from Debian's bsdiff) and
# label (file name and versions).

# The two newest distinct versions of a package that the archive offers, newest first.
two_versions() {
  apt-cache madison "$1" 2>/dev/null | awk -F'|' '{ gsub(/ /, "", $2); print $2 }' |
    sort -u | sort -r -V | head -2
}

prepare_pair() {  # package, file name pattern
  local package=$1 pattern=$2 dir=$corpus/pairs/$1 versions version side file
  [[ -f $dir/.complete ]] && return 0
  mapfile -t versions < <(two_versions "$package")
  if ((${#versions[@]} < 2)) && [[ $(id -u) -eq 0 ]]; then
    apt-get update -qq >&2 || true
    mapfile -t versions < <(two_versions "$package")
  fi
  if ((${#versions[@]} < 2)); then
    note "skipping $package: the package archive offers fewer than two versions"
    return 0
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  for side in new old; do
    version=${versions[0]}
    [[ $side == old ]] && version=${versions[1]}
    mkdir -p "$dir/$side.deb" "$dir/$side.root"
    note "downloading $package=$version"
    (cd "$dir/$side.deb" && apt-get download -qq "$package=$version" >/dev/null 2>&1) ||
      fail "apt-get download $package=$version failed"
    dpkg-deb -x "$dir/$side.deb"/*.deb "$dir/$side.root"
    # shellcheck disable=SC2086  # the pattern is a glob
    file=$(find "$dir/$side.root" -type f -name $pattern | head -1)
    [[ -n $file ]] || fail "no file named $pattern in $package=$version"
    cp "$file" "$dir/$side"
    rm -rf "$dir/$side.deb" "$dir/$side.root"
  done
  note "making the patch for $(basename "$file") with Debian's bsdiff (slow on large files)"
  "$measure_child" "$dir/bsdiff.time" bsdiff "$dir/old" "$dir/new" "$dir/bsdiff.patch"
  bspatch "$dir/old" "$dir/check" "$dir/bsdiff.patch"
  cmp -s "$dir/check" "$dir/new" || fail "Debian's bspatch does not rebuild $package's file"
  rm -f "$dir/check"
  echo "$(basename "$file") ${versions[1]} → ${versions[0]}" >"$dir/label"
  touch "$dir/.complete"
}

pair_dirs=()
if [[ $mode == smoke ]]; then
  # The generated installation's machine-code-like and zero-heavy binaries, before and after.
  for relative in bin/core.dll data/tables.dat; do
    dir=$corpus/pairs/${relative##*/}
    mkdir -p "$dir"
    cp "$install_corpus/old/$relative" "$dir/old"
    cp "$install_corpus/new/$relative" "$dir/new"
    bsdiff "$dir/old" "$dir/new" "$dir/bsdiff.patch"
    echo "generated ${relative##*/} (old → new)" >"$dir/label"
    pair_dirs+=("$dir")
  done
elif [[ $mode == prepare || " ${UPDATER_BENCH_SECTIONS:-1} " == *" 1 "* ]]; then
  # (only section 1 times them: a run of other sections neither downloads nor patches them)
  # package, then the name of the shared object inside it (the real file, not the link)
  # (pairs whose versions differ in the code, not rebuilds of the same source that give
  # near-empty patches)
  for entry in "libssl3 libcrypto.so.3" "libnode108 libnode.so.108" \
    "libreoffice-core libmergedlo.so"; do
    read -r package pattern <<<"$entry"
    prepare_pair "$package" "$pattern" </dev/null
    if [[ -f $corpus/pairs/$package/.complete ]]; then
      pair_dirs+=("$corpus/pairs/$package")
    fi
  done
fi

# ---------------------------------------------------------------------------------------------
# Corpus: the file to hash.

if [[ $mode == smoke ]]; then
  hash_file=$corpus/hash.bin
  head -c $((16 << 20)) /dev/urandom >"$hash_file"
elif [[ $mode == prepare || " ${UPDATER_BENCH_SECTIONS:-2} " == *" 2 "* ]]; then
  hash_file=$corpus/sha256-1GiB.bin
  if [[ ! -f $hash_file || $(stat -c %s "$hash_file") -ne $((1 << 30)) ]]; then
    note "writing the 1 GiB file to hash"
    head -c $((1 << 30)) /dev/urandom >"$hash_file.part"
    mv "$hash_file.part" "$hash_file"
  fi
fi

if [[ $mode == prepare ]]; then
  note "corpus ready in $corpus"
  exit 0
fi

# ---------------------------------------------------------------------------------------------
# Report header.

cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
memory=$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
echo "# Benchmark run ($mode)"
echo
echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "- machine: $(nproc) cores, $cpu, $memory memory; $(uname -sr)"
echo "- memory: $(memory_state)"
echo "- load average at start: $(load)"
echo "- $runs runs of each command, interleaved; figures are medians with (min–max); wall time in"
echo "  seconds, peak memory (largest resident set) in MiB"
echo

# ---------------------------------------------------------------------------------------------
# 1. apply_bsdiff against bspatch.

section_1() {
  # decoded_blocks PATCH: the total size of the three decoded blocks, in bytes.
  decoded_blocks() {
    python3 - "$1" <<'EOF'
import bz2
import sys

data = open(sys.argv[1], "rb").read()
control, diff = (int.from_bytes(data[offset:offset + 8], "little") for offset in (8, 16))
blocks = (data[32:32 + control], data[32 + control:32 + control + diff],
          data[32 + control + diff:])
print(sum(len(bz2.decompress(block)) for block in blocks))
EOF
  }

  echo "## 1. apply_bsdiff against Debian's bspatch"
  echo
  echo "Bound: old + new + patch + decoded blocks + 16 MiB (the applier holds them all at once)."
  echo
  echo "| file | old / new / patch MiB | bspatch wall s | apply_bsdiff wall s | wall ratio | bspatch peak MiB | apply_bsdiff peak MiB | bound MiB |"
  echo "|---|---|---|---|---|---|---|---|"
  largest_pair=""
  largest_size=0
  for dir in "${pair_dirs[@]}"; do
    name=$(basename "$dir")
    rm -f "$results/bspatch.$name" "$results/apply_bsdiff.$name"
    cat "$dir/old" "$dir/bsdiff.patch" >/dev/null  # the inputs come from the page cache
    for ((run = 1; run <= runs; run++)); do
      rm -f "$scratch/out"
      quiet_sync
      measure "bspatch.$name" bspatch "$dir/old" "$scratch/out" "$dir/bsdiff.patch"
      if ((run == 1)); then
        cmp -s "$scratch/out" "$dir/new" || fail "bspatch output differs ($name)"
      fi
      rm -f "$scratch/out"
      quiet_sync
      measure "apply_bsdiff.$name" "$drivers/bsdiff_apply_driver" "$dir/old" "$dir/bsdiff.patch" \
        "$scratch/out"
      cmp -s "$scratch/out" "$dir/new" || fail "apply_bsdiff output differs ($name)"
    done
    rm -f "$scratch/out"
    old_size=$(stat -c %s "$dir/old")
    new_size=$(stat -c %s "$dir/new")
    patch_size=$(stat -c %s "$dir/bsdiff.patch")
    bound=$((old_size + new_size + patch_size + $(decoded_blocks "$dir/bsdiff.patch") + (16 << 20)))
    ours=$(median_of "apply_bsdiff.$name" 1)
    theirs=$(median_of "bspatch.$name" 1)
    peak=$(median_of "apply_bsdiff.$name" 2 0.0009765625)
    printf '| %s | %s / %s / %s | %s | %s | %s× | %s | %s | %s%s |\n' "$(cat "$dir/label")" \
      "$(mib "$old_size")" "$(mib "$new_size")" "$(mib "$patch_size")" \
      "$(cell "bspatch.$name" 1)" "$(cell "apply_bsdiff.$name" 1)" "$(ratio "$ours" "$theirs")" \
      "$(cell "bspatch.$name" 2 0.0009765625)" "$(cell "apply_bsdiff.$name" 2 0.0009765625)" \
      "$(mib "$bound")" "$(awk -v p="$peak" -v b="$bound" 'BEGIN { if (p * 1048576 > b) printf " (exceeded)" }')"
    if ((new_size > largest_size)); then
      largest_size=$new_size
      largest_pair=$name
    fi
  done
  if [[ -n $largest_pair ]]; then
    # The same pair written over the output of the run before (both tools open it with O_TRUNC):
    # freeing the old output's blocks, which this file system discards on the device, is then
    # part of the run.
    for d in "${pair_dirs[@]}"; do [[ $(basename "$d") == "$largest_pair" ]] && dir=$d; done
    bspatch "$dir/old" "$scratch/out.b" "$dir/bsdiff.patch"
    "$drivers/bsdiff_apply_driver" "$dir/old" "$dir/bsdiff.patch" "$scratch/out.a" >/dev/null
    for ((run = 1; run <= runs; run++)); do
      quiet_sync
      measure "bspatch.over" bspatch "$dir/old" "$scratch/out.b" "$dir/bsdiff.patch"
      quiet_sync
      measure "apply_bsdiff.over" "$drivers/bsdiff_apply_driver" "$dir/old" "$dir/bsdiff.patch" \
        "$scratch/out.a"
    done
    cmp -s "$scratch/out.b" "$dir/new" || fail "bspatch output differs (over an existing file)"
    cmp -s "$scratch/out.a" "$dir/new" || fail "apply_bsdiff output differs (over an existing file)"
    rm -f "$scratch/out.a" "$scratch/out.b"
    echo
    echo "State measured above: inputs in the page cache, the output file removed and \`sync\` run"
    echo "before every run. Written over the previous run's output instead (O_TRUNC frees its"
    echo "blocks first), the largest pair takes: bspatch $(cell bspatch.over 1) s, apply_bsdiff"
    echo "$(cell apply_bsdiff.over 1) s, ratio $(ratio "$(median_of apply_bsdiff.over 1)" "$(median_of bspatch.over 1)")×."
    wall_ratio=$(ratio "$(median_of "apply_bsdiff.$largest_pair" 1)" "$(median_of "bspatch.$largest_pair" 1)")
    echo
    echo
    echo "Largest pair: apply_bsdiff takes ${wall_ratio}× bspatch's wall time (target: at most 0.4×);" \
      "CPU time (user + system) $(awk '{ s += $3 + $4 } END { printf "%.2f", s / NR }' \
        "$results/apply_bsdiff.$largest_pair") s against $(awk '{ s += $3 + $4 } END { printf "%.2f", s / NR }' \
        "$results/bspatch.$largest_pair") s (means)."
  fi
  for dir in "${pair_dirs[@]}"; do
    [[ -f $dir/bsdiff.time ]] && read -r seconds kib _ <"$dir/bsdiff.time" &&
      echo "- Debian's bsdiff made the $(basename "$dir") patch in $seconds s with a peak of $(mib $((kib * 1024))) MiB (once, cached)."
  done
  echo "- load average after section 1: $(load)"
  echo
}

# ---------------------------------------------------------------------------------------------
# 2. sha256_file against openssl dgst.

section_2() {
  echo "## 2. sha256_file against openssl dgst -sha256"
  echo
  hash_bytes=$(stat -c %s "$hash_file")
  cat "$hash_file" >/dev/null  # warm-up read: every tool then reads from the page cache
  reference=$(openssl dgst -sha256 -r "$hash_file" | cut -d' ' -f1)
  for ((run = 1; run <= runs; run++)); do
    measure openssl openssl dgst -sha256 "$hash_file"
    grep -q "$reference" "$scratch/last.out" || fail "openssl printed another digest"
    measure sha256_file "$drivers/sha256_file_driver" "$hash_file"
    [[ $(cut -d' ' -f1 "$scratch/last.out") == "$reference" ]] || fail "sha256_file gives another digest"
    measure sha256sum sha256sum "$hash_file"
    [[ $(cut -d' ' -f1 "$scratch/last.out") == "$reference" ]] || fail "sha256sum gives another digest"
  done
  echo "File of $(mib "$hash_bytes") MiB in the page cache."
  echo
  echo "| tool | wall s | throughput GB/s | peak MiB |"
  echo "|---|---|---|---|"
  for label in openssl sha256_file sha256sum; do
    tool=$label
    [[ $label == openssl ]] && tool="openssl dgst -sha256"
    printf '| %s | %s | %s | %s |\n' "$tool" "$(cell "$label" 1)" \
      "$(awk -v b="$hash_bytes" -v s="$(median_of "$label" 1)" 'BEGIN { printf "%.2f", b / s / 1e9 }')" \
      "$(cell "$label" 2 0.0009765625)"
  done
  echo
  echo "sha256_file takes $(ratio "$(median_of sha256_file 1)" "$(median_of openssl 1)")× openssl's wall" \
    "time (target: at most 1×)."
  echo "- load average after section 2: $(load)"
  echo
}

# ---------------------------------------------------------------------------------------------
# 3. apply_update against the standard-tools pipeline and its parts.

section_3() {
  package=$install_corpus/package.zip
  lists=$install_corpus/lists
  install=$scratch/install

  restore_install() {
    rm -rf "$install"
    cp -a "$install_corpus/old" "$install"
    quiet_sync
  }

  # check_installed: the installation must now equal the new release, apart from the backups.
  check_installed() {
    diff -r -q -x update_backup -x .update_work "$install" "$install_corpus/new" >"$scratch/diff.out" ||
      { head "$scratch/diff.out" >&2; fail "$1 left an installation that differs from the new release"; }
    [[ ! -e $install/assets/.update_work ]] || fail "$1 left its work folder behind"
  }

  # make_output_folders DIR: DIR with the folders that the patch outputs of bspatch.tsv go into.
  make_output_folders() {
    mkdir -p "$1"
    cut -f3 "$lists/bspatch.tsv" | while IFS= read -r out; do
      [[ $out == */* ]] && echo "$1/${out%/*}"
    done | sort -u | xargs -d '\n' -r mkdir -p
  }

  # Inputs of the parts measured alone: the package extracted once, and patch outputs made once.
  parts=$scratch/parts
  mkdir -p "$parts"
  mkdir -p "$parts/extracted"
  bsdtar -xf "$package" -C "$parts/extracted"
  "$drivers/engine_parts_driver" patch "$install_corpus/old" "$parts/extracted" "$parts/extracted" \
    "$lists/bspatch.tsv"

  echo "## 3. apply_update against the standard tools"
  echo
  sed 's/^/- /' "$install_corpus/summary.txt"
  echo "- standard tools: bench/standard_update.sh (bsdtar -xf, sha256sum -c of the bases, bspatch per"
  echo "  patch, sha256sum -c of the results, cp -p --parents of the replaced and deleted files, mv per"
  echo "  file, rm, removal of the work folder); the installation is restored with cp -a and synced"
  echo "  before every run (not timed)"
  echo
  # added_backup_bytes: the disk space that the backup folder's files take beyond what was
  # installed before the update (a hard link to a file that was installed adds none).
  added_backup_bytes() {
    find "$install/assets/update_backup" -type f -printf '%i %b\n' |
      awk 'NR == FNR { before[$1] = 1; next } !($1 in before) { s += $2 * 512 } END { print s + 0 }' \
        "$scratch/inodes.before" -
  }
  # The baseline's apply_update, when one is asked for.
  measure_baseline() {
    [[ -n $baseline_driver ]] || return 0
    restore_install
    measure apply_update.baseline "$baseline_driver" "$package" "$install" 100
    if ((run == 1)); then
      check_installed "apply_update of $baseline"
    fi
  }
  for ((run = 1; run <= runs; run++)); do
    # The two builds take turns at coming first: a run that follows the other tools (which free
    # and take back hundreds of megabytes) is measurably slower on this virtual machine, and that
    # must not fall on one build only.
    if ((run % 2 == 0)); then
      measure_baseline
    fi
    restore_install
    find "$install" -type f -printf '%i\n' >"$scratch/inodes.before"
    measure apply_update "$drivers/apply_update_driver" "$package" "$install" 100
    if ((run == 1)); then
      backup_added=$(added_backup_bytes)
      backup_total=$(find "$install/assets/update_backup" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
    fi
    while read -r phase seconds; do
      [[ $phase == launch ]] || echo "$seconds" >>"$results/phase.$phase"
    done <"$scratch/last.out"
    if ((run == 1)); then
      check_installed apply_update
    fi
    if ((run % 2 == 1)); then
      measure_baseline
    fi
    restore_install
    measure standard "$root/bench/standard_update.sh" "$package" "$install" "$lists"
    if ((run == 1)); then
      check_installed standard_update.sh
    fi

    rm -rf "$scratch/x" && mkdir -p "$scratch/x" && quiet_sync
    measure decode.bsdtar bash -c 'bsdtar -xOf "$1" >/dev/null' - "$package"
    measure extract.bsdtar bsdtar -xf "$package" -C "$scratch/x"
    rm -rf "$scratch/x" && mkdir -p "$scratch/x" && quiet_sync
    measure extract.engine "$drivers/engine_parts_driver" extract "$package" "$scratch/x"
    rm -rf "$scratch/x" && make_output_folders "$scratch/x" && quiet_sync
    # shellcheck disable=SC2016  # expanded by the inner shell
    measure patch.bspatch bash -c 'while IFS=$'"'\t'"' read -r base patch out; do
        bspatch "$1/$base" "$4/$out" "$2/$patch"; done <"$3"' - \
      "$install_corpus/old" "$parts/extracted" "$lists/bspatch.tsv" "$scratch/x"
    rm -rf "$scratch/x" && mkdir -p "$scratch/x" && quiet_sync
    measure patch.engine "$drivers/engine_parts_driver" patch "$install_corpus/old" \
      "$parts/extracted" "$scratch/x" "$lists/bspatch.tsv"
    measure hash.sha256sum bash -c '(cd "$1" && sha256sum -c --quiet --strict "$2") &&
        (cd "$3" && sha256sum -c --quiet --strict "$4")' - \
      "$install_corpus/old" "$lists/base.sha256" "$parts/extracted" "$lists/new.sha256"
    measure hash.engine "$drivers/engine_parts_driver" hash "$install_corpus/old" \
      "$lists/base.sha256" "$parts/extracted" "$lists/new.sha256"
    rm -rf "$scratch/x" && mkdir -p "$scratch/x" && quiet_sync
    measure copy.cp bash -c 'cd "$1" && xargs -d "\n" -r -a "$2" cp -p --parents -t "$3" --' - \
      "$install_corpus/old" "$lists/backup.txt" "$scratch/x"
    # The backups as the transaction makes them: beside the files, on the same volume.
    rm -rf "$scratch/x" && cp -a "$install_corpus/old" "$scratch/x" && mkdir -p "$scratch/x/.backup" &&
      quiet_sync
    measure copy.engine "$drivers/engine_parts_driver" copy "$scratch/x" "$scratch/x/.backup" \
      "$lists/backup.txt"

    # The lower bound's own parts: every patch block decoded on every core, every digest on
    # every core, and one rename per changed file over an installed file that keeps another link
    # (as the backups keep them), so that no rename frees blocks.
    measure decode.engine "$drivers/engine_parts_driver" decode "$parts/extracted" "$lists/bspatch.tsv"
    measure hash.both "$drivers/engine_parts_driver" hash-both "$install_corpus/old" \
      "$lists/base.sha256" "$parts/extracted" "$lists/new.sha256"
    rm -rf "$scratch/x" && cp -a "$install_corpus/old" "$scratch/x" && cp -al "$scratch/x" "$scratch/held" &&
      mkdir -p "$scratch/staged" && (cd "$install_corpus/new" &&
        xargs -d '\n' -r -a "$lists/targets.txt" cp --parents -t "$scratch/staged" --) &&
      (cd "$scratch/staged" && find . -mindepth 1 -type d -printf '%P\n' | (cd "$scratch/x" && xargs -d '\n' -r mkdir -p)) &&
      quiet_sync
    measure rename.engine "$drivers/engine_parts_driver" rename "$scratch/staged" "$scratch/x" \
      "$lists/targets.txt"
    rm -rf "$scratch/held" "$scratch/staged"
  done
  rm -rf "$scratch/x" "$install"

  ours=$(median_of apply_update 1)
  theirs=$(median_of standard 1)
  echo "| work | standard tools wall s | peak MiB | engine wall s | peak MiB | ratio |"
  echo "|---|---|---|---|---|---|"
  row() {  # title, standard label, engine label (none: the engine has no such part alone)
    if [[ -z $3 ]]; then
      printf '| %s | %s | %s | – | – | – |\n' "$1" "$(cell "$2" 1)" "$(cell "$2" 2 0.0009765625)"
      return
    fi
    printf '| %s | %s | %s | %s | %s | %s× |\n' "$1" "$(cell "$2" 1)" "$(cell "$2" 2 0.0009765625)" \
      "$(cell "$3" 1)" "$(cell "$3" 2 0.0009765625)" "$(ratio "$(median_of "$3" 1)" "$(median_of "$2" 1)")"
  }
  row "whole update" standard apply_update
  if [[ -n $baseline_driver ]]; then
    row "whole update, apply_update of $baseline" standard apply_update.baseline
  fi
  row "extraction, decoding only (bsdtar -xOf to /dev/null)" decode.bsdtar ""
  row "extraction to disk (bsdtar -xf; safe_extract)" extract.bsdtar extract.engine
  row "patch applications" patch.bspatch patch.engine
  row "hashing (bases and results)" hash.sha256sum hash.engine
  row "backups (cp -p; the engine's hard links)" copy.cp copy.engine
  engine_row() {  # title, engine label: a part that only the lower bound uses
    printf '| %s | – | – | %s | %s | – |\n' "$1" "$(cell "$2" 1)" "$(cell "$2" 2 0.0009765625)"
  }
  engine_row "lower bound: decoding every patch block on every core" decode.engine
  engine_row "lower bound: hashing on every core" hash.both
  engine_row "lower bound: renames over files that keep another link" rename.engine
  echo
  sum_of() { local total=0 label; for label in "$@"; do total=$(awk -v t="$total" -v m="$(median_of "$label" 1)" 'BEGIN { print t + m }'); done; echo "$total"; }
  floor_std=$(sum_of decode.bsdtar patch.bspatch hash.sha256sum copy.cp)
  floor_engine=$(sum_of extract.engine patch.engine hash.engine copy.engine)
  echo "apply_update takes $(ratio "$ours" "$theirs")× the standard tools' wall time (target: at most 0.25×)."
  if [[ -n $baseline_driver ]]; then
    echo "Against apply_update of $baseline, timed interleaved with it: $(median_of apply_update.baseline 1) s →" \
      "$ours s, $(ratio "$ours" "$(median_of apply_update.baseline 1)")×."
  fi
  echo "Its unavoidable parts measured alone add up to $floor_std s with the standard tools (decoding"
  echo "only, patches, hashing, backups) and $floor_engine s with the engine's own functions; apply_update"
  echo "takes $ours s."
  echo
  bound=$(sum_of extract.engine decode.engine hash.both rename.engine)
  echo "Lower bound of the whole update, from its parts measured alone (extraction, decoding every"
  echo "patch block on every core, hashing the bases and the results on every core, the renames):"
  echo "$bound s. apply_update takes $(ratio "$ours" "$bound")× the lower bound (target: at most 1.15×)."
  echo
  echo "Backup folder after the first run: $backup_total bytes of backups, $backup_added bytes of"
  echo "them on disk beyond the files installed before the update (hard links add none)."
  echo
  echo "Where apply_update's time goes (medians of the driver's own split at its progress reports):"
  echo
  echo "| phase | seconds (min–max) | share |"
  echo "|---|---|---|"
  total=$(median_of phase.total 1)
  for phase in setup extraction staging replacement cleanup; do
    printf '| %s | %s | %s %% |\n' "$phase" "$(cell "phase.$phase" 1)" \
      "$(awk -v m="$(median_of "phase.$phase" 1)" -v t="$total" 'BEGIN { printf "%.0f", (t > 0 ? 100 * m / t : 0) }')"
  done
  echo
  echo "- load average after section 3: $(load)"
  echo
}

# ---------------------------------------------------------------------------------------------
# 4. Micro-benchmarks.

section_4() {
  if [[ -n $micro_bench ]]; then
    echo "## 4. Per-file costs (Google Benchmark)"
    echo
    local options=(--benchmark_min_time=0.2)
    if [[ $mode == smoke ]]; then
      # the small sizes only: making the 8 MiB patch with Debian's bsdiff alone takes seconds
      options=(--benchmark_min_time=0.01 '--benchmark_filter=/(4096|16384|262144|524288)(/|$)')
    fi
    echo '```'
    "$micro_bench" "${options[@]}" 2>&1 | tee "$scratch/micro.out" |
      grep -E '^(BM_|Benchmark|-)'
    echo '```'
    ! grep -q 'ERROR OCCURRED' "$scratch/micro.out" || fail "a micro-benchmark reported an error"
    echo
  fi
}

# ---------------------------------------------------------------------------------------------
# 5. The real updater's start: from its start until the engine opens the package, and until it
#    relaunches the application, on a package of one small file (window included).

section_5() {
  local ui_build=${UPDATER_BENCH_UI_BUILD_DIR:-$root/build-bench-ui}
  if [[ ! -f $ui_build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$ui_build" -DCMAKE_BUILD_TYPE=Release >"$scratch/cmake-ui.log" 2>&1 ||
      { note "cannot configure the updater with its window; section 5 is skipped"; return; }
  fi
  cmake --build "$ui_build" -j2 --target updater >>"$scratch/build.log" 2>&1 ||
    { note "the updater with its window did not build; section 5 is skipped"; return; }
  local updater=$ui_build/src/updater/updater display_pid=""
  command -v strace >/dev/null || { note "needs strace; section 5 is skipped"; return; }
  if [[ -z ${DISPLAY:-} ]]; then
    command -v Xvfb >/dev/null || { note "no display and no Xvfb; section 5 is skipped"; return; }
    Xvfb :93 -screen 0 1280x800x24 >/dev/null 2>&1 &
    display_pid=$!
    export DISPLAY=:93
    sleep 1
  fi
  local app=$scratch/startup
  mkdir -p "$app"
  python3 - "$app/package.zip" <<'EOF2'
import hashlib, json, sys, zipfile
content = b"one small file\n"
manifest = {"format": "varnel-delta-v1", "baseVersionCode": -1,
            "files": [{"path": "readme.txt", "sha256": hashlib.sha256(content).hexdigest()}]}
with zipfile.ZipFile(sys.argv[1], "w") as package:
    package.writestr("manifest.json", json.dumps(manifest))
    package.writestr("files/readme.txt", content)
EOF2
  # The relaunched "application" notes the time at which it starts.
  run_updater() {
    rm -rf "$app/install" && mkdir -p "$app/install"
    printf '#!/bin/sh\ndate +%%s.%%N >"$(dirname "$0")/started"\n' >"$app/install/Ostrelle.exe"
    chmod +x "$app/install/Ostrelle.exe"
    "$@" "$updater" --package "$app/package.zip" --install-dir "$app/install" --parent-pid 0 \
      --current-code 1 >/dev/null 2>&1
  }
  run_updater  # fills the font and shader caches; not counted
  for ((run = 1; run <= runs; run++)); do
    local start
    start=$(date +%s.%N)
    run_updater
    awk -v s="$start" -v e="$(cat "$app/install/started")" 'BEGIN { printf "%.6f\n", e - s - 0.7 }' \
      >>"$results/startup.relaunch"
    # Only the two calls traced (seccomp filter), so the rest runs at full speed.
    run_updater strace -f --seccomp-bpf -ttt -e trace=execve,openat -P "$updater" \
      -P "$app/package.zip" -o "$scratch/startup.trace"
    awk '/execve\(/ && !s { s = $2 } /openat\(/ && /package.zip/ && !o { o = $2 }
      END { printf "%.6f\n", o - s }' "$scratch/startup.trace" >>"$results/startup.engine"
  done
  [[ -z $display_pid ]] || kill "$display_pid"
  echo "## 5. The updater's start (window included)"
  echo
  echo "Package of one small file; display: ${DISPLAY}. Medians (min–max) in seconds."
  echo
  echo "| from the updater's start until | seconds |"
  echo "|---|---|"
  echo "| the engine opens the package (strace, two calls traced) | $(cell startup.engine 1) |"
  echo "| the application is relaunched, less the window's 700 ms pause | $(cell startup.relaunch 1) |"
  echo
  echo "- load average after section 5: $(load)"
  echo
}

# ---------------------------------------------------------------------------------------------

default_sections="1 2 3 4 5"
[[ $mode == smoke ]] && default_sections="1 2 3 4"
for section in ${UPDATER_BENCH_SECTIONS:-$default_sections}; do
  "section_$section"
done
echo "- load average at the end: $(load)"
