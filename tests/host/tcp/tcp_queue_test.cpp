// The data path of a connection: out-of-order data with its SACK and D-SACK
// blocks, the zero window, urgent data, reading to the FIN, a send cut short
// by a fault, and the write scheduler's Nagle, FIN and small-queue rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include <host/uaccess.h>
#include <net/inet_sock.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/poll.h>
#include <zavik/skbuff.h>
#include <zavik/socket.h>
#include <zavik/uio.h>

#include "../socket/socket_support.h"
#include "fake_ipv4.h"

namespace zavik {
namespace {

using namespace tcptest;

// The byte at sequence number seq of the peer's stream.
u8 stream_byte(u32 seq) { return static_cast<u8>(seq * 7 + 3); }

struct sack_option {
  bool dsack_first = false;
  std::vector<tcp_sack_block> blocks;
};

// The SACK blocks of a segment as sent (no timestamps on these sockets).
sack_option sacks_of(const segment &s) {
  sack_option r;
  const std::vector<u8> &o = s.options;
  for (size_t i = 0; i + 1 < o.size();) {
    if (o[i] == TCPOPT_NOP) {
      i++;
      continue;
    }
    if (o[i] == TCPOPT_SACK) {
      for (size_t b = i + 2; b + 8 <= i + o[i + 1]; b += 8)
        r.blocks.push_back({get_be32(&o[b]), get_be32(&o[b + 4])});
      break;
    }
    i += o[i + 1] ? o[i + 1] : 1;
  }
  return r;
}

// Congestion modules that record what the ACK path gives them.
u32 acked_in_flight;
tcp_congestion_ops in_flight_ca = [] {
  tcp_congestion_ops ca = tcp_reno;
  ca.on_acked = [](sock *, const ack_sample *s) { acked_in_flight = s->in_flight; };
  return ca;
}();
tcp_congestion_ops rate_ca = [] {
  tcp_congestion_ops ca = tcp_reno;
  ca.rate_control = [](sock *, const delivery_sample *) {};
  return ca;
}();

class TcpQueue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host::socket_test_identity();
    skb_init();
    init_tcp_tables();
  }
  void SetUp() override {
    replies.clear();
    sent.clear();
    jiffies = 100000;
  }
  void TearDown() override {
    host::user_fault_from(nullptr);
    // Run a pending small-queue tasklet, as the softirq would, so that no
    // socket freed here stays on its list for the next test.
    if (scheduled_tasklet && test_and_clear_bit(TASKLET_STATE_SCHED, &scheduled_tasklet->state))
      scheduled_tasklet->func(scheduled_tasklet->data);
    scheduled_tasklet = nullptr;
    for (sock *sk : socks_)
      free_tcp_sock(sk);
  }
  // A connection whose next expected byte is 5000 and whose own next byte is 9000.
  sock *established(bool sack = true) {
    socks_.push_back(new_tcp_sock());
    sock *sk = socks_.back();
    sk->num = 80;
    inet_sk(sk)->inet_sport = htons(80);
    sk->dport = htons(40000);
    tcp_sock *tp = tcp_sk(sk);
    sk->state = TCP_ESTABLISHED;
    tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = 5000;
    tp->rcv_wnd = 65535;
    tp->snd_una = tp->snd_nxt = tp->write_seq = tp->snd_wl1 = tp->pushed_seq = tp->snd_up = 9000;
    tp->snd_wnd = tp->max_window = 65535;
    tp->window_clamp = tp->rcv_ssthresh = 65535;
    tp->mss_cache = 1000;
    tp->advmss = 1000;
    inet_csk(sk)->ack.rcv_mss = 1000;
    tp->tcp_header_len = 20;
    if (sack)
      tp->rx_opt.sack_ok = TCP_SACK_SEEN;
    tcp_fast_path_on(tp);
    return sk;
  }
  // A data segment from the peer carrying its stream bytes [seq, seq + len),
  // with the ECN field ecn of its IPv4 header.
  static void deliver(sock *sk, u32 seq, unsigned int len, u8 extra_flags = 0, u16 urg_ptr = 0, u8 ecn = 0) {
    seg_spec s;
    s.flags = TCPHDR_ACK | extra_flags;
    s.seq = seq;
    s.ack = 9000;
    s.payload = len;
    s.window = 65535;
    skbuff *skb = make_cb_segment(s);
    u8 *payload = skb->data + 20;
    for (unsigned int i = 0; i < len; i++)
      payload[i] = stream_byte(seq + i);
    put_be16(urg_ptr, skb->data + 18);
    TCP_SKB_CB(skb)->ip_dsfield = ecn;
    tcp_rcv_established(sk, skb, tcp_hdr(skb));
  }
  // A non-blocking read into buf; the result of the call.
  static int read(sock *sk, std::vector<u8> &buf, int flags = 0) {
    iovec iov = {buf.data(), buf.size()};
    msghdr msg = {};
    iov_iter_init(&msg.msg_iter, READ, &iov, 1, buf.size());
    int addr_len = 0;
    return tcp_recvmsg(sk, &msg, buf.size(), 1, flags, &addr_len);
  }
  // A send of n bytes from buf with the given flags; the result of the call.
  static int send(sock *sk, const void *buf, size_t n, int flags = 0) {
    iovec iov = {const_cast<void *>(buf), n};
    msghdr msg = {};
    msg.msg_flags = static_cast<unsigned int>(flags);
    iov_iter_init(&msg.msg_iter, WRITE, &iov, 1, n);
    return tcp_sendmsg(sk, &msg, n);
  }
  // The peer's acknowledgement of everything before ack.
  static void ack_to(sock *sk, u32 ack) {
    seg_spec s;
    s.flags = TCPHDR_ACK;
    s.seq = tcp_sk(sk)->rcv_nxt;
    s.ack = ack;
    s.window = 65535;
    skbuff *skb = make_cb_segment(s);
    tcp_rcv_established(sk, skb, tcp_hdr(skb));
  }
  // A pool level set for a case and whether the charge asked for is taken.
  struct pool_case {
    const char *what;
    long pool;
    bool taken;
  };
  // Sets the pool, runs what, and returns the pages it charged; the sum is
  // what the sockets hold, handed back to the pool when they are freed.
  template <typename F>
  long at(long pool, F what) {
    tcp_memory_allocated = pool;
    what();
    long got = tcp_memory_allocated - pool;
    charged += got;
    return got;
  }
  long charged = 0;
  static unsigned int ofo_count(const sock *sk) {
    unsigned int n = 0;
    for (rb_node *p = rb_first(&tcp_sk(sk)->out_of_order_queue); p; p = rb_next(p))
      n++;
    return n;
  }
  std::vector<sock *> socks_;
};

