#!/usr/bin/env python3
"""How well makelist finds the code of a program that states nothing.

Called by makelist_truth.sh, one program per call:

  makelist_truth.py NAME MAKELIST OBJDUMP FULL BARE NOSYM

FULL is the program as built, with its symbols; BARE the same program
stripped of its symbols and call frames (.eh_frame, or .pdata and .xdata
of a PE32+); NOSYM stripped of its symbols alone. The truth is FULL's
function symbols (ELF: FUNC and IFUNC symbols with a size; PE: COFF
function symbols, each up to the next symbol less the padding in front of
it) and objdump's sweep of FULL, which starts again at every symbol, and
again at every direct branch target of a function that falls inside one of
its instructions of the same function (where the sweep fell out of step
on bytes that are no instruction, the branch says where one begins). The
listing of BARE is measured:

  bytes     the bytes of the functions' instructions (padding left out)
            that the listing holds as the same instructions, target 99.9%;
  starts    the function starts at which a procedure begins, target 99%
            (the parts a compiler splits off a function, NAME.cold, reached
            by a jump of their function, are no function's start: counted
            apart, neither hit nor miss);
  inside    the procedures that begin inside a function, not at its start,
            target at most 1%;
  split     instruction lines that begin inside one of objdump's
            instructions of a function, target 0;
  time      makelist's time on BARE against its time on NOSYM (the same
            program with its call frames), target at most 1.5.

Each figure is a table row and, when BENCH_RESULTS names a file, a
"met NAME: ..." or "missed NAME: ..." line there.
"""

import bisect
import itertools
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import makelist_coverage as cov  # noqa: E402

ROW = cov.ROW


