#!/usr/bin/env python3
"""A NAND file for the qvfen-c board whose "ubi" partition holds a ubinize
image with a dynamic volume "rootfs": a file system made by mkfs.ubifs
(2048-byte I/O units, 126976-byte LEBs, zlib) of a small tree with a file of
random bytes, whose data nodes are stored uncompressed and fill whole LEBs.
Volumes 1 to 3 are for the mount's refusals: "empty" (no image), "small"
(16 LEBs) and "lzo" (a file system whose default compressor is LZO).

usage: ubifs_nand_image.py MKFS_UBIFS UBINIZE FLASH_TOOL OUT
"""
import os
import random
import subprocess
import sys
import tempfile

from bootlib import ubi_nand


def main():
    mkfs, ubinize, tool, out = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "etc"))
        with open(os.path.join(root, "etc", "hostname"), "w") as f:
            f.write("qvfen\n")
        rnd = random.Random(1)
        with open(os.path.join(root, "blob"), "wb") as f:
            f.write(bytes(rnd.getrandbits(8) for _ in range(400000)))
        fs = os.path.join(tmp, "ubifs.img")
        subprocess.run([mkfs, "-q", "-m", "2048", "-e", "126976", "-c", "120", "-x", "zlib", "-r", root, "-o", fs],
                       check=True)
        lzo = os.path.join(tmp, "lzo.img")
        subprocess.run([mkfs, "-q", "-m", "2048", "-e", "126976", "-c", "20", "-x", "lzo", "-l", "2", "-r",
                        os.path.join(root, "etc"), "-o", lzo], check=True)
        ini = os.path.join(tmp, "ubi.ini")
        with open(ini, "w") as f:
            f.write("[rootfs]\nmode=ubi\nimage=%s\nvol_id=0\nvol_type=dynamic\nvol_size=12MiB\n"
                    "vol_name=rootfs\n" % fs)
            f.write("[empty]\nmode=ubi\nvol_id=1\nvol_type=dynamic\nvol_size=%d\nvol_name=empty\n" % (20 * 126976))
            f.write("[small]\nmode=ubi\nvol_id=2\nvol_type=dynamic\nvol_size=%d\nvol_name=small\n" % (16 * 126976))
            f.write("[lzo]\nmode=ubi\nimage=%s\nvol_id=3\nvol_type=dynamic\nvol_size=%d\nvol_name=lzo\n"
                    % (lzo, 20 * 126976))
        ubi_nand(ubinize, tool, ini, out)


if __name__ == "__main__":
    main()
