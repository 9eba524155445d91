#!/usr/bin/env python3
"""The PHY on the qvvayg's GPIO MDIO bus follows its cable: the test image's
phy_gpio_link self-test brings the link up, then the cable goes down and the
carrier must go off within one second of it.

As root the cable is a tap device in a network namespace this test makes and
removes, set down with `ip link set` once the self-test says the link is up;
otherwise the cable's schedule in virtual time pulls it.

usage: phy_boot.py EMULATOR TEST_ELF FLASH_IMAGE"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from contextlib import ExitStack

import bootlib
import hostnet
from bootlib import check, failures

emu, elf, flash = sys.argv[1:4]
STAMP = re.compile(r"^\[\s*(\d+\.\d{6})\] (.*)$")
SCHEDULED_DOWN = 6.0

base = [emu, "--kernel", elf, "--board", "qvsil", "--flash", flash, "--flash-private", "--hang-seconds", "5",
        "--max-insns", "6000000000", "--mdio-gpio", "12:11", "--mdio", "gpio:0=ar8031,sgmii-down",
        "--append", "board=qvvay-g zavik.selftest=phy_gpio_link"]

use_tap = os.geteuid() == 0 and shutil.which("ip") is not None
if not use_tap:
    print("phy_boot: not root, so no namespace or tap device: the cable's schedule pulls it at "
          f"{SCHEDULED_DOWN} s of virtual time instead")

console = []
with ExitStack() as stack, tempfile.TemporaryFile() as err:
    if use_tap:
        net = stack.enter_context(hostnet.Netns("phy"))
        tap = net.tap()
        cmd = net.cmd(*base, "--nic", f"eth0=tap:{tap}")
    else:
        cmd = base + ["--nic", f"eth0=link=down@{int(SCHEDULED_DOWN * 1000)}ms"]
    with bootlib.BoardConsole(subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err), stamps=True) as board:
        console = board.lines
        for line in board.follow(bootlib.SELFTESTS_DONE, None):
            if use_tap and line.endswith("phy selftest: link up"):
                net.run("ip", "link", "set", tap, "down")
    err.seek(0)
    stderr = err.read().decode("latin-1")


def stamped(text):
    for line in console:
        m = STAMP.match(line)
        if m and m.group(2).endswith(text):
            return float(m.group(1))
    return None


text = "\n".join(console)
for want in ["libphy: GPIO Bitbanged MDIO: probed", "libphy: Fixed MDIO Bus: probed",
             "803x_aneg_done: SGMII link is not ok", "PHY already attached", "selftest phy_gpio_link: ok"]:
    check(want in text, f"the console shows {want!r}")

if use_tap:
    m = re.search(r"eth0: cable down at (\d+\.\d+) s", stderr)
    check(m is not None, f"the emulator saw the tap go down: {stderr[-400:]!r}")
    down = float(m.group(1)) if m else None
else:
    down = SCHEDULED_DOWN
off = stamped("phy selftest: carrier off")
check(off is not None, "the self-test saw the carrier go off")
if down is not None and off is not None:
    # One poll period, plus the self-test's own 10 ms look. With a tap the
    # emulator's idle time follows the host's clock, so a loaded host can
    # stretch the pass by some tens of milliseconds; the scheduled cable is
    # exact.
    limit = 1.1 if use_tap else 1.02
    # The emulator notices the tap at its next poll, which can be the PHY's
    # own, and its stamp and the kernel's come from different clocks: a
    # microsecond early is the same time.
    check(-0.001 <= off - down <= limit, f"carrier off {off - down:.3f} s after the cable went down")
    print(f"phy_boot: carrier off {off - down:.3f} s after the cable went down")

if failures:
    print("\n".join(console[-40:]))
bootlib.finish()
