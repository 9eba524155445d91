// Listeners and the handshake's two ends: request records with their
// SYN-ACK timer and its pruning, deferred accept, the checks of the final
// ACK, children in the accept queue, the flood message, connect() and the
// take-over of a TIME-WAIT four-tuple.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <host/printk.h>
#include <host/startup.h>
#include <host/timer.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/route.h>
#include <net/tcp.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/inet.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>
#include <zavik/timekeeping.h>

#include <crypto/aes.h>
#include <net/secure_seq.h>
#include <net/tcp_fastopen.h>
#include <zavik/crypto.h>

#include "../socket/socket_support.h"
#include "fake_ipv4.h"

namespace zavik {

// ---- The IPv4 services the connection side calls -------------------------------------------

int __ip_options_echo(net *, ip_options *, skbuff *, const ip_options *) { return -EINVAL; }
// SYN-ACKs leave through here without an IP header, so the addresses come from the arguments. The
// call owns the buffer: it is recorded in `sent` and then freed.
int ip_build_and_send_pkt(skbuff *skb, const sock *, __be32 saddr, __be32 daddr, ip_options_rcu *) {
  tcptest::sent.push_back(tcptest::parse_segment(skb->data, skb->len, be32_to_cpu(saddr), be32_to_cpu(daddr)));
  kfree_skb(skb);
  return 0;
}
int ip_setsockopt(sock *, int, int, char __user *, unsigned int) { return -ENOPROTOOPT; }
int ip_getsockopt(sock *, int, int, char __user *, int __user *) { return -ENOPROTOOPT; }

namespace {

using namespace tcptest;

// MSS 1460, SACK permitted, timestamps (TSval 5000) and window scale 7.
const std::vector<u8> kSynOptions = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0x13, 0x88, 0, 0, 0, 0, 1, 3, 3, 7};

// Segments go straight into tcp_v4_rcv(). SYN-ACKs and the sockets' own segments are collected in
// `sent`, answers sent without a socket in `replies`.
class TcpListen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host::socket_test_identity();
    skb_init();
    init_tcp_tables();
    // TcpConnect inherits this set-up, so it runs once for each suite. The check keeps the
    // protocol from being registered a second time.
    if (!tcp_request_sock_ops.slab) {
      ASSERT_EQ(proto_register(&tcp_prot, 1), 0);
    }
  }
  void SetUp() override {
    replies.clear();
    sent.clear();
    jiffies = 100000;
    // Some tests force cookies on and leave them so. The reset here gives the next test normal
    // request handling.
    init_net.ipv4.sysctl_tcp_syncookies = 0;
    // The orphan count is global, so TearDown() compares it with this start value and not with
    // zero.
    orphans_ = tcp_orphan_count;
  }
  void TearDown() override {
    for (sock *sk : socks_) {
      if (sk->state == TCP_LISTEN) {
        // The state changes first, then the children still waiting in the accept queue are
        // destroyed, then the requests. Sockets in other states are just freed.
        tcp_set_state(sk, TCP_CLOSE);
        inet_csk_listen_stop(sk);
        drop_requests(sk);
      }
      free_tcp_sock(sk);
    }
    EXPECT_EQ(tcp_orphan_count, orphans_) << "every orphaned child was destroyed";
  }

  sock *listener(int backlog) {
    sock *sk = new_tcp_sock();
    socks_.push_back(sk);
    inet_csk(sk)->af_ops = &ipv4_specific;
    // The listener is bound to no address, so it takes connections to LOCAL by wildcard. Port 80
    // is where the test segments go.
    sk->rcv_saddr = 0;
    inet_sk(sk)->inet_saddr = 0;
    sk->daddr = 0;
    sk->num = 80;
    EXPECT_EQ(inet_csk_listen_start(sk, backlog), 0);
    EXPECT_EQ(sk->state, TCP_LISTEN);
    return sk;
  }
  // The requests a test left are dropped with the hash's and the pending
  // timer's references (the test holds none of its own).
  static void drop_requests(sock *l) {
    // Covers the client ports 40000 to 40009 only. A test that uses another port must clean up its
    // own requests.
    for (u16 port = 40000; port < 40010; port++)
      if (request_sock *req = find(port))
        inet_csk_reqsk_queue_drop(l, req);
  }
  // The request of PEER:sport, or nullptr; the reference the lookup takes is
  // dropped again (the hash and the timer hold theirs).
  static request_sock *find(u16 sport) {
    // Requests live in the same table as established sockets, so the state tells whether the match
    // is still a request or already a child.
    sock *sk = __inet_lookup_established(&init_net, &tcp_hashinfo, cpu_to_be32(PEER), htons(sport),
                                         cpu_to_be32(LOCAL), 80, 0, 0);
    if (!sk)
      return nullptr;
    // Read before the reference is given up, since the object may not be touched after that.
    bool request = sk->state == TCP_NEW_SYN_RECV;
    sock_gen_put(sk);
    return request ? inet_reqsk(sk) : nullptr;
  }
  // A SYN at 1000 takes one sequence number, which is why ack() starts at 1001 by default.
  static void syn(u16 sport, u32 seq = 1000) {
    seg_spec s;
    s.sport = sport;
    s.seq = seq;
    s.flags = TCPHDR_SYN;
    s.options = kSynOptions;
    tcp_v4_rcv(make_segment(s));
  }
  // Carries no options, not even the timestamps that were agreed. Tests that need an echoed
  // timestamp build their own segment.
  static void ack(u16 sport, u32 ack_seq, unsigned int payload = 0, u32 seq = 1001) {
    seg_spec s;
    s.sport = sport;
    s.seq = seq;
    s.ack = ack_seq;
    s.flags = TCPHDR_ACK;
    s.window = 1000;
    s.payload = payload;
    tcp_v4_rcv(make_segment(s));
  }
  // Runs the request's timer at its expiry; the SYN-ACKs it sent.
  static size_t expire(request_sock *req) {
    size_t before = sent.size();
    // The clock jumps to this request's own expiry. With several requests it may step back between
    // calls, since each has its own schedule.
    jiffies = req->rsk_timer.expires;
    EXPECT_TRUE(host::run_timer(&req->rsk_timer));
    return sent.size() - before;
  }

  // An accepted child whose peer is gone: reset and closed.
  static void release(sock *child) {
    // Disconnecting first ends the connection at once, so the close leaves no orphan behind for
    // TearDown() to find.
    tcp_disconnect(child, 0);
    tcp_close(child, 0);
  }

  std::vector<sock *> socks_;
  s64 orphans_ = 0;
};

