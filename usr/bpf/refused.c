/* Programs the verifier must refuse, as a compiler writes them from
 * plausible mistakes: "socket/unchecked" uses a lookup's result without
 * testing it for NULL, "xdp/unbounded" reads the EtherType without proving
 * the frame holds it. */
#include "prog.h"

MAP(seen) = {MAP_HASH, sizeof(u32), sizeof(u64), 4, 0};

PROGRAM("socket/unchecked") int unchecked(struct skb_ctx *skb) {
  u32 key = skb->len;
  u64 *n = map_lookup(&seen, &key);
  *n += 1;
  return skb->len;
}

PROGRAM("xdp/unbounded") int unbounded(struct xdp_ctx *ctx) {
  u8 *data = (u8 *)(long)ctx->data;
  return data[12] == 0x08 ? XDP_PASS : XDP_DROP;
}

LICENSE("GPL");
