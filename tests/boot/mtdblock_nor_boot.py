#!/usr/bin/env python3
"""/dev/mtdblockN over the qvsil board's NOR flash file, across two boots.

usage: mtdblock_nor_boot.py EMULATOR TEST_ELF FLASH_IMAGE

A copy of FLASH_IMAGE gets a pattern at chip address 0x30000-0x3ffff. The
first boot (self-test mtdblock_nor) reads it through the block node and
writes one sector at 0x30200; afterwards the file must hold that sector,
the rest of its 64 KiB erase block unchanged, and the operation log must show
that block erased once and programmed (nothing else of the pattern touched).
The second boot (mtdblock_nor_again) reads the sector back through the node.
A third run over a fresh copy cuts the power at the first program of that
block (its number from the first run's log): the run ends with status 4,
the block is erased but for the cut page's partial bits, and every byte
outside the block is as it was.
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


def power_cut_run(emu, kernel, image, flash, op):
    """The first boot's self-test with the power cut at operation op; the problems found."""
    shutil.copyfile(image, flash)
    with open(flash, "r+b") as f:
        f.seek(PATTERN)
        f.write(bytes(chip_pattern(a) for a in range(PATTERN, PATTERN + BLOCK)))
    with open(flash, "rb") as f:
        before = f.read()
    cmd = [emu, "--kernel", kernel, "--board", "qvsil", "--hang-seconds", "5", "--max-insns", "2000000000",
           "--append", "zavik.selftest=mtdblock_nor kmac=00:0c:42:00:00:10", "--flash", flash,
           "--power-cut", str(op)]
    run = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
    problems = []
    if run.returncode != 4 or ("power cut at flash operation %d " % op) not in run.stderr.decode("latin-1"):
        problems.append("the cut run ended with status %d" % run.returncode)
    with open(flash, "rb") as f:
        after = f.read()
    if after[:PATTERN] != before[:PATTERN] or after[PATTERN + BLOCK:] != before[PATTERN + BLOCK:]:
        problems.append("the cut changed bytes outside the block being written")
    # Erased, but for the bits the cut program cleared: only bits its own data
    # clears, within the one page it was writing.
    block = after[PATTERN:PATTERN + BLOCK]
    touched = [i for i, b in enumerate(block) if b != 0xff]
    if touched and touched[-1] // 256 != touched[0] // 256:
        problems.append("the cut block holds bytes of more than one page")
    for i in touched:
        addr = PATTERN + i
        want = ((0xc3 ^ (addr - WRITTEN)) & 0xff) if WRITTEN <= addr < WRITTEN + 512 else chip_pattern(addr)
        if block[i] & want != want:
            problems.append("cut block byte at 0x%x is 0x%02x, not part way to 0x%02x" % (addr, block[i], want))
            break
    return problems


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
        if programs and not problems:
            problems += power_cut_run(emu, kernel, image, os.path.join(tmp, "cut.img"), int(programs[0][0]))
    if problems:
        sys.stderr.write("FAIL: %s\n" % "; ".join(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
