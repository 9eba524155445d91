#!/usr/bin/env python3
"""Failed page programs on the qvfen-c board's NAND under a writable JFFS2 mount.

usage: jffs2_failed_program_boot.py EMULATOR KERNEL_ELF QVFEN_FLASH FLASH_TOOL

A `mkfs.jffs2 -e 128KiB -n` image (rtime only) goes at the start of the
"ubi" partition. A first run mounts it writable, appends short lines to a
file (small nodes, so that every program of the run is a page of the write
buffer), syncs and records the flash operations with --flash-log.

- One failed program (--flash-fail at a program in the middle of the run):
  every line is still written, the file reads whole in the same boot and
  after a reboot, and jffs2dump checks the pages.
- Every operation from that program on fails: the write that meets it
  fails, the mount turns read-only, the run ends (no hang), and the next
  boot mounts the flash with the host tree whole.

The two cases start from the same flash, each on a copy, side by side.
"""
import hashlib
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from jffs2_board_boot import BIG, make_tree  # noqa: E402
from userland_boot import PROMPT, Console, fail  # noqa: E402

UBI = 0x400000  # the "ubi" partition of the board's NAND
# The board's NAND geometry in a 64 MiB chip: "ubi" holds 480 blocks, room
# for the workload, and each mount scans and erases half of what the default
# chip's would.
CHIP = "64mib"
LINES = 400
TEXT = "".join("line %d of the appended file\n" % i for i in range(LINES)).encode()
MOUNT = "mkdir -p /tmp/m; mount -t jffs2 mtd:ubi /tmp/m; echo mount $?\r"
# The collector erases the free blocks first; the appends start after it.
# The sleep is board time: the emulator skips the idle part, and the
# erasing it covers takes as long on the host as the emulator is slow.
SETTLE = "sleep 20; echo settled\r"
# Every wait is for the board to print what it says it prints; the bound on
# the board's work is the emulator's instruction limit (--max-insns), so the
# host's limit is only there for an emulator that stops running altogether.
HOST_LIMIT = 3600
APPEND = ("i=0; while [ $i -lt %d ]; do echo \"line $i of the appended file\" >> /tmp/m/log || echo failed $i; "
          "i=$((i+1)); done; echo appended\r" % LINES)
FAILED = re.compile(r"\nfailed \d+\r?\n")  # an append the shell saw fail


def console(emu, kernel, qvfen_flash, nand, extra):
    c = Console([emu, "--kernel", kernel, "--board", "qvfen-c", "--flash", qvfen_flash, "--nand", nand,
                 "--nand-chip", CHIP, "--hang-seconds", "0", "--max-insns", "200000000000"] + extra)
    if not c.wait_for(re.escape(PROMPT), timeout=HOST_LIMIT):
        fail("no shell prompt %r" % PROMPT, c.out, c.close())
    return c


def step(c, typed, shows, what):
    c.type(typed)
    if not c.wait_for(shows, timeout=HOST_LIMIT):
        fail(what, c.out, c.close())


def power_off(c, what):
    c.type("poweroff -f\r")
    try:
        c.proc.wait(timeout=HOST_LIMIT)
    except subprocess.TimeoutExpired:
        fail("%s: the board did not power off" % what, c.out, c.close())


def append_run(emu, kernel, qvfen_flash, nand, extra, what):
    """Mounts, appends the lines, checks the file in the same boot."""
    c = console(emu, kernel, qvfen_flash, nand, extra)
    step(c, MOUNT, r"\nmount 0\r?\n", "%s: the writable mount" % what)
    step(c, SETTLE, r"\nsettled\r?\n", "%s: the pause" % what)
    step(c, APPEND, r"\nappended\r?\n", "%s: the appending loop" % what)
    return c


def check_boot(emu, kernel, qvfen_flash, nand, log_sum, what):
    c = console(emu, kernel, qvfen_flash, nand, [])
    step(c, MOUNT, r"\nmount 0\r?\n", "%s: the mount after the reboot" % what)
    step(c, "md5sum /tmp/m/etc/deep/big\r", r"\n%s  /tmp/m/etc/deep/big\r?\n" % hashlib.md5(BIG).hexdigest(),
         "%s: the host tree after the reboot" % what)
    if log_sum:
        step(c, "md5sum /tmp/m/log\r", r"\n%s  /tmp/m/log\r?\n" % log_sum, "%s: the file after the reboot" % what)
    step(c, "umount /tmp/m; echo umount $?\r", r"\numount 0\r?\n", "%s: the unmount" % what)
    power_off(c, what)


def programs(log):
    """The page programs of a flash log (not the spare-area clean markers)."""
    return [int(f[0]) for f in (line.split() for line in open(log))
            if len(f) > 4 and f[2] == "program" and int(f[4]) > 64]


