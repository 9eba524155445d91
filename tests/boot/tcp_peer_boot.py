#!/usr/bin/env python3
"""TCP streams between the board and host peers over a tap device.

As root: a namespace this test makes and removes holds a tap device that is
the qvlyn-g board's eth0 cable (host 10.78.0.2/24); the board program
board_tcp_peer gives eth0 10.78.0.1 and serves three ports in order:
- 5001: socat sends 1 MiB of random bytes and reads what the board sends
  back; both directions must keep the sha256 of the data;
- 5002: a host socket sends "ab", one urgent byte "!" and "cd"; the board
  must see POLLPRI, read "!" with MSG_OOB and "abcd" inline;
- 5003: scapy on 10.78.0.3 (an address no host stack owns) opens a
  connection and sends five segments out of order; the board's ACKs must
  carry SACK blocks for what arrived beyond the hole, and the reader must get
  the whole stream.
Each wait for the board is for an answer or a console line, with a generous
bound. Without root or a tool the test is skipped with a line saying why.

usage: tcp_peer_boot.py EMULATOR TEST_ELF"""
import hashlib
import os
import subprocess
import sys
import tempfile

import bootlib
import hostnet
from bootlib import check

emu, elf = sys.argv[1:3]
PY = hostnet.PY
bootlib.require_root()
bootlib.require_tool("ip", "ping", "socat")
hostnet.require_scapy()

BOARD, HOST, SCAPY = "10.78.0.1", "10.78.0.2", "10.78.0.3"

URGENT = f"""
import socket, time
s = socket.create_connection(("{BOARD}", 5002), timeout=60)
s.send(b"ab")
time.sleep(0.5)
s.send(b"!", socket.MSG_OOB)
time.sleep(0.5)
s.send(b"cd")
time.sleep(1)
s.close()
"""

# Five 100-byte segments sent 2, 3, 5, 4, 1; after each one the board's
# ACK is recorded (its ack number and SACK blocks). Started before the board
# boots, it plays on "go".
OOO = f"""
import sys
from scapy.all import ARP, Ether, IP, TCP, conf, get_if_hwaddr, sendp
from hostnet import arp_ask, arp_responder, sniffer, wait_until
conf.verb = 0
IFACE, ME, K = sys.argv[1], "{SCAPY}", "{BOARD}"
mine = get_if_hwaddr(IFACE)
arp = arp_responder(IFACE, ME, mine)
segs = sniffer(IFACE, lambda p: p.haslayer(TCP) and p[IP].src == K and p[TCP].dport == 41000)
seen = segs.got
print("ready", flush=True)
sys.stdin.readline()
from scapy.all import srp1
ans = arp_ask(IFACE, K, ME, mine)
if ans is None:
    print("noarp", flush=True)
    sys.exit(0)
board_mac = ans[ARP].hwsrc
ISN = 70000
syn = Ether(dst=board_mac, src=mine) / IP(src=ME, dst=K) / TCP(sport=41000, dport=5003, flags="S", seq=ISN,
      options=[("MSS", 1000), ("SAckOK", b""), ("NOP", None), ("WScale", 0)])
sendp(syn, iface=IFACE)
got = wait_until(lambda: [p for p in seen if p[TCP].flags & 0x12 == 0x12])
synack = got[0] if got else None
if synack is None:
    print("nosynack", flush=True)
    sys.exit(0)
dst = board_mac
base = synack[TCP].seq + 1
def seg(i, flags="A"):
    data = bytes((ISN + 1 + i * 100 + j) * 7 % 251 for j in range(100))
    return Ether(dst=dst, src=mine) / IP(src=ME, dst=K) / TCP(sport=41000, dport=5003, flags=flags,
           seq=ISN + 1 + i * 100, ack=base, window=8192) / data
sendp(Ether(dst=dst, src=mine) / IP(src=ME, dst=K) / TCP(sport=41000, dport=5003, flags="A", seq=ISN + 1, ack=base,
      window=8192), iface=IFACE)
for i in (1, 2, 4, 3, 0):
    n = len(seen)
    sendp(seg(i, "PA"), iface=IFACE)
    acks = wait_until(lambda: [p for p in seen[n:] if p[TCP].flags & 0x10])
    if not acks:
        print("ack", i, "none", flush=True)
        continue
    p = acks[-1]
    blocks = []
    for o in p[TCP].options:
        if o[0] == "SAck":
            blocks = list(o[1])
    print("ack", i, p[TCP].ack - ISN, " ".join(str(b - ISN) for b in blocks), flush=True)
sendp(Ether(dst=dst, src=mine) / IP(src=ME, dst=K) / TCP(sport=41000, dport=5003, flags="FA", seq=ISN + 501, ack=base,
      window=8192), iface=IFACE)
# Acknowledge the board's FIN so that its side ends too.
fins = wait_until(lambda: [p for p in seen if p[TCP].flags & 0x01])
if fins:
    f = fins[-1]
    sendp(Ether(dst=dst, src=mine) / IP(src=ME, dst=K) / TCP(sport=41000, dport=5003, flags="A", seq=ISN + 502,
          ack=f[TCP].seq + 1, window=8192), iface=IFACE)
segs.stop()
arp.stop()
print("done", flush=True)
"""


