#!/usr/bin/env python3
"""JFFS2 images from mkfs.jffs2 (and sumtool) in the qvsil board's NOR flash.

usage: jffs2_board_boot.py EMULATOR KERNEL_ELF FLASH_IMAGE

For each image kind (64 KiB blocks with clean markers, 128 KiB blocks
without; each with and without summaries; rtime only), a copy of FLASH_IMAGE
gets the image at the start of "firmware". The first boot shows the JFFS2
banner, mounts the partition read-only and sees the host tree, then mounts it
writable and changes it (a new file, an append, a rename, a removal, a new
directory). A second boot over the same file sees the changed tree. The
flash the board wrote passes jffs2dump's CRC checks.

Then two 64 KiB images with one directory entry added, its CRCs right: one in
a parent of inode 0xFFFFFFFF that no node describes, one in the root naming
an inode not on the flash that the second new file would take. A boot mounts
each writable, writes files, a directory, a file in it and a symlink,
mounts again and reads every one back: no two names share an inode number,
neither added entry shows, and the kernel reports no JFFS2 error or warning.
"""
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from userland_boot import PROMPT, Console, fail  # noqa: E402

# A 1 MiB chip of 64 KiB sectors: "firmware" holds 15 blocks, room for the
# workload, and the mount scans and erases no more.
FIRMWARE, CHIP = 0x10000, 0x100000
BANNER = "jffs2: version 2.2 (NAND) (SUMMARY) (LZMA) (RTIME) (CMODE_PRIORITY)"
BIG = bytes((i * 13 + (i >> 8)) & 0xff for i in range(70000))


def make_tree(root):
    os.makedirs(os.path.join(root, "etc", "deep"))
    with open(os.path.join(root, "etc", "motd"), "w") as f:
        f.write("hello from the host\n")
    with open(os.path.join(root, "etc", "deep", "big"), "wb") as f:
        f.write(BIG)
    with open(os.path.join(root, "gone"), "w") as f:
        f.write("to be removed\n")
    os.symlink("etc/motd", os.path.join(root, "link"))


def run_steps(c, steps):
    for typed, shows, what in steps:
        c.type(typed)
        if shows is None:
            c.proc.wait(timeout=120)
            return
        if not c.wait_for(shows, timeout=180):
            fail(what, c.out, c.close())


def boot(emu, kernel, flash, steps, banner):
    c = Console([emu, "--kernel", kernel, "--board", "qvsil", "--append", "kmac=00:0c:42:00:00:10",
                 "--flash", flash, "--nor-chip", "m25p80", "--hang-seconds", "0",
                 "--max-insns", "80000000000"])
    try:
        if not c.wait_for(re.escape(PROMPT), timeout=180):
            fail("no shell prompt %r" % PROMPT, c.out, c.close())
        run_steps(c, steps)
        if banner and BANNER not in c.out:
            fail("no banner %r" % BANNER, c.out, "")
    finally:
        if c.proc.poll() is None:
            c.close()


def jcrc(data):
    """JFFS2's CRC32: seed 0, no final inversion."""
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def nodes(img):
    """(offset, node type, bytes) of each node of a big-endian image."""
    ofs = 0
    while ofs + 12 <= len(img):
        magic, ntype, totlen = struct.unpack_from(">HHI", img, ofs)
        if magic != 0x1985 or totlen < 12:
            ofs += 4
            continue
        yield ofs, ntype, img[ofs:ofs + totlen]
        ofs += (totlen + 3) & ~3


def dirent(pino, ino, name, version=1000, dtype=8):
    """A directory entry node with its CRCs right."""
    head = struct.pack(">HHI", 0x1985, 0xE001, 40 + len(name))
    body = struct.pack(">IIIIBBH", pino, version, ino, 0, len(name), dtype, 0)
    node = head + struct.pack(">I", jcrc(head)) + body
    return node + struct.pack(">II", jcrc(node), jcrc(name)) + name


EXPECTED = ["", "/etc", "/etc/motd", "/etc/deep", "/etc/deep/big", "/gone", "/link",
            "/x1", "/x2", "/x3", "/x4", "/d1", "/d1/f", "/l1"]
REPORT = re.compile(r"jffs2: (error|warning)|hard linked", re.I)


