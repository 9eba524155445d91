// SYN cookies (MSS classes, the two valid periods, the timestamp's option
// bits), Fast Open cookies against an independent AES, the client's SYN-loss
// and blackhole back-off, and the metrics cache's save rules, slot reuse and
// sizing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include <crypto/aes.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/route.h>
#include <net/tcp.h>
#include <net/tcp_fastopen.h>
#include <net/tcp_metrics.h>
#include <net/tcp_syncookies.h>
#include <zavik/inet.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>

#include "fake_ipv4.h"

namespace zavik {

// The host has no netlink sockets: TCP's late start-up gets only the
// cache's table (the family is tested on the board).
void tcp_later_init() { tcp_net_metrics_init(&init_net); }
// One tick counter on the host: the 64-bit count is jiffies.
u64 get_jiffies_64() { return jiffies; }

namespace {

using namespace tcptest;

// ---- SYN cookies ------------------------------------------------------------------------------

struct cookie_headers {
  iphdr iph{};
  tcphdr syn{}, ack{};
  // The ACK's sequence number is one past the SYN's, 1001 after 1000, as in a real handshake. The
  // cookie is made from the SYN's number and checked from the ACK's, so the two must stay one
  // apart.
  cookie_headers(u16 sport = 40000) {
    iph.saddr = cpu_to_be32(PEER);
    iph.daddr = cpu_to_be32(LOCAL);
    syn.source = ack.source = htons(sport);
    syn.dest = ack.dest = htons(80);
    syn.seq = cpu_to_be32(1000);
    ack.seq = cpu_to_be32(1001);
  }
};

TEST(SynCookie, MssComesBackAsItsClass) {
  // A value is rounded down to the largest class that fits: 1299 misses 1300 and falls to 536, and
  // 9000 ends at 1460. Below the smallest class it goes up instead, 500 to 536.
  const struct {
    u16 mss, cls;
  } cases[] = {{1400, 1300}, {500, 536}, {9000, 1460}, {1299, 536}, {1300, 1300}, {1440, 1440}, {1460, 1460}};
  cookie_headers h;
  for (const auto &c : cases) {
    // The call rewrites the MSS through the pointer, so it gets a copy and the table's value stays
    // for the comparison.
    u16 mss = c.mss;
    // The period count is passed in as 500, so the result does not depend on the clock.
    u32 isn = __cookie_v4_init_sequence_at(&h.iph, &h.syn, &mss, 500);
    EXPECT_EQ(mss, c.cls) << "MSS " << c.mss << " is announced as its class";
    EXPECT_EQ(__cookie_v4_check_at(&h.iph, &h.ack, isn, 500), c.cls) << "MSS " << c.mss;
  }
}

TEST(SynCookie, ValidInItsPeriodAndTheNextOnly) {
  cookie_headers h;
  const u32 n = 0x1FF;  // the count's low byte wraps between n and n + 1
  u16 mss = 1460;
  // The cookie keeps the count's low byte, 0xFF here, and the next period's is 0x00. The age must
  // therefore be taken modulo 256, or the check at n + 1 would fail.
  u32 isn = __cookie_v4_init_sequence_at(&h.iph, &h.syn, &mss, n);
  EXPECT_EQ(__cookie_v4_check_at(&h.iph, &h.ack, isn, n), 1460);
  EXPECT_EQ(__cookie_v4_check_at(&h.iph, &h.ack, isn, n + 1), 1460);
  EXPECT_EQ(__cookie_v4_check_at(&h.iph, &h.ack, isn, n + 2), 0) << "two periods old";
  EXPECT_EQ(__cookie_v4_check_at(&h.iph, &h.ack, isn, n - 1), 0) << "made in the future";
  EXPECT_EQ(__cookie_v4_check_at(&h.iph, &h.ack, isn + 1, n), 0) << "a changed cookie";
  cookie_headers other(40001);
  EXPECT_EQ(__cookie_v4_check_at(&other.iph, &other.ack, isn, n), 0) << "another four-tuple";

  // Cookies built by hand: the class index in the hashed field's top two
  // bits; any of the 22 bits below it set and the hashes no longer vouch.
  auto H = [&](u32 count, int k) { return cookie_hash(h.iph.saddr, h.iph.daddr, h.syn.source, h.syn.dest, count, k); };
  // Mirrors the cookie's layout: hash 0 plus the SYN's sequence number 1000, the count's low byte
  // in the top 8 bits (the shift drops the rest), and hash 1 plus the field in the low 24 bits,
  // cut so that a carry cannot reach the count.
  auto built = [&](u32 field) { return H(0, 0) + 1000 + (n << 24) + ((H(n, 1) + field) & 0xFFFFFF); };
  // 3u << 22 is class index 3, the last of the four classes, 1460. Index 0 on the next line is
  // 536. These two show that the hand-made layout is right, so the zeros expected below come from
  // the stray bits.
  EXPECT_EQ(__cookie_v4_check_at(&h.iph, &h.ack, built(3u << 22), n), 1460) << "the layout as the check reads it";
  EXPECT_EQ(__cookie_v4_check_at(&h.iph, &h.ack, built(0), n), 536);
  // Tries the lowest of the 22 bits with classes 0 and 3, the highest with class 3, and all 22
  // together with class 2.
  for (u32 field : {1u, 3u << 22 | 1, 3u << 22 | 1u << 21, 2u << 22 | 0x3FFFFF})
    EXPECT_EQ(__cookie_v4_check_at(&h.iph, &h.ack, built(field), n), 0) << std::hex << field;
}

// A segment whose sequence number is not the one after the SYN's (the
// peer's FIN after an ACK carrying data was lost, or any later segment)
// yields no MSS class: a child made from it would start past bytes the peer
// sent. Every class, near and far offsets either way.
TEST(SynCookie, OnlyTheSegmentAfterTheSynDecodes) {
  // The low byte is 0xFF again, so the check at n + 1 also runs across the wrap.
  const u32 n = 0x2FF;
  for (u16 announced : {536, 1300, 1440, 1460}) {
    // 64 ports give 64 different hash inputs for each class, so a rejection does not hang on one
    // lucky hash value.
    for (int sport = 40000; sport < 40064; sport++) {
      cookie_headers h(static_cast<u16>(sport));
      u16 mss = announced;
      u32 isn = __cookie_v4_init_sequence_at(&h.iph, &h.syn, &mss, n);
      // The right segment must decode first. Otherwise the zeros below would prove nothing.
      ASSERT_EQ(__cookie_v4_check_at(&h.iph, &h.ack, isn, n), announced);
      // Each offset is non-zero and smaller than 1 << 22 in size, so it disturbs the 22 bits that
      // a genuine cookie leaves clear. For class 0 and offset 1 the field becomes 0 - 1 =
      // 0xFFFFFF: index 3 with those bits set.
      for (s32 off : {1, 2, 3, -1, -2, 1460, 65536, (1 << 22) - 1, -(1 << 21)}) {
        tcphdr later = h.ack;
        // A negative offset works through unsigned wrap: 1001 + 0xFFFFFFFF is 1000.
        later.seq = cpu_to_be32(1001 + static_cast<u32>(off));
        EXPECT_EQ(__cookie_v4_check_at(&h.iph, &later, isn, n), 0)
            << "MSS " << announced << " port " << sport << " offset " << off;
        EXPECT_EQ(__cookie_v4_check_at(&h.iph, &later, isn, n + 1), 0)
            << "MSS " << announced << " port " << sport << " offset " << off << ", next period";
      }
    }
  }
}

TEST(SynCookie, TimestampCarriesTheOptionsAndNeverRunsAhead) {
  init_tcp_tables();  // the namespace's TCP settings
  // The low six bits carry the options: four bits of window scale, where 15 means no scaling, then
  // 0x10 for SACK and 0x20 for ECN. At 70000 the step starts at 69952 and 69952 + 55 = 70007 is
  // ahead of the clock, so the stamp becomes 69888 + 55 = 69943.
  const struct {
    u64 now_ms;
    bool ws_ok, sack, ecn;
    u8 wscale;
    u32 bits;
  } cases[] = {
      {1000, false, true, false, 0, 15 | 0x10},  // 1000 & 63 = 40 >= 31: fits below the clock
      {1024, false, false, false, 0, 15},        // low bits 0: one step back
      {70000, true, true, true, 7, 7 | 0x30},
      {64, true, false, false, 14, 14},
  };
  for (const auto &c : cases) {
    tcp_request_sock treq{};
    inet_request_sock *ireq = &treq.req;
    ireq->wscale_ok = c.ws_ok;
    ireq->snd_wscale = c.wscale;
    ireq->sack_ok = c.sack;
    ireq->ecn_ok = c.ecn;
    u64 us = cookie_init_timestamp_at(&ireq->req, c.now_ms);
    // The result is in microseconds but must be a whole number of milliseconds, so the division
    // below loses nothing.
    ASSERT_EQ(us % 1000, 0u);
    u64 ms = us / 1000;
    EXPECT_LE(ms, c.now_ms);
    // The stamp lies at most 63 ms below the clock within its own step and 64 more after a step
    // back, 127 in all, which is under 128.
    EXPECT_GT(ms + 128, c.now_ms) << "at most one step back";
    EXPECT_EQ(ms & 63, c.bits) << "at " << c.now_ms;

    // The ACK echoes it: the options come back.
    tcp_rx_options opt{};
    opt.saw_tstamp = 1;
    opt.rcv_tsecr = static_cast<u32>(ms);
    ASSERT_TRUE(cookie_timestamp_decode(&init_net, &opt));
    EXPECT_EQ(opt.wscale_ok, c.ws_ok);
    // Without window scaling the four bits hold the marker 15, which is no scale, so the scale is
    // compared just when scaling was agreed.
    if (c.ws_ok) {
      EXPECT_EQ(opt.snd_wscale, c.wscale);
    }
    EXPECT_EQ(opt.sack_ok != 0, c.sack);
    // ECN needs the namespace's consent as well as the bit. The switch is on for this one check
    // and off again after it, because init_net is shared with the next cases and tests.
    init_net.ipv4.sysctl_tcp_ecn = 1;
    EXPECT_EQ(cookie_ecn_ok(&opt, &init_net, nullptr), c.ecn);
    init_net.ipv4.sysctl_tcp_ecn = 0;
  }
}

TEST(SynCookie, TimestampInTheClocksFirstStepDoesNotWrap) {
  tcp_request_sock treq{};
  treq.req.sack_ok = 1;
  treq.req.wscale_ok = 1;
  treq.req.snd_wscale = 7;
  // Scale 7 with SACK gives 7 | 0x10 = 23, ahead of the clock's 10 ms. Taking 64 away would wrap
  // the unsigned value to a huge one, so in this first step the stamp may run ahead, here by 13
  // ms.
  EXPECT_EQ(cookie_init_timestamp_at(&treq.req.req, 10), 23u * 1000) << "no step below 0 to go back to";
}

TEST(SynCookie, OptionsTheNamespaceRefuses) {
  init_tcp_tables();
  tcp_rx_options opt{};
  opt.saw_tstamp = 1;
  // SACK without window scaling, so that the refusals below can come from the timestamp or the
  // SACK switch but not from the scaling switch.
  opt.rcv_tsecr = 15 | 0x10;
  init_net.sysctl_tcp_timestamps = 0;
  EXPECT_FALSE(cookie_timestamp_decode(&init_net, &opt)) << "timestamps off";
  // Each switch goes back on before the next is turned off, so each refusal has one cause and
  // later tests find the settings as they were.
  init_net.sysctl_tcp_timestamps = 1;
  init_net.ipv4.sysctl_tcp_sack = 0;
  EXPECT_FALSE(cookie_timestamp_decode(&init_net, &opt)) << "SACK off";
  init_net.ipv4.sysctl_tcp_sack = 1;
  // Now scale 3 without SACK: the scaling switch alone can refuse this one.
  opt.rcv_tsecr = 3;
  init_net.ipv4.sysctl_tcp_window_scaling = 0;
  EXPECT_FALSE(cookie_timestamp_decode(&init_net, &opt)) << "window scaling off";
  init_net.ipv4.sysctl_tcp_window_scaling = 1;

  // saw_tstamp stays 0 while the options hold leftover values. Decoding must clear them, or the
  // connection would use options that no echoed timestamp confirms.
  tcp_rx_options none{};
  none.sack_ok = 1;
  none.wscale_ok = 1;
  none.snd_wscale = 5;
  EXPECT_TRUE(cookie_timestamp_decode(&init_net, &none)) << "no timestamp: accepted with nothing";
  EXPECT_EQ(none.sack_ok, 0);
  EXPECT_EQ(none.wscale_ok, 0);
  EXPECT_EQ(none.snd_wscale, 0);
}

// ---- Fast Open cookies ------------------------------------------------------------------------

std::string hex(const u8 *p, size_t n) {
  std::string s;
  // Two digits and the terminating NUL that snprintf writes.
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// The first 8 bytes of AES-128 by python3-cryptography: of one block, or
// with v6 of E(E(block1) XOR block2).
std::string reference_cookie(const std::string &key, const std::string &b1, const std::string &b2 = "") {
  // The arguments are plain hex, so they need no quoting. ECB keeps no state between blocks, so
  // the second update is a fresh encryption of the first result XORed with the second block. That
  // step runs only when a third argument reaches the script.
  std::string cmd =
      "/usr/bin/python3 -c 'import sys\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
      "e = Cipher(algorithms.AES(bytes.fromhex(sys.argv[1])), modes.ECB()).encryptor()\n"
      "c = e.update(bytes.fromhex(sys.argv[2]))\n"
      "if len(sys.argv) > 3: c = e.update(bytes(x ^ y for x, y in zip(c, bytes.fromhex(sys.argv[3]))))\n"
      "print(c[:8].hex())' " +
      key + " " + b1 + " " + b2 + " 2>/dev/null";
  std::string out;
  // When the command cannot start or fails, its errors are hidden and the result has no digits.
  // The caller's comparison then fails, so a broken reference cannot pass for a match.
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[64];
    while (fgets(buf, sizeof buf, p))
      out += buf;
    pclose(p);
  }
  // print() ends its line with a newline, which has to go before the text can equal the output of
  // hex().
  while (!out.empty() && (out.back() == '\n'))
    out.pop_back();
  return out;
}

class FastOpenCookie : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // googletest can run the suite's set-up again when tests are repeated in one process. The flag
    // keeps the cipher from being registered twice.
    static bool done;
    if (!done) {
      done = true;
      ASSERT_EQ(aes_init(), 0);  // the registry's /proc file is not needed here
    }
  }
  void SetUp() override {
    // The import is tried only if the interpreter exists. A missing tool skips the suite's tests,
    // also the one that asks for no reference cookie.
    if (access("/usr/bin/python3", X_OK) || system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null"))
      GTEST_SKIP() << "python3 with the cryptography module is not installed";
  }
};

TEST_F(FastOpenCookie, MatchesAesOfTheAddressesForIpv4AndIpv6) {
  const u8 keys[][16] = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
      {0xde, 0xad, 0xbe, 0xef, 0x55, 0xaa, 0x12, 0x34, 0x80, 0x7f, 0x01, 0xfe, 0x33, 0xcc, 0x90, 0x09},
  };
  for (const auto &key : keys) {
    // The key is global, so each pass replaces the previous one. Reading it back first separates a
    // storage fault from a cipher fault.
    ASSERT_EQ(tcp_fastopen_key_write(key), 0);
    u8 got_key[16];
    ASSERT_TRUE(tcp_fastopen_key_get(got_key));
    EXPECT_EQ(memcmp(got_key, key, 16), 0);

    const struct {
      u32 saddr, daddr;  // host order
    } pairs[] = {{0x0a000002, 0x0a000001}, {0xc0a80105, 0x0a4e0002}, {0x7f000001, 0x7f000001}};
    for (const auto &p : pairs) {
      // The cookie covers the addresses as they stand in the packet, so both sides of the
      // comparison use network order.
      __be32 s = cpu_to_be32(p.saddr), d = cpu_to_be32(p.daddr);
      tcp_fastopen_cookie foc{};
      ASSERT_TRUE(tcp_fastopen_cookie_gen_v4(s, d, &foc));
      ASSERT_EQ(foc.len, 8);
      // An IPv4 pair fills half a block: 4 bytes of source, 4 of destination and 8 zeros. One
      // encryption is enough, and its first 8 bytes are the cookie.
      u8 block[16] = {};
      memcpy(block, &s, 4);
      memcpy(block + 4, &d, 4);
      EXPECT_EQ(hex(foc.val, 8), reference_cookie(hex(key, 16), hex(block, 16)));
    }
    // An IPv6 address fills a whole block, so the pair needs two encryptions, the first result
    // being mixed into the second input.
    u8 s6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    u8 d6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
    tcp_fastopen_cookie foc{};
    ASSERT_TRUE(tcp_fastopen_cookie_gen_v6(s6, d6, &foc));
    EXPECT_EQ(hex(foc.val, 8), reference_cookie(hex(key, 16), hex(s6, 16), hex(d6, 16)));
  }
}

