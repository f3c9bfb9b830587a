#!/usr/bin/env python3
"""How much of 16-bit code makelist finds where nothing states it, measured
against a truth by construction (used by makelist_dos.sh):

  makelist_dos16.py bcc NAME MAKELIST DIR
  makelist_dos16.py bcc-library NAME MAKELIST DIR
      a DOS .COM program compiled here from generated C with bcc (-ansi -Md;
      DIR holds the build), or from a program that leans on the C library
      (setjmp and longjmp, a switch, the heap, files, sorting, atexit); the
      linker's map (-M) is the truth: its functions (text symbols that are
      global or C functions, in the program's addresses) listed as code, and
      beginning a procedure, and the procedures at no symbol of the map.
  makelist_dos16.py nasm-com NAME MAKELIST DIR
  makelist_dos16.py nasm-mz NAME MAKELIST DIR
      a .COM or MZ program assembled here with nasm from generated source
      (functions with and without a frame, called directly, through a table
      of near pointers in the data, and a print routine that reads the
      message behind its call); nasm's listing is the truth: function starts
      that begin a procedure, instructions listed where they start, and
      instruction lines that start where no instruction does (inside one,
      or in data).
  makelist_dos16.py calltargets NAME MAKELIST FILE [ARGS...]
      every direct call's target has a line of its own.
  makelist_dos16.py rom NAME MAKELIST FILE MIN_PROCS MIN_CODE [ARGS...]
      a ROM: at least MIN_PROCS procedures and MIN_CODE bytes listed as
      instructions, and no db line that shows a run of pushes and pops
      (66 57 66 56 ...) as text.

Each prints one row and appends "met NAME: ..." or "missed NAME: ..." to
the file $BENCH_RESULTS names, when it is set.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from makelist_coverage import results  # noqa: E402
import makelist_coverage as cov  # noqa: E402

ROW = "{:<40} {:>8} {:>8} {:>8} {:>8}  {}"
LINE = re.compile(r"^([0-9A-F]{6}) ")
DATA = ("db", "dw", "dd", "dq")


def run_makelist(makelist, path, args):
    """The listing's lines."""
    return cov.run_makelist(makelist, path, args)[0].split("\r\n")


class Listing:
    """Instruction lines, data lines and procedure starts by address."""

    def __init__(self, lines):
        self.lines = lines
        self.insns = {}   # address -> length (to the next line's address)
        self.items = []   # (address, mnemonic)
        self.procs = set()
        for i, l in enumerate(lines):
            m = LINE.match(l)
            if m and len(l) > 30:
                self.items.append((int(m.group(1), 16), l[30:].split(" ")[0]))
            if ";PROC{" in l and i + 1 < len(lines) and LINE.match(lines[i + 1]):
                self.procs.add(int(lines[i + 1][:6], 16))
        for k, (a, mn) in enumerate(self.items):
            if mn not in DATA:
                nxt = self.items[k + 1][0] if k + 1 < len(self.items) else a + 1
                self.insns[a] = nxt - a
        self.addrs = set(a for a, _ in self.items)

    def code_bytes(self):
        return sum(self.insns.values())


def report(name, hit, of, target, extra):
    share = 100.0 * hit / of if of else 0.0
    met = share >= target
    print(ROW.format(name, hit, of, "{:.2f}%".format(share), "{}%".format(target), ("met" if met else "MISSED") +
                     (" (" + extra + ")" if extra else "")))
    results(met, name, "{} of {} ({:.2f}%, target {}%){}".format(hit, of, share, target,
                                                                 "; " + extra if extra else ""))


# ---------------------------------------------------------------- bcc

def bcc_source(n):
    out = ["#include <stdio.h>", "#include <string.h>", "#include <stdlib.h>"]
    out += ["int f%d();" % i for i in range(n)]
    out.append("int (*table[%d])() = {%s};" % (n, ", ".join("f%d" % i for i in range(n))))
    out.append("static char buf[64];")
    for i in range(n):
        body = ["int f%d(x) int x; {" % i, "  int r = x * %d;" % (i + 3)]
        if i % 4 == 0:
            body.append("  switch (x & 7) { case 0: r += 1; break; case 1: r -= 2; break; case 2: r ^= 5; break;"
                        " case 3: r += x; break; case 5: r = -r; break; default: r++; }")
        if i % 5 == 1:
            body.append("  if (x > 0) r += f%d(x - 1);" % ((i + 7) % n))
        if i % 6 == 2:
            body.append('  sprintf(buf, "f%d %%d", r); r += strlen(buf);' % i)
        if i % 7 == 3:
            body.append("  r += table[(x + %d) %% %d](x / 2);" % (i, n))
        body += ["  return r;", "}"]
        out += body
    out.append("static int helper(a, b) int a, b; { return a > b ? a - b : b - a; }")
    out.append("int main(argc, argv) int argc; char **argv; {")
    out.append("  int i, s = 0;")
    out.append("  for (i = 0; i < argc * 3; i++) s += table[i %% %d](i) + helper(i, s);" % n)
    out.append('  printf("%d\\n", s);')
    out.append("  if (argc > 5) exit(3);")
    out.append("  return 0;")
    out.append("}")
    return "\n".join(out) + "\n"


