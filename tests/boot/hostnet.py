"""Host peers for the boot tests: a network namespace holding tap devices,
both named for this run, and waits for events with generous bounds.

Names carry the test's process id, so two suites (or a suite and an
interactive run) never share a namespace or a device. A Netns removes
itself and stops every process started in it when its `with` block ends,
also when the test fails part way.

The peer helpers at the end (sniffer, arp_responder, wait_until) are for
scapy peers run with Netns.python: that puts this directory on the peer's
module path."""
import os
import re
import subprocess
import sys
import threading
import time

import bootlib

HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
PATIENCE = bootlib.PATIENCE
IFNAMSIZ = 15


def unique(tag):
    """A namespace or interface name for this run: "zv", the tag and the
    process id in hex, within the 15 characters of an interface name."""
    name = f"zv{tag}{os.getpid():x}"
    if len(name) > IFNAMSIZ:
        raise ValueError(f"{name!r} is longer than {IFNAMSIZ} characters")
    return name


def have_scapy():
    return subprocess.run([PY, "-c", "import scapy.all"], capture_output=True).returncode == 0


def missing_scapy():
    """Why a scapy peer cannot run here, or None."""
    return None if have_scapy() else f"python3-scapy is not installed for {PY}"


def require_scapy():
    """Skips the test unless the peers' interpreter has scapy."""
    why = missing_scapy()
    if why:
        bootlib.skip(why)


def wait_line(stream, pattern, timeout=PATIENCE, seen=None):
    """Reads lines of a text pipe until one matches pattern (a regular
    expression); returns the match, or None at end of file or after timeout
    seconds. Lines read go to seen (a list) if given. The reading is on a
    thread, so that lines already buffered count too."""
    rx = re.compile(pattern)
    found = []

    def read():
        for line in iter(stream.readline, ""):
            if seen is not None:
                seen.append(line.rstrip("\n"))
            m = rx.search(line)
            if m:
                found.append(m)
                return

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(timeout)
    return found[0] if found else None


class RunnerConsole:
    """The console of a board whose test runner a host peer drives: iterating
    yields each line without its time stamp (kept in .console too) until the
    runner's closing count, which sets .closing to (passed, failed), or until
    seconds of host time have passed, a bound on a run that hangs."""

    STAMP = re.compile(r"^\[\s*\d+\.\d{6}\] ")
    COUNT = re.compile(r"^tests: (\d+) passed, (\d+) failed$")

    def __init__(self, proc, seconds):
        self.proc, self.seconds = proc, seconds
        self.console, self.closing = [], None

    def __iter__(self):
        start = time.monotonic()
        mender = bootlib.LineMender()
        for raw in self.proc.stdout:
            for line in mender.feed(raw.decode("latin-1").rstrip("\r\n")):
                line = self.STAMP.sub("", line)
                self.console.append(line)
                yield line
                m = self.COUNT.search(line)
                if m:
                    self.closing = (int(m.group(1)), int(m.group(2)))
                    return
            if time.monotonic() - start > self.seconds:
                return


