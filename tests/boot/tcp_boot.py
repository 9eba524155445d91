#!/usr/bin/env python3
"""TCP's answers for a port without listener, seen from a host peer.

As root: a namespace this test makes and removes holds a tap device that is
the qvlyn board's eth0 cable; the tcp_closed_port_peer self-test gives eth0
10.77.0.1/8, and scapy in the namespace (10.77.0.2) sends to port 9: a SYN
must draw RST|ACK with seq 0 and ack = its seq + 1, a bare ACK a RST whose
seq is its ack, and a RST, a SYN with a bad checksum and a SYN with data
offset 4 nothing. Each probe is followed by a SYN from another port whose
RST|ACK marks that the board has dealt with the probe, so what the probe
drew is counted without a fixed wait. Without root, or without scapy, the
test is skipped with a line saying why.

usage: tcp_boot.py EMULATOR TEST_ELF"""
import re
import subprocess
import sys
import tempfile

import bootlib
import hostnet
from bootlib import check, failures

emu, elf = sys.argv[1:3]
bootlib.require_root()
bootlib.require_tool("ip")
hostnet.require_scapy()

PEER = """
import sys
from scapy.all import ARP, Ether, IP, TCP, conf, get_if_hwaddr, sendp, srp1
from hostnet import arp_ask, sniffer, wait_until
conf.verb = 0
IFACE, ME, K = sys.argv[1], "10.77.0.2", "10.77.0.1"
print("ready", flush=True)
sys.stdin.readline()
mine = get_if_hwaddr(IFACE)
ans = arp_ask(IFACE, K, ME, mine)
if ans is None:
    print("noarp", flush=True)
    sys.exit(0)
theirs = ans[ARP].hwsrc
sn = sniffer(IFACE, lambda p: p.haslayer(TCP) and p[IP].src == K)
def probe(n, name, seg):
    mark = 45000 + n
    sendp(Ether(dst=theirs, src=mine) / IP(src=ME, dst=K) / seg, iface=IFACE)
    sendp(Ether(dst=theirs, src=mine) / IP(src=ME, dst=K) / TCP(sport=mark, dport=9, flags="S", seq=1), iface=IFACE)
    if not wait_until(lambda: any(p[TCP].dport == mark for p in sn.got)):
        print(name, "nomark", flush=True)
        return
    got = [p for p in sn.got if p[TCP].dport == seg.sport]
    print(name, len(got), " ".join(f"{int(p[TCP].flags)}:{p[TCP].seq}:{p[TCP].ack}" for p in got), flush=True)
probe(0, "syn", TCP(sport=40000, dport=9, flags="S", seq=1000))
probe(1, "ack", TCP(sport=40001, dport=9, flags="A", seq=1, ack=777))
probe(2, "rst", TCP(sport=40002, dport=9, flags="R", seq=5))
probe(3, "badsum", TCP(sport=40003, dport=9, flags="S", seq=5, chksum=0x1234))
probe(4, "doff4", TCP(sport=40004, dport=9, flags="S", seq=5, dataofs=4))
sn.stop()
print("done", flush=True)
"""


results = {}
console = []
with hostnet.Netns("tcp") as net:
    tap = net.tap()
    peer = net.python(PEER, tap)
    check(hostnet.wait_line(peer.stdout, r"^ready$") is not None, "the scapy peer started")
    cmd = net.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "40000000000",
                  "--nic", f"eth1=tap:{tap}", "--append", "board=qvlyn-g zavik.selftest=tcp_closed_port_peer")
    with tempfile.TemporaryFile() as err, \
            bootlib.BoardConsole(net.popen(cmd, stdout=subprocess.PIPE, stderr=err)) as board:
        console = board.lines
        for line in board.follow(re.compile("FAILED"), 240):
            if line.endswith("tcp selftest: peer ready"):
                peer.stdin.write("go\n")
                peer.stdin.flush()
                out, _ = peer.communicate(timeout=hostnet.PATIENCE * 2)
                for l in out.splitlines():
                    parts = l.split()
                    if parts:
                        results[parts[0]] = parts[1:]
                break

check("noarp" not in results, "the board answered the peer's ARP request")
check(results.get("syn", [None])[0] == "1", f"one answer to the SYN: {results.get('syn')}")
if results.get("syn", [None])[0] == "1":
    check(results["syn"][1] == f"{0x14}:0:1001", f"the SYN drew RST|ACK seq 0 ack 1001: {results['syn'][1]}")
check(results.get("ack", [None])[0] == "1", f"one answer to the bare ACK: {results.get('ack')}")
if results.get("ack", [None])[0] == "1":
    check(results["ack"][1] == f"{0x04}:777:0", f"the ACK drew RST seq 777: {results['ack'][1]}")
for name in ("rst", "badsum", "doff4"):
    check(results.get(name, [None])[0] == "0", f"no answer to the {name} segment: {results.get(name)}")
for name, got in sorted(results.items()):
    print("tcp_boot:", name, *got)
if failures:
    print("\n".join(console[-30:]))
bootlib.finish()
