#!/usr/bin/env python3
"""SYN cookies and Fast Open between the board and host peers over a tap.

As root: a namespace this test makes and removes holds a tap device that is
the qvlyn-g board's eth0 cable (host 10.83.0.2/24); the board program
board_tcp_cookies gives eth0 10.83.0.1 and
- with tcp_syncookies 2 serves one HTTP request on port 80: curl must get
  the body; a scapy peer on 10.83.0.3 (an address no host stack owns) then
  completes one handshake with the right cookie (no RST) and answers
  another SYN-ACK with a changed cookie, which must get a RST;
- with tcp_fastopen 3 and the listener's Fast Open option set, serves two
  requests on port 81 to `curl --tcp-fastopen` (the namespace has
  net.ipv4.tcp_fastopen=1): the first SYN-ACK carries an 8-byte cookie, the
  second SYN carries that cookie and the request, the board's SYN-ACK
  acknowledges the request's bytes (its data was taken before the final
  ACK) and the board's first read returns them.
The emulator records the cable in its capture of the port, which scapy
reads; every wait for the board is for an answer or a console line, with a
generous bound. Without root or a tool
the test is skipped with a line saying why.

usage: tcp_cookie_boot.py EMULATOR TEST_ELF"""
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
bootlib.require_tool("ip", "curl")
hostnet.require_scapy()

BOARD, HOST, SCAPY = "10.83.0.1", "10.83.0.2", "10.83.0.3"

# Two handshakes to the cookie listener: one right, one with the cookie
# changed; prints what the board answered to each final ACK. Started before
# the board boots, it goes on "go". After each final ACK a SYN to the closed
# port 9 draws a RST|ACK that marks the ACK as dealt with.
COOKIE_PEER = f"""
import sys
from scapy.all import ARP, Ether, IP, TCP, conf, get_if_hwaddr, sendp, srp1
from hostnet import arp_ask, arp_responder, sniffer, wait_until
conf.verb = 0
IFACE, ME, K = sys.argv[1], "{SCAPY}", "{BOARD}"
mine = get_if_hwaddr(IFACE)
arp = arp_responder(IFACE, ME, mine)
segs = sniffer(IFACE, lambda p: p.haslayer(TCP) and p[IP].src == K and p[TCP].sport in (80, 9))
seen = segs.got
print("ready", flush=True)
sys.stdin.readline()
ans = arp_ask(IFACE, K, ME, mine)
if ans is None:
    print("noarp", flush=True)
    sys.exit(0)
mac = ans[ARP].hwsrc
def handshake(sport, delta):
    isn = 50000 + sport
    sendp(Ether(dst=mac, src=mine) / IP(src=ME, dst=K) / TCP(sport=sport, dport=80, flags="S", seq=isn,
          options=[("MSS", 1400)]), iface=IFACE)
    got = wait_until(lambda: [p for p in seen if p[TCP].dport == sport and p[TCP].flags & 0x12 == 0x12])
    if not got:
        print(sport, "nosynack", flush=True)
        return
    synack = got[0]
    n = len(seen)
    sendp(Ether(dst=mac, src=mine) / IP(src=ME, dst=K) / TCP(sport=sport, dport=80, flags="A", seq=isn + 1,
          ack=synack[TCP].seq + 1 + delta, window=8192), iface=IFACE)
    mark = sport + 1000
    sendp(Ether(dst=mac, src=mine) / IP(src=ME, dst=K) / TCP(sport=mark, dport=9, flags="S", seq=1), iface=IFACE)
    if not wait_until(lambda: any(p[TCP].dport == mark for p in seen[n:])):
        print(sport, "nomark", flush=True)
        return
    rst = [p for p in seen[n:] if p[TCP].sport == 80 and p[TCP].dport == sport and p[TCP].flags & 0x04]
    print(sport, "rst" if rst else "norst", (rst[0][TCP].seq - (synack[TCP].seq + 1 + delta)) if rst else "", flush=True)
handshake(42001, 0)
handshake(42002, 0x10000)
segs.stop()
arp.stop()
"""


