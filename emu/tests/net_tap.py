#!/usr/bin/env python3
"""The tap back end: a missing tap device gives its message and exit status 1;
as root, a namespace this test makes and removes holds a tap device (both
named for this run), and scapy on it answers every frame the network test
program sends with a copy from another station, which the program receives;
the program waits until all have come (60 s at most).

usage: net_tap.py ZAVIK_EMU NET_ELF"""
import os
import re
import subprocess
import sys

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

# Named for this run, so that two runs at once do not meet.
NS = f"zvtap{os.getpid():x}"
TAP = f"zvt{os.getpid():x}"
ANSWER = r"""
import sys, threading
from scapy.all import AsyncSniffer, Ether, Raw, sendp
tap = sys.argv[1]
def answer(p):
    if p.type == 0x88b5 and p.src == "02:00:00:00:00:01":
        sendp(Ether(dst=p.src, src="02:00:00:00:00:09", type=0x88b5) / Raw(bytes(p[Raw])), iface=tap, verbose=0)
ready = threading.Event()
# Only the program's frames count: the sniffer sees the answers it sends too.
sn = AsyncSniffer(iface=tap, prn=answer, count=8, timeout=120,
                  lfilter=lambda p: p.haslayer(Raw) and p.src == "02:00:00:00:00:01",
                  started_callback=ready.set)
sn.start()
ready.wait(60)
print("ready", flush=True)
sn.join()
"""
FRAMES = 8
# scapy comes with the system's Python (Debian's python3-scapy).
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
peer = None
try:
    subprocess.run(["ip", "netns", "add", NS], check=True)
    ns = ["ip", "netns", "exec", NS]
    subprocess.run(ns + ["ip", "tuntap", "add", "dev", TAP, "mode", "tap"], check=True)
    subprocess.run(ns + ["ip", "link", "set", TAP, "up"], check=True)
    peer = subprocess.Popen(ns + [PY, "-c", ANSWER, TAP], stdout=subprocess.PIPE, text=True)
    if peer.stdout.readline().strip() != "ready":
        peer.wait()
        print("net_tap: skip: python3-scapy is not installed for", PY)
        sys.exit(77 if not failures else 1)
    r = subprocess.run(ns + [emu, "--kernel", elf, "--append", f"id=1 frames={FRAMES} wait=60000 all=1",
                             "--nic", f"eth0=tap:{TAP}"], capture_output=True, text=True, timeout=90)
    check(r.returncode == 0, f"exit status {r.returncode}: {r.stderr[-400:]}")
    m = re.search(r"net: station 1 sent (\d+) received (\d+)", r.stdout)
    check(m is not None and m.group(1) == str(FRAMES) and m.group(2) == str(FRAMES),
          f"the program printed {r.stdout!r}")
    peer.wait(timeout=30)
finally:
    if peer and peer.poll() is None:
        peer.kill()
        peer.wait()
    subprocess.run(["ip", "netns", "del", NS])

print("net_tap:", "FAILED" if failures else "ok")
sys.exit(1 if failures else 0)
