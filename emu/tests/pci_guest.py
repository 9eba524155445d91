#!/usr/bin/env python3
"""The freestanding PCI program on each SoC type: it finds the functions the
--pci options plug in on two buses, with their IDs and classes, and takes one
doorbell interrupt from each endpoint through the SoC's interrupt path.

usage: pci_guest.py ZAVIK_EMU PCI_ELF"""
import subprocess
import sys

emu, elf = sys.argv[1:3]
EP = "168c:0030,class=028000"
CASES = [
    # board, soc, options, lines expected in order
    ("generic-ar7161", "ar71xx", ["--pci", "17=bridge", "--pci", "17/0=" + EP, "--pci", "18=168c:0029,bar0=mem:1m"],
     ["bridge 00:11.0 7a5e:0b01 class 060400", "device 01:00.0 168c:0030 class 028000",
      "interrupt, status bit 0", "device 00:12.0 168c:0029 class 028000", "interrupt, status bit 1",
      "done, 3 functions, 2 interrupts"]),
    ("qvpim", "ar724x", ["--pci", "0=" + EP],
     ["root complex 0 class 060400, link up", "device 00:00.0 168c:0030", "interrupt, root complex 0",
      "done, 1 functions, 1 interrupts"]),
    ("generic-ar7241", "ar724x", ["--pci", "0=" + EP, "--pcie-reset", "released"],
     ["root complex 0 class 060400, link up", "interrupt, root complex 0", "done, 1 functions, 1 interrupts"]),
    ("generic-ar9344", "ar934x", ["--pci", "0=" + EP],
     ["root complex 0 class 060400, link up", "interrupt, root complex 0", "done, 1 functions, 1 interrupts"]),
    ("generic-qca9533", "qca953x", ["--pci", "0=" + EP],
     ["root complex 0 class 060400, link up", "interrupt, root complex 0", "done, 1 functions, 1 interrupts"]),
    ("generic-qca9558", "qca955x", ["--pci", "0=" + EP, "--pci", "1=168c:0033"],
     ["root complex 0 class 060400, link up", "device 00:00.0 168c:0030", "interrupt, root complex 0",
      "root complex 1 class 060400, link up", "device 01:00.0 168c:0033", "interrupt, root complex 1",
      "done, 2 functions, 2 interrupts"]),
    ("generic-qca9563", "qca956x", ["--pci", "0=" + EP],
     ["root complex 0 class 060400, link up", "interrupt, root complex 0", "done, 1 functions, 1 interrupts"]),
    # No --pci: the buses are empty.
    ("generic-ar7161", "ar71xx", [], ["done, 0 functions, 0 interrupts"]),
    ("generic-ar7241", "ar724x", [], ["root complex 0 class 060400, link down", "done, 0 functions, 0 interrupts"]),
]
failures = 0
for board, soc, opts, want in CASES:
    p = subprocess.run([emu, "--board", board, "--kernel", elf, "--append", f"soc={soc}", "--hang-seconds", "5"]
                       + opts, capture_output=True, text=True, timeout=60)
    lines = [l[len("pci: "):] for l in p.stdout.splitlines() if l.startswith("pci: ")]
    at = 0
    missing = []
    for w in want:
        while at < len(lines) and not lines[at].startswith(w):
            at += 1
        if at == len(lines):
            missing.append(w)
            break
        at += 1
    if p.returncode != 0 or missing or any("no interrupt" in l for l in lines):
        failures += 1
        print(f"FAIL {board} {' '.join(opts)}: exit {p.returncode}, missing {missing}\n{p.stdout}{p.stderr[-800:]}")
    else:
        print(f"ok {board} {' '.join(opts)}")
sys.exit(1 if failures else 0)
