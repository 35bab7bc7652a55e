#!/usr/bin/env bash
# Runs the whole test suite on a fresh machine: installs what is missing, builds the Debian
# packages and tests them on a clean root, then builds and runs every test under
# AddressSanitizer and UndefinedBehaviorSanitizer, and again under ThreadSanitizer (an
# optimised build, -O1), then builds the fuzz targets and runs each briefly. At the end no
# process the tests started may still be running. Each stage's duration is printed as it
# ends and again in a summary.
#
# A plain (unsanitised, -O2) pass of the tests runs first with TAVRIN_PLAIN_TESTS=1; CI
# leaves it out, since both sanitizer passes run every test and two cores have an hour.
# TAVRIN_SKIP_PACKAGES=1, TAVRIN_SKIP_SANITIZERS=1 (AddressSanitizer), TAVRIN_SKIP_TSAN=1
# and TAVRIN_SKIP_FUZZ=1 leave out a stage.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)

stage_names=()
stage_secs=()
stage_start=0
stage_name=""
stage() {  # stage NAME: ends the running stage (if any) and starts NAME
  stage_end
  stage_name=$1
  stage_start=$SECONDS
  echo "== $stage_name"
}
stage_end() {
  [ -n "$stage_name" ] || return 0
  local took=$((SECONDS - stage_start))
  stage_names+=("$stage_name")
  stage_secs+=("$took")
  echo "-- $stage_name took ${took} s"
  stage_name=""
}
stage_summary() {
  stage_end
  echo "== stage times"
  local i
  for i in "${!stage_names[@]}"; do
    printf '%6d s  %s\n' "${stage_secs[$i]}" "${stage_names[$i]}"
  done
  printf '%6d s  %s\n' "$SECONDS" "in all"
}

stage "installing dependencies"
bash scripts/install-deps.sh

# The tests' temporary files live below one directory of this run, which the leftover
# check looks for. Other users reach into it (a test calls the helper as "nobody").
run_tmp=$(mktemp -d /tmp/tavrin-test-run-XXXXXX)
chmod 755 "$run_tmp"
finish() {
  local status=$?
  trap - EXIT
  stage_summary
  echo "== processes left behind by the tests"
  if ! bash scripts/check-leftovers.sh "$run_tmp" "$src/build" "$src/build-asan" "$src/build-tsan" "$src/build-fuzz"; then
    echo "FAILED: the tests left processes running (each test program must end what it starts)"
    [ "$status" -ne 0 ] || status=1
  fi
  rm -rf "$run_tmp"
  exit "$status"
}
trap finish EXIT

jobs=$(nproc)
# Returns the first failing step's status explicitly, so that a caller may test it (which
# turns errexit off inside the function).
run_suite() {  # title, build-dir, extra cmake args...
  local title=$1 dir=$2; shift 2
  stage "building $title"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null || return
  ninja -C "$dir" -j "$jobs" || return
  stage "running $title"
  (cd "$dir" && TMPDIR=$run_tmp ctest --output-on-failure -j "$jobs" --timeout 600)
}

# Debug information is line tables only (-g1): sanitizer reports and stack traces need no
# more, and full debug information costs a quarter of the compile time.
if [ "${TAVRIN_PLAIN_TESTS:-0}" = 1 ]; then
  run_suite "the tests" build -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
fi

# The Debian packages, built and installed on a clean Debian 12 root (needs root, and the
# Debian archive for the root).
if [ "${TAVRIN_SKIP_PACKAGES:-0}" != 1 ]; then
  stage "building the packages and testing them on a clean root"
  TAVRIN_PACKAGE_DIR=$run_tmp/packages bash scripts/package-test.sh
fi

if [ "${TAVRIN_SKIP_SANITIZERS:-0}" != 1 ]; then
  # The sanitizer builds leave out the benchmarks, which they would only slow down.
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_suite "the tests under AddressSanitizer and UndefinedBehaviorSanitizer" build-asan \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DTAVRIN_SANITIZE=ON -DTAVRIN_BENCH=OFF
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi

# ThreadSanitizer. The libraries that are not instrumented (GLib, GIO, libsecret,
# cpp-httplib) hide their own locking from it; tests/tsan.supp names them, and nothing of
# this project.
if [ "${TAVRIN_SKIP_TSAN:-0}" != 1 ]; then
  # Every process of the run (the tests, the daemons and stand-ins they start) writes its
  # reports to a file of its own here; any file at the end fails the stage, whichever
  # process it came from, since a report in a child need not fail its test.
  tsan_logs=$run_tmp/tsan-reports
  mkdir -p "$tsan_logs"
  chmod 1777 "$tsan_logs"
  export TSAN_OPTIONS="log_path=$tsan_logs/report second_deadlock_stack=1 suppressions=$src/tests/tsan.supp"
  tsan_status=0
  run_suite "the tests under ThreadSanitizer" build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DTAVRIN_TSAN=ON -DTAVRIN_BENCH=OFF || tsan_status=$?
  unset TSAN_OPTIONS
  if [ -n "$(ls -A "$tsan_logs")" ]; then
    for report in "$tsan_logs"/*; do
      echo "---- $report"
      cat "$report"
    done
    echo "FAILED: ThreadSanitizer reported (reports above)"
    exit 1
  fi
  [ "$tsan_status" -eq 0 ] || exit "$tsan_status"
fi

if [ "${TAVRIN_SKIP_FUZZ:-0}" != 1 ] && [ -n "$(ls tests/fuzz/*_fuzz.cpp 2>/dev/null)" ]; then
  stage "building the fuzz targets"
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TESTS=OFF -DTAVRIN_FUZZ=ON >/dev/null
  # Only the fuzz targets: the programs themselves are built and tested in the stages above.
  fuzz_targets=$(for f in tests/fuzz/*_fuzz.cpp; do basename "$f" .cpp; done)
  # shellcheck disable=SC2086
  ninja -C build-fuzz -j "$jobs" $fuzz_targets deliberate_crash_selftest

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

  stage "running the fuzz targets"
  # Ten seconds a target: a smoke run on every commit; longer runs are for TAVRIN_FUZZ_SECONDS.
  bash scripts/run-fuzz.sh build-fuzz "${TAVRIN_FUZZ_SECONDS:-10}"
fi
