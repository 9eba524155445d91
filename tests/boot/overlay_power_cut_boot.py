#!/usr/bin/env python3
"""Power cuts during an overlay copy-up in the router layout on the qvsil
board's NOR flash (SquashFS lower in "rootfs", JFFS2 upper in "rootfs_data").

usage: overlay_power_cut_boot.py EMULATOR KERNEL_ELF FLASH_IMAGE

A first run formats "rootfs_data", mounts the overlay and powers off. Over
copies of that flash, one run counts the flash operations of the mount
alone, and one those of the mount followed by an append to a 40000-byte
lower file three directories deep, which copies up the directories and the
file (JFFS2 writes NOR flash at once). For cuts spread over the operations
the copy-up adds, and one three before its end, a fresh copy of that flash is
booted with --power-cut at that operation; the boot after it mounts the
overlay again and finds the file either as the lower file or as the whole
copy (with or without the appended line), and the work directory empty.
"""
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from userland_boot import PROMPT, Console, fail  # noqa: E402

# A 1 MiB chip of 64 KiB sectors: "rootfs_data" is the rest of it after the
# lower layer, room for the copy-up, and the mount scans and erases no more.
FIRMWARE, ROOTFS, CHIP = 0x10000, 0x40000, 0x100000
SRC = bytes((i * 13 + (i >> 8)) & 0xff for i in range(40000))
CUTS = 4
MOUNT = ("mkdir -p /tmp/rom /tmp/data /tmp/o; mknod /tmp/rootfs.blk b 31 7; "
         "mount -t squashfs -o ro /tmp/rootfs.blk /tmp/rom && mount -t jffs2 mtd:rootfs_data /tmp/data && "
         "mkdir -p /tmp/data/upper /tmp/data/work && mount -t overlay overlay -o "
         "lowerdir=/tmp/rom,upperdir=/tmp/data/upper,workdir=/tmp/data/work /tmp/o; echo mount $?; ")
# JFFS2 writes NOR flash as it goes: what the shell saw finished is on flash.
COPY_UP = "echo line >> /tmp/o/a/b/c/file; echo copied; "
UNMOUNT = "umount /tmp/o; umount /tmp/data; "


def minor_image(squashfs):
    head = struct.pack(">II", 1, 1) + b"\xff\xff" + b"kernel\0"
    kernel = head + bytes((i * 3) & 0xff for i in range(0x8000))
    return kernel + b"\xff" * (ROOTFS - len(kernel)) + squashfs


def emu_cmd(emu, kernel, flash, extra):
    return [emu, "--kernel", kernel, "--board", "qvsil", "--append", "kmac=00:0c:42:00:00:10",
            "--flash", flash, "--nor-chip", "m25p80", "--hang-seconds", "0",
            "--max-insns", "80000000000"] + extra


def run(emu, kernel, flash, commands, extra):
    """Boots and types one command line; the console text and the exit status."""
    c = Console(emu_cmd(emu, kernel, flash, extra))
    if not c.wait_for(re.escape(PROMPT), timeout=180):
        fail("no shell prompt %r" % PROMPT, c.out, c.close())
    c.type(commands + UNMOUNT + "poweroff -f\r")
    try:
        out, _ = c.proc.communicate(timeout=600)
    except subprocess.TimeoutExpired:
        fail("the run did not end", c.out, c.close())
    return c.out + out.decode("latin-1").replace("\r", ""), c.messages(), c.proc.returncode


def operations(log):
    return [int(line.split()[0]) for line in open(log) if line.strip()]


def main():
    emu, kernel, image = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        os.makedirs(os.path.join(tree, "a", "b", "c"))
        with open(os.path.join(tree, "a", "b", "c", "file"), "wb") as f:
            f.write(SRC)
        sqfs = os.path.join(tmp, "lower.sqfs")
        subprocess.run(["mksquashfs", tree, sqfs, "-comp", "xz", "-all-root", "-noappend", "-quiet",
                        "-no-progress"], check=True, stdout=subprocess.DEVNULL)
        base = os.path.join(tmp, "base.nor")
        with open(image, "rb") as f, open(base, "wb") as out:
            out.write(f.read(CHIP))
        with open(base, "r+b") as f:
            f.seek(FIRMWARE)
            f.write(minor_image(open(sqfs, "rb").read()))
        # The flash as the first run leaves it: formatted, layers in place.
        out, err, _ = run(emu, kernel, base, MOUNT + "echo base; ", [])
        if "\nbase\n" not in out:
            fail("the first run", out, err)
        # Over a copy of it, what the mount alone writes, then the whole run.
        flash = os.path.join(tmp, "run.nor")
        counts = []
        for commands in (MOUNT + "echo mounted; ", MOUNT + COPY_UP):
            shutil.copyfile(base, flash)
            log = os.path.join(tmp, "flash.log")
            out, err, _ = run(emu, kernel, flash, commands, ["--flash-log", log])
            if "\nmounted\n" not in out and "\ncopied\n" not in out:
                fail("the counting run", out, err)
            ops = operations(log)
            counts.append(ops[-1] if ops else 0)
        first, total = counts
        if total - first < CUTS:
            fail("the copy-up made %d flash operations" % (total - first), out, err)
        lower = hashlib.md5(SRC).hexdigest()
        whole = hashlib.md5(SRC + b"line\n").hexdigest()
        # The copy is installed by its last operations: one cut falls there.
        # The collector thread may move the count by an operation or two
        # between runs, so that cut keeps a margin and may find the run over.
        cuts = sorted({first + (total - first) * k // (CUTS + 1) for k in range(1, CUTS + 1)} | {total - 3})
        made = 0
        for cut in cuts:
            what = "cut at operation %d of %d" % (cut, total)
            shutil.copyfile(base, flash)
            out, err, rc = run(emu, kernel, flash, MOUNT + COPY_UP, ["--power-cut", str(cut)])
            if rc == 0 and cut == total - 3 and "\ncopied\n" in out:
                print("%s: the run ended before it" % what)
                continue
            if rc != 4 or "power cut at flash operation %d" % cut not in err:
                fail("%s: no power cut (exit %s)" % (what, rc), out, err)
            out, err, _ = run(emu, kernel, flash, MOUNT + "md5sum /tmp/o/a/b/c/file; "
                              "echo work: $(ls -a /tmp/data/work/work); ", [])
            # Kernel messages can land in the middle of the shell's lines.
            out = re.sub(r"\[\s*\d+\.\d{6}\] [^\n]*\n", "", out)
            if "\nmount 0\n" not in out:
                fail("%s: the mount after the cut" % what, out, err)
            m = re.search(r"\n([0-9a-f]{32})  /tmp/o/a/b/c/file\n", out)
            if not m or m.group(1) not in (lower, whole):
                fail("%s: the file is neither the lower one nor the whole copy" % what, out, err)
            if not re.search(r"\nwork: \. \.\.\n", out):
                fail("%s: the work directory is not empty" % what, out, err)
            print("%s: %s" % (what, "lower file" if m.group(1) == lower else "whole copy"))
            made += 1
        if made < CUTS:
            fail("only %d cuts were made" % made, "", "")
    return 0


if __name__ == "__main__":
    sys.exit(main())
