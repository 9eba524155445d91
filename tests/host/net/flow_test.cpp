// The flow dissector over frames scapy builds (addresses, ports and VLAN ids
// as tshark reads them from the same frames), the flow hash and payload
// offsets, secure sequence numbers, the address parsers, checksum fix-ups
// against scapy's checksums and the network rate limit.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <host/printk.h>
#include <host/random.h>
#include <net/flow.h>
#include <net/flow_dissector.h>
#include <net/net_namespace.h>
#include <net/secure_seq.h>
#include <zavik/etherdevice.h>
#include <zavik/inet.h>
#include <zavik/jiffies.h>
#include <zavik/percpu.h>
#include <zavik/random.h>
#include <zavik/ratelimit.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/timekeeping.h>

#include "flow_frames.inc"

namespace zavik {

// The real-time clock, set by the tests.
s64 real_time_ns;
ktime_t ktime_get_with_offset(tk_offsets) { return real_time_ns; }
namespace {

const flow_frame &frame(const char *name) {
  for (const flow_frame &f : flow_frames)
    if (!strcmp(f.name, name))
      return f;
  ADD_FAILURE() << "no frame " << name;
  return flow_frames[0];
}

class Flow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!slab_is_available()) {
      host::reset_printk();
      setup_per_cpu_areas();
      kmem_cache_init();
      skb_init();
    }
    init_default_flow_dissectors();
  }
  void TearDown() override {
    for (skbuff *skb : skbs_)
      kfree_skb(skb);
    skbs_.clear();
  }

  // A received frame: data at the MAC header, the network header behind the
  // Ethernet header (or a VLAN tag the receive path left in the frame).
  skbuff *rx(const std::vector<unsigned char> &bytes, size_t len = 0) {
    if (!len)
      len = bytes.size();
    skbuff *skb = alloc_skb(static_cast<unsigned int>(len) + 32, GFP_KERNEL);
    skb_reserve(skb, 32);
    skb_put_data(skb, bytes.data(), static_cast<unsigned int>(len));
    skb_reset_mac_header(skb);
    skb->network_header = static_cast<u16>(skb->mac_header + ETH_HLEN);
    skb->protocol = get_be16_raw(bytes.data() + 12);
    skbs_.push_back(skb);
    return skb;
  }
  static __be16 get_be16_raw(const unsigned char *p) {
    __be16 v;
    memcpy(&v, p, 2);
    return v;
  }

  std::vector<skbuff *> skbs_;
};

std::vector<unsigned char> addr_of(const flow_keys &k, bool src) {
  const u8 *p;
  size_t n;
  if (k.control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS) {
    p = reinterpret_cast<const u8 *>(src ? &k.addrs.v4addrs.src : &k.addrs.v4addrs.dst);
    n = 4;
  } else if (k.control.addr_type == FLOW_DISSECTOR_KEY_IPV6_ADDRS) {
    p = src ? k.addrs.v6addrs.src : k.addrs.v6addrs.dst;
    n = 16;
  } else {
    return {};
  }
  return std::vector<unsigned char>(p, p + n);
}

// ---- Dissection ------------------------------------------------------------------------

struct dissect_case {
  const char *frame;
  unsigned int flags;
  bool ok;
  u16 n_proto;
  u8 ip_proto;
  u32 control_flags;
  bool addrs;  // the addresses are those tshark names the flow by (else the outer ones)
  bool ports;  // the dissector reaches the ports tshark shows; else they stay 0
  int thoff;   // -1: not checked
};