TEST_F(FastOpenCookie, AWrittenKeyIsNeverReplacedByTheRandomOne) {
  const u8 key[16] = {9, 9, 9, 9, 8, 8, 8, 8, 7, 7, 7, 7, 6, 6, 6, 6};
  ASSERT_EQ(tcp_fastopen_key_write(key), 0);
  // A key is already set, so the one-time set-up must leave it alone. A new key would make the
  // cookies handed out under the old one worthless.
  tcp_fastopen_init_key_once(true);
  u8 got[16];
  ASSERT_TRUE(tcp_fastopen_key_get(got));
  EXPECT_EQ(memcmp(got, key, 16), 0);
  // 15 bytes is one short of the shortest AES key.
  EXPECT_EQ(tcp_fastopen_reset_cipher(key, 15), -EINVAL) << "AES takes 16, 24 or 32 bytes";
  ASSERT_TRUE(tcp_fastopen_key_get(got));
  EXPECT_EQ(memcmp(got, key, 16), 0) << "a failed change keeps the key";
}

// ---- The metrics cache and the client's back-off ----------------------------------------------

u32 metrics[RTAX_MAX];
// 1460 is the fixture's device MTU of 1500 less 40 bytes of IPv4 and TCP headers.
unsigned int advmss(const dst_entry *) { return 1460; }
// Returning the route itself reports it as still valid, whatever the second argument is.
dst_entry *check(dst_entry *dst, u32) { return dst; }
dst_ops ops = {.family = AF_INET, .check = check, .default_advmss = advmss};

