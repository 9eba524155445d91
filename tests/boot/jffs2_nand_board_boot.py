#!/usr/bin/env python3
"""JFFS2 images from mkfs.jffs2 -e 128KiB -n (and sumtool) in the qvfen-c
board's NAND, laid with the flash-image tool (pages with their ECC).

usage: jffs2_nand_board_boot.py EMULATOR KERNEL_ELF QVFEN_FLASH FLASH_TOOL

For each image (with and without summaries; rtime only), a NAND file gets it
at the start of the "ubi" partition. The first boot shows the JFFS2 banner,
mounts the partition read-only and sees the host tree, then mounts it
writable, finds the collector thread in the process list and changes the
tree. A second boot over the same file sees the changed tree. The pages the
board wrote, read back without their spare bytes, pass jffs2dump's CRC
checks.
"""
import hashlib
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from jffs2_board_boot import BANNER, BIG, make_tree, run_steps  # noqa: E402
from userland_boot import PROMPT, Console, fail  # noqa: E402

UBI = 0x400000  # the "ubi" partition of the board's NAND
# The board's NAND geometry in a 64 MiB chip: "ubi" holds 480 blocks, room
# for the workload, and each mount scans and erases half of what the default
# chip's would.
CHIP = "64mib"


def boot(emu, kernel, qvfen_flash, nand, steps, banner):
    c = Console([emu, "--kernel", kernel, "--board", "qvfen-c", "--flash", qvfen_flash, "--nand", nand,
                 "--nand-chip", CHIP, "--hang-seconds", "0", "--max-insns", "120000000000"])
    try:
        if not c.wait_for(re.escape(PROMPT), timeout=180):
            fail("no shell prompt %r" % PROMPT, c.out, c.close())
        run_steps(c, steps)
        if banner and BANNER not in c.out:
            fail("no banner %r" % BANNER, c.out, "")
    finally:
        if c.proc.poll() is None:
            c.close()


def main():
    emu, kernel, qvfen_flash, tool = sys.argv[1:5]
    big_sum = hashlib.md5(BIG).hexdigest()
    new_sum = hashlib.md5(BIG + b"more\n").hexdigest()
    mount = "mkdir -p /tmp/m; mount -t jffs2 %s mtd:ubi /tmp/m; echo mount $?\r"
    first = [
        (mount % "-o ro", r"\nmount 0\r?\n", "the read-only mount"),
        ("cat /tmp/m/etc/motd; ls -l /tmp/m/link; ls /tmp/m | tr '\\n' ' '; echo\r",
         r"\nhello from the host\r?\n[^\n]* /tmp/m/link -> etc/motd\r?\netc gone link \r?\n", "the host tree"),
        ("md5sum /tmp/m/etc/deep/big\r", r"\n%s  /tmp/m/etc/deep/big\r?\n" % big_sum, "the big file's bytes"),
        ("touch /tmp/m/x; echo touch $?\r", r"\ntouch 1\r?\n", "a read-only mount"),
        ("ps | grep -c '[j]ffs2_gcd_mtd'\r", r"\n0\r?\n", "no collector on a read-only mount"),
        ("umount /tmp/m; " + mount % "", r"\nmount 0\r?\n", "the writable mount"),
        ("ps | grep -o '[j]ffs2_gcd_mtd[0-9]*'\r", r"\njffs2_gcd_mtd[0-9]+\r?\n", "the collector thread"),
        ("echo more >> /tmp/m/etc/deep/big; mkdir /tmp/m/new; echo fresh > /tmp/m/new/f; "
         "mv /tmp/m/etc/motd /tmp/m/new/motd; rm /tmp/m/gone; echo changed $?\r", r"\nchanged 0\r?\n", "the changes"),
        ("umount /tmp/m; echo umount $?\r", r"\numount 0\r?\n", "the unmount"),
        ("poweroff -f\r", None, "power-off"),
    ]
    second = [
        (mount % "", r"\nmount 0\r?\n", "the mount after the reboot"),
        ("cat /tmp/m/new/f /tmp/m/new/motd; ls /tmp/m | tr '\\n' ' '; echo\r",
         r"\nfresh\r?\nhello from the host\r?\netc link new \r?\n", "the changed tree"),
        ("md5sum /tmp/m/etc/deep/big\r", r"\n%s  /tmp/m/etc/deep/big\r?\n" % new_sum, "the appended file"),
        ("umount /tmp/m; poweroff -f\r", None, "power-off"),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        make_tree(tree)
        for summary in (False, True):
            name = "e128n%s" % ("-sum" if summary else "")
            img = os.path.join(tmp, name + ".img")
            subprocess.run(["mkfs.jffs2", "-b", "-e", "128KiB", "-n", "-x", "zlib", "-x", "lzo",
                            "-r", tree, "-o", img], check=True)
            if summary:
                subprocess.run(["sumtool", "-b", "-e", "128KiB", "-n", "-i", img, "-o", img + ".s"], check=True)
                img += ".s"
            nand = os.path.join(tmp, name + ".nand")
            subprocess.run([sys.executable, tool, "nand", "--chip", CHIP, "--image", "%#x:%s" % (UBI, img), nand],
                           check=True)
            boot(emu, kernel, qvfen_flash, nand, first, True)
            boot(emu, kernel, qvfen_flash, nand, second, False)
            pages = os.path.join(tmp, name + ".pages")
            subprocess.run([sys.executable, tool, "nand-read", "--chip", CHIP, nand, pages], check=True)
            part = os.path.join(tmp, name + ".part")
            with open(pages, "rb") as f:
                f.seek(UBI)
                data = f.read()
            with open(part, "wb") as f:
                f.write(data)
            dump = subprocess.run(["jffs2dump", "-b", "-c", part],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            text = dump.stdout.decode("latin-1")
            if dump.returncode or "Wrong" in text or "Dirent" not in text:
                fail("%s: jffs2dump on the written NAND" % name, text[-4000:], "")
            print("%s: ok" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