// Why each row holds is in its comment.
const dissect_case dissect_cases[] = {
    // Plain TCP: everything up to the ports.
    {"tcp4", 0, true, 0x0800, 6, 0, true, true, 34},
    // A later fragment has no transport header: addresses only.
    {"udp4_frag_later", 0, true, 0x0800, 17, FLOW_DIS_IS_FRAGMENT, true, false, 34},
    // A first fragment stops at the network header unless asked to go on,
    // and even then its ports are left out: the flow's later fragments
    // have none.
    {"udp4_frag_first", 0, true, 0x0800, 17, FLOW_DIS_IS_FRAGMENT | FLOW_DIS_FIRST_FRAG, true, false, 34},
    {"udp4_frag_first", FLOW_DISSECTOR_F_PARSE_1ST_FRAG, true, 0x0800, 17, FLOW_DIS_IS_FRAGMENT | FLOW_DIS_FIRST_FRAG,
     true, false, 34},
    // GRE version 2 is not looked into: the outer protocols stay.
    {"gre_v2", 0, true, 0x0800, 47, 0, true, false, 34},
    // 17 nested headers: the 16th ends the parse, successfully.
    {"ipip17", 0, true, 0x0800, 4, FLOW_DIS_ENCAPSULATION, true, false, 14 + 16 * 20},
    {"ipip17", FLOW_DISSECTOR_F_STOP_AT_ENCAP, true, 0x0800, 4, FLOW_DIS_ENCAPSULATION, false, false, 34},
    // PPPoE carrying IPv4.
    {"pppoe4", 0, true, 0x0800, 17, 0, true, true, 14 + 8 + 20},
    // IPv6 hop-by-hop options then a first fragment.
    {"frag6_first", 0, true, 0x86dd, 17, FLOW_DIS_IS_FRAGMENT | FLOW_DIS_FIRST_FRAG, true, false, 14 + 40 + 8 + 8},
    {"frag6_first", FLOW_DISSECTOR_F_PARSE_1ST_FRAG, true, 0x86dd, 17, FLOW_DIS_IS_FRAGMENT | FLOW_DIS_FIRST_FRAG,
     true, false, 14 + 40 + 8 + 8},
    // GRE with a key carrying a bridged Ethernet frame: the inner flow (its
    // headers lie past the capped linear range and are copied out).
    {"gre_teb", 0, true, 0x0800, 6, FLOW_DIS_ENCAPSULATION, true, true, 14 + 20 + 8 + 14 + 20},
    {"gre_teb", FLOW_DISSECTOR_F_STOP_AT_ENCAP, true, 0x0800, 47, FLOW_DIS_ENCAPSULATION, false, false, -1},
    // An IPv6 flow label stops the parse when asked to.
    {"flowlabel6", FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL, true, 0x86dd, 6, 0, true, false, 54},
    {"flowlabel6", 0, true, 0x86dd, 6, 0, true, true, 54},
};

TEST_F(Flow, DissectsFramesAsTsharkReadsThem) {
  for (const dissect_case &c : dissect_cases) {
    SCOPED_TRACE(std::string(c.frame) + " flags " + std::to_string(c.flags));
    const flow_frame &f = frame(c.frame);
    skbuff *skb = rx(f.bytes);
    flow_keys k;
    EXPECT_EQ(skb_flow_dissect_flow_keys(skb, &k, c.flags), c.ok);
    EXPECT_EQ(ntohs(k.basic.n_proto), c.n_proto);
    EXPECT_EQ(k.basic.ip_proto, c.ip_proto);
    EXPECT_EQ(k.control.flags, c.control_flags);
    if (c.thoff >= 0) {
      EXPECT_EQ(k.control.thoff, c.thoff);
    }
    if (c.addrs) {
      EXPECT_EQ(addr_of(k, true), f.src);
      EXPECT_EQ(addr_of(k, false), f.dst);
    }
    if (c.ports) {
      EXPECT_EQ(ntohs(k.ports.src), f.sport);
      EXPECT_EQ(ntohs(k.ports.dst), f.dport);
    } else {
      EXPECT_EQ(k.ports.ports, 0u);
    }
  }
}