TEST_F(TcpListen, SynAckRetransmitsBackOffAndTheRequestExpires) {
  sock *l = listener(16);
  syn(40000);
  ASSERT_EQ(sent.size(), 1u);
  const segment sa = sent[0];
  EXPECT_EQ(sa.flags, TCPHDR_SYN | TCPHDR_ACK);
  EXPECT_EQ(sa.ack, 1001u);
  EXPECT_EQ(sa.sport, 80);
  EXPECT_EQ(sa.dport, 40000);
  EXPECT_EQ(sa.daddr, PEER);
  // MSS, SACK-permitted with the timestamps (echoing 5000), window scale.
  ASSERT_EQ(sa.options.size(), 20u);
  EXPECT_EQ(std::vector<u8>(sa.options.begin(), sa.options.begin() + 4), (std::vector<u8>{2, 4, 0x05, 0xb4}));
  EXPECT_EQ(std::vector<u8>(sa.options.begin() + 4, sa.options.begin() + 8), (std::vector<u8>{4, 2, 8, 10}));
  // Offsets into the options: MSS at 0 to 3, SACK-permitted at 4, the timestamp option at 6 with
  // its own value at 8 and the echo at 12, then padding and window scale from 16.
  EXPECT_EQ(get_be32(&sa.options[12]), 5000u);
  EXPECT_EQ(sa.options[16], 1);
  EXPECT_EQ(sa.options[17], 3);

  request_sock *req = find(40000);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(inet_csk_reqsk_queue_len(l), 1);
  unsigned long start = jiffies;
  std::vector<unsigned long> at;
  // The waits double from 1 s: 100, 200, 400, 800 and 1600 ticks add up to 3100. The sixth wait of
  // 3200 ends at 6300 ticks, or 63 s, where the request is dropped without another SYN-ACK.
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(expire(req), 1u);
    at.push_back(jiffies - start);
    EXPECT_EQ(sent.back().seq, sa.seq) << "a retransmission repeats the SYN-ACK";
  }
  EXPECT_EQ(at, (std::vector<unsigned long>{100, 300, 700, 1500, 3100}));
  EXPECT_EQ(req->rsk_timer.expires - start, 6300u);
  EXPECT_EQ(expire(req), 0u);
  EXPECT_EQ(find(40000), nullptr) << "dropped at 63 s";
  EXPECT_EQ(inet_csk_reqsk_queue_len(l), 0);
  EXPECT_EQ(atomic_read(&inet_csk(l)->accept_queue.young), 0);
}

