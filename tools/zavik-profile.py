#!/usr/bin/env python3
"""Turns the emulator's --profile output into a table of the kernel's functions.

usage: zavik-profile.py ELF PROFILE [PROFILE...] [--per N] [--unit WORD] [--top N]

PROFILE holds lines "ADDRESS COUNT" (hexadecimal block start, instructions
retired in that block while performance counter 0 ran). Each block is given
to the function of ELF whose range holds its start address; the table lists
the functions by instructions, with their share and, with --per N, the
instructions per unit (N units in the measured window: bytes, packets...).
Several profiles are added together. Prints a Markdown table.
"""
import argparse
import struct
import subprocess
import sys
from bisect import bisect_right

STT_FUNC = 2
SHT_SYMTAB = 2


def functions(path):
    """Sorted (address, size, name) of the ELF's function symbols."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1:
        sys.exit("zavik-profile: %s is not a 32-bit ELF file" % path)
    end = ">" if data[5] == 2 else "<"
    shoff, = struct.unpack_from(end + "I", data, 0x20)
    shentsize, shnum = struct.unpack_from(end + "HH", data, 0x2E)
    sections = [struct.unpack_from(end + "IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    syms = {}
    for sh in sections:
        if sh[1] != SHT_SYMTAB:
            continue
        strtab = sections[sh[6]]
        stroff = strtab[4]
        off, size, entsize = sh[4], sh[5], sh[9]
        for i in range(size // entsize):
            name, value, sz, info, _other, shndx = struct.unpack_from(end + "IIIBBH", data, off + i * entsize)
            if info & 0xF != STT_FUNC or shndx == 0 or value == 0:
                continue
            s = data[stroff + name:data.index(b"\0", stroff + name)].decode("latin-1")
            # Of aliases at one address the first global name wins.
            if value not in syms or (info >> 4 == 1 and syms[value][2] != 1):
                syms[value] = (sz, s, info >> 4)
    return sorted((a, sz, n) for a, (sz, n, _b) in syms.items())


def demangle(names):
    try:
        out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True).stdout
        got = out.splitlines()
        if len(got) == len(names):
            return got
    except (OSError, subprocess.CalledProcessError):
        pass
    return names


def short(name):
    """A demangled name without its namespace and argument list."""
    name = name.replace("(anonymous namespace)::", "")
    if name.startswith("zavik::"):
        name = name[7:]
    depth, cut = 0, len(name)
    for i, c in enumerate(name):
        if c in "<(":
            if c == "(" and depth == 0:
                cut = i
                break
            depth += 1
        elif c in ">)":
            depth -= 1
    return name[:cut]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("elf")
    ap.add_argument("profiles", nargs="+")
    ap.add_argument("--per", type=float, help="units in the measured window (instructions per unit are shown)")
    ap.add_argument("--unit", default="unit")
    ap.add_argument("--top", type=int, default=40, help="rows shown (the rest are summed)")
    a = ap.parse_args()

    funcs = functions(a.elf)
    starts = [f[0] for f in funcs]
    counts = {}
    total = 0
    for path in a.profiles:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) != 2:
                    continue
                pc, n = int(parts[0], 16), int(parts[1])
                total += n
                i = bisect_right(starts, pc) - 1
                if i >= 0 and (funcs[i][1] == 0 or pc < funcs[i][0] + funcs[i][1]):
                    key = funcs[i][2]
                else:
                    key = "(outside any function: %08x)" % (pc & ~0xFFF)
                counts[key] = counts.get(key, 0) + n
    if not total:
        sys.exit("zavik-profile: the profiles hold no instructions")
    rows = sorted(counts.items(), key=lambda kv: -kv[1])
    shown = rows[:a.top]
    names = demangle([r[0] for r in shown])
    per = a.per
    head = "| instructions | share |" + (" per %s |" % a.unit if per else "") + " function |"
    print(head)
    print("|---:|---:|" + ("---:|" if per else "") + "---|")

    def row(n, name):
        cells = ["%d" % n, "%.1f%%" % (100.0 * n / total)]
        if per:
            v = n / per
            cells.append("%.2f" % v if v < 10 else "%.1f" % v if v < 100 else "%d" % round(v))
        cells.append(name)
        print("| " + " | ".join(cells) + " |")

    for (_k, n), name in zip(shown, names):
        row(n, "`%s`" % short(name))
    rest = sum(n for _k, n in rows[a.top:])
    if rest:
        row(rest, "%d other functions" % (len(rows) - len(shown)))
    row(total, "**total**")


if __name__ == "__main__":
    main()
