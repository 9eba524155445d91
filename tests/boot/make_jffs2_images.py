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
or larger than a page (jf-fix-big.img, jf-fix-big2.img).
"""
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


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    fixtures = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "jffs2-page-cross")
    for name in ("jf-fix-cross.img", "jf-fix-cross2.img", "jf-fix-big.img", "jf-fix-big2.img"):
        shutil.copyfile(os.path.join(fixtures, name), os.path.join(out, name))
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
