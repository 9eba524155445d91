#!/usr/bin/env python3
"""Write a boot flash image holding the boot loader's configuration blocks,
or a NAND flash file, or read one back.

usage: qv-flash-image.py OUT [--size BYTES] [--hard OFFSET] [--soft OFFSET]
                         [--board-name TEXT] [--mac XX:XX:XX:XX:XX:XX]
                         [--hw-options N] [--wlan-rle HEX] [--serial TEXT]
       qv-flash-image.py nand OUT [--chip NAME] [--layout board|default]
                         [--bad BLOCK[:PAGES]]... [--image OFFSET:FILE]...
       qv-flash-image.py nand-read FILE OUT [--chip NAME] [--oob] [--skip-bad]

The hard block (magic "draH") and the soft block (magic "tfoS", then a
checksum word) sit at 4 KiB multiples; every number is big-endian. A record
is a 16-bit length, a 16-bit tag and the data, zero-padded to whole words. The
rest of the image reads as erased flash (0xff). Give the image to the
emulator with --flash. The soft block must lie at least 8 KiB above the hard
block (the SPI boards' "bios" is the 4 KiB between); a soft block whose end
is not a multiple of the chip's erase size is written with a warning, since
the SPI boards' "firmware" then starts inside an erase block and is
read-only. The erase size is the one the kernel uses for the emulator's
default chip of the image's size (4 KiB up to 4 MiB, 64 KiB above), or
--erase-size for an image meant for another chip (--nor-chip).

A NAND file holds every page followed by its OOB bytes (the emulator's
--nand). "nand" writes one for the chip model of the emulator's --nand-chip:
erased, with factory-bad markers (the byte 0x00 at OOB byte 0, or 5 on
512-byte pages, in a bad block's first page, or first two) and images (a
UBI image, a JFFS2 file system) written from a block offset on, past the bad
blocks, each 256-byte step protected by the software Hamming code in the
layout's ECC bytes. "nand-read" dumps the pages back for host tools: data
only, or with the OOB bytes; with --skip-bad leaving out the blocks marked
bad, as the writer skipped them.
"""
import argparse
import struct
import sys

TAG_MAC = 4
TAG_BOARD_NAME = 5
TAG_SERIAL = 11
TAG_HW_OPTIONS = 21
TAG_WLAN_DATA = 22


def record(tag, data):
    # Data padded with zeros to whole words, the padding counted in the
    # length: readers that step by the length and readers that round it up
    # then find the same records.
    data = data + b"\0" * (-len(data) % 4)
    return struct.pack(">HH", len(data), tag) + data


# The emulator's NAND chip models: page, OOB, pages per block, blocks.
NAND_CHIPS = {
    "default": (2048, 64, 64, 1024),
    "64mib": (2048, 64, 64, 512),
    "small": (512, 16, 32, 2048),
    "onfi": (2048, 64, 64, 256),
    "jedec": (2048, 64, 64, 256),
    "hynix-mlc": (2048, 1664, 384, 85),
    "micron": (2048, 64, 64, 256),
}


def _parity_table():
    return bytes(bin(i).count("1") & 1 for i in range(256))


PARITY = _parity_table()


def _xor_fold(data):
    """The XOR of all bytes of data."""
    x = int.from_bytes(data, "little")
    width = len(data) * 8
    while width > 8:
        width //= 2
        x = (x & ((1 << width) - 1)) ^ (x >> width)
    return x


def hamming_calculate(step):
    """The 3-byte Hamming code of a 256- or 512-byte step.

    Row parity rp(2k+1) covers the bytes whose index has bit k set, rp(2k)
    those with it clear; column parities cp0..cp5 cover bit groups of every
    byte. Every parity is stored inverted, so an erased step codes FF FF FF.
    """
    n = len(step)
    assert n in (256, 512)
    col = _xor_fold(step)
    total = PARITY[col]
    odd = 0  # bit k: rp(2k+1), the parity of the bytes with index bit k set
    for i, p in enumerate(step.translate(PARITY)):
        if p:
            odd ^= i
    rp = []
    for k in range(9 if n == 512 else 8):
        o = (odd >> k) & 1
        rp += [total ^ o, o]
    cp = [PARITY[col & m] for m in (0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0)]
    b0 = b1 = 0
    for k in range(8):
        b1 |= rp[k] << k
        b0 |= rp[8 + k] << k
    b2 = sum(c << (2 + i) for i, c in enumerate(cp))
    b2 |= (rp[17] << 1 | rp[16]) if n == 512 else 0
    code = (b0 ^ 0xFF, b1 ^ 0xFF, b2 ^ 0xFF if n == 512 else (b2 ^ 0xFC) | 0x03)
    return bytes(code)


