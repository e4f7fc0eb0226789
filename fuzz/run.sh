#!/usr/bin/env bash
# Builds the fuzz targets when needed and runs each for the given number of seconds, one after
# another, on a scratch copy of its seed corpus and of the reproducers in fuzz/regressions/ (the
# committed files never change).
#
# Usage: fuzz/run.sh SECONDS [target...]      (default: every target)
#   FUZZ_ARGS    extra libFuzzer options, e.g. "-fork=1 -ignore_crashes=1" to go on past a crash
#
# For each target it prints the executions and coverage (libFuzzer's last "#N DONE" line). It
# exits 1 when any target crashed, leaked, timed out or ran out of memory; the reproducer is then
# in fuzz/corpus-run/<target>/artifacts/ and the whole log in fuzz/corpus-run/<target>/fuzz.log.
# Replay one with: build-fuzz/fuzz/<target> <reproducer>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath -m -- "${UPDATER_FUZZ_BUILD_DIR:-$root/build-fuzz}")
all_targets=(fuzz_bsdiff_apply fuzz_safe_relative fuzz_manifest fuzz_safe_extract fuzz_signature_file)

usage() {
  echo "usage: fuzz/run.sh SECONDS [target...]   targets: ${all_targets[*]}" >&2
  exit 2
}
[[ $# -ge 1 && $1 =~ ^[1-9][0-9]*$ ]] || usage
seconds=$1
shift
targets=("$@")
((${#targets[@]} > 0)) || targets=("${all_targets[@]}")
for target in "${targets[@]}"; do
  [[ " ${all_targets[*]} " == *" $target "* ]] || usage
done

bash "$here/build.sh"

# The targets write every input to a scratch folder; in memory that runs ten times faster than
# on a virtual disk.
if [[ -z "${TMPDIR:-}" && -d /dev/shm && -w /dev/shm ]]; then
  export TMPDIR=/dev/shm
fi
# Undefined behaviour must stop the run like a crash, with a stack to show where it happened.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
read -r -a extra_args <<<"${FUZZ_ARGS:-}"

failed=()
for target in "${targets[@]}"; do
  scratch="$here/corpus-run/$target"
  rm -rf "$scratch"
  mkdir -p "$scratch/corpus" "$scratch/artifacts"
  cp -R "$here/corpus/$target/." "$scratch/corpus/"
  # Known faults are replayed first, so that a run fails on them every time, not by chance.
  if [[ -d "$here/regressions/$target" ]]; then
    cp -R "$here/regressions/$target/." "$scratch/corpus/"
  fi
  log="$scratch/fuzz.log"

  started=$(date +%s)
  set +e
  (cd "$scratch" && "$build/fuzz/$target" "${extra_args[@]}" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -dict="$here/dict/$target.dict" -artifact_prefix="$scratch/artifacts/" \
    -print_final_stats=1 "$scratch/corpus") >"$log" 2>&1
  status=$?
  set -e
  elapsed=$(($(date +%s) - started))

  summary=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
  [[ -n "$summary" ]] || summary=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  mapfile -t reproducers < <(find "$scratch/artifacts" -type f | sort)
  if ((status != 0 || ${#reproducers[@]} > 0)); then
    failed+=("$target")
    echo "$target: FAILED (exit status $status, ${elapsed}s) ${summary}"
    grep -E 'ERROR: |SUMMARY: |invariant broken|detail:' "$log" | head -n 12 | sed 's/^/  /' || true
    for reproducer in "${reproducers[@]:0:5}"; do
      echo "  reproducer: $reproducer"
    done
    ((${#reproducers[@]} <= 5)) || echo "  ... and $((${#reproducers[@]} - 5)) more in $scratch/artifacts"
    echo "  log: $log"
  else
    echo "$target: ok (${elapsed}s) ${summary}"
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
