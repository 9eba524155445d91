#!/usr/bin/env python3
"""busybox's own test suite on the board: boots the default image with the
suite's image laid over it (its /bb/run-suite as the first program), reads
the suite's result lines from the console and compares the failures with the
list of those known to fail for reasons outside the kernel.

usage: userland_suite.py EMULATOR KERNEL_ELF SUITE_INITRD KNOWN_FAILURES [--applets A,B | --skip A,B]

KNOWN_FAILURES holds one "NAME: reason" line per test (the test's name as
its "FAIL:" line gives it) under a "[APPLET]" line naming the applet whose
tests hold it; "#" starts a comment. The run passes when the suite ran to
its end, every failure is listed and every listed test of the applets run
failed. --applets runs the tests of those applets only, --skip those of
every other applet, so that parts of the suite can run side by side.
Prints the counts, and for the whole suite the "userland bench" line of its
instructions.
"""
import re
import subprocess
import sys

STAMP = re.compile(r"^\[\s*\d+\.\d{6}\] ")
RESULT = re.compile(r"^(PASS|FAIL|SKIPPED|UNTESTED): (.*)$")


def known_failures(path):
    """Test name -> the applet whose tests hold it."""
    known, applet = {}, None
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            m = re.fullmatch(r"\[(\S+)\]", line)
            if m:
                applet = m.group(1)
                continue
            name, _, reason = line.partition(": ")
            if not reason or not applet:
                sys.exit("%s: %r gives no reason or follows no [APPLET] line" % (path, line))
            known[name] = applet
    return known


def main():
    emu, kernel, initrd, listed = sys.argv[1:5]
    part = sys.argv[5:7]
    if part and (len(part) != 2 or part[0] not in ("--applets", "--skip")):
        sys.exit(__doc__)
    known = known_failures(listed)
    append = "rdinit=/bb/run-suite"
    if part:
        append += " suite_%s=%s" % (part[0][2:], part[1])
    cmd = [emu, "--kernel", kernel, "--initrd", initrd, "--append", append,
           "--hang-seconds", "30", "--max-insns", "400000000000", "--stats",
           "--stop-at-output", "userland-suite: runtest ended"]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    console = [STAMP.sub("", l) for l in proc.stdout.decode("latin-1").replace("\r\n", "\n").split("\n")]
    err = proc.stderr.decode("latin-1")
    results = {"PASS": [], "FAIL": [], "SKIPPED": [], "UNTESTED": []}
    for l in console:
        m = RESULT.match(l)
        if m:
            results[m.group(1)].append(m.group(2))
    ended = any(l.startswith("userland-suite: runtest ended") for l in console)
    ran = None  # the applets of a part, or None for the whole suite
    for l in console:
        if l.startswith("userland-suite: applets"):
            ran = set(l.split()[2:])
    failed = results["FAIL"]
    unlisted = [n for n in failed if n not in known]
    stale = [n for n, a in known.items() if n not in failed and (ran is None or a in ran)]
    print("userland-suite: %d passed, %d failed (%d of them listed), %d skipped, %d untested" %
          (len(results["PASS"]), len(failed), len(failed) - len(unlisted), len(results["SKIPPED"]),
           len(results["UNTESTED"])))
    m = re.search(r"instructions retired: (\d+)", err)
    if m and not part:
        print("userland bench: the busybox test suite %d M instructions (report)" % round(int(m.group(1)) / 1e6))
    problems = []
    if part and not ran:
        problems.append("the part ran no applet")
    if not ended:
        problems.append("the suite did not run to its end (emulator exit %d)" % proc.returncode)
    problems += ["FAIL: %s (not listed)" % n for n in unlisted]
    if ended:
        problems += ["%s is listed but did not fail" % n for n in stale]
    if problems:
        tail = "\n".join(console[-60:])
        sys.stderr.write("%s\n--- console (last lines) ---\n%s\n--- emulator ---\n%s\n" %
                         ("\n".join(problems), tail, err[-4000:]))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
