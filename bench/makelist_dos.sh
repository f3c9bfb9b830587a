#!/usr/bin/env bash
# Benchmarks of makelist on Windows and DOS programs, timed as whole
# processes writing to a file (median of several runs):
#   - a large PE32+ program (several MiB of code: generated functions with
#     calls, conditional jumps, calls through the import address table and a
#     function table entry each, assembled with nasm and linked with the
#     MinGW linker) against `objdump -d -M intel` on the same file;
#   - a 64 KiB .COM program, whose code is all found by following the flow;
#   - 16-bit code that nothing states, against a truth by construction
#     (makelist_dos16.py beside this script measures it): two .COM programs
#     compiled from C with bcc, one of them leaning on the C library (its
#     linker's map), .COM and MZ programs assembled
#     with nasm (nasm's listing); and on real programs: syslinux's mbr.bin
#     (every direct call's target has a line, with and without --flow) and
#     seabios's vgabios-stdvga.bin (--flow --entry 3: procedures and code
#     found, no run of pushes and pops shown as text). bcc is installed
#     with apt-get when missing and this runs as root; the two packages are
#     fetched with apt-get download into $BENCH_DATA; what cannot be had is
#     skipped with the reason.
#
#   bash bench/makelist_dos.sh BIN_DIR
#
# The generated programs are cached in $BENCH_DATA (default build/bench-data;
# delete them to rebuild).
#
# Environment:
#   BENCH_RUNS=N          runs per measurement (default 5; the .COM case at least 21)
#   BENCH_PE_FUNCTIONS=N  functions in the large PE (default 60000, about 5 MiB of code)
set -euo pipefail
export LC_ALL=C

# shellcheck source=bench/timing.sh
source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
bench_bin_dir "$@"
bench_data_dir
data=$BENCH_DATA_DIR
runs=${BENCH_RUNS:-5}
functions=${BENCH_PE_FUNCTIONS:-60000}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "makelist_dos.sh: BENCH_RUNS must be a positive number" >&2; exit 2; }
[[ $functions =~ ^[1-9][0-9]*$ ]] || { echo "makelist_dos.sh: BENCH_PE_FUNCTIONS must be a positive number" >&2; exit 2; }
small_runs=$(( runs < 21 ? 21 : runs ))
makelist="$bin/makelist"
[[ -x $makelist ]] || { echo "makelist_dos.sh: $makelist is missing; build the project first (make)" >&2; exit 1; }

tmp=$(mktemp -d "$data/makelist_dos.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

SINK="$tmp/out"
log="$tmp/log"

have() { command -v "$1" >/dev/null 2>&1; }

# ---------------------------------------------------------------- programs

# The large PE: each function adds, compares, branches, calls two others
# (forward and backward), sometimes calls through the import table, and
# has a function table entry; a few bytes of int3 padding follow it.
gen_pe_source() {
  awk -v n="$functions" 'BEGIN {
    print "bits 64\ndefault rel\nextern __imp_GetTickCount\nglobal start\nsection .text"
    print "start:\n  call f0\n  ret"
    seed = 12345
    for (i = 0; i < n; i++) {
      seed = (seed * 1103515245 + 12345) % 2147483648; a = seed % n
      seed = (seed * 1103515245 + 12345) % 2147483648; b = seed % n
      printf "f%d:\n  push rbx\n  mov ebx, ecx\n  add ecx, %d\n  imul eax, ecx, 13\n", i, i % 1000
      printf "  cmp eax, %d\n  jle .small\n  lea rdx, [rbx+rbx*2+8]\n  xor eax, edx\n", (i * 7) % 5000
      printf "  call f%d\n  jmp .done\n.small:\n  shl eax, 3\n  sub eax, ebx\n  call f%d\n", a, b
      if (i % 16 == 0) printf "  call [rel __imp_GetTickCount]\n"
      printf ".done:\n  mov [rsp+16], eax\n  movzx eax, byte [rsp+16]\n  test eax, eax\n  jz .out\n"
      printf "  mov rcx, [rsp+8]\n  add rcx, rax\n  mov [rsp+8], rcx\n.out:\n  pop rbx\n  ret\n"
      printf "f%d_end:\n  int3\n  int3\n", i
    }
    print "section .xdata rdata align=4\nunwind: db 1, 0, 0, 0\nsection .pdata rdata align=4"
    for (i = 0; i < n; i++) printf "  dd f%d wrt ..imagebase, f%d_end wrt ..imagebase, unwind wrt ..imagebase\n", i, i
  }'
}

