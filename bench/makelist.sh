#!/usr/bin/env bash
# Benchmark of makelist on a large ELF program, timed as whole processes
# writing to a file (median of several runs), against objdump -d -M intel
# on the same file in the same run: on all cores (target 0.2x), and held to
# one core (0.5x) and two cores with taskset (a machine of two cores is the
# smallest we run on). Also the peak memory of one run (< 256 MiB); wine's
# x86-64 shell32.dll against the MinGW objdump (0.3x; and, for the part
# that finding and writing the code take, without the installed signature
# files), where the coverage benchmark has fetched it; and a program made
# to be hard on the discovery of code (pointers to every fourth byte of
# code that fails late, a million pointers to one address, a table off its
# section's end): four times its size may take at most six times as long.
#
#   bash bench/makelist.sh BIN_DIR
#
# Environment:
#   BENCH_RUNS=N      runs per measurement (default 5)
#   BENCH_ELF=FILE    the program to list (default /usr/bin/cmake, else the
#                     largest of the suite's own programs)
#   BENCH_PE=FILE     the PE program to list (default wine's x86-64
#                     shell32.dll under BENCH_DATA/coverage, if there)
set -euo pipefail
export LC_ALL=C

# shellcheck source=bench/timing.sh
source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
bench_bin_dir "$@"
runs=${BENCH_RUNS:-5}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "makelist.sh: BENCH_RUNS must be a positive number" >&2; exit 2; }
makelist="$bin/makelist"
[[ -x $makelist ]] || { echo "makelist.sh: $makelist is missing; build the project first (make)" >&2; exit 1; }

