#!/usr/bin/env python3
"""Neighbour discovery on the qvlyn-g board's eth0 seen from its cable, a tap
in a network namespace this test makes and removes.

The board program board_ipv6_nd brings eth0 up; duplicate address
detection then probes for the link-local address. In the emulator's capture
of the port the probe is an Ethernet frame to 33:33:ff and the address's
last three bytes, an IPv6 packet from :: to the solicited-node group with
hop limit 255, a neighbour solicitation for the address whose ICMPv6 sum
holds, carrying a nonce option and no source link-layer option (RFC 4861
7.2.2: none from the unspecified address).

Without root or ip the test skips with a line saying why.

usage: ipv6_nd_boot.py EMULATOR TEST_ELF"""
import os
import struct
import subprocess
import sys

import bootlib
import hostnet
from bootlib import check

emu, elf = sys.argv[1:3]
bootlib.require_root("the namespace and its tap device")
bootlib.require_tool("ip")


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return s


def is_dad_probe(f):
    return (len(f) >= 14 + 40 + 24 and f[12:14] == b"\x86\xdd" and f[14 + 6] == 58
            and f[14 + 8:14 + 24] == bytes(16) and f[14 + 40] == 135)


def options(msg):
    """(type, bytes) of each option after the 24-byte solicitation."""
    out, p = [], 24
    while p + 2 <= len(msg) and msg[p + 1]:
        out.append((msg[p], msg[p:p + 8 * msg[p + 1]]))
        p += 8 * msg[p + 1]
    return out


tmp = bootlib.scratch()
pcap = os.path.join(tmp, "eth1.pcap")
with hostnet.Netns("nd") as net:
    tap = net.tap()
    # eth0 is GE1, whose cable is the emulator's port eth1.
    cmd = net.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "0", "--max-insns", "200000000000",
                  "--append", "board=qvlyn-g board_ipv6_nd", "--nic", f"eth1=tap:{tap}", "--pcap", f"eth1={pcap}")
    with bootlib.BoardConsole(subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                               stderr=subprocess.DEVNULL)) as board:
        check(board.wait("board_ipv6_nd: ready"), "the board program brought eth0 up")
        hit = hostnet.wait_capture(pcap, is_dad_probe)
        board.tell("quit")
        check(board.wait("test board_ipv6_nd: ok", timeout=60), "board_ipv6_nd passed")

check(hit is not None, "the board sent a DAD probe for its link-local address")
if hit:
    f = hit[1]
    ip6 = f[14:]
    plen = struct.unpack("!H", ip6[4:6])[0]
    msg = ip6[40:40 + plen]
    target, dst = msg[8:24], ip6[24:40]
    check(target[:8] == bytes([0xfe, 0x80]) + bytes(6), f"the probe is for a link-local address: {target.hex()}")
    check(dst == bytes.fromhex("ff0200000000000000000001ff") + target[13:16], f"to the solicited-node group: {dst.hex()}")
    check(f[:6] == b"\x33\x33\xff" + target[13:16], f"to the group's Ethernet address: {f[:6].hex()}")
    check(ip6[7] == 255, f"hop limit 255: {ip6[7]}")
    pseudo = ip6[8:40] + struct.pack("!IxxxB", plen, 58)
    check(csum(pseudo + msg) == 0xffff, "the ICMPv6 sum holds")
    opts = options(msg)
    check(all(t != 1 for t, _ in opts), f"no source link-layer option: {opts}")
    nonces = [o for t, o in opts if t == 14]
    check(len(nonces) == 1 and len(nonces[0]) == 8 and nonces[0][2:] != bytes(6), f"one nonzero nonce: {opts}")
bootlib.finish()
