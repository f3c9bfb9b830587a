#!/usr/bin/env bash
# How much of real programs' code makelist finds, measured against a truth
# that each program carries: objdump's sweep of gcc-built code (EFI
# applications, ELF programs), the .pdata function table of wine's x86-64
# DLLs, the COFF function symbols of wine's i386 DLLs; and, for DOS and
# boot code, checks of what must be code (an installed interrupt handler)
# and what must be data (a boot sector's parameter block, its messages,
# its signature); and the time on PE files made to be hard on the readers
# (many symbols, many sections, many exports of one address) at two sizes.
# The measuring is done by makelist_coverage.py beside this script, which
# says what each figure means.
#
#   bash bench/makelist_coverage.sh BIN_DIR [DATA_DIR]
#
# The programs come from Debian packages, fetched with apt-get download
# into DATA_DIR (default $BENCH_DATA/coverage, else build/bench-data/coverage),
# of which only the programs measured are unpacked there (about 30 MB); a
# package that cannot be had is skipped with a message. wine's i386 DLLs need the i386 architecture in
# apt's lists (dpkg --add-architecture i386 && apt-get update, as root).
#
# Environment:
#   BENCH_DATA=DIR     where generated and downloaded data goes
#   BENCH_RESULTS=FILE append "met NAME: ..." / "missed NAME: ..." lines
set -euo pipefail
export LC_ALL=C