program=${BENCH_ELF:-}
if [[ -z $program ]]; then
  if [[ -f /usr/bin/cmake ]]; then
    program=/usr/bin/cmake
  else
    program=$(ls -S "$bin"/* | head -n 1)
  fi
fi
[[ -f $program ]] || { echo "makelist.sh: no such program: $program" >&2; exit 1; }

bench_data_dir
tmp=$(mktemp -d "$BENCH_DATA_DIR/makelist.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
log="$tmp/stderr.log"
: >"$log"

SINK="$tmp/out"

misses=0
targets=0
fmt='%-52s %10s %10s %7s %9s  %s\n'
# shellcheck disable=SC2059
printf "$fmt" case "tool ms" "peer ms" ratio target result
row() { # case tool peer limit
  local ratio=- result=-
  if [[ $2 != fail && $3 != fail ]]; then
    ratio=$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.2f", a / b }')
    if [[ $4 != - ]]; then
      targets=$(( targets + 1 ))
      if awk -v r="$ratio" -v l="$4" 'BEGIN { exit !(r <= l) }'; then result=met; else result=MISSED; misses=$(( misses + 1 )); fi
      bench_result "${result,,}" "$1" "$2 ms vs $3 ms, ratio $ratio (target <= $4)"
    fi
  fi
  # shellcheck disable=SC2059
  printf "$fmt" "$1" "$2" "$3" "$ratio" "${4/#-/-}" "$result"
}

echo "program: $program ($(( $(stat -c %s "$program") / 1024 )) KiB), $(nproc) cores"
have_objdump=0
command -v objdump >/dev/null && have_objdump=1
(( have_objdump )) || echo "note: objdump not found; the comparisons are skipped"

cores_cases=("all:")
if command -v taskset >/dev/null; then
  cores_cases+=("1:taskset -c 0")
  (( $(nproc) >= 2 )) && cores_cases+=("2:taskset -c 0,1")
fi
for c in "${cores_cases[@]}"; do
  n=${c%%:*}
  read -r -a pin <<<"${c#*:}"
  measure "$runs" "${pin[@]}" "$makelist" "$program"; a=$MS
  lines=$(wc -l <"$tmp/out" || echo 0)
  b=fail
  if (( have_objdump )); then measure "$runs" "${pin[@]}" objdump -d -M intel "$program"; b=$MS; fi
  limit=0.5
  [[ $n == all ]] && limit=0.2
  [[ $n == 2 ]] && limit=-
  row "makelist vs objdump -d -M intel, $n cores ($lines lines)" "$a" "$b" "$limit"
  measure "$runs" "${pin[@]}" "$makelist" --wide "$program"; w=$MS
  row "makelist --wide vs makelist, $n cores" "$w" "$a" -
done

if [[ -x /usr/bin/time ]] && /usr/bin/time -f %M -o "$tmp/mem" "$makelist" "$program" >"$tmp/out" 2>>"$log"; then
  kib=$(tail -n 1 "$tmp/mem")
  targets=$(( targets + 1 ))
  if (( kib < 262144 )); then result=met; else result=MISSED; misses=$(( misses + 1 )); fi
  bench_result "${result,,}" "peak memory of makelist" "$kib KiB (target < 262144 KiB)"
  # shellcheck disable=SC2059
  printf "$fmt" "peak memory of makelist (KiB)" "$kib" - - "< 262144" "$result"
  # One procedure of 16 MiB of straight code (the most a listing shows):
  # the writer's units stay small however long a procedure runs.
  python3 -c 'import sys; sys.stdout.buffer.write(b"\x05\x01\x00\x00\x00" * (16 * 1024 * 1024 // 5) + b"\xc3")' >"$tmp/straight.bin"
  if /usr/bin/time -f %M -o "$tmp/mem" "$makelist" --bits 32 -o "$tmp/straight.lst" "$tmp/straight.bin" 2>>"$log"; then
    kib=$(tail -n 1 "$tmp/mem")
    targets=$(( targets + 1 ))
    if (( kib < 262144 )); then result=met; else result=MISSED; misses=$(( misses + 1 )); fi
    bench_result "${result,,}" "peak memory of makelist on one 16 MiB procedure" "$kib KiB (target < 262144 KiB)"
    # shellcheck disable=SC2059
    printf "$fmt" "peak memory, one 16 MiB procedure (KiB)" "$kib" - - "< 262144" "$result"
  fi
  rm -f "$tmp/straight.bin" "$tmp/straight.lst"
else
  echo "note: GNU time (/usr/bin/time) not found; peak memory is not measured"
fi

pe=${BENCH_PE:-$BENCH_DATA_DIR/coverage/root/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/shell32.dll}
if [[ -f $pe ]] && command -v x86_64-w64-mingw32-objdump >/dev/null; then
  measure "$runs" "$makelist" "$pe"; a=$MS
  measure "$runs" x86_64-w64-mingw32-objdump -d -M intel "$pe"; b=$MS
  row "makelist vs MinGW objdump, $(basename "$pe")" "$a" "$b" 0.3
  # The same without the installed signature files: the part of the time
  # that finding and writing the code take.
  measure "$runs" "$makelist" --no-signatures "$pe"; a=$MS
  row "makelist --no-signatures vs MinGW objdump, $(basename "$pe")" "$a" "$b" -
else
  echo "note: $pe or x86_64-w64-mingw32-objdump missing (bench/makelist_coverage.sh fetches wine); skipped"
fi

if command -v python3 >/dev/null; then
  gen="$(dirname "${BASH_SOURCE[0]}")/makelist_hostile_pe.py"
  python3 "$gen" "$tmp/hostile1.exe" 4000
  python3 "$gen" "$tmp/hostile4.exe" 16000
  measure "$runs" "$makelist" "$tmp/hostile1.exe"; a=$MS
  measure "$runs" "$makelist" "$tmp/hostile4.exe"; b=$MS
  if [[ $a != fail && $b != fail ]]; then
    ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b / a }')
    targets=$(( targets + 1 ))
    if awk -v r="$ratio" 'BEGIN { exit !(r <= 6) }'; then result=met; else result=MISSED; misses=$(( misses + 1 )); fi
    bench_result "${result,,}" "makelist on a hostile PE four times the size" "$b ms vs $a ms, ratio $ratio (target <= 6)"
    # shellcheck disable=SC2059
    printf "$fmt" "hostile PE, 4x the size vs 1x (ms)" "$b" "$a" "$ratio" "<= 6" "$result"
  else
    row "hostile PE, 4x the size vs 1x" "$b" "$a" -
  fi
else
  echo "note: python3 not found; the hostile program is not made"
fi

echo
echo "makelist targets met: $(( targets - misses )) of $targets"
if [[ -s $log ]]; then
  echo "messages from the programs (first lines):"
  head -n 5 "$log" | sed 's/^/  /'
fi
