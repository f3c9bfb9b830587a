#!/usr/bin/env bash
# Benchmarks: each batch tool and the viewer against a Unix program doing
# comparable work, timed as whole processes (median of several runs).
#
#   bash bench/run.sh BIN_DIR
#
# BIN_DIR holds the suite's programs; the bench helpers genlisting,
# openclose and genhostile are in BENCH_HELPERS (default: BIN_DIR/../bench,
# where the build puts them). Generated listings are cached in BENCH_DATA
# (default build/bench-data; made once, kept between runs; delete them to
# regenerate). With BENCH_RESULTS set, each case held to a target appends
# "met NAME: figures" or "missed NAME: figures" to that file.
#
# Environment:
#   BENCH_RUNS=N       runs per measurement (default 5; the millisecond cases
#                      use at least 21, the slow backward-scan case at most 3)
#   BENCH_SIZE=S       size of the two main listings, e.g. 32M (default 256M)
#   BENCH_BIG_SIZE=S   least size of the big listing of the first-page case
#                      (default 2G); built by concatenating the main listing
#   BENCH_VIEWER=NAME  viewer to time (default twinpage)
set -euo pipefail
export LC_ALL=C

# shellcheck source=bench/timing.sh
source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
bench_bin_dir "$@"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
helpers=${BENCH_HELPERS:-$(dirname "$bin")/bench}
# stamp and measure, bench_data_dir and bench_result (see timing.sh)
bench_data_dir
data=$BENCH_DATA_DIR

runs=${BENCH_RUNS:-5}
size=${BENCH_SIZE:-256M}
big_size=${BENCH_BIG_SIZE:-2G}
viewer_name=${BENCH_VIEWER:-twinpage}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: BENCH_RUNS must be a positive number" >&2; exit 2; }
[[ $size =~ ^[1-9][0-9]*[KMG]?$ ]] || { echo "run.sh: BENCH_SIZE must look like 32M, 256M or 1G" >&2; exit 2; }
[[ $big_size =~ ^[1-9][0-9]*[KMG]?$ ]] || { echo "run.sh: BENCH_BIG_SIZE must look like 2G" >&2; exit 2; }
small_runs=$(( runs < 21 ? 21 : runs ))
slow_runs=$(( runs > 3 ? 3 : runs ))

gen="$helpers/genlisting"
openclose="$helpers/openclose"
for helper in "$gen" "$openclose"; do
  [[ -x $helper ]] || { echo "run.sh: $helper is missing; build the bench helpers first (make bench-tools)" >&2; exit 1; }
done

tmp=$(mktemp -d "$data/run.XXXXXX")
trap 'rm -rf "$tmp"; rm -f "$data"/*.tmp' EXIT
log="$tmp/stderr.log"
: >"$log"

# ---------------------------------------------------------------- timing

# measure's standard output goes to $SINK.
SINK="$tmp/out"

have_gnu_time=0
if [[ -x /usr/bin/time ]] && /usr/bin/time -f %M -o "$tmp/mem" true 2>/dev/null; then
  have_gnu_time=1
fi

# peak_kib INPUT PROGRAM ARGS...: sets KIB to the peak resident memory of
# one run of PROGRAM (an executable, not a shell function) with standard
# input from INPUT, or to "-" when it cannot be measured.
peak_kib() {
  local input=$1
  shift
  KIB=-
  (( have_gnu_time )) || return 0
  if /usr/bin/time -f %M -o "$tmp/mem" "$@" <"$input" >"$tmp/out" 2>>"$log"; then
    KIB=$(tail -n 1 "$tmp/mem")
  fi
}

# ---------------------------------------------------------------- table

rows=()
misses=0
targets=0
fmt='%-46s %10s %10s %7s %9s  %s\n'
# shellcheck disable=SC2059  # fmt is the table's fixed format
header() { printf "$fmt" case "tool ms" "peer ms" ratio target result; }

add_row() { # case tool peer ratio target result
  local line
  # shellcheck disable=SC2059
  printf -v line "$fmt" "$1" "$2" "$3" "$4" "$5" "$6"
  printf '%s' "$line"
  rows+=( "$line" )
}

section() { printf '\n== %s ==\n' "$1"; rows+=( "$(printf '\n-- %s --' "$1")"$'\n' ); header; }

