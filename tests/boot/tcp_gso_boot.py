#!/usr/bin/env python3
"""A 64 KiB write from the qvlyn board (10.79.2.1) to a host peer on a tap
device in a network namespace this test makes and removes.

The user program board_tcp_bulk connects to `socat TCP-LISTEN` on 10.79.2.2
port 5000 and writes 64 KiB in one send. The socket's packets are cut into
segments by software segmentation before the device: in the emulator's
capture of the port, tcpdump -vv must see every data segment from the board
at most one MSS long with a correct TCP checksum, the sequence numbers
covering all 65536 bytes without a gap, and socat must receive exactly the
bytes written.

Without root (or without ip, tcpdump or socat) the test skips with a line
saying why.

usage: tcp_gso_boot.py EMULATOR TEST_ELF"""
import os
import re
import subprocess
import sys
import tempfile

import bootlib
import hostnet
from bootlib import check, failures

emu, elf = sys.argv[1:3]
bootlib.require_root()
bootlib.require_tool("ip", "tcpdump", "socat")

BOARD, HOST = "10.79.2.1", "10.79.2.2"
SIZE = 65536
expected = bytes((i * 7 + i // 251) & 0xFF for i in range(SIZE))

with tempfile.TemporaryDirectory() as tmp, hostnet.Netns("tcpg") as net:
    pcap = os.path.join(tmp, "eth1.pcap")
    received = os.path.join(tmp, "received")
    tap = net.tap(addr=f"{HOST}/24")
    listener = net.popen(["socat", "-d", "-d", "-u", "TCP-LISTEN:5000,reuseaddr", f"OPEN:{received},creat,trunc"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    check(hostnet.wait_line(listener.stderr, r"listening on") is not None, "socat listens on port 5000")
    # The emulator's capture holds the board's frames as they left it.
    cmd = net.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "80000000000",
                  "--append", "board=qvlyn-g board_tcp_bulk", "--nic", f"eth1=tap:{tap}", "--pcap", f"eth1={pcap}")
    proc = net.popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    run = hostnet.RunnerConsole(proc, 300)
    console = run.console
    try:
        for _ in run:
            pass
    finally:
        proc.kill()
        proc.wait(timeout=60)
    closing = run.closing
    check(closing == (1, 0), f"the runner's count: {closing}")
    check("test board_tcp_bulk: ok" in console, "board_tcp_bulk passed")
    sent = [l for l in console if l.startswith("board_tcp_bulk: sent ")]
    check(sent and sent[0].startswith(f"board_tcp_bulk: sent {SIZE} "), f"the board wrote 64 KiB: {sent}")
    mss = int(sent[0].split()[-1]) if sent else 0
    try:
        listener.wait(timeout=hostnet.PATIENCE)
    except subprocess.TimeoutExpired:
        listener.kill()
    data = open(received, "rb").read() if os.path.exists(received) else b""
    check(data == expected, f"socat received the 64 KiB written: {len(data)} bytes")

    out = subprocess.run(["tcpdump", "-r", pcap, "-n", "-vv", "-S", f"src host {BOARD} and dst port 5000"],
                         capture_output=True, text=True).stdout
    segs = re.findall(r"Flags \[([^\]]*)\], cksum 0x[0-9a-f]+ \(([a-z]+)[^)]*\), seq (\d+)(?::(\d+))?.*?length (\d+)",
                      out)
    data_segs = [(int(s), int(e), int(n), ok) for _, ok, s, e, n in segs if int(n) > 0]
    check(len(data_segs) >= SIZE // 1448, f"the data left in MSS-sized segments: {len(data_segs)} segments")
    check(all(ok == "correct" for _, _, _, ok in data_segs),
          f"every data segment has a correct checksum: {[x for x in data_segs if x[3] != 'correct'][:5]}")
    check(0 < mss and all(n <= mss for _, _, n, _ in data_segs),
          f"no data segment is longer than the MSS {mss}: {max((n for _, _, n, _ in data_segs), default=0)}")
    covered = sorted({(s, e) for s, e, _, _ in data_segs})
    total = sum(e - s for s, e in covered)
    check(total >= SIZE, f"the segments carry all {SIZE} bytes: {total}")
    print(f"tcp_gso_boot: {len(data_segs)} data segments, MSS {mss}")
    if failures:
        print(out[-3000:])
        print("\n".join(console[-40:]))

bootlib.finish()
