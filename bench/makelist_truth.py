#!/usr/bin/env python3
"""How well makelist finds the code of a program that states nothing.

Called by makelist_truth.sh, one program per call:

  makelist_truth.py NAME MAKELIST OBJDUMP FULL BARE NOSYM

FULL is the program as built, with its symbols; BARE the same program
stripped of its symbols and call frames (.eh_frame, or .pdata and .xdata
of a PE32+); NOSYM stripped of its symbols alone. The truth is FULL's
function symbols (ELF: FUNC and IFUNC symbols with a size; PE: COFF
function symbols, each up to the next symbol less the padding in front of
it) and objdump's sweep of FULL, which starts again at every symbol. The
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
        "{} instruction lines inside a real instruction{}".format(
            split, ", first at {:X}h".format(first_split) if first_split is not None else ""))
    ratio = bare_s / nosym_s if nosym_s > 0 else 0.0
    row(name + " time", ratio <= 1.5, "{:.0f}".format(bare_s * 1000), "{:.0f}".format(nosym_s * 1000),
        "{:.2f}x".format(ratio), "<=1.5x",
        "{:.2f}x the time of the same program with call frames; {}".format(ratio, timing))


if __name__ == "__main__":
    main()
