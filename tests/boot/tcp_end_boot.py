#!/usr/bin/env python3
"""How TCP connections end, in one boot: the qvlyn-g board runs board_tcp_end
(eth0 10.81.0.1) on a tap device in a network namespace this test makes and
removes; a scapy peer on 10.81.0.3, an address no host stack owns, plays the
other end.

- A connect to 10.81.0.9 (never answered) with tcp_syn_retries 1 fails with
  ETIMEDOUT after about 3 s of the board's clock.
- With keepalive settings of 1 s, 1 s and 2 probes, a connection whose peer
  falls silent sees two probes and a RST; the board's read fails with
  ETIMEDOUT after about 3 s.
- Closing with 1 unread byte sends a RST; after reading it, a FIN.
- Once the board has closed first and both FINs were exchanged, a SYN on the
  same four-tuple with a higher sequence number is answered by a SYN-ACK
  whose sequence number is the old snd_nxt + 65537.
- With tcp_max_orphans 0 a close sends its FIN, then a RST, and the console
  shows "TCP: too many orphaned sockets".

Without root (or without ip or scapy) the test skips with a line saying why.

usage: tcp_end_boot.py EMULATOR TEST_ELF"""
import subprocess
import sys

import bootlib
import hostnet
from bootlib import check, failures

emu, elf = sys.argv[1:3]
PY = hostnet.PY
bootlib.require_root()
bootlib.require_tool("ip")
hostnet.require_scapy()

BOARD, HOST, PEER = "10.81.0.1", "10.81.0.2", "10.81.0.3"

# The peer, started before the board boots: on "go" it answers ARP for its
# address, then plays one connection per case and prints one result line per
# case. Where a case counts what the board sent, a SYN to the closed port 9
# follows, and its RST|ACK marks that the board has sent all it would.
PEER_SCRIPT = f"""
import sys, time
from scapy.all import ARP, Ether, IP, TCP, conf, get_if_hwaddr, sendp, srp1
from hostnet import arp_ask, arp_responder, sniffer, wait_until
conf.verb = 0
IFACE, ME, K = sys.argv[1], "{PEER}", "{BOARD}"
mine = get_if_hwaddr(IFACE)
arp = arp_responder(IFACE, ME, mine)
segs = sniffer(IFACE, lambda p: p.haslayer(TCP) and p[IP].src == K and p[TCP].sport in (6000, 9))
seen = segs.got
print("ready", flush=True)
sys.stdin.readline()
ans = arp_ask(IFACE, K, ME, mine)
if ans is None:
    print("noarp", flush=True)
    sys.exit(0)
board = ans[ARP].hwsrc

def send(sport, flags, seq, ack=0, data=b""):
    sendp(Ether(dst=board, src=mine) / IP(src=ME, dst=K) / TCP(sport=sport, dport=6000, flags=flags, seq=seq, ack=ack,
          window=8192) / data, iface=IFACE)

def wait(sport, pred, timeout=120):
    got = wait_until(lambda: [p for p in seen if p[TCP].sport == 6000 and p[TCP].dport == sport and pred(p)], timeout)
    return got[0] if got else None

def settle(sport):
    mark = sport + 1000
    sendp(Ether(dst=board, src=mine) / IP(src=ME, dst=K) / TCP(sport=mark, dport=9, flags="S", seq=1), iface=IFACE)
    wait_until(lambda: any(p[TCP].dport == mark for p in seen))

def connect(sport, isn):
    send(sport, "S", isn)
    sa = wait(sport, lambda p: p[TCP].flags & 0x12 == 0x12)
    if sa is None:
        return None
    send(sport, "A", isn + 1, sa[TCP].seq + 1)
    return sa[TCP].seq + 1

def flags_of(sport):
    return [int(p[TCP].flags) for p in seen if p[TCP].sport == 6000 and p[TCP].dport == sport]

# 1. Keepalive: the peer falls silent after the handshake.
ours = connect(41001, 10000)
wait(41001, lambda p: p[TCP].flags & 0x04)
probes = [p for p in seen if p[TCP].sport == 6000 and p[TCP].dport == 41001 and p[TCP].flags == 0x10 and ours and p[TCP].seq == ours - 1]
print("keepalive", len(probes), 1 if wait(41001, lambda p: p[TCP].flags & 0x04, 0.1) else 0, flush=True)

# 2. and 3.: one byte, left unread or read before the close.
for sport, isn in ((41002, 20000), (41003, 30000)):
    ours = connect(sport, isn)
    if ours is not None:
        send(sport, "PA", isn + 1, ours, b"x")
    end = wait(sport, lambda p: p[TCP].flags & 0x05)
    settle(sport)
    print("close", sport, " ".join(str(f) for f in flags_of(sport)), flush=True)

# 4. The board closes first; both FINs; then a higher SYN on the same tuple.
ours = connect(41004, 40000)
fin = wait(41004, lambda p: p[TCP].flags & 0x01)
if fin is not None:
    send(41004, "FA", 40001, fin[TCP].seq + 1)
    wait(41004, lambda p: p[TCP].flags == 0x10 and p[TCP].ack == 40002)
    n = len(seen)
    send(41004, "S", 40001 + 100000)
    sa = wait(41004, lambda p: p in seen[n:] and p[TCP].flags & 0x12 == 0x12)
    print("reopen", fin[TCP].seq + 1, sa[TCP].seq if sa is not None else -1, flush=True)
    if sa is not None:
        send(41004, "A", 40001 + 100001, sa[TCP].seq + 1)
else:
    print("reopen nofin", flush=True)

# 5. Too many orphans: the close ends in a reset.
connect(41005, 50000)
wait(41005, lambda p: p[TCP].flags & 0x04)
settle(41005)
print("orphan", " ".join(str(f) for f in flags_of(41005)), flush=True)
segs.stop()
arp.stop()
print("done", flush=True)
"""

