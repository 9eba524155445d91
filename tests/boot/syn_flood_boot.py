#!/usr/bin/env python3
"""A SYN flood from 1,000 on-link sources that never answer ARP, against a
listener on the qvlyn-g board (10.112.2.2/16, port 7000, tcp_syncookies at
its default), over a tap in a network namespace this test makes and
removes (host 10.112.0.1/16).

The board program board_syn_flood serves port 7000 from a root child and
reports MemFree, Slab and eth0's received packets on "mem". A peer sends
prebuilt SYNs (MSS, SACK, timestamps, window scale) from 10.112.10.1 on,
four ports each, round after round, in batches that the board takes as
fast as it can. Each
SYN-ACK waits on an unresolved neighbour: every entry may queue
unres_qlen_bytes, but all of them together must stay within a bound that
fits the board. Checked:
- the board took at least 2 * FLOOD_FRAMES of the flood's frames, half of
  them before the client's try;
- the memory taken (the fall of MemFree from before the flood to its
  lowest sample during it) stays below BOUND_KIB;
- a real client (the host) connects and gets "pong" during the flood and
  after it;
- the serving child is alive at the end, and nobody was killed for memory.

Without root, ip, ping or scapy the test skips with a line saying why.

usage: syn_flood_boot.py EMULATOR TEST_ELF"""
import subprocess
import sys
import threading
import time

import bootlib
import hostnet
from bootlib import check

emu, elf = sys.argv[1:3]
bootlib.require_root("the namespace and its tap device")
bootlib.require_tool("ip", "ping")
hostnet.require_scapy()

BOARD, HOST, PORT = "10.112.2.2", "10.112.0.1", 7000
SOURCES, PORTS = 1000, 4
# Frames of the flood the board takes before the client tries, and in all
# twice that; a batch fits the board's receive ring (256), and the next goes
# once the board has taken it: the emulator drops what the ring has no room
# for, the client's segments among them.
FLOOD_FRAMES = 60000
BATCH = 200
BOUND_KIB = 6 * 1024

# The flooder: builds one SYN per source and port, says "ready", then for
# each "send N" on stdin sends the next N (round after round) and says "sent".
FLOOD = r"""
import logging, random, socket, sys
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import Ether, IP, TCP
iface, board, board_mac, sources, ports = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
rng = random.Random(190)
frames = []
for i in range(sources):
    mac = "02:%02x:%02x:%02x:%02x:%02x" % (0x70, i >> 8, i & 255, rng.randrange(256), rng.randrange(256))
    src = "10.112.%d.%d" % (10 + i // 250, 1 + i % 250)
    for p in range(ports):
        syn = Ether(src=mac, dst=board_mac) / IP(src=src, dst=board) / TCP(
            sport=20000 + p, dport=7000, flags="S", seq=rng.randrange(1 << 32), window=64240,
            options=[("MSS", 1460), ("SAckOK", b""), ("Timestamp", (rng.randrange(1 << 32), 0)), ("WScale", 7)])
        frames.append(bytes(syn))
# Sources in turn: each round visits every source once per port.
frames = [frames[s * ports + p] for p in range(ports) for s in range(sources)]
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((iface, 0))
print("ready", len(frames), flush=True)
at = 0
for line in sys.stdin:
    for _ in range(int(line.split()[1])):
        s.send(frames[at])
        at = (at + 1) % len(frames)
    print("sent", flush=True)
"""


def client(net):
    """Connects from the host, sends a line and returns the answer ('' on failure)."""
    code = ("import socket, sys\n"
            "try:\n"
            f"    c = socket.create_connection(('{BOARD}', {PORT}), timeout=90)\n"
            "    c.sendall(b'ping\\n')\n"
            "    print(c.recv(64).decode(errors='replace').strip())\n"
            "except OSError as e:\n"
            "    print('error', e)\n")
    r = net.run(hostnet.PY, "-c", code, check=False, timeout=hostnet.PATIENCE * 2)
    return r.stdout.strip()


