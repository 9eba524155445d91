// IPv4 reassembly: datagrams rebuilt from fragments in any order, overlaps
// and inconsistent lengths that discard a datagram, duplicates that do not,
// the ECN rules, the size limit, DF and expiry, with the memory accounting
// checked to return to zero after every case.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <host/printk.h>
#include <host/services.h>
#include <host/timer.h>
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/inet_frag.h>
#include <net/net_namespace.h>
#include <zavik/byteorder.h>
#include <zavik/checksum.h>
#include <zavik/errno.h>
#include <zavik/ip.h>
#include <zavik/jiffies.h>
#include <zavik/skbuff.h>

namespace zavik {

// The settings tables need /proc/sys, which is not built here.
void ipv4_frags_sysctl_init() {}
int ipv4_frags_sysctl_register(net *, inet_frags_net *) { return 0; }
void ipv4_frags_sysctl_unregister(net *) {}

// No device is registered here, so expiry finds none to route over and
// must send nothing.
int ipfrag_test_icmp_sent;
void icmp_send(skbuff *, int, int, __be32) { ipfrag_test_icmp_sent++; }
int ip_route_input_noref(skbuff *, __be32, __be32, u8, net_device *) { return -ENETUNREACH; }

}  // namespace zavik

using namespace zavik;

namespace {

constexpr u8 NOT_ECT = 0, ECT1 = 1, ECT0 = 2, CE = 3;

// Byte i of every test datagram's payload.
u8 pattern(int i) { return static_cast<u8>(i * 7 + 3); }

struct frag {
  int offset;  // bytes, a multiple of 8
  int len;     // payload bytes
  bool more;
  u8 tos = 0;
  bool df = false;
  u16 id = 0x1234;
};

skbuff *make_frag(const frag &f) {
  skbuff *skb = alloc_skb(static_cast<unsigned int>(64 + 20 + f.len), GFP_ATOMIC);
  EXPECT_NE(skb, nullptr);
  skb_reserve(skb, 64);
  skb_reset_network_header(skb);
  auto *iph = reinterpret_cast<iphdr *>(skb_put(skb, static_cast<unsigned int>(20 + f.len)));
  ::memset(iph, 0, 20);
  iph->version = 4;
  iph->ihl = 5;
  iph->tos = f.tos;
  iph->tot_len = cpu_to_be16(static_cast<u16>(20 + f.len));
  iph->id = cpu_to_be16(f.id);
  iph->frag_off = cpu_to_be16(static_cast<u16>((f.offset >> 3) | (f.more ? IP_MF : 0) | (f.df ? IP_DF : 0)));
  iph->ttl = 64;
  iph->protocol = 17;
  iph->saddr = cpu_to_be32(0x7f000002);
  iph->daddr = cpu_to_be32(0x7f000001);
  iph->check = cpu_to_be16(csum_fold(csum_partial(iph, 20, 0)));
  auto *p = reinterpret_cast<u8 *>(iph + 1);
  for (int i = 0; i < f.len; i++)
    p[i] = pattern(f.offset + i);
  skb->protocol = cpu_to_be16(ETH_P_IP);
  return skb;
}

// Feeds the fragments in order; the results of ip_defrag, and the datagram
// if one came out complete.
std::vector<int> feed(const std::vector<frag> &frags, skbuff **out) {
  std::vector<int> res;
  *out = nullptr;
  for (const frag &f : frags) {
    skbuff *skb = make_frag(f);
    int r = ip_defrag(&init_net, skb, IP_DEFRAG_LOCAL_DELIVER);
    res.push_back(r);
    if (r == 0)
      *out = skb;
  }
  return res;
}

// The whole datagram: a valid header with the given payload length and
// the pattern throughout.
void expect_datagram(skbuff *skb, int payload) {
  ASSERT_NE(skb, nullptr);
  ASSERT_EQ(skb->len, static_cast<unsigned int>(20 + payload));
  const iphdr *iph = ip_hdr(skb);
  EXPECT_EQ(reinterpret_cast<const u8 *>(iph), skb->data);
  EXPECT_EQ(be16_to_cpu(iph->tot_len), 20 + payload);
  EXPECT_EQ(be16_to_cpu(iph->frag_off) & (IP_MF | IP_OFFSET), 0);
  EXPECT_EQ(csum_fold(csum_partial(iph, 20, 0)), 0) << "header checksum";
  std::vector<u8> data(static_cast<size_t>(payload));
  ASSERT_EQ(skb_copy_bits(skb, 20, data.data(), payload), 0);
  for (int i = 0; i < payload; i++)
    ASSERT_EQ(data[static_cast<size_t>(i)], pattern(i)) << "payload byte " << i;
}

class IpFrag : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool started;
    if (!started) {
      skb_init();
      ipfrag_init();
      ASSERT_EQ(net_ns_init(), 0);
      inet_frags_net *fn = ipv4_frags_net(&init_net);
      // The namespace start-up ran when the operations were registered.
      ASSERT_NE(fn->f, nullptr);
      EXPECT_EQ(fn->high_thresh, 4194304);
      EXPECT_EQ(fn->low_thresh, 3145728);
      EXPECT_EQ(fn->timeout, 3000);
      // The source's peer and its distance counter are not set up here.
      fn->max_dist = 0;
    }
    started = true;
  }
  void TearDown() override {
    host::rcu_grace_period();
    // Every queue completed or discarded: nothing left accounted.
    EXPECT_EQ(atomic_read(&ipv4_frags_net(&init_net)->mem), 0);
    EXPECT_EQ(host::kmem_cache_live(host::kmem_cache_by_name("ip4-frags")), 0);
  }
};

