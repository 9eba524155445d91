#!/usr/bin/env python3
"""Generic XDP on the qvlyn-g board's eth0 facing a host peer over a tap in
a namespace the test makes and removes.

The board program board_xdp_peer gives eth0 10.73.0.1/24 and, on the
console's word, attaches programs answering a fixed verdict through route
netlink's XDP attribute. The host (10.73.0.2/24, with the board's address
pinned in its neighbour table so that dropped or returned ARP does not stop
it) pings the board with a payload size of its own in each phase, and the
emulator's capture of the port shows what became of each echo request:

- drop (1): no reply;
- send back (3): every request leaves the board again unchanged, no reply;
- pass (2): replies;
- verdict 7: no reply, and the board warns once about the illegal verdict
  (provoked on purpose);
- with the program detached, replies again;
- a program redirecting to eth1 sends a frame of 1518 bytes (the MTU, the
  Ethernet header and one VLAN tag) out of eth1, as the capture of that
  port shows, and drops one of 1519 bytes.

Without root (or without ip, ping and tcpdump) the test skips with a line
saying why.

usage: xdp_peer_boot.py EMULATOR TEST_ELF"""
import os
import subprocess
import sys

import bootlib
import hostnet
from bootlib import check, failures

emu, elf = sys.argv[1:3]
bootlib.require_root("the namespace and the tap device")
bootlib.require_tool("ip", "ping", "tcpdump")

BOARD, HOST = "10.73.0.1", "10.73.0.2"


def echo_requests(pcap, size):
    """The ICMP echo requests to the board with size payload bytes."""
    dst = bytes(map(int, BOARD.split(".")))
    return [f for _, f in hostnet.pcap_frames(pcap)
            if len(f) >= 34 and f[12:14] == b"\x08\x00" and f[23] == 1 and f[30:34] == dst and f[34] == 8
            and int.from_bytes(f[16:18], "big") == 28 + size]


def replies(pcap, size):
    src = bytes(map(int, BOARD.split(".")))
    return [f for _, f in hostnet.pcap_frames(pcap)
            if len(f) >= 34 and f[12:14] == b"\x08\x00" and f[23] == 1 and f[26:30] == src and f[34] == 0
            and int.from_bytes(f[16:18], "big") == 28 + size]


# Sends raw frames of the given lengths on an interface: broadcast, a local
# experimental EtherType, a marker naming the length, padding.
SEND = ("import socket, sys; s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW); s.bind((sys.argv[1], 0))\n"
        "for n in map(int, sys.argv[2:]):\n"
        "    s.send((b'\\xff' * 6 + bytes.fromhex('0200000000fe88b5') + b'zv-len%d.' % n).ljust(n, b'\\0'))")


def marked(pcap, n):
    return [f for _, f in hostnet.pcap_frames(pcap) if b"zv-len%d." % n in f]


with hostnet.Netns("xdp") as net:
    tmp = bootlib.scratch()
    tap = net.tap(addr=HOST + "/24", mtu=1600)
    tap2 = net.tap("u")
    pcap, pcap2 = os.path.join(tmp, "eth1.pcap"), os.path.join(tmp, "eth0.pcap")
    # eth0 is GE1, whose cable is the emulator's port eth1; eth1 is GE0.
    with bootlib.BoardConsole(net.popen(
            [emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "0", "--max-insns", "200000000000",
             "--append", "board=qvlyn-g board_xdp_peer", "--nic", f"eth1=tap:{tap}", "--pcap", f"eth1={pcap}",
             "--nic", f"eth0=tap:{tap2}", "--pcap", f"eth0={pcap2}"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)) as board:
        check(board.wait("board_xdp_peer: ready"), "the board program set eth0 up")
        check(hostnet.BoardClock(net, None, BOARD).reachable(), "the board answers a ping before any program")
        neigh = net.run("ip", "neigh", "show", BOARD, "dev", tap).stdout.split()
        mac = neigh[neigh.index("lladdr") + 1] if "lladdr" in neigh else None
        check(mac is not None, f"the host learnt the board's address: {neigh}")
        if mac:
            net.run("ip", "neigh", "replace", BOARD, "lladdr", mac, "dev", tap, "nud", "permanent")

        def phase(word, size, answered):
            board.tell(word)
            check(board.wait("board_xdp_peer: " + ("detached" if word == "detach" else "attached " + word[-1])),
                  f"the board did {word!r}")
            r = net.run("ping", "-c", "3", "-i", "0.3", "-W", "3", "-s", str(size), BOARD, check=False)
            got = " 0% packet loss" in r.stdout
            lost = " 100% packet loss" in r.stdout
            check(got if answered else lost, f"{word}: pings of {size} bytes {'answered' if answered else 'lost'}: "
                                              f"{r.stdout.splitlines()[-2:]}")

        phase("attach 1", 101, False)
        phase("attach 3", 202, False)
        phase("attach 2", 303, True)
        phase("attach 7", 404, False)
        phase("detach", 505, True)
        board.tell("redirect")
        check(board.wait("board_xdp_peer: redirecting"), "the board attached the redirecting program")
        # One frame at a time, each until it shows: a frame redirected while
        # eth1's queue waits for a completion (of the board's own traffic
        # there too) is dropped, as it should be.
        def crosses(n):
            for _ in range(5):
                net.run(hostnet.PY, "-c", SEND, tap, str(n))
                if hostnet.wait_capture(pcap2, lambda f: b"zv-len%d." % n in f, timeout=10):
                    return True
            return False

        check(crosses(1518), "a 1518-byte frame left eth1")
        net.run(hostnet.PY, "-c", SEND, tap, "1519")
        check(hostnet.wait_capture(pcap, lambda f: b"zv-len1519." in f) is not None, "the 1519-byte frame came in")
        check(crosses(100), "a short frame after it crossed to eth1")
        check(not marked(pcap2, 1519), "the 1519-byte frame did not leave eth1")
        board.tell("detach")
        board.tell("quit")
        check(board.wait("test board_xdp_peer: ok", timeout=60), "board_xdp_peer passed")
        console = board.lines

    dropped, sent_back = echo_requests(pcap, 101), echo_requests(pcap, 202)
    check(len(dropped) == 3 and not replies(pcap, 101), f"three requests dropped unanswered: {len(dropped)}")
    # Each request to the sending-back program appears twice, the second time
    # as the board's copy of the first.
    check(len(sent_back) == 6 and all(sent_back[i] == sent_back[i + 1] for i in range(0, 6, 2))
          and not replies(pcap, 202), f"three requests sent back unchanged: {len(sent_back)} frames")
    check(len(replies(pcap, 303)) == 3 and len(replies(pcap, 505)) == 3, "the passing and detached phases replied")
    check(not replies(pcap, 404), "verdict 7 answered nothing")
    warned = [l for l in console if "Illegal XDP return value 7, expect packet loss!" in l]
    check(len(warned) == 1, f"one warning about the illegal verdict: {warned}")
    if failures:
        print("\n".join(console[-60:]))

bootlib.finish()
