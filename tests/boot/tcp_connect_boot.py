#!/usr/bin/env python3
"""TCP connections between the qvlyn board's eth0 (10.79.0.1) and host peers
on a tap device in a network namespace this test makes and removes.

The user program tcp_connect runs with tcp_peer=1. The board connects to
`socat TCP-LISTEN` on 10.79.0.2 port 5000: socat accepts it, and tcpdump
sees the board's SYN with a 40-byte header (MSS, SACK permitted,
timestamps, window scale) and a good checksum; a connect to the closed port
5001 ends in ECONNREFUSED. `nc` then connects to the board's listener on
port 6000, which accepts it. Last, a scapy peer on 10.79.0.3, an address no
host stack owns, sends a SYN to the board's port 6001 and never the final
ACK: the board's SYN-ACK comes again about 1 s and 3 s after the first.

Without root (or without ip, tcpdump, socat, nc or scapy) the test skips
with a line saying why.

usage: tcp_connect_boot.py EMULATOR TEST_ELF"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

emu, elf = sys.argv[1:3]
failures = []
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def skip(why):
    print("tcp_peer_boot: skip:", why)
    sys.exit(0)


if os.geteuid() != 0:
    skip("the namespace and tap device need root")
for tool in ("ip", "tcpdump", "socat", "nc"):
    if shutil.which(tool) is None:
        skip(f"{tool} is not installed")
if subprocess.run([PY, "-c", "import scapy.all"], capture_output=True).returncode != 0:
    skip(f"python3-scapy is not installed for {PY}")

NS = f"zvtcpc{os.getpid()}"
TAP = "zvtcpc0"
BOARD, HOST, GHOST = "10.79.0.1", "10.79.0.2", "10.79.0.3"
ns = ["ip", "netns", "exec", NS]

# The peer without a host stack: it asks the board's address (so the board
# learns its own), sends one SYN and reports when each SYN-ACK came.
SYN_PEER = f"""
import time
from scapy.all import ARP, AsyncSniffer, Ether, IP, TCP, conf, sendp, srp1
conf.verb = 0
IFACE, ME, MAC, K = "{TAP}", "{GHOST}", "02:00:0a:4f:00:03", "{BOARD}"
ans = srp1(Ether(dst="ff:ff:ff:ff:ff:ff", src=MAC) / ARP(pdst=K, psrc=ME, hwsrc=MAC), iface=IFACE, timeout=10)
if ans is None:
    print("noarp", flush=True)
    raise SystemExit(0)
theirs = ans[ARP].hwsrc
sn = AsyncSniffer(iface=IFACE, lfilter=lambda p: p.haslayer(TCP) and p[IP].src == K and p[TCP].dport == 41000)
sn.start()
time.sleep(0.3)
sendp(Ether(dst=theirs, src=MAC) / IP(src=ME, dst=K) / TCP(sport=41000, dport=6001, flags="S", seq=5000,
      options=[("MSS", 1460)]), iface=IFACE)
