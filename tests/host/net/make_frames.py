#!/usr/bin/env python3
# Writes the frames the packet-buffer checksum tests parse, built by scapy,
# as C++ byte arrays with the values scapy computes for them.
import sys
from scapy.all import IP, IPv6, IPv6ExtHdrHopByHop, TCP, UDP, Raw, raw

def arr(name, b):
    return "const unsigned char %s[] = {%s};\n" % (name, ",".join(str(x) for x in b))

out = []
payload = Raw(bytes(range(37)))
# IPv4 TCP: the pseudo-header sum scapy uses is its checksum of the same
# segment with a zero checksum field, undone by one's-complement arithmetic;
# the test compares the folded pseudo-header sum through that identity.
v4 = IP(src="10.1.2.3", dst="192.168.77.9", id=7) / TCP(sport=4321, dport=80, seq=1, flags="PA") / payload
v4b = raw(v4)
out.append(arr("ipv4_tcp", v4b))
out.append("const unsigned ipv4_tcp_csum = %d;\n" % IP(v4b)[TCP].chksum)
frag = IP(src="10.0.0.1", dst="10.0.0.2", flags="MF") / UDP(sport=1, dport=2) / payload
out.append(arr("ipv4_mf", raw(frag)))
v6 = IPv6(src="2001:db8::1", dst="2001:db8::2") / IPv6ExtHdrHopByHop() / TCP(sport=5, dport=6, flags="S") / payload
v6b = raw(v6)
out.append(arr("ipv6_hbh_tcp", v6b))
out.append("const unsigned ipv6_hbh_len = %d;\n" % len(raw(IPv6ExtHdrHopByHop())))
out.append("const unsigned ipv6_hbh_tcp_csum = %d;\n" % IPv6(v6b)[TCP].chksum)
open(sys.argv[1], "w").write("".join(out))