// Each test gets a fresh table, a fixed clock and one shared route whose metrics it can set.
// Sockets come from sock_to() and are freed in TearDown().
class TcpMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    init_tcp_tables();
    jiffies = 1000000;
    memset(metrics, 0, sizeof metrics);
    dst_ = {};
    dst_.ops = &ops;
    dev_.mtu = 1500;
    dev_.flags = 0;
    dst_.dev = &dev_;
    // The route reads its metrics from the global array, so a test sets one by writing
    // metrics[RTAX_x - 1].
    dst_init_metrics(&dst_, metrics, true);
    // The route is a member of the fixture, not an allocation. The high count keeps a stray
    // release from bringing it to zero and having it freed.
    atomic_set(&dst_.__refcnt, 1000);
    // The blackhole count is global and would carry over from the test before.
    tcp_fastopen_active_timeout_reset();
    resize(64);
  }
  void TearDown() override {
    for (sock *sk : socks_) {
      // sock_to() takes no reference on the route, so the pointer is cleared before the socket is
      // freed, or freeing it could give back a reference that was never taken.
      sk->dst_cache = nullptr;
      free_tcp_sock(sk);
    }
    tcp_net_metrics_exit(&init_net);
    tcpmhash_entries = 0;
  }
  // Replaces the table, losing all cached entries. The size is read from tcpmhash_entries during
  // init, so it must be set before that call.
  void resize(unsigned int entries) {
    if (tcp_metrics_hash)
      tcp_net_metrics_exit(&init_net);
    tcpmhash_entries = entries;
    ASSERT_EQ(tcp_net_metrics_init(&init_net), 0);
  }
  // Cache entries belong to the peer's address, not to the socket: two sockets to the same peer
  // share one, and a test fills a chain by varying the address.
  sock *sock_to(u32 peer) {
    sock *sk = new_tcp_sock();
    socks_.push_back(sk);
    sk->daddr = cpu_to_be32(peer);
    sk->dst_cache = &dst_;
    return sk;
  }
  static unsigned int chain_length(unsigned int slot) {
    unsigned int n = 0;
    for (tcp_metrics_block *tm = tcp_metrics_hash[slot]; tm; tm = tm->next)
      n++;
    return n;
  }

  dst_entry dst_{};
  net_device dev_{};
  std::vector<sock *> socks_;
};