TEST_F(IpFrag, ReassemblesInAnyOrder) {
  const frag a{0, 1480, true}, b{1480, 1480, true}, c{2960, 1040, false};
  const std::vector<std::vector<frag>> orders = {{a, b, c}, {c, b, a}, {b, c, a}, {a, c, b}, {c, a, b}};
  for (const auto &order : orders) {
    skbuff *out;
    std::vector<int> res = feed(order, &out);
    EXPECT_EQ(res, (std::vector<int>{-EINPROGRESS, -EINPROGRESS, 0}));
    expect_datagram(out, 4000);
    // Gluing links the fragments rather than copying them.
    EXPECT_TRUE(skb_has_frag_list(out));
    kfree_skb(out);
  }
}

TEST_F(IpFrag, OverlapDiscardsDuplicateDoesNot) {
  skbuff *out;
  // The second fragment overlaps the first by its first 8 bytes: the whole
  // datagram goes, so the later fragments start a new one.
  EXPECT_EQ(feed({{0, 16, true}, {8, 16, true}, {24, 8, false}, {16, 8, true}}, &out),
            (std::vector<int>{-EINPROGRESS, -EINVAL, -EINPROGRESS, -EINPROGRESS}));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(feed({{0, 16, true}}, &out), (std::vector<int>{0}));
  expect_datagram(out, 32);
  kfree_skb(out);

  // A fragment lying within data already received is dropped alone.
  EXPECT_EQ(feed({{0, 16, true}, {0, 16, true}, {8, 8, true}, {16, 8, false}}, &out),
            (std::vector<int>{-EINPROGRESS, -EINVAL, -EINVAL, 0}));
  expect_datagram(out, 24);
  kfree_skb(out);

  // Out of order, the runs are searched. Each case ends with the datagram
  // complete (payload) or its queue gone (-1): a discarded queue shows in
  // the fragment after it starting a new one, which an empty fragment then
  // discards.
  struct {
    const char *what;
    std::vector<frag> frags;
    std::vector<int> results;
    int payload;
  } searched[] = {
      {"two fragments appended in order are one run, and a copy of both is a duplicate",
       {{0, 8, true}, {8, 8, true}, {0, 16, true}, {16, 8, false}},
       {-EINPROGRESS, -EINPROGRESS, -EINVAL, 0},
       24},
      {"a fragment inside a run found in the tree is a duplicate",
       {{24, 8, false}, {0, 16, true}, {8, 8, true}, {16, 8, true}},
       {-EINPROGRESS, -EINPROGRESS, -EINVAL, 0},
       32},
      // Runs [0,8), [16,24) and [24,28) (the last three, received in
      // reverse order); then [16,28) covers the second run and 4 bytes of
      // the third.
      {"a fragment past a run's end by less than 8 bytes overlaps",
       {{24, 4, false}, {16, 8, true}, {0, 8, true}, {16, 12, false}, {8, 8, true}, {8, 0, true}},
       {-EINPROGRESS, -EINPROGRESS, -EINPROGRESS, -EINVAL, -EINPROGRESS, -EINVAL},
       -1},
      {"a fragment starting before a run in the tree and ending inside it overlaps",
       {{24, 8, false}, {8, 8, true}, {0, 16, true}, {16, 8, true}, {0, 0, true}},
       {-EINPROGRESS, -EINPROGRESS, -EINVAL, -EINPROGRESS, -EINVAL},
       -1},
  };
  for (auto &c : searched) {
    EXPECT_EQ(feed(c.frags, &out), c.results) << c.what;
    if (c.payload < 0) {
      EXPECT_EQ(out, nullptr) << c.what;
    } else {
      expect_datagram(out, c.payload);
      kfree_skb(out);
    }
  }
}

