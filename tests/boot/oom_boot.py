#!/usr/bin/env python3
"""Boots the test image into an out-of-memory condition with no killable
process (self-test oom_no_victim, on a 32 MiB board) and checks that the
system halts with the killer's message, having killed nobody.

usage: oom_boot.py EMULATOR TEST_ELF
"""
import re
import subprocess
import sys

STAMP = re.compile(r"^\[\s*\d+\.\d+\] ")


def main():
    emu, kernel = sys.argv[1:3]
    cmd = [emu, "--kernel", kernel, "--board", "generic-ar9331", "--hang-seconds", "5",
           "--max-insns", "400000000", "--append", "zavik.selftest=oom_no_victim panic=0"]
    # The run ends at the panic line: the halted board would only blink on.
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = []
    try:
        for raw in proc.stdout:
            line = STAMP.sub("", raw.decode("latin-1").rstrip("\r\n"))
            lines.append(line)
            if line.startswith("Kernel panic - not syncing: "):
                break
    finally:
        proc.kill()
        proc.wait(timeout=60)
    problems = []
    if not any(l == "Kernel panic - not syncing: Out of memory and no killable processes..." for l in lines):
        problems.append("no halt with the no-killable-process message")
    if not any(re.match(r"^swapper invoked oom-killer: gfp_mask=0x14000c0\(GFP_KERNEL\), ", l) for l in lines):
        problems.append("no header line")
    if any(l.startswith("Killed process") for l in lines):
        problems.append("a process was killed")
    if any(l.startswith("selftest oom_no_victim: ") for l in lines):
        problems.append("the self-test returned")
    if problems:
        sys.stderr.write("FAIL: %s\n--- console ---\n%s\n" % ("; ".join(problems), "\n".join(lines)))
        sys.exit(1)


if __name__ == "__main__":
    main()
