#!/usr/bin/env python3
"""TCP over IPv6 between the board and a host peer over a tap device.

As root: a namespace this test makes and removes holds a tap device that is
the qvlyn-g board's eth0 cable (host fd79::2/64); the board program
board_tcp6_peer gives eth0 fd79::1/64, then
- on port 5001 a host socket sends 1 MiB of random bytes and reads what the
  board sends back: both directions keep the sha256 of the data (the board
  finds the host by neighbour discovery; the host is given the board's
  link-layer address, as the board does not answer solicitations for its
  address yet);
- the board connects to the host's port 5002 and sends 256 KiB of a
  numbered pattern, which the host reads whole; the board's socket asked
  for scheduler, sent and acknowledged time stamps, and every key must be
  reported in that order ("stamps ok").
Each wait is for an answer or a console line, with a generous bound.
Without root or ip the test is skipped with a line saying why.

usage: tcp6_peer_boot.py EMULATOR TEST_ELF"""
import hashlib
import os
import re
import subprocess
import sys
import tempfile

import bootlib
import hostnet
from bootlib import check

emu, elf = sys.argv[1:3]
bootlib.require_root()
bootlib.require_tool("ip")

BOARD, HOST, SENT = "fd79::1", "fd79::2", 262144

# The host's side: the board's listener first, then its connection.
PEER = f"""
import hashlib, socket, sys, time
blob = open(sys.argv[1], "rb").read()
srv = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("{HOST}", 5002))
srv.listen(1)
for attempt in range(10):
    try:
        s = socket.create_connection(("{BOARD}", 5001), timeout=300)
        break
    except OSError as e:
        # Neighbour discovery gives up after three solicitations; ask again.
        print("connect", e, flush=True)
        time.sleep(1)
else:
    sys.exit("no connection")
s.sendall(blob)
s.shutdown(socket.SHUT_WR)
back = b""
while True:
    d = s.recv(65536)
    if not d:
        break
    back += d
s.close()
print("echo", hashlib.sha256(back).hexdigest(), len(back), flush=True)
srv.settimeout(300)
c, peer = srv.accept()
got = b""
while True:
    d = c.recv(65536)
    if not d:
        break
    got += d
want = bytes((i * 7 + 3) & 0xff for i in range({SENT}))
print("stream", peer[0], len(got), got == want, flush=True)
"""

tmp = bootlib.scratch()
blob = os.urandom(1 << 20)
src = os.path.join(tmp, "src.bin")
with open(src, "wb") as f:
    f.write(blob)
console, peer_out = [], ""
with hostnet.Netns("tcp6") as net:
    tap = net.tap()
    net.run("ip", "-6", "addr", "add", f"{HOST}/64", "dev", tap, "nodad")
    cmd = net.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "400000000000",
                  "--append", "board=qvlyn-g board_tcp6_peer", "--nic", f"eth1=tap:{tap}",
                  *(["--pcap", f"eth1={os.environ['TCP6_PCAP']}"] if os.environ.get("TCP6_PCAP") else []))
    with tempfile.TemporaryFile() as err, \
            bootlib.BoardConsole(net.popen(cmd, stdout=subprocess.PIPE, stderr=err)) as board:
        console = board.lines
        ready = board.wait("board_tcp6_peer: ready 0 0 ", 240)
        if ready:
            # The board does not answer solicitations for its address yet:
            # the host is told its link-layer address; the board finds the
            # host's by its own solicitation.
            mac = re.search(r"ready 0 0 ([0-9a-f:]{17})", ready).group(1)
            net.run("ip", "-6", "neigh", "replace", BOARD, "lladdr", mac, "dev", tap, "nud", "permanent")
            peer = net.python(PEER, src, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            peer_out, _ = peer.communicate(timeout=800)
            board.wait("board_tcp6_peer: sent", 120)
            board.wait("test board_tcp6_peer: ", 60)
        else:
            check(False, "the board program became ready")

want = hashlib.sha256(blob).hexdigest()
check(f"echo {want} {1 << 20}" in peer_out, f"the 1 MiB stream came back with its sha256: {peer_out[-300:]}")
echo = next((l for l in console if "board_tcp6_peer: echoed" in l), "")
check(f"echoed {1 << 20} of {1 << 20}" in echo, f"the board read and sent 1 MiB: {echo}")
check(f"stream {BOARD} {SENT} True" in peer_out, f"the board's connection carried its stream: {peer_out[-300:]}")
check(any("board_tcp6_peer: stamps ok" in l for l in console), "the stream's time stamps came in order")
check(any(l.startswith("test board_tcp6_peer: ok") for l in console), "board_tcp6_peer passed")
check(not any("FAILED" in l or "Oops" in l or "panic" in l for l in console), "no failure on the console")
if bootlib.failures:
    print("\n".join(console[-40:]))
    print(peer_out)
bootlib.finish()
