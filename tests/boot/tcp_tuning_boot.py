#!/usr/bin/env python3
"""The board's ACK scheduling, window growth, ECN reaction and MSS after a
fragmentation-needed error, seen by a host peer and read back from the
emulator's capture of the port (stamped in the board's virtual time).

As root: a namespace this test makes and removes holds a tap device that is
the qvlyn board's eth0 cable (10.78.0.1, self-test tcp_tuning_peer, third
tcp_rmem 32768). scapy in the namespace (as 10.78.0.3, answering ARP for it)
opens two connections to port 5001 with a 1000-byte MSS and sends full
segments back to back as far as the board's window allows, while the board
reads:
- the first data is ACKed at once; two segments in are ACKed at once (a
  burst taken in before the reader ran together), none waits past the
  delayed-ACK timeout, and each pair that came one at a time after the
  quick ACKs (at least three) is ACKed as its second arrives; the
  advertised window grows and never exceeds 16384 (the third tcp_rmem as a
  window). The peer's pace follows the host's load: every one of these is
  judged by the board's clock, from when each segment reached the board;
- on the second connection (ECN negotiated, at most three segments in
  flight so the receive buffer stays less than half full and quick ACKs
  stand) a CE-marked segment draws an immediate ACK with ECE, at most two
  immediate ACKs follow the mark, ECE stays set until the peer's CWR and is
  gone after it.
Then the board connects to scapy's receiver at 10.78.0.3:5002 and sends; its
first full segment is answered by an ICMP fragmentation-needed of MTU 1280
(from 10.78.0.2, before the ACK), and every later segment carries at most
1240 bytes. Without root, ip, ping or scapy the test is skipped with a
line saying why.

usage: tcp_tuning_boot.py EMULATOR TEST_ELF"""
import os
import re
import subprocess
import sys
import tempfile

import bootlib
import hostnet
from bootlib import check, failures

emu, elf = sys.argv[1:3]
PY = hostnet.PY
bootlib.require_root()
bootlib.require_tool("ip", "ping")
hostnet.require_scapy()
# The capture is read with scapy too: run under the interpreter that has it.
if os.path.realpath(sys.executable) != os.path.realpath(PY):
    os.execv(PY, [PY, os.path.abspath(__file__)] + sys.argv[1:])

BOARD, HOST, SCAPY = "10.78.0.1", "10.78.0.2", "10.78.0.3"

