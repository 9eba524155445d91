#!/usr/bin/env python3
"""The board's TCP sender repairing losses, against host peers over a tap.

As root: a namespace this test makes and removes holds a tap device that is
the qvlyn-g board's eth0 cable (host 10.79.0.2/24); the board program
board_tcp_loss gives eth0 10.79.0.1 and
- sends 10 MiB to socat on port 6001 through 1% loss each way, then 10 MiB
  to port 6002 with net.ipv4.tcp_sack 0 in the host's namespace; both files
  must keep the pattern's sha256. The loss is a relay (the netem qdisc is not
  in every host kernel): the host's address is on a second tap the relay
  owns, and frames pass between it and the board's tap through a packet
  socket, each dropped with probability 1/100 from a fixed seed;
- with the relay gone, serves port 6003 to a scapy peer on 10.79.0.3 (an address
  no host stack owns) that drops the first copy of the third of eight
  segments: the resend must come after the peer's SACKs (within 100 ms of
  the SACK it answers, by the emulator's capture in virtual time), less than
  the minimum RTO after the original by the board's clock (its timestamps); then
  it drops the first copies of the last two of four further segments: the
  first resend must be the tail segment (a loss probe: a timeout would resend
  the earlier one) and again come before the minimum RTO.
Without root or a tool the test is skipped with a line saying why.

usage: tcp_loss_boot.py EMULATOR TEST_ELF"""
import hashlib
import os
import subprocess
import sys
import tempfile

import bootlib
import hostnet
from bootlib import check, failures

emu, elf = sys.argv[1:3]
PY = hostnet.PY
BULK = 10 << 20


bootlib.require_root("the namespace and tap devices")
bootlib.require_tool("ip", "socat", "sysctl")
hostnet.require_scapy()

BOARD, HOST, SCAPY = "10.79.0.1", "10.79.0.2", "10.79.0.3"
PORT = 42000


def pattern(n):
    return bytes(((i * 7 + (i >> 13)) & 0xFF) for i in range(n))


# The scapy peer: prints one line per board data segment as it arrives
# ("seg REL LEN TSVAL TSECR HOSTMS first|again"), one per ACK it sends with
# SACK blocks ("sack TSVAL HOSTMS"), then "got N ok|bad" for what it assembled.
# Started before the board boots, it plays on "go".
PEER = f"""
import sys, threading, time
from scapy.all import ARP, Ether, IP, TCP, conf, get_if_hwaddr, sendp, srp1
from hostnet import arp_ask, arp_responder, sniffer, wait_until
conf.verb = 0
IFACE, ME, K, PORT = sys.argv[1], "{SCAPY}", "{BOARD}", {PORT}
mine = get_if_hwaddr(IFACE)
print("ready", flush=True)
sys.stdin.readline()
arp = arp_responder(IFACE, ME, mine)
ans = arp_ask(IFACE, K, ME, mine)
if ans is None:
    print("noarp", flush=True)
    sys.exit(0)
mac = ans[ARP].hwsrc
out = conf.L2socket(iface=IFACE)
ISN = 90000
TOTAL = 12000
have = bytearray(TOTAL)
marks = bytearray(TOTAL)
drop_first = {{2000, 10000, 11000}}
dropped = set()
lock = threading.Lock()
state = {{"base": None, "tsecr": 0, "fin": None}}
def now_ms():
    return int(time.time() * 1000)
def ts():
    return now_ms() & 0xFFFFFFFF
def opts():
    return [("NOP", None), ("NOP", None), ("Timestamp", (ts(), state["tsecr"]))]
def send_ack():
    cum = 0
    while cum < TOTAL and marks[cum]:
        cum += 1
    blocks = []
    i = cum
    while i < TOTAL:
        if marks[i]:
            j = i
            while j < TOTAL and marks[j]:
                j += 1
            blocks.append((i, j))
            i = j
        else:
            i += 1
    blocks = blocks[-3:][::-1]
    o = opts()
    if blocks:
        print("sack", o[2][1][0], now_ms(), flush=True)
        base = state["base"]
        flat = []
        for a, b in blocks:
            flat += [(base + a) & 0xFFFFFFFF, (base + b) & 0xFFFFFFFF]
        o = o + [("NOP", None), ("NOP", None), ("SAck", tuple(flat))]
    ack = (state["base"] + cum) & 0xFFFFFFFF
    if state["fin"] is not None and cum == TOTAL:
        ack = (state["fin"] + 1) & 0xFFFFFFFF
    out.send(Ether(dst=mac, src=mine) / IP(src=ME, dst=K) / TCP(sport=PORT, dport=6003, flags="A", seq=ISN + 1,
             ack=ack, window=65535, options=o))
def on_seg(p):
    t = p[TCP]
    for name, val in t.options:
        if name == "Timestamp":
            tsval, tsecr = val
    with lock:
        if t.flags & 0x12 == 0x12:
            state["base"] = t.seq + 1
            state["tsecr"] = tsval
            return
        if state["base"] is None:
            return
        state["tsecr"] = tsval
        data = bytes(t.payload)
        rel = (t.seq - state["base"]) & 0xFFFFFFFF
        if t.flags & 0x01:
            state["fin"] = (t.seq + len(data)) & 0xFFFFFFFF
        if data:
            again = rel in dropped or any(marks[rel:rel + len(data)])
            print("seg", rel, len(data), tsval, tsecr, now_ms(), "again" if again else "first", flush=True)
            if rel in drop_first and rel not in dropped:
                dropped.add(rel)
                return
            for k in range(len(data)):
                if rel + k < TOTAL:
                    have[rel + k] = data[k]
                    marks[rel + k] = 1
        if data or t.flags & 0x01:
            send_ack()
sn = sniffer(IFACE, lambda p: p.haslayer(TCP) and p[IP].src == K and p[TCP].dport == PORT, prn=on_seg)
sendp(Ether(dst=mac, src=mine) / IP(src=ME, dst=K) / TCP(sport=PORT, dport=6003, flags="S", seq=ISN,
      options=[("MSS", 1012), ("SAckOK", b""), ("Timestamp", (ts(), 0)), ("NOP", None), ("WScale", 0)]), iface=IFACE)
if not wait_until(lambda: state["base"] is not None):
    print("nosynack", flush=True)
    sys.exit(0)
with lock:
    sendp(Ether(dst=mac, src=mine) / IP(src=ME, dst=K) / TCP(sport=PORT, dport=6003, flags="A", seq=ISN + 1,
          ack=state["base"], window=65535, options=opts()), iface=IFACE)
wait_until(lambda: all(marks))
with lock:
    sendp(Ether(dst=mac, src=mine) / IP(src=ME, dst=K) / TCP(sport=PORT, dport=6003, flags="FA", seq=ISN + 1,
          ack=(state["base"] + sum(1 for m in marks if m)) & 0xFFFFFFFF, window=65535, options=opts()), iface=IFACE)
wait_until(lambda: state["fin"] is not None)
sn.stop()
arp.stop()
print("got", sum(1 for m in marks if m), "ok" if bytes(have) == bytes(((i * 7 + (i >> 13)) & 0xFF) for i in range(TOTAL)) else "bad", flush=True)
"""

