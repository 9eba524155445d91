#!/usr/bin/env python3
"""Power cuts on the qvsil board's NOR flash during a write-and-sync run.

usage: jffs2_power_cut_boot.py EMULATOR KERNEL_ELF FLASH_IMAGE [--shutdown]

A JFFS2 image (64 KiB blocks, rtime only) goes at the start of "firmware" in
a copy of FLASH_IMAGE. A first run mounts it writable, writes files of
growing size, each followed by sync and "synced N", and records every flash
operation with --flash-log. Then, for cuts spread over those operations, a
fresh copy is booted with --power-cut at that operation; the next boot over
the same file mounts the partition writable and finds every file whose
"synced" line was printed whole (its md5). (The node the cut broke stays on
the flash as dirt until its block is collected.)

With --shutdown the README's layout instead, the image on the whole 16 MiB
chip of FLASH_IMAGE, whose empty blocks the collector erases after a mount:
after one cut halfway through the writes, the recovering mount followed, while
the collector erases, by the shell's poweroff, again by its reboot, and by a
poweroff with 480 mounts before it (a mount table longer than init reads at
once), each served by the image's /init. From init's first shutdown line to the
emulator's exit no kernel line tells of an error or a failure, or of a flash
device still in use when its controller goes.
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

# A 512 KiB chip of 64 KiB sectors: "firmware" holds 7 blocks, room for the
# files, and the collector has 6 empty blocks to erase while they are written.
FIRMWARE, CHIP = 0x10000, 0x80000
FILES = 4
SRC = bytes((i * 13 + (i >> 8)) & 0xff for i in range(40000))
CUTS = 5


def size(i):
    return 6000 * i + 1000


def emu_cmd(emu, kernel, flash, extra):
    # The small chip, unless the file is the README's whole 16 MiB one.
    chip = ["--nor-chip", "m25p40"] if os.path.getsize(flash) == CHIP else []
    return [emu, "--kernel", kernel, "--board", "qvsil", "--append", "kmac=00:0c:42:00:00:10",
            "--flash", flash, "--hang-seconds", "0", "--max-insns", "80000000000"] + chip + extra


MOUNT = "mkdir -p /tmp/m; mount -t jffs2 mtd:firmware /tmp/m; echo mount $?; "
WRITES = "".join("head -c %d /tmp/m/src > /tmp/m/f%d; sync; echo synced %d; " % (size(i), i, i)
                 for i in range(1, FILES + 1))


def write_run(emu, kernel, flash, extra):
    """Boots, runs the writes; the console text and the emulator's status."""
    c = Console(emu_cmd(emu, kernel, flash, extra))
    if not c.wait_for(re.escape(PROMPT), timeout=180):
        fail("no shell prompt %r" % PROMPT, c.out, c.close())
    c.type(MOUNT + WRITES + "echo all done; umount /tmp/m; poweroff -f\r")
    try:
        out, _ = c.proc.communicate(timeout=600)
    except subprocess.TimeoutExpired:
        fail("the write run did not end", c.out, c.close())
    return c.out + out.decode("latin-1").replace("\r", ""), c.messages(), c.proc.returncode


def check_run(emu, kernel, flash, synced, what):
    c = Console(emu_cmd(emu, kernel, flash, []))
    try:
        if not c.wait_for(re.escape(PROMPT), timeout=180):
            fail("%s: no shell prompt" % what, c.out, c.close())
        c.type(MOUNT + "\r")
        if not c.wait_for(r"\nmount 0\r?\n", timeout=180):
            fail("%s: the mount after the cut" % what, c.out, c.close())
        for i in synced:
            want = hashlib.md5(SRC[:size(i)]).hexdigest()
            c.type("md5sum /tmp/m/f%d\r" % i)
            if not c.wait_for(r"\n%s  /tmp/m/f%d\r?\n" % (want, i), timeout=120):
                fail("%s: synced file f%d is not whole" % (what, i), c.out, c.close())
        c.type("umount /tmp/m; echo umount $?\r")
        if not c.wait_for(r"\numount 0\r?\n", timeout=120):
            fail("%s: the unmount" % what, c.out, c.close())
        c.type("poweroff -f\r")
        c.proc.wait(timeout=120)
    finally:
        if c.proc.poll() is None:
            c.close()


# A kernel line of the shutdown telling of an error or a failure, or of a
# flash device still in use as its controller goes.
FLASH_ERROR = re.compile(r"(?i)\[\s*\d+\.\d+\] [^\n]*(?:error|fail|with use count [1-9])[^\n]*")


