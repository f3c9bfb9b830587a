#!/usr/bin/env python3
"""Writes a PE32+ program made to be hard on makelist's discovery:

  python3 makelist_hostile_pe.py OUT BLOCKS

Its code is BLOCKS blocks of 64 bytes that nothing calls: each is a run of
two-byte instructions (inc eax) ended by a byte that is no instruction in
64-bit code, so that every start tried in it runs a long way and fails,
followed by a table jump whose table runs off the end of the section in
the last block. The entry runs through BLOCKS / 4 indirect jumps that all
read one table of 4,096 entries in read-only data, then into a cycle of
jumps. The read-only data also holds a pointer to every fourth byte of the
code (each a start to try), 16 pointers per block to one address, and
pointers into the middle of instructions. No base relocations, so every
data word is a guess.
"""
import struct
import sys

IMAGE_BASE = 0x140000000
TEXT_RVA = 0x1000


def main():
    out, blocks = sys.argv[1], int(sys.argv[2])
    code = bytearray()
    jumps = blocks // 4
    chain = 17 * jumps
    pad = 64 - (chain + 6) % 64
    text_size = chain + 6 + pad + 64 * blocks + 7 + 3 + 4 + 8
    data_rva = (TEXT_RVA + text_size + 0xFFF) & ~0xFFF
    # The entry: jumps through one long table, each skipped by a ja to the
    # next, then a cycle of jumps reached by a conditional jump.
    for _ in range(jumps):
        rel = data_rva - (TEXT_RVA + len(code) + 7)
        code += b"\x48\x8D\x15" + struct.pack("<i", rel)  # lea rdx, [table]
        code += b"\x3D\xFF\x0F\x00\x00"                  # cmp eax, 0FFFh
        code += b"\x77\x03"                              # ja over the jump
        code += b"\xFF\x24\xC2"                          # jmp [rdx+rax*8]
    ret_at = TEXT_RVA + len(code) + 6 + pad - 1
    code += b"\x74\x02"          # jz +2
    code += b"\xEB\xFE"          # jmp $ (a cycle of one)
    code += b"\xEB\xFC"          # jmp back into the cycle
    code += b"\x90" * (pad - 1) + b"\xC3"
    for _ in range(blocks):
        block = b"\xFF\xC0" * 30 + b"\x06" * 4  # inc eax ... then no instruction
        code += block
    # A table jump whose table starts 8 bytes before the section's end.
    code += b"\x48\x8D\x15\x07\x00\x00\x00"   # lea rdx, [rip+7]
    code += b"\xFF\x24\xC2"                   # jmp [rdx+rax*8]
    code += b"\xC3" * 4
    code += struct.pack("<Q", IMAGE_BASE + TEXT_RVA)
    assert len(code) == text_size
    data = bytearray()
    data += struct.pack("<Q", IMAGE_BASE + ret_at) * 4096
    first = chain + 6 + pad
    for off in range(first, first + 64 * blocks, 4):
        data += struct.pack("<Q", IMAGE_BASE + TEXT_RVA + off)
    one = struct.pack("<Q", IMAGE_BASE + TEXT_RVA + first + 2)
    data += one * (16 * blocks)
    for off in range(first + 1, first + 64 * blocks, 64):
        data += struct.pack("<Q", IMAGE_BASE + TEXT_RVA + off)  # inside an inc

    def align(n, a):
        return (n + a - 1) & ~(a - 1)

    text_raw = align(text_size, 0x200)
    data_raw = align(len(data), 0x200)
    size_of_image = align(data_rva + len(data), 0x1000)
    head = bytearray(0x400)
    head[0:2] = b"MZ"
    struct.pack_into("<I", head, 0x3C, 0x40)
    head[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", head, 0x44, 0x8664, 2, 0, 0, 0, 0xF0, 0x22)
    opt = 0x58
    struct.pack_into("<HBBIIIII", head, opt, 0x20B, 2, 0, text_raw, data_raw, 0, TEXT_RVA, TEXT_RVA)
    struct.pack_into("<QII", head, opt + 24, IMAGE_BASE, 0x1000, 0x200)
    struct.pack_into("<HHHHHH", head, opt + 40, 6, 0, 0, 0, 6, 0)
    struct.pack_into("<IIII", head, opt + 52, 0, size_of_image, 0x400, 0)
    struct.pack_into("<HH", head, opt + 68, 3, 0x8160)
    struct.pack_into("<QQQQ", head, opt + 72, 0x100000, 0x1000, 0x100000, 0x1000)
    struct.pack_into("<II", head, opt + 104, 0, 16)
    sec = opt + 0xF0
    struct.pack_into("<8sIIIIIIHHI", head, sec, b".text", text_size, TEXT_RVA, text_raw, 0x400, 0, 0, 0, 0,
                     0x60000020)
    struct.pack_into("<8sIIIIIIHHI", head, sec + 40, b".rdata", len(data), data_rva, data_raw, 0x400 + text_raw,
                     0, 0, 0, 0, 0x40000040)
    with open(out, "wb") as f:
        f.write(head)
        f.write(code + b"\0" * (text_raw - text_size))
        f.write(data + b"\0" * (data_raw - len(data)))


if __name__ == "__main__":
    main()
