#!/usr/bin/env python3
"""ICMP on the qvlyn board's eth0 (10.9.0.1/24) with a host peer (10.9.0.2 on
a tap device in a network namespace this test makes and removes; GE1's
cable is the emulator's port eth1).

The user program raw_sockets runs with icmp_peer=1. At "peer unicast" the
host's ping must be answered, a timestamp request too (type 14, originate
time echoed), a broadcast echo must not be; then 30 datagrams of an unused
protocol, one every 0.1 s until nine have come back, must draw protocol
unreachables as a burst of 6 and then one a second, none longer than 576
bytes and none with a bad checksum. At "peer broadcast"
(icmp_echo_ignore_broadcasts 0) the broadcast echo must be answered. The peer
moves the board on with echo requests carrying "zv-broadcast" and "zv-done".
Then, at each "peer replies N" (fd09::1/64 on the board, fd09::2 here), the
peer sends 100 unsolicited echo replies of 1400 bytes of each family to the
identifiers of ping sockets that user 65534 holds open on the board, which
reads them and checks that the kernel's memory stays as it was across the
rounds.
The emulator captures the port in virtual time and scapy reads the capture,
so the rate limit is judged by the board's clock.

Without root (or without ip, ping or scapy) the test skips with a
line saying why.

usage: icmp_boot.py EMULATOR TEST_ELF"""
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
bootlib.require_tool("ip", "ping")
PY = hostnet.PY
hostnet.require_scapy()

BOARD, HOST, BCAST = "10.9.0.1", "10.9.0.2", "10.9.0.255"
BOARD6, HOST6 = "fd09::1", "fd09::2"
REPLIES = 100  # of each family a round, as raw_sockets reads them

# The peer: commands on stdin, one result line each on stdout.
PEER = f"""
import socket, struct, sys, time
from scapy.all import Ether, IP, ICMP, Raw, sendp, get_if_hwaddr
from hostnet import sniffer, wait_until
TAP = sys.argv[1]
mac = get_if_hwaddr(TAP)
sn = sniffer(TAP, lambda p: p.haslayer(ICMP) and p[IP].src == "{BOARD}")
def seen(typ, ident=None):
    return [p for p in sn.got if p[ICMP].type == typ and (ident is None or p[ICMP].id == ident)]
def signal(name):
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    pkt = bytes(ICMP(type=8, id=0x7a76, seq=1) / Raw(b"zv-" + name.encode()))
    s.sendto(pkt, ("{BOARD}", 0))
    s.close()
def bcast_echo(ident):
    sendp(Ether(dst="ff:ff:ff:ff:ff:ff", src=mac) / IP(src="{HOST}", dst="{BCAST}") /
          ICMP(type=8, id=ident, seq=1) / Raw(b"broadcast"), iface=TAP, verbose=0)
print("ready", flush=True)
for cmd in sys.stdin:
    cmd = cmd.split()
    if not cmd or cmd[0] == "end":
        break
    if cmd[0] == "bcast":
        bcast_echo(int(cmd[1]))
        if cmd[2:] == ["answered"]:
            wait_until(lambda: seen(0, int(cmd[1])))
    elif cmd[0] == "tstamp":
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        s.sendto(bytes(ICMP(type=13, id=0x1313, seq=2, ts_ori=12345678, ts_rx=0, ts_tx=0)), ("{BOARD}", 0))
        s.close()
        wait_until(lambda: seen(14, 0x1313))
    elif cmd[0] == "unreach":
        # Until the burst and three more have come back (a slow board sees
        # the probes closer together in its time, so takes more of them).
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, 200)
        for i in range(250):
            s.sendto(bytes([i]) * 1400, ("{BOARD}", 0))
            time.sleep(0.1)
            if len([p for p in seen(3) if p[ICMP].code == 2]) >= 9:
                break
        s.close()
    elif cmd[0] == "replies":
        # Unsolicited echo replies to the board's ping sockets, a pair at a
        # time, paced a little so that the board's receive ring keeps up.
        body = bytes(i & 0xFF for i in range(1400))
        s4 = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        s6 = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)  # the kernel sums
        for i in range(int(cmd[1])):
            s4.sendto(bytes(ICMP(type=0, id=0x5151, seq=i) / Raw(body)), ("{BOARD}", 0))
            s6.sendto(struct.pack("!BBHHH", 129, 0, 0, 0x5252, i) + body, ("{BOARD6}", 0))
            if i % 4 == 3:
                time.sleep(0.005)
        s4.close()
        s6.close()
    elif cmd[0] == "signal":
        signal(cmd[1])
    print("done", flush=True)
"""

# Reads the capture: the ICMP messages from the board with their times and
# whether their checksums hold.
READER = f"""
import sys
from scapy.all import rdpcap, IP, ICMP, raw
for p in rdpcap(sys.argv[1]):
    if IP in p and p[IP].dst == "{BOARD}" and p[IP].proto == 200:
        print(f"probe {{float(p.time):.6f}} {{bytes(p[IP].payload)[0]}}")
    if IP not in p or ICMP not in p or p[IP].src != "{BOARD}":
        continue
    ip = p[IP]
    icmp = bytes(ip.payload)[: ip.len - ip.ihl * 4]
    s = 0
    for i in range(0, len(icmp) - 1, 2):
        s += icmp[i] << 8 | icmp[i + 1]
    if len(icmp) & 1:
        s += icmp[-1] << 8
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    ic = p[ICMP]
    extra = ic.ts_ori if ic.type == 14 else (bytes(ic.payload)[20] if ic.type == 3 and len(bytes(ic.payload)) > 20 else -1)
    print(f"{{float(p.time):.6f}} {{ip.len}} {{ic.type}} {{ic.code}} {{ic.id if ic.type in (0, 14) else 0}} {{s == 0xFFFF}} {{extra}}")
"""