def nor_with_added(image, tmp, tree, name, added, align=4):
    """A copy of the NOR file image (CHIP bytes) whose "firmware" holds a
    64 KiB mkfs.jffs2 image of tree with added(highest inode, {entry name:
    its inode}) appended at the next multiple of align (erased bytes
    between): the new file's path."""
    img = os.path.join(tmp, name + ".img")
    subprocess.run(["mkfs.jffs2", "-b", "-e", "64KiB", "-x", "zlib", "-x", "lzo", "-r", tree, "-o", img],
                   check=True)
    data = open(img, "rb").read()
    highest, inos = 0, {}
    for _, ntype, node in nodes(data):
        if ntype == 0xE002:
            highest = max(highest, struct.unpack_from(">I", node, 12)[0])
        elif ntype == 0xE001:
            inos[node[40:40 + node[28]].decode()] = struct.unpack_from(">I", node, 20)[0]
    if not highest:
        fail("%s: no inode nodes in the image" % name, "", "")
    data += b"\xff" * (-len(data) % align) + added(highest, inos)
    flash = os.path.join(tmp, name + ".nor")
    with open(image, "rb") as f, open(flash, "wb") as out:
        out.write(f.read(CHIP))
    with open(flash, "r+b") as f:
        f.seek(FIRMWARE)
        f.write(data)
    return flash


def added_entry(emu, kernel, image, tmp, tree, name, entry):
    """One boot over an image with entry(highest inode, motd's inode) added."""
    def added(highest, inos):
        if "motd" not in inos:
            fail("%s: no motd in the image" % name, "", "")
        return entry(highest, inos["motd"])
    flash = nor_with_added(image, tmp, tree, name, added)
    mount = "mkdir -p /tmp/m; mount -t jffs2 mtd:firmware /tmp/m; echo mount $?\r"
    c = Console([emu, "--kernel", kernel, "--board", "qvsil", "--append", "kmac=00:0c:42:00:00:10",
                 "--flash", flash, "--nor-chip", "m25p80", "--hang-seconds", "0",
                 "--max-insns", "80000000000"])
    try:
        if not c.wait_for(re.escape(PROMPT), timeout=180):
            fail("%s: no shell prompt %r" % (name, PROMPT), c.out, c.close())
        run_steps(c, [
            (mount, r"\nmount 0\r?\n", "%s: the writable mount" % name),
            ("for i in 1 2 3 4; do echo data$i > /tmp/m/x$i; done; mkdir /tmp/m/d1; echo inner > /tmp/m/d1/f; "
             "ln -s x1 /tmp/m/l1; umount /tmp/m; " + mount, r"\nmount 0\r?\n", "%s: the writes and the new mount" % name),
            ("cat /tmp/m/x1 /tmp/m/x2 /tmp/m/x3 /tmp/m/x4 /tmp/m/d1/f; readlink /tmp/m/l1; echo read\r",
             r"\ndata1\r?\ndata2\r?\ndata3\r?\ndata4\r?\ninner\r?\nx1\r?\nread\r?\n",
             "%s: every file written read back after the new mount" % name),
            ("echo begin; ls -1id $(find /tmp/m); echo listed\r", r"\nlisted\r?\n", "%s: the listing" % name),
        ])
        listing = re.search(r"\nbegin\r?\n(.*?)\nlisted\r?\n", c.text(), re.S)
        entries = re.findall(r"^\s*(\d+) /tmp/m(\S*)$", listing.group(1) if listing else "", re.M)
        if sorted(p for _, p in entries) != sorted(EXPECTED):
            fail("%s: the names after the new mount" % name, c.out, "")
        if len({n for n, _ in entries}) != len(entries):
            fail("%s: two names share an inode number" % name, c.out, "")
        c.type("dmesg; echo dumped\r")
        if not c.wait_for(r"\ndumped\r?\n"):
            fail("%s: the kernel log" % name, c.out, c.close())
        if REPORT.search(c.out):
            fail("%s: the kernel reported a JFFS2 error or warning" % name, c.out, "")
        c.type("umount /tmp/m; poweroff -f\r")
        c.proc.wait(timeout=120)
    finally:
        if c.proc.poll() is None:
            c.close()
    print("%s: ok" % name)


