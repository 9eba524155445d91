#!/usr/bin/env python3
"""Flash files holding a ubinize image of a static volume "data" of a known
pattern and a dynamic volume "rootfs_data" of 4 MiB: a NAND file for the
qvfen-c board (in its "ubi" partition, 2048-byte pages, 128 KiB blocks), or a
copy of a qvsil NOR file (in its "firmware" partition, 64 KiB sectors, every
PEB past the image given an erase-counter header as a formatter leaves it, so
that the board need not erase them all at attach, which takes long on SPI NOR).

usage: ubi_nand_image.py nand UBINIZE FLASH_TOOL OUT
       ubi_nand_image.py nor UBINIZE BASE_NOR_FILE OUT
       ubi_nand_image.py ubiblock UBINIZE FLASH_TOOL OUT
       ubi_nand_image.py ubiblock-ubifs UBINIZE FLASH_TOOL OUT

The ubiblock kinds lay a NAND file with volumes 0 "rootfs", 1 "data" (the
static pattern volume), 2 "rootfs_data" and 3 "extra". In "ubiblock",
"rootfs" holds mksquashfs -comp xz output of a tree of /hello and /noise
(NOISE_SIZE bytes of xorshift32 output from NOISE_SEED, one low byte per
step, so that the image spans several LEBs); in "ubiblock-ubifs" it starts
with a UBIFS node magic. The user test board_ubiblock checks both.

The pattern of byte i is (i * 7 + (i >> 9)) & 0xff over DATA_SIZE bytes; the
user test ubi_volumes checks it byte by byte.
"""
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

from bootlib import ubi_nand

DATA_SIZE = 300000
NOR_OFFSET = 0x10000  # the "firmware" partition of the NOR board
NOR_PEB, NOR_PARTITION = 0x10000, 0x1000000 - 0x10000


def ec_header(image_seq, vid_hdr_offset, data_offset):
    """An erase-counter header of count 0; the CRC is stored uninverted."""
    head = struct.pack(">IB3xQIII32x", 0x55424923, 1, 0, vid_hdr_offset, data_offset, image_seq)
    return head + struct.pack(">I", zlib.crc32(head) ^ 0xFFFFFFFF)


NOISE_SIZE, NOISE_SEED = 400000, 0x2545F491


def noise():
    x, out = NOISE_SEED, bytearray(NOISE_SIZE)
    for i in range(NOISE_SIZE):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out[i] = x & 0xFF
    return bytes(out)


def rootfs_volume(kind, tmp, data):
    """The ini sections of the ubiblock images and the volume files."""
    rootfs = os.path.join(tmp, "rootfs.img")
    if kind == "ubiblock":
        tree = os.path.join(tmp, "tree")
        os.mkdir(tree)
        with open(os.path.join(tree, "hello"), "w") as f:
            f.write("hello from a UBI volume\n")
        with open(os.path.join(tree, "noise"), "wb") as f:
            f.write(noise())
        subprocess.run(["mksquashfs", tree, rootfs, "-comp", "xz", "-all-root", "-noappend", "-quiet",
                        "-no-progress"], check=True, stdout=subprocess.DEVNULL)
        listing = subprocess.run(["unsquashfs", "-lls", rootfs], check=True, capture_output=True,
                                 text=True).stdout
        if not re.search(r"\s%d \S+ \S+ squashfs-root/noise$" % NOISE_SIZE, listing, re.M):
            sys.exit("unsquashfs does not list /noise:\n" + listing)
        if os.path.getsize(rootfs) < 2 * 126976:
            sys.exit("the SquashFS image spans fewer than two LEBs")
    else:
        with open(rootfs, "wb") as f:
            f.write(bytes([0x31, 0x18, 0x10, 0x06]) + b"\0" * 4092)
    return ("[rootfs]\nmode=ubi\nimage=%s\nvol_id=0\nvol_type=dynamic\nvol_size=2MiB\nvol_name=rootfs\n" % rootfs
            + "[data]\nmode=ubi\nimage=%s\nvol_id=1\nvol_type=static\nvol_name=data\n" % data
            + "[rootfs_data]\nmode=ubi\nvol_id=2\nvol_type=dynamic\nvol_size=1MiB\nvol_name=rootfs_data\n"
            + "[extra]\nmode=ubi\nvol_id=3\nvol_type=dynamic\nvol_size=512KiB\nvol_name=extra\n")


def main():
    kind, ubinize, tool_or_base, out = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data")
        with open(data, "wb") as f:
            f.write(bytes((i * 7 + (i >> 9)) & 0xff for i in range(DATA_SIZE)))
        ini = os.path.join(tmp, "ubi.ini")
        with open(ini, "w") as f:
            if kind.startswith("ubiblock"):
                f.write(rootfs_volume(kind, tmp, data))
            else:
                f.write("[data]\nmode=ubi\nimage=%s\nvol_id=0\nvol_type=static\nvol_name=data\n" % data)
                f.write("[rootfs_data]\nmode=ubi\nvol_id=1\nvol_type=dynamic\nvol_size=4MiB\nvol_name=rootfs_data\n")
        if kind != "nor":
            ubi_nand(ubinize, tool_or_base, ini, out)
            return
        img = os.path.join(tmp, "ubi.img")
        subprocess.run([ubinize, "-o", img, "-m", "1", "-p", "64KiB", ini], check=True, stdout=subprocess.DEVNULL)
        with open(tool_or_base, "rb") as f:
            chip = bytearray(f.read())
        with open(img, "rb") as f:
            ubi = f.read()
        chip[NOR_OFFSET:NOR_OFFSET + len(ubi)] = ubi
        image_seq = struct.unpack(">I", ubi[24:28])[0]
        for peb in range(len(ubi) // NOR_PEB, NOR_PARTITION // NOR_PEB):
            at = NOR_OFFSET + peb * NOR_PEB
            chip[at:at + NOR_PEB] = ec_header(image_seq, 64, 128) + b"\xff" * (NOR_PEB - 64)
        with open(out, "wb") as f:
            f.write(chip)


if __name__ == "__main__":
    main()
