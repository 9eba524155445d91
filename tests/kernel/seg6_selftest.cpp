// The structural check of segment routing headers, over a table of headers
// built from a 40-byte one (two segments, no options).
#include <net/ipv6_exthdrs.h>
#include <net/seg6.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

namespace zavik {

// Builds each header of a table in one scratch buffer, runs seg6_validate_srh on it and compares
// the verdict with the expected one. Most rows change one field of an accepted header, so a wrong
// verdict points at a single rule; the last four vary the option bytes behind the segments.
ZAVIK_SELFTEST(seg6_validate_srh_table, selftest_stage::late) {
  // hdrlen counts 8-byte units after the first 8 bytes, so 4 gives (4 + 1) * 8 = 40 and 5 gives
  // 48.
  struct {
    const char *what;
    u8 hdrlen, type, segments_left, last_entry;
    int len;
    u8 tlv[8];  // the bytes behind the segment list, if any
    int tlv_len;
    bool valid;
  } cases[] = {
      {"two segments, last entry 1", 4, 4, 1, 1, 40, {}, 0, true},
      {"segments left 0", 4, 4, 0, 1, 40, {}, 0, true},
      {"segments left past the last entry", 4, 4, 2, 1, 40, {}, 0, false},
      {"type 0", 4, 0, 1, 1, 40, {}, 0, false},
      {"a length other than the header's", 4, 4, 1, 1, 48, {}, 0, false},
      {"segments running past the header", 4, 4, 1, 2, 40, {}, 0, false},
      {"a PadN option filling 8 bytes", 5, 4, 1, 1, 48, {1, 6}, 8, true},
      {"two options of 4 bytes", 5, 4, 1, 1, 48, {1, 2, 0, 0, 1, 2}, 8, true},
      {"an option of 5 leaving one byte", 5, 4, 1, 1, 48, {1, 5}, 8, false},
      {"an option longer than what is left", 5, 4, 1, 1, 48, {1, 7}, 8, false},
  };
  alignas(8) u8 buf[64];
  for (auto &c : cases) {
    // Clearing on each pass keeps one case's options out of the next.
    memset(buf, 0, sizeof(buf));
    auto *srh = reinterpret_cast<ipv6_sr_hdr *>(buf);
    srh->nexthdr = 59;
    srh->hdrlen = c.hdrlen;
    srh->type = c.type;
    srh->segments_left = c.segments_left;
    srh->first_segment = c.last_entry;
    // Options start at 8 + 2 * 16 = 40, behind the fixed part and two segments.
    memcpy(buf + 40, c.tlv, static_cast<size_t>(c.tlv_len));
    if (seg6_validate_srh(srh, c.len) != c.valid) {
      // Printed first because the check below cannot name the case; the verdict received is the
      // opposite of c.valid.
      printk("seg6_validate_srh_table: %s: %d\n", c.what, !c.valid);
      SELFTEST_CHECK(false);
    }
  }
  return 0;
}

}  // namespace zavik
