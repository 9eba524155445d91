#!/usr/bin/env python3
"""IPv6 between the qvlyn-g board's eth0 and a host peer on its cable, a tap
in a network namespace this test makes and removes; tcpdump on the tap sees
what went over it.

The board program board_ipv6_wire brings eth0 up and takes commands on the
console. In one boot:
- the host's `ping -6` to the board's link-local address is answered: the
  board answers the host's solicitation with an advertisement carrying its
  MAC, and its link-local address is the MAC's EUI-64;
- a router advertisement from the host (scapy) with a /64 prefix (on-link,
  autonomous), router lifetime, MTU 1400 and hop limit 42 gives the board
  its EUI-64 address in the prefix, a default route through the host, that
  MTU and hop limit; the host's ping to the new address is answered;
- UDP both ways between a host socket and the board program: the board
  resolves the host's address with a solicitation of its own first, and its
  datagram leaves with hop limit 42;
- an address added on the board whose probe the host answers with an
  advertisement fails duplicate address detection: the console says so and
  /proc/net/if_inet6 flags it dadfailed;
- setting "forwarding" joins ff02::2, which an MLDv2 report announces.

Without root, ip, tcpdump, ping or scapy the test skips with a line saying
why.

usage: ipv6_wire_boot.py EMULATOR TEST_ELF"""
import os
import subprocess
import sys
import time

import bootlib
import hostnet
import ipv6peer
from bootlib import check, failures
from ipv6peer import DADFAILED, TENTATIVE, eui64, packed

emu, elf = sys.argv[1:3]
bootlib.require_root("the namespace and its tap device")
bootlib.require_tool("ip", "tcpdump", "ping")
hostnet.require_scapy()

PREFIX = "2001:db8:77::"
HOST_GLOBAL = "2001:db8:77::2"
DUP = "2001:db8:77::99"
HOST_PORT = 5556
BOARD_PORT = 5555


def icmp6(f):
    """(IPv6 header, ICMPv6 message) of an Ethernet frame, past a hop-by-hop
    header; None for anything else."""
    if len(f) < 14 + 40 + 4 or f[12:14] != b"\x86\xdd":
        return None
    ip, nh, p = f[14:], f[14 + 6], 40
    if nh == 0 and len(ip) >= p + 8:
        nh, p = ip[p], p + 8 * (ip[p + 1] + 1)
    return (ip[:40], ip[p:]) if nh == 58 and len(ip) > p else None


def nd_options(msg, start):
    out, p = {}, start
    while p + 2 <= len(msg) and msg[p + 1]:
        out.setdefault(msg[p], msg[p + 2:p + 8 * msg[p + 1]])
        p += 8 * msg[p + 1]
    return out


def is_ns(src_mac, target):
    def pred(f):
        m = icmp6(f)
        return m is not None and f[6:12] == src_mac and m[1][0] == 135 and m[1][8:24] == target
    return pred


def mld_report_for(src_mac, group):
    def pred(f):
        m = icmp6(f)
        if m is None or f[6:12] != src_mac or m[1][0] != 143:
            return False
        msg, p = m[1], 8
        for _ in range(int.from_bytes(msg[6:8], "big")):
            if msg[p + 4:p + 20] == group:
                return True
            p += 20 + 16 * int.from_bytes(msg[p + 2:p + 4], "big") + 4 * msg[p + 1]
        return False
    return pred


# A scapy peer answering the board's duplicate address probe for one target.
DAD_PEER = r"""
import logging, socket, sys
import hostnet
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import Ether, IPv6, ICMPv6ND_NS, ICMPv6ND_NA, ICMPv6NDOptDstLLAddr, sendp
iface, target, src = sys.argv[1:4]
want = socket.inet_pton(socket.AF_INET6, target)
def answer(p):
    if p[IPv6].src == "::" and socket.inet_pton(socket.AF_INET6, p[ICMPv6ND_NS].tgt) == want:
        sendp(Ether(dst="33:33:00:00:00:01") / IPv6(src=src, dst="ff02::1", hlim=255)
              / ICMPv6ND_NA(R=0, S=0, O=1, tgt=target) / ICMPv6NDOptDstLLAddr(lladdr="02:00:00:00:77:99"),
              iface=iface, verbose=0)
        print("answered", flush=True)
sn = hostnet.sniffer(iface, lambda p: p.haslayer(ICMPv6ND_NS), prn=answer)
print("ready", flush=True)
sys.stdin.read()
"""