// ---- The out-of-order queue -----------------------------------------------------------------

TEST_F(TcpQueue, FilledHoleMovesBothOutOfOrderPacketsAndClearsTheBlocks) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  deliver(sk, 5100, 100);
  deliver(sk, 5200, 100);
  EXPECT_EQ(tp->rcv_nxt, 5000u);
  ASSERT_EQ(sent.size(), 2u) << "each out-of-order segment is acknowledged at once";
  sack_option last = sacks_of(sent.back());
  ASSERT_EQ(last.blocks.size(), 1u) << "touching ranges make one block";
  EXPECT_EQ(last.blocks[0].start_seq, 5100u);
  EXPECT_EQ(last.blocks[0].end_seq, 5300u);
  EXPECT_EQ(tp->pred_flags, 0u) << "out-of-order data turn the fast path off";

  sent.clear();
  deliver(sk, 5000, 100);
  EXPECT_EQ(tp->rcv_nxt, 5300u);
  EXPECT_EQ(ofo_count(sk), 0u);
  EXPECT_EQ(tp->rx_opt.num_sacks, 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ack, 5300u);
  EXPECT_TRUE(sacks_of(sent[0]).blocks.empty());

  std::vector<u8> buf(1000);
  ASSERT_EQ(read(sk, buf), 300);
  for (u32 i = 0; i < 300; i++)
    ASSERT_EQ(buf[i], stream_byte(5000 + i)) << "byte " << i;
}

// Out-of-order data get the in-order data's receive-side care: a CE mark
// asks for ECE on the ACKs until the peer's CWR, and with SACK (the peer
// learns what arrived) a well-filled segment lets the window grow; without
// SACK it does not.
TEST_F(TcpQueue, OutOfOrderDataSeeTheirCeMarkAndGrowTheWindowWithSack) {
  for (bool sack : {true, false}) {
    sock *sk = established(sack);
    tcp_sock *tp = tcp_sk(sk);
    tp->ecn_flags = TCP_ECN_OK;
    tp->rcv_ssthresh = 20000;
    sk->rcvbuf = 200000;
    sent.clear();
    deliver(sk, 6000, 1000, 0, 0, 3);  // CE
    EXPECT_EQ(ofo_count(sk), 1u) << sack;
    EXPECT_TRUE(tp->ecn_flags & TCP_ECN_DEMAND_CWR) << sack;
    ASSERT_EQ(sent.size(), 1u) << sack;
    EXPECT_TRUE(sent[0].flags & TCPHDR_ECE) << sack;
    EXPECT_EQ(sent[0].ack, 5000u) << sack;
    if (sack)
      EXPECT_GT(tp->rcv_ssthresh, 20000u);
    else
      EXPECT_EQ(tp->rcv_ssthresh, 20000u);
  }
}

TEST_F(TcpQueue, AnIdenticalOutOfOrderSegmentIsDroppedWithADsackBlock) {
  sock *sk = established();
  deliver(sk, 5100, 100);
  int drops = atomic_read(&sk->drops);
  sent.clear();
  deliver(sk, 5100, 100);
  EXPECT_EQ(ofo_count(sk), 1u);
  EXPECT_EQ(atomic_read(&sk->drops), drops + 1);
  ASSERT_EQ(sent.size(), 1u);
  sack_option o = sacks_of(sent[0]);
  ASSERT_EQ(o.blocks.size(), 2u);
  EXPECT_EQ(o.blocks[0].start_seq, 5100u) << "the D-SACK block comes first";
  EXPECT_EQ(o.blocks[0].end_seq, 5200u);
  EXPECT_EQ(o.blocks[1].start_seq, 5100u);
  EXPECT_EQ(o.blocks[1].end_seq, 5200u);
}

TEST_F(TcpQueue, OverlapsOfOutOfOrderDataAreReportedAsDuplicates) {
  // A segment overlapping the start of a queued one is inserted with a
  // D-SACK block for the overlap; one covering a queued one replaces it.
  sock *sk = established();
  deliver(sk, 5200, 100);
  sent.clear();
  deliver(sk, 5150, 100);
  ASSERT_EQ(sent.size(), 1u);
  sack_option o = sacks_of(sent[0]);
  ASSERT_GE(o.blocks.size(), 2u);
  EXPECT_EQ(o.blocks[0].start_seq, 5200u);
  EXPECT_EQ(o.blocks[0].end_seq, 5250u);
  EXPECT_EQ(o.blocks[1].start_seq, 5150u);
  EXPECT_EQ(o.blocks[1].end_seq, 5300u);

  deliver(sk, 5100, 300);
  deliver(sk, 5000, 100);
  EXPECT_EQ(tcp_sk(sk)->rcv_nxt, 5400u);
  std::vector<u8> buf(1000);
  ASSERT_EQ(read(sk, buf), 400);
  for (u32 i = 0; i < 400; i++)
    ASSERT_EQ(buf[i], stream_byte(5000 + i)) << "byte " << i;
}