# Mounts enough to make /proc/mounts longer than init's 16 KiB buffer, the
# partition's mount coming after them.
MANY_MOUNTS = "for i in $(seq 480); do mkdir -p /tmp/t$i; mount -t tmpfs none /tmp/t$i; done; "


def shutdown_run(emu, kernel, flash, command, before=""):
    """Boots, mounts the partition (after the mounts of before) and, once the
    collector is erasing (half a second of the board's time), asks init to
    power off or reboot; fails on an error line between init's first line
    and the end."""
    c = Console(emu_cmd(emu, kernel, flash, []))
    try:
        if not c.wait_for(re.escape(PROMPT), timeout=180):
            fail("%s: no shell prompt" % command, c.out, c.close())
        c.type(before + MOUNT + "sleep 0.5; " + command + "\r")
        try:
            out, _ = c.proc.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            fail("%s: the board did not stop" % command, c.out, c.close())
        text = c.out + out.decode("latin-1").replace("\r", "")
        if "\nmount 0\n" not in text:
            fail("%s: the mount after the cut" % command, text, c.messages())
        what = "power-off" if command == "poweroff" else "reboot"
        start = text.find("init: ending every process for %s" % what)
        stopped = "reboot: Power down" if command == "poweroff" else "reboot: Restarting system"
        if start < 0 or stopped not in text[start:] or c.proc.returncode != 0:
            fail("%s: no orderly stop through init (exit %s)" % (command, c.proc.returncode), text, c.messages())
        errors = FLASH_ERROR.findall(text[start:])
        if errors:
            fail("%s: error lines at the stop: %s" % (command, errors), text, c.messages())
    finally:
        if c.proc.poll() is None:
            c.close()


def main():
    emu, kernel, image = sys.argv[1:4]
    shutdown = sys.argv[4:] == ["--shutdown"]
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        os.makedirs(tree)
        with open(os.path.join(tree, "src"), "wb") as f:
            f.write(SRC)
        img = os.path.join(tmp, "e64.img")
        subprocess.run(["mkfs.jffs2", "-b", "-e", "64KiB", "-x", "zlib", "-x", "lzo", "-r", tree, "-o", img],
                       check=True)
        base = os.path.join(tmp, "base.nor")
        with open(image, "rb") as f, open(base, "wb") as out:
            out.write(f.read() if shutdown else f.read(CHIP))
        with open(base, "r+b") as f:
            f.seek(FIRMWARE)
            f.write(open(img, "rb").read())

        flash = os.path.join(tmp, "run.nor")
        log = os.path.join(tmp, "flash.log")
        shutil.copyfile(base, flash)
        out, err, _ = write_run(emu, kernel, flash, ["--flash-log", log])
        if "all done" not in out or "synced %d" % FILES not in out:
            fail("the whole write run", out, err)
        ops = [int(line.split()[0]) for line in open(log) if line.strip()]
        if len(ops) < FILES:
            fail("the flash log holds %d operations" % len(ops), out, err)
        total = ops[-1]

        if shutdown:
            cut = total // 2
            shutil.copyfile(base, flash)
            out, err, rc = write_run(emu, kernel, flash, ["--power-cut", str(cut)])
            if rc != 4:
                fail("cut at operation %d of %d: no power cut (exit %s)" % (cut, total, rc), out, err)
            after_cut = os.path.join(tmp, "cut.nor")
            shutil.copyfile(flash, after_cut)
            for command, before, what in (("poweroff", "", ""), ("reboot", "", ""),
                                          ("poweroff", MANY_MOUNTS, ", the mount table over 16 KiB")):
                shutil.copyfile(after_cut, flash)
                shutdown_run(emu, kernel, flash, command, before)
                print("%s after the recovering mount%s: no error line" % (command, what))
            return 0

        for k in range(1, CUTS + 1):
            cut = total * k // (CUTS + 1)
            what = "cut at operation %d of %d" % (cut, total)
            shutil.copyfile(base, flash)
            out, err, rc = write_run(emu, kernel, flash, ["--power-cut", str(cut)])
            if rc != 4 or "power cut at flash operation %d" % cut not in err:
                fail("%s: no power cut (exit %s)" % (what, rc), out, err)
            synced = [int(n) for n in re.findall(r"\nsynced (\d+)\n", out)]
            check_run(emu, kernel, flash, synced, what)
            print("%s: %d synced files whole" % (what, len(synced)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
