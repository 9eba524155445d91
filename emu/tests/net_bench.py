#!/usr/bin/env python3
"""Benchmark: the MAC ring round trip (host ns per 1514-byte frame, from the
C++ bench), and host ns per frame of two instances passing numbered frames
over zavik-wire (boot and program included).

usage: net_bench.py RING_BENCH ZAVIK_EMU ZAVIK_WIRE NET_ELF"""
import os
import subprocess
import sys
import tempfile
import time

ring, emu, wire, elf = sys.argv[1:5]
r = subprocess.run([ring], capture_output=True, text=True, timeout=300)
print(r.stdout, end="")
if r.returncode:
    sys.exit(1)

FRAMES = 256
best = None
for _ in range(3):
    with tempfile.TemporaryDirectory() as d:
        sock = os.path.join(d, "w.sock")
        w = subprocess.Popen([wire, "--socket", sock], stderr=subprocess.DEVNULL)
        while not os.path.exists(sock):
            time.sleep(0.01)
        t0 = time.monotonic()
        ps = [subprocess.Popen([emu, "--kernel", elf, "--append", f"id={i} frames={FRAMES}",
                                "--nic", f"eth0=wire:{sock}"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
              for i in (1, 2)]
        outs = [p.communicate(timeout=120)[0] for p in ps]
        t = time.monotonic() - t0
        w.wait(timeout=10)
        if not all(f"received {FRAMES}" in o for o in outs):
            print("emu bench: wire: frames missing:", outs)
            sys.exit(1)
        best = t if best is None else min(best, t)
print(f"emu bench: wire {best * 1e9 / (2 * FRAMES):.0f} ns/frame (report)")
