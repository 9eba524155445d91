#!/usr/bin/env python3
"""busybox's flash tools on the qvsil board's NOR chip, from the shell.

usage: mtd_flash_tools_boot.py EMULATOR KERNEL_ELF FLASH_IMAGE

Over a copy of FLASH_IMAGE (the default image's user space, the chip named
by --nor-chip, one with block protection): flash_unlock lifts the protection of "firmware" (/dev/mtd5),
flashcp copies a 106 KiB file made in /tmp into it (erase, write, verify),
flashcp into the read-only "hard_config" (/dev/mtd1) fails, and after the
run the host's flash file holds the copied bytes at chip address 0x10000 and
the rest of the file is as it was.
"""
import os
import re
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from userland_boot import PROMPT, Console, fail  # noqa: E402

FIRMWARE = 0x10000


def main():
    emu, kernel, image = sys.argv[1:4]
    # The guest makes the same bytes: seq's lines.
    payload = "".join("%d\n" % i for i in range(1, 20001)).encode()
    with tempfile.TemporaryDirectory() as tmp:
        flash = os.path.join(tmp, "nor.img")
        shutil.copyfile(image, flash)
        before = open(flash, "rb").read()
        c = Console([emu, "--kernel", kernel, "--board", "qvsil", "--append", "kmac=00:0c:42:00:00:10",
                     "--flash", flash, "--nor-chip", "w25q128jv", "--hang-seconds", "0",
                     "--max-insns", "40000000000"])
        erasesize = 0
        # (typed, what must then show, what it checks); a line end split
        # between two reads may keep its carriage return.
        steps = [
            ("cat /sys/class/mtd/mtd5/name /sys/class/mtd/mtd1/name /sys/class/mtd/mtd5/erasesize\r",
             r"\nfirmware\r?\nhard_config\r?\n(\d+)\r?\n", "the devices"),
            # mdev made the nodes at start.
            ("ls -l /dev/mtd1 /dev/mtd5\r", r"\ncrw-rw---- +1 root +root +90, +2 [^\n]* /dev/mtd1\r?\n"
             r"crw-rw---- +1 root +root +90, +10 [^\n]* /dev/mtd5\r?\n", "the nodes"),
            ("flash_unlock /dev/mtd5; echo unlock $?\r", r"\nunlock 0\r?\n", "flash_unlock"),
            ("seq 1 20000 > /tmp/img; flashcp /tmp/img /dev/mtd5; echo copy $?\r", r"\ncopy 0\r?\n", "flashcp"),
            ("flashcp /tmp/img /dev/mtd1; echo ro $?\r", r"\nro 1\r?\n", "flashcp into a read-only partition"),
            ("poweroff -f\r", None, "power-off"),
        ]
        try:
            if not c.wait_for(re.escape(PROMPT), timeout=120):
                fail("no shell prompt %r" % PROMPT, c.out, c.close())
            for typed, shows, what in steps:
                c.type(typed)
                if shows is None:
                    c.proc.wait(timeout=120)
                    break
                m = c.wait_for(shows, timeout=120)
                if not m:
                    fail(what, c.out, c.close())
                if what == "the devices":
                    erasesize = int(m.group(1))
        finally:
            if c.proc.poll() is None:
                c.close()
        after = open(flash, "rb").read()
    if len(after) != len(before):
        fail("the flash file changed size", "")
    # flashcp writes whole 4 KiB buffers, the last one padded with zeros.
    end = FIRMWARE + len(payload)
    pad_end = FIRMWARE + (len(payload) + 4095) // 4096 * 4096
    blocks_end = FIRMWARE + (len(payload) + erasesize - 1) // erasesize * erasesize
    if after[FIRMWARE:end] != payload or after[end:pad_end] != bytes(pad_end - end):
        fail("the flash file holds other bytes at 0x%x" % FIRMWARE, "")
    if after[pad_end:blocks_end] != b"\xff" * (blocks_end - pad_end):
        fail("the rest of the erased blocks (to 0x%x, erase size %d) is not erased" % (blocks_end, erasesize), "")
    if after[:FIRMWARE] != before[:FIRMWARE] or after[blocks_end:] != before[blocks_end:]:
        fail("flashcp changed bytes outside the blocks it erased", "")
    return 0


if __name__ == "__main__":
    sys.exit(main())
