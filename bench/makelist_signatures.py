#!/usr/bin/env python3
"""Judges the names makelist gave a stripped program from signatures against
the symbols of the unstripped copy.

  makelist_signatures.py SIGFILE UNSTRIPPED LISTING

Prints one line: key=value figures. Library functions are the function
symbols of the unstripped copy (with a size) whose name a signature of
SIGFILE carries; a name is right when the unstripped copy has that name at
the procedure's address, wrong otherwise.
"""
import re
import subprocess
import sys


def sig_names(path):
    data = open(path, 'rb').read()
    eol = data.index(b'\n')
    pos = eol + 1
    # The records end where the table of their starts begins: before the
    # checksum, the numbers of units and functions (32-bit words), after
    # a word for each.
    units, functions = (int.from_bytes(data[-12 + 4 * i:-8 + 4 * i], 'little') for i in range(2))
    end = len(data) - 4 - 16 - 4 * (units + functions)

    def num():
        nonlocal pos
        v = 0
        shift = 0
        while True:
            b = data[pos]
            pos += 1
            v |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return v

    num()  # machine
    num()  # object kind
    names = []
    for _ in range(num()):
        n = num()
        names.append(data[pos:pos + n].decode('latin-1'))
        pos += n
    for _ in range(num()):  # units: name, flags, sections, functions
        num()
        num()
        for _ in range(num()):
            num()
            num()
        for _ in range(num()):
            for _ in range(4):
                num()
    used = set()
    groups = {}  # the bytes and mask of a function: the names shown first of all that have them
    shown_of = {}
    for _ in range(num()):
        length = num()
        masked = 0
        runs = []
        for _ in range(num()):
            gap = num()
            run = num()
            runs.append((gap, run))
            masked += run
        key = (length, tuple(runs), data[pos:pos + length - masked])
        pos += length - masked
        idx = [num() for _ in range(num())]
        used.update(names[i] for i in idx)
        groups.setdefault(key, set()).add(names[idx[0]])
        for i in idx:
            shown_of.setdefault(names[i], set()).add(key)
        for _ in range(num()):
            num()
            pos += 1
            num()
            num()
        for _ in range(num() >> 1):  # placements: unit, section, run, offset
            for _ in range(4):
                num()
    assert pos == end, (pos, end)
    # Names whose bytes some function of another name has as well.
    shared = {n for n, keys in shown_of.items() if any(len(groups[k]) > 1 for k in keys)}
    return used, shared


def pe_symbols(path):
    """Function symbols of a PE's COFF symbol table, by RVA (sizes unknown: 1)."""
    tools = 'x86_64-w64-mingw32-' if open(path, 'rb').read(0x200).find(b'PE\0\0d\x86') >= 0 else 'i686-w64-mingw32-'
    head = subprocess.run([tools + 'objdump', '-p', path], capture_output=True, text=True, check=True).stdout
    base = int(re.search(r'ImageBase\s+([0-9a-fA-F]+)', head).group(1), 16)
    out = subprocess.run([tools + 'nm', path], capture_output=True, text=True, check=True).stdout
    by_addr = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) != 3 or f[1] not in ('T', 't') or f[2].startswith('.'):
            continue
        name = f[2][1:] if tools.startswith('i686') and f[2].startswith('_') else f[2]
        by_addr.setdefault(int(f[0], 16) - base, [set(), 1])[0].add(name)
    return by_addr


def symbols(path):
    if open(path, 'rb').read(2) == b'MZ':
        return pe_symbols(path)
    out = subprocess.run(['readelf', '-sW', path], capture_output=True, text=True, check=True).stdout
    by_addr = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) < 8 or f[3] not in ('FUNC', 'IFUNC'):
            continue
        try:
            addr = int(f[1], 16)
            size = int(f[2], 0)
        except ValueError:
            continue
        if addr == 0:
            continue
        name = f[7].split('@')[0]
        by_addr.setdefault(addr, [set(), 0])
        by_addr[addr][0].add(name)
        by_addr[addr][1] = max(by_addr[addr][1], size)
    return by_addr


def listing_procs(path):
    base = 0
    procs = {}
    pending = None
    with open(path, 'rb') as f:
        for raw in f:
            line = raw.decode('latin-1').rstrip('\r\n')
            m = re.match(r'; Addresses are relative to base ([0-9A-F]+)h', line)
            if m:
                base = int(m.group(1), 16)
            if ';PROC{' in line:
                name = line[2:line.index(' ;PROC{')]
                pending = (name, line.endswith('; signature'))
                continue
            if pending and re.match(r'[0-9A-F]{6} ', line):
                procs[int(line[:6], 16) + base] = pending
                pending = None
    return procs


def main():
    sig, unstripped, listing = sys.argv[1:4]
    lib, shared = sig_names(sig)
    syms = symbols(unstripped)
    procs = listing_procs(listing)
    # The parts split off a function (foo.cold) are no functions of their own.
    # The program's own main is no library function, whatever a library calls main.
    library = {a: v for a, v in syms.items()
               if v[1] > 0 and v[0] & lib and not any('.cold' in n for n in v[0]) and 'main' not in v[0]}
    right = sum(1 for a, (names, _) in library.items() if a in procs and procs[a][1] and procs[a][0] in names)
    given = [(a, p) for a, p in procs.items() if p[1]]
    wrong = [(a, p[0]) for a, p in given if a not in syms or p[0] not in syms[a][0]]
    named = sum(1 for p in procs.values() if not p[0].startswith('sub_'))
    # Library functions no other function of the signatures shares its bytes with.
    unique = {a for a, (names, _) in library.items() if not names & shared}
    unique_right = sum(1 for a in unique if a in procs and procs[a][1] and procs[a][0] in library[a][0])
    print(f"library={len(library)} right={right} given={len(given)} wrong={len(wrong)} "
          f"procs={len(procs)} named={named} unique={len(unique)} unique_right={unique_right}")
    show = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    if show:
        noproc = [a for a in library if a not in procs]
        unnamed = [a for a in library if a in procs and not procs[a][1]]
        print(f"  missed: {len(noproc)} not a procedure, {len(unnamed)} procedure without a signature name",
              file=sys.stderr)
        for a in noproc[:show]:
            print(f"  noproc {a:X} {','.join(sorted(library[a][0]))} size {library[a][1]}", file=sys.stderr)
        for a in unnamed[:show]:
            print(f"  unnamed {a:X} {','.join(sorted(library[a][0]))} size {library[a][1]} as {procs[a][0]}",
                  file=sys.stderr)
    for a, n in wrong[:show]:
        print(f"  wrong {a:X} {n} (symbols: {','.join(sorted(syms[a][0])) if a in syms else 'none'})", file=sys.stderr)


if __name__ == '__main__':
    main()