TEST_F(TcpQueue, AFifthRangePushesOutTheOldestBlock) {
  sock *sk = established();
  for (u32 start = 5100; start <= 5900; start += 200)
    deliver(sk, start, 100);
  tcp_sock *tp = tcp_sk(sk);
  EXPECT_EQ(tp->rx_opt.num_sacks, 4);
  sack_option o = sacks_of(sent.back());
  ASSERT_EQ(o.blocks.size(), 4u);
  const u32 want[4] = {5900, 5700, 5500, 5300};
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(o.blocks[i].start_seq, want[i]) << "block " << i << ": the newest first, 5100 forgotten";
}

TEST_F(TcpQueue, WithoutSackNoBlocksAreKept) {
  sock *sk = established(false);
  deliver(sk, 5100, 100);
  EXPECT_EQ(tcp_sk(sk)->rx_opt.num_sacks, 0);
  EXPECT_EQ(ofo_count(sk), 1u);
  EXPECT_TRUE(sacks_of(sent.back()).blocks.empty());
}

TEST_F(TcpQueue, AZeroWindowDropsInOrderDataWithAnImmediateAck) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  tp->rcv_wnd = 0;
  tp->pred_flags = 0;  // a zero window turns header prediction off
  int drops = atomic_read(&sk->drops);
  deliver(sk, 5000, 100);
  EXPECT_EQ(tp->rcv_nxt, 5000u);
  EXPECT_TRUE(skb_queue_empty(&sk->receive_queue));
  EXPECT_EQ(atomic_read(&sk->drops), drops + 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, TCPHDR_ACK);
  EXPECT_EQ(sent[0].ack, 5000u);
}

// Past tcp_mem's hard limit what keeps a socket going (a segment into an
// empty receive queue, the first buffer of a send on an empty write queue,
// a stream sender's pass once its buffer is moderated) takes pages only
// while the pool stays within an eighth beyond the limit; however many
// sockets ask, the pool never grows past that.
TEST_F(TcpQueue, PastTheHardLimitOnlyTheMarginKeepsSocketsGoing) {
  const long hard = sysctl_tcp_mem[2], margin = hard / 8, saved = tcp_memory_allocated;
  const pool_case cases[] = {{"within the margin", hard + margin - 2, true},
               {"at its end", hard + margin, false},
               {"far past it", 4 * hard, false}};
  std::vector<u8> data(8000, 0x33);
  // A refused send waits for memory on the socket's queue (at once: no time).
  socket_waitq wq = {};
  init_waitqueue_head(&wq.wait);
  std::vector<sock *> senders;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sock *rx = established();
    EXPECT_EQ(at(c.pool, [&] { deliver(rx, 5000, 100); }) > 0, c.taken);
    EXPECT_EQ(tcp_sk(rx)->rcv_nxt, c.taken ? 5100u : 5000u);

    sock *tx = established(), *busy = established();
    senders.insert(senders.end(), {tx, busy});
    tx->wq = busy->wq = &wq;
    busy->type = SOCK_STREAM;  // the pass is a stream socket's
    int r = 0;
    EXPECT_EQ(at(c.pool, [&] { r = send(tx, data.data(), 100, MSG_DONTWAIT); }) > 0, c.taken);
    EXPECT_EQ(r, c.taken ? 100 : -EAGAIN);

    // A sender with 2000 bytes queued and unacknowledged asks for more.
    tcp_sk(busy)->snd_wnd = 0;
    at(saved, [&] { r = send(busy, data.data(), 2000, MSG_DONTWAIT); });
    ASSERT_EQ(r, 2000);
    long grown = at(c.pool, [&] { r = send(busy, data.data(), data.size(), MSG_DONTWAIT); });
    EXPECT_LE(grown, std::max(0L, hard + margin - c.pool));
    EXPECT_LT(r, 8000);
  }
  for (sock *sk : senders)
    sk->wq = nullptr;
  tcp_memory_allocated = saved + charged;
}

// Under pressure the pool refuses a socket more than its share (the limit
// over the sockets); in-order data into a non-empty receive queue is taken
// all the same while the pool stays within the margin past the hard limit
// (a drop would stall the connection until a retransmission timer), and a
// stream sender's pass is not taken past the limit itself.
TEST_F(TcpQueue, InOrderDataPastItsShareIsTakenWithinTheMargin) {
  const long hard = sysctl_tcp_mem[2], margin = hard / 8, saved = tcp_memory_allocated;
  const s64 saved_socks = tcp_sockets_allocated;
  const int saved_pressure = tcp_memory_pressure;
  const pool_case cases[] = {{"below the hard limit", hard - 8, true},
               {"within the margin", hard + margin - 2, true},
               {"at its end", hard + margin, false}};
  std::vector<u8> data(8000, 0x33);
  socket_waitq wq = {};
  init_waitqueue_head(&wq.wait);
  std::vector<sock *> senders;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sock *rx = established();
    at(saved, [&] { deliver(rx, 5000, 100); });
    ASSERT_EQ(tcp_sk(rx)->rcv_nxt, 5100u);
    tcp_sockets_allocated = 100000;  // every socket's share is nothing
    tcp_memory_pressure = 1;
    rx->forward_alloc = 0;
    EXPECT_EQ(at(c.pool, [&] { deliver(rx, 5100, 1000); }) > 0, c.taken);
    EXPECT_EQ(tcp_sk(rx)->rcv_nxt, c.taken ? 6100u : 5100u);

    // A sender with 2000 bytes queued asks for more: past the hard limit
    // its pass takes nothing.
    sock *busy = established();
    senders.push_back(busy);
    busy->wq = &wq;
    busy->type = SOCK_STREAM;
    tcp_sk(busy)->snd_wnd = 0;
    tcp_sockets_allocated = saved_socks;
    tcp_memory_pressure = saved_pressure;
    int r = 0;
    at(saved, [&] { r = send(busy, data.data(), 2000, MSG_DONTWAIT); });
    ASSERT_EQ(r, 2000);
    tcp_sockets_allocated = 100000;
    tcp_memory_pressure = 1;
    busy->forward_alloc = 0;
    long grown = at(c.pool, [&] { r = send(busy, data.data(), data.size(), MSG_DONTWAIT); });
    EXPECT_LE(grown, std::max(0L, hard - c.pool));
    tcp_sockets_allocated = saved_socks;
    tcp_memory_pressure = saved_pressure;
  }
  for (sock *sk : senders)
    sk->wq = nullptr;
  tcp_memory_allocated = saved + charged;
}