TEST_F(IpFrag, LengthRules) {
  skbuff *out;
  // A non-last fragment of 1001 bytes counts as 1000.
  EXPECT_EQ(feed({{0, 1001, true, 0, false, 1}, {1000, 100, false, 0, false, 1}}, &out),
            (std::vector<int>{-EINPROGRESS, 0}));
  expect_datagram(out, 1100);
  kfree_skb(out);
  struct {
    std::vector<frag> frags;
    std::vector<int> results;
  } discarded[] = {
      // Two last fragments that disagree on the end.
      {{{0, 8, true}, {16, 8, false}, {16, 16, false}}, {-EINPROGRESS, -EINPROGRESS, -EINVAL}},
      // A second last fragment ending before the first one's end.
      {{{0, 8, true}, {16, 16, false}, {8, 16, false}}, {-EINPROGRESS, -EINPROGRESS, -EINVAL}},
      // A last fragment ending before data already received.
      {{{8, 16, true}, {0, 8, false}}, {-EINPROGRESS, -EINVAL}},
      // A fragment beyond the known end.
      {{{16, 8, false}, {24, 8, true}}, {-EINPROGRESS, -EINVAL}},
      // An empty fragment.
      {{{8, 0, true}}, {-EINVAL}},
  };
  for (auto &c : discarded) {
    EXPECT_EQ(feed(c.frags, &out), c.results);
    EXPECT_EQ(out, nullptr);
  }
  // Once the last fragment is in, fragments that end exactly at the end are
  // duplicates there, dropped alone: the datagram still completes.
  struct {
    std::vector<frag> frags;
    std::vector<int> results;
    int payload;
  } kept[] = {
      // The last fragment twice, a short one (it starts within 8 bytes of
      // its run's end).
      {{{16, 4, false}, {16, 4, false}, {0, 16, true}}, {-EINPROGRESS, -EINVAL, 0}, 20},
      // A fragment with more to follow that ends at the end, inside the last run.
      {{{8, 16, false}, {16, 8, true}, {0, 8, true}}, {-EINPROGRESS, -EINVAL, 0}, 24},
      // A second last fragment past the first one's end, overlapping nothing:
      // the queue goes, and the fragments after it make a new datagram.
      {{{0, 8, true}, {16, 8, false}, {24, 8, false}, {0, 8, true}, {8, 8, true}, {16, 8, false}},
       {-EINPROGRESS, -EINPROGRESS, -EINVAL, -EINPROGRESS, -EINPROGRESS, 0},
       24},
      // The same for a fragment with more to follow past the known end.
      {{{16, 8, false}, {24, 8, true}, {0, 16, true}, {16, 8, false}}, {-EINPROGRESS, -EINVAL, -EINPROGRESS, 0}, 24},
  };
  for (auto &c : kept) {
    EXPECT_EQ(feed(c.frags, &out), c.results);
    expect_datagram(out, c.payload);
    kfree_skb(out);
  }
}

TEST_F(IpFrag, EcnCombinations) {
  struct {
    u8 first, second;
    int result;
    u8 tos;  // the first fragment's header is kept, ORed with CE when due
  } cases[] = {
      {ECT0, NOT_ECT, -EINVAL, 0}, {NOT_ECT, CE, -EINVAL, 0}, {CE, ECT0, 0, CE},
      {ECT1, ECT0, 0, ECT1},       {CE, CE, 0, CE},           {NOT_ECT, NOT_ECT, 0, 0},
  };
  for (const auto &c : cases) {
    skbuff *out;
    frag a{0, 8, true, c.first}, b{8, 8, false, c.second};
    std::vector<int> res = feed({a, b}, &out);
    EXPECT_EQ(res.back(), c.result) << int(c.first) << "+" << int(c.second);
    if (out) {
      EXPECT_EQ(ip_hdr(out)->tos & 3, c.tos);
      expect_datagram(out, 16);
      kfree_skb(out);
    }
  }
}