# Frames between the board's tap (a packet socket) and the host's tap (its
# device file), each dropped with probability 1/100.
RELAY = """
import fcntl, os, random, select, socket, struct, sys
rng = random.Random(8)
ETH_P_ALL = 3
board = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
board.bind((sys.argv[1], 0))
host = os.open("/dev/net/tun", os.O_RDWR)
fcntl.ioctl(host, 0x400454CA, struct.pack("16sH", sys.argv[2].encode(), 0x0002 | 0x1000))
print("relay ready", flush=True)
while True:
    r, _, _ = select.select([board, host], [], [])
    if board in r:
        frame, addr = board.recvfrom(65536)
        if addr[2] != socket.PACKET_OUTGOING and rng.random() >= 0.01:
            os.write(host, frame)
    if host in r:
        frame = os.read(host, 65536)
        if rng.random() >= 0.01:
            board.send(frame)
"""

tmp = bootlib.scratch()
out1, out2 = os.path.join(tmp, "sack.bin"), os.path.join(tmp, "nosack.bin")
pcap = os.path.join(tmp, "eth1.pcap")
console = []
peer_out = ""
with hostnet.Netns("tcpl") as net:
    tap = net.tap()
    htap = net.tap("h", addr=f"{HOST}/24", up=False)
    relay = net.python(RELAY, tap, htap)
    check(hostnet.wait_line(relay.stdout, r"^relay ready$") is not None, "the loss relay started")
    net.run("ip", "link", "set", htap, "up")
    net.run("sysctl", "-q", "-w", "net.ipv4.tcp_sack=1")
    peer = net.python(PEER, tap, stderr=subprocess.STDOUT)
    check(hostnet.wait_line(peer.stdout, r"^ready$") is not None, "the scapy peer started")
    cmd = net.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "2000000000000",
                  "--append", "board=qvlyn-g board_tcp_loss", "--nic", f"eth1=tap:{tap}", "--pcap", f"eth1={pcap}")
    with tempfile.TemporaryFile() as err, \
            bootlib.BoardConsole(net.popen(cmd, stdout=subprocess.PIPE, stderr=err)) as board:
        console = board.lines

        def receive(port, path):
            with open(path, "wb") as fout:
                r = subprocess.run(net.cmd("socat", "-u", "-T", "120", f"TCP-LISTEN:{port},reuseaddr", "-"),
                                   stdout=fout, stderr=subprocess.PIPE, timeout=900)
            check(r.returncode == 0, f"socat on {port} received: {r.stderr.decode()[-200:]}")

        if board.wait("board_tcp_loss: ready", 240):
            receive(6001, out1)
            board.wait("to 6001", 60)
            net.run("sysctl", "-q", "-w", "net.ipv4.tcp_sack=0")
            receive(6002, out2)
            board.wait("to 6002", 60)
            relay.kill()
            relay.wait(timeout=30)
            if board.wait("board_tcp_loss: listening", 60):
                peer.stdin.write("go\n")
                peer.stdin.flush()
                peer_out, _ = peer.communicate(timeout=400)
            board.wait("board_tcp_loss: done", 60)
        else:
            check(False, "the board program became ready")

