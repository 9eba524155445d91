// Self-tests of UDP on the processor, with kernel sockets on a test device:
// received datagrams whose length field or checksum is wrong, the receive
// buffer limit and its drop count, the checksum of a sent datagram, early
// demultiplexing, and the instructions of a 64-byte datagram through each
// path.
#include <net/arp.h>
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/ip.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/udp.h>
#include <zavik/bottom_half.h>
#include <zavik/byteorder.h>
#include <zavik/err.h>
#include <zavik/inet.h>
#include <zavik/ip.h>
#include <zavik/namei.h>
#include <zavik/net.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/socket.h>
#include <zavik/string.h>
#include <zavik/uio.h>

#include "test_inetdev.h"
#include "test_netdev.h"
#include "user_program.h"

namespace zavik {

namespace {

constexpr __be32 ip(u32 a, u32 b, u32 c, u32 d) { return cpu_to_be32(a << 24 | b << 16 | c << 8 | d); }

const __be32 ME = ip(192, 168, 44, 1), PEER = ip(192, 168, 44, 9);
constexpr u16 MY_PORT = 5000, PEER_PORT = 6000;

socket *udp_socket(u16 port) {
  socket *sock = nullptr;
  if (sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock))
    return nullptr;
  sockaddr_in a = {AF_INET, htons(port), ME, {}};
  if (kernel_bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof(a))) {
    sock_release(sock);
    return nullptr;
  }
  return sock;
}

// A UDP datagram from PEER as it arrives on dev; len_delta changes the
// length field, csum chooses a right, an absent (zero) or a wrong checksum.
enum csum_kind { good, zero, bad };
skbuff *datagram(net_device *dev, unsigned int payload, int len_delta = 0, csum_kind csum = good) {
  skbuff *skb = alloc_skb(20 + 8 + payload + 64, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 64);
  u8 *p = skb_put(skb, 20 + 8 + payload);
  for (unsigned int i = 0; i < payload; i++)
    p[28 + i] = static_cast<u8>(i * 5 + 1);
  auto *iph = reinterpret_cast<iphdr *>(p);
  memset(iph, 0, sizeof(*iph));
  iph->version = 4;
  iph->ihl = 5;
  iph->tot_len = htons(static_cast<u16>(28 + payload));
  iph->ttl = 64;
  iph->protocol = IPPROTO_UDP;
  iph->saddr = PEER;
  iph->daddr = ME;
  ip_send_check(iph);
  auto *uh = reinterpret_cast<udphdr *>(p + 20);
  u16 ulen = static_cast<u16>(8 + payload);
  uh->source = htons(PEER_PORT);
  uh->dest = htons(MY_PORT);
  uh->len = htons(static_cast<u16>(ulen + len_delta));
  uh->check = 0;
  if (csum != zero) {
    u16 sum = csum_tcpudp_magic(PEER, ME, ulen, IPPROTO_UDP, csum_partial(uh, ulen, 0));
    uh->check = sum ? sum : 0xFFFF;
    if (csum == bad)
      uh->check ^= 0x0100;
  }
  skb_reset_network_header(skb);
  skb->dev = dev;
  skb->skb_iif = dev->ifindex;
  skb->protocol = htons(ETH_P_IP);
  skb->pkt_type = PACKET_HOST;
  return skb;
}

void feed(skbuff *skb) {
  rcu_read_lock();
  local_bh_disable();
  ip_rcv(skb, skb->dev, &ip_packet_type, skb->dev);
  local_bh_enable();
  rcu_read_unlock();
}

u8 rbuf[2048];

// A non-blocking read into rbuf: the length or the error.
int read_one(socket *sock, unsigned int *flags = nullptr) {
  msghdr msg = {};
  kvec v = {rbuf, sizeof(rbuf)};
  int n = kernel_recvmsg(sock, &msg, &v, 1, sizeof(rbuf), MSG_DONTWAIT);
  if (flags)
    *flags = msg.msg_flags;
  return n;
}

// What left through the captured neighbour.
int sent_count;
u32 sent_insns;
u8 sent_bytes[128];
unsigned int sent_len;

