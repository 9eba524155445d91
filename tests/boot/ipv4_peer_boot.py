#!/usr/bin/env python3
"""The qvlyn-g board routing between two host namespaces, with the host's
own tools as peers.

The board program board_ipv4_peer gives eth0 10.61.0.1/24 and eth1
10.62.0.1/24 (MTU 1400) and turns forwarding on. Each board port's cable is a
tap in the emulator's namespace, bridged to a veth whose other end sits in a
peer namespace (10.61.0.2 and 10.62.0.2, routed through the board). The test
makes and removes all three namespaces.

ARP: `arping` gets a 28-byte reply and the board's table then shows the
asker with flags 0x2; `arping -D` is answered to 0.0.0.0 and leaves no entry;
a request for 127.0.0.1 goes unanswered; after arp_ignore 1 a request on eth0
for eth1's address goes unanswered. Forwarding: a ping between the namespaces
reaches B with a TTL one lower and a valid checksum, and a 3000-byte ping
without DF crosses the 1400-byte egress in fragments (tcpdump on B's side).

Without root (or without ip, tcpdump, arping or ping) the test skips with a
line saying why.

usage: ipv4_peer_boot.py EMULATOR TEST_ELF"""
import os
import re
import subprocess
import sys
from contextlib import ExitStack

import bootlib
import hostnet
from bootlib import check, failures

emu, elf = sys.argv[1:3]
bootlib.require_root("the namespaces and tap devices")
bootlib.require_tool("ip", "tcpdump", "arping", "ping")


def run(*cmd, ns=None, check_rc=True, **kw):
    return ns.run(*cmd, check=check_rc, **kw)


def tcpdump_lines(pcap, *args):
    return subprocess.run(["tcpdump", "-r", pcap, "-n", *args], capture_output=True, text=True).stdout.splitlines()