TEST_F(TcpListen, OldRequestsArePrunedWhenTheQueueIsMoreThanHalfFull) {
  sock *l = listener(16);
  std::vector<request_sock *> reqs;
  for (u16 p = 40000; p < 40005; p++) {
    syn(p);
    reqs.push_back(find(p));
    ASSERT_NE(reqs.back(), nullptr);
  }
  // Lowered after the five requests exist, because a queue this small would not have admitted them
  // all.
  l->max_ack_backlog = 4;  // a second listen() with backlog 4
  for (request_sock *req : reqs)
    EXPECT_EQ(expire(req), 1u);
  // Each SYN-ACK has now been sent again, so no request counts as young. Young ones would raise
  // the number of retries the old ones get.
  EXPECT_EQ(atomic_read(&inet_csk(l)->accept_queue.young), 0);
  // Five old requests in a queue for four: two retransmissions, then dropped.
  EXPECT_EQ(expire(reqs[0]), 1u);
  // With the round above this request had its two retransmissions, so it is dropped here and four
  // remain.
  EXPECT_EQ(expire(reqs[0]), 0u);
  EXPECT_EQ(find(40000), nullptr);
  EXPECT_EQ(inet_csk_reqsk_queue_len(l), 4);
  // Four are not more than half of the room: all five retries again.
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(expire(reqs[1]), 1u);
  // One retransmission in the round for all and four in the loop make five, the full number. The
  // turning point lies between four and five held requests, so the half is not taken of the
  // backlog of 4 alone.
  EXPECT_EQ(expire(reqs[1]), 0u);
  EXPECT_EQ(find(40001), nullptr);
}

TEST_F(TcpListen, DeferredAcceptWaitsSilentlyThenAcceptsData) {
  sock *l = listener(16);
  inet_csk(l)->accept_queue.rskq_defer_accept = 3;
  syn(40000);
  ASSERT_EQ(sent.size(), 1u);
  u32 isn = sent[0].seq;
  ack(40000, isn + 1);
  request_sock *req = find(40000);
  ASSERT_NE(req, nullptr) << "a bare ACK makes no child";
  EXPECT_TRUE(inet_rsk(req)->acked);
  // The bare ACK was noted but not acted on. The first two expiries stay silent, and the third
  // sends a SYN-ACK so that the client answers once more.
  EXPECT_EQ(expire(req), 0u);
  EXPECT_EQ(expire(req), 0u);
  EXPECT_EQ(expire(req), 1u) << "the last chance: SYN-ACKs again";

  int err = 0;
  EXPECT_EQ(inet_csk_accept(l, O_NONBLOCK, &err, false), nullptr);
  EXPECT_EQ(err, -EAGAIN);
  // The same acknowledgement as before, now with 100 bytes: the data is what lets the request
  // become a child.
  ack(40000, isn + 1, 100);
  EXPECT_EQ(find(40000), nullptr) << "data makes the child at once";
  EXPECT_EQ(l->ack_backlog, 1u);
  sock *child = inet_csk_accept(l, O_NONBLOCK, &err, false);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->state, TCP_ESTABLISHED);
  EXPECT_EQ(l->ack_backlog, 0u);
  release(child);
}

TEST_F(TcpListen, HandshakeMakesAnAcceptableChild) {
  sock *l = listener(16);
  tcp_sk(l)->rx_opt.user_mss = 1000;
  syn(40000);
  ASSERT_EQ(sent.size(), 1u);
  u32 isn = sent[0].seq;
  EXPECT_EQ(get_be16(&sent[0].options[2]), 1000) << "the listener's MSS limit";
  ack(40000, isn + 1);
  EXPECT_EQ(find(40000), nullptr) << "the child replaced the request";
  sock *est = __inet_lookup_established(&init_net, &tcp_hashinfo, cpu_to_be32(PEER), htons(40000),
                                        cpu_to_be32(LOCAL), 80, 0, 0);
  ASSERT_NE(est, nullptr);
  // Gives back the lookup's reference. The pointer stays good for the comparison below because the
  // accept queue still holds the child.
  sock_put(est);
  int err = 0;
  // Called without O_NONBLOCK: the child is already queued, so there is nothing to wait for.
  sock *child = inet_csk_accept(l, 0, &err, false);
  ASSERT_EQ(child, est);
  tcp_sock *tp = tcp_sk(child);
  EXPECT_EQ(child->state, TCP_ESTABLISHED);
  EXPECT_EQ(tp->snd_una, isn + 1);
  EXPECT_EQ(tp->rcv_nxt, 1001u);
  // 1000 << 7 is 128000 bytes. The shift applies because this is the final ACK; the window in a
  // SYN is never scaled.
  EXPECT_EQ(tp->snd_wnd, 1000u << 7) << "the peer's window, scaled";
  EXPECT_EQ(tp->rx_opt.ts_recent, 5000u);
  // The timestamp option takes 10 bytes and 2 of padding in each segment, so 988 bytes of data
  // remain.
  EXPECT_EQ(tp->advmss, 1000 - 12) << "the listener's MSS limit, less the timestamp option";
  EXPECT_EQ(child->daddr, cpu_to_be32(PEER));
  EXPECT_EQ(inet_sk(child)->inet_saddr, cpu_to_be32(LOCAL));
  EXPECT_EQ(inet_csk(child)->bind_hash, inet_csk(l)->bind_hash) << "the child shares the listener's port";
  release(child);
}