def _addr_bits(v):
    return ((v >> 1) & 1) | ((v >> 2) & 2) | ((v >> 3) & 4) | ((v >> 4) & 8)


def hamming_correct(step, read_code, calc_code):
    """Corrects step (a bytearray) in place: 0 clean, 1 one bit mended (in
    the data or in the code), -1 uncorrectable."""
    s0, s1, s2 = (a ^ b for a, b in zip(read_code, calc_code))
    if not (s0 | s1 | s2):
        return 0
    big = len(step) == 512
    if (((s0 ^ (s0 >> 1)) & 0x55) == 0x55 and ((s1 ^ (s1 >> 1)) & 0x55) == 0x55 and
            ((s2 ^ (s2 >> 1)) & (0x55 if big else 0x54)) == (0x55 if big else 0x54)):
        byte = (_addr_bits(s0) << 4) + _addr_bits(s1)
        if big:
            byte += _addr_bits(s2 & 3) << 8
        step[byte] ^= 1 << _addr_bits(s2 >> 2)
        return 1
    if bin(s0).count("1") + bin(s1).count("1") + bin(s2).count("1") == 1:
        return 1
    return -1


def ecc_positions(page, oob, layout):
    """OOB offsets of the ECC bytes of a page, in step order."""
    total = page // 256 * 3
    if oob == 16 and layout == "board":
        return [8, 9, 10, 13, 14, 15][:total]
    if oob == 16:
        return ([0, 1, 2, 3] + list(range(6, 6 + total - 4)))[:total]
    if oob == 8:
        return [0, 1, 2][:total]
    if oob == 64:
        return list(range(40, 40 + total))
    if oob == 128:
        return list(range(80, 80 + total))
    return list(range(oob - total, oob))


def nand_page_oob(data, page, oob, layout):
    """The OOB bytes of one page of data: erased but for its ECC bytes."""
    spare = bytearray(b"\xff" * oob)
    codes = b"".join(hamming_calculate(data[i:i + 256]) for i in range(0, page, 256))
    for pos, c in zip(ecc_positions(page, oob, layout), codes):
        spare[pos] = c
    return spare


