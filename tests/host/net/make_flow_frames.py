#!/usr/bin/env python3
# Writes the frames the flow dissector tests parse, built by scapy, as C++
# byte arrays. The addresses, ports and VLAN ids each frame should yield are
# read back by tshark from a pcap of the same frames (scapy's own parse when
# tshark is missing), so the expectations come from another program's parser.
import os
import shutil
import socket
import subprocess
import sys
import tempfile

from scapy.all import (ARP, GRE, IP, TCP, UDP, Dot1AD, Dot1Q, Ether, IPv6, IPv6ExtHdrFragment,
                       IPv6ExtHdrHopByHop, PPPoE, Raw, raw, wrpcap)
from scapy.contrib.mpls import MPLS

E = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
pl = Raw(b"x" * 24)

# PPP over PPPoE carries its protocol uncompressed (2 bytes).
# name, frame, which occurrence of a repeated field names the flow (0 the
# outermost, -1 the innermost)
frames = [
    ("tcp4", E / IP(src="10.0.0.1", dst="10.0.0.2") / TCP(sport=1234, dport=80, options=[("NOP", None)] * 12) / pl, 0),
    ("tcp4_reply", E / IP(src="10.0.0.2", dst="10.0.0.1") / TCP(sport=80, dport=1234, options=[("NOP", None)] * 12) / pl, 0),
    ("udp4_frag_later", E / IP(src="10.1.1.1", dst="10.1.1.2", frag=100) / UDP(sport=53, dport=5353) / pl, 0),
    ("udp4_frag_first", E / IP(src="10.1.1.1", dst="10.1.1.2", flags="MF") / UDP(sport=53, dport=5353) / pl, 0),
    ("qinq", E / Dot1Q(vlan=100) / Dot1AD(vlan=200) / IP(src="10.2.0.1", dst="10.2.0.2") / UDP(sport=7, dport=9) / pl, 0),
    ("gre_v2", E / IP(src="10.3.0.1", dst="10.3.0.2") / GRE(version=2, proto=0x0800) / IP(src="1.1.1.1", dst="2.2.2.2") / UDP(), 0),
    ("ipip17", None, 15),
    ("mpls_entropy", E / MPLS(label=7, s=0, ttl=64) / MPLS(label=0x12345, s=1, ttl=64) / IP(src="10.4.0.1", dst="10.4.0.2") / UDP(), 0),
    ("flowlabel6", E / IPv6(src="2001:db8::1", dst="2001:db8::2", fl=0xabcde) / TCP(sport=1000, dport=2000) / pl, 0),
    ("pppoe4", E / PPPoE(sessionid=1) / Raw(b"\x00\x21") / IP(src="10.5.0.1", dst="10.5.0.2") / UDP(sport=11, dport=12) / pl, 0),
    ("frag6_first", E / IPv6(src="2001:db8::a", dst="2001:db8::b") / IPv6ExtHdrHopByHop() / IPv6ExtHdrFragment(m=1, offset=0) / UDP(sport=21, dport=22) / pl, 0),
    ("gre_teb", E / IP(src="10.6.0.1", dst="10.6.0.2") / GRE(key_present=1, key=0x01020304, proto=0x6558) / Ether() / IP(src="10.7.0.1", dst="10.7.0.2") / TCP(sport=31, dport=32) / pl, -1),
    ("arp", E / ARP(op=1, psrc="10.8.0.1", pdst="10.8.0.2", hwsrc="02:00:00:00:00:01"), 0),
]
inner = UDP(sport=41, dport=42) / pl
for i in range(17):
    inner = IP(src="10.9.0.%d" % (i + 1), dst="10.9.1.%d" % (i + 1), proto=17 if i == 0 else 4) / inner
# The dissector stops after 16 headers: the flow is named by the 16th.
frames[6] = ("ipip17", E / inner, 15)

built = [(name, raw(f), which) for name, f, which in frames]

