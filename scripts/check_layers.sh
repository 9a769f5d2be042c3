#!/usr/bin/env bash
# Checks that each folder includes only itself and the folders below it, so the folder tree
# stays the architecture: entry -> operations -> plugin -> xtc, rest, health -> config. The
# stand-in service shares no code with the plug-in. Within each folder, the includes between its
# files (a source and its header count as one) may not close a circle either. Prints every
# offending include and every circle; exit 1 if any.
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

# An arrow from each file (its stem: a source and its header are one) to every file of its own
# folder that it includes.
declare -A arrows=() color=()
while IFS= read -r line; do
  file=${line%%:*}
  unit=${file#"$root"/}
  unit=${unit%.*}
  target=$(sed -E 's/.*#include "([^"]+)\.[a-z]+".*/\1/' <<<"${line#*:}")
  if [[ ${target%%/*} == "${unit%%/*}" && $target != "$unit" ]]; then
    arrows[$unit]+=" $target"
  fi
done < <(for folder in "${!allowed[@]}"; do
           [ -d "$root/$folder" ] || continue
           grep -rHE '^[[:space:]]*#[[:space:]]*include "[^/"]+/' "$root/$folder" \
             --include='*.cpp' --include='*.h' --include='*.inc' || true
         done)

# Depth first: an arrow back to a file still on the path closes a circle.
path=()
visit() {
  local unit=$1 next i circle
  color[$unit]=open
  path+=("$unit")
  for next in ${arrows[$unit]:-}; do
    if [[ ${color[$next]:-} == open ]]; then
      for ((i = 0; i < ${#path[@]}; i++)); do
        [[ ${path[i]} == "$next" ]] && break
      done
      circle="${path[*]:i} $next"
      echo "include cycle: ${circle// / -> }"
      status=1
    elif [[ -z ${color[$next]:-} ]]; then
      visit "$next"
    fi
  done
  color[$unit]=done
  unset 'path[${#path[@]}-1]'
}
for unit in $(printf '%s\n' "${!arrows[@]}" | sort); do
  [[ -n ${color[$unit]:-} ]] || visit "$unit"
done
exit $status
