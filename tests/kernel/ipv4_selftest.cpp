// Self-tests of the IPv4 packet path on the processor: datagrams fed to
// ip_rcv through their header checks into a protocol 253 handler, the
// protocol table's registration rules, forwarding between two devices with
// the TTL, DF and fragment cases, local output split into fragments, the
// headers of connection sockets' segments, and the instructions of a
// forwarded packet and of a local datagram.
#include <net/dev_core.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/arp.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/route.h>
#include <zavik/bottom_half.h>
#include <zavik/byteorder.h>
#include <zavik/err.h>
#include <zavik/inet.h>
#include <zavik/inetdevice.h>
#include <zavik/mm_types.h>
#include <zavik/net.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include <zavik/namei.h>

#include "test_inetdev.h"
#include "test_netdev.h"
#include "user_program.h"

namespace zavik {

namespace {

constexpr __be32 ip(u32 a, u32 b, u32 c, u32 d) { return cpu_to_be32(a << 24 | b << 16 | c << 8 | d); }

using test_inetdev::add_addr;
using test_inetdev::main_route;
using test_inetdev::main_table_change;
using test_inetdev::up_dev;

// What left through a captured neighbour: each datagram's header fields.
struct sent {
  const skbuff *skb;
  unsigned int len;
  u16 frag_off;
  u8 ttl;
  bool csum_ok;
  __be32 saddr, daddr;
};
sent sent_log[8];
u8 sent_opt[8][8];  // each datagram's first option bytes
int sent_count;
u32 sent_insns;

int capture_output(neighbour *, skbuff *skb) {
  sent_insns = perf_read();
  const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data);
  if (sent_count < 8) {
    sent_log[sent_count] = {skb, skb->len, ntohs(iph->frag_off), iph->ttl, ip_fast_csum(iph, iph->ihl) == 0,
                            iph->saddr, iph->daddr};
    memcpy(sent_opt[sent_count], iph + 1, iph->ihl > 7 ? 8 : iph->ihl * 4u - 20);
  }
  sent_count++;
  consume_skb(skb);
  return 0;
}

// The bench's device end: the instructions up to here, and the frame.
const u8 peer_mac[ETH_ALEN] = {0x02, 0, 0, 0x33, 0, 5};
u32 xmit_insns;
int xmit_count;
unsigned int xmit_len;
bool xmit_to_peer;
int capture_xmit(skbuff *skb, net_device *) {
  xmit_insns = perf_read();
  xmit_count++;
  xmit_len = skb->len;
  xmit_to_peer = !memcmp(skb->data, peer_mac, ETH_ALEN);
  consume_skb(skb);
  return NETDEV_TX_OK;
}
const net_device_ops capture_ops = {.ndo_start_xmit = capture_xmit};

// The next hop addr behind dev, resolved, with its output captured (the
// link layer is not what these tests look at).
neighbour *captured_neigh(net_device *dev, __be32 addr) {
  neighbour *n = neigh_create(&arp_tbl, &addr, dev);
  if (IS_ERR_OR_NULL(n))
    return nullptr;
  n->nud_state = NUD_NOARP;
  n->output = capture_output;
  return n;
}

// Datagrams the protocol 253 handler got: count, payload length, and the
// protocol a redelivery asked for.
int got_count;
unsigned int got_len;
const skbuff *got_skb;
u32 got_insns;
int redeliver_as;

int proto253_rcv(skbuff *skb) {
  got_insns = perf_read();
  if (redeliver_as) {
    int p = redeliver_as;
    redeliver_as = 0;
    return -p;
  }
  got_count++;
  got_len = skb->len;
  got_skb = skb;
  consume_skb(skb);
  return 0;
}
int got254;
int proto254_rcv(skbuff *skb) {
  got254++;
  consume_skb(skb);
  return 0;
}
const net_protocol proto253 = {.handler = proto253_rcv, .netns_ok = 1};
const net_protocol proto254 = {.handler = proto254_rcv, .netns_ok = 1};

// A datagram as it arrives on dev: header, then payload bytes of 0xA5,
// then pad bytes of link-layer fill.
skbuff *frame(net_device *dev, __be32 saddr, __be32 daddr, unsigned int payload, u8 ttl = 64, u16 frag = 0,
              unsigned int pad = 0, u8 proto = 253) {
  skbuff *skb = alloc_skb(payload + pad + 20 + 64, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 64);
  u8 *p = skb_put(skb, 20 + payload + pad);
  memset(p + 20, 0xA5, payload + pad);
  auto *iph = reinterpret_cast<iphdr *>(p);
  memset(iph, 0, sizeof(*iph));
  iph->version = 4;
  iph->ihl = 5;
  iph->tot_len = htons(static_cast<u16>(20 + payload));
  iph->frag_off = htons(frag);
  iph->ttl = ttl;
  iph->protocol = proto;
  iph->saddr = saddr;
  iph->daddr = daddr;
  ip_send_check(iph);
  skb_reset_network_header(skb);
  skb->dev = dev;
  skb->skb_iif = dev->ifindex;
  skb->protocol = htons(ETH_P_IP);
  skb->pkt_type = PACKET_HOST;
  return skb;
}

// The same datagram with every byte in a page fragment: the linear area
// is empty and the header has to be pulled.
skbuff *paged(skbuff *f) {
  skbuff *skb = f ? alloc_skb(64, GFP_KERNEL) : nullptr;
  page *pg = skb ? alloc_page(GFP_KERNEL) : nullptr;
  if (!pg) {
    kfree_skb(skb);
    kfree_skb(f);
    return nullptr;
  }
  skb_reserve(skb, 64);
  memcpy(page_address(pg), f->data, f->len);
  skb_fill_page_desc(skb, 0, pg, 0, static_cast<int>(f->len));
  skb->len = skb->data_len = f->len;
  skb->truesize += PAGE_SIZE;
  skb_reset_network_header(skb);
  skb->dev = f->dev;
  skb->skb_iif = f->skb_iif;
  skb->protocol = f->protocol;
  skb->pkt_type = f->pkt_type;
  kfree_skb(f);
  return skb;
}

int destructed;
void count_destructor(skbuff *) { destructed++; }

// A datagram of payload bytes from this host to daddr as local output
// takes it: carrying its output route, with a clear control block.
skbuff *routed_frame(net_device *dev, __be32 daddr, unsigned int payload, u16 frag = 0) {
  flowi4 fl4 = {};
  fl4.daddr = daddr;
  ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl4, nullptr);
  if (IS_ERR(rt))
    return nullptr;
  skbuff *skb = frame(dev, fl4.saddr, fl4.daddr, payload, 64, frag);
  if (!skb) {
    ip_rt_put(rt);
    return nullptr;
  }
  memset(IPCB(skb), 0, sizeof(inet_skb_parm));
  skb->refdst = reinterpret_cast<unsigned long>(&rt->dst);
  return skb;
}

