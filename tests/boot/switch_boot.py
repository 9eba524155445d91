#!/usr/bin/env python3
"""Forwarding by the qvfen-c board's AR8327 after VLAN 1 = {0, 1 untagged;
2 tagged} is applied (the switch_forward self-test): the board's broadcast
frames of type 0x88b5 leave port 2 tagged with VLAN 1, port 1 untagged and
never port 3; the address table lists the board's MAC; port 1's TxBroad
counter equals the board's broadcasts a capture of port 1 holds.

The checks read the emulator's per-port captures (tcpdump -e reads them).
As root, a second run puts one tap per port (1-3) in a namespace this test
makes and removes, and scapy sends frames from port 1's tap that never reach
port 3 (neither its capture nor a sniffer on its tap) and that the address
table learns. Without root that part is skipped with a line saying why.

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


def cmd_for(extra):
    return [emu, "--kernel", elf, "--board", "qvfen-c", "--flash", flash, "--flash-private", "--hang-seconds", "5",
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


def check_board(console, caps):
    """The checks of the board's side; caps maps port to a capture file."""
    check("selftest switch_forward: ok" in console, "the switch_forward self-test passed")
    arl = [l for l in console if l.startswith("switch selftest: arl: ")]
    check(arl[:1] == ["switch selftest: arl: address resolution table"], f"the address table's heading: {arl[:1]}")
    port0 = [l for l in arl if re.fullmatch(r"switch selftest: arl: Port 0: MAC ([0-9a-f]{2}:){5}[0-9a-f]{2}", l)]
    check(len(port0) == 1, f"the address table lists the board's MAC on port 0: {arl}")
    if not port0:
        return arl
    board = port0[0].rsplit(" ", 1)[1]
    p1 = frames(caps[1], f"ether src {board} and ether proto 0x88b5")
    # The board's IPv6 probes and reports leave the same ports: only the
    # test's EtherType is counted (after "vlan" the filter reads the inner one).
    p2 = frames(caps[2], f"ether src {board} and vlan 1 and ether proto 0x88b5")
    p3 = frames(caps[3], f"ether src {board}")
    check(len(p1) == 4 and not any("802.1Q" in l for l in p1), f"port 1 sends the four frames untagged: {p1}")
    check(len(p2) == 4 and all("vlan 1," in l and "0x88b5" in l for l in p2), f"port 2 sends them tagged 1: {p2}")
    check(p3 == [], f"port 3 sends none of the board's frames: {p3}")
    mib = {m.group(1): int(m.group(2)) for m in
           (re.fullmatch(r"switch selftest: mib1: (\w+)\s*: (\d+)", l) for l in console) if m}
    bcast = frames(caps[1], f"ether src {board} and ether broadcast")
    check(mib.get("TxBroad") == len(bcast), f"TxBroad {mib.get('TxBroad')} against {len(bcast)} in the capture")
    return arl


# ---- The emulator's captures, without a host peer ----
with tempfile.TemporaryDirectory() as tmp:
    caps = {p: os.path.join(tmp, f"p{p}.pcap") for p in (1, 2, 3)}
    extra = sum((["--pcap", f"sw0p{p}={caps[p]}"] for p in caps), [])
    console = run(cmd_for(extra))
    check_board(console, caps)
    if failures:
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
        taps = {p: net.tap(f"sw{p}") for p in (1, 2, 3)}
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
            console = run(net.cmd(*cmd_for(extra)), on_line=on_line, timeout=180)
            peer.stdin.write("end\n")
            peer.stdin.flush()
            out, _ = peer.communicate(timeout=60)
            arl = check_board(console, caps)
            check(f"switch selftest: arl: Port 1: MAC {HOST_MAC}" in arl,
                  f"the address table learnt the host's MAC on port 1: {arl}")
            check(out.split() == ["port3", "0"], f"no frame from port 1 reached port 3's tap: {out!r}")
            check(frames(caps[3], f"ether src {HOST_MAC}") == [], "port 3 sent none of the host's frames")
            sent = frames(caps[1], f"ether src {HOST_MAC}")
            check(len(sent) == 5, f"port 1's tap carried the host's five frames: {sent}")
            if failures:
                print("\n".join(console[-40:]))

bootlib.finish()
