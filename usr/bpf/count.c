/* A socket filter for UDP sockets: counts each datagram and its bytes in a
 * hash map keyed by the first payload byte, and drops the datagrams whose
 * first payload byte is 'D'. Everything else is kept whole. */
#include "prog.h"

struct tally {
  u64 packets, bytes;
};

MAP(counts) = {MAP_HASH, sizeof(u32), sizeof(struct tally), 64, 0};

PROGRAM("socket/count") int count(struct skb_ctx *skb) {
  u8 first;
  /* The packet starts at the UDP header: the payload is 8 bytes on. */
  if (skb_load_bytes(skb, 8, &first, 1))
    return 0;
  u32 key = first;
  struct tally *t = map_lookup(&counts, &key);
  if (t) {
    __sync_fetch_and_add(&t->packets, 1);
    __sync_fetch_and_add(&t->bytes, skb->len);
  } else {
    struct tally fresh = {1, skb->len};
    /* A racing first datagram of the same key may have made it meanwhile. */
    if (map_update(&counts, &key, &fresh, UPDATE_NOEXIST) && (t = map_lookup(&counts, &key))) {
      __sync_fetch_and_add(&t->packets, 1);
      __sync_fetch_and_add(&t->bytes, skb->len);
    }
  }
  return first == 'D' ? 0 : skb->len;
}

LICENSE("GPL");