# The .COM: procedures that call the next one and a random one, branch,
# loop, and keep a message between them, up to 64 KiB in all; every
# procedure is reached from the entry.
gen_com_source() {
  awk 'BEGIN {
    print "org 100h\nstart:\n  call p0\n  mov ax, 4C00h\n  int 21h"
    n = 1640; seed = 99
    for (i = 0; i < n; i++) {
      seed = (seed * 1103515245 + 12345) % 2147483648; a = seed % n
      printf "p%d:\n  push bp\n  mov bp, sp\n  mov cx, %d\n.l:\n  add ax, cx\n  cmp ax, %d\n", i, i % 50 + 1, i
      printf "  jb .s\n  call p%d\n  jmp short .n\n.s:\n  xor ax, bx\n.n:\n  loop .l\n", a
      if (i + 1 < n) printf "  call p%d\n", i + 1
      printf "  mov si, m%d\n  lodsb\n  pop bp\n  ret\nm%d: db \"msg %d\", 0\n", i, i, i
    }
  }'
}

pe="$data/makelist_big_pe_$functions.exe"
com="$data/makelist_64k.com"
pe_ok=1
if [[ ! -s $pe ]]; then
  if have nasm && have x86_64-w64-mingw32-ld && have x86_64-w64-mingw32-dlltool; then
    echo "building a PE of $functions functions (once; cached in $data) ..." >&2
    gen_pe_source >"$tmp/big.asm"
    printf 'LIBRARY KERNEL32.dll\nEXPORTS\nGetTickCount\n' >"$tmp/k32.def"
    if nasm -f win64 -O0 -o "$tmp/big.obj" "$tmp/big.asm" 2>>"$tmp/log" &&
       x86_64-w64-mingw32-dlltool -d "$tmp/k32.def" -l "$tmp/libk32.a" -m i386:x86-64 2>>"$tmp/log" &&
       x86_64-w64-mingw32-ld -s -o "$pe.tmp" -e start "$tmp/big.obj" "$tmp/libk32.a" 2>>"$tmp/log"; then
      mv "$pe.tmp" "$pe"
    else
      pe_ok=0
    fi
  else
    pe_ok=0
  fi
fi
com_ok=1
if [[ ! -s $com ]]; then
  if have nasm && gen_com_source >"$tmp/c.asm" && nasm -f bin -o "$com.tmp" "$tmp/c.asm" 2>>"$tmp/log"; then
    mv "$com.tmp" "$com"
  else
    com_ok=0
  fi
fi

# ---------------------------------------------------------------- runs

fmt='%-44s %10s %10s %7s %9s  %s\n'
# shellcheck disable=SC2059
printf "$fmt" case "tool ms" "peer ms" ratio target result
misses=0

objdump_pe=
for o in x86_64-w64-mingw32-objdump objdump; do
  if have "$o" && "$o" -i 2>/dev/null | grep -q pei-x86-64; then objdump_pe=$o; break; fi
done

