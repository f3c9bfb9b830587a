#!/usr/bin/env bash
# makelist's peak memory on programs made to be hard on it, held to the
# bound its manual page states: at most BOUND_PER_BYTE bytes per byte of
# the program plus BOUND_FIXED MiB. Each shape is built at two sizes (about
# 1 MiB and 4 MiB) and listed twice, normal and wide; the figures are the
# peak resident size of the makelist process, the bytes per byte of the
# program it comes to, and what each byte more of the program adds (the
# growth from the small to the large size, which the fixed part does not
# blur). Shapes:
#   pe-symbols     a PE32+ whose every 6-byte function has an export and a
#                  COFF symbol of a long name
#   pe-oneaddress  a PE32+ of one function exported a million times over
#                  (by name and by ordinal alone)
#   pe-relocs      a PE32 of one-byte functions (ret), a pointer to each in
#                  its data and a base relocation for each pointer
#   elf64-pointers an ELF64 of one-byte functions (ret) and an 8-byte
#                  pointer to each in .data (needs nasm and ld)
#   elf32-pointers the same as a 32-bit ELF with 4-byte pointers
#   pe-filler      a PE32+ whose code section is bytes that list as one
#                  data line each (90h and an invalid byte in turn)
#   raw16-calls    16-bit raw code (--bits 16) of 3-byte calls, each to the
#                  next: a procedure, its caller's cross-reference and a
#                  call line for every 3 bytes
# and, for comparison, /usr/bin/cmake and an 8 MiB range of libLLVM-15.so.1,
# on all cores and on one (targets: under 256 MiB).
#
#   bash bench/makelist_memory.sh BIN_DIR
#
# The programs are generated into $BENCH_DATA/memory (default
# build/bench-data/memory) once and reused.
set -euo pipefail
export LC_ALL=C

