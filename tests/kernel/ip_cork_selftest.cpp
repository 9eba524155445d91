// Self-tests of corked IPv4 datagrams on the processor: the cut of appended
// data into fragment-sized buffers at a 1500- and a 576-byte MTU however the
// data is split over calls, the size bound with its local error report,
// path-MTU mode "do", probes, page appends on a device without
// scatter-gather, and a one-shot datagram leaving as the fragments it was
// built in.
#include <net/arp.h>
#include <net/checksum.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/sock.h>
#include <zavik/bottom_half.h>
#include <zavik/err.h>
#include <zavik/inetdevice.h>
#include <zavik/netdevice.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

#include "test_inetdev.h"

namespace zavik {

namespace {

constexpr __be32 ip(u32 a, u32 b, u32 c, u32 d) { return cpu_to_be32(a << 24 | b << 16 | c << 8 | d); }

proto cork_test_prot = [] {
  proto p{};
  p.obj_size = sizeof(inet_sock);
  return p;
}();

u8 payload[65536];

// Copies from payload at offset, folding the bytes' sum into the buffer's.
int payload_getfrag(void *, char *to, int offset, int len, int odd, skbuff *skb) {
  memcpy(to, payload + offset, static_cast<size_t>(len));
  if (skb->ip_summed != CHECKSUM_PARTIAL)
    skb->csum = csum_block_add(skb->csum, csum_partial(to, len, 0), odd);
  return 0;
}

// A UDP-like IPv4 socket with no file, and the route to dst from it.
struct cork_socket {
  sock *sk = nullptr;
  flowi4 fl4 = {};

  explicit cork_socket(u8 pmtudisc = IP_PMTUDISC_WANT) {
    sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &cork_test_prot, 1);
    if (!sk)
      return;
    sock_init_data(nullptr, sk);
    sk->protocol = IPPROTO_UDP;
    sk->sndbuf = 1 << 20;
    inet_sock *inet = inet_sk(sk);
    inet->uc_ttl = -1;
    inet->pmtudisc = pmtudisc;
    inet->cork.base.tos = -1;
  }
  ~cork_socket() {
    if (!sk)
      return;
    ip_flush_pending_frames(sk);
    skb_queue_purge(&sk->error_queue);
    sock_set_flag(sk, SOCK_DEAD);
    sock_put(sk);
  }
  ipv4_route *route(__be32 dst) {
    fl4 = {};
    fl4.daddr = dst;
    fl4.flowi4_proto = IPPROTO_UDP;
    return ip_route_output_key_hash(&init_net, &fl4, nullptr);
  }
  // Appends len bytes (the first transhdr of them a header).
  int append(__be32 dst, int len, int transhdr, unsigned int flags = 0, ip_getfrag_t getfrag = payload_getfrag) {
    ipv4_route *rt = route(dst);
    if (IS_ERR(rt))
      return PTR_ERR<int>(rt);
    ipcm_cookie ipc;
    ipcm_init_sk(&ipc, inet_sk(sk));
    int err = ip_append_data(sk, &fl4, getfrag, nullptr, len, transhdr, &ipc, &rt, flags);
    ip_rt_put(rt);  // NULL once the cork took it
    return err;
  }
  // The lengths of the queued buffers; their count.
  int lengths(unsigned int *out, int max) const {
    int n = 0;
    for (skbuff *skb = sk->write_queue.next; skb != reinterpret_cast<const skbuff *>(&sk->write_queue);
         skb = skb->next)
      if (n < max)
        out[n++] = skb->len;
    return n;
  }
};

net_device *cork_dev(const char *name, unsigned int mtu, __be32 addr) {
  net_device *dev = test_inetdev::up_dev(name, mtu);
  if (dev && test_inetdev::add_addr(dev, addr, 24, addr | ip(0, 0, 0, 255)))
    return nullptr;
  return dev;
}

int faulting_getfrag(void *, char *, int, int, int, skbuff *) { return -EFAULT; }

}  // namespace

