#!/usr/bin/env bash
# How well makelist names the library code of stripped static programs
# from signatures, by truth of construction: C and C++ programs built here
# (gcc -O2, gcc -O0, clang -O2), linked statically, stripped of symbols and
# call frames, listed with the signatures of the same static libraries,
# and judged by the unstripped copy's symbols (makelist_signatures.py
# beside this script says what each figure means); a MinGW-built PE
# program the same way, with the MinGW libraries' signatures. Also: the share of
# procedures named in Debian's busybox-static, the time the signatures
# cost (on the stripped programs and on cmake), and the size of the
# signature file.
#
#   bash bench/makelist_signatures.sh BIN_DIR
#
# "unshared": the share named right of the library functions whose bytes
# no function of another name has (those that share them, such as
# libstdc++'s char and wchar_t twins, are named only where references or
# their place among their archive member's named functions decide).
#
# Targets: at least 95% of the library functions named right and at most
# 0.1% of the names given wrong, for each program; signatures cost at most
# 10% of makelist's time; the signature file at most 8 MB.
#
# Environment:
#   BENCH_DATA=DIR     where generated and downloaded data goes
#   BENCH_RESULTS=FILE append "met NAME: ..." / "missed NAME: ..." lines
#   BENCH_RUNS=N       runs per timing (median; default 3)
set -euo pipefail
export LC_ALL=C

# shellcheck source=bench/timing.sh
source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
bench_bin_dir "$@"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
makelist="$bin/makelist"
[[ -x $makelist ]] || { echo "makelist_signatures.sh: $makelist is missing; build the project first (make)" >&2; exit 1; }
judge="$here/makelist_signatures.py"
command -v python3 >/dev/null || { echo "makelist_signatures.sh: python3 is needed; skipped"; exit 0; }
command -v gcc >/dev/null || { echo "makelist_signatures.sh: gcc is needed; skipped"; exit 0; }
bench_data_dir
data=$BENCH_DATA_DIR/signatures
mkdir -p "$data"
runs=${BENCH_RUNS:-3}
log="$data/messages.log"
: >"$log"
SINK="$data/sink"

