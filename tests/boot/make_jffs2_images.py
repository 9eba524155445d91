#!/usr/bin/env python3
"""Builds the JFFS2 images of the jffs2 self-tests with the host's mkfs.jffs2
and sumtool, and a manifest of what they hold for the kernel to compare.

Usage: make_jffs2_images.py OUTDIR

The manifest has the line format of make_squashfs_images.py:
  KIND PATH MODE UID GID NLINK SIZE MTIME CRC32 EXTRA
Images (all big-endian, rtime only since the other compressors of the host
tool have no decoder on the board):
  e64.img      64 KiB erase blocks with clean markers
  e64s.img     the same through sumtool (erase-block summaries)
  e128n.img    128 KiB erase blocks without clean markers
  e128ns.img   the same through sumtool
  le.img       a little-endian image (refused)
  bench.img    a 4 MiB image of many small files, for the mount benchmark,
  benchs.img   and the same with summaries
and, copied from tests/fixtures/jffs2-page-cross, images whose file /x has
a data node crossing a page boundary (jf-fix-cross.img, jf-fix-cross2.img)
or larger than a page (jf-fix-big.img, jf-fix-big2.img), and images built
here node by node (64 KiB blocks, right CRCs):
  jf-big-a.img  h0 (inode 20): nodes above a page and beside one, one at
                0x7FFFFFFF that its size cuts away; h1 (21): one node above
                a page, its size past the data
  jf-big-b.img  fb (20): three nodes of one version, two above a page
  jf-big-c.img  h0 (20): a node above a page under newer ones
  jf-top.img    h1 (21) of size 0xFFFFFFFF, its last page 4095 bytes at
                version 0x80000000 over 2 bytes at 0x23; a (22), 5 bytes
  jf-full.img   14 blocks, each a node of a kind to copy (40000 bytes, too
                big to move beside a summary) and padding; the first also
                holds fill (20), 100 bytes
"""
import struct
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zlib

MTIME = 1700000000

# Objects the device table adds: (path, kind, mode, uid, gid, major, minor).
DEVICES = [
    ("dev/tty4", "c", 0o620, 0, 5, 4, 64),
    ("dev/sda1", "b", 0o660, 0, 6, 8, 1),
    ("dev/fifo", "p", 0o644, 0, 0, 0, 0),
]
# Owners the device table gives to existing objects.
OWNERS = [("home/user", "d", 0o750, 1000, 100), ("home/user/notes", "f", 0o640, 1000, 100)]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def pattern(n, seed):
    r = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        out += r.randbytes(700)
        out += (b"line %d of seed %d\n" % (len(out), seed)) * 30
    return bytes(out[:n])


def build_tree(root):
    write(f"{root}/hello", b"hello, flash\n")
    write(f"{root}/empty", b"")
    write(f"{root}/big", pattern(300000, 1))
    write(f"{root}/zeros", bytes(20000))
    # A file with holes: data around page boundaries, then a long gap.
    with open(f"{root}/sparse", "wb") as f:
        f.truncate(1 << 20)
        for off, n in ((4090, 12), (100000, 5000), (1048000, 576)):
            f.seek(off)
            f.write(pattern(n, off))
    write(f"{root}/sub/deeper/file", pattern(9000, 2))
    write(f"{root}/home/user/notes", b"private\n")
    os.link(f"{root}/hello", f"{root}/sub/hello-link")
    os.symlink("hello", f"{root}/short-link")
    os.symlink("t" * 254, f"{root}/long-link")
    os.makedirs(f"{root}/dev", exist_ok=True)
    os.makedirs(f"{root}/emptydir", exist_ok=True)
    for i in range(40):
        write(f"{root}/many/entry-{i:03d}", b"%d\n" % i)
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames + ["."]:
            os.utime(os.path.join(dirpath, n), (MTIME, MTIME), follow_symlinks=False)


def devtable(path):
    with open(path, "w") as f:
        for p, kind, mode, uid, gid in OWNERS:
            f.write(f"/{p} {kind} {mode:o} {uid} {gid} - - - - -\n")
        for p, kind, mode, uid, gid, major, minor in DEVICES:
            f.write(f"/{p} {kind} {mode:o} {uid} {gid} {major if kind != 'p' else '-'} "
                    f"{minor if kind != 'p' else '-'} - - -\n")


