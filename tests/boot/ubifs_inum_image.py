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

Three more hold an index that no mount may walk: in "iself" the root index
node's last branch names the root itself; "iparent", made of the tree with
a directory "more" of 60 files so that the index has three levels, has
the last branch of its rightmost level-1 node name its parent, the root; in
"iorder" "d/inner" (70) is renumbered 60 in its nodes, its entry and the
level-0 keys while the root's branch key still says 70, and both master
nodes say 64 (every node is in order inside itself).

Two more are made with the test hash, under which the 24 names "keys00" to
"keys23" of the root share one hash, so that their entries are a run of
one key over several level-0 index nodes, kept in name order: in
"icollide" two neighbouring branches of the run inside one index node are
swapped, and in "icross" the last branch of one index node and the first
of the next, so that each node is in order inside itself but the run is
not across them.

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
INO_NODE, DATA_NODE, DENT_NODE, MST_NODE, IDX_NODE = 0, 1, 2, 7, 9
MST_LEBS = (1, 2)
HIGHEST_INUM = 24  # offset of highest_inum in a master node
ROOT_POS = 48  # offset of root_lnum, root_offs and root_len in a master node
CREAT_SQNUM = 40  # offset of creat_sqnum in an inode node
KEY = 24  # offset of a leaf node's key
DENT_INUM = 40  # offset of an entry's target
IDX_CNT, IDX_LEVEL, IDX_BRANCHES, BRANCH = 24, 26, 28, 20  # an index node; a branch's size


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
    return target_of_in(img, 1, name)


def target_of_in(img, directory, name):
    """The inode number the entry `name` of `directory` names."""
    for lnum in range(3, LEBS):
        for off, kind, n in nodes(img, lnum):
            if kind != DENT_NODE:
                continue
            parent, = struct.unpack_from("<I", img, off + 24)
            target, = struct.unpack_from("<Q", img, off + 40)
            nlen, = struct.unpack_from("<H", img, off + 50)
            if parent == directory and bytes(img[off + 56:off + 56 + nlen]) == name:
                return target
    sys.exit("no entry %r in directory %d" % (name, directory))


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


def node_len(img, off):
    return struct.unpack_from("<I", img, off + 16)[0]


def root_of(img):
    """(LEB, offset, length) of the root index node the master node names."""
    lnum, offs, length = struct.unpack_from("<III", img, MST_LEBS[0] * LEB + ROOT_POS)
    return lnum, offs, length


def index_node(img, pos):
    """Offset in the image, branch count and level of the index node at pos."""
    off = pos[0] * LEB + pos[1]
    if struct.unpack_from("<I", img, off)[0] != NODE_MAGIC or img[off + 20] != IDX_NODE:
        sys.exit("no index node at LEB %d:%d" % pos[:2])
    cnt, level = struct.unpack_from("<HH", img, off + IDX_CNT)
    return off, cnt, level


def branch(off, i):
    return off + IDX_BRANCHES + i * BRANCH


def point_last_branch(img, pos, target, level):
    """Makes the last branch of the index node at pos, which must be at
    level `level`, name the index node at target."""
    off, cnt, got = index_node(img, pos)
    if got != level:
        sys.exit("index node at LEB %d:%d is at level %d, expected %d" % (pos[0], pos[1], got, level))
    struct.pack_into("<III", img, branch(off, cnt - 1), *target)
    fix_crc(img, off, node_len(img, off))


def last_child(img, pos):
    off, cnt, _ = index_node(img, pos)
    return struct.unpack_from("<III", img, branch(off, cnt - 1))


def renumber(img, old, new):
    """Gives inode `old` the number `new` in its nodes' keys, in the entries
    naming it and in the level-0 keys of the index; keys above level 0 keep
    the old number."""
    root = root_of(img)
    off, cnt, level = index_node(img, root)
    if level != 1 or struct.unpack_from("<I", img, branch(off, cnt - 1) + 12)[0] != old:
        sys.exit("expected a level-1 root whose last branch starts at inode %d" % old)
    for lnum in range(3, LEBS):
        for off, kind, n in nodes(img, lnum):
            changed = False
            if kind in (INO_NODE, DATA_NODE, DENT_NODE) and struct.unpack_from("<I", img, off + KEY)[0] == old:
                struct.pack_into("<I", img, off + KEY, new)
                changed = True
            if kind == DENT_NODE and struct.unpack_from("<Q", img, off + DENT_INUM)[0] == old:
                struct.pack_into("<Q", img, off + DENT_INUM, new)
                changed = True
            if kind == IDX_NODE and struct.unpack_from("<H", img, off + IDX_LEVEL)[0] == 0:
                for i in range(struct.unpack_from("<H", img, off + IDX_CNT)[0]):
                    if struct.unpack_from("<I", img, branch(off, i) + 12)[0] == old:
                        struct.pack_into("<I", img, branch(off, i) + 12, new)
                        changed = True
            if changed:
                fix_crc(img, off, n)