time.sleep(5.5)
got = sn.stop()
print("synacks", " ".join(f"{{int(p[TCP].flags)}}:{{p[TCP].ack}}:{{p.time:.3f}}" for p in got), flush=True)
"""

tmp = tempfile.mkdtemp()
pcap = os.path.join(tmp, "tap.pcap")
dump = proc = listener = None
events = {}
try:
    subprocess.run(["ip", "netns", "add", NS], check=True)
    subprocess.run(ns + ["ip", "tuntap", "add", "dev", TAP, "mode", "tap"], check=True)
    subprocess.run(ns + ["ip", "addr", "add", f"{HOST}/24", "dev", TAP], check=True)
    subprocess.run(ns + ["ip", "link", "set", TAP, "up"], check=True)
    dump = subprocess.Popen(ns + ["tcpdump", "-i", TAP, "--immediate-mode", "-U", "-n", "-w", pcap],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    listener = subprocess.Popen(ns + ["socat", "-d", "-d", "-u", "TCP-LISTEN:5000,reuseaddr", "STDOUT"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(1)
    cmd = ns + [emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "80000000000",
                "--append", "board=qvlyn-g tcp_peer=1 tcp_connect", "--nic", f"eth1=tap:{TAP}"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    console, closing = [], None
    start = time.time()
    try:
        for raw in proc.stdout:
            line = re.sub(r"^\[\s*\d+\.\d{6}\] ", "", raw.decode("latin-1").rstrip("\r\n"))
            console.append(line)
            if line.endswith("tcp_connect: listening"):
                time.sleep(0.5)
                events["nc"] = subprocess.run(ns + ["nc", "-z", "-w", "10", BOARD, "6000"], capture_output=True,
                                              timeout=60).returncode
            if line.endswith("tcp_connect: syn listener"):
                r = subprocess.run(ns + [PY, "-c", SYN_PEER], capture_output=True, text=True, timeout=120)
                for l in r.stdout.splitlines():
                    parts = l.split()
                    if parts:
                        events[parts[0]] = parts[1:]
            m = re.search(r"^tests: (\d+) passed, (\d+) failed$", line)
            if m:
                closing = (int(m.group(1)), int(m.group(2)))
                break
            if time.time() - start > 400:
                break
    finally:
        proc.kill()
        proc.wait(timeout=60)
    check(closing == (1, 0), f"the runner's count: {closing}")
    check("test tcp_connect: ok" in console, "tcp_connect passed")
    check("tcp_connect: connect 5000 0" in console, "the board connected to socat's listener")
    check("tcp_connect: connect 5001 -146" in console, "a connect to the closed port gave ECONNREFUSED")
    check(events.get("nc") == 0, f"nc reached the board's listener: rc {events.get('nc')}")
    check(any(l.startswith("tcp_connect: accepted ") and not l.endswith(" -11") for l in console),
          "the board accepted nc's connection")
    check("tcp_connect: peer done" in console, "tcp_connect reached the end of the peer steps")
    listener.kill()
    _, socat_err = listener.communicate(timeout=30)
    check(re.search(rf"accepting connection from AF=2 {re.escape(BOARD)}:\d+", socat_err) is not None,
          f"socat accepted the board's connection:\n{socat_err}")

    check("noarp" not in events, "the board answered the scapy peer's ARP request")
    synacks = [x.split(":") for x in events.get("synacks", [])]
    check(len(synacks) >= 3, f"the SYN-ACK and two retransmissions reached the scapy peer: {synacks}")
    if len(synacks) >= 3:
        check(all(int(f) == 0x12 and int(a) == 5001 for f, a, _ in synacks), f"each is SYN|ACK for seq 5001: {synacks}")
        t = [float(x[2]) for x in synacks]
        first, second = t[1] - t[0], t[2] - t[0]
        print(f"tcp_peer_boot: SYN-ACK retransmissions after {first:.2f} s and {second:.2f} s")
        check(0.7 <= first <= 1.6 and 2.4 <= second <= 3.8, f"retransmitted after about 1 s and 3 s: {t}")

    time.sleep(0.5)
    dump.terminate()
    dump.wait(timeout=30)
    out = subprocess.run(["tcpdump", "-r", pcap, "-n", "-v", f"src host {BOARD} and dst port 5000"],
                         capture_output=True, text=True).stdout
    syn = re.search(r"length 60\)\s*\n\s*" + re.escape(BOARD) + r"\.\d+ > " + re.escape(HOST) +
                    r"\.5000: Flags \[S\], cksum 0x[0-9a-f]+ \(correct\), seq \d+, win \d+, "
                    r"options \[mss \d+,sackOK,TS val \d+ ecr 0,nop,wscale \d+\], length 0", out)
    check(syn is not None, f"the board's SYN: 40-byte header, MSS, SACK-permitted, timestamps, window scale:\n{out}")
    if failures:
        print("\n".join(console[-60:]))
finally:
    for p in (dump, listener):
        if p and p.poll() is None:
            p.kill()
    subprocess.run(["ip", "netns", "del", NS])
    shutil.rmtree(tmp, ignore_errors=True)

print("tcp_peer_boot:", "FAILED" if failures else "ok")
sys.exit(1 if failures else 0)
