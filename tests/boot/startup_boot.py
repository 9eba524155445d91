#!/usr/bin/env python3
"""Boot tests of the start-up road: boot the kernel image in the emulator and
check what the early console shows.

usage: startup_boot.py CASE EMULATOR KERNEL_ELF KERNEL_BIN CMDLINE_TOOL
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import bootlib

# The console lines carry a time stamp: "[    0.000000] text".
STAMP = bootlib.STAMP
END_OF_STARTUP = bootlib.END_OF_STARTUP

# The generic board of each family and the system type the kernel names.
FAMILIES = [
    ("generic-ar7161", "Atheros AR7161 rev 2"),
    ("generic-ar7241", "Atheros AR7241 rev 1"),
    ("generic-ar9132", "Atheros AR9132 rev 2"),
    ("generic-ar9331", "Atheros AR9331 rev 1"),
    ("generic-ar9344", "Atheros AR9344 rev 4"),
    ("generic-qca9533", "Qualcomm Atheros QCA9533 ver 2 rev 0"),
    ("generic-qca9558", "Qualcomm Atheros QCA9558 ver 1 rev 0"),
    ("generic-tp9343", "Qualcomm Atheros TP9343 rev 0"),
    ("generic-qca9563", "Qualcomm Atheros QCA956X ver 1 rev 0"),
]


def emulator_clocks(emu):
    """The rates the emulator's clock model gives each board, as the kernel's
    "Clocks:" line writes them: the kernel's clock code is checked against
    the emulator's model, not against a table of its own."""
    run = subprocess.run([emu, "--list-boards"], stdout=subprocess.PIPE, check=True, timeout=30)
    rates = {}
    name = None
    for l in run.stdout.decode().split("\n"):
        if l and not l[0].isspace():
            name = l.split()[0]
            continue
        m = re.search(r"CPU (\S+) MHz, DDR (\S+) MHz, AHB (\S+) MHz, Ref (\S+) MHz$", l)
        if name and m:
            def khz(v):
                whole, _, frac = v.partition(".")
                return "%s.%sMHz" % (whole, (frac + "000")[:3])
            rates[name] = "CPU:%s, DDR:%s, AHB:%s, Ref:%s" % tuple(khz(v) for v in m.groups())
    return rates


def boot(emu, kernel, append=None, board=None, extra=()):
    cmd = [emu, "--kernel", kernel, "--hang-seconds", "1", "--max-insns", "400000000"]
    if board:
        cmd += ["--board", board]
    if append is not None:
        cmd += ["--append", append]
    cmd += list(extra)
    return bootlib.run(cmd)


def lines(out):
    return [re.sub(STAMP, "", l) for l in out.split("\n")]


def expect(out, err, pattern, what):
    if not any(re.search(pattern, l) for l in lines(out)):
        sys.stderr.write("FAIL: %s: no console line matches %r\n--- console ---\n%s\n--- emulator ---\n%s\n"
                         % (what, pattern, out, err))
        sys.exit(1)


def cmdline_of(out):
    for l in lines(out):
        if l.startswith("Kernel command line: "):
            return l[len("Kernel command line: "):]
    return None


def with_area(binary, tool, text, workdir):
    image = os.path.join(workdir, "zavik-area.bin")
    shutil.copyfile(binary, image)
    subprocess.run([sys.executable, tool, image, text], check=True, stdout=subprocess.DEVNULL)
    return image


