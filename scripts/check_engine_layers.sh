#!/usr/bin/env bash
# Fails on an engine include that goes the wrong way: a part may include only itself and the parts
# that src/engine/README.md lists under "may use". Usage: scripts/check_engine_layers.sh
set -euo pipefail
cd "$(dirname "$0")/../src/engine"

declare -A may_use=(
  [base]=""
  [files]="base"
  [patch]="files base"
  [package]="files base"
  [process]="files base"
  [transaction]="package patch files base"
)

bad=0
for part in "${!may_use[@]}"; do
  allowed=" $part ${may_use[$part]} "
  while IFS=: read -r file line text; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"/]+)\/.*/\1/' <<<"$text")
    if [[ $target == "$text" ]]; then
      echo "$file:$line: an engine include must name its part: $text" >&2
      bad=1
    elif [[ $allowed != *" $target "* ]]; then
      echo "$file:$line: $part may not include $target: $text" >&2
      bad=1
    fi
  done < <(grep -Hn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$part"/*.h "$part"/*.cpp)
done
for entry in *; do
  if [[ -d $entry && -z ${may_use[$entry]+set} ]]; then
    echo "src/engine/$entry: a folder that is not a known part (add it to this script and README.md)" >&2
    bad=1
  fi
done
((bad == 0)) && echo "engine layers: every include goes downward"
exit "$bad"