TEST_F(TcpListen, RetransmittedSynIsAnsweredOncePerRateLimit) {
  listener(16);
  syn(40000);
  request_sock *req = find(40000);
  ASSERT_NE(req, nullptr);
  // 100 ms after the first SYN-ACK the repeated SYN is still answered. The limit runs from that
  // answer, so the SYN 100 ms later gets none.
  jiffies = jiffies + 10;
  syn(40000);
  ASSERT_EQ(sent.size(), 2u) << "the SYN-ACK again";
  EXPECT_EQ(sent[1].seq, sent[0].seq);
  EXPECT_EQ(req->rsk_timer.expires, jiffies + 100) << "the timer moves out";
  jiffies = jiffies + 10;
  syn(40000);
  EXPECT_EQ(sent.size(), 2u) << "within 500 ms: unanswered";
  EXPECT_EQ(find(40000), req);
}

TEST_F(TcpListen, BadSegmentsForARequest) {
  listener(16);
  syn(40000);
  u32 isn = sent[0].seq;
  // Acknowledging another SYN-ACK draws the listener's RST; the request stays.
  ack(40000, isn + 7);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].flags, TCPHDR_RST);
  // The RST takes its sequence number from the bad acknowledgement, the only value that the sender
  // will accept.
  EXPECT_EQ(replies[0].seq, isn + 7);
  EXPECT_NE(find(40000), nullptr);
  // Out of the window: a bare ACK answers, nothing changes.
  replies.clear();
  // The acknowledgement is right but the sequence number is a million past the window, so the
  // answer states what is expected and the request is left alone.
  ack(40000, isn + 1, 0, 1001 + 1000000);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].flags, TCPHDR_ACK);
  EXPECT_EQ(replies[0].seq, isn + 1);
  EXPECT_EQ(replies[0].ack, 1001u);
  EXPECT_NE(find(40000), nullptr);
  // A SYN at another sequence number inside the window resets the request.
  replies.clear();
  // A SYN at 1000 would be a retransmission and get the SYN-ACK again. At 1001 it lies inside the
  // window and cannot belong to this handshake.
  syn(40000, 1001);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].flags & TCPHDR_RST);
  EXPECT_EQ(find(40000), nullptr);
}

TEST_F(TcpListen, FullQueueDropsSynsAndLogsOnce) {
  sock *l = listener(2);
  host::reset_printk();
  // Four SYNs for a queue of two: two are answered and two are counted as drops. Cookies are off,
  // so the message speaks of dropping, and it appears once for both drops.
  for (u16 p = 40000; p < 40004; p++)
    syn(p);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(find(40002), nullptr);
  EXPECT_EQ(atomic_read(&l->drops), 2);
  EXPECT_EQ(host::printk_messages.count, 1);
  EXPECT_NE(strstr(host::printk_messages.text,
                   "TCP: request_sock_TCP: Possible SYN flooding on port 80. Dropping request.  Check SNMP counters."),
            nullptr)
      << host::printk_messages.text;
}

