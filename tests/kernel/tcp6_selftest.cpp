// Self-tests of TCP over IPv6 on the processor: the cost of answering a SYN
// to a closed port over ::1, with the RST it draws read back off the
// loopback device, and of taking in and reading one in-order data segment
// on an established ::1 connection.
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/inet6_sock.h>
#include <net/ip6_fib.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/addrconf.h>
#include <net/tcp.h>
#include <net/tcp_family.h>
#include <zavik/byteorder.h>
#include <zavik/delay.h>
#include <zavik/in6.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

#include "tcp_bench_socket.h"

namespace zavik {

namespace {

constexpr in6_addr LOOPBACK6 = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};  // ::1

// A segment from [::1]:sport to [::1]:dport carrying len bytes of payload
// (byte i is seq + i), as IPv6 input hands it to TCP: routed to the local
// address, the transport header at data, the receiving interface noted.
skbuff *loopback6_segment(net_device *lo, u16 sport, u16 dport, u32 seq, u32 ack, u8 flags, unsigned int len) {
  const in6_addr &one = LOOPBACK6;
  unsigned int tcp_len = sizeof(tcphdr) + len;
  skbuff *skb = alloc_skb(64 + sizeof(ipv6hdr) + tcp_len, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 64);
  auto *h = reinterpret_cast<ipv6hdr *>(skb_put(skb, sizeof(ipv6hdr) + tcp_len));
  ip6_flow_hdr(h, 0, 0);
  h->payload_len = htons(static_cast<u16>(tcp_len));
  h->nexthdr = IPPROTO_TCP;
  h->hop_limit = 64;
  h->saddr = h->daddr = one;
  skb_reset_network_header(skb);
  skb_pull(skb, sizeof(ipv6hdr));
  skb_reset_transport_header(skb);
  auto *th = reinterpret_cast<tcphdr *>(skb->data);
  bench_tcp_fill(th, sport, dport, seq, ack, flags, len);
  put_be16(csum_ipv6_magic(&one, &one, tcp_len, IPPROTO_TCP, csum_partial(th, static_cast<int>(tcp_len), 0)),
           &th->check);
  skb->dev = lo;
  skb->protocol = htons(ETH_P_IPV6);
  skb->pkt_type = PACKET_HOST;
  skb->skb_iif = lo->ifindex;
  inet6_skb_parm *cb = IP6CB(skb);
  memset(cb, 0, sizeof(*cb));
  cb->iif = lo->ifindex;
  cb->nhoff = offsetof(ipv6hdr, nexthdr);
  flowi6 fl6 = {};
  fl6.daddr = fl6.saddr = one;
  fl6.flowi6_iif = lo->ifindex;
  dst_entry *dst = ip6_route_input_lookup(&init_net, lo, &fl6, RT6_LOOKUP_F_HAS_SADDR);
  if (!dst || dst->error || !(dst_rt6_info(dst)->rt6i_flags & RTF_LOCAL)) {
    dst_release(dst);
    kfree_skb(skb);
    return nullptr;
  }
  skb_dst_set(skb, dst);
  return skb;
}

constexpr u16 CLOSED_SPORT = 40000, CLOSED_DPORT = 9;
constexpr u32 CLOSED_SEQ = 12345;

// A SYN from [::1]:40000 to [::1]:9.
skbuff *closed_port_syn6(net_device *lo) {
  return loopback6_segment(lo, CLOSED_SPORT, CLOSED_DPORT, CLOSED_SEQ, 0, TCPHDR_SYN, 0);
}

// The replies to the closed-port SYNs as the loopback device receives them
// back: the count, and the last one's IPv6 and TCP headers (a reply is
// nothing more).
int rst_count;
u8 rst_seen[sizeof(ipv6hdr) + sizeof(tcphdr)];
u16 rst_sum;  // the TCP checksum over the reply, 0 when it checks

int rst_tap(skbuff *skb, net_device *, packet_type *, net_device *) {
  const auto *h = reinterpret_cast<const ipv6hdr *>(skb->data);
  const auto *th = reinterpret_cast<const tcphdr *>(h + 1);
  if (skb_headlen(skb) >= sizeof(rst_seen) && h->nexthdr == IPPROTO_TCP && th->dest == htons(CLOSED_SPORT)) {
    memcpy(rst_seen, skb->data, sizeof(rst_seen));
    auto *seen = reinterpret_cast<ipv6hdr *>(rst_seen);
    auto *seen_th = reinterpret_cast<tcphdr *>(seen + 1);
    // A looped-back reply keeps the partial sum a sending device would
    // finish: finish it here.
    if (skb->ip_summed == CHECKSUM_PARTIAL)
      put_be16(csum_fold(csum_partial(seen_th, sizeof(tcphdr), 0)), &seen_th->check);
    rst_sum = skb->len == sizeof(rst_seen) ? csum_ipv6_magic(&seen->saddr, &seen->daddr, sizeof(tcphdr), IPPROTO_TCP,
                                                             csum_partial(seen_th, sizeof(tcphdr), 0))
                                           : 0xffff;
    rst_count++;
  }
  kfree_skb(skb);
  return 0;
}

}  // namespace