UDP_PEER = r"""
import socket, sys
addr, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.bind((addr, port))
s.settimeout(120)
print("ready", flush=True)
data, peer = s.recvfrom(256)
print("got", data.decode(), peer[0], peer[1], flush=True)
s.sendto(b"host to board", peer[:2])
print("sent", flush=True)
"""

tmp = bootlib.scratch()
pcap = os.path.join(tmp, "tap.pcap")
with hostnet.Netns("v6w") as net:
    tap = net.tap(up=False)
    # The host's own addresses need no probing: the board is the one tested.
    # and a tap has no carrier until the emulator opens it, so its two
    # addresses are set by hand.
    net.run("sysctl", "-qw", f"net.ipv6.conf.{tap}.accept_dad=0", f"net.ipv6.conf.{tap}.addr_gen_mode=1")
    net.run("ip", "link", "set", tap, "up")
    host_ll = "fe80::2"
    for a in (host_ll, HOST_GLOBAL):
        net.run("ip", "addr", "add", f"{a}/64", "dev", tap, "nodad")
    host_mac = bytes.fromhex(net.run("cat", f"/sys/class/net/{tap}/address").stdout.strip().replace(":", ""))
    dump = net.tcpdump(tap, pcap)
    # eth0 is GE1, whose cable is the emulator's port eth1.
    cmd = net.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "0", "--max-insns", "400000000000",
                  "--append", "board=qvlyn-g board_ipv6_wire", "--nic", f"eth1=tap:{tap}")
    with bootlib.BoardConsole(subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                               stderr=subprocess.DEVNULL)) as board:
        wire = ipv6peer.WireBoard(board)

        def show():
            """The board's addresses {hex: (flags, dev)}, routes (fields)
            and eth0's hop limit and MTU, as its program prints them."""
            block = wire.block("show")
            addrs = {f[1]: (int(f[5], 16), f[6]) for f in block if f[0] == "if_inet6" and len(f) == 7}
            routes = [f[1:] for f in block if f[0] == "route"]
            one = lambda k: next((f[1] for f in block if f[0] == k and len(f) == 2), None)
            return addrs, routes, one("hop_limit"), one("mtu")

        def wait_show(pred, what):
            end = time.monotonic() + hostnet.PATIENCE
            while True:
                state = show()
                if pred(*state) or time.monotonic() >= end:
                    check(pred(*state), f"{what}: {state}")
                    return state
                time.sleep(0.2)

        check(board.wait("board_ipv6_wire: ready"), "the board program brought eth0 up")
        addrs, _, _, _ = wait_show(lambda a, *_: any(k.startswith("fe80") and v == (v[0] & ~TENTATIVE, "eth0")
                                                     for k, v in a.items()),
                                   "eth0's link-local address finished its probes")
        board_ll_hex = next((k for k, v in addrs.items() if k.startswith("fe80") and v[1] == "eth0"), "fe80" + "0" * 28)
        board_ll = ipv6peer.text(board_ll_hex)

        # 1. The host pings the board's link-local address.
        ok = hostnet.wait_until(lambda: net.run("ping", "-6", "-c", "1", "-W", "3", f"{board_ll}%{tap}",
                                                check=False).returncode == 0, step=0.2)
        check(ok, f"the host's ping to {board_ll}%{tap} is answered")
        neigh = net.run("ip", "-6", "neigh", "show", board_ll, "dev", tap).stdout.split()
        board_mac_text = neigh[neigh.index("lladdr") + 1] if "lladdr" in neigh else "00:00:00:00:00:00"
        board_mac = bytes.fromhex(board_mac_text.replace(":", ""))
        check(bytes.fromhex(board_ll_hex) == eui64("fe80::", board_mac_text),
              f"the link-local address {board_ll} is fe80:: and the EUI-64 of {board_mac_text}")

        def is_na(f):
            m = icmp6(f)
            return (m is not None and f[6:12] == board_mac and f[:6] == host_mac and m[1][0] == 136
                    and m[1][8:24] == bytes.fromhex(board_ll_hex))
        na = hostnet.wait_capture(pcap, is_na)
        check(na is not None, "the board answered the host's solicitation with an advertisement")
        if na:
            ip, msg = icmp6(na[1])
            check(ip[7] == 255 and msg[4] & 0x40, f"hop limit 255, solicited flag set: {ip[7]} {msg[4]:#x}")
            check(nd_options(msg, 24).get(2) == board_mac, f"its target link-layer option is the board's MAC: {msg.hex()}")

        # 2. A router advertisement from the host.
        ipv6peer.advertise(net, tap, host_ll, 1800, PREFIX, hop_limit=42, mtu=1400)
        global_hex = eui64(PREFIX, board_mac_text).hex()
        host_ll_hex = packed(host_ll).hex()
        board_global = ipv6peer.text(global_hex)

        def configured(a, routes, hop, mtu):
            flags = a.get(global_hex, (TENTATIVE, ""))[0]
            default = [r for r in routes if r[0] == "0" * 32 and r[1] == "00" and r[4] == host_ll_hex and r[-1] == "eth0"]
            return not flags & TENTATIVE and default and hop == "42" and mtu == "1400"
        wait_show(configured, f"the advertisement gave eth0 {board_global}, a default route through {host_ll}, "
                              "hop limit 42 and MTU 1400")
        r = net.run("ping", "-6", "-c", "1", "-W", "5", board_global, check=False)
        check(r.returncode == 0, f"the host's ping to {board_global} is answered: {r.stdout}")

        # 3. UDP both ways; the board resolves the host's global address.
        peer = net.python(UDP_PEER, HOST_GLOBAL, str(HOST_PORT))
        check(hostnet.wait_line(peer.stdout, "^ready") is not None, "the host's UDP socket is bound")
        board.tell(f"udp {packed(HOST_GLOBAL).hex()} {HOST_PORT}")
        got = hostnet.wait_line(peer.stdout, r"^got (.*) (\S+) (\d+)$")
        check(got is not None and got.groups() == ("board to host", board_global, str(BOARD_PORT)),
              f"the host received the board's datagram from {board_global} port {BOARD_PORT}: {got and got.groups()}")
        line = board.wait("board_ipv6_wire: udp done")
        check(board.wait(f'board_ipv6_wire: udp got "host to board" from {packed(HOST_GLOBAL).hex()} port {HOST_PORT}')
              is not None and line is not None, "the board received the host's answer")
        check(hostnet.wait_capture(pcap, is_ns(board_mac, packed(HOST_GLOBAL))) is not None,
              f"the board solicited {HOST_GLOBAL} before sending to it")

        def board_udp(f):
            return (f[6:12] == board_mac and f[12:14] == b"\x86\xdd" and f[14 + 6] == 17
                    and f[14 + 40 + 2:14 + 40 + 4] == HOST_PORT.to_bytes(2, "big"))
        dgram = hostnet.wait_capture(pcap, board_udp)
        check(dgram is not None and dgram[1][14 + 7] == 42, f"the board's datagram left with hop limit 42: {dgram}")

        # 4. Duplicate address detection failing on the host's answer.
        dad = net.python(DAD_PEER, tap, DUP, host_ll)
        check(hostnet.wait_line(dad.stdout, "^ready") is not None, "the host's answering peer is listening")
        board.tell(f"add {packed(DUP).hex()}")
        check(board.wait(f"IPv6: eth0: IPv6 duplicate address {DUP} detected!"), "the console reports the duplicate")
        dup_hex = packed(DUP).hex()
        wait_show(lambda a, *_: a.get(dup_hex, (0, ""))[0] & DADFAILED, f"{DUP} is flagged dadfailed")

        # 5. "forwarding" joins the all-routers group: an MLD report says so.
        board.tell("forward")
        check(board.wait("board_ipv6_wire: forward set"), "forwarding was set")
        check(hostnet.wait_capture(pcap, mld_report_for(board_mac, packed("ff02::2"))) is not None,
              "an MLDv2 report from the board names ff02::2")

        board.tell("quit")
        check(board.wait("test board_ipv6_wire: ok", timeout=60), "board_ipv6_wire passed")
        if failures:
            print("\n".join(board.lines[-80:]))
bootlib.finish()
