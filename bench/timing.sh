# shellcheck shell=bash disable=SC2154,SC2034  # log and SINK come from the script that sources this, MS goes to it
# Sourced by the benchmark scripts: a wall clock and a median timer.
#
# stamp VAR: sets VAR to the wall clock in microseconds.
# measure N CMD...: runs CMD N times and sets MS to the median wall time in
#   milliseconds, or to "fail" when a run fails. Standard output goes to the
#   file named by SINK (a regular file, because some programs, grep among
#   them, stop early when they see that it is /dev/null), standard error is
#   appended to the file named by log.

if [[ -n ${EPOCHREALTIME:-} ]]; then
  stamp() { local t=$EPOCHREALTIME; printf -v "$1" '%s' "${t//[.,]/}"; }
else
  stamp() { printf -v "$1" '%s' "$(date +%s%6N)"; }
fi

measure() {
  local n=$1 i t0 t1 rc
  shift
  local times=()
  MS=fail
  for (( i = 0; i < n; i++ )); do
    rc=0
    stamp t0
    "$@" >"$SINK" 2>>"$log" || rc=$?
    stamp t1
    (( rc == 0 )) || return 0
    times+=( $(( t1 - t0 )) )
  done
  MS=$(printf '%s\n' "${times[@]}" | sort -n | awk -v m=$(( (n + 1) / 2 )) 'NR == m { printf "%.1f", $1 / 1000 }')
}

# Where the benchmarks keep what they generate, and where they report.
#
# bench_data_dir: sets BENCH_DATA_DIR to $BENCH_DATA, or to build/bench-data
#   of the source tree when it is unset, and creates it. Generated data goes
#   only there (never into bench/), so removing the build tree removes it.
# bench_result met|missed NAME FIGURES: appends the line "met NAME: FIGURES"
#   (or "missed ...") to the file named by BENCH_RESULTS, when it is set;
#   `make bench` counts those lines in its closing summary. NAME holds no
#   colon.
# bench_bin_dir ARGS...: a script's one argument, the directory of the
#   programs to time: sets bin to its full path, or ends the script with
#   its usage line (exit 2).
bench_bin_dir() {
  local script
  script=$(basename "$0")
  [[ $# -eq 1 ]] || { echo "usage: bash bench/$script BIN_DIR" >&2; exit 2; }
  [[ -d $1 ]] || { echo "$script: no such directory: $1" >&2; exit 2; }
  bin=$(cd "$1" && pwd)
}

bench_data_dir() {
  BENCH_DATA_DIR=${BENCH_DATA:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/bench-data}
  mkdir -p "$BENCH_DATA_DIR"
}

bench_result() {
  [[ -n ${BENCH_RESULTS:-} ]] || return 0
  printf '%s %s: %s\n' "$1" "${2//:/;}" "$3" >>"$BENCH_RESULTS"
}
