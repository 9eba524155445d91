"""Shared by the IPv6 boot tests whose peers sit on the board's cables: the
board's EUI-64 addresses, a router advertisement sent from a host namespace,
and the console commands of the board program board_ipv6_wire.

The router advertisement is a scapy peer run with hostnet's interpreter
(hostnet.require_scapy first)."""
import ipaddress
import socket
import time

import hostnet

TENTATIVE, DADFAILED = 0x40, 0x08


def ra_frame(mac, src, lifetime, options):
    """An all-nodes router advertisement frame from mac and the link-local
    src (16 bytes), with a source link-layer option and then the option
    bytes given, built by hand: scapy takes a tenth of a second for each."""
    import struct
    all_nodes = packed("ff02::1")
    msg = struct.pack("!BBHBBHII", 134, 0, 0, 64, 0, lifetime, 0, 0) + bytes([1, 1]) + bytes(mac) + options
    pseudo = src + all_nodes + struct.pack("!IxxxB", len(msg), 58) + msg
    s = sum(struct.unpack(f"!{len(pseudo) // 2}H", pseudo))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    msg = msg[:2] + struct.pack("!H", ~s & 0xffff) + msg[4:]
    ip6 = struct.pack("!IHBB", 0x60000000, len(msg), 58, 255) + src + all_nodes
    return bytes.fromhex("333300000001") + bytes(mac) + b"\x86\xdd" + ip6 + msg


def packed(addr):
    return socket.inet_pton(socket.AF_INET6, addr)


def text(hexaddr):
    return str(ipaddress.IPv6Address(bytes.fromhex(hexaddr)))


def eui64(prefix, mac):
    """The address of the MAC's EUI-64 interface identifier in the /64 prefix."""
    m = bytes.fromhex(mac.replace(":", ""))
    return packed(prefix)[:8] + bytes([m[0] ^ 2, m[1], m[2], 0xff, 0xfe, m[3], m[4], m[5]])


# One advertisement to all nodes: IFACE SRC LIFETIME HOP_LIMIT MTU [PREFIX];
# an MTU of 0 sends no MTU option, the prefix (if given) is on-link and
# autonomous.
RA = r"""
import sys
from scapy.all import (Ether, IPv6, ICMPv6ND_RA, ICMPv6NDOptPrefixInfo, ICMPv6NDOptMTU, ICMPv6NDOptSrcLLAddr,
                       get_if_hwaddr, sendp)
iface, src = sys.argv[1:3]
lifetime, hop_limit, mtu = map(int, sys.argv[3:6])
mac = get_if_hwaddr(iface)
ra = (Ether(src=mac, dst="33:33:00:00:00:01") / IPv6(src=src, dst="ff02::1", hlim=255)
      / ICMPv6ND_RA(chlim=hop_limit, routerlifetime=lifetime) / ICMPv6NDOptSrcLLAddr(lladdr=mac))
if mtu:
    ra = ra / ICMPv6NDOptMTU(mtu=mtu)
if len(sys.argv) > 6:
    ra = ra / ICMPv6NDOptPrefixInfo(prefix=sys.argv[6], prefixlen=64, L=1, A=1, validlifetime=86400,
                                    preferredlifetime=14400)
sendp(ra, iface=iface, verbose=0)
"""


def advertise(net, iface, src, lifetime, prefix=None, hop_limit=0, mtu=0):
    """Sends one router advertisement from the namespace's iface."""
    net.run(hostnet.PY, "-c", RA, iface, src, str(lifetime), str(hop_limit), str(mtu), *([prefix] if prefix else []))


class WireBoard:
    """The console commands of board_ipv6_wire on a bootlib.BoardConsole."""

    def __init__(self, board):
        self.board, self.asked = board, 0

    def block(self, command):
        """The fields of the board program's lines for one command that ends
        its answer with "end N" (show, stats), without the program's tag."""
        self.asked += 1
        tag = f"end {self.asked}"
        self.board.tell(f"{command} {self.asked}")
        if self.board.wait(f"board_ipv6_wire: {tag}") is None:
            return []
        lines = self.board.lines
        end = max(i for i, l in enumerate(lines) if l.endswith(tag))
        start = max([i for i, l in enumerate(lines[:end]) if l.startswith("board_ipv6_wire: end ")] or [-1])
        return [l.split()[1:] for l in lines[start + 1:end] if l.startswith("board_ipv6_wire: ")]

    def show(self, command="show"):
        """The addresses {hex: (flags, dev)} and routes (their fields)."""
        fields = self.block(command)
        addrs = {f[1]: (int(f[5], 16), f[6]) for f in fields if f[0] == "if_inet6" and len(f) == 7}
        return addrs, [f[1:] for f in fields if f[0] == "route"]

    def find(self, words):
        """As show, only the address and route lines that hold one of the
        words (hex addresses)."""
        return self.show("find " + " ".join(words))

    def wait_show(self, pred, timeout=hostnet.PATIENCE):
        """Shows until pred(addrs, routes) holds or timeout seconds pass;
        the last (holds, addrs, routes)."""
        end = time.monotonic() + timeout
        while True:
            addrs, routes = self.show()
            ok = bool(pred(addrs, routes))
            if ok or time.monotonic() >= end:
                return ok, addrs, routes
            time.sleep(0.2)  # a show costs the board; not asked again at once

    def ask(self, command, answer, timeout=hostnet.PATIENCE):
        """Tells the board a command; the first line after it that holds
        the program's answer, or None."""
        since = len(self.board.lines)
        self.board.tell(command)
        return self.board.wait(f"board_ipv6_wire: {answer}", timeout, since=since)


def default_via(routes, gateway_hex, dev):
    """Whether the routes hold a default route through the gateway on dev."""
    return any(r[0] == "0" * 32 and r[1] == "00" and r[4] == gateway_hex and r[-1] == dev for r in routes)
