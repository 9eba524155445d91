#!/usr/bin/env python3
"""The board's ACK scheduling, window growth, ECN reaction and MSS after a
fragmentation-needed error, seen by a host peer and read back from tcpdump.

As root: a namespace this test makes and removes holds a tap device that is
the qvlyn board's eth0 cable (10.78.0.1, self-test tcp_tuning_peer, third
tcp_rmem 32768). scapy in the namespace (as 10.78.0.3, answering ARP for it)
opens two connections to port 5001 with a 1000-byte MSS and sends full
segments, one every 100 ms, while the board reads:
- the first data is ACKed at once; later segments are ACKed every second
  one, no data waits past the segment after it; the advertised window grows
  and never exceeds 32768;
- on the second connection (ECN negotiated) a CE-marked segment draws an
  immediate ACK with ECE, at most two immediate ACKs follow the mark, ECE
  stays set until the peer's CWR and is gone after it.
Then the board connects to a host listener (10.78.0.2:5002) and sends; an
ICMP fragmentation-needed of MTU 1280 quoting one of its segments makes every
later segment carry at most 1240 bytes. Without root, ip, tcpdump or scapy
the test is skipped with a line saying why.

usage: tcp_tuning_boot.py EMULATOR TEST_ELF"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

emu, elf = sys.argv[1:3]
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def skip(why):
    print("tcp_tuning_boot: skipped:", why)
    sys.exit(0)


if os.geteuid() != 0:
    skip("the namespace and tap device need root")
for tool in ("ip", "tcpdump"):
    if shutil.which(tool) is None:
        skip(f"{tool} is not installed")
if subprocess.run([PY, "-c", "import scapy.all"], capture_output=True).returncode != 0:
    skip(f"python3-scapy is not installed for {PY}")

NS = f"zvtct{os.getpid()}"
TAP = "zvtct0"
BOARD, HOST, SCAPY = "10.78.0.1", "10.78.0.2", "10.78.0.3"
ns = ["ip", "netns", "exec", NS]

PEER = f"""
import socket, sys, threading, time
from scapy.all import ARP, AsyncSniffer, Ether, ICMP, IP, Raw, TCP, conf, get_if_hwaddr, sendp, srp1
conf.verb = 0
IFACE, ME, K, HOST = "{TAP}", "{SCAPY}", "{BOARD}", "{HOST}"
mine = get_if_hwaddr(IFACE)
def arp_reply(p):
    if p.haslayer(ARP) and p[ARP].op == 1 and p[ARP].pdst == ME:
        sendp(Ether(dst=p[ARP].hwsrc, src=mine) / ARP(op=2, hwsrc=mine, psrc=ME, hwdst=p[ARP].hwsrc,
              pdst=p[ARP].psrc), iface=IFACE)
AsyncSniffer(iface=IFACE, filter="arp", prn=arp_reply, store=False).start()
# The host listener of the last phase reads whatever comes.
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((HOST, 5002))
srv.listen(1)
def serve():
    c, _ = srv.accept()
    while c.recv(65536):
        pass
threading.Thread(target=serve, daemon=True).start()
print("ready", flush=True)
sys.stdin.readline()
ans = srp1(Ether(dst="ff:ff:ff:ff:ff:ff", src=mine) / ARP(pdst=K, psrc=ME, hwsrc=mine), iface=IFACE, timeout=10)
if ans is None:
    print("noarp", flush=True)
    sys.exit(0)
theirs = ans[ARP].hwsrc
def out(pkt):
    sendp(Ether(dst=theirs, src=mine) / pkt, iface=IFACE)
def connection(sport, ecn, plan):
    got = []
    sn = AsyncSniffer(iface=IFACE, store=False, prn=got.append,
                      lfilter=lambda p: p.haslayer(TCP) and p[IP].src == K and p[TCP].dport == sport)
    sn.start()
    time.sleep(0.3)
    out(IP(src=ME, dst=K) / TCP(sport=sport, dport=5001, flags="SEC" if ecn else "S", seq=1000, window=65535,
                                 options=[("MSS", 1000)]))
    for _ in range(50):
        if got:
            break
        time.sleep(0.1)
    if not got:
        print("nosynack", sport, flush=True)
        return
    rcv = got[0][TCP].seq + 1
    seq = 1001
    out(IP(src=ME, dst=K) / TCP(sport=sport, dport=5001, flags="A", seq=seq, ack=rcv, window=65535))
    for tos, flags in plan:
        out(IP(src=ME, dst=K, tos=tos) / TCP(sport=sport, dport=5001, flags=flags, seq=seq, ack=rcv, window=65535)
            / Raw(b"x" * 1000))
        seq += 1000
        time.sleep(0.1)
    out(IP(src=ME, dst=K) / TCP(sport=sport, dport=5001, flags="FA", seq=seq, ack=rcv, window=65535))
    time.sleep(0.5)
    sn.stop()
