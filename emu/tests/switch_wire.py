#!/usr/bin/env python3
"""Two stations (the network test program on MAC 0) joined through the
built-in switch of a third instance: its program resets the switch and joins
ports 1 and 2 through MDIO, each port on a zavik-wire to one station. Both
stations receive all of the other's frames, the switch's MIB counters agree,
and tcpdump reads the switch port's capture with both stations' frames. The
switch instance ends first: the stations run on alone after their peer has
gone.

usage: switch_wire.py ZAVIK_EMU ZAVIK_WIRE NET_ELF SWITCH_ELF TCPDUMP"""
import os
import re
import subprocess
import sys
import tempfile
import time

emu, wire, net_elf, switch_elf, tcpdump = sys.argv[1:6]
FRAMES = 32
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def listening(path):
    # zavik-wire makes the socket file before it listens: wait for the listen.
    try:
        with open("/proc/net/unix") as f:
            return any(l.split()[-1] == path and l.split()[3] == "00010000" for l in f if len(l.split()) >= 8)
    except OSError:
        return os.path.exists(path)


with tempfile.TemporaryDirectory() as d:
    socks = [os.path.join(d, f"w{i}.sock") for i in (1, 2)]
    wires = [subprocess.Popen([wire, "--socket", s], stderr=subprocess.PIPE, text=True) for s in socks]
    for s in socks:
        for _ in range(250):
            if listening(s):
                break
            time.sleep(0.02)
    sw = subprocess.Popen([emu, "--kernel", switch_elf, "--append", "run=20",
                           "--nic", f"sw1p1=wire:{socks[0]}", "--nic", f"sw1p2=wire:{socks[1]}",
                           "--pcap", f"sw1p1={d}/p1.pcap"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    stations = [subprocess.Popen([emu, "--kernel", net_elf, "--append", f"id={i} frames={FRAMES} start=5 wait=40",
                                  "--nic", f"eth0=wire:{socks[i - 1]}"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for i in (1, 2)]
    outs = []
    try:
        for p in [sw] + stations:
            out, err = p.communicate(timeout=60)
            check(p.returncode == 0, f"instance exit status {p.returncode}: {err[-400:]}")
            outs.append(out)
        for w in wires:
            w.communicate(timeout=10)
    finally:
        for p in [sw] + stations + wires:
            if p.poll() is None:
                p.kill()
                p.wait()
    if len(outs) < 3:
        sys.exit(1)
    m = re.search(r"switch: ready at (\d+) ms", outs[0])
    check(m is not None and int(m.group(1)) < 5, f"the switch program printed {outs[0]!r}")
    for i in (1, 2):
        check(f"net: station {i} sent {FRAMES} received {FRAMES} overflows 0 missing\n" in outs[i],
              f"station {i} printed {outs[i]!r}")
    size = FRAMES * 104  # 100 bytes and the FCS
    for port in (1, 2):
        check(f"switch: port {port} rx {FRAMES} bytes {size} tx {FRAMES} bytes {size}\n" in outs[0],
              f"port {port} counters in {outs[0]!r}")
    r = subprocess.run([tcpdump, "-r", f"{d}/p1.pcap", "-nn", "-e", "-t"], capture_output=True, text=True)
    check(r.returncode == 0, f"tcpdump: {r.stderr}")
    heads = [l for l in r.stdout.splitlines() if not l.startswith("\t")]
    for i in (1, 2):
        n = sum(l.startswith(f"02:00:00:00:00:0{i} > ff:ff:ff:ff:ff:ff, ethertype Unknown (0x88b5), length 100")
                for l in heads)
        check(n == FRAMES, f"the switch port's capture holds {n} frames of station {i}")
    check(len(heads) == 2 * FRAMES, f"other frames in the capture: {heads[:3]}")

print("switch_wire:", "FAILED" if failures else "ok")
sys.exit(1 if failures else 0)
