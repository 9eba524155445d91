#!/usr/bin/env python3
"""Boots the kernel whose start routine waits forever with interrupts off:
the emulator must exit with the hang status and dump registers and the last
executed addresses."""
import subprocess
import sys

emu, kernel = sys.argv[1], sys.argv[2]
r = subprocess.run([emu, "--kernel", kernel, "--hang-seconds", "2", "--serial", "file:/dev/null"],
                   capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
err = r.stderr.decode(errors="replace")
print(err)
ok = (r.returncode == 2 and "guest hang" in err and "(in wait" in err and " pc " in err
      and "status " in err and "last executed" in err)
# Deterministic: a second run gives the same report.
r2 = subprocess.run([emu, "--kernel", kernel, "--hang-seconds", "2", "--serial", "file:/dev/null"],
                    capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
if r2.stderr != r.stderr:
    print("second run differs")
    ok = False
sys.exit(0 if ok else 1)
