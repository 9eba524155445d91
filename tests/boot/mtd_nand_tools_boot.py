#!/usr/bin/env python3
"""busybox's UBI and NAND tools on the qvfen-c board's erased NAND, from the
default image's shell.

usage: mtd_nand_tools_boot.py EMULATOR KERNEL_ELF NOR_FLASH FLASH_TOOL

Over a copy of NOR_FLASH (the board's configuration) and an erased NAND
file: ubiattach attaches the "ubi" partition (mtd2) and the hotplug program
makes /dev/ubi0; ubimkvol makes the volume "data", whose node /dev/ubi0_0
appears the same way; UBIFS mounts on it, keeps a file across an unmount,
df shows it; ubiupdatevol writes a file into a second volume, read back
the same; ubirmvol and ubidetach take the volumes and the device away
again, and their nodes go. flash_eraseall erases "kernel" (mtd1), nandwrite
writes a file into it (-p pads its last page with zeros) and nanddump reads
it back the same; the host's NAND file, read back by FLASH_TOOL, holds the
same bytes there and the next page erased.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from userland_boot import PROMPT, Console, fail  # noqa: E402

KERNEL_PART = 0x40000  # "kernel" (mtd1) in the NAND
PAGE = 2048


def wait_node(path):
    """A shell line that waits up to ten seconds for the hotplug program to
    make or remove a node, then prints its state."""
    return ("for i in 1 2 3 4 5 6 7 8 9 10; do [ -e %s ] && break; sleep 1; done; "
            "[ -e %s ] && echo has %s || echo no %s" % (path, path, path, path))


def main():
    emu, kernel, nor, tool = sys.argv[1:5]
    # The guest makes the same bytes: seq's lines.
    payload = "".join("%d\n" % i for i in range(1, 30001)).encode()
    padded = (len(payload) + PAGE - 1) // PAGE * PAGE
    with tempfile.TemporaryDirectory() as tmp:
        flash = os.path.join(tmp, "nor.img")
        nand = os.path.join(tmp, "nand.img")
        shutil.copyfile(nor, flash)
        c = Console([emu, "--kernel", kernel, "--board", "qvfen-c", "--flash", flash, "--nand", nand,
                     "--hang-seconds", "0", "--max-insns", "80000000000"])
        gone = "for i in 1 2 3 4 5 6 7 8 9 10; do [ -e /dev/ubi0 ] || break; sleep 1; done; ls /dev | grep ubi"
        # (typed, what must then show, what it checks)
        steps = [
            ("ubiattach -m 2 /dev/ubi_ctrl; echo attach $?; %s\r" % wait_node("/dev/ubi0"),
             r"\nattach 0\nhas /dev/ubi0\n", "ubiattach, and mdev's /dev/ubi0"),
            ("ubimkvol /dev/ubi0 -N data -s 8MiB; echo mkvol $?; %s; cat /sys/class/ubi/ubi0_0/name\r"
             % wait_node("/dev/ubi0_0"), r"\nmkvol 0\nhas /dev/ubi0_0\ndata\n", "ubimkvol, and mdev's /dev/ubi0_0"),
            ("mkdir -p /mnt/u && mount -t ubifs ubi0:data /mnt/u; echo mount $?\r", r"\nmount 0\n",
             "UBIFS mounts on the new volume"),
            ("seq 1 20000 > /mnt/u/f; md5sum /mnt/u/f; umount /mnt/u; mount -t ubifs ubi0:data /mnt/u && "
             "md5sum /mnt/u/f; df /mnt/u\r",
             r"\ne071f707df7bbeee2a6a1eb48011ddd0  /mnt/u/f\ne071f707df7bbeee2a6a1eb48011ddd0  /mnt/u/f\n"
             r"Filesystem .*\nubi0:data +\d+ +\d+ +\d+ +\d+% /mnt/u\n", "the file stays across an unmount"),
            # A second volume takes a file whole through ubiupdatevol.
            ("ubimkvol /dev/ubi0 -N raw -s 1MiB; %s; seq 1 9000 > /tmp/v; ubiupdatevol /dev/ubi0_1 /tmp/v; "
             "echo update $?; head -c $(wc -c < /tmp/v) /dev/ubi0_1 | cmp - /tmp/v && echo same\r"
             % wait_node("/dev/ubi0_1"), r"\nhas /dev/ubi0_1\nupdate 0\nsame\n", "ubiupdatevol"),
            ("umount /mnt/u; ubirmvol /dev/ubi0 -n 1; ubirmvol /dev/ubi0 -n 0; echo rmvol $?; "
             "ubidetach -d 0 /dev/ubi_ctrl; echo detach $?; %s\r" % gone, r"\nrmvol 0\ndetach 0\nubi_ctrl\n",
             "ubirmvol and ubidetach; the nodes go"),
            ("flash_eraseall -q /dev/mtd1; echo erase $?; seq 1 30000 > /tmp/k; nandwrite -p /dev/mtd1 /tmp/k; "
             "echo write $?\r", r"\nerase 0\n(?:Writing at 0x[0-9a-f]+\n)+write 0\n", "flash_eraseall and nandwrite"),
            ("nanddump -l %d -f /tmp/d /dev/mtd1; echo dump $?; head -c %d /tmp/d | cmp - /tmp/k && echo same; "
             "tail -c +%d /tmp/d | hexdump -C\r" % (padded, len(payload), len(payload) + 1),
             r"\ndump 0\nsame\n0+  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  \|\.+\|\n\*\n00000440  00 00 +\|\.\.\|\n00000442\n",
             "nanddump reads the file back, its last page padded with zeros"),
            ("poweroff\r", None, "power-off"),
        ]
        try:
            if not c.wait_for(re.escape(PROMPT), timeout=300):
                fail("no shell prompt %r" % PROMPT, c.out, c.close())
            for typed, shows, what in steps:
                start = len(c.text())
                c.type(typed)
                if shows is None:
                    if c.proc.wait(timeout=300) != 0:
                        fail("the power-off: emulator exit %d" % c.proc.returncode, c.out, c.close())
                    break
                if not c.wait_for(r"(?s)^.{%d}.*%s" % (start, shows), timeout=300):
                    fail(what, c.out, c.close())
        finally:
            if c.proc.poll() is None:
                c.close()
        dump = os.path.join(tmp, "nand.bin")
        subprocess.run([sys.executable, tool, "nand-read", nand, dump], check=True)
        data = open(dump, "rb").read()
    if data[KERNEL_PART:KERNEL_PART + len(payload)] != payload:
        fail("the NAND file does not hold nandwrite's bytes in \"kernel\"", "")
    end = KERNEL_PART + padded
    if data[KERNEL_PART + len(payload):end] != bytes(padded - len(payload)):
        fail("nandwrite's last page is not padded with zeros", "")
    if data[end:end + PAGE] != b"\xff" * PAGE:
        fail("the page after nandwrite's is not erased", "")
    return 0


if __name__ == "__main__":
    sys.exit(main())