# shellcheck source=bench/timing.sh
source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
bench_bin_dir "$@"
bench_data_dir
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
makelist="$bin/makelist"
[[ -x $makelist ]] || { echo "makelist_memory.sh: $makelist is missing; build the project first (make)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "makelist_memory.sh: python3 is needed; skipped"; exit 0; }
data="$BENCH_DATA_DIR/memory"
mkdir -p "$data"

# The bound of man/makelist.1.
BOUND_PER_BYTE=48
BOUND_FIXED=32  # MiB

gen="$data/gen.py"
cat >"$gen" <<'EOF'
import struct, sys
sys.path.insert(0, sys.argv[1])
from makelist_coverage import hostile_pe

def pe(plus, sections, relocs, entry):
    """A PE file: sections are (name, rva, bytes, flags); relocs the rvas of
    the pointers the loader fixes up (HIGHLOW in PE32, DIR64 in PE32+)."""
    file_align, base = 0x200, 0x140000000 if plus else 0x400000
    sections = list(sections)
    reloc = bytearray()
    if relocs:
        pages = {}
        for r in relocs:
            pages.setdefault(r & ~0xFFF, []).append(r & 0xFFF)
        kind = 10 if plus else 3
        for page in sorted(pages):
            entries = [(kind << 12) | e for e in pages[page]]
            entries += [0] * (len(entries) % 2)
            reloc += struct.pack("<II", page, 8 + 2 * len(entries)) + struct.pack("<%dH" % len(entries), *entries)
        top = max(rva + len(b) for _, rva, b, _ in sections)
        sections.append((b".reloc", (top + 0xFFF) & ~0xFFF, bytes(reloc), 0x42000040))
    opt_size = 240 if plus else 224
    headers = (0x40 + 24 + opt_size + 40 * len(sections) + file_align - 1) & ~(file_align - 1)
    out = bytearray(headers)
    struct.pack_into("<2s58xI", out, 0, b"MZ", 0x40)
    struct.pack_into("<4sHHIIIHH", out, 0x40, b"PE\0\0", 0x8664 if plus else 0x14C, len(sections), 0, 0, 0,
                     opt_size, 0x22 if plus else 0x102)
    opt = 0x40 + 24
    image_size = (max(rva + len(b) for _, rva, b, _ in sections) + 0xFFF) & ~0xFFF
    if plus:
        struct.pack_into("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII", out, opt, 0x20B, 0, 0, 0, 0, 0, entry, 0x1000, base,
                         0x1000, file_align, 6, 0, 0, 0, 6, 0, 0, image_size, headers, 0, 3, 0x8160,
                         0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
        dirs = opt + 112
    else:
        struct.pack_into("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", out, opt, 0x10B, 0, 0, 0, 0, 0, entry, 0x1000, 0,
                         base, 0x1000, file_align, 6, 0, 0, 0, 6, 0, 0, image_size, headers, 0, 3, 0x8140,
                         0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
        dirs = opt + 96
    if relocs:
        struct.pack_into("<II", out, dirs + 5 * 8, sections[-1][1], len(reloc))
    table = opt + opt_size
    offset = headers
    blobs = []
    for i, (name, rva, body, flags) in enumerate(sections):
        raw = (len(body) + file_align - 1) & ~(file_align - 1)
        struct.pack_into("<8sIIIIIIHHI", out, table + 40 * i, name, len(body), rva, raw, offset, 0, 0, 0, 0, flags)
        blobs.append(body + b"\0" * (raw - len(body)))
        offset += raw
    for b in blobs:
        out += b
    return bytes(out)

def pe_relocs(n):
    code = b"\xC3" * n
    data_rva = (0x1000 + n + 0xFFF) & ~0xFFF
    words = b"".join(struct.pack("<I", 0x400000 + 0x1000 + i) for i in range(n))
    relocs = [data_rva + 4 * i for i in range(n)]
    return pe(False, [(b".text", 0x1000, code, 0x60000020), (b".rdata", data_rva, words, 0x40000040)], relocs, 0x1000)

def raw16_calls(n):
    return b"\xE8\x00\x00" * n

def pe_filler(n):
    code = b"\xC3" + b"\x90\x06" * (n // 2)
    return pe(True, [(b".text", 0x1000, code, 0x60000020)], [], 0x1000)

shape, n, out = sys.argv[2], int(sys.argv[3]), sys.argv[4]
if shape in ("symbols", "oneaddress"):
    blob = hostile_pe(shape, n)
elif shape == "relocs":
    blob = pe_relocs(n)
elif shape == "calls":
    blob = raw16_calls(n)
else:
    blob = pe_filler(n)
with open(out + ".tmp", "wb") as f:
    f.write(blob)
EOF

# elf_pointers BITS N OUT: n one-byte functions and a pointer to each.
elf_pointers() {
  local bits=$1 n=$2 out=$3 word=dq ldm=elf_x86_64
  (( bits == 32 )) && word=dd ldm=elf_i386
  printf 'bits %s\nsection .text\nglobal _start\n_start:\nr: times %s ret\nsection .data\n%%assign i 0\n%%rep %s\n%s r+i\n%%assign i i+1\n%%endrep\n' \
    "$bits" "$n" "$n" "$word" >"$out.asm"
  nasm -f "elf$bits" -o "$out.o" "$out.asm" && ld -m "$ldm" -o "$out.tmp" "$out.o"
  local rc=$?
  rm -f "$out.asm" "$out.o"
  return $rc
}

# build SHAPE N: the file of the shape at size n (once); its path in FILE,
# or FILE empty (and a reason in WHY) when it cannot be built here.
build() {
  local shape=$1 n=$2
  FILE="$data/$shape-$n"
  WHY=""
  [[ -f $FILE ]] && return 0
  case $shape in
    elf64-pointers|elf32-pointers)
      if ! command -v nasm >/dev/null || ! command -v ld >/dev/null; then
        WHY="nasm and ld are needed"; FILE=""; return 0
      fi
      elf_pointers "${shape:3:2}" "$n" "$FILE" 2>"$data/build.log" || { WHY="cannot build it ($(head -n 1 "$data/build.log"))"; FILE=""; return 0; } ;;
    pe-*|raw16-*) python3 "$gen" "$here" "${shape#*-}" "$n" "$FILE" ;;
  esac
  mv "$FILE.tmp" "$FILE"
}

# peak ARGS...: sets PEAK to the peak resident size of makelist ARGS in
# bytes (its output thrown away), or to "fail" when it fails otherwise
# than by refusing the program with a reason (exit status 1).
# (PEAK_RUN, where set, is the command that runs it: taskset and its cores.)
PEAK_RUN=()
peak() {
  PEAK=$(${PEAK_RUN[@]+"${PEAK_RUN[@]}"} python3 - "$makelist" "$@" <<'EOF'
import resource, subprocess, sys
r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024 if r.returncode in (0, 1) else "fail")
EOF
)
}

mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

printf '%-16s %-6s %10s %10s %10s %10s %9s  %s\n' shape layout "small" "peak" "large" "peak" "B/B" "growth B/B"
fixed=$(( BOUND_FIXED << 20 ))
for case_sizes in pe-symbols:16384:65536 pe-oneaddress:250000:1000000 pe-relocs:150000:600000 \
    elf64-pointers:131072:458752 elf32-pointers:229376:917504 pe-filler:1048576:4194304 raw16-calls:349525:1398101; do
  IFS=: read -r shape n1 n4 <<<"$case_sizes"
  build "$shape" "$n1"; f1=$FILE
  build "$shape" "$n4"; f4=$FILE
  if [[ -z $f1 || -z $f4 ]]; then
    echo "skipped $shape: $WHY"
    continue
  fi
  s1=$(stat -c %s "$f1") s4=$(stat -c %s "$f4")
  for layout in normal wide; do
    args=()
    [[ $layout == wide ]] && args=(--wide)
    [[ $shape == raw16-* ]] && args+=(--bits 16)
    peak "${args[@]}" "$f1"; p1=$PEAK
    peak "${args[@]}" "$f4"; p4=$PEAK
    name="makelist memory $shape $layout"
    if [[ $p1 == fail || $p4 == fail ]]; then
      echo "$shape $layout: makelist failed"
      bench_result missed "$name" "makelist failed"
      continue
    fi
    per=$(awk -v p="$p4" -v s="$s4" 'BEGIN { printf "%.1f", p / s }')
    growth=$(awk -v a="$p1" -v b="$p4" -v x="$s1" -v y="$s4" 'BEGIN { printf "%.1f", (b - a) / (y - x) }')
    ok=1
    for pair in "$p1:$s1" "$p4:$s4"; do
      (( ${pair%%:*} <= BOUND_PER_BYTE * ${pair##*:} + fixed )) || ok=0
    done
    awk -v g="$growth" -v c="$BOUND_PER_BYTE" 'BEGIN { exit !(g <= c) }' || ok=0
    printf '%-16s %-6s %9sK %9sM %9sK %9sM %9s  %s  %s\n' "$shape" "$layout" $(( s1 >> 10 )) "$(mib "$p1")" \
      $(( s4 >> 10 )) "$(mib "$p4")" "$per" "$growth" "$( (( ok )) && echo met || echo MISSED)"
    bench_result "$( (( ok )) && echo met || echo missed)" "$name" \
      "$(mib "$p1") MiB on $(( s1 >> 10 )) KiB, $(mib "$p4") MiB on $(( s4 >> 10 )) KiB ($per bytes per byte; $growth per byte more; bound $BOUND_PER_BYTE per byte + $BOUND_FIXED MiB)"
  done
done

# A real program for comparison: cmake, 256 MiB at most.
if [[ -f /usr/bin/cmake ]]; then
  peak /usr/bin/cmake
  if [[ $PEAK == fail ]]; then
    bench_result missed "makelist memory /usr/bin/cmake" "makelist failed"
  else
    s=$(stat -c %s /usr/bin/cmake)
    ok=$(( PEAK < 256 << 20 ))
    echo "/usr/bin/cmake: $(mib "$PEAK") MiB on $(( s >> 10 )) KiB (target < 256 MiB) $( (( ok )) && echo met || echo MISSED)"
    bench_result "$( (( ok )) && echo met || echo missed)" "makelist memory /usr/bin/cmake" \
      "$(mib "$PEAK") MiB on $(( s >> 10 )) KiB ($(awk -v p="$PEAK" -v s="$s" 'BEGIN { printf "%.1f", p / s }') bytes per byte; target < 256 MiB)"
  fi
else
  echo "skipped /usr/bin/cmake: not installed"
fi

# A big library: an 8 MiB range of libLLVM-15.so.1 (53 MiB of code, all of
# it searched for code whatever the range), 256 MiB at most. Taken from the
# system where it is installed, else from the package libllvm15, fetched
# once into the bench data.
llvm=/usr/lib/x86_64-linux-gnu/libLLVM-15.so.1
if [[ ! -f $llvm ]]; then
  llvm=$(find "$data/llvm" -name libLLVM-15.so.1 -type f 2>/dev/null | head -n 1)
fi
if [[ -z $llvm ]]; then
  why=""
  if ! command -v apt-get >/dev/null || ! command -v dpkg-deb >/dev/null; then
    why="apt-get and dpkg-deb are needed to fetch libllvm15"
  else
    rm -rf "$data/llvm" && mkdir -p "$data/llvm/download"
    if ! (cd "$data/llvm/download" && apt-get download libllvm15 >"$data/llvm/download.log" 2>&1); then
      why="apt-get download libllvm15 failed ($(grep -m1 '^E:' "$data/llvm/download.log" || echo 'no reason given'))"
    else
      deb=$(ls "$data/llvm/download"/*.deb 2>/dev/null | head -n 1)
      if [[ -z $deb ]] || ! dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$data/llvm" --wildcards '*/libLLVM-15.so.1' 2>/dev/null; then
        why="libllvm15 cannot be unpacked"
      fi
    fi
    rm -rf "$data/llvm/download"
    llvm=$(find "$data/llvm" -name libLLVM-15.so.1 -type f 2>/dev/null | head -n 1)
    [[ -n $llvm || -n $why ]] || why="libllvm15 holds no libLLVM-15.so.1"
  fi
fi
if [[ -n $llvm ]]; then
  # On every core there is, and on one (where the passes run one after
  # another and what they hold is laid out otherwise), where taskset is.
  for cores in all one; do
    name="makelist memory libLLVM-15.so.1 range"
    PEAK_RUN=()
    if [[ $cores == one ]]; then
      command -v taskset >/dev/null || { echo "skipped libLLVM-15.so.1 on one core: taskset is missing"; continue; }
      PEAK_RUN=(taskset -c "$(taskset -pc $$ | sed 's/.*: *//; s/[,-].*//')")
      name+=" one core"
    fi
    peak --start 1000000 --end 1800000 "$llvm"
    PEAK_RUN=()
    if [[ $PEAK == fail ]]; then
      bench_result missed "$name" "makelist failed"
      continue
    fi
    ok=$(( PEAK < 256 << 20 ))
    echo "libLLVM-15.so.1 --start 1000000 --end 1800000 ($( [[ $cores == one ]] && echo "one core" || echo "all cores" )): $(mib "$PEAK") MiB (target < 256 MiB) $( (( ok )) && echo met || echo MISSED)"
    bench_result "$( (( ok )) && echo met || echo missed)" "$name" \
      "$(mib "$PEAK") MiB for an 8 MiB range of 53 MiB of code (target < 256 MiB)"
  done
else
  echo "skipped libLLVM-15.so.1: $why"
fi