// Under memory pressure a read and an acknowledgement hand what they freed
// back to the pool, keeping at most a page; without pressure the socket
// keeps it prepaid for its next data.
TEST_F(TcpQueue, UnderPressureReadsAndAcksGiveFreedMemoryBack) {
  const int saved_pressure = tcp_memory_pressure;
  std::vector<u8> data(6000, 0x5a), buf(8000);
  for (int pressure : {0, 1}) {
    SCOPED_TRACE(pressure);
    sock *rx = established();
    deliver(rx, 5000, 3000);
    deliver(rx, 8000, 3000);
    tcp_memory_pressure = pressure;
    long pool = tcp_memory_allocated;
    ASSERT_EQ(read(rx, buf, MSG_DONTWAIT), 6000);
    EXPECT_EQ(rx->forward_alloc <= SK_MEM_QUANTUM, pressure == 1) << rx->forward_alloc;
    EXPECT_EQ(tcp_memory_allocated < pool, pressure == 1);
    tcp_memory_pressure = saved_pressure;

    sock *tx = established();
    ASSERT_EQ(send(tx, data.data(), data.size(), MSG_DONTWAIT), 6000);
    tcp_memory_pressure = pressure;
    pool = tcp_memory_allocated;
    ack_to(tx, tcp_sk(tx)->snd_nxt);
    EXPECT_EQ(tx->wmem_queued, 0);
    EXPECT_EQ(tx->forward_alloc <= SK_MEM_QUANTUM, pressure == 1) << tx->forward_alloc;
    EXPECT_EQ(tcp_memory_allocated < pool, pressure == 1);
    tcp_memory_pressure = saved_pressure;
  }
}