int feed(skbuff *skb) {
  rcu_read_lock();
  local_bh_disable();
  int ret = ip_rcv(skb, skb->dev, &ip_packet_type, skb->dev);
  local_bh_enable();
  rcu_read_unlock();
  return ret;
}

}  // namespace

ZAVIK_SELFTEST(ipv4_protocol_table, selftest_stage::late) {
  const net_protocol unaware = {.handler = proto253_rcv};
  SELFTEST_CHECK_EQ(inet_add_protocol(&unaware, 253), -EINVAL);
  SELFTEST_CHECK_EQ(inet_add_protocol(&proto253, 253), 0);
  SELFTEST_CHECK_EQ(inet_add_protocol(&proto254, 253), -1);
  SELFTEST_CHECK_EQ(inet_del_protocol(&proto254, 253), -1);
  SELFTEST_CHECK(inet_protos[253] == &proto253);
  SELFTEST_CHECK_EQ(inet_del_protocol(&proto253, 253), 0);
  SELFTEST_CHECK(inet_protos[253] == nullptr);
  const net_offload off = {};
  SELFTEST_CHECK_EQ(inet_add_offload(&off, 253), 0);
  SELFTEST_CHECK_EQ(inet_add_offload(&off, 253), -1);
  SELFTEST_CHECK_EQ(inet_del_offload(&off, 253), 0);
  return 0;
}

ZAVIK_SELFTEST(ipv4_receive, selftest_stage::late) {
  net_device *dev = up_dev("ip4r0", 1500);
  SELFTEST_CHECK(dev != nullptr);
  SELFTEST_CHECK_EQ(add_addr(dev, ip(192, 168, 31, 1), 24, ip(192, 168, 31, 255)), 0);
  SELFTEST_CHECK_EQ(inet_add_protocol(&proto253, 253), 0);
  SELFTEST_CHECK_EQ(inet_add_protocol(&proto254, 254), 0);
  const __be32 peer = ip(192, 168, 31, 7), me = ip(192, 168, 31, 1);

  // How each malformed header is treated: dropped (1) before the handler.
  enum fault { none, ihl4, bad_csum, len19, beyond_len, otherhost, version6 };
  struct {
    fault f;
    unsigned int pad;
    int ret, delivered;
  } cases[] = {
      {none, 0, 0, 1},  {none, 6, 0, 1},      {ihl4, 0, 1, 0},     {bad_csum, 0, 1, 0},
      {len19, 0, 1, 0}, {beyond_len, 0, 1, 0}, {otherhost, 0, 1, 0}, {version6, 0, 1, 0},
  };
  for (auto &c : cases) {
    skbuff *skb = frame(dev, peer, me, 40, 64, 0, c.pad);
    SELFTEST_CHECK(skb != nullptr);
    iphdr *iph = ip_hdr(skb);
    switch (c.f) {
    case ihl4:
      iph->ihl = 4;
      ip_send_check(iph);
      break;
    case bad_csum:
      iph->check ^= 1;
      break;
    case len19:
      iph->tot_len = htons(19);
      ip_send_check(iph);
      break;
    case beyond_len:
      iph->tot_len = htons(20 + 40 + 1);
      ip_send_check(iph);
      break;
    case otherhost:
      skb->pkt_type = PACKET_OTHERHOST;
      break;
    case version6:
      iph->version = 6;
      ip_send_check(iph);
      break;
    case none:
      break;
    }
    got_count = 0;
    got_len = 0;
    SELFTEST_CHECK_EQ(feed(skb), c.ret);
    SELFTEST_CHECK_EQ(got_count, c.delivered);
    // Link-layer fill is trimmed: the handler sees the payload only.
    if (c.delivered)
      SELFTEST_CHECK_EQ(got_len, 40);
  }

  // A datagram is delivered once from a shared buffer (through a clone of
  // its own, the sharer keeping its reference), from a header in a page
  // fragment, and from a buffer with a destructor, which runs once.
  {
    skbuff *skb = frame(dev, peer, me, 40);
    SELFTEST_CHECK(skb != nullptr);
    skb_get(skb);
    got_count = 0;
    SELFTEST_CHECK_EQ(feed(skb), 0);
    SELFTEST_CHECK_EQ(got_count, 1);
    SELFTEST_CHECK(got_skb != skb);
    SELFTEST_CHECK_EQ(atomic_read(&skb->users), 1);
    kfree_skb(skb);

    got_count = got_len = 0;
    SELFTEST_CHECK_EQ(feed(paged(frame(dev, peer, me, 40))), 0);
    SELFTEST_CHECK_EQ(got_count, 1);
    SELFTEST_CHECK_EQ(got_len, 40);

    skb = frame(dev, peer, me, 40);
    SELFTEST_CHECK(skb != nullptr);
    skb->destructor = count_destructor;
    got_count = destructed = 0;
    SELFTEST_CHECK_EQ(feed(skb), 0);
    SELFTEST_CHECK_EQ(got_count, 1);
    SELFTEST_CHECK_EQ(destructed, 1);
  }

  // A handler's -254 delivers the datagram again as protocol 254.
  got254 = 0;
  redeliver_as = 254;
  SELFTEST_CHECK_EQ(feed(frame(dev, peer, me, 8)), 0);
  SELFTEST_CHECK_EQ(got254, 1);

  // The instructions from ip_rcv to the handler of a local datagram.
  u32 best = ~0u;
  for (int round = 0; round < 16; round++) {
    skbuff *skb = frame(dev, peer, me, 32);
    SELFTEST_CHECK(skb != nullptr);
    got_count = 0;
    rcu_read_lock();
    local_bh_disable();
    perf_start();
    ip_rcv(skb, dev, &ip_packet_type, dev);
    local_bh_enable();
    rcu_read_unlock();
    SELFTEST_CHECK_EQ(got_count, 1);
    if (got_insns < best)
      best = got_insns;
  }
  pr_info("ipv4 bench: local datagram from ip_rcv to its protocol handler %u instructions per datagram (report)\n",
          best);

  SELFTEST_CHECK_EQ(inet_del_protocol(&proto254, 254), 0);
  SELFTEST_CHECK_EQ(inet_del_protocol(&proto253, 253), 0);
  test_netdev::remove(dev);
  return 0;
}

