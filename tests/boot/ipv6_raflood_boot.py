#!/usr/bin/env python3
"""A flood of router advertisements from one host on the qvlyn-g board's
cable, a tap in a network namespace this test makes and removes.

A router on the link first gives the board a prefix and a default route,
in two advertisements over a second apart as a router daemon starts with
several, and the board is given a manual address. Then a scapy peer sends advertisements as fast
as it can, each from a new random link-local source and MAC, with router
lifetime 65535 s and 25 random /64 prefixes (on-link, autonomous, lifetimes
130816 s) and 25 route information options. It sends in batches and the
test counts the frames eth0 received (/proc/net/dev), until the board has
taken more advertisements than its route table has room for at the default
max_size. Afterwards:
- /proc/net/rt6_stats stays bounded: few route entries and fewer counted
  destination entries than gc_thresh, and the kernel log says the full
  router, prefix and address places were replaced (or refused);
- the host, its neighbour entry for the board flushed, pings the board's
  link-local address: the board answers the host's solicitation and the
  echo;
- the host pings the board's address in the router's prefix, and its
  default route stays: what the router advertised twice kept its places
  through a flood of sources heard once; the manual address and its prefix
  route are still there, and so is an address a router heard once gave
  before the flood and a user then took over (RTM_NEWADDR replacing it
  with lifetimes of the user's, a few days);
- a second router that starts after the flood configures the board with
  its first advertisement: an address from its prefix, the prefix route
  and the default route through it, each in the place of one of the
  flood's (on a refusing bound the flood's lifetimes, a day and a half,
  would lock it out), while the link's router keeps its address, prefix
  route and default route, and the host's ping to that address is
  answered;
- with net.ipv6.route.gc_thresh and max_size lowered below the entries the
  board counts, the host (its neighbour entry flushed) still gets the
  board's advertisement and echo: neighbour discovery's routes are not
  counted, so neither collected for nor refused.

Without root, ip, ping or scapy the test skips with a line saying why.

usage: ipv6_raflood_boot.py EMULATOR TEST_ELF"""
import subprocess
import sys
import time

import bootlib
import hostnet
import ipv6peer
from bootlib import check, failures
from ipv6peer import TENTATIVE

emu, elf = sys.argv[1:3]
bootlib.require_root("the namespace and its tap device")
bootlib.require_tool("ip", "ping")
hostnet.require_scapy()

PREFIX = "2001:db8:77::"
HOST_GLOBAL = "2001:db8:77::2"
HOST_LL = "fe80::2"
# The router that starts after the flood, and the board's manual address.
LATE_PREFIX = "2001:db8:78::"
LATE_LL = "fe80::3"
MANUAL = "2001:db8:99::1"
# A router heard once before the flood, whose address a user then takes over.
PINNED_PREFIX = "2001:db8:79::"
PINNED_LL = "fe80::4"
# 25 prefixes each: past the default max_size of 4096 counted entries.
TARGET = 4096 // 25 + 16
BATCH = 24
MOST = 3 * TARGET


# The flooder: builds its advertisements first, then sends "send N" of them
# at a time as fast as the socket takes them.
FLOOD = r"""
import logging, os, struct, sys
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import conf
from ipv6peer import ra_frame
iface, count = sys.argv[1], int(sys.argv[2])

def prefix64():
    return b"\x20\x01\x0d\xb8" + os.urandom(4) + bytes(8)

frames = []
for _ in range(count):
    mac = bytearray(os.urandom(6))
    mac[0] = (mac[0] & 0xfc) | 0x02
    src = b"\xfe\x80" + bytes(6) + os.urandom(8)
    opts = b""
    for _ in range(25):  # prefix information: /64, on-link and autonomous
        opts += struct.pack("!BBBBIII16s", 3, 4, 64, 0xc0, 130816, 130816, 0, prefix64())
    for _ in range(25):  # route information: /64, medium preference
        opts += struct.pack("!BBBBI16s", 24, 3, 64, 0, 130816, prefix64())
    frames.append(ra_frame(mac, src, 65535, opts))
s = conf.L2socket(iface=iface)
print("ready", len(frames[0]), flush=True)
sent = 0
for line in sys.stdin:
    n = int(line.split()[1])
    for f in frames[sent:sent + n]:
        s.send(f)
    sent = min(count, sent + n)
    print("sent", sent, flush=True)
"""

