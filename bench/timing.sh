# shellcheck shell=bash disable=SC2154,SC2034  # log, SINK and gen come from the script that sources this, MS and BIG go to it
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

# The listings the viewer benchmarks share, in BENCH_DATA_DIR (call
# bench_data_dir first).
#
# bytes_of SIZE: the bytes of a size such as 1M or 2G (suffix K, M or G).
# free_kib: the KiB free on the file system of BENCH_DATA_DIR.
# make_listing NAME ARGS...: runs the genlisting named by gen with ARGS to
#   make NAME.lst and NAME.info, once; later runs reuse them.
# big_listing LST SIZE BIG_SIZE VERSION: sets BIG to big-BIG_SIZE-gVERSION.lst,
#   copies of the listing LST (made with --size SIZE) to BIG_SIZE or more,
#   built once (only its size matters, so one big listing serves every
#   SIZE); to "" when the disk has no room for it.
bytes_of() {
  local s=$1 n=${1%[KMG]}
  case $s in
    *K) echo $(( n << 10 )) ;; *M) echo $(( n << 20 )) ;; *G) echo $(( n << 30 )) ;; *) echo "$n" ;;
  esac
}

free_kib() { df -Pk "$BENCH_DATA_DIR" | awk 'NR == 2 { print $4 }'; }

make_listing() {
  local name=$1
  shift
  local lst="$BENCH_DATA_DIR/$name.lst" rep="$BENCH_DATA_DIR/$name.info"
  if [[ -s $lst && -s $rep ]]; then
    return 0
  fi
  echo "generating $name.lst ..."
  "$gen" "$@" --output "$lst.tmp" --report "$rep.tmp"
  mv "$lst.tmp" "$lst"
  mv "$rep.tmp" "$rep"
}

big_listing() {
  local lst=$1 size=$2 big_size=$3 version=$4 one copies i
  BIG="$BENCH_DATA_DIR/big-$big_size-g$version.lst"
  [[ -s $BIG ]] && return 0
  one=$(wc -c <"$lst")
  copies=$(( ($(bytes_of "$big_size") + one - 1) / one ))
  if (( $(free_kib) < copies * one / 1024 + 1048576 )); then
    BIG=""
    return 0
  fi
  echo "building $(basename "$BIG") ($copies copies of the $size listing) ..."
  for (( i = 0; i < copies; i++ )); do cat "$lst"; done >"$BIG.tmp"
  mv "$BIG.tmp" "$BIG"
}
