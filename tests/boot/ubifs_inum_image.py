#!/usr/bin/env python3
"""A NAND file for the qvfen-c board whose "ubi" partition holds three
UBIFS volumes that mkfs.ubifs made of one tree, laid in with ubinize: files
"fa" to "fd" holding "data of fX" and a newline, a directory "d" with a file
"inner" ("inner data" and a newline). mkfs.ubifs numbers them 65 to 70 and
records 70 as the highest inode number in both master nodes. In "i64" and "i68" both
master nodes say 64 and 68 instead (their CRCs recomputed), as a master node
lagging behind its index would; in "csq" the inode nodes of "d" and "fa"
say they were created at their own sequence numbers, after the entry
"inner" and the data of "fa" were written.

usage: ubifs_inum_image.py MKFS_UBIFS UBINIZE FLASH_TOOL OUT
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

from bootlib import ubi_nand

LEB = 126976
LEBS = 40
NODE_MAGIC = 0x06101831
INO_NODE, DENT_NODE, MST_NODE = 0, 2, 7
MST_LEBS = (1, 2)
HIGHEST_INUM = 24  # offset of highest_inum in a master node
CREAT_SQNUM = 40  # offset of creat_sqnum in an inode node


def fix_crc(img, off, length):
    # A node's CRC covers its bytes from offset 8, without the final inversion.
    struct.pack_into("<I", img, off + 4, zlib.crc32(bytes(img[off + 8:off + length])) ^ 0xFFFFFFFF)


def nodes(img, lnum):
    """(offset, type, length) of each node from the start of LEB lnum."""
    off, end = lnum * LEB, min((lnum + 1) * LEB, len(img))
    while off + 24 <= end:
        magic, _, _, length, kind = struct.unpack_from("<IIQIB", img, off)
        if magic != NODE_MAGIC:
            return
        yield off, kind, length
        off += (length + 7) & ~7


def set_highest(img, inum):
    """Makes both master nodes name `inum` as the highest inode number."""
    for lnum in MST_LEBS:
        found = [(off, n) for off, kind, n in nodes(img, lnum) if kind == MST_NODE]
        if len(found) != 1 or struct.unpack_from("<Q", img, found[0][0] + HIGHEST_INUM)[0] != 70:
            sys.exit("master LEB %d: expected one master node naming inode 70" % lnum)
        off, n = found[0]
        struct.pack_into("<Q", img, off + HIGHEST_INUM, inum)
        fix_crc(img, off, n)


def target_of(img, name):
    """The inode number the root's entry `name` names."""
    for lnum in range(3, LEBS):
        for off, kind, n in nodes(img, lnum):
            if kind != DENT_NODE:
                continue
            parent, = struct.unpack_from("<I", img, off + 24)
            target, = struct.unpack_from("<Q", img, off + 40)
            nlen, = struct.unpack_from("<H", img, off + 50)
            if parent == 1 and bytes(img[off + 56:off + 56 + nlen]) == name:
                return target
    sys.exit("no root entry %r" % name)


def late_creation(img, inum):
    """Makes the inode node of inode `inum` say it was created at its own
    sequence number."""
    hits = 0
    for lnum in range(3, LEBS):
        for off, kind, n in nodes(img, lnum):
            if kind == INO_NODE and struct.unpack_from("<I", img, off + 24)[0] == inum:
                sqnum = struct.unpack_from("<Q", img, off + 8)[0]
                struct.pack_into("<Q", img, off + CREAT_SQNUM, sqnum)
                fix_crc(img, off, n)
                hits += 1
    if hits != 1:
        sys.exit("expected one inode node of inode %d, found %d" % (inum, hits))


def main():
    mkfs, ubinize, tool, out = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "d"))
        for name in ("fa", "fb", "fc", "fd"):
            with open(os.path.join(root, name), "w") as f:
                f.write("data of %s\n" % name)
        with open(os.path.join(root, "d", "inner"), "w") as f:
            f.write("inner data\n")
        fs = os.path.join(tmp, "fs.img")
        subprocess.run([mkfs, "-q", "-m", "2048", "-e", str(LEB), "-c", str(LEBS), "-x", "zlib", "-r", root,
                        "-o", fs], check=True)
        made = open(fs, "rb").read()
        ini = os.path.join(tmp, "ubi.ini")
        with open(ini, "w") as f:
            for vol, name in enumerate(("i64", "i68", "csq")):
                img = bytearray(made)
                if name == "csq":
                    for entry in (b"d", b"fa"):
                        late_creation(img, target_of(img, entry))
                else:
                    set_highest(img, int(name[1:]))
                path = os.path.join(tmp, name + ".img")
                with open(path, "wb") as v:
                    v.write(img)
                f.write("[%s]\nmode=ubi\nimage=%s\nvol_id=%d\nvol_type=dynamic\nvol_size=%d\nvol_name=%s\n"
                        % (name, path, vol, LEBS * LEB, name))
        ubi_nand(ubinize, tool, ini, out)


if __name__ == "__main__":
    main()