def elf_functions(path):
    """(start, end) of every function symbol with a size, aliases merged,
    and the starts of the parts a compiler split off a function
    (NAME.cold), which are no function's start."""
    out = subprocess.run(["readelf", "-sW", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         check=False).stdout.decode("latin-1")
    best = {}
    whole = set()
    for line in out.split("\n"):
        parts = line.split()
        if len(parts) < 8 or parts[3] not in ("FUNC", "IFUNC") or parts[6] in ("UND", "ABS"):
            continue
        try:
            addr = int(parts[1], 16)
            size = int(parts[2], 0) if not parts[2].startswith("0x") else int(parts[2], 16)
        except ValueError:
            continue
        if size > 0 and addr:
            best[addr] = max(best.get(addr, 0), size)
            if not re.search(r"\.cold(\.\d+)?$", parts[7]):
                whole.add(addr)
    return sorted((a, a + n) for a, n in best.items()), {a for a in best if a not in whole}


def pe_functions(path, truth):
    pe = cov.Pe(path)
    funcs, every = pe.coff_functions()
    ranges = []
    for addr, sect_end in sorted(set(funcs)):
        k = bisect.bisect_right(every, addr)
        end = min(every[k] if k < len(every) else sect_end, sect_end)
        inside = sorted(cov.truth_range(truth, addr, end))
        while inside and cov.is_padding(truth[inside[-1]][1]):
            end = inside.pop()
        if end > addr:
            ranges.append((addr, end))
    return ranges, pe.image_base


PREFIXES = {"lock", "rep", "repz", "repnz", "repe", "repne", "data16", "addr32", "cs", "ds", "es", "ss", "fs", "gs"}
BRANCH = re.compile(r"^(?:bnd\s+|notrack\s+)?(?:j[a-z]+|call|loop[a-z]*)\s+([0-9a-f]+)(?:\s|$)")


def in_step(objdump, full, truth, funcs):
    """objdump's sweep falls out of step where hand-written code keeps bytes
    that are no instruction inside a function (glibc's i386 __strrchr_ia32
    has three zero bytes before a loop head, and objdump reads the first of
    them with the head's first bytes as one add). A direct branch of a
    function to an address inside one of objdump's instructions of the same
    function shows where an instruction truly begins: from there objdump
    decodes again, up to where its new decoding meets its first one, and
    the instructions of the first decoding that the new ones overlap are
    dropped. Returns how many places were decoded again."""
    starts = [a for a, _ in funcs]

    def function_of(addr):
        k = bisect.bisect_right(starts, addr) - 1
        return k if k >= 0 and addr < funcs[k][1] else None

    keys = sorted(truth)
    targets = set()
    for addr in keys:
        m = BRANCH.match(truth[addr][1])
        if not m:
            continue
        target = int(m.group(1), 16)
        f = function_of(addr)
        if f is None or target in truth or function_of(target) != f:
            continue
        k = bisect.bisect_left(keys, target) - 1
        if k < 0 or keys[k] + truth[keys[k]][0] <= target:
            continue
        # A jump over the prefix of an instruction (glibc's je past lock,
        # where only one thread runs) lands inside it on purpose: objdump's
        # instruction stands.
        words = truth[keys[k]][1].split()
        if sum(1 for _ in itertools.takewhile(lambda w: w in PREFIXES, words)) >= target - keys[k]:
            continue
        targets.add(target)
    fixed = 0
    for target in sorted(targets):
        if target in truth:
            continue  # in step again since an earlier place
        end = funcs[function_of(target)][1]
        again, _ = cov.objdump_insns(objdump, full, ["--start-address=0x{:x}".format(target),
                                                     "--stop-address=0x{:x}".format(end)])
        keys = sorted(truth)
        for addr in sorted(again):
            if addr in truth:
                break  # the two decodings meet
            n = again[addr][0]
            k = bisect.bisect_left(keys, addr)
            if k > 0 and keys[k - 1] + truth.get(keys[k - 1], (0,))[0] > addr:
                truth.pop(keys[k - 1], None)
            while k < len(keys) and keys[k] < addr + n:
                truth.pop(keys[k], None)
                k += 1
            truth[addr] = again[addr]
        fixed += 1
    return fixed


def procedures(text, base):
    """Addresses at which the listing begins a procedure."""
    out = set()
    pending = False
    for line in text.split("\n"):
        line = line.rstrip("\r")
        if line.startswith(";"):
            if ";PROC{" in line:
                pending = True
            continue
        m = re.match(r"^([0-9A-F]{6}) ", line)
        if not m:
            continue
        if pending or ";PROC{" in line:
            out.add(int(m.group(1), 16) + base)
        pending = False
    return out


def row(name, met, hit, total, share, target, figures):
    print(ROW.format(name, hit, total, share, target, "met" if met else "MISSED"))
    cov.results(met, name, figures)


def main():
    if len(sys.argv) != 7:
        sys.exit("usage: makelist_truth.py NAME MAKELIST OBJDUMP FULL BARE NOSYM")
    name, makelist, objdump, full, bare, nosym = sys.argv[1:]
    with open(full, "rb") as f:
        is_pe = f.read(2) == b"MZ"
    truth, od_s = cov.objdump_insns(objdump, full)
    if is_pe:
        (funcs, image_base), parts = pe_functions(full, truth), set()
    else:
        (funcs, parts), image_base = elf_functions(full), 0
    if not funcs:
        print(ROW.format(name, "-", "-", "-", "-", "skipped: no function symbols"))
        return
    resynced = in_step(objdump, full, truth, funcs)
    text, bare_s = cov.run_makelist(makelist, bare, [])
    _, nosym_s = cov.run_makelist(makelist, nosym, [])
    listing = cov.Listing(text, cov.image_base_note(text))
    procs = procedures(text, listing.base)
    starts = [a for a, _ in funcs]
    ends = [b for _, b in funcs]

    def function_of(addr):
        k = bisect.bisect_right(starts, addr) - 1
        return k if k >= 0 and addr < ends[k] else None

    keys = sorted(truth)
    total = hit = 0
    split = 0
    first_split = None
    for a, b in funcs:
        for addr in keys[bisect.bisect_left(keys, a):bisect.bisect_left(keys, b)]:
            n, t = truth[addr]
            if cov.is_padding(t):
                continue
            total += n
            got = listing.insns.get(addr)
            if got and got[0] == n:
                hit += n
    for addr in listing.insns:
        if addr in truth or function_of(addr) is None:
            continue
        k = bisect.bisect_left(keys, addr) - 1
        if k >= 0 and keys[k] + truth[keys[k]][0] > addr:
            split += 1
            first_split = addr if first_split is None else min(first_split, addr)
    # A split-off part (NAME.cold) is reached by a jump of its function: no
    # procedure need begin there, and one that does is not counted false.
    start_set = set(starts) - parts
    at_start = sum(1 for a in start_set if a in procs)
    parts_begun = sum(1 for a in parts if a in procs)
    inside = sorted(p for p in procs if p not in start_set and p not in parts and function_of(p) is not None)
    judged = [p for p in procs if p not in parts]
    precision = 100.0 * sum(1 for p in judged if p in start_set) / len(judged) if judged else 0.0
    recall = 100.0 * at_start / len(start_set)
    f1 = 2 * precision * recall / (precision + recall) if precision + recall else 0.0
    timing = "makelist {:.0f} ms, with call frames {:.0f} ms, objdump {:.0f} ms".format(
        bare_s * 1000, nosym_s * 1000, od_s * 1000)

    share = 100.0 * hit / total if total else 0.0
    row(name + " bytes", share >= 99.9, hit, total, "{:.2f}%".format(share), "99.9%",
        "{:.2f}% of function bytes as their instructions ({} of {}) in {} functions; {}".format(
            share, hit, total, len(funcs), timing))
    row(name + " starts", recall >= 99, at_start, len(start_set), "{:.2f}%".format(recall), "99%",
        "{:.2f}% of function starts begin a procedure ({} of {}); function-start F1 {:.2f}%; "
        "{} of {} split-off parts (.cold) begin one".format(recall, at_start, len(start_set), f1, parts_begun,
                                                            len(parts)))
    share_in = 100.0 * len(inside) / len(procs) if procs else 0.0
    row(name + " inside", share_in <= 1, len(inside), len(procs), "{:.2f}%".format(share_in), "<=1%",
        "{:.2f}% of procedures begin inside a function ({} of {}){}".format(
            share_in, len(inside), len(procs), ", first at {:X}h".format(inside[0]) if inside else ""))
    row(name + " split", split == 0, split, len(listing.insns), "-", "0",
        "{} instruction lines inside a real instruction{}; objdump's sweep decoded again at {} branch "
        "targets inside its instructions".format(
            split, ", first at {:X}h".format(first_split) if first_split is not None else "", resynced))
    ratio = bare_s / nosym_s if nosym_s > 0 else 0.0
    row(name + " time", ratio <= 1.5, "{:.0f}".format(bare_s * 1000), "{:.0f}".format(nosym_s * 1000),
        "{:.2f}x".format(ratio), "<=1.5x",
        "{:.2f}x the time of the same program with call frames; {}".format(ratio, timing))


if __name__ == "__main__":
    main()
