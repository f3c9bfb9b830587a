#!/usr/bin/env bash
# The viewer on screens of two sizes: 1000 PgDn on the 256 MiB listing at
# 60 x 200 against the same at 25 x 80, in scripted mode (LISTING_SCREEN;
# ten rounds of them in one run, Ctrl+Home between, so that the pages and
# not the start-up make most of the time) and in a pseudo-terminal of each
# size (its CPU time, over ten rounds as well), and the viewer's peak memory at 60 x 200 on a listing of 2 GiB against
# one of 256 MiB.
#
#   bash bench/viewer_sizes.sh BIN_DIR
#
# Targets: a page of 60 x 200 (the page drawn, its calls numbered and
# collected, and the PgDn that leads to the next) costs at most 2.5 times a
# page of 25 x 80, six times fewer cells; the cost of a page is the run's
# time less that of a run that only starts and draws the first page, over
# the 10000 pages. (Each page reads 2.4 times the lines, which sets the
# floor of the ratio.) The
# peak memory on 2 GiB is within 10 % (and 1 MiB) of that on 256 MiB.
#
# Environment: BENCH_DATA (generated listings, kept between runs; default
# build/bench-data), BENCH_RESULTS (met/missed lines), BENCH_HELPERS (where
# genlisting is; default BIN_DIR/../bench, else BIN_DIR), BENCH_RUNS (runs
# per measurement, default 5), BENCH_SIZE (default 256M), BENCH_BIG_SIZE
# (default 2G; made by concatenating copies of the main listing).
set -euo pipefail
export LC_ALL=C

# shellcheck source=bench/timing.sh
source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
bench_bin_dir "$@"
# stamp and measure, bench_data_dir, bench_result, bytes_of, free_kib,
# make_listing and big_listing (see timing.sh)
bench_data_dir
data=$BENCH_DATA_DIR

runs=${BENCH_RUNS:-5}
# The runs take milliseconds: at least 21 of each, for a steady median.
size=${BENCH_SIZE:-256M}
big_size=${BENCH_BIG_SIZE:-2G}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "viewer_sizes.sh: BENCH_RUNS must be a positive number" >&2; exit 2; }
[[ $size =~ ^[1-9][0-9]*[KMG]?$ ]] || { echo "viewer_sizes.sh: BENCH_SIZE must look like 32M or 256M" >&2; exit 2; }
[[ $big_size =~ ^[1-9][0-9]*[KMG]?$ ]] || { echo "viewer_sizes.sh: BENCH_BIG_SIZE must look like 2G" >&2; exit 2; }
small_runs=$(( runs < 21 ? 21 : runs ))

viewer="$bin/twinpage"
gen=""
for dir in "${BENCH_HELPERS:-$(dirname "$bin")/bench}" "$bin"; do
  [[ -x $dir/genlisting ]] && { gen="$dir/genlisting"; break; }
done
[[ -n $gen ]] || { echo "viewer_sizes.sh: genlisting is missing; build the bench helpers first (make bench-tools)" >&2; exit 1; }
[[ -x $viewer ]] || { echo "viewer_sizes.sh: $viewer is missing; build the project first (make)" >&2; exit 1; }

tmp=$(mktemp -d "$data/viewer_sizes.XXXXXX")
trap 'rm -rf "$tmp"; rm -f "$data"/*.tmp' EXIT
log="$tmp/stderr.log"
: >"$log"
SINK="$tmp/out"

# The listings: the main one, and the big one made of copies of it (only
# its size matters, so an existing one of that name is used as it is).
# Both are those of run.sh, made by the same functions of timing.sh, so
# that the two scripts share them.
version=$("$gen" --version | awk '{ print $2 }')
lst="$data/normal-$size-g$version.lst"
info="$data/normal-$size-g$version.info"
if [[ ! -s $lst || ! -s $info ]]; then
  (( $(free_kib) > $(bytes_of "$size") / 1024 + 65536 )) || { echo "viewer_sizes.sh: not enough disk space in $data" >&2; exit 1; }
fi
make_listing "normal-$size-g$version" --size "$size" --seed 1 --needle "Qz8kNeedleWx3"
big_listing "$lst" "$size" "$big_size" "$version"; big=$BIG

# Keys: none (start and first page); ten rounds of 1000 PgDn and Ctrl+Home;
# and for the memory case a search through the whole listing for a text it
# does not hold, then 1000 PgDn.
: >"$tmp/none.keys"
for (( i = 0; i < 1000; i++ )); do printf '\0\121'; done >"$tmp/pgdn.keys"
for (( i = 0; i < 10; i++ )); do cat "$tmp/pgdn.keys"; printf '\0\167'; done >"$tmp/rounds.keys"
{ printf '\006zz-not-in-the-listing-zz\r'; cat "$tmp/pgdn.keys"; } >"$tmp/scan.keys"

run_at() {  # run_at ROWSxCOLS LISTING KEYS
  LISTING_SCREEN=$1 "$viewer" "$2" <"$3"
}

wc -c "$lst" >/dev/null  # into the page cache
echo
echo "10 x 1000 PgDn on $(basename "$lst"), scripted mode, the two sizes in turn, median of $small_runs pairs:"
# The start-up alone, at each size.
declare -A start_ms
for screen in 25x80 60x200; do
  measure "$small_runs" run_at "$screen" "$lst" "$tmp/none.keys"; start_ms[$screen]=$MS
  [[ $MS != fail ]] || { bench_result missed "viewer page of 60x200 vs 25x80" "a run at $screen failed"; exit 1; }
