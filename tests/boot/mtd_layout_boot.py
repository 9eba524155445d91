#!/usr/bin/env python3
"""Boot-flash layouts of the qvsil board that move its partitions.

usage: mtd_layout_boot.py EMULATOR KERNEL_ELF FLASH_TOOL

The image tool refuses a soft block below the hard block and warns of one
that leaves "firmware" inside an erase block of the chip the image is for. On a 1 MiB chip with the hard
block at 0x4000 and the soft one at 0x8000, "firmware" starts at 0x9000: the
boot log says once that it is read-only and why, a JFFS2 mount of it
(mkfs.jffs2's image of a small tree) is refused writable and taken
read-only, reads the tree, refuses a write and a remount to writable, and no
erase is tried. With the soft block right after "bios" (0xd000 and 0xf000),
the empty "ruskwell2" is left out of the table and "firmware" takes the chip
from 0x10000.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from userland_boot import PROMPT, Console, fail, run_steps  # noqa: E402

CHIP = 0x100000
HELLO = "hello from a read-only flash"
READ_ONLY = 'mtd: "firmware" starts at 0x9000, inside a 0x10000-byte erase block, and is larger than one block: read-only'


def tool(flash_tool, out, *args):
    return subprocess.run([sys.executable, flash_tool, out, "--board-name", "Pellmarrow SIL-2", "--size",
                           hex(CHIP)] + list(args), capture_output=True, text=True)


def boot(emu, kernel, flash, steps):
    """Boots qvsil with the flash, runs the steps; the console text."""
    c = Console([emu, "--kernel", kernel, "--board", "qvsil", "--append", "kmac=00:0c:42:00:00:10", "--flash",
                 flash, "--nor-chip", "m25p80", "--hang-seconds", "0", "--max-insns", "40000000000"])
    try:
        if not c.wait_for(re.escape(PROMPT)):
            fail("no shell prompt %r" % PROMPT, c.out, c.close())
        run_steps(c, steps)
        c.type("echo steps-done\r")
        if not c.wait_for(r"\nsteps-done\n"):
            fail("the shell stopped answering", c.out, c.close())
        return c.out
    finally:
        if c.proc.poll() is None:
            c.close()


def main():
    emu, kernel, flash_tool = sys.argv[1:4]
    if not shutil.which("mkfs.jffs2"):
        fail("mkfs.jffs2 is missing", "", "")
    with tempfile.TemporaryDirectory() as tmp:
        flash = os.path.join(tmp, "nor.img")
        r = tool(flash_tool, flash, "--hard", "0x8000", "--soft", "0x4000")
        if r.returncode == 0 or "--soft 0x4000: the soft block must lie at or above 0xa000" not in r.stderr:
            fail("the tool took a soft block below the hard block", r.stdout, r.stderr)

        # The default chip of up to 4 MiB erases 4 KiB at a time: any soft
        # block leaves "firmware" writable there, so no warning; one of 8 MiB,
        # or the m25p80 named by its erase size, erases 64 KiB.
        for size, extra, warned in ((0x20000, [], False), (CHIP, [], False), (0x800000, [], True),
                                    (CHIP, ["--erase-size", "0x10000"], True)):
            r = subprocess.run([sys.executable, flash_tool, flash, "--size", hex(size), "--hard", "0x4000", "--soft",
                                "0x8000"] + extra, capture_output=True, text=True)
            if r.returncode != 0 or warned != ('"firmware" starts at 0x9000, inside a 64 KiB erase block' in r.stderr):
                fail("the warning for a %#x-byte image %s is %s" % (size, extra, "missing" if warned else "wrong"),
                     r.stdout, r.stderr)
        r = tool(flash_tool, flash, "--hard", "0x4000", "--soft", "0x8000", "--erase-size", "0x10000")
        if r.returncode != 0 or '"firmware" starts at 0x9000, inside a 64 KiB erase block' not in r.stderr:
            fail("no warning of a firmware partition inside an erase block", r.stdout, r.stderr)
        tree = os.path.join(tmp, "tree")
        os.makedirs(tree)
        with open(os.path.join(tree, "hello"), "w") as f:
            f.write(HELLO + "\n")
        img = os.path.join(tmp, "fs.img")
        subprocess.run(["mkfs.jffs2", "-b", "-e", "64KiB", "-r", tree, "-o", img], check=True)
        with open(flash, "r+b") as f, open(img, "rb") as fs:
            f.seek(0x9000)
            f.write(fs.read())
        out = boot(emu, kernel, flash, [
            ("mkdir -p /tmp/m; mount -t jffs2 mtd:firmware /tmp/m; echo mount=$?\r", r"\nmount=0\n",
             "the read-only fallback of the JFFS2 mount"),
            # Asked for no mode: the tool box retries read-only only when the
            # writable mount is refused.
            ("grep -c ' /tmp/m jffs2 ro' /proc/mounts\r", r"\n1\n", "the mount is read-only"),
            ("cat /tmp/m/hello\r", re.escape(HELLO), "the tree on the read-only mount"),
            ("touch /tmp/m/new; echo touch=$?\r", r"\ntouch=1\n", "a write refused"),
            ("mount -o remount,rw /tmp/m; echo remount=$?\r", r"\nremount=[1-9]\d*\n",
             "a remount to writable refused"),
            ("dmesg | grep -c 'inside a 0x10000-byte erase block'\r", r"\n1\n", "one boot-log line"),
        ])
        if READ_ONLY not in out:
            fail("no boot-log line naming the read-only partition", out)
        for bad in ("Erase at", "failed immediately", "No space"):
            if bad in out:
                fail("the read-only partition saw %r" % bad, out)

        r = tool(flash_tool, flash, "--hard", "0xd000", "--soft", "0xf000")
        if r.returncode != 0 or r.stderr:
            fail("the tool did not take a soft block right after bios", r.stdout, r.stderr)
        out = boot(emu, kernel, flash, [])
        for want in ('Creating 5 MTD partitions on "spi0.0":', '0x00000000e000-0x00000000f000 : "bios"',
                     '0x00000000f000-0x000000010000 : "soft_config"', '0x000000010000-0x000000100000 : "firmware"'):
            if want not in out:
                fail("the table lacks %r" % want, out)
        if "ruskwell2" in out:
            fail("the empty ruskwell2 is in the table", out)
        if "erase block, and is larger than one block" in out:
            fail("an aligned firmware partition was made read-only", out)
    print("PASS: mtd layouts")
    return 0


if __name__ == "__main__":
    sys.exit(main())
