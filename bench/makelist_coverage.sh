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
# into DATA_DIR (default $BENCH_DATA/coverage, else build/bench-data/coverage)
# and unpacked there with dpkg-deb -x; a package that cannot be had is
# skipped with a message. wine's i386 DLLs need the i386 architecture in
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

# fetch PACKAGE: downloads and unpacks one package once; false when it
# cannot be had.
fetch() {
  local pkg=$1 stamp="$data/pkgs/.${1//:/_}.unpacked"
  [[ -f $stamp ]] && return 0
  if ! command -v apt-get >/dev/null || ! command -v dpkg-deb >/dev/null; then
    echo "skipped $pkg: apt-get and dpkg-deb are needed to fetch it"
    return 1
  fi
  local before after deb
  before=$(ls "$data/pkgs"/*.deb 2>/dev/null || true)
  if ! (cd "$data/pkgs" && apt-get download "$pkg" >"$data/pkgs/download.log" 2>&1); then
    echo "skipped $pkg: apt-get download failed ($(grep -m1 '^E:' "$data/pkgs/download.log" || echo 'no reason given'))"
    return 1
  fi
  after=$(ls "$data/pkgs"/*.deb 2>/dev/null || true)
  deb=$(comm -13 <(printf '%s\n' "$before") <(printf '%s\n' "$after") | head -n 1)
  if [[ -z $deb ]]; then
    local stem=${pkg%%:*}
    deb=$(ls "$data/pkgs/${stem}_"*.deb 2>/dev/null | head -n 1)
  fi
  [[ -n $deb ]] || { echo "skipped $pkg: no package file after the download"; return 1; }
  dpkg-deb -x "$deb" "$root" || { echo "skipped $pkg: cannot unpack $deb"; return 1; }
  : >"$stamp"
}

have() { command -v "$1" >/dev/null; }
skip() { echo "skipped $1: $2"; }

echo "makelist coverage on real programs ($(nproc) cores)"
python3 "$measure" header

# gcc-built EFI applications: objdump's sweep is the truth.
if have x86_64-w64-mingw32-objdump; then
  if fetch systemd-boot-efi; then
    f="$root/usr/lib/systemd/boot/efi/systemd-bootx64.efi"
    if [[ -f $f ]]; then python3 "$measure" objdump systemd-bootx64.efi "$makelist" x86_64-w64-mingw32-objdump "$f"
    else skip systemd-bootx64.efi "not in the package"; fi
  fi
  if fetch ipxe; then
    f="$root/usr/lib/ipxe/ipxe.efi"
    [[ -f $f ]] || f="$root/boot/ipxe.efi"
    if [[ -f $f ]]; then python3 "$measure" objdump ipxe.efi "$makelist" x86_64-w64-mingw32-objdump "$f"
    else skip ipxe.efi "not in the package"; fi
  fi
  # wine's x86-64 DLLs: .pdata gives the functions.
  if fetch libwine; then
    for p in shell32.dll notepad.exe; do
      f="$root/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/$p"
      if [[ -f $f ]]; then python3 "$measure" pdata "wine64 $p" "$makelist" x86_64-w64-mingw32-objdump "$f"
      else skip "wine64 $p" "not in the package"; fi
    done
  fi
else
  skip "PE/EFI programs" "x86_64-w64-mingw32-objdump is missing (binutils-mingw-w64-x86-64)"
fi

# wine's i386 DLLs: the COFF function symbols give the functions.
if have i686-w64-mingw32-objdump; then
  if fetch libwine:i386; then
    for p in shell32.dll notepad.exe; do
      f="$root/usr/lib/i386-linux-gnu/wine/i386-windows/$p"
      if [[ -f $f ]]; then python3 "$measure" coff "wine32 $p" "$makelist" i686-w64-mingw32-objdump "$f"
      else skip "wine32 $p" "not in the package"; fi
    done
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
else
  skip "ELF programs" "objdump is missing (binutils)"
fi

# A DOS TSR: its int 13h handler, installed through int 21h AH=25h with
# DS:DX = 0405h, must be code.
if fetch ethflop; then
  f="$root/usr/share/ethflop/ethflop.com"
  if [[ -f $f ]]; then python3 "$measure" dosvector ethflop.com "$makelist" "$f" 405
  else skip ethflop.com "not in the package"; fi
fi

# Boot code: the parameter block, the messages and the signature are data.
flow=()
"$makelist" --help 2>/dev/null | grep -q -- '--flow' && flow=(--flow)
if fetch grub-pc-bin; then
  f="$root/usr/lib/grub/i386-pc/boot.img"
  if [[ -f $f ]]; then
    python3 "$measure" bootsector "boot.img" "$makelist" "$f" 7C00
    if (( ${#flow[@]} )); then
      python3 "$measure" bootsector "boot.img --flow" "$makelist" "$f" 7C00 --flow
    else
      skip "boot.img --flow" "this makelist has no --flow"
    fi
  else
    skip boot.img "not in the package"
  fi
  f="$root/usr/lib/grub/i386-pc/diskboot.img"
  if [[ -f $f && ${#flow[@]} -gt 0 ]]; then
    python3 "$measure" bootsector "diskboot.img --flow" "$makelist" "$f" 8000 --flow
  fi
fi

# Files made to be hard on the readers: the time on one four times the
# size of another grows no more than 6 times.
mkdir -p "$data/hostile"
for shape in symbols sections oneaddress; do
  python3 "$measure" hostile "hostile PE $shape" "$makelist" "$data/hostile" "$shape"
done