if (( pe_ok )) && [[ -n $objdump_pe ]]; then
  code=$("$objdump_pe" -h "$pe" 2>/dev/null | awk '$2 == ".text" { print $3 }' || true)
  [[ $code =~ ^[0-9a-fA-F]+$ ]] && code=$(( 16#$code ))
  measure "$runs" "$makelist" "$pe"
  tool=$MS
  lines=$(wc -l <"$tmp/out")
  measure "$runs" "$objdump_pe" -d -M intel "$pe"
  peer=$MS
  ratio=$(awk -v a="$tool" -v b="$peer" 'BEGIN { printf "%.2f", a / b }')
  verdict=met
  awk -v r="$ratio" 'BEGIN { exit !(r <= 0.5) }' || { verdict=MISSED; misses=$(( misses + 1 )); }
  bench_result "${verdict,,}" "makelist PE32+ vs $objdump_pe" "$tool ms vs $peer ms, ratio $ratio (target <= 0.5)"
  # shellcheck disable=SC2059
  printf "$fmt" "makelist PE32+ (${code:-?} bytes of code)" "$tool" "$peer" "$ratio" "<= 0.5" \
    "$verdict (vs $objdump_pe -d -M intel; $lines lines)"
else
  # shellcheck disable=SC2059
  printf "$fmt" "makelist PE32+" - - - "<= 0.5" "skipped (nasm, the MinGW linker or a PE objdump missing)"
fi

if (( com_ok )); then
  size=$(stat -c %s "$com")
  measure "$small_runs" "$makelist" "$com"
  tool=$MS
  verdict=met
  awk -v t="$tool" 'BEGIN { exit !(t < 50) }' || { verdict=MISSED; misses=$(( misses + 1 )); }
  bench_result "${verdict,,}" "makelist .COM of 64 KiB" "$tool ms (target < 50 ms)"
  # shellcheck disable=SC2059
  printf "$fmt" "makelist .COM ($size bytes, whole run)" "$tool" - - "< 50 ms" "$verdict"
else
  # shellcheck disable=SC2059
  printf "$fmt" "makelist .COM" - - - "< 50 ms" "skipped (nasm missing)"
fi

# ---------------------------------------------------------------- 16-bit code

dos16="$(dirname "${BASH_SOURCE[0]}")/makelist_dos16.py"
if have python3; then
  echo
  python3 "$dos16" header
  # dos16_row ARGS...: one row of makelist_dos16.py, counted when it missed its target.
  dos16_row() {
    local out
    out=$(python3 "$dos16" "$@")
    printf '%s\n' "$out"
    if grep -q 'MISSED' <<<"$out"; then misses=$(( misses + 1 )); fi
  }
  if ! have bcc && have apt-get && (( EUID == 0 )); then
    echo "installing bcc (apt-get install bcc) ..." >&2
    apt-get install -y bcc >>"$log" 2>&1 || true
  fi
  if have bcc; then
    mkdir -p "$tmp/bcc" "$tmp/bcclib"
    dos16_row bcc "bcc .COM from C" "$makelist" "$tmp/bcc"
    dos16_row bcc-library "bcc .COM, C library" "$makelist" "$tmp/bcclib"
  else
    printf "$fmt" "bcc .COM from C" - - - ">= 99%" "skipped (bcc missing; apt-get install bcc, as root)"
  fi
  if have nasm; then
    mkdir -p "$tmp/ncom" "$tmp/nmz"
    dos16_row nasm-com "nasm .COM" "$makelist" "$tmp/ncom"
    dos16_row nasm-mz "nasm MZ" "$makelist" "$tmp/nmz"
  else
    printf "$fmt" "nasm .COM and MZ" - - - ">= 99%" "skipped (nasm missing)"
  fi
  # fetch16 PACKAGE PATH: unpacks PATH of the package into $data/dos16
  # once; false (with the reason) when it cannot be had.
  fetch16() {
    local pkg=$1 path=$2 dir="$data/dos16"
    [[ -s $dir/$path ]] && return 0
    if ! have apt-get || ! have dpkg-deb; then
      echo "skipped $pkg: apt-get and dpkg-deb are needed to fetch it"
      return 1
    fi
    mkdir -p "$dir/dl"
    if ! (cd "$dir/dl" && apt-get download "$pkg" >"$dir/dl.log" 2>&1); then
      echo "skipped $pkg: apt-get download failed ($(grep -m1 '^E:' "$dir/dl.log" || echo 'no reason given'))"
      rm -rf "$dir/dl"
      return 1
    fi
    dpkg-deb -x "$(ls "$dir"/dl/*.deb | head -n 1)" "$dir" 2>>"$dir/dl.log" || true
    rm -rf "$dir/dl"
    [[ -s $dir/$path ]] || { echo "skipped $pkg: $path is not in the package"; return 1; }
  }
  mbr=usr/lib/syslinux/mbr/mbr.bin
  if fetch16 syslinux-common "$mbr"; then
    dos16_row calltargets "mbr.bin" "$makelist" "$data/dos16/$mbr" --bits 16 --base 600
    dos16_row calltargets "mbr.bin --flow" "$makelist" "$data/dos16/$mbr" --bits 16 --base 600 --flow
  fi
  # The VGA ROM: four times the 11 procedures and 3.5 KB of code that the
  # flow alone found.
  vga=usr/share/seabios/vgabios-stdvga.bin
  if fetch16 seabios "$vga"; then
    dos16_row rom "vgabios-stdvga.bin --flow --entry 3" "$makelist" "$data/dos16/$vga" 44 14336 \
      --bits 16 --flow --entry 3
  fi
else
  echo "skipped 16-bit code: python3 is needed to measure it"
fi

(( misses == 0 ))
