#!/usr/bin/env bash
# Measures the plug-in against the limit of this machine, in one run: the cheap command through
# the plug-in (loaded as a host loads it) at 1, 4, 16 and 32 host threads, a plain TLS 1.2
# keep-alive client posting the same bytes and a lean protected client with its own tunnel code
# at the same connection counts; system calls per command under strace; the service's handshake
# and tunnel-open counts; bulk encryption; plugin_initialize with 1 and 8 partitions; resident
# memory. Prints one table, writes results.json and results.png beside it. Not part of the test
# suite. Release build in build-bench/; results in build-bench/results/ unless
# XIMORA_BENCH_OUT names another folder. XIMORA_BENCH_WINDOW_MS, XIMORA_BENCH_WARMUP_MS and
# XIMORA_BENCH_REPETITIONS shorten or lengthen the runs; XIMORA_BENCH_PLUGIN measures another
# build of the plug-in (the same commands and references, for before-and-after figures).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh bench
XIMORA_TARGETS="ximora_plugin ximora-service ximora-pki ximora-bench" \
  bash scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DXIMORA_BUILD_TESTS=OFF

out=${XIMORA_BENCH_OUT:-$root/build-bench/results}
window_ms=${XIMORA_BENCH_WINDOW_MS:-3000}
warmup_ms=${XIMORA_BENCH_WARMUP_MS:-1000}
repetitions=${XIMORA_BENCH_REPETITIONS:-3}
strace_short=500
strace_long=2500
init_runs=5
partitions=(1001 1002 1003 1004 1005 1006 1007 1008)
bench=$root/build-bench/bench/ximora-bench
mkdir -p "$out"
rm -f "$out"/*.json "$out"/*.jsonl "$out"/strace-*.txt

work=$(mktemp -d /tmp/ximora-bench.XXXXXX)
service_pid=""
cleanup() {
  local status=$?
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    # The plain client's requests are refused by design, one log line each: the log is shown
    # only when the run failed, with the service's closing line (its violation count) always.
    if [ "$status" -ne 0 ]; then
      tail -n 20 "$work/service.log" >&2 || true
    else
      tail -n 1 "$work/service.log" || true
    fi
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== minting a test PKI for ${#partitions[@]} partitions"
"$root/build-bench/tools/pki/ximora-pki" mint --root "$root/build-bench/trust" --out "$work/pki" \
  --partitions "$(IFS=,; echo "${partitions[*]}")" --domain bench-domain >/dev/null

echo "== starting the stand-in service"
mkfifo "$work/ready"
"$root/build-bench/service/ximora-service" --pki "$work/pki" --port 0 --control-port 0 \
  >"$work/ready" 2>"$work/service.log" &
service_pid=$!
read -r ready_line <"$work/ready"
port=${ready_line#ready port=}
port=${port%% *}
control=${ready_line##*control-port=}
echo "   $ready_line"

# A configuration with the first n partitions; the pool and every other setting at defaults.
write_conf() {
  local n=$1 dir=$work/conf-$1 i
  mkdir -p "$dir"
  {
    echo "REST = {"
    echo "   ServerName = 127.0.0.1;"
    echo "   ServerPort = $port;"
    echo "   CABundleFile = $work/pki/tls/ca-bundle.pem;"
    echo "}"
    echo "XTC = {"
    echo "   PartitionCAPath = $work/pki/ca.pem;"
    for ((i = 0; i < n; i++)); do
      printf '   PartitionCertPath%02d = %s;\n' "$i" "$work/pki/partition-${partitions[$i]}.pem"
    done
    echo "   TimeoutSec = 120;"
    echo "}"
  } >"$dir/Marlevon.conf"
}
write_conf 1
write_conf 8
export MarlevonConfigurationPath=$work/conf-1

common=(--pki "$work/pki" --port "$port" --control-port "$control" --serial "${partitions[0]}")
if [ -n "${XIMORA_BENCH_PLUGIN:-}" ]; then
  common+=(--plugin "$XIMORA_BENCH_PLUGIN")
fi
timing=(--warmup-ms "$warmup_ms" --window-ms "$window_ms" --repetitions 1)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# The clients take turns, one window at each thread count per turn, so that a change in the
# machine's load falls on all three alike; the medians are taken over the turns.
for ((r = 1; r <= repetitions; r++)); do
  for client in plugin plain lean; do
    echo "== cheap command: $client, turn $r of $repetitions"
    # The references send what the plug-in sent, as the service logged it.
    "$bench" "$client" "${common[@]}" "${timing[@]}" --request "$out/cheap-plugin-1.json" \
      --out "$out/cheap-$client-$r.json"
  done
done
common+=(--request "$out/cheap-plugin-1.json")

for client in plugin plain lean; do
  echo "== system calls: $client (strace -c -f)"
  for run in short long; do
    count=$strace_short
    [ "$run" = long ] && count=$strace_long
    strace -f -c -U calls,errors,name -o "$out/strace-$client-$run.txt" \
      "$bench" "$client" "${common[@]}" --threads 1 --count "$count" >/dev/null
  done
done

echo "== bulk encryption"
"$bench" bulk-plugin "${common[@]}" --repetitions "$repetitions" --out "$out/bulk-plugin.json"
"$bench" bulk-plain "${common[@]}" --repetitions "$repetitions" --out "$out/bulk-plain.json"

echo "== plugin_initialize with 1 and 8 partitions"
for n in 1 8; do
  for ((r = 0; r < init_runs; r++)); do
    MarlevonConfigurationPath=$work/conf-$n "$bench" init "${common[@]}" >>"$out/init-$n.jsonl"
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

cat >"$out/meta.json" <<META
{"date": "$(date -u +%Y-%m-%dT%H:%M:%SZ)", "commit": "$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)",
 "cpus": $(nproc), "load_before": "$load_before", "load_after": "$load_after",
 "warmup_s": $(awk "BEGIN{print $warmup_ms/1000}"), "window_s": $(awk "BEGIN{print $window_ms/1000}"),
 "repetitions": $repetitions, "strace_counts": [$strace_short, $strace_long]}
META

echo
"$bench" report "$out"
gnuplot -e "data='$out/plot.dat'; output='$out/results.png'" "$root/bench/plot.gp"
echo
echo "Table: $out/results.txt  JSON: $out/results.json  plot: $out/results.png"
