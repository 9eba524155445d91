"""Runs one boot test and fails it when a board's console showed a kernel fault
the test does not provoke on purpose.

    fault_check.py TEST_NAME -- COMMAND [ARG...]

The emulator copies each console it drives into the directory named by
ZAVIK_CONSOLE_COPY_DIR (one file per run), so every board a test boots is read
here, whatever the test itself did with the output. A fault line is a
report's first line ("WARNING:", "Oops", "BUG:", "Kernel bug detected",
"Kernel panic") or a "Call Trace" line; a call trace belongs to the report
above it on the same console or, as a stack dump of its own, to the message
above the dump. expected_faults.py lists, per test, the reports it provokes
and why; any other report fails the test, and a test that failed on its own
keeps its own exit status."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import expected_faults  # noqa: E402

STAMP = r"(?:<\d>)?(?:\[\s*\d+\.\d+\] )?"
HEADER = re.compile(r"(WARNING:|Oops|BUG:|Kernel bug detected|Kernel panic)")
TRACE = re.compile(r"Call Trace|---\[ end Kernel panic")
STRIP = re.compile("^" + STAMP)
# Lines shown after a fault line that is not allowed, for the report.
CONTEXT = 12
# A call trace further below its report's first line than this stands alone
# (a report's registers and stack words fit in far fewer).
REPORT_LINES = 60
# A stack dump of its own starts with the CPU line, after its message
# (within this many lines).
DUMP_START = re.compile(r"^CPU: \d+ PID: ")
FRAME = re.compile(r"^\[<[0-9a-f]+>\] ")
CAUSE_LINES = 4


def fault_lines(text):
    """(line number, line, is_header) for each fault line of one console."""
    for n, raw in enumerate(text.splitlines()):
        line = STRIP.sub("", raw.rstrip("\r"))
        if TRACE.search(line):
            yield n, line, False
        elif HEADER.search(line):
            yield n, line, True


def cause(lines, n):
    """Where the lines just above the stack dump whose call trace is line n
    start: above its "CPU: ... PID:" line if there is one, else above the
    trace. They end at that line."""
    top = n
    for m in range(n - 1, max(-1, n - REPORT_LINES), -1):
        if DUMP_START.match(lines[m]):
            top = m
            break
    return max(0, top - CAUSE_LINES), top


def unexpected(text, allowed):
    """For each of one console's fault lines that allowed (a list of
    compiled patterns) does not cover: the first line to show and its own
    number. A call trace under a report's first line takes that line's
    verdict; one with no such line above it (a stack dump after a message of
    its own, such as the out-of-memory report) is allowed when a pattern
    matches one of the lines just above it."""
    bad = []
    lines = [STRIP.sub("", raw.rstrip("\r")) for raw in text.splitlines()]
    header = None  # the last report's first line: its number and verdict
    trace = None  # the last call trace's verdict
    for n, line, is_header in fault_lines(text):
        ok = any(p.search(line) for p in allowed)
        first = n
        if is_header:
            header = (n, ok)
        elif header is not None and n - header[0] <= REPORT_LINES:
            ok = ok or header[1]
        else:
            first, top = cause(lines, n)
            ok = ok or any(p.search(l) for p in allowed for l in lines[first:top])
            # A second dump straight after a call trace (one error that
            # dumps twice) goes with that trace's message.
            if top > 0 and FRAME.match(lines[top - 1]) and trace is not None:
                ok = ok or trace
        if not is_header:
            trace = ok
        if not ok:
            bad.append((first, n))
    return bad


def judge(name, directory):
    """Prints every fault the test's consoles show that its entry does not
    allow; returns how many there were."""
    allowed = [re.compile(p) for p in expected_faults.allowed(name)]
    found = 0
    for f in sorted(os.listdir(directory)):
        with open(os.path.join(directory, f), encoding="latin-1") as fh:
            text = fh.read()
        bad = unexpected(text, allowed)
        if not bad:
            continue
        lines = text.splitlines()
        sys.stdout.write("FAIL: kernel fault on a console (%s) that %s does not provoke on purpose "
                         "(tests/boot/expected_faults.py):\n" % (f, name))
        shown = -1
        for first, n in bad:
            for m in range(max(first, shown + 1), min(n + CONTEXT, len(lines))):
                sys.stdout.write("  | %s\n" % lines[m].rstrip("\r"))
                shown = m
        found += len(bad)
    return found


def main(argv):
    if len(argv) < 3 or argv[1] != "--":
        sys.stderr.write("usage: fault_check.py TEST_NAME -- COMMAND [ARG...]\n")
        return 2
    name, cmd = argv[0], argv[2:]
    directory = tempfile.mkdtemp(prefix="zavik-console-")
    env = dict(os.environ, ZAVIK_CONSOLE_COPY_DIR=directory)
    try:
        sys.stdout.flush()
        proc = subprocess.Popen(cmd, env=env)
        # A time-out or an interrupt stops the test, which stops its boards.
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, lambda s, _f: proc.send_signal(s))
        rc = proc.wait()
        faults = judge(name, directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    if rc != 0:
        sys.stdout.flush()
        return rc if rc > 0 else 128 - rc
    if faults:
        sys.stdout.write("FAIL: the test's own checks passed; %d kernel fault line(s) fail it\n" % faults)
    sys.stdout.flush()
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
