#!/usr/bin/env python3
"""IPv6 between the qvlyn-g board and the host's own stack, in one boot.

Three namespaces this test makes and removes: the emulator's, holding the
taps of both board ports, each bridged to a veth whose other end sits in a
peer namespace, A on eth0's cable and B on eth1's (MTU 1280 end to end).
The board program board_ipv6_wire takes its commands on the console.

- A's `ping -6` of 3000-byte packets to the board's link-local address, and
  later to its global one, is answered: the host's fragments are put back
  together and the board's answer leaves in fragments of its own;
- a router advertisement from A (scapy) gives eth0 its EUI-64 address in the
  prefix and a default route through A, which carries a datagram to an
  off-link address to A's MAC; an advertisement with router lifetime 0 takes
  the route away (the next such datagram fails with ENETUNREACH) and leaves
  the address;
- socat in A exchanges a 3000-byte UDP datagram each way and 4 MiB over TCP
  each way with the board program, the bytes checked against their pattern
  at both ends;
- with forwarding off, a ping from A to B stops at the board and draws no
  error; with forwarding on, the board routes between A and B: pings sent
  with hop limits 64 and 2 reach B with 63 and 1, one with 1 draws a time
  exceeded and stops at the board, and one from A's link-local address
  draws a destination unreachable (beyond scope) and stops there too; a 1280-byte packet crosses whole, a 1281-byte one
  that may not be fragmented draws a packet-too-big of MTU 1280 quoting
  what fits in 1280 bytes, A's stack takes it as its path MTU, and a
  3000-byte ping then reaches B in fragments of at most 1280 bytes.

Without root, ip, ping, tcpdump, socat, ss or scapy the test skips with a line
saying why.

usage: ipv6_peers_boot.py EMULATOR TEST_ELF"""
import os
import re
import struct
import subprocess
import sys
from contextlib import ExitStack

import bootlib
import hostnet
import ipv6peer
from bootlib import check, failures
from ipv6peer import packed, text

emu, elf = sys.argv[1:3]
bootlib.require_root("the namespaces and tap devices")
bootlib.require_tool("ip", "ping", "tcpdump", "socat", "ss")
hostnet.require_scapy()

PREFIX, HOST_LL, HOST_A = "2001:db8:77::", "fe80::2", "2001:db8:77::2"
NET_B, BOARD_B, HOST_B = "2001:db8:62::", "2001:db8:62::1", "2001:db8:62::2"
OFF_LINK = "2001:db8:99::5"
PING = 3000 - 40 - 8  # ICMPv6 data for 3000-byte packets
BULK = 4 << 20
ENETUNREACH = 128  # this architecture's number


# An echo request to DST from the link-local SRC, sent to the board's MAC.
LL_ECHO = r"""
import sys
from scapy.all import Ether, IPv6, ICMPv6EchoRequest, sendp
iface, mac, src, dst = sys.argv[1:5]
sendp(Ether(dst=mac) / IPv6(src=src, dst=dst) / ICMPv6EchoRequest(id=0x77, data=b"\x2c" * 56), iface=iface, verbose=0)
"""


def pattern(n):
    """The bytes board_ipv6_wire sends and checks: word i of the stream is
    i * 2654435761 (mod 2**32), big-endian."""
    words = (n + 3) // 4
    return struct.pack(f">{words}I", *((i * 2654435761) & 0xffffffff for i in range(words)))[:n]


def ip6(f):
    """(next header after any fragment header, fragment header or None,
    IPv6 header, payload) of an Ethernet frame; None if not IPv6."""
    if len(f) < 54 or f[12:14] != b"\x86\xdd":
        return None
    hdr, body, nh, frag = f[14:54], f[54:], f[20], None
    if nh == 44 and len(body) >= 8:
        nh, frag, body = body[0], body[:8], body[8:]
    return nh, frag, hdr, body


