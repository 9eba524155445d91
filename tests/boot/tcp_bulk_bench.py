#!/usr/bin/env python3
"""Two qvlyn-g boards joined by zavik-wire: self-test tcp_bulk_recv on one,
tcp_bulk_send on the other, which sends 16 MiB over TCP. Both self-tests must
pass (the receiver checks the byte count and the stream's checksum); the
sender's "tcp bench:" figures are printed.

usage: tcp_bulk_bench.py EMULATOR WIRE TEST_ELF"""
import os
import re
import subprocess
import sys
import tempfile
import time

import bootlib

emu, wire, elf = sys.argv[1:4]
STAMP = r"^\[\s*\d+\.\d{6}\] "

def console(path):
    with open(path, "rb") as f:
        return [re.sub(STAMP, "", l) for l in f.read().decode("latin-1").splitlines()]


outs = {}
with tempfile.TemporaryDirectory() as d:
    sock = os.path.join(d, "w.sock")
    w = bootlib.start_wire(wire, sock)
    boards = {}
    for role in ("recv", "send"):
        with open(os.path.join(d, role), "wb") as out:
            boards[role] = subprocess.Popen(
                [emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "40000000000",
                 "--nic", f"eth1=wire:{sock}", "--append", f"board=qvlyn-g zavik.selftest=tcp_bulk_{role}"],
                stdout=out, stderr=subprocess.DEVNULL)
    # Each self-test ends with its result line; the boards then idle.
    deadline = time.time() + 600
    while time.time() < deadline:
        outs = {role: console(os.path.join(d, role)) for role in boards}
        if all(any(l.startswith(f"selftest tcp_bulk_{r}:") for l in outs[r]) for r in boards) or \
                any(p.poll() is not None for p in boards.values()):
            break
        time.sleep(0.5)
    for p in list(boards.values()) + [w]:
        p.kill()
        p.wait()
    outs = {role: console(os.path.join(d, role)) for role in boards}

failed = False
for role, lines in outs.items():
    if f"selftest tcp_bulk_{role}: ok" not in lines:
        failed = True
        print(f"FAIL: the {role} board's self-test did not pass:")
        print("\n".join(lines[-30:]))
figures = [l for l in outs.get("send", []) if l.startswith("tcp bench: ")]
for l in [l for l in outs.get("recv", []) if l.startswith("tcp bulk: received")] + figures:
    print(l)
if not figures:
    failed = True
    print("FAIL: the sender printed no figure")
sys.exit(1 if failed else 0)
