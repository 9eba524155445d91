#!/usr/bin/env python3
"""Boot the test image with chosen self-tests and check what they report.

usage: selftest_boot.py EMULATOR TEST_ELF [--board B] [--append TEXT]
                        [--expect REGEX]... [--reject REGEX]... [--fail NAME]...
                        [--expect-emu REGEX]... [--emu-arg ARG]...
                        [--max-insns N] [--send-after REGEX TEXT]... TEST...

Every TEST must print "selftest TEST: ok"; every --fail NAME must print
"selftest NAME: FAILED: ..."; every --expect REGEX must match a console line
(time stamps removed) and no --reject REGEX may match one; every --expect-emu
REGEX must match a line the emulator printed on stderr. Each --send-after
REGEX TEXT types TEXT on the serial line once a console line matches REGEX.
The run ends at the runner's closing count line.
"""
import argparse
import re
import subprocess
import sys
import threading

STAMP = r"^\[\s*\d+\.\d{6}\] "


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("emu")
    ap.add_argument("kernel")
    ap.add_argument("tests", nargs="*")
    ap.add_argument("--board")
    ap.add_argument("--append", default="")
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--reject", action="append", default=[])
    ap.add_argument("--expect-emu", action="append", default=[])
    ap.add_argument("--fail", action="append", default=[])
    ap.add_argument("--max-insns", default="2000000000")
    ap.add_argument("--emu-arg", action="append", default=[])
    ap.add_argument("--send-after", nargs=2, action="append", default=[], metavar=("REGEX", "TEXT"))
    args = ap.parse_args()

    names = args.tests + args.fail
    append = ("zavik.selftest=" + ",".join(names) + " " + args.append).strip()
    cmd = [args.emu, "--kernel", args.kernel, "--hang-seconds", "5", "--max-insns", args.max_insns,
           "--append", append] + args.emu_arg
    if args.board:
        cmd += ["--board", args.board]
    sends = list(args.send_after)
    stdin = subprocess.PIPE if sends else None
    proc = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # Drain the emulator's stderr while the console is read: a chatty device
    # model would otherwise fill the pipe and stop the emulator.
    err_chunks = []
    drain = threading.Thread(target=lambda: err_chunks.extend(iter(lambda: proc.stderr.read(65536), b"")))
    drain.start()
    console = []
    closing = None
    try:
        for raw in proc.stdout:
            line = re.sub(STAMP, "", raw.decode("latin-1").rstrip("\r\n"))
            console.append(line)
            if sends and re.search(sends[0][0], line):
                # The text may carry escapes such as \r or \x03 for control characters.
                proc.stdin.write(sends.pop(0)[1].encode("latin-1").decode("unicode_escape").encode("latin-1"))
                proc.stdin.flush()
            m = re.match(r"^selftest: (\d+) passed, (\d+) failed$", line)
            if m:
                closing = (int(m.group(1)), int(m.group(2)))
                break
    finally:
        proc.kill()
        proc.wait(timeout=60)
        drain.join(timeout=60)
        err = b"".join(err_chunks)
    text = "\n".join(console)

    problems = []
    if closing is None:
        problems.append("the runner printed no closing count (emulator exit %s)" % proc.returncode)
    for t in args.tests:
        if ("selftest %s: ok" % t) not in console:
            problems.append("self-test %s did not pass" % t)
    for t in args.fail:
        if not any(l.startswith("selftest %s: FAILED: " % t) for l in console):
            problems.append("self-test %s did not fail" % t)
    if sends:
        problems.append("no console line matched %r, so %r was never typed" % tuple(sends[0]))
    for pattern in args.expect:
        if not any(re.search(pattern, l) for l in console):
            problems.append("no console line matches %r" % pattern)
    emu_lines = err.decode("latin-1").splitlines()
    for pattern in args.expect_emu:
        if not any(re.search(pattern, l) for l in emu_lines):
            problems.append("no emulator line matches %r" % pattern)
    for pattern in args.reject:
        problems += ["console line %r matches %r" % (l, pattern) for l in console if re.search(pattern, l)]
    if closing is not None and closing != (len(args.tests), len(args.fail)):
        problems.append("closing count %s, expected %d passed, %d failed"
                        % (closing, len(args.tests), len(args.fail)))
    if problems:
        sys.stderr.write("FAIL: %s\n--- console ---\n%s\n--- emulator ---\n%s\n"
                         % ("; ".join(problems), text, err.decode("latin-1")))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
