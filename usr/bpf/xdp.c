/* XDP programs for a port facing a host: "xdp/discard" drops the UDP
 * datagrams to port 9 and passes every other frame, counting both; and
 * "xdp/echo" answers UDP datagrams to port 7 itself: it turns the frame
 * round (addresses and ports swapped), upper-cases the first payload byte
 * with the UDP checksum fixed up, and sends it back out of the port. */
#include "prog.h"

MAP(dropped) = {MAP_ARRAY, sizeof(u32), sizeof(u64), 1, 0};
MAP(passed) = {MAP_ARRAY, sizeof(u32), sizeof(u64), 1, 0};
/* Echoed datagrams by the sender's UDP port. */
MAP(echoed) = {MAP_HASH, sizeof(u32), sizeof(u64), 16, 0};

struct eth {
  u8 dst[6], src[6];
  u16 proto;
};
struct ip4 {
  u8 ver_ihl, tos;
  u16 tot_len, id, frag;
  u8 ttl, protocol;
  u16 check;
  u32 saddr, daddr;
};
struct udp {
  u16 source, dest, len, check;
};

static void bump(void *map) {
  u32 zero = 0;
  u64 *n = map_lookup(map, &zero);
  if (n)
    __sync_fetch_and_add(n, 1);
}

/* The UDP header of an IPv4 datagram without options whose first payload
 * byte lies inside the frame, or 0. */
static struct udp *udp_of(struct xdp_ctx *ctx) {
  void *data = (void *)(long)ctx->data, *end = (void *)(long)ctx->data_end;
  struct eth *e = data;
  struct ip4 *ip = (void *)(e + 1);
  struct udp *u = (void *)(ip + 1);
  if ((void *)(u + 1) + 1 > end)
    return 0;
  if (e->proto != htons(0x0800) || ip->ver_ihl != 0x45 || ip->protocol != 17 || (ip->frag & htons(0x3fff)))
    return 0;
  return u;
}

PROGRAM("xdp/discard") int discard(struct xdp_ctx *ctx) {
  struct udp *u = udp_of(ctx);
  if (u && u->dest == htons(9)) {
    bump(&dropped);
    return XDP_DROP;
  }
  bump(&passed);
  return XDP_PASS;
}

/* Adds b to the one's-complement sum a. */
static u32 csum_add(u32 a, u32 b) {
  a += b;
  return (a & 0xffff) + (a >> 16);
}

PROGRAM("xdp/echo") int echo(struct xdp_ctx *ctx) {
  struct udp *u = udp_of(ctx);
  if (!u || u->dest != htons(7))
    return XDP_PASS;
  struct eth *e = (void *)(long)ctx->data;
  struct ip4 *ip = (void *)(e + 1);
  for (int i = 0; i < 6; i++) {
    u8 t = e->dst[i];
    e->dst[i] = e->src[i];
    e->src[i] = t;
  }
  u32 a = ip->saddr;
  ip->saddr = ip->daddr;
  ip->daddr = a;
  u16 p = u->source;
  u->source = u->dest;
  u->dest = p;
  /* The first payload byte is the high byte of a checksummed 16-bit word;
   * swapping addresses and ports leaves the sum as it was. */
  u8 *payload = (u8 *)(u + 1);
  u8 c = *payload;
  if (c >= 'a' && c <= 'z') {
    *payload = c - 32;
    if (u->check) {
      /* The new checksum is ~(~old + ~old word + new word); 0 is sent as 0xffff. */
      u32 sum = csum_add(csum_add((u16)~u->check, (u16) ~(c << 8)), (u32)(c - 32) << 8);
      u16 check = (u16) ~csum_add(sum, 0);
      u->check = check ? check : 0xffff;
    }
  }
  u32 key = ntohs(p);
  u64 one = 1, *n = map_lookup(&echoed, &key);
  if (n)
    __sync_fetch_and_add(n, 1);
  else
    map_update(&echoed, &key, &one, UPDATE_ANY);
  return XDP_TX;
}

LICENSE("GPL");
