// Self-tests of ICMP on the processor, on a test Ethernet device whose
// neighbours' output is captured: echo and timestamp replies, the packets an
// error is never sent about, the 576-byte cap with the quoted header, and
// the per-destination limit that spares fragmentation-needed.
#include <net/arp.h>
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <zavik/bottom_half.h>
#include <zavik/byteorder.h>
#include <zavik/err.h>
#include <zavik/inetdevice.h>
#include <zavik/netdevice.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

#include "test_inetdev.h"
#include "test_netdev.h"

namespace zavik {

namespace {

constexpr __be32 ip(u32 a, u32 b, u32 c, u32 d) { return cpu_to_be32(a << 24 | b << 16 | c << 8 | d); }

// The last message that left, its length and how many left.
u8 out_buf[1600];
unsigned int out_len;
int out_count;

int capture(neighbour *, skbuff *skb) {
  out_count++;
  out_len = skb->len;
  if (skb->len <= sizeof(out_buf))
    (void)skb_copy_bits(skb, 0, out_buf, static_cast<int>(skb->len));
  consume_skb(skb);
  return 0;
}

neighbour *captured_neigh(net_device *dev, __be32 addr) {
  neighbour *n = neigh_create(&arp_tbl, &addr, dev);
  if (IS_ERR_OR_NULL(n))
    return nullptr;
  n->nud_state = NUD_NOARP;
  n->output = capture;
  return n;
}

// A datagram as it arrives on dev with the given protocol and payload
// (the payload's first bytes from head, the rest 0x5A).
skbuff *frame(net_device *dev, __be32 saddr, __be32 daddr, u8 proto, const void *head, unsigned int head_len,
              unsigned int payload, u16 frag = 0) {
  skbuff *skb = alloc_skb(20 + payload + 64, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 64);
  u8 *p = skb_put(skb, 20 + payload);
  memset(p + 20, 0x5A, payload);
  memcpy(p + 20, head, head_len);
  auto *iph = reinterpret_cast<iphdr *>(p);
  memset(iph, 0, sizeof(*iph));
  iph->version = 4;
  iph->ihl = 5;
  iph->tot_len = htons(static_cast<u16>(20 + payload));
  iph->frag_off = htons(frag);
  iph->ttl = 64;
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

// An ICMP message with a valid checksum as it arrives on dev.
skbuff *icmp_frame(net_device *dev, __be32 saddr, __be32 daddr, u8 type, unsigned int body) {
  icmphdr h = {type, 0, 0, {}};
  h.un.echo.id = htons(0x1234);
  h.un.echo.sequence = htons(9);
  skbuff *skb = frame(dev, saddr, daddr, IPPROTO_ICMP, &h, sizeof(h), sizeof(h) + body);
  if (skb) {
    auto *ih = reinterpret_cast<icmphdr *>(skb->data + 20);
    ih->checksum = csum_fold(csum_partial(ih, static_cast<int>(sizeof(h) + body), 0));
  }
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

// Sends an error about skb as the packet path would, once its input route
// is set; out_count tells whether it left.
void error_about(skbuff *skb, int type, int code, __be32 info = 0) {
  rcu_read_lock();
  local_bh_disable();
  const iphdr *iph = ip_hdr(skb);
  if (!ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev))
    icmp_send(skb, type, code, info);
  local_bh_enable();
  rcu_read_unlock();
  kfree_skb(skb);
}


const iphdr *out_iph() { return reinterpret_cast<const iphdr *>(out_buf); }
const icmphdr *out_icmp() { return reinterpret_cast<const icmphdr *>(out_buf + 20); }
bool out_sums_hold() {
  return ip_fast_csum(out_buf, 5) == 0 && csum_fold(csum_partial(out_buf + 20, static_cast<int>(out_len) - 20, 0)) == 0;
}

}  // namespace

ZAVIK_SELFTEST(icmp_replies, selftest_stage::late) {
  net_device *dev = test_inetdev::up_dev("icmpt0", 1500);
  SELFTEST_CHECK(dev != nullptr);
  const __be32 me = ip(192, 168, 40, 1), peer = ip(192, 168, 40, 7), bcast = ip(192, 168, 40, 255);
  SELFTEST_CHECK_EQ(test_inetdev::add_addr(dev, me, 24, bcast), 0);
  neighbour *n = captured_neigh(dev, peer);
  SELFTEST_CHECK(n != nullptr);

  // An echo request comes back as a reply quoting identifier, sequence and body.
  out_count = 0;
  feed(icmp_frame(dev, peer, me, ICMP_ECHO, 56));
  SELFTEST_CHECK_EQ(out_count, 1);
  SELFTEST_CHECK_EQ(out_len, 20u + 8 + 56);
  SELFTEST_CHECK(out_iph()->saddr == me && out_iph()->daddr == peer && out_iph()->protocol == IPPROTO_ICMP);
  SELFTEST_CHECK(out_icmp()->type == ICMP_ECHOREPLY && ntohs(out_icmp()->un.echo.id) == 0x1234 &&
                 ntohs(out_icmp()->un.echo.sequence) == 9 && out_buf[20 + 8 + 55] == 0x5A);
  SELFTEST_CHECK(out_sums_hold());

  // A timestamp request gets a 20-byte reply with its originate time; one
  // with fewer than 4 body bytes gets nothing.
  out_count = 0;
  skbuff *ts = icmp_frame(dev, peer, me, ICMP_TIMESTAMP, 12);
  SELFTEST_CHECK(ts != nullptr);
  put_be32(0x01020304, ts->data + 28);
  auto *tsh = reinterpret_cast<icmphdr *>(ts->data + 20);
  tsh->checksum = 0;
  tsh->checksum = csum_fold(csum_partial(tsh, 20, 0));
  feed(ts);
  SELFTEST_CHECK_EQ(out_count, 1);
  SELFTEST_CHECK(out_len == 40 && out_icmp()->type == ICMP_TIMESTAMPREPLY && get_be32(out_buf + 28) == 0x01020304);
  SELFTEST_CHECK(get_be32(out_buf + 32) == get_be32(out_buf + 36) && get_be32(out_buf + 32) < 86400000u);
  SELFTEST_CHECK(out_sums_hold());
  out_count = 0;
  feed(icmp_frame(dev, peer, me, ICMP_TIMESTAMP, 3));
  SELFTEST_CHECK_EQ(out_count, 0);

  // A broadcast echo is answered only when the setting allows it.
  int saved = init_net.ipv4.sysctl_icmp_echo_ignore_broadcasts;
  for (int ignore = 1; ignore >= 0; ignore--) {
    init_net.ipv4.sysctl_icmp_echo_ignore_broadcasts = ignore;
    out_count = 0;
    skbuff *b = icmp_frame(dev, peer, bcast, ICMP_ECHO, 8);
    SELFTEST_CHECK(b != nullptr);
    b->pkt_type = PACKET_BROADCAST;
    feed(b);
    SELFTEST_CHECK_EQ(out_count, 1 - ignore);
    if (!ignore)
      SELFTEST_CHECK(out_iph()->saddr == me && out_icmp()->type == ICMP_ECHOREPLY);
  }
  init_net.ipv4.sysctl_icmp_echo_ignore_broadcasts = saved;

  neigh_release(n);
  test_netdev::remove(dev);
  return 0;
}

ZAVIK_SELFTEST(icmp_errors, selftest_stage::late) {
  net_device *dev = test_inetdev::up_dev("icmpt1", 1500);
  SELFTEST_CHECK(dev != nullptr);
  const __be32 me = ip(192, 168, 41, 1), peer = ip(192, 168, 41, 7), other = ip(192, 168, 41, 8);
  SELFTEST_CHECK_EQ(test_inetdev::add_addr(dev, me, 24, ip(192, 168, 41, 255)), 0);
  neighbour *n = captured_neigh(dev, peer);
  neighbour *n2 = captured_neigh(dev, other);
  SELFTEST_CHECK(n != nullptr && n2 != nullptr);

  // The packets an error may be about, and those it never is.
  enum kind { udp, fragment, link_broadcast, icmp_echo, icmp_error, icmp_unknown, to_broadcast };
  struct {
    kind k;
    int sent;
  } cases[] = {{udp, 1},       {fragment, 0},     {link_broadcast, 0}, {icmp_echo, 1},
               {icmp_error, 0}, {icmp_unknown, 0}, {to_broadcast, 0}};
  for (auto &c : cases) {
    u8 head[8] = {0x30, 0x39, 0x00, 0x35, 0, 0, 0, 0};
    u8 proto = IPPROTO_UDP;
    if (c.k == icmp_echo || c.k == icmp_error || c.k == icmp_unknown) {
      proto = IPPROTO_ICMP;
      head[0] = c.k == icmp_echo ? ICMP_ECHO : c.k == icmp_error ? ICMP_DEST_UNREACH : 42;
      head[1] = 0;
    }
    skbuff *skb = frame(dev, peer, c.k == to_broadcast ? ip(192, 168, 41, 255) : me, proto, head, sizeof(head),
                        1400, c.k == fragment ? 100 : 0);
    SELFTEST_CHECK(skb != nullptr);
    if (c.k == link_broadcast)
      skb->pkt_type = PACKET_BROADCAST;
    out_count = 0;
    error_about(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
    SELFTEST_CHECK_EQ(out_count, c.sent);
    if (c.sent) {
      // Cut to 576 bytes, quoting the offending header first.
      SELFTEST_CHECK_EQ(out_len, 576u);
      SELFTEST_CHECK(out_iph()->daddr == peer && out_iph()->saddr == me && (out_iph()->tos & 0xE0) == 0xC0);
      SELFTEST_CHECK(out_icmp()->type == ICMP_DEST_UNREACH && out_icmp()->code == ICMP_PORT_UNREACH);
      const iphdr *quoted = reinterpret_cast<const iphdr *>(out_buf + 28);
      SELFTEST_CHECK(quoted->saddr == peer && quoted->daddr == me && quoted->protocol == proto);
      SELFTEST_CHECK(out_sums_hold());
    }
  }

  // Port unreachables to one destination: a burst of six. Fragmentation
  // needed is never limited.
  int sent = 0;
  for (int i = 0; i < 10; i++) {
    out_count = 0;
    u8 head[8] = {};
    error_about(frame(dev, other, me, IPPROTO_UDP, head, 8, 100), ICMP_DEST_UNREACH, ICMP_PORT_UNREACH);
    sent += out_count;
  }
  SELFTEST_CHECK_EQ(sent, 6);
  sent = 0;
  for (int i = 0; i < 10; i++) {
    out_count = 0;
    u8 head[8] = {};
    error_about(frame(dev, other, me, IPPROTO_UDP, head, 8, 100), ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED,
                cpu_to_be32(1400));
    sent += out_count;
  }
  SELFTEST_CHECK_EQ(sent, 10);
  SELFTEST_CHECK_EQ(ntohs(out_icmp()->un.frag.mtu), 1400);

  neigh_release(n);
  neigh_release(n2);
  test_netdev::remove(dev);
  return 0;
}

}  // namespace zavik
