#!/usr/bin/env python3
"""Boot the test image running one user test program and print its figures.

usage: usr_bench.py EMULATOR TEST_ELF TEST AREA [EMULATOR_OPTION]...

The runner runs only TEST, which must pass and print lines "AREA bench: ...";
those lines are printed. Kernel messages that the console put in the middle
of a line of the program's output are taken out first.
"""
import re
import subprocess
import sys

STAMP = r"\[\s*\d+\.\d{6}\] "


def main():
    emu, kernel, test, area = sys.argv[1:5]
    cmd = [emu, "--kernel", kernel, "--hang-seconds", "5", "--max-insns", "4000000000", "--append", test]
    cmd += sys.argv[5:]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    text = ""
    try:
        for raw in proc.stdout:
            text += raw.decode("latin-1").replace("\r", "")
            if re.search(r"^tests: \d+ passed, \d+ failed$", text, re.M):
                break
    finally:
        proc.kill()
        proc.communicate(timeout=60)
    text = re.sub(r"(?<=[^\n])" + STAMP + r"[^\n]*\n", "", text)
    lines = [re.sub("^" + STAMP, "", l) for l in text.split("\n")]
    figures = [l for l in lines if l.startswith(area + " bench: ")]
    if ("test %s: ok" % test) not in lines or not figures:
        sys.stderr.write("FAIL: %s did not pass or printed no figure\n%s\n" % (test, "\n".join(lines)))
        return 1
    for l in figures:
        print(l)
    return 0


if __name__ == "__main__":
    sys.exit(main())