// Hooks that let every packet on, counting per hook point the packets
// they saw and those whose devices were the expected in and out.
int hook_seen[NF_INET_NUMHOOKS], hook_devs_ok[NF_INET_NUMHOOKS];
net_device *hook_in, *hook_out;
unsigned int count_hook(void *, skbuff *, const nf_hook_state *st) {
  hook_seen[st->hook_point]++;
  net_device *in = st->hook_point == NF_INET_POST_ROUTING ? nullptr : hook_in;
  net_device *out = st->hook_point == NF_INET_PRE_ROUTING ? nullptr : hook_out;
  if (st->in == in && st->out == out)
    hook_devs_ok[st->hook_point]++;
  return NF_ACCEPT;
}
const nf_hook_ops forward_hooks[] = {
    {.hook_fn = count_hook, .dev = nullptr, .priv = nullptr, .family = NFPROTO_IPV4, .exclusive = false,
     .hook_point = NF_INET_PRE_ROUTING, .priority = 0},
    {.hook_fn = count_hook, .dev = nullptr, .priv = nullptr, .family = NFPROTO_IPV4, .exclusive = false,
     .hook_point = NF_INET_FORWARD, .priority = 0},
    {.hook_fn = count_hook, .dev = nullptr, .priv = nullptr, .family = NFPROTO_IPV4, .exclusive = false,
     .hook_point = NF_INET_POST_ROUTING, .priority = 0},
};