class Netns:
    """A network namespace for one test, removed with all it holds on exit."""

    def __init__(self, tag):
        self.name = unique(tag)
        self.procs = []

    def __enter__(self):
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        try:
            self.run("ip", "link", "set", "lo", "up")
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []
        # Deleting the namespace removes the devices in it; one left behind
        # is said so, so that a run that leaks names is seen.
        r = subprocess.run(["ip", "netns", "del", self.name], capture_output=True, text=True)
        if r.returncode != 0 and os.path.exists(f"/run/netns/{self.name}"):
            print(f"hostnet: namespace {self.name} was not removed: {r.stderr.strip()}", file=sys.stderr, flush=True)

    def cmd(self, *argv):
        return ["ip", "netns", "exec", self.name, *map(str, argv)]

    def run(self, *argv, check=True, **kw):
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        r = subprocess.run(self.cmd(*argv), **kw)
        if check and r.returncode != 0:
            raise RuntimeError(f"{' '.join(map(str, argv))} in {self.name}: rc {r.returncode}: {r.stderr.strip()}")
        return r

    def tap(self, tag="t", addr=None, up=True, mtu=None):
        """Makes a tap device named for this run; returns its name."""
        dev = unique(tag)
        self.run("ip", "tuntap", "add", "dev", dev, "mode", "tap")
        if mtu:
            self.run("ip", "link", "set", dev, "mtu", mtu)
        if addr:
            self.run("ip", "addr", "add", addr, "dev", dev)
        if up:
            self.run("ip", "link", "set", dev, "up")
        return dev

    def cable(self, peer, side, mtu=None, mcast_snooping=None):
        """A board port's cable that ends in another namespace: a tap here,
        bridged to a veth whose other end is in peer (set up, no address).
        Returns the tap's and the peer end's names."""
        tap, br, ve, vp = (unique(k + side) for k in ("ta", "br", "ve", "vp"))
        self.run("ip", "tuntap", "add", "dev", tap, "mode", "tap")
        self.run("ip", "link", "add", br, "type", "bridge")
        self.run("ip", "link", "add", ve, "type", "veth", "peer", "name", vp)
        self.run("ip", "link", "set", vp, "netns", peer.name)
        for dev in (tap, ve):
            self.run("ip", "link", "set", dev, "master", br, *(["mtu", mtu] if mtu else []))
            self.run("ip", "link", "set", dev, "up")
        if mcast_snooping is not None:
            self.run("ip", "link", "set", br, "type", "bridge", "mcast_snooping", mcast_snooping)
        self.run("ip", "link", "set", br, "up")
        peer.run("ip", "link", "set", vp, *(["mtu", mtu] if mtu else []), "up")
        return tap, vp

    def popen(self, argv, **kw):
        """Starts a process in the namespace, stopped when it is removed."""
        p = subprocess.Popen(self.cmd(*argv), **kw)
        self.procs.append(p)
        return p

    def python(self, code, *args, **kw):
        """Starts a Python peer (text pipes on stdin and stdout) that can
        import this directory's modules."""
        env = dict(os.environ, PYTHONPATH=HERE)
        kw.setdefault("stdin", subprocess.PIPE)
        kw.setdefault("stdout", subprocess.PIPE)
        return self.popen([PY, "-c", code, *args], text=True, env=env, **kw)

    def tcpdump(self, iface, pcap, *filt, timeout=PATIENCE):
        """Starts tcpdump writing iface's frames to pcap and returns once it
        says it is listening."""
        p = self.popen(["tcpdump", "-i", iface, "--immediate-mode", "-U", "-n", "-w", pcap, *filt],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if wait_line(p.stderr, r"listening on", timeout) is None:
            raise RuntimeError(f"tcpdump on {iface} did not start listening")
        return p

    def drain(self, dump, iface, pcap, timeout=PATIENCE):
        """Stops a tcpdump that Netns.tcpdump started without a filter once
        all iface carried is written out: a marker frame (EtherType 0x88b7)
        sent out of iface must be in the capture first."""
        marker = b"zv-drain" + os.urandom(8)
        code = ("import socket, sys; s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW); s.bind((sys.argv[1], 0)); "
                "s.send(b'\\xff' * 6 + bytes.fromhex('0200000000fe88b7') + bytes.fromhex(sys.argv[2]).ljust(46, b'\\0'))")
        self.run(PY, "-c", code, iface, marker.hex())
        wait_capture(pcap, lambda f: marker in f, timeout)
        dump.terminate()
        dump.wait(timeout=timeout)


def pcap_frames(path):
    """The frames of a pcap file (microsecond or nanosecond stamps) as
    (seconds, bytes); the emulator's captures are stamped in virtual time."""
    import struct
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return []
    magic = data[:4]
    endian = "<" if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    scale = 1e-9 if magic in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d") else 1e-6
    out, off = [], 24
    while off + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack(endian + "IIII", data[off:off + 16])
        if off + 16 + incl > len(data):
            break
        out.append((sec + frac * scale, data[off + 16:off + 16 + incl]))
        off += 16 + incl
    return out


def wait_capture(pcap, pred, timeout=PATIENCE):
    """Waits until a frame of the capture satisfies pred(frame bytes);
    returns (seconds, frame) or None."""
    end = time.monotonic() + timeout
    while True:
        hit = next(((t, f) for t, f in pcap_frames(pcap) if pred(f)), None)
        if hit or time.monotonic() >= end:
            return hit
        time.sleep(0.05)


def icmp_error(src, typ, code):
    """A wait_capture predicate: an IPv4 ICMP message of type and code from src."""
    addr = bytes(map(int, src.split(".")))

    def pred(f):
        if len(f) < 36 or f[12:14] != b"\x08\x00" or f[23] != 1 or f[26:30] != addr:
            return False
        ihl = (f[14] & 15) * 4
        return len(f) >= 16 + ihl and f[14 + ihl] == typ and f[15 + ihl] == code

    return pred


class BoardClock:
    """The board's time as seen from the host: the virtual stamp of the
    board's answer to a ping, in the emulator's capture of its port."""

    def __init__(self, net, pcap, board):
        self.net, self.pcap, self.board = net, pcap, board

    def reachable(self, timeout=PATIENCE):
        """Waits until the board answers a ping (its link up, its address set)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.net.run("ping", "-c", "1", "-W", "2", self.board, check=False, timeout=PATIENCE).returncode == 0:
                return True
            time.sleep(0.2)  # a ping refused at once is not tried again at once
        return False

    def now(self):
        self.net.run("ping", "-c", "1", "-W", "30", self.board, check=False, timeout=PATIENCE)
        frames = pcap_frames(self.pcap)
        return frames[-1][0] if frames else 0.0

    def wait_past(self, t, timeout=PATIENCE):
        """Returns once the board's clock has passed t (its time then)."""
        end = time.monotonic() + timeout
        while True:
            now = self.now()
            if now >= t or time.monotonic() >= end:
                return now
            time.sleep(min(0.5, max(0.05, t - now)))


# ---- For scapy peers ----

def sniffer(iface, lfilter=None, prn=None, timeout=PATIENCE):
    """An AsyncSniffer on iface that is already receiving when this returns;
    the frames lfilter passes accumulate in its list `got` as they come (and
    go to prn, if given)."""
    from scapy.all import AsyncSniffer
    got, ready = [], threading.Event()

    def take(p):
        got.append(p)
        if prn:
            prn(p)

    sn = AsyncSniffer(iface=iface, lfilter=lfilter, prn=take, store=False, started_callback=ready.set)
    sn.start()
    if not ready.wait(timeout):
        raise RuntimeError(f"the sniffer on {iface} did not start")
    sn.got = got
    return sn


def arp_responder(iface, me, mac):
    """Answers each ARP request for me (an address no host stack owns) with
    mac, from a sniffer on iface that is already receiving; returns it."""
    from scapy.all import ARP, Ether, sendp

    def answer(p):
        if p[ARP].op == 1 and p[ARP].pdst == me:
            sendp(Ether(dst=p[ARP].hwsrc, src=mac) / ARP(op=2, hwsrc=mac, psrc=me, hwdst=p[ARP].hwsrc, pdst=p[ARP].psrc),
                  iface=iface, verbose=0)

    return sniffer(iface, lambda p: p.haslayer(ARP), prn=answer)


def arp_ask(iface, target, me, mac, tries=10):
    """Asks for target's hardware address as me (with mac) until it answers
    (a link still coming up drops the first requests); the reply or None."""
    from scapy.all import ARP, Ether, srp1
    for _ in range(tries):
        ans = srp1(Ether(dst="ff:ff:ff:ff:ff:ff", src=mac) / ARP(pdst=target, psrc=me, hwsrc=mac), iface=iface,
                   timeout=3, verbose=0)
        if ans is not None:
            return ans
    return None


def wait_until(pred, timeout=PATIENCE, step=0.02):
    """Polls pred until it holds or timeout seconds pass; returns its last value."""
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v or time.monotonic() >= end:
            return v
        time.sleep(step)