TEST_F(TcpMetrics, SavedRttFallsSlowlyAndRisesAtOnce) {
  sock *sk = sock_to(PEER);
  tcp_sock *tp = tcp_sk(sk);
  // With an infinite ssthresh the connection counts as being in slow start, which selects the rule
  // for saving the window that the loop checks.
  tp->snd_cwnd = 10;
  tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
  const struct {
    u32 srtt, mdev, rtt, rttvar;
  } steps[] = {
      {800, 100, 800, 400},   // a new entry takes the first sample: var = |0 - 800| / 2
      {160, 100, 720, 380},   // m = 640: 800 - 640 / 8; var 400 - (400 - 320) / 4
      {1600, 100, 1600, 440}, // larger: taken at once; |720 - 1600| / 2 = 440 above 380
  };
  // The steps share one cache entry, so each expected value builds on the one before and the order
  // matters.
  for (const auto &s : steps) {
    tp->srtt_us = s.srtt;
    tp->mdev_us = s.mdev;
    tcp_update_metrics(sk);
    tcp_metrics_block *tm = tcp_get_metrics(sk, &dst_, false);
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->vals[TCP_METRIC_RTT], s.rtt) << "srtt " << s.srtt;
    EXPECT_EQ(tm->vals[TCP_METRIC_RTTVAR], s.rttvar) << "srtt " << s.srtt;
    EXPECT_EQ(tm->vals[TCP_METRIC_CWND], 10u) << "slow start keeps the largest cwnd";
  }
  // A connection that backed off only clears the RTT.
  inet_csk(sk)->backoff = 2;
  // After a back-off the RTT sample cannot be trusted, so the stored RTT is cleared while the
  // variance and the window stay from the last step.
  tcp_update_metrics(sk);
  inet_csk(sk)->backoff = 0;
  tcp_metrics_block *tm = tcp_get_metrics(sk, &dst_, false);
  EXPECT_EQ(tm->vals[TCP_METRIC_RTT], 0u);
  EXPECT_EQ(tm->vals[TCP_METRIC_RTTVAR], 440u);
  EXPECT_EQ(tm->vals[TCP_METRIC_CWND], 10u);
}

