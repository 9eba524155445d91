#!/usr/bin/env python3
"""Runs each user program under the emulator's user-mode harness and under
qemu-mips; their output and exit status must be identical."""
import subprocess
import sys

harness, programs = sys.argv[1], sys.argv[2:]
failed = False
for prog in programs:
    ours = subprocess.run([harness, prog], capture_output=True, timeout=60)
    ref = subprocess.run(["qemu-mips", prog], capture_output=True, timeout=60)
    same = ours.stdout == ref.stdout and ours.returncode == ref.returncode
    lines = ref.stdout.count(b"\n")
    print(f"{prog}: {'same' if same else 'DIFFERENT'} ({lines} lines, exit {ours.returncode}/{ref.returncode})")
    if not same:
        failed = True
        a, b = ours.stdout.splitlines(), ref.stdout.splitlines()
        for i, (x, y) in enumerate(zip(a, b)):
            if x != y:
                print(f"  first difference at line {i + 1}:\n    harness: {x!r}\n    qemu:    {y!r}")
                break
        else:
            print(f"  lengths differ: harness {len(a)} lines, qemu {len(b)} lines")
        if ours.stderr:
            print("  harness stderr:", ours.stderr.decode(errors="replace").strip())
    if lines == 0:
        failed = True
        print("  no output: the program did not run")
sys.exit(1 if failed else 0)
