#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang-14, ASan and UBSan) in build-fuzz and runs each
# over its checked-in seeds, then prints per target: executions, executions per second, the
# coverage gained and the crashes found.
#
#   scripts/fuzz.sh [--runs N | --time SECONDS | --short] [--no-build] [TARGET...]
#
#   --runs N        executions per target (default 10000000)
#   --time SECONDS  run each target this long instead of a number of executions
#   --short         a quick pass: 5000 executions per target
#   --no-build      use the targets already built
#   TARGET          configuration, http_response, open_exchange, protected_reply,
#                   sealed_reply, certificates, operations (default: all)
#
# New inputs go to build-fuzz/corpus/TARGET (the checked-in seeds in fuzz/corpus stay as they
# are); a crashing input is saved as build-fuzz/artifacts/TARGET/crash-* and reproduced with
# build-fuzz/fuzz/fuzz_TARGET FILE. Exit status 1 when any target crashed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

ALL_TARGETS=(configuration http_response open_exchange protected_reply sealed_reply certificates
             operations)
SHORT_RUNS=5000
runs=10000000
seconds=""
build=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --time) seconds=$2; shift 2 ;;
    --short) runs=$SHORT_RUNS; shift ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=("${ALL_TARGETS[@]}")

dir=build-fuzz
if [ "$build" = 1 ]; then
  bash scripts/deps.sh fuzz
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$root/$dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXIMORA_SANITIZE=ON -DXIMORA_BUILD_FUZZ=ON \
    -DXIMORA_BUILD_TESTS=OFF -DXIMORA_BUILD_BENCH=OFF >/dev/null
  names=()
  for target in "${targets[@]}"; do names+=(--target "fuzz_$target"); done
  cmake --build "$root/$dir" -j "${XIMORA_JOBS:-1}" "${names[@]}"
fi

# Leaks count as findings; everything else stops at the first error with a stack trace.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

limit=(-runs="$runs")
[ -z "$seconds" ] || limit=(-max_total_time="$seconds")

status=0
printf '%-16s %12s %10s %14s %8s\n' target executions exec/s "new coverage" crashes
for target in "${targets[@]}"; do
  binary="$root/$dir/fuzz/fuzz_$target"
  corpus="$root/$dir/corpus/$target"
  artifacts="$root/$dir/artifacts/$target/"
  log="$root/$dir/logs/$target.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  before=$(find "$artifacts" -type f | wc -l)
  result=0
  started=$(date +%s.%N)
  "$binary" "${limit[@]}" -print_final_stats=1 -timeout=30 -artifact_prefix="$artifacts" \
    "$corpus" "$root/fuzz/corpus/$target" >"$log" 2>&1 || result=$?
  elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  # Over the whole run, start-up included: libFuzzer's own figure is 0 for runs under a second.
  speed=$(awk -v n="${executions:-0}" -v t="$elapsed" 'BEGIN { printf "%d", n / t }')
  added=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -1)
  start=$(sed -n 's/.*INITED cov: \([0-9]*\).*/\1/p' "$log" | head -1)
  end=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' "$log" | tail -1)
  crashes=$(( $(find "$artifacts" -type f | wc -l) - before ))
  if [ "$result" -ne 0 ]; then
    status=1
    [ "$crashes" -gt 0 ] || crashes="exit $result"
  fi
  printf '%-16s %12s %10s %14s %8s\n' "$target" "${executions:-?}" "${speed:-?}" \
    "+$(( ${end:-0} - ${start:-0} )) edges, ${added:-0} inputs" "$crashes"
  [ "$result" -eq 0 ] || echo "  see $log" >&2
done
exit $status
