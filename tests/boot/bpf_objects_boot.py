#!/usr/bin/env python3
"""Compiled eBPF programs (usr/bpf, loaded from their objects by
usr/include/zbpf.h) on the qvlyn-g board's eth0, facing a host peer over a
tap in a namespace the test makes and removes.

The board program board_bpf_objects gives eth0 10.74.0.1/24, attaches the
counting socket filter to its UDP socket on port 5000 and, on the console's
word, attaches the XDP programs. The host (10.74.0.2/24) sends datagrams
from its own UDP sockets:

- to port 5000: the 'D' datagrams never reach the socket, the others do,
  and the filter's hash map counts each first byte's datagrams and bytes;
- with "xdp/discard" on eth0: datagrams to port 9 are dropped (on the
  cable, as the capture shows, but not on the socket), datagrams to port
  5000 and pings pass, and the program's two array maps count both;
- with "xdp/echo": datagrams to port 7 come back from port 7 with the first
  payload byte upper-cased (only 'a' to 'z'), accepted by the host's own UDP
  checksum test, and the board's stack never sees them (no port-unreachable
  comes back), the map counting them by sender port.

Without root (or without ip and ping) the test skips with a line saying why.

usage: bpf_objects_boot.py EMULATOR TEST_ELF"""
import os
import subprocess
import sys

import bootlib
import hostnet
from bootlib import check, failures

emu, elf = sys.argv[1:3]
bootlib.require_root("the namespace and the tap device")
bootlib.require_tool("ip", "ping")

BOARD, HOST = "10.74.0.1", "10.74.0.2"

# Sends each payload from a UDP socket bound to the source port; with
# "echo", waits for each reply and prints its sender and payload.
PEER = """
import socket, sys
port, dport, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("%s", port))
s.settimeout(10)
for p in sys.argv[4:]:
    s.sendto(p.encode(), ("%s", dport))
    if mode == "echo":
        try:
            data, src = s.recvfrom(2048)
            print(src[0], src[1], data.decode("latin-1"), flush=True)
        except socket.timeout:
            print("timeout", flush=True)
""" % (HOST, BOARD)


def send(port, dport, *payloads, mode="send"):
    r = net.run(hostnet.PY, "-c", PEER, str(port), str(dport), mode, *payloads, timeout=300)
    return r.stdout.splitlines()


def ask(word, tag, until):
    """Tells the board word and tag and waits for the line "until tag"; the
    board's lines since then."""
    start = len(board.lines)
    board.tell(f"{word} {tag}")
    check(board.wait(f"board_bpf_objects: {until} {tag}"), f"the board answered {word!r}")
    return start


def board_lines(start, prefix):
    return [l.split("board_bpf_objects: ", 1)[1] for l in board.lines[start:]
            if "board_bpf_objects: " + prefix in l]


with hostnet.Netns("bo") as net:
    tmp = bootlib.scratch()
    tap = net.tap(addr=HOST + "/24")
    pcap = os.path.join(tmp, "eth1.pcap")
    # eth0 is GE1, whose cable is the emulator's port eth1.
    with bootlib.BoardConsole(net.popen(
            [emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "0", "--max-insns", "200000000000",
             "--append", "board=qvlyn-g board_bpf_objects", "--nic", f"eth1=tap:{tap}", "--pcap", f"eth1={pcap}"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)) as board:
        check(board.wait("board_bpf_objects: ready"), "the board loaded its programs")
        check(hostnet.BoardClock(net, None, BOARD).reachable(), "the board answers a ping")

        # The counting socket filter: the 'D' datagrams first, so that once
        # the last kept one is in, every one has met the filter.
        send(40001, 5000, "Drop", "Dd", "apple", "avocado", "banana", "apricot")
        start = ask("recv 4", 1, "received")
        got = board_lines(start, "got ")
        check(got == ["got apple", "got avocado", "got banana", "got apricot"], f"the kept datagrams: {got}")
        counts = sorted(board_lines(start, "count "))
        # Bytes count the 8-byte UDP header.
        want = sorted(["count D 2 22", "count a 3 43", "count b 1 14"])
        check(counts == want, f"the filter's counts: {counts}, not {want}")

        # Generic XDP dropping datagrams to port 9 and passing the rest.
        board.tell("xdp discard")
        check(board.wait("board_bpf_objects: attached discard"), "the board attached xdp/discard")
        send(40002, 9, "nine1", "nine2", "nine3")
        send(40002, 5000, "pass1", "pass2")
        start = ask("recv 2", 2, "received")
        check(board_lines(start, "got ") == ["got pass1", "got pass2"], f"passed: {board_lines(start, 'got ')}")
        r = net.run("ping", "-c", "2", "-i", "0.3", "-W", "5", BOARD, check=False)
        check(" 0% packet loss" in r.stdout, f"pings passed: {r.stdout.splitlines()[-2:]}")
        start = ask("counters", 3, "counted")
        line = next(iter(board_lines(start, "dropped ")), None)
        fields = line.split() if line else []
        check(len(fields) == 6 and fields[1] == "3" and int(fields[3]) >= 4 and fields[5] == str(-11),
              f"three dropped, at least two datagrams and two pings passed, port 9 empty: {line}")
        nines = [f for _, f in hostnet.pcap_frames(pcap) if len(f) >= 42 and f[12:14] == b"\x08\x00"
                 and f[23] == 17 and f[36:38] == (9).to_bytes(2, "big")]
        check(len(nines) == 3, f"the dropped datagrams were on the cable: {len(nines)}")

        # Generic XDP answering port 7 itself, with a rewritten payload.
        board.tell("xdp echo")
        check(board.wait("board_bpf_objects: attached echo"), "the board attached xdp/echo")
        cases = [("hello", "Hello"), ("apple", "Apple"), ("zebra", "Zebra"), ("`tick", "`tick"), ("{x", "{x"),
                 ("7up", "7up"), ("Bee", "Bee")]
        replies = send(40007, 7, *(c[0] for c in cases), mode="echo")
        want = [f"{BOARD} 7 {c[1]}" for c in cases]
        check(replies == want, f"echoes {replies}, not {want}")
        replies = send(40008, 7, "odd length payload!", mode="echo")
        check(replies == [f"{BOARD} 7 Odd length payload!"], f"echo of an odd length: {replies}")
        start = ask("counters", 4, "counted")
        echoed = board_lines(start, "echoed ")
        check(echoed == ["echoed 40007 0 7", "echoed 40008 0 1"], f"echoes counted by sender port: {echoed}")
        unreachable = hostnet.wait_capture(pcap, hostnet.icmp_error(BOARD, 3, 3), timeout=1)
        check(unreachable is None, "the board's stack never saw the echoed datagrams")

        board.tell("xdp off")
        check(board.wait("board_bpf_objects: detached"), "the board detached the program")
        r = net.run("ping", "-c", "1", "-W", "5", BOARD, check=False)
        check(r.returncode == 0, "the board answers pings with no program")
        board.tell("quit")
        check(board.wait("test board_bpf_objects: ok", timeout=60), "board_bpf_objects passed")
        console = board.lines
    if failures:
        print("\n".join(console[-60:]))
        for _, f in hostnet.pcap_frames(pcap):
            if len(f) >= 42 and f[12:14] == b"\x08\x00" and f[23] == 17:
                print("udp", f[26:30].hex(), f[30:34].hex(), f[34:38].hex(), f[38:42].hex(), f[42:60])

bootlib.finish()