// Model: seeded random deliveries, reads, sends and acknowledgements on two
// dozen sockets around tcp_mem's hard limit, with and without pressure and
// a per-socket share: no step takes the pool past the limit and its eighth,
// and in-order data that fits the window and the receive buffer is taken
// whenever the pool has room for it within that eighth.
TEST_F(TcpQueue, NoStepTakesThePoolPastTheHardLimitAndItsEighth) {
  const long hard = sysctl_tcp_mem[2], bound = hard + hard / 8, saved = tcp_memory_allocated;
  const s64 saved_socks = tcp_sockets_allocated;
  const int saved_pressure = tcp_memory_pressure;
  std::vector<sock *> sks;
  socket_waitq wq = {};
  init_waitqueue_head(&wq.wait);
  for (int i = 0; i < 24; i++) {
    sks.push_back(established());
    sks.back()->wq = &wq;
    sks.back()->type = SOCK_STREAM;
  }
  std::vector<u8> data(8000), buf(6000);
  for (size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<u8>(i * 13 + 5);
  std::mt19937 rng(196);
  const long start = hard - 20;
  tcp_memory_allocated = start;
  long most = start;
  for (int step = 0; step < 4000; step++) {
    SCOPED_TRACE(step);
    sock *sk = sks[rng() % sks.size()];
    tcp_sock *tp = tcp_sk(sk);
    if (step % 500 == 0) {
      bool squeezed = rng() % 2;
      tcp_memory_pressure = squeezed ? 1 : 0;
      tcp_sockets_allocated = squeezed ? 100000 : saved_socks;
    }
    const long before = tcp_memory_allocated;
    // Mostly data in, so that the pool climbs to the bound.
    const unsigned op = rng() % 20;
    switch (op < 10 ? 0 : op < 16 ? 2 : op < 18 ? 1 : 3) {
      case 0: {
        const unsigned len = 1 + rng() % 4000;
        const u32 from = tp->rcv_nxt;
        const bool room = tcp_receive_window(tp) >= len && atomic_read(&sk->rmem_alloc) <= sk->rcvbuf &&
                          before + 3 <= bound;
        // The peer acknowledges what was sent: an acknowledgement a window
        // behind would be refused as old.
        seg_spec seg;
        seg.flags = TCPHDR_ACK;
        seg.seq = from;
        seg.ack = tp->snd_una;
        seg.payload = len;
        seg.window = 65535;
        skbuff *skb = make_cb_segment(seg);
        tcp_rcv_established(sk, skb, tcp_hdr(skb));
        if (room) {
          EXPECT_EQ(tp->rcv_nxt, from + len);
        }
        break;
      }
      case 1:
        read(sk, buf, MSG_DONTWAIT);
        break;
      case 2:
        tp->snd_wnd = rng() % 2 ? 0 : 65535;
        send(sk, data.data(), 1 + rng() % data.size(), MSG_DONTWAIT);
        break;
      default:
        ack_to(sk, tp->snd_nxt);
        break;
    }
    EXPECT_LE(tcp_memory_allocated, std::max(before, bound));
    most = std::max(most, tcp_memory_allocated);
  }
  EXPECT_GE(most, bound - 3);  // the run reached the end it checks
  for (sock *sk : sks)
    sk->wq = nullptr;
  tcp_sockets_allocated = saved_socks;
  tcp_memory_pressure = saved_pressure;
  tcp_memory_allocated = saved + (tcp_memory_allocated - start);
}

TEST_F(TcpQueue, ARetransmittedOldSegmentDrawsADsackAck) {
  sock *sk = established();
  deliver(sk, 5000, 100);
  sent.clear();
  tcp_sk(sk)->pred_flags = 0;
  deliver(sk, 5000, 100);
  ASSERT_EQ(sent.size(), 1u);
  sack_option o = sacks_of(sent[0]);
  ASSERT_EQ(o.blocks.size(), 1u);
  EXPECT_EQ(o.blocks[0].start_seq, 5000u);
  EXPECT_EQ(o.blocks[0].end_seq, 5100u);
  EXPECT_EQ(skb_queue_len(&sk->receive_queue), 1u);
}

// ---- Reading --------------------------------------------------------------------------------

TEST_F(TcpQueue, AfterTheFinTheDataThenZeroAndAnEmptyInQueue) {
  sock *sk = established();
  deliver(sk, 5000, 300, TCPHDR_FIN);
  EXPECT_EQ(sk->state, TCP_CLOSE_WAIT);
  s32 inq = -1;
  ASSERT_EQ(tcp_ioctl(sk, SIOCINQ, reinterpret_cast<unsigned long>(&inq)), 0);
  EXPECT_EQ(inq, 300) << "the FIN's sequence number is not data";

  std::vector<u8> buf(1000);
  ASSERT_EQ(read(sk, buf, MSG_PEEK), 300);
  ASSERT_EQ(read(sk, buf), 300) << "a peek leaves the data";
  EXPECT_EQ(buf[299], stream_byte(5299));
  EXPECT_EQ(read(sk, buf), 0);
  ASSERT_EQ(tcp_ioctl(sk, SIOCINQ, reinterpret_cast<unsigned long>(&inq)), 0);
  EXPECT_EQ(inq, 0);
  EXPECT_EQ(read(sk, buf), 0) << "end of stream stays";
}

TEST_F(TcpQueue, ReadErrors) {
  sock *sk = established();
  std::vector<u8> buf(10);
  EXPECT_EQ(read(sk, buf), -EAGAIN) << "nothing queued, non-blocking";
  EXPECT_EQ(read(sk, buf, MSG_OOB), -EINVAL) << "no urgent data";
  sk->state = TCP_LISTEN;
  EXPECT_EQ(read(sk, buf), -ENOTCONN);
  s32 v;
  EXPECT_EQ(tcp_ioctl(sk, SIOCINQ, reinterpret_cast<unsigned long>(&v)), -EINVAL);
  sk->state = TCP_ESTABLISHED;
  EXPECT_EQ(tcp_ioctl(sk, 0x1234, reinterpret_cast<unsigned long>(&v)), -ENOIOCTLCMD);
}

TEST_F(TcpQueue, SpliceFromAPositionIsRefused) {
  sock *sk = established();
  deliver(sk, 5000, 10);
  socket so = {};
  so.sk = sk;
  loff_t pos = 5;
  EXPECT_EQ(tcp_splice_read(&so, &pos, nullptr, 10, 0), -ESPIPE);
  EXPECT_EQ(tcp_sk(sk)->copied_seq, 5000u) << "nothing was read";
}

TEST_F(TcpQueue, TheUrgentByteIsReadOutOfBandAndSkippedInline) {
  // With the default pointer rule, pointer 1 on sequence s marks the byte at s.
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  deliver(sk, 5000, 10);
  tp->pred_flags = 0;
  deliver(sk, 5010, 10, TCPHDR_URG, 1);
  EXPECT_EQ(tp->urg_seq, 5010u);
  EXPECT_EQ(tp->urg_data, TCP_URG_VALID | stream_byte(5010));
  s32 at_mark = -1;
  ASSERT_EQ(tcp_ioctl(sk, SIOCATMARK, reinterpret_cast<unsigned long>(&at_mark)), 0);
  EXPECT_EQ(at_mark, 0);
  s32 inq = -1;
  ASSERT_EQ(tcp_ioctl(sk, SIOCINQ, reinterpret_cast<unsigned long>(&inq)), 0);
  EXPECT_EQ(inq, 10) << "up to the urgent byte";

  std::vector<u8> buf(100);
  ASSERT_EQ(read(sk, buf), 10) << "a read stops before the urgent byte";
  ASSERT_EQ(tcp_ioctl(sk, SIOCATMARK, reinterpret_cast<unsigned long>(&at_mark)), 0);
  EXPECT_EQ(at_mark, 1);
  std::vector<u8> oob(1);
  ASSERT_EQ(read(sk, oob, MSG_OOB), 1);
  EXPECT_EQ(oob[0], stream_byte(5010));
  EXPECT_EQ(read(sk, oob, MSG_OOB), -EINVAL) << "read once";
  ASSERT_EQ(read(sk, buf), 9) << "the next read skips the urgent byte";
  EXPECT_EQ(buf[0], stream_byte(5011));
}

// ---- Sending -----------------------------------------------------------------------------------

TEST_F(TcpQueue, AFaultAfter3000BytesReturns3000) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  std::vector<u8> data(5000, 0x5a);
  host::user_fault_from(data.data() + 3000);
  EXPECT_EQ(send(sk, data.data(), data.size()), 3000);
  EXPECT_EQ(tp->write_seq, 12000u);
  unsigned int payload = 0;
  for (const segment &s : sent)
    payload += s.payload;
  EXPECT_EQ(payload, 3000u) << "what was queued is sent";

  // Nothing copied: the fault is the result.
  sent.clear();
  EXPECT_EQ(send(sk, data.data() + 3000, 100), -EFAULT);
  EXPECT_EQ(tp->write_seq, 12000u);
}