ZAVIK_SELFTEST(ipv4_forward, selftest_stage::late) {
  net_device *in = up_dev("ip4f0", 1500);
  net_device *out = up_dev("ip4f1", 1400);
  SELFTEST_CHECK(in != nullptr && out != nullptr);
  SELFTEST_CHECK_EQ(add_addr(in, ip(192, 168, 32, 1), 24, ip(192, 168, 32, 255)), 0);
  SELFTEST_CHECK_EQ(add_addr(out, ip(192, 168, 33, 1), 24, ip(192, 168, 33, 255)), 0);
  ipv4_devconf_set(&__in_dev_get_rtnl(in)->cnf, IPV4_DEVCONF_FORWARDING, 1);
  rt_cache_flush(&init_net);
  neighbour *n = captured_neigh(out, ip(192, 168, 33, 5));
  SELFTEST_CHECK(n != nullptr);
  const __be32 src = ip(192, 168, 32, 7), dst = ip(192, 168, 33, 5);

  // The TTL goes down by one with a checksum that still holds; a TTL of 1
  // is not forwarded, nor a DF datagram over the egress MTU.
  struct {
    u8 ttl;
    u16 frag;
    unsigned int payload;
    int ret, sent;
  } cases[] = {{2, 0, 100, 0, 1}, {64, IP_DF, 100, 0, 1}, {1, 0, 100, 1, 0}, {0, 0, 100, 1, 0},
               {64, IP_DF, 1480, 1, 0}};
  for (auto &c : cases) {
    sent_count = 0;
    SELFTEST_CHECK_EQ(feed(frame(in, src, dst, c.payload, c.ttl, c.frag)), c.ret);
    SELFTEST_CHECK_EQ(sent_count, c.sent);
    if (c.sent) {
      SELFTEST_CHECK_EQ(sent_log[0].ttl, c.ttl - 1);
      SELFTEST_CHECK(sent_log[0].csum_ok);
      SELFTEST_CHECK_EQ(sent_log[0].len, 20 + c.payload);
    }
  }

  // Nor is a datagram that came to a link-level broadcast or group
  // address, with the link-level filter off.
  const u8 group_types[] = {PACKET_BROADCAST, PACKET_MULTICAST};
  for (u8 pkt : group_types) {
    skbuff *skb = frame(in, src, dst, 100);
    SELFTEST_CHECK(skb != nullptr);
    skb->pkt_type = pkt;
    sent_count = 0;
    SELFTEST_CHECK_EQ(feed(skb), 1);
    SELFTEST_CHECK_EQ(sent_count, 0);
  }

  // A record-route option with one free slot leaves with this router's
  // address for the route in it, its pointer past it, and a checksum that
  // holds over the changed header.
  {
    skbuff *skb = frame(in, src, dst, 100 - 8);
    SELFTEST_CHECK(skb != nullptr);
    iphdr *iph = ip_hdr(skb);
    const u8 rr[8] = {7, 7, 4, 0, 0, 0, 0, 0};
    memmove(reinterpret_cast<u8 *>(iph + 1) + 8, iph + 1, 100 - 8);
    skb_put(skb, 8);
    memcpy(iph + 1, rr, sizeof(rr));
    iph->ihl = 7;
    iph->tot_len = htons(20 + 8 + 100 - 8);
    ip_send_check(iph);
    sent_count = 0;
    SELFTEST_CHECK_EQ(feed(skb), 0);
    SELFTEST_CHECK_EQ(sent_count, 1);
    SELFTEST_CHECK_EQ(sent_log[0].ttl, 63);
    SELFTEST_CHECK(sent_log[0].csum_ok);
    SELFTEST_CHECK_EQ(sent_opt[0][2], 8);
    const __be32 me = ip(192, 168, 33, 1);
    SELFTEST_CHECK(!memcmp(&sent_opt[0][3], &me, 4));
  }

  // Without DF a 3000-byte datagram leaves in fragments that fit 1400.
  sent_count = 0;
  SELFTEST_CHECK_EQ(feed(frame(in, src, dst, 2980, 64)), 0);
  SELFTEST_CHECK_EQ(sent_count, 3);
  const sent want[] = {{nullptr, 1396, IP_MF | 0, 63, true, src, dst},
                       {nullptr, 1396, IP_MF | 172, 63, true, src, dst},
                       {nullptr, 20 + 228, 344, 63, true, src, dst}};
  for (int i = 0; i < 3; i++) {
    SELFTEST_CHECK_EQ(sent_log[i].len, want[i].len);
    SELFTEST_CHECK_EQ(sent_log[i].frag_off, want[i].frag_off);
    SELFTEST_CHECK(sent_log[i].csum_ok);
    SELFTEST_CHECK_EQ(sent_log[i].saddr, want[i].saddr);
    SELFTEST_CHECK_EQ(sent_log[i].daddr, want[i].daddr);
  }

  // A datagram that leaves by the link it came in on, from a sender on
  // that link, goes on and draws a redirect to its sender first (an ICMP
  // message quoting the whole datagram), on a route found or cached.
  {
    const __be32 near = ip(192, 168, 32, 9);
    neighbour *to_src = captured_neigh(in, src), *to_near = captured_neigh(in, near);
    SELFTEST_CHECK(to_src != nullptr && to_near != nullptr);
    // First a sender off the link, which draws none, so that the route
    // the second datagram takes is the one cached then.
    sent_count = 0;
    SELFTEST_CHECK_EQ(feed(frame(in, ip(192, 168, 33, 7), near, 100, 64)), 0);
    SELFTEST_CHECK_EQ(sent_count, 1);
    SELFTEST_CHECK_EQ(sent_log[0].len, 20 + 100);
    sent_count = 0;
    SELFTEST_CHECK_EQ(feed(frame(in, src, near, 100, 64)), 0);
    neigh_release(to_src);
    neigh_release(to_near);
    SELFTEST_CHECK_EQ(sent_count, 2);
    SELFTEST_CHECK_EQ(sent_log[0].len, 20 + 8 + 20 + 100);
    SELFTEST_CHECK_EQ(sent_log[1].len, 20 + 100);
    SELFTEST_CHECK_EQ(sent_log[1].ttl, 63);
  }

  // With hooks at pre-routing, forward and post-routing, each sees a
  // forwarded datagram once with its devices, and it still leaves.
  SELFTEST_CHECK_EQ(nf_register_net_hooks(&init_net, forward_hooks, 3), 0);
  hook_in = in;
  hook_out = out;
  sent_count = 0;
  SELFTEST_CHECK_EQ(feed(frame(in, src, dst, 100, 64)), 0);
  nf_unregister_net_hooks(&init_net, forward_hooks, 3);
  SELFTEST_CHECK_EQ(sent_count, 1);
  SELFTEST_CHECK_EQ(sent_log[0].ttl, 63);
  SELFTEST_CHECK(sent_log[0].csum_ok);
  const unsigned int points[] = {NF_INET_PRE_ROUTING, NF_INET_FORWARD, NF_INET_POST_ROUTING};
  for (unsigned int h : points) {
    SELFTEST_CHECK_EQ(hook_seen[h], 1);
    SELFTEST_CHECK_EQ(hook_devs_ok[h], 1);
  }

  // The bench's next hop is a peer resolved as ARP leaves it, its link
  // header cached once the first datagram has gone: the datagram leaves
  // through that header to the device.
  SELFTEST_CHECK_EQ(neigh_update(n, peer_mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
  const net_device_ops *out_ops = out->netdev_ops;
  out->netdev_ops = &capture_ops;
  xmit_count = 0;
  SELFTEST_CHECK_EQ(feed(frame(in, src, dst, 64)), 0);
  SELFTEST_CHECK_EQ(xmit_count, 1);
  SELFTEST_CHECK_EQ(n->hh.hh_len, ETH_HLEN);

  // The instructions of a forwarded datagram up to the device, and those
  // of dev_queue_xmit alone for the same frame on the same route: the
  // difference ends where the datagram enters dev_queue_xmit.
  u32 best = ~0u;
  for (int round = 0; round < 16; round++) {
    skbuff *skb = frame(in, src, dst, 64);
    SELFTEST_CHECK(skb != nullptr);
    xmit_count = 0;
    rcu_read_lock();
    local_bh_disable();
    perf_start();
    ip_rcv(skb, in, &ip_packet_type, in);
    local_bh_enable();
    rcu_read_unlock();
    SELFTEST_CHECK_EQ(xmit_count, 1);
    SELFTEST_CHECK_EQ(xmit_len, ETH_HLEN + 20 + 64);
    SELFTEST_CHECK(xmit_to_peer);
    if (xmit_insns < best)
      best = xmit_insns;
  }
  u32 queue = ~0u;
  for (int round = 0; round < 16; round++) {
    skbuff *skb = frame(in, src, dst, 64);
    SELFTEST_CHECK(skb != nullptr);
    rcu_read_lock();
    SELFTEST_CHECK_EQ(ip_route_input_noref(skb, dst, src, 0, in), 0);
    rcu_read_unlock();
    ip_hdr(skb)->ttl--;
    skb->priority = rt_tos2priority(ip_hdr(skb)->tos);
    skb->dev = out;
    skb_push(skb, ETH_HLEN);
    skb_reset_mac_header(skb);
    xmit_count = 0;
    rcu_read_lock();
    local_bh_disable();
    perf_start();
    dev_queue_xmit(skb);
    local_bh_enable();
    rcu_read_unlock();
    SELFTEST_CHECK_EQ(xmit_count, 1);
    if (xmit_insns < queue)
      queue = xmit_insns;
  }
  SELFTEST_CHECK(best > queue);
  best -= queue;
  out->netdev_ops = out_ops;
  pr_info("ipv4 bench: forwarded packet from ip_rcv to dev_queue_xmit %u instructions per packet (budget 800)\n",
          best);
  // Input routing (the FIB lookups and the source check) on its own, for
  // the report.
  u32 route = ~0u;
  for (int round = 0; round < 16; round++) {
    skbuff *skb = frame(in, src, dst, 64);
    SELFTEST_CHECK(skb != nullptr);
    rcu_read_lock();
    perf_start();
    int err = ip_route_input_noref(skb, dst, src, 0, in);
    u32 insns = perf_read();
    rcu_read_unlock();
    SELFTEST_CHECK_EQ(err, 0);
    kfree_skb(skb);
    if (insns < route)
      route = insns;
  }
  pr_info("ipv4 bench: of which input routing %u instructions\n", route);
  SELFTEST_CHECK(best > route);
  SELFTEST_CHECK(best - route <= 800);

  neigh_release(n);
  ipv4_devconf_set(&__in_dev_get_rtnl(in)->cnf, IPV4_DEVCONF_FORWARDING, 0);
  test_netdev::remove(in);
  test_netdev::remove(out);
  return 0;
}

// The source check of forwarded datagrams: a source routed through the
// other port passes with the reverse-path check off or loose and fails it
// strict; a source without a route fails only a set check; this host's own
// address is a martian unless accept_local, as are the zero network,
// loopback, multicast and the limited broadcast.
ZAVIK_SELFTEST(ipv4_source_check, selftest_stage::late) {
  net_device *in = up_dev("ip4v0", 1500);
  net_device *out = up_dev("ip4v1", 1500);
  SELFTEST_CHECK(in != nullptr && out != nullptr);
  SELFTEST_CHECK_EQ(add_addr(in, ip(192, 168, 34, 1), 24, ip(192, 168, 34, 255)), 0);
  SELFTEST_CHECK_EQ(add_addr(out, ip(192, 168, 35, 1), 24, ip(192, 168, 35, 255)), 0);
  ipv4_devconf *cnf = &__in_dev_get_rtnl(in)->cnf;
  ipv4_devconf_set(cnf, IPV4_DEVCONF_FORWARDING, 1);
  rt_cache_flush(&init_net);
  const __be32 dst = ip(192, 168, 35, 5);
  struct {
    __be32 src;
    int rp_filter, accept_local, err;
  } cases[] = {
      {ip(192, 168, 34, 7), 1, 0, 0},         {ip(192, 168, 35, 7), 0, 0, 0},
      {ip(192, 168, 35, 7), 1, 0, -EXDEV},    {ip(192, 168, 35, 7), 2, 0, 0},
      {ip(192, 0, 2, 9), 0, 0, 0},            {ip(192, 0, 2, 9), 1, 0, -EXDEV},
      {ip(192, 168, 35, 1), 0, 0, -EINVAL},   {ip(192, 168, 35, 1), 0, 1, 0},
      // Martian sources on both sides of each class boundary.
      {ip(0, 1, 2, 3), 0, 0, -EINVAL},        {ip(1, 2, 3, 4), 0, 0, 0},
      {ip(126, 1, 2, 3), 0, 0, 0},            {ip(127, 0, 0, 9), 0, 0, -EINVAL},
      {ip(128, 1, 2, 3), 0, 0, 0},            {ip(223, 1, 2, 3), 0, 0, 0},
      {ip(224, 0, 0, 9), 0, 0, -EINVAL},      {ip(255, 255, 255, 255), 0, 0, -EINVAL},
  };
  for (auto &c : cases) {
    ipv4_devconf_set(cnf, IPV4_DEVCONF_RP_FILTER, c.rp_filter);
    ipv4_devconf_set(cnf, IPV4_DEVCONF_ACCEPT_LOCAL, c.accept_local);
    skbuff *skb = frame(in, c.src, dst, 64);
    SELFTEST_CHECK(skb != nullptr);
    rcu_read_lock();
    SELFTEST_CHECK_EQ(ip_route_input_noref(skb, dst, c.src, 0, in), c.err);
    rcu_read_unlock();
    kfree_skb(skb);
  }
  ipv4_devconf_set(cnf, IPV4_DEVCONF_RP_FILTER, 0);
  ipv4_devconf_set(cnf, IPV4_DEVCONF_ACCEPT_LOCAL, 0);
  // And martian destinations: the zero network and loopback.
  const __be32 martian_dsts[] = {ip(0, 1, 2, 3), ip(127, 0, 0, 9)};
  for (__be32 d : martian_dsts) {
    skbuff *skb = frame(in, ip(192, 168, 34, 7), d, 64);
    SELFTEST_CHECK(skb != nullptr);
    rcu_read_lock();
    SELFTEST_CHECK_EQ(ip_route_input_noref(skb, d, ip(192, 168, 34, 7), 0, in), -EINVAL);
    rcu_read_unlock();
    kfree_skb(skb);
  }
  ipv4_devconf_set(cnf, IPV4_DEVCONF_FORWARDING, 0);
  test_netdev::remove(in);
  test_netdev::remove(out);
  return 0;
}

// A destination behind two next hops: each forwarded flow takes the next
// hop the multipath choice gives its hash, and the flows use both; ports
// count only under the layer-4 hash policy, and an ICMP error takes the
// next hop of the flow it is about.
ZAVIK_SELFTEST(ipv4_multipath_input, selftest_stage::late) {
  net_device *in = up_dev("ip4m0", 1500);
  net_device *out[2] = {up_dev("ip4m1", 1500), up_dev("ip4m2", 1500)};
  SELFTEST_CHECK(in != nullptr && out[0] != nullptr && out[1] != nullptr);
  SELFTEST_CHECK_EQ(add_addr(in, ip(192, 168, 41, 1), 24, ip(192, 168, 41, 255)), 0);
  SELFTEST_CHECK_EQ(add_addr(out[0], ip(192, 168, 42, 1), 24, ip(192, 168, 42, 255)), 0);
  SELFTEST_CHECK_EQ(add_addr(out[1], ip(192, 168, 43, 1), 24, ip(192, 168, 43, 255)), 0);
  ipv4_devconf_set(&__in_dev_get_rtnl(in)->cnf, IPV4_DEVCONF_FORWARDING, 1);
  rtnexthop hops[2] = {};
  for (int i = 0; i < 2; i++) {
    hops[i].rtnh_len = sizeof(rtnexthop);
    hops[i].rtnh_ifindex = out[i]->ifindex;
  }
  fib_config route = main_route(ip(198, 51, 100, 0), 24, RTN_UNICAST);
  route.fc_scope = RT_SCOPE_LINK;
  route.fc_mp = hops;
  route.fc_mp_len = sizeof(hops);
  SELFTEST_CHECK_EQ(main_table_change(&route, true), 0);
  rt_cache_flush(&init_net);

  const __be32 dst = ip(198, 51, 100, 7);
  int used[2] = {};
  for (u32 host = 2; host < 34; host++) {
    const __be32 src = ip(192, 168, 41, host);
    skbuff *skb = frame(in, src, dst, 64);
    SELFTEST_CHECK(skb != nullptr);
    rcu_read_lock();
    SELFTEST_CHECK_EQ(ip_route_input_noref(skb, dst, src, 0, in), 0);
    // The next hop the choice gives this flow.
    flowi4 fl4;
    flowi4_set(&fl4, 0, in->ifindex, skb->mark, 0, RT_SCOPE_UNIVERSE, src, dst);
    fib_lookup_result res = {};
    SELFTEST_CHECK_EQ(fib_lookup(&init_net, &fl4, &res, 0), 0);
    SELFTEST_CHECK_EQ(res.fi->fib_nhs, 2);
    fib_select_multipath(&res, fib_multipath_hash(res.fi, &fl4, skb));
    net_device *want = FIB_RES_NH(res).nh_dev;
    SELFTEST_CHECK_EQ(skb_dst(skb)->dev->ifindex, want->ifindex);
    used[want == out[1]]++;
    rcu_read_unlock();
    kfree_skb(skb);
  }
  SELFTEST_CHECK(used[0] > 0 && used[1] > 0);

  // The device a datagram of protocol proto from src with the transport
  // header th leaves by; -1 when it is not forwarded.
  auto forwarded_by = [&](__be32 src, __be32 to, u8 proto, const u8 *th, unsigned int len) {
    skbuff *skb = frame(in, src, to, len, 64, 0, 0, proto);
    if (!skb)
      return -1;
    memcpy(skb->data + 20, th, len);
    rcu_read_lock();
    int dev = ip_route_input_noref(skb, to, src, 0, in) ? -1 : skb_dst(skb)->dev == out[1];
    rcu_read_unlock();
    kfree_skb(skb);
    return dev;
  };
  // UDP flows that differ only in their ports, forwarded or sent from
  // here: one next hop under policy 0, both under policy 1.
  for (int policy = 0; policy <= 1; policy++) {
    net_fib(&init_net)->fib_multipath_hash_policy = policy;
    bool fwd[2] = {}, own[2] = {};
    for (u16 port = 20000; port < 20040; port++) {
      const u8 udp[8] = {u8(port >> 8), u8(port), 0, 53, 0, 8, 0, 0};
      int dev = forwarded_by(ip(192, 168, 41, 2), dst, IPPROTO_UDP, udp, sizeof(udp));
      SELFTEST_CHECK(dev >= 0);
      fwd[dev == 1] = true;
      flowi4 fl4 = {};
      fl4.daddr = dst;
      fl4.flowi4_proto = IPPROTO_UDP;
      fl4.uli.ports.sport = htons(port);
      fl4.uli.ports.dport = htons(53);
      ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl4, nullptr);
      SELFTEST_CHECK(!IS_ERR(rt));
      if (!IS_ERR(rt)) {
        own[rt->dst.dev == out[1]] = true;
        ip_rt_put(rt);
      }
    }
    SELFTEST_CHECK_EQ(fwd[0] && fwd[1], policy == 1);
    SELFTEST_CHECK_EQ(own[0] && own[1], policy == 1);
  }
  // Under policy 0 an ICMP error for a host behind the route, about its
  // datagram to a host here, leaves by the next hop of that flow, which
  // for some errors is not the one their own addresses give.
  net_fib(&init_net)->fib_multipath_hash_policy = 0;
  int elsewhere = 0;
  for (u32 host = 2; host < 50; host++) {
    const __be32 far = ip(198, 51, 100, host), near = ip(192, 168, 41, 7), router = ip(192, 168, 41, 100 + host);
    u8 err[8 + 28] = {ICMP_DEST_UNREACH, 1};
    iphdr quoted = {};
    quoted.version = 4;
    quoted.ihl = 5;
    quoted.protocol = IPPROTO_UDP;
    quoted.saddr = far;
    quoted.daddr = near;
    memcpy(err + 8, &quoted, sizeof(quoted));
    const u8 udp[8] = {0, 53, 0x9c, 0x40, 0, 8, 0, 0};
    int flow = forwarded_by(near, far, IPPROTO_UDP, udp, sizeof(udp));
    SELFTEST_CHECK(flow >= 0);
    SELFTEST_CHECK_EQ(forwarded_by(router, far, IPPROTO_ICMP, err, sizeof(err)), flow);
    elsewhere += forwarded_by(router, far, IPPROTO_UDP, udp, sizeof(udp)) != flow;
  }
  SELFTEST_CHECK(elsewhere > 0);

  SELFTEST_CHECK_EQ(main_table_change(&route, false), 0);
  ipv4_devconf_set(&__in_dev_get_rtnl(in)->cnf, IPV4_DEVCONF_FORWARDING, 0);
  test_netdev::remove(in);
  test_netdev::remove(out[0]);
  test_netdev::remove(out[1]);
  return 0;
}

// A destination with a learned path MTU: its forwarded datagrams share one
// route, cached in the next hop's exception and carrying that MTU.
ZAVIK_SELFTEST(ipv4_exception_route, selftest_stage::late) {
  net_device *in = up_dev("ip4e0", 1500);
  net_device *out = up_dev("ip4e1", 1500);
  SELFTEST_CHECK(in != nullptr && out != nullptr);
  SELFTEST_CHECK_EQ(add_addr(in, ip(192, 168, 38, 1), 24, ip(192, 168, 38, 255)), 0);
  SELFTEST_CHECK_EQ(add_addr(out, ip(192, 168, 39, 1), 24, ip(192, 168, 39, 255)), 0);
  ipv4_devconf_set(&__in_dev_get_rtnl(in)->cnf, IPV4_DEVCONF_FORWARDING, 1);
  rt_cache_flush(&init_net);
  const __be32 src = ip(192, 168, 38, 9), dst = ip(192, 168, 39, 9);
  auto route = [&](skbuff **out_skb) {
    skbuff *skb = frame(in, src, dst, 64);
    if (skb) {
      rcu_read_lock();
      if (ip_route_input_noref(skb, dst, src, 0, in)) {
        kfree_skb(skb);
        skb = nullptr;
      }
      rcu_read_unlock();
    }
    *out_skb = skb;
    return skb != nullptr;
  };
  skbuff *first, *second;
  SELFTEST_CHECK(route(&first));
  flowi4 fl4 = {};
  fl4.daddr = dst;
  __ip_rt_update_pmtu(skb_rtable(first), &fl4, 1300);
  kfree_skb(first);
  SELFTEST_CHECK(route(&first));
  SELFTEST_CHECK(route(&second));
  SELFTEST_CHECK_EQ(skb_rtable(first)->rt_pmtu, 1300u);
  SELFTEST_CHECK(skb_rtable(first) == skb_rtable(second));
  SELFTEST_CHECK(second->refdst & SKB_DST_NOREF);
  kfree_skb(first);
  kfree_skb(second);
  ipv4_devconf_set(&__in_dev_get_rtnl(in)->cnf, IPV4_DEVCONF_FORWARDING, 0);
  test_netdev::remove(in);
  test_netdev::remove(out);
  return 0;
}

// Route classes: a forwarded datagram's route takes the class of its next
// hop and, in the other half, the class of the route back to its source;
// the received datagram is counted under both.
ZAVIK_SELFTEST(ipv4_route_class, selftest_stage::late) {
  net_device *in = up_dev("ip4c0", 1500);
  net_device *out = up_dev("ip4c1", 1500);
  SELFTEST_CHECK(in != nullptr && out != nullptr);
  SELFTEST_CHECK_EQ(add_addr(in, ip(192, 168, 36, 1), 24, ip(192, 168, 36, 255)), 0);
  SELFTEST_CHECK_EQ(add_addr(out, ip(192, 168, 37, 1), 24, ip(192, 168, 37, 255)), 0);
  ipv4_devconf_set(&__in_dev_get_rtnl(in)->cnf, IPV4_DEVCONF_FORWARDING, 1);
  const __be32 src = ip(192, 168, 36, 9), dst = ip(192, 168, 37, 9);
  fib_config to = main_route(dst, 32, RTN_UNICAST), from = main_route(src, 32, RTN_UNICAST);
  to.fc_oif = out->ifindex;
  to.fc_scope = from.fc_scope = RT_SCOPE_LINK;
  to.fc_flow = 7;
  from.fc_oif = in->ifindex;
  from.fc_flow = 5;
  SELFTEST_CHECK_EQ(main_table_change(&to, true), 0);
  SELFTEST_CHECK_EQ(main_table_change(&from, true), 0);
  rt_cache_flush(&init_net);

  skbuff *skb = frame(in, src, dst, 64);
  SELFTEST_CHECK(skb != nullptr);
  rcu_read_lock();
  SELFTEST_CHECK_EQ(ip_route_input_noref(skb, dst, src, 0, in), 0);
  SELFTEST_CHECK_EQ(skb_dst(skb)->tclassid, 0x00050007u);
  rcu_read_unlock();
  kfree_skb(skb);

  // Without a class on the route back, the other half stays empty.
  SELFTEST_CHECK_EQ(main_table_change(&from, false), 0);
  skb = frame(in, src, dst, 64);
  SELFTEST_CHECK(skb != nullptr);
  rcu_read_lock();
  SELFTEST_CHECK_EQ(ip_route_input_noref(skb, dst, src, 0, in), 0);
  SELFTEST_CHECK_EQ(skb_dst(skb)->tclassid, 7u);
  rcu_read_unlock();
  kfree_skb(skb);
  SELFTEST_CHECK_EQ(main_table_change(&from, true), 0);

  const ip_rt_acct_record out7 = ip_rt_acct[7], in5 = ip_rt_acct[5];
  SELFTEST_CHECK_EQ(feed(frame(in, src, dst, 64)), 0);
  SELFTEST_CHECK_EQ(ip_rt_acct[7].o_packets, out7.o_packets + 1);
  SELFTEST_CHECK_EQ(ip_rt_acct[7].o_bytes, out7.o_bytes + 84);
  SELFTEST_CHECK_EQ(ip_rt_acct[5].i_packets, in5.i_packets + 1);
  SELFTEST_CHECK_EQ(ip_rt_acct[5].i_bytes, in5.i_bytes + 84);

  SELFTEST_CHECK_EQ(main_table_change(&to, false), 0);
  SELFTEST_CHECK_EQ(main_table_change(&from, false), 0);
  ipv4_devconf_set(&__in_dev_get_rtnl(in)->cnf, IPV4_DEVCONF_FORWARDING, 0);
  test_netdev::remove(in);
  test_netdev::remove(out);
  return 0;
}

// A 4000-byte datagram sent on a 1500-byte link leaves as 1480, 1480 and
// 1020 data bytes at offsets 0, 185 and 370; with DF it is refused.
ZAVIK_SELFTEST(ipv4_output_fragments, selftest_stage::late) {
  net_device *dev = up_dev("ip4o0", 1500);
  SELFTEST_CHECK(dev != nullptr);
  SELFTEST_CHECK_EQ(add_addr(dev, ip(192, 168, 34, 1), 24, ip(192, 168, 34, 255)), 0);
  neighbour *n = captured_neigh(dev, ip(192, 168, 34, 5));
  SELFTEST_CHECK(n != nullptr);
  const u16 frags[] = {0, IP_DF};
  for (u16 frag : frags) {
    skbuff *skb = routed_frame(dev, ip(192, 168, 34, 5), 3980, frag);
    SELFTEST_CHECK(skb != nullptr);
    sent_count = 0;
    rcu_read_lock();
    local_bh_disable();
    int ret = ip_local_out(&init_net, nullptr, skb);
    local_bh_enable();
    rcu_read_unlock();
    if (frag) {
      SELFTEST_CHECK_EQ(ret, -EMSGSIZE);
      SELFTEST_CHECK_EQ(sent_count, 0);
      continue;
    }
    SELFTEST_CHECK_EQ(ret, 0);
    SELFTEST_CHECK_EQ(sent_count, 3);
    const unsigned int data[] = {1480, 1480, 1020};
    const u16 field[] = {IP_MF | 0, IP_MF | 185, 370};
    for (int i = 0; i < 3; i++) {
      SELFTEST_CHECK_EQ(sent_log[i].len, 20 + data[i]);
      SELFTEST_CHECK_EQ(sent_log[i].frag_off, field[i]);
      SELFTEST_CHECK(sent_log[i].csum_ok);
    }
  }

  // A datagram with no room in front for the link header leaves in a copy
  // that has the room.
  {
    skbuff *skb = routed_frame(dev, ip(192, 168, 34, 5), 100);
    SELFTEST_CHECK(skb != nullptr);
    unsigned int len = skb->len;
    memmove(skb->head, skb->data, len);
    skb_push(skb, skb_headroom(skb));
    skb_trim(skb, len);
    skb_reset_network_header(skb);
    SELFTEST_CHECK_EQ(skb_headroom(skb), 0u);
    sent_count = 0;
    rcu_read_lock();
    local_bh_disable();
    SELFTEST_CHECK_EQ(ip_local_out(&init_net, nullptr, skb), 0);
    local_bh_enable();
    rcu_read_unlock();
    SELFTEST_CHECK_EQ(sent_count, 1);
    SELFTEST_CHECK(sent_log[0].skb != skb);
    SELFTEST_CHECK_EQ(sent_log[0].len, 120u);
    SELFTEST_CHECK(sent_log[0].csum_ok);
  }

  // A datagram whose data already sits in fragment-sized buffers leaves in
  // those same buffers, each with a header of its own written in front.
  flowi4 fl4 = {};
  fl4.daddr = ip(192, 168, 34, 5);
  ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl4, nullptr);
  SELFTEST_CHECK(!IS_ERR(rt));
  skbuff *head = frame(dev, fl4.saddr, fl4.daddr, 1480);
  skbuff *second = frame(dev, 0, 0, 1480);
  skbuff *third = frame(dev, 0, 0, 1020);
  SELFTEST_CHECK(head && second && third);
  skb_pull(second, 20);
  skb_pull(third, 20);
  second->next = third;
  skb_shinfo(head)->frag_list = second;
  head->len += second->len + third->len;
  head->data_len += second->len + third->len;
  memset(IPCB(head), 0, sizeof(inet_skb_parm));
  head->refdst = reinterpret_cast<unsigned long>(&rt->dst);
  sent_count = 0;
  rcu_read_lock();
  local_bh_disable();
  int ret = ip_local_out(&init_net, nullptr, head);
  local_bh_enable();
  rcu_read_unlock();
  SELFTEST_CHECK_EQ(ret, 0);
  SELFTEST_CHECK_EQ(sent_count, 3);
  const skbuff *bufs[] = {head, second, third};
  const unsigned int data[] = {1480, 1480, 1020};
  const u16 field[] = {IP_MF | 0, IP_MF | 185, 370};
  for (int i = 0; i < 3; i++) {
    SELFTEST_CHECK(sent_log[i].skb == bufs[i]);
    SELFTEST_CHECK_EQ(sent_log[i].len, 20 + data[i]);
    SELFTEST_CHECK_EQ(sent_log[i].frag_off, field[i]);
    SELFTEST_CHECK(sent_log[i].csum_ok);
  }

  // A reassembled datagram is split again no larger than its biggest
  // fragment, keeping DF when that fragment had it; a fragment split
  // again keeps MF on every piece and starts at its own offset.
  struct {
    u16 frag_max, flags, frag;
    int count;
    u16 first, last;
    unsigned int last_len;
  } refrag[] = {
      {1000, IPSKB_FRAG_PMTU, 0, 4, IP_DF | IP_MF, IP_DF | 366, 20 + 52},
      {0, 0, IP_MF | 100, 3, IP_MF | 100, IP_MF | 470, 20 + 1020},
  };
  for (auto &c : refrag) {
    skbuff *skb = routed_frame(dev, ip(192, 168, 34, 5), c.frag_max ? 2980 : 3980, c.frag);
    SELFTEST_CHECK(skb != nullptr);
    IPCB(skb)->frag_max_size = c.frag_max;
    IPCB(skb)->flags = c.flags;
    sent_count = 0;
    rcu_read_lock();
    local_bh_disable();
    SELFTEST_CHECK_EQ(ip_do_fragment(&init_net, nullptr, skb, ip_finish_output2), 0);
    local_bh_enable();
    rcu_read_unlock();
    SELFTEST_CHECK_EQ(sent_count, c.count);
    SELFTEST_CHECK_EQ(sent_log[0].frag_off, c.first);
    SELFTEST_CHECK_EQ(sent_log[c.count - 1].frag_off, c.last);
    SELFTEST_CHECK_EQ(sent_log[c.count - 1].len, c.last_len);
    for (int i = 0; i < c.count; i++) {
      SELFTEST_CHECK(sent_log[i].len <= (c.frag_max ? c.frag_max : 1500u));
      SELFTEST_CHECK(sent_log[i].csum_ok);
    }
  }

  // A socket that keeps to the interface MTU has its datagram split at the
  // device's 1500 bytes even where the route learned a smaller path MTU;
  // without the socket the route's 1200 rule.
  {
    socket *so = nullptr;
    SELFTEST_CHECK_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &so), 0);
    inet_sk(so->sk)->pmtudisc = IP_PMTUDISC_INTERFACE;
    const struct {
      struct sock *sk;
      int count;
    } owners[] = {{so->sk, 3}, {nullptr, 4}};
    for (const auto &o : owners) {
      skbuff *skb = routed_frame(dev, ip(192, 168, 34, 5), 3980);
      SELFTEST_CHECK(skb != nullptr);
      auto *prt = reinterpret_cast<ipv4_route *>(skb_dst(skb));
      prt->rt_pmtu = 1200;
      prt->dst.expires = jiffies + 100 * HZ;
      sent_count = 0;
      rcu_read_lock();
      local_bh_disable();
      SELFTEST_CHECK_EQ(ip_do_fragment(&init_net, o.sk, skb, ip_finish_output2), 0);
      local_bh_enable();
      rcu_read_unlock();
      prt->rt_pmtu = 0;
      SELFTEST_CHECK_EQ(sent_count, o.count);
      SELFTEST_CHECK_EQ(sent_log[0].len, o.sk ? 1500u : 1196u);
    }
    sock_release(so);
  }

  // A size that leaves no 8-byte block after the header is refused rather
  // than split into empty fragments.
  {
    skbuff *skb = routed_frame(dev, ip(192, 168, 34, 5), 100);
    SELFTEST_CHECK(skb != nullptr);
    IPCB(skb)->frag_max_size = 24;
    sent_count = 0;
    rcu_read_lock();
    local_bh_disable();
    SELFTEST_CHECK_EQ(ip_do_fragment(&init_net, nullptr, skb, ip_finish_output2), -EMSGSIZE);
    local_bh_enable();
    rcu_read_unlock();
    SELFTEST_CHECK_EQ(sent_count, 0);
  }
  neigh_release(n);
  test_netdev::remove(dev);
  return 0;
}

