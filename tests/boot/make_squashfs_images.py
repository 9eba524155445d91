#!/usr/bin/env python3
"""Builds the SquashFS images of the squashfs self-tests with the host's
mksquashfs, and a manifest of what each holds for the kernel to compare.

Usage: make_squashfs_images.py OUTDIR

Each IMAGE.img comes with IMAGE.manifest, one line per object:
  KIND PATH MODE UID GID NLINK SIZE MTIME CRC32 EXTRA
with PATH (and a link target in EXTRA) hex-encoded, KIND one of f d l c b p s,
CRC32 the file's reflected CRC-32 (files only), EXTRA the entry count of a
directory, the link target, or MAJOR:MINOR of a device.
"""
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import zlib

MTIME = 1700000000


def write(path, data, mtime=MTIME):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (mtime, mtime))


def pattern(n, seed):
    r = random.Random(seed)
    # Half random (incompressible), half text (compressible).
    out = bytearray()
    while len(out) < n:
        out += r.randbytes(1500)
        out += (b"line %d of seed %d\n" % (len(out), seed)) * 40
    return bytes(out[:n])


def sparse_file(path, size, pieces, mtime=MTIME):
    """A file of zeros with data at the given (offset, bytes) pieces."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)
        for off, data in pieces:
            f.seek(off)
            f.write(data)
    os.utime(path, (mtime, mtime))


def manifest(root, pseudo):
    """Lines for everything under root plus the pseudo objects (path, kind,
    mode, uid, gid, extra) mksquashfs adds."""
    lines = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        names = sorted(dirnames + filenames)
        rel = os.path.relpath(dirpath, root)
        rel = "" if rel == "." else rel
        extra_entries = [p for p in pseudo if os.path.dirname(p[0]) == rel]
        st = os.lstat(dirpath)
        lines.append(("d", "/" + rel, st.st_mode & 0o7777, st.st_uid, st.st_gid, 0, 0, int(st.st_mtime), 0,
                      str(len(names) + len(extra_entries))))
        for name in filenames + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]:
            p = os.path.join(dirpath, name)
            relp = "/" + os.path.relpath(p, root)
            st = os.lstat(p)
            if os.path.islink(p):
                target = os.readlink(p)
                lines.append(("l", relp, 0o777, st.st_uid, st.st_gid, 1, len(target), int(st.st_mtime), 0,
                              target.encode().hex()))
            else:
                with open(p, "rb") as f:
                    crc = zlib.crc32(f.read())
                lines.append(("f", relp, st.st_mode & 0o7777, st.st_uid, st.st_gid, st.st_nlink, st.st_size,
                              int(st.st_mtime), crc, "-"))
    for path, kind, mode, uid, gid, extra in pseudo:
        lines.append((kind, "/" + path, mode, uid, gid, 1, 0, MTIME, 0, extra))
    out = []
    for kind, path, mode, uid, gid, nlink, size, mtime, crc, extra in lines:
        out.append("%s %s %o %d %d %d %d %d %08x %s" % (kind, path.encode().hex(), mode, uid, gid, nlink, size,
                                                        mtime, crc, extra))
    return "\n".join(out) + "\n"


def mksquashfs(src, img, args, pseudo=()):
    if os.path.exists(img):
        os.unlink(img)
    cmd = ["mksquashfs", src, img, "-noappend", "-quiet", "-no-progress", "-all-time", str(MTIME)] + args
    for path, kind, mode, uid, gid, extra in pseudo:
        if kind == "c" or kind == "b":
            major, minor = extra.split(":")
            cmd += ["-p", "%s %s %d %o %d %d %s %s" % (path, kind.upper(), MTIME, mode, uid, gid, major, minor)]
        elif kind in "ps":
            cmd += ["-p", "%s I %d %o %d %d %s" % (path, MTIME, mode, uid, gid, "f" if kind == "p" else "s")]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


MODE_TYPES = {"-": "f", "d": "d", "l": "l", "c": "c", "b": "b", "p": "p", "s": "s"}


def mode_bits(text):
    """The permission bits of an ls-style mode string such as "-rwsr-x---"."""
    bits = 0
    for i, ch in enumerate(text[1:10]):
        if ch not in "-ST":
            bits |= 1 << (8 - i)
    for i, special in ((3, 0o4000), (6, 0o2000), (9, 0o1000)):
        if text[i] in "sStT":
            bits |= special
    return bits


def check_against_listing(img, mf):
    """The manifest must agree with what unsquashfs lists of the image:
    kind, mode, owner, size or device numbers, and link targets."""
    listing = subprocess.run(["unsquashfs", "-lln", "-d", "", img], check=True, capture_output=True,
                             text=True, errors="surrogateescape").stdout
    seen = {}
    entry = re.compile(r"^(\S{10}) (\d+)/(\d+) +(\d+, +\d+|\d+) \S+ \S+ ?(.*)$")
    for line in listing.splitlines():
        m = entry.match(line)
        if not m or m.group(1)[0] not in MODE_TYPES:
            continue
        mode, uid, gid, size, name = m.groups()
        if mode[0] in "bc":
            size = size.replace(",", ":").replace(" ", "")
        if mode[0] == "l":
            name, target = name.split(" -> ", 1)
            size = (size, target)
        seen[name or "/"] = (MODE_TYPES[mode[0]], mode_bits(mode), int(uid), int(gid), size)
    for line in mf.splitlines():
        kind, path, mode, uid, gid, nlink, size, mtime, crc, extra = line.split(" ")
        path = bytes.fromhex(path).decode()
        got = seen.get(path)
        assert got, "unsquashfs does not list %s" % path
        want_size = extra if kind in "bc" else (size, bytes.fromhex(extra).decode()) if kind == "l" else size
        if kind == "d":
            got = got[:4]
            want = (kind, int(mode, 8), int(uid), int(gid))
        else:
            want = (kind, int(mode, 8), int(uid), int(gid), want_size)
        assert got == want, "%s: unsquashfs lists %r, manifest %r" % (path, got, want)
    assert len(seen) == len(mf.splitlines()), "unsquashfs lists %d objects, manifest %d" % (len(seen), len(
        mf.splitlines()))


def x86_filtered_blocks(img_path):
    """The xz streams of an image whose first filter is the x86 branch filter."""
    img = open(img_path, "rb").read()
    count, pos = 0, 0
    while True:
        i = img.find(b"\xfd7zXZ\x00", pos)
        if i < 0:
            return count
        header = i + 12
        flags = img[header + 1]
        p = header + 2
        for present in (flags & 0x40, flags & 0x80):  # compressed and uncompressed sizes
            if present:
                while img[p] & 0x80:
                    p += 1
                p += 1
        count += img[p] == 0x04
        pos = i + 1


def fix_dir_times(root):
    for dirpath, _, _ in os.walk(root, topdown=False):
        os.utime(dirpath, (MTIME, MTIME), follow_symlinks=False)


def build_main_tree(root):
    write(os.path.join(root, "empty"), b"")
    write(os.path.join(root, "small"), b"hello, flash\n")
    write(os.path.join(root, "page-less-one"), pattern(4095, 1))
    write(os.path.join(root, "page"), pattern(4096, 2))
    write(os.path.join(root, "two-blocks-and-a-bit"), pattern(2 * 131072 + 777, 3))
    write(os.path.join(root, "exact-blocks"), pattern(3 * 131072, 4))
    sparse_file(os.path.join(root, "holes"), 5 * 131072 + 100, [(131072 * 2 + 5, b"island"), (5 * 131072, b"x" * 100)])
    write(os.path.join(root, "n" * 255), b"longest name\n")
    write(os.path.join(root, "sub/deeper/file"), pattern(9000, 5))
    os.link(os.path.join(root, "sub/deeper/file"), os.path.join(root, "sub/hardlink"))
    os.symlink("sub/deeper/file", os.path.join(root, "link"))
    os.symlink("t" * 3000, os.path.join(root, "long-link"))
    for i in range(700):
        write(os.path.join(root, "many/entry-%04d-%s" % (i, "x" * (i % 40))), b"%d\n" % i)
    os.chmod(os.path.join(root, "small"), 0o640)
    os.chmod(os.path.join(root, "page"), 0o4755)
    os.chown(os.path.join(root, "small"), 1234, 567)
    os.chown(os.path.join(root, "sub"), 0, 567, follow_symlinks=False)
    for p in ["link", "long-link"]:
        os.utime(os.path.join(root, p), (MTIME, MTIME), follow_symlinks=False)
    fix_dir_times(root)


MAIN_PSEUDO = [
    ("chr300", "c", 0o620, 0, 5, "300:5"),
    ("blk", "b", 0o600, 0, 6, "8:17"),
    ("fifo", "p", 0o644, 0, 0, "-"),
    ("sock", "s", 0o755, 0, 0, "-"),
]


def le16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def le32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def le64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def raw_meta_pos(img, table, ref_block, offset):
    """The file position of byte offset of the uncompressed metadata block
    at table + ref_block."""
    pos = table + ref_block
    word = le16(img, pos)
    assert word & 0x8000, "metadata block is compressed"
    assert offset < (word & 0x7fff)
    return pos + 2 + offset


def damage(src_img, out_img, victim, what):
    """Patches an image built with uncompressed inodes and directories: the
    entry of victim in the root directory gets type 8 ("type"), its inode a
    uid index past the id table ("uid"), or the superblock a fragment count
    equal to the victim's fragment index, the last one ("fragment")."""
    img = bytearray(open(src_img, "rb").read())
    inode_table = le64(img, 64)
    dir_table = le64(img, 72)
    root_ref = le64(img, 32)
    root = raw_meta_pos(img, inode_table, root_ref >> 16, root_ref & 0xffff)
    assert le16(img, root) == 1, "root is a plain directory"
    start_block, _, file_size, offset = struct.unpack_from("<IIHH", img, root + 16)
    pos = raw_meta_pos(img, dir_table, start_block, offset)
    end = pos + file_size - 3
    while pos < end:
        count, inode_block, _ = struct.unpack_from("<III", img, pos)
        pos += 12
        for _ in range(count + 1):
            ioff, _, _, size = struct.unpack_from("<HhHH", img, pos)
            name = bytes(img[pos + 8:pos + 9 + size])
            if name == victim:
                ipos = raw_meta_pos(img, inode_table, inode_block, ioff)
                if what == "type":
                    struct.pack_into("<H", img, pos + 4, 8)
                elif what == "uid":
                    struct.pack_into("<H", img, ipos + 4, 0x7fff)
                else:
                    assert le16(img, ipos) == 2, "victim is a plain file"
                    index = le32(img, ipos + 20)
                    assert index == le32(img, 16) - 1, "victim's fragment is the last"
                    struct.pack_into("<I", img, 16, index)
                open(out_img, "wb").write(img)
                return
            pos += 9 + size
    raise SystemExit("victim %r not found" % victim)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        main_root = os.path.join(tmp, "main")
        build_main_tree(main_root)
        mf = manifest(main_root, MAIN_PSEUDO)
        # The whole tree at the default 128 KiB blocks, small files in fragments.
        mksquashfs(main_root, os.path.join(out, "main.img"), ["-comp", "xz", "-no-xattrs"], MAIN_PSEUDO)
        open(os.path.join(out, "main.manifest"), "w").write(mf)
        check_against_listing(os.path.join(out, "main.img"), mf)
        # The same tree at 4 KiB blocks with tails in fragments, and at 1 MiB blocks.
        mksquashfs(main_root, os.path.join(out, "b4k.img"), ["-comp", "xz", "-no-xattrs", "-b", "4096", "-tailends"],
                   MAIN_PSEUDO)
        mksquashfs(main_root, os.path.join(out, "b1m.img"), ["-comp", "xz", "-no-xattrs", "-b", "1048576",
                                                             "-no-fragments"], MAIN_PSEUDO)
        # Uncompressed metadata and data, no fragments, no lookup table.
        mksquashfs(main_root, os.path.join(out, "plain.img"), ["-comp", "xz", "-no-xattrs", "-noI", "-noD",
                                                               "-no-fragments", "-no-exports"], MAIN_PSEUDO)

        # A large sparse file at 4 KiB blocks: 6000 blocks, data at a few.
        big_root = os.path.join(tmp, "big")
        pieces = [(b * 4096, pattern(4096, b)) for b in (0, 2047, 2048, 4000, 4096, 5000, 5999)]
        sparse_file(os.path.join(big_root, "big"), 6000 * 4096, pieces)
        fix_dir_times(big_root)
        mksquashfs(big_root, os.path.join(out, "big.img"), ["-comp", "xz", "-no-xattrs", "-b", "4096"])
        open(os.path.join(out, "big.manifest"), "w").write(manifest(big_root, []))

        # Small trees for the refusals and damage.
        small_root = os.path.join(tmp, "small")
        write(os.path.join(small_root, "a-first"), b"first\n")
        write(os.path.join(small_root, "m-victim"), b"victim\n")
        write(os.path.join(small_root, "z-last"), pattern(20000, 9))
        fix_dir_times(small_root)
        for comp in ["gzip", "lzo"]:
            mksquashfs(small_root, os.path.join(out, "%s.img" % comp), ["-comp", comp, "-no-xattrs"])
        # Options stored after the superblock (a dictionary other than the block size).
        mksquashfs(small_root, os.path.join(out, "opts.img"), ["-comp", "xz", "-no-xattrs", "-Xdict-size", "50%"])
        # Blocks through a branch filter: call instructions to a few targets,
        # which the x86 filter turns into repeated absolute addresses, so
        # mksquashfs takes the filter for them.
        bcj_root = os.path.join(tmp, "bcj")
        r = random.Random(7)
        code = bytearray()
        while len(code) < 200000:
            code += bytes(r.randrange(256) for _ in range(r.randrange(1, 6)))
            code += b"\xe8" + struct.pack("<i", r.choice([0x1000, 0x2345, 0x8000]) - len(code) - 5)
        write(os.path.join(bcj_root, "calls"), bytes(code))
        write(os.path.join(bcj_root, "first"), b"first\n")
        fix_dir_times(bcj_root)
        bcj = os.path.join(out, "bcj.img")
        mksquashfs(bcj_root, bcj, ["-comp", "xz", "-no-xattrs", "-Xbcj", "x86", "-no-fragments"])
        assert x86_filtered_blocks(bcj) > 0, "no block went through the branch filter"
        mksquashfs(small_root, os.path.join(tmp, "raw.img"), ["-comp", "xz", "-no-xattrs", "-noI", "-noD",
                                                              "-no-fragments"])
        # Compressed data with one byte of the last file's block flipped.
        corrupt = os.path.join(out, "corrupt.img")
        mksquashfs(small_root, corrupt, ["-comp", "xz", "-no-xattrs", "-noI", "-no-fragments"])
        img = bytearray(open(corrupt, "rb").read())
        assert le16(img, 20) == 4 and not le16(img, 24) & 0x400, "xz without options"
        img[le64(img, 64) - 100] ^= 0x55
        open(corrupt, "wb").write(img)
        damage(os.path.join(tmp, "raw.img"), os.path.join(out, "badtype.img"), b"m-victim", "type")
        damage(os.path.join(tmp, "raw.img"), os.path.join(out, "badid.img"), b"m-victim", "uid")
        # Two files' tails in two fragments, the image claiming only the first.
        frag_root = os.path.join(tmp, "frag")
        write(os.path.join(frag_root, "a-first"), pattern(3000, 3))
        write(os.path.join(frag_root, "m-victim"), pattern(3000, 4))
        fix_dir_times(frag_root)
        mksquashfs(frag_root, os.path.join(tmp, "frag.img"), ["-comp", "xz", "-no-xattrs", "-b", "4096", "-noI",
                                                              "-noD", "-noF", "-processors", "1"])
        damage(os.path.join(tmp, "frag.img"), os.path.join(out, "badfrag.img"), b"m-victim", "fragment")

        # Extended attributes: mounted without them.
        xroot = os.path.join(tmp, "xattr")
        write(os.path.join(xroot, "tagged"), b"tagged\n")
        xattr_args = ["-comp", "xz", "-xattrs"]
        try:
            os.setxattr(os.path.join(xroot, "tagged"), "user.zavik", b"1")
        except OSError:
            # Without user attributes on this file system, a pseudo-less
            # image still carries the security namespace's empty table.
            pass
        fix_dir_times(xroot)
        mksquashfs(xroot, os.path.join(out, "xattr.img"), xattr_args)


if __name__ == "__main__":
    main()
