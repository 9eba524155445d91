#!/usr/bin/env python3
"""The flash-image tool's NAND files: its Hamming code, factory-bad markers,
images written past bad blocks with ECC in the board's OOB layout, and the
reader. Real images come from Debian's mkfs.jffs2 and ubinize when they are
installed (scripts/setup installs them)."""
import importlib.util
import os
import random
import shutil
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]
loader = importlib.util.spec_from_file_location("qvflash", TOOL)
q = importlib.util.module_from_spec(loader)
loader.loader.exec_module(q)
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


# Hamming: an erased step codes FF FF FF; one flipped data bit is mended,
# one flipped code bit is recognised, two flipped bits are not mendable.
for n in (256, 512):
    check(q.hamming_calculate(b"\xff" * n) == b"\xff\xff\xff", f"erased {n}-byte step")
one = bytearray(256)
one[0] = 1
zero_code = q.hamming_calculate(bytes(256))
one_code = q.hamming_calculate(bytes(one))
# rp0, rp2 .. rp14 (bytes 0 and 1, even bits) and cp0, cp2, cp4 differ.
check(bytes(a ^ b for a, b in zip(zero_code, one_code)) == b"\x55\x55\x54", "byte 0 bit 0 parities")
check(q.hamming_correct(one, zero_code, one_code) == 1 and one == bytearray(256), "byte 0 bit 0 mended")
rng = random.Random(5)
data = bytes(rng.randrange(256) for _ in range(512))
code = q.hamming_calculate(data)
bad = bytearray(data)
bad[300] ^= 1 << 5
check(q.hamming_correct(bad, code, q.hamming_calculate(bytes(bad))) == 1 and bytes(bad) == data,
      "bit 5 of byte 300 mended")
bad = bytearray(data)
check(q.hamming_correct(bad, bytes([code[0] ^ 0x10, code[1], code[2]]), code) == 1 and bytes(bad) == data,
      "a flipped code bit leaves the data")
bad[3] ^= 1
bad[200] ^= 4
check(q.hamming_correct(bad, code, q.hamming_calculate(bytes(bad))) == -1, "two flipped bits are uncorrectable")

work = tempfile.mkdtemp(prefix="zemu-nandimg-")


def tool(*args):
    subprocess.run([sys.executable, TOOL] + list(args), check=True)


def pages_of(path, page, oob):
    raw = open(path, "rb").read()
    return [raw[i:i + page + oob] for i in range(0, len(raw), page + oob)]


def image_file(kind, name):
    """A real image from mkfs.jffs2 or ubinize, else random bytes."""
    out = os.path.join(work, name)
    src = os.path.join(work, "root")
    os.makedirs(src, exist_ok=True)
    with open(os.path.join(src, "hello.txt"), "w") as f:
        f.write("hello from the host\n" * 200)
    with open(os.path.join(src, "noise.bin"), "wb") as f:
        noise = random.Random(9)
        f.write(bytes(noise.randrange(256) for _ in range(48000)))
    if kind == "jffs2" and shutil.which("mkfs.jffs2"):
        subprocess.run(["mkfs.jffs2", "-n", "-e", "16KiB", "-p", "-r", src, "-o", out], check=True)
        return out, True
    if kind == "ubi" and shutil.which("ubinize") and shutil.which("mkfs.ubifs"):
        ubifs = os.path.join(work, "root.ubifs")
        subprocess.run(["mkfs.ubifs", "-r", src, "-m", "2048", "-e", "126976", "-c", "64", "-o", ubifs], check=True)
        cfg = os.path.join(work, "ubi.cfg")
        with open(cfg, "w") as f:
            f.write(f"[rootfs]\nmode=ubi\nimage={ubifs}\nvol_id=0\nvol_type=dynamic\nvol_name=rootfs\n")
        subprocess.run(["ubinize", "-p", "128KiB", "-m", "2048", "-o", out, cfg], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return out, True
    print(f"note: {kind} tools not installed; a random image stands in")
    with open(out, "wb") as f:
        f.write(bytes(rng.randrange(256) for _ in range(40000)))
    return out, False


# Small pages: bad block 2 marked in two pages at byte 5; a JFFS2 image from
# block 1 on goes to blocks 1, 3, ...; ECC at 8-10 and 13-15.
jffs2, real = image_file("jffs2", "fs.jffs2")
small = os.path.join(work, "small.nand")
tool("nand", small, "--chip", "small", "--bad", "2:2", "--bad", "5", "--image", f"0x4000:{jffs2}")
page, oob, ppb, blocks = q.NAND_CHIPS["small"]
pages = pages_of(small, page, oob)
check(len(pages) == ppb * blocks, "the file holds the whole chip")
check(pages[2 * ppb][page + 5] == 0 and pages[2 * ppb + 1][page + 5] == 0, "bad block 2: markers in two pages")
check(pages[5 * ppb][page + 5] == 0 and pages[5 * ppb + 1][page + 5] == 0xFF, "bad block 5: one page")
check(all(p == b"\xff" * (page + oob) for p in pages[:ppb]), "block 0 erased")
img = open(jffs2, "rb").read()
check(pages[ppb][:page] == img[:page], "the image starts at block 1")
check(len(img) > 2 * ppb * page, "the image spans more than two blocks")
check(pages[3 * ppb][:page] == img[ppb * page:ppb * page + page], "and goes on past bad block 2 in block 3")
checked = 0
for p in pages[ppb:6 * ppb]:
    if p[:page] == b"\xff" * page:
        continue
    codes = [p[page + i] for i in (8, 9, 10, 13, 14, 15)]
    want = q.hamming_calculate(p[:256]) + q.hamming_calculate(p[256:512])
    check(bytes(codes) == want, "ECC in the board layout")
    check(p[page:page + 8] == b"\xff" * 8 and p[page + 11:page + 13] == b"\xff\xff", "free OOB bytes erased")
    checked += 1
check(checked > 0, "pages with ECC were checked")
dump = os.path.join(work, "small.dump")
tool("nand-read", small, dump, "--chip", "small", "--skip-bad")
out = open(dump, "rb").read()
check(len(out) == (blocks - 2) * ppb * page, "the reader leaves out the two bad blocks")
check(out[ppb * page:ppb * page + len(img)] == img, "the reader gives the image back in order")
tool("nand-read", small, dump, "--chip", "small", "--oob")
check(open(dump, "rb").read() == open(small, "rb").read(), "with --oob the raw pages")

# Large pages: a UBI image at 4 MiB with the Hamming layout's ECC at 40-63.
ubi, real_ubi = image_file("ubi", "root.ubi")
big = os.path.join(work, "big.nand")
tool("nand", big, "--image", f"0x400000:{ubi}")
page, oob, ppb, blocks = q.NAND_CHIPS["default"]
pages = pages_of(big, page, oob)
first = 0x400000 // page
img = open(ubi, "rb").read()
check(pages[first][:page] == img[:page], "the UBI image at 4 MiB")
p = pages[first]
want = b"".join(q.hamming_calculate(p[i:i + 256]) for i in range(0, page, 256))
check(p[page + 40:page + 64] == want, "large-page ECC at 40-63")
check(p[page:page + 40] == b"\xff" * 40, "markers and free bytes erased")
if real_ubi:
    check(img[:4] == b"UBI#", "ubinize made the image")
shutil.rmtree(work)
if failures:
    sys.exit(f"{len(failures)} check(s) failed")
print("nand image checks passed")
