#!/usr/bin/env python3
"""Boot the test image with one benchmark self-test and print its figures.

usage: selftest_bench.py EMULATOR TEST_ELF TEST[,TEST...] AREA [EMULATOR_ARG...]

An EMULATOR_ARG pair "--append TEXT" adds TEXT to the self-test's command line.

The self-test must pass and print console lines "AREA bench: ..." (time stamps
removed); those lines are printed.
"""
import re
import subprocess
import sys

STAMP = r"^\[\s*\d+\.\d{6}\] "


def main():
    emu, kernel, test, area = sys.argv[1:5]
    extra = sys.argv[5:]
    append = "zavik.selftest=" + test
    # A further command line joins the self-test's.
    if "--append" in extra:
        i = extra.index("--append")
        append += " " + extra[i + 1]
        del extra[i:i + 2]
    # A further instruction limit replaces the default one.
    limit = [] if "--max-insns" in extra else ["--max-insns", "2000000000"]
    cmd = [emu, "--kernel", kernel, "--hang-seconds", "5"] + limit + ["--append", append] + extra
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    lines = [re.sub(STAMP, "", l) for l in out.stdout.decode("latin-1").splitlines()]
    figures = [l for l in lines if l.startswith(area + " bench: ")]
    if any(("selftest %s: ok" % t) not in lines for t in test.split(",")) or not figures:
        sys.stderr.write("FAIL: %s did not pass or printed no figure\n%s\n" % (test, "\n".join(lines)))
        return 1
    for l in figures:
        print(l)
    return 0


if __name__ == "__main__":
    sys.exit(main())
