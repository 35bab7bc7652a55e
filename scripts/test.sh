#!/usr/bin/env bash
# Runs the whole test suite on a fresh machine: installs what is missing, builds, runs the
# tests, then builds and runs them again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then builds the fuzz targets and runs each briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
run_suite() {  # build-dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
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
  ninja -C build-fuzz -j "$jobs"
  bash scripts/run-fuzz.sh build-fuzz "${TAVRIN_FUZZ_SECONDS:-20}"
fi