// A connection socket's segment: routed once and the route kept, DF with
// the socket's own identifier counter when it asks for PMTU discovery, the
// generator's identifier without; no route frees the segment. A
// connection-setup reply takes the route it carries and the socket's
// header fields.
ZAVIK_SELFTEST(ipv4_queue_xmit, selftest_stage::late) {
  net_device *dev = up_dev("ip4q0", 1500);
  SELFTEST_CHECK(dev != nullptr);
  SELFTEST_CHECK_EQ(add_addr(dev, ip(192, 168, 35, 1), 24, ip(192, 168, 35, 255)), 0);
  neighbour *n = captured_neigh(dev, ip(192, 168, 35, 9));
  SELFTEST_CHECK(n != nullptr);
  auto *inet = static_cast<inet_sock *>(kzalloc(sizeof(inet_sock), GFP_KERNEL));
  SELFTEST_CHECK(inet != nullptr);
  sock *sk = &inet->sk;
  sk->net = &init_net;
  sk->protocol = 253;
  sk->daddr = ip(192, 168, 35, 9);
  inet->inet_saddr = ip(192, 168, 35, 1);
  inet->uc_ttl = 33;
  inet->tos = 0x10;
  inet->pmtudisc = IP_PMTUDISC_DO;
  inet->inet_id = 100;

  auto segment = [] {
    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    if (skb) {
      skb_reserve(skb, 128);
      memset(skb_put(skb, 50), 0x5A, 50);
    }
    return skb;
  };
  const struct {
    u8 pmtudisc;
    u16 frag_off;
    u16 next_id;
  } cases[] = {{IP_PMTUDISC_DO, IP_DF, 101}, {IP_PMTUDISC_WANT, IP_DF, 102}, {IP_PMTUDISC_DONT, 0, 102}};
  // The flow is the socket's, as TCP's: routing fills it once, and the
  // segments that follow on the cached route take their addresses from it.
  flowi4 *fl4 = &inet->cork.fl4;
  for (const auto &c : cases) {
    inet->pmtudisc = c.pmtudisc;
    skbuff *skb = segment();
    SELFTEST_CHECK(skb != nullptr);
    sent_count = 0;
    local_bh_disable();
    int ret = ip_queue_xmit(sk, skb, fl4);
    local_bh_enable();
    SELFTEST_CHECK_EQ(ret, 0);
    SELFTEST_CHECK_EQ(sent_count, 1);
    SELFTEST_CHECK_EQ(sent_log[0].saddr, ip(192, 168, 35, 1));
    SELFTEST_CHECK_EQ(sent_log[0].daddr, ip(192, 168, 35, 9));
    SELFTEST_CHECK_EQ(sent_log[0].len, 70u);
    SELFTEST_CHECK_EQ(sent_log[0].ttl, 33);
    SELFTEST_CHECK_EQ(sent_log[0].frag_off, c.frag_off);
    SELFTEST_CHECK(sent_log[0].csum_ok);
    SELFTEST_CHECK_EQ(inet->inet_id, c.next_id);
    SELFTEST_CHECK(sk->dst_cache != nullptr);  // kept for the next segment
  }

  // No route to the peer: the segment is freed with EHOSTUNREACH.
  sk_dst_reset(sk);
  sk->daddr = ip(203, 0, 113, 9);
  skbuff *skb = segment();
  sent_count = 0;
  SELFTEST_CHECK_EQ(ip_queue_xmit(sk, skb, fl4), -EHOSTUNREACH);
  SELFTEST_CHECK_EQ(sent_count, 0);

  // The reply carries its route; the header follows the socket.
  flowi4 f = {};
  f.daddr = ip(192, 168, 35, 9);
  ipv4_route *rt = ip_route_output_key_hash(&init_net, &f, nullptr);
  SELFTEST_CHECK(!IS_ERR(rt));
  skb = segment();
  skb_dst_set(skb, &rt->dst);
  inet->pmtudisc = IP_PMTUDISC_DO;
  sent_count = 0;
  local_bh_disable();
  SELFTEST_CHECK_EQ(ip_build_and_send_pkt(skb, sk, ip(192, 168, 35, 1), ip(192, 168, 35, 9), nullptr), 0);
  local_bh_enable();
  SELFTEST_CHECK_EQ(sent_count, 1);
  SELFTEST_CHECK_EQ(sent_log[0].ttl, 33);
  SELFTEST_CHECK_EQ(sent_log[0].frag_off, IP_DF);
  SELFTEST_CHECK(sent_log[0].csum_ok);

  sk_dst_reset(sk);
  kfree(inet);
  neigh_release(n);
  test_netdev::remove(dev);
  return 0;
}

}  // namespace zavik