// The first packet's bytes are kept (a fragmented datagram's UDP header).
int capture_output(neighbour *, skbuff *skb) {
  sent_insns = perf_read();
  if (++sent_count == 1) {
    sent_len = skb->len;
    if (skb_copy_bits(skb, 0, sent_bytes, static_cast<int>(skb->len < 128 ? skb->len : 128)))
      sent_len = 0;
  }
  consume_skb(skb);
  return 0;
}

}  // namespace

ZAVIK_SELFTEST(udp_receive, selftest_stage::late) {
  net_device *dev = test_inetdev::up_dev("udp0", 1500);
  SELFTEST_CHECK(dev != nullptr);
  SELFTEST_CHECK_EQ(test_inetdev::add_addr(dev, ME, 24, ip(192, 168, 44, 255)), 0);
  socket *sock = udp_socket(MY_PORT);
  SELFTEST_CHECK(sock != nullptr);
  struct sock *sk = sock->sk;

  // Length fields beyond the IP payload or below the header drop the
  // datagram; a shorter one trims it. Bad sums are dropped on arrival
  // (short datagrams) or when read (long ones), each counted once.
  struct {
    unsigned int payload;
    int len_delta;
    csum_kind csum;
    int read;
    int drops;
  } cases[] = {
      {32, 0, good, 32, 0},      {32, 0, zero, 32, 0},       {32, 1, good, -EAGAIN, 0},
      {32, -34, good, -EAGAIN, 0}, {32, 0, bad, -EAGAIN, 0}, {400, 0, bad, -EAGAIN, 1},
      {400, 0, good, 400, 0},
      // Without a sum to fail: a length field of 7 is dropped, one of 8 is
      // an empty datagram.
      {32, -33, zero, -EAGAIN, 0}, {32, -32, zero, 0, 0},
  };
  for (auto &c : cases) {
    int drops = atomic_read(&sk->drops);
    feed(datagram(dev, c.payload, c.len_delta, c.csum));
    SELFTEST_CHECK_EQ(read_one(sock), c.read);
    SELFTEST_CHECK_EQ(atomic_read(&sk->drops) - drops, c.drops);
  }
  // A length field 10 short: the datagram is trimmed to it.
  {
    skbuff *skb = datagram(dev, 40);
    auto *uh = reinterpret_cast<udphdr *>(skb->data + 20);
    uh->len = htons(8 + 30);
    uh->check = 0;
    feed(skb);
    SELFTEST_CHECK_EQ(read_one(sock), 30);
  }
  // A 10-byte read of a 100-byte datagram.
  {
    feed(datagram(dev, 100));
    msghdr msg = {};
    kvec v = {rbuf, 10};
    SELFTEST_CHECK_EQ(kernel_recvmsg(sock, &msg, &v, 1, 10, MSG_DONTWAIT), 10);
    SELFTEST_CHECK(msg.msg_flags & MSG_TRUNC);
    SELFTEST_CHECK_EQ(rbuf[9], static_cast<u8>(9 * 5 + 1));
  }

  // One datagram always gets into an empty queue; past the buffer the next
  // ones are dropped and counted, and reading gives the memory back.
  int rcvbuf = sk->rcvbuf;
  sk->rcvbuf = 1000;
  int drops = atomic_read(&sk->drops);
  for (int i = 0; i < 3; i++)
    feed(datagram(dev, 1200));
  SELFTEST_CHECK_EQ(atomic_read(&sk->drops) - drops, 2);
  SELFTEST_CHECK_EQ(read_one(sock), 1200);
  SELFTEST_CHECK_EQ(read_one(sock), -EAGAIN);
  SELFTEST_CHECK_EQ(sk_rmem_alloc_get(sk) - udp_sk(sk)->forward_deficit, 0);
  sk->rcvbuf = rcvbuf;

  // The instructions from ip_rcv to recvmsg's return.
  u32 best = ~0u;
  for (int round = 0; round < 16; round++) {
    skbuff *skb = datagram(dev, 64);
    SELFTEST_CHECK(skb != nullptr);
    msghdr msg = {};
    kvec v = {rbuf, sizeof(rbuf)};
    perf_start();
    feed(skb);
    int n = kernel_recvmsg(sock, &msg, &v, 1, sizeof(rbuf), MSG_DONTWAIT);
    u32 insns = perf_read();
    SELFTEST_CHECK_EQ(n, 64);
    if (insns < best)
      best = insns;
  }
  pr_info("udp bench: 64-byte datagram from ip_rcv to recvfrom's return %u instructions per datagram (report)\n",
          best);
  sock_release(sock);
  test_netdev::remove(dev);
  return 0;
}

