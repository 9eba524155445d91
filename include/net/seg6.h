// IPv6 segment routing control (net/ipv6/seg6.cpp): the generic netlink
// family "SEG6" with the namespace's tunnel source, and the structural
// check of a segment routing header.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct ipv6_sr_hdr;

inline constexpr u8 SEG6_CMD_SETHMAC = 1, SEG6_CMD_DUMPHMAC = 2, SEG6_CMD_SET_TUNSRC = 3, SEG6_CMD_GET_TUNSRC = 4;
inline constexpr int SEG6_ATTR_DST = 1, SEG6_ATTR_DSTLEN = 2, SEG6_ATTR_HMACKEYID = 3, SEG6_ATTR_SECRET = 4,
                     SEG6_ATTR_SECRETLEN = 5, SEG6_ATTR_ALGID = 6, SEG6_ATTR_HMACINFO = 7, SEG6_ATTR_MAX = 7;

// Whether the type-4 routing header at srh, len bytes long, is well formed:
// its length field, segments left within the list, and options that end
// exactly at the end.
bool seg6_validate_srh(ipv6_sr_hdr *srh, int len);

int seg6_init();
void seg6_exit();

}  // namespace zavik