TEST_F(TcpQueue, SendsAreCutAtTheMssAndTheLastCarriesPsh) {
  sock *sk = established();
  std::vector<u8> data(2500, 1);
  ASSERT_EQ(send(sk, data.data(), data.size()), 2500);
  ASSERT_EQ(sent.size(), 3u);
  const unsigned int want_len[3] = {1000, 1000, 500};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(sent[i].payload, want_len[i]) << i;
    EXPECT_EQ(sent[i].seq, 9000u + 1000u * static_cast<u32>(i)) << i;
    EXPECT_EQ(!!(sent[i].flags & TCPHDR_PSH), i == 2) << i;
  }
  EXPECT_EQ(tcp_sk(sk)->snd_nxt, 11500u);
}

TEST_F(TcpQueue, NagleHoldsASmallSegmentWhileAnotherIsUnacknowledged) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  std::vector<u8> data(10, 2);
  ASSERT_EQ(send(sk, data.data(), data.size()), 10);
  ASSERT_EQ(sent.size(), 1u) << "nothing in flight: the first small segment goes";
  ASSERT_EQ(send(sk, data.data(), data.size()), 10);
  EXPECT_EQ(sent.size(), 1u) << "held until the first is acknowledged";
  EXPECT_EQ(tp->write_seq, 9020u);

  // The acknowledgement releases it.
  ack_to(sk, 9010);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].seq, 9010u);
  EXPECT_EQ(sent[1].payload, 10u);

  // With TCP_NODELAY nothing is held.
  tp->nonagle = TCP_NAGLE_OFF;
  ASSERT_EQ(send(sk, data.data(), data.size()), 10);
  EXPECT_EQ(sent.size(), 3u);
  // A corked send is held even with nothing else in flight.
  ASSERT_EQ(send(sk, data.data(), data.size(), MSG_MORE), 10);
  EXPECT_EQ(sent.size(), 3u);
}

TEST_F(TcpQueue, AZeroSendWindowHoldsDataAndReportsTheProbeCase) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  tp->snd_wnd = 0;
  std::vector<u8> data(100, 3);
  ASSERT_EQ(send(sk, data.data(), data.size()), 100);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(tcp_write_xmit(sk, 1000, TCP_NAGLE_PUSH, 0, GFP_ATOMIC))
      << "data wait with nothing in flight: the caller must probe";
  EXPECT_EQ(tp->chrono_type, TCP_CHRONO_RWND_LIMITED);
  tp->snd_wnd = 1000;
  EXPECT_FALSE(tcp_write_xmit(sk, 1000, TCP_NAGLE_PUSH, 0, GFP_ATOMIC));
  EXPECT_EQ(sent.size(), 1u);
}

// A module's on_acked gets the bytes in flight behind the last packet the
// ACK took an RTT from; and a module doing its own rate control keeps its
// window when a window update finds the connection idle past its RTO, where
// the others restart it.
TEST_F(TcpQueue, CongestionModulesGetTheLastInFlightAndRateControlKeepsItsWindow) {
  sock *sk = established();
  inet_csk(sk)->ca_ops = &in_flight_ca;
  std::vector<u8> data(2000, 5);
  ASSERT_EQ(send(sk, data.data(), data.size()), 2000);
  ASSERT_EQ(sent.size(), 2u);
  ack_to(sk, 11000);
  EXPECT_EQ(acked_in_flight, 2000u);
  sent.clear();

  for (const tcp_congestion_ops *ca : {&tcp_reno, &rate_ca}) {
    sock *s2 = established();
    tcp_sock *tp = tcp_sk(s2);
    inet_csk(s2)->ca_ops = ca;
    tp->snd_cwnd = 40;
    tp->snd_wnd = 0;
    tp->snd_wl1 = tp->rcv_nxt - 1;  // the peer's next segment may update the window
    ASSERT_EQ(send(s2, data.data(), 100), 100);  // held by the zero window
    inet_csk(s2)->rto = 20;
    tp->lsndtime = static_cast<u32>(jiffies) - 100;
    tp->snd_cwnd_stamp = static_cast<u32>(jiffies);  // the window was in use
    ack_to(s2, 9000);
    EXPECT_EQ(sent.size(), 1u) << "the window opened";
    sent.clear();
    if (ca == &tcp_reno)
      EXPECT_LT(tp->snd_cwnd, 40u);
    else
      EXPECT_EQ(tp->snd_cwnd, 40u);
  }
}

TEST_F(TcpQueue, TheCongestionWindowStopsDataButNotALoneFin) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  tp->nonagle = TCP_NAGLE_OFF;
  tp->snd_cwnd = 2;
  std::vector<u8> data(3000, 4);
  ASSERT_EQ(send(sk, data.data(), data.size()), 3000);
  EXPECT_EQ(sent.size(), 2u) << "two segments fill the window";
  EXPECT_EQ(tp->packets_out, 2u);

  // Acknowledge everything sent, then leave only a FIN queued with a full window.
  ack_to(sk, 11000);
  ASSERT_EQ(sent.size(), 3u);
  tp->packets_out += 2;  // pretend two packets are in flight elsewhere
  tcp_send_fin(sk);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent.back().flags & TCPHDR_FIN);
  tp->packets_out -= 2;
}

TEST_F(TcpQueue, TheSmallQueueLimitSparesTheFirstTwoPackets) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  tp->nonagle = TCP_NAGLE_OFF;
  int saved = sysctl_tcp_limit_output_bytes;
  sysctl_tcp_limit_output_bytes = 1;  // every packet below TCP is over the limit
  // Transmissions are captured and freed at once; hold the charge below TCP.
  atomic_add(100000, &sk->wmem_alloc);
  std::vector<u8> data(4000, 5);
  ASSERT_EQ(send(sk, data.data(), data.size()), 4000);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sk->tsq_flags & TSQF_THROTTLED);
  atomic_sub(100000, &sk->wmem_alloc);
  sysctl_tcp_limit_output_bytes = saved;
  // The release path resumes what the limit stopped.
  sk->tsq_flags |= TCPF_TSQ_DEFERRED;
  tcp_release_cb(sk);
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_FALSE(sk->tsq_flags & TCPF_TSQ_DEFERRED);
}

