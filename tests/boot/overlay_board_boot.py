#!/usr/bin/env python3
"""The router layout on the qvsil board's NOR flash: an xz SquashFS image
from mksquashfs in "rootfs" as the lower layer, upper and work directories
on JFFS2 in "rootfs_data" (erased flash, formatted by the first mount).

usage: overlay_board_boot.py EMULATOR KERNEL_ELF FLASH_IMAGE

A copy of FLASH_IMAGE gets a minor header and the SquashFS image in
"firmware". The first boot mounts the overlay from the shell (with index=on,
which falls back: the SquashFS layer has no file handles) and checks the
console warnings, copy-up three directories deep with mode, owner
and times, an empty copy for O_TRUNC and none for a read-only open, a 0:0
whiteout for rm, rmdir of a merged directory holding only whiteouts and the
opaque mkdir after it, a refused whiteout mknod, and a
merged listing that shows each name once. A second boot
over the same flash file sees every change again.
"""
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

FIRMWARE, ROOTFS = 0x10000, 0x40000
STAMP = 1500000000  # times of the lower tree


def minor_image(squashfs):
    head = struct.pack(">II", 1, 1) + b"\xff\xff" + b"kernel\0"
    kernel = head + bytes((i * 3) & 0xff for i in range(0x8000))
    return kernel + b"\xff" * (ROOTFS - len(kernel)) + squashfs


def make_tree(root):
    for d in ("a/b/c", "etc", "gone_dir"):
        os.makedirs(os.path.join(root, d))
    files = {"a/b/c/deep": "deep lower\n", "etc/one": "1\n", "etc/two": "2\n", "gone": "gone\n",
             "gone_dir/only": "x\n", "big": "b" * 5000, "keep": "kept\n"}
    for name, text in files.items():
        with open(os.path.join(root, name), "w") as f:
            f.write(text)
    os.chmod(os.path.join(root, "a/b"), 0o750)
    os.chmod(os.path.join(root, "a/b/c/deep"), 0o640)
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            os.utime(os.path.join(dirpath, n), (STAMP, STAMP))


def run(c, steps):
    for typed, shows, what in steps:
        c.type(typed)
        if shows is None:
            c.proc.wait(timeout=120)
            return
        if not c.wait_for(shows, timeout=180):
            fail(what, c.out, c.close())


def boot(emu, kernel, flash, steps, expect):
    c = Console([emu, "--kernel", kernel, "--board", "qvsil", "--append", "kmac=00:0c:42:00:00:10",
                 "--flash", flash, "--nor-chip", "mx25l12805d", "--hang-seconds", "0",
                 "--max-insns", "80000000000"])
    try:
        if not c.wait_for(re.escape(PROMPT), timeout=180):
            fail("no shell prompt %r" % PROMPT, c.out, c.close())
        run(c, steps)
        for line in expect:
            if not re.search(line, c.out, re.M):
                fail("no console line %r" % line, c.out, "")
    finally:
        if c.proc.poll() is None:
            c.close()


def main():
    emu, kernel, image = sys.argv[1:4]
    mount = ("mkdir -p /tmp/rom /tmp/data /tmp/o; mknod /tmp/rootfs.blk b 31 7; "
             "mount -t squashfs -o ro /tmp/rootfs.blk /tmp/rom && mount -t jffs2 mtd:rootfs_data /tmp/data && "
             "mkdir -p /tmp/data/upper /tmp/data/work && mount -t overlay overlay -o "
             "lowerdir=/tmp/rom,upperdir=/tmp/data/upper,workdir=/tmp/data/work,index=on /tmp/o; echo mount $?\r")
    up = "/tmp/data/upper"
    first = [
        (mount, r"\nmount 0\r?\n", "the overlay mount"),
        ("cat /tmp/o/keep; ls %s | tr '\\n' ' '; echo end\r" % up, r"\nkept\r?\nend\r?\n",
         "no copy-up for a read-only open"),
        ("echo more >> /tmp/o/a/b/c/deep; echo append $?\r", r"\nappend 0\r?\n", "the write three deep"),
        ("stat -c '%%a %%Y' %s/a/b %s/a/b/c/deep; cat %s/a/b/c/deep\r" % (up, up, up),
         r"\n750 %d\r?\n640 \d+\r?\ndeep lower\r?\nmore\r?\n" % STAMP, "the copied-up directories and file"),
        ("stat -c '%%u:%%g %%Y' %s/a\r" % up, r"\n0:0 %d\r?\n" % STAMP, "the copied-up directory's owner"),
        (": > /tmp/o/big; stat -c 'size %%s' %s/big\r" % up, r"\nsize 0\r?\n", "the O_TRUNC copy-up"),
        ("rm /tmp/o/gone; stat -c '%%F %%t:%%T' %s/gone\r" % up, r"\ncharacter special file 0:0\r?\n",
         "the whiteout"),
        # rm -r reads the directory (empty: its only name is whited out) and removes it.
        ("rm /tmp/o/gone_dir/only; rm -r /tmp/o/gone_dir; echo rmdir $?\r", r"\nrmdir 0\r?\n",
         "rmdir of a directory holding only whiteouts"),
        ("mkdir /tmp/o/gone_dir; ls -a /tmp/o/gone_dir | tr '\\n' ' '; echo end\r", r"\n\. \.\. end\r?\n",
         "the opaque directory"),
        ("mknod /tmp/o/node c 0 0 2>/dev/null; echo mknod $?\r", r"\nmknod 1\r?\n", "a whiteout by mknod"),
        ("echo 3 > /tmp/o/etc/three; echo 1 > /tmp/o/etc/one; ls -a /tmp/o/etc | tr '\\n' ' '; echo end\r",
         r"\n\. \.\. one three two end\r?\n", "the merged listing"),
        ("umount /tmp/o; umount /tmp/data; echo umount $?\r", r"\numount 0\r?\n", "the unmount"),
        ("poweroff -f\r", None, "power-off"),
    ]
    expect = [
        r"overlayfs: fs on '/tmp/rom' does not support file handles, falling back to index=off\.",
        r"overlayfs: upper fs does not support tmpfile\.",
    ]
    second = [
        (mount, r"\nmount 0\r?\n", "the mount after the reboot"),
        ("cat /tmp/o/a/b/c/deep; ls /tmp/o | tr '\\n' ' '; echo end\r",
         r"\ndeep lower\r?\nmore\r?\na big etc gone_dir keep end\r?\n", "the tree after the reboot"),
        ("ls -a /tmp/o/gone_dir | tr '\\n' ' '; cat /tmp/o/etc/three; echo end\r", r"\n\. \.\. 3\r?\nend\r?\n",
         "the opaque directory and the new file after the reboot"),
        ("umount /tmp/o; umount /tmp/data; poweroff -f\r", None, "power-off"),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        make_tree(tree)
        sqfs = os.path.join(tmp, "lower.sqfs")
        subprocess.run(["mksquashfs", tree, sqfs, "-comp", "xz", "-all-root", "-noappend", "-quiet",
                        "-no-progress"], check=True, stdout=subprocess.DEVNULL)
        flash = os.path.join(tmp, "nor.img")
        shutil.copyfile(image, flash)
        with open(flash, "r+b") as f:
            f.seek(FIRMWARE)
            f.write(minor_image(open(sqfs, "rb").read()))
        boot(emu, kernel, flash, first, expect)
        boot(emu, kernel, flash, second, [])
    print("overlay router layout: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
