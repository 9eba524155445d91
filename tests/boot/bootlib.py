"""Shared by the boot tests.

Booting the shipped image: run() boots it in the emulator and keeps the
console up to the end of the kernel's start-up. Once start-up ends the init
program runs (the default shell, which waits for input), so a boot is cut
short after the kernel's last line before it, or after a panic; what the
tests judge is the kernel's own output.

Checks and skips: check() counts a failed check and the test goes on to its
others; finish() ends the test with its verdict. skip() ends a test that
cannot run here with a line saying why (require_root and require_tool say
what is missing). A skipped boot test exits 0, so ctest counts it passed; its
output says it was skipped.

Flash files: ubi_nand() writes a NAND file whose "ubi" partition holds
ubinize's image of the volumes an ini file describes.

Console waits: BoardConsole reads an emulator's console on a thread, so a
test can wait for a line while it drives host peers, or follow the lines as
they come, always with a bound."""
import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

STAMP = r"^\[\s*\d+\.\d{6}\] "
# The kernel's last line before it executes the init program, and a panic.
END_OF_STARTUP = r"^This architecture does not have kernel memory protection\.$"
STOP = re.compile(r"(^|\] )(This architecture does not have kernel memory protection\.|Kernel panic - not syncing: )")
PANIC = re.compile(r"(^|\] )Kernel panic - not syncing: ")
# The self-test runner's closing count.
SELFTESTS_DONE = re.compile(r"selftest: \d+ passed, \d+ failed$")
# Generous bound on a wait for the board or a host peer: a loaded machine and
# a sanitizer build make the emulator many times slower than real time.
PATIENCE = 120

# The running test's name, for its report lines.
NAME = os.path.splitext(os.path.basename(sys.argv[0]))[0]
# What the failed checks of this run said.
failures = []


def run(cmd, stop=STOP, timeout=120):
    """Runs the emulator until a console line matches stop (by default the
    end of start-up or a panic) or it exits; returns its console text and
    its error output."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    out = []
    try:
        for raw in proc.stdout:
            line = raw.decode("latin-1")
            out.append(line)
            if stop.search(line.rstrip("\r\n")):
                break
    finally:
        proc.kill()
        _, err = proc.communicate(timeout=timeout)
    return "".join(out).replace("\r\n", "\n"), err.decode("latin-1")


# ---- Checks and skips ----

def check(cond, what):
    """One check: when cond is false, "FAIL: what" is printed and counted,
    and the test goes on. Returns whether it held."""
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return bool(cond)


def finish():
    """Ends the test: "NAME: FAILED" and status 1 after any failed check,
    else "NAME: ok" and status 0."""
    print(f"{NAME}:", "FAILED" if failures else "ok", flush=True)
    sys.exit(1 if failures else 0)


def skip(why):
    """Ends a test that cannot run here, with a line saying why."""
    print(f"{NAME}: skip: {why}", flush=True)
    sys.exit(0)


def not_root(what):
    """Why what (a plural, such as "the namespace and tap device") cannot be
    made here, or None as root."""
    return None if os.geteuid() == 0 else f"{what} need root"


def missing_tool(*tools):
    """Why the first of tools that is not installed cannot be run, or None."""
    gone = next((t for t in tools if shutil.which(t) is None), None)
    return None if gone is None else f"{gone} is not installed"


def require_root(what="the namespace and tap device"):
    """Skips the test unless it runs as root."""
    why = not_root(what)
    if why:
        skip(why)


def require_tool(*tools):
    """Skips the test unless every one of tools is installed."""
    why = missing_tool(*tools)
    if why:
        skip(why)


def start_wire(wire, sock, *args):
    """Starts a zavik-wire on the socket path and returns its process once the
    socket is there (20 s at most), so the boards plugged into it find it."""
    w = subprocess.Popen([wire, "--socket", sock, *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(1000):
        if os.path.exists(sock):
            break
        time.sleep(0.02)
    return w


def scratch():
    """A temporary directory removed when the test ends, however it ends."""
    path = tempfile.mkdtemp(prefix="zv-boot-")
    atexit.register(shutil.rmtree, path, ignore_errors=True)
    return path


# ---- Flash files ----

UBI_OFFSET = 0x400000  # the "ubi" partition of the NAND boards


def ubi_nand(ubinize, tool, ini, out, chip=None):
    """Writes the NAND file `out` (of the chip model `chip`, else the
    default one) whose "ubi" partition holds ubinize's image of the volumes
    that `ini` describes, in the NAND boards' UBI geometry: 2048-byte pages
    and sub-pages, 128 KiB blocks. The image is left beside `ini`."""
    img = os.path.splitext(ini)[0] + ".ubi"
    subprocess.run([ubinize, "-o", img, "-m", "2048", "-p", "128KiB", "-s", "2048", ini], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([sys.executable, tool, "nand"] + (["--chip", chip] if chip else []) +
                   [out, "--image", "%#x:%s" % (UBI_OFFSET, img)], check=True)


# ---- Console waits ----

STAMPED = re.compile(STAMP)
# A kernel message's stamp anywhere in a line.
SPLICED = re.compile(r"\[\s*\d+\.\d{6}\] ")


class LineMender:
    """Puts back together a user program's line that a kernel message broke
    into. The kernel writes its messages to the console straight away, while
    a program's output drains from the terminal's buffer, so a message can
    land in the middle of a program's line: "prog: rea[    5.123456] msg"
    then "dy 0". feed() takes each raw line (without its line end) and returns
    the lines it completes: the kernel message as a line of its own, and the
    program's line whole once its rest has come, after any further kernel
    lines that came between."""

    def __init__(self):
        self.head = ""

    def feed(self, raw):
        if STAMPED.match(raw):
            return [raw]
        if self.head:
            raw, self.head = self.head + raw, ""
        m = SPLICED.search(raw)
        if m is None:
            return [raw]
        # A stamp after the start: what comes before it is a program's line
        # cut short, held until its rest comes. A message between the
        # line's "\r" and its "\n" leaves an empty rest.
        self.head = raw[:m.start()].rstrip("\r")
        return [raw[m.start():]]

    def flush(self):
        """The program's line cut short when the console ended, if any."""
        rest, self.head = self.head, ""
        return [rest] if rest else []


