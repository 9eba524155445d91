#!/usr/bin/env python3
"""Packet sockets on the qvlyn board's eth0 with a host peer (GE1's cable is
the emulator's port eth1, attached to a tap device in a network namespace
this test makes and removes).

The user program packet_sockets runs with pkt_peer=1: at "peer rx" scapy
sends a broadcast and a multicast frame that the SOCK_RAW socket must read
byte for byte with the packet type scapy chose (a SOCK_DGRAM socket reads
them from the network header on); the board's sends (a SOCK_RAW frame, a
SOCK_DGRAM frame whose Ethernet header the kernel builds, a 1518-byte frame
that leaves only with the 802.1Q EtherType, a fanout member's frame) must be
in the emulator's capture exactly; at "peer tcp" scapy sends both directions of
eight TCP flows, which fanout mode 0 must keep each on one member.

Without root (or without ip, tcpdump (its reader) or scapy) the test skips with a line
saying why.

usage: packet_boot.py EMULATOR TEST_ELF"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import bootlib
import hostnet
from bootlib import check, failures

emu, elf = sys.argv[1:3]
bootlib.require_root()
bootlib.require_tool("ip", "tcpdump")
PY = hostnet.PY
hostnet.require_scapy()

PEER = """
import sys, time
from scapy.all import Ether, IP, TCP, Raw, sendp
def frame(dst, kind):
    return Ether(dst=dst, src="02:00:00:00:00:09", type=0x88b5) / Raw(bytes([kind]) + bytes((i * 3 + kind) % 256 for i in range(15, 90)))
TAP = sys.argv[1]
print("ready", flush=True)
for cmd in sys.stdin:
    cmd = cmd.strip()
    if cmd == "rx":
        sendp(frame("ff:ff:ff:ff:ff:ff", 1), iface=TAP, verbose=0)
        time.sleep(0.2)
        sendp(frame("01:00:5e:00:00:fb", 2), iface=TAP, verbose=0)
    elif cmd == "tcp":
        frames = []
        for k in range(8):
            a = Ether(dst="ff:ff:ff:ff:ff:ff", src="02:00:00:00:00:0a") / IP(src="10.9.0.2", dst="10.9.0.1") / TCP(sport=40000 + k, dport=80, flags="S")
            b = Ether(dst="ff:ff:ff:ff:ff:ff", src="02:00:00:00:00:0b") / IP(src="10.9.0.1", dst="10.9.0.2") / TCP(sport=80, dport=40000 + k, flags="SA")
            frames += [a, b]
        sendp(frames, iface=TAP, verbose=0, inter=0.02)
    else:
        break
"""


def capture_frames(pcap):
    """The frames of a capture as bytes, from tcpdump's own reader."""
    out = subprocess.run(["tcpdump", "-r", pcap, "-n", "-xx"], capture_output=True, text=True).stdout
    frames, cur = [], None
    for line in out.splitlines():
        m = re.match(r"\s+0x[0-9a-f]+:\s+((?:[0-9a-f]{2,4}\s?)+)", line)
        if m:
            cur += bytes.fromhex(m.group(1).replace(" ", ""))
        else:
            if cur is not None:
                frames.append(cur)
            cur = b""
    if cur:
        frames.append(cur)
    return frames


def expected_raw(n, tag, tagged=False):
    f = bytearray(n)
    f[0:6] = b"\xff" * 6
    f[6:12] = bytes(0x02 + i for i in range(6, 12))
    f[12:14] = b"\x81\x00" if tagged else b"\x88\xb5"
    for i in range(14, n):
        f[i] = (i * 7 + tag) % 256
    f[14] = tag
    return bytes(f)


tmp = tempfile.mkdtemp()
pcap = os.path.join(tmp, "eth1.pcap")
try:
    with hostnet.Netns("pkt") as net:
        tap = net.tap()
        peer = net.python(PEER, tap)
        check(hostnet.wait_line(peer.stdout, r"^ready$") is not None, "the scapy peer started")

        def tell(cmd):
            peer.stdin.write(cmd + "\n")
            peer.stdin.flush()

        cmd = net.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "20000000000",
                      "--append", "board=qvlyn-g pkt_peer=1 packet_sockets", "--nic", f"eth1=tap:{tap}",
                      "--pcap", f"eth1={pcap}")
        proc = net.popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        run = hostnet.RunnerConsole(proc, 240)
        console = run.console
        try:
            for line in run:
                if line.endswith("packet_sockets: peer rx"):
                    tell("rx")
                elif line.endswith("packet_sockets: peer tcp"):
                    tell("tcp")
        finally:
            proc.kill()
            proc.wait(timeout=60)
        closing = run.closing
    check(closing == (1, 0), f"the runner's count: {closing}")
    check("test packet_sockets: ok" in console, "packet_sockets passed")
    check("packet_sockets: peer done" in console, "packet_sockets reached the end of the peer steps")
    frames = capture_frames(pcap)
    check(expected_raw(100, 0x21) in frames, "the SOCK_RAW frame is in the capture byte for byte")
    check(any(f[12:14] == b"\x81\x00" and len(f) == 1518 and f[14] == 0x22 for f in frames),
          "the 1518-byte frame with the 802.1Q EtherType left")
    check(not any(len(f) == 1518 and f[12:14] == b"\x88\xb5" for f in frames), "no untagged 1518-byte frame left")
    built = [f for f in frames if f[0:6] == bytes.fromhex("020000000009") and f[12:14] == b"\x88\xb5"]
    check(len(built) == 1 and len(built[0]) == 64 and built[0][14:64] == bytes(0x40 + i for i in range(50))
          and built[0][6:12] != b"\0" * 6, f"the SOCK_DGRAM frame with its header built: {[f.hex() for f in built]}")
    check(any(len(f) == 60 and f[12:15] == b"\x88\xb5\x33" for f in frames), "the fanout member's frame left")
    if failures:
        print("\n".join(console[-60:]))
        for f in frames:
            print("frame", len(f), f[:20].hex())
finally:
    shutil.rmtree(tmp, ignore_errors=True)

bootlib.finish()
