#!/usr/bin/env python3
"""The root file system from flash: the default image's tree as a SquashFS
image in the qvsil board's "firmware" partition, behind a minor header.

usage: root_flash_boot.py EMULATOR KERNEL_ELF FLASH_IMAGE STAGE_DIR
       root_flash_boot.py EMULATOR KERNEL_ELF FLASH_IMAGE STAGE_DIR --ubi UBINIZE FLASH_TOOL

STAGE_DIR (the default image's tree) becomes an xz SquashFS image owned by
root; a copy of FLASH_IMAGE gets the minor header and the image at 0x40000
into "firmware". The kernel boots with an rdinit= that names no program, so
it mounts the "rootfs" partition's block device and runs /init from flash:
the console must show the root notice and the read-only SquashFS mount of
block device 31:7, and the shell on it must see the flash tree (its files,
a read-only root, and the same bytes as the host tree).

With --ubi the image is instead the only content of volume "rootfs" of a
ubinize image laid by FLASH_TOOL into the "ubi" partition of a qvfen-c NAND
file (FLASH_IMAGE is then the board's NOR file): the kernel makes the UBI
block device ubiblock0_0 the root device and mounts it.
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

FIRMWARE, ROOTFS = 0x10000, 0x40000
UBI_PARTITION = 0x400000  # the "ubi" partition of the qvfen-c NAND


def ubi_nand(tmp, sqfs, ubinize, flash_tool):
    """A qvfen-c NAND file whose UBI volume "rootfs" holds the image."""
    ini = os.path.join(tmp, "ubi.ini")
    with open(ini, "w") as f:
        f.write("[rootfs]\nmode=ubi\nimage=%s\nvol_id=0\nvol_type=dynamic\nvol_size=4MiB\nvol_name=rootfs\n"
                % sqfs)
    img, nand = os.path.join(tmp, "ubi.img"), os.path.join(tmp, "nand.img")
    subprocess.run([ubinize, "-o", img, "-m", "2048", "-p", "128KiB", "-s", "2048", ini], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([sys.executable, flash_tool, "nand", nand, "--image", "%#x:%s" % (UBI_PARTITION, img)],
                   check=True)
    return nand


def minor_image(squashfs):
    # A minor header of the file "kernel", then the kernel's bytes.
    head = struct.pack(">II", 1, 1) + b"\xff\xff" + b"kernel\0"
    kernel = head + bytes((i * 7) & 0xff for i in range(0x8000))
    return kernel + b"\xff" * (ROOTFS - len(kernel)) + squashfs


def main():
    emu, kernel, image, stage = sys.argv[1:5]
    ubi = sys.argv[6:8] if sys.argv[5:6] == ["--ubi"] else None
    busybox = open(os.path.join(stage, "bin", "busybox"), "rb").read()
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        shutil.copytree(stage, tree, symlinks=True)
        with open(os.path.join(tree, "etc", "flash-marker"), "w") as f:
            f.write("root from flash\n")
        sqfs = os.path.join(tmp, "root.sqfs")
        # The stage holds stand-ins for device nodes; the root is read-only,
        # so the nodes the shell opens are made in the image.
        for name in os.listdir(os.path.join(tree, "dev")):
            path = os.path.join(tree, "dev", name)
            if os.path.isfile(path):
                os.unlink(path)
        nodes = ["dev/console c 0600 0 0 5 1", "dev/null c 0666 0 0 1 3", "dev/zero c 0666 0 0 1 5",
                 "dev/tty c 0666 0 0 5 0", "dev/ttyS0 c 0660 0 0 4 64"]
        pseudo = [arg for node in nodes for arg in ("-p", node)]
        subprocess.run(["mksquashfs", tree, sqfs, "-comp", "xz", "-all-root", "-noappend", "-quiet",
                        "-no-progress"] + pseudo, check=True, stdout=subprocess.DEVNULL)
        if ubi:
            board = ["--board", "qvfen-c", "--append", "rdinit=/no-such-program init=/init", "--flash", image,
                     "--nand", ubi_nand(tmp, sqfs, *ubi)]
            notices = (r"ubiblock: device ubiblock0_0 \(rootfs\) set to be root filesystem",
                       r"VFS: Mounted root \(squashfs filesystem\) readonly on device \d+:0")
        else:
            data = open(sqfs, "rb").read()
            flash = os.path.join(tmp, "nor.img")
            shutil.copyfile(image, flash)
            if FIRMWARE + ROOTFS + len(data) > os.path.getsize(flash):
                fail("the SquashFS image (%d bytes) does not fit the flash" % len(data), "")
            with open(flash, "r+b") as f:
                f.seek(FIRMWARE)
                f.write(minor_image(data))
            board = ["--board", "qvsil", "--append", "kmac=00:0c:42:00:00:10 rdinit=/no-such-program init=/init",
                     "--flash", flash]
            notices = (r"mtd: device 7 \(rootfs\) set to be root filesystem",
                       r"VFS: Mounted root \(squashfs filesystem\) readonly on device 31:7")

        c = Console([emu, "--kernel", kernel] + board + ["--flash-private", "--hang-seconds", "0", "--max-insns",
                                                         "40000000000"])
        want_sum = hashlib.md5(busybox).hexdigest()
        steps = [
            ("cat /etc/flash-marker\r", r"\nroot from flash\r?\n", "the flash tree's file"),
            ("grep ' / ' /proc/mounts\r", r"\n/dev/root / squashfs ro[,\s]", "the root mount"),
            ("touch /new-file; echo touch $?\r", r"\ntouch 1\r?\n", "a read-only root"),
            ("md5sum /bin/busybox\r", r"\n%s  /bin/busybox\r?\n" % want_sum, "busybox's bytes"),
            ("poweroff -f\r", None, "power-off"),
        ]
        try:
            if not c.wait_for(re.escape(PROMPT), timeout=180):
                fail("no shell prompt %r" % PROMPT, c.out, c.close())
            for notice in notices:
                if not re.search(notice, c.out):
                    fail("no console line %r" % notice, c.out, c.close())
            for typed, shows, what in steps:
                c.type(typed)
                if shows is None:
                    c.proc.wait(timeout=120)
                    break
                if not c.wait_for(shows, timeout=120):
                    fail(what, c.out, c.close())
        finally:
            if c.proc.poll() is None:
                c.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
