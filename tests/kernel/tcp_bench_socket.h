// What the TCP self-tests' benches share: the loopback device brought up,
// the bench segment's TCP header and payload, the fewest instructions of a
// receive entry over a run of segments, the bench connection put in
// ESTABLISHED and its receive rounds measured, and the connection closed
// and released. Each family builds its own network header and addresses.
#pragma once

#include <net/inet_connection_sock.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <zavik/bottom_half.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>
#include <zavik/uio.h>

#include "user_program.h"

namespace zavik {

// The loopback device, up, with a reference; NULL when it cannot be opened.
inline net_device *loopback_up() {
  net_device *lo = dev_get_by_name(&init_net, "lo");
  if (!lo)
    return nullptr;
  rtnl_lock();
  int err = (lo->flags & IFF_UP) ? 0 : dev_open(lo);
  rtnl_unlock();
  if (err) {
    dev_put(lo);
    return nullptr;
  }
  return lo;
}

// Closes a bench's socket, drops its queues and its reference, and the
// loopback device's.
inline void bench_socket_release(sock *sk, net_device *lo) {
  local_bh_disable();
  tcp_set_state(sk, TCP_CLOSE);
  sk->prot->destroy(sk);
  sk_stream_kill_queues(sk);
  local_bh_enable();
  sock_put(sk);
  dev_put(lo);
}

// A TCP header without options at th followed by len bytes of payload
// (byte i is seq + i); the caller sums it under its own pseudo-header.
inline void bench_tcp_fill(tcphdr *th, u16 sport, u16 dport, u32 seq, u32 ack, u8 flags, unsigned int len) {
  memset(th, 0, sizeof(*th));
  th->source = htons(sport);
  th->dest = htons(dport);
  th->seq = cpu_to_be32(seq);
  th->ack_seq = cpu_to_be32(ack);
  th->doff_res = 5 << 4;
  th->flags = flags;
  th->window = htons(flags & TCPHDR_SYN ? 1024 : 65535);
  u8 *payload = reinterpret_cast<u8 *>(th + 1);
  for (unsigned int i = 0; i < len; i++)
    payload[i] = static_cast<u8>(seq + i);
}

// The fewest instructions of rcv over 16 segments made by segment(lo), each
// taken in with bottom halves off as the receive softirq would; what it
// sends is handled when they are on again, outside the count.
inline int bench_rcv_fewest(net_device *lo, skbuff *(*segment)(net_device *), int (*rcv)(skbuff *), u32 *best) {
  *best = ~0u;
  for (int round = 0; round < 16; round++) {
    skbuff *skb = segment(lo);
    SELFTEST_CHECK(skb != nullptr);
    local_bh_disable();
    perf_start();
    rcv(skb);
    u32 insns = perf_read();
    local_bh_enable();
    if (insns < *best)
      *best = insns;
  }
  return 0;
}

// The bench connection: it receives in-order segments of one MSS from its
// peer at BENCH_RCV_ISN on, having sent nothing past BENCH_SND_ISN.
inline constexpr u16 BENCH_LPORT = 40010, BENCH_RPORT = 40011;
inline constexpr unsigned int BENCH_PAYLOAD = 1448;
inline constexpr u32 BENCH_RCV_ISN = 5000, BENCH_SND_ISN = 9000;

// The bench connection's segments leave TCP and are dropped: only TCP's own
// work is counted, not IP output.
inline int bench_drop_xmit(sock *, skbuff *skb, flowi4 *) {
  kfree_skb(skb);
  return 0;
}

// Puts sk, whose addresses are set, in ESTABLISHED between BENCH_LPORT and
// BENCH_RPORT with the family's operations in *ops (output dropped), and
// hashes it; false when it cannot be hashed (the socket is gone then).
inline bool bench_establish(sock *sk, inet_connection_sock_af_ops *ops, const inet_connection_sock_af_ops &family) {
  *ops = family;
  ops->queue_xmit = bench_drop_xmit;
  ops->ipv4_queue_xmit = false;  // the hook above, not the inline IPv4 output
  inet_csk(sk)->af_ops = ops;
  sk->num = BENCH_LPORT;
  inet_sk(sk)->inet_sport = htons(BENCH_LPORT);
  sk->dport = htons(BENCH_RPORT);
  tcp_sock *tp = tcp_sk(sk);
  sk->state = TCP_ESTABLISHED;
  tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = BENCH_RCV_ISN;
  tp->rcv_wnd = tp->window_clamp = tp->rcv_ssthresh = 65535;
  tp->snd_una = tp->snd_nxt = tp->write_seq = tp->snd_wl1 = tp->snd_up = tp->pushed_seq = BENCH_SND_ISN;
  tp->snd_wnd = tp->max_window = 65535;
  tp->mss_cache = tp->advmss = BENCH_PAYLOAD;
  inet_csk(sk)->ack.rcv_mss = BENCH_PAYLOAD;
  tp->tcp_header_len = sizeof(tcphdr);
  tcp_fast_path_on(tp);
  sk_forced_mem_schedule(sk, 16384);
  return inet_ehash_nolisten(sk, nullptr);
}

inline u8 bench_buf[BENCH_PAYLOAD];

// Instructions of one in-order segment on the bench connection, the fewest
// of 16: the family's receive entry with the checksum, lookup, fast path
// and ACK, then tcp_recvmsg copying the data out. Each segment, made by
// segment(lo, seq), must be read back whole and intact.
inline int bench_receive(sock *sk, net_device *lo, skbuff *(*segment)(net_device *, u32), int (*rcv)(skbuff *),
                         u32 *best) {
  *best = ~0u;
  u32 seq = BENCH_RCV_ISN;
  for (int round = 0; round < 16; round++) {
    skbuff *skb = segment(lo, seq);
    SELFTEST_CHECK(skb != nullptr);
    memset(bench_buf, 0, sizeof(bench_buf));
    kvec iov = {bench_buf, sizeof(bench_buf)};
    msghdr msg = {};
    iov_iter_kvec(&msg.msg_iter, READ | ITER_KVEC, &iov, 1, sizeof(bench_buf));
    int addr_len = 0;
    local_bh_disable();
    perf_start();
    rcv(skb);
    local_bh_enable();
    int got = tcp_recvmsg(sk, &msg, sizeof(bench_buf), 1, 0, &addr_len);
    u32 insns = perf_read();
    SELFTEST_CHECK_EQ(got, static_cast<int>(BENCH_PAYLOAD));
    bool intact = true;
    for (unsigned int i = 0; i < BENCH_PAYLOAD; i++)
      intact &= bench_buf[i] == static_cast<u8>(seq + i);
    SELFTEST_CHECK(intact);
    seq += BENCH_PAYLOAD;
    if (insns < *best)
      *best = insns;
  }
  SELFTEST_CHECK_EQ(tcp_sk(sk)->rcv_nxt, seq);
  return 0;
}

}  // namespace zavik