def stream_sum(data):
    s = 0
    for b in data:
        s = (s * 31 + b) & 0xFFFFFFFF
    return s


tmp = bootlib.scratch()
blob = os.urandom(1 << 20)
src = os.path.join(tmp, "src.bin")
back = os.path.join(tmp, "back.bin")
with open(src, "wb") as f:
    f.write(blob)
console = []
ooo_out = ""
with hostnet.Netns("tcpp") as net:
    tap = net.tap(addr=f"{HOST}/24")
    ooo = net.python(OOO, tap, stderr=subprocess.STDOUT)
    check(hostnet.wait_line(ooo.stdout, r"^ready$") is not None, "the scapy peer started")
    cmd = net.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "400000000000",
                  "--append", "board=qvlyn-g board_tcp_peer", "--nic", f"eth1=tap:{tap}")
    with tempfile.TemporaryFile() as err, \
            bootlib.BoardConsole(net.popen(cmd, stdout=subprocess.PIPE, stderr=err)) as board:
        console = board.lines
        if board.wait("board_tcp_peer: ready", 240):
            check(hostnet.BoardClock(net, None, BOARD).reachable(), "the board answers a ping")
            with open(src, "rb") as fin, open(back, "wb") as fout:
                r = subprocess.run(net.cmd("socat", "-t", "60", "-T", "120", "-", f"TCP:{BOARD}:5001"), stdin=fin,
                                   stdout=fout, stderr=subprocess.PIPE, timeout=600)
            check(r.returncode == 0, f"socat exchanged with the board: {r.stderr.decode()[-200:]}")
            check(board.wait("board_tcp_peer: echoed", 60) is not None, "the board echoed the stream")
            net.run(PY, "-c", URGENT, check=False, timeout=120)
            board.wait("board_tcp_peer: urgent", 60)
            ooo.stdin.write("go\n")
            ooo.stdin.flush()
            ooo_out, _ = ooo.communicate(timeout=400)
            board.wait("board_tcp_peer: done", 60)
        else:
            check(False, "the board program became ready")

got = open(back, "rb").read() if os.path.exists(back) else b""
want = hashlib.sha256(blob).hexdigest()
echo = next((l for l in console if "board_tcp_peer: echoed" in l), "")
check(f"echoed {1 << 20} of {1 << 20}" in echo, f"the board read and sent 1 MiB: {echo}")
check(hashlib.sha256(got).hexdigest() == want, f"the stream came back with its sha256 ({len(got)} bytes)")

urg = next((l for l in console if "board_tcp_peer: urgent" in l), "")
check("urgent pri 1 '!' inline 'abcd'" in urg, f"the urgent byte read out of band: {urg}")

acks = {}
for l in ooo_out.splitlines():
    parts = l.split()
    if parts and parts[0] == "ack":
        acks[int(parts[1])] = parts[2:]
check("noarp" not in ooo_out and "nosynack" not in ooo_out, "the board answered the scapy peer's ARP and SYN")
# ISN-relative: data start at 1; segment i covers [1 + 100 i, 101 + 100 i).
check(acks.get(1) == ["1", "101", "201"], f"segment 2 alone: ack 1 with block 101-201: {acks.get(1)}")
check(acks.get(2) == ["1", "101", "301"], f"segment 3 extends the block: {acks.get(2)}")
check(acks.get(4) == ["1", "401", "501", "101", "301"], f"segment 5 opens a newer block first: {acks.get(4)}")
check(acks.get(3) == ["1", "101", "501"], f"segment 4 joins both blocks: {acks.get(3)}")
check(acks.get(0) == ["501"], f"segment 1 fills the hole and the blocks go: {acks.get(0)}")
data = bytes((70000 + 1 + j) * 7 % 251 for j in range(500))
stream = next((l for l in console if "board_tcp_peer: stream" in l), "")
check(f"stream 500 sum {stream_sum(data):08x}" in stream, f"the reader got the whole stream: {stream}")
check(any("board_tcp_peer: done" in l for l in console), "the board program ended")
check(not any("FAILED" in l or "Oops" in l or "panic" in l for l in console), "no failure on the console")
if bootlib.failures:
    print("\n".join(console[-40:]))
    print(ooo_out)
bootlib.finish()
