#!/usr/bin/env python3
"""Reports the emulator instructions per operation of red-black tree insert
and lookup and radix tree lookup at 10^4 and 10^5 entries, and checks that
the cost grows no faster than logarithmically. Arguments: the user-mode
harness, then NAME=BASE.elf,MORE.elf,OPS,EXPECT (MORE.elf differs from
BASE.elf by OPS more operations; EXPECT is the "found=" line it must print)."""
import math
import re
import subprocess
import sys

harness = sys.argv[1]


def run(elf):
    r = subprocess.run([harness, "--stats", elf], capture_output=True, text=True, timeout=600)
    m = re.search(r"instructions retired: (\d+)", r.stderr)
    if r.returncode != 0 or not m:
        sys.exit(f"containers bench: {elf} failed: {r.stderr.strip()}")
    return int(m.group(1)), r.stdout.strip()


results = {}
for arg in sys.argv[2:]:
    name, spec = arg.split("=", 1)
    base, more, ops, expect = spec.split(",")
    n0, _ = run(base)
    n1, out = run(more)
    if expect and out != expect:
        sys.exit(f"containers bench: {name}: printed {out!r}, expected {expect!r}")
    per_op = (n1 - n0) / int(ops)
    results[name] = per_op
    print(f"containers bench: {name:28s} {per_op:8.1f} instructions/op")

# From 10^4 to 10^5 entries a logarithmic cost grows by about log(10^5)/log(10^4)
# = 1.25; a linear one by 10. Fail on anything beyond twice the logarithmic
# growth.
failed = False
for op in ("rbtree insert", "rbtree lookup", "radix lookup"):
    small, large = results.get(f"{op} 10^4"), results.get(f"{op} 10^5")
    if small is None or large is None:
        continue
    ratio = large / small
    limit = 2 * math.log(1e5) / math.log(1e4)
    print(f"containers bench: {op:28s} 10^5/10^4 = {ratio:.2f} (logarithmic: up to {limit:.2f})")
    failed |= ratio > limit
sys.exit(1 if failed else 0)
