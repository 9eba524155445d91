#!/usr/bin/env python3
"""fq_codel on a 10 Mbit/s cable: the two qvlyn-g boards of net_bench.py,
the measured board's eth0 negotiating 10 Mbit/s half duplex (the far end
advertises only that), in one boot: sixteen local and sixteen forwarded
IPv4 flows spread over fq_codel's flows, a ping beside a bulk TCP upload
(with the default byte queue limit, then with one frame in the driver's
ring under fq_codel and under pfifo; its round trips in board time are the
"tc bench:" lines), and CoDel's drops under a standing queue; then, in a
boot of its own with a third board (the LAN host) on the measured board's
eth1, a ping the measured board forwards beside an upload it forwards, from
the LAN host to the peer (its round trip in board time, a "tc bench:" line
too). The self-tests' "fq_link:" notes are printed with the figures.

usage: fq_link.py EMULATOR WIRE TEST_ELF"""
import sys

import net_bench

PHASES = ["fq_flows", "fq_ping", "fq_law"]
HALF = ["--nic", "eth1=partner=10half"]


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    emu, wire, elf = sys.argv[1:]
    failed, lines = net_bench.run(emu, wire, elf, PHASES, None, HALF, notes=r"^fq_link: ")
    f, more = net_bench.run(emu, wire, elf, ["fq_fwd_ping"], None, HALF, notes=r"^fq_link: ", lan=True)
    failed |= f
    lines += more
    for l in lines:
        print(l)
    if not any(" bench: " in l for l in lines):
        failed = True
        print("FAIL: the measured board printed no figure")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