# The static libraries, as the compiler finds them.
libs=()
for lib in libc.a libm.a libpthread.a libstdc++.a libgcc.a libgcc_eh.a crt1.o; do
  p=$(gcc -print-file-name="$lib")
  [[ $p == /* && -e $p ]] && libs+=("$p")
done
sig="$data/libraries.sig"
"$makelist" --make-signatures -o "$sig" "${libs[@]}" 2>>"$log"
sig_bytes=$(stat -c %s "$sig")
echo "signature file: $(( sig_bytes / 1024 )) KiB from ${#libs[@]} libraries"
if (( sig_bytes <= 8 * 1024 * 1024 )); then
  bench_result met "signature file size" "$(( sig_bytes / 1024 )) KiB (at most 8 MiB)"
else
  bench_result missed "signature file size" "$(( sig_bytes / 1024 )) KiB (at most 8 MiB)"
fi

# The programs: a C one that uses stdio, strings, sorting, time and maths,
# and a C++ one that uses streams, strings, containers and exceptions.
src="$here/signatures"
progs=()
build() {  # NAME COMPILER SOURCE FLAGS...
  local name=$1 cc=$2 source=$3
  shift 3
  command -v "$cc" >/dev/null || { echo "skipped $name: $cc is not installed"; return 0; }
  if [[ ! -x $data/$name ]]; then
    "$cc" "$@" -static -o "$data/$name" "$source" -lm 2>>"$log" || { echo "skipped $name: it did not build (see $log)"; return 0; }
  fi
  strip -s -R .eh_frame -R .eh_frame_hdr -o "$data/$name.stripped" "$data/$name"
  progs+=("$name")
}
build c-gcc-O2 gcc "$src/prog.c" -O2
build c-gcc-O0 gcc "$src/prog.c" -O0
build c-clang-O2 clang "$src/prog.c" -O2
build cpp-gcc-O2 g++ "$src/prog.cpp" -O2
build cpp-gcc-O0 g++ "$src/prog.cpp" -O0
build cpp-clang-O2 clang++ "$src/prog.cpp" -O2

printf '\n%-14s %9s %9s %7s %6s %9s %9s %7s %9s\n' program library right share wrong "no sigs" "sigs" cost "unshared"
for p in "${progs[@]}"; do
  lst="$data/$p.lst"
  "$makelist" --no-signatures --signatures "$sig" -o "$lst" "$data/$p.stripped"
  read -r library right given wrong procs named unique unique_right < <(python3 "$judge" "$sig" "$data/$p" "$lst" |
    sed 's/[a-z_]*=//g')
  measure "$runs" "$makelist" --no-signatures "$data/$p.stripped"; t0=$MS
  measure "$runs" "$makelist" --no-signatures --signatures "$sig" "$data/$p.stripped"; t1=$MS
  share=$(awk -v r="$right" -v l="$library" 'BEGIN { printf("%.1f", (l ? 100 * r / l : 0)) }')
  wrong_share=$(awk -v w="$wrong" -v g="$given" 'BEGIN { printf("%.2f", (g ? 100 * w / g : 0)) }')
  cost=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf("%+.1f", (a > 0 ? 100 * (b - a) / a : 0)) }')
  unique_share=$(awk -v r="$unique_right" -v l="$unique" 'BEGIN { printf("%.1f", (l ? 100 * r / l : 0)) }')
  printf '%-14s %9s %9s %6s%% %6s %7s ms %7s ms %6s%% %8s%%\n' "$p" "$library" "$right" "$share" "$wrong" "$t0" "$t1" "$cost" \
    "$unique_share"
  if awk -v s="$share" 'BEGIN { exit !(s >= 95) }'; then r=met; else r=missed; fi
  bench_result $r "signatures $p named right" "$right of $library library functions ($share%, at least 95%)"
  if awk -v s="$wrong_share" 'BEGIN { exit !(s <= 0.1) }'; then r=met; else r=missed; fi
  bench_result $r "signatures $p named wrong" "$wrong of $given names ($wrong_share%, at most 0.1%)"
  if awk -v c="$cost" 'BEGIN { exit !(c <= 10) }'; then r=met; else r=missed; fi
  bench_result $r "signatures $p time" "$t1 ms with, $t0 ms without ($cost%, at most +10%)"
done

# cmake: a big dynamic program, for the cost of matching alone.
if [[ -x /usr/bin/cmake ]]; then
  measure "$runs" "$makelist" --no-signatures /usr/bin/cmake; t0=$MS
  measure "$runs" "$makelist" --no-signatures --signatures "$sig" /usr/bin/cmake; t1=$MS
  cost=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf("%+.1f", (a > 0 ? 100 * (b - a) / a : 0)) }')
  echo "cmake: $t1 ms with signatures, $t0 ms without ($cost%)"
  if awk -v c="$cost" 'BEGIN { exit !(c <= 10) }'; then r=met; else r=missed; fi
  bench_result $r "signatures cmake time" "$t1 ms with, $t0 ms without ($cost%, at most +10%)"
fi

# busybox-static: Debian's, built against this machine's C library; the
# share of its procedures that get a name (it has no symbols to judge by).
bb="$data/busybox"
if [[ ! -x $bb ]] && command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null; then
  dl=$(mktemp -d "$data/dl.XXXXXX")
  if (cd "$dl" && apt-get download busybox-static >>"$log" 2>&1); then
    dpkg-deb -x "$dl"/busybox-static_*.deb "$dl/root" && cp "$dl/root/bin/busybox" "$bb"
  fi
  rm -rf "$dl"
fi
if [[ -x $bb ]]; then
  "$makelist" --no-signatures --signatures "$sig" -o "$data/busybox.lst" "$bb"
  procs=$(grep -c ';PROC{' "$data/busybox.lst" || true)
  named=$(grep -c ';PROC{ ; signature' "$data/busybox.lst" || true)
  echo "busybox-static: $named of $procs procedures named from signatures ($(awk -v n="$named" -v p="$procs" 'BEGIN { printf "%.1f", p ? 100 * n / p : 0 }')%)"
else
  echo "skipped busybox-static: it could not be downloaded"
fi
# A MinGW-built PE program, with the signatures of the MinGW libraries.
mingw=x86_64-w64-mingw32
if command -v $mingw-gcc >/dev/null && command -v $mingw-nm >/dev/null && command -v $mingw-objdump >/dev/null; then
  mlibs=()
  for lib in libmingw32.a libmingwex.a libmsvcrt.a libgcc.a libgcc_eh.a libpthread.a crt2.o crtbegin.o crtend.o; do
    p=$($mingw-gcc -print-file-name="$lib")
    [[ $p == /* && -e $p ]] && mlibs+=("$p")
  done
  msig="$data/mingw.sig"
  "$makelist" --make-signatures -o "$msig" "${mlibs[@]}" 2>>"$log"
  exe="$data/c-mingw-O2.exe"
  [[ -f $exe ]] || $mingw-gcc -O2 -o "$exe" "$src/prog.c" 2>>"$log"
  $mingw-strip -o "$data/c-mingw-O2.stripped.exe" "$exe"
  "$makelist" --no-signatures --signatures "$msig" -o "$data/c-mingw-O2.lst" "$data/c-mingw-O2.stripped.exe"
  read -r library right given wrong procs named unique unique_right < <(python3 "$judge" "$msig" "$exe" "$data/c-mingw-O2.lst" |
    sed 's/[a-z_]*=//g')
  share=$(awk -v r="$right" -v l="$library" 'BEGIN { printf("%.1f", (l ? 100 * r / l : 0)) }')
  wrong_share=$(awk -v w="$wrong" -v g="$given" 'BEGIN { printf("%.2f", (g ? 100 * w / g : 0)) }')
  echo "c-mingw-O2 (PE32+): $right of $library library functions named right ($share%), $wrong of $given wrong"
  if awk -v s="$share" 'BEGIN { exit !(s >= 95) }'; then r=met; else r=missed; fi
  bench_result $r "signatures c-mingw-O2 named right" "$right of $library library functions ($share%, at least 95%)"
  if awk -v s="$wrong_share" 'BEGIN { exit !(s <= 0.1) }'; then r=met; else r=missed; fi
  bench_result $r "signatures c-mingw-O2 named wrong" "$wrong of $given names ($wrong_share%, at most 0.1%)"
else
  echo "skipped a MinGW PE program: the MinGW toolchain ($mingw-gcc, -nm, -objdump) is not installed"
fi
