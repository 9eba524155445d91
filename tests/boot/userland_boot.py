#!/usr/bin/env python3
"""Boot tests of the default image's real user space: busybox's shell on the
console, started by /init.

usage: userland_boot.py shell EMULATOR KERNEL_ELF
       userland_boot.py session EMULATOR KERNEL_ELF
       userland_boot.py identity EMULATOR KERNEL_ELF INITRD
       userland_boot.py bench EMULATOR KERNEL_ELF

shell: the shell's prompt shows; typed lines run shell built-ins that look
at the mounted /sys and /dev/pts and the tool links under /bin, and compute.
session: a driven session at the prompt: job control (a background job,
jobs, fg, ^Z, bg, ^C), ps, a pipeline and the kernel log through dmesg.
identity: with INITRD (a process that drops root) laid over the image, ps
as root while that process runs as uid 1000, and the system's name through
/proc/sys/kernel and sysctl against uname and hostname, a name one
character too long refused.
bench: the instructions from power-on to the prompt (the emulator stops at
the prompt's text), printed as the "userland bench" line of make bench.
"""
import os
import re
import select
import subprocess
import sys
import time

PROMPT = "/ # "
BUDGET_M = 150
# A kernel message, which may land inside a line the shell is writing.
KMSG = re.compile(r"\[\s*\d+\.\d{6}\] [^\n]*\n")


def fail(what, out, err=""):
    sys.stderr.write("FAIL: %s\n--- console ---\n%s\n--- emulator ---\n%s\n" % (what, out, err))
    sys.exit(1)