ZAVIK_SELFTEST(udp_send, selftest_stage::late) {
  net_device *dev = test_inetdev::up_dev("udp1", 1500);
  SELFTEST_CHECK(dev != nullptr);
  SELFTEST_CHECK_EQ(test_inetdev::add_addr(dev, ME, 24, ip(192, 168, 44, 255)), 0);
  neighbour *n = neigh_create(&arp_tbl, &PEER, dev);
  SELFTEST_CHECK(!IS_ERR_OR_NULL(n));
  n->nud_state = NUD_NOARP;
  n->output = capture_output;
  socket *sock = udp_socket(MY_PORT);
  SELFTEST_CHECK(sock != nullptr);

  static u8 payload[64];
  for (int i = 0; i < 64; i++)
    payload[i] = static_cast<u8>(i + 3);
  sockaddr_in to = {AF_INET, htons(PEER_PORT), PEER, {}};
  auto send = [&] {
    msghdr msg = {};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
    kvec v = {payload, sizeof(payload)};
    return kernel_sendmsg(sock, &msg, &v, 1, sizeof(payload));
  };

  // The header and a checksum a receiver accepts.
  sent_count = 0;
  SELFTEST_CHECK_EQ(send(), 64);
  SELFTEST_CHECK_EQ(sent_count, 1);
  SELFTEST_CHECK_EQ(sent_len, 20u + 8 + 64);
  const auto *uh = reinterpret_cast<const udphdr *>(sent_bytes + 20);
  SELFTEST_CHECK_EQ(ntohs(uh->source), MY_PORT);
  SELFTEST_CHECK_EQ(ntohs(uh->dest), PEER_PORT);
  SELFTEST_CHECK_EQ(ntohs(uh->len), 72);
  SELFTEST_CHECK(uh->check != 0);
  SELFTEST_CHECK_EQ(csum_tcpudp_magic(ME, PEER, 72, IPPROTO_UDP, csum_partial(uh, 72, 0)), 0);
  SELFTEST_CHECK(!memcmp(sent_bytes + 28, payload, 64));

  // A sum that comes to 0 is sent as 0xFFFF (0 would say "no checksum"),
  // whole or fragmented: the last two payload bytes are chosen for it.
  const unsigned int sizes[] = {64, 3000};
  for (unsigned int n : sizes) {
    static u8 zero_sum[8 + 3000];
    const u16 ulen = static_cast<u16>(8 + n);
    auto *zh = reinterpret_cast<udphdr *>(zero_sum);
    *zh = {htons(MY_PORT), htons(PEER_PORT), htons(ulen), 0};
    for (unsigned int i = 0; i < n; i++)
      zero_sum[8 + i] = static_cast<u8>(i * 11 + 5);
    zero_sum[8 + n - 2] = zero_sum[8 + n - 1] = 0;
    u16 fill = csum_tcpudp_magic(ME, PEER, ulen, IPPROTO_UDP, csum_partial(zero_sum, ulen, 0));
    memcpy(zero_sum + 8 + n - 2, &fill, 2);
    SELFTEST_CHECK_EQ(csum_tcpudp_magic(ME, PEER, ulen, IPPROTO_UDP, csum_partial(zero_sum, ulen, 0)), 0);
    msghdr msg = {};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
    kvec v = {zero_sum + 8, n};
    sent_count = 0;
    SELFTEST_CHECK_EQ(kernel_sendmsg(sock, &msg, &v, 1, n), static_cast<int>(n));
    SELFTEST_CHECK_EQ(sent_count, n > 1472 ? 3 : 1);
    SELFTEST_CHECK_EQ(ntohs(uh->len), ulen);
    SELFTEST_CHECK_EQ(uh->check, 0xFFFF);
  }

  // The instructions from sendmsg to the device's queue.
  u32 best = ~0u;
  for (int round = 0; round < 16; round++) {
    sent_count = 0;
    perf_start();
    SELFTEST_CHECK_EQ(send(), 64);
    SELFTEST_CHECK_EQ(sent_count, 1);
    if (sent_insns < best)
      best = sent_insns;
  }
  pr_info("udp bench: 64-byte datagram from sendto to dev_queue_xmit %u instructions per datagram (report)\n", best);

  sock_release(sock);
  neigh_release(n);
  test_netdev::remove(dev);
  return 0;
}