# A program that leans on the C library: setjmp and longjmp (which take
# their return address off the stack and jump back to it), a switch (bcc
# leaves an epilogue that nothing reaches behind its returns), a list on the
# heap, files and formatted output, sorting, and exit through atexit.
BCC_LIBRARY_SOURCE = r"""#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ctype.h>
#include <setjmp.h>
jmp_buf jb;
struct node { int v; struct node *next; };
struct node *push(l, v) struct node *l; int v; {
  struct node *n = (struct node *)malloc(sizeof *n); n->v = v; n->next = l; return n; }
int sum(l) struct node *l; { int s = 0; while (l) { s += l->v; l = l->next; } return s; }
long fact(n) int n; { return n < 2 ? 1L : n * fact(n - 1); }
int classify(c) int c; { switch (c) { case 'a': return 1; case 'b': return 2; case 'c': return 3;
  case 'd': return 4; case 'e': return 5; case 'f': return 6; default: return 0; } }
int cmp(a, b) char *a, *b; { return *a - *b; }
void fail(n) int n; { longjmp(jb, n); }
void done() { fputs("done\n", stderr); }
int main(argc, argv) int argc; char **argv; {
  struct node *l = 0; int i; char line[64], *p; FILE *f; long v;
  if (setjmp(jb)) return 2;
  atexit(done);
  for (i = 0; i < argc; i++) l = push(l, atoi(argv[i]) + classify(argv[i][0]));
  sprintf(line, "%ld %s", fact(argc), argv[0]);
  v = strtol(line, &p, 10);
  qsort(line, strlen(line), 1, cmp);
  printf("%d %ld %s\n", sum(l), v, strrchr(line, 'x'));
  f = fopen("out.txt", "w"); if (f) { fprintf(f, "%s\n", strcat(strcpy(line, "x"), "y")); fclose(f); }
  while (fgets(line, sizeof line, stdin)) { if (islower(line[0])) puts(line); else fail(1); }
  exit(0);
}
"""


def measure_bcc(name, makelist, work, library=False):
    src = os.path.join(work, "prog.c")
    com = os.path.join(work, "PROG.COM")
    with open(src, "w") as f:
        f.write(BCC_LIBRARY_SOURCE if library else bcc_source(40))
    with open(os.path.join(work, "prog.map"), "w") as m:
        proc = subprocess.run(["bcc", "-ansi", "-Md", "-o", com, src, "-M"], stdout=m, stderr=subprocess.PIPE,
                              cwd=work, check=False)
    if proc.returncode != 0:
        print(ROW.format(name, "-", "-", "-", "-", "skipped (bcc failed: {})".format(
            proc.stderr.decode(errors="replace").strip()[:60])))
        return
    funcs = {}
    symbols = set()
    for line in open(os.path.join(work, "prog.map")):
        f = line.split()
        if len(f) < 5 or f[2] != "0" or "a" in f[4] or not re.match(r"^[0-9a-f]{8}$", f[3]):
            continue
        addr = int(f[3], 16)
        symbols.add(addr)
        # A .COM program's addresses start at 100h; below are values, and
        # so is __segoff (the paragraphs of the code, which DS is set from).
        if addr >= 0x100 and f[1] != "__segoff" and (f[4].startswith("R") or f[1].startswith("_")):
            funcs.setdefault(addr, f[1])
    listing = Listing(run_makelist(makelist, com, []))
    code = sum(1 for a in funcs if a in listing.insns)
    procs = sum(1 for a in funcs if a in listing.procs)
    false_procs = sum(1 for a in listing.procs if a not in symbols)
    missing = [funcs[a] for a in sorted(funcs) if a not in listing.procs]
    missing = ", ".join(missing[:8]) + (", ..." if len(missing) > 8 else "")
    report(name + " code", code, len(funcs), 99, "")
    report(name + " procedures", procs, len(funcs), 99,
           "{} procedures at no symbol{}".format(false_procs, "; not begun: " + missing if missing else ""))


# ---------------------------------------------------------------- nasm

