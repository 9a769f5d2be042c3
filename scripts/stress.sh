#!/usr/bin/env bash
# The long stress run: host threads of random mixed calls through the plug-in (sessions, logins,
# objects, searches, multi-part operations, sessionless queries) against a stand-in service
# started for the run, twice: in the normal build, where resident memory after the warm-up is
# judged, and in the ASan+UBSan build with leak detection, where the service runs instrumented
# too. Each run fails on an unexpected result code, wrong data, a violation the service counted,
# sessions or objects left behind, or a leak. Prints each run and a summary; exit 1 if a run
# failed. The test suite runs a short version (stress_short).
#
#   scripts/stress.sh [--threads N] [--seconds S]      (64 threads, 60 s)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

threads=64
seconds=60
ready_seconds=30  # how long a starting service may take to print its ready line
while [ $# -gt 0 ]; do
  case $1 in
    --threads) threads=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    *) echo "usage: scripts/stress.sh [--threads N] [--seconds S]" >&2; exit 2 ;;
  esac
done

bash scripts/deps.sh
targets="ximora_stress ximora_plugin ximora-service ximora-pki"
echo "== building build (normal) and build-asan (ASan+UBSan)"
XIMORA_TARGETS=$targets bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
XIMORA_TARGETS=$targets bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug \
  -DXIMORA_SANITIZE=ON -DXIMORA_BUILD_BENCH=OFF -DXIMORA_TEST_SHARDS=2

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
source "$root/scripts/work_dir.sh"
work_dir stress

summary=()
status=0
# One run in build tree $1: a fresh PKI and service, the stress program, then the service stopped
# (it exits 3 when it counted a violation, and in the sanitizer build fails on a leak of its own).
run_in() {
  local dir=$1 label=$2 out=$work/$1
  mkdir -p "$out"
  echo "== $label: $threads threads for $seconds s"
  "$root/$dir/tools/pki/ximora-pki" mint --root "$root/$dir/trust" --out "$out/pki" \
    --partitions 1001,1002 --domain stress-domain >/dev/null
  mkfifo "$out/ready"
  "$root/$dir/service/ximora-service" --pki "$out/pki" --port 0 --control-port 0 \
    --fail-on-violations >"$out/ready" 2>"$out/service.log" &
  service_pid=$!
  local ready="" port control fd
  # A service that hangs before its ready line must not hang the run: give it a bounded wait.
  exec {fd}<"$out/ready"
  if ! read -r -t "$ready_seconds" ready <&"$fd" || [[ $ready != "ready port="* ]]; then
    exec {fd}<&-
    echo "$label: no ready line from the service within $ready_seconds s; its log ends:" >&2
    tail -n 40 "$out/service.log" >&2
    kill -KILL "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=""
    summary+=("$label:" "  the service gave no ready line within $ready_seconds s")
    status=1
    return
  fi
  exec {fd}<&-
  port=${ready#ready port=}
  port=${port%% *}
  control=${ready##*control-port=}
  local run_status=0 service_status=0
  "$root/$dir/tests/stress/ximora_stress" --threads "$threads" --seconds "$seconds" \
    --pki "$out/pki" --port "$port" --control-port "$control" | tee "$out/stress.txt" ||
    run_status=$?
  kill -TERM "$service_pid"
  wait "$service_pid" || service_status=$?
  service_pid=""
  tail -n 1 "$out/service.log"
  if [ "$service_status" -ne 0 ]; then
    tail -n 40 "$out/service.log" >&2
  fi
  summary+=("$label:")
  while IFS= read -r line; do
    summary+=("  $line")
  done < <(grep -E '^(host calls|service violations|resident memory[:b]|heap in use[:b]|PASSED|FAILED)' \
             "$out/stress.txt" || true)
  summary+=("  stress program exit $run_status, service exit $service_status")
  if [ "$run_status" -ne 0 ] || [ "$service_status" -ne 0 ]; then
    status=1
  fi
}

run_in build "normal build"
run_in build-asan "ASan+UBSan build, leak detection on"

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
exit $status