class Console:
    """The emulator with its console on pipes; reads what it has written."""

    def __init__(self, cmd):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = ""

    def text(self):
        """What the shell wrote so far, kernel messages taken out."""
        return KMSG.sub("", self.out)

    def wait_for(self, pattern, timeout=180):
        """Reads until pattern (a regular expression) matches the text; the
        default time is generous for loaded machines and sanitizer builds."""
        end = time.time() + timeout
        while True:
            m = re.search(pattern, self.text())
            if m:
                return m
            left = end - time.time()
            if left <= 0 or self.proc.poll() is not None:
                return None
            r, _, _ = select.select([self.proc.stdout], [], [], left)
            if r:
                data = os.read(self.proc.stdout.fileno(), 4096)
                if not data:
                    return None
                # Every carriage return goes: a kernel message can land
                # between the "\r" and "\n" the terminal writes for a newline.
                self.out += data.decode("latin-1").replace("\r", "")

    def type(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def close(self):
        self.proc.kill()
        _, err = self.proc.communicate(timeout=60)
        return err.decode("latin-1")


def drive(c, steps):
    """At the prompt, types each step's text and waits until what it must
    show follows; fails with the step's description."""
    try:
        if not c.wait_for(re.escape(PROMPT)):
            fail("no shell prompt %r" % PROMPT, c.out, c.close())
        for typed, shows, what in steps:
            start = len(c.text())
            c.type(typed)
            # Generous: in real time a loaded machine (or a sanitizer build)
            # slows a pipeline's sort.
            if not c.wait_for(r"(?s)^.{%d}.*%s" % (start, shows), timeout=300):
                fail(what, c.out, c.close())
    finally:
        if c.proc.poll() is None:
            c.close()
    return 0


def shell(emu, kernel):
    c = Console([emu, "--kernel", kernel, "--hang-seconds", "0", "--max-insns", "20000000000"])
    try:
        if not c.wait_for(re.escape(PROMPT)):
            fail("no shell prompt %r" % PROMPT, c.out, c.close())
        start = len(c.text())
        # Built-ins only: the glob lists what is mounted and linked.
        c.type("echo /sys/*; echo /dev/pts/*; echo /bin/*; echo sum $((6*7)); cd /proc; pwd\r")
        if not c.wait_for(r"\n/proc\n"):
            fail("the typed line did not run to its end", c.out, c.close())
        lines = c.text()[start:].split("\n")
        expect = [
            ("sysfs on /sys", lambda l: "/sys/class" in l.split() and "/sys/devices" in l.split()),
            ("devpts on /dev/pts", lambda l: l.strip() == "/dev/pts/ptmx"),
            ("the tool links under /bin", lambda l: all(x in l.split() for x in ("/bin/sh", "/bin/ls", "/bin/cat"))),
            ("arithmetic", lambda l: l.strip() == "sum 42"),
        ]
        for what, ok in expect:
            if not any(ok(l) for l in lines):
                fail(what, c.out, c.close())
    finally:
        if c.proc.poll() is None:
            c.close()
    return 0


def session(emu, kernel):
    # Real time, so that the sleep lasts while the session drives it.
    c = Console([emu, "--kernel", kernel, "--realtime", "--hang-seconds", "0", "--max-insns", "40000000000"])
    # (what is typed, what must then show, what it checks); ^Z and ^C come
    # through the terminal's line discipline as the job-control signals.
    steps = [
        ("sleep 100 &\r", r"\n/ # $", "a background job"),
        ("jobs\r", r"\[1\]\+ +Running +sleep 100", "jobs lists it running"),
        ("ps\r", r"\n +1 root +\d+ S +/init\n(?:.*\n)* +\d+ root +\d+ S +sleep 100\n", "ps lists the processes"),
        ("fg\r", r"\nsleep 100\n", "fg brings it to the foreground"),
        ("\x1a", r"\[1\]\+ +Stopped +sleep 100", "^Z stops it"),
        ("bg\r", r"\[1\] sleep 100\n", "bg resumes it in the background"),
        ("jobs\r", r"\[1\]\+ +Running +sleep 100\n.*/ # $", "it still runs after the stop"),
        ("fg\r", r"\nsleep 100\n", "fg again"),
        ("\x03", r"\n/ # $", "^C ends it"),
        ("echo status $?\r", r"\nstatus 130\n", "killed by SIGINT"),
        ("seq 1 100000 | sort -n | tail -1\r", r"\n100000\n/ # $", "a pipeline"),
        # The log's own lines would read as kernel messages: mark them apart.
        ("dmesg | head -3 | sed 's/^\\[/</'\r", r"\n<\s*0\.000000\] Zavik version ", "the boot log through dmesg"),
    ]
    return drive(c, steps)


def identity(emu, kernel, initrd):
    # The image laid over the default one holds the process that drops root.
    c = Console([emu, "--kernel", kernel, "--initrd", initrd, "--hang-seconds", "0", "--max-insns", "20000000000"])
    name64 = "n" * 64
    steps = [
        # A service that dropped root and runs on: ps as root reads its /proc
        # files although its space is no longer dumpable.
        ("/tests/setid_inspect hold &\r", r"\n/ # $", "a background job that drops root"),
        ("ps\r", r"\n +\d+ 1000 +\d+ S +/tests/setid_inspect hold\n", "ps lists the job that dropped root"),
        ("cat /proc/$!/syscall > /dev/null && echo syscall read\r", r"\nsyscall read\n", "root reads its syscall file"),
        ("kill $!; wait\r", r"\n/ # $", "the job ends"),
        # The name record through /proc/sys, both ways.
        ("sysctl kernel.hostname kernel.ostype\r", r"\nkernel\.hostname = \(none\)\nkernel\.ostype = Zavik\n",
         "sysctl reads the host name and system type"),
        ("[ \"$(cat /proc/sys/kernel/osrelease) $(cat /proc/sys/kernel/version)\" = \"$(uname -r) $(uname -v)\" ]"
         " && echo same release\r", r"\nsame release\n", "release and version as uname shows them"),
        ("echo board-a > /proc/sys/kernel/hostname; uname -n\r", r"\nboard-a\n", "a written host name in uname"),
        ("sysctl -w kernel.domainname=lan; cat /proc/sys/kernel/domainname\r",
         r"\nkernel\.domainname = lan\nlan\n", "the domain name through sysctl"),
        ("hostname board-b; cat /proc/sys/kernel/hostname\r", r"\nboard-b\n", "sethostname seen in /proc/sys"),
        ("echo %s > /proc/sys/kernel/hostname; uname -n\r" % name64, r"\n%s\n" % name64,
         "a 64-character name is taken"),
        ("echo %sx > /proc/sys/kernel/hostname; echo status $?; uname -n\r" % name64,
         r"\nstatus 1\n%s\n" % name64, "a 65-character name is refused and the old one stays"),
        ("echo x > /proc/sys/kernel/ostype; cat /proc/sys/kernel/ostype\r", r"\nZavik\n", "ostype is read-only"),
    ]
    return drive(c, steps)


def bench(emu, kernel):
    out = subprocess.run([emu, "--kernel", kernel, "--hang-seconds", "5", "--max-insns", "2000000000", "--stats",
                          "--stop-at-output", PROMPT], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=300)
    err = out.stderr.decode("latin-1")
    m = re.search(r"instructions retired: (\d+)", err)
    if out.returncode != 0 or "stopped at the console output" not in err or not m:
        fail("no prompt (exit %d)" % out.returncode, out.stdout.decode("latin-1"), err)
    n = int(m.group(1))
    print("userland bench: boot to the ash prompt %d M instructions (budget %d)" % (round(n / 1e6), BUDGET_M))
    return 0


def main():
    mode, emu, kernel = sys.argv[1:4]
    return {"shell": shell, "session": session, "identity": identity, "bench": bench}[mode](emu, kernel, *sys.argv[4:])


if __name__ == "__main__":
    sys.exit(main())