want = hashlib.sha256(pattern(BULK)).hexdigest()
for path, port, what in ((out1, 6001, "with SACK"), (out2, 6002, "without SACK")):
    got = open(path, "rb").read() if os.path.exists(path) else b""
    check(any(f"sent {BULK} to {port}" in l for l in console), f"the board sent 10 MiB {what}")
    check(hashlib.sha256(got).hexdigest() == want, f"10 MiB through 1% loss {what} kept its sha256 ({len(got)} bytes)")

segs, sacks = [], {}
for l in peer_out.splitlines():
    p = l.split()
    if p and p[0] == "seg":
        segs.append((int(p[1]), int(p[2]), int(p[3]), int(p[4]), int(p[5]), p[6]))
    elif p and p[0] == "sack":
        sacks.setdefault(int(p[1]), int(p[2]))
check("noarp" not in peer_out and "nosynack" not in peer_out, "the board answered the scapy peer's ARP and SYN")
check(any(l.startswith("got 12000 ok") for l in peer_out.splitlines()), "the scapy peer assembled all 12000 bytes")


def sent_at(rel, kind):
    return next((s for s in segs if s[0] == rel and s[5] == kind), None)


def port_6003(path):
    """The port 6003 segments of the emulator's capture, in virtual time:
    (seconds, from the board, seq, payload length, TSval, has SACK)."""
    out = []
    for t, f in hostnet.pcap_frames(path):
        if len(f) < 54 or f[12:14] != b"\x08\x00" or f[23] != 6:
            continue
        ip = 14
        tcp = ip + (f[ip] & 15) * 4
        sport, dport = int.from_bytes(f[tcp:tcp + 2], "big"), int.from_bytes(f[tcp + 2:tcp + 4], "big")
        if (sport, dport) not in ((6003, PORT), (PORT, 6003)):
            continue
        hlen = (f[tcp + 12] >> 4) * 4
        total = int.from_bytes(f[ip + 2:ip + 4], "big")
        tsval, sack, k = None, False, tcp + 20
        while k < tcp + hlen:
            kind = f[k]
            if kind == 0:
                break
            if kind == 1:
                k += 1
                continue
            if kind == 8:
                tsval = int.from_bytes(f[k + 2:k + 6], "big")
            sack = sack or kind == 5
            k += max(f[k + 1], 2)
        out.append((t, sport == 6003, int.from_bytes(f[tcp + 4:tcp + 8], "big"), total - (tcp - ip) - hlen, tsval, sack))
    return out


# A resend answers the SACK it echoes (its TSecr) within 100 ms of the
# board's time: the SACKs, not a timeout, repaired the loss.
o, r = sent_at(2000, "first"), sent_at(2000, "again")
cap = port_6003(pcap)
synack = next((c for c in cap if c[1] and c[3] == 0), None)
base = (synack[2] + 1) if synack else None
sack_at = next((c[0] for c in cap if not c[1] and c[5] and r is not None and c[4] == r[3]), None)
copies = [c[0] for c in cap if c[1] and base is not None and c[3] > 0 and c[2] == (base + 2000) & 0xFFFFFFFF]
check(r is not None and r[3] in sacks and sack_at is not None and len(copies) >= 2 and copies[1] - sack_at < 0.1,
      f"the mid-flight loss resent on the peer's SACKs: {o} -> {r}, SACK at {sack_at}, copies at {copies}")
if sack_at is not None and len(copies) >= 2:
    print(f"tcp_loss_boot: the resend left {1000 * (copies[1] - sack_at):.1f} ms after the SACK it answers")
resends = [s for s in segs if s[5] == "again" and s[0] >= 8000]
check(resends and resends[0][0] == 11000, f"the first resend of the tail is its last segment (a probe): {resends[:2]}")
# By the board's clock (its TSval, ms) the probe beats the 200 ms minimum RTO.
o, r = sent_at(11000, "first"), sent_at(11000, "again")
check(o is not None and r is not None and r[2] - o[2] < 200, f"the loss probe came before the RTO: {o} -> {r}")
check(sent_at(10000, "again") is not None, "the segment before the probe was repaired too")
check(any("probe peer sent 8000 and 4000" in l for l in console), "the board's writes completed")
check(not any("FAILED" in l or "Oops" in l or "panic" in l for l in console), "no failure on the console")
if failures:
    print("\n".join(console[-40:]))
    print(peer_out[-3000:])
bootlib.finish()
