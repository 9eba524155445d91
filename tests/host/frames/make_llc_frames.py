#!/usr/bin/env python3
# Writes the 802.3 frames the LLC tests receive or expect to see sent, built
# by scapy, as C++ byte arrays.
import sys
from scapy.all import Dot3, LLC, SNAP, STP, Raw, raw

DEV = "00:11:22:33:44:55"
SRC = "02:00:00:00:00:01"
STP_GROUP = "01:80:c2:00:00:00"
GARP_21 = "01:80:c2:00:00:21"

def bpdu(ctrl=3, dst=STP_GROUP):
    return Dot3(dst=dst, src=SRC) / LLC(dsap=0x42, ssap=0x42, ctrl=ctrl) / STP()

frames = [
    ("bpdu", bpdu()),
    ("bpdu_ctrl13", bpdu(ctrl=0x13)),
    ("bpdu_padded", raw(bpdu()) + bytes(12)),
    ("garp_21", bpdu(dst=GARP_21)),
    ("garp_22", bpdu(dst="01:80:c2:00:00:22")),
    ("bpdu_other_host", bpdu(dst="00:11:22:33:44:99")),
    ("len_2", Dot3(dst=STP_GROUP, src=SRC, len=2) / LLC(dsap=0x42, ssap=0x42, ctrl=3) / Raw(bytes(40))),
    ("snap_known", Dot3(dst=DEV, src=SRC) / LLC(dsap=0xaa, ssap=0xaa, ctrl=3) /
        SNAP(OUI=0x00000c, code=0x2000) / Raw(b"snap payload")),
    ("snap_unknown", Dot3(dst=DEV, src=SRC) / LLC(dsap=0xaa, ssap=0xaa, ctrl=3) /
        SNAP(OUI=0x123456, code=0x0001) / Raw(b"snap payload")),
    # SAP 0xF0: UI (class 1), I format (class 2, 4-byte header), an invalid U
    # format, and one to the null SAP.
    ("sap_ui", Dot3(dst=DEV, src=SRC) / LLC(dsap=0xf0, ssap=0xf0, ctrl=3) / Raw(b"datagram")),
    ("sap_i", Dot3(dst=DEV, src=SRC) / Raw(b"\xf0\xf0\x00\x00connection")),
    ("sap_invalid_u", Dot3(dst=DEV, src=SRC) / Raw(b"\xf0\xf0\x23invalid")),
    ("sap_null", Dot3(dst=DEV, src=SRC) / Raw(b"\x00\xf0\x03station")),
    ("sap_closed", Dot3(dst=DEV, src=SRC) / Raw(b"\xf2\xf0\x03nobody")),
    # What the 802.2 client of SAP 0xF0 and the SNAP client send to SRC.
    ("sent_ui", Dot3(dst=SRC, src=DEV) / LLC(dsap=0xf0, ssap=0xf0, ctrl=3) / Raw(b"hello")),
    ("sent_snap", Dot3(dst=SRC, src=DEV) / LLC(dsap=0xaa, ssap=0xaa, ctrl=3) /
        SNAP(OUI=0x00000c, code=0x2000) / Raw(b"hello")),
]
out = []
for name, f in frames:
    b = f if isinstance(f, bytes) else raw(f)
    out.append("const unsigned char llc_%s[] = {%s};\n" % (name, ",".join(str(x) for x in b)))
open(sys.argv[1], "w").write("".join(out))
