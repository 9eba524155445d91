#!/usr/bin/env python3
"""The SoC Ethernet MAC on the qvlyn board (GE1 is eth0, GE1's cable is the
emulator's port eth1).

Always: over the user-mode network the eth_frames self-test brings eth0 up,
checks the runt drop, the MTU rules and the ring sizes, and gets the gateway's
ARP reply; eth_refill_retry has a poll with nothing received refill a slot a
failed refill left empty; the probe and link lines are on the console, and
the 42-byte ARP request is a 60-byte frame in `tcpdump -r` of the port's
capture, and frames the split ring cuts into descriptors at the cut's
edges are there whole. With the
emulator's faults (a withheld transmit completion, a runt receive
descriptor) eth_faults sees the runt counted, "eth0: tx timeout" and the
restarted MAC answering again; eth_rx_lengths then rewrites the stored
length of received replies in the ring (taken up to the buffer's room,
length errors beyond it).

As root: a namespace this test makes and removes holds a tap device; scapy
there sends frames of 60, 61 and 1514 bytes that the eth_echo self-test
returns unchanged, floods 300 frames while the MAC's interrupts are masked
(the board waits for the ring to overflow; one overflow counted) and has one
more frame echoed, then the tap goes down and the console must say
"eth0: link down" within a second of it. Without root that part is skipped
with a line saying why.

usage: eth_boot.py EMULATOR TEST_ELF"""
import os
import re
import struct
import subprocess
import sys
import tempfile

import bootlib
import hostnet
from bootlib import check, failures

emu, elf = sys.argv[1:3]
STAMP = re.compile(r"^\[\s*(\d+\.\d{6})\] (.*)$")


def base(test):
    # The self-tests count and capture the driver's own frames: IPv6 stays
    # off so that its probes and reports do not mix in.
    return [emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "5", "--max-insns", "20000000000",
            "--append", f"board=qvlyn-g ipv6.disable=1 zavik.selftest={test}"]


def run(cmd, on_line=None, timeout=240):
    """The console (with its stamps) up to the self-tests' closing count, and
    the emulator's error output."""
    console = []
    with tempfile.TemporaryFile() as err:
        with bootlib.BoardConsole(subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err), stamps=True) as board:
            for line in board.follow(bootlib.SELFTESTS_DONE, timeout):
                console.append(line)
                if on_line:
                    on_line(line)
        err.seek(0)
        return console, err.read().decode("latin-1")


def stamped(console, text):
    for line in console:
        m = STAMP.match(line)
        if m and m.group(2).endswith(text):
            return float(m.group(1))
    return None


def stamps_behind(console):
    """How far (in seconds) the console's stamps run behind the virtual time
    since power-on, from the self-test's reading of the count register (from
    power-on, wrapping every 2^32 counts) and the stamps' clock together."""
    for line in console:
        m = re.search(r"eth selftest: count (\d+) at (\d+) ns, (\d+) Hz$", line)
        if m:
            count, stamp, rate = (int(g) for g in m.groups())
            period = (1 << 32) / rate
            d = (count / rate - stamp / 1e9) % period
            return d - period if d > period / 2 else d
    return None


def pcap_frames(path):
    """The frames of a capture file, in order."""
    with open(path, "rb") as f:
        data = f.read()
    # Microsecond or nanosecond stamps, in either byte order.
    order = "<" if struct.unpack("<I", data[:4])[0] in (0xa1b2c3d4, 0xa1b23c4d) else ">"
    frames, at = [], 24
    while at + 16 <= len(data):
        incl = struct.unpack(order + "I", data[at + 8:at + 12])[0]
        frames.append(data[at + 16:at + 16 + incl])
        at += 16 + incl
    return frames


def body(console):
    return [STAMP.sub(r"\2", l) for l in console]


# ---- User-mode network and capture ----
with tempfile.TemporaryDirectory() as tmp:
    pcap = os.path.join(tmp, "eth1.pcap")
    console, _ = run(base("eth_frames,eth_refill_retry") + ["--nic", "eth1=user", "--pcap", f"eth1={pcap}"])
    lines = body(console)
    check("selftest eth_frames: ok" in lines, "the eth_frames self-test passed")
    check("selftest eth_refill_retry: ok" in lines, "the eth_refill_retry self-test passed")
    check(any(re.fullmatch(r"eth0: Atheros AG71xx at 0xba000000, irq 5, mode: rgmii", l) for l in lines),
          "the probe line names eth0's registers, interrupt and mode")
    check(any(re.fullmatch(r"ag71xx ag71xx\.1: connected to PHY at ag71xx-mdio\.0:04 \[uid=004dd072, driver=.+\]", l)
              for l in lines), "the PHY attachment line")
    check("eth0: link up (1000Mbps/Full duplex)" in lines, "eth0's link comes up at 1000 Mbit/s full duplex")
    dump = subprocess.run(["tcpdump", "-r", pcap, "-e", "-n", "arp"], capture_output=True, text=True)
    req = [l for l in dump.stdout.splitlines() if "Request who-has 10.0.2.2 tell 10.0.2.15" in l]
    check(len(req) == 1 and "length 60:" in req[0], f"the padded ARP request in the capture: {dump.stdout!r}")
    check(any("Reply 10.0.2.2 is-at" in l for l in dump.stdout.splitlines()), "the gateway's reply in the capture")
    # The frames cut into descriptors on the split ring (four rounds), each
    # whole and in order.
    want = [bytes(((i * 7 + n) % 251) for i in range(n - 14))
            for n in (515, 516, 517, 600, 1024, 1028, 1030, 1514)] * 4
    got = [f[14:] for f in pcap_frames(pcap) if f[12:14] == b"\x88\xb5"]
    check(got == want, f"the split frames in the capture: lengths {[len(f) + 14 for f in got]}")
    if failures:
        print("\n".join(console[-40:]))

