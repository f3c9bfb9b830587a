#!/usr/bin/env python3
"""How much of a program's real code makelist lists as instructions.

Called by makelist_coverage.sh, one measurement per call:

  makelist_coverage.py objdump NAME MAKELIST OBJDUMP FILE [--target=N] [--real-mode=E:L] [--code-part] [MAKELIST-ARGS...]
      gcc-built code (ELF, PE, EFI): objdump's linear sweep is the truth.
      The figure is the share of objdump's instruction addresses that the
      listing holds as instructions (target 99%, or N). With --real-mode,
      the 16-bit thunks of 32-bit boot code (from a call through the word
      at E, which switches to real mode, to the 16-bit call through the
      word at L that switches back) are left out, since objdump's 32-bit
      sweep of them is wrong, and the 32-bit code behind each is decoded
      from the thunk's end (see real_mode_thunks).
      With --code-part (an EFI program that wraps an ELF image in one
      section), only the code part is judged: from the entry point up to
      the first text that the code refers to (see split_code_part); a row
      "NAME data" counts the listing's instructions in the rest (target 0).
  makelist_coverage.py pdata NAME MAKELIST OBJDUMP FILE
      an x86-64 PE whose .pdata names its functions: the share of the
      function bytes that lie inside instructions of the listing.
  makelist_coverage.py coff NAME MAKELIST OBJDUMP FILE
      a PE carrying COFF symbols: the share of the bytes of its function
      symbols (each up to the next symbol, trailing padding left out) that
      lie inside instructions of the listing; and the share of procedures
      that begin with padding where no function symbol begins (at most 1%:
      padding inside a function starts no procedure; a function that
      itself begins with nops, as wine's stubs do, is a true start).
  makelist_coverage.py dosvector NAME MAKELIST FILE ADDR
      a DOS program that installs a handler at ADDR: the handler must be
      listed as an instruction; the share of bytes listed as code is shown.
  makelist_coverage.py bootsector NAME MAKELIST FILE BASE [MAKELIST-ARGS...]
      raw 16-bit code: with --flow, the parameter block behind the first
      short jump, the NUL-ended messages and the 55 AA signature must be
      data; without it, the runs of 16 or more zero bytes and the signature.
  makelist_coverage.py hostile NAME MAKELIST DIR SHAPE
      a PE file made to be hard on the readers (SHAPE: symbols, many COFF
      function symbols and named exports; sections, many small executable
      sections with base relocations; oneaddress, many exports of one
      address; elflabels, an ELF program assembled with nasm whose every
      instruction has a label, with many data symbols), made at two sizes,
      the larger four times the smaller: the time must grow no more than 6
      times (linear, with room for sorting).

The code measurements also time makelist held to one core (taskset) against
objdump on the same core, in turns, the median of three runs each: at most
0.5x (where objdump takes a tenth of a second or more; below that both
times are mostly the start of a process).

Each call prints one table row and, when BENCH_RESULTS names a file,
appends "met NAME: figures" or "missed NAME: figures" lines to it. The
code measurements (objdump, pdata, coff) also check every direct call
that objdump finds inside the measured code: the listing must hold a
call at the same address with the same target.

What counts as padding (left out of every truth): objdump's nop forms,
int3, xchg ax,ax, the i386 no-op lea forms (lea esi,[esi+0x0]) and zero
byte pairs (add BYTE PTR [eax],al). The listing shows padding as data,
which a reverse engineer wants, so it is neither a hit nor a miss.
"""

import bisect
import os
import re
import shutil
import struct
import subprocess
import sys
import time

ROW = "{:<34} {:>10} {:>10} {:>8} {:>8}  {}"

PADDING = re.compile(
    r"^(?:(?:data16|cs|ds|es|ss|rex\S*|addr32)\s+)*(?:nop\b|int3\b|xchg\s+ax,ax$)"
    r"|^lea\s+(\w+),\[\1\+(?:eiz\*1\+)?0x0\]$"
    r"|^add\s+BYTE PTR \[[re]?ax\],al$"
)
# The x87 forms that objdump writes for fwait and the instruction after it.
WAITING_X87 = {"fstcw", "fstsw", "fstenv", "fsave", "finit", "fclex"}
DIRECT_CALL = re.compile(r"^call\s+(?:0x)?([0-9a-f]+)(?:\s|$)")


def results(met, name, figures):
    line = "{} {}: {}".format("met" if met else "missed", name, figures)
    path = os.environ.get("BENCH_RESULTS")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(line + "\n")
    return line