# Every wait of the peer is for the board's answer (its SYN-ACK, an ACK that
# opens the window, its connection to the receiver), with a generous bound.
PEER = f"""
import sys, threading, time
from scapy.all import ARP, AsyncSniffer, Ether, ICMP, IP, Raw, TCP, conf, get_if_hwaddr, srp1
from hostnet import PATIENCE, arp_ask, sniffer, wait_until
conf.verb = 0
IFACE, ME, K, HOST = sys.argv[1], "{SCAPY}", "{BOARD}", "{HOST}"
mine = get_if_hwaddr(IFACE)
def payload_len(p):  # Ethernet padding is no payload
    return p[IP].len - 4 * p[IP].ihl - 4 * p[TCP].dataofs
l2 = conf.L2socket(iface=IFACE)
lock = threading.Lock()
theirs = None
def out(pkt):
    with lock:
        l2.send(Ether(dst=theirs, src=mine) / pkt)
def arp_reply(p):
    if p.haslayer(ARP) and p[ARP].op == 1 and p[ARP].pdst == ME:
        with lock:
            l2.send(Ether(dst=p[ARP].hwsrc, src=mine) / ARP(op=2, hwsrc=mine, psrc=ME, hwdst=p[ARP].hwsrc,
                    pdst=p[ARP].psrc))
AsyncSniffer(iface=IFACE, filter="arp", prn=arp_reply, store=False).start()

# The receiver of the last phase, at this address the namespace's own stack
# ignores: it ACKs each segment at once, except that the first full one is
# answered by a fragmentation-needed error first, as a router with a 1280-byte
# next hop would, so the quoted sequence is still unacknowledged.
rx = {{"nxt": None, "icmp": False}}
def receive(p):
    t = p[TCP]
    if t.flags & 0x02:
        rx["nxt"] = t.seq + 1
        out(IP(src=ME, dst=K) / TCP(sport=5002, dport=t.sport, flags="SA", seq=7000, ack=rx["nxt"], window=65535,
                                     options=[("MSS", 1460)]))
        return
    n = payload_len(p)
    if rx["nxt"] is None or not n:
        return
    if not rx["icmp"] and n >= 1000:
        rx["icmp"] = True
        out(IP(src=HOST, dst=K) / ICMP(type=3, code=4, nexthopmtu=1280) / Raw(bytes(p[IP])[:28]))
        print("icmp", t.seq, flush=True)
    if t.seq == rx["nxt"]:
        rx["nxt"] = t.seq + n
    out(IP(src=ME, dst=K) / TCP(sport=5002, dport=t.sport, flags="A", seq=7001, ack=rx["nxt"], window=65535))
sniffer(IFACE, lambda p: p.haslayer(TCP) and p[IP].src == K and p[TCP].dport == 5002, prn=receive)
print("ready", flush=True)
sys.stdin.readline()
ans = arp_ask(IFACE, K, ME, mine)
if ans is None:
    print("noarp", flush=True)
    sys.exit(0)
theirs = ans[ARP].hwsrc

def connection(sport, ecn, plan, flight=None):
    # A sender with a window: full segments back to back while the board's
    # advertised window has room (and, given a flight, fewer than that many
    # segments are unacknowledged), else a wait for its next ACK.
    got, st = [], {{"ack": 0, "win": 0}}
    def board(p):
        got.append(p)
        t = p[TCP]
        if t.flags & 0x10 and t.ack >= st["ack"]:
            st["ack"], st["win"] = t.ack, t.window
    sn = sniffer(IFACE, lambda p: p.haslayer(TCP) and p[IP].src == K and p[TCP].dport == sport, prn=board)
    out(IP(src=ME, dst=K) / TCP(sport=sport, dport=5001, flags="SEC" if ecn else "S", seq=1000, window=65535,
                                 options=[("MSS", 1000)]))
    if not wait_until(lambda: got):
        print("nosynack", sport, flush=True)
        return
    rcv = got[0][TCP].seq + 1
    seq = 1001
    out(IP(src=ME, dst=K) / TCP(sport=sport, dport=5001, flags="A", seq=seq, ack=rcv, window=65535))
    for tos, flags in plan:
        deadline = time.monotonic() + PATIENCE
        while (seq + 1000 > st["ack"] + st["win"] or flight and seq - st["ack"] >= 1000 * flight) \
                and time.monotonic() < deadline:
            time.sleep(0.0005)
        out(IP(src=ME, dst=K, tos=tos) / TCP(sport=sport, dport=5001, flags=flags, seq=seq, ack=rcv, window=65535)
            / Raw(b"x" * 1000))
        seq += 1000
    wait_until(lambda: st["ack"] >= seq)
    out(IP(src=ME, dst=K) / TCP(sport=sport, dport=5001, flags="FA", seq=seq, ack=rcv, window=65535))
    sn.stop()
connection(41001, False, [(0, "A")] * 40)
# Three segments at most in flight: a burst that the board takes in one go
# (the emulator paused by the host) would fill more than half the receive
# buffer, and window selection then cancels quick ACKs, the CE mark's too.
connection(41002, True, [(2, "A")] * 30 + [(3, "A")] + [(2, "A")] * 5 + [(2, "AC")] + [(2, "A")] * 4, flight=3)
if not wait_until(lambda: rx["icmp"]):
    print("nodata", flush=True)
    sys.exit(0)
# The receiver goes on acknowledging until the board is done.
sys.stdin.readline()
print("done", flush=True)
"""


# The board's times, in seconds of its clock: an ACK within PROMPT is sent
# on arrival (the delayed-ACK timer fires 30 to 40 ms after it is armed, at
# 100 Hz); a segment read by then is TAKEN_IN; a second segment before
# DELACK_DUE comes before the first one's timer; no ACK waits longer than
# DELACK_BOUND (the timer's 0.5 s ceiling and a tick); quick ACKs resume after
# a sender's silence longer than RTO_MIN.
PROMPT, TAKEN_IN, DELACK_DUE, DELACK_BOUND, RTO_MIN = 0.005, 0.0001, 0.02, 0.51, 0.2


