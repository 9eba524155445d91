// The cost of the sender's loss handling on the processor: a SACK-carrying
// ACK over a queue of 100 sent packets, and a bulk send over loopback that
// loses every 100th data segment, against the same send without loss.
#include <net/checksum.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/tcp.h>
#include <zavik/bottom_half.h>
#include <zavik/byteorder.h>
#include <zavik/checksum.h>
#include <zavik/delay.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/ip.h>
#include <zavik/jiffies.h>
#include <zavik/math64.h>
#include <zavik/net.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/socket.h>
#include <zavik/string.h>
#include <zavik/uio.h>

#include <zavik/fs.h>
#include <zavik/namei.h>

#include "tcp_bench_socket.h"
#include "user_program.h"

namespace zavik {

namespace {

constexpr u32 LOOP = 0x7f000001;

int drop_xmit(sock *, skbuff *skb, flowi4 *) {
  kfree_skb(skb);
  return 0;
}
inet_connection_sock_af_ops sack_af_ops;

constexpr u16 SACK_LPORT = 40030, SACK_RPORT = 40031;
constexpr u32 SACK_ISS = 9000, SACK_MSS = 1448, SACK_PACKETS = 100;

// An established sender 127.0.0.1:40030 -> :40031 whose segments TCP drops
// after building them, with 100 sent one-segment packets queued.
sock *sack_sender() {
  sock *sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &tcp_prot, 1);
  if (!sk)
    return nullptr;
  sock_init_data(nullptr, sk);
  tcp_prot.init(sk);
  sack_af_ops = ipv4_specific;
  sack_af_ops.queue_xmit = drop_xmit;
  sack_af_ops.ipv4_queue_xmit = false;  // the hook above, not the inline IPv4 output
  inet_csk(sk)->af_ops = &sack_af_ops;
  sk->rcv_saddr = sk->daddr = inet_sk(sk)->inet_saddr = cpu_to_be32(LOOP);
  sk->num = SACK_LPORT;
  inet_sk(sk)->inet_sport = htons(SACK_LPORT);
  sk->dport = htons(SACK_RPORT);
  tcp_sock *tp = tcp_sk(sk);
  sk->state = TCP_ESTABLISHED;
  tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = tp->snd_wl1 = 5000;
  tp->rcv_wnd = tp->window_clamp = tp->rcv_ssthresh = 65535;
  tp->snd_una = tp->snd_nxt = tp->write_seq = tp->snd_up = tp->pushed_seq = SACK_ISS;
  tp->snd_wnd = tp->max_window = 65535 << 3;
  tp->rx_opt.snd_wscale = 3;
  tp->rx_opt.sack_ok = TCP_SACK_SEEN;
  tp->mss_cache = tp->advmss = SACK_MSS;
  inet_csk(sk)->ack.rcv_mss = SACK_MSS;
  tp->tcp_header_len = sizeof(tcphdr);
  tp->snd_cwnd = SACK_PACKETS;
  sk->gso_max_segs = 64;
  sk_forced_mem_schedule(sk, 1 << 20);
  tcp_mstamp_refresh(tp);
  for (u32 i = 0; i < SACK_PACKETS; i++) {
    skbuff *skb = sk_stream_alloc_skb(sk, SACK_MSS, GFP_KERNEL, true);
    if (!skb)
      return nullptr;
    memset(skb_put(skb, SACK_MSS), 0x42, SACK_MSS);
    tcp_seg_cb *cb = TCP_SKB_CB(skb);
    cb->seq = tp->snd_nxt;
    cb->end_seq = cb->seq + SACK_MSS;
    cb->tcp_flags = TCPHDR_ACK;
    tcp_skb_pcount_set(skb, 1);
    skb->tstamp = static_cast<s64>(tp->tcp_mstamp);
    __skb_queue_tail(&sk->write_queue, skb);
    sk->wmem_queued += static_cast<int>(skb->truesize);
    sk_mem_charge(sk, static_cast<int>(skb->truesize));
    tp->snd_nxt = tp->write_seq = cb->end_seq;
    tp->packets_out++;
  }
  if (!inet_ehash_nolisten(sk, nullptr))
    return nullptr;
  return sk;
}

// The peer's ACK of `ack`, SACKing [start, end) unless the two are equal.
skbuff *peer_ack(net_device *lo, u32 ack, u32 start, u32 end) {
  const unsigned int opt_len = start != end ? 12 : 0, tcp_len = sizeof(tcphdr) + opt_len;
  skbuff *skb = alloc_skb(64 + sizeof(iphdr) + tcp_len, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 64);
  auto *iph = reinterpret_cast<iphdr *>(skb_put(skb, sizeof(iphdr) + tcp_len));
  memset(iph, 0, sizeof(iphdr) + tcp_len);
  iph->version = 4;
  iph->ihl = 5;
  iph->ttl = 64;
  iph->protocol = IPPROTO_TCP;
  iph->tot_len = htons(static_cast<u16>(sizeof(iphdr) + tcp_len));
  iph->saddr = iph->daddr = cpu_to_be32(LOOP);
  skb_reset_network_header(skb);
  skb_pull(skb, sizeof(iphdr));
  skb_reset_transport_header(skb);
  auto *th = reinterpret_cast<tcphdr *>(skb->data);
  th->source = htons(SACK_RPORT);
  th->dest = htons(SACK_LPORT);
  th->seq = cpu_to_be32(5000);
  th->ack_seq = cpu_to_be32(ack);
  th->doff_res = static_cast<u8>((tcp_len / 4) << 4);
  th->flags = TCPHDR_ACK;
  th->window = htons(65535);
  if (opt_len) {
    u8 *o = reinterpret_cast<u8 *>(th + 1);
    o[0] = o[1] = TCPOPT_NOP;
    o[2] = TCPOPT_SACK;
    o[3] = 10;
    const __be32 blockv[2] = {cpu_to_be32(start), cpu_to_be32(end)};
    memcpy(o + 4, blockv, sizeof(blockv));
  }
  u32 pseudo = csum_tcpudp_nofold(LOOP, LOOP, tcp_len, IPPROTO_TCP, 0);
  put_be16(csum_fold(csum_partial(th, static_cast<int>(tcp_len), pseudo)), &th->check);
  skb->dev = lo;
  skb->protocol = htons(0x0800);
  skb->pkt_type = PACKET_HOST;
  flowi4 fl4 = {};
  fl4.daddr = fl4.saddr = iph->daddr;
  fl4.flowi4_proto = IPPROTO_TCP;
  ipv4_route *rt = ip_route_output_key_hash(&init_net, &fl4, nullptr);
  if (IS_ERR(rt)) {
    kfree_skb(skb);
    return nullptr;
  }
  skb->refdst = reinterpret_cast<unsigned long>(&rt->dst);
  return skb;
}

}  // namespace

