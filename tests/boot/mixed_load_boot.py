#!/usr/bin/env python3
"""A mixed load on the qvlyn-g board from host peers over a tap, for 60
seconds of the board's time.

As root: a namespace this test makes and removes holds the tap that is
eth0's cable (host 10.79.6.2/24 and fd79:6::2/64); the board program
board_mixed_load gives eth0 10.79.6.1 and fd79:6::1, serves UDP echo, TCP
echo, a TCP sink and a TCP source in both families, and forks and execs a
program every 50 ms. One host peer runs these, all at once, each in a loop
(paced, so that the board is mostly idle and its 60 s cost little more on
the host) until the board has counted its 60 s of load:
- TCP echo connections, two per family, each a few messages of up to 3000
  bytes, every echo compared;
- UDP echoes, two per family, one datagram outstanding each (up to 1468
  bytes, one in ten 1500 to 4000 and so in fragments), every echo compared,
  an unanswered one sent again after a second;
- pings of both families, 56 and 3000 bytes, in rounds of ten;
- 4 MiB transfers to the board's sink and from its source in both
  families, the bytes a seeded pattern that the receiving end checks.
It fails on any fault line on the console (the fault check reports it), on
the board going silent or a peer's wait running out, on an echo not the
same or never answered, on more than 1% of a peer's echoes lost, on a
transfer that differs, on a service that failed on the board, on a UDP
socket's error queue holding anything, and on free memory not back near its
level before the load once the services have closed their sockets (the
board program checks that).

Without root, ip or ping the test skips with a line saying why.

usage: mixed_load_boot.py EMULATOR TEST_ELF"""
import json
import re
import subprocess
import sys
import time

import bootlib
import hostnet
from bootlib import check

emu, elf = sys.argv[1:3]
bootlib.require_root()
bootlib.require_tool("ip", "ping")

BOARD4, BOARD6 = "10.79.6.1", "fd79:6::1"
# A run whose 60 board seconds take longer than this has hung.
LOAD_BOUND = 900
# The share of a peer's echoes that may be lost: a frame is dropped where the
# MAC's receive ring overflows in a burst (the transfers' windows on top of
# the echoes); one outstanding echo per peer keeps that rare.
LOSS = 0.01
FAULT = re.compile(r"Oops|Kernel panic|Kernel bug detected|BUG:|WARNING:|Unable to handle kernel")