with hostnet.Netns("raf") as net:
    tap = net.tap(up=False)
    net.run("sysctl", "-qw", f"net.ipv6.conf.{tap}.accept_dad=0", f"net.ipv6.conf.{tap}.addr_gen_mode=1")
    # The namespace is the link's router: its neighbour advertisements carry
    # the router flag (one without it would take the board's routes through
    # fe80::2 away, as a router turned host).
    net.run("sysctl", "-qw", "net.ipv6.conf.all.forwarding=1")
    net.run("ip", "link", "set", tap, "up")
    for a in (HOST_LL, HOST_GLOBAL):
        net.run("ip", "addr", "add", f"{a}/64", "dev", tap, "nodad")
    flood = net.python(FLOOD, tap, str(MOST))
    ready = hostnet.wait_line(flood.stdout, r"^ready (\d+)")
    check(ready is not None, "the flooder built its advertisements")
    check(ready is None or int(ready.group(1)) <= 1514, f"an advertisement fits one frame: {ready and ready.group(1)}")
    # eth0 is GE1, whose cable is the emulator's port eth1.
    cmd = net.cmd(emu, "--kernel", elf, "--board", "qvlyn", "--hang-seconds", "0", "--max-insns", "400000000000",
                  "--append", "board=qvlyn-g board_ipv6_wire", "--nic", f"eth1=tap:{tap}")
    with bootlib.BoardConsole(subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                               stderr=subprocess.DEVNULL)) as board:
        wire = ipv6peer.WireBoard(board)
        block = wire.block

        def addrs():
            return {f[1]: int(f[5], 16) for f in block("show") if f[0] == "if_inet6" and len(f) == 7 and f[6] == "eth0"}

        def stats():
            """rt6_stats' seven fields and the frames eth0 received."""
            lines = block("stats")
            rt = next(([int(x, 16) for x in f[1:]] for f in lines if f[0] == "rt6_stats" and len(f) == 8), None)
            rx = next((int(f[3]) for f in lines if f[0] == "dev" and f[1] == "eth0:" and len(f) > 3), None)
            return rt, rx

        check(board.wait("board_ipv6_wire: ready"), "the board program brought eth0 up")
        ll = hostnet.wait_until(lambda: next((k for k, v in addrs().items() if k.startswith("fe80") and not v & TENTATIVE),
                                             None), step=0.2)
        check(ll is not None, "eth0's link-local address finished its probes")
        board_ll = ipv6peer.text(ll or "fe80" + "0" * 28)
        ok = hostnet.wait_until(lambda: net.run("ping", "-6", "-c", "1", "-W", "3", f"{board_ll}%{tap}",
                                                check=False).returncode == 0, step=0.2)
        check(ok, f"before the flood the host's ping to {board_ll}%{tap} is answered")
        neigh = net.run("ip", "-6", "neigh", "show", board_ll, "dev", tap).stdout.split()
        board_mac = neigh[neigh.index("lladdr") + 1] if "lladdr" in neigh else "00:00:00:00:00:00"

        # The link's own router, heard twice, the second time after the
        # address its first advertisement gave has finished its probes (over
        # a second of the board's time); a manual address.
        ipv6peer.advertise(net, tap, HOST_LL, 1800, PREFIX)
        check(wire.ask(f"add {ipv6peer.packed(MANUAL).hex()}", "added") is not None, f"eth0 has {MANUAL}")
        global_hex = ipv6peer.eui64(PREFIX, board_mac).hex()
        board_global = ipv6peer.text(global_hex)
        check(hostnet.wait_until(lambda: not addrs().get(global_hex, TENTATIVE) & TENTATIVE, step=0.2),
              f"the router's advertisement gave eth0 {board_global}")
        ipv6peer.advertise(net, tap, HOST_LL, 1800, PREFIX)
        ipv6peer.advertise(net, tap, PINNED_LL, 0, PINNED_PREFIX)
        pinned_hex = ipv6peer.eui64(PINNED_PREFIX, board_mac).hex()
        check(hostnet.wait_until(lambda: pinned_hex in addrs(), step=0.2),
              f"{PINNED_LL}'s advertisement gave eth0 {ipv6peer.text(pinned_hex)}")
        check(wire.ask(f"pin {pinned_hex}", f"pinned {pinned_hex} 0") is not None,
              f"a user took {ipv6peer.text(pinned_hex)} over with lifetimes of its own")
        r = net.run("ping", "-6", "-c", "1", "-W", "5", board_global, check=False)
        check(r.returncode == 0, f"before the flood the host's ping to {board_global} is answered")
        host_gw = ipv6peer.packed(HOST_LL).hex()
        check(wire.wait_show(lambda a, r: ipv6peer.default_via(r, host_gw, "eth0"))[0],
              f"before the flood eth0 has a default route through {HOST_LL}")
        _, base = stats()
        base = base or 0

        # The flood, batch by batch, until the board has counted enough
        # frames (a few of them the host's own).
        sent = got = 0
        while got < TARGET and sent < MOST:
            flood.stdin.write(f"send {BATCH}\n")
            flood.stdin.flush()
            line = hostnet.wait_line(flood.stdout, r"^sent (\d+)")
            if line is None:
                break
            sent = int(line.group(1))
            # The board has dealt with a batch when its count stops moving.
            last, still = -1, 0
            end = time.monotonic() + hostnet.PATIENCE
            while time.monotonic() < end:
                _, rx = stats()
                got = (rx or 0) - base
                if got >= sent:
                    break
                still = still + 1 if got == last else 0
                if still >= 5:
                    break
                last = got
                time.sleep(0.2)
        check(got >= TARGET, f"eth0 received {got} frames for {sent} advertisements, wanted {TARGET}")

        rt, _ = stats()
        print(f"rt6_stats after {got} frames: {rt}")
        check(rt is not None and rt[3] < 256, f"route entries stay bounded: {rt}")
        check(rt is not None and rt[5] < 1024, f"counted destination entries stay below gc_thresh: {rt}")
        for what in ("default routers", "prefixes", "addresses"):
            check(any(f"too many learnt {what}" in l or f"too many {what}" in l for l in board.lines),
                  f"the board's log says its places for learnt {what} were full")

        net.run("ip", "-6", "neigh", "flush", "dev", tap)
        r = net.run("ping", "-6", "-c", "2", "-W", "5", f"{board_ll}%{tap}", check=False)
        check(r.returncode == 0, f"after the flood the board answers the host's solicitation and ping: {r.stdout}")
        r = net.run("ping", "-6", "-c", "2", "-W", "5", board_global, check=False)
        check(r.returncode == 0, f"after the flood the host's ping to {board_global} is answered: {r.stdout}")
        manual_hex = ipv6peer.packed(MANUAL).hex()
        addrs_now, routes = wire.show()
        check(ipv6peer.default_via(routes, host_gw, "eth0"),
              f"after the flood the default route through {HOST_LL} stays "
              f"(default routes through {[x[4] for x in routes if x[0] == '0' * 32 and x[-1] == 'eth0']})")
        check(manual_hex in addrs_now, f"the manual address {MANUAL} stays")
        check(pinned_hex in addrs_now, f"the address a user took over, {ipv6peer.text(pinned_hex)}, stays")
        check(any(r[0] == ipv6peer.packed("2001:db8:99::").hex() and r[1] == "40" and r[-1] == "eth0" for r in routes),
              "the manual address's prefix route stays")

        # A router that starts after the flood: one advertisement.
        ipv6peer.advertise(net, tap, LATE_LL, 1800, LATE_PREFIX)
        late_hex = ipv6peer.eui64(LATE_PREFIX, board_mac).hex()
        late_route = ipv6peer.packed(LATE_PREFIX).hex()
        late_gw = ipv6peer.packed(LATE_LL).hex()
        parts = {
            "an address from its prefix": lambda a, r: not a.get(late_hex, (TENTATIVE, ""))[0] & TENTATIVE,
            "its prefix route": lambda a, r: any(x[0] == late_route and x[1] == "40" and x[-1] == "eth0" for x in r),
            "the default route through it": lambda a, r: ipv6peer.default_via(r, late_gw, "eth0"),
        }
        _, a, r = wire.wait_show(lambda a, r: all(p(a, r) for p in parts.values()))
        for what, p in parts.items():
            check(p(a, r), f"the late router's one advertisement gave eth0 {what} "
                           f"(default routes through {[x[4] for x in r if x[0] == '0' * 32 and x[-1] == 'eth0']})")
        # ... in places of the flood's: the link's own router keeps its own.
        own = {
            "its address": lambda a, r: global_hex in a,
            "its prefix route": lambda a, r: any(x[0] == ipv6peer.packed(PREFIX).hex() and x[1] == "40" and
                                                 x[-1] == "eth0" for x in r),
            "the default route through it": lambda a, r: ipv6peer.default_via(r, host_gw, "eth0"),
        }
        for what, p in own.items():
            check(p(a, r), f"after the late router the link's own router {HOST_LL} keeps {what} "
                           f"(default routes through {[x[4] for x in r if x[0] == '0' * 32 and x[-1] == 'eth0']})")
        net.run("ip", "-6", "route", "replace", f"{LATE_PREFIX}/64", "dev", tap)
        r = net.run("ping", "-6", "-c", "2", "-W", "5", ipv6peer.text(late_hex), check=False)
        check(r.returncode == 0, f"the host's ping to {ipv6peer.text(late_hex)} is answered: {r.stdout}")

        # The route thresholds lowered below what the board counts: what
        # neighbour discovery sends is not counted, so the board still
        # answers the host's solicitation (its neighbour entry flushed again)
        # and the echo on the link-local address.
        rt, _ = stats()
        low = "8"
        check(rt is not None and rt[5] > int(low), f"the board counts more than {low} destination entries: {rt}")
        for name in ("gc_thresh", "max_size"):
            check(wire.ask(f"set net/ipv6/route/{name} {low}", f"set net/ipv6/route/{name} {len(low)}") is not None,
                  f"net.ipv6.route.{name} is {low}")
        net.run("ip", "-6", "neigh", "flush", "dev", tap)
        r = net.run("ping", "-6", "-c", "2", "-W", "5", f"{board_ll}%{tap}", check=False)
        check(r.returncode == 0, f"with gc_thresh and max_size {low} the board answers the host's solicitation and "
                                 f"ping: {r.stdout}")

        board.tell("quit")
        check(board.wait("test board_ipv6_wire: ok", timeout=60), "board_ipv6_wire passed")
        if failures:
            print("\n".join([l for l in board.lines if "Pv6" in l][-40:] + board.lines[-60:]))
bootlib.finish()
