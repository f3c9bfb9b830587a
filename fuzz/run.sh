#!/usr/bin/env bash
# Runs each libFuzzer target for a fixed time, one after the other: every
# fuzz_NAME executable in BUILD_DIR/bin (and any target fuzz/CMakeLists.txt
# declares, so that one not built is reported).
#
#   bash fuzz/run.sh BUILD_DIR SECONDS
#
# Each target starts from its committed seed corpus (fuzz/corpus/NAME),
# copied into a working corpus under BUILD_DIR/fuzz-work/NAME, so the
# committed seeds never change; units found by earlier runs in the same
# build folder are kept and reused. Crash inputs land in
# BUILD_DIR/fuzz-work/NAME/artifacts. Prints executions and time per
# target and exits non-zero when any target failed (crash, mismatch with
# its model, timeout, leak, or memory limit).
set -u

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build=$1
seconds=$2
# (libFuzzer takes a total time of 0 as no limit at all.)
case $seconds in
  '' | *[!0-9]* | 0 | 0*) echo "$0: SECONDS must be a whole number of at least 1" >&2; exit 2 ;;
esac

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=fuzz/targets.sh
source "$here/targets.sh"
targets=$(fuzz_targets "$build")
status=0
summary=""

for t in $targets; do
  bin=$build/bin/fuzz_$t
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin not built" >&2
    status=1
    summary+=$(printf '%-15s not built\n' "$t")$'\n'
    continue
  fi
  fuzz_workdir "$build" "$t"
  log=$work/last.log
  echo "fuzz: $t for ${seconds}s (log: $log)"
  start=$SECONDS
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "${dict[@]}" "$work/corpus" >"$log" 2>&1
  rc=$?

  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  took=$((SECONDS - start))
  units=$(ls "$work/corpus" | wc -l)
  if [ $rc -eq 0 ]; then
    result="ok"
  else
    status=1
    result="FAILED (exit $rc)"
    echo "fuzz: $t failed; end of its log:"
    grep -v '^"' "$log" | tail -n 40
    found=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    if [ -n "$found" ]; then
      echo "fuzz: input: $found"
      echo "fuzz: rerun: $bin $found"
      result+=", input $found"
    fi
  fi
  summary+=$(printf '%-15s %10s executions in %4ss (%s exec/s), corpus %s units: %s' \
    "$t" "${execs:-?}" "${took:-?}" "${rate:-?}" "$units" "$result")$'\n'
done

echo
echo "fuzz summary:"
printf '%s' "$summary"
exit $status
