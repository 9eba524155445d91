#!/usr/bin/env python3
"""Two qvlyn-g boards joined by zavik-wire keep their neighbour entry for
each other reachable without ARP probes while the upper layers confirm the
peer. The sender (board_confirm_sender, 10.79.6.1, entries reachable 0.5 to
1.5 s and probed 1 s after going stale) writes to the peer's TCP port for 6 s
while the peer's ACKs advance, then echoes the peer's datagrams with
MSG_CONFIRM for 6 s. In the emulator's capture of the sender's port no ARP
request leaves the sender from its first data segment to its last echo,
though those 12 s of the board's clock span many reachable times (the peer,
board_confirm_peer, is not confirmed and probes the sender meanwhile).

usage: neigh_confirm_boot.py EMULATOR WIRE TEST_ELF"""
import os
import struct
import subprocess
import sys
import tempfile
import time

import bootlib
import hostnet
from bootlib import check

emu, wire, elf = sys.argv[1:4]
SENDER, PEER = bytes([10, 79, 6, 1]), bytes([10, 79, 6, 2])

with tempfile.TemporaryDirectory() as d:
    sock = os.path.join(d, "w.sock")
    pcap = os.path.join(d, "sender.pcap")
    w = bootlib.start_wire(wire, sock)
    boards = {}
    for role in ("sender", "peer"):
        extra = ["--pcap", f"eth1={pcap}"] if role == "sender" else []
        with open(os.path.join(d, role), "wb") as out:
            boards[role] = subprocess.Popen(
                [emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "40000000000",
                 "--nic", f"eth1=wire:{sock}", *extra, "--append", f"board=qvlyn-g board_confirm_{role}"],
                stdout=out, stderr=subprocess.DEVNULL)
    # Each runner powers its board off when its program is done.
    deadline = time.time() + 500
    while time.time() < deadline and any(p.poll() is None for p in boards.values()):
        time.sleep(0.5)
    for p in list(boards.values()) + [w]:
        if p.poll() is None:
            p.kill()
        p.wait()
    consoles = {}
    for role in boards:
        with open(os.path.join(d, role), "rb") as f:
            consoles[role] = f.read().decode("latin-1")
    caught = hostnet.pcap_frames(pcap)

for role, text in consoles.items():
    lines = [l for l in text.splitlines() if f"board_confirm_{role}" in l]
    print("\n".join(lines))
    check(f"test board_confirm_{role}: ok" in text, f"the {role} board's program passed")

# The sender's data segments, its echoes and its ARP requests; the peer's
# acknowledgement numbers.
data_times, echo_times, arp_requests, acks = [], [], [], []
for t, f in caught:
    if len(f) < 14:
        continue
    kind = struct.unpack_from(">H", f, 12)[0]
    if kind == 0x0806 and len(f) >= 42:
        if struct.unpack_from(">H", f, 20)[0] == 1 and f[28:32] == SENDER:
            arp_requests.append(t)
        continue
    if kind != 0x0800 or len(f) < 34:
        continue
    ihl = (f[14] & 15) * 4
    total = struct.unpack_from(">H", f, 16)[0]
    proto, src = f[23], f[26:30]
    l4 = 14 + ihl
    if proto == 6 and len(f) >= l4 + 20:
        doff = (f[l4 + 12] >> 4) * 4
        payload = total - ihl - doff
        if src == SENDER and payload > 0:
            data_times.append(t)
        elif src == PEER:
            acks.append((t, struct.unpack_from(">I", f, l4 + 8)[0]))
    elif proto == 17 and src == SENDER:
        echo_times.append(t)

check(data_times and echo_times, "the capture holds the sender's data and echoes")
if data_times and echo_times:
    start, end = data_times[0], echo_times[-1]
    tcp_end = data_times[-1]
    advancing = len({a for t, a in acks if start <= t <= tcp_end})
    print(f"neigh_confirm: data {start:.3f}-{tcp_end:.3f} s, {advancing} acknowledgement numbers; "
          f"{len(echo_times)} echoes to {end:.3f} s; ARP requests from the sender at "
          f"{', '.join(f'{t:.3f}' for t in arp_requests)}")
    check(tcp_end - start > 5 and end - echo_times[0] > 5, "each phase spans several reachable times")
    check(advancing > 100, "the peer's ACKs advance all through the transfer")
    inside = [t for t in arp_requests if start <= t <= end]
    check(not inside, f"no ARP request from the sender while the peer is confirmed: {inside}")
bootlib.finish()
