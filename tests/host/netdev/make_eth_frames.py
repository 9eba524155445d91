#!/usr/bin/env python3
# Writes the Ethernet frames the link-layer tests classify, built by scapy, as
# C++ byte arrays; each table row names the frame and scapy's type field.
import sys
from scapy.all import Ether, IP, UDP, Raw, raw

DEV = "00:11:22:33:44:55"
SRC = "02:00:00:00:00:01"
frames = [
    ("broadcast", Ether(dst="ff:ff:ff:ff:ff:ff", src=SRC) / IP(dst="255.255.255.255") / UDP()),
    ("all_hosts", Ether(dst="01:00:5e:00:00:01", src=SRC) / IP(dst="224.0.0.1") / UDP()),
    ("own", Ether(dst=DEV, src=SRC) / IP() / UDP()),
    ("other_host", Ether(dst="00:11:22:33:44:99", src=SRC) / IP() / UDP()),
    ("bridge_57", Ether(dst="00:11:22:33:44:57", src=SRC) / IP() / UDP()),
    ("other_59", Ether(dst="00:11:22:33:44:59", src=SRC) / IP() / UDP()),
    ("raw_8023", Ether(dst=DEV, src=SRC, type=0x05ff) / Raw(b"\xff\xff" + bytes(40))),
    ("llc_8022", Ether(dst=DEV, src=SRC, type=0x05ff) / Raw(b"\xaa\xaa\x03" + bytes(40))),
    ("type_0600", Ether(dst=DEV, src=SRC, type=0x0600) / Raw(bytes(46))),
]
out = []
for name, f in frames:
    b = raw(f)
    out.append("const unsigned char frame_%s[] = {%s};\n" % (name, ",".join(str(x) for x in b)))
    out.append("const unsigned frame_%s_type = %d;\n" % (name, Ether(b).type))
runt = raw(frames[2][1])[:10]
out.append("const unsigned char frame_runt[] = {%s};\n" % ",".join(str(x) for x in runt))
open(sys.argv[1], "w").write("".join(out))
