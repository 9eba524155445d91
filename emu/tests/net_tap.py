#!/usr/bin/env python3
"""The tap back end: a missing tap device gives its message and exit status 1;
as root, a namespace this test makes holds a tap device, and scapy on it
answers every frame the network test program sends with a copy from another
station, which the program receives.

usage: net_tap.py ZAVIK_EMU NET_ELF"""
import os
import re
import subprocess
import sys
import time

emu, elf = sys.argv[1:3]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


r = subprocess.run([emu, "--kernel", elf, "--nic", "eth0=tap:zvnosuchtap0"], capture_output=True, text=True,
                   timeout=30)
check(r.returncode == 1, f"missing tap: exit status {r.returncode}")
check("tap device zvnosuchtap0 does not exist" in r.stderr, f"missing tap: {r.stderr!r}")

if os.geteuid() != 0:
    print("net_tap: skip: the namespace and tap device need root")
    sys.exit(77 if not failures else 1)

NS = f"zvtap{os.getpid()}"
ANSWER = r"""
import sys
from scapy.all import Ether, Raw, sendp, sniff
def answer(p):
    if p.type == 0x88b5 and p.src == "02:00:00:00:00:01":
        sendp(Ether(dst=p.src, src="02:00:00:00:00:09", type=0x88b5) / Raw(bytes(p[Raw])), iface="zvt0", verbose=0)
print("ready", flush=True)
sniff(iface="zvt0", prn=answer, count=8, lfilter=lambda p: p.haslayer(Raw), timeout=30)
"""
FRAMES = 8
# scapy comes with the system's Python (Debian's python3-scapy).
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
try:
    subprocess.run(["ip", "netns", "add", NS], check=True)
    ns = ["ip", "netns", "exec", NS]
    subprocess.run(ns + ["ip", "tuntap", "add", "dev", "zvt0", "mode", "tap"], check=True)
    subprocess.run(ns + ["ip", "link", "set", "zvt0", "up"], check=True)
    peer = subprocess.Popen(ns + [PY, "-c", ANSWER], stdout=subprocess.PIPE, text=True)
    if peer.stdout.readline().strip() != "ready":
        peer.wait()
        print("net_tap: skip: python3-scapy is not installed for", PY)
        sys.exit(77 if not failures else 1)
    time.sleep(0.5)
    r = subprocess.run(ns + [emu, "--kernel", elf, "--append", f"id=1 frames={FRAMES} wait=1500",
                             "--nic", "eth0=tap:zvt0"], capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, f"exit status {r.returncode}: {r.stderr[-400:]}")
    m = re.search(r"net: station 1 sent (\d+) received (\d+)", r.stdout)
    check(m is not None and m.group(1) == str(FRAMES) and m.group(2) == str(FRAMES),
          f"the program printed {r.stdout!r}")
    peer.wait(timeout=30)
finally:
    subprocess.run(["ip", "netns", "del", NS])

print("net_tap:", "FAILED" if failures else "ok")
sys.exit(1 if failures else 0)
