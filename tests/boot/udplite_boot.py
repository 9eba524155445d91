#!/usr/bin/env python3
"""UDP-Lite on the qvlyn board's eth0 (10.9.0.1) with a scapy peer on a tap
device (10.9.0.2) in a network namespace this test makes and removes.

The user program udplite_sockets runs with udplite_peer=1. The peer sends
crafted UDP-Lite datagrams (checksums computed here, over the pseudo-header
with the full length and the covered bytes):
- to port 5001 (no coverage option): checksum field 0 and coverage 4 must
  be dropped; coverage 0 with a good sum, and coverage 8 with a good sum
  over the header but payload bytes the sum does not cover, must arrive; a
  good coverage-0 sum with one bit flipped must be dropped;
- to port 5000 (UDPLITE_RECV_CSCOV 20): coverage 20 and coverage 0 must
  arrive, coverage 12 must not.
Each payload is a tag the board prints as "udplite_sockets: got PORT TAG".
Then the board sends 100 and 10 bytes with UDPLITE_SEND_CSCOV 20: in
the emulator's capture their length fields must be 20 and 18 and their sums must
hold over 20 and 18 bytes.

Without root (or without ip, ping or scapy) the test skips with a line
saying why.

usage: udplite_boot.py EMULATOR TEST_ELF"""
import os
import shutil
import subprocess
import sys
import tempfile

import bootlib
import hostnet
from bootlib import check, failures

emu, elf = sys.argv[1:3]
bootlib.require_root()
bootlib.require_tool("ip", "ping")
PY = hostnet.PY
hostnet.require_scapy()

BOARD, HOST = "10.9.0.1", "10.9.0.2"

# Shared by the sender and the capture reader.
SUMS = f"""
import socket, struct
def fold(s):
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s
def words(b):
    if len(b) & 1:
        b += b"\\0"
    return sum(struct.unpack("!%dH" % (len(b) // 2), b))
def lite_sum(src, dst, dgram, cov):
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 136, len(dgram))
    return fold(words(pseudo) + words(dgram[: cov or len(dgram)]))
"""

# The sender: each line names a port, a coverage field, a checksum choice
# ("good", "zero" or "flip": good, then one covered payload bit flipped) and
# the tag; "end" lines close a port's run.
PEER = SUMS + f"""
import sys
from scapy.all import IP, Raw, send
def datagram(port, cov, how, tag, pad):
    payload = tag.encode().ljust(pad, b".")
    hdr = struct.pack("!HHHH", 7000, port, cov, 0)
    s = 0 if how == "zero" else (~lite_sum("{HOST}", "{BOARD}", hdr + payload, cov)) & 0xFFFF or 0xFFFF
    hdr = struct.pack("!HHHH", 7000, port, cov, s)
    if how == "flip":
        payload = bytes([payload[0] ^ 1]) + payload[1:]
    return hdr + payload
print("ready", flush=True)
sys.stdin.readline()
cases = [
    (5001, 0, "zero", "zero"), (5001, 4, "good", "cov4"), (5001, 0, "good", "full"),
    (5001, 8, "good", "head"), (5001, 0, "flip", "flip"), (5001, 0, "good", "end"),
    (5000, 20, "good", "cov20"), (5000, 0, "good", "cov0"), (5000, 12, "good", "cov12"), (5000, 0, "good", "end"),
]
for port, cov, how, tag in cases:
    pad = 3 if tag == "end" else 40
    send(IP(src="{HOST}", dst="{BOARD}", proto=136) / Raw(datagram(port, cov, how, tag, pad)), verbose=0)
    time.sleep(0.2)
print("sent", flush=True)
"""
PEER = "import time\n" + PEER

# Reads the capture: the length field, datagram length and whether the sum
# holds over the coverage, for each UDP-Lite datagram from the board.
READER = SUMS + f"""
import sys
from scapy.all import rdpcap, IP
for p in rdpcap(sys.argv[1]):
    if IP not in p or p[IP].proto != 136 or p[IP].src != "{BOARD}":
        continue
    ip = p[IP]
    dgram = bytes(ip.payload)[: ip.len - ip.ihl * 4]
    field = struct.unpack("!H", dgram[4:6])[0]
    print(field, len(dgram), lite_sum(ip.src, ip.dst, dgram, field) == 0xFFFF)
"""

tmp = tempfile.mkdtemp()
pcap = os.path.join(tmp, "eth1.pcap")
try:
    with hostnet.Netns("lite") as net:
        tap = net.tap(addr=f"{HOST}/24")
        clock = hostnet.BoardClock(net, pcap, BOARD)
        peer = net.python(PEER)
        check(hostnet.wait_line(peer.stdout, r"^ready$") is not None, "the scapy peer started")
        cmd = net.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "40000000000",
                      "--append", "board=qvlyn-g udplite_peer=1 udplite_sockets", "--nic", f"eth1=tap:{tap}",
                      "--pcap", f"eth1={pcap}")
        proc = net.popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        run = hostnet.RunnerConsole(proc, 300)
        console, sent = run.console, ""
        try:
            for line in run:
                if line.endswith("udplite_sockets: peer ready"):
                    check(clock.reachable(), "the board answers a ping")
                    peer.stdin.write("go\n")
                    peer.stdin.flush()
                    sent, _ = peer.communicate(timeout=hostnet.PATIENCE)
        finally:
            proc.kill()
            proc.wait(timeout=60)
        closing = run.closing
    check(sent.strip() == "sent", f"the scapy peer sent its datagrams: {sent!r}")
    check(closing == (1, 0), f"the runner's count: {closing}")
    check("test udplite_sockets: ok" in console, "udplite_sockets passed")
    check("udplite_sockets: peer done" in console, "udplite_sockets reached the end of the peer steps")
    got = [(l.split()[2], l.split()[3].rstrip(".")) for l in console if l.startswith("udplite_sockets: got ")]
    check(got == [("5001", "full"), ("5001", "head"), ("5001", "end"), ("5000", "cov20"), ("5000", "cov0"),
                  ("5000", "end")], f"the board read exactly the datagrams it must take: {got}")
    out = subprocess.run([PY, "-c", READER, pcap], capture_output=True, text=True).stdout.split("\n")
    sends = [l.split() for l in out if l.strip()]
    check(sends == [["20", "108", "True"], ["18", "18", "True"]],
          f"the board's datagrams carry lengths 20 and 18 and sums over them: {sends}")
    if failures:
        print("\n".join(console[-60:]))
finally:
    shutil.rmtree(tmp, ignore_errors=True)

bootlib.finish()
