#!/usr/bin/env python3
"""The qvlyn-g board forwarding multicast between two host namespaces under
its own routing daemon, with scapy as the sender and tcpdump as the receiver.

The board program board_mroute makes eth0 (10.64.0.1/24, VIF 0) and eth1
(10.65.0.1/24, VIF 1) and one entry for (10.64.0.2, 239.1.1.1) with
threshold 1 on VIF 1. Each board port's cable is a tap in the emulator's
namespace bridged to a veth whose other end sits in a peer namespace; the
test makes and removes all three namespaces.

From A: 239.1.1.1 with TTL 5 reaches B with TTL 4, with TTL 1 never; five
datagrams of the unknown (10.64.0.2, 239.2.2.2) give one upcall and, once the
daemon adds their entry, the first four reach B; eleven unknown groups give
ten upcalls (the eleventh is dropped) and their unresolved entries go after
10 s with RTM_DELROUTE. None of those eleven reaches B. The board's own
route queries for traffic arriving on eth0 show the entry's incoming and
outgoing interfaces, and a query for an unknown (S,G) gets -ETIMEDOUT when
its wait expires. With asserts on, two datagrams from B for an entry that
expects them from A give one IGMPMSG_WRONGVIF upcall.

Without root (or without ip, tcpdump or python3-scapy) the test skips with a
line saying why.

usage: mroute_peer_boot.py EMULATOR TEST_ELF"""
import os
import subprocess
import sys
from contextlib import ExitStack

import bootlib
import hostnet
from bootlib import check, failures

emu, elf = sys.argv[1:3]
PY = hostnet.PY
bootlib.require_root("the namespaces and tap devices")
bootlib.require_tool("ip", "tcpdump")
hostnet.require_scapy()


def send_from(ns, iface, src, datagrams, port_pcap):
    """Sends (group, ttl, marker) datagrams from one side's cable; returns
    once the last is in the emulator's capture of the board's port."""
    lines = "\n".join(f"send({g!r}, {t}, {m!r})" for g, t, m in datagrams)
    script = f"""
from scapy.all import Ether, IP, UDP, Raw, sendp
def send(group, ttl, marker):
    b = [int(x) for x in group.split(".")]
    mac = "01:00:5e:%02x:%02x:%02x" % (b[1] & 0x7f, b[2], b[3])
    sendp(Ether(dst=mac, src="02:00:00:00:64:02") / IP(src={src!r}, dst=group, ttl=ttl) /
          UDP(sport=4000, dport=5000) / Raw(marker.encode()), iface={iface!r}, verbose=0)
{lines}
"""
    ns.run(PY, "-c", script)
    last = datagrams[-1][2].encode()

    def is_last(f):
        if len(f) < 42 or f[12:14] != b"\x08\x00" or f[23] != 17:
            return False
        udp = 14 + (f[14] & 15) * 4
        return f[udp + 2:udp + 4] == b"\x13\x88" and f[udp + 8:udp + 8 + len(last)] == last and \
            int.from_bytes(f[udp + 4:udp + 6], "big") == 8 + len(last)

    check(hostnet.wait_capture(port_pcap, is_last) is not None, f"the board's port took the datagram {last!r}")


def send_from_a(datagrams):
    send_from(NS_A, ifs["a"], "10.64.0.2", datagrams, ports["a"])


def received(pcap):
    """(marker, ttl, group) of every datagram from A in the capture."""
    script = f"""
from scapy.all import rdpcap, IP, UDP
for p in rdpcap({pcap!r}):
    if IP in p and UDP in p and p[UDP].dport == 5000 and p[IP].src == "10.64.0.2":
        print(bytes(p[UDP].payload).decode("latin-1"), p[IP].ttl, p[IP].dst)
"""
    out = subprocess.run([PY, "-c", script], capture_output=True, text=True).stdout
    return [tuple(l.split()) for l in out.splitlines() if l.strip()]


tmp = bootlib.scratch()
with ExitStack() as stack:
    NS_E, NS_A, NS_B = (stack.enter_context(hostnet.Netns(t)) for t in ("mre", "mra", "mrb"))
    taps, ifs, ports = {}, {}, {}
    for side, ns, net in (("a", NS_A, "10.64.0"), ("b", NS_B, "10.65.0")):
        # The bridge floods group frames instead of snooping IGMP.
        taps[side], ifs[side] = NS_E.cable(ns, side, mcast_snooping=0)
        ns.run("ip", "addr", "add", f"{net}.2/24", "dev", ifs[side])
        ports[side] = os.path.join(tmp, f"port-{side}.pcap")
    pcap = os.path.join(tmp, "b.pcap")
    dump = NS_B.tcpdump(ifs["b"], pcap)

    # eth0 is GE1, whose cable is the emulator's port eth1; eth1 is GE0.
    cmd = NS_E.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "0",
                   "--max-insns", "400000000000", "--append", "board=qvlyn-g board_mroute",
                   "--nic", f"eth1=tap:{taps['a']}", "--nic", f"eth0=tap:{taps['b']}",
                   "--pcap", f"eth1={ports['a']}", "--pcap", f"eth0={ports['b']}")
    # The emulator stops before the namespaces go.
    board = stack.enter_context(bootlib.BoardConsole(
        subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)))
    check(board.wait("board_mroute: ready"), "the board daemon set up its VIFs and entry")
    # Both links up: each side's address answers a ping.
    check(hostnet.BoardClock(NS_A, None, "10.64.0.1").reachable(), "the board answers a ping on eth0")
    check(hostnet.BoardClock(NS_B, None, "10.65.0.1").reachable(), "the board answers a ping on eth1")

    send_from_a([("239.1.1.1", 5, "fwd"), ("239.1.1.1", 1, "ttl1")])
    send_from_a([("239.2.2.2", 5, f"q{i}") for i in range(1, 6)])
    board.tell("resolve")
    check(board.wait("board_mroute: resolved"), "the daemon resolved the queued (S,G)")
    send_from_a([(f"239.3.0.{i}", 5, f"f{i}") for i in range(1, 12)])
    board.tell("flood")
    check(board.wait("board_mroute: flooded"), "the daemon counted the flood's upcalls")
    send_from(NS_B, ifs["b"], "10.65.0.2", [("239.7.7.7", 5, "w1"), ("239.7.7.7", 5, "w2")], ports["b"])
    board.tell("asserts")
    check(board.wait("board_mroute: asserted"), "the daemon counted the wrong-interface upcalls")
    board.tell("expire")
    check(board.wait("board_mroute: expired", timeout=300), "the unresolved entries expired")
    board.tell("quit")
    check(board.wait("test board_mroute: ok", timeout=60), "board_mroute passed")
    NS_B.drain(dump, ifs["b"], pcap)

    got = received(pcap)
    by_marker = {m: (int(t), g) for m, t, g in got}
    check(by_marker.get("fwd") == (4, "239.1.1.1"), f"239.1.1.1 reached B with TTL 4: {got}")
    check("ttl1" not in by_marker, f"TTL 1 did not pass threshold 1: {got}")
    check(all(by_marker.get(f"q{i}") == (4, "239.2.2.2") for i in range(1, 5)),
          f"the four queued datagrams reached B once resolved: {got}")
    check("q5" not in by_marker, f"the fifth queued datagram was dropped: {got}")
    check(not any(m.startswith("f") and m != "fwd" for m in by_marker), f"no unresolved group reached B: {got}")
    check(len(got) == len(by_marker), f"every datagram reached B once: {got}")
    if failures:
        print("\n".join(board.lines[-60:]))

bootlib.finish()