TEST_F(Flow, KeysOfEncapsulationsAndLabels) {
  flow_keys k;
  // The GRE key of the bridged frame.
  EXPECT_TRUE(skb_flow_dissect_flow_keys(rx(frame("gre_teb").bytes), &k, 0));
  EXPECT_EQ(k.keyid.keyid, cpu_to_be32(0x01020304));
  // The flow label, in host order.
  EXPECT_TRUE(skb_flow_dissect_flow_keys(rx(frame("flowlabel6").bytes), &k, FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL));
  EXPECT_EQ(k.tags.flow_label, 0xabcdeu);
}

TEST_F(Flow, OutOfBandTagNamesTheVlanOverAnInFrameServiceTag) {
  // The receive path took the outer 802.1Q tag out of the frame; the inner
  // 802.1ad tag is still in it.
  const flow_frame &f = frame("qinq");
  std::vector<unsigned char> b(f.bytes);
  b.erase(b.begin() + 12, b.begin() + 16);
  skbuff *skb = rx(b);
  skb->vlan_proto = htons(0x8100);
  skb->vlan_tci = static_cast<u16>(0x1000 | f.vlan);
  flow_keys k;
  EXPECT_TRUE(skb_flow_dissect_flow_keys(skb, &k, 0));
  EXPECT_EQ(k.vlan.vlan_id, f.vlan);
  EXPECT_EQ(ntohs(k.basic.n_proto), 0x0800);
  EXPECT_EQ(addr_of(k, true), f.src);
  EXPECT_EQ(ntohs(k.ports.src), f.sport);
  EXPECT_EQ(ntohs(k.ports.dst), f.dport);

  // With both tags in the frame the outer one is the flow's.
  EXPECT_TRUE(skb_flow_dissect_flow_keys(rx(f.bytes), &k, 0));
  EXPECT_EQ(k.vlan.vlan_id, f.vlan);
  EXPECT_EQ(addr_of(k, false), f.dst);
}

TEST_F(Flow, MalformedAndTruncatedHeadersFail) {
  std::vector<unsigned char> b(frame("tcp4").bytes);
  b[14] = 0x44;  // header length 4 words
  flow_keys k;
  EXPECT_FALSE(skb_flow_dissect_flow_keys(rx(b), &k, 0));
  EXPECT_EQ(k.control.thoff, 14) << "the offset stays at the network header";
  EXPECT_FALSE(skb_flow_dissect_flow_keys(rx(frame("tcp4").bytes, 14 + 19), &k, 0));
  // Only the bytes given are read without a packet.
  const auto &t = frame("tcp4").bytes;
  EXPECT_FALSE(__skb_flow_dissect(nullptr, &flow_keys_dissector, &k, t.data(), htons(0x0800), 14, 30, 0));
  memset(&k, 0, sizeof(k));
  EXPECT_TRUE(__skb_flow_dissect(nullptr, &flow_keys_dissector, &k, t.data(), htons(0x0800), 14,
                                 static_cast<int>(t.size()), 0));
  EXPECT_EQ(ntohs(k.ports.dst), 80);
}

// A description with the keys the standard ones leave out.
struct wide_keys {
  flow_dissector_key_control control;
  flow_dissector_key_basic basic;
  flow_dissector_key_mpls mpls;
  flow_dissector_key_keyid entropy;
  flow_dissector_key_arp arp;
  flow_dissector_key_ip ip;
  flow_dissector_key_tcp tcp;
  flow_dissector_key_eth_addrs eth;
};