tmp = tempfile.mkdtemp()
pcap = os.path.join(tmp, "eth1.pcap")
try:
    with hostnet.Netns("icmp") as net:
        tap = net.tap(addr=f"{HOST}/24")
        net.run("ip", "-6", "addr", "add", f"{HOST6}/64", "dev", tap, "nodad")
        peer = net.python(PEER, tap)
        check(hostnet.wait_line(peer.stdout, r"^ready$") is not None, "the scapy peer started")

        def tell(cmd):
            peer.stdin.write(cmd + "\n")
            peer.stdin.flush()
            return hostnet.wait_line(peer.stdout, r"^done$", timeout=hostnet.PATIENCE * 2) is not None

        ping_ok = None
        cmd = [emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "40000000000",
               "--append", "board=qvlyn-g icmp_peer=1 raw_sockets", "--nic", f"eth1=tap:{tap}",
               "--pcap", f"eth1={pcap}"]
        proc = net.popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        run = hostnet.RunnerConsole(proc, 300)
        console = run.console
        try:
            for line in run:
                if line.endswith("raw_sockets: peer unicast"):
                    # The link comes up first (an address that never resolves fails a ping).
                    hostnet.BoardClock(net, None, BOARD).reachable()
                    ping_ok = net.run("ping", "-c", "3", "-i", "0.3", "-W", "30", BOARD, check=False,
                                      timeout=hostnet.PATIENCE).returncode == 0
                    tell("tstamp")
                    tell("bcast 4001")
                    tell("unreach")
                    tell("signal broadcast")
                elif line.endswith("raw_sockets: peer broadcast"):
                    tell("bcast 4002 answered")
                    tell("signal done")
                elif re.search(r"raw_sockets: peer replies \d+$", line):
                    tell(f"replies {REPLIES}")
        finally:
            proc.kill()
            proc.wait(timeout=60)
        closing = run.closing
    check(closing == (1, 0), f"the runner's count: {closing}")
    check("test raw_sockets: ok" in console, "raw_sockets passed")
    check("raw_sockets: peer replies 4" in console, "the host's echo replies went to the board in five rounds")
    check("raw_sockets: peer done" in console, "raw_sockets reached the end of the peer steps")
    check(ping_ok is True, "ping from the host namespace was answered")
    out = subprocess.run([PY, "-c", READER, pcap], capture_output=True, text=True).stdout
    msgs, probes = [], {}
    for l in out.splitlines():
        if l.startswith("probe "):
            _, t, n = l.split()
            probes.setdefault(int(n), float(t))
            continue
        t, length, typ, code, ident, ok, extra = l.split()
        msgs.append((float(t), int(length), int(typ), int(code), int(ident), ok == "True", int(extra)))
    check(msgs and all(m[5] for m in msgs), "every ICMP message from the board has a good checksum")
    check(any(m[2] == 14 and m[4] == 0x1313 and m[6] == 12345678 for m in msgs),
          "the timestamp request was answered with its originate time")
    check(not any(m[2] == 0 and m[4] == 4001 for m in msgs), "a broadcast echo is ignored by default")
    check(any(m[2] == 0 and m[4] == 4002 for m in msgs), "a broadcast echo is answered with the setting at 0")
    unreach = [m for m in msgs if m[2] == 3 and m[3] == 2]
    check(all(m[1] <= 576 for m in unreach) and any(m[1] == 576 for m in unreach),
          f"unreachables are cut to 576 bytes: {[m[1] for m in unreach]}")
    # Probes 0-5 are answered at once (the quoted byte is the probe's
    # number), probe 6 is not; then one a second by the board's clock.
    first = [m[6] for m in unreach[:7]]
    check(first[:6] == [0, 1, 2, 3, 4, 5] and (len(first) < 7 or first[6] >= 8),
          f"the burst of six: probes {first}")
    check(len(unreach) >= 9, f"the burst and three more: {len(unreach)} unreachables")
    later = unreach[6:]
    check(all(b[0] - a[0] >= 0.8 for a, b in zip(later, later[1:])),
          f"the later unreachables a second apart: {[round(m[0], 3) for m in later]}")
    # Every probe left unanswered came within the second after the last
    # answer; the first probe after it was answered.
    for a, b in zip(later, later[1:]):
        quiet = [n for n in range(a[6] + 1, b[6]) if n in probes]
        late = [n for n in quiet if probes[n] - a[0] > 1.05]
        check(not late, f"probes {late} came over a second after the unreachable of {a[0]:.3f} s and were not answered")
    # The memory figures of the rounds of replies.
    print("\n".join(l for l in console if l.startswith("raw_sockets: the host's")))
    if failures:
        print("\n".join(console[-60:]))
        print(out)
finally:
    shutil.rmtree(tmp, ignore_errors=True)

bootlib.finish()