// The data of one datagram is cut into buffers of the largest 8-byte
// multiple that fits the MTU with the header; how the data is split over
// calls does not move the cuts.
ZAVIK_SELFTEST(ip_cork_cuts, selftest_stage::late) {
  net_device *d1500 = cork_dev("ipck0", 1500, ip(192, 168, 36, 1));
  net_device *d576 = cork_dev("ipck1", 576, ip(192, 168, 37, 1));
  SELFTEST_CHECK(d1500 && d576);
  struct {
    __be32 dst;
    int split[3];  // call lengths, 0-ended
    int count;
    unsigned int lens[6];
  } cases[] = {
      {ip(192, 168, 36, 5), {3000, 0, 0}, 3, {1500, 1500, 60}},
      {ip(192, 168, 36, 5), {1000, 2000, 0}, 3, {1500, 1500, 60}},
      {ip(192, 168, 36, 5), {1480, 1, 1519}, 3, {1500, 1500, 60}},
      {ip(192, 168, 37, 5), {3000, 0, 0}, 6, {572, 572, 572, 572, 572, 260}},
      {ip(192, 168, 37, 5), {1000, 2000, 0}, 6, {572, 572, 572, 572, 572, 260}},
      {ip(192, 168, 36, 5), {1472, 0, 0}, 1, {1492}},
  };
  for (auto &c : cases) {
    cork_socket s;
    SELFTEST_CHECK(s.sk != nullptr);
    int offset = 0;
    for (int i = 0; i < 3 && c.split[i]; i++) {
      SELFTEST_CHECK_EQ(s.append(c.dst, c.split[i], i == 0 ? 8 : 0), 0);
      offset += c.split[i];
    }
    unsigned int lens[8];
    int n = s.lengths(lens, 8);
    SELFTEST_CHECK_EQ(n, c.count);
    for (int i = 0; i < n && i < c.count; i++)
      SELFTEST_CHECK_EQ(lens[i], c.lens[i]);
    SELFTEST_CHECK_EQ(inet_sk(s.sk)->cork.base.length, offset);
    // Finished: one datagram holding the rest as its fragment list.
    skbuff *skb = ip_finish_skb(s.sk, &s.fl4);
    SELFTEST_CHECK(skb != nullptr);
    SELFTEST_CHECK_EQ(skb->len, 20u + static_cast<unsigned int>(offset));
    int frags = 0;
    for (skbuff *f = skb_shinfo(skb)->frag_list; f; f = f->next)
      frags++;
    SELFTEST_CHECK_EQ(frags, c.count - 1);
    const iphdr *iph = ip_hdr(skb);
    SELFTEST_CHECK_EQ(iph->protocol, IPPROTO_UDP);
    SELFTEST_CHECK_EQ(iph->ttl, 64);
    SELFTEST_CHECK(iph->daddr == c.dst);
    // Path-MTU mode "want" sets DF only on a datagram that fits.
    SELFTEST_CHECK_EQ((ntohs(iph->frag_off) & IP_DF) != 0, c.count == 1);
    kfree_skb(skb);
  }
  test_netdev::remove(d576);
  test_netdev::remove(d1500);
  return 0;
}

