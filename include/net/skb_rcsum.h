// Keeping a received packet's sum true while bytes leave or enter it. A
// complete sum (CHECKSUM_COMPLETE) covers the data: bytes pulled off the
// front or rewritten in place are taken out, bytes pushed or written back
// are added in (off is their offset from data, for the odd-byte rotation).
// A partial sum whose start now lies before the data cannot be finished by
// the device any more, so the packet falls back to a software check.
#pragma once

#include <net/checksum.h>
#include <zavik/skbuff.h>

namespace zavik {

inline void skb_postpull_rcsum(skbuff *skb, const void *start, unsigned int len, int off = 0) {
  if (skb->ip_summed == CHECKSUM_COMPLETE)
    skb->csum = csum_block_sub(skb->csum, csum_partial(start, static_cast<int>(len), 0), off);
  else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0)
    skb->ip_summed = CHECKSUM_NONE;
}

inline void skb_postpush_rcsum(skbuff *skb, const void *start, unsigned int len, int off = 0) {
  if (skb->ip_summed == CHECKSUM_COMPLETE)
    skb->csum = csum_block_add(skb->csum, csum_partial(start, static_cast<int>(len), 0), off);
}

}  // namespace zavik
