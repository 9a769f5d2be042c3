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
# catches what a fresh process per case hides. The benchmarks are built by scripts/bench.sh, in
# a Release tree of their own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh

jobs=${XIMORA_JOBS:-$(nproc)}
status=0
run_suite() {
  local dir=$1
  shift
  echo "== building $dir"
  local started=$SECONDS
  bash scripts/build.sh "$dir" -DXIMORA_TEST_COMPILE_OPTIONS=-O0 "$@"
  echo "== testing $dir (built in $((SECONDS - started)) s)"
  started=$SECONDS
  if ! ctest --test-dir "$root/$dir" -j "$jobs" --output-on-failure --no-tests=error; then
    status=1
  fi
  echo "== $dir tested in $((SECONDS - started)) s"
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DXIMORA_BUILD_BENCH=OFF -DXIMORA_TEST_SHARDS=2
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" \
  -DXIMORA_SANITIZE=ON -DXIMORA_BUILD_BENCH=OFF -DXIMORA_TEST_SHARDS=2
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
  -DXIMORA_SANITIZE_THREAD=ON -DXIMORA_BUILD_BENCH=OFF -DXIMORA_TEST_SHARDS=2
exit $status
