#!/usr/bin/env python3
"""fq_codel on a 10 Mbit/s cable: the two qvlyn-g boards of net_bench.py,
the measured board's eth0 negotiating 10 Mbit/s half duplex (the far end
advertises only that), in one boot: sixteen local and sixteen forwarded
IPv4 flows spread over fq_codel's flows, a ping beside a bulk TCP upload
(with the default byte queue limit, then with one frame in the driver's
ring under fq_codel and under pfifo; its round trips in board time are the
"tc bench:" lines), and CoDel's drops under a standing queue. The
self-tests' "fq_link:" notes are printed with the figures.

usage: fq_link.py EMULATOR WIRE TEST_ELF"""
import sys

import net_bench

PHASES = ["fq_flows", "fq_ping", "fq_law"]


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    emu, wire, elf = sys.argv[1:]
    failed, lines = net_bench.run(emu, wire, elf, PHASES, None, ["--nic", "eth1=partner=10half"], notes=r"^fq_link: ")
    for l in lines:
        print(l)
    if not any(" bench: " in l for l in lines):
        failed = True
        print("FAIL: the measured board printed no figure")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
