#!/usr/bin/env python3
"""The qvlyn-g board bridging two host namespaces, with the host's own tools
as peers.

The board program board_bridge_peer makes br0 with eth0 and eth1 as its
ports (spanning tree off) and prints br0's address. Each board port's cable
is a tap in the emulator's namespace, bridged to a veth whose other end sits
in a peer namespace (10.64.0.2 and 10.64.0.3, one subnet). The test makes and
removes all three namespaces.

A ping crosses the board both ways and the board's forwarding database then
holds both hosts' addresses behind their ports; a frame to the pause group
01:80:C2:00:00:01 never reaches the other side while a broadcast sent after
it does; a frame whose source is br0's own address is not learnt and logs
the bridge's warning. With VLAN filtering on (set by route netlink),
eth0 tagged in VLAN 10 and eth1 its untagged PVID
port, A's VLAN 10 frame reaches B untagged and B's frame reaches A tagged
(tcpdump -e), and a frame of VLAN 20 reaches nobody. Multicast database
entries added by hand for 239.1.1.1 with VID 0 on eth0 make one entry and
one notification per VLAN of the port; bad groups, a repeat and a missing
delete are refused, and so is any add with snooping off. With its own
querier on, the board's general IGMP queries (source 0.0.0.0, 10 s maximum
response) reach A, decoded by tshark; a socat listener on A that joined
239.1.1.1 gets B's datagrams for it while those for 239.2.2.2 stop reaching
A, until snooping is switched off. Likewise before that for MLD: with B's
MLDv1 query making B the querier, a socat listener on A that joined ff15::1
gets B's datagrams for it while those for ff15::2 stop reaching A, until
snooping is off.

Without root (or without ip, tcpdump, ping, tshark or socat) the test skips with a line
saying why.

usage: bridge_peer_boot.py EMULATOR TEST_ELF"""
import os
import subprocess
import sys
from contextlib import ExitStack

import bootlib
import hostnet
from bootlib import check, failures

emu, elf = sys.argv[1:3]
bootlib.require_root("the namespaces and tap devices")
bootlib.require_tool("ip", "tcpdump", "ping", "tshark", "socat")

SEND = ("import socket, sys; s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW); s.bind((sys.argv[1], 0)); "
        "s.send(bytes.fromhex(sys.argv[2]).ljust(60, b'\\0'))")


def mac_of(ns, dev):
    return ns.run("cat", f"/sys/class/net/{dev}/address").stdout.strip()


def send_frame(ns, dev, dst, src, payload):
    frame = dst.replace(":", "") + src.replace(":", "") + "88b5" + payload.hex()
    ns.run(sys.executable, "-c", SEND, dev, frame)