def analyse(pcap):
    from scapy.all import ICMP, IP, TCP, rdpcap
    frames = [p for p in rdpcap(pcap) if p.haslayer(IP)]

    def payload_len(p):  # Ethernet padding is no payload
        return p[IP].len - 4 * p[IP].ihl - 4 * p[TCP].dataofs

    def board_acks(sport):
        """The board's ACKs on a connection, and the 1000-byte segments each
        newly acknowledges (window updates left out)."""
        prev, rows = 1001, []
        for p in frames:
            if p.haslayer(TCP) and p[IP].src == BOARD and p[TCP].dport == sport and not int(p[TCP].flags) & 0x02:
                new = (p[TCP].ack - prev) // 1000
                rows.append((new, p))
                if new > 0:
                    prev += 1000 * new
        return rows

    def segment_seq(sport, pick):
        for p in frames:
            if p.haslayer(TCP) and p[IP].src == SCAPY and p[TCP].sport == sport and payload_len(p) == 1000 \
                    and pick(p):
                return p[TCP].seq
        return None

    # Connection 1, judged by the board's clock alone (the capture's
    # stamps): the host peer's pace varies with the host's load, so what the
    # board must do depends on when each segment reached it.
    rows = board_acks(41001)
    arrived = {}
    for p in frames:
        if p.haslayer(TCP) and p[IP].src == SCAPY and p[TCP].sport == 41001 and payload_len(p) == 1000:
            arrived.setdefault((p[TCP].seq - 1001) // 1000, float(p.time))
    acked, steps, pairs, quick = 0, [], [], True
    for n, p in rows:
        if n <= 0:
            continue
        t, first = float(p.time), acked
        covered = [arrived.get(k) for k in range(first, first + n)]
        acked += n
        if None in covered:
            check(False, f"the segments ACK {acked} covers were captured")
            return
        steps.append((n, t, covered))
        # A sender silent for longer than the shortest retransmission
        # timeout may be starting again: quick ACKs resume.
        if first and covered[0] - arrived[first - 1] > RTO_MIN:
            quick = True
        if n >= 2:
            quick = False
        # A pair the board took in one at a time with everything before it
        # acknowledged: the second arrived once the first was read and well
        # before the first's delayed-ACK timer, so the board ACKs both as the
        # second arrives. After an ACK that left the window smaller than it
        # was, the next segment's ACK may reopen it at once: not judged.
        prev = [q for _, q in rows if float(q.time) <= covered[0]]
        full = prev and prev[-1][TCP].window >= max(q[TCP].window for q in prev)
        if not quick and full and first + 1 in arrived and covered[0] - float(prev[-1].time) >= TAKEN_IN \
                and TAKEN_IN <= arrived[first + 1] - covered[0] < DELACK_DUE:
            pairs.append((first, n, t - arrived[first + 1]))
    check(steps and steps[0][0] == 1 and steps[0][1] - steps[0][2][0] < PROMPT,
          f"the first data segment was ACKed at once: {[(n, round(t - c[-1], 4)) for n, t, c in steps[:2]]}")
    check(acked == 40, f"all 40 segments were ACKed: {acked}")
    late = [(n, round(t - c[1], 4)) for n, t, c in steps if n >= 2 and t - c[1] >= PROMPT]
    check(not late, f"once two segments are in, the ACK comes at once, not from the timer: {late[:4]}")
    slow = [(n, round(t - c[0], 3)) for n, t, c in steps if t - c[0] > DELACK_BOUND]
    check(not slow, f"no segment waits longer than the delayed-ACK timeout: {slow[:4]}")
    odd = [(k, n, round(d, 4)) for k, n, d in pairs if n != 2 or d >= PROMPT]
    check(len(pairs) >= 3, f"at least three segment pairs came one at a time after the quick ACKs: {len(pairs)} "
                           f"(segments per ACK {[n for n, _, _ in steps]})")
    check(not odd, f"of {len(pairs)} pairs taken in one at a time each was ACKed as its second arrived: {odd[:4]}")
    wins = [p[TCP].window for _, p in rows]
    # The third tcp_rmem as a window (half of it at tcp_adv_win_scale 1).
    check(wins and max(wins) <= 16384, f"the window stays within the third tcp_rmem: {max(wins or [0])}")
    check(wins and max(wins) > wins[0], f"the window grows as the reader drains: {wins[:3]} .. {wins[-3:]}")

    # Connection 2: the CE mark's immediate ACKs, ECE until the CWR.
    synack = [p for p in frames if p.haslayer(TCP) and p[IP].src == BOARD and p[TCP].dport == 41002
              and int(p[TCP].flags) & 0x02]
    check(synack and int(synack[0][TCP].flags) & 0x40, "the SYN-ACK accepts ECN")
    ce = segment_seq(41002, lambda p: p[IP].tos & 3 == 3)
    cwr = segment_seq(41002, lambda p: int(p[TCP].flags) & 0x80)
    if ce is None or cwr is None:
        check(False, "the second connection's CE and CWR segments were captured")
        return
    rows = [(n, p) for n, p in board_acks(41002) if n > 0]
    ece = lambda p: bool(int(p[TCP].flags) & 0x40)
    check(not any(ece(p) for _, p in rows if p[TCP].ack <= ce), "no ECE before the CE mark")
    marked = [(n, p) for n, p in rows if ce < p[TCP].ack <= cwr]
    check(marked and marked[0][1][TCP].ack == ce + 1000 and ece(marked[0][1]),
          "the CE-marked segment drew an immediate ACK with ECE")
    check(marked and all(ece(p) for _, p in marked), "ACKs carry ECE until the CWR")
    # Immediate: one new segment, ACKed well inside the 40 ms delayed-ACK
    # timeout (a sender's pause would otherwise show the timer's ACKs).
    arrived = {p[TCP].seq + 1000: p.time for p in frames if p.haslayer(TCP) and p[IP].src == SCAPY
               and p[TCP].sport == 41002 and payload_len(p) == 1000}
    single = sum(1 for n, p in marked if n == 1 and p.time - arrived.get(p[TCP].ack, 0) < 0.02)
    check(1 <= single <= 2, f"at most two immediate ACKs follow the mark: {[n for n, _ in marked]}")
    after = [p for _, p in rows if p[TCP].ack > cwr]
    check(after and not any(ece(p) for p in after), "ECE is gone after the CWR")

    # Fragmentation needed: later segments carry at most 1240 bytes.
    icmp = [i for i, p in enumerate(frames) if p.haslayer(ICMP) and p[ICMP].type == 3 and p[ICMP].code == 4]
    check(bool(icmp), "the fragmentation-needed error was captured")
    if icmp:
        t0 = frames[icmp[0]].time
        sizes = [(p.time, payload_len(p)) for p in frames if p.haslayer(TCP) and p[IP].src == BOARD
                 and p[TCP].dport == 5002 and payload_len(p)]
        before = [n for t, n in sizes if t <= t0]
        later = [n for t, n in sizes if t > t0 + 0.1]
        check(before and max(before) > 1240, f"segments were larger before the error: {max(before or [0])}")
        check(later and max(later) <= 1240, f"later segments carry at most 1240 bytes: {sorted(set(later))}")


tmp = bootlib.scratch()
pcap = os.path.join(tmp, "eth1.pcap")
results = {}
console = []
with hostnet.Netns("tcpf") as net:
    tap = net.tap(addr=f"{HOST}/8")
    peer = net.python(PEER, tap)
    if hostnet.wait_line(peer.stdout, r"^ready$") is None:
        bootlib.skip("the scapy peer did not start")
    cmd = net.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "80000000000",
                  "--nic", f"eth1=tap:{tap}", "--pcap", f"eth1={pcap}",
                  "--append", "board=qvlyn-g zavik.selftest=tcp_tuning_peer")
    # The bound is on a board that stops printing.
    with tempfile.TemporaryFile() as err, \
            bootlib.BoardConsole(net.popen(cmd, stdout=subprocess.PIPE, stderr=err)) as board:
        console = board.lines
        for line in board.follow(re.compile(r"^selftest tcp_tuning_peer:|FAILED"), 400):
            if line.endswith("tcp tuning: peer ready"):
                check(hostnet.BoardClock(net, None, BOARD).reachable(), "the board answers a ping")
                peer.stdin.write("go\n")
                peer.stdin.flush()
    try:
        out, _ = peer.communicate("end\n", timeout=hostnet.PATIENCE)
    except (subprocess.TimeoutExpired, BrokenPipeError):
        peer.kill()
        out, _ = peer.communicate()
    for l in out.splitlines():
        parts = l.split()
        if parts:
            results[parts[0]] = parts[1:]

check("selftest tcp_tuning_peer: ok" in console, "the board's self-test passed")
for bad in ("noarp", "nosynack", "nodata"):
    check(bad not in results, f"the peer ran through ({bad} {results.get(bad)})")
if os.path.exists(pcap):
    analyse(pcap)
else:
    check(False, "the emulator wrote a capture")
if failures:
    print("\n".join(console[-40:]))
bootlib.finish()
