#!/usr/bin/env python3
# Writes a TCPv4 GSO packet built by scapy and the headers of its segments as
# scapy lays them out after setting each segment's IP identification, total
# length, sequence number and flags (the checksums stay the packet's, as the
# device finishes them), as C++ byte arrays.
import sys

from scapy.all import IP, TCP, Ether, Raw, raw

payload = bytes((i * 13 + 5) & 0xff for i in range(1100))
base = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IP(
    src="10.0.0.1", dst="10.0.0.2", id=0x1234, flags="DF") / TCP(
        sport=1234, dport=80, seq=0x01020304, ack=7, flags="FPA") / Raw(payload)
base = Ether(raw(base))  # checksums filled in
sizes = [600, 500]
segs = []
seq = base[TCP].seq
for i, size in enumerate(sizes):
    s = base.copy()
    s[IP].id = base[IP].id + i
    s[IP].len = 20 + 20 + size
    s[IP].chksum = base[IP].chksum
    s[TCP].seq = seq
    s[TCP].chksum = base[TCP].chksum
    if i != len(sizes) - 1:
        s[TCP].flags = "A"
    segs.append(raw(s)[:54])
    seq += size


def arr(b):
    return "{%s}" % ",".join(str(x) for x in b)


with open(sys.argv[1], "w") as f:
    f.write("const unsigned char tso_packet[] = %s;\n" % arr(raw(base)))
    f.write("const unsigned tso_sizes[] = {%s};\n" % ",".join(map(str, sizes)))
    f.write("const unsigned char tso_headers[][54] = {%s};\n" % ",".join(arr(h) for h in segs))