def nasm_body(n, mz):
    """The code of a generated program and its data (messages, a table)."""
    code = ["start:"]
    if mz:
        code += ["data_fix:", "  mov ax, data_para", "  mov ds, ax"]
    code += ["  call f0", "  mov si, table - data_start" if mz else "  mov si, table", ".next:", "  mov bx, [si]", "  test bx, bx", "  jz .done",
             "  push si", "  call bx", "  pop si", "  add si, 2", "  jmp .next", ".done:",
             "  call print", "  db 'Done.', 13, 10, 0", "  mov ax, 4C00h", "  int 21h",
             "print:", "  pop si", ".l:", "  cs lodsb", "  or al, al", "  jz .e", "  mov dl, al", "  mov ah, 2",
             "  int 21h", "  jmp .l", ".e:", "  jmp si"]
    funcs = ["start", "print"]
    tabled = []
    for i in range(n):
        name = "f%d" % i
        funcs.append(name)
        kind = i % 5
        code.append(name + ":")
        if kind == 0:  # a frame, locals, a loop, a direct call on
            code += ["  push bp", "  mov bp, sp", "  sub sp, 4", "  mov word [bp-2], %d" % (i + 1),
                     "  mov cx, %d" % (i % 9 + 1), ".loop:", "  add [bp-2], cx", "  loop .loop"]
            if i + 1 < n:
                code.append("  call f%d" % (i + 1))
            code += ["  mov ax, [bp-2]", "  mov sp, bp", "  pop bp", "  ret"]
        elif kind == 1:  # frameless, reached only through the table
            tabled.append(name)
            code += ["  mov ax, [bx+2]", "  add ax, cx", "  shl ax, 1", "  xor dx, dx", "  ret"]
        elif kind == 2:  # a frame and arguments, a conditional
            tabled.append(name)
            code += ["  push bp", "  mov bp, sp", "  push si", "  mov ax, [bp+4]", "  cmp ax, %d" % i,
                     "  jae .big", "  add ax, [bp+6]", "  jmp short .out", ".big:", "  sub ax, [bp+6]",
                     ".out:", "  pop si", "  pop bp", "  ret 4"]
        elif kind == 3:  # prints the message behind its call
            code += ["  call print", "  db 'function %d', 13, 10, 0" % i]
            if i + 1 < n:
                code.append("  call f%d" % (i + 1))
            code.append("  ret")
        else:  # a message between functions, then a frameless one
            code += ["  jmp short .go", "  db 'text of %d', 0" % i, ".go:", "  mov ax, %d" % i,
                     "  mov bx, ax", "  inc bx"]
            if i + 1 < n:
                code.append("  call f%d" % (i + 1))
            code.append("  ret")
    data = ["align 16, db 0", "data_start:", "table:"] + ["  dw " + t for t in tabled] + [
        "  dw 0", "greeting: db 'Data of the program', 0", "numbers: dw 1, 2, 3, 500, 7000, 9", "prog_end:"]
    return code, data, funcs


def nasm_source(n, mz):
    code, data, funcs = nasm_body(n, mz)
    if not mz:
        return "\n".join(["bits 16", "org 100h"] + code + data) + "\n", funcs
    header = ["bits 16", "section header start=0", "  db 'MZ'", "  dw file_size % 512",
              "  dw (file_size + 511) / 512", "  dw 1", "  dw 2", "  dw 0, 0FFFFh", "  dw 0, 0FFFEh", "  dw 0",
              "  dw start, 0", "  dw relocs", "  dw 0", "relocs:", "  dw data_fix + 1, 0",
              "  times 32 - ($ - $$) db 0", "section text follows=header vstart=0"]
    # The data segment starts at the paragraph behind the code; the table's
    # words are offsets into the code segment, which starts the load module.
    tail = data + ["data_para equ (data_start - start) / 16", "file_size equ 32 + (prog_end - start)"]
    return "\n".join(header + code + tail) + "\n", funcs


def nasm_truth(listing_path, mz):
    """From nasm's listing: instruction starts (address -> length) and the
    address of each top-level label, in load addresses."""
    origin = 0 if mz else 0x100
    insns, labels, pending = {}, {}, []
    section = "text"
    last = None  # the instruction whose bytes go on on the next line
    for line in open(listing_path, errors="replace"):
        m = re.match(r"^\s*\d+ ([0-9A-F]{8}) (\S+?)(-?)\s+(.*)$", line.rstrip("\n"))
        src_only = re.match(r"^\s*\d+\s{10,}(\S.*)$", line.rstrip("\n"))
        src = m.group(4) if m else (src_only.group(1) if src_only else "")
        s = src.split(";")[0].strip()
        if s.startswith("section"):
            section = s.split()[1]
        lab = re.match(r"^([A-Za-z_]\w*):", s)
        if lab:
            pending.append(lab.group(1))
            s = s[lab.end():].strip()
        if not m or "<rep " in line:  # repeated bytes: times, align
            continue
        addr = int(m.group(1), 16) + origin
        nbytes = len(re.sub(r"[\[\]()]", "", m.group(2))) // 2
        if not s:  # the continuation of the line before
            if last is not None:
                insns[last] += nbytes
            continue
        last = None
        for p in pending:
            labels[p] = addr
        pending = []
        if section != "text" or re.match(r"^(db|dw|dd|times|align|\w+ equ)\b", s):
            continue
        insns[addr] = nbytes
        if m.group(3) == "-":
            last = addr
    return insns, labels