def frames(pcap, pred):
    return [f for _, f in hostnet.pcap_frames(pcap) if (p := ip6(f)) is not None and pred(*p)]


def listening(ns, proto, port):
    """Waits until a socket in the namespace listens on the port."""
    flag = "-Hltn" if proto == "tcp" else "-Hlun"
    return hostnet.wait_until(lambda: ns.run("ss", flag, f"sport = :{port}").stdout.strip(), step=0.05)


def ping(ns, dest, *args, wait=10):
    return ns.run("ping", "-6", "-c", "1", "-W", str(wait), *args, dest, check=False, timeout=hostnet.PATIENCE)


tmp = bootlib.scratch()
blob = pattern(BULK)
blob_file = os.path.join(tmp, "bulk.bin")
with open(blob_file, "wb") as f:
    f.write(blob)

with ExitStack() as stack:
    E, A, B = (stack.enter_context(hostnet.Netns(t)) for t in ("6e", "6a", "6b"))
    tap_a, va = E.cable(A, "a")
    tap_b, vb = E.cable(B, "b", mtu=1280)
    # The hosts' own addresses need no probing: the board is the one tested.
    # A advertises itself as a router, so its stack answers solicitations as
    # one (an answer without the router flag would take the board's default
    # route away by itself).
    A.run("sysctl", "-qw", "net.ipv6.conf.all.forwarding=1")
    A.run("ip", "addr", "add", f"{HOST_LL}/64", "dev", va, "nodad")
    A.run("ip", "addr", "add", f"{HOST_A}/64", "dev", va, "nodad")
    B.run("ip", "addr", "add", f"{HOST_B}/64", "dev", vb, "nodad")
    B.run("ip", "-6", "route", "add", f"{PREFIX}/64", "via", BOARD_B)
    mac_a = A.run("cat", f"/sys/class/net/{va}/address").stdout.strip()
    pcap_a, pcap_b = os.path.join(tmp, "a.pcap"), os.path.join(tmp, "b.pcap")
    # The bulk TCP is left out of the captures: what they check is ICMP and UDP.
    dump_a, dump_b = A.tcpdump(va, pcap_a, "not", "tcp"), B.tcpdump(vb, pcap_b, "not", "tcp")

    # eth0 is GE1, whose cable is the emulator's port eth1; eth1 is GE0.
    cmd = E.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "0", "--max-insns", "800000000000",
                "--append", "board=qvlyn-g board_ipv6_wire", "--nic", f"eth1=tap:{tap_a}", "--nic", f"eth0=tap:{tap_b}")
    board = stack.enter_context(bootlib.BoardConsole(
        subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)))
    wire = ipv6peer.WireBoard(board)
    check(board.wait("board_ipv6_wire: ready"), "the board program brought eth0 up")

    # Link-local: A pings eth0's address once its probes are done.
    ok, addrs, _ = wire.wait_show(lambda a, r: any(k.startswith("fe80") and v == (v[0] & ~ipv6peer.TENTATIVE, "eth0")
                                                   for k, v in a.items()))
    check(ok, f"eth0's link-local address finished its probes: {addrs}")
    board_ll = text(next((k for k, v in addrs.items() if k.startswith("fe80") and v[1] == "eth0"), "0" * 32))
    check(hostnet.wait_until(lambda: ping(A, f"{board_ll}%{va}", wait=3).returncode == 0, step=0.2),
          f"A's ping to {board_ll}%{va} is answered")
    r = ping(A, f"{board_ll}%{va}", "-s", str(PING))
    check(r.returncode == 0 and f"{PING + 8} bytes from" in r.stdout and "wrong data" not in r.stdout,
          f"a 3000-byte ping to {board_ll} is answered with its data: {r.stdout}")
    neigh = A.run("ip", "-6", "neigh", "show", board_ll, "dev", va).stdout.split()
    board_mac = neigh[neigh.index("lladdr") + 1] if "lladdr" in neigh else "00:00:00:00:00:00"

    # A router advertisement from A: the address and the default route.
    ipv6peer.advertise(A, va, HOST_LL, 1800, PREFIX)
    global_hex = ipv6peer.eui64(PREFIX, board_mac).hex()
    board_global = text(global_hex)
    host_ll_hex = packed(HOST_LL).hex()
    ok, addrs, routes = wire.wait_show(lambda a, r: not a.get(global_hex, (ipv6peer.TENTATIVE,))[0] & ipv6peer.TENTATIVE
                                       and ipv6peer.default_via(r, host_ll_hex, "eth0"))
    check(ok, f"the advertisement gave eth0 {board_global} and a default route through {HOST_LL}: {addrs} {routes}")
    r = ping(A, board_global, "-s", str(PING))
    check(r.returncode == 0 and f"{PING + 8} bytes from {board_global}" in r.stdout and "wrong data" not in r.stdout,
          f"a 3000-byte ping to {board_global} is answered with its data: {r.stdout}")
    line = wire.ask(f"udpsend {packed(OFF_LINK).hex()} 5558 100", "udpsend rc")
    check(line is not None and line.endswith("rc 100"), f"a datagram to {OFF_LINK} goes out: {line}")
    a_mac = bytes.fromhex(mac_a.replace(":", ""))
    sent = hostnet.wait_capture(pcap_a, lambda f: f[:6] == a_mac and f[12:14] == b"\x86\xdd" and f[38:54] == packed(OFF_LINK))
    check(sent is not None, f"the datagram to {OFF_LINK} went to the default router's MAC {mac_a}")

    # UDP both ways with socat, 3000 bytes each: in fragments on the wire.
    small = blob[:3000]
    line = wire.ask("udprecv 5557", "udprecv bound")
    check(line is not None, "the board's UDP socket is bound")
    A.run("socat", "-u", "-", f"UDP6-SENDTO:[{board_global}]:5557", input=small, text=False)
    line = board.wait("board_ipv6_wire: udprecv got")
    check(line is not None and f"got 3000 from {packed(HOST_A).hex()} port" in line and line.endswith("off -1"),
          f"the board read A's 3000-byte datagram whole: {line}")
    got_file = os.path.join(tmp, "udp.bin")
    rx = A.popen(["socat", "-u", f"UDP6-RECVFROM:5556,bind=[{HOST_A}]", f"OPEN:{got_file},creat,trunc"])
    check(listening(A, "udp", 5556), "socat in A listens on UDP port 5556")
    line = wire.ask(f"udpsend {packed(HOST_A).hex()} 5556 3000", "udpsend rc")
    check(line is not None and line.endswith("rc 3000"), f"the board sent 3000 bytes: {line}")
    try:
        rx.wait(timeout=hostnet.PATIENCE)
    except subprocess.TimeoutExpired:
        rx.kill()
    with open(got_file, "rb") as f:
        data = f.read()
    check(data == small, f"A's socat read the board's 3000-byte datagram whole: {len(data)} bytes")

    # 4 MiB over TCP each way with socat.
    line = wire.ask("tcprecv 5001", "tcprecv listening")
    check(line is not None, "the board listens on TCP port 5001")
    r = A.run("socat", "-u", f"OPEN:{blob_file}", f"TCP6:[{board_global}]:5001", check=False, timeout=600)
    check(r.returncode == 0, f"A's socat sent 4 MiB: {r.stderr}")
    line = board.wait("board_ipv6_wire: tcprecv got", timeout=600)
    check(line is not None and line.endswith(f"got {BULK} off -1 accept 0"), f"the board read 4 MiB in order: {line}")
    got_file = os.path.join(tmp, "tcp.bin")
    rx = A.popen(["socat", "-u", f"TCP6-LISTEN:5002,bind=[{HOST_A}],reuseaddr", f"OPEN:{got_file},creat,trunc"])
    check(listening(A, "tcp", 5002), "socat in A listens on TCP port 5002")
    line = wire.ask(f"tcpsend {packed(HOST_A).hex()} 5002 {BULK}", "tcpsend sent", timeout=600)
    check(line is not None and line.endswith(f"sent {BULK} connect 0"), f"the board sent 4 MiB: {line}")
    try:
        rx.wait(timeout=hostnet.PATIENCE)
    except subprocess.TimeoutExpired:
        rx.kill()
    with open(got_file, "rb") as f:
        data = f.read()
    check(data == blob, f"A's socat read the board's 4 MiB in order: {len(data)} bytes, "
                        f"first difference at {next((i for i, (x, y) in enumerate(zip(data, blob)) if x != y), None)}")

    # Router lifetime 0: the default route goes, the address stays.
    ipv6peer.advertise(A, va, HOST_LL, 0)
    ok, addrs, routes = wire.wait_show(lambda a, r: not ipv6peer.default_via(r, host_ll_hex, "eth0"))
    check(ok and global_hex in addrs, f"router lifetime 0 took the default route and kept {board_global}: {addrs} {routes}")
    line = wire.ask(f"udpsend {packed(OFF_LINK).hex()} 5558 100", "udpsend rc")
    check(line is not None and line.endswith(f"rc -{ENETUNREACH}"), f"a datagram to {OFF_LINK} now has no route: {line}")

    # The board as a router between A and B.
    check(wire.ask("up eth1 1280", "up eth1") is not None, "eth1 is up with MTU 1280")
    check(wire.ask(f"add {packed(BOARD_B).hex()} eth1", "added") is not None, f"eth1 has {BOARD_B}")
    A.run("ip", "-6", "route", "add", f"{NET_B}/64", "via", board_global, "dev", va)
    check(hostnet.wait_until(lambda: ping(B, BOARD_B, wait=3).returncode == 0, step=0.2), f"B's ping to {BOARD_B} is answered")
    echo_a, echo_b, ll_a = packed(HOST_A), packed(HOST_B), packed(HOST_LL)

    def echo(fill, src=echo_a):
        """An echo request to B whose data ends in the fill byte."""
        return lambda nh, frag, h, body: (nh == 58 and frag is None and h[8:24] == src and h[24:40] == echo_b
                                          and body[:1] == b"\x80" and body[-4:] == bytes([fill]) * 4)

    def error_from_board(typ, fill, code=0, src=board_global, to=echo_a):
        """The board's ICMPv6 error from src to A, quoting such an echo."""
        return lambda nh, frag, h, body: (nh == 58 and h[8:24] == packed(src) and h[24:40] == to
                                          and body[:2] == bytes([typ, code]) and body[16:32] == to
                                          and body[32:48] == echo_b and body[-4:] == bytes([fill]) * 4)

    def seen(pcap, pred):
        return hostnet.wait_capture(pcap, lambda f: (p := ip6(f)) is not None and pred(*p))

    # Forwarding still off: a packet for B is dropped without a word.
    ping(A, HOST_B, "-p", "0f", wait=2)
    check(wire.ask("route", "route set") is not None, "forwarding is on")

    # Hop limits: each ping's data is a byte of its own.
    for hlim, fill in ((64, 0x64), (2, 0x02)):
        r = ping(A, HOST_B, "-t", str(hlim), "-p", f"{fill:02x}")
        check(r.returncode == 0, f"A's ping to {HOST_B} with hop limit {hlim} crosses the board: {r.stdout}")
        at_b = seen(pcap_b, echo(fill))
        check(at_b is not None and at_b[1][21] == hlim - 1,
              f"the echo sent with hop limit {hlim} reached B with {hlim - 1}: {at_b and at_b[1][21]}")
    ping(A, HOST_B, "-t", "1", "-p", "01", wait=3)
    check(seen(pcap_a, error_from_board(3, 0x01)) is not None,
          "an echo with hop limit 1 draws a time exceeded from the board")

    # A link-local source may not leave its link.
    A.run(hostnet.PY, "-c", LL_ECHO, va, board_mac, HOST_LL, HOST_B)
    check(seen(pcap_a, error_from_board(1, 0x2c, code=2, src=board_ll, to=ll_a)) is not None,
          "an echo from a link-local source draws a destination unreachable, beyond scope, from eth0's link-local")

    # eth1's 1280 bytes: a packet of 1280 crosses whole; one of 1281 that may
    # not be fragmented draws a packet-too-big, which A's stack takes as its
    # path MTU; a 3000-byte ping then crosses in fragments.
    r = ping(A, HOST_B, "-s", "1232", "-M", "do", "-p", "12")
    whole = seen(pcap_b, echo(0x12))
    check(r.returncode == 0 and whole is not None and len(whole[1]) - 14 == 1280,
          f"a 1280-byte packet crosses whole: {r.stdout} {whole and len(whole[1])}")
    ping(A, HOST_B, "-s", "1233", "-M", "do", "-p", "13", wait=3)
    ptb = seen(pcap_a, error_from_board(2, 0x13))
    mtu = int.from_bytes(ptb[1][58:62], "big") if ptb else None
    check(mtu == 1280, f"the board answered the 1281-byte packet with a packet-too-big of MTU 1280: {mtu}")
    check(ptb is None or len(ptb[1]) - 14 == 1280, f"the packet-too-big quotes what fits in 1280 bytes: {ptb and len(ptb[1])}")
    route = A.run("ip", "-6", "route", "get", HOST_B).stdout
    check(re.search(r"\bmtu 1280\b", route) is not None, f"A's stack took path MTU 1280 to {HOST_B}: {route}")
    r = ping(A, HOST_B, "-s", str(PING), "-p", "30")
    check(r.returncode == 0 and f"{PING + 8} bytes from" in r.stdout, f"a 3000-byte ping reaches B and back: {r.stdout}")

    board.tell("quit")
    check(board.wait("test board_ipv6_wire: ok", timeout=60), "board_ipv6_wire passed")
    A.drain(dump_a, va, pcap_a)
    B.drain(dump_b, vb, pcap_b)

    # The board's own fragments: its answers to the 3000-byte pings.
    for dest in (board_ll, board_global):
        src = packed(dest)
        frags = frames(pcap_a, lambda nh, frag, h, body: frag is not None and nh == 58 and h[8:24] == src)
        check(len(frags) >= 3 and all(len(f) <= 1514 for f in frags),
              f"the board's answer from {dest} left in fragments: {[len(f) for f in frags]}")
    from_a = frames(pcap_b, lambda nh, frag, h, body: h[8:24] == echo_a)
    check(from_a and all(len(f) - 14 <= 1280 for f in from_a), f"nothing over 1280 bytes reached B: {[len(f) for f in from_a]}")
    big = frames(pcap_b, lambda nh, frag, h, body: frag is not None and h[8:24] == echo_a)
    check(sum(len(f) - 14 - 48 for f in big) >= PING + 8, f"the 3000-byte ping reached B in fragments: {[len(f) for f in big]}")
    for fill, what in ((0x01, "hop limit 1"), (0x13, "1281 bytes")):
        check(not frames(pcap_b, echo(fill)), f"the echo of {what} did not reach B")
    check(not frames(pcap_a, error_from_board(2, 0x12)), "the 1280-byte packet drew no packet-too-big")
    check(not frames(pcap_b, echo(0x2c, ll_a)), "the echo from a link-local source did not reach B")
    check(not frames(pcap_b, echo(0x0f)) and not frames(pcap_a, lambda nh, frag, h, body: nh == 58 and body[0] < 128
                                                         and body[-4:] == b"\x0f" * 4),
          "with forwarding off the echo for B neither reached it nor drew an error")
    if failures:
        print("\n".join(board.lines[-80:]))
bootlib.finish()
