#!/usr/bin/env python3
"""A card plugged with --pci shows in /proc/bus/pci on a board whose set-up
registers the SoC's PCI controller, read from the default image's shell.

usage: pci_board_boot.py EMULATOR KERNEL_ELF [--card BB:SS.F=VVVV:DDDD]...
                         -- EMULATOR_ARGS...

For each card: its line of /proc/bus/pci/devices holds the bus and devfn,
vendor and device, BAR 0 where the kernel's log says it was assigned, with
its size, and (no driver of the default image binds it) interrupt 0 and no
driver name, as the interrupt is given when a driver binds; the function's own file
under /proc/bus/pci reads its vendor and device words back through the
controller. No other function is listed. (The boot tests' fault check fails
the run on any kernel warning.)
"""
import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from userland_boot import PROMPT, Console, fail  # noqa: E402

CARD = re.compile(r"^([0-9a-f]{2}):([0-9a-f]{2})\.([0-7])=([0-9a-f]{4}):([0-9a-f]{4})$")


def main():
    if "--" not in sys.argv:
        sys.exit(__doc__)
    cut = sys.argv.index("--")
    emu_args = sys.argv[cut + 1:]
    ap = argparse.ArgumentParser()
    ap.add_argument("emu")
    ap.add_argument("kernel")
    ap.add_argument("--card", action="append", required=True)
    a = ap.parse_args(sys.argv[1:cut])
    cards = []
    for c in a.card:
        m = CARD.match(c)
        if not m:
            sys.exit("bad --card %r" % c)
        bus, slot, fn, vendor, device = m.groups()
        cards.append((int(bus, 16), int(slot, 16), int(fn), vendor, device))

    c = Console([a.emu, "--kernel", a.kernel, "--hang-seconds", "0",
                 "--max-insns", "40000000000"] + emu_args)
    try:
        if not c.wait_for(re.escape(PROMPT)):
            fail("no shell prompt %r" % PROMPT, c.out, c.close())
        start = len(c.text())
        words = " ".join("/proc/bus/pci/%02x/%02x.%x" % (b, s, f) for b, s, f, _, _ in cards)
        c.type("cat /proc/bus/pci/devices; for f in %s; do echo \"$f $(hexdump -n 4 -e '4/1 \"%%02x\"' $f)\"; done;"
               " echo pci-done\r" % words)
        if not c.wait_for(r"(?s)^.{%d}.*\npci-done\n" % start):
            fail("the listing did not end", c.out, c.close())
        kernel_log = c.out
        shown = c.text()[start:]
    finally:
        if c.proc.poll() is None:
            c.close()

    lines = [l for l in shown.split("\n") if re.match(r"^[0-9a-f]{4}\t[0-9a-f]{8}\t", l)]
    problems = []
    if len(lines) != len(cards):
        problems.append("%d functions listed, %d plugged" % (len(lines), len(cards)))
    for bus, slot, fn, vendor, device in cards:
        devfn = slot << 3 | fn
        name = "0000:%02x:%02x.%x" % (bus, slot, fn)
        line = next((l for l in lines if l.startswith("%02x%02x\t" % (bus, devfn))), None)
        if line is None:
            problems.append("%s is not in /proc/bus/pci/devices" % name)
            continue
        f = line.split("\t")
        if f[1] != vendor + device:
            problems.append("%s lists id %s, plugged %s%s" % (name, f[1], vendor, device))
        if f[2] != "0" or f[17:] != [""]:
            problems.append("%s lists irq %s and driver %r with no driver bound" % (name, f[2], f[17:]))
        m = re.search(r"pci %s: BAR 0: assigned \[mem 0x([0-9a-f]+)-0x([0-9a-f]+)\]" % re.escape(name), kernel_log)
        if not m:
            problems.append("the log shows no address for %s's BAR 0" % name)
        else:
            lo, hi = int(m.group(1), 16), int(m.group(2), 16)
            # A plain 32-bit memory BAR: flag bits 0.
            if int(f[3], 16) != lo or int(f[10], 16) != hi - lo + 1:
                problems.append("%s lists BAR 0 at %s size %s, the log [%#x-%#x]" % (name, f[3], f[10], lo, hi))
        # Configuration bytes 0-3 through the function's file: the vendor and
        # device words, little-endian.
        want = "/proc/bus/pci/%02x/%02x.%x %s%s%s%s" % (bus, slot, fn, vendor[2:], vendor[:2], device[2:], device[:2])
        if want not in shown.split("\n"):
            problems.append("%s's file does not read %r" % (name, want))
    if problems:
        fail("; ".join(problems), c.out)
    print("pci_board_boot: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
