#!/usr/bin/env python3
"""The link's router, a router daemon (radvd) in a network namespace on the
qvlyn-g board's cable, keeps everything it advertises through floods of
router advertisements from another host on the same tap.

radvd advertises two /64 prefixes (2001:db8:77::/64 and 2001:db8:78::/64,
on-link, autonomous) and a default route every 3 to 4 seconds. The floods
are built by hand and sent by a scapy peer; unless said otherwise each of
their advertisements names four /64 prefixes of its own (86400/14400 s) and
a router lifetime of 9000 s. The shapes:
- fill: before radvd starts, 16 sources each send one advertisement twice,
  20 ms apart, so that the board's 64 prefix places (and its router and
  address places) are full of entries heard again;
- repeat: once radvd has advertised twice, 20 fixed sources send theirs the
  same way, round after round 0.1 s apart for 20 seconds, while radvd goes
  on (far more often than radvd, in the board's time too);
- start8, start32: ever-new sources, one frame each, 8 or 32 a second; radvd
  starts once the flood has filled the board's places;
- hijack: once radvd has advertised three times, once a second one
  advertisement from a fresh source naming radvd's two prefixes
  (86400/14400 and 3600/1800 s), then 17 from fresh sources;
- spoof: once radvd has advertised three times, nine frames once from
  radvd's own address and MAC: radvd's two prefixes with valid lifetime 0,
  then 64 other prefixes in 8 advertisements;
- sleepers: before radvd starts, 16 sources send one advertisement each;
  once radvd has advertised three times and the board's clock has gone
  SLEEPERS_BACK s past their advertisements (a source heard again within
  4 s stands from its first hearing), the same 16 send one more each with
  8 fresh prefixes and fall silent;
- twin: a source T advertises (no prefix) right after radvd's first
  advertisement on the wire, in the board's same tick, again a second
  later, then every 0.5 s two advertisements with 32 fresh prefixes each;
- restart: once radvd has advertised three times, 16 sources advertise
  every 3 s each; radvd stops at its next advertisement (SIGTERM) and starts
  again once the board's clock has gone RESTART_AFTER s past its last
  advertisement (it has lapsed);
- tick: T advertises once (no prefix) before radvd starts, more than 4 s of
  the board's time before radvd's first advertisement, and again right
  after that one on the wire (in the board's same tick), then every 0.5 s
  two advertisements with 32 fresh prefixes each;
- between: 0.5 s after radvd's first advertisement on the wire 16 fresh
  sources advertise once each, again 1 s later, then every 1.5 s with 4
  fresh prefixes each (they become routers between radvd's first and
  second advertisement);
- away: once radvd has advertised three times, 16 sources advertise every
  3 s each; radvd stops (SIGTERM) three advertisements later; once the
  board's clock has gone AWAY_LAPSE s past its last advertisement (it has
  lapsed), 160 ever-new sources advertise once each (router lifetime 0, no
  prefix, 100 a second), and radvd starts again 4 s of the board's time
  after them;
- lapsed: before radvd starts, 16 sources advertise twice a second of the
  board's time apart and fall silent (they lapse, standing above radvd);
  once radvd has advertised three times it is killed, and once the board's
  clock has gone AWAY_LAPSE s past its last advertisement 16 other sources
  advertise every 3 s each; radvd starts again once they are routers.
The board has both of radvd's prefix routes, an address in each prefix and
the default route through radvd ("the whole set") at each look:
- fill, repeat: from radvd's next advertisement after the flood and at each
  of the three after it (in the repeat shape every 2 s during the flood
  too), and the kernel log never says that one of radvd's prefixes,
  addresses or its default route gave its place up;
- start8, start32: every 1.5 s from radvd's third advertisement while the
  flood runs, up to its advertisement WINDOW[shape] later;
- hijack: every 1.5 s from radvd's first advertisement after the flood
  started, up to its advertisement WINDOW[shape] later;
- spoof: every 1.5 s from radvd's first advertisement after the nine frames,
  up to its advertisement WINDOW[shape] later, and no line says one of
  radvd's prefixes was not added after them;
- sleepers: every 1.5 s from the 16's return, up to radvd's advertisement
  WINDOW[shape] later;
- twin: every 1.5 s from radvd's second advertisement, up to its
  advertisement WINDOW[shape] later;
- restart, away, lapsed: every 1.5 s from radvd's second advertisement
  after it returns, up to its advertisement WINDOW[shape] later;
- tick, between: every 1.5 s from radvd's second advertisement, up to its
  advertisement WINDOW[shape] later.
A look right at the advertisement that opens a window may wait for it to be
taken in, until the next one arrives. The board's clock orders the checks:
the emulator's capture of the board's port (stamped in its time) shows when
each of radvd's advertisements arrived; two closer than 50 ms of the board's
time count as one, as the board hears them.

Without root, ip, radvd or scapy the test skips with a line saying why.

usage: ipv6_ra_router_boot.py EMULATOR TEST_ELF fill|repeat|start8|start32|hijack|spoof|sleepers|twin|restart|
       tick|between|away|lapsed"""
