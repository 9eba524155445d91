#!/usr/bin/env python3
"""The board's configuration bytes as the host's lspci reads them.

usage: pci_dump_boot.py EMULATOR TEST_ELF VPD_FILE

Boots generic-ar7241 with the 168c:0030 endpoint (power management, MSI,
VPD, PCI Express, a ROM) and the pci_config_dump self-test, which prints
the kernel's view of the card and then, from user space, every function's
configuration bytes (read through sysfs "config") in lspci's dump layout.
"lspci -F DUMP -vvv -n" must show the kernel's IDs, BAR 0 and capabilities.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bootlib  # noqa: E402

CAP_NAMES = {0x01: "Power Management", 0x03: "Vital Product Data", 0x05: "MSI", 0x10: "Express"}
STAMP = re.compile(r"^\[\s*\d+\.\d{6}\] ")


def main():
    emu, kernel, vpd = sys.argv[1:4]
    bootlib.require_tool("lspci")
    card = "0=168c:0030,bar0=mem:64k,rom=2k,pm,msi,vpd=%s,pcie=ep,speed=2,width=1" % vpd
    cmd = [emu, "--kernel", kernel, "--hang-seconds", "5", "--max-insns", "2000000000", "--board", "generic-ar7241",
           "--append", "zavik.selftest=pci_config_dump", "--pci", card]
    console, _ = bootlib.run(cmd, stop=bootlib.SELFTESTS_DONE)
    sys.stdout.write(console)
    lines = [STAMP.sub("", l) for l in console.splitlines()]
    bootlib.check("selftest pci_config_dump: ok" in lines, "the self-test passed")

    expect = None
    dump = []
    for l in lines:
        m = re.match(r"^pci-dump expect: (\S+) ([0-9a-f]{4}):([0-9a-f]{4}) bar0 ([0-9a-f]{8}) rom ([0-9a-f]{8}) caps(.*)$", l)
        if m:
            expect = m
        elif l.startswith("pci-dump: "):
            dump.append(l[len("pci-dump: "):])
    if not bootlib.check(expect is not None and dump, "the kernel's view and the dump were printed"):
        bootlib.finish()

    path = os.path.join(bootlib.scratch(), "dump.txt")
    with open(path, "w") as f:
        f.write("\n".join(dump) + "\n")
    out = subprocess.run(["lspci", "-F", path, "-vvv", "-n"], capture_output=True, text=True, timeout=60)
    print("--- lspci ---\n" + out.stdout + out.stderr)
    bootlib.check(out.returncode == 0, "lspci read the dump")
    name, vendor, device, bar0, _, caps = expect.groups()
    text = out.stdout
    bootlib.check(re.search(r"^%s .*%s:%s" % (re.escape(name), vendor, device), text, re.M),
                  "lspci shows %s as %s:%s" % (name, vendor, device))
    bootlib.check(re.search(r"Region 0: Memory at %s \(32-bit, non-prefetchable\)" % bar0, text),
                  "lspci shows BAR 0 at %s" % bar0)
    seen = re.findall(r"Capabilities: \[([0-9a-f]+)\] ([A-Za-z ]+)", text)
    want = [(int(p, 16), int(i, 16)) for p, i in (c.split("=") for c in caps.split())]
    bootlib.check(len(want) == 4, "the kernel walked four capabilities")
    got = [(int(p, 16), n.strip()) for p, n in seen]
    bootlib.check(len(got) == len(want), "lspci shows %d capabilities, the kernel %d" % (len(got), len(want)))
    for (pos, cid), (gpos, gname) in zip(want, got):
        bootlib.check(pos == gpos and gname.startswith(CAP_NAMES.get(cid, "?")),
                      "capability %#x at %#x: lspci shows %r at %#x" % (cid, pos, gname, gpos))
    bootlib.finish()


if __name__ == "__main__":
    main()