class Listing:
    """A makelist listing: its instructions and data lines by address."""

    def __init__(self, text, image_base=0):
        self.insns = {}   # address -> (length, text)
        self.data = set()  # addresses of db/dw/dd/dq lines
        base = 0
        lines = text.split("\n")
        rows = []
        for line in lines:
            line = line.rstrip("\r")
            if line.startswith(";"):
                m = re.search(r"relative to base ([0-9A-F]+)h", line)
                if m:
                    base = int(m.group(1), 16)
                continue
            m = re.match(r"^([0-9A-F]{6}) ", line)
            if not m:
                continue
            addr = int(m.group(1), 16)
            field = line[7:30].strip()
            body = line[30:].strip()
            rows.append((addr, field, body))
        self.base = base + image_base
        for i, (addr, field, body) in enumerate(rows):
            vma = addr + self.base
            mnemonic = body.split(" ", 1)[0] if body else ""
            if mnemonic in ("db", "dw", "dd", "dq", ""):
                self.data.add(vma)
                continue
            length = len(field.rstrip("+")) // 2
            if field.endswith("+"):
                nxt = rows[i + 1][0] if i + 1 < len(rows) else addr + 15
                length = max(length, min(nxt - addr, 15))
            self.insns[vma] = (max(length, 1), body)
        self.image_base = image_base

    def call_target(self, vma):
        """The target of a direct call listed at vma, or None."""
        entry = self.insns.get(vma)
        if not entry or not entry[1].startswith("call"):
            return None
        m = re.match(r"^call\s+(0x)?([0-9A-F]+)\b", entry[1])
        if not m:
            return None
        value = int(m.group(2), 16)
        # "0x..." targets lie outside the listed code and stand as the
        # program's own address; the six-digit form is relative to the base.
        return value + (self.image_base if m.group(1) else self.base)

    def covered(self):
        """Byte addresses inside listed instructions, as sorted ranges."""
        return sorted((a, a + n) for a, (n, _) in self.insns.items())


