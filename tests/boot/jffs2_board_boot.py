#!/usr/bin/env python3
"""JFFS2 images from mkfs.jffs2 (and sumtool) in the qvsil board's NOR flash.

usage: jffs2_board_boot.py EMULATOR KERNEL_ELF FLASH_IMAGE

For each image kind (64 KiB blocks with clean markers, 128 KiB blocks
without; each with and without summaries; rtime only), a copy of FLASH_IMAGE
gets the image at the start of "firmware". The first boot shows the JFFS2
banner, mounts the partition read-only and sees the host tree, then mounts it
writable and changes it (a new file, an append, a rename, a removal, a new
directory). A second boot over the same file sees the changed tree. The
flash the board wrote passes jffs2dump's CRC checks.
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

# A 1 MiB chip of 64 KiB sectors: "firmware" holds 15 blocks, room for the
# workload, and the mount scans and erases no more.
FIRMWARE, CHIP = 0x10000, 0x100000
BANNER = "jffs2: version 2.2 (NAND) (SUMMARY) (LZMA) (RTIME) (CMODE_PRIORITY)"
BIG = bytes((i * 13 + (i >> 8)) & 0xff for i in range(70000))


def make_tree(root):
    os.makedirs(os.path.join(root, "etc", "deep"))
    with open(os.path.join(root, "etc", "motd"), "w") as f:
        f.write("hello from the host\n")
    with open(os.path.join(root, "etc", "deep", "big"), "wb") as f:
        f.write(BIG)
    with open(os.path.join(root, "gone"), "w") as f:
        f.write("to be removed\n")
    os.symlink("etc/motd", os.path.join(root, "link"))


def run_steps(c, steps):
    for typed, shows, what in steps:
        c.type(typed)
        if shows is None:
            c.proc.wait(timeout=120)
            return
        if not c.wait_for(shows, timeout=180):
            fail(what, c.out, c.close())


def boot(emu, kernel, flash, steps, banner):
    c = Console([emu, "--kernel", kernel, "--board", "qvsil", "--append", "kmac=00:0c:42:00:00:10",
                 "--flash", flash, "--nor-chip", "m25p80", "--hang-seconds", "0",
                 "--max-insns", "80000000000"])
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
    emu, kernel, image = sys.argv[1:4]
    big_sum = hashlib.md5(BIG).hexdigest()
    new_sum = hashlib.md5(BIG + b"more\n").hexdigest()
    mount = "mkdir -p /tmp/m; mount -t jffs2 %s mtd:firmware /tmp/m; echo mount $?\r"
    first = [
        (mount % "-o ro", r"\nmount 0\r?\n", "the read-only mount"),
        ("cat /tmp/m/etc/motd; ls -l /tmp/m/link; ls /tmp/m | tr '\\n' ' '; echo\r",
         r"\nhello from the host\r?\n[^\n]* /tmp/m/link -> etc/motd\r?\netc gone link \r?\n", "the host tree"),
        ("md5sum /tmp/m/etc/deep/big\r", r"\n%s  /tmp/m/etc/deep/big\r?\n" % big_sum, "the big file's bytes"),
        ("touch /tmp/m/x; echo touch $?\r", r"\ntouch 1\r?\n", "a read-only mount"),
        ("umount /tmp/m; " + mount % "", r"\nmount 0\r?\n", "the writable mount"),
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
        for erase, extra in ((64, []), (128, ["-n"])):
            for summary in (False, True):
                name = "e%d%s%s" % (erase, "n" if extra else "", "-sum" if summary else "")
                img = os.path.join(tmp, name + ".img")
                subprocess.run(["mkfs.jffs2", "-b", "-e", "%dKiB" % erase, "-x", "zlib", "-x", "lzo",
                                "-r", tree, "-o", img] + extra, check=True)
                if summary:
                    subprocess.run(["sumtool", "-b", "-e", "%dKiB" % erase, "-i", img, "-o", img + ".s"]
                                   + extra, check=True)
                    img += ".s"
                flash = os.path.join(tmp, name + ".nor")
                with open(image, "rb") as f, open(flash, "wb") as out:
                    out.write(f.read(CHIP))
                with open(flash, "r+b") as f:
                    f.seek(FIRMWARE)
                    f.write(open(img, "rb").read())
                boot(emu, kernel, flash, first, True)
                boot(emu, kernel, flash, second, False)
                part = os.path.join(tmp, name + ".part")
                with open(flash, "rb") as f:
                    f.seek(FIRMWARE)
                    data = f.read(CHIP - FIRMWARE)
                with open(part, "wb") as f:
                    f.write(data)
                dump = subprocess.run(["jffs2dump", "-b", "-c", part],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                text = dump.stdout.decode("latin-1")
                if dump.returncode or "Wrong" in text or "Dirent" not in text:
                    fail("%s: jffs2dump on the written flash" % name, text, "")
                print("%s: ok" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