tmp = bootlib.scratch()
with ExitStack() as stack:
    NS_E, NS_A, NS_B = (stack.enter_context(hostnet.Netns(t)) for t in ("bre", "bra", "brb"))
    taps, ifs = {}, {}
    for side, ns, addr in (("a", NS_A, "10.64.0.2/24"), ("b", NS_B, "10.64.0.3/24")):
        # The host's own cable bridges do not snoop: what A gets is the board's doing.
        taps[side], ifs[side] = NS_E.cable(ns, side, mcast_snooping="0")
        ns.run("ip", "addr", "add", addr, "dev", ifs[side])
    mac_a, mac_b = mac_of(NS_A, ifs["a"]), mac_of(NS_B, ifs["b"])
    b_pcap = os.path.join(tmp, "b.pcap")
    b_dump = NS_B.tcpdump(ifs["b"], b_pcap)

    # eth0 is GE1, whose cable is the emulator's port eth1; eth1 is GE0.
    cmd = NS_E.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "0",
                   "--max-insns", "200000000000", "--append", "board=qvlyn-g board_bridge_peer",
                   "--nic", f"eth1=tap:{taps['a']}", "--nic", f"eth0=tap:{taps['b']}")
    board = stack.enter_context(bootlib.BoardConsole(
        subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)))
    check(board.wait("board_bridge_peer: ready"), "the board program made br0 with both ports")
    mac_line = board.wait("board_bridge_peer: mac ")
    br_mac = mac_line.split()[2] if mac_line else "00:00:00:00:00:00"
    ifindex = {}
    if mac_line:
        words = mac_line.split()
        ifindex = {words[4]: "eth0", words[6]: "eth1"}

    # The hosts reach each other through the board (it needs no address).
    ok = any(NS_A.run("ping", "-c", "1", "-W", "5", "10.64.0.3", check=False).returncode == 0 for _ in range(10))
    check(ok, "a ping from A reaches B through the bridge")
    r = NS_B.run("ping", "-c", "2", "-W", "5", "10.64.0.2", check=False)
    check(r.returncode == 0, f"a ping from B reaches A: {r.stdout!r}")

    board.tell("fdb")
    check(board.wait("board_bridge_peer: fdb end"), "the board dumped its forwarding database")
    fdb = {l.split()[2]: (ifindex.get(l.split()[4]), l.split()[6]) for l in board.lines
           if l.startswith("board_bridge_peer: fdb ") and len(l.split()) == 7}
    check(fdb.get(mac_a) == ("eth0", "0x2"), f"A's address was learnt behind eth0: {fdb.get(mac_a)} in {fdb}")
    check(fdb.get(mac_b) == ("eth1", "0x2"), f"B's address was learnt behind eth1: {fdb.get(mac_b)} in {fdb}")

    # A pause frame is never bridged; a broadcast after it is.
    send_frame(NS_A, ifs["a"], "01:80:c2:00:00:01", mac_a, b"zv-pause")
    send_frame(NS_A, ifs["a"], "ff:ff:ff:ff:ff:ff", mac_a, b"zv-after")
    check(hostnet.wait_capture(b_pcap, lambda f: b"zv-after" in f) is not None, "a broadcast crosses the bridge")
    frames = [f for _, f in hostnet.pcap_frames(b_pcap)]
    check(not any(b"zv-pause" in f or f[:6] == bytes.fromhex("0180c2000001") for f in frames),
          "no frame to 01:80:C2:00:00:01 reached B")

    # The bridge's own address as a source is refused and reported.
    send_frame(NS_A, ifs["a"], "ff:ff:ff:ff:ff:ff", br_mac, b"zv-own")
    want = f"br0: received packet on eth0 with own address as source address (addr:{br_mac}, vlan:0)"
    check(board.wait(want), f"the board logged: {want}")

    # VLAN filtering: eth0 a tagged member of VLAN 10, eth1 its untagged
    # PVID port. A frame of VLAN 10 from A leaves eth1 untagged, B's untagged
    # frame reaches A tagged 10, and a frame of VLAN 20, which no port
    # carries, goes nowhere. (Raw frames: the host may have no VLAN devices.)
    for ctl in ("vlan_add eth0 10 0", "vlan_add eth1 10 6", "filtering br0 1"):
        board.tell("set " + ctl)
        check(board.wait(f"board_bridge_peer: set {ctl}: 0"), f"the board took: {ctl}")
    a_pcap = os.path.join(tmp, "a.pcap")
    a_dump = NS_A.tcpdump(ifs["a"], a_pcap)
    tagged = lambda vid, mark: ("ffffffffffff" + mac_a.replace(":", "") + "8100" + f"{vid:04x}" + "88b5" +
                                mark.hex())
    for vid, mark in ((20, b"zv-vid20"), (10, b"zv-vid10")):
        NS_A.run(sys.executable, "-c", SEND, ifs["a"], tagged(vid, mark))
    send_frame(NS_B, ifs["b"], "ff:ff:ff:ff:ff:ff", mac_b, b"zv-from-b")
    hit = hostnet.wait_capture(b_pcap, lambda f: b"zv-vid10" in f)
    check(hit is not None and hit[1][12:14] == b"\x88\xb5", f"VLAN 10's frame left eth1 untagged: {hit}")
    hit = hostnet.wait_capture(a_pcap, lambda f: b"zv-from-b" in f)
    check(hit is not None and hit[1][12:16] == b"\x81\x00\x00\x0a", f"B's frame reached A tagged 10: {hit}")
    for pcap, ns, iface, dump in ((a_pcap, NS_A, ifs["a"], a_dump), (b_pcap, NS_B, ifs["b"], b_dump)):
        ns.drain(dump, iface, pcap)
    frames = [f for _, f in hostnet.pcap_frames(b_pcap)]
    check(not any(b"zv-vid20" in f for f in frames), "VLAN 20's frame reached no port")
    lines = lambda pcap: subprocess.run(["tcpdump", "-e", "-n", "-r", pcap, "ether proto 0x88b5 or vlan"],
                                        capture_output=True, text=True).stdout.splitlines()
    b_lines, a_lines = lines(b_pcap), lines(a_pcap)
    check(b_lines and not any("vlan" in l for l in b_lines), f"tcpdump -e on B shows no tag: {b_lines}")
    check(any(mac_b in l and "vlan 10" in l for l in a_lines), f"tcpdump -e on A shows B's frame in vlan 10: {a_lines}")

    # Memberships added by hand: VID 0 on eth0 (VLANs 1 and 10) makes two.
    board.tell("mdb")
    check(board.wait("board_bridge_peer: mdb ok"), "the board's MDB entries added and deleted through route netlink")

    # MLD snooping, before the board's own querier runs (its IPv6 query,
    # which it cannot send without an address, would outrank B's): B's
    # MLDv1 general query makes it the querier, a socat listener on A joins
    # ff15::1 (A's report passes the board's MLD validator), and then B's
    # datagrams to ff15::1 reach A while those to ff15::2 stop reaching it.
    board.tell("set filtering br0 0")
    check(board.wait("board_bridge_peer: set filtering br0 0: 0"), "the board switched VLAN filtering off")
    for ns, iface, addr in ((NS_A, ifs["a"], "fd64::2/64"), (NS_B, ifs["b"], "fd64::3/64")):
        ns.run("ip", "-6", "addr", "add", addr, "dev", iface, "nodad")
    ll_b = NS_B.run("ip", "-6", "-o", "addr", "show", "dev", ifs["b"], "scope", "link").stdout.split()
    ll_b = ll_b[ll_b.index("inet6") + 1].split("/")[0] if "inet6" in ll_b else "fe80::1"
    listener6 = NS_A.popen(["socat", "-u", f"UDP6-RECV:5001,ipv6-join-group=[ff15::1]:{ifs['a']}", "STDOUT"],
                           stdout=subprocess.PIPE, text=True)
    m6_pcap = os.path.join(tmp, "m6.pcap")
    m6_dump = NS_A.tcpdump(ifs["a"], m6_pcap, "ip6 and udp port 5001")
    send_frame_raw = lambda ns, iface, hexframe: ns.run(sys.executable, "-c", SEND, iface, hexframe)

    def mld_query():
        """B's MLDv1 general query (1 s) to ff02::1 under router alert."""
        import ipaddress
        src, dst = ipaddress.IPv6Address(ll_b).packed, ipaddress.IPv6Address("ff02::1").packed
        msg = bytearray([130, 0, 0, 0, 0x03, 0xe8, 0, 0]) + bytes(16)
        pseudo = src + dst + len(msg).to_bytes(4, "big") + bytes([0, 0, 0, 58]) + msg
        total = sum(int.from_bytes(pseudo[i:i + 2], "big") for i in range(0, len(pseudo), 2))
        while total >> 16:
            total = (total & 0xffff) + (total >> 16)
        msg[2:4] = (~total & 0xffff).to_bytes(2, "big")
        ip6 = bytes([0x60, 0, 0, 0]) + (8 + len(msg)).to_bytes(2, "big") + bytes([0, 1]) + src + dst
        hbh = bytes([58, 0, 5, 2, 0, 0, 1, 0])
        return "333300000001" + mac_b.replace(":", "") + "86dd" + (ip6 + hbh + bytes(msg)).hex()

    MSEND6 = ("import socket, sys; s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); "
              "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, socket.if_nametoindex(sys.argv[1])); "
              "[s.sendto(m.encode() + b'\\n', (g, 5001)) for g, m in zip(sys.argv[2::2], sys.argv[3::2])]")

    def round_trip6(tag):
        """Sends zv6-other-TAG to ff15::2 then zv6-group-TAG to ff15::1;
        once the latter is on A: whether the former came too."""
        NS_B.run(sys.executable, "-c", MSEND6, ifs["b"], "ff15::2", f"zv6-other-{tag}", "ff15::1", f"zv6-group-{tag}")
        if hostnet.wait_capture(m6_pcap, lambda f: f"zv6-group-{tag}".encode() in f, timeout=10) is None:
            return None
        return any(f"zv6-other-{tag}".encode() in f for _, f in hostnet.pcap_frames(m6_pcap))

    seen6 = []
    for i in range(60):
        if i % 10 == 0:
            send_frame_raw(NS_B, ifs["b"], mld_query())
        seen6.append(round_trip6(f"q{i}x"))
        if seen6[-1] is False:
            break
    check(seen6[-1] is False, f"ff15::2 stopped reaching A while ff15::1 does: {seen6}")
    check(hostnet.wait_line(listener6.stdout, r"zv6-group-", timeout=30) is not None,
          "the socat listener that joined ff15::1 got its datagrams")

    # The board's own querier: a general IGMPv2 query from 0.0.0.0 with a
    # 10 s maximum response reaches A, as tshark decodes it.
    q_pcap = os.path.join(tmp, "q.pcap")
    q_dump = NS_A.tcpdump(ifs["a"], q_pcap, "igmp")
    board.tell("set querier br0 1")
    check(board.wait("board_bridge_peer: set querier br0 1: 0"), "the board switched its querier on")
    hit = hostnet.wait_capture(q_pcap, lambda f: len(f) >= 46 and f[23] == 2 and f[38] == 0x11)
    check(hit is not None, "an IGMP query from the board reached A")
    rows = NS_A.run("tshark", "-r", q_pcap, "-Y", "igmp", "-T", "fields", "-e", "ip.src", "-e", "ip.dst",
                    "-e", "igmp.type", "-e", "igmp.max_resp", check=False).stdout.split("\n")
    want = [r for r in rows if r.split("\t")[:3] == ["0.0.0.0", "224.0.0.1", "0x11"]]
    check(want and all(r.split("\t")[3] in ("10", "10.0", "100") for r in want),
          f"tshark decoded the board's general queries: {rows[:4]}")

    # Snooping: with a querier on the link, a socat listener on A that joined
    # 239.1.1.1 gets the group's datagrams from B while 239.2.2.2, which
    # nobody joined, no longer reaches A; with snooping off it floods again.
    # Each round sends to 239.2.2.2 first: when the 239.1.1.1 datagram
    # reaches A, the other one would already have come. The board trusts its
    # querier 10 s (board time) after switching it on: its second query, at
    # 31.25 s, says that time has passed.
    board.tell("set filtering br0 0")
    check(board.wait("board_bridge_peer: set filtering br0 0: 0"), "the board switched VLAN filtering off")
    listener = NS_A.popen(["socat", "-u", "UDP4-RECV:5000,ip-add-membership=239.1.1.1:10.64.0.2", "STDOUT"],
                          stdout=subprocess.PIPE, text=True)
    m_pcap = os.path.join(tmp, "m.pcap")
    m_dump = NS_A.tcpdump(ifs["a"], m_pcap, "udp port 5000")
    MSEND = ("import socket, sys; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
             "s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('10.64.0.3')); "
             "[s.sendto(m.encode() + b'\\n', (g, 5000)) for g, m in zip(sys.argv[1::2], sys.argv[2::2])]")

    def round_trip(tag):
        """Sends zv-other-TAG to 239.2.2.2 then zv-group-TAG to 239.1.1.1;
        once the latter is on A: whether the former came too."""
        NS_B.run(sys.executable, "-c", MSEND, "239.2.2.2", f"zv-other-{tag}", "239.1.1.1", f"zv-group-{tag}")
        if hostnet.wait_capture(m_pcap, lambda f: f"zv-group-{tag}".encode() in f, timeout=10) is None:
            return None
        return any(f"zv-other-{tag}".encode() in f for _, f in hostnet.pcap_frames(m_pcap))

    second = hostnet.wait_capture(q_pcap, lambda f: len(f) >= 46 and f[38] == 0x11 and f is not hit[1]
                                  and sum(1 for _, g in hostnet.pcap_frames(q_pcap) if g[38:39] == b"\x11") >= 2,
                                  timeout=300)
    check(second is not None, "the board's querier sent its second query")
    q_dump.terminate()
    q_dump.wait(timeout=30)
    seen = [round_trip("r0x")]
    for i in range(1, 60):
        if seen[-1] is False:
            break
        seen.append(round_trip(f"r{i}x"))
    check(seen[-1] is False, f"239.2.2.2 stopped reaching A while 239.1.1.1 does: {seen}")
    check(hostnet.wait_line(listener.stdout, r"zv-group-", timeout=30) is not None,
          "the socat listener that joined 239.1.1.1 got its datagrams")
    board.tell("set snooping br0 0")
    check(board.wait("board_bridge_peer: set snooping br0 0: 0"), "the board switched snooping off")
    check(round_trip("off") is True, "with snooping off 239.2.2.2 reaches A again")
    check(round_trip6("off") is True, "with snooping off ff15::2 reaches A again")
    m_dump.terminate()
    m_dump.wait(timeout=30)
    m6_dump.terminate()
    m6_dump.wait(timeout=30)

    board.tell("quit")
    check(board.wait("test board_bridge_peer: ok", timeout=60), "board_bridge_peer passed")
    if failures:
        print("\n".join(board.lines[-60:]))

bootlib.finish()