done
# The runs at the two sizes one after the other, so that a change in the
# machine's load meets both; the median of the pairs' ratios.
pairs=()
for (( i = 0; i < small_runs; i++ )); do
  line=""
  for screen in 25x80 60x200; do
    stamp t0
    run_at "$screen" "$lst" "$tmp/rounds.keys" >"$SINK" 2>>"$log" || {
      bench_result missed "viewer page of 60x200 vs 25x80" "a run at $screen failed"; exit 1; }
    stamp t1
    line+=" $(( t1 - t0 ))"
  done
  pairs+=("$line")
done
read -r small_us big_us ratio < <(printf '%s\n' "${pairs[@]}" | awk -v s="${start_ms[25x80]}" -v b="${start_ms[60x200]}" '
  # microseconds a page: (run - start-up) over 10000 pages
  { a[NR] = ($1 - s * 1000) / 10000; c[NR] = ($2 - b * 1000) / 10000; r[NR] = c[NR] / a[NR] }
  function median(v, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return v[int((n + 1) / 2)]
  }
  END { printf "%.2f %.2f %.2f\n", median(a, NR), median(c, NR), median(r, NR) }')
printf '  %-7s %6s ms to start, %7s us a page\n' 25x80 "${start_ms[25x80]}" "$small_us" 60x200 "${start_ms[60x200]}" "$big_us"
verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 2.5) ? "met" : "missed" }')
echo "  a page of 60x200 costs ${ratio}x a page of 25x80 (6x the cells; target <= 2.5)"
bench_result "$verdict" "viewer page of 60x200 vs 25x80" \
  "$big_us us vs $small_us us a page, ratio $ratio (target <= 2.5)"

# In a terminal: ten rounds of 1000 PgDn (so that the 10 ms ticks of the
# CPU clock weigh little) with standard output a pseudo-terminal of the
# size (script(1) makes it), the viewer's CPU time (user and system) less
# that of a run that only starts; the sizes in turn, the median of the
# pairs' ratios.
echo
have_gnu_time=0
if [[ -x /usr/bin/time ]] && /usr/bin/time -f %M -o "$tmp/mem" true 2>/dev/null; then have_gnu_time=1; fi
if ! command -v script >/dev/null 2>&1 || (( ! have_gnu_time )); then
  echo "a page in a terminal: skipped, needs script(1) and GNU time (/usr/bin/time)"
else
  term_cpu() {  # term_cpu ROWSxCOLS KEYS: sets CPU to the viewer's CPU seconds
    CPU=fail
    script -qec "stty rows ${1%x*} cols ${1#*x}; TERM=xterm-256color LC_ALL=C.UTF-8 /usr/bin/time -f '%U %S' -o '$tmp/cpu' '$viewer' '$lst' < '$2'" \
      /dev/null >/dev/null 2>>"$log" </dev/null || return 0
    CPU=$(awk 'END { printf "%.3f", $1 + $2 }' "$tmp/cpu")
  }
  term_runs=$(( runs < 11 ? 11 : runs ))
  cpu_pairs=()
  for (( i = 0; i < term_runs; i++ )); do
    line=""
    for screen in 25x80 60x200; do
      term_cpu "$screen" "$tmp/rounds.keys"; paging=$CPU
      term_cpu "$screen" "$tmp/none.keys"; start=$CPU
      [[ $paging != fail && $start != fail ]] || { bench_result missed "viewer page in a terminal, 60x200 vs 25x80" "a run at $screen failed"; exit 1; }
      line+=" $paging $start"
    done
    cpu_pairs+=("$line")
  done
  read -r small_us big_us ratio < <(printf '%s\n' "${cpu_pairs[@]}" | awk '
    # microseconds of CPU a page: (run - start-up) over 10000 pages
    { a[NR] = ($1 - $2) * 100; c[NR] = ($3 - $4) * 100; if (a[NR] < 1) a[NR] = 1; r[NR] = c[NR] / a[NR] }
    function median(v, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return v[int((n + 1) / 2)]
    }
    END { printf "%.0f %.0f %.2f\n", median(a, NR), median(c, NR), median(r, NR) }')
  echo "10 x 1000 PgDn in a pseudo-terminal (TERM=xterm-256color), the viewer's CPU time, median of $term_runs pairs:"
  printf '  %-7s %7s us a page\n' 25x80 "$small_us" 60x200 "$big_us"
  verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 2.5) ? "met" : "missed" }')
  echo "  a page of 60x200 costs ${ratio}x a page of 25x80 in a terminal (target <= 2.5)"
  bench_result "$verdict" "viewer page in a terminal, 60x200 vs 25x80" \
    "$big_us us vs $small_us us of CPU a page, ratio $ratio (target <= 2.5)"
fi

echo
if [[ -z $big ]]; then
  echo "peak memory at 60x200: skipped, not enough disk space for a $big_size listing"
elif (( ! have_gnu_time )); then
  echo "peak memory at 60x200: skipped, no GNU time (/usr/bin/time)"
else
  peak() {  # peak LISTING: KIB of a run at 60 x 200 with the scan keys
    LISTING_SCREEN=60x200 /usr/bin/time -f %M -o "$tmp/mem" "$viewer" "$1" <"$tmp/scan.keys" >"$SINK" 2>>"$log"
    KIB=$(tail -n 1 "$tmp/mem")
  }
  peak "$lst"; small_kib=$KIB
  peak "$big"; big_kib=$KIB
  limit=$(awk -v s="$small_kib" 'BEGIN { a = s * 1.1; b = s + 1024; printf "%d", (a > b ? a : b) }')
  verdict=$( (( big_kib <= limit )) && echo met || echo missed )
  echo "peak memory at 60x200 (a search through the listing, 1000 PgDn): $big_kib KiB on $(basename "$big"), $small_kib KiB on $(basename "$lst")"
  bench_result "$verdict" "viewer memory at 60x200 on $big_size vs $size" \
    "$big_kib KiB vs $small_kib KiB (target <= $limit KiB)"
fi
