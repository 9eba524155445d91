// Self-tests of TCP on the processor: the tcp_* settings with their units
// and bounds, and the cost of answering a SYN to a closed port.
#include <net/checksum.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/route.h>
#include <net/tcp.h>
#include <zavik/bottom_half.h>
#include <zavik/byteorder.h>
#include <zavik/checksum.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/ip.h>
#include <zavik/delay.h>
#include <zavik/inet.h>
#include <zavik/inetdevice.h>
#include <zavik/netdevice.h>
#include <net/sch_generic.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>
#include <zavik/uio.h>

#include <zavik/fs.h>
#include <zavik/namei.h>

#include "pseudo_read.h"
#include "tcp_bench_socket.h"
#include "user_program.h"

namespace zavik {

// tcp_keepalive_time is read and written in seconds and kept in jiffies;
// tcp_syn_retries takes 1 to 127 only.
ZAVIK_SELFTEST(tcp_settings, selftest_stage::late) {
  char buf[32] = {};
  SELFTEST_CHECK_EQ(read_pseudo("proc", "sys/net/ipv4/tcp_keepalive_time", buf, sizeof(buf) - 1), 5);
  SELFTEST_CHECK(!strcmp(buf, "7200\n"));
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/net/ipv4/tcp_keepalive_time", "60\n", 3), 3);
  SELFTEST_CHECK_EQ(init_net.ipv4.sysctl_tcp_keepalive_time, 6000);
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/net/ipv4/tcp_keepalive_time", "7200\n", 5), 5);
  const char *refused[] = {"0\n", "128\n"};
  for (const char *text : refused) {
    SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/net/ipv4/tcp_syn_retries", text, strlen(text)), -EINVAL);
    SELFTEST_CHECK_EQ(init_net.ipv4.sysctl_tcp_syn_retries, 6);
  }
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/net/ipv4/tcp_syn_retries", "127\n", 4), 4);
  SELFTEST_CHECK_EQ(init_net.ipv4.sysctl_tcp_syn_retries, 127);
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/net/ipv4/tcp_syn_retries", "6\n", 2), 2);
  return 0;
}

namespace {

// A segment from 127.0.0.1:sport to 127.0.0.1:dport carrying len bytes of
// payload (byte i is seq + i), routed as IPv4 input does.
skbuff *loopback_segment(net_device *lo, u16 sport, u16 dport, u32 seq, u32 ack, u8 flags, unsigned int len) {
  unsigned int tcp_len = sizeof(tcphdr) + len;
  skbuff *skb = alloc_skb(64 + sizeof(iphdr) + tcp_len, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 64);
  auto *iph = reinterpret_cast<iphdr *>(skb_put(skb, sizeof(iphdr) + tcp_len));
  memset(iph, 0, sizeof(iphdr));
  iph->version = 4;
  iph->ihl = 5;
  iph->ttl = 64;
  iph->protocol = IPPROTO_TCP;
  iph->tot_len = htons(static_cast<u16>(sizeof(iphdr) + tcp_len));
  iph->saddr = iph->daddr = cpu_to_be32(0x7f000001);
  skb_reset_network_header(skb);
  skb_pull(skb, sizeof(iphdr));
  skb_reset_transport_header(skb);
  auto *th = reinterpret_cast<tcphdr *>(skb->data);
  bench_tcp_fill(th, sport, dport, seq, ack, flags, len);
  u32 pseudo = csum_tcpudp_nofold(0x7f000001, 0x7f000001, tcp_len, IPPROTO_TCP, 0);
  put_be16(csum_fold(csum_partial(th, static_cast<int>(tcp_len), pseudo)), &th->check);
  skb->dev = lo;
  skb->protocol = htons(0x0800);
  skb->pkt_type = PACKET_HOST;
  // Loopback delivery keeps the sender's route: a local one.
  flowi4 fl4 = {};
  fl4.daddr = iph->daddr;
  fl4.saddr = iph->saddr;
  fl4.flowi4_proto = IPPROTO_TCP;
  ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl4, nullptr);
  if (IS_ERR(rt)) {
    kfree_skb(skb);
    return nullptr;
  }
  skb->refdst = reinterpret_cast<unsigned long>(&rt->dst);
  return skb;
}

// A SYN from 127.0.0.1:40000 to 127.0.0.1:9.
skbuff *closed_port_syn(net_device *lo) { return loopback_segment(lo, 40000, 9, 12345, 0, TCPHDR_SYN, 0); }

}  // namespace

// Instructions of tcp_v4_rcv for a SYN to a port without listener: header
// and checksum checks, both lookups and the RST sent from the control socket.
ZAVIK_SELFTEST(tcp_bench, selftest_stage::late) {
  net_device *lo = loopback_up();
  SELFTEST_CHECK(lo != nullptr);
  rtnl_link_stats64 before, after;
  dev_get_stats(lo, &before);
  u32 best;
  if (int err = bench_rcv_fewest(lo, closed_port_syn, tcp_v4_rcv, &best))
    return err;
  dev_get_stats(lo, &after);
  SELFTEST_CHECK_EQ(after.tx_packets - before.tx_packets, 16u);
  dev_put(lo);
  pr_info("tcp bench: SYN to a closed port answered by RST %u instructions per segment\n", best);
  return 0;
}