# The host's peers, one thread each, until "stop" on stdin; then one line of
# JSON: per peer the rounds done and the echoes lost (datagrams sent again,
# pings unanswered), and every error.
PEER = r"""
import json, random, re, socket, struct, subprocess, sys, threading
B4, B6 = "10.79.6.1", "fd79:6::1"
BULK = 4 << 20
PATIENCE = float(sys.argv[1])
stop = threading.Event()
done, retries, errors = {}, {}, []

def pattern(seed, n):
    # The board's pattern: word i is (i + seed) * 2654435761 (mod 2**32), big-endian.
    words = (n + 3) // 4
    return struct.pack(f">{words}I", *(((i + seed) * 2654435761) & 0xffffffff for i in range(words)))[:n]

def exact(s, n):
    got = bytearray()
    while len(got) < n:
        d = s.recv(min(n - len(got), 65536))
        if not d:
            break
        got += d
    return bytes(got)

def rest(s):
    got = bytearray()
    while d := s.recv(65536):
        got += d
    return bytes(got)

def connect(addr, port):
    s = socket.create_connection((addr, port), timeout=PATIENCE)
    s.settimeout(PATIENCE)
    return s

def tcp_echo(rng, addr):
    with connect(addr, 5008) as s:
        for _ in range(rng.randint(2, 8)):
            msg = rng.randbytes(rng.randint(1, 3000))
            s.sendall(msg)
            back = exact(s, len(msg))
            if back != msg:
                return f"echo of {len(msg)} bytes came back as {len(back)} different bytes"
        s.shutdown(socket.SHUT_WR)
        if rest(s):
            return "bytes after the last echo"

def udp_echo(rng, s, state, name):
    # One datagram outstanding, sent again after a second without its echo,
    # for PATIENCE at most.
    state[0] += 1
    n = rng.randint(1500, 4000) if rng.random() < 0.1 else rng.randint(0, 1468)
    msg = struct.pack(">I", state[0]) + rng.randbytes(n)
    for attempt in range(int(PATIENCE)):
        if attempt:
            retries[name] = retries.get(name, 0) + 1
        s.send(msg)
        s.settimeout(1)
        try:
            while True:
                back = s.recv(65536)
                if back == msg:
                    return None
                if back[:4] != msg[:4] and int.from_bytes(back[:4], "big") < state[0]:
                    continue  # the late echo of a datagram sent again
                return f"datagram {state[0]} of {len(msg)} bytes came back as {len(back)} different bytes"
        except socket.timeout:
            pass
    return f"datagram {state[0]} of {len(msg)} bytes was never echoed"

def sink(rng, addr):
    seed = rng.getrandbits(32)
    with connect(addr, 5009) as s:
        s.sendall(struct.pack(">I", seed) + pattern(seed, BULK))
        s.shutdown(socket.SHUT_WR)
        said = rest(s)
    if said != f"ok {BULK}\n".encode():
        return f"the sink of seed {seed} said {said!r}"

def source(rng, addr):
    seed = rng.getrandbits(32)
    with connect(addr, 5010) as s:
        s.sendall(struct.pack(">I", seed))
        got = exact(s, BULK)
        s.shutdown(socket.SHUT_WR)
        more = rest(s)
    want = pattern(seed, BULK)
    if got != want or more:
        at = next((i for i, (x, y) in enumerate(zip(got, want)) if x != y), min(len(got), len(want)))
        return f"the source of seed {seed} sent {len(got)} + {len(more)} bytes, first difference at {at}"

def ping(rng, addr, size, name):
    fam = "-6" if ":" in addr else "-4"
    r = subprocess.run(["ping", fam, "-n", "-c", "10", "-i", "0.2", "-W", "30", "-s", str(size), addr],
                       capture_output=True, text=True, timeout=PATIENCE)
    m = re.search(r"(\d+) packets transmitted, (\d+) received", r.stdout)
    if not m or m.group(2) == "0":
        return f"ping of {size} bytes: {m.group(0) if m else r.stdout[-200:]}"
    if m.group(1) != m.group(2):
        retries[name] = retries.get(name, 0) + int(m.group(1)) - int(m.group(2))

def run(name, pause, step, *args):
    # Each peer pauses between its rounds: unpaced, the peers would keep the
    # board busy all the time, and 60 of its seconds would cost four times
    # as long on the host.
    rng = random.Random(name)
    done[name] = 0
    try:
        while not stop.is_set():
            why = step(rng, *args)
            if why:
                errors.append(f"{name}: {why}")
                return
            done[name] += 1
            stop.wait(pause)
    except Exception as e:
        errors.append(f"{name}: {type(e).__name__}: {e}")

threads = []
for fam, addr in ((socket.AF_INET, B4), (socket.AF_INET6, B6)):
    v = 6 if fam == socket.AF_INET6 else 4
    for k in range(2):
        threads.append((f"tcp{v}.echo{k}", 0.3, tcp_echo, addr))
        u = socket.socket(fam, socket.SOCK_DGRAM)
        u.connect((addr, 5007))
        # The board's UDP/IPv6 echoes are the busiest part: its sends once
        # took stale stack bytes into each datagram's first buffer, and the
        # more sends, the sooner such a fault shows.
        threads.append((f"udp{v}.echo{k}", 0.005 if v == 6 else 0.02, udp_echo, u, [0], f"udp{v}.echo{k}"))
    threads.append((f"tcp{v}.sink", 20, sink, addr))
    threads.append((f"tcp{v}.source", 20, source, addr))
    for size in (56, 3000):
        threads.append((f"ping{v}.{size}", 0, ping, addr, size, f"ping{v}.{size}"))
running = [threading.Thread(target=run, args=t, name=t[0], daemon=True) for t in threads]
for t in running:
    t.start()
print("running", flush=True)
sys.stdin.readline()
stop.set()
for t in running:
    t.join(PATIENCE * 2)
errors += [f"{t.name}: still running" for t in running if t.is_alive()]
print(json.dumps({"done": done, "retries": retries, "errors": errors}), flush=True)
"""