// A transmit completion of a socket the limit stopped puts it on the
// small-queue list; the tasklet sends what was held, or, while the owner
// holds the socket, leaves the run to the owner's release.
TEST_F(TcpQueue, ACompletionResumesAThrottledSocketThroughTheTaskletOrTheRelease) {
  for (bool owned : {false, true}) {
    SCOPED_TRACE(owned ? "owned" : "not owned");
    sent.clear();
    sock *sk = established();
    tcp_sk(sk)->nonagle = TCP_NAGLE_OFF;
    int saved = sysctl_tcp_limit_output_bytes;
    sysctl_tcp_limit_output_bytes = 1;
    atomic_add(100000, &sk->wmem_alloc);  // data of the socket's still below TCP
    std::vector<u8> data(4000, 6);
    ASSERT_EQ(send(sk, data.data(), data.size()), 4000);
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_TRUE(sk->tsq_flags & TSQF_THROTTLED);

    scheduled_tasklet = nullptr;
    skbuff *done = alloc_skb(0, GFP_ATOMIC);
    ASSERT_NE(done, nullptr);
    done->sk = sk;
    done->destructor = tcp_wfree;
    atomic_add(static_cast<int>(done->truesize), &sk->wmem_alloc);
    kfree_skb(done);
    EXPECT_EQ(sk->tsq_flags & (TSQF_THROTTLED | TSQF_QUEUED | TCPF_TSQ_DEFERRED), TSQF_QUEUED | TCPF_TSQ_DEFERRED);
    ASSERT_NE(scheduled_tasklet, nullptr);
    atomic_sub(100000, &sk->wmem_alloc);
    sysctl_tcp_limit_output_bytes = saved;

    sk->owned = owned;
    int refs = atomic_read(&sk->wmem_alloc);
    clear_bit(TASKLET_STATE_SCHED, &scheduled_tasklet->state);  // as the softirq does before a run
    scheduled_tasklet->func(scheduled_tasklet->data);
    EXPECT_EQ(atomic_read(&sk->wmem_alloc), refs - 1) << "the list's reference is dropped";
    EXPECT_FALSE(sk->tsq_flags & TSQF_QUEUED);
    if (owned) {
      EXPECT_EQ(sent.size(), 2u);
      EXPECT_TRUE(sk->tsq_flags & TCPF_TSQ_DEFERRED) << "the run waits for the owner";
      tcp_release_cb(sk);
    }
    EXPECT_EQ(sent.size(), 4u);
    EXPECT_FALSE(sk->tsq_flags & TCPF_TSQ_DEFERRED);
  }
}

// A completion of a socket the limit did not stop, or one already on the
// list, gives back the packet's bytes and nothing else: the count returns
// to what it was, the bits stay, no tasklet is scheduled.
TEST_F(TcpQueue, ACompletionOfASocketNotToBeQueuedGivesBackItsBytesOnly) {
  for (unsigned long flags : {0ul, TSQF_QUEUED, TSQF_THROTTLED | TSQF_QUEUED}) {
    SCOPED_TRACE(flags);
    sock *sk = established();
    sk->tsq_flags = flags;
    int refs = atomic_read(&sk->wmem_alloc);
    scheduled_tasklet = nullptr;
    skbuff *done = alloc_skb(0, GFP_ATOMIC);
    ASSERT_NE(done, nullptr);
    done->sk = sk;
    done->destructor = tcp_wfree;
    atomic_add(static_cast<int>(done->truesize), &sk->wmem_alloc);
    kfree_skb(done);
    EXPECT_EQ(atomic_read(&sk->wmem_alloc), refs);
    EXPECT_EQ(sk->tsq_flags, flags);
    EXPECT_EQ(scheduled_tasklet, nullptr);
  }
}

// With timestamps on, a segment carries them alone (the send time in
// milliseconds plus the offset, and the peer's last value); SACK blocks
// due join them in the same option space.
TEST_F(TcpQueue, SegmentsCarryTheTimestampsAndTheSackBlocksDue) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  tp->nonagle = TCP_NAGLE_OFF;
  tp->rx_opt.tstamp_ok = 1;
  tp->tcp_header_len = 32;
  tp->rx_opt.ts_recent = 0x01020304;
  tp->tsoffset = 0x100;
  auto be = [](std::vector<u8> &v, u32 w) {
    for (int i = 24; i >= 0; i -= 8)
      v.push_back(static_cast<u8>(w >> i));
  };
  auto expected = [&](bool sack) {
    std::vector<u8> o = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, 10};
    be(o, tcp_time_stamp(tp) + 0x100);
    be(o, 0x01020304);
    if (sack) {
      o.insert(o.end(), {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK, 10});
      be(o, 5100);
      be(o, 5200);
    }
    return o;
  };
  std::vector<u8> data(100, 1);
  ASSERT_EQ(send(sk, data.data(), data.size()), 100);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].options, expected(false));
  EXPECT_EQ(sent[0].payload, 100u);

  tp->rx_opt.num_sacks = 1;
  tp->selective_acks[0] = {5100, 5200};
  tcp_send_ack(sk);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].options, expected(true));
}

