#!/usr/bin/env bash
# Benchmark of what makelist's comments cost on programs made to be hard on
# them, each against a peer of the same shape measured in the same run:
#   - half a million lea instructions that all point at one megabyte of text
#     with no end (every comment looks for the string's end), against the
#     same instructions pointing at a ret: at most 3x as long;
#   - a million 'mov esi, [slot]; call esi' pairs of 32-bit code (the
#     register followed, each call named after the import, its block's jump
#     targets looked for), against a million 'cmp esi, [slot]; call [slot]'
#     (the same lines and comments, nothing to follow): at most 1.5x;
#   - four times the hostile string program against itself: at most 6x as
#     long (linear in the size).
#
#   bash bench/makelist_comments.sh BIN_DIR
#
# Environment: BENCH_RUNS=N runs per measurement (default 3).
set -euo pipefail
export LC_ALL=C

# shellcheck source=bench/timing.sh
source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
bench_bin_dir "$@"
runs=${BENCH_RUNS:-3}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "makelist_comments.sh: BENCH_RUNS must be a positive number" >&2; exit 2; }
makelist="$bin/makelist"
[[ -x $makelist ]] || { echo "makelist_comments.sh: $makelist is missing; build the project first (make)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "makelist_comments.sh: needs python3 to make its programs" >&2; exit 1; }

bench_data_dir
tmp=$(mktemp -d "$BENCH_DATA_DIR/makelist_comments.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
log="$tmp/stderr.log"
: >"$log"
SINK="$tmp/out"

# Raw x86-64 code: n lea rsi, [rip+X] whose X is the text (or the ret
# behind them), a ret, padding, then a megabyte of 'A' without a zero byte.
python3 - "$tmp" <<'EOF'
import struct, sys
out = sys.argv[1]
def leas(n, to_text):
    code = bytearray()
    ret_at = n * 7
    text_at = ret_at + 16
    target = text_at if to_text else ret_at
    for i in range(n):
        code += b'\x48\x8d\x35' + struct.pack('<i', target - (len(code) + 7))
    code += b'\xc3' + b'\x90' * 15 + b'A' * (1 << 20)
    return code
open(out + '/text.bin', 'wb').write(leas(500000, True))
open(out + '/text4.bin', 'wb').write(leas(2000000, True))
open(out + '/ret.bin', 'wb').write(leas(500000, False))

# A PE32 program: .text of n times (mov esi, [slot]; call esi), or for the
# peer (cmp esi, [slot]; call [slot]), then ret; .idata with an import of
# KERNEL32.dll!Sleep whose slot is `slot`.
def pe32(n, through_register):
    base = 0x400000
    text_rva, idata_rva = 0x1000, 0x1000 + ((n * 12 + 1 + 0xFFF) & ~0xFFF)
    # .idata: one descriptor, the null one, the lookup table, the address
    # table (the slot), the hint/name, the DLL name.
    desc = idata_rva
    ilt = desc + 40
    iat = ilt + 8
    hint = iat + 8
    dll = hint + 8
    slot = iat
    idata = bytearray(0x100)
    struct.pack_into('<IIIII', idata, 0, ilt, 0, 0, dll, iat)
    struct.pack_into('<I', idata, ilt - desc, hint)
    struct.pack_into('<I', idata, iat - desc, hint)
    idata[hint - desc + 2:hint - desc + 8] = b'Sleep\0'
    idata[dll - desc:dll - desc + 13] = b'KERNEL32.dll\0'
    text = bytearray()
    for i in range(n):
        if through_register:
            text += b'\x8b\x35' + struct.pack('<I', base + slot) + b'\xff\xd6'
        else:
            text += b'\x3b\x35' + struct.pack('<I', base + slot) + b'\xff\x15' + struct.pack('<I', base + slot)
    text += b'\xc3'
    text_raw = (len(text) + 0x1FF) & ~0x1FF
    text += b'\0' * (text_raw - len(text))
    idata_raw = 0x200
    idata += b'\0' * (idata_raw - len(idata))
    pe = bytearray(0x200)
    pe[0:2] = b'MZ'
    struct.pack_into('<I', pe, 0x3C, 0x40)
    pe[0x40:0x44] = b'PE\0\0'
    struct.pack_into('<HHIIIHH', pe, 0x44, 0x14C, 2, 0, 0, 0, 0xE0, 0x102)
    opt = 0x58
    size_image = idata_rva + 0x1000
    struct.pack_into('<HBBIIIIII', pe, opt, 0x10B, 0, 0, text_raw, idata_raw, 0, text_rva, text_rva, idata_rva)
    struct.pack_into('<IIIHHHHHHIIIIHHIIIIII', pe, opt + 28, base, 0x1000, 0x200, 4, 0, 0, 0, 4, 0, 0,
                     size_image, 0x200, 0, 3, 0, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    struct.pack_into('<II', pe, opt + 96 + 8, idata_rva, 0x100)  # the import directory
    sec = opt + 0xE0
    struct.pack_into('<8sIIIIIIHHI', pe, sec, b'.text', len(text), text_rva, text_raw, 0x200, 0, 0, 0, 0, 0x60000020)
    struct.pack_into('<8sIIIIIIHHI', pe, sec + 40, b'.idata', 0x100, idata_rva, idata_raw, 0x200 + text_raw, 0, 0,
                     0, 0, 0xC0000040)
    return pe + text + idata
open(out + '/imports.exe', 'wb').write(pe32(1000000, True))
open(out + '/slots.exe', 'wb').write(pe32(1000000, False))
EOF

misses=0
fmt='%-56s %10s %10s %7s %7s  %s\n'
# shellcheck disable=SC2059
printf "$fmt" case "tool ms" "peer ms" ratio target result
row() { # case tool peer limit
  local ratio=- result=-
  if [[ $2 != fail && $3 != fail ]]; then
    ratio=$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.2f", a / b }')
    if awk -v r="$ratio" -v l="$4" 'BEGIN { exit !(r <= l) }'; then result=met; else result=MISSED; misses=$(( misses + 1 )); fi
    bench_result "${result,,}" "$1" "$2 ms vs $3 ms, ratio $ratio (target <= $4)"
  else
    misses=$(( misses + 1 ))
    bench_result missed "$1" "a run failed (see its messages)"
  fi
  # shellcheck disable=SC2059
  printf "$fmt" "$1" "$2" "$3" "$ratio" "$4" "$result"
}

measure "$runs" "$makelist" --bits 64 "$tmp/text.bin"; text=$MS
measure "$runs" "$makelist" --bits 64 "$tmp/ret.bin"; ret=$MS
row "makelist comments: 500k pointers to text without end" "$text" "$ret" 3
measure "$runs" "$makelist" --bits 64 "$tmp/text4.bin"; text4=$MS
row "makelist comments: 4x the pointers to text without end" "$text4" "$text" 6
measure "$runs" "$makelist" "$tmp/imports.exe"; imports=$MS
grep -q 'call esi *; KERNEL32.dll!Sleep' "$SINK" || echo "note: the calls through esi are not named" >&2
measure "$runs" "$makelist" "$tmp/slots.exe"; slots=$MS
grep -q 'call dword ptr \[[0-9A-F]*h\] *; KERNEL32.dll!Sleep' "$SINK" || echo "note: the calls through the slot are not named" >&2
row "makelist comments: 1M calls through a register holding an import" "$imports" "$slots" 1.5

if [[ -s $log ]]; then
  echo "messages:" >&2
  sed 's/^/  /' "$log" >&2
fi
(( misses == 0 ))