def pcap_report(pcap):
    """The Fast Open exchanges on port 81 in the capture, as text lines."""
    code = f"""
from scapy.all import IP, TCP, rdpcap
BOARD = "{BOARD}"
import struct
def tfo(p):
    # scapy gives the cookie as bytes, one 32-bit number or a tuple of them.
    for o in p[TCP].options:
        if o[0] in ("TFO", 34):
            v = o[1]
            if isinstance(v, (bytes, bytearray)):
                return bytes(v)
            if isinstance(v, int):
                v = (v,)
            return b"".join(struct.pack("!I", x) for x in (v or ()))
    return None
for p in rdpcap("{pcap}"):
    if not p.haslayer(TCP) or 81 not in (p[TCP].sport, p[TCP].dport):
        continue
    t = p[TCP]
    if not t.flags & 0x02:
        continue
    c = tfo(p)
    kind = "synack" if t.flags & 0x10 else "syn"
    print(kind, t.seq, t.ack, len(bytes(t.payload)), "-" if c is None else c.hex() or "empty")
"""
    return subprocess.run([PY, "-c", code], capture_output=True, text=True).stdout.splitlines()


tmp = bootlib.scratch()
pcap = os.path.join(tmp, "eth1.pcap")
console = []
curl1 = curl_fo = []
peer_out = ""
with hostnet.Netns("tcpk") as net:
    net.run("sysctl", "-qw", "net.ipv4.tcp_fastopen=1")
    tap = net.tap(addr=f"{HOST}/24")
    peer = net.python(COOKIE_PEER, tap)
    check(hostnet.wait_line(peer.stdout, r"^ready$") is not None, "the scapy peer started")
    cmd = net.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "400000000000",
                  "--append", "board=qvlyn-g board_tcp_cookies", "--nic", f"eth1=tap:{tap}", "--pcap", f"eth1={pcap}")
    with tempfile.TemporaryFile() as err, \
            bootlib.BoardConsole(net.popen(cmd, stdout=subprocess.PIPE, stderr=err)) as board:
        console = board.lines

        def curl(*extra, port=80):
            return net.run("curl", "-s", "-m", "60", *extra, f"http://{BOARD}:{port}/", check=False).stdout

        if board.wait("board_tcp_cookies: ready", 240):
            # The link must be up: a connect whose address never resolves fails.
            check(hostnet.BoardClock(net, None, BOARD).reachable(), "the board answers a ping")
            check(curl() == "cookie", "curl fetched the page through a SYN cookie")
            peer.stdin.write("go\n")
            peer.stdin.flush()
            peer_out, _ = peer.communicate(timeout=hostnet.PATIENCE * 2)
            net.run(PY, "-c", f"import socket; socket.create_connection(('{BOARD}', 90), 30).close()", check=False)
            opt = board.wait("board_tcp_cookies: fastopen option", 60)
            check(opt is not None and opt.endswith("option 0"),
                  f"the listener's Fast Open option was set ({opt})")
            curl_fo = [curl("--tcp-fastopen", port=81) for _ in range(2)]
            board.wait("board_tcp_cookies: done", 90)
        else:
            check(False, "the board program started")

print("\n".join(l for l in console if "board_tcp_cookies" in l))
print(peer_out)
check(not any("FAILED" in l for l in console), "no board check failed")
check(any("cookie http served" in l for l in console), "the board served the cookie connection")
lines = dict(l.split(" ", 1) for l in peer_out.splitlines() if " " in l)
check(lines.get("42001", "").startswith("norst"), "the right cookie completed the handshake without RST")
check(lines.get("42002", "") == "rst 0", "a changed cookie got a RST at the ACK's acknowledgement number")
check(curl_fo == ["fastopen", "fastopen"], f"curl --tcp-fastopen got both pages ({curl_fo})")

report = pcap_report(pcap)
print("\n".join(report))
syns = [l.split() for l in report if l.startswith("syn ")]
synacks = [l.split() for l in report if l.startswith("synack ")]
check(len(syns) >= 2 and len(synacks) >= 2, "two Fast Open handshakes were recorded")
if len(syns) >= 2 and len(synacks) >= 2:
    cookie = synacks[0][4]
    check(syns[0][4] == "empty", "the first SYN asked for a cookie")
    check(len(cookie) == 16, f"the first SYN-ACK carried an 8-byte cookie ({cookie})")
    seq, plen = int(syns[1][1]), int(syns[1][3])
    check(syns[1][4] == cookie and plen > 0, "the second SYN carried the cookie and the request")
    check(int(synacks[1][2]) == (seq + 1 + plen) % (1 << 32),
          "the second SYN-ACK acknowledged the SYN's data")
    first = next((l for l in console if "fastopen 1 first read" in l), "")
    check(first.split()[-1:] and int(first.split()[-1]) >= plen,
          f"the board's first read returned the SYN's data ({first})")
bootlib.finish()