// With cookies forced no request is kept; the final ACK's cookie and its
// echoed timestamp rebuild the connection with the SYN's options.
TEST_F(TcpListen, SynCookieRebuildsTheConnectionFromTheFinalAck) {
  sock *l = listener(16);
  init_net.ipv4.sysctl_tcp_syncookies = 2;
  host::ktime_now = 5000000123456ll;  // the timestamp clock at 5000000 ms
  syn(40000);
  ASSERT_EQ(sent.size(), 1u);
  const segment sa = sent[0];
  EXPECT_EQ(find(40000), nullptr) << "no request is kept";
  ASSERT_EQ(sa.options.size(), 20u);
  u32 tsval = get_be32(&sa.options[8]);
  // Timestamps are shifted by an offset that depends on the address pair. It has to come off
  // before the option bits show.
  u32 ts_off = secure_tcp_ts_off(&init_net, cpu_to_be32(LOCAL), cpu_to_be32(PEER));
  // 5000000 is a multiple of 64, so adding 7 | 0x10 = 23 would run ahead of the clock. The stamp
  // goes one step back, to 4999936 + 23 = 4999959.
  EXPECT_EQ((tsval - ts_off) & 63, 7u | 0x10) << "window scale 7 and SACK in the timestamp";

  seg_spec s;
  s.sport = 40000;
  s.seq = 1001;
  s.ack = sa.seq + 1;
  s.flags = TCPHDR_ACK;
  s.window = 1000;
  // Two bytes of padding, then the timestamp option with the client's value 5001. The last four
  // bytes are its echo, filled in below, highest byte first.
  s.options = {1, 1, 8, 10, 0, 0, 0x13, 0x89, 0, 0, 0, 0};
  for (int i = 0; i < 4; i++)
    s.options[8 + i] = static_cast<u8>(tsval >> (24 - 8 * i));
  tcp_v4_rcv(make_segment(s));
  int err = 0;
  sock *child = inet_csk_accept(l, O_NONBLOCK, &err, false);
  ASSERT_NE(child, nullptr) << err;
  tcp_sock *tp = tcp_sk(child);
  EXPECT_EQ(child->state, TCP_ESTABLISHED);
  EXPECT_EQ(tp->snd_una, sa.seq + 1);
  EXPECT_EQ(tp->rx_opt.snd_wscale, 7);
  EXPECT_TRUE(tp->rx_opt.sack_ok);
  EXPECT_TRUE(tp->rx_opt.tstamp_ok);
  EXPECT_EQ(tp->rx_opt.ts_recent, 5001u);
  EXPECT_EQ(tp->rx_opt.mss_clamp, 1460);
  EXPECT_EQ(tp->tsoffset, ts_off);
  release(child);

  // A changed cookie is no cookie: the listener answers with a RST.
  syn(40001);
  const segment sa1 = sent.back();
  replies.clear();
  ack(40001, sa1.seq + 1 + 0x10000);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].flags & TCPHDR_RST, TCPHDR_RST);
  EXPECT_EQ(replies[0].seq, sa1.seq + 1 + 0x10000);

  // A valid cookie more than 120 s after the last overflow is not taken.
  syn(40002);
  const segment sa2 = sent.back();
  // On a listener this field holds the tick of the last overflow. 12101 ticks are 121.01 s, just
  // past the limit. It is set after the SYN, so that nothing the SYN does to the stamp can undo
  // it.
  tcp_sk(l)->rx_opt.ts_recent_stamp = static_cast<s32>(jiffies - 12101);
  replies.clear();
  ack(40002, sa2.seq + 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].flags & TCPHDR_RST, TCPHDR_RST);
  EXPECT_EQ(inet_csk_accept(l, O_NONBLOCK, &err, false), nullptr);
}

// The final ACK of a cookie handshake carries a byte and finds the accept
// queue full, so it is dropped; the peer's FIN, one past that byte, then
// reaches the listener with room in the queue. It must not be taken for a
// cookie (a child made from it would start past the lost byte): the
// listener answers it with a RST, and the ACK with the byte, sent again,
// still makes a child that holds it.
TEST_F(TcpListen, SynCookieChildNeverStartsPastAByteThePeerSent) {
  sock *l = listener(1);
  init_net.ipv4.sysctl_tcp_syncookies = 2;
  syn(40000);
  const u32 isn = sent.back().seq;
  syn(40001);
  ack(40001, sent.back().seq + 1);
  ASSERT_EQ(l->ack_backlog, 1u);
  // One child is waiting, and a limit of 0 makes that count as full.
  l->max_ack_backlog = 0;  // full now

  // The byte has sequence number 1001. No request exists that could remember this ACK, so dropping
  // it leaves the listener with no trace of the client.
  ack(40000, isn + 1, 1);
  EXPECT_EQ(l->ack_backlog, 1u) << "the ACK with the byte made no child";
  int err = 0;
  sock *first = inet_csk_accept(l, O_NONBLOCK, &err, false);
  ASSERT_NE(first, nullptr) << err;
  release(first);
  // There is room again, so if the FIN below makes no child, the cookie check is the reason and
  // not a full queue.
  l->max_ack_backlog = 1;

  replies.clear();
  seg_spec fin;
  fin.sport = 40000;
  fin.seq = 1002;
  fin.ack = isn + 1;
  fin.flags = TCPHDR_ACK | TCPHDR_FIN;
  fin.window = 1000;
  tcp_v4_rcv(make_segment(fin));
  sock *wrong = inet_csk_accept(l, O_NONBLOCK, &err, false);
  EXPECT_EQ(wrong, nullptr) << "the FIN made a child starting at " << (wrong ? tcp_sk(wrong)->rcv_nxt : 0);
  // A wrongly made child is released, so that the rest of the test and the orphan count in
  // TearDown() still hold.
  if (wrong)
    release(wrong);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].flags & TCPHDR_RST, TCPHDR_RST);

  ack(40000, isn + 1, 1);
  sock *child = inet_csk_accept(l, O_NONBLOCK, &err, false);
  ASSERT_NE(child, nullptr) << err;
  // The child starts at 1001, right after the SYN, and has received one byte.
  EXPECT_EQ(tcp_sk(child)->rcv_nxt, 1002u);
  EXPECT_EQ(tcp_sk(child)->rcv_nxt - tcp_sk(child)->copied_seq, 1u) << "the byte waits to be read";
  release(child);
}