// Instructions of tcp_v4_rcv for an ACK whose SACK block grows by one packet
// over a queue of 100 sent packets: the scoreboard walk from its cache and
// frontier, then the recovery step (which soon retransmits the hole).
ZAVIK_SELFTEST(tcp_sack_bench, selftest_stage::late) {
  net_device *lo = loopback_up();
  SELFTEST_CHECK(lo != nullptr);
  sock *sk = sack_sender();
  SELFTEST_CHECK(sk != nullptr);
  tcp_sock *tp = tcp_sk(sk);
  constexpr int rounds = 16;
  u64 total = 0;
  for (int round = 0; round < rounds; round++) {
    u32 start = SACK_ISS + SACK_MSS * 10, end = start + SACK_MSS * static_cast<u32>(round + 1);
    skbuff *skb = peer_ack(lo, SACK_ISS, start, end);  // the first packet lost
    SELFTEST_CHECK(skb != nullptr);
    local_bh_disable();
    perf_start();
    tcp_v4_rcv(skb);
    u32 insns = perf_read();
    local_bh_enable();
    total += insns;
    SELFTEST_CHECK_EQ(tp->sacked_out, static_cast<u32>(round + 1));
  }
  SELFTEST_CHECK_EQ(inet_csk(sk)->ca_state, TCP_CA_Recovery);
  SELFTEST_CHECK(tp->retrans_out >= 1);
  bench_socket_release(sk, lo);
  pr_info("tcp bench: SACK-carrying ACK over a %u-packet write queue %u instructions per ACK\n", SACK_PACKETS,
          static_cast<u32>(div_u64(total, rounds)));
  return 0;
}

