#!/usr/bin/env python3
"""Reports the emulator instructions per printk call. Arguments: the user-mode
harness, then for each configuration NAME=LOW.elf,HIGH.elf,CALLS (the two
programs differ only in CALLS more printk calls)."""
import re
import subprocess
import sys

harness = sys.argv[1]


def retired(elf):
    r = subprocess.run([harness, "--stats", elf], capture_output=True, text=True, timeout=300)
    m = re.search(r"instructions retired: (\d+)", r.stderr)
    if r.returncode != 0 or not m:
        sys.exit(f"printk bench: {elf} failed: {r.stderr.strip()}")
    return int(m.group(1))


for arg in sys.argv[2:]:
    name, files = arg.split("=", 1)
    low, high, calls = files.split(",")
    per_call = (retired(high) - retired(low)) / int(calls)
    print(f"printk bench: {name:22s} {per_call:.0f} instructions/printk")