// Early demultiplexing gives a datagram to this host the connected socket
// it belongs to, with the socket's route, and nothing for any other: a
// different source address or port, a packet type other than host, a port
// whose first socket is not connected.
ZAVIK_SELFTEST(udp_early_demux, selftest_stage::late) {
  net_device *dev = test_inetdev::up_dev("udp2", 1500);
  SELFTEST_CHECK(dev != nullptr);
  SELFTEST_CHECK_EQ(test_inetdev::add_addr(dev, ME, 24, ip(192, 168, 44, 255)), 0);
  socket *conn = udp_socket(MY_PORT), *open = udp_socket(MY_PORT + 1);
  SELFTEST_CHECK(conn != nullptr && open != nullptr);
  sockaddr_in peer = {AF_INET, htons(PEER_PORT), PEER, {}};
  SELFTEST_CHECK_EQ(kernel_connect(conn, reinterpret_cast<sockaddr *>(&peer), sizeof(peer), 0), 0);
  struct sock *sk = conn->sk;
  // The first datagram is routed and read: the socket keeps its route.
  feed(datagram(dev, 8));
  SELFTEST_CHECK_EQ(read_one(conn), 8);
  SELFTEST_CHECK(sk->rx_dst != nullptr);

  struct {
    __be32 saddr;
    u16 sport, dport;
    u8 pkt_type;
    bool found;
  } cases[] = {
      {PEER, PEER_PORT, MY_PORT, PACKET_HOST, true},
      {ip(192, 168, 44, 8), PEER_PORT, MY_PORT, PACKET_HOST, false},
      {PEER, PEER_PORT + 1, MY_PORT, PACKET_HOST, false},
      {PEER, PEER_PORT, MY_PORT, PACKET_OTHERHOST, false},
      {PEER, PEER_PORT, MY_PORT + 1, PACKET_HOST, false},
  };
  for (auto &c : cases) {
    skbuff *skb = datagram(dev, 8);
    SELFTEST_CHECK(skb != nullptr);
    auto *iph = ip_hdr(skb);
    auto *uh = reinterpret_cast<udphdr *>(skb->data + 20);
    iph->saddr = c.saddr;
    uh->source = htons(c.sport);
    uh->dest = htons(c.dport);
    skb->pkt_type = c.pkt_type;
    skb->transport_header = static_cast<u16>(skb->network_header + 20);
    int refs = atomic_read(&sk->refcnt);
    rcu_read_lock();
    SELFTEST_CHECK_EQ(udp_v4_early_demux(skb), 0);
    rcu_read_unlock();
    SELFTEST_CHECK_EQ(skb->sk == sk, c.found);
    SELFTEST_CHECK(c.found || !skb->sk);
    SELFTEST_CHECK_EQ(skb->refdst, c.found ? reinterpret_cast<unsigned long>(sk->rx_dst) | SKB_DST_NOREF : 0ul);
    SELFTEST_CHECK_EQ(atomic_read(&sk->refcnt) - refs, c.found ? 1 : 0);
    kfree_skb(skb);
    SELFTEST_CHECK_EQ(atomic_read(&sk->refcnt), refs);
  }
  sock_release(open);
  sock_release(conn);
  test_netdev::remove(dev);
  return 0;
}

}  // namespace zavik