namespace {

inet_connection_sock_af_ops bench_af_ops;

// A connection 127.0.0.1:40010 <-> 127.0.0.1:40011 in ESTABLISHED, hashed.
sock *bench_connection() {
  sock *sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &tcp_prot, 1);
  if (!sk)
    return nullptr;
  sock_init_data(nullptr, sk);
  tcp_prot.init(sk);
  sk->rcv_saddr = sk->daddr = inet_sk(sk)->inet_saddr = cpu_to_be32(0x7f000001);
  return bench_establish(sk, &bench_af_ops, ipv4_specific) ? sk : nullptr;
}

// The next in-order data segment of the bench connection.
skbuff *bench_segment(net_device *lo, u32 seq) {
  return loopback_segment(lo, BENCH_RPORT, BENCH_LPORT, seq, BENCH_SND_ISN, TCPHDR_ACK | TCPHDR_PSH, BENCH_PAYLOAD);
}

}  // namespace

// Instructions of one in-order 1448-byte segment on an established
// connection: tcp_v4_rcv with the checksum, lookup, fast path and ACK, then
// tcp_recvmsg copying the data out.
ZAVIK_SELFTEST(tcp_rcv_bench, selftest_stage::late) {
  net_device *lo = loopback_up();
  SELFTEST_CHECK(lo != nullptr);
  sock *sk = bench_connection();
  SELFTEST_CHECK(sk != nullptr);
  u32 best;
  int err = bench_receive(sk, lo, bench_segment, tcp_v4_rcv, &best);
  bench_socket_release(sk, lo);
  if (err)
    return err;  // the failed check is on the console
  pr_info("tcp bench: in-order %u-byte segment from tcp_v4_rcv through tcp_recvmsg %u instructions per segment\n",
          BENCH_PAYLOAD, best);
  return 0;
}

// Early demultiplexing lends a segment of the connection the socket's
// received route while that route is valid and none once the route cache is
// flushed; the established step then replaces the stale route with the
// segment's own.
ZAVIK_SELFTEST(tcp_early_demux_route, selftest_stage::late) {
  net_device *lo = loopback_up();
  SELFTEST_CHECK(lo != nullptr);
  sock *sk = bench_connection();
  SELFTEST_CHECK(sk != nullptr);
  u32 seq = BENCH_RCV_ISN;
  auto deliver = [&]() {
    skbuff *skb = bench_segment(lo, seq);
    if (!skb)
      return false;
    skb->skb_iif = lo->ifindex;
    local_bh_disable();
    tcp_v4_rcv(skb);
    local_bh_enable();
    seq += BENCH_PAYLOAD;
    return true;
  };
  int err = [&]() -> int {
    SELFTEST_CHECK(deliver());
    SELFTEST_CHECK(sk->rx_dst != nullptr);
    const bool steps[] = {false, true};  // the route still valid, then flushed
    for (bool flushed : steps) {
      if (flushed)
        rt_cache_flush(&init_net);
      skbuff *skb = bench_segment(lo, seq);
      SELFTEST_CHECK(skb != nullptr);
      // As ip_rcv has it: at the network header, without a route.
      dst_release(skb_dst(skb));
      skb->refdst = 0;
      skb_push(skb, sizeof(iphdr));
      skb->skb_iif = lo->ifindex;
      rcu_read_lock();
      tcp_v4_early_demux(skb);
      rcu_read_unlock();
      const bool found = skb->sk == sk;
      const unsigned long lent = skb->refdst;
      kfree_skb(skb);
      SELFTEST_CHECK(found);
      SELFTEST_CHECK_EQ(lent, flushed ? 0ul : reinterpret_cast<unsigned long>(sk->rx_dst) | SKB_DST_NOREF);
    }
    SELFTEST_CHECK(deliver());
    SELFTEST_CHECK(sk->rx_dst != nullptr);
    SELFTEST_CHECK_EQ(reinterpret_cast<ipv4_route *>(sk->rx_dst)->rt_genid, rt_genid_ipv4(&init_net));
    return 0;
  }();
  bench_socket_release(sk, lo);
  return err;
}

// A peer on the host side of the cable (tcp_boot.py): eth0 takes
// 10.77.0.1/8 and stays up while the peer probes a closed port. The peer
// runs in real time and the test ends the run once it is done, so the
// window is generous (300 s) for a loaded host.
ZAVIK_SELFTEST(tcp_closed_port_peer, selftest_stage::late) {
  net_device *dev = dev_get_by_name(&init_net, "eth0");
  SELFTEST_CHECK(dev != nullptr);
  rtnl_lock();
  int err = dev_open(dev);
  rtnl_unlock();
  SELFTEST_CHECK_EQ(err, 0);
  for (int i = 0; i < 5000 && !netif_carrier_ok(dev); i++)
    msleep(1);
  SELFTEST_CHECK(netif_carrier_ok(dev));
  netdev_queue *txq = netdev_get_tx_queue(dev, 0);
  for (int i = 0; i < 2000 && rcu_access_pointer(txq->qdisc) == &noop_qdisc; i++)
    msleep(1);
  struct {
    char name[IFNAMSIZ];
    sockaddr_in sin;
  } req = {};
  (void)strscpy(req.name, "eth0", IFNAMSIZ);
  req.sin.sin_family = AF_INET;
  req.sin.sin_addr = cpu_to_be32(0x0a4d0001);
  SELFTEST_CHECK_EQ(devinet_ioctl(&init_net, SIOCSIFADDR, reinterpret_cast<void __user *>(&req)), 0);
  pr_info("tcp selftest: peer ready\n");
  msleep(300000);
  dev_put(dev);
  return 0;
}

}  // namespace zavik
