#!/usr/bin/env python3
"""Reports the emulator instructions per kmalloc(128) + kfree pair on the
slab allocator's fast paths and fails above the budget. Arguments: the
user-mode harness, LOW.elf, HIGH.elf (CALLS more pairs), CALLS, BUDGET."""
import re
import subprocess
import sys

harness, low, high, calls, budget = sys.argv[1:6]


def retired(elf):
    r = subprocess.run([harness, "--stats", elf], capture_output=True, text=True, timeout=300)
    m = re.search(r"instructions retired: (\d+)", r.stderr)
    if r.returncode != 0 or not m:
        sys.exit(f"slab bench: {elf} failed: {r.stderr.strip()}")
    return int(m.group(1))


per_pair = (retired(high) - retired(low)) / int(calls)
print(f"slab bench: kmalloc(128)+kfree {per_pair:.0f} instructions (budget {budget})")
sys.exit(1 if per_pair > int(budget) else 0)
