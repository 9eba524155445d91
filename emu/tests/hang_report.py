#!/usr/bin/env python3
"""Boots the test image with one self-test; once its runner has printed its
count it waits forever with interrupts off. After a late-stage self-test an
interrupt line is unmasked and pending, so the wait never stops the guest but
nothing progresses: the emulator must exit with the hang status and dump
registers and the last executed addresses, the same on a second run. After an
early-stage one every line is still masked, so nothing can end the wait: the
run ends with "guest halted" and status 0.

usage: hang_report.py EMULATOR KERNEL"""
import subprocess
import sys

emu, kernel = sys.argv[1], sys.argv[2]


def boot(selftest):
    cmd = [emu, "--kernel", kernel, "--hang-seconds", "0.2", "--serial", "file:/dev/null",
           "--append", "zavik.selftest=" + selftest]
    return subprocess.run(cmd, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)


r = boot("selftest_late_stage")
err = r.stderr.decode(errors="replace")
print(err)
ok = (r.returncode == 2 and "guest hang" in err and " pc " in err and "status " in err
      and "last executed" in err)
# Deterministic: a second run gives the same report.
if boot("selftest_late_stage").stderr != r.stderr:
    print("second run differs")
    ok = False
h = boot("extable_sorted")
herr = h.stderr.decode(errors="replace")
print(herr)
if h.returncode != 0 or "guest halted: wait with every interrupt masked at pc 0x" not in herr:
    print("an early-stage runner's end is not reported as a halt (exit %d)" % h.returncode)
    ok = False
sys.exit(0 if ok else 1)