// Instructions of tcp_v6_rcv for a SYN to a port without listener: header
// and checksum checks, both lookups and the RST sent from the control
// socket. Each RST comes back over the loopback device and must be the
// answer: RST|ACK from port 9 with seq 0, ack = the SYN's seq + 1, class
// 0, a checksum that checks.
ZAVIK_SELFTEST(tcp6_bench, selftest_stage::late) {
  net_device *lo = loopback_up();
  SELFTEST_CHECK(lo != nullptr);
  const in6_addr &one = LOOPBACK6;
  SELFTEST_CHECK(ipv6_chk_addr(&init_net, &one, lo, 0));
  packet_type tap = {.type = htons(ETH_P_IPV6), .dev = lo, .func = rst_tap};
  dev_add_pack(&tap);
  rst_count = 0;
  u32 best;
  int err = bench_rcv_fewest(lo, closed_port_syn6, tcp_v6_rcv, &best);
  // The replies are received by the softirq: wait until all 16 are in.
  for (int i = 0; i < 1000 && rst_count < 16; i++)
    msleep(1);
  dev_remove_pack(&tap);
  dev_put(lo);
  if (err)
    return err;
  SELFTEST_CHECK_EQ(rst_count, 16);
  const auto *h = reinterpret_cast<const ipv6hdr *>(rst_seen);
  const auto *th = reinterpret_cast<const tcphdr *>(h + 1);
  SELFTEST_CHECK(ipv6_addr_equal(&h->saddr, &one) && ipv6_addr_equal(&h->daddr, &one));
  // Class 0; the reply names no label, so IPv6 output derives one from the
  // flow as "auto_flowlabels" 1 has it.
  SELFTEST_CHECK_EQ(h->version_tc >> 4, 6);
  SELFTEST_CHECK_EQ(be32_to_cpu(ip6_flowinfo(h)) >> 20, 0u);
  SELFTEST_CHECK_EQ(ntohs(h->payload_len), sizeof(tcphdr));
  SELFTEST_CHECK_EQ(ntohs(th->source), CLOSED_DPORT);
  SELFTEST_CHECK_EQ(th->flags, TCPHDR_RST | TCPHDR_ACK);
  SELFTEST_CHECK_EQ(be32_to_cpu(th->seq), 0u);
  SELFTEST_CHECK_EQ(be32_to_cpu(th->ack_seq), CLOSED_SEQ + 1);
  SELFTEST_CHECK_EQ(rst_sum, 0);
  pr_info("tcp6 bench: SYN to a closed IPv6 port answered by RST %u instructions per segment (report)\n", best);
  return 0;
}

namespace {

inet_connection_sock_af_ops bench6_af_ops;

// A connection [::1]:40010 <-> [::1]:40011 in ESTABLISHED, hashed.
sock *bench6_connection() {
  sock *sk = sk_alloc(&init_net, AF_INET6, GFP_KERNEL, &tcpv6_prot, 1);
  if (!sk)
    return nullptr;
  sock_init_data(nullptr, sk);
  // The IPv6 record ends the protocol's object, where a socket call puts it.
  inet_sk(sk)->pinet6 =
      reinterpret_cast<ipv6_pinfo *>(reinterpret_cast<u8 *>(sk) + tcpv6_prot.obj_size - sizeof(ipv6_pinfo));
  tcpv6_prot.init(sk);
  const in6_addr &one = LOOPBACK6;
  memcpy(sk->v6_daddr, &one, sizeof(one));
  memcpy(sk->v6_rcv_saddr, &one, sizeof(one));
  inet6_sk(sk)->saddr = one;
  return bench_establish(sk, &bench6_af_ops, ipv6_specific) ? sk : nullptr;
}

// The next in-order data segment of the bench connection.
skbuff *bench6_segment(net_device *lo, u32 seq) {
  return loopback6_segment(lo, BENCH_RPORT, BENCH_LPORT, seq, BENCH_SND_ISN, TCPHDR_ACK | TCPHDR_PSH, BENCH_PAYLOAD);
}

}  // namespace

// Instructions of one in-order 1448-byte segment on an established ::1
// connection: tcp_v6_rcv with the checksum, lookup, fast path and ACK, then
// tcp_recvmsg copying the data out, read back whole.
ZAVIK_SELFTEST(tcp6_rcv_bench, selftest_stage::late) {
  net_device *lo = loopback_up();
  SELFTEST_CHECK(lo != nullptr);
  sock *sk = bench6_connection();
  SELFTEST_CHECK(sk != nullptr);
  u32 best;
  int err = bench_receive(sk, lo, bench6_segment, tcp_v6_rcv, &best);
  bench_socket_release(sk, lo);
  if (err)
    return err;  // the failed check is on the console
  pr_info("tcp6 bench: bulk receive over IPv6 %u instructions per %u-byte segment (report)\n", best, BENCH_PAYLOAD);
  return 0;
}

}  // namespace zavik