def manifest(root):
    owners = {p: (m, u, g) for p, _, m, u, g in OWNERS}
    lines = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        rel = os.path.relpath(dirpath, root)
        rel = "" if rel == "." else rel
        added = [d for d in DEVICES if os.path.dirname(d[0]) == rel]
        st = os.lstat(dirpath)
        mode, uid, gid = owners.get(rel, (st.st_mode & 0o7777, 0, 0))
        # The root has no node of its own in an image: its times read as 0.
        # The device table's entries carry the time the image was made,
        # which their directory's time follows.
        mtime = "-" if rel == "dev" else MTIME if rel else 0
        lines.append(("d", "/" + rel, mode, uid, gid, 0, 0, mtime, 0, str(len(dirnames) + len(filenames) + len(added))))
        for name in sorted(filenames):
            p = os.path.join(dirpath, name)
            relp = os.path.relpath(p, root)
            st = os.lstat(p)
            if os.path.islink(p):
                target = os.readlink(p)
                lines.append(("l", "/" + relp, 0o777, 0, 0, 1, len(target), MTIME, 0, target.encode().hex()))
            else:
                with open(p, "rb") as f:
                    crc = zlib.crc32(f.read())
                mode, uid, gid = owners.get(relp, (st.st_mode & 0o7777, 0, 0))
                lines.append(("f", "/" + relp, mode, uid, gid, st.st_nlink, st.st_size, MTIME, crc, "-"))
    for p, kind, mode, uid, gid, major, minor in DEVICES:
        lines.append((kind, "/" + p, mode, uid, gid, 1, 0, "-", 0, f"{major}:{minor}"))
    out = []
    for kind, path, mode, uid, gid, nlink, size, mtime, crc, extra in lines:
        out.append(f"{kind} {path.encode().hex()} {mode:o} {uid} {gid} {nlink} {size} {mtime} {crc:08x} {extra}")
    return "\n".join(out) + "\n"


def mkfs(root, out, erase, *extra, table=None):
    cmd = ["mkfs.jffs2", "-r", root, "-o", out, "-e", erase, "-x", "zlib", "-x", "lzo", "-p"]
    if table:
        cmd += ["-D", table]
    subprocess.run(cmd + list(extra), check=True)


def sumtool(src, out, erase, *extra):
    subprocess.run(["sumtool", "-b", "-e", erase, "-i", src, "-o", out] + list(extra), check=True)


def jcrc(data):
    """JFFS2's CRC32: seed 0, no final inversion."""
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def pad4(b):
    return b + b"\xff" * (-len(b) % 4)


def header(nodetype, totlen):
    hdr = struct.pack(">HHI", 0x1985, nodetype, totlen)
    return hdr + struct.pack(">I", jcrc(hdr))


def dirent(pino, ino, version, name):
    name = name.encode()
    hdr = struct.pack(">HHI", 0x1985, 0xE001, 40 + len(name))
    head = hdr + struct.pack(">I", jcrc(hdr)) + struct.pack(">IIIIBBxx", pino, version, ino, 0, len(name), 8)
    return pad4(head + struct.pack(">II", jcrc(head), jcrc(name)) + name)


def dnode(ino, version, isize, offset, data):
    hdr = struct.pack(">HHI", 0x1985, 0xE002, 68 + len(data))
    head = hdr + struct.pack(">I", jcrc(hdr)) + struct.pack(">IIIHHIIIIIIIBBH", ino, version, 0o100644, 0, 0, isize,
                                                                0, 0, 0, offset, len(data), len(data), 0, 0, 0)
    return pad4(head + struct.pack(">II", jcrc(data), jcrc(head)) + data)


def node_bytes(ino, version, n):
    """Seeded payload bytes, none of them zero."""
    r = random.Random(ino * 7919 + version)
    return bytes(1 + r.randrange(255) for _ in range(n))


def top_bytes(n):
    """The last page of jf-top's h1, as the self-test computes it."""
    return bytes(1 + (i * 13 + (i >> 8)) % 255 for i in range(n))


