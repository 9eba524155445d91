#!/usr/bin/env python3
"""A VLAN device on the qvlyn-g board's eth0 talking to a host peer over a
tap in a namespace the test makes and removes.

The board program board_vlan_peer makes eth0.10 with the VLAN ioctl, maps its
egress packet priority 0 to tag priority 5 and gives it 10.71.0.1/24. The
host's side is a VLAN 10 subinterface of the tap with 10.71.0.2/24 (and one
for VLAN 11) pinging the board; where the host's kernel has no VLAN link type
a scapy peer on the tap speaks 802.1Q itself (tagged ARP and echo requests).

Pings over VLAN 10 are answered and those over VLAN 11, which the board has
no device for, are not; tcpdump -e on the emulator's capture of the port
shows the board's replies tagged with VLAN 10 and priority 5; the board's
/proc/eth0.10 counts what it received and sent.

Without root (or without ip and tcpdump, and without either the host's VLAN
links with ping or scapy) the test skips with a line saying why.

usage: vlan_peer_boot.py EMULATOR TEST_ELF"""
import os
import re
import subprocess
import sys

import bootlib
import hostnet
from bootlib import check, failures

emu, elf = sys.argv[1:3]
bootlib.require_root("the namespace and the tap device")
bootlib.require_tool("ip", "tcpdump")

# The scapy peer: answers the board's tagged ARP requests for 10.71.0.2 and,
# on "go", sends three echo requests over VLAN 10 and two over VLAN 11,
# printing how many of each were answered with a reply of the same VLAN.
PEER = """
import sys
from scapy.all import ARP, Dot1Q, Ether, ICMP, IP, get_if_hwaddr, sendp, srp1
import hostnet
iface = sys.argv[1]
mac = get_if_hwaddr(iface)
def answer(p):
    if p.haslayer(Dot1Q) and p[Dot1Q].vlan == 10 and p[ARP].op == 1 and p[ARP].pdst == "10.71.0.2":
        sendp(Ether(dst=p[ARP].hwsrc, src=mac) / Dot1Q(vlan=10) /
              ARP(op=2, hwsrc=mac, psrc="10.71.0.2", hwdst=p[ARP].hwsrc, pdst=p[ARP].psrc), iface=iface, verbose=0)
arp = hostnet.sniffer(iface, lambda p: p.haslayer(ARP), prn=answer)
print("ready", flush=True)
sys.stdin.readline()
board = None
for _ in range(10):
    a = srp1(Ether(dst="ff:ff:ff:ff:ff:ff", src=mac) / Dot1Q(vlan=10) /
             ARP(pdst="10.71.0.1", psrc="10.71.0.2", hwsrc=mac), iface=iface, timeout=3, verbose=0)
    if a is not None and a.haslayer(Dot1Q) and a[Dot1Q].vlan == 10:
        board = a[ARP].hwsrc
        break
def echo(vid, src, dst, n):
    got = 0
    for i in range(n):
        r = srp1(Ether(dst=board or "ff:ff:ff:ff:ff:ff", src=mac) / Dot1Q(vlan=vid) / IP(src=src, dst=dst) /
                 ICMP(id=0x77, seq=i), iface=iface, timeout=5 if vid == 10 else 2, verbose=0)
        if r is not None and r.haslayer(Dot1Q) and r[Dot1Q].vlan == vid and r.haslayer(ICMP) and r[ICMP].type == 0:
            got += 1
    return got
print("answered", echo(10, "10.71.0.2", "10.71.0.1", 3), echo(11, "10.72.0.2", "10.72.0.1", 2), flush=True)
arp.stop()
"""