# ---- Faults of the MAC model: a withheld completion and a runt descriptor ----
console, _ = run(base("eth_faults,eth_rx_lengths") +
                 ["--nic", "eth1=user", "--eth-fault", "eth1=tx-hold", "--eth-fault", "eth1=runt"])
lines = body(console)
check("selftest eth_faults: ok" in lines, "the eth_faults self-test passed")
check("selftest eth_rx_lengths: ok" in lines, "the eth_rx_lengths self-test passed")
check("eth0: tx timeout" in lines, "the withheld completion ends in eth0: tx timeout")
if failures:
    print("\n".join(console[-40:]))

# ---- A host peer over a tap device ----
why = bootlib.not_root("the namespace and tap device") or bootlib.missing_tool("ip") or hostnet.missing_scapy()
if why:
    print("eth_boot: skip the tap part:", why)
else:
    # Each command returns once the board has answered it: the echoed frames
    # seen coming back, the flood handed to the tap.
    PEER = """
import sys
from scapy.all import Ether, Raw, sendp
from hostnet import sniffer, wait_until
TAP = sys.argv[1]
def frame(n, kind=0x88b5):
    return Ether(dst="ff:ff:ff:ff:ff:ff", src="02:00:00:00:00:09", type=kind) / Raw(bytes((i * 7 + n) % 251 for i in range(n - 14)))
frames = [frame(n) for n in (60, 61, 1514)]
last = frame(100)
flood = [frame(200 + i % 50, 0x88b6) for i in range(300)]
sn = sniffer(TAP, lambda p: p.haslayer(Ether) and p[Ether].type == 0x88b5)
def seen(f):
    return sum(bytes(p) == bytes(f) for p in sn.got)
print("ready", flush=True)
for cmd in sys.stdin:
    cmd = cmd.strip()
    if cmd == "go":
        for f in frames:
            sendp(f, iface=TAP, verbose=0)
            wait_until(lambda: seen(f) >= 2)
    elif cmd == "flood":
        sendp(flood, iface=TAP, verbose=0)
    elif cmd == "last":
        sendp(last, iface=TAP, verbose=0)
        wait_until(lambda: seen(last) >= 2)
    else:
        break
sn.stop()
# Each frame is seen going out and coming back.
for f in frames + [last]:
    print(len(f), seen(f), flush=True)
"""
    with hostnet.Netns("eth") as net:
        tap = net.tap()
        peer = net.python(PEER, tap)
        if hostnet.wait_line(peer.stdout, r"^ready$") is None:
            check(False, "the scapy peer started")
        else:
            state = {"out": ""}

            def tell(cmd):
                peer.stdin.write(cmd + "\n")
                peer.stdin.flush()

            def on_line(line):
                if line.endswith("eth selftest: echo ready"):
                    tell("go")
                elif line.endswith("eth selftest: flood ready"):
                    tell("flood")
                elif line.endswith("eth selftest: flood done"):
                    tell("last")
                elif line.endswith("eth selftest: echoed after the flood"):
                    # The peer has its answers; then the cable goes.
                    tell("end")
                    state["out"], _ = peer.communicate(timeout=hostnet.PATIENCE)
                    net.run("ip", "link", "set", tap, "down")

            console, stderr = run(net.cmd(*base("eth_echo"), "--nic", f"eth1=tap:{tap}"), on_line=on_line,
                                  timeout=300)
            counts = dict(l.split() for l in state["out"].splitlines() if l.strip())
            for n in ("60", "61", "1514", "100"):
                check(counts.get(n) == "2", f"the {n}-byte frame came back unchanged (seen {counts.get(n)} times)")
            check("selftest eth_echo: ok" in body(console), "the eth_echo self-test passed")
            m = re.search(r"eth1: cable down at (\d+\.\d+) s", stderr)
            check(m is not None, f"the emulator saw the tap go down: {stderr[-400:]!r}")
            off = stamped(console, "eth0: link down")
            check(off is not None, "the console says eth0: link down")
            behind = stamps_behind(console)
            check(behind is not None, "the self-test read its count register and clock together")
            if m and off is not None and behind is not None:
                # One PHY poll period; with a tap idle time follows the host's
                # clock. The emulator's stamp counts from power-on, the
                # kernel's from its scheduler clock's start: the cable time is
                # put on the kernel's clock first. The emulator notices the tap
                # at its next poll, which can be the PHY's own, and both times
                # are read to the microsecond: a microsecond early is the same
                # time.
                delay = off - (float(m.group(1)) - behind)
                check(-0.001 <= delay <= 1.1, f"link down {delay:.3f} s after the cable")
                print(f"eth_boot: link down {delay:.3f} s after the cable went down (stamps {behind * 1e3:.3f} ms behind)")
            if failures:
                print("\n".join(console[-40:]))

bootlib.finish()
