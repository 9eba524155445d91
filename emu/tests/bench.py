#!/usr/bin/env python3
"""Benchmark: guest instructions per second of the emulator on a compute-bound
user program, and the wall-time ratio against qemu-mips on the same program."""
import re
import subprocess
import sys
import time

harness, prog = sys.argv[1], sys.argv[2]
best = None
for _ in range(3):
    r = subprocess.run([harness, "--stats", prog], capture_output=True, text=True, timeout=300)
    m = re.search(r"instructions retired: (\d+), wall time ([0-9.]+) s", r.stderr)
    if not m:
        print(r.stderr)
        sys.exit(1)
    n, t = int(m.group(1)), float(m.group(2))
    if best is None or t < best[1]:
        best = (n, t, r.stdout)
qemu = None
for _ in range(3):
    t0 = time.monotonic()
    q = subprocess.run(["qemu-mips", prog], capture_output=True, text=True, timeout=300)
    t = time.monotonic() - t0
    qemu = t if qemu is None else min(qemu, t)
n, t, out = best
print(f"emu benchmark: {n} instructions in {t:.3f} s = {n / t / 1e6:.1f} M instructions/s (budget 150)")
print(f"emu benchmark: qemu-mips {qemu:.3f} s; wall-time ratio emulator/qemu-mips = {t / qemu:.2f} (budget 7.5)")
if q.stdout != out:
    print("emu benchmark: output differs from qemu-mips")
    sys.exit(1)