console = []
peer_out = ""
with hostnet.Netns("tcpe") as net:
    tap = net.tap(addr=f"{HOST}/24")
    peer_proc = net.python(PEER_SCRIPT, tap, stderr=subprocess.STDOUT)
    check(hostnet.wait_line(peer_proc.stdout, r"^ready$") is not None, "the scapy peer started")
    cmd = net.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "400000000000",
                  "--append", "board=qvlyn-g board_tcp_end", "--nic", f"eth1=tap:{tap}")
    with bootlib.BoardConsole(net.popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)) as board:
        console = board.lines
        if board.wait("board_tcp_end: ready", 300):
            peer_proc.stdin.write("go\n")
            peer_proc.stdin.flush()
            peer_out, _ = peer_proc.communicate(timeout=400)
            board.wait("board_tcp_end: done", 60)
        else:
            check(False, "the board program became ready")

peer = {}
for l in peer_out.splitlines():
    parts = l.split()
    if parts:
        peer[parts[0] + (parts[1] if parts[0] == "close" else "")] = parts[1:]


def board_line(prefix):
    return next((l[len(prefix):].split() for l in console if l.startswith(prefix)), None)


syn = board_line("board_tcp_end: syn ")
check(syn is not None and syn[0] == "-145", f"the unanswered connect ended in ETIMEDOUT: {syn}")
if syn:
    print(f"tcp_end_boot: connect gave up after {syn[1]} ms")
    check(2500 <= int(syn[1]) <= 4000, f"after about 3 s: {syn}")
ka = board_line("board_tcp_end: keepalive ")
check(ka is not None and ka[0] == "-145", f"the silent peer's connection ended in ETIMEDOUT: {ka}")
if ka:
    print(f"tcp_end_boot: keepalive gave up after {ka[1]} ms")
    check(2500 <= int(ka[1]) <= 4000, f"after about 3 s: {ka}")
check(peer.get("keepalive") == ["2", "1"], f"two keepalive probes, then a RST: {peer.get('keepalive')}")
unread = [int(f) for f in peer.get("close41002", [])[1:]]
check(any(f & 0x04 for f in unread) and not any(f & 0x01 for f in unread),
      f"closing with an unread byte sent a RST, no FIN: {unread}")
read = [int(f) for f in peer.get("close41003", [])[1:]]
check(any(f & 0x01 for f in read) and not any(f & 0x04 for f in read), f"closing after reading sent a FIN: {read}")
reopen = peer.get("reopen")
print(f"tcp_end_boot: old snd_nxt and the new SYN-ACK's sequence number: {reopen}")
check(reopen is not None and len(reopen) == 2 and int(reopen[1]) == (int(reopen[0]) + 65537) % (1 << 32),
      f"the SYN-ACK after TIME-WAIT starts at snd_nxt + 65537: {reopen}")
check(any(l == "board_tcp_end: reopened" for l in console), "the board accepted the reopened connection")
orphan = [int(f) for f in peer.get("orphan", [])]
# The SYN-ACK comes again when the peer's ACK is slow (a peer descheduled for
# more than the board's first retransmission timeout): what follows it counts.
closing = [f for f in orphan if not f & 0x02]
check(len(closing) < len(orphan) and len(closing) >= 2 and closing[0] & 0x01 and any(f & 0x04 for f in closing[1:]),
      f"with too many orphans the close's FIN is followed by a RST: {orphan}")
check(any("TCP: too many orphaned sockets" in l for l in console), "the console shows the orphan limit")
check(board_line("board_tcp_end: done ") == ["0"], "the board program's checks passed")
if failures:
    print("peer:", peer_out)
    print("\n".join(console[-60:]))
bootlib.finish()