TEST_F(TcpMetrics, ALockedCwndNeverChangesAndClampsTheNextConnection) {
  // A metric's value sits at its number less one, but the lock word uses the number itself as the
  // bit. ssthresh is left unlocked, so its 20 may be replaced.
  metrics[RTAX_LOCK - 1] = 1u << RTAX_CWND;
  metrics[RTAX_CWND - 1] = 4;
  metrics[RTAX_SSTHRESH - 1] = 20;
  sock *sk = sock_to(PEER);
  tcp_sock *tp = tcp_sk(sk);
  // srtt_us holds eight times the smoothed RTT in microseconds.
  tp->srtt_us = 8 * 100000;  // 100 ms
  tp->snd_cwnd = 30;
  tp->snd_ssthresh = 8;
  // A window of 30 above an ssthresh of 8 in the Open state is congestion avoidance, so the saved
  // ssthresh is max(30 / 2, 8) = 15.
  inet_csk(sk)->ca_state = TCP_CA_Open;
  tcp_update_metrics(sk);
  tcp_metrics_block *tm = tcp_get_metrics(sk, &dst_, false);
  ASSERT_NE(tm, nullptr);
  EXPECT_EQ(tm->vals[TCP_METRIC_CWND], 4u);
  EXPECT_EQ(tm->vals[TCP_METRIC_SSTHRESH], 15u) << "max(cwnd / 2, ssthresh) in congestion avoidance";

  sock *next = sock_to(PEER);
  tcp_sock *ntp = tcp_sk(next);
  // A clamp far above the metric, so the 4 expected below can come only from the cache.
  ntp->snd_cwnd_clamp = 1000;
  tcp_init_metrics(next);
  EXPECT_EQ(ntp->snd_cwnd_clamp, 4u);
  EXPECT_EQ(ntp->snd_ssthresh, 4u) << "the stored ssthresh, clamped";
  EXPECT_EQ(ntp->snd_cwnd, 4u) << "the initial window, clamped";
  // 100 ms is 10 ticks at 100 per second, so the timeout is 10 + 20 = 30 ticks, or 300 ms.
  EXPECT_EQ(inet_csk(next)->rto, 10u + max(20u, 20u)) << "from the stored 100 ms: c + max(2c, 20)";
}