// Fast Open on a listener whose queue limit is set: a cookie request gets
// the cookie of the address pair, a SYN with it and data yields a child
// before the final ACK, a wrong cookie only gets the right one offered.
TEST_F(TcpListen, FastOpenChildTakesTheSynData) {
  // Another test in the same program may have registered the cipher already, and it must not be
  // registered twice.
  if (!crypto_has_alg("aes", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK)) {
    ASSERT_EQ(aes_init(), 0);
  }
  const u8 key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(tcp_fastopen_key_write(key), 0);
  tcp_fastopen_cookie valid{};
  // Client first, then server, the order of the addresses in the client's SYN. Swapped, the cookie
  // would not match what the listener computes.
  ASSERT_TRUE(tcp_fastopen_cookie_gen_v4(cpu_to_be32(PEER), cpu_to_be32(LOCAL), &valid));
  // The setting is global, so the old value is kept and put back at the end.
  const int saved = sysctl_tcp_fastopen;
  sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;
  sock *l = listener(16);
  l->protocol = IPPROTO_TCP;  // as socket() sets it: accept leaves a Fast Open request to its child
  fastopen_queue_tune(l, 4);
  auto fo_syn = [](u16 sport, const std::vector<u8> &cookie, unsigned int payload) {
    seg_spec s;
    s.sport = sport;
    s.seq = 1000;
    s.flags = TCPHDR_SYN;
    // Kind 34 is Fast Open, and its length counts the two header bytes. With an 8-byte cookie the
    // options take 14 bytes and are padded to 16, since the TCP header is measured in 4-byte
    // words.
    s.options = {2, 4, 0x05, 0xb4, 34, static_cast<u8>(2 + cookie.size())};
    for (u8 b : cookie)
      s.options.push_back(b);
    while (s.options.size() % 4)
      s.options.push_back(1);
    s.payload = payload;
    tcp_v4_rcv(make_segment(s));
  };
  // Walks the options for kind 34 and returns the bytes after its header. Kind 1 is a single byte
  // without a length. A length below 2 stops the walk, since a length of 0 would never move it
  // forward.
  auto offered = [](const segment &sa) {
    for (size_t i = 0; i + 1 < sa.options.size();) {
      u8 kind = sa.options[i];
      if (kind == 1) {
        i++;
        continue;
      }
      if (kind == 34)
        return std::vector<u8>(sa.options.begin() + i + 2, sa.options.begin() + i + sa.options[i + 1]);
      if (kind == 0 || sa.options[i + 1] < 2)
        break;
      i += sa.options[i + 1];
    }
    return std::vector<u8>{};
  };
  const std::vector<u8> good(valid.val, valid.val + 8);

  fo_syn(40000, {}, 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(offered(sent[0]), good) << "a cookie request is answered with the cookie";
  EXPECT_NE(find(40000), nullptr) << "and the normal handshake";

  std::vector<u8> wrong = good;
  // One flipped bit is enough to make the cookie wrong.
  wrong[0] ^= 1;
  fo_syn(40001, wrong, 100);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(offered(sent[1]), good);
  EXPECT_EQ(sent[1].ack, 1001u) << "the data of a SYN with a wrong cookie is not taken";
  int err = 0;
  EXPECT_EQ(inet_csk_accept(l, O_NONBLOCK, &err, false), nullptr);

  fo_syn(40002, good, 100);
  ASSERT_EQ(sent.size(), 3u);
  // 1000, plus one for the SYN, plus 100 bytes of data.
  EXPECT_EQ(sent[2].ack, 1101u) << "the SYN-ACK acknowledges the SYN's data";
  EXPECT_TRUE(offered(sent[2]).empty()) << "no cookie is offered to a client that has it";
  sock *child = inet_csk_accept(l, O_NONBLOCK, &err, false);
  ASSERT_NE(child, nullptr) << "the child is acceptable before the final ACK";
  EXPECT_EQ(child->state, TCP_SYN_RECV);
  EXPECT_EQ(tcp_sk(child)->rcv_nxt, 1101u);
  EXPECT_EQ(skb_queue_len(&child->receive_queue), 1u);
  EXPECT_EQ(inet_csk(l)->accept_queue.fastopenq.qlen, 1);
  // The child is still in SYN_RECV, so its request still counts against the listener's Fast Open
  // limit. Ending the child must lower that count, or the limit would fill up for good.
  tcp_done(child);  // gives the Fast Open request back
  EXPECT_EQ(inet_csk(l)->accept_queue.fastopenq.qlen, 0);
  release(child);
  sysctl_tcp_fastopen = saved;
}

TEST_F(TcpListen, StoppingAListenerResetsAndDestroysQueuedChildren) {
  sock *l = listener(16);
  for (u16 p = 40000; p < 40002; p++) {
    syn(p);
    // Takes the number from the SYN-ACK just sent, so each SYN must be followed by its own ACK
    // before the next one goes out.
    ack(p, sent.back().seq + 1);
  }
  EXPECT_EQ(l->ack_backlog, 2u);
  sent.clear();
  tcp_close(l, 0);
  // tcp_close() gave the listener up, so it is taken off the list, or TearDown() would free it
  // again.
  socks_.clear();
  EXPECT_EQ(sent.size(), 2u);
  for (const segment &s : sent)
    EXPECT_TRUE(s.flags & TCPHDR_RST);
  EXPECT_EQ(__inet_lookup_established(&init_net, &tcp_hashinfo, cpu_to_be32(PEER), htons(40000), cpu_to_be32(LOCAL),
                                      80, 0, 0),
            nullptr);
}

TEST_F(TcpListen, FullAcceptQueueKeepsTheRequestOrAbortsIt) {
  struct {
    const char *name;
    int abort_on_overflow;
    bool kept;
    u16 port;
  } cases[] = {
      {"kept for the next ACK", 0, true, 40000},
      {"aborted", 1, false, 40002},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    replies.clear();
    sock *l = listener(2);
    syn(c.port);
    syn(static_cast<u16>(c.port + 1));
    ack(c.port, sent[0].seq + 1);
    EXPECT_EQ(l->ack_backlog, 1u);
    l->max_ack_backlog = 0;  // full now
    // The switch is global, so it is on for this single ACK and off again right after it.
    sysctl_tcp_abort_on_overflow = c.abort_on_overflow;
    ack(static_cast<u16>(c.port + 1), sent[1].seq + 1);
    sysctl_tcp_abort_on_overflow = 0;
    request_sock *req = find(static_cast<u16>(c.port + 1));
    EXPECT_EQ(l->ack_backlog, 1u) << "no child";
    if (c.kept) {
      ASSERT_NE(req, nullptr);
      // The ACK is remembered although no child was made, so the request can still complete once
      // there is room.
      EXPECT_TRUE(inet_rsk(req)->acked);
      EXPECT_TRUE(replies.empty());
    } else {
      EXPECT_EQ(req, nullptr);
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].flags, TCPHDR_RST);
    }
    // Each case has its own listener on port 80, so this one is taken down before the next starts.
    // In the closed state TearDown() just frees it.
    tcp_set_state(l, TCP_CLOSE);
    inet_csk_listen_stop(l);
    drop_requests(l);
  }
}

