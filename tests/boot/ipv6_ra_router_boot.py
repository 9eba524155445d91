#!/usr/bin/env python3
"""The link's router, a router daemon (radvd) in a network namespace on the
qvlyn-g board's cable, keeps everything it advertises through a flood of
router advertisements from another host on the same tap.

radvd advertises two /64 prefixes (2001:db8:77::/64 and 2001:db8:78::/64,
on-link, autonomous) and a default route every 3 to 4 seconds. The flood is
built by hand and sent by a scapy peer; each of its advertisements names four
/64 prefixes of its own and a router lifetime. Two shapes:
- fill: before radvd starts, 16 sources each send one advertisement twice,
  20 ms apart, so that the board's 64 prefix places (and its router and
  address places) are full of entries heard again;
- repeat: once radvd has advertised twice, 20 fixed sources send theirs the
  same way, round after round 0.1 s apart for 20 seconds, while radvd goes
  on (far more often than radvd, in the board's time too).
In both, from radvd's next advertisement after the flood and at each of the
three after it, the board has both of radvd's prefix routes, an address in
each prefix and the default route through radvd (in the repeat shape, at
every look during the flood too), and the kernel log never says that one of
radvd's prefixes, addresses or its default route gave its place up. The
board's clock orders the checks: the emulator's capture of the board's port
(stamped in its time) shows when each of radvd's advertisements arrived.

Without root, ip, radvd or scapy the test skips with a line saying why.

usage: ipv6_ra_router_boot.py EMULATOR TEST_ELF fill|repeat"""
import os
import subprocess
import sys
import tempfile
import time

import bootlib
import hostnet
import ipv6peer
from bootlib import check, failures

emu, elf, shape = sys.argv[1:4]
bootlib.require_root("the namespace and its tap device")
bootlib.require_tool("ip", "radvd")
hostnet.require_scapy()

ROUTER_LL = "fe80::2"
PREFIXES = ("2001:db8:77::", "2001:db8:78::")
FLOOD_SECONDS = 20  # repeat: rounds 0.1 s apart
LATER = 3  # advertisements checked after the first one after the flood

# The flooder: SHAPE SOURCES; advertisements from fe80::1:N, four prefixes
# 2001:db8:N:J::/64 each, built by hand. "send" sends the set, each frame
# twice 20 ms apart, and answers "sent".
FLOOD = r"""
import struct, sys, time
from scapy.all import conf
from ipv6peer import ra_frame
iface, shape, sources = sys.argv[1], sys.argv[2], int(sys.argv[3])

frames = []
for n in range(1, sources + 1):
    src = bytes.fromhex("fe800000000000000000000000010000")[:14] + struct.pack("!H", n)
    opts = b""
    for j in range(4):  # prefix information: /64, on-link and autonomous, a day
        prefix = struct.pack("!HHHH", 0x2001, 0xdb8, n, j) + bytes(8)
        opts += struct.pack("!BBBBIII16s", 3, 4, 64, 0xc0, 86400, 14400, 0, prefix)
    frames.append(ra_frame(bytes([2, 0, 0, 0, 1, n]), src, 9000, opts))
s = conf.L2socket(iface=iface)
print("ready", flush=True)
for line in sys.stdin:
    for f in frames:
        s.send(f)
        time.sleep(0.02)
        s.send(f)
    print("sent", flush=True)
"""

RADVD_CONF = """interface {tap} {{
  AdvSendAdvert on;
  MinRtrAdvInterval 3;
  MaxRtrAdvInterval 4;
  AdvDefaultLifetime 1800;
{prefixes}}};
"""
PREFIX_CONF = """  prefix {p}/64 {{
    AdvOnLink on;
    AdvAutonomous on;
    AdvValidLifetime 86400;
    AdvPreferredLifetime 14400;
  }};
"""


def router_ras(pcap):
    """Board-time stamps of the advertisements from the router that the
    board's port received."""
    src = ipv6peer.packed(ROUTER_LL)
    return [t for t, f in hostnet.pcap_frames(pcap)
            if len(f) > 54 and f[12:14] == b"\x86\xdd" and f[20] == 58 and f[22:38] == src and f[54] == 134]