connection(41001, False, [(0, "A")] * 40)
connection(41002, True, [(2, "A")] * 30 + [(3, "A")] + [(2, "A")] * 5 + [(2, "AC")] + [(2, "A")] * 4)
# Fragmentation needed for the board's next data segment to the listener.
seen = []
sn = AsyncSniffer(iface=IFACE, store=False, prn=seen.append, count=1,
                  lfilter=lambda p: p.haslayer(TCP) and p[IP].src == K and p[TCP].dport == 5002 and len(p[TCP].payload) >= 1000)
sn.start()
sn.join(timeout=60)
if not seen:
    print("nodata", flush=True)
    sys.exit(0)
quoted = bytes(seen[0][IP])[:28]
out(IP(src=HOST, dst=K) / ICMP(type=3, code=4, nexthopmtu=1280) / Raw(quoted))
time.sleep(3)
print("done", flush=True)
"""

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def analyse(pcap):
    from scapy.all import ICMP, IP, TCP, rdpcap
    frames = rdpcap(pcap)

    def acks_of(sport):
        """(segments newly arrived before each board ACK, the ACK) in order."""
        pending, rows = 0, []
        for p in frames:
            if not p.haslayer(TCP):
                continue
            t = p[TCP]
            if p[IP].src == SCAPY and t.sport == sport and len(t.payload) == 1000:
                pending += 1
            elif p[IP].src == BOARD and t.dport == sport and not (int(t.flags) & 0x02):
                rows.append((pending, p))
                pending = 0
        return rows, pending

    # Connection 1: quick ACK first, then every second segment.
    rows, _ = acks_of(41001)
    data_rows = [(n, p) for n, p in rows if n]
    check(bool(data_rows) and data_rows[0][0] == 1, "the first data segment was ACKed at once")
    late = [n for n, _ in data_rows[-12:]]
    check(late and max(late) <= 2, f"no segment waits past the next one: {late}")
    check(2 in late, f"later segments are ACKed every second one: {late}")
    wins = [p[TCP].window for _, p in rows]
    check(wins and max(wins) <= 32768, f"the window stays within the third tcp_rmem: {max(wins or [0])}")
    check(wins and max(wins) > wins[0], f"the window grows as the reader drains: {wins[:3]} .. {wins[-3:]}")

    # Connection 2: CE, ECE until CWR.
    synack = [p for p in frames if p.haslayer(TCP) and p[IP].src == BOARD and p[TCP].dport == 41002
              and int(p[TCP].flags) & 0x02]
    check(synack and int(synack[0][TCP].flags) & 0x40, "the SYN-ACK accepts ECN")
    order = []  # ("ce" | "cwr" | "seg" | ack packet)
    for p in frames:
        if not p.haslayer(TCP):
            continue
        t = p[TCP]
        if p[IP].src == SCAPY and t.sport == 41002 and len(t.payload) == 1000:
            order.append("ce" if p[IP].tos & 3 == 3 else "cwr" if int(t.flags) & 0x80 else "seg")
        elif p[IP].src == BOARD and t.dport == 41002 and not (int(t.flags) & 0x02):
            order.append(p)
    if "ce" in order and "cwr" in order:
        ce, cwr = order.index("ce"), order.index("cwr")
        before = [x for x in order[:ce] if not isinstance(x, str)]
        check(before and not any(int(a[TCP].flags) & 0x40 for a in before[1:]), "no ECE before the CE mark")
        check(ce + 1 < len(order) and not isinstance(order[ce + 1], str) and int(order[ce + 1][TCP].flags) & 0x40,
              "the CE-marked segment drew an immediate ACK with ECE")
        acks = [x for x in order[ce:cwr] if not isinstance(x, str)]
        check(acks and all(int(a[TCP].flags) & 0x40 for a in acks), "ACKs carry ECE until the CWR")
        immediate, pend = 0, 0
        for x in order[ce:cwr]:
            if isinstance(x, str):
                pend += 1
            else:
                immediate += pend == 1
                pend = 0
        check(1 <= immediate <= 2, f"at most two immediate ACKs follow the mark: {immediate}")
        after = [x for x in order[cwr + 1:] if not isinstance(x, str)]
        check(after and not any(int(a[TCP].flags) & 0x40 for a in after[1:]), "ECE is gone after the CWR")
    else:
        check(False, "the second connection's CE and CWR segments were captured")

    # Fragmentation needed: later segments carry at most 1240 bytes.
    icmp = [i for i, p in enumerate(frames) if p.haslayer(ICMP) and p[ICMP].type == 3 and p[ICMP].code == 4]
    check(bool(icmp), "the fragmentation-needed error was captured")
    if icmp:
        t0 = frames[icmp[0]].time
        before = [len(p[TCP].payload) for p in frames[:icmp[0]] if p.haslayer(TCP) and p[IP].src == BOARD
                  and p[TCP].dport == 5002]
        later = [len(p[TCP].payload) for p in frames[icmp[0]:] if p.haslayer(TCP) and p[IP].src == BOARD
                 and p[TCP].dport == 5002 and p.time > t0 + 0.1 and len(p[TCP].payload)]
        check(before and max(before) > 1240, f"segments were larger before the error: {max(before or [0])}")
        check(later and max(later) <= 1240, f"later segments carry at most 1240 bytes: {sorted(set(later))}")


tmp = tempfile.mkdtemp()
pcap = os.path.join(tmp, "tap.pcap")
results = {}
console = []
dump = None
try:
    subprocess.run(["ip", "netns", "add", NS], check=True)
    subprocess.run(ns + ["ip", "tuntap", "add", "dev", TAP, "mode", "tap"], check=True)
    subprocess.run(ns + ["ip", "addr", "add", f"{HOST}/8", "dev", TAP], check=True)
    subprocess.run(ns + ["ip", "link", "set", TAP, "up"], check=True)
    dump = subprocess.Popen(ns + ["tcpdump", "-i", TAP, "--immediate-mode", "-U", "-n", "-w", pcap],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peer = subprocess.Popen(ns + [PY, "-c", PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if peer.stdout.readline().strip() != "ready":
        peer.kill()
        skip("the scapy peer did not start")
    cmd = ns + [emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "80000000000",
                "--nic", f"eth1=tap:{TAP}", "--append", "board=qvlyn-g zavik.selftest=tcp_tuning_peer"]
    with tempfile.TemporaryFile() as err:
        emu_proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err)
        start = time.time()
        try:
            for raw in emu_proc.stdout:
                line = re.sub(r"^\[\s*\d+\.\d{6}\] ", "", raw.decode("latin-1").rstrip("\r\n"))
                console.append(line)
                if line.endswith("tcp tuning: peer ready"):
                    time.sleep(1.5)  # the link comes up
                    peer.stdin.write("go\n")
                    peer.stdin.flush()
                if line.startswith("selftest tcp_tuning_peer:") or "FAILED" in line or time.time() - start > 400:
                    break
        finally:
            emu_proc.kill()
            emu_proc.wait(timeout=60)
    try:
        out, _ = peer.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        peer.kill()
        out, _ = peer.communicate()
    for l in out.splitlines():
        parts = l.split()
        if parts:
            results[parts[0]] = parts[1:]
    time.sleep(1)
finally:
    if dump:
        dump.terminate()
        dump.wait(timeout=30)
    subprocess.run(["ip", "netns", "del", NS])

check("selftest tcp_tuning_peer: ok" in console, "the board's self-test passed")
for bad in ("noarp", "nosynack", "nodata"):
    check(bad not in results, f"the peer ran through ({bad} {results.get(bad)})")
if os.path.exists(pcap):
    analyse(pcap)
else:
    check(False, "tcpdump wrote a capture")
if failures:
    print("\n".join(console[-40:]))
print("tcp_tuning_boot:", "FAILED" if failures else "ok")
sys.exit(1 if failures else 0)
