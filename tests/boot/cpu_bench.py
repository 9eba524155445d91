#!/usr/bin/env python3
"""Boots the test image with the processor benchmarks and prints their lines.

usage: cpu_bench.py EMULATOR TEST_ELF
"""
import re
import subprocess
import sys

STAMP = r"^\[\s*\d+\.\d{6}\] "


def main():
    emu, kernel = sys.argv[1:3]
    cmd = [emu, "--kernel", kernel, "--hang-seconds", "5", "--max-insns", "2000000000",
           "--append", "zavik.selftest=cpu_bench"]
    run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    lines = [re.sub(STAMP, "", l) for l in run.stdout.decode("latin-1").splitlines()]
    found = [l for l in lines if l.startswith("cpu bench: ")]
    if not found or "selftest cpu_bench: ok" not in lines:
        sys.stderr.write("cpu bench failed:\n%s\n" % "\n".join(lines))
        return 1
    for l in found:
        print(l)
    return 0


if __name__ == "__main__":
    sys.exit(main())
