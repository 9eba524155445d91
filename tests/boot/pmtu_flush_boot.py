#!/usr/bin/env python3
"""A path MTU learnt and locked before a route flush does not outlive it.

As root: a namespace this test makes and removes holds a tap device that is
the qvlyn-g board's eth0 cable (host 10.77.4.13/24); the board program
board_pmtu_flush gives eth0 10.77.4.1 and sends data to one connection on
port 7001, flushes the routes, then does the same on port 7002. The host
peer reads both with its own TCP while a scapy sniffer watches the board's
segments:
- on the first connection, after full segments, the host stops reading
  until its window is closed and sends one ICMP fragmentation-needed with
  next-hop MTU 68 quoting the sequence number it acknowledged last: the
  board goes down to the floor (552, locked) and sends segments of that
  size once reading resumes;
- on the second connection, after the flush, full segments again, then a
  fragmentation-needed with MTU 1000: the board must go down to 1000 (a lock
  kept across the flush would ignore it).
Every wait is for a segment or a console line, with a generous bound.
Without root or a tool the test is skipped with a line saying why.

usage: pmtu_flush_boot.py EMULATOR TEST_ELF"""
import subprocess
import sys
import tempfile

import bootlib
import hostnet
from bootlib import check

emu, elf = sys.argv[1:3]
bootlib.require_root()
bootlib.require_tool("ip")
hostnet.require_scapy()

BOARD, HOST = "10.77.4.1", "10.77.4.13"

# For each port: connect (again until the board listens), read, and once
# full segments came, answer the latest with a fragmentation-needed of the
# given MTU; then wait for a segment of the size that MTU gives. Prints
# "PORT full N after M" (M: the payload expected, or "none" and the sizes
# seen since the error).
PEER = f"""
import socket, sys, threading, time
from scapy.all import Ether, ICMP, IP, TCP, conf, sendp
from hostnet import PATIENCE, sniffer, wait_until
conf.verb = 0
IFACE, K, ME = sys.argv[1], "{BOARD}", "{HOST}"
segs = sniffer(IFACE, lambda p: p.haslayer(TCP) and p[IP].src == K and len(p[TCP].payload) > 0)
zero = sniffer(IFACE, lambda p: p.haslayer(TCP) and p[IP].src == ME and p[TCP].window == 0)
print("ready", flush=True)
sys.stdin.readline()

def connect(port):
    end = time.monotonic() + PATIENCE
    while True:
        s = socket.socket()
        # A small fixed buffer: the window closes soon after reading stops.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
        try:
            s.settimeout(10)
            s.connect((K, port))
            s.settimeout(None)
            return s
        except OSError:
            s.close()
            if time.monotonic() > end:
                raise
            time.sleep(0.05)

def drain(s, reading):
    try:
        while reading.wait() and s.recv(65536):
            pass
    except OSError:
        pass

def run(port, mtu):
    s = connect(port)
    reading = threading.Event()
    reading.set()
    threading.Thread(target=drain, args=(s, reading), daemon=True).start()
    mine = lambda: [p for p in segs.got if p[TCP].sport == port]
    if not wait_until(lambda: len(mine()) >= 8):
        print(port, "nodata", flush=True)
        return
    full = max(len(p[TCP].payload) for p in mine())
    want = max(mtu, 552) - 40 - (1460 - full)
    # Reading stops until the host closes its window: the board then has
    # everything acknowledged and sends nothing new, so an error quoting the
    # acknowledged sequence number is within what the board has sent.
    reading.clear()
    closed = lambda: [p for p in zero.got if p[TCP].dport == port]
    if not wait_until(closed):
        print(port, "noclose", flush=True)
        return
    last, una = mine()[-1], closed()[-1][TCP].ack
    quoted = last[IP].copy()
    quoted[TCP].seq = una
    n = len(mine())
    sendp(Ether(dst=last[Ether].src, src=last[Ether].dst) / IP(src=ME, dst=K) /
          ICMP(type=3, code=4, nexthopmtu=mtu) / bytes(quoted)[:28], iface=IFACE)
    # The error goes out before the window update that reading brings, so
    # the board takes it while the quoted number is still unacknowledged.
    reading.set()
    wait_until(lambda: len(mine()) >= n + 64 or any(len(p[TCP].payload) == want for p in mine()[n:]))
    got = any(len(p[TCP].payload) == want for p in mine()[n:])
    sizes = sorted(set(len(p[TCP].payload) for p in mine()[n:]))
    print(port, "full", full, "after", want if got else "none", *sizes[:8], flush=True)
    s.close()

run(7001, 68)
run(7002, 1000)
segs.stop()
zero.stop()
"""

console, peer_out = [], ""
with hostnet.Netns("pmtu") as net:
    tap = net.tap(addr=f"{HOST}/24")
    peer = net.python(PEER, tap)
    check(hostnet.wait_line(peer.stdout, r"^ready$") is not None, "the scapy peer started")
    cmd = net.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "400000000000",
                  "--append", "board=qvlyn-g board_pmtu_flush", "--nic", f"eth1=tap:{tap}")
    with tempfile.TemporaryFile() as err, \
            bootlib.BoardConsole(net.popen(cmd, stdout=subprocess.PIPE, stderr=err)) as board:
        console = board.lines
        if board.wait("board_pmtu_flush: ready", 240):
            check(hostnet.BoardClock(net, None, BOARD).reachable(), "the board answers a ping")
            peer.stdin.write("go\n")
            peer.stdin.flush()
            peer_out, _ = peer.communicate(timeout=hostnet.PATIENCE * 4)
            check(board.wait("board_pmtu_flush: done", 120) is not None, "the board program ended")
        else:
            check(False, "the board program started")

print("\n".join(l for l in console if "board_pmtu_flush" in l))
print(peer_out)
check(not any("FAILED" in l for l in console), "no board check failed")
lines = {l.split()[0]: l.split()[1:] for l in peer_out.splitlines() if l.split()}
first, second = lines.get("7001", []), lines.get("7002", [])
check(first[:1] == ["full"] and first[3:4] == [str(int(first[1]) - 948)] if len(first) >= 4 else False,
      f"MTU 68 took the board's segments down to the 552-byte floor ({first})")
check(second[:1] == ["full"] and second[1:2] == first[1:2],
      f"after the flush the second connection sent full segments again ({second})")
check(second[3:4] == [str(int(second[1]) - 500)] if len(second) >= 4 else False,
      f"after the flush MTU 1000 took the segments down to it ({second})")
bootlib.finish()
