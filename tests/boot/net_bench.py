#!/usr/bin/env python3
"""Whole-path network benchmarks: two qvlyn-g boards, each port on a
zavik-wire of its own to the other board's same port (seeded, so runs
repeat). The measured board runs the self-tests net_bench_board and
net_bench_PHASE, the peer net_bench_peer and net_bench_PHASE_peer; both must
pass, and the measured board's "AREA bench:" lines are printed. Each phase
runs in a boot of its own, so its figure does not depend on the others.

The peer's processor retires PEER_SPEED instructions a cycle (the
emulator's --speed; its clocks, timers and wire times keep their rates), as
a router's real peers are much faster machines: it outpaces the measured
board on every phase, so the figures are the measured board's own under a
load it cannot outrun, not the pace of two equal boards.

usage: net_bench.py EMULATOR WIRE TEST_ELF [--phases forward,udp,tcp_recv,tcp_send] [--profile DIR]
                    [--board-arg=ARG...] [--peer-speed N]

With --profile the measured board's --profile output of each phase is
written to DIR/PHASE.prof (tools/zavik-profile.py turns it into a table of
functions); DIR is made when missing, and a profile not written fails the
run."""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

import bootlib

STAMP = r"^\[\s*\d+\.\d{6}\] "
PHASES = ["forward", "udp", "tcp_recv", "tcp_send"]
PEER_SPEED = 8


def console(path):
    with open(path, "rb") as f:
        return [re.sub(STAMP, "", l) for l in f.read().decode("latin-1").splitlines()]


def run(emu, wire, elf, phases, profile, board_args=(), peer_speed=PEER_SPEED, notes=None, lan=False):
    """Boots the boards for the phases; (failed, the figures and the lines
    that match the pattern notes, the measured board's first). With lan a
    third board, the LAN host (net_bench_lan and net_bench_PHASE_lan, as
    fast as the peer), takes the peer's place on the measured board's eth1,
    the peer's eth1 then having a cable that leads nowhere."""
    tests = {"board": ["net_bench_board"] + ["net_bench_" + p for p in phases],
             "peer": ["net_bench_peer"] + ["net_bench_%s_peer" % p for p in phases]}
    if lan:
        tests["lan"] = ["net_bench_lan"] + ["net_bench_%s_lan" % p for p in phases]
    with tempfile.TemporaryDirectory() as d:
        socks = [os.path.join(d, "w%d.sock" % i) for i in range(2)]
        wires = [bootlib.start_wire(wire, s, "--seed", "1") for s in socks]
        boards = {}
        for role in tests:
            # eth0 is GE1, whose cable is the emulator's port eth1.
            eth0 = ["--nic", "eth1=wire:" + socks[0]] if role != "lan" else []
            eth1 = ["--nic", "eth0=partner=all"] if lan and role == "peer" else ["--nic", "eth0=wire:" + socks[1]]
            cmd = [emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "20000000000",
                   "--stop-at-output", "selftest: ", *eth0, *eth1,
                   "--append", "board=qvlyn-g zavik.selftest=" + ",".join(tests[role])]
            if role == "board":
                cmd += (["--profile", profile] if profile else []) + list(board_args)
            else:
                cmd += ["--speed", str(peer_speed)]
            with open(os.path.join(d, role), "wb") as out:
                boards[role] = subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL)
        # Each board stops at the runner's count (writing its profile).
        deadline = time.time() + 900
        while time.time() < deadline and any(p.poll() is None for p in boards.values()):
            time.sleep(0.2)
        for p in list(boards.values()) + wires:
            if p.poll() is None:
                p.kill()
            p.wait()
        outs = {role: console(os.path.join(d, role)) for role in boards}
    failed = False
    for role, lines in outs.items():
        for t in tests[role]:
            if "selftest %s: ok" % t not in lines:
                failed = True
                print("FAIL: %s on the %s board did not pass:" % (t, role))
                print("\n".join(lines[-30:]))
                break
    figures = [l for role in tests for l in outs.get(role, [])
               if re.match(r"^\w+ bench: ", l) or (notes and re.match(notes, l))]
    return failed, figures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("emu")
    ap.add_argument("wire")
    ap.add_argument("elf")
    ap.add_argument("--phases", default=",".join(PHASES))
    ap.add_argument("--profile", help="directory for each phase's profile")
    ap.add_argument("--board-arg", action="append", default=[], help="a further emulator argument of the measured board")
    ap.add_argument("--peer-speed", type=int, default=PEER_SPEED, help="the peer's instructions per cycle (--speed)")
    a = ap.parse_args()
    phases = a.phases.split(",")
    if any(p not in PHASES for p in phases):
        sys.exit("net_bench.py: phases are " + ",".join(PHASES))
    if a.profile:
        try:
            os.makedirs(a.profile, exist_ok=True)
        except OSError as e:
            sys.exit("net_bench.py: no profile directory %s: %s" % (a.profile, e.strerror))
    failed = False
    for p in phases:
        prof = os.path.join(a.profile, p + ".prof") if a.profile else None
        f, figures = run(a.emu, a.wire, a.elf, [p], prof, a.board_arg, a.peer_speed)
        failed |= f
        if prof and not os.path.isfile(prof):
            failed = True
            print("FAIL: the profile %s could not be written" % prof)
        for l in figures:
            print(l)
        if not figures:
            failed = True
            print("FAIL: the measured board printed no figure")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
