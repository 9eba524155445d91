#!/usr/bin/env python3
"""Forwarding by a switch chip through the switch_forward self-test: the
qvfen-c board's AR8327, and an AR8216 on the qvtama board's MDIO 0. As
started (no VLANs) the board's broadcast frames of type 0x88b7 leave ports 1
to 3 untagged; after VLAN 1 = {0, 1 untagged; 2 tagged} is applied those of
type 0x88b5 leave port 2 tagged with VLAN 1, port 1 untagged and never port
3. After each round the user-mode network's gateway on port 1 answers the
board's ARP request back through the switch (the self-test waits for it).
The address table lists the board's MAC on port 0 and the gateway's on port
1; port 1's TxBroad counter equals the board's broadcasts a capture of port
1 holds.

The checks read the emulator's per-port captures (tcpdump -e reads them).
As root, a second run of the AR8327 puts one tap per port (1-3) in a
namespace this test makes and removes, port 1's tap holding the gateway's
address, and scapy sends frames from port 1's tap that never reach port 3
(neither its capture nor a sniffer on its tap) and that the address table
learns. Without root that part is skipped with a line saying why.

usage: switch_boot.py EMULATOR TEST_ELF FLASH_IMAGE"""
import os
import re
import subprocess
import sys
import tempfile

import bootlib
import hostnet
from bootlib import check, failures

emu, elf, flash = sys.argv[1:4]
HOST_MAC = "02:00:00:00:00:09"


# The board and emulator options of each chip.
CHIPS = {"AR8327": ["--board", "qvfen-c"], "AR8216": ["--board", "qvtama", "--mdio", "0:0=ar8216"]}


def cmd_for(chip, extra):
    return [emu, "--kernel", elf, *CHIPS[chip], "--flash", flash, "--flash-private", "--hang-seconds", "5",
            "--max-insns", "20000000000", "--append", "zavik.selftest=switch_forward"] + extra


def run(cmd, on_line=None, timeout=240):
    console = []
    with tempfile.TemporaryFile() as err, \
            bootlib.BoardConsole(subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err)) as board:
        for line in board.follow(bootlib.SELFTESTS_DONE, timeout):
            console.append(line)
            if on_line:
                on_line(line)
    return console


def frames(pcap, flt=""):
    """tcpdump -e lines of the capture (one per frame)."""
    out = subprocess.run(["tcpdump", "-r", pcap, "-e", "-n"] + ([flt] if flt else []), capture_output=True,
                         text=True)
    return [l for l in out.stdout.splitlines() if not l.startswith("\t")]


def check_board(chip, console, caps):
    """The checks of the board's side; caps maps port to a capture file."""
    check("selftest switch_forward: ok" in console, f"{chip}: the switch_forward self-test passed")
    arl = [l for l in console if l.startswith("switch selftest: arl: ")]
    check(arl[:1] == ["switch selftest: arl: address resolution table"],
          f"{chip}: the address table's heading: {arl[:1]}")
    port0 = [l for l in arl if re.fullmatch(r"switch selftest: arl: Port 0: MAC ([0-9a-f]{2}:){5}[0-9a-f]{2}", l)]
    check(len(port0) == 1, f"{chip}: the address table lists the board's MAC on port 0: {arl}")
    if not port0:
        return arl
    board = port0[0].rsplit(" ", 1)[1]
    # The board's IPv6 probes and reports leave the same ports: only the
    # test's EtherTypes are counted (after "vlan" the filter reads the inner one).
    for p in (1, 2, 3):
        got = frames(caps[p], f"ether src {board} and ether proto 0x88b7")
        check(len(got) == 4 and not any("802.1Q" in l for l in got),
              f"{chip}: without VLANs port {p} sends the four frames untagged: {got}")
    p1 = frames(caps[1], f"ether src {board} and ether proto 0x88b5")
    p2 = frames(caps[2], f"ether src {board} and vlan 1 and ether proto 0x88b5")
    p3 = frames(caps[3], f"ether src {board} and ether proto 0x88b5")
    check(len(p1) == 4 and not any("802.1Q" in l for l in p1), f"{chip}: port 1 sends the four frames untagged: {p1}")
    check(len(p2) == 4 and all("vlan 1," in l and "0x88b5" in l for l in p2),
          f"{chip}: port 2 sends them tagged 1: {p2}")
    check(p3 == [], f"{chip}: port 3 sends none of them: {p3}")
    replies = frames(caps[1], f"arp and arp[6:2] = 2 and ether dst {board}")
    gateway = {l.split()[1] for l in replies}
    check(len(replies) == 2 and len(gateway) == 1, f"{chip}: the gateway answered both rounds on port 1: {replies}")
    check(any(f"switch selftest: arl: Port 1: MAC {g}" == l for g in gateway for l in arl),
          f"{chip}: the address table lists the gateway's MAC on port 1: {arl}")
    mib = {m.group(1): int(m.group(2)) for m in
           (re.fullmatch(r"switch selftest: mib1: (\w+)\s*: (\d+)", l) for l in console) if m}
    bcast = frames(caps[1], f"ether src {board} and ether broadcast")
    check(mib.get("TxBroad") == len(bcast),
          f"{chip}: TxBroad {mib.get('TxBroad')} against {len(bcast)} in the capture")
    return arl