// ---- connect() ------------------------------------------------------------------------------

class TcpConnect : public TcpListen {
 protected:
  sock *sock_() {
    sock *sk = new_tcp_sock();
    socks_.push_back(sk);
    inet_csk(sk)->af_ops = &ipv4_specific;
    // The addresses are cleared, so connect() has to take the source from the route and choose a
    // port itself.
    inet_sk(sk)->inet_saddr = 0;
    sk->rcv_saddr = 0;
    sk->daddr = 0;
    return sk;
  }
  static sockaddr_in peer(u16 family = AF_INET) {
    sockaddr_in a = {};
    a.sin_family = family;
    a.sin_port = htons(80);
    a.sin_addr = cpu_to_be32(PEER);
    return a;
  }
};

TEST_F(TcpConnect, BadAddressesChangeNothing) {
  sock *sk = sock_();
  sockaddr_in a = peer();
  // 15 bytes is one short of a sockaddr_in.
  EXPECT_EQ(tcp_v4_connect(sk, reinterpret_cast<sockaddr *>(&a), 15), -EINVAL);
  a = peer(AF_INET6);
  EXPECT_EQ(tcp_v4_connect(sk, reinterpret_cast<sockaddr *>(&a), sizeof(a)), -EAFNOSUPPORT);
  EXPECT_EQ(sk->state, TCP_CLOSE);
  EXPECT_TRUE(sent.empty());
}