def reachable(net, addr):
    return net.run("ping", "-c", "1", "-W", "2", addr, check=False, timeout=hostnet.PATIENCE).returncode == 0


console, report = [], None
with hostnet.Netns("mx") as net:
    tap = net.tap()
    net.run("ip", "addr", "add", "10.79.6.2/24", "dev", tap)
    net.run("ip", "-6", "addr", "add", "fd79:6::2/64", "dev", tap, "nodad")
    cmd = net.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "0", "--max-insns", "400000000000",
                  "--append", "board=qvlyn-g board_mixed_load", "--nic", f"eth1=tap:{tap}")
    with bootlib.BoardConsole(net.popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)) as board:
        console = board.lines
        ready = board.wait("board_mixed_load: ready", 240)
        check(ready, "the board program set eth0 up and started its services")
        # The first pings may go before the link is up.
        up = ready and all(hostnet.wait_until(lambda a=a: reachable(net, a), step=0.2) for a in (BOARD4, BOARD6))
        check(up or not ready, "the board answers pings of both families")
        if ready and up:
            peer = net.python(PEER, str(hostnet.PATIENCE))
            check(hostnet.wait_line(peer.stdout, r"^running") is not None, "the host's peers started")
            started = time.monotonic()
            board.tell("go")
            end = next((l for l in board.follow(re.compile(r"board_mixed_load: \d+ s of load|" + FAULT.pattern),
                                                LOAD_BOUND) if FAULT.search(l) or " s of load" in l), None)
            check(end is not None and " s of load" in end, f"the board ran its 60 s of load: {end}")
            if end is not None and FAULT.search(end):
                board.wait("---[ end trace", hostnet.PATIENCE)  # the whole report, for the fault check
            # A board that died is not waited for: its peers' waits would
            # only run out.
            if end is not None and " s of load" in end:
                print(f"mixed_load: the board's 60 s took {time.monotonic() - started:.0f} s: {end}", flush=True)
                peer.stdin.write("stop\n")
                peer.stdin.flush()
                line = hostnet.wait_line(peer.stdout, r"^\{.*\}$", timeout=4 * hostnet.PATIENCE)
                report = json.loads(line.group(0)) if line else None
                check(report is not None, "the host's peers reported")
                board.tell("stop")
                board.wait("test board_mixed_load: ", 4 * hostnet.PATIENCE)

if report:
    print("mixed_load: rounds", report["done"], "retries", report["retries"], flush=True)
    for e in report["errors"]:
        check(False, f"host peer {e}")
    kinds = ("tcp4.echo", "tcp6.echo", "udp4.echo", "udp6.echo", "tcp4.sink", "tcp6.sink", "tcp4.source",
             "tcp6.source", "ping4", "ping6")
    for kind in kinds:
        check(all(n > 0 for name, n in report["done"].items() if name.startswith(kind)) and
              any(name.startswith(kind) for name in report["done"]), f"every {kind} peer finished a round")
    for name, lost in report["retries"].items():
        sent = report["done"][name] * (10 if name.startswith("ping") else 1) + lost
        check(lost <= LOSS * sent, f"{name} lost {lost} of {sent} echoes")
check(any(l.startswith("test board_mixed_load: ok") for l in console), "board_mixed_load passed")
for l in console:
    if l.startswith("board_mixed_load: ") and ("served" in l or "memory" in l or "exec" in l or "FAILED" in l):
        print(l)
if bootlib.failures:
    print("\n".join(console[-60:]))
bootlib.finish()