TEST_F(Flow, OptionalKeysMplsArpTcpAndEth) {
  static const flow_dissector_key keys[] = {
      {FLOW_DISSECTOR_KEY_CONTROL, offsetof(wide_keys, control)},
      {FLOW_DISSECTOR_KEY_BASIC, offsetof(wide_keys, basic)},
      {FLOW_DISSECTOR_KEY_MPLS, offsetof(wide_keys, mpls)},
      {FLOW_DISSECTOR_KEY_MPLS_ENTROPY, offsetof(wide_keys, entropy)},
      {FLOW_DISSECTOR_KEY_ARP, offsetof(wide_keys, arp)},
      {FLOW_DISSECTOR_KEY_IP, offsetof(wide_keys, ip)},
      {FLOW_DISSECTOR_KEY_TCP, offsetof(wide_keys, tcp)},
      {FLOW_DISSECTOR_KEY_ETH_ADDRS, offsetof(wide_keys, eth)},
  };
  flow_dissector d;
  skb_flow_dissector_init(&d, keys, sizeof(keys) / sizeof(keys[0]));
  wide_keys w;

  memset(&w, 0, sizeof(w));
  EXPECT_TRUE(__skb_flow_dissect(rx(frame("mpls_entropy").bytes), &d, &w, nullptr, 0, 0, 0, 0));
  EXPECT_EQ(ntohs(w.basic.n_proto), 0x8847);
  EXPECT_EQ(w.mpls.mpls_label, 7u);
  EXPECT_EQ(w.mpls.mpls_bos, 0);
  EXPECT_EQ(w.mpls.mpls_ttl, 64);
  EXPECT_EQ(w.entropy.keyid, cpu_to_be32(0x12345u << 12));

  memset(&w, 0, sizeof(w));
  const flow_frame &arp = frame("arp");
  EXPECT_TRUE(__skb_flow_dissect(rx(arp.bytes), &d, &w, nullptr, 0, 0, 0, 0));
  EXPECT_EQ(memcmp(&w.arp.sip, arp.src.data(), 4), 0);
  EXPECT_EQ(memcmp(&w.arp.tip, arp.dst.data(), 4), 0);
  EXPECT_EQ(w.arp.op, 1);
  EXPECT_EQ(memcmp(w.arp.sha, arp.bytes.data() + 6, 6), 0);
  std::vector<unsigned char> bad(arp.bytes);
  bad[14 + 7] = 3;  // an operation other than request or reply
  EXPECT_FALSE(__skb_flow_dissect(rx(bad), &d, &w, nullptr, 0, 0, 0, 0));

  memset(&w, 0, sizeof(w));
  const flow_frame &tcp = frame("tcp4");
  EXPECT_TRUE(__skb_flow_dissect(rx(tcp.bytes), &d, &w, nullptr, 0, 0, 0, 0));
  EXPECT_EQ(ntohs(w.tcp.flags), 0x002) << "scapy's default SYN";
  EXPECT_EQ(w.ip.ttl, 64);
  EXPECT_EQ(memcmp(w.eth.dst, tcp.bytes.data(), 12), 0);
}

TEST_F(Flow, DescriptionWithoutBasicKeyIsABug) {
  static const flow_dissector_key only_control[] = {{FLOW_DISSECTOR_KEY_CONTROL, 0}};
  static const flow_dissector_key twice[] = {
      {FLOW_DISSECTOR_KEY_CONTROL, 0}, {FLOW_DISSECTOR_KEY_BASIC, 8}, {FLOW_DISSECTOR_KEY_BASIC, 12}};
  flow_dissector d;
  EXPECT_DEATH(skb_flow_dissector_init(&d, only_control, 1), "");
  EXPECT_DEATH(skb_flow_dissector_init(&d, twice, 3), "");
}

// ---- Hashing and payload offsets ------------------------------------------------------

TEST_F(Flow, BothDirectionsHashAlikeAndTheVlanCounts) {
  skbuff *a = rx(frame("tcp4").bytes);
  skbuff *b = rx(frame("tcp4_reply").bytes);
  EXPECT_EQ(skb_get_hash(a), skb_get_hash(b));
  EXPECT_TRUE(a->sw_hash);
  EXPECT_TRUE(a->l4_hash);
  EXPECT_NE(a->hash, 0u);
  EXPECT_EQ(__skb_get_hash_symmetric(a), __skb_get_hash_symmetric(b));

  skbuff *v5 = rx(frame("tcp4").bytes);
  skbuff *v6 = rx(frame("tcp4").bytes);
  v5->vlan_proto = v6->vlan_proto = htons(0x8100);
  v5->vlan_tci = 0x1000 | 5;
  v6->vlan_tci = 0x1000 | 6;
  EXPECT_NE(skb_get_hash(v5), skb_get_hash(v6));
  EXPECT_NE(skb_get_hash(v5), a->hash);
}