with hostnet.Netns("vln") as net:
    tmp = bootlib.scratch()
    tap = net.tap()
    pcap = os.path.join(tmp, "eth1.pcap")
    V10, V11 = hostnet.unique("q10"), hostnet.unique("q11")
    host_vlan = net.run("ip", "link", "add", "link", tap, "name", V10, "type", "vlan", "id", 10,
                        check=False).returncode == 0
    peer = None
    if host_vlan:
        bootlib.require_tool("ping")
        net.run("ip", "link", "add", "link", tap, "name", V11, "type", "vlan", "id", 11)
        for dev, addr in ((V10, "10.71.0.2/24"), (V11, "10.72.0.2/24")):
            net.run("ip", "addr", "add", addr, "dev", dev)
            net.run("ip", "link", "set", dev, "up")
    else:
        print("vlan_peer_boot: the host has no VLAN link type: a scapy peer speaks 802.1Q on the tap", flush=True)
        hostnet.require_scapy()
        peer = net.python(PEER, tap)
        if hostnet.wait_line(peer.stdout, r"^ready$") is None:
            bootlib.skip("the scapy peer did not start")

    # eth0 is GE1, whose cable is the emulator's port eth1.
    with bootlib.BoardConsole(net.popen(
            [emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "0", "--max-insns", "200000000000",
             "--append", "board=qvlyn-g board_vlan_peer", "--nic", f"eth1=tap:{tap}", "--pcap", f"eth1={pcap}"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)) as board:
        check(board.wait("board_vlan_peer: ready"), "the board program made eth0.10")
        if host_vlan:
            check(hostnet.BoardClock(net, None, "10.71.0.1").reachable(), "the board answers a ping over VLAN 10")
            r = net.run("ping", "-c", "3", "-i", "0.5", "-W", "10", "10.71.0.1", check=False)
            check(r.returncode == 0 and " 0% packet loss" in r.stdout, f"pings over VLAN 10 are answered: {r.stdout!r}")
            r = net.run("ping", "-c", "2", "-W", "3", "10.72.0.1", check=False)
            check(r.returncode != 0, f"nothing answers on VLAN 11: {r.stdout!r}")
        else:
            peer.stdin.write("go\n")
            peer.stdin.flush()
            m = hostnet.wait_line(peer.stdout, r"^answered (\d+) (\d+)$", timeout=180)
            check(m is not None and m.groups() == ("3", "0"),
                  f"three echoes over VLAN 10 answered, none over VLAN 11: {m and m.group(0)!r}")
        board.tell("stats")
        check(board.wait("board_vlan_peer: stats end"), "the board printed /proc/eth0.10")
        stats = {}
        for line in board.lines:
            m = re.match(r"\s*(total frames received|total frames transmitted)\s+(\d+)$", line)
            if m:
                stats[m.group(1)] = int(m.group(2))
        check(stats.get("total frames received", 0) >= 3 and stats.get("total frames transmitted", 0) >= 3,
              f"eth0.10 counted the echoes both ways: {stats}")
        board.tell("quit")
        check(board.wait("test board_vlan_peer: ok", timeout=60), "board_vlan_peer passed")
        console = board.lines

    lines = subprocess.run(["tcpdump", "-r", pcap, "-n", "-e"], capture_output=True, text=True).stdout.splitlines()
    replies = [l for l in lines if "10.71.0.1 > 10.71.0.2: ICMP echo reply" in l]
    check(len(replies) >= 3 and all("vlan 10, p 5, ethertype IPv4" in l for l in replies),
          f"the board's replies carry VLAN 10 with priority 5: {replies[:3]}")
    requests = [l for l in lines if "10.71.0.2 > 10.71.0.1: ICMP echo request" in l]
    check(requests and all("vlan 10, p 0, ethertype IPv4" in l for l in requests),
          f"the requests came over VLAN 10: {requests[:3]}")
    # tcpdump -e puts the source address first: the board's is that of its replies.
    board_mac = replies[0].split()[1] if replies else None
    vlan11 = [l for l in lines if "vlan 11," in l]
    check(vlan11 and not any(l.split()[1] == board_mac for l in vlan11),
          f"VLAN 11 frames reached the board and it sent none: {vlan11[:4]}")
    if failures:
        print("\n".join(console[-60:]))
        print("\n".join(lines[:40]))

bootlib.finish()
