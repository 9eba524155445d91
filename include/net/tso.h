// Software TCP segmentation for drivers that build one descriptor chain per
// segment: a cursor over the payload and the headers of each segment.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct skbuff;

struct tso_t {
  int next_frag_idx;
  void *data;  // the next payload byte
  size_t size;  // bytes left in the current piece
  u16 ip_id;  // host order
  bool ipv6;
  u32 tcp_seq;  // host order
};

// A bound on descriptors: a header and a first data piece per segment, plus
// one per page fragment.
int tso_count_descs(const skbuff *skb);
void tso_start(skbuff *skb, tso_t *tso);
// One segment's MAC, IP and TCP headers, for size payload bytes.
void tso_build_hdr(const skbuff *skb, char *hdr, tso_t *tso, int size, bool is_last);
void tso_build_data(const skbuff *skb, tso_t *tso, int size);

}  // namespace zavik