TEST_F(Flow, FlowLabelHidesThePortsAndCountsAsL4) {
  std::vector<unsigned char> other(frame("flowlabel6").bytes);
  other[14 + 40] ^= 0x55;  // another source port
  skbuff *a = rx(frame("flowlabel6").bytes);
  skbuff *b = rx(other);
  EXPECT_EQ(skb_get_hash(a), skb_get_hash(b));
  EXPECT_TRUE(a->l4_hash);
  // Without a label the ports count.
  std::vector<unsigned char> nolabel(frame("flowlabel6").bytes), nolabel2(other);
  for (auto *v : {&nolabel, &nolabel2}) {
    (*v)[15] &= 0xf0;
    (*v)[16] = (*v)[17] = 0;
  }
  EXPECT_NE(skb_get_hash(rx(nolabel)), skb_get_hash(rx(nolabel2)));
}

TEST_F(Flow, PerturbedHashDependsOnlyOnPacketAndKey) {
  siphash_key_t k1 = {{1, 2}}, k2 = {{1, 3}};
  skbuff *a = rx(frame("tcp4").bytes);
  u32 h1 = skb_get_hash_perturb(a, &k1);
  EXPECT_EQ(skb_get_hash_perturb(rx(frame("tcp4").bytes), &k1), h1);
  EXPECT_NE(skb_get_hash_perturb(a, &k2), h1);
  // The same keys hashed under the same key by hand.
  flow_keys keys;
  ASSERT_TRUE(skb_flow_dissect_flow_keys(a, &keys, FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL));
  ASSERT_LT(be32_to_cpu(keys.addrs.v4addrs.src), be32_to_cpu(keys.addrs.v4addrs.dst)) << "already in canonical order";
  u32 by_hand = static_cast<u32>(__siphash_unaligned(reinterpret_cast<u8 *>(&keys) + 8, 28, &k1));
  EXPECT_EQ(h1, by_hand ? by_hand : 1);
}

TEST_F(Flow, PayloadOffsets) {
  // scapy's frame carries 12 option bytes: a 32-byte TCP header.
  EXPECT_EQ(skb_get_poff(rx(frame("tcp4").bytes)), 34u + 32);
  std::vector<unsigned char> b(frame("tcp4").bytes);
  b[34 + 12] = 0x30;  // a header claiming 12 bytes counts as 20
  EXPECT_EQ(skb_get_poff(rx(b)), 34u + 20);
  EXPECT_EQ(skb_get_poff(rx(frame("pppoe4").bytes)), 14u + 8 + 20 + 8);
  EXPECT_EQ(skb_get_poff(rx(frame("udp4_frag_later").bytes)), 34u) << "no transport header in a later fragment";
  b[14] = 0x44;
  EXPECT_EQ(skb_get_poff(rx(b)), 0u);
  // A driver's view of the same frame, before a packet exists.
  const auto &t = frame("tcp4").bytes;
  int thoff = 0;
  u32 poff = 0;
  EXPECT_TRUE(eth_flow_dissect_basic(t.data(), htons(0x0800), 14, static_cast<int>(t.size()), &thoff, &poff));
  EXPECT_EQ(thoff, 34);
  EXPECT_EQ(poff, 34u + 32);
  EXPECT_FALSE(eth_flow_dissect_basic(t.data(), htons(0x0800), 14, 30, &thoff, &poff));
  EXPECT_EQ(thoff, 14) << "a short block stops at the network header";
}

