#!/usr/bin/env python3
"""The qvlyn-g board routing between two host namespaces, with the host's
own tools as peers.

The board program board_ipv4_peer gives eth0 10.61.0.1/24 and eth1
10.62.0.1/24 (MTU 1400) and turns forwarding on. Each board port's cable is a
tap in the emulator's namespace, bridged to a veth whose other end sits in a
peer namespace (10.61.0.2 and 10.62.0.2, routed through the board). The test
makes and removes all three namespaces.

ARP: `arping` gets a 28-byte reply and the board's table then shows the
asker with flags 0x2; `arping -D` is answered to 0.0.0.0 and leaves no entry;
a request for 127.0.0.1 goes unanswered; after arp_ignore 1 a request on eth0
for eth1's address goes unanswered. Forwarding: a ping between the namespaces
reaches B with a TTL one lower and a valid checksum, and a 3000-byte ping
without DF crosses the 1400-byte egress in fragments (tcpdump on B's side).

Without root (or without ip, tcpdump, arping or ping) the test skips with a
line saying why.

usage: ipv4_peer_boot.py EMULATOR TEST_ELF"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

emu, elf = sys.argv[1:3]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def skip(why):
    print("ipv4_peer_boot: skip:", why)
    sys.exit(0)


if os.geteuid() != 0:
    skip("the namespaces and tap devices need root")
for tool in ("ip", "tcpdump", "arping", "ping"):
    if shutil.which(tool) is None:
        skip(f"{tool} is not installed")

pid = os.getpid()
NS_E, NS_A, NS_B = f"zvipe{pid}", f"zvipa{pid}", f"zvipb{pid}"


def run(*cmd, ns=None, check_rc=True, **kw):
    full = (["ip", "netns", "exec", ns] if ns else []) + list(cmd)
    return subprocess.run(full, check=check_rc, capture_output=True, text=True, **kw)


def tcpdump_lines(pcap, *args):
    return subprocess.run(["tcpdump", "-r", pcap, "-n", *args], capture_output=True, text=True).stdout.splitlines()


class Board:
    """The emulator with its console read on a thread."""

    def __init__(self, cmd):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            line = re.sub(r"^\[\s*\d+\.\d{6}\] ", "", raw.decode("latin-1").rstrip("\r\n"))
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()

    def wait_for(self, text, timeout=120):
        end = time.time() + timeout
        with self.cond:
            while not any(text in l for l in self.lines):
                left = end - time.time()
                if left <= 0 or self.proc.poll() is not None:
                    return False
                self.cond.wait(left)
        return True

    def tell(self, cmd):
        self.proc.stdin.write((cmd + "\n").encode())
        self.proc.stdin.flush()


tmp = tempfile.mkdtemp()
dumps = []
board = None
try:
    for ns in (NS_E, NS_A, NS_B):
        run("ip", "netns", "add", ns)
    for side, ns, net, mtu in (("a", NS_A, "10.61.0", 1500), ("b", NS_B, "10.62.0", 1400)):
        run("ip", "tuntap", "add", "dev", f"zvtap{side}", "mode", "tap", ns=NS_E)
        run("ip", "link", "add", f"zvbr{side}", "type", "bridge", ns=NS_E)
        run("ip", "link", "add", f"zvve{side}", "type", "veth", "peer", "name", f"zvvp{side}", ns=NS_E)
        run("ip", "link", "set", f"zvvp{side}", "netns", ns, ns=NS_E)
        for dev in (f"zvtap{side}", f"zvve{side}"):
            run("ip", "link", "set", dev, "master", f"zvbr{side}", "mtu", str(mtu), ns=NS_E)
            run("ip", "link", "set", dev, "up", ns=NS_E)
        run("ip", "link", "set", f"zvbr{side}", "up", ns=NS_E)
        run("ip", "link", "set", "lo", "up", ns=ns)
        run("ip", "link", "set", f"zvvp{side}", "mtu", str(mtu), "up", ns=ns)
        run("ip", "addr", "add", f"{net}.2/24", "dev", f"zvvp{side}", ns=ns)
        other = "10.62.0.0/24" if side == "a" else "10.61.0.0/24"
        run("ip", "route", "add", other, "via", f"{net}.1", ns=ns)
        pcap = os.path.join(tmp, f"{side}.pcap")
        dumps.append(subprocess.Popen(["ip", "netns", "exec", ns, "tcpdump", "-i", f"zvvp{side}", "--immediate-mode", "-U", "-n", "-w",
                                       pcap], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(1)

    # eth0 is GE1, whose cable is the emulator's port eth1; eth1 is GE0.
    cmd = ["ip", "netns", "exec", NS_E, emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "0",
           "--max-insns", "200000000000", "--append", "board=qvlyn-g board_ipv4_peer",
           "--nic", "eth1=tap:zvtapa", "--nic", "eth0=tap:zvtapb"]
    board = Board(cmd)
    check(board.wait_for("board_ipv4_peer: ready"), "the board program configured both ports")
    time.sleep(2)  # both links up

    # ARP on the A side.
    r = run("arping", "-c", "1", "-w", "5", "-I", "zvvpa", "10.61.0.1", ns=NS_A, check_rc=False)
    check(r.returncode == 0 and "reply from 10.61.0.1" in r.stdout, f"arping is answered: {r.stdout!r}")
    r = run("arping", "-D", "-c", "1", "-w", "5", "-I", "zvvpa", "10.61.0.1", ns=NS_A, check_rc=False)
    check("reply from 10.61.0.1" in r.stdout, f"a duplicate-address probe is answered: {r.stdout!r}")
    r = run("arping", "-c", "2", "-w", "3", "-I", "zvvpa", "127.0.0.1", ns=NS_A, check_rc=False)
    check("reply from" not in r.stdout, f"a request for 127.0.0.1 goes unanswered: {r.stdout!r}")
    r = run("arping", "-c", "1", "-w", "5", "-I", "zvvpa", "10.62.0.1", ns=NS_A, check_rc=False)
    check("reply from 10.62.0.1" in r.stdout, f"eth1's address is answered on eth0 by default: {r.stdout!r}")
    board.tell("arp")
    check(board.wait_for("board_ipv4_peer: arp end"), "the board printed its ARP table")
    arp = [l for l in board.lines if l.startswith("board_ipv4_peer: arp ")]
    asker = [l.split()[2:] for l in arp if l.split()[2:3] == ["10.61.0.2"]]
    check(len(asker) == 1 and asker[0][2] == "0x2", f"the asker's entry has flags 0x2: {arp}")
    check(not any(" 0.0.0.0 " in l + " " for l in arp), f"the probe left no entry: {arp}")
    board.tell("ignore")
    check(board.wait_for("board_ipv4_peer: ignore set"), "arp_ignore was set")
    r = run("arping", "-c", "2", "-w", "3", "-I", "zvvpa", "10.62.0.1", ns=NS_A, check_rc=False)
    check("reply from" not in r.stdout, f"with arp_ignore 1 eth1's address is not answered on eth0: {r.stdout!r}")

    # Forwarding between the namespaces.
    r = run("ping", "-c", "1", "-W", "10", "-t", "64", "10.62.0.2", ns=NS_A, check_rc=False)
    check(r.returncode == 0, f"a ping crosses the board and back: {r.stdout!r}")
    r = run("ping", "-c", "1", "-W", "10", "-M", "dont", "-s", "2972", "10.62.0.2", ns=NS_A, check_rc=False)
    check(r.returncode == 0, f"a 3000-byte ping crosses the 1400-byte egress: {r.stdout!r}")

    board.tell("quit")
    check(board.wait_for("test board_ipv4_peer: ok", timeout=60), "board_ipv4_peer passed")
    time.sleep(1)
    for d in dumps:
        d.terminate()
        d.wait(timeout=30)
    # An Ethernet/IPv4 ARP message is 28 bytes: 8 of header, two 6-byte
    # hardware and two 4-byte protocol addresses.
    a_lines = tcpdump_lines(os.path.join(tmp, "a.pcap"), "-v", "arp")
    replies = [l for l in a_lines if "Reply 10.61.0.1 is-at" in l]
    check(replies and all("ARP, Ethernet (len 6), IPv4 (len 4), Reply" in l for l in replies),
          f"the replies are 28-byte Ethernet/IPv4 ARP messages: {a_lines}")
    check(any("Reply 10.61.0.1 is-at" in l for l in tcpdump_lines(os.path.join(tmp, "a.pcap"), "arp and arp[24:4] = 0")),
          f"the probe's reply went to 0.0.0.0: {a_lines}")
    # tcpdump -v prints each IPv4 header on a line of its own, the ICMP
    # summary on the next.
    b_lines = tcpdump_lines(os.path.join(tmp, "b.pcap"), "-v", "ip")
    headers = [l for l in b_lines if " IP (tos " in l]
    echo_ttls = [re.search(r"ttl (\d+)", b_lines[i - 1]).group(1) for i, l in enumerate(b_lines)
                 if i and "10.61.0.2 > 10.62.0.2: ICMP echo request" in l and " IP (tos " in b_lines[i - 1]]
    check("63" in echo_ttls, f"the echo reached B with TTL 63: {echo_ttls}")
    check(not any("bad cksum" in l for l in b_lines), f"every forwarded header checksum holds: {headers[:6]}")
    check(any("flags [+]" in l for l in headers), f"the big ping arrived in fragments: {headers}")
    lens = [int(m.group(1)) for l in headers for m in [re.search(r"length (\d+)\)", l)] if m]
    check(lens and max(lens) <= 1400, f"no datagram over 1400 bytes reached B: {lens}")
    if failures:
        print("\n".join(board.lines[-60:]))
        print("\n".join(b_lines[:40]))
finally:
    if board and board.proc.poll() is None:
        board.proc.kill()
        board.proc.wait(timeout=60)
    for d in dumps:
        if d.poll() is None:
            d.kill()
    for ns in (NS_E, NS_A, NS_B):
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
    shutil.rmtree(tmp, ignore_errors=True)

print("ipv4_peer_boot:", "FAILED" if failures else "ok")
sys.exit(1 if failures else 0)