def main():
    emu, kernel, image = sys.argv[1:4]
    big_sum = hashlib.md5(BIG).hexdigest()
    new_sum = hashlib.md5(BIG + b"more\n").hexdigest()
    mount = "mkdir -p /tmp/m; mount -t jffs2 %s mtd:firmware /tmp/m; echo mount $?\r"
    first = [
        (mount % "-o ro", r"\nmount 0\r?\n", "the read-only mount"),
        ("cat /tmp/m/etc/motd; ls -l /tmp/m/link; ls /tmp/m | tr '\\n' ' '; echo\r",
         r"\nhello from the host\r?\n[^\n]* /tmp/m/link -> etc/motd\r?\netc gone link \r?\n", "the host tree"),
        ("md5sum /tmp/m/etc/deep/big\r", r"\n%s  /tmp/m/etc/deep/big\r?\n" % big_sum, "the big file's bytes"),
        ("touch /tmp/m/x; echo touch $?\r", r"\ntouch 1\r?\n", "a read-only mount"),
        ("umount /tmp/m; " + mount % "", r"\nmount 0\r?\n", "the writable mount"),
        ("echo more >> /tmp/m/etc/deep/big; mkdir /tmp/m/new; echo fresh > /tmp/m/new/f; "
         "mv /tmp/m/etc/motd /tmp/m/new/motd; rm /tmp/m/gone; echo changed $?\r", r"\nchanged 0\r?\n", "the changes"),
        ("umount /tmp/m; echo umount $?\r", r"\numount 0\r?\n", "the unmount"),
        ("poweroff -f\r", None, "power-off"),
    ]
    second = [
        (mount % "", r"\nmount 0\r?\n", "the mount after the reboot"),
        ("cat /tmp/m/new/f /tmp/m/new/motd; ls /tmp/m | tr '\\n' ' '; echo\r",
         r"\nfresh\r?\nhello from the host\r?\netc link new \r?\n", "the changed tree"),
        ("md5sum /tmp/m/etc/deep/big\r", r"\n%s  /tmp/m/etc/deep/big\r?\n" % new_sum, "the appended file"),
        ("umount /tmp/m; poweroff -f\r", None, "power-off"),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        make_tree(tree)
        for erase, extra in ((64, []), (128, ["-n"])):
            for summary in (False, True):
                name = "e%d%s%s" % (erase, "n" if extra else "", "-sum" if summary else "")
                img = os.path.join(tmp, name + ".img")
                subprocess.run(["mkfs.jffs2", "-b", "-e", "%dKiB" % erase, "-x", "zlib", "-x", "lzo",
                                "-r", tree, "-o", img] + extra, check=True)
                if summary:
                    subprocess.run(["sumtool", "-b", "-e", "%dKiB" % erase, "-i", img, "-o", img + ".s"]
                                   + extra, check=True)
                    img += ".s"
                flash = os.path.join(tmp, name + ".nor")
                with open(image, "rb") as f, open(flash, "wb") as out:
                    out.write(f.read(CHIP))
                with open(flash, "r+b") as f:
                    f.seek(FIRMWARE)
                    f.write(open(img, "rb").read())
                boot(emu, kernel, flash, first, True)
                boot(emu, kernel, flash, second, False)
                part = os.path.join(tmp, name + ".part")
                with open(flash, "rb") as f:
                    f.seek(FIRMWARE)
                    data = f.read(CHIP - FIRMWARE)
                with open(part, "wb") as f:
                    f.write(data)
                dump = subprocess.run(["jffs2dump", "-b", "-c", part],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                text = dump.stdout.decode("latin-1")
                if dump.returncode or "Wrong" in text or "Dirent" not in text:
                    fail("%s: jffs2dump on the written flash" % name, text, "")
                print("%s: ok" % name)
        # An entry in a parent no node describes, of the highest number; one
        # naming the number the second new file takes.
        added_entry(emu, kernel, image, tmp, tree, "orphan-parent",
                    lambda highest, motd: dirent(0xFFFFFFFF, motd, b"orphan"))
        added_entry(emu, kernel, image, tmp, tree, "dangling-name",
                    lambda highest, motd: dirent(1, highest + 2, b"ghost"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
