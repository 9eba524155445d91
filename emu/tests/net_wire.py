#!/usr/bin/env python3
"""Two emulator instances joined by zavik-wire at loss 0.1, seed 7, each
running the network test program on MAC 0: both runs lose the same frames and
write identical captures, and tcpdump reads each capture with the frames the
station sent and received, their addresses and lengths.

usage: net_wire.py ZAVIK_EMU ZAVIK_WIRE NET_ELF TCPDUMP"""
import os
import re
import subprocess
import sys
import tempfile
import time

emu, wire, elf, tcpdump = sys.argv[1:5]
FRAMES = 32
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(d):
    sock = os.path.join(d, "w.sock")
    w = subprocess.Popen([wire, "--socket", sock, "--loss", "0.1", "--seed", "7"],
                         stderr=subprocess.PIPE, text=True)
    for _ in range(1000):
        if os.path.exists(sock):
            break
        time.sleep(0.02)
    procs = [subprocess.Popen([emu, "--kernel", elf, "--append", f"id={i} frames={FRAMES}",
                               "--nic", f"eth0=wire:{sock}", "--pcap", f"eth0={d}/s{i}.pcap"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for i in (1, 2)]
    outs = []
    try:
        for p in procs:
            out, err = p.communicate(timeout=60)
            check(p.returncode == 0, f"instance exit status {p.returncode}: {err[-400:]}")
            outs.append(out)
        _, werr = w.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        # One end never came or never left: stop the rest instead of waiting.
        for p in procs + [w]:
            p.kill()
        print("FAIL: an instance or the wire did not finish")
        sys.exit(1)
    caps = [open(f"{d}/s{i}.pcap", "rb").read() for i in (1, 2)]
    return outs, werr, caps


with tempfile.TemporaryDirectory() as d1, tempfile.TemporaryDirectory() as d2:
    outs1, werr1, caps1 = run(d1)
    outs2, werr2, caps2 = run(d2)
    check(outs1 == outs2, "the two runs' programs received different frames")
    check(caps1 == caps2, "the two runs wrote different captures")
    m = re.search(r"(\d+) frames, (\d+) lost", werr1)
    check(m is not None, f"no summary from zavik-wire: {werr1}")
    got = []
    for i, out in enumerate(outs1, 1):
        mm = re.search(rf"net: station {i} sent {FRAMES} received (\d+) overflows 0 missing([ \d]*)", out)
        check(mm is not None, f"station {i} printed {out!r}")
        got.append(int(mm.group(1)) if mm else -1)
    if m:
        total, lost = int(m.group(1)), int(m.group(2))
        check(total == 2 * FRAMES, f"the wire saw {total} frames")
        check(0 < lost < total // 2, f"{lost} of {total} lost at loss 0.1")
        check(sum(got) == total - lost, f"received {got}, the wire lost {lost} of {total}")
    for i in (1, 2):
        r = subprocess.run([tcpdump, "-r", f"{d1}/s{i}.pcap", "-nn", "-e", "-t"],
                           capture_output=True, text=True)
        check(r.returncode == 0, f"tcpdump: {r.stderr}")
        heads = [l for l in r.stdout.splitlines() if not l.startswith("\t")]
        me, other = f"02:00:00:00:00:0{i}", f"02:00:00:00:00:0{3 - i}"
        sent = [l for l in heads if l.startswith(f"{me} > ff:ff:ff:ff:ff:ff, ethertype Unknown (0x88b5), length 100")]
        recv = [l for l in heads if l.startswith(f"{other} > ff:ff:ff:ff:ff:ff, ethertype Unknown (0x88b5), length 100")]
        check(len(sent) == FRAMES, f"capture {i}: {len(sent)} frames sent")
        check(len(recv) == got[i - 1], f"capture {i}: {len(recv)} frames received, the program took {got[i - 1]}")
        check(len(heads) == len(sent) + len(recv), f"capture {i}: other frames {heads[:3]}")

print("net_wire:", "FAILED" if failures else "ok")
sys.exit(1 if failures else 0)
