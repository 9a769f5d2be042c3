#!/usr/bin/env bash
# Runs the whole test suite three times: a normal build, an AddressSanitizer and
# UndefinedBehaviorSanitizer build, and a ThreadSanitizer build. Installs what is missing and
# builds first.
#
# The builds keep line tables only (-g1) and compile the test programs' own sources without
# optimisation, which halves the build; reports still name file and line. The plug-in and the
# service are built as their build type says, at -O0 under AddressSanitizer and
# UndefinedBehaviorSanitizer, whose checks make the Asio and Beast sources twice as slow to
# compile at -O1. Each test program runs whole, in two shards, rather than one process per
# case: shorter, and a program that loads and unloads the plug-in many times in one process
# catches what a fresh process per case hides. A tree's tests run while the next tree builds.
# The benchmarks are built by scripts/bench.sh, in a Release tree of their own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh

jobs=${XIMORA_JOBS:-$(nproc)}
status=0
# A tree's tests run while the next tree builds: they spend much of their time waiting on the
# service's timers and sockets, and the compiler takes up what they leave idle. Only one tree's
# tests run at a time; their output is shown whole once they end.
testing_pid=""
testing_dir=""
failed_dirs=()
finish_tests() {
  [ -n "$testing_pid" ] || return 0
  if ! wait "$testing_pid"; then
    status=1
    failed_dirs+=("$testing_dir")
  fi
  cat "$root/$testing_dir/test-run.log"
  testing_pid=""
}
run_suite() {
  local dir=$1
  shift
  echo "== building $dir"
  local started=$SECONDS
  if ! bash scripts/build.sh "$dir" -DXIMORA_TEST_COMPILE_OPTIONS=-O0 "$@"; then
    finish_tests
    exit 1
  fi
  echo "== $dir built in $((SECONDS - started)) s"
  finish_tests
  test_tree "$dir" >"$root/$dir/test-run.log" 2>&1 &
  testing_pid=$!
  testing_dir=$dir
}
test_tree() {
  local dir=$1 started=$SECONDS result=0
  echo "== testing $dir"
  ctest --test-dir "$root/$dir" -j "$jobs" --output-on-failure --no-tests=error || result=$?
  echo "== $dir tested in $((SECONDS - started)) s"
  return $result
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DXIMORA_BUILD_BENCH=OFF -DXIMORA_TEST_SHARDS=2
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" \
  -DXIMORA_SANITIZE=ON -DXIMORA_BUILD_BENCH=OFF -DXIMORA_TEST_SHARDS=2
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
  -DXIMORA_SANITIZE_THREAD=ON -DXIMORA_BUILD_BENCH=OFF -DXIMORA_TEST_SHARDS=2
finish_tests
# The whole output is long and a failure's assertion sits in its middle: repeat each failing
# check here, at the end, where a reader of only the last lines still sees it.
for dir in "${failed_dirs[@]}"; do
  echo "== failures in $dir"
  grep -E -A8 ': Failure$|ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:' \
    "$root/$dir/test-run.log" | head -150 || true
  grep -E '\[  FAILED  \]|\*\*\*(Failed|Timeout|Exception)' "$root/$dir/test-run.log" |
    sort -u | head -40 || true
done
exit $status