TEST_F(TcpMetrics, NoRttSampleStartsFromThreeSeconds) {
  sock *sk = sock_to(PEER);
  tcp_sock *tp = tcp_sk(sk);
  tp->srtt_us = 0;
  tp->total_retrans = 2;
  tcp_init_metrics(sk);
  // With neither a sample nor a cached RTT the timeout falls back to 300 ticks, and mdev_us holds
  // the same 3 seconds in microseconds.
  EXPECT_EQ(inet_csk(sk)->rto, 300u);
  EXPECT_EQ(tp->mdev_us, 3000000u);
  EXPECT_EQ(tp->snd_cwnd, 1u) << "the SYN was sent more than twice";
}

TEST_F(TcpMetrics, TheSeventhAddressInASlotReusesTheOldest) {
  resize(1);  // one slot: every address shares it
  EXPECT_EQ(tcp_metrics_hash_log, 0u);
  for (u32 i = 0; i < 6; i++) {
    // The oldest entry is neither the first nor the last one added, so reuse that went by position
    // in the chain instead of age would be caught.
    jiffies = 2000000 + (i == 3 ? 0 : 100 + i);  // the fourth is the oldest
    ASSERT_NE(tcp_get_metrics(sock_to(0x0a000100 + i), &dst_, true), nullptr);
  }
  EXPECT_EQ(chain_length(0), 6u);
  jiffies = 2000500;
  tcp_metrics_block *tm = tcp_get_metrics(sock_to(0x0a000200), &dst_, true);
  ASSERT_NE(tm, nullptr);
  EXPECT_EQ(chain_length(0), 6u) << "the chain did not grow";
  EXPECT_EQ(tm->daddr.a[0], cpu_to_be32(0x0a000200));
  for (tcp_metrics_block *t = tcp_metrics_hash[0]; t; t = t->next)
    EXPECT_NE(t->daddr.a[0], cpu_to_be32(0x0a000103)) << "the oldest entry went";
  // Looked up without leave to create, so a null result proves that the entry is gone.
  EXPECT_EQ(tcp_get_metrics(sock_to(0x0a000103), &dst_, false), nullptr);
}

