#!/usr/bin/env python3
"""Boots a kernel that ends up waiting forever with interrupts off (the test
image, once its self-test runner has printed its count): the emulator must
exit with the hang status and dump registers and the last executed addresses.

usage: hang_report.py EMULATOR KERNEL [KERNEL_ARGS]"""
import subprocess
import sys

emu, kernel = sys.argv[1], sys.argv[2]
cmd = [emu, "--kernel", kernel, "--hang-seconds", "2", "--serial", "file:/dev/null"]
if len(sys.argv) > 3:
    cmd += ["--append", sys.argv[3]]
r = subprocess.run(cmd, capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
err = r.stderr.decode(errors="replace")
print(err)
ok = (r.returncode == 2 and "guest hang" in err and "(in wait" in err and " pc " in err
      and "status " in err and "last executed" in err)
# Deterministic: a second run gives the same report.
r2 = subprocess.run(cmd, capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
if r2.stderr != r.stderr:
    print("second run differs")
    ok = False
sys.exit(0 if ok else 1)