# compare CASE TOOL_MS PEER_MS LIMIT [NOTE]: a row with the ratio and, when
# LIMIT is not "-", whether the ratio meets it.
compare() {
  local name=$1 a=$2 b=$3 limit=$4 note=${5:-} ratio result
  if [[ $a == fail || $a == missing || $b == fail ]]; then
    local shown=-
    [[ $limit == - ]] || shown="<= $limit"
    local why=$a
    [[ $why == fail || $why == missing ]] || why=$b
    # A target case whose run failed has not met its target; one whose
    # tool is not built is only skipped.
    [[ $limit != - && $why == fail ]] && bench_result missed "$name" "a run failed (target <= $limit)"
    add_row "$name" "$a" "$b" - "$shown" "skipped (${why/fail/a run failed}${note:+; $note})"
    return
  fi
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { if (b <= 0) b = 0.001; printf "%.2f", a / b }')
  if [[ $limit == - ]]; then
    result=${note:--}
    add_row "$name" "$a" "$b" "$ratio" - "$result"
  else
    targets=$(( targets + 1 ))
    if awk -v r="$ratio" -v l="$limit" 'BEGIN { exit !(r <= l) }'; then
      result=ok
      bench_result met "$name" "$a ms vs $b ms, ratio $ratio (target <= $limit)${note:+; $note}"
    else
      result=MISS
      misses=$(( misses + 1 ))
      bench_result missed "$name" "$a ms vs $b ms, ratio $ratio (target <= $limit)${note:+; $note}"
    fi
    add_row "$name" "$a" "$b" "$ratio" "<= $limit" "$result${note:+; $note}"
  fi
}

# memory_row CASE KIB LIMIT_KIB
memory_row() {
  local name=$1 kib=$2 limit=$3 result
  if [[ $kib == - ]]; then
    add_row "$name" - "" "" "< $limit KiB" "not measured"
    return
  fi
  targets=$(( targets + 1 ))
  if (( kib < limit )); then result=ok; else result=MISS; misses=$(( misses + 1 )); fi
  bench_result "$( [[ $result == ok ]] && echo met || echo missed )" "$name" "$kib KiB (target < $limit KiB)"
  add_row "$name" "$kib KiB" "" "" "< $limit KiB" "$result"
}

info() { sed -n "s/^$2=//p" "$1"; }

# ---------------------------------------------------------------- data

mkdir -p "$data"
version=$("$gen" --version | awk '{ print $2 }')
needle="Qz8kNeedleWx3"

# bytes_of, free_kib, make_listing and big_listing (see timing.sh)
normal_name="normal-$size-g$version"
wide_name="wide-$size-g$version"
need_kib=$(( 2 * $(bytes_of "$size") / 1024 + 65536 ))
if [[ ! -s $data/$normal_name.lst || ! -s $data/$wide_name.lst ]] && (( $(free_kib) < need_kib )); then
  echo "run.sh: not enough disk space in $data for two $size listings" >&2
  exit 1
fi
make_listing "$normal_name" --size "$size" --seed 1 --needle "$needle"
make_listing "$wide_name" --wide --size "$size" --seed 2
make_listing "small-1M-g$version" --size 1M --seed 5
make_listing "plainrun-200000-g$version" --size 1M --seed 7 --plain-run 200000

normal="$data/$normal_name.lst"
wide="$data/$wide_name.lst"
normal_info="$data/$normal_name.info"
wide_info="$data/$wide_name.info"
small="$data/small-1M-g$version.lst"
plain="$data/plainrun-200000-g$version.lst"
plain_info="$data/plainrun-200000-g$version.info"

warm() { wc -l "$@" >/dev/null; }

mb() { awk -v b="$(wc -c <"$1")" 'BEGIN { printf "%.0f MB", b / 1e6 }'; }

echo
echo "listings: normal $(mb "$normal") ($(info "$normal_info" lines) lines), wide $(mb "$wide") ($(info "$wide_info" lines) lines)"
echo "runs per case: $runs (millisecond cases $small_runs, backward scan $slow_runs); cpus: $(nproc 2>/dev/null || echo '?')"
(( have_gnu_time )) || echo "note: GNU time (/usr/bin/time) not found; peak memory is not measured"

# ---------------------------------------------------------------- batch tools

section "batch tools"
warm "$normal" "$wide"

tool_ms() { # NAME FILE: median ms of the tool, "missing" when not built
  if [[ ! -x $bin/$1 ]]; then MS=missing; return; fi
  measure "$runs" "$bin/$1" "$2"
}

# count_check TOOL FILE WANT: note on whether the tool's count is right
count_check() {
  local got
  [[ -x $bin/$1 ]] || { CHECK="not built"; return; }
  if ! got=$("$bin/$1" "$2" 2>>"$log" | tr -d ' \r\n'); then CHECK="exit status not 0"; return; fi
  if [[ $got == "$3" ]]; then CHECK="count ok"; else CHECK="count WRONG: got '$got', want $3"; fi
}

