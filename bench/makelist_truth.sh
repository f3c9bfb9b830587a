#!/usr/bin/env bash
# How well makelist finds code where a program states nothing, by truth of
# construction: the small C and C++ programs of bench/truth/ are built here
# (static, so that most of their code is the C and C++ libraries; gcc and
# clang, -O0 and -O2, 64- and 32-bit, and PE32/PE32+ with the MinGW
# compilers), stripped of their symbols and call frames, and the listing of
# the stripped copy is compared with the unstripped copy's function symbols
# by makelist_truth.py beside this script, which says what each figure
# means.
#
#   bash bench/makelist_truth.sh BIN_DIR [DATA_DIR]
#
# A compiler that is missing is installed when run as root (gcc-multilib
# for -m32, the MinGW compilers), else that build is skipped with the
# reason; so is one whose compiler fails (no static C++ library, say).
#
# Environment:
#   BENCH_DATA=DIR     where the built programs go (DIR/truth)
#   BENCH_RESULTS=FILE append "met NAME: ..." / "missed NAME: ..." lines
#   TRUTH_ONLY=REGEX   build and measure only the programs whose name matches
set -euo pipefail
export LC_ALL=C

usage() { echo "usage: bash bench/makelist_truth.sh BIN_DIR [DATA_DIR]" >&2; exit 2; }
[[ $# -ge 1 && $# -le 2 ]] || usage
[[ -d $1 ]] || { echo "makelist_truth.sh: no such directory: $1" >&2; exit 2; }
bin=$(cd "$1" && pwd)
makelist="$bin/makelist"
[[ -x $makelist ]] || { echo "makelist_truth.sh: $makelist is missing; build the project first (make)" >&2; exit 1; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
command -v python3 >/dev/null || { echo "makelist_truth.sh: python3 is needed; skipped"; exit 0; }
command -v objdump >/dev/null || { echo "makelist_truth.sh: objdump is needed; skipped"; exit 0; }
data=${2:-${BENCH_DATA:-$here/../build/bench-data}/truth}
mkdir -p "$data"
data=$(cd "$data" && pwd)

# What is missing and may be installed: a package for each compiler.
want=()
[[ -e /usr/lib/gcc/x86_64-linux-gnu/12/32/libgcc.a ]] || want+=(gcc-multilib g++-multilib)
command -v x86_64-w64-mingw32-g++ >/dev/null || want+=(g++-mingw-w64-x86-64)
command -v i686-w64-mingw32-g++ >/dev/null || want+=(g++-mingw-w64-i686)
command -v clang++ >/dev/null || want+=(clang)
if [[ ${#want[@]} -gt 0 ]]; then
  if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
    echo "makelist_truth.sh: installing ${want[*]} (compilers for the programs built here)"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${want[@]}" >/dev/null 2>&1 ||
      echo "makelist_truth.sh: could not install them; the builds that need them are skipped"
  else
    echo "makelist_truth.sh: without ${want[*]} (sudo apt-get install -y ${want[*]}) some builds are skipped"
  fi
fi

printf '%-34s %10s %10s %8s %8s  %s\n' "stripped, frameless" "hit" "of" "share" "target" ""
# name, compiler and flags, source, objdump, kind (elf or pe)
builds=(
  "c-gcc-O2|gcc -O2 -static|prog.c|objdump|elf"
  "c-gcc-O0|gcc -O0 -static|prog.c|objdump|elf"
  "c-clang-O2|clang -O2 -static|prog.c|objdump|elf"
  "c-gcc-O2-m32|gcc -m32 -O2 -static|prog.c|objdump|elf"
  "cpp-gcc-O2|g++ -O2 -static|prog.cpp|objdump|elf"
  "cpp-gcc-O0|g++ -O0 -static|prog.cpp|objdump|elf"
  "cpp-clang-O2|clang++ -O2 -static|prog.cpp|objdump|elf"
  "c-mingw64-O2|x86_64-w64-mingw32-gcc -O2|prog.c|x86_64-w64-mingw32-objdump|pe"
  "c-mingw32-O2|i686-w64-mingw32-gcc -O2|prog.c|i686-w64-mingw32-objdump|pe"
  "cpp-mingw64-O2|x86_64-w64-mingw32-g++ -O2 -static|prog.cpp|x86_64-w64-mingw32-objdump|pe"
)
for b in "${builds[@]}"; do
  IFS='|' read -r name cc src od kind <<<"$b"
  [[ -z ${TRUTH_ONLY:-} || $name =~ $TRUTH_ONLY ]] || continue
  compiler=${cc%% *}
  if ! command -v "$compiler" >/dev/null; then
    echo "$name: skipped: $compiler is not installed"; continue
  fi
  command -v "$od" >/dev/null || od=objdump
  full="$data/$name.full"
  if [[ ! -s $full || $here/truth/$src -nt $full ]]; then
    if ! $cc -o "$full" "$here/truth/$src" -lm >"$data/$name.log" 2>&1; then
      echo "$name: skipped: the build failed ($(head -c 200 "$data/$name.log" | tr '\n' ' '))"; continue
    fi
  fi
  case $kind in
    elf)
      strip_tool=strip; objcopy_tool=objcopy
      frames=(--remove-section=.eh_frame --remove-section=.eh_frame_hdr) ;;
    pe)
      strip_tool=${compiler%-*}-strip; objcopy_tool=${compiler%-*}-objcopy
      frames=(--remove-section=.pdata --remove-section=.xdata) ;;
  esac
  "$strip_tool" -s -o "$data/$name.nosym" "$full"
  "$objcopy_tool" "${frames[@]}" "$data/$name.nosym" "$data/$name.bare"
  python3 "$here/makelist_truth.py" "$name" "$makelist" "$od" "$full" "$data/$name.bare" "$data/$name.nosym" ||
    echo "$name: the measurement failed"
done