with hostnet.Netns("syn") as net:
    tap = net.tap(addr=f"{HOST}/16")
    cmd = net.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "0", "--max-insns", "2000000000000",
                  "--append", "board=qvlyn-g board_syn_flood", "--nic", f"eth1=tap:{tap}")
    with bootlib.BoardConsole(subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                               stderr=subprocess.DEVNULL)) as board:
        def mem():
            """(MemFree kB, Slab kB, eth0 rx packets) from the board, or None."""
            since = len(board.lines)
            board.tell("mem")
            line = board.wait("board_syn_flood: mem ", since=since)
            return tuple(int(x) for x in line.split()[2:5]) if line else None

        check(board.wait("board_syn_flood: ready", 240) is not None, "the board program started")
        check(hostnet.BoardClock(net, None, BOARD).reachable(), "the board answers a ping")
        check(client(net) == "pong", "before the flood the listener answers")
        neigh = net.run("ip", "neigh", "show", BOARD, "dev", tap).stdout.split()
        board_mac = neigh[neigh.index("lladdr") + 1] if "lladdr" in neigh else "ff:ff:ff:ff:ff:ff"
        base = mem()
        check(base is not None, "the board reports its memory")
        flood = net.python(FLOOD, tap, BOARD, board_mac, str(SOURCES), str(PORTS))
        ready = hostnet.wait_line(flood.stdout, r"^ready (\d+)")
        check(ready is not None, "the flooder built its SYNs")

        samples = []
        during = []

        def received():
            return samples[-1][2] - base[2] if samples and base else 0

        def pump(pred, limit):
            """Sends batches until pred() holds, each once the board's count
            of received frames has stopped moving; samples its memory."""
            end = time.monotonic() + limit
            while not pred() and time.monotonic() < end:
                flood.stdin.write(f"send {BATCH}\n")
                flood.stdin.flush()
                if hostnet.wait_line(flood.stdout, r"^sent") is None:
                    break
                last = None
                while True:
                    m = mem()
                    if m is None:
                        return
                    samples.append(m)
                    if m[2] == last:
                        break
                    last = m[2]

        # The flood fills the queues, then a real client connects while it
        # goes on.
        pump(lambda: received() >= FLOOD_FRAMES, hostnet.PATIENCE * 4)
        talker = threading.Thread(target=lambda: during.append(client(net)))
        talker.start()
        pump(lambda: not talker.is_alive() and received() >= 2 * FLOOD_FRAMES, hostnet.PATIENCE * 8)
        talker.join(timeout=hostnet.PATIENCE * 2)
        flood.stdin.close()
        flood.wait(timeout=hostnet.PATIENCE)
        after = client(net)
        since = len(board.lines)
        board.tell("quit")
        alive = board.wait("board_syn_flood: server alive", since=since)
        console = board.lines

    if base and samples:
        low = min(s[0] for s in samples)
        got = samples[-1][2] - base[2]
        taken = base[0] - low
        slab = max(s[1] for s in samples) - base[1]
        print(f"MemFree {base[0]} kB before the flood, lowest {low} kB: {taken} kB taken (Slab +{slab} kB); "
              f"{got} frames received")
        check(got >= 2 * FLOOD_FRAMES, f"the board took the flood: {got} frames, at least {2 * FLOOD_FRAMES}")
        check(taken <= BOUND_KIB, f"the flood took {taken} kB, at most {BOUND_KIB} kB")
    else:
        check(False, "memory samples during the flood")
    check(during == ["pong"], f"during the flood the listener answered a real client ({during})")
    check(after == "pong", f"after the flood the listener answers ({after})")
    check(alive is not None, "the serving child lives on")
    check(not any("invoked oom-killer" in l or "Out of memory" in l for l in console), "nobody was killed for memory")
bootlib.finish()