// Instructions of tcp_v4_rcv for a pure ACK that takes the next sent packet
// off the queue through header prediction.
ZAVIK_SELFTEST(tcp_ack_bench, selftest_stage::late) {
  net_device *lo = loopback_up();
  SELFTEST_CHECK(lo != nullptr);
  sock *sk = sack_sender();
  SELFTEST_CHECK(sk != nullptr);
  tcp_sock *tp = tcp_sk(sk);
  tcp_fast_path_on(tp);
  u32 best = ~0u;
  for (u32 round = 1; round <= 16; round++) {
    skbuff *skb = peer_ack(lo, SACK_ISS + SACK_MSS * round, 0, 0);
    SELFTEST_CHECK(skb != nullptr);
    local_bh_disable();
    perf_start();
    tcp_v4_rcv(skb);
    u32 insns = perf_read();
    local_bh_enable();
    SELFTEST_CHECK_EQ(tp->snd_una, SACK_ISS + SACK_MSS * round);
    SELFTEST_CHECK_EQ(tp->packets_out, SACK_PACKETS - round);
    if (insns < best)
      best = insns;
  }
  bench_socket_release(sk, lo);
  pr_info("tcp bench: pure ACK through header prediction %u instructions per ACK\n", best);
  return 0;
}

namespace {

// The bulk sender's path: every drop_every-th data segment is lost on the way.
inet_connection_sock_af_ops lossy_af_ops;
unsigned int drop_every, data_segments, dropped_segments;

int lossy_xmit(sock *sk, skbuff *skb, flowi4 *fl4) {
  // The IPv4 header is not on yet: the TCP header is at data.
  const tcphdr *th = reinterpret_cast<const tcphdr *>(skb->data);
  if (skb->len > __tcp_hdrlen(th)) {
    data_segments++;
    if (drop_every && data_segments % drop_every == 0) {
      dropped_segments++;
      kfree_skb(skb);
      return 0;
    }
  }
  return ipv4_specific.queue_xmit(sk, skb, fl4);
}

constexpr long BULK_BYTES = 1 << 20;
u8 bulk_buf[16384];
u8 bulk_in[16384];

struct bulk_result {
  u64 insns;
  unsigned int segments, dropped;
  u32 retrans;
  long received;
  bool intact;
};

// Sends 1 MiB from one loopback socket to another, both non-blocking in
// this thread; the instructions of the send and receive calls (and the
// softirq work they run) are summed.
int bulk_run(u16 port, unsigned int every, bulk_result *res) {
  socket *ls = nullptr, *cs = nullptr, *as = nullptr;
  int err = sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &ls);
  if (err)
    return err;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr = cpu_to_be32(LOOP);
  if ((err = kernel_bind(ls, reinterpret_cast<sockaddr *>(&addr), sizeof(addr))) ||
      (err = kernel_listen(ls, 1)) || (err = sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &cs)) ||
      (err = kernel_connect(cs, reinterpret_cast<sockaddr *>(&addr), sizeof(addr), 0)) ||
      (err = kernel_accept(ls, &as, 0)))
    return err;
  // One segment a packet: every 100th segment is every 100th packet.
  cs->sk->gso_type = 0;
  lossy_af_ops = *inet_csk(cs->sk)->af_ops;
  lossy_af_ops.queue_xmit = lossy_xmit;
  lossy_af_ops.ipv4_queue_xmit = false;  // the hook above, not the inline IPv4 output
  inet_csk(cs->sk)->af_ops = &lossy_af_ops;
  drop_every = every;
  data_segments = dropped_segments = 0;
  long sent = 0, received = 0;
  bool intact = true;
  u64 insns = 0;
  unsigned long deadline = jiffies + 60 * HZ;
  while (received < BULK_BYTES && time_before(jiffies, deadline)) {
    bool progress = false;
    if (sent < BULK_BYTES) {
      long n = BULK_BYTES - sent < long(sizeof(bulk_buf)) ? BULK_BYTES - sent : long(sizeof(bulk_buf));
      for (long i = 0; i < n; i++)
        bulk_buf[i] = static_cast<u8>((sent + i) * 13);
      msghdr msg = {};
      msg.msg_flags = MSG_DONTWAIT;
      kvec v = {bulk_buf, static_cast<size_t>(n)};
      perf_start();
      int w = kernel_sendmsg(cs, &msg, &v, 1, static_cast<size_t>(n));
      insns += perf_read();
      if (w > 0) {
        sent += w;
        progress = true;
      }
    }
    msghdr msg = {};
    kvec v = {bulk_in, sizeof(bulk_in)};
    perf_start();
    int r = kernel_recvmsg(as, &msg, &v, 1, sizeof(bulk_in), MSG_DONTWAIT);
    insns += perf_read();
    if (r > 0) {
      for (int i = 0; i < r; i++)
        intact = intact && bulk_in[i] == static_cast<u8>((received + i) * 13);
      received += r;
      progress = true;
    }
    if (!progress)
      msleep(1);  // a repair waits for a timer
  }
  res->insns = insns;
  res->segments = data_segments;
  res->dropped = dropped_segments;
  res->retrans = tcp_sk(cs->sk)->total_retrans;
  res->received = received;
  res->intact = intact;
  sock_release(as);
  sock_release(cs);
  sock_release(ls);
  return 0;
}

}  // namespace

