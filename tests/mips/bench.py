#!/usr/bin/env python3
"""Reports the emulator instructions per byte of the target's memcpy, memset
and strlen on 4 KiB buffers. Arguments: the user-mode harness, then for each
configuration NAME=LOW.elf,HIGH.elf,CALLS (the two programs differ only in
CALLS more calls of the routine)."""
import re
import subprocess
import sys

SIZE = 4096
harness = sys.argv[1]


def retired(elf):
    r = subprocess.run([harness, "--stats", elf], capture_output=True, text=True, timeout=300)
    m = re.search(r"instructions retired: (\d+)", r.stderr)
    if r.returncode != 0 or not m:
        sys.exit(f"lib bench: {elf} failed: {r.stderr.strip()}")
    return int(m.group(1))


for arg in sys.argv[2:]:
    name, spec = arg.split("=", 1)
    low, high, calls = spec.split(",")
    per_byte = (retired(high) - retired(low)) / (int(calls) * SIZE)
    note = ""
    if name == "memcpy aligned":
        note = " (budget 0.55)"
    print(f"lib bench: {name:24s} {per_byte:.3f} instructions/byte{note}")