TEST_F(Flow, FlowiHashesAndDigests) {
  flow_keys k;
  flowi4 fl4 = {};
  fl4.saddr = cpu_to_be32(0x0a000001);
  fl4.daddr = cpu_to_be32(0x0a000002);
  fl4.uli.ports.sport = htons(1234);
  fl4.uli.ports.dport = htons(80);
  fl4.flowi4_proto = 6;
  u32 h = __get_hash_from_flowi4(&fl4, &k);
  EXPECT_EQ(k.control.addr_type, FLOW_DISSECTOR_KEY_IPV4_ADDRS);
  EXPECT_EQ(k.keyid.keyid, fl4.uli.gre_key) << "the key word shares the ports' storage";
  EXPECT_EQ(__get_hash_from_flowi4(&fl4, &k), h);
  fl4.uli.ports.dport = htons(81);
  EXPECT_NE(__get_hash_from_flowi4(&fl4, &k), h);

  ASSERT_TRUE(skb_flow_dissect_flow_keys(rx(frame("tcp4").bytes), &k, 0));
  flow_keys_digest d;
  make_flow_keys_digest(&d, &k);
  const u8 want[16] = {0x08, 0x00, 6, 0, 0x04, 0xd2, 0, 80, 10, 0, 0, 1, 10, 0, 0, 2};
  EXPECT_EQ(memcmp(d.data, want, 16), 0);
  EXPECT_EQ(flow_get_u32_src(&k), cpu_to_be32(0x0a000001));
  ASSERT_TRUE(skb_flow_dissect_flow_keys(rx(frame("flowlabel6").bytes), &k, 0));
  EXPECT_EQ(flow_get_u32_dst(&k), cpu_to_be32(0x20010db8 ^ 2));
}

// ---- Secure sequence numbers ------------------------------------------------------------

TEST_F(Flow, SequenceNumbersFollowTheClockAndAreNotSymmetric) {
  __be32 a = cpu_to_be32(0x0a000001), b = cpu_to_be32(0x0a000002);
  // 640 ns later the clock term has moved on by 10 ticks of 64 ns.
  real_time_ns = 1000000000;
  u32 s1 = secure_tcp_seq(a, b, htons(1000), htons(80));
  real_time_ns += 640;
  u32 s2 = secure_tcp_seq(a, b, htons(1000), htons(80));
  EXPECT_EQ(s2 - s1, 10u);
  u32 r = secure_tcp_seq(b, a, htons(80), htons(1000));
  EXPECT_NE(r - s2, 0u) << "the reverse direction is unrelated";
  EXPECT_GT(r - s2 < 0x80000000u ? r - s2 : s2 - r, 1000u);
  __be32 s6[4] = {cpu_to_be32(0x20010db8), 0, 0, cpu_to_be32(1)}, d6[4] = {cpu_to_be32(0x20010db8), 0, 0,
                                                                             cpu_to_be32(2)};
  u32 v1 = secure_tcpv6_seq(s6, d6, htons(1000), htons(80));
  real_time_ns += 64 * 3;
  EXPECT_EQ(secure_tcpv6_seq(s6, d6, htons(1000), htons(80)) - v1, 3u);

  // The ephemeral offset ignores the source port by construction; it
  // depends on the destination port.
  EXPECT_NE(secure_ipv4_port_ephemeral(a, b, htons(80)), secure_ipv4_port_ephemeral(a, b, htons(81)));
  EXPECT_EQ(secure_ipv4_port_ephemeral(a, b, htons(80)), secure_ipv4_port_ephemeral(a, b, htons(80)));
  EXPECT_NE(secure_ipv6_port_ephemeral(s6, d6, htons(80)), secure_ipv6_port_ephemeral(d6, s6, htons(80)));
}