def measure_nasm(name, makelist, work, mz):
    src, funcs = nasm_source(60, mz)
    asm = os.path.join(work, "prog.asm")
    out = os.path.join(work, "PROG.EXE" if mz else "PROG.COM")
    lst = os.path.join(work, "prog.lst")
    with open(asm, "w") as f:
        f.write(src)
    proc = subprocess.run(["nasm", "-f", "bin", "-l", lst, "-o", out, asm], stderr=subprocess.PIPE, check=False)
    if proc.returncode != 0:
        print(ROW.format(name, "-", "-", "-", "-", "skipped (nasm failed: {})".format(
            proc.stderr.decode(errors="replace").strip()[:60])))
        return
    insns, labels = nasm_truth(lst, mz)
    listing = Listing(run_makelist(makelist, out, []))
    starts = [labels[f] for f in funcs if f in labels]
    procs = sum(1 for a in starts if a in listing.procs)
    listed = sum(n for a, n in insns.items() if a in listing.insns)
    inside = sum(1 for a in listing.insns if a not in insns)
    false_procs = sum(1 for a in listing.procs if a not in set(starts))
    report(name + " procedures", procs, len(starts), 99, "{} procedures at no function".format(false_procs))
    share = 100.0 * listed / sum(insns.values()) if insns else 0.0
    met = share >= 99.9 and inside == 0
    print(ROW.format(name + " instruction bytes", listed, sum(insns.values()), "{:.2f}%".format(share), "99.9%",
                     ("met" if met else "MISSED") + " ({} lines where no instruction starts)".format(inside)))
    results(met, name + " instruction bytes", "{} of {} ({:.2f}%, target 99.9%); {} instruction lines where no "
            "instruction starts (target 0)".format(listed, sum(insns.values()), share, inside))


# ---------------------------------------------------------------- real programs

def measure_calltargets(name, makelist, path, args):
    listing = Listing(run_makelist(makelist, path, args))
    targets = set()
    for l in listing.lines:
        if LINE.match(l) and l[30:34] == "call":
            op = l[35:].split(" ")[0] if len(l) > 35 else ""
            m = re.match(r"^(?:0x)?([0-9A-Fa-f]+)$", op)
            if m:
                targets.add(int(m.group(1), 16))
    hit = sum(1 for t in targets if t in listing.addrs)
    report(name, hit, len(targets), 100, "direct call targets with a line")


PUSH_POP_TEXT = re.compile(r"db '[^']*(?:f[PQRSUVWXYZ\[\]^_]){3}")


def measure_rom(name, makelist, path, min_procs, min_code, args):
    listing = Listing(run_makelist(makelist, path, args))
    procs = len(listing.procs)
    code = listing.code_bytes()
    texts = sum(1 for l in listing.lines if LINE.match(l) and PUSH_POP_TEXT.search(l))
    met = procs >= min_procs and code >= min_code and texts == 0
    print(ROW.format(name, procs, code, "-", "-", ("met" if met else "MISSED") +
                     " ({} procedures, target {}; {} bytes of code, target {}; {} push/pop runs as text)".format(
                         procs, min_procs, code, min_code, texts)))
    results(met, name, "{} procedures (target {}), {} bytes listed as instructions (target {}), {} db lines of "
            "pushes and pops shown as text (target 0)".format(procs, min_procs, code, min_code, texts))


def main(argv):
    if len(argv) >= 2 and argv[1] == "header":
        print(ROW.format("case", "hit", "of", "share", "target", "result"))
        return 0
    if len(argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    kind, name, makelist = argv[1], argv[2], argv[3]
    try:
        if kind in ("bcc", "bcc-library"):
            measure_bcc(name, makelist, argv[4], kind == "bcc-library")
        elif kind in ("nasm-com", "nasm-mz"):
            measure_nasm(name, makelist, argv[4], kind == "nasm-mz")
        elif kind == "calltargets":
            measure_calltargets(name, makelist, argv[4], argv[5:])
        elif kind == "rom" and len(argv) >= 7:
            measure_rom(name, makelist, argv[4], int(argv[5]), int(argv[6]), argv[7:])
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except (RuntimeError, OSError) as e:
        print(ROW.format(name, "-", "-", "-", "-", "MISSED ({})".format(e)))
        results(False, name, str(e))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
