#!/usr/bin/env python3
"""The UBI headers the qvfen-c board writes, checked by Debian's ubicrc32.

usage: ubi_headers_boot.py EMULATOR TEST_ELF QVFEN_FLASH UBI_NAND UBICRC32 FLASH_TOOL

A copy of UBI_NAND (the ubinize image of ubi_nand_image.py) is booted with
board_ubi_volumes, which creates, updates and renames volumes; afterwards
every erase-counter and volume-identifier header that differs from the image
must carry, in its last 4 bytes, the CRC that ubicrc32 prints for its first
60, and there must be such headers.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

UBI_OFFSET, PEB, VID_OFFSET = 0x400000, 0x20000, 2048
MAGICS = {0: b"UBI#", VID_OFFSET: b"UBI!"}


def data_of(tool, nand, out):
    subprocess.run([sys.executable, tool, "nand-read", nand, out], check=True)
    with open(out, "rb") as f:
        return f.read()


def main():
    emu, kernel, qvfen_flash, image, ubicrc32, tool = sys.argv[1:7]
    with tempfile.TemporaryDirectory() as tmp:
        nand = os.path.join(tmp, "nand.img")
        shutil.copyfile(image, nand)
        cmd = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "usr_boot.py"), emu, kernel,
               "--board", "qvfen-c", "--append", "board_ubi_volumes", "--emu-option=--flash=" + qvfen_flash,
               "--emu-option=--nand=" + nand, "board_ubi_volumes"]
        if subprocess.run(cmd).returncode:
            print("FAIL: the boot did not pass")
            return 1
        before = data_of(tool, image, os.path.join(tmp, "before"))
        after = data_of(tool, nand, os.path.join(tmp, "after"))
        checked, bad = 0, []
        hdr = os.path.join(tmp, "hdr")
        for at in range(UBI_OFFSET, len(after), PEB):
            for off, magic in MAGICS.items():
                h = after[at + off:at + off + 64]
                if h[:4] != magic or h == before[at + off:at + off + 64]:
                    continue
                with open(hdr, "wb") as f:
                    f.write(h[:60])
                out = subprocess.run([ubicrc32, hdr], stdout=subprocess.PIPE, check=True).stdout.decode()
                if int(out.split()[0], 16) != struct.unpack(">I", h[60:])[0]:
                    bad.append("PEB %d offset %d" % ((at - UBI_OFFSET) // PEB, off))
                checked += 1
        if bad or checked < 10:
            print("FAIL: %d headers checked, bad CRC at %s" % (checked, ", ".join(bad) or "none"))
            return 1
        print("ok: %d headers the board wrote carry the CRC ubicrc32 gives" % checked)
        return 0


if __name__ == "__main__":
    sys.exit(main())