TEST_F(Flow, TimestampOffsetsOnlyWhenTimestampsAreOne) {
  __be32 a = cpu_to_be32(0x0a000001), b = cpu_to_be32(0x0a000002);
  __be32 s6[4] = {1, 2, 3, 4}, d6[4] = {5, 6, 7, 8};
  static net n;
  // Offsets that are not used draw no key: the next random byte is still
  // the scripted one.
  host::random_reset();
  const u8 mark = 0x5a;
  host::random_bytes_script(&mark, 1);
  for (int v : {0, 2}) {
    n.sysctl_tcp_timestamps = v;
    EXPECT_EQ(secure_tcp_ts_off(&n, a, b), 0u);
    EXPECT_EQ(secure_tcpv6_ts_off(&n, s6, d6), 0u);
  }
  u8 next = 0;
  get_random_bytes(&next, 1);
  EXPECT_EQ(next, mark);
  n.sysctl_tcp_timestamps = 1;
  u32 off = secure_tcp_ts_off(&n, a, b);
  EXPECT_EQ(secure_tcp_ts_off(&n, a, b), off);
  EXPECT_NE(secure_tcp_ts_off(&n, b, a), off);
  EXPECT_NE(secure_tcpv6_ts_off(&n, s6, d6), secure_tcpv6_ts_off(&n, d6, s6));
}

// ---- Address parsers -------------------------------------------------------------------

struct pton_case {
  const char *text;
  bool ok;
  const char *bytes;  // expected address as hex, when ok
};