# Files (name, inode) and data nodes (inode, version, size, offset, length).
BIG_SHAPES = {
    "jf-big-a": ([("h0", 20), ("h1", 21)],
                 [(20, 0xFFFFFFFE, 0x1007, 501, 4097), (20, 9, 0x1007, 2352, 1),
                  (20, 0x14, 0x1007, 0x7FFFFFFF, 3824), (21, 0xE, 12288, 1384, 4097)]),
    "jf-big-b": ([("fb", 20)],
                 [(20, 1, 8, 0, 8), (20, 0x16, 0x4000, 0xD39, 2600), (20, 0x16, 0x3000, 0x2F49, 10510),
                  (20, 0x16, 0x3000, 0xB5F, 1566)]),
    "jf-big-c": ([("h0", 20)],
                 [(20, 1, 0x4000, 0x1850, 4097), (20, 0x23, 0x3000, 0x1171, 8192), (20, 0x18, 0x4000, 0xDB, 3940),
                  (20, 1, 0x3000, 0xFFF, 100), (20, 2, 0x3000, 0x1AB0, 100), (20, 1, 0x4000, 0x19E1, 2)]),
}


def node_images(out):
    for name, (files, nodes) in BIG_SHAPES.items():
        img = b"".join(dirent(1, ino, 0x100 + i, f) for i, (f, ino) in enumerate(files))
        for ino, version, isize, offset, n in nodes:
            img += dnode(ino, version, isize, offset, node_bytes(ino, version, n))
        write(f"{out}/{name}.img", img)
    top = (dirent(1, 21, 1, "h1") + dirent(1, 22, 2, "a") + dnode(22, 1, 5, 0, b"five\n") +
           dnode(21, 0x23, 0xFFFFFFFF, 0xFFFFF000, b"xy") +
           dnode(21, 0x80000000, 0xFFFFFFFF, 0xFFFFF000, top_bytes(4095)))
    write(f"{out}/jf-top.img", top)
    full = b""
    for b in range(14):
        block = b""
        if not b:
            block = dirent(1, 20, 1, "fill") + dnode(20, 1, 100, 0, node_bytes(20, 1, 100))
        block += header(0x600A, 40000) + bytes(40000 - 12)
        block += header(0x2004, 65536 - len(block))
        full += block + b"\xff" * (65536 - len(block))
    write(f"{out}/jf-full.img", full)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    fixtures = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "jffs2-page-cross")
    for name in ("jf-fix-cross.img", "jf-fix-cross2.img", "jf-fix-big.img", "jf-fix-big2.img"):
        shutil.copyfile(os.path.join(fixtures, name), os.path.join(out, name))
    node_images(out)
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "tree")
        build_tree(root)
        table = os.path.join(tmp, "devtable")
        devtable(table)
        mkfs(root, f"{out}/e64.img", "64KiB", "-b", table=table)
        sumtool(f"{out}/e64.img", f"{out}/e64s.img", "64KiB", "-p")
        mkfs(root, f"{out}/e128n.img", "128KiB", "-b", "-n", table=table)
        sumtool(f"{out}/e128n.img", f"{out}/e128ns.img", "128KiB", "-n", "-p")
        mkfs(root, f"{out}/le.img", "64KiB", "-l", table=table)
        with open(f"{out}/tree.manifest", "w") as f:
            f.write(manifest(root))

        bench = os.path.join(tmp, "bench")
        r = random.Random(7)
        for i in range(600):
            write(f"{bench}/d{i % 20}/f{i}", r.randbytes(r.randrange(200, 9000)))
        mkfs(bench, f"{out}/bench-raw.img", "64KiB", "-b")
        size = os.path.getsize(f"{out}/bench-raw.img")
        if size > 4 << 20:
            sys.exit(f"benchmark image is {size} bytes, more than 4 MiB")
        sumtool(f"{out}/bench-raw.img", f"{out}/benchs.img", "64KiB", "-p")
        os.rename(f"{out}/bench-raw.img", f"{out}/bench.img")


if __name__ == "__main__":
    main()