// Instructions per byte and per data segment of a 1 MiB loopback transfer
// (both ends' calls) on a 1500-byte MTU, with every 100th data segment lost
// and without loss.
ZAVIK_SELFTEST(tcp_loss_bench, selftest_stage::late) {
  net_device *lo = loopback_up();
  SELFTEST_CHECK(lo != nullptr);
  // An Ethernet-sized path: segments as a cable carries them.
  unsigned int mtu = lo->mtu;
  rtnl_lock();
  SELFTEST_CHECK_EQ(dev_set_mtu(lo, 1500), 0);
  rtnl_unlock();
  bulk_result clean = {}, lossy = {};
  SELFTEST_CHECK_EQ(bulk_run(40040, 0, &clean), 0);
  SELFTEST_CHECK_EQ(bulk_run(40041, 100, &lossy), 0);
  rtnl_lock();
  SELFTEST_CHECK_EQ(dev_set_mtu(lo, static_cast<int>(mtu)), 0);
  rtnl_unlock();
  dev_put(lo);
  const bulk_result *runs[] = {&clean, &lossy};
  for (const bulk_result *r : runs) {
    SELFTEST_CHECK_EQ(r->received, BULK_BYTES);
    SELFTEST_CHECK(r->intact);
  }
  SELFTEST_CHECK(lossy.dropped > 0);
  SELFTEST_CHECK(lossy.retrans >= lossy.dropped);
  const struct {
    const char *what;
    const bulk_result *r;
  } lines[] = {{"every 100th segment lost", &lossy}, {"no loss", &clean}};
  for (const auto &l : lines) {
    u32 per_byte_x100 = static_cast<u32>(div_u64(l.r->insns * 100, BULK_BYTES));
    pr_info("tcp bench: 1 MiB over loopback, %s: %u.%02u instructions per byte, %u per segment (%u segments, %u lost, %u resent)\n",
            l.what, per_byte_x100 / 100, per_byte_x100 % 100, static_cast<u32>(div_u64(l.r->insns, l.r->segments)),
            l.r->segments, l.r->dropped, l.r->retrans);
  }
  return 0;
}

}  // namespace zavik
