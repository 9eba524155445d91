#!/usr/bin/env python3
"""IPv4 receive checks and reassembly on the qvlyn board against a scapy peer
on a tap in a namespace this test makes and removes (eth0's cable is the
emulator's port eth1).

The ipv4_peer self-test records what reaches protocol 253 on 10.63.0.1; each
case's first payload byte is its number. Dropped: IHL 4 (1), a bad checksum
(2), total length 19 (3), an overlap (6), ECT(0) with not-ECT fragments (10);
the oversized datagram (9) is refused with "IPv4: Oversized IP packet from
10.63.0.2". Delivered: a padded frame trimmed to its 10 bytes (4), fragments
sent in reverse (5), a datagram with a duplicate fragment (7), a 1001-byte
non-last fragment counted as 1000 (8), and the closing datagram. The board's
4000-byte datagram then leaves as 1480, 1480 and 1020 data bytes at
offsets 0, 1480 and 2960 in the emulator's capture, read by tcpdump.

Needs root and python3-scapy (else skipped with a line saying why).

usage: ipv4_frag_boot.py EMULATOR TEST_ELF"""
import os
import re
import subprocess
import sys
import tempfile

import bootlib
import hostnet
from bootlib import check, failures

emu, elf = sys.argv[1:3]
PY = hostnet.PY
bootlib.require_root()
bootlib.require_tool("ip", "tcpdump")
hostnet.require_scapy()

PEER = """
import sys, time
from scapy.all import Ether, IP, Raw, sendp
mac = sys.stdin.readline().strip()
def send(pkts):
    sendp([Ether(dst=mac, src="02:00:00:00:00:09") / p for p in pkts], iface=sys.argv[1], verbose=0, inter=0.05)
    time.sleep(0.2)
def ip(tag, n, **kw):
    return IP(src="10.63.0.2", dst="10.63.0.1", proto=253, **kw) / Raw(bytes([tag]) + bytes(n - 1))
def frag(tag, ident, off, n, mf, **kw):
    data = (bytes([tag]) + bytes(n - 1)) if off == 0 else bytes(n)
    return IP(src="10.63.0.2", dst="10.63.0.1", proto=253, id=ident, frag=off // 8,
              flags="MF" if mf else 0, **kw) / Raw(data)
send([ip(1, 20, ihl=4)])
send([ip(2, 20, chksum=0x1234)])
send([ip(3, 20, len=19)])
send([IP(src="10.63.0.2", dst="10.63.0.1", proto=253, len=30) / Raw(bytes([4]) + bytes(9) + b"pad" * 7)])
send([frag(5, 105, 32, 20, False), frag(5, 105, 16, 16, True), frag(5, 105, 0, 16, True)])
send([frag(6, 106, 0, 24, True), frag(6, 106, 16, 16, False)])
send([frag(7, 107, 0, 16, True), frag(7, 107, 0, 16, True), frag(7, 107, 16, 16, False)])
send([frag(8, 108, 0, 1001, True), frag(8, 108, 1000, 100, False)])
# 65516 data bytes: one more than a datagram can hold.
send([frag(9, 109, off, 1480, True) for off in range(0, 44 * 1480, 1480)] + [frag(9, 109, 44 * 1480, 396, False)])
send([frag(10, 110, 0, 16, True, tos=2), frag(10, 110, 16, 16, False, tos=0)])
send([ip(0xee, 20)])
"""


with hostnet.Netns("ipf") as net, tempfile.TemporaryDirectory() as tmp:
    tap = net.tap(addr="10.63.0.2/24")
    pcap = os.path.join(tmp, "eth1.pcap")
    peer = net.python(PEER, tap, stdout=None)
    with bootlib.BoardConsole(net.popen(
            [emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "40000000000",
             "--append", "board=qvlyn-g zavik.selftest=ipv4_peer", "--nic", f"eth1=tap:{tap}",
             "--pcap", f"eth1={pcap}"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)) as board:
        console = board.lines
        for line in board.follow(bootlib.SELFTESTS_DONE, 240):
            m = re.search(r"ipv4 peer: ready (\S+)$", line)
            if m:
                peer.stdin.write(m.group(1) + "\n")
                peer.stdin.flush()
    peer.wait(timeout=60)
    out = subprocess.run(["tcpdump", "-r", pcap, "-n", "-v", "ip proto 253 and src 10.63.0.1"],
                         capture_output=True, text=True).stdout
    check("selftest ipv4_peer: ok" in console, "the ipv4_peer self-test passed")
    got = [tuple(int(x) for x in m.groups()) for l in console for m in [re.search(r"ipv4 peer: got (\d+) (\d+)$", l)]
           if m]
    check(got == [(4, 10), (5, 52), (7, 32), (8, 1100), (0xee, 20)], f"what reached protocol 253: {got}")
    check("IPv4: Oversized IP packet from 10.63.0.2" in console, "the oversized datagram is refused with its message")
    frags = [(int(o), int(n)) for o, n in re.findall(r"offset (\d+), flags \[[^\]]*\], proto unknown \(253\), "
                                                      r"length (\d+)", out)]
    check(frags == [(0, 1500), (1480, 1500), (2960, 1040)], f"the board's fragments in tcpdump: {frags}")
    if failures:
        print("\n".join(console[-50:]))
        print(out)

bootlib.finish()
