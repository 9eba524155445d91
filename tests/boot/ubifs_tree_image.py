#!/usr/bin/env python3
"""A NAND file for the qvfen-c board whose "ubi" partition holds UBIFS
volumes made by mkfs.ubifs and ubinize: "zlib" (-x zlib) and "none"
(-x none) of one source tree, and "testhash" (-k test, where names sharing
their first four bytes share a hash) of a directory "noon" whose 150 files
"xyyx000" to "xyyx149" hold their number and a newline. The test hash reads
the first four bytes in the processor's order, so these names are
palindromes there: the host's order gives the same hashes. Volume "rw"
(-x zlib, 60 LEBs, a 2 MiB journal) holds an empty root for the write tests,
and "lzo" (-x lzo) one compressible file "text". The tree has files of 0, 4095, 4096, 4097
and 400000 bytes, holes, symbolic links up to 4095 bytes, a FIFO, device
nodes (from a device table), nested directories and a directory of 150
entries. Its file MANIFEST lists every other entry as read on the host:

    TYPE PATH MODE SIZE CRC32 [TARGET | MAJOR MINOR]

TYPE is f, d, l, p or c; MODE the permission bits in octal; CRC32 the
zlib CRC of a file's bytes (0 for the rest) in hex.

usage: ubifs_tree_image.py MKFS_UBIFS UBINIZE FLASH_TOOL OUT
"""
import os
import random
import stat
import subprocess
import sys
import tempfile
import zlib

from bootlib import ubi_nand

DEVICES = [("/dev/null", "c", 0o666, 1, 3), ("/dev/ttyS7", "c", 0o600, 4, 71)]


def make_tree(root):
    rnd = random.Random(7)
    os.makedirs(os.path.join(root, "dev"))
    os.makedirs(os.path.join(root, "a", "b", "c"))
    for size in (0, 4095, 4096, 4097):
        with open(os.path.join(root, "size%d" % size), "wb") as f:
            f.write(bytes(rnd.getrandbits(8) for _ in range(size)))
    with open(os.path.join(root, "a", "b", "c", "big"), "wb") as f:
        f.write(bytes(rnd.getrandbits(8) for _ in range(400000)))
    # Zeros compress well: a file of whole zero blocks around data.
    with open(os.path.join(root, "holes"), "wb") as f:
        f.write(bytes(12288) + b"middle" + bytes(20000) + b"end")
    with open(os.path.join(root, "a", "text"), "w") as f:
        f.write("hello from a UBIFS volume\n" * 500)
    os.symlink("a/text", os.path.join(root, "short-link"))
    os.symlink("x" * 4095, os.path.join(root, "long-link"))
    os.mkfifo(os.path.join(root, "fifo"), 0o640)
    os.chmod(os.path.join(root, "size4095"), 0o600)
    many = os.path.join(root, "many")
    os.makedirs(many)
    for i in range(150):
        # Shared four-byte prefixes collide under the test hash.
        with open(os.path.join(many, "keys%03d" % i), "w") as f:
            f.write("%d\n" % i)


def manifest(root):
    lines = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            perm = stat.S_IMODE(st.st_mode)
            if stat.S_ISLNK(st.st_mode):
                target = os.readlink(path)
                lines.append("l %s %o %d 0 %s" % (rel, perm, len(target), target))
            elif stat.S_ISDIR(st.st_mode):
                lines.append("d %s %o 0 0" % (rel, perm))
            elif stat.S_ISFIFO(st.st_mode):
                lines.append("p %s %o 0 0" % (rel, perm))
            else:
                with open(path, "rb") as f:
                    data = f.read()
                lines.append("f %s %o %d %x" % (rel, perm, len(data), zlib.crc32(data)))
    for path, kind, mode, major, minor in DEVICES:
        lines.append("%s %s %o 0 0 %d %d" % (kind, path[1:], mode, major, minor))
    return "".join(l + "\n" for l in lines)


def main():
    mkfs, ubinize, tool, out = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(root)
        make_tree(root)
        text = manifest(root)
        with open(os.path.join(root, "MANIFEST"), "w") as f:
            f.write(text)
        table = os.path.join(tmp, "devtable")
        with open(table, "w") as f:
            for path, kind, mode, major, minor in DEVICES:
                f.write("%s %s %o 0 0 %d %d 0 0 -\n" % (path, kind, mode, major, minor))
        hashroot = os.path.join(tmp, "hashroot")
        os.makedirs(os.path.join(hashroot, "noon"))
        for i in range(150):
            with open(os.path.join(hashroot, "noon", "xyyx%03d" % i), "w") as f:
                f.write("%d\n" % i)
        emptyroot = os.path.join(tmp, "emptyroot")
        os.makedirs(emptyroot)
        lzoroot = os.path.join(tmp, "lzoroot")
        os.makedirs(lzoroot)
        with open(os.path.join(lzoroot, "text"), "w") as f:
            f.write("compressed by lzo\n" * 1000)
        ini = os.path.join(tmp, "ubi.ini")
        with open(ini, "w") as f:
            volumes = [("zlib", ["-x", "zlib", "-D", table, "-r", root]),
                       ("none", ["-x", "none", "-D", table, "-r", root]),
                       ("testhash", ["-x", "zlib", "-k", "test", "-r", hashroot]),
                       ("rw", ["-x", "zlib", "-j", "2MiB", "-r", emptyroot]),
                       ("lzo", ["-x", "lzo", "-r", lzoroot])]
            for vol, (name, args) in enumerate(volumes):
                fs = os.path.join(tmp, name + ".img")
                lebs = 60 if name == "rw" else 40
                subprocess.run([mkfs, "-q", "-m", "2048", "-e", "126976", "-c", str(lebs), "-o", fs] + args,
                               check=True)
                f.write("[%s]\nmode=ubi\nimage=%s\nvol_id=%d\nvol_type=dynamic\nvol_size=%d\nvol_name=%s\n"
                        % (name, fs, vol, lebs * 126976, name))
        ubi_nand(ubinize, tool, ini, out)


if __name__ == "__main__":
    main()
