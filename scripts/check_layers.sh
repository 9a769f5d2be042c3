#!/usr/bin/env bash
# Checks that each folder includes only itself and the folders below it, so the folder tree
# stays the architecture: entry -> operations -> plugin -> xtc, rest, health -> config. The
# stand-in service shares no code with the plug-in. Prints every offending include; exit 1 if any.
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)

declare -A allowed=(
  [config]="config"
  [xtc]="xtc config"
  [rest]="rest config"
  [health]="health config"
  [plugin]="plugin xtc rest health config"
  [operations]="operations plugin xtc rest health config"
  [entry]="entry operations plugin xtc rest health config"
  [service]="service tools"
  [tools]="tools config"
)

status=0
for folder in "${!allowed[@]}"; do
  [ -d "$root/$folder" ] || continue
  while IFS= read -r line; do
    file=${line%%:*}
    included=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"${line#*:}")
    if [[ " ${allowed[$folder]} " != *" $included "* ]]; then
      echo "${file#"$root"/}: includes $included/ (allowed: ${allowed[$folder]})"
      status=1
    fi
  done < <(grep -rHE '^[[:space:]]*#[[:space:]]*include "[^/"]+/' "$root/$folder" \
             --include='*.cpp' --include='*.h' --include='*.inc' || true)
done
exit $status
