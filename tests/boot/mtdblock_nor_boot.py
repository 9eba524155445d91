#!/usr/bin/env python3
"""/dev/mtdblockN over the qvsil board's NOR flash file, across two boots.

usage: mtdblock_nor_boot.py EMULATOR TEST_ELF FLASH_IMAGE

A copy of FLASH_IMAGE gets a pattern at chip address 0x30000-0x3ffff. The
first boot (self-test mtdblock_nor) reads it through the block node and
writes one sector at 0x30200; afterwards the file must hold that sector,
the rest of its 64 KiB erase block unchanged, and the operation log must show
that block erased once and programmed (nothing else of the pattern touched).
The second boot (mtdblock_nor_again) reads the sector back through the node.
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PATTERN, WRITTEN, BLOCK = 0x30000, 0x30200, 0x10000


def chip_pattern(addr):
    return (addr * 7 + (addr >> 9)) & 0xff


def boot(emu, kernel, flash, log, test):
    cmd = [sys.executable, os.path.join(HERE, "selftest_boot.py"), emu, kernel, test, "--board", "qvsil",
           "--append", "kmac=00:0c:42:00:00:10", "--emu-arg=--flash", "--emu-arg=" + flash,
           "--emu-arg=--flash-log", "--emu-arg=" + log]
    return subprocess.run(cmd).returncode


def main():
    emu, kernel, image = sys.argv[1:4]
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        flash = os.path.join(tmp, "nor.img")
        shutil.copyfile(image, flash)
        with open(flash, "r+b") as f:
            f.seek(PATTERN)
            f.write(bytes(chip_pattern(a) for a in range(PATTERN, PATTERN + 0x10000)))

        log = os.path.join(tmp, "ops.log")
        if boot(emu, kernel, flash, log, "mtdblock_nor"):
            return 1
        with open(flash, "rb") as f:
            f.seek(PATTERN)
            data = f.read(0x10000)
        for i, b in enumerate(data):
            addr = PATTERN + i
            want = ((0xc3 ^ (addr - WRITTEN)) & 0xff) if WRITTEN <= addr < WRITTEN + 512 else chip_pattern(addr)
            if b != want:
                problems.append("flash byte at 0x%x is 0x%02x, expected 0x%02x" % (addr, b, want))
                break
        ops = [line.split() for line in open(log)]
        touched = [o for o in ops if PATTERN <= int(o[3], 16) < PATTERN + 0x10000]
        erases = [o for o in touched if o[2] == "erase"]
        programs = [o for o in touched if o[2] == "program"]
        if [(int(o[3], 16), int(o[4])) for o in erases] != [(PATTERN, BLOCK)]:
            problems.append("erases of the pattern's range: %s" % erases)
        if not programs or any(not PATTERN <= int(o[3], 16) < PATTERN + BLOCK for o in programs) or \
                sum(int(o[4]) for o in programs) != BLOCK:
            problems.append("%d programs of the pattern's range, %d bytes" % (len(programs), sum(int(o[4]) for o in programs)))
        if programs and erases and int(programs[0][0]) < int(erases[0][0]):
            problems.append("the block was programmed before its erase")

        if not problems and boot(emu, kernel, flash, os.path.join(tmp, "ops2.log"), "mtdblock_nor_again"):
            return 1
    if problems:
        sys.stderr.write("FAIL: %s\n" % "; ".join(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