def addr_bytes(text):
    if not text:
        return b""
    fam = socket.AF_INET6 if ":" in text else socket.AF_INET
    return socket.inet_pton(fam, text)

def pick(field, which):
    vals = [v for v in field.split(",") if v]
    if not vals:
        return ""
    return vals[which] if -len(vals) <= which < len(vals) else ""

fields = ["ip.src", "ip.dst", "ipv6.src", "ipv6.dst", "tcp.srcport", "tcp.dstport", "udp.srcport",
          "udp.dstport", "vlan.id", "arp.src.proto_ipv4", "arp.dst.proto_ipv4"]
rows = None
tshark = shutil.which("tshark")
if tshark:
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "flows.pcap")
        wrpcap(path, [Ether(b) for _, b, _ in built])
        cmd = [tshark, "-n", "-r", path, "-T", "fields", "-E", "separator=;", "-E", "occurrence=a",
               "-E", "aggregator=,"]
        for f in fields:
            cmd += ["-e", f]
        env = dict(os.environ, HOME=d)
        out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout
        rows = [line.split(";") for line in out.splitlines()]
if rows is None or len(rows) != len(built):
    # scapy's own dissection of the same bytes.
    rows = []
    for _, b, which in built:
        p = Ether(b)
        ips = [l for l in p.iterpayloads() if l.name == "IP"]
        ip6 = [l for l in p.iterpayloads() if l.name == "IPv6"]
        tcp = [l for l in p.iterpayloads() if l.name == "TCP"]
        udp = [l for l in p.iterpayloads() if l.name == "UDP"]
        vl = [l for l in p.iterpayloads() if l.name in ("802.1Q", "802_1AD", "802.1AD")]
        arp = [l for l in p.iterpayloads() if l.name == "ARP"]
        j = lambda xs, f: ",".join(str(getattr(x, f)) for x in xs)
        rows.append([j(ips, "src"), j(ips, "dst"), j(ip6, "src"), j(ip6, "dst"), j(tcp, "sport"), j(tcp, "dport"),
                     j(udp, "sport"), j(udp, "dport"), j(vl, "vlan"), j(arp, "psrc"), j(arp, "pdst")])

def arr(b):
    return "{%s}" % ",".join(str(x) for x in b)

out = ["struct flow_frame {\n  const char *name;\n  std::vector<unsigned char> bytes;\n"
       "  std::vector<unsigned char> src, dst;  // addresses tshark reads\n"
       "  int sport, dport, vlan;  // -1: none\n};\n",
       "const flow_frame flow_frames[] = {\n"]
for (name, b, which), r in zip(built, rows):
    r = (r + [""] * len(fields))[:len(fields)]
    src = pick(r[0], which) or pick(r[2], which) or pick(r[9], which)
    dst = pick(r[1], which) or pick(r[3], which) or pick(r[10], which)
    sport = pick(r[4], which) or pick(r[6], which)
    dport = pick(r[5], which) or pick(r[7], which)
    vlan = pick(r[8], 0)
    out.append('    {"%s", %s, %s, %s, %s, %s, %s},\n' % (
        name, arr(b), arr(addr_bytes(src)), arr(addr_bytes(dst)), sport or -1, dport or -1, vlan or -1))
out.append("};\n")
# Checksums scapy computes after a NAT-style rewrite of the source address.
nat4 = Ether(built[0][1])
nat4[IP].src = "192.0.2.7"
del nat4[TCP].chksum
out.append("const unsigned tcp4_nat_csum = %d;\n" % Ether(raw(nat4))[TCP].chksum)
nat6 = Ether(built[8][1])
nat6[IPv6].src = "2001:db8::99"
del nat6[TCP].chksum
out.append("const unsigned flowlabel6_nat_csum = %d;\n" % Ether(raw(nat6))[TCP].chksum)
open(sys.argv[1], "w").write("".join(out))