import os
import struct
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
LATER = 3  # fill, repeat: advertisements checked after the first one after the flood
LOOK_EVERY = 1.5  # seconds between looks in a window
# The number of radvd's advertisements a window spans after the one that
# opens it.
WINDOW = {"start8": 4, "start32": 4, "hijack": 4, "spoof": 3, "sleepers": 2, "twin": 2, "restart": 2, "tick": 3,
          "between": 3, "away": 2, "lapsed": 2}
RESTART_AFTER = 22  # restart: board seconds from radvd's last advertisement to its start
AWAY_LAPSE = 20  # away: board seconds from radvd's last advertisement to the 160 sources
AWAY_BACK = 4  # away: board seconds from the last of them to radvd's start
SLEEPERS_BACK = 5  # sleepers: board seconds from their first advertisement to their second
# The board counts two hearings of one source less than 50 ms apart, in its
# 10 ms ticks, as one: two frames this far apart always count as two.
HEARD_APART = 0.06

# The flooder, answering on its standard output:
# - "send N": advertisements from fe80::1:1 to fe80::1:N, four prefixes
#   2001:db8:n:j::/64 each, each frame twice 20 ms apart; "sent";
# - "flood RATE": ever-new sources (fe80::1:0:0:n, MAC 02:01:n) with four
#   fresh prefixes each (2001:db8:1000+hi:lo::/64), RATE a second until
#   "stop"; "started";
# - "hijack": once a second, a fresh source naming radvd's prefixes, then 17
#   ever-new sources, until "stop"; "started";
# - "stop": "stopped";
# - "spoof": from radvd's address and MAC, radvd's prefixes with valid
#   lifetime 0, then 8 advertisements of 8 prefixes 2001:db8:f00:k::/64;
#   "sent";
# - "sleep K": from fe80::1:1 to fe80::1:16, one advertisement each, with
#   four prefixes 2001:db8:n:j::/64 (K 0) or eight 2001:db8:10n:j::/64 (K 1);
#   "sent";
# - "twin": waits for radvd's next advertisement on the wire, then T
#   (fe80::7:7) at once without prefixes, again 1 s later, then every 0.5 s
#   two with 32 fresh prefixes each until "stop"; "started" when armed;
# - "paced [K]": fe80::1:(K+1) to fe80::1:(K+16) with their four prefixes,
#   each every 3 s, until "stop"; "started";
# - "tick1": T once, without prefixes; "sent";
# - "tick": as "twin", without T's frame 1 s later: the 0.5 s rounds from
#   0.5 s after radvd's frame;
# - "between": waits for radvd's next advertisement on the wire; 0.5 s
#   later fe80::1:1 to fe80::1:16 with their four prefixes, again 1 s later,
#   then every 1.5 s with four fresh prefixes each (2001:db8:3000+n:k::/64),
#   until "stop"; "started" when armed;
# - "burst N": N ever-new sources, one frame each without prefixes and
#   with router lifetime 0, 100 a second; "sent".
FLOOD = r"""
import socket, struct, sys, threading, time
from scapy.all import conf, get_if_hwaddr
from ipv6peer import packed, ra_frame
iface, radvd_ll = sys.argv[1], packed(sys.argv[2])
radvd = [packed(p) for p in sys.argv[3:5]]
s = conf.L2socket(iface=iface)
fresh_n = 0


def prefix(p, valid=86400, preferred=14400):
    # prefix information: /64, on-link and autonomous
    return struct.pack("!BBBBIII16s", 3, 4, 64, 0xc0, valid, preferred, 0, p)


def net(a, b):
    return struct.pack("!HHHH", 0x2001, 0xdb8, a, b) + bytes(8)


def fresh(opts=None, lifetime=9000):
    global fresh_n
    fresh_n += 1
    n = fresh_n
    src = bytes.fromhex("fe80000000000000") + struct.pack("!II", 0x10000, n)
    if opts is None:
        opts = b"".join(prefix(net(0x1000 + ((4 * n + j) >> 16), (4 * n + j) & 0xffff)) for j in range(4))
    return ra_frame(b"\x02\x01" + struct.pack("!I", n), src, lifetime, opts)


def paced(rate):
    i = 0
    while True:
        yield i / rate, [fresh()]
        i += 1


def hijack():
    sec = 0
    while True:
        yield sec, [fresh(prefix(radvd[0]) + prefix(radvd[1], 3600, 1800))] + [fresh() for _ in range(17)]
        sec += 1


def fixed(n, opts=None):
    src = bytes.fromhex("fe800000000000000000000000010000")[:14] + struct.pack("!H", n)
    if opts is None:
        opts = b"".join(prefix(net(n, j)) for j in range(4))
    return ra_frame(bytes([2, 0, 0, 0, 1, n]), src, 9000, opts)


T_MAC, T_SRC = bytes.fromhex("020707070707"), bytes.fromhex("fe800000000000000000000000070007")


def radvd_seen(raw):
    # Waits for radvd's next advertisement on the wire; whether it came.
    while not stop.is_set():
        try:
            f = raw.recv(2048)
        except socket.timeout:
            continue
        if len(f) > 54 and f[20] == 58 and f[22:38] == radvd_ll and f[54] == 134:
            return True
    return False


def twin(raw, again=True):
    t0 = time.monotonic()
    if not radvd_seen(raw):
        return
    mac, src = T_MAC, T_SRC
    raw.send(ra_frame(mac, src, 9000, b""))
    raw.close()
    base = time.monotonic() - t0
    if again:
        yield base + 1, [ra_frame(mac, src, 9000, b"")]
    k, t = 0, base + (1.5 if again else 0.5)
    while True:
        fs = []
        for _ in range(2):
            fs.append(ra_frame(mac, src, 9000, b"".join(prefix(net(0x2000 + (k + j >> 16), k + j & 0xffff))
                                                         for j in range(32))))
            k += 32
        yield t, fs
        t += 0.5


def between(raw):
    t0 = time.monotonic()
    if not radvd_seen(raw):
        return
    raw.close()
    t = time.monotonic() - t0 + 0.5
    first = [fixed(n) for n in range(1, 17)]
    yield t, first
    yield t + 1, first
    t, k = t + 1, 0
    while True:
        t, k = t + 1.5, k + 1
        yield t, [fixed(n, b"".join(prefix(net(0x3000 + n, 4 * k + j)) for j in range(4))) for n in range(1, 17)]


def every3(base):
    i = 0
    while True:
        yield i * 3 / 16, [fixed(base + i % 16 + 1)]
        i += 1


stop, worker = threading.Event(), None


def run(frames):
    start = time.monotonic()
    for t, fs in frames:
        if stop.wait(max(start + t - time.monotonic(), 0)):
            return
        for f in fs:
            s.send(f)


print("ready", flush=True)
for line in sys.stdin:
    cmd, *args = line.split()
    if cmd == "send":
        fs = []
        for n in range(1, int(args[0]) + 1):
            src = bytes.fromhex("fe800000000000000000000000010000")[:14] + struct.pack("!H", n)
            fs.append(ra_frame(bytes([2, 0, 0, 0, 1, n]), src, 9000, b"".join(prefix(net(n, j)) for j in range(4))))
        for f in fs:
            s.send(f)
            time.sleep(0.02)
            s.send(f)
        print("sent", flush=True)
    elif cmd == "sleep":
        k = int(args[0])
        for n in range(1, 17):
            s.send(fixed(n, None if not k else b"".join(prefix(net(0x100 + n, j)) for j in range(8))))
        print("sent", flush=True)
    elif cmd == "tick1":
        s.send(ra_frame(T_MAC, T_SRC, 9000, b""))
        print("sent", flush=True)
    elif cmd == "burst":
        for _ in range(int(args[0])):
            s.send(fresh(b"", 0))
            time.sleep(0.01)
        print("sent", flush=True)
    elif cmd in ("flood", "hijack", "twin", "paced", "tick", "between"):
        stop.clear()
        if cmd in ("twin", "tick", "between"):
            # Listening before "started", so that radvd's first frame is seen.
            raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))  # outgoing frames too
            raw.bind((iface, 0))
            raw.settimeout(0.2)
        frames = {"flood": lambda: paced(float(args[0])), "hijack": hijack, "twin": lambda: twin(raw),
                  "paced": lambda: every3(int(args[0]) if args else 0), "tick": lambda: twin(raw, False),
                  "between": lambda: between(raw)}[cmd]()
        worker = threading.Thread(target=run, args=(frames,))
        worker.start()
        print("started", flush=True)
    elif cmd == "stop":
        stop.set()
        worker.join()
        print("stopped", fresh_n, flush=True)
    elif cmd == "spoof":
        mac = bytes.fromhex(get_if_hwaddr(iface).replace(":", ""))
        fs = [ra_frame(mac, radvd_ll, 1800, prefix(radvd[0], 0, 0) + prefix(radvd[1], 0, 0))]
        fs += [ra_frame(mac, radvd_ll, 1800, b"".join(prefix(net(0xf00, 8 * a + j)) for j in range(8)))
               for a in range(8)]
        for f in fs:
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


def prefix_options(f):
    """The (prefix, valid lifetime) of a router advertisement frame's
    prefix information options."""
    out, off = [], 70
    while off + 2 <= len(f) and f[off + 1]:
        if f[off] == 3 and f[off + 1] == 4 and off + 32 <= len(f):
            out.append((f[off + 16:off + 32], struct.unpack("!I", f[off + 4:off + 8])[0]))
        off += f[off + 1] * 8
    return out


def router_ras(pcap):
    """Board-time stamps of radvd's advertisements that the board's port
    received, as the board hears them: from its address, naming its first
    prefix with a lifetime (the spoofed frames never do), each at least
    HEARD_APART after the last one counted. The board counts hearings of a
    source closer than 50 ms as one: of two of radvd's advertisements that
    close together the second does not make it a router."""
    src, own = ipv6peer.packed(ROUTER_LL), ipv6peer.packed(PREFIXES[0])
    out = []
    for t, f in hostnet.pcap_frames(pcap):
        if len(f) > 54 and f[12:14] == b"\x86\xdd" and f[20] == 58 and f[22:38] == src and f[54] == 134 \
                and any(p == own and valid for p, valid in prefix_options(f)) \
                and (not out or t - out[-1] >= HEARD_APART):
            out.append(t)
    return out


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
    flood = net.python(FLOOD, tap, ROUTER_LL, *PREFIXES)
    check(hostnet.wait_line(flood.stdout, r"^ready") is not None, "the flooder started")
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

        def tell_flooder(command, answer):
            flood.stdin.write(command + "\n")
            flood.stdin.flush()
            return check(hostnet.wait_line(flood.stdout, answer) is not None, f"the flooder answers {command!r}")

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

        def settle(first):
            """Looks from radvd's advertisement first until the board has
            the whole set or the next advertisement arrives; the last look
            (addresses, routes)."""
            while True:
                a, r = look()
                if not missing(a, r) or len(router_ras(pcap)) > first:
                    return a, r
                time.sleep(0.2)

        def established():
            """radvd advertised three times and the board has its whole set;
            radvd's process."""
            radvd = start_radvd()
            check(len(wait_ras(3)) >= 3, "radvd advertised three times")
            ok, a, r = wait_look(lambda a, r: not missing(a, r))
            check(ok, f"the board has all the router advertises: missing {missing(a, r)}")
            return radvd

        def took_in(prefix):
            """Waits until the board has the prefix route prefix/64."""
            p = ipv6peer.packed(prefix).hex()
            ok = hostnet.wait_until(lambda: any(y[0] == p and y[-1] == "eth0" for y in wire.find([p])[1]), step=0.2)
            return check(ok, f"the board took {prefix}/64 in")

        def window(first, what):
            """Looks every LOOK_EVERY seconds from radvd's advertisement
            first until WINDOW[shape] more have arrived: the board has the
            whole set at each."""
            last = first + WINDOW[shape]
            ras = wait_ras(first)
            if not check(len(ras) >= first, f"radvd's advertisement {first} arrived"):
                return
            lacking, looks, at = [], 0, time.monotonic()
            a, r = settle(first)
            end = time.monotonic() + hostnet.PATIENCE * WINDOW[shape]
            while True:
                looks += 1
                ras = router_ras(pcap)
                if missing(a, r):
                    lacking.append(f"after advertisement {len(ras)} (board time {ras[-1]:.1f} s): "
                                   f"{', '.join(missing(a, r))}")
                if len(ras) >= last or time.monotonic() >= end or flood.poll() is not None:
                    break
                time.sleep(max(0.0, at + LOOK_EVERY - time.monotonic()))
                at = time.monotonic()
                a, r = look()
            print(f"{shape}: {len(lacking)} of {looks} looks from radvd's advertisement {first} to {len(ras)} "
                  f"lacked its set", flush=True)
            check(len(ras) >= last, f"radvd's advertisement {last} arrived while the board was looked at")
            check(not lacking, f"{what}, the board has all radvd advertises at every look from its advertisement "
                               f"{first} on: {len(lacking)} of {looks} looks lacked some: {lacking[:3]}")

        flooded = True
        if shape == "fill":
            check(tell_flooder("send 16", r"^sent"), "the flood was sent")
            last = ipv6peer.packed("2001:db8:10:3::").hex()
            ok = hostnet.wait_until(lambda: any(y[0] == last and y[-1] == "eth0" for y in wire.find([last])[1]),
                                    step=0.2)
            check(ok, "the board took the flood in")
            start_radvd()
        elif shape == "repeat":
            start_radvd()
            ras = wait_ras(2)
            check(len(ras) >= 2, "radvd advertised twice")
            ok, a, r = wait_look(lambda a, r: not missing(a, r))
            check(ok, f"before the flood the board has all the router advertises: missing {missing(a, r)}")
            # The flood runs while radvd advertises; the board keeps what
            # radvd gave it at every look.
            lost, end, looked = [], time.monotonic() + FLOOD_SECONDS, time.monotonic()
            while time.monotonic() < end:
                if not tell_flooder("send 20", r"^sent"):
                    break
                time.sleep(0.1)
                if time.monotonic() - looked >= 2:
                    lost += missing(*look())
                    looked = time.monotonic()
            check(not lost, f"during the flood the board keeps all the router advertises: lost {sorted(set(lost))}")
        elif shape in ("start8", "start32"):
            tell_flooder(f"flood {shape[5:]}", r"^started")
            # radvd starts once the board has solicited (its link-local
            # address ready) and the flood has answered: an answer from
            # radvd would hear it twice at once.
            rs = hostnet.wait_capture(pcap, lambda f: len(f) > 54 and f[12:14] == b"\x86\xdd" and f[20] == 58
                                      and f[54] == 133)
            check(rs is not None, "the board solicited")
            check(board.wait("gives its place up") is not None, "the flood filled the board's places")
            start_radvd()
            window(3, f"radvd started during {shape[5:]} ever-new sources a second")
            tell_flooder("stop", r"^stopped")
        elif shape == "hijack":
            established()
            first = len(router_ras(pcap)) + 1
            tell_flooder("hijack", r"^started")
            window(first, "while fresh sources name radvd's prefixes and others flood")
            tell_flooder("stop", r"^stopped")
        elif shape == "sleepers":
            check(tell_flooder("sleep 0", r"^sent"), "the 16 advertised once")
            took_in("2001:db8:10:3::")
            established()
            # On a busy host the board's clock runs slower than radvd's:
            # its three advertisements can span less than 4 s of it.
            last_src = ipv6peer.packed("fe80::1:10")
            slept = max(t for t, f in hostnet.pcap_frames(pcap) if len(f) > 54 and f[22:38] == last_src)
            check(hostnet.wait_until(lambda: hostnet.pcap_frames(pcap)[-1][0] > slept + SLEEPERS_BACK, step=0.5),
                  f"the board's clock went {SLEEPERS_BACK} s past the 16's advertisements")
            check(tell_flooder("sleep 1", r"^sent"), "the 16 advertised again")
            window(len(router_ras(pcap)), "after 16 sources heard once before radvd advertised again")
        elif shape == "twin":
            tell_flooder("twin", r"^started")
            start_radvd()
            window(2, "with a source first heard in radvd's tick")
            tell_flooder("stop", r"^stopped")
            t_src = ipv6peer.packed("fe80::7:7")
            t_first = next((t for t, f in hostnet.pcap_frames(pcap) if len(f) > 54 and f[22:38] == t_src), None)
            ras = router_ras(pcap)
            print(f"twin: radvd's first advertisement at board time {ras[0]:.6f} s, T's first frame at "
                  f"{t_first or 0:.6f} s", flush=True)
        elif shape == "restart":
            radvd = established()
            tell_flooder("paced", r"^started")
            wait_ras(len(router_ras(pcap)) + 1)
            radvd.terminate()
            radvd.wait()
            last = router_ras(pcap)[-1]
            frames = lambda: hostnet.pcap_frames(pcap)
            check(hostnet.wait_until(lambda: frames()[-1][0] > last + RESTART_AFTER, step=0.5,
                                     timeout=hostnet.PATIENCE * 4),
                  f"the board's clock went {RESTART_AFTER} s past radvd's last advertisement")
            back = len(router_ras(pcap)) + 1
            start_radvd()
            window(back + 1, "after radvd stopped and started again while 16 sources advertise at a router's pace")
            tell_flooder("stop", r"^stopped")
        elif shape == "tick":
            check(tell_flooder("tick1", r"^sent"), "T advertised once")
            t_src = ipv6peer.packed("fe80::7:7")
            hit = hostnet.wait_capture(pcap, lambda f: len(f) > 54 and f[22:38] == t_src)
            if check(hit is not None, "the board's port received T's first advertisement"):
                board_ll = ipv6peer.text(ipv6peer.eui64("fe80::", board_mac).hex())
                clock = hostnet.BoardClock(net, pcap, f"{board_ll}%{tap}")
                now = clock.wait_past(hit[0] + 5)
                check(now >= hit[0] + 5, "the board's clock went 5 s past T's first advertisement")
            tell_flooder("tick", r"^started")
            start_radvd()
            window(2, "with a source heard once long before and again in radvd's first advertisement's tick")
            tell_flooder("stop", r"^stopped")
            t_frames = [t for t, f in hostnet.pcap_frames(pcap) if len(f) > 54 and f[22:38] == t_src]
            ras = router_ras(pcap)
            print(f"tick: T at board time {t_frames[0] if t_frames else 0:.6f} s and "
                  f"{t_frames[1] if len(t_frames) > 1 else 0:.6f} s, radvd's first advertisement at "
                  f"{ras[0] if ras else 0:.6f} s", flush=True)
        elif shape == "between":
            tell_flooder("between", r"^started")
            start_radvd()
            window(2, "with 16 sources that became routers between radvd's first and second advertisement")
            tell_flooder("stop", r"^stopped")
        elif shape == "away":
            radvd = established()
            tell_flooder("paced", r"^started")
            wait_ras(len(router_ras(pcap)) + 3)
            radvd.terminate()
            radvd.wait()
            last = router_ras(pcap)[-1]
            frames = lambda: hostnet.pcap_frames(pcap)
            check(hostnet.wait_until(lambda: frames()[-1][0] > last + AWAY_LAPSE, step=0.5,
                                     timeout=hostnet.PATIENCE * 4),
                  f"the board's clock went {AWAY_LAPSE} s past radvd's last advertisement")
            check(tell_flooder("burst 160", r"^sent"), "160 sources advertised once each")
            burst = frames()[-1][0]
            check(hostnet.wait_until(lambda: frames()[-1][0] > burst + AWAY_BACK, step=0.2,
                                     timeout=hostnet.PATIENCE * 2),
                  f"the board's clock went {AWAY_BACK} s past the last of them")
            back = len(router_ras(pcap)) + 1
            start_radvd()
            window(back + 1, "after radvd was away while 160 sources advertised once")
            tell_flooder("stop", r"^stopped")
        elif shape == "lapsed":
            check(tell_flooder("sleep 0", r"^sent"), "the 16 advertised once")
            took_in("2001:db8:10:3::")
            board_ll = ipv6peer.text(ipv6peer.eui64("fe80::", board_mac).hex())
            clock = hostnet.BoardClock(net, pcap, f"{board_ll}%{tap}")
            first = clock.now()
            check(clock.wait_past(first + 1) >= first + 1, "the board's clock went a second on")
            check(tell_flooder("sleep 0", r"^sent"), "the 16 advertised again")
            radvd = established()
            radvd.kill()  # no last advertisement: it is away, not leaving
            radvd.wait()
            if os.path.exists(os.path.join(tmp, "radvd.pid")):
                os.remove(os.path.join(tmp, "radvd.pid"))
            last = router_ras(pcap)[-1]
            check(clock.wait_past(last + AWAY_LAPSE, timeout=hostnet.PATIENCE * 4) >= last + AWAY_LAPSE,
                  f"the board's clock went {AWAY_LAPSE} s past radvd's last advertisement")
            tell_flooder("paced 16", r"^started")
            newer = {ipv6peer.packed(f"fe80::1:{n:x}") for n in range(17, 33)}
            heard = lambda: sum(1 for _, f in hostnet.pcap_frames(pcap) if len(f) > 54 and f[22:38] in newer)
            check(hostnet.wait_until(lambda: heard() >= 32, step=0.2, timeout=hostnet.PATIENCE * 2),
                  "the 16 newer sources advertised twice each")
            back = len(router_ras(pcap)) + 1
            start_radvd()
            window(back + 1, "after radvd was away behind 16 lapsed routers while 16 newer ones became routers")
            tell_flooder("stop", r"^stopped")
        else:
            flooded = False
            established()
            since = len(board.lines)
            tell_flooder("spoof", r"^sent")
            # The last of the nine frames, in the board's capture.
            tail = ipv6peer.packed("2001:db8:f00:3f::")
            hit = hostnet.wait_capture(pcap, lambda f: any(p == tail for p, _ in prefix_options(f)))
            check(hit is not None, "the board's port received the spoofed frames")
            first = len([t for t in router_ras(pcap) if hit and t <= hit[0]]) + 1
            window(first, "after nine frames in radvd's name")
            own = [f"{ipv6peer.text(x)}/64 not added" for x in own_routes]
            refused = [l for l in board.lines[since:] if any(o in l for o in own)]
            check(not refused, f"none of radvd's prefixes was refused after the spoofed frames: {refused[:4]}")

        if shape in ("fill", "repeat"):
            # The router's next advertisement after the flood, and three more.
            first = len(router_ras(pcap)) + 1
            ras = wait_ras(first)
            check(len(ras) >= first, "radvd advertised after the flood")
            a, r = settle(first)
            check(not missing(a, r), f"within the router's next advertisement the board has all it advertises: "
                                     f"missing {missing(a, r)}")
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
        if flooded:
            check(any("gives its place up" in l for l in board.lines), "the flood filled the board's places")

        board.tell("quit")
        check(board.wait("test board_ipv6_wire: ok", timeout=60), "board_ipv6_wire passed")
        if failures:
            print("\n".join([l for l in board.lines if "Pv6" in l][-40:] + board.lines[-40:]))
bootlib.finish()
