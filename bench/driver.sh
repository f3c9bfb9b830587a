#!/usr/bin/env bash
# What `make bench` runs around the benchmark scripts.
#
#   bash bench/driver.sh RESULTS BIN_DIR SCRIPT   run one script on BIN_DIR
#   bash bench/driver.sh --summary RESULTS        the closing summary line
#
# A script reports each case held to a target as a line "met NAME: figures"
# or "missed NAME: figures" in RESULTS (BENCH_RESULTS, see timing.sh). A
# script that ends with an exit status other than 0 without having reported
# a missed case (some exit with 1 when one missed) adds the line "ended
# SCRIPT: exit status N"; the next script runs all the same. The summary counts the met and missed lines, names
# the missed cases and the scripts that ended so, and exits with 1 when
# there is any.
set -u
export LC_ALL=C

usage() {
  echo "usage: bash bench/driver.sh RESULTS BIN_DIR SCRIPT | --summary RESULTS" >&2
  exit 2
}

if [[ ${1:-} == --summary ]]; then
  [[ $# -eq 2 ]] || usage
  [[ -f $2 ]] || { echo "driver.sh: no results file: $2" >&2; exit 2; }
  echo
  awk -v file="$2" '
    function name(line) { sub(/^[a-z]+ /, "", line); sub(/:.*/, "", line); return line }
    $1 == "met" { met++ }
    $1 == "missed" { missed++; missing = missing (missing == "" ? "" : "; ") name($0) }
    $1 == "ended" { ended = ended (ended == "" ? "" : ", ") name($0) }
    END {
      line = sprintf("bench: %d of %d cases met their target", met, met + missed)
      if (missed) line = line "; missed: " missing
      if (ended != "") line = line "; ended with an error: " ended
      print line " (details: " file ")"
      exit (missed || ended != "") ? 1 : 0
    }' "$2"
  exit
fi

[[ $# -eq 3 ]] || usage
results=$1
bin=$2
script=$3
[[ -f $script ]] || { echo "driver.sh: no such script: $script" >&2; exit 2; }
echo
echo "######## $script"
missed_before=$(grep -c '^missed ' "$results")
bash "$script" "$bin"
rc=$?
if (( rc != 0 )) && (( $(grep -c '^missed ' "$results") == missed_before )); then
  echo "driver.sh: $script ended with exit status $rc" >&2
  echo "ended $script: exit status $rc" >>"$results"
fi
exit 0