def one_failed_program(emu, kernel, qvfen_flash, tool, tmp, base, target, log_sum):
    """One program fails: its page's nodes go to another block."""
    nand, log = os.path.join(tmp, "one.nand"), os.path.join(tmp, "one.log")
    subprocess.run(["cp", base, nand], check=True)
    c = append_run(emu, kernel, qvfen_flash, nand, ["--flash-log", log, "--flash-fail", str(target)],
                   "one failed program")
    if not any(line.split()[0] == str(target) and line.rstrip().endswith("fail") for line in open(log)):
        fail("one failed program: operation %d did not fail" % target, c.out, "")
    if "jffs2_flush_wbuf(): Write failed with" not in c.out or FAILED.search(c.out):
        fail("one failed program: a buffered page failed and every line was written", c.out, "")
    step(c, "md5sum /tmp/m/log; umount /tmp/m; echo umount $?\r",
         r"\n%s  /tmp/m/log\r?\n(.*\n)*umount 0\r?\n" % log_sum, "one failed program: the file whole")
    power_off(c, "one failed program")
    check_boot(emu, kernel, qvfen_flash, nand, log_sum, "one failed program")
    pages = os.path.join(tmp, "one.pages")
    subprocess.run([sys.executable, tool, "nand-read", "--chip", CHIP, nand, pages], check=True)
    part = os.path.join(tmp, "one.part")
    with open(pages, "rb") as f, open(part, "wb") as out:
        f.seek(UBI)
        out.write(f.read())
    dump = subprocess.run(["jffs2dump", "-b", "-c", part], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    text = dump.stdout.decode("latin-1")
    # A node begun in the page before the failed one stays there, cut
    # short, until its block is collected: only that block may show one.
    failed_page = next(int(f[3], 16) for f in (line.split() for line in open(log)) if f[-1] == "fail")
    failed_block = (failed_page // 2112 * 2048 - UBI) // 131072
    wrong = [int(a, 16) // 131072 for a in re.findall(r"Wrong \w+ at +0x([0-9a-f]+)", text)]
    if dump.returncode or "Dirent" not in text or any(b != failed_block for b in wrong):
        fail("one failed program: jffs2dump on the written NAND (failed block %d)" % failed_block,
             "\n".join(line for line in text.split("\n") if "Wrong" in line)[-4000:], "")
    return "one failed program (operation %d): the file is whole" % target


def failing_device(emu, kernel, qvfen_flash, tool, tmp, base, target, log_sum):
    """Every operation from the target on fails."""
    nand = os.path.join(tmp, "failing.nand")
    subprocess.run(["cp", base, nand], check=True)
    fails = []
    for n in range(target, target + 3000):
        fails += ["--flash-fail", str(n)]
    c = append_run(emu, kernel, qvfen_flash, nand, fails, "a failing device")
    if not FAILED.search(c.out):
        fail("a failing device: no write reported its failure", c.out, "")
    if "the file system is read-only from now on" not in c.out:
        fail("a failing device: the mount did not turn read-only", c.out, "")
    step(c, "touch /tmp/m/x; echo touch $?; umount /tmp/m; echo umount $?\r", r"\ntouch 1\r?\n(.*\n)*umount 0\r?\n",
         "a failing device: a later write refused, the unmount")
    power_off(c, "a failing device")
    check_boot(emu, kernel, qvfen_flash, nand, None, "a failing device")
    return "a failing device (from operation %d): the writes failed, the mount turned read-only" % target


def main():
    emu, kernel, qvfen_flash, tool = sys.argv[1:5]
    log_sum = hashlib.md5(TEXT).hexdigest()
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        make_tree(tree)
        img = os.path.join(tmp, "e128n.img")
        subprocess.run(["mkfs.jffs2", "-b", "-e", "128KiB", "-n", "-x", "zlib", "-x", "lzo", "-r", tree, "-o", img],
                       check=True)
        base = os.path.join(tmp, "base.nand")
        subprocess.run([sys.executable, tool, "nand", "--chip", CHIP, "--image", "%#x:%s" % (UBI, img), base],
                       check=True)
        nand = os.path.join(tmp, "run.nand")
        log = os.path.join(tmp, "flash.log")

        # The operations of a run without failures.
        subprocess.run(["cp", base, nand], check=True)
        c = append_run(emu, kernel, qvfen_flash, nand, ["--flash-log", log], "counting run")
        power_off(c, "counting run")
        progs = programs(log)
        if len(progs) < 8:
            fail("the counting run programmed %d pages" % len(progs), c.out, "")
        target = progs[len(progs) // 2]

        # The two cases start from the base each, side by side.
        with ThreadPoolExecutor(2) as jobs:
            runs = [jobs.submit(case, emu, kernel, qvfen_flash, tool, tmp, base, target, log_sum)
                    for case in (one_failed_program, failing_device)]
            for r in runs:
                print(r.result(), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