std::string hex(const u8 *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

TEST_F(Flow, In4PtonTable) {
  const pton_case cases[] = {
      {"192.168.001.010", true, "c0a8010a"}, {"0.0.0.0", true, "00000000"}, {"1.2.3", false, nullptr},
      {"1.2.3.4.5", false, nullptr},         {"256.1.1.1", false, nullptr}, {"1..2.3", false, nullptr},
      {"a.b.c.d", false, nullptr},           {"1.2.3.4a", false, nullptr},
  };
  for (const pton_case &c : cases) {
    SCOPED_TRACE(c.text);
    u8 dst[4] = {0xee, 0xee, 0xee, 0xee};
    EXPECT_EQ(in4_pton(c.text, -1, dst, '\0', nullptr), c.ok ? 1 : 0);
    EXPECT_EQ(hex(dst, 4), c.ok ? c.bytes : "eeeeeeee") << "nothing written on failure";
  }
  const char *text = "1.2.3.4 rest";
  const char *end = nullptr;
  u8 dst[4];
  EXPECT_EQ(in4_pton(text, -1, dst, ' ', &end), 1);
  EXPECT_EQ(end, text + 7);
  // A length shorter than the text ends it.
  EXPECT_EQ(in4_pton("10.0.0.12", 8, dst, -1, nullptr), 1);
  EXPECT_EQ(hex(dst, 4), "0a000001");
  EXPECT_EQ(in_aton("10.0.0.1"), cpu_to_be32(0x0a000001));
  EXPECT_EQ(in_aton("10.300"), cpu_to_be32(0x0a000000 + (300 << 16))) << "no validation: 300 spills over";
}

TEST_F(Flow, In6PtonTable) {
  const pton_case cases[] = {
      {"::", true, "00000000000000000000000000000000"},
      {"::1", true, "00000000000000000000000000000001"},
      {"fe80::1", true, "fe800000000000000000000000000001"},
      {"1:2:3:4:5:6:7:8", true, "00010002000300040005000600070008"},
      {"::ffff:192.0.2.1", true, "00000000000000000000ffffc0000201"},
      {"1:2:3:4:5:6:1.2.3.4", true, "00010002000300040005000601020304"},
      {"1:2:3:4:5:6:7::", true, "00010002000300040005000600070000"},
      {"1:2:3:4:5:6:7", false, nullptr},
      {":1::2", false, nullptr},
      {"1::2::3", false, nullptr},
      {"abcde::", false, nullptr},
      {"1:2:3:4:5:6:7:8:9", false, nullptr},
      {"::1.2.3", false, nullptr},
  };
  for (const pton_case &c : cases) {
    SCOPED_TRACE(c.text);
    u8 dst[16];
    memset(dst, 0xee, sizeof(dst));
    EXPECT_EQ(in6_pton(c.text, -1, dst, '\0', nullptr), c.ok ? 1 : 0);
    EXPECT_EQ(hex(dst, 16), c.ok ? c.bytes : std::string(32, 'e'));
  }
}

// ---- Checksum fix-ups ------------------------------------------------------------------

TEST_F(Flow, ChecksumFixupsMatchScapy) {
  // IPv4: a new source address, the TCP checksum fixed up in place.
  std::vector<unsigned char> b(frame("tcp4").bytes);
  skbuff *skb = rx(b);
  skb->ip_summed = CHECKSUM_NONE;
  u8 *sum = skb->data + 34 + 16;
  __be32 from, to = cpu_to_be32(0xc0000207);
  memcpy(&from, skb->data + 26, 4);
  inet_proto_csum_replace4(sum, skb, from, to, true);
  EXPECT_EQ(get_be16(sum), tcp4_nat_csum);

  // IPv6: a new source address with the 16-byte form.
  skb = rx(frame("flowlabel6").bytes);
  skb->ip_summed = CHECKSUM_NONE;
  sum = skb->data + 54 + 16;
  __be32 from6[4], to6[4];
  memcpy(from6, skb->data + 22, 16);
  memcpy(to6, from6, 16);
  to6[3] = cpu_to_be32(0x99);
  inet_proto_csum_replace16(sum, skb, from6, to6, true);
  EXPECT_EQ(get_be16(sum), flowlabel6_nat_csum);

  // Partial: the field holds the pseudo-header sum, which moves with a
  // pseudo-header field and ignores others.
  skb->ip_summed = CHECKSUM_PARTIAL;
  put_be16(0x1234, sum);
  inet_proto_csum_replace4(sum, skb, cpu_to_be32(0x00010000), cpu_to_be32(0x00020000), true);
  EXPECT_EQ(get_be16(sum), 0x1235);
  inet_proto_csum_replace4(sum, skb, cpu_to_be32(0x00010000), cpu_to_be32(0x00020000), false);
  EXPECT_EQ(get_be16(sum), 0x1235);
  // Complete: the running sum moves by the field's change.
  skb->ip_summed = CHECKSUM_COMPLETE;
  skb->csum = 0x100;
  put_be16(0x1000, sum);
  inet_proto_csum_replace_by_diff(sum, skb, 0x10, true);
  EXPECT_EQ(get_be16(sum), 0x0ff0);
  EXPECT_EQ(skb->csum, 0x100u - 0x10) << "the field and the running sum fall alike";
}

// ---- Rate limit ------------------------------------------------------------------------

TEST_F(Flow, NetRatelimitAllowsTenPerFiveSeconds) {
  host::reset_printk();
  ratelimit_state saved = net_ratelimit_state;
  net_ratelimit_state.begin = 0;
  net_ratelimit_state.printed = net_ratelimit_state.missed = 0;
  jiffies = 10000;
  for (int i = 0; i < 10; i++)
    EXPECT_TRUE(net_ratelimit()) << i;
  EXPECT_FALSE(net_ratelimit());
  jiffies = 10000 + 5 * HZ;
  EXPECT_FALSE(net_ratelimit()) << "the interval has not ended";
  jiffies = 10000 + 5 * HZ + 1;
  EXPECT_TRUE(net_ratelimit());
  EXPECT_NE(strstr(host::printk_messages.text, "net_ratelimit: 2 callbacks suppressed"), nullptr);
  net_ratelimit_state = saved;
}

}  // namespace
}  // namespace zavik
