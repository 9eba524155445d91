#!/usr/bin/env python3
"""Extended attributes and the collector thread of JFFS2 from user space on
the NOR (qvsil, "firmware") and NAND (qvfen-c, "ubi") boards.

usage: jffs2_attrs_boot.py EMULATOR TEST_ELF QVSIL_FLASH QVFEN_FLASH FLASH_TOOL

Each board's flash gets a small mkfs.jffs2 image (64 KiB blocks on NOR,
128 KiB without clean markers on NAND). board_jffs2_attrs sets the
attributes; on the host, the flash holds one datum node for the pair set on
two files and two reference nodes to it, and passes jffs2dump's CRC checks.
A second boot over the same flash finds the attributes again.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from jffs2_board_boot import jcrc, nor_with_added  # noqa: E402
from userland_boot import fail  # noqa: E402

# The qvsil NOR's "firmware" partition on a 1 MiB chip of 64 KiB sectors,
# and the qvfen-c NAND's "ubi" partition on a 64 MiB chip: room for the
# files, and the mounts scan and erase no more.
FIRMWARE, CHIP, NOR_CHIP = 0x10000, 0x100000, "m25p80"
UBI, NAND_CHIP = 0x400000, "64mib"


def nodes(data):
    """(type, bytes) of every node with the big-endian magic."""
    ofs, out = 0, []
    while ofs + 12 <= len(data):
        magic, ntype, totlen = struct.unpack_from(">HHI", data, ofs)
        if magic != 0x1985 or totlen < 12 or ofs + totlen > len(data):
            ofs += 4
            continue
        out.append((ntype, data[ofs:ofs + totlen]))
        ofs += (totlen + 3) & ~3
    return out


def check_flash(name, part):
    found = nodes(open(part, "rb").read())
    blue = [struct.unpack_from(">I", n, 12)[0] for t, n in found
            if t == 0xE008 and n[20:24] == b"\x01\x05\x00\x04" and n[32:42] == b"color\0blue"]
    if len(blue) != 1:
        fail("%s: %d datum nodes of user.color=blue, not one" % (name, len(blue)), "", "")
    refs = [n for t, n in found if t == 0xE009 and struct.unpack_from(">I", n, 16)[0] == blue[0]]
    if len(refs) != 2:
        fail("%s: %d reference nodes to the shared datum, not two" % (name, len(refs)), "", "")
    dump = subprocess.run(["jffs2dump", "-b", "-c", part],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    text = dump.stdout.decode("latin-1")
    if dump.returncode or "Wrong" in text:
        fail("%s: jffs2dump on the written flash" % name, text[-4000:], "")


def run(emu, kernel, board, append, options, want, prog="board_jffs2_attrs", quiet=False):
    """One boot running prog, which prints want; with quiet the kernel
    reports no JFFS2 error or warning either."""
    cmd = [sys.executable, os.path.join(HERE, "usr_boot.py"), emu, kernel, "--board", board,
           "--max-insns", "40000000000"]
    cmd += ["--append", (append + " " + prog).strip()]
    cmd += ["--emu-option=" + o for o in options]
    cmd += ["--expect", want, prog]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = r.stdout.decode("latin-1")
    if r.returncode or (quiet and re.search(r"jffs2: (error|warning)", out, re.I)):
        fail("%s on %s" % (prog, board), out[-6000:], "")


def datum_node(xid, name, value):
    """A datum node of user.NAME=VALUE, big-endian with its CRCs right."""
    data = name + b"\0" + value
    totlen = (32 + len(data) + 3) & ~3
    head = struct.pack(">HHI", 0x1985, 0xE008, totlen)
    node = head + struct.pack(">IIIBBHI", jcrc(head), xid, 1, 1, len(name), len(value), jcrc(data))
    node += struct.pack(">I", jcrc(node)) + data
    return node + b"\0" * (totlen - len(node))


def xattr_nodes(xid, name, value, ino, xseqno, datum=True):
    """A datum node of user.NAME=VALUE (when datum) and a reference node
    binding xid to inode ino, big-endian with their CRCs right."""
    out = datum_node(xid, name, value) if datum else b""
    head = struct.pack(">HHI", 0x1985, 0xE009, 28)
    node = head + struct.pack(">IIII", jcrc(head), ino, xid, xseqno)
    return out + node + struct.pack(">I", jcrc(node))


def no_node_across_a_block(name, part):
    """Every node with a right header CRC ends inside its 64 KiB block."""
    for block in range(0, len(part), 0x10000):
        ofs = 0
        while ofs + 12 <= 0x10000:
            at = block + ofs
            magic, ntype, totlen = struct.unpack_from(">HHI", part, at)
            hdr = struct.pack(">HHI", magic, ntype | 0x2000, totlen)
            if magic != 0x1985 or totlen < 12 or jcrc(hdr) != struct.unpack_from(">I", part, at + 8)[0]:
                ofs += 4
                continue
            if ofs + totlen > 0x10000:
                fail("%s: the node at %#x of %#x bytes runs past its block" % (name, at, totlen), "", "")
            ofs += (totlen + 3) & ~3


def big_datum(emu, kernel, qvsil, tmp):
    """A datum node filling the whole block after the image (no clean
    marker), referred to from one file or from five: collector passes leave
    it where it is, and every file keeps its value after a new mount."""
    tree = os.path.join(tmp, "btree")
    for files, length in ((1, 65500), (1, 65498), (5, 65500)):
        case = "big %d %d" % (files, length)
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(tree)
        for f in ("fa", "fb", "fc", "fd", "fe"):
            open(os.path.join(tree, f), "w").write(f + "\n")
        open(os.path.join(tree, "case"), "w").write(case)
        value = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(length))
        datum = datum_node(0x2659F920, b"c", value)
        if len(datum) not in (0x10000, 0xFFFC):
            fail("%s: a datum node of %#x bytes" % (case, len(datum)), "", "")

        def added(top, ino, files=files, datum=datum):
            out = datum + b"\xff" * (0x10000 - len(datum))
            for i, f in enumerate(("fa", "fb", "fc", "fd", "fe")[:files]):
                head = struct.pack(">HHI", 0x1985, 0xE009, 28)
                node = head + struct.pack(">IIII", jcrc(head), ino[f], 0x2659F920, 2 * i + 2)
                out += node + struct.pack(">I", jcrc(node))
            return out
        nor = nor_with_added(qvsil, tmp, tree, "big-%d-%d" % (files, length), added, align=0x10000)
        if open(nor, "rb").read()[FIRMWARE + 0x10000:FIRMWARE + 0x10000 + len(datum)] != datum:
            fail("%s: the datum is not at the start of the second block" % case, "", "")
        run(emu, kernel, "qvsil", "kmac=00:0c:42:00:00:10", ["--flash=" + nor, "--nor-chip=" + NOR_CHIP],
            r"^board_jffs2_xattr_ids: %s: attributes as last set$" % case, "board_jffs2_xattr_ids", True)
        flash = open(nor, "rb").read()
        no_node_across_a_block(case, flash[FIRMWARE:CHIP])
        if flash[FIRMWARE + 0x10000:FIRMWARE + 0x10000 + len(datum)] != datum:
            fail("%s: the datum did not stay where it was" % case, "", "")
        print("%s: ok" % case)


def xattr_numbers(emu, kernel, qvsil, tmp):
    """Attribute numbers from the flash: images with attribute nodes added
    (sequence numbers at the top, datum ids at the top and wrapped, and
    references naming an inode and ids nothing holds); board_jffs2_xattr_ids
    changes the attributes, mounts again and reads them back."""
    tree = os.path.join(tmp, "xtree")
    for case, added in (
            ("seq", lambda ino, top: xattr_nodes(1, b"a", b"OLD", ino["fa"], 0xFFFFFFFE)
             + xattr_nodes(2, b"b", b"B", ino["fb"], 0xFFFFFFFC)),
            ("ids", lambda ino, top: xattr_nodes(0xFFFFFFFF, b"top", b"T", ino["fa"], 2)
             + xattr_nodes(1, b"one", b"1", ino["fb"], 4) + xattr_nodes(0, b"zero", b"0", ino["fc"], 6)),
            # The ghost's inode is the one the next new file would take; ids
            # 2 and 3 those the next new data would take.
            ("orphan", lambda ino, top: xattr_nodes(1, b"ghost", b"G", top + 1, 2)
             + xattr_nodes(2, b"", b"", ino["fa"], 4, datum=False)
             + xattr_nodes(3, b"", b"", ino["fb"], 6, datum=False))):
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(tree)
        for f in ("fa", "fb", "fc", "fd"):
            open(os.path.join(tree, f), "w").write(f + "\n")
        open(os.path.join(tree, "case"), "w").write(case)
        nor = nor_with_added(qvsil, tmp, tree, "x-" + case, lambda top, ino: added(ino, top))
        run(emu, kernel, "qvsil", "kmac=00:0c:42:00:00:10", ["--flash=" + nor, "--nor-chip=" + NOR_CHIP],
            r"^board_jffs2_xattr_ids: %s: attributes as last set$" % case, "board_jffs2_xattr_ids", True)
        print("numbers %s: ok" % case)


def main():
    emu, kernel, qvsil, qvfen, tool = sys.argv[1:6]
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")
        os.makedirs(tree)
        with open(os.path.join(tree, "motd"), "w") as f:
            f.write("hello\n")
        # NOR: the image at the start of "firmware" in a copy of the board's file.
        img = os.path.join(tmp, "e64.img")
        subprocess.run(["mkfs.jffs2", "-b", "-e", "64KiB", "-x", "zlib", "-x", "lzo", "-r", tree, "-o", img],
                       check=True)
        nor = os.path.join(tmp, "nor.img")
        with open(qvsil, "rb") as f:
            data = bytearray(f.read(CHIP))
        image = open(img, "rb").read()
        data[FIRMWARE:FIRMWARE + len(image)] = image
        open(nor, "wb").write(data)
        opts = ["--flash=" + nor, "--nor-chip=" + NOR_CHIP]
        run(emu, kernel, "qvsil", "kmac=00:0c:42:00:00:10", opts, r"^board_jffs2_attrs: mtd:firmware: attributes set$")
        part = os.path.join(tmp, "nor.part")
        open(part, "wb").write(open(nor, "rb").read()[FIRMWARE:CHIP])
        check_flash("NOR", part)
        run(emu, kernel, "qvsil", "kmac=00:0c:42:00:00:10", opts,
            r"^board_jffs2_attrs: mtd:firmware: attributes found again$")
        print("NOR: ok")

        # NAND: the image laid by the flash tool in "ubi".
        img = os.path.join(tmp, "e128n.img")
        subprocess.run(["mkfs.jffs2", "-b", "-e", "128KiB", "-n", "-x", "zlib", "-x", "lzo", "-r", tree,
                        "-o", img], check=True)
        nand = os.path.join(tmp, "nand.img")
        subprocess.run([sys.executable, tool, "nand", "--chip", NAND_CHIP, "--image", "%#x:%s" % (UBI, img), nand],
                       check=True)
        spi = os.path.join(tmp, "qvfen-spi.img")
        shutil.copyfile(qvfen, spi)
        opts = ["--flash=" + spi, "--nand=" + nand, "--nand-chip=" + NAND_CHIP]
        run(emu, kernel, "qvfen-c", "", opts, r"^board_jffs2_attrs: mtd:ubi: attributes set$")
        pages = os.path.join(tmp, "nand.pages")
        subprocess.run([sys.executable, tool, "nand-read", "--chip", NAND_CHIP, nand, pages], check=True)
        part = os.path.join(tmp, "nand.part")
        open(part, "wb").write(open(pages, "rb").read()[UBI:])
        check_flash("NAND", part)
        run(emu, kernel, "qvfen-c", "", opts, r"^board_jffs2_attrs: mtd:ubi: attributes found again$")
        print("NAND: ok")
        xattr_numbers(emu, kernel, qvsil, tmp)
        big_datum(emu, kernel, qvsil, tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
