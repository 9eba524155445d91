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
import subprocess
import sys
import tempfile

import bootlib
import hostnet
from bootlib import check, failures

emu, elf = sys.argv[1:3]
PY = hostnet.PY
bootlib.require_root()
bootlib.require_tool("ip", "tcpdump")
hostnet.require_scapy()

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


console = []
with hostnet.Netns("llc") as net, tempfile.TemporaryDirectory() as tmp:
    tap = net.tap()
    pcap = os.path.join(tmp, "eth1.pcap")
    peer = net.python(PEER, tap)
    if hostnet.wait_line(peer.stdout, r"^ready$") is None:
        bootlib.skip("the scapy peer did not start")
    with bootlib.BoardConsole(net.popen(
            [emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "20000000000",
             "--append", "board=qvlyn-g zavik.selftest=llc_peer", "--nic", f"eth1=tap:{tap}",
             "--pcap", f"eth1={pcap}"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)) as board:
        console = board.lines
        for line in board.follow(bootlib.SELFTESTS_DONE, 180):
            if line.endswith("llc selftest: ready"):
                peer.stdin.write("go\n")
                peer.stdin.flush()
    peer.wait(timeout=60)
    check("selftest llc_peer: ok" in console, "the llc_peer self-test passed")
    check("llc selftest: received 2, wrongly 0" in console, "the application saw exactly the two good PDUs")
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
bootlib.finish()