peer_calls() { grep -c "^.\{$2\}call" "$1"; }
peer_procs() { grep -c -F ';PROC{' "$1"; }
peer_targets() { awk 'substr($0,36,4)=="call"{print substr($0,43,8)}' "$1" | sort -u | wc -l; }

measure "$runs" wc -l "$normal"; wc_normal=$MS
measure "$runs" wc -l "$wide"; wc_wide=$MS

count_check hopsum "$normal" "$(info "$normal_info" call_lines)"
tool_ms hopsum "$normal"; hopsum_ms=$MS
measure "$runs" peer_calls "$normal" 30; peer=$MS
compare "hopsum vs grep -c '^.{30}call'" "$hopsum_ms" "$peer" - "$CHECK"
compare "hopsum vs wc -l" "$hopsum_ms" "$wc_normal" 2.0

count_check hopsumw "$wide" "$(info "$wide_info" call_lines)"
tool_ms hopsumw "$wide"; hopsumw_ms=$MS
measure "$runs" peer_calls "$wide" 35; peer=$MS
compare "hopsumw vs grep -c '^.{35}call'" "$hopsumw_ms" "$peer" - "$CHECK"
compare "hopsumw vs wc -l" "$hopsumw_ms" "$wc_wide" 2.0

count_check entrysum "$normal" "$(info "$normal_info" proc_lines)"
tool_ms entrysum "$normal"; entrysum_ms=$MS
measure "$runs" peer_procs "$normal"; peer=$MS
compare "entrysum vs grep -c -F ';PROC{'" "$entrysum_ms" "$peer" 1.0 "$CHECK"
compare "entrysum vs wc -l" "$entrysum_ms" "$wc_normal" -

count_check destsum "$wide" "$(info "$wide_info" distinct_targets)"
tool_ms destsum "$wide"; destsum_ms=$MS
measure "$runs" peer_targets "$wide"; peer=$MS
compare "destsum vs awk | sort -u | wc -l" "$destsum_ms" "$peer" - "$CHECK"
compare "destsum vs hopsumw" "$destsum_ms" "$hopsumw_ms" 1.3

SINK=/dev/null
if [[ -x $bin/packlist ]]; then measure "$runs" "$bin/packlist" "$normal"; else MS=missing; fi
packlist_ms=$MS
measure "$runs" cat "$normal"; cat_ms=$MS
SINK="$tmp/out"
compare "packlist > /dev/null vs cat > /dev/null" "$packlist_ms" "$cat_ms" -
compare "packlist > /dev/null vs wc -l" "$packlist_ms" "$wc_normal" 2.5

for t in hopsum entrysum packlist; do
  if [[ -x $bin/$t ]]; then peak_kib /dev/null "$bin/$t" "$normal"; else KIB=-; fi
  memory_row "peak memory of $t" "$KIB" 8192
done

# ---------------------------------------------------------------- viewer

section "viewer ($viewer_name, scripted keys)"
viewer="$bin/$viewer_name"

# run_viewer FILE KEYS: the viewer reading its keys from the file KEYS
run_viewer() { "$viewer" "$1" <"$2"; }

# screen_top FILE KEYS: the first row of the screen the viewer leaves
screen_top() { run_viewer "$1" "$2" 2>>"$log" | head -n 1 | tr -d '\r' || true; }

# top_check FILE KEYS EXPECTED: notes whether the top row starts with EXPECTED
top_check() {
  local top
  top=$(screen_top "$1" "$2")
  if [[ $top == "$3"* ]]; then CHECK="screen ok"; else CHECK="screen? top row '${top:0:40}'"; fi
}

# keys NAME FORMAT: writes the key bytes of a printf FORMAT (octal escapes
# for control keys) to NAME.keys.
# shellcheck disable=SC2059
keys() { printf "$2" >"$tmp/$1.keys"; }

viewer_ok=0
keys esc '\033'
if [[ ! -x $viewer ]]; then
  add_row "viewer cases" "" "" "" "" "skipped: $viewer_name is not built"
elif ! run_viewer "$small" "$tmp/esc.keys" >"$tmp/probe.out" 2>>"$log"; then
  add_row "viewer cases" "" "" "" "" "skipped: $viewer_name failed on a 1 MB listing"
elif ! grep -q 'Disassembly' "$tmp/probe.out"; then
  add_row "viewer cases" "" "" "" "" "skipped: $viewer_name wrote no screen"
else
  viewer_ok=1
fi

