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
ACK: the board's SYN-ACK comes again about 1 s and 3 s after the first, by
the board's clock (the emulator's capture of the port, stamped in virtual
time, which tcpdump also reads for the SYN's header).

Without root (or without ip, tcpdump, socat, nc or scapy) the test skips
with a line saying why.

usage: tcp_connect_boot.py EMULATOR TEST_ELF"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import bootlib
import hostnet
from bootlib import check, failures

emu, elf = sys.argv[1:3]
PY = hostnet.PY
bootlib.require_root()
bootlib.require_tool("ip", "tcpdump", "socat", "nc")
hostnet.require_scapy()

BOARD, HOST, GHOST = "10.79.0.1", "10.79.0.2", "10.79.0.3"

# The peer without a host stack, started (scapy loaded) before the board
# boots: told "arp" once the board has its address, it asks for the board's
# (so the board learns its own); told "go", it sends one SYN at once and
# waits for the SYN-ACK and two retransmissions.
SYN_PEER = f"""
import sys
from scapy.all import ARP, Ether, IP, TCP, conf, sendp, srp1
from hostnet import arp_ask, sniffer, wait_until
conf.verb = 0
IFACE, ME, MAC, K = sys.argv[1], "{GHOST}", "02:00:0a:4f:00:03", "{BOARD}"
sn = sniffer(IFACE, lambda p: p.haslayer(TCP) and p[IP].src == K and p[TCP].dport == 41000)
print("ready", flush=True)
sys.stdin.readline()
ans = arp_ask(IFACE, K, ME, MAC)
if ans is None:
    print("noarp", flush=True)
    raise SystemExit(0)
syn = Ether(dst=ans[ARP].hwsrc, src=MAC) / IP(src=ME, dst=K) / TCP(sport=41000, dport=6001, flags="S", seq=5000,
      options=[("MSS", 1460)])
sys.stdin.readline()
sendp(syn, iface=IFACE)
wait_until(lambda: len(sn.got) >= 3)
sn.stop()
print("synacks", len(sn.got), flush=True)
"""

# The board's SYN-ACKs to the scapy peer in the emulator's capture: their
# flags, acknowledgement numbers and virtual times.
READER = f"""
import sys
from scapy.all import rdpcap, IP, TCP
for p in rdpcap(sys.argv[1]):
    if TCP in p and p[IP].src == "{BOARD}" and p[TCP].dport == 41000:
        print(f"{{int(p[TCP].flags)}}:{{p[TCP].ack}}:{{float(p.time):.6f}}")
"""

tmp = tempfile.mkdtemp()
pcap = os.path.join(tmp, "eth1.pcap")
events = {}
try:
    with hostnet.Netns("tcpc") as net:
        tap = net.tap(addr=f"{HOST}/24")
        listener = net.popen(["socat", "-d", "-d", "-u", "TCP-LISTEN:5000,reuseaddr", "STDOUT"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        syn_peer = net.python(SYN_PEER, tap)
        check(hostnet.wait_line(syn_peer.stdout, r"^ready$") is not None, "the scapy peer started")
        # socat says so once its socket listens.
        socat_err = []
        check(hostnet.wait_line(listener.stderr, r"listening on", seen=socat_err) is not None,
              f"socat listens on port 5000: {socat_err}")
        cmd = net.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "80000000000",
                      "--append", "board=qvlyn-g tcp_peer=1 tcp_connect", "--nic", f"eth1=tap:{tap}",
                      "--pcap", f"eth1={pcap}")
        proc = net.popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        run = hostnet.RunnerConsole(proc, 400)
        console = run.console
        try:
            for line in run:
                if line.endswith("tcp_connect: peer ready"):
                    syn_peer.stdin.write("arp\n")
                    syn_peer.stdin.flush()
                if line.endswith("tcp_connect: listening"):
                    # nc retries nothing: a generous bound on its connect.
                    events["nc"] = net.run("nc", "-z", "-w", "60", BOARD, "6000", check=False,
                                           timeout=hostnet.PATIENCE).returncode
                if line.endswith("tcp_connect: syn listener"):
                    syn_peer.stdin.write("go\n")
                    syn_peer.stdin.flush()
                    out, _ = syn_peer.communicate(timeout=hostnet.PATIENCE * 2)
                    for l in out.splitlines():
                        parts = l.split()
                        if parts:
                            events[parts[0]] = parts[1:]
        finally:
            proc.kill()
            proc.wait(timeout=60)
        closing = run.closing
        listener.kill()
        _, rest = listener.communicate(timeout=30)
        socat_err = "\n".join(socat_err) + "\n" + rest
    check(closing == (1, 0), f"the runner's count: {closing}")
    check("test tcp_connect: ok" in console, "tcp_connect passed")
    check("tcp_connect: connect 5000 0" in console, "the board connected to socat's listener")
    check("tcp_connect: connect 5001 -146" in console, "a connect to the closed port gave ECONNREFUSED")
    check(events.get("nc") == 0, f"nc reached the board's listener: rc {events.get('nc')}")
    check(any(l.startswith("tcp_connect: accepted ") and not l.endswith(" -11") for l in console),
          "the board accepted nc's connection")
    check("tcp_connect: peer done" in console, "tcp_connect reached the end of the peer steps")
    check(re.search(rf"accepting connection from AF=2 {re.escape(BOARD)}:\d+", socat_err) is not None,
          f"socat accepted the board's connection:\n{socat_err}")

    check("noarp" not in events, "the board answered the scapy peer's ARP request")
    out = subprocess.run([PY, "-c", READER, pcap], capture_output=True, text=True).stdout
    synacks = [x.split(":") for x in out.split()]
    check(len(synacks) >= 3, f"the SYN-ACK and two retransmissions reached the scapy peer: {synacks}")
    if len(synacks) >= 3:
        check(all(int(f) == 0x12 and int(a) == 5001 for f, a, _ in synacks), f"each is SYN|ACK for seq 5001: {synacks}")
        t = [float(x[2]) for x in synacks]
        first, second = t[1] - t[0], t[2] - t[0]
        print(f"tcp_connect_boot: SYN-ACK retransmissions after {first:.3f} s and {second:.3f} s of board time")
        check(0.9 <= first <= 1.2 and 2.9 <= second <= 3.3, f"retransmitted after about 1 s and 3 s: {t}")

    out = subprocess.run(["tcpdump", "-r", pcap, "-n", "-v", f"src host {BOARD} and dst port 5000"],
                         capture_output=True, text=True).stdout
    syn = re.search(r"length 60\)\s*\n\s*" + re.escape(BOARD) + r"\.\d+ > " + re.escape(HOST) +
                    r"\.5000: Flags \[S\], cksum 0x[0-9a-f]+ \(correct\), seq \d+, win \d+, "
                    r"options \[mss \d+,sackOK,TS val \d+ ecr 0,nop,wscale \d+\], length 0", out)
    check(syn is not None, f"the board's SYN: 40-byte header, MSS, SACK-permitted, timestamps, window scale:\n{out}")
    if failures:
        print("\n".join(console[-60:]))
finally:
    shutil.rmtree(tmp, ignore_errors=True)

bootlib.finish()