// At most 65535 bytes with the header; with mode "do" at most the MTU,
// refused when appended. A refusal queues a local error with the MTU when
// the socket asked for errors.
ZAVIK_SELFTEST(ip_cork_bounds, selftest_stage::late) {
  net_device *dev = cork_dev("ipck2", 1500, ip(192, 168, 38, 1));
  SELFTEST_CHECK(dev != nullptr);
  const __be32 dst = ip(192, 168, 38, 5);
  {
    cork_socket s;
    inet_sk(s.sk)->recverr = 1;
    SELFTEST_CHECK_EQ(s.append(dst, 65507 + 8 + 1, 8), -EMSGSIZE);
    SELFTEST_CHECK(skb_queue_empty(&s.sk->write_queue));
    skbuff *err = skb_peek(&s.sk->error_queue);
    SELFTEST_CHECK(err != nullptr);
    if (err) {
      sock_exterr_skb *serr = SKB_EXT_ERR(err);
      SELFTEST_CHECK_EQ(serr->ee.ee_errno, static_cast<u32>(EMSGSIZE));
      SELFTEST_CHECK_EQ(serr->ee.ee_origin, SO_EE_ORIGIN_LOCAL);
      SELFTEST_CHECK_EQ(serr->ee.ee_info, 1500u);
      SELFTEST_CHECK(ip_hdr(err)->daddr == dst);
    }
    ip_flush_pending_frames(s.sk);
    SELFTEST_CHECK_EQ(s.append(dst, 65507 + 8, 8), 0);
    unsigned int lens[64];
    SELFTEST_CHECK_EQ(s.lengths(lens, 64), 45);  // 44 x 1480 + 395 bytes
    // Corked data counts against the same bound.
    SELFTEST_CHECK_EQ(s.append(dst, 1, 0), -EMSGSIZE);
  }
  {
    cork_socket s(IP_PMTUDISC_DO);
    SELFTEST_CHECK_EQ(s.append(dst, 1481, 8), -EMSGSIZE);
    SELFTEST_CHECK(skb_queue_empty(&s.sk->error_queue));  // no IP_RECVERR
    ip_flush_pending_frames(s.sk);  // as senders do after a failed append
    SELFTEST_CHECK_EQ(s.append(dst, 1480, 8), 0);
    skbuff *skb = ip_finish_skb(s.sk, &s.fl4);
    SELFTEST_CHECK(skb && (ntohs(ip_hdr(skb)->frag_off) & IP_DF));
    kfree_skb(skb);
  }
  {
    // A probe does nothing, and a page append on a device without
    // scatter-gather is refused.
    cork_socket s;
    SELFTEST_CHECK_EQ(s.append(dst, 100, 8, MSG_PROBE), 0);
    SELFTEST_CHECK(skb_queue_empty(&s.sk->write_queue));
    SELFTEST_CHECK_EQ(ip_append_page(s.sk, &s.fl4, nullptr, 0, 100, 0), -EINVAL);
    SELFTEST_CHECK_EQ(s.append(dst, 100, 8), 0);
    SELFTEST_CHECK(!(dev->features & NETIF_F_SG));
    SELFTEST_CHECK_EQ(ip_append_page(s.sk, &s.fl4, nullptr, 0, 100, 0), -EOPNOTSUPP);
  }
  test_netdev::remove(dev);
  return 0;
}

// A copy onto the last buffer that faults, into its tailroom (the first
// append had MSG_MORE) or into a page fragment (one byte more than the
// tailroom), fails with EFAULT and leaves the buffer and the corked length
// as they were; the next append goes on from there.
ZAVIK_SELFTEST(ip_cork_copy_fault, selftest_stage::late) {
  net_device *dev = cork_dev("ipck3", 1500, ip(192, 168, 39, 1));
  SELFTEST_CHECK(dev != nullptr);
  const __be32 dst = ip(192, 168, 39, 5);
  for (int paged = 0; paged < 2; paged++) {
    cork_socket s;
    SELFTEST_CHECK_EQ(s.append(dst, 100, 8, paged ? 0 : MSG_MORE), 0);
    skbuff *skb = skb_peek(&s.sk->write_queue);
    SELFTEST_CHECK(skb != nullptr);
    const int n = paged ? static_cast<int>(skb_tailroom(skb)) + 1 : 50;
    SELFTEST_CHECK(n <= 600);
    SELFTEST_CHECK_EQ(s.append(dst, n, 0, 0, faulting_getfrag), -EFAULT);
    SELFTEST_CHECK_EQ(inet_sk(s.sk)->cork.base.length, 100);
    SELFTEST_CHECK_EQ(skb->len, 120u);
    SELFTEST_CHECK_EQ(s.append(dst, n, 0), 0);
    SELFTEST_CHECK_EQ(skb_queue_len(&s.sk->write_queue), 1u);
    SELFTEST_CHECK_EQ(skb->len, 120u + n);
    SELFTEST_CHECK_EQ(skb->data_len, paged ? static_cast<unsigned int>(n) : 0u);
  }
  test_netdev::remove(dev);
  return 0;
}

}  // namespace zavik