def main():
    case, emu, elf, binary, tool = sys.argv[1:6]
    work = tempfile.mkdtemp(prefix="zavik-boot-")
    try:
        if case == "banner":
            out, err = boot(emu, elf, append="foo bar=1")
            expect(out, err, r"^Zavik version \S+ \(\S+@\S+\) \(.+\) #0 "
                   r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} \d{1,2} \d\d:\d\d:\d\d \d{4}$", "version banner")
            expect(out, err, r"^SoC: Atheros AR9344 rev \d+$", "SoC line")
            expect(out, err, r"^Kernel command line: console=ttyS0,115200 foo bar=1 rootfstype=squashfs noinitrd$",
                   "command line from the boot loader's arguments")
        elif case == "memory":
            # A 64 MiB board: one 64 MiB RAM region at 0, plus the image's init region.
            out, err = boot(emu, elf)
            expect(out, err, r"^Determined physical RAM map:$", "RAM map header")
            expect(out, err, r"^ memory: 04000000 @ 00000000 \(usable\)$", "64 MiB RAM region")
            expect(out, err, r"^Initrd not found or empty - disabling initrd$", "no initrd")
            out, err = boot(emu, elf, append="mem=32M mem=16M@32M")
            expect(out, err, r"^User-defined physical RAM map:$", "user map header")
            expect(out, err, r"^ memory: 03000000 @ 00000000 \(usable\)$", "merged user map")
        elif case == "area_dash":
            image = with_area(binary, tool, "-console=ttyS1 foo", work)
            out, err = boot(emu, image, append="ignored=1")
            got = cmdline_of(out)
            if got != "console=ttyS1 foo rootfstype=squashfs noinitrd":
                sys.stderr.write("FAIL: command line %r\n%s\n%s\n" % (got, out, err))
                sys.exit(1)
        elif case == "area_plain":
            image = with_area(binary, tool, "foo bar", work)
            out, err = boot(emu, image, append="ignored=1")
            got = cmdline_of(out)
            if got != " foo bar rootfstype=squashfs noinitrd":
                sys.stderr.write("FAIL: command line %r\n%s\n%s\n" % (got, out, err))
                sys.exit(1)
        elif case == "environment":
            # The boot loader's "ethaddr" and "board" variables are appended to
            # its arguments; the maker's old board names are rewritten.
            out, err = boot(emu, elf, extra=["--env", "ethaddr=00:11:22:33:44:55",
                                             "--env", "board=Ubiquiti AR71xx-based board"])
            got = cmdline_of(out)
            want = "console=ttyS0,115200 ethaddr=00:11:22:33:44:55 board=UBNT-RS rootfstype=squashfs noinitrd"
            if got != want:
                sys.stderr.write("FAIL: command line %r, wanted %r\n%s\n%s\n" % (got, want, out, err))
                sys.exit(1)
            # Boards whose loader names no console: the kernel adds it, once.
            for board in ("qvsil", "qvfen-c"):
                out, err = boot(emu, elf, board=board)
                got = cmdline_of(out) or ""
                if got.split().count("console=ttyS0,115200") != 1:
                    sys.stderr.write("FAIL: %s: command line %r\n%s\n%s\n" % (board, got, out, err))
                    sys.exit(1)
        elif case == "unknown_board":
            out, err = boot(emu, elf, append="board=nosuch")
            expect(out, err, r"^MIPS: no machine found for id 'nosuch', supported machines:$", "listing header")
            expect(out, err, r"^id\s+name$", "listing columns")
            expect(out, err, r"^Generic\s+Generic AR71XX/AR724X/AR913X based board$", "generic record")
            listed = [l for l in lines(out) if re.match(r"^(Generic|qv\S+)\s+\S", l)]
            if len(listed) != 37:
                sys.stderr.write("FAIL: %d records listed, not 37\n%s\n" % (len(listed), out))
                sys.exit(1)
        elif case == "families":
            for board, soc in FAMILIES:
                out, err = boot(emu, elf, board=board)
                expect(out, err, "^SoC: " + re.escape(soc) + "$", board)
        elif case == "unknown_soc":
            # The early console stays silent on an unknown SoC, and start-up goes no further.
            out, err = boot(emu, elf, board="test-unknown-soc")
            if out.strip():
                sys.stderr.write("FAIL: console output on an unknown SoC:\n%s\n%s\n" % (out, err))
                sys.exit(1)
            if "bus error" in err:
                sys.stderr.write("FAIL: the kernel touched an unmodelled register:\n%s\n" % err)
                sys.exit(1)
        elif case == "hostile_args":
            # A boot loader region that wraps past the top of the physical
            # window, or lies beyond the 64 MiB of RAM, is refused.
            for start, size in (("0xfffff000", "0x2000"), ("0x84000000", "0x1000")):
                out, err = boot(emu, elf, extra=["--env", "initrd_start=" + start, "--env", "initrd_size=" + size])
                what = "initrd at %s (%s bytes)" % (start, size)
                expect(out, err, r"^initrd extends beyond end of memory$", what + " refused")
                expect(out, err, r"^Initrd not found or empty - disabling initrd$", what + " disabled")
                expect(out, err, END_OF_STARTUP, what + ": start-up goes on")
                if "Initial ramdisk at" in out:
                    sys.stderr.write("FAIL: %s accepted\n%s\n" % (what, out))
                    sys.exit(1)
            # A level that does not fit an int is malformed: the console stays
            # at its level and still shows where start-up stops.
            for level in ("2147483648", "-2147483649", "99999999999999999999"):
                out, err = boot(emu, elf, append="loglevel=" + level)
                expect(out, err, r"^Malformed early option 'loglevel'$", "loglevel=" + level + " refused")
                expect(out, err, END_OF_STARTUP, "loglevel=" + level + ": later lines still shown")
        elif case == "caches":
            # The file-system caches' hash tables, sized from memory or by
            # option, and the first mount: start-up goes on past them.
            out, err = boot(emu, elf)
            for name, entries, order in (("Dentry cache", 8192, 3), ("Inode-cache", 4096, 2),
                                         ("Mount-cache", 1024, 0), ("Mountpoint-cache", 1024, 0)):
                expect(out, err, r"^%s hash table entries: %d \(order: %d, %d bytes\)$"
                       % (name, entries, order, entries * 4), name)
            expect(out, err, END_OF_STARTUP, "start-up goes on after the first mount")
            for bad in ("Can't find rootfs type", "Can't create rootfs", "Can't allocate initial namespace"):
                if bad in out:
                    sys.stderr.write("FAIL: %s\n%s\n" % (bad, out))
                    sys.exit(1)
            out, err = boot(emu, elf, append="dhash_entries=100 ihash_entries=0x800 mhash_entries=5000")
            expect(out, err, r"^Dentry cache hash table entries: 128 \(order: -3, 512 bytes\)$", "dhash_entries=")
            expect(out, err, r"^Inode-cache hash table entries: 2048 \(order: 1, 8192 bytes\)$", "ihash_entries=")
            expect(out, err, r"^Mount-cache hash table entries: 8192 \(order: 3, 32768 bytes\)$", "mhash_entries=")
        elif case == "clocks":
            rates = emulator_clocks(emu)
            for board, _soc in FAMILIES:
                if board not in rates:
                    sys.stderr.write("FAIL: zavik-emu --list-boards shows no clocks for %s\n" % board)
                    sys.exit(1)
                out, err = boot(emu, elf, board=board)
                expect(out, err, "^Clocks: " + re.escape(rates[board]) + "$", board)
        else:
            sys.stderr.write("unknown case %s\n" % case)
            sys.exit(2)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
