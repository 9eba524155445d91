#!/usr/bin/env python3
"""Boot tests of the kernel log and consoles: boot the image in the emulator
and check the console: every message once, the console level options
("quiet", "loglevel=") and the time stamps ("printk.time").

usage: printk_boot.py CASE EMULATOR KERNEL_ELF
"""
import re
import subprocess
import sys

import bootlib

STAMP = re.compile(r"^\[\s*\d+\.\d{6}\] ")


def boot(emu, kernel, append=None, stop=bootlib.STOP):
    cmd = [emu, "--kernel", kernel, "--hang-seconds", "1", "--max-insns", "400000000"]
    if append is not None:
        cmd += ["--append", append]
    out, err = bootlib.run(cmd, stop)
    return [l for l in out.split("\n") if l], out, err


# The kernel's last line before the init program, whose own output follows.
END_OF_STARTUP = re.compile(bootlib.END_OF_STARTUP)


def before_init(lines):
    """The lines up to the end of start-up: all of them the kernel's."""
    for i, l in enumerate(lines):
        if END_OF_STARTUP.match(text(l)):
            return lines[:i + 1]
    return lines


def fail(what, out, err):
    sys.stderr.write("FAIL: %s\n--- console ---\n%s\n--- emulator ---\n%s\n" % (what, out, err))
    sys.exit(1)


def text(line):
    return STAMP.sub("", line)


def count(lines, pattern):
    return sum(1 for l in lines if re.search(pattern, text(l)))


def main():
    case, emu, elf = sys.argv[1:4]
    if case == "once":
        # The boot loader's command line names console=ttyS0,115200; the boot
        # console shows each message exactly once, every line stamped.
        lines, out, err = boot(emu, elf)
        lines = before_init(lines)
        if count(lines, r"^Kernel command line: console=ttyS0,115200 ") != 1:
            fail("command line not shown exactly once", out, err)
        for pattern in (r"^Zavik version ", r"^bootconsole \[early0\] enabled$", r"^SoC: "):
            if count(lines, pattern) != 1:
                fail("%r not shown exactly once" % pattern, out, err)
        seen = [text(l) for l in lines]
        # While the serial console takes over, the boot console still writes
        # to the same UART: the two hand-over lines show on both, once each.
        handover = {"console [ttyS0] enabled", "bootconsole [early0] disabled"}
        dups = sorted({l for l in seen if seen.count(l) > (2 if l in handover else 1)})
        if dups:
            fail("lines shown more than once: %r" % dups, out, err)
        if not all(STAMP.match(l) for l in lines):
            fail("a line without a time stamp", out, err)
    elif case in ("quiet", "loglevel"):
        # Warnings (level 4) of the start-up option pass are filtered at
        # console level 4; emergencies still show.
        # A malformed "ieee754=" stands for every warning of the option pass.
        # A directory as the requested init program ends start-up in a
        # panic, which stands for every emergency message.
        unsupported = r"^Malformed early option 'ieee754'$"
        unbuilt = "ieee754=bogus rdinit=/proc init=/proc"
        stopped = r"^Kernel panic - not syncing: Requested init /proc failed"
        lines, out, err = boot(emu, elf, append=unbuilt, stop=bootlib.PANIC)
        if count(lines, unsupported) != 1 or count(lines, stopped) != 1:
            fail("warning and emergency missing at the default level", out, err)
        quiet = "quiet" if case == "quiet" else "loglevel=4"
        lines, out, err = boot(emu, elf, append=quiet + " " + unbuilt, stop=bootlib.PANIC)
        if count(lines, unsupported) != 0:
            fail("%s let a warning through" % quiet, out, err)
        if count(lines, stopped) != 1:
            fail("%s hid an emergency message" % quiet, out, err)
        if case == "loglevel":
            lines, out, err = boot(emu, elf, append="loglevel=5 " + unbuilt, stop=bootlib.PANIC)
            if count(lines, unsupported) != 1:
                fail("loglevel=5 hid a warning", out, err)
    elif case == "time":
        # printk.time=0 drops the stamps of what is printed after the option
        # pass; printk.time=1 keeps them everywhere.
        lines, out, err = boot(emu, elf, append="printk.time=0")
        after = [l for l in lines if re.search(r"is not supported by this build|^This architecture does not have kernel memory protection", l)]
        if not after or any(STAMP.match(l) for l in after):
            fail("printk.time=0 still stamps later lines", out, err)
        if not STAMP.match(lines[0]):
            fail("the banner, printed before the option, lost its stamp", out, err)
        lines, out, err = boot(emu, elf, append="printk.time=1")
        if not all(STAMP.match(l) for l in before_init(lines)):
            fail("printk.time=1: a line without a time stamp", out, err)
    else:
        sys.exit("unknown case %s" % case)


if __name__ == "__main__":
    main()
