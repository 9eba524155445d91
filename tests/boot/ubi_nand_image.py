#!/usr/bin/env python3
"""Flash files holding a ubinize image of a static volume "data" of a known
pattern and a dynamic volume "rootfs_data" of 4 MiB: a NAND file for the
qvfen-c board (in its "ubi" partition, 2048-byte pages, 128 KiB blocks), or a
copy of a qvsil NOR file (in its "firmware" partition, 64 KiB sectors, every
PEB past the image given an erase-counter header as a formatter leaves it, so
that the board need not erase them all at attach, which takes long on SPI NOR).

usage: ubi_nand_image.py nand UBINIZE FLASH_TOOL OUT
       ubi_nand_image.py nor UBINIZE BASE_NOR_FILE OUT

The pattern of byte i is (i * 7 + (i >> 9)) & 0xff over DATA_SIZE bytes; the
user test ubi_volumes checks it byte by byte.
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

DATA_SIZE = 300000
UBI_OFFSET = 0x400000  # the "ubi" partition of the board's NAND
NOR_OFFSET = 0x10000  # the "firmware" partition of the NOR board
NOR_PEB, NOR_PARTITION = 0x10000, 0x1000000 - 0x10000


def ec_header(image_seq, vid_hdr_offset, data_offset):
    """An erase-counter header of count 0; the CRC is stored uninverted."""
    head = struct.pack(">IB3xQIII32x", 0x55424923, 1, 0, vid_hdr_offset, data_offset, image_seq)
    return head + struct.pack(">I", zlib.crc32(head) ^ 0xFFFFFFFF)


def main():
    kind, ubinize, tool_or_base, out = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data")
        with open(data, "wb") as f:
            f.write(bytes((i * 7 + (i >> 9)) & 0xff for i in range(DATA_SIZE)))
        ini = os.path.join(tmp, "ubi.ini")
        with open(ini, "w") as f:
            f.write("[data]\nmode=ubi\nimage=%s\nvol_id=0\nvol_type=static\nvol_name=data\n" % data)
            f.write("[rootfs_data]\nmode=ubi\nvol_id=1\nvol_type=dynamic\nvol_size=4MiB\nvol_name=rootfs_data\n")
        img = os.path.join(tmp, "ubi.img")
        if kind == "nand":
            subprocess.run([ubinize, "-o", img, "-m", "2048", "-p", "128KiB", "-s", "2048", ini], check=True,
                           stdout=subprocess.DEVNULL)
            subprocess.run([sys.executable, tool_or_base, "nand", out, "--image", "%#x:%s" % (UBI_OFFSET, img)],
                           check=True)
            return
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
