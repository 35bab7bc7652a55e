#!/usr/bin/env bash
# Runs the whole test suite on a fresh machine: installs what is missing, builds, runs the
# tests, then builds and runs them again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then builds the fuzz targets and runs each briefly. At the
# end no process the tests started may still be running.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
bash scripts/install-deps.sh

# The tests' temporary files live below one directory of this run, which the leftover
# check looks for. Other users reach into it (a test calls the helper as "nobody").
run_tmp=$(mktemp -d /tmp/tavrin-test-run-XXXXXX)
chmod 755 "$run_tmp"
finish() {
  local status=$?
  trap - EXIT
  echo "== processes left behind by the tests"
  if ! bash scripts/check-leftovers.sh "$run_tmp" "$src/build" "$src/build-asan" "$src/build-fuzz"; then
    echo "FAILED: the tests left processes running (each test program must end what it starts)"
    [ "$status" -ne 0 ] || status=1
  fi
  rm -rf "$run_tmp"
  exit "$status"
}
trap finish EXIT

jobs=$(nproc)
run_suite() {  # build-dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
  (cd "$dir" && TMPDIR=$run_tmp ctest --output-on-failure -j "$jobs" --timeout 600)
}

echo "== tests"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ "${TAVRIN_SKIP_SANITIZERS:-0}" != 1 ]; then
  echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi

if [ "${TAVRIN_SKIP_FUZZ:-0}" != 1 ] && [ -n "$(ls tests/fuzz/*_fuzz.cpp 2>/dev/null)" ]; then
  echo "== fuzz targets (brief runs)"
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TESTS=OFF -DTAVRIN_FUZZ=ON >/dev/null
  ninja -C build-fuzz -j "$jobs" all deliberate_crash_selftest

  # The fuzz stage must be able to fail: a target that crashes on purpose has to make
  # run-fuzz.sh fail, with the sanitizer's report on its output.
  echo "-- self-check: a crashing target fails the fuzz run"
  selftest_out=$(mktemp)
  if bash scripts/run-fuzz.sh build-fuzz 10 build-fuzz/tests/fuzz/selftest/deliberate_crash_selftest \
       > "$selftest_out" 2>&1; then
    cat "$selftest_out"
    echo "FAILED: run-fuzz.sh passed a target that crashes"
    rm -f "$selftest_out"
    exit 1
  fi
  if ! grep -q 'ERROR: AddressSanitizer: heap-buffer-overflow' "$selftest_out" ||
     ! grep -q '^deliberate_crash_selftest failed (exit status [1-9]' "$selftest_out"; then
    cat "$selftest_out"
    echo "FAILED: run-fuzz.sh failed, but not because of the target's crash"
    rm -f "$selftest_out"
    exit 1
  fi
  grep -E '^(==[0-9]+==ERROR|deliberate_crash_selftest failed)' "$selftest_out"
  rm -f "$selftest_out"
  rm -rf build-fuzz/fuzz-artifacts/deliberate_crash_selftest-*
  echo "-- self-check passed: run-fuzz.sh fails on a crashing target"

  bash scripts/run-fuzz.sh build-fuzz "${TAVRIN_FUZZ_SECONDS:-20}"
fi
