#!/usr/bin/env bash
# Runs fuzz targets of a fuzz build for a while each, starting from their seed corpus
# (tests/fuzz/corpus/<name without _fuzz>), and fails on the first target that crashes,
# leaks, times out or otherwise ends with a non-zero status. A crash leaves its input in
# <build-dir>/fuzz-artifacts/ and its report on the output.
#   scripts/run-fuzz.sh <build-dir> [seconds] [target...]
# Without targets, every <build-dir>/tests/fuzz/*_fuzz runs.
set -euo pipefail
dir=$1; seconds=${2:-20}
shift $(( $# < 2 ? $# : 2 ))
cd "$(dirname "$0")/.."
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$dir"/tests/fuzz/*_fuzz; do [ -x "$bin" ] && targets+=("$bin"); done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $dir/tests/fuzz"; exit 1; }
artifacts=$dir/fuzz-artifacts
mkdir -p "$artifacts"
for bin in "${targets[@]}"; do
  [ -x "$bin" ] || { echo "$bin: no such fuzz target"; exit 1; }
  name=$(basename "$bin")
  work=$(mktemp -d)
  mkdir "$work/corpus"
  seeds="tests/fuzz/corpus/${name%_fuzz}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work/corpus"/
  echo "-- $name for ${seconds}s"
  # The target's own status decides; the filter below only shortens what is shown.
  status=0
  "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
    "$work/corpus" > "$work/log" 2>&1 || status=$?
  grep -E 'stat::number_of_executed_units|ERROR|SUMMARY' "$work/log" || true
  if [ "$status" -ne 0 ]; then
    echo "---- $name: last lines of its output"
    tail -n 40 "$work/log"
    rm -rf "$work"
    echo "$name failed (exit status $status); inputs that crashed it are in $artifacts/"
    exit 1
  fi
  rm -rf "$work"
done
