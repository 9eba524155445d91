#!/usr/bin/env python3
"""Write a boot flash image holding the boot loader's configuration blocks.

usage: qv-flash-image.py OUT [--size BYTES] [--hard OFFSET] [--soft OFFSET]
                         [--board-name TEXT] [--mac XX:XX:XX:XX:XX:XX]
                         [--hw-options N] [--wlan-rle HEX] [--serial TEXT]

The hard block (magic "draH") and the soft block (magic "tfoS", then a
checksum word) sit at 4 KiB multiples; every number is big-endian. A record
is a 16-bit length, a 16-bit tag and the data, zero-padded to whole words. The
rest of the image reads as erased flash (0xff). Give the image to the
emulator with --flash.
"""
import argparse
import struct
import sys

TAG_MAC = 4
TAG_BOARD_NAME = 5
TAG_SERIAL = 11
TAG_HW_OPTIONS = 21
TAG_WLAN_DATA = 22


def record(tag, data):
    # Data padded with zeros to whole words, the padding counted in the
    # length: readers that step by the length and readers that round it up
    # then find the same records.
    data = data + b"\0" * (-len(data) % 4)
    return struct.pack(">HH", len(data), tag) + data


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--size", type=lambda v: int(v, 0), default=0x20000)
    ap.add_argument("--hard", type=lambda v: int(v, 0), default=0xb000)
    ap.add_argument("--soft", type=lambda v: int(v, 0), default=0xf000)
    ap.add_argument("--board-name")
    ap.add_argument("--serial")
    ap.add_argument("--mac")
    ap.add_argument("--hw-options", type=lambda v: int(v, 0))
    ap.add_argument("--wlan-rle", help="calibration record data in hexadecimal")
    a = ap.parse_args()

    for name, off in (("--hard", a.hard), ("--soft", a.soft)):
        if off % 4096 or off + 4096 > a.size:
            sys.exit(f"{name} {off:#x}: not a 4 KiB multiple inside the image")
    if a.hard == a.soft:
        sys.exit("the hard and soft blocks overlap")

    hard = struct.pack(">I", 0x64726148)
    if a.board_name is not None:
        hard += record(TAG_BOARD_NAME, a.board_name.encode() + b"\0")
    if a.serial is not None:
        hard += record(TAG_SERIAL, a.serial.encode() + b"\0")
    if a.mac is not None:
        hard += record(TAG_MAC, bytes(int(x, 16) for x in a.mac.split(":")) + b"\0\0")
    if a.hw_options is not None:
        hard += record(TAG_HW_OPTIONS, struct.pack(">I", a.hw_options))
    if a.wlan_rle is not None:
        hard += record(TAG_WLAN_DATA, bytes.fromhex(a.wlan_rle))
    hard += b"\0\0\0\0"
    if len(hard) > 4096:
        sys.exit("the hard configuration does not fit its 4 KiB block")

    soft = struct.pack(">II", 0x74666f53, 0) + b"\0\0\0\0"

    image = bytearray(b"\xff" * a.size)
    image[a.hard:a.hard + len(hard)] = hard
    image[a.soft:a.soft + len(soft)] = soft
    with open(a.out, "wb") as f:
        f.write(image)


if __name__ == "__main__":
    main()
