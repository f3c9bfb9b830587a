#!/usr/bin/env bash
# Runs every libFuzzer target at the same time, for a long while.
#
#   bash fuzz/run_long.sh BUILD_DIR SECONDS [WORKERS]
#
# The targets are every fuzz_NAME executable in BUILD_DIR/bin (and any
# target fuzz/CMakeLists.txt declares, so that one not built is reported).
# WORKERS fuzzing processes (default: one per core) run at any time, in
# all: with at least as many workers as targets they are shared out evenly
# over the targets, which all run at once; with fewer, the targets take
# turns, WORKERS of them at a time with one worker each, so the run takes
# that many rounds of SECONDS. Each target runs in libFuzzer's fork mode
# for SECONDS: its workers go on after a crash, a timeout or running out of
# memory, so one fault does not end the run, and every such input is kept.
# (Each target also has its fork mode's controlling process, which only
# waits for its workers.)
#
# Like fuzz/run.sh, each target starts from its committed seeds
# (fuzz/corpus/NAME) copied into its working corpus BUILD_DIR/fuzz-work/
# NAME/corpus, which keeps what earlier runs found. Findings land in
# BUILD_DIR/fuzz-work/NAME/artifacts: crash-*, timeout-* (over TIMEOUT
# seconds, 10), oom-* and leak-*, and slow-unit-* (an input that took over
# SLOW seconds, 2). The log of a target is BUILD_DIR/fuzz-work/NAME/long.log.
#
# At the end it prints, per target, the executions, the rate per worker,
# the corpus size and the findings of this run (with each small input in
# base64), and exits non-zero when a target was not built or found a
# crash, timeout, leak or out-of-memory input.
set -u

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 BUILD_DIR SECONDS [WORKERS]" >&2
  exit 2
fi
build=$1
seconds=$2
workers=${3:-}
[ -n "$workers" ] || workers=$(nproc 2>/dev/null || echo 2)
for v in "$seconds" "$workers"; do
  # (libFuzzer takes a total time of 0 as no limit at all.)
  case $v in
    '' | *[!0-9]* | 0 | 0*) echo "$0: SECONDS and WORKERS must be whole numbers of at least 1" >&2; exit 2 ;;
  esac
done
TIMEOUT=10
SLOW=2

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=fuzz/targets.sh
source "$here/targets.sh"
mapfile -t targets < <(fuzz_targets "$build")
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz target in $build/bin" >&2
  exit 1
fi

# Workers per target: an even share, the rest to the first targets; with
# fewer workers than targets, one each, and the targets run in rounds of
# WORKERS targets.
n=${#targets[@]}
declare -A share pid
for i in "${!targets[@]}"; do
  s=$((workers / n + (i < workers % n ? 1 : 0)))
  share[${targets[$i]}]=$((s > 0 ? s : 1))
done
per_round=$((workers < n ? workers : n))
rounds=$(((n + per_round - 1) / per_round))
if [ "$rounds" -gt 1 ]; then
  echo "fuzz: $n targets on $workers workers: $rounds rounds of ${seconds}s, $per_round targets at a time"
fi

status=0
stamp=$build/fuzz-work/.long-run-start
mkdir -p "$build/fuzz-work"
: >"$stamp"
sleep 1  # findings are told from older files by their time

# launch TARGET: starts the target's fork-mode run in the background.
launch() {
  local t=$1 bin
  bin=$build/bin/fuzz_$t
  [ -x "$bin" ] || return 0
  fuzz_workdir "$build" "$t"
  echo "fuzz: $t with ${share[$t]} workers for ${seconds}s (log: $work/long.log)"
  "$bin" -fork="${share[$t]}" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -timeout=$TIMEOUT -report_slow_units=$SLOW -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "${dict[@]}" "$work/corpus" \
    >"$work/long.log" 2>&1 &
  pid[$t]=$!
}

# collect TARGET: waits for the target's run and adds its line to the
# summary and its inputs to the findings.
collect() {
  local t=$1 rc bin work log last execs otc rate units faults f kind size result slow
  local -a found
  if [ -z "${pid[$t]:-}" ]; then
    status=1
    summary+=$(printf '%-15s not built' "$t")$'\n'
    return
  fi
  wait "${pid[$t]}"
  rc=$?
  bin=$build/bin/fuzz_$t
  work=$build/fuzz-work/$t
  log=$work/long.log
  # Fork mode's progress lines: "#EXECS: cov: ... oom/timeout/crash: O/T/C time: ...".
  last=$(grep -E '^#[0-9]+: ' "$log" | tail -n 1)
  execs=$(sed -n 's/^#\([0-9]*\):.*/\1/p' <<<"$last")
  otc=$(sed -n 's/.*oom\/timeout\/crash: *\([0-9]*\/[0-9]*\/[0-9]*\).*/\1/p' <<<"$last")
  rate="?"
  if [ -n "$execs" ]; then
    rate=$((execs / seconds / share[$t]))
  fi
  units=$(find "$work/corpus" -type f | wc -l)
  mapfile -t found < <(find "$work/artifacts" -type f -newer "$stamp" | sort)
  faults=0
  for f in "${found[@]}"; do
    case $(basename "$f") in
      slow-unit-*) kind="slow" ;;
      *) kind="fault"; faults=$((faults + 1)) ;;
    esac
    size=$(stat -c %s "$f")
    findings+="  $t: $kind input $f ($size bytes)"$'\n'
    findings+="    rerun: $bin $f"$'\n'
    [ "$size" -le 512 ] && findings+="    base64: $(base64 -w 0 "$f")"$'\n'
  done
  result="ok"
  if [ -z "$execs" ]; then
    status=1
    result="FAILED (exit $rc, no progress line; see $log)"
  elif [ "$faults" -gt 0 ] || [ "${otc:-0/0/0}" != "0/0/0" ]; then
    status=1
    result="FOUND oom/timeout/crash ${otc:-?}, $faults inputs kept"
  fi
  slow=$(( ${#found[@]} - faults ))
  [ "$slow" -gt 0 ] && result+=", $slow slow inputs kept"
  summary+=$(printf '%-15s %11s executions in %ss on %s workers (%s exec/s per worker), corpus %s units: %s' \
    "$t" "${execs:-?}" "$seconds" "${share[$t]}" "$rate" "$units" "$result")$'\n'
}

summary=""
findings=""
for ((r = 0; r < rounds; r++)); do
  round=("${targets[@]:r * per_round:per_round}")
  for t in "${round[@]}"; do launch "$t"; done
  for t in "${round[@]}"; do collect "$t"; done
done

echo
echo "fuzz-long summary:"
printf '%s' "$summary"
if [ -n "$findings" ]; then
  echo "findings of this run:"
  printf '%s' "$findings"
fi
exit $status