TEST_F(TcpMetrics, TableSizeFromTheBootOption) {
  const struct {
    const char *text;
    unsigned int log;
  } cases[] = {{"1000", 10}, {"1024", 10}, {"0x10", 4}, {"010", 3}, {"1", 0}};
  for (const auto &c : cases) {
    char buf[16];
    snprintf(buf, sizeof buf, "%s", c.text);
    ASSERT_EQ(set_tcpmhash_entries(buf), 1);
    unsigned int entries = tcpmhash_entries;
    resize(entries);
    EXPECT_EQ(tcp_metrics_hash_log, c.log) << c.text;
  }
  char bad[] = "many";
  // 7 is a mark: it must survive the refused text.
  tcpmhash_entries = 7;
  EXPECT_EQ(set_tcpmhash_entries(bad), 0);
  EXPECT_EQ(tcpmhash_entries, 7u) << "text that is no number is ignored";
}

TEST_F(TcpMetrics, TwoLostSynsStopSynDataFor240Seconds) {
  sock *sk = sock_to(PEER);
  tcp_fastopen_cookie cookie{};
  cookie.len = 8;
  memset(cookie.val, 0x5a, 8);
  tcp_fastopen_cache_set(sk, 1400, &cookie, false, 0);
  u16 mss = 0;
  tcp_fastopen_cookie got{};
  EXPECT_TRUE(tcp_fastopen_cookie_check(sk, &mss, &got));
  EXPECT_EQ(mss, 1400);
  EXPECT_EQ(got.len, 8);

  // A report without MSS or cookie adds to the loss record and leaves the stored cookie usable, as
  // the next check shows.
  tcp_fastopen_cache_set(sk, 0, nullptr, true, 0);
  got = {};
  EXPECT_TRUE(tcp_fastopen_cookie_check(sk, &mss, &got)) << "one loss does not stop it";
  jiffies = jiffies + 500;
  tcp_fastopen_cache_set(sk, 0, nullptr, true, 0);
  const unsigned long last = jiffies;
  // Both ends of the pause: the tick of the last loss and the last tick before 24000, which is 240
  // s at 100 ticks per second.
  for (unsigned long t : {last, last + 23999}) {
    jiffies = t;
    got = {};
    EXPECT_FALSE(tcp_fastopen_cookie_check(sk, &mss, &got)) << "at +" << t - last;
    EXPECT_EQ(got.len, -1);
  }
  jiffies = last + 24000;
  got = {};
  EXPECT_TRUE(tcp_fastopen_cookie_check(sk, &mss, &got)) << "240 s after the last loss";
  tcp_fastopen_cache_set(sk, 0, nullptr, false, 0);
  // Both start at values the test does not expect, so the zeros below must have been written by
  // the call.
  int loss = -1;
  unsigned long when = 1;
  tcp_fastopen_cache_get(sk, &mss, &got, &loss, &when);
  EXPECT_EQ(loss, 0) << "a SYN that got through clears the count";
  EXPECT_EQ(when, 0u);
}