tmp = bootlib.scratch()
with ExitStack() as stack:
    NS_E, NS_A, NS_B = (stack.enter_context(hostnet.Netns(t)) for t in ("ipe", "ipa", "ipb"))
    dumps, caps, taps, ifs = {}, {}, {}, {}
    for side, ns, net, mtu in (("a", NS_A, "10.61.0", 1500), ("b", NS_B, "10.62.0", 1400)):
        taps[side], ifs[side] = NS_E.cable(ns, side, mtu=mtu)
        ns.run("ip", "addr", "add", f"{net}.2/24", "dev", ifs[side])
        other = "10.62.0.0/24" if side == "a" else "10.61.0.0/24"
        ns.run("ip", "route", "add", other, "via", f"{net}.1")
        caps[side] = os.path.join(tmp, f"{side}.pcap")
        dumps[side] = ns.tcpdump(ifs[side], caps[side])
    VPA = ifs["a"]

    # eth0 is GE1, whose cable is the emulator's port eth1; eth1 is GE0.
    cmd = NS_E.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "0",
                   "--max-insns", "200000000000", "--append", "board=qvlyn-g board_ipv4_peer",
                   "--nic", f"eth1=tap:{taps['a']}", "--nic", f"eth0=tap:{taps['b']}")
    # The emulator stops before the namespaces go.
    board = stack.enter_context(bootlib.BoardConsole(
        subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)))
    check(board.wait("board_ipv4_peer: ready"), "the board program configured both ports")
    # Both links up: each side's address answers a ping.
    check(hostnet.BoardClock(NS_A, None, "10.61.0.1").reachable(), "the board answers a ping on eth0")
    check(hostnet.BoardClock(NS_B, None, "10.62.0.1").reachable(), "the board answers a ping on eth1")

    # ARP on the A side.
    r = run("arping", "-c", "1", "-w", "5", "-I", VPA, "10.61.0.1", ns=NS_A, check_rc=False)
    check(r.returncode == 0 and "reply from 10.61.0.1" in r.stdout, f"arping is answered: {r.stdout!r}")
    r = run("arping", "-D", "-c", "1", "-w", "5", "-I", VPA, "10.61.0.1", ns=NS_A, check_rc=False)
    check("reply from 10.61.0.1" in r.stdout, f"a duplicate-address probe is answered: {r.stdout!r}")
    r = run("arping", "-c", "2", "-w", "3", "-I", VPA, "127.0.0.1", ns=NS_A, check_rc=False)
    check("reply from" not in r.stdout, f"a request for 127.0.0.1 goes unanswered: {r.stdout!r}")
    r = run("arping", "-c", "1", "-w", "5", "-I", VPA, "10.62.0.1", ns=NS_A, check_rc=False)
    check("reply from 10.62.0.1" in r.stdout, f"eth1's address is answered on eth0 by default: {r.stdout!r}")
    board.tell("arp")
    check(board.wait("board_ipv4_peer: arp end"), "the board printed its ARP table")
    arp = [l for l in board.lines if l.startswith("board_ipv4_peer: arp ")]
    asker = [l.split()[2:] for l in arp if l.split()[2:3] == ["10.61.0.2"]]
    check(len(asker) == 1 and asker[0][2] == "0x2", f"the asker's entry has flags 0x2: {arp}")
    check(not any(" 0.0.0.0 " in l + " " for l in arp), f"the probe left no entry: {arp}")
    board.tell("ignore")
    check(board.wait("board_ipv4_peer: ignore set"), "arp_ignore was set")
    r = run("arping", "-c", "2", "-w", "3", "-I", VPA, "10.62.0.1", ns=NS_A, check_rc=False)
    check("reply from" not in r.stdout, f"with arp_ignore 1 eth1's address is not answered on eth0: {r.stdout!r}")

    # Forwarding between the namespaces.
    r = run("ping", "-c", "1", "-W", "10", "-t", "64", "10.62.0.2", ns=NS_A, check_rc=False)
    check(r.returncode == 0, f"a ping crosses the board and back: {r.stdout!r}")
    r = run("ping", "-c", "1", "-W", "10", "-M", "dont", "-s", "2972", "10.62.0.2", ns=NS_A, check_rc=False)
    check(r.returncode == 0, f"a 3000-byte ping crosses the 1400-byte egress: {r.stdout!r}")

    board.tell("quit")
    check(board.wait("test board_ipv4_peer: ok", timeout=60), "board_ipv4_peer passed")
    for side, ns in (("a", NS_A), ("b", NS_B)):
        ns.drain(dumps[side], ifs[side], caps[side])
    # An Ethernet/IPv4 ARP message is 28 bytes: 8 of header, two 6-byte
    # hardware and two 4-byte protocol addresses.
    a_lines = tcpdump_lines(os.path.join(tmp, "a.pcap"), "-v", "arp")
    replies = [l for l in a_lines if "Reply 10.61.0.1 is-at" in l]
    check(replies and all("ARP, Ethernet (len 6), IPv4 (len 4), Reply" in l for l in replies),
          f"the replies are 28-byte Ethernet/IPv4 ARP messages: {a_lines}")
    check(any("Reply 10.61.0.1 is-at" in l for l in tcpdump_lines(os.path.join(tmp, "a.pcap"), "arp and arp[24:4] = 0")),
          f"the probe's reply went to 0.0.0.0: {a_lines}")
    # tcpdump -v prints each IPv4 header on a line of its own, the ICMP
    # summary on the next.
    b_lines = tcpdump_lines(os.path.join(tmp, "b.pcap"), "-v", "ip")
    headers = [l for l in b_lines if " IP (tos " in l]
    echo_ttls = [re.search(r"ttl (\d+)", b_lines[i - 1]).group(1) for i, l in enumerate(b_lines)
                 if i and "10.61.0.2 > 10.62.0.2: ICMP echo request" in l and " IP (tos " in b_lines[i - 1]]
    check("63" in echo_ttls, f"the echo reached B with TTL 63: {echo_ttls}")
    check(not any("bad cksum" in l for l in b_lines), f"every forwarded header checksum holds: {headers[:6]}")
    check(any("flags [+]" in l for l in headers), f"the big ping arrived in fragments: {headers}")
    lens = [int(m.group(1)) for l in headers for m in [re.search(r"length (\d+)\)", l)] if m]
    check(lens and max(lens) <= 1400, f"no datagram over 1400 bytes reached B: {lens}")
    if failures:
        print("\n".join(board.lines[-60:]))
        print("\n".join(b_lines[:40]))

bootlib.finish()
