#!/usr/bin/env python3
"""Boot the test image without self-tests: its /init runs every user test
program in its own child and reports on the console.

usage: usr_boot.py EMULATOR TEST_ELF [--board B] [--append TEXT]
                   [--emu-option OPT]... [--expect REGEX]... [--reject-emu REGEX]...
                   [--print PREFIX] TEST...

Every TEST must report "test TEST: ok", no test may fail, and the runner's
closing line "tests: N passed, M failed" must count exactly the TESTs. Each
--expect must match a console line and no --reject-emu a line the emulator
printed on stderr; --emu-option is passed to the emulator.
With --print, the console lines that start with PREFIX are printed when
everything passed (benchmark figures).
"""
import argparse
import re
import subprocess
import sys
import tempfile

STAMP = r"^\[\s*\d+\.\d{6}\] "


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("emu")
    ap.add_argument("kernel")
    ap.add_argument("tests", nargs="+")
    ap.add_argument("--board")
    ap.add_argument("--append", default="")
    ap.add_argument("--max-insns", default="4000000000")
    ap.add_argument("--emu-option", action="append", default=[])
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--reject-emu", action="append", default=[])
    ap.add_argument("--print", dest="print_prefix")
    args = ap.parse_args()

    cmd = [args.emu, "--kernel", args.kernel, "--hang-seconds", "5", "--max-insns", args.max_insns]
    if args.append:
        cmd += ["--append", args.append]
    if args.board:
        cmd += ["--board", args.board]
    cmd += args.emu_option
    # The emulator's own messages go to a file: a board that prints much
    # there would otherwise fill the pipe and stop the emulator.
    errfile = tempfile.TemporaryFile()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=errfile)
    console = []
    closing = None
    text = ""
    try:
        for raw in proc.stdout:
            # A kernel message (the power-off line, say) may land inside a
            # line the terminal is still sending: it is taken out, and the
            # two halves of the line join again.
            text += raw.decode("latin-1").replace("\r", "")
            joined = re.sub(r"(?<=[^\n])" + STAMP.lstrip("^") + r"[^\n]*\n", "", text)
            console = [re.sub(STAMP, "", l) for l in joined.split("\n")]
            m = re.search(r"^tests: (\d+) passed, (\d+) failed$", "\n".join(console), re.M)
            if m:
                closing = (int(m.group(1)), int(m.group(2)))
                break
    finally:
        proc.kill()
        proc.communicate(timeout=60)
        errfile.seek(0)
        err_all = errfile.read()
        err = err_all[-65536:]

    problems = []
    if closing is None:
        problems.append("the runner printed no closing count (emulator exit %s)" % proc.returncode)
    # A kernel message may also end a line early: a report only has to
    # start the line.
    for t in args.tests:
        if not any(l.startswith("test %s: ok" % t) for l in console):
            problems.append("test %s did not pass" % t)
    problems += ["%r" % l for l in console if re.match(r"^test \S+: FAILED", l)]
    problems += ["no line matches %r" % e for e in args.expect if not any(re.search(e, l) for l in console)]
    emu_lines = err_all.decode("latin-1").splitlines()
    problems += ["emulator line %r matches %r" % (l, r) for r in args.reject_emu for l in emu_lines if re.search(r, l)]
    if closing is not None and closing != (len(args.tests), 0):
        problems.append("closing count %s, expected %d passed, 0 failed" % (closing, len(args.tests)))
    if problems:
        sys.stderr.write("FAIL: %s\n--- console ---\n%s\n--- emulator ---\n%s\n"
                         % ("; ".join(problems), "\n".join(console), err.decode("latin-1")))
        return 1
    if args.print_prefix:
        for l in console:
            if l.startswith(args.print_prefix):
                print(l)
    return 0


if __name__ == "__main__":
    sys.exit(main())