# ---- The emulator's captures, the user-mode network on port 1 ----
for chip in CHIPS:
    with tempfile.TemporaryDirectory() as tmp:
        caps = {p: os.path.join(tmp, f"p{p}.pcap") for p in (1, 2, 3)}
        extra = ["--nic", "sw0p1=user"] + sum((["--pcap", f"sw0p{p}={caps[p]}"] for p in caps), [])
        before = len(failures)
        console = run(cmd_for(chip, extra))
        check_board(chip, console, caps)
        if len(failures) > before:
            print("\n".join(console[-40:]))

# ---- Taps in a namespace and scapy frames from port 1 ----
why = bootlib.not_root("the namespace and tap devices") or bootlib.missing_tool("ip") or hostnet.missing_scapy()
if why:
    print("switch_boot: skip the tap part:", why)
else:
    PEER = f"""
import sys, time
from scapy.all import Ether, Raw, sendp
from hostnet import sniffer
port1, port3 = sys.argv[1:3]
sn = sniffer(port3, lambda p: p.haslayer(Ether) and p[Ether].src == "{HOST_MAC}")
print("ready", flush=True)
for cmd in sys.stdin:
    if cmd.strip() != "go":
        break
    for i in range(5):
        sendp(Ether(dst="ff:ff:ff:ff:ff:ff", src="{HOST_MAC}", type=0x88b6) / Raw(bytes(46)), iface=port1, verbose=0)
        time.sleep(0.1)
sn.stop()
print("port3", len(sn.got), flush=True)
"""
    with hostnet.Netns("sw") as net, tempfile.TemporaryDirectory() as tmp:
        # The taps send nothing of their own: port counters start from zero.
        for conf in ("all", "default"):
            net.run("sysctl", "-qw", f"net.ipv6.conf.{conf}.disable_ipv6=1")
        taps = {p: net.tap(f"sw{p}", addr="10.0.2.2/24" if p == 1 else None) for p in (1, 2, 3)}
        caps = {p: os.path.join(tmp, f"p{p}.pcap") for p in taps}
        peer = net.python(PEER, taps[1], taps[3])
        if hostnet.wait_line(peer.stdout, r"^ready$") is None:
            check(False, "the scapy peer started")
        else:
            def on_line(line):
                if line == "switch selftest: forward ready":
                    peer.stdin.write("go\n")
                    peer.stdin.flush()

            extra = sum((["--nic", f"sw0p{p}=tap:{tap}", "--pcap", f"sw0p{p}={caps[p]}"] for p, tap in taps.items()),
                        [])
            console = run(net.cmd(*cmd_for("AR8327", extra)), on_line=on_line, timeout=180)
            peer.stdin.write("end\n")
            peer.stdin.flush()
            out, _ = peer.communicate(timeout=60)
            arl = check_board("AR8327", console, caps)
            check(f"switch selftest: arl: Port 1: MAC {HOST_MAC}" in arl,
                  f"the address table learnt the host's MAC on port 1: {arl}")
            check(out.split() == ["port3", "0"], f"no frame from port 1 reached port 3's tap: {out!r}")
            check(frames(caps[3], f"ether src {HOST_MAC}") == [], "port 3 sent none of the host's frames")
            sent = frames(caps[1], f"ether src {HOST_MAC}")
            check(len(sent) == 5, f"port 1's tap carried the host's five frames: {sent}")
            if failures:
                print("\n".join(console[-40:]))

bootlib.finish()