TEST_F(IpFrag, OversizedDatagramRefused) {
  host::reset_printk();
  std::vector<frag> frags;
  // 65528 payload bytes: 20 more than a datagram can hold.
  for (int off = 0; off < 65528; off += 1480)
    frags.push_back({off, std::min(1480, 65528 - off), off + 1480 < 65528});
  skbuff *out;
  std::vector<int> res = feed(frags, &out);
  EXPECT_EQ(res.back(), -E2BIG);
  EXPECT_EQ(out, nullptr);
  EXPECT_NE(strstr(host::printk_messages.text, "IPv4: Oversized IP packet from 127.0.0.2"), nullptr)
      << host::printk_messages.text;
}

TEST_F(IpFrag, DontFragmentOfLargestFragmentKept) {
  skbuff *out;
  EXPECT_EQ(feed({{0, 1000, true, 0, true}, {1000, 200, false, 0, true}}, &out), (std::vector<int>{-EINPROGRESS, 0}));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(be16_to_cpu(ip_hdr(out)->frag_off), IP_DF);
  EXPECT_TRUE(ip_cb_flags(out) & IPSKB_FRAG_PMTU);
  EXPECT_EQ(ip_cb_frag_max_size(out), 1020);
  expect_datagram(out, 1200);
  kfree_skb(out);
  // Only the smaller fragment had DF: the datagram has none.
  EXPECT_EQ(feed({{0, 1000, true}, {1000, 200, false, 0, true}}, &out), (std::vector<int>{-EINPROGRESS, 0}));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(be16_to_cpu(ip_hdr(out)->frag_off), 0);
  EXPECT_FALSE(ip_cb_flags(out) & IPSKB_FRAG_PMTU);
  kfree_skb(out);
}

TEST_F(IpFrag, ExpiryDiscardsQueue) {
  skbuff *out;
  EXPECT_EQ(feed({{0, 8, true}}, &out), (std::vector<int>{-EINPROGRESS}));
  timer_list *t = host::last_mod_timer();
  ASSERT_TRUE(host::timer_pending(t));
  EXPECT_EQ(t->expires, static_cast<u32>(jiffies + 3000));
  EXPECT_GT(atomic_read(&ipv4_frags_net(&init_net)->mem), 0);
  ASSERT_TRUE(host::run_timer(t));
  EXPECT_EQ(ipfrag_test_icmp_sent, 0);
  // The rest of the datagram now starts a new queue.
  EXPECT_EQ(feed({{8, 8, false}}, &out), (std::vector<int>{-EINPROGRESS}));
  ASSERT_TRUE(host::run_timer(host::last_mod_timer()));
}

TEST_F(IpFrag, NewQueuesRefusedAboveHighThreshold) {
  inet_frags_net *fn = ipv4_frags_net(&init_net);
  skbuff *out;
  EXPECT_EQ(feed({{0, 8, true, 0, false, 1}}, &out), (std::vector<int>{-EINPROGRESS}));
  timer_list *t = host::last_mod_timer();
  long saved = fn->high_thresh;
  fn->high_thresh = 1;
  // A new datagram is refused; the one already queued still completes.
  EXPECT_EQ(feed({{0, 8, true, 0, false, 2}}, &out), (std::vector<int>{-ENOMEM}));
  EXPECT_EQ(feed({{8, 8, false, 0, false, 1}}, &out), (std::vector<int>{0}));
  fn->high_thresh = saved;
  EXPECT_FALSE(host::timer_pending(t));
  expect_datagram(out, 16);
  kfree_skb(out);
}

TEST_F(IpFrag, PacketSocketReassembly) {
  // Not a fragment, or not IPv4: returned as it came.
  skbuff *whole = make_frag({0, 100, false});
  EXPECT_EQ(ip_check_defrag(&init_net, whole, IP_DEFRAG_AF_PACKET), whole);
  kfree_skb(whole);
  skbuff *arp = make_frag({0, 8, true});
  arp->protocol = cpu_to_be16(ETH_P_ARP);
  EXPECT_EQ(ip_check_defrag(&init_net, arp, IP_DEFRAG_AF_PACKET), arp);
  kfree_skb(arp);
  // Fragments with padding beyond their total length: held, then the
  // trimmed datagram.
  skbuff *a = make_frag({0, 16, true});
  ::memset(skb_put(a, 6), 0xee, 6);
  EXPECT_EQ(ip_check_defrag(&init_net, a, IP_DEFRAG_AF_PACKET), nullptr);
  skbuff *b = make_frag({16, 4, false});
  b->hash = 77;
  skbuff *out = ip_check_defrag(&init_net, b, IP_DEFRAG_AF_PACKET);
  expect_datagram(out, 20);
  EXPECT_EQ(out->hash, 0u);
  kfree_skb(out);
}

}  // namespace
