#!/usr/bin/env python3
"""A NAND file for the qvfen-c board whose "ubi" partition holds a ubinize
image: a static volume "data" of a known pattern and a dynamic volume
"rootfs_data" of 4 MiB.

usage: ubi_nand_image.py UBINIZE FLASH_TOOL OUT

The pattern of byte i is (i * 7 + (i >> 9)) & 0xff over DATA_SIZE bytes; the
user test ubi_volumes checks it byte by byte.
"""
import os
import subprocess
import sys
import tempfile

DATA_SIZE = 300000
UBI_OFFSET = 0x400000  # the "ubi" partition of the board's NAND


def main():
    ubinize, tool, out = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data")
        with open(data, "wb") as f:
            f.write(bytes((i * 7 + (i >> 9)) & 0xff for i in range(DATA_SIZE)))
        ini = os.path.join(tmp, "ubi.ini")
        with open(ini, "w") as f:
            f.write("[data]\nmode=ubi\nimage=%s\nvol_id=0\nvol_type=static\nvol_name=data\n" % data)
            f.write("[rootfs_data]\nmode=ubi\nvol_id=1\nvol_type=dynamic\nvol_size=4MiB\nvol_name=rootfs_data\n")
        img = os.path.join(tmp, "ubi.img")
        subprocess.run([ubinize, "-o", img, "-m", "2048", "-p", "128KiB", "-s", "2048", ini], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([sys.executable, tool, "nand", out, "--image", "%#x:%s" % (UBI_OFFSET, img)], check=True)


if __name__ == "__main__":
    main()