def run_makelist(makelist, path, args):
    start = time.perf_counter()
    proc = subprocess.run([makelist, *args, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        raise RuntimeError("makelist failed: " + proc.stderr.decode(errors="replace").strip())
    return proc.stdout.decode("latin-1"), elapsed


def image_base_note(text):
    m = re.search(r"relative to the image base ([0-9A-F]+)h", text[:4096])
    return int(m.group(1), 16) if m else 0


def objdump_insns(objdump, path, extra=()):
    """objdump's sweep: address -> (length, text), with padding marked
    (EXTRA: more objdump options, such as an address range)."""
    start = time.perf_counter()
    proc = subprocess.run([objdump, "-d", "-w", "-M", "intel", *extra, path], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, check=False)
    elapsed = time.perf_counter() - start
    insns = {}
    for raw in proc.stdout.decode("latin-1").split("\n"):
        parts = raw.split("\t")
        if len(parts) < 3:
            continue
        m = re.match(r"^\s*([0-9a-f]+):$", parts[0])
        if not m:
            continue
        raw_bytes = parts[1].split()
        length = len(raw_bytes)
        text = " ".join(parts[2].split())
        text = re.sub(r"\s+#.*$", "", text)
        if not text or "(bad)" in text:
            continue
        addr = int(m.group(1), 16)
        # objdump shows fwait and the x87 instruction after it as one
        # (9B D9 7D FE: fstcw); they are two instructions, fwait and fnstcw.
        if length > 1 and raw_bytes[0] == "9b" and text.split(" ", 1)[0] in WAITING_X87:
            insns[addr] = (1, "fwait")
            insns[addr + 1] = (length - 1, "fn" + text[1:])
            continue
        insns[addr] = (length, text)
    return insns, elapsed


def real_mode_thunks(objdump, path, truth, enter, leave):
    """The real-mode thunks of 32-bit boot code (GRUB's kernel.img): 16-bit
    code runs from the byte after a call through the word at `enter`
    (mov eax, [enter]; call eax: the switch to real mode) to the end of the
    16-bit call through the word at `leave` (mov eax, [leave]; call eax:
    back to protected mode), or to a far jump or a return. objdump's 32-bit
    sweep decodes these bytes as 32-bit code, which they are not. Returns
    the ranges [a, b), each decoded as 16-bit code by objdump -m i8086."""
    ranges = []
    addrs = sorted(truth)
    for k, a in enumerate(addrs[:-1]):
        if truth[a][1] != "mov eax,ds:{:#x}".format(enter) or truth[addrs[k + 1]][1] != "call eax":
            continue
        start = addrs[k + 1] + truth[addrs[k + 1]][0]
        sixteen, _ = objdump_insns(objdump, path, ["-m", "i8086", "--start-address={:#x}".format(start),
                                                   "--stop-address={:#x}".format(start + 512)])
        end = None
        before = ""
        for b in sorted(sixteen):
            n, text = sixteen[b]
            if (text == "call eax" and before == "mov eax,ds:{:#x}".format(leave)) or \
                    re.match(r"^(?:jmp\s+0x[0-9a-f]+:|ret|iret)", text):
                end = b + n
                break
            before = text
        if end is not None:
            ranges.append((start, end))
    return ranges


def judge_thunks(objdump, path, truth, ranges):
    """The truth with the 16-bit ranges left out (a 32-bit listing can list
    them rightly no more than objdump's 32-bit sweep does) and the 32-bit
    code behind each decoded from the range's end, where objdump's sweep,
    coming out of the 16-bit bytes out of step, is wrong until it meets an
    instruction start of that decoding. Returns the new truth and how many
    of objdump's addresses were left out or replaced."""
    fair = dict(truth)
    changed = 0
    for a, b in ranges:
        inside = [x for x in fair if a <= x < b]
        changed += len(inside)
        for x in inside:
            del fair[x]
        after, _ = objdump_insns(objdump, path, ["--start-address={:#x}".format(b),
                                                 "--stop-address={:#x}".format(b + 256)])
        sync = next((x for x in sorted(after) if x in truth), b + 256)
        wrong = [x for x in fair if b <= x < sync]
        changed += len(wrong)
        for x in wrong:
            del fair[x]
        for x, v in after.items():
            if x < sync:
                fair[x] = v
    return fair, changed


def is_padding(text):
    return PADDING.search(text) is not None


def check_calls(name, truth, objdump_set, listing):
    """Every direct call objdump finds at a truth address, with its target."""
    total = 0
    missing = []
    for addr in sorted(objdump_set):
        m = DIRECT_CALL.match(truth[addr][1])
        if not m:
            continue
        total += 1
        if listing.call_target(addr) != int(m.group(1), 16):
            missing.append(addr)
    share = 100.0 if total == 0 else 100.0 * (total - len(missing)) / total
    first = ", first at {:X}h".format(missing[0]) if missing else ""
    fig = "{} of {} direct calls with their targets ({:.2f}%){}".format(total - len(missing), total, share, first)
    print(ROW.format(name + " calls", total - len(missing), total, "{:.2f}%".format(share), "100%",
                     "met" if not missing else "MISSED"))
    return results(not missing, name + " calls", fig)


def coverage_row(name, hit, total, target, extra=""):
    share = 100.0 * hit / total if total else 0.0
    met = total > 0 and share >= target
    print(ROW.format(name, hit, total, "{:.2f}%".format(share), "{}%".format(target), "met" if met else "MISSED"))
    return results(met, name, "{:.2f}% ({} of {}){}".format(share, hit, total, extra))


def byte_share(ranges, listing):
    """Bytes of the ranges [a, b) that listed instructions cover."""
    covered = listing.covered()
    total = sum(b - a for a, b in ranges)
    hit = 0
    j = 0
    for a, b in sorted(ranges):
        while j < len(covered) and covered[j][1] <= a:
            j += 1
        k = j
        while k < len(covered) and covered[k][0] < b:
            lo = max(a, covered[k][0])
            hi = min(b, covered[k][1])
            if hi > lo:
                hit += hi - lo
            k += 1
    return hit, total


class Pe:
    """Just enough of a PE file: sections, .pdata, COFF symbols."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        coff = pe + 4
        _, nsect, _, symptr, nsyms, optsize, _ = struct.unpack_from("<HHIIIHH", d, coff)
        opt = coff + 20
        magic = struct.unpack_from("<H", d, opt)[0]
        self.plus = magic == 0x20B
        self.image_base = struct.unpack_from("<Q", d, opt + 24)[0] if self.plus else struct.unpack_from("<I", d, opt + 28)[0]
        dirs_at = opt + (112 if self.plus else 96)
        self.dirs = [struct.unpack_from("<II", d, dirs_at + 8 * i) for i in range(16)]
        self.sections = []
        table = opt + optsize
        for i in range(nsect):
            at = table + 40 * i
            name = d[at:at + 8].rstrip(b"\0").decode("latin-1")
            vsize, rva, rawsize, rawoff = struct.unpack_from("<IIII", d, at + 8)
            flags = struct.unpack_from("<I", d, at + 36)[0]
            self.sections.append((name, rva, vsize or rawsize, rawoff, rawsize, flags))
        self.symptr, self.nsyms = symptr, nsyms

    def read(self, rva, n):
        for _, srva, size, off, rawsize, _ in self.sections:
            if srva <= rva and rva + n <= srva + min(size, rawsize):
                return self.data[off + rva - srva: off + rva - srva + n]
        return None

    def pdata(self):
        rva, size = self.dirs[3]
        raw = self.read(rva, size) or b""
        out = []
        for i in range(len(raw) // 12):
            begin, end, _ = struct.unpack_from("<III", raw, 12 * i)
            if end > begin:
                out.append((begin + self.image_base, end + self.image_base))
        return out

    def coff_functions(self):
        """(address, section end) of every function symbol, and all symbol addresses."""
        d = self.data
        if not self.symptr or not self.nsyms:
            return [], []
        funcs, every = [], []
        i = 0
        while i < self.nsyms:
            at = self.symptr + 18 * i
            value, secnum, typ, _, aux = struct.unpack_from("<IhHBB", d, at + 8)
            if 0 < secnum <= len(self.sections):
                _, srva, size, _, _, flags = self.sections[secnum - 1]
                addr = self.image_base + srva + value
                if flags & 0x20000020 and value < size:
                    every.append(addr)
                    if (typ >> 4) == 2:
                        funcs.append((addr, self.image_base + srva + size))
            i += 1 + aux
        return funcs, sorted(set(every))


def one_core_row(name, makelist, path, args, objdump):
    """makelist held to one core against objdump's time (objdump runs on
    one core anyway), both writing to /dev/null, in turns, three times each:
    the medians."""
    if not shutil.which("taskset"):
        return
    core = str(min(os.sched_getaffinity(0)))

    def timed(cmd):
        start = time.perf_counter()
        proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        return time.perf_counter() - start, proc.returncode

    ones, ods = [], []
    for _ in range(3):
        t, rc = timed(["taskset", "-c", core, makelist, *args, path])
        if rc != 0:
            return
        ones.append(t)
        ods.append(timed(["taskset", "-c", core, objdump, "-d", "-w", "-M", "intel", path])[0])
    one, od_s = sorted(ones)[1], sorted(ods)[1]
    # Below a tenth of a second both times are mostly the start of a process.
    if od_s < 0.1:
        return
    ratio = one / od_s
    met = ratio <= 0.5
    print(ROW.format(name + " one core", "{:.0f}".format(one * 1000), "{:.0f}".format(od_s * 1000),
                     "{:.2f}x".format(ratio), "<=0.5x", "met" if met else "MISSED"))
    results(met, name + " one core", "{:.2f}x objdump's time on one core ({:.0f} against {:.0f} ms)".format(
        ratio, one * 1000, od_s * 1000))


def padding_procedures(name, text, listing, truth, functions):
    """Procedures whose first instruction is padding (a no-op lea, a nop):
    at most 1%, since padding inside a function starts nothing. A procedure
    at the start of a function symbol (FUNCTIONS) is a true start even when
    the function begins with nops, as wine's stubs for unimplemented
    exports do (nine nops, then the call that reports the stub): it is
    counted apart, not as a false start."""
    procs = set()
    pending = False
    for line in text.split("\n"):
        if line.startswith(";"):
            pending = pending or ";PROC{" in line
            continue
        m = re.match(r"^([0-9A-F]{6}) ", line)
        if not m:
            continue
        if pending or ";PROC{" in line:
            procs.add(int(m.group(1), 16) + listing.base)
        pending = False
    padded = sorted(p for p in procs if p in truth and is_padding(truth[p][1]))
    bad = [p for p in padded if p not in functions]
    share = 100.0 * len(bad) / len(procs) if procs else 0.0
    met = share <= 1
    print(ROW.format(name + " padding procs", len(bad), len(procs), "{:.2f}%".format(share), "<=1%",
                     "met" if met else "MISSED"))
    results(met, name + " padding procs",
            "{:.2f}% of procedures begin with padding where no function begins ({} of {}){}; "
            "{} more at functions that begin with padding".format(
                share, len(bad), len(procs), ", first at {:X}h".format(bad[0]) if bad else "",
                len(padded) - len(bad)))


RIP_DISP = re.compile(r"\[rip([+-]0x[0-9a-f]+)\]")


def begins_text(raw):
    """Whether bytes begin a NUL-ended string of 4 characters or more (ASCII or UTF-16)."""
    n = 0
    while n < len(raw) and 0x20 <= raw[n] < 0x7F:
        n += 1
    if n >= 4 and n < len(raw) and raw[n] == 0:
        return True
    w = 0
    while 2 * w + 1 < len(raw) and 0x20 <= raw[2 * w] < 0x7F and raw[2 * w + 1] == 0:
        w += 1
    return w >= 4 and raw[2 * w:2 * w + 2] == b"\0\0"


def split_code_part(pe, truth):
    """An EFI program converted from an ELF one keeps the ELF image in one
    .text section: the ELF header in front of the entry point, then the
    code, then the read-only data (text first), the data, and the symbol
    and relocation tables. objdump sweeps all of it as code. The code part
    is taken from the program itself: from the entry point up to the first
    text that an instruction of the code refers to (rip-relative), found
    walking objdump's sweep from the entry and stopping at the lowest such
    text seen so far, with the zero bytes in front of it left to the data.
    Returns the truth inside the code part and the data parts [a, b)."""
    opt = struct.unpack_from("<I", pe.data, 0x3C)[0] + 24
    entry = struct.unpack_from("<I", pe.data, opt + 16)[0] + pe.image_base
    section = next(((rva + pe.image_base, rva + pe.image_base + size) for _, rva, size, _, _, _ in pe.sections
                    if rva + pe.image_base <= entry < rva + pe.image_base + size), None)
    if section is None:
        return truth, []
    end = section[1]
    for addr in sorted(a for a in truth if a >= entry):
        if addr >= end:
            break
        length, text = truth[addr]
        m = RIP_DISP.search(text)
        if not m:
            continue
        target = addr + length + int(m.group(1), 16)
        if entry < target < end and begins_text(pe.read(target - pe.image_base, 64) or b""):
            end = target
    while end > entry and (pe.read(end - 1 - pe.image_base, 1) or b"x") == b"\0":
        end -= 1
    inside = {a: v for a, v in truth.items() if entry <= a < end}
    return inside, [(section[0], entry), (end, section[1])]


def code_part_ranges(data_parts):
    return [(data_parts[0][1], data_parts[1][0])]


def data_row(name, listing, data_parts):
    """Instruction lines of the listing inside the data parts (target 0)."""
    bad = sorted(a for a in listing.insns if any(b <= a < e for b, e in data_parts))
    size = sum(e - b for b, e in data_parts)
    print(ROW.format(name + " data", len(bad), size, "-", "0", "met" if not bad else "MISSED"))
    results(not bad, name + " data", "{} instruction lines in {} bytes of data ({}){}".format(
        len(bad), size, " ".join("{:X}-{:X}".format(b, e - 1) for b, e in data_parts),
        ", first at {:X}h".format(bad[0]) if bad else ""))


def measure_code(kind, name, makelist, objdump, path, args):
    target = None
    if args and args[0].startswith("--target="):
        target = float(args[0][len("--target="):])
        args = args[1:]
    thunks = None
    if args and args[0].startswith("--real-mode="):
        thunks = [int(x, 16) for x in args[0][len("--real-mode="):].split(":")]
        args = args[1:]
    code_part = False
    if args and args[0] == "--code-part":
        code_part = True
        args = args[1:]
    text, ml_s = run_makelist(makelist, path, args)
    listing = Listing(text, image_base_note(text))
    truth, od_s = objdump_insns(objdump, path)
    note = ""
    if code_part:
        truth, data_parts = split_code_part(Pe(path), truth)
        data_row(name, listing, data_parts)
        note = ", code {}".format(" ".join("{:X}-{:X}".format(a, b - 1) for a, b in code_part_ranges(data_parts)))
    if thunks:
        ranges = real_mode_thunks(objdump, path, truth, *thunks)
        truth, changed = judge_thunks(objdump, path, truth, ranges)
        note = ", {} of objdump's addresses in or behind {} real-mode thunks ({}) left out or decoded anew".format(
            changed, len(ranges), " ".join("{:X}-{:X}".format(a, b - 1) for a, b in ranges)) if ranges else \
            ", no real-mode thunk found (calls through the words at {:X}h and {:X}h): objdump's sweep as it is".format(
                *thunks)
    real = {a for a, (n, t) in truth.items() if not is_padding(t)}
    timing = ", makelist {:.0f} ms, objdump {:.0f} ms".format(ml_s * 1000, od_s * 1000)
    if kind == "objdump":
        hit = sum(1 for a in real if a in listing.insns)
        extra = sum(1 for a in listing.insns if a not in truth)
        coverage_row(name, hit, len(real), target or 99,
                     ", {} listed instructions at no objdump address{}{}".format(extra, note, timing))
        check_calls(name, truth, real, listing)
        one_core_row(name, makelist, path, args, objdump)
        return
    pe = Pe(path)
    if kind == "pdata":
        ranges = pe.pdata()
        target = target or 99
    else:
        funcs, every = pe.coff_functions()
        target = target or 97
        padding_procedures(name, text, listing, truth, {a for a, _ in funcs})
        ranges = []
        for addr, sect_end in sorted(set(funcs)):
            k = bisect.bisect_right(every, addr)
            end = min(every[k] if k < len(every) else sect_end, sect_end)
            # Leave the padding in front of the next symbol out.
            inside = sorted(a for a in truth_range(truth, addr, end))
            while inside and is_padding(truth[inside[-1]][1]):
                end = inside.pop()
            if end > addr:
                ranges.append((addr, end))
    if not ranges:
        print(ROW.format(name, "-", "-", "-", "-", "skipped: no " + ("function table" if kind == "pdata" else "COFF function symbols")))
        return
    hit, total = byte_share(ranges, listing)
    coverage_row(name, hit, total, target, " function bytes in {} functions{}".format(len(ranges), timing))
    inside = set()
    for a, b in ranges:
        inside.update(truth_range(truth, a, b))
    check_calls(name, truth, {a for a in inside if a in real}, listing)
    one_core_row(name, makelist, path, args, objdump)


_sorted_cache = {}


def truth_range(truth, a, b):
    key = id(truth)
    if key not in _sorted_cache:
        _sorted_cache[key] = sorted(truth)
    keys = _sorted_cache[key]
    return keys[bisect.bisect_left(keys, a):bisect.bisect_left(keys, b)]


def measure_dosvector(name, makelist, path, addr):
    text, _ = run_makelist(makelist, path, [])
    listing = Listing(text)
    size = os.path.getsize(path)
    code = sum(n for n, _ in listing.insns.values())
    ok = addr in listing.insns
    share = 100.0 * code / size if size else 0.0
    print(ROW.format(name, code, size, "{:.1f}%".format(share), "handler", "met" if ok else "MISSED"))
    results(ok, name, "handler at {:04X}h {}; {:.1f}% of the bytes listed as instructions".format(
        addr, "listed as code" if ok else "not listed as code", share))


def measure_bootsector(name, makelist, path, base, args):
    with open(path, "rb") as f:
        img = f.read()
    text, _ = run_makelist(makelist, path, ["--bits", "16", "--base", "{:X}".format(base), *args])
    listing = Listing(text)
    starts = sorted(listing.insns)
    covered = listing.covered()
    problems = []

    def decoded(a, b):
        return any(lo < b and hi > a for lo, hi in covered)

    if "--flow" not in args:
        for m in re.finditer(rb"\x00{16,}", img):
            if decoded(base + m.start(), base + m.end()):
                problems.append("{} zero bytes at {:X}h decoded".format(m.end() - m.start(), base + m.start()))
    elif len(img) >= 2 and img[0] == 0xEB:
        target = 2 + (img[1] if img[1] < 0x80 else img[1] - 256)
        if target > 3 and decoded(base + 3, base + target):
            problems.append("parameter block 3..{:X}h decoded".format(target - 1))
    for m in re.finditer(rb"[\x20-\x7e]{4,}\x00", img) if "--flow" in args else ():
        if decoded(base + m.start(), base + m.end() - 1):
            problems.append("message {!r} decoded".format(m.group()[:-1].decode()))
    if len(img) == 512 and img[510:512] == b"\x55\xaa" and decoded(base + 510, base + 512):
        problems.append("signature decoded")
    ok = not problems and bool(starts)
    print(ROW.format(name, len(starts), len(img), "-", "data", "met" if ok else "MISSED"))
    what = "parameter block, messages and signature" if "--flow" in args else "zero runs and signature"
    results(ok, name, "{} instructions; {}".format(len(starts), "; ".join(problems[:3]) if problems else
                                                   what + " are data"))


def hostile_pe(shape, n):
    """A PE32+ file of the given shape and size n (see the usage text)."""
    file_align = 0x200
    code = bytearray()
    sections = []   # (name, rva, bytes, flags)
    exports = []    # (name or None, rva)
    symbols = []    # (name, section number, value)
    relocs = []     # rvas of 8-byte pointers
    if shape == "symbols":
        for i in range(n):
            code += b"\xB8" + struct.pack("<I", i) + b"\xC3"
        sections.append((b".text", 0x1000, bytes(code), 0x60000020))
        for i in range(n):
            exports.append(("export_{:07d}".format(i).encode(), 0x1000 + 6 * i))
            symbols.append(("a_long_function_symbol_name_{:07d}".format(i).encode(), 1, 6 * i))
    elif shape == "sections":
        for i in range(n):
            # mov rax, imm64 (fixed up by a relocation) and ret, 16 bytes a section
            body = b"\x48\xB8" + struct.pack("<Q", 0x140000000 + 0x1000 + 16 * ((i + 1) % n)) + b"\xC3" + b"\x90" * 5
            sections.append(("t{:06d}".format(i).encode()[:8], 0x1000 + 16 * i, body, 0x60000020))
            relocs.append(0x1000 + 16 * i + 2)
            exports.append(("s{:07d}".format(i).encode(), 0x1000 + 16 * i))
    else:  # oneaddress
        sections.append((b".text", 0x1000, b"\xC3" + b"\x90" * 15, 0x60000020))
        for i in range(n):
            exports.append(("one_{:07d}".format(i).encode() if i % 2 else None, 0x1000))
    top = max(rva + len(body) for _, rva, body, _ in sections)
    data_rva = (top + 0xFFF) & ~0xFFF
    # The export directory, then the base relocations, in one data section.
    edata = bytearray(40)
    funcs_at = data_rva + 40
    # The ordinal table holds 16-bit indexes: names for the first 65536 at most.
    names = [(nm, i) for i, (nm, _) in enumerate(exports) if nm and i < 0x10000]
    names.sort()
    name_ptrs_at = funcs_at + 4 * len(exports)
    ords_at = name_ptrs_at + 4 * len(names)
    strings_at = ords_at + 2 * len(names)
    struct.pack_into("<IIHHIIIIIII", edata, 0, 0, 0, 0, 0, 0, 1, len(exports), len(names), funcs_at, name_ptrs_at, ords_at)
    tail = bytearray()
    for _, rva in exports:
        tail += struct.pack("<I", rva)
    strings = bytearray()
    offsets = []
    for nm, _ in names:
        offsets.append(strings_at + len(strings))
        strings += nm + b"\0"
    for off in offsets:
        tail += struct.pack("<I", off)
    for _, i in names:
        tail += struct.pack("<H", i)
    edata += tail + strings
    export_size = len(edata)
    reloc_at = data_rva + len(edata)
    reloc_at += (-reloc_at) % 4
    edata += b"\0" * ((-len(edata)) % 4)
    pages = {}
    for r in relocs:
        pages.setdefault(r & ~0xFFF, []).append(r & 0xFFF)
    reloc = bytearray()
    for page in sorted(pages):
        entries = [(10 << 12) | e for e in pages[page]]  # 64-bit pointers
        entries += [0] * (len(entries) % 2)  # a block holds whole words of 4 bytes
        reloc += struct.pack("<II", page, 8 + 2 * len(entries))
        for e in entries:
            reloc += struct.pack("<H", e)
    edata += reloc
    sections.append((b".edata", data_rva, bytes(edata), 0x40000040))
    # Headers and the layout of the file.
    nsect = len(sections)
    headers = 0x40 + 4 + 20 + 240 + 40 * nsect
    headers_size = (headers + file_align - 1) & ~(file_align - 1)
    out = bytearray(headers_size)
    offset = headers_size
    table = bytearray()
    blobs = []
    for name, rva, body, flags in sections:
        # The many small sections of "sections" lie back to back in the file.
        raw = len(body) if shape == "sections" and flags & 0x20 else (len(body) + file_align - 1) & ~(file_align - 1)
        table += struct.pack("<8sIIIIIIHHI", name, len(body), rva, raw, offset, 0, 0, 0, 0, flags)
        blobs.append(bytes(body) + b"\0" * (raw - len(body)))
        offset += raw
    symtab = bytearray()
    strtab = bytearray()
    for name, sec, value in symbols:
        symtab += struct.pack("<IIIhHBB", 0, 4 + len(strtab), value, sec, 0x20, 3, 0)
        strtab += name + b"\0"
    symptr = offset if symbols else 0
    struct.pack_into("<2s58xI", out, 0, b"MZ", 0x40)
    struct.pack_into("<4sHHIIIHH", out, 0x40, b"PE\0\0", 0x8664, nsect, 0, symptr, len(symbols), 240, 0x22)
    opt = 0x40 + 24
    image_size = (max(rva + len(body) for _, rva, body, _ in sections) + 0xFFF) & ~0xFFF
    struct.pack_into("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII", out, opt, 0x20B, 0, 0, 0, 0, 0, 0x1000, 0x1000,
                     0x140000000, 0x1000, file_align, 6, 0, 0, 0, 6, 0, 0, image_size, headers_size, 0, 3, 0,
                     0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    dirs = opt + 112
    struct.pack_into("<II", out, dirs, data_rva, export_size)
    if relocs:
        struct.pack_into("<II", out, dirs + 5 * 8, reloc_at, len(reloc))
    out[opt + 240: opt + 240 + len(table)] = table
    for b in blobs:
        out += b
    out += symtab + struct.pack("<I", 4 + len(strtab)) + strtab
    return bytes(out)


def hostile_elf(path, n):
    """An ELF program of n labelled instructions and n/4 data symbols, by nasm and ld."""
    source = path + ".asm"
    with open(source, "w", encoding="ascii") as f:
        f.write("bits 64\nsection .text\nglobal _start\n_start:\n")
        f.writelines("l{:07d}: nop\n".format(i) for i in range(n))
        f.write("ret\nsection .data\n")
        f.writelines("d{:07d}: dd {}\n".format(i, i) for i in range(n // 4))
    for cmd in (["nasm", "-f", "elf64", "-o", path + ".o", source], ["ld", "-o", path, path + ".o"]):
        if subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False).returncode:
            raise RuntimeError("cannot build the program: " + " ".join(cmd[:1]) + " failed")
    os.remove(source)
    os.remove(path + ".o")


def measure_hostile(name, makelist, directory, shape):
    sizes = {"symbols": 50000, "sections": 4000, "oneaddress": 250000, "elflabels": 50000}[shape]
    if shape == "elflabels" and not all(shutil.which(t) for t in ("nasm", "ld")):
        print(ROW.format(name, "-", "-", "-", "-", "skipped: nasm and ld are needed"))
        return
    times = []
    for n in (sizes, 4 * sizes):
        path = os.path.join(directory, "hostile-{}-{}.{}".format(shape, n, "out" if shape == "elflabels" else "exe"))
        if not os.path.exists(path) and shape == "elflabels":
            hostile_elf(path, n)
        elif not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(hostile_pe(shape, n))
        best = None
        for _ in range(5):  # the best of five: other work on the machine only adds
            start = time.perf_counter()
            proc = subprocess.run([makelist, path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
            elapsed = time.perf_counter() - start
            if proc.returncode not in (0, 1):
                raise RuntimeError("makelist ended with status {} on {}".format(proc.returncode, path))
            best = elapsed if best is None else min(best, elapsed)
        times.append((best, os.path.getsize(path), proc.returncode))
    (t1, s1, _), (t4, s4, rc) = times
    ratio = t4 / t1 if t1 > 0 else 0.0
    ok = ratio <= 6.0
    print(ROW.format(name, "{:.0f} ms".format(t1 * 1000), "{:.0f} ms".format(t4 * 1000), "{:.2f}x".format(ratio),
                     "<= 6x", "met" if ok else "MISSED"))
    results(ok, name, "{:.0f} ms on {} KiB, {:.0f} ms on {} KiB ({:.2f}x for 4x the size){}".format(
        t1 * 1000, s1 // 1024, t4 * 1000, s4 // 1024, ratio, "" if rc == 0 else ", refused with a reason"))


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    kind = argv[1]
    try:
        if kind == "header":
            print(ROW.format("case", "hit", "of", "share", "target", "result"))
        elif kind in ("objdump", "pdata", "coff"):
            name, makelist, objdump, path = argv[2:6]
            measure_code(kind, name, makelist, objdump, path, argv[6:])
        elif kind == "dosvector":
            name, makelist, path, addr = argv[2:6]
            measure_dosvector(name, makelist, path, int(addr, 16))
        elif kind == "hostile":
            name, makelist, directory, shape = argv[2:6]
            measure_hostile(name, makelist, directory, shape)
        elif kind == "bootsector":
            name, makelist, path, base = argv[2:6]
            measure_bootsector(name, makelist, path, int(base, 16), argv[6:])
        else:
            print("makelist_coverage.py: unknown measurement " + kind, file=sys.stderr)
            return 2
    except (RuntimeError, OSError, struct.error, ValueError) as e:
        name = argv[2] if len(argv) > 2 else kind
        print(ROW.format(name, "-", "-", "-", "-", "MISSED: " + str(e)))
        results(False, name, str(e))
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
