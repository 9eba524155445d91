#!/usr/bin/env python3
"""The console readers put a program's line back together when a kernel
message broke into it: a table of raw consoles and the lines a test must see,
read through BoardConsole (with and without stamps) from a process that
writes them as the board's serial line does.

usage: line_mender_test.py"""
import subprocess
import sys

import bootlib
from bootlib import check

K1 = "[    5.123456] ADDRCONF(NETDEV_CHANGE): eth0: link becomes ready"
K2 = "[    5.200000] eth0: link up (1000Mbps/Full duplex)"
CASES = [
    # name, raw console, lines seen without stamps
    ("whole lines stay as they are",
     f"prog: ready 1\r\n{K1}\r\nprog: done\r\n",
     ["prog: ready 1", K1[15:], "prog: done"]),
    ("a message inside a line",
     f"prog: ready 0 0 02:00{K1}\r\n:00:00:00:01\r\n",
     [K1[15:], "prog: ready 0 0 02:00:00:00:00:01"]),
    ("two messages inside one line",
     f"prog: re{K1}\r\n{K2}\r\nady 7\r\n",
     [K1[15:], K2[15:], "prog: ready 7"]),
    ("a message again in the line's rest",
     f"prog: re{K1}\r\nady{K2}\r\n 7\r\n",
     [K1[15:], K2[15:], "prog: ready 7"]),
    ("a message just before the program's line end",
     f"prog: ready 7{K1}\r\n\r\nprog: next\r\n",
     [K1[15:], "prog: ready 7", "prog: next"]),
    ("a message between the program's line end characters",
     f"prog: ready 7\r{K1}\r\n\nprog: next\r\n",
     [K1[15:], "prog: ready 7", "prog: next"]),
    ("the console ends in a cut line",
     f"prog: rea{K1}\r\n",
     [K1[15:], "prog: rea"]),
]


def read(raw, stamps):
    writer = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdout.buffer.write(sys.argv[1].encode())", raw],
                              stdout=subprocess.PIPE)
    with bootlib.BoardConsole(writer, stamps=stamps) as board:
        board.wait("never printed", 30)
        return board.lines


for name, raw, want in CASES:
    got = read(raw, False)
    check(got == want, f"{name}: {got}")
    stamped = [K1 if l == K1[15:] else K2 if l == K2[15:] else l for l in want]
    got = read(raw, True)
    check(got == stamped, f"{name}, with stamps: {got}")
bootlib.finish()
