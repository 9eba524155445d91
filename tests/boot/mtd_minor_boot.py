#!/usr/bin/env python3
"""The qvsil board's "firmware" partition holding a minor-format image.

usage: mtd_minor_boot.py EMULATOR TEST_ELF FLASH_IMAGE

A copy of FLASH_IMAGE gets at "firmware" (chip address 0x10000) the minor
header of the file "kernel" and, at 0x40000 into the partition, a SquashFS
image made by mksquashfs. One boot (self-test mtd_proc_list, with the chip
named by --nor-chip) must show the splitter's notice, "kernel" and "rootfs"
added, one root notice for "rootfs", "rootfs_data" behind the SquashFS
image, and /proc/mtd listing every partition with its size and erase size.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHIP_SIZE, FIRMWARE, ROOTFS = 0x1000000, 0x10000, 0x40000
ERASE = 0x10000


def minor_image(squashfs):
    # The header of a YAFFS object: type 1 (file), parent 1, a 0xffff
    # checksum and the name "kernel"; then the kernel's bytes.
    head = struct.pack(">II", 1, 1) + b"\xff\xff" + b"kernel\0"
    kernel = head + bytes((i * 5) & 0xff for i in range(0x8000))
    return kernel + b"\xff" * (ROOTFS - len(kernel)) + squashfs


def main():
    emu, kernel, image = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        os.makedirs(os.path.join(tree, "etc"))
        with open(os.path.join(tree, "etc", "hostname"), "w") as f:
            f.write("qvsil\n")
        sqfs = os.path.join(tmp, "root.sqfs")
        subprocess.run(["mksquashfs", tree, sqfs, "-comp", "xz", "-noappend", "-quiet", "-no-progress"],
                       check=True, stdout=subprocess.DEVNULL)
        data = open(sqfs, "rb").read()
        used = struct.unpack_from("<Q", data, 40)[0]
        flash = os.path.join(tmp, "nor.img")
        shutil.copyfile(image, flash)
        with open(flash, "r+b") as f:
            f.seek(FIRMWARE)
            f.write(minor_image(data))

        rootfs_start = FIRMWARE + ROOTFS
        data_start = (rootfs_start + used + ERASE - 1) // ERASE * ERASE
        expect = [
            r"^m25p80 spi0\.0: mx25l12805d \(16384 Kbytes\)$",
            r"^2 minor-fw partitions found on MTD device firmware$",
            r'^0x000000010000-0x000000050000 : "kernel"$',
            r'^0x000000050000-0x000001000000 : "rootfs"$',
            r"^mtd: device 7 \(rootfs\) set to be root filesystem$",
            r"^1 squashfs-split partitions found on MTD device rootfs$",
            r'^0x%012x-0x000001000000 : "rootfs_data"$' % data_start,
        ]
        listing = [
            'mtd0: 0000b000 00010000 "ruskwell"',
            'mtd1: 00001000 00010000 "hard_config"',
            'mtd2: 00001000 00010000 "bios"',
            'mtd3: 00002000 00010000 "ruskwell2"',
            'mtd4: 00001000 00001000 "soft_config"',  # erased on its own: its size
            'mtd5: 00ff0000 00010000 "firmware"',
            'mtd6: 00040000 00010000 "kernel"',
            'mtd7: 00fb0000 00010000 "rootfs"',
            'mtd8: %08x 00010000 "rootfs_data"' % (CHIP_SIZE - data_start),
        ]
        cmd = [sys.executable, os.path.join(HERE, "selftest_boot.py"), emu, kernel, "mtd_proc_list",
               "--board", "qvsil", "--append", "kmac=00:0c:42:00:00:10", "--emu-arg=--flash",
               "--emu-arg=" + flash, "--emu-arg=--flash-private", "--emu-arg=--nor-chip",
               "--emu-arg=mx25l12805d"]
        for e in expect:
            cmd += ["--expect", e]
        for line in listing:
            cmd += ["--expect", "^mtd list: %s$" % re.escape(line)]
        # Only the first "rootfs" becomes the root device.
        cmd += ["--reject", r"^mtd: device (?!7 ).*set to be root filesystem$"]
        return subprocess.run(cmd).returncode


if __name__ == "__main__":
    sys.exit(main())