usage() { echo "usage: bash bench/makelist_coverage.sh BIN_DIR [DATA_DIR]" >&2; exit 2; }
[[ $# -ge 1 && $# -le 2 ]] || usage
[[ -d $1 ]] || { echo "makelist_coverage.sh: no such directory: $1" >&2; exit 2; }
bin=$(cd "$1" && pwd)
makelist="$bin/makelist"
[[ -x $makelist ]] || { echo "makelist_coverage.sh: $makelist is missing; build the project first (make)" >&2; exit 1; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
measure="$here/makelist_coverage.py"
command -v python3 >/dev/null || { echo "makelist_coverage.sh: python3 is needed; skipped"; exit 0; }

data=${2:-${BENCH_DATA:-$here/../build/bench-data}/coverage}
mkdir -p "$data/pkgs" "$data/root"
data=$(cd "$data" && pwd)
root="$data/root"

# fetch PACKAGE PATTERN...: downloads one package once and unpacks from it
# only the files that match the patterns (tar wildcards such as
# '*/ipxe.efi'), then drops the package file; false when it cannot be had.
fetch() {
  local pkg=$1 stamp
  stamp="$data/pkgs/.${1//:/_}.$(printf '%s ' "${@:2}" | cksum | cut -d' ' -f1).unpacked"
  shift
  [[ -f $stamp ]] && return 0
  if ! command -v apt-get >/dev/null || ! command -v dpkg-deb >/dev/null; then
    echo "skipped $pkg: apt-get and dpkg-deb are needed to fetch it"
    return 1
  fi
  local dl="$data/pkgs/download"
  rm -rf "$dl" && mkdir -p "$dl"
  if ! (cd "$dl" && apt-get download "$pkg" >"$data/pkgs/download.log" 2>&1); then
    echo "skipped $pkg: apt-get download failed ($(grep -m1 '^E:' "$data/pkgs/download.log" || echo 'no reason given'))"
    rm -rf "$dl"
    return 1
  fi
  local deb
  deb=$(ls "$dl"/*.deb 2>/dev/null | head -n 1)
  [[ -n $deb ]] || { echo "skipped $pkg: no package file after the download"; rm -rf "$dl"; return 1; }
  if ! dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$root" --wildcards "$@" 2>"$data/pkgs/unpack.log"; then
    echo "skipped $pkg: cannot unpack $(basename "$deb") ($(head -n 1 "$data/pkgs/unpack.log"))"
    rm -rf "$dl"
    return 1
  fi
  rm -rf "$dl"
  : >"$stamp"
}

# locate PATTERN: the first unpacked file whose path matches, or nothing.
locate() { find "$root" -path "$1" -type f 2>/dev/null | sort | head -n 1; }

have() { command -v "$1" >/dev/null; }
skip() { echo "skipped $1: $2"; }

# wine_programs KIND PREFIX DIR OBJDUMP PROGRAM...: measures wine's
# programs, unpacked under */DIR/, as KIND (pdata or coff).
wine_programs() {
  local kind=$1 prefix=$2 dir=$3 tool=$4 p f
  shift 4
  for p in "$@"; do
    f=$(locate "*/$dir/$p")
    if [[ -n $f ]]; then python3 "$measure" "$kind" "$prefix $p" "$makelist" "$tool" "$f"
    else skip "$prefix $p" "not in the package"; fi
  done
}

echo "makelist coverage on real programs ($(nproc) cores)"
python3 "$measure" header

# gcc-built EFI applications: objdump's sweep is the truth.
if have x86_64-w64-mingw32-objdump; then
  for c in "systemd-boot-efi:systemd-bootx64.efi" "ipxe:ipxe.efi"; do
    pkg=${c%%:*} name=${c#*:}
    fetch "$pkg" "*/$name" || continue
    f=$(locate "*/$name")
    if [[ -n $f ]]; then python3 "$measure" objdump "$name" "$makelist" x86_64-w64-mingw32-objdump "$f"
    else skip "$name" "not in the package"; fi
  done
  # wine's x86-64 DLLs: .pdata gives the functions.
  # (gdi32's jump tables are bounded by compares of memory, which bound nothing.)
  if fetch libwine '*/x86_64-windows/shell32.dll' '*/x86_64-windows/notepad.exe' '*/x86_64-windows/gdi32.dll'; then
    wine_programs pdata wine64 x86_64-windows x86_64-w64-mingw32-objdump shell32.dll notepad.exe gdi32.dll
  fi
  # syslinux's EFI loader: gcc-built, without a function table, an ELF
  # program wrapped as it is into one .text section: the ELF header in
  # front of the entry point, the code, then strings, a font, jump tables,
  # compressed data and the ELF's symbol and relocation tables, which
  # objdump sweeps as code too. So its code is judged from the entry point
  # up to the first text that the code refers to (found in the program,
  # not a fixed address; --code-part), and the rest is judged as data: the
  # "data" row counts makelist's instruction lines there (target 0).
  if fetch syslinux-efi '*/efi64/syslinux.efi'; then
    f=$(locate '*/efi64/syslinux.efi')
    if [[ -n $f ]]; then python3 "$measure" objdump syslinux.efi "$makelist" x86_64-w64-mingw32-objdump "$f" --code-part
    else skip syslinux.efi "not in the package"; fi
  fi
else
  skip "PE/EFI programs" "x86_64-w64-mingw32-objdump is missing (binutils-mingw-w64-x86-64)"
fi

# wine's i386 DLLs: the COFF function symbols give the functions.
if have i686-w64-mingw32-objdump; then
  # (gcc's alignment padding inside their functions starts no procedure.)
  if fetch libwine:i386 '*/i386-windows/shell32.dll' '*/i386-windows/notepad.exe' '*/i386-windows/user32.dll' \
      '*/i386-windows/kernelbase.dll' '*/i386-windows/comctl32.dll'; then
    wine_programs coff wine32 i386-windows i686-w64-mingw32-objdump shell32.dll notepad.exe user32.dll \
      kernelbase.dll comctl32.dll
  else
    echo "  (wine's i386 DLLs need: dpkg --add-architecture i386 && apt-get update)"
  fi
else
  skip "i386 PE programs" "i686-w64-mingw32-objdump is missing (binutils-mingw-w64-i686)"
fi

# Linux programs: objdump's sweep.
if have objdump; then
  for f in /usr/bin/make /usr/bin/cmake; do
    if [[ -f $f ]]; then python3 "$measure" objdump "$(basename "$f")" "$makelist" objdump "$f"
    else skip "$f" "not installed"; fi
  done
  # Code without call frames: hand-written SIMD assembly (functions behind
  # ret and nop padding), a Rust library, GRUB's kernel (code reached only
  # through a register: mov esi, 9025h; jmp esi). GRUB's kernel switches
  # to real mode by a call through the word at 9045h and back by a 16-bit
  # call through the word at 9041h (the two words behind the start-up
  # code's call of its main function); the 16-bit code between is judged
  # apart, as objdump's 32-bit sweep of it is wrong (--real-mode).
  for c in "libx265-199:*/libx265.so.199:99.5:" "librsvg2-2:*/librsvg-2.so.2.*:99:" \
      "grub-pc-bin:*/i386-pc/kernel.img:99.9:--real-mode=9045:9041"; do
    IFS=: read -r pkg pattern target thunks <<<"$c"
    fetch "$pkg" "$pattern" || continue
    f=$(locate "$pattern")
    if [[ -n $f ]]; then python3 "$measure" objdump "$(basename "$f")" "$makelist" objdump "$f" --target="$target" ${thunks:+"$thunks"}
    else skip "$pattern" "not in the package"; fi
  done
else
  skip "ELF programs" "objdump is missing (binutils)"
fi

# A DOS TSR: its int 13h handler, installed through int 21h AH=25h with
# DS:DX = 0405h, must be code.
if fetch ethflop '*/ethflop.com'; then
  f=$(locate '*/ethflop.com')
  if [[ -n $f ]]; then python3 "$measure" dosvector ethflop.com "$makelist" "$f" 405
  else skip ethflop.com "not in the package"; fi
fi

# Boot code: the parameter block, the messages and the signature are data.
flow=()
"$makelist" --help 2>/dev/null | grep -q -- '--flow' && flow=(--flow)
if fetch grub-pc-bin '*/i386-pc/boot.img' '*/i386-pc/diskboot.img'; then
  f=$(locate '*/i386-pc/boot.img')
  if [[ -n $f ]]; then
    python3 "$measure" bootsector "boot.img" "$makelist" "$f" 7C00
    if (( ${#flow[@]} )); then
      python3 "$measure" bootsector "boot.img --flow" "$makelist" "$f" 7C00 --flow
    else
      skip "boot.img --flow" "this makelist has no --flow"
    fi
  else
    skip boot.img "not in the package"
  fi
  f=$(locate '*/i386-pc/diskboot.img')
  if [[ -n $f && ${#flow[@]} -gt 0 ]]; then
    python3 "$measure" bootsector "diskboot.img --flow" "$makelist" "$f" 8000 --flow
  fi
fi

# Files made to be hard on the readers: the time on one four times the
# size of another grows no more than 6 times.
mkdir -p "$data/hostile"
for shape in symbols sections oneaddress elflabels; do
  label="hostile PE $shape"
  [[ $shape == elflabels ]] && label="hostile ELF labels"
  python3 "$measure" hostile "$label" "$makelist" "$data/hostile" "$shape"
done