def level0_nodes(img, pos):
    """Offsets of the level-0 index nodes under the one at pos, in key order."""
    off, cnt, level = index_node(img, pos)
    if level == 0:
        return [off]
    out = []
    for i in range(cnt):
        out += level0_nodes(img, struct.unpack_from("<III", img, branch(off, i)))
    return out


def branch_key(img, off, i):
    return bytes(img[branch(off, i) + 12:branch(off, i) + 20])


def swap_targets(img, a, b):
    """Swaps the (LEB, offset, length) of the branches at a and b."""
    ta, tb = bytes(img[a:a + 12]), bytes(img[b:b + 12])
    img[a:a + 12], img[b:b + 12] = tb, ta


def unorder_run(img, across):
    """Swaps two branches of one key: inside one level-0 index node, or the
    last of one node and the first of the next."""
    nodes0 = level0_nodes(img, root_of(img))
    for k, off in enumerate(nodes0):
        cnt = index_node(img, (off // LEB, off % LEB))[1]
        if across:
            if k + 1 < len(nodes0) and branch_key(img, off, cnt - 1) == branch_key(img, nodes0[k + 1], 0):
                swap_targets(img, branch(off, cnt - 1), branch(nodes0[k + 1], 0))
                fix_crc(img, off, node_len(img, off))
                fix_crc(img, nodes0[k + 1], node_len(img, nodes0[k + 1]))
                return
            continue
        for i in range(cnt - 1):
            if branch_key(img, off, i) == branch_key(img, off, i + 1):
                swap_targets(img, branch(off, i), branch(off, i + 1))
                fix_crc(img, off, node_len(img, off))
                return
    sys.exit("no run of one key to unorder")


def make_fs(mkfs, tmp, name, more, colliding=0):
    """A mkfs.ubifs volume of the tree, with `more` files in "more", and
    `colliding` files "keysNN" of one test hash in the root (made with that
    hash)."""
    root = os.path.join(tmp, name + ".root")
    os.makedirs(os.path.join(root, "d"))
    for i in range(colliding):
        with open(os.path.join(root, "keys%02d" % i), "w") as f:
            f.write("%d\n" % i)
    for f_name in ("fa", "fb", "fc", "fd"):
        with open(os.path.join(root, f_name), "w") as f:
            f.write("data of %s\n" % f_name)
    with open(os.path.join(root, "d", "inner"), "w") as f:
        f.write("inner data\n")
    if more:
        os.makedirs(os.path.join(root, "more"))
        for i in range(more):
            with open(os.path.join(root, "more", "m%02d" % i), "w") as f:
                f.write("%d\n" % i)
    fs = os.path.join(tmp, name + ".fs")
    subprocess.run([mkfs, "-q", "-m", "2048", "-e", str(LEB), "-c", str(LEBS), "-x", "zlib", "-r", root,
                    "-o", fs] + (["-k", "test"] if colliding else []), check=True)
    return bytearray(open(fs, "rb").read())


def main():
    mkfs, ubinize, tool, out = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as tmp:
        made = make_fs(mkfs, tmp, "base", 0)
        ini = os.path.join(tmp, "ubi.ini")
        with open(ini, "w") as f:
            for vol, name in enumerate(("i64", "i68", "csq", "iself", "iparent", "iorder", "icollide", "icross")):
                img = bytearray(made)
                if name == "csq":
                    for entry in (b"d", b"fa"):
                        late_creation(img, target_of(img, entry))
                elif name == "iself":
                    root = root_of(img)
                    point_last_branch(img, root, root, 1)
                elif name == "iparent":
                    img = make_fs(mkfs, tmp, name, 60)
                    root = root_of(img)
                    point_last_branch(img, last_child(img, root), root, 1)
                    if index_node(img, root)[2] != 2:
                        sys.exit("expected a root at level 2")
                elif name in ("icollide", "icross"):
                    img = make_fs(mkfs, tmp, name, 0, 24)
                    unorder_run(img, name == "icross")
                elif name == "iorder":
                    inner = target_of_in(img, target_of(img, b"d"), b"inner")
                    renumber(img, inner, 60)
                    set_highest(img, 64)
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