TEST_F(TcpMetrics, ThreeBlackholeEventsDisableActiveFastOpenForFourHours) {
  sock *sk = sock_to(PEER);
  tcp_sock *tp = tcp_sk(sk);
  for (int i = 0; i < 3; i++)
    tcp_fastopen_active_disable(sk);
  // The pause runs from the last event. It doubles with each one, 1, 2, then 4 hours, so three
  // events give the four hours tested.
  const unsigned long last = jiffies;
  const unsigned long four_hours = 4ul * 3600 * HZ;
  jiffies = last + four_hours - 1;
  EXPECT_TRUE(tcp_fastopen_active_should_disable(sk));
  EXPECT_FALSE(tp->fastopen_active_check);
  jiffies = last + four_hours;
  EXPECT_FALSE(tcp_fastopen_active_should_disable(sk));
  EXPECT_TRUE(tp->fastopen_active_check) << "the next exchange tests the path";

  // Data came on a real device: the path works again.
  tp->syn_fastopen = 1;
  tp->data_segs_in = 3;
  tcp_fastopen_active_disable_ofo_check(sk);
  // The clock goes back into the four hours. There Fast Open would still be off had the count not
  // been cleared.
  jiffies = last + 1;
  EXPECT_FALSE(tcp_fastopen_active_should_disable(sk));
}

TEST_F(TcpMetrics, DataOverLoopbackDoesNotClearTheBlackholeCount) {
  sock *sk = sock_to(PEER);
  tcp_sock *tp = tcp_sk(sk);
  tcp_fastopen_active_disable(sk);
  // The socket meets the same conditions as in the test above; the device behind its route is what
  // differs. Traffic on loopback says nothing about the network path.
  dev_.flags = IFF_LOOPBACK;
  tp->syn_fastopen = 1;
  tp->data_segs_in = 1;
  tp->fastopen_active_check = 1;
  tcp_fastopen_active_disable_ofo_check(sk);
  EXPECT_TRUE(tcp_fastopen_active_should_disable(sk));
}

}  // namespace
}  // namespace zavik