def nand_write(a):
    page, oob, ppb, blocks = NAND_CHIPS[a.chip]
    raw = page + oob
    marker = 5 if page <= 512 else 0
    bad = {}
    for arg in a.bad:
        block, _, pages = arg.partition(":")
        bad[int(block, 0)] = int(pages or "1", 0)
        if int(block, 0) >= blocks or bad[int(block, 0)] not in (1, 2):
            sys.exit(f"--bad {arg}: needs a block of the chip and 1 or 2 pages")
    with open(a.out, "wb") as f:
        f.truncate(0)
        erased = b"\xff" * (raw * ppb)
        for _ in range(blocks):
            f.write(erased)
        for block, pages in bad.items():
            for p in range(pages):
                f.seek((block * ppb + p) * raw + page + marker)
                f.write(b"\0")
        for arg in a.image:
            off, _, path = arg.partition(":")
            off = int(off, 0)
            if off % (page * ppb):
                sys.exit(f"--image {arg}: the offset is not a multiple of the block size")
            with open(path, "rb") as src:
                image = src.read()
            block = off // (page * ppb)
            for start in range(0, len(image), page * ppb):
                while block in bad:
                    block += 1
                if block >= blocks:
                    sys.exit(f"--image {arg}: does not fit the chip past its bad blocks")
                chunk = image[start:start + page * ppb]
                for p in range(0, len(chunk), page):
                    data = chunk[p:p + page].ljust(page, b"\xff")
                    if data == b"\xff" * page:
                        continue  # an erased page stays erased, OOB and all
                    f.seek((block * ppb + p // page) * raw)
                    f.write(data + nand_page_oob(data, page, oob, a.layout))
                block += 1


def nand_read(a):
    page, oob, ppb, blocks = NAND_CHIPS[a.chip]
    raw = page + oob
    marker = 5 if page <= 512 else 0
    with open(a.file, "rb") as f:
        nand = f.read()
    if len(nand) != raw * ppb * blocks:
        sys.exit(f"{a.file}: {len(nand)} bytes, not a NAND file of the {a.chip} chip")
    with open(a.out, "wb") as out:
        for block in range(blocks):
            first = block * ppb * raw
            if a.skip_bad and any(nand[first + p * raw + page + marker] != 0xFF for p in (0, 1)):
                continue
            for p in range(ppb):
                at = first + p * raw
                out.write(nand[at:at + (raw if a.oob else page)])


def nand_main(argv):
    ap = argparse.ArgumentParser(prog="qv-flash-image.py nand")
    ap.add_argument("out")
    ap.add_argument("--chip", default="default", choices=sorted(NAND_CHIPS))
    ap.add_argument("--layout", default="board", choices=("board", "default"),
                    help="OOB layout of 512-byte pages: the boards' (ECC at 8-10, 13-15) or the default")
    ap.add_argument("--bad", action="append", default=[], help="BLOCK[:PAGES] factory-bad, marker in 1 or 2 pages")
    ap.add_argument("--image", action="append", default=[], help="OFFSET:FILE written from this block on")
    nand_write(ap.parse_args(argv))


def nand_read_main(argv):
    ap = argparse.ArgumentParser(prog="qv-flash-image.py nand-read")
    ap.add_argument("file")
    ap.add_argument("out")
    ap.add_argument("--chip", default="default", choices=sorted(NAND_CHIPS))
    ap.add_argument("--oob", action="store_true", help="each page followed by its OOB bytes")
    ap.add_argument("--skip-bad", action="store_true", help="leave out the blocks marked bad")
    nand_read(ap.parse_args(argv))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "nand":
        return nand_main(sys.argv[2:])
    if len(sys.argv) > 1 and sys.argv[1] == "nand-read":
        return nand_read_main(sys.argv[2:])
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--size", type=lambda v: int(v, 0), default=0x20000)
    ap.add_argument("--hard", type=lambda v: int(v, 0), default=0xb000)
    ap.add_argument("--soft", type=lambda v: int(v, 0), default=0xf000)
    ap.add_argument("--board-name")
    ap.add_argument("--serial")
    ap.add_argument("--mac")
    ap.add_argument("--hw-options", type=lambda v: int(v, 0))
    ap.add_argument("--wlan-rle", help="calibration record data in hexadecimal")
    ap.add_argument("--erase-size", type=lambda v: int(v, 0),
                    help="bytes the chip erases at a time (default: the default chip's for the image's size)")
    a = ap.parse_args()

    for name, off in (("--hard", a.hard), ("--soft", a.soft)):
        if off % 4096 or off + 4096 > a.size:
            sys.exit(f"{name} {off:#x}: not a 4 KiB multiple inside the image")
    # The SPI boards' table puts the 4 KiB "bios" after the hard block and
    # "firmware", the rest of the chip, after the soft block: a soft block
    # below that would put "firmware" over the blocks before it.
    if a.soft < a.hard + 0x2000:
        sys.exit(f"--soft {a.soft:#x}: the soft block must lie at or above {a.hard + 0x2000:#x}, after the hard "
                 "block and the 4 KiB \"bios\" that follows it")
    # A "firmware" partition starting inside an erase block cannot be erased
    # and the board makes it read-only. The kernel erases the default chip 4 KiB
    # at a time up to 4 MiB (the chip is the image's size rounded up to a power
    # of two), a whole 64 KiB sector above.
    erase = a.erase_size
    if erase is None:
        chip = 0x10000
        while chip < a.size:
            chip *= 2
        erase = 0x1000 if chip <= 0x400000 else 0x10000
    if erase <= 0 or erase & (erase - 1):
        sys.exit(f"--erase-size {erase:#x}: not a power of two")
    firmware = a.soft + 0x1000
    if firmware % erase and firmware < a.size:
        print(f"qv-flash-image.py: warning: \"firmware\" starts at {firmware:#x}, inside a {erase // 1024} KiB erase "
              f"block: the SPI boards make it read-only (a soft block 4 KiB below a multiple of {erase:#x}, such as "
              f"{erase * ((a.soft + 0x1000 + erase - 1) // erase) - 0x1000:#x}, avoids that)", file=sys.stderr)

    hard = struct.pack(">I", 0x64726148)
    if a.board_name is not None:
        hard += record(TAG_BOARD_NAME, a.board_name.encode() + b"\0")
    if a.serial is not None:
        hard += record(TAG_SERIAL, a.serial.encode() + b"\0")
    if a.mac is not None:
        hard += record(TAG_MAC, bytes(int(x, 16) for x in a.mac.split(":")) + b"\0\0")
    if a.hw_options is not None:
        hard += record(TAG_HW_OPTIONS, struct.pack(">I", a.hw_options))
    if a.wlan_rle is not None:
        hard += record(TAG_WLAN_DATA, bytes.fromhex(a.wlan_rle))
    hard += b"\0\0\0\0"
    if len(hard) > 4096:
        sys.exit("the hard configuration does not fit its 4 KiB block")

    soft = struct.pack(">II", 0x74666f53, 0) + b"\0\0\0\0"

    image = bytearray(b"\xff" * a.size)
    image[a.hard:a.hard + len(hard)] = hard
    image[a.soft:a.soft + len(soft)] = soft
    with open(a.out, "wb") as f:
        f.write(image)


if __name__ == "__main__":
    main()
