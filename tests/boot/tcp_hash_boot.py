#!/usr/bin/env python3
"""One board listener under a run of host connections, with no kernel warning.

As root: a namespace this test makes and removes holds a tap device that is
the qvlyn-g board's eth0 cable (host 10.86.0.2/24); the board program
board_tcp_hash gives eth0 10.86.0.1 and serves port 7000 (backlog 64) one
connection at a time, reading each to its end. The host peer, in order:
- sends 16 MiB twice, each on its own connection;
- opens 200 connections one after the other, each sending one byte;
- opens 30 connections at once, each sending one byte;
- opens one last connection that says "end".
Every connection waits for the board to close it, so each step starts when
the board has finished the one before. The board must have served all 233
connections with every byte, and its console must show no warning, oops or
panic (the test image checks each released request record and poisons it).
Without root or a tool the test is skipped with a line saying why.

usage: tcp_hash_boot.py EMULATOR TEST_ELF"""
import re
import subprocess
import sys

import bootlib
import hostnet
from bootlib import check, failures

emu, elf = sys.argv[1:3]
PY = hostnet.PY
bootlib.require_root()
bootlib.require_tool("ip")

BOARD, HOST, PORT = "10.86.0.1", "10.86.0.2", 7000
BIG, SEQUENTIAL, CONCURRENT = 16 << 20, 200, 30

# The host peer: one line per step with what it saw.
PEER = f"""
import socket, threading
def conn(data):
    s = socket.create_connection(("{BOARD}", {PORT}), timeout=300)
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
    while s.recv(4096):
        pass
    s.close()
def tally(name, n, data):
    ok = 0
    for _ in range(n):
        try:
            conn(data)
            ok += 1
        except OSError as e:
            print(name, "error", e, flush=True)
    print(name, ok, flush=True)
big = bytes(range(256)) * ({BIG} // 256)
tally("transfers", 2, big)
tally("sequential", {SEQUENTIAL}, b"x")
results = []
def one():
    try:
        conn(b"x")
        results.append(True)
    except OSError as e:
        print("concurrent error", e, flush=True)
threads = [threading.Thread(target=one) for _ in range({CONCURRENT})]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("concurrent", len(results), flush=True)
tally("end", 1, b"end")
"""

console = []
peer_out = ""
with hostnet.Netns("tch") as net:
    tap = net.tap(addr=f"{HOST}/24")
    cmd = net.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "400000000000",
                  "--append", "board=qvlyn-g board_tcp_hash", "--nic", f"eth1=tap:{tap}")
    with bootlib.BoardConsole(net.popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)) as board:
        console = board.lines
        if board.wait("board_tcp_hash: ready", 300):
            r = subprocess.run(net.cmd(PY, "-c", PEER), capture_output=True, text=True, timeout=480)
            peer_out = r.stdout + r.stderr
            board.wait("board_tcp_hash: served", 120)
        else:
            check(False, "the board program became ready")

lines = console
steps = dict(l.split(" ", 1) for l in peer_out.splitlines() if " " in l)
check(steps.get("transfers") == "2", f"both transfers reached the board: {steps.get('transfers')}")
check(steps.get("sequential") == str(SEQUENTIAL), f"the sequential connections: {steps.get('sequential')}")
check(steps.get("concurrent") == str(CONCURRENT), f"the concurrent connections: {steps.get('concurrent')}")
transfers = [l for l in lines if l.startswith("board_tcp_hash: transfer ")]
check(transfers == [f"board_tcp_hash: transfer {BIG}"] * 2, f"the board read each transfer whole: {transfers}")
total = 2 + SEQUENTIAL + CONCURRENT + 1
want = f"board_tcp_hash: served {total} {2 * BIG + SEQUENTIAL + CONCURRENT + 3}"
check(want in lines, f"the board served every connection and byte: "
      f"{next((l for l in lines if l.startswith('board_tcp_hash: served')), None)}")
faults = [l for l in lines if re.search(r"WARNING:|Oops|BUG:|Kernel panic|Call Trace|FAILED", l)]
check(not faults, f"no kernel warning, oops or panic: {faults}")
if failures:
    print("\n".join(lines[-60:]))
    print(peer_out)
bootlib.finish()
