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

emu, elf = sys.argv[1:3]
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
if os.geteuid() != 0 or shutil.which("ip") is None or shutil.which("tcpdump") is None:
    print("llc_boot: skip: the namespace and tap device need root (and ip and tcpdump)")
    sys.exit(0)

NS = f"zvllc{os.getpid()}"
TAP = "zvllc0"
ns = ["ip", "netns", "exec", NS]
PEER = f"""
import sys
from scapy.all import Dot3, LLC, STP, Raw, sendp
def bpdu(ctrl=3, dst="01:80:c2:00:00:00", tag=b""):
    return Dot3(dst=dst, src="02:00:00:00:00:09") / LLC(dsap=0x42, ssap=0x42, ctrl=ctrl) / STP() / Raw(tag)
print("ready", flush=True)
sys.stdin.readline()
for f in (bpdu(), bpdu(ctrl=0x13), bpdu(dst="01:80:c2:00:00:21"), bpdu(tag=b"last")):
    sendp(f, iface="{TAP}", verbose=0)
"""
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


cmd = [emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "20000000000",
       "--append", "board=qvlyn-g zavik.selftest=llc_peer", "--nic", f"eth1=tap:{TAP}"]
DONE = re.compile(r"selftest: \d+ passed, \d+ failed$")
console = []
try:
    subprocess.run(["ip", "netns", "add", NS], check=True)
    subprocess.run(ns + ["ip", "tuntap", "add", "dev", TAP, "mode", "tap"], check=True)
    subprocess.run(ns + ["ip", "link", "set", TAP, "up"], check=True)
    with tempfile.TemporaryDirectory() as tmp:
        pcap = os.path.join(tmp, "tap.pcap")
        dump = subprocess.Popen(ns + ["tcpdump", "-i", TAP, "-U", "-w", pcap, "ether src not 02:00:00:00:00:09"],
                                stderr=subprocess.DEVNULL)
        peer = subprocess.Popen(ns + [PY, "-c", PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if peer.stdout.readline().strip() != "ready":
            peer.kill()
            dump.kill()
            print("llc_boot: skip: python3-scapy is not installed for", PY)
            sys.exit(0)
        time.sleep(1)  # tcpdump listening
        proc = subprocess.Popen(ns + cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        start = time.time()
        for raw in proc.stdout:
            line = raw.decode("latin-1").rstrip("\r\n")
            console.append(line)
            if line.endswith("llc selftest: ready"):
                peer.stdin.write("go\n")
                peer.stdin.flush()
            if DONE.search(line) or time.time() - start > 180:
                break
        proc.kill()
        proc.wait(timeout=60)
        peer.wait(timeout=60)
        time.sleep(2)  # tcpdump may lag behind a loaded host
        dump.terminate()
        dump.wait(timeout=60)
        lines = [re.sub(r"^\[\s*\d+\.\d{6}\] ", "", l) for l in console]
        check("selftest llc_peer: ok" in lines, "the llc_peer self-test passed")
        check("llc selftest: received 2, wrongly 0" in lines, "the application saw exactly the two good PDUs")
        out = subprocess.run(["tcpdump", "-r", pcap, "-n", "-e", "-xx", "ether dst 01:80:c2:00:00:00"],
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
finally:
    subprocess.run(["ip", "netns", "del", NS])
if failures:
    print("\n".join(console[-30:]))
print("llc_boot:", "FAILED" if failures else "ok")
sys.exit(1 if failures else 0)