with hostnet.Netns("rar") as net, tempfile.TemporaryDirectory() as tmp:
    tap = net.tap(up=False)
    # The namespace is a router: its neighbour advertisements carry the
    # router flag, and radvd wants forwarding on.
    net.run("sysctl", "-qw", f"net.ipv6.conf.{tap}.accept_dad=0", f"net.ipv6.conf.{tap}.addr_gen_mode=1",
            "net.ipv6.conf.all.forwarding=1")
    net.run("ip", "link", "set", tap, "up")
    net.run("ip", "addr", "add", f"{ROUTER_LL}/64", "dev", tap, "nodad")
    conf = os.path.join(tmp, "radvd.conf")
    with open(conf, "w") as f:
        f.write(RADVD_CONF.format(tap=tap, prefixes="".join(PREFIX_CONF.format(p=p) for p in PREFIXES)))
    os.chmod(conf, 0o644)
    sources = 16 if shape == "fill" else 20
    flood = net.python(FLOOD, tap, shape, str(sources))
    check(hostnet.wait_line(flood.stdout, r"^ready") is not None, "the flooder built its advertisements")
    pcap = os.path.join(tmp, "eth1.pcap")
    # eth0 is GE1, whose cable is the emulator's port eth1.
    cmd = net.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "0", "--max-insns", "400000000000",
                  "--append", "board=qvlyn-g board_ipv6_wire", "--nic", f"eth1=tap:{tap}", "--pcap", f"eth1={pcap}")
    with bootlib.BoardConsole(subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                               stderr=subprocess.DEVNULL)) as board:
        wire = ipv6peer.WireBoard(board)
        check(board.wait("board_ipv6_wire: ready"), "the board program brought eth0 up")
        def learnt_board_mac():
            for a in wire.show()[0]:
                if a.startswith("fe80"):
                    b = bytes.fromhex(a)
                    return ":".join(f"{x:02x}" for x in bytes([b[8] ^ 2, b[9], b[10], b[13], b[14], b[15]]))
            return None

        board_mac = hostnet.wait_until(learnt_board_mac, step=0.2)
        check(board_mac is not None, "eth0 has its link-local address")
        own_addrs = [ipv6peer.eui64(p, board_mac or "00:00:00:00:00:00").hex() for p in PREFIXES]
        own_routes = [ipv6peer.packed(p).hex() for p in PREFIXES]
        gw = ipv6peer.packed(ROUTER_LL).hex()
        words = own_addrs + own_routes + [gw]

        def look():
            """The board's lines about the router's addresses and routes."""
            return wire.find(words)

        def wait_look(pred):
            end = time.monotonic() + hostnet.PATIENCE
            while True:
                a, r = look()
                if pred(a, r) or time.monotonic() >= end:
                    return pred(a, r), a, r
                time.sleep(0.2)

        def missing(a, r):
            """What of the router's the board lacks."""
            out = [f"address {ipv6peer.text(x)}" for x in own_addrs if x not in a]
            out += [f"prefix route {ipv6peer.text(x)}/64" for x in own_routes
                    if not any(y[0] == x and y[1] == "40" and y[-1] == "eth0" for y in r)]
            if not ipv6peer.default_via(r, gw, "eth0"):
                out.append(f"default route through {ROUTER_LL}")
            return out

        def flood_once():
            flood.stdin.write("send\n")
            flood.stdin.flush()
            return hostnet.wait_line(flood.stdout, r"^sent") is not None

        def start_radvd():
            return net.popen(["radvd", "-n", "-C", conf, "-p", os.path.join(tmp, "radvd.pid"), "-m", "stderr"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def wait_ras(n):
            """Waits until the board's port has received n of the router's
            advertisements; their stamps."""
            end = time.monotonic() + hostnet.PATIENCE
            while len(router_ras(pcap)) < n and time.monotonic() < end:
                time.sleep(0.1)
            return router_ras(pcap)

        if shape == "fill":
            check(flood_once(), "the flood was sent")
            last = ipv6peer.packed(f"2001:db8:{sources:x}:3::").hex()
            ok = hostnet.wait_until(lambda: any(y[0] == last and y[-1] == "eth0" for y in wire.find([last])[1]),
                                    step=0.2)
            check(ok, "the board took the flood in")
            start_radvd()
        else:
            start_radvd()
            ras = wait_ras(2)
            check(len(ras) >= 2, "radvd advertised twice")
            ok, a, r = wait_look(lambda a, r: not missing(a, r))
            check(ok, f"before the flood the board has all the router advertises: missing {missing(a, r)}")
            # The flood runs while radvd advertises; the board keeps what
            # radvd gave it at every look.
            lost, end, looked = [], time.monotonic() + FLOOD_SECONDS, time.monotonic()
            while time.monotonic() < end:
                if not flood_once():
                    check(False, "the flooder answers")
                    break
                time.sleep(0.1)
                if time.monotonic() - looked >= 2:
                    lost += missing(*look())
                    looked = time.monotonic()
            check(not lost, f"during the flood the board keeps all the router advertises: lost {sorted(set(lost))}")

        # The router's next advertisement after the flood, and three more.
        first = len(router_ras(pcap)) + 1
        ras = wait_ras(first)
        check(len(ras) >= first, "radvd advertised after the flood")
        ok, a, r = False, {}, []
        end = time.monotonic() + hostnet.PATIENCE
        while len(ras) >= first and time.monotonic() < end:
            a, r = look()
            if not missing(a, r):
                ok = True
                break
            if len(router_ras(pcap)) > first:
                break  # the one after it came first
            time.sleep(0.2)
        check(ok, f"within the router's next advertisement the board has all it advertises: missing {missing(a, r)}")
        for k in range(first + 1, first + 1 + LATER):
            ras = wait_ras(k)
            check(len(ras) >= k, f"radvd's advertisement {k} arrived")
            a, r = look()
            check(not missing(a, r), f"after radvd's advertisement {k} (board time {ras[-1]:.1f} s) the board "
                                     f"has all it advertises: missing {missing(a, r)}")

        own = [f"{ipv6peer.text(x)}/64 gives" for x in own_routes] + \
              [f"{ipv6peer.text(x)} gives" for x in own_addrs] + [f"{ROUTER_LL} gives"]
        given = [l for l in board.lines if "gives its place up" in l and any(o in l for o in own)]
        check(not given, f"none of the router's entries gave its place up: {given[:4]}")
        check(any("gives its place up" in l for l in board.lines), "the flood filled the board's places")

        board.tell("quit")
        check(board.wait("test board_ipv6_wire: ok", timeout=60), "board_ipv6_wire passed")
        if failures:
            print("\n".join([l for l in board.lines if "Pv6" in l][-40:] + board.lines[-40:]))
bootlib.finish()