// A data segment with the timestamps alone is summed from the values its
// header was built from: every one verifies, with sequence and
// acknowledgement numbers and timestamps about to wrap (carries out of
// every word), an odd payload, urgent data, and ECN marks that change the
// flag byte after the header was written.
TEST_F(TcpQueue, TimestampSegmentsCarryAChecksumThatVerifies) {
  struct {
    const char *name;
    u32 snd, rcv, ts_recent, tsoffset;
    unsigned int len;
    int flags;
    u8 ecn;
    u8 want_flags;  // set in every segment sent
  } cases[] = {
      {"plain", 9000, 5000, 0x01020304, 0x100, 2500, 0, 0, TCPHDR_ACK},
      {"odd payload", 9000, 5000, 0x01020304, 0x100, 777, 0, 0, TCPHDR_ACK},
      {"words about to wrap", 0xfffffc00, 0xfffffff0, 0xffffffff, 0xfffff000, 2999, 0, 0, TCPHDR_ACK},
      {"urgent", 9000, 5000, 0x01020304, 0x100, 1500, MSG_OOB, 0, TCPHDR_ACK | TCPHDR_URG},
      {"CWR and ECE", 9000, 5000, 0x01020304, 0x100, 900,
       0, TCP_ECN_OK | TCP_ECN_QUEUE_CWR | TCP_ECN_DEMAND_CWR, TCPHDR_ACK | TCPHDR_ECE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    sock *sk = established();
    tcp_sock *tp = tcp_sk(sk);
    tp->nonagle = TCP_NAGLE_OFF;
    tp->rx_opt.tstamp_ok = 1;
    tp->tcp_header_len = 32;
    tp->rx_opt.ts_recent = c.ts_recent;
    tp->tsoffset = c.tsoffset;
    tp->snd_una = tp->snd_nxt = tp->write_seq = tp->snd_wl1 = tp->pushed_seq = tp->snd_up = c.snd;
    tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = c.rcv;
    tp->ecn_flags = c.ecn;
    std::vector<u8> data(c.len);
    for (unsigned int i = 0; i < c.len; i++)
      data[i] = static_cast<u8>(0xff - 13 * i);
    ASSERT_EQ(send(sk, data.data(), data.size(), c.flags), static_cast<int>(c.len));
    ASSERT_FALSE(sent.empty());
    unsigned int total = 0;
    for (const segment &g : sent) {
      EXPECT_TRUE(g.csum_ok) << "segment at " << g.seq;
      EXPECT_EQ(g.flags & c.want_flags, c.want_flags) << "segment at " << g.seq;
      EXPECT_EQ(g.options.size(), static_cast<size_t>(TCPOLEN_TSTAMP_ALIGNED));
      total += g.payload;
    }
    EXPECT_EQ(total, c.len);
    if (c.ecn) {
      EXPECT_TRUE(sent[0].flags & TCPHDR_CWR) << "the first new data carry the queued CWR";
    }
  }
}

// The window offered for a free receive buffer follows the window-scale
// setting of either sign; the field holds it scaled, capped at 65535 units,
// or at 32767 bytes for an unscaled window when signed windows are worked
// around.
TEST_F(TcpQueue, TheOfferedWindowFollowsTheScaleSettingAndItsCaps) {
  struct {
    int adv_win_scale;
    int rcvbuf;
    u8 wscale;
    int signed_windows;
    u32 want_window;  // __tcp_select_window
    u16 want_field;   // in the ACK sent next
  } cases[] = {
      {1, 65536, 7, 0, 32768, 256},        // half the buffer
      {2, 65536, 7, 0, 49152, 384},        // three quarters
      {0, 65536, 7, 0, 65536, 512},        // all of it
      {-1, 65536, 7, 0, 32768, 256},       // a half by the negative setting
      {-2, 65536, 7, 0, 16384, 128},       // a quarter
      {1, 262144, 0, 0, 131000, 65535},    // unscaled: whole MSS, capped at 65535
      {1, 262144, 0, 1, 131000, 32767},    // signed windows worked around
      {1, 262144, 1, 1, 131072, 65535},    // scaled: the workaround does not apply
  };
  const int saved_scale = sysctl_tcp_adv_win_scale, saved_signed = sysctl_tcp_workaround_signed_windows;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.adv_win_scale << " buffer " << c.rcvbuf << " wscale "
                                    << int(c.wscale) << " signed " << c.signed_windows);
    sysctl_tcp_adv_win_scale = c.adv_win_scale;
    sysctl_tcp_workaround_signed_windows = c.signed_windows;
    sent.clear();
    sock *sk = established();
    tcp_sock *tp = tcp_sk(sk);
    sk->rcvbuf = c.rcvbuf;
    tp->window_clamp = tp->rcv_ssthresh = 1u << 20;
    tp->rx_opt.rcv_wscale = c.wscale & 0xf;
    tp->rcv_wnd = 0;  // nothing offered yet that the window must keep
    EXPECT_EQ(__tcp_select_window(sk), c.want_window);
    tcp_send_ack(sk);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].window, c.want_field);
  }
  sysctl_tcp_adv_win_scale = saved_scale;
  sysctl_tcp_workaround_signed_windows = saved_signed;
}

TEST_F(TcpQueue, PollReportsReadableHangupAndUrgentData) {
  sock *sk = established();
  socket so = {};
  so.sk = sk;
  socket_waitq wq = {};
  init_waitqueue_head(&wq.wait);
  sk->wq = &wq;
  EXPECT_EQ(tcp_poll(nullptr, &so, nullptr), POLLOUT | POLLWRNORM);
  deliver(sk, 5000, 10, TCPHDR_URG, 1);
  unsigned int m = tcp_poll(nullptr, &so, nullptr);
  EXPECT_TRUE(m & POLLPRI);
  EXPECT_TRUE(m & POLLIN) << "nine bytes after the urgent one";
  tcp_sk(sk)->pred_flags = 0;
  deliver(sk, 5010, 0, TCPHDR_FIN);
  m = tcp_poll(nullptr, &so, nullptr);
  EXPECT_EQ(m & (POLLIN | POLLRDNORM | 0x2000u), POLLIN | POLLRDNORM | 0x2000u);
  EXPECT_FALSE(m & POLLHUP) << "only the receive side is shut";
  sk->state = TCP_CLOSE;
  EXPECT_TRUE(tcp_poll(nullptr, &so, nullptr) & POLLHUP);
  sk->wq = nullptr;
}

}  // namespace
}  // namespace zavik