if (( viewer_ok )); then
  warm "$normal" "$plain" "$small"
  vmem=()

  # (1) search for a text that occurs only near the end
  keys find "\006$needle\r"
  top_check "$normal" "$tmp/find.keys" "; $needle"
  measure "$runs" run_viewer "$normal" "$tmp/find.keys"; a=$MS
  measure "$runs" grep -m1 -n -F "$needle" "$normal"; b=$MS
  compare "(1) Ctrl+F text near the end vs grep -m1 -F" "$a" "$b" 1.5 "$CHECK"
  peak_kib "$tmp/find.keys" "$viewer" "$normal"; vmem+=( "$KIB:search" )

  # (2) goto an address near the end, from the first page
  addr=$(info "$normal_info" end_address)
  keys goto "\007$addr\r"
  top_check "$normal" "$tmp/goto.keys" "$addr"
  measure "$runs" run_viewer "$normal" "$tmp/goto.keys"; a=$MS
  measure "$runs" grep -m1 -n "^$addr" "$normal"; b=$MS
  compare "(2) Ctrl+G address near the end vs grep -m1" "$a" "$b" 1.5 "$CHECK"
  peak_kib "$tmp/goto.keys" "$viewer" "$normal"; vmem+=( "$KIB:goto" )

  # (3) follow the first call of the first page; its target is near the end
  target=$(info "$normal_info" first_call_target)
  keys follow '1'
  top_check "$normal" "$tmp/follow.keys" "$target"
  measure "$runs" run_viewer "$normal" "$tmp/follow.keys"; a=$MS
  measure "$runs" grep -m1 -n "^$target" "$normal"; b=$MS
  compare "(3) digit 1, target near the end vs grep -m1" "$a" "$b" 1.5 "$CHECK"
  peak_kib "$tmp/follow.keys" "$viewer" "$normal"; vmem+=( "$KIB:follow" )

  # (4) 1000 pages down and back up, against 1000 pages down alone
  pgdn=$(printf '\\000\\121%.0s' $(seq 1000))
  pgup=$(printf '\\000\\111%.0s' $(seq 1000))
  keys down "$pgdn"
  keys downup "$pgdn$pgup"
  run_viewer "$normal" "$tmp/esc.keys" 2>>"$log" | head -n 25 >"$tmp/first.screen" || true
  run_viewer "$normal" "$tmp/downup.keys" 2>>"$log" | head -n 25 >"$tmp/downup.screen" || true
  # 1000 pages of 25 lines put line 25001 at the top; down and up again
  # show the first page.
  want=$(sed -n '25001{s/\r$//;p;q;}' "$normal" | cut -c1-80 | sed 's/ *$//')
  got=$(screen_top "$normal" "$tmp/down.keys" | sed 's/ *$//')
  if [[ $got != "$want" ]]; then
    CHECK="screen? 1000 PgDn top row '${got:0:30}'"
  elif ! cmp -s "$tmp/first.screen" "$tmp/downup.screen"; then
    CHECK="screen? PgUp did not return to the first page"
  else
    CHECK="screen ok"
  fi
  measure "$runs" run_viewer "$normal" "$tmp/downup.keys"; a=$MS
  measure "$runs" run_viewer "$normal" "$tmp/down.keys"; b=$MS
  compare "(4) 1000 PgDn + 1000 PgUp vs 1000 PgDn" "$a" "$b" 3 "$CHECK"
  peak_kib "$tmp/downup.keys" "$viewer" "$normal"; vmem+=( "$KIB:paging" )

  # (5) Alt+F2 from the end of a run of lines without a marker
  run_lines=$(info "$plain_info" run_lines)
  run_addr=$(info "$plain_info" run_last_address)
  keys rungoto "\007$run_addr\r"
  keys runback "\007$run_addr\r\000\151"
  top_check "$plain" "$tmp/runback.keys" ";PROC{"
  measure "$slow_runs" run_viewer "$plain" "$tmp/runback.keys"; a=$MS
  measure "$runs" run_viewer "$plain" "$tmp/rungoto.keys"; b=$MS
  oc_us=$("$openclose" "$plain" 20000)
  if [[ $a == fail || $b == fail ]]; then
    add_row "(5) Alt+F2 over $run_lines lines" "$a" "$b" - - "skipped (fail)"
  else
    per_line=$(awk -v a="$a" -v b="$b" -v n="$run_lines" 'BEGIN { printf "%.2f", (a - b) * 1000 / n }')
    ratio=$(awk -v p="$per_line" -v o="$oc_us" 'BEGIN { if (o <= 0) o = 0.001; printf "%.1f", p / o }')
    add_row "(5) Alt+F2 over $run_lines lines (goto+scan, goto)" "$a" "$b" - - "$CHECK"
    add_row "    cost per line: $per_line us; open+close: $oc_us us" "" "" "${ratio}x" - "per line / open+close"
  fi
  peak_kib "$tmp/runback.keys" "$viewer" "$plain"; vmem+=( "$KIB:Alt+F2" )

  # (6) first page of a listing of 2 GiB or more against one of 1 MB
  big_listing "$normal" "$size" "$big_size" "$version"; big=$BIG
  if [[ -z $big ]]; then
    add_row "(6) first page, $big_size vs 1 MB" "" "" "" "" "skipped: not enough disk space"
  else
    warm "$big"
    top_check "$big" "$tmp/esc.keys" "; Disassembly"
    measure "$small_runs" run_viewer "$big" "$tmp/esc.keys"; a=$MS
    measure "$small_runs" run_viewer "$small" "$tmp/esc.keys"; b=$MS
    compare "(6) first page, $(mb "$big") vs 1 MB" "$a" "$b" 1.5 "$CHECK"
    peak_kib "$tmp/esc.keys" "$viewer" "$big"; vmem+=( "$KIB:first page" )
  fi

  # (7) a scan across the whole 2 GiB listing: Ctrl+G to an address it
  # does not hold reads every line and leaves the page where it was.
  if [[ -n $big ]]; then
    keys absent "\007FFFFFE\r"
    top_check "$big" "$tmp/absent.keys" "; Disassembly"
    measure "$slow_runs" run_viewer "$big" "$tmp/absent.keys"; a=$MS
    measure "$slow_runs" bash -c 'grep -c "^FFFFFE" "$1"; exit 0' _ "$big"; b=$MS
    compare "(7) Ctrl+G scan of $(mb "$big") vs grep -c" "$a" "$b" - "$CHECK"
    peak_kib "$tmp/absent.keys" "$viewer" "$big"; vmem+=( "$KIB:2 GiB scan" )
  fi

  # (8) positions past 4 GiB: the example listing with a hole of 4 GiB of
  # zero bytes (a sparse file) after its first 1200 lines. Zero bytes are
  # no part of a line, so every count and every page is the example's own.
  demo="$here/../examples/demo.lst"
  sparse="$tmp/sparse.lst"
  cut=$(head -n 1200 "$demo" | wc -c)
  head -c "$cut" "$demo" >"$sparse"
  truncate -s $(( cut + (1 << 32) + 4096 )) "$sparse"
  tail -c +$(( cut + 1 )) "$demo" >>"$sparse"
  far=$(tail -c +$(( cut + 1 )) "$demo" | grep -a -m 300 '^[0-9A-F]\{6\} ' | tail -n 1 | cut -c1-6)
  keys far "\007$far\r"
  same="ok"
  for t in hopsum entrysum; do
    [[ $("$bin/$t" "$sparse") == "$("$bin/$t" "$demo")" ]] || same="count differs: $t"
  done
  if [[ -n $viewer ]]; then
    cmp -s <(run_viewer "$sparse" "$tmp/far.keys" 2>>"$log") <(run_viewer "$demo" "$tmp/far.keys" 2>>"$log") ||
      same="screen differs after Ctrl+G $far"
  fi
  measure 1 "$bin/hopsum" "$sparse"; a=$MS
  measure 1 run_viewer "$sparse" "$tmp/far.keys"; b=$MS
  add_row "(8) past 4 GiB (sparse $(mb "$sparse")): hopsum, Ctrl+G $far" "$a" "$b" - - "$same"
  rm -f "$sparse"

  worst=-
  worst_case=""
  for m in "${vmem[@]}"; do
    k=${m%%:*}
    [[ $k == - ]] && continue
    if [[ $worst == - ]] || (( k > worst )); then worst=$k; worst_case=${m#*:}; fi
  done
  memory_row "peak memory of $viewer_name (worst: ${worst_case:-none})" "$worst" 16384
fi

# ---------------------------------------------------------------- hostile shapes

# shellcheck source=bench/hostile.sh
source "$here/hostile.sh"

# ---------------------------------------------------------------- signatures

# Library functions of stripped static programs named from signatures:
# its own cases, results and messages (it appends to BENCH_RESULTS).
bash "$here/makelist_signatures.sh" "$bin" || echo "makelist_signatures.sh ended with an error"

# ---------------------------------------------------------------- summary

echo
echo "== summary =="
header
printf '%s' "${rows[@]}"
echo
echo "targets met: $(( targets - misses )) of $targets"
if [[ -s $log ]]; then
  echo "messages from the programs (first lines):"
  head -n 5 "$log" | sed 's/^/  /'
fi
