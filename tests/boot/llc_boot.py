#!/usr/bin/env python3
"""The 802.2 layer against a host peer on the qvlyn board (eth0's cable is
the emulator's port eth1, a tap device in a network namespace this test
makes and removes). scapy sends a bridge PDU to 01:80:c2:00:00:00, the same
PDU with control 0x13, one to 01:80:c2:00:00:21 (no GARP application) and a
last good one: the llc_peer self-test's spanning-tree application must see
the two good ones only. The UI frame the board then sends from SAP 0x42 must
show, in tcpdump, a length field followed by 42 42 03. Needs root (else
skipped with a line saying why).

usage: llc_boot.py EMULATOR TEST_ELF"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import hostnet

emu, elf = sys.argv[1:3]
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
if os.geteuid() != 0 or shutil.which("ip") is None or shutil.which("tcpdump") is None:
    print("llc_boot: skip: the namespace and tap device need root (and ip and tcpdump)")
    sys.exit(0)

PEER = """
import sys
from scapy.all import Dot3, LLC, STP, Raw, sendp
def bpdu(ctrl=3, dst="01:80:c2:00:00:00", tag=b""):
    return Dot3(dst=dst, src="02:00:00:00:00:09") / LLC(dsap=0x42, ssap=0x42, ctrl=ctrl) / STP() / Raw(tag)
print("ready", flush=True)
sys.stdin.readline()
for f in (bpdu(), bpdu(ctrl=0x13), bpdu(dst="01:80:c2:00:00:21"), bpdu(tag=b"last")):
    sendp(f, iface=sys.argv[1], verbose=0)
"""
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


DONE = re.compile(r"selftest: \d+ passed, \d+ failed$")
console = []
with hostnet.Netns("llc") as net, tempfile.TemporaryDirectory() as tmp:
    tap = net.tap()
    pcap = os.path.join(tmp, "eth1.pcap")
    peer = net.python(PEER, tap)
    if hostnet.wait_line(peer.stdout, r"^ready$") is None:
        print("llc_boot: skip: python3-scapy is not installed for", hostnet.PY)
        sys.exit(0)
    proc = net.popen([emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "20000000000",
                      "--append", "board=qvlyn-g zavik.selftest=llc_peer", "--nic", f"eth1=tap:{tap}",
                      "--pcap", f"eth1={pcap}"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    start = time.monotonic()
    for raw in proc.stdout:
        line = raw.decode("latin-1").rstrip("\r\n")
        console.append(line)
        if line.endswith("llc selftest: ready"):
            peer.stdin.write("go\n")
            peer.stdin.flush()
        if DONE.search(line) or time.monotonic() - start > 180:
            break
    proc.kill()
    proc.wait(timeout=60)
    peer.wait(timeout=60)
    lines = [re.sub(r"^\[\s*\d+\.\d{6}\] ", "", l) for l in console]
    check("selftest llc_peer: ok" in lines, "the llc_peer self-test passed")
    check("llc selftest: received 2, wrongly 0" in lines, "the application saw exactly the two good PDUs")
    out = subprocess.run(["tcpdump", "-r", pcap, "-n", "-e", "-xx",
                          "ether dst 01:80:c2:00:00:00 and ether src not 02:00:00:00:00:09"],
                         capture_output=True, text=True).stdout
    frames = []
    for l in out.splitlines():
        m = re.match(r"\s+0x([0-9a-f]{4}):\s+((?:[0-9a-f]{4}\s?)+)", l)
        if m:
            if m.group(1) == "0000":
                frames.append("")
            frames[-1] += m.group(2).replace(" ", "")
        elif "802.3" in l or "length" in l:
            print("llc_boot: tcpdump:", l.strip())
    payload = b"bridge pdu from the board\0"
    want = "%04x" % (3 + len(payload)) + "424203" + payload.hex()
    check(any(f[24:24 + len(want)] == want for f in frames),
          f"a length field then 42 42 03 and the payload in the capture: {frames!r}")
if failures:
    print("\n".join(console[-30:]))
print("llc_boot:", "FAILED" if failures else "ok")
sys.exit(1 if failures else 0)
