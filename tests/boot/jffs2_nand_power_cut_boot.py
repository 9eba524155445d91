#!/usr/bin/env python3
"""Power cuts in NAND page programs of the qvfen-c board under a writable JFFS2 mount.

usage: jffs2_nand_power_cut_boot.py EMULATOR KERNEL_ELF QVFEN_FLASH FLASH_TOOL

A `mkfs.jffs2 -e 128KiB -n` image (rtime only) goes at the start of the
NAND's "kernel" partition (30 blocks). A run mounts it writable
("compr=none"), writes and syncs two files, fills the partition with two
files written in turns until ENOSPC, removes one of them (every block left
half dirty), then writes and syncs two more files, which only the
collector's moves make room for; a first run records the flash operations
with --flash-log, and the board's uptime printed before the fill, after it
and after the removal tells which operations belong to which part. A cut
(--power-cut N,7: the page programs part of its bits, so that its ECC
cannot correct it) goes at page programs spread over the fill and over the
collector's part of the run; the next boot over the
same file mounts the partition, finds every file whose "synced" line was
printed whole (its md5), and writes and syncs one more file that reads back
whole.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from userland_boot import PROMPT, Console, fail  # noqa: E402

KERNEL = 0x40000  # the "kernel" partition of the board's NAND
CHIP = "64mib"
SRC = bytes((i * 13 + (i >> 8) + 1) & 0xff or 0x5a for i in range(40000))
CUTS = 3  # in the fill and in the collector's part each
HOST_LIMIT = 1800

MOUNT = "mkdir -p /tmp/m; mount -t jffs2 -o compr=none mtd:kernel /tmp/m; echo mount $?; "


def size(i):
    return 6000 * i + 1000


def write_synced(i):
    return "head -c %d /tmp/m/src > /tmp/m/f%d && sync && echo synced %d; " % (size(i), i, i)


# The fill writes two files in turns, so that removing one leaves every block
# it went to half dirty and the collector must move the other's nodes.
# The board's uptime marks where the fill starts and where the removal ends.
FILL = ("echo fill at $(cat /proc/uptime); "
        "while cat /tmp/m/src >> /tmp/m/a 2>/dev/null && cat /tmp/m/src >> /tmp/m/b 2>/dev/null; do :; done; "
        "echo filled at $(cat /proc/uptime); rm /tmp/m/a; echo removed at $(cat /proc/uptime); ")
RUN = MOUNT + write_synced(1) + write_synced(2) + FILL + write_synced(3) + write_synced(4) + "echo all done; "


def console(emu, kernel, qvfen_flash, nand, extra):
    c = Console([emu, "--kernel", kernel, "--board", "qvfen-c", "--flash", qvfen_flash, "--nand", nand,
                 "--nand-chip", CHIP, "--hang-seconds", "0", "--max-insns", "400000000000"] + extra)
    if not c.wait_for(re.escape(PROMPT), timeout=HOST_LIMIT):
        fail("no shell prompt %r" % PROMPT, c.out, c.close())
    return c


def write_run(emu, kernel, qvfen_flash, nand, extra):
    """Boots and runs the writes; the console text, the emulator's messages
    and its status."""
    c = console(emu, kernel, qvfen_flash, nand, extra)
    c.type(RUN + "umount /tmp/m; poweroff -f\r")
    try:
        out, _ = c.proc.communicate(timeout=HOST_LIMIT)
    except subprocess.TimeoutExpired:
        fail("the write run did not end", c.out, c.close())
    return c.out + out.decode("latin-1").replace("\r", ""), c.messages(), c.proc.returncode


def step(c, n, typed, want, what):
    """Types a command line and "echo step N"; fails unless what the board
    printed before that matches want."""
    start = len(c.text())
    c.type(typed + "; echo step %d\r" % n)
    if not c.wait_for(r"\nstep %d\r?\n" % n, timeout=HOST_LIMIT) or not re.search(want, c.text()[start:]):
        fail(what, c.out, c.close())


def check_run(emu, kernel, qvfen_flash, nand, synced, what):
    c = console(emu, kernel, qvfen_flash, nand, [])
    try:
        step(c, 0, MOUNT.rstrip("; "), r"\nmount 0\n", "%s: the mount after the cut" % what)
        for i in synced:
            want = hashlib.md5(SRC[:size(i)]).hexdigest()
            step(c, i, "md5sum /tmp/m/f%d" % i, r"%s  /tmp/m/f%d\n" % (want, i),
                 "%s: synced file f%d is not whole" % (what, i))
        # Still writable: a new file reads back whole.
        step(c, 9, "rm -f /tmp/m/b; head -c 9000 /tmp/m/src > /tmp/m/new && sync && md5sum /tmp/m/new",
             r"%s  /tmp/m/new\n" % hashlib.md5(SRC[:9000]).hexdigest(), "%s: a new file after the cut" % what)
        c.type("umount /tmp/m; echo umount $?\r")
        if not c.wait_for(r"\numount 0\r?\n", timeout=HOST_LIMIT):
            fail("%s: the unmount" % what, c.out, c.close())
        c.type("poweroff -f\r")
        c.proc.wait(timeout=HOST_LIMIT)
    finally:
        if c.proc.poll() is None:
            c.close()


def page_programs(log, start, end):
    """The page programs of a flash log between two board times (the
    spare-area clean markers are not page programs)."""
    return [int(f[0]) for f in (line.split() for line in open(log) if line.strip())
            if f[2] == "program" and int(f[4]) > 64 and start <= float(f[5]) < end]


def board_time(out, what):
    m = re.search(r"\n%s at ([0-9.]+) " % what, out)
    if not m:
        fail("no time for %r" % what, out, "")
    return float(m.group(1))


def spread(ops, n):
    return [ops[len(ops) * k // (n + 1)] for k in range(1, n + 1)]


def main():
    emu, kernel, qvfen_flash, tool = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        os.makedirs(tree)
        with open(os.path.join(tree, "src"), "wb") as f:
            f.write(SRC)
        img = os.path.join(tmp, "e128n.img")
        subprocess.run(["mkfs.jffs2", "-b", "-e", "128KiB", "-n", "-x", "zlib", "-x", "lzo", "-r", tree, "-o", img],
                       check=True)
        base = os.path.join(tmp, "base.nand")
        subprocess.run([sys.executable, tool, "nand", "--chip", CHIP, "--image", "%#x:%s" % (KERNEL, img), base],
                       check=True)
        nand, log = os.path.join(tmp, "run.nand"), os.path.join(tmp, "flash.log")
        shutil.copyfile(base, nand)
        out, err, _ = write_run(emu, kernel, qvfen_flash, nand, ["--flash-log", log])
        if "all done" not in out or "synced 4" not in out:
            fail("the whole write run", out, err)
        fill = page_programs(log, board_time(out, "fill"), board_time(out, "filled"))
        gc = page_programs(log, board_time(out, "removed"), float("inf"))
        if len(fill) < 100 or len(gc) < 20:
            fail("the run programmed %d pages in the fill, %d after it" % (len(fill), len(gc)), out, err)
        for part, cut in [("fill", n) for n in spread(fill, CUTS)] + [("collector", n) for n in spread(gc, CUTS)]:
            what = "cut in page program %d (%s)" % (cut, part)
            shutil.copyfile(base, nand)
            out, err, rc = write_run(emu, kernel, qvfen_flash, nand, ["--power-cut", "%d,7" % cut])
            if rc != 4 or "power cut at flash operation %d" % cut not in err:
                fail("%s: no power cut (exit %s)" % (what, rc), out, err)
            synced = [int(n) for n in re.findall(r"(?m)^synced (\d+)$", out)]
            check_run(emu, kernel, qvfen_flash, nand, synced, what)
            print("%s: mounted, %d synced files whole, a new file written" % (what, len(synced)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