class BoardConsole:
    """The console of an emulator process (its stdout a binary pipe), read on
    a thread: .lines holds each line as it comes, without its time stamp
    unless stamps is true, a program's line broken by a kernel message put
    back together (LineMender). A `with` block stops the emulator at its end."""

    def __init__(self, proc, stamps=False):
        self.proc = proc
        self.stamps = stamps
        self.lines = []
        self.ended = False
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        mender = LineMender()
        for raw in self.proc.stdout:
            self._add(mender.feed(raw.decode("latin-1").rstrip("\r\n")))
        self._add(mender.flush())
        with self._cond:
            self.ended = True
            self._cond.notify_all()

    def _add(self, lines):
        if not self.stamps:
            lines = [STAMPED.sub("", l) for l in lines]
        with self._cond:
            self.lines.extend(lines)
            self._cond.notify_all()

    def wait(self, text, timeout=PATIENCE, since=0):
        """The first line (of all seen so far from line number since on, or
        still to come) that holds text; None if none has come within timeout
        seconds or by the end of the console."""
        end = time.monotonic() + timeout
        seen = since
        with self._cond:
            while True:
                hit = next((l for l in self.lines[seen:] if text in l), None)
                seen = len(self.lines)
                if hit is not None or self.ended:
                    return hit
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def follow(self, until=None, seconds=PATIENCE):
        """Yields the lines from the first on as they come, until one matches
        until (a compiled pattern; that line is yielded too), the console
        ends, or seconds (if not None) pass."""
        end = None if seconds is None else time.monotonic() + seconds
        n = 0
        while True:
            with self._cond:
                while n >= len(self.lines) and not self.ended:
                    left = None if end is None else end - time.monotonic()
                    if left is not None and left <= 0:
                        return
                    self._cond.wait(left)
                if n >= len(self.lines):
                    return
                line = self.lines[n]
            n += 1
            yield line
            if (until is not None and until.search(line)) or (end is not None and time.monotonic() >= end):
                return

    def tell(self, text):
        """Writes one line to the console's input (stdin a binary pipe)."""
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()

    def stop(self, timeout=60):
        """Stops the emulator; .lines then holds all its console."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=timeout)
        self._reader.join(timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
