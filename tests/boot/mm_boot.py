#!/usr/bin/env python3
"""Boot tests and benchmark of the memory set-up: the zone lines and the
"Memory:" line of the boot log, checked against the board's RAM.

usage: mm_boot.py CASE EMULATOR KERNEL_ELF
cases: zones, movable, small_board, bench
"""
import re
import subprocess
import sys

import bootlib

STAMP = r"^\[\s*\d+\.\d{6}\] "
MEMORY = re.compile(r"^Memory: (\d+)K/(\d+)K available \((\d+)K kernel code, (\d+)K rwdata, (\d+)K rodata, "
                    r"(\d+)K init, (\d+)K bss, (\d+)K reserved, 0K cma-reserved\)$")
DESCRIPTOR = 32  # bytes of page descriptor per frame
BELOW_KERNEL = 384  # KiB of RAM below the image at 0x80060000, never handed over


def boot(emu, kernel, append=None, board=None):
    cmd = [emu, "--kernel", kernel, "--hang-seconds", "1", "--max-insns", "400000000"]
    if board:
        cmd += ["--board", board]
    if append:
        cmd += ["--append", append]
    out, _ = bootlib.run(cmd)
    return [re.sub(STAMP, "", l) for l in out.split("\n")], out


def fail(what, out):
    sys.stderr.write("FAIL: %s\n--- console ---\n%s\n" % (what, out))
    sys.exit(1)


def expect(lines, out, pattern, what):
    if not any(re.search(pattern, l) for l in lines):
        fail("%s: no console line matches %r" % (what, pattern), out)


def memory_line(lines, out):
    for l in lines:
        m = MEMORY.match(l)
        if m:
            return [int(x) for x in m.groups()]
    fail("no Memory: line", out)


def check_memory(lines, out, ram_kib):
    avail, total, code, rw, ro, init, bss, reserved = memory_line(lines, out)
    if total != ram_kib:
        fail("Memory: total %dK, the board has %dK" % (total, ram_kib), out)
    # Right after the hand-over every frame is either free or kept.
    if avail + reserved != total:
        fail("available %dK + reserved %dK != %dK" % (avail, reserved, total), out)
    kept = code + rw + ro + init + bss + ram_kib * DESCRIPTOR // 4096 + BELOW_KERNEL
    # Large hash tables taken from boot memory are announced with their size.
    for l in lines:
        m = re.match(r"^.* hash table entries: \d+ \(order: \d+, (\d+) bytes\)$", l)
        if m:
            kept += int(m.group(1)) // 1024
    # The crash-log area, when start-up placed one.
    if any(re.match(r"^Crashlog allocated RAM at address 0x[0-9a-f]+$", l) for l in lines):
        kept += 16
    # Beyond the image, the descriptors and the low frames only small boot
    # allocations and page rounding may be kept. The five section sizes are
    # printed rounded down to whole KiB, so they may hide up to 5K more.
    if not kept <= reserved <= kept + 64 + 5:
        fail("reserved %dK, expected %dK to %dK" % (reserved, kept, kept + 64 + 5), out)
    frames = ram_kib // 4
    memmap = (frames * DESCRIPTOR + 4095) // 4096
    expect(lines, out, r"^Built 1 zonelists, mobility grouping on\.  Total pages: %d$" % (frames - memmap),
           "zone list")
    return avail, total


def main():
    case, emu, elf = sys.argv[1:4]
    if case == "zones":
        lines, out = boot(emu, elf)
        expect(lines, out, r"^Zone ranges:$", "zone header")
        expect(lines, out, r"^  Normal   \[mem 0x0000000000000000-0x0000000003ffffff\]$", "Normal zone")
        expect(lines, out, r"^  node   0: \[mem 0x0000000000000000-0x0000000003ffffff\]$", "node range")
        if any(re.match(r"^  Node 0: ", l) for l in lines):
            fail("a Movable zone without kernelcore= or movablecore=", out)
        check_memory(lines, out, 65536)
    elif case == "movable":
        # 48 MiB for the kernel or 16 MiB movable: the Movable zone starts at 48 MiB.
        for option in ("kernelcore=48M", "movablecore=16M"):
            lines, out = boot(emu, elf, append=option)
            expect(lines, out, r"^  Node 0: 0x0000000003000000$", option)
            check_memory(lines, out, 65536)
        lines, out = boot(emu, elf, append="kernelcore=128M")
        if any(re.match(r"^  Node 0: ", l) for l in lines):
            fail("kernelcore above the RAM size made a Movable zone", out)
    elif case == "small_board":
        lines, out = boot(emu, elf, board="generic-ar9331")
        expect(lines, out, r"^  Normal   \[mem 0x0000000000000000-0x0000000001ffffff\]$", "32 MiB Normal zone")
        check_memory(lines, out, 32768)
    elif case == "bench":
        lines, out = boot(emu, elf, board="generic-ar9331")
        avail, total = check_memory(lines, out, 32768)
        print("mm bench: memory kept on a 32 MiB board %d KiB (budget 8192)" % (total - avail))
    else:
        sys.stderr.write("unknown case %s\n" % case)
        sys.exit(2)


if __name__ == "__main__":
    main()