TEST_F(TcpConnect, ConnectSendsTheSynAndEstablishes) {
  sock *sk = sock_();
  sockaddr_in a = peer();
  ASSERT_EQ(tcp_v4_connect(sk, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  EXPECT_EQ(sk->state, TCP_SYN_SENT);
  EXPECT_EQ(sk->rcv_saddr, cpu_to_be32(LOCAL)) << "the route's source";
  EXPECT_NE(sk->num, 0) << "a local port was chosen";
  ASSERT_EQ(sent.size(), 1u);
  const segment &s = sent[0];
  EXPECT_EQ(s.flags, TCPHDR_SYN);
  // The SYN takes one sequence number, so the next byte to be written is already one past it.
  EXPECT_EQ(s.seq, tcp_sk(sk)->write_seq - 1) << "the first sequence number";
  EXPECT_EQ(s.options.size(), 20u) << "MSS, SACK-permitted, timestamps, window scale";
  // The peer's SYN-ACK completes it.
  seg_spec sa;
  sa.sport = 80;
  // The port that connect() chose, so the answer finds this socket.
  sa.dport = sk->num;
  sa.seq = 5000;
  sa.ack = s.seq + 1;
  sa.flags = TCPHDR_SYN | TCPHDR_ACK;
  sa.options = {2, 4, 0x05, 0xb4};
  tcp_v4_rcv(make_segment(sa));
  EXPECT_EQ(sk->state, TCP_ESTABLISHED);
  EXPECT_EQ(tcp_sk(sk)->rcv_nxt, 5001u);
}

TEST_F(TcpConnect, ConnectTakesOverATimeWaitFourTupleWithTimestamps) {
  struct {
    const char *name;
    s32 ts_recent_stamp;
    int result;
    u16 port;
  } cases[] = {
      {"timestamps recorded", static_cast<s32>(get_seconds() - 10), 0, 33000},
      {"no timestamps", 0, -EADDRNOTAVAIL, 33002},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    sock *sk = sock_();
    // The local port is fixed, so connect() cannot avoid the TIME-WAIT record by choosing another
    // one. It must take the four-tuple over or fail.
    ASSERT_EQ(inet_csk_get_port(sk, c.port), 0);
    inet_sk(sk)->inet_sport = htons(c.port);
    sk->rcv_saddr = inet_sk(sk)->inet_saddr = cpu_to_be32(LOCAL);
    // The record lives on the stack, so it must be out of the hash before the loop body ends. A
    // successful connect() removes it; otherwise the test does.
    tcp_timewait_sock tw = {};
    tw.daddr = cpu_to_be32(PEER);
    tw.rcv_saddr = cpu_to_be32(LOCAL);
    tw.dport = htons(80);
    tw.num = c.port;
    tw.family = AF_INET;
    tw.state = TCP_TIME_WAIT;
    tw.net = &init_net;
    tw.tw_snd_nxt = 7000;
    tw.tw_ts_recent = 1234;
    tw.tw_ts_recent_stamp = c.ts_recent_stamp;
    atomic_set(&tw.tw_refcnt, 2);  // the hash's and the test's
    auto *twsk = reinterpret_cast<sock *>(&tw);
    ASSERT_TRUE(inet_ehash_insert(twsk, nullptr));
    sockaddr_in a = peer();
    EXPECT_EQ(tcp_v4_connect(sk, reinterpret_cast<sockaddr *>(&a), sizeof(a)), c.result);
    if (c.result == 0) {
      EXPECT_TRUE(nulls_unhashed(&tw.node)) << "the new connection replaced the record";
      ASSERT_EQ(sent.size(), 1u);
      // The new connection starts at 72537, more than an unscaled window of 65535 past the old
      // one's next number, so late segments of the old one fall outside.
      EXPECT_EQ(sent[0].seq, 7000u + 65537u);
      // The peer's last timestamp carries over, so old duplicates can be told from new segments by
      // their timestamps.
      EXPECT_EQ(tcp_sk(sk)->rx_opt.ts_recent, 1234u);
    } else {
      EXPECT_EQ(sk->state, TCP_CLOSE);
      EXPECT_FALSE(nulls_unhashed(&tw.node));
      nulls_del_init(&tw.node);
    }
  }
}

}  // namespace
}  // namespace zavik
