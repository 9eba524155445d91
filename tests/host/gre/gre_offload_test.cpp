// GRE receive aggregation: which held packets stay in the flow of a new
// one, which packets are never aggregated, and the completion that hands
// the inner protocol its offset.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <net/dev_core.h>
#include <net/gre.h>
#include <net/ip_tunnels.h>
#include <zavik/byteorder.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>

namespace zavik {

// Destination entries need the netlink sockets, which are not built here:
// a plain zeroed record stands for a new metadata destination.
metadata_dst *metadata_dst_alloc(u8, metadata_type type, gfp_t) {
  auto *md = static_cast<metadata_dst *>(calloc(1, sizeof(metadata_dst)));
  md->type = type;
  return md;
}

}  // namespace zavik

using namespace zavik;

namespace {

constexpr u16 INNER = 0x88b5, OTHER_INNER = 0x88b6, UNREGISTERED = 0x88b7;

// What the inner protocol was handed.
std::vector<unsigned int> inner_offsets;
std::vector<int> inner_completes;

skbuff **inner_receive(skbuff **, skbuff *skb) {
  inner_offsets.push_back(static_cast<unsigned int>(NAPI_GRO_CB(skb)->data_offset));
  return nullptr;
}
int inner_complete(skbuff *, int nhoff) {
  inner_completes.push_back(nhoff);
  return 0;
}

packet_offload inner_offload = {htons(INNER), 0, nullptr, inner_receive, inner_complete, {}};
packet_offload other_offload = {htons(OTHER_INNER), 0, nullptr, inner_receive, inner_complete, {}};

struct gre {
  u16 flags;
  u16 proto;
  u32 key = 0;
};

// A linear packet holding the GRE header and 32 bytes of payload.
skbuff *gre_packet(const gre &g) {
  skbuff *skb = alloc_skb(128, GFP_ATOMIC);
  EXPECT_NE(skb, nullptr);
  u8 *p = skb_put(skb, 4);
  __be16 f = cpu_to_be16(g.flags), pr = cpu_to_be16(g.proto);
  ::memcpy(p, &f, 2);
  ::memcpy(p + 2, &pr, 2);
  if (g.flags & GRE_CSUM)
    ::memset(skb_put(skb, 4), 0, 4);
  if (g.flags & GRE_KEY) {
    __be32 k = cpu_to_be32(g.key);
    ::memcpy(skb_put(skb, 4), &k, 4);
  }
  if (g.flags & GRE_SEQ)
    ::memset(skb_put(skb, 4), 0, 4);
  ::memset(skb_put(skb, 32), 0xab, 32);
  ::memset(skb->cb, 0, sizeof(skb->cb));
  return skb;
}

// Buffers and the inner protocols, once per process.
void start() {
  static bool started;
  if (started)
    return;
  started = true;
  skb_init();
  dev_add_offload(&inner_offload);
  dev_add_offload(&other_offload);
}

class GreGro : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start(); }
  void SetUp() override {
    inner_offsets.clear();
    inner_completes.clear();
  }
};

TEST_F(GreGro, HeldPacketsKeptOnlyForSameHeader) {
  struct {
    const char *what;
    gre held, in;
    bool same_flow;
    unsigned int inner_offset;
  } cases[] = {
      {"same key", {GRE_KEY, INNER, 7}, {GRE_KEY, INNER, 7}, true, 8},
      {"different keys", {GRE_KEY, INNER, 7}, {GRE_KEY, INNER, 8}, false, 8},
      {"key against none", {0, INNER}, {GRE_KEY, INNER, 7}, false, 8},
      {"different protocols", {0, INNER}, {0, OTHER_INNER}, false, 4},
      {"plain headers", {0, INNER}, {0, INNER}, true, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    inner_offsets.clear();
    skbuff *held = gre_packet(c.held);
    NAPI_GRO_CB(held)->same_flow = 1;
    skbuff *skb = gre_packet(c.in);
    skbuff *head = held;
    EXPECT_EQ(gre_gro_receive(&head, skb), nullptr);
    EXPECT_EQ(NAPI_GRO_CB(skb)->flush, 0);
    EXPECT_EQ(NAPI_GRO_CB(held)->same_flow, c.same_flow ? 1 : 0);
    EXPECT_EQ(inner_offsets, std::vector<unsigned int>{c.inner_offset});
    kfree_skb(held);
    kfree_skb(skb);
  }
}

TEST_F(GreGro, NeverAggregated) {
  struct {
    const char *what;
    gre in;
    bool encapsulated;
  } cases[] = {
      {"sequence flag", {GRE_KEY | GRE_SEQ, INNER, 7}, false},
      {"routing flag", {GRE_ROUTING, INNER}, false},
      {"version 1", {1, INNER}, false},
      {"unregistered protocol", {0, UNREGISTERED}, false},
      {"second encapsulation", {0, INNER}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    skbuff *held = gre_packet({GRE_KEY | GRE_SEQ, INNER, 7});
    NAPI_GRO_CB(held)->same_flow = 1;
    skbuff *skb = gre_packet(c.in);
    NAPI_GRO_CB(skb)->encap_mark = c.encapsulated;
    skbuff *head = held;
    EXPECT_EQ(gre_gro_receive(&head, skb), nullptr);
    EXPECT_EQ(NAPI_GRO_CB(skb)->flush, 1);
    EXPECT_TRUE(inner_offsets.empty());
    EXPECT_EQ(NAPI_GRO_CB(held)->same_flow, 1);  // untouched
    kfree_skb(held);
    kfree_skb(skb);
  }
}

TEST_F(GreGro, CompletionPassesInnerOffset) {
  skbuff *skb = gre_packet({GRE_KEY, INNER, 3});
  EXPECT_EQ(gre_gro_complete(skb, 0), 0);
  EXPECT_EQ(inner_completes, std::vector<int>{8});
  EXPECT_TRUE(skb->encapsulation);
  EXPECT_EQ(skb_shinfo(skb)->gso_type & SKB_GSO_GRE, SKB_GSO_GRE);
  EXPECT_EQ(skb->inner_mac_header, static_cast<u16>(skb->data - skb->head + 8));
  kfree_skb(skb);
  skb = gre_packet({0, UNREGISTERED});
  EXPECT_EQ(gre_gro_complete(skb, 0), -ENOENT);
  kfree_skb(skb);
}

class IpTunnel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start(); }
};

TEST_F(IpTunnel, PullHeaderSetsInnerProtocol) {
  struct {
    const char *what;
    u16 inner;
    u16 eth_type;
    bool raw;
    u16 protocol;
  } cases[] = {
      {"Ethernet with a type", 0x6558, 0x0800, false, 0x0800},
      {"Ethernet with a length", 0x6558, 0x05DC, false, 0x0004},
      {"raw protocol", 0x6558, 0x0800, true, 0x6558},
      {"IPv4", 0x0800, 0, false, 0x0800},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    skbuff *skb = alloc_skb(128, GFP_ATOMIC);
    ASSERT_NE(skb, nullptr);
    ::memset(skb_put(skb, 8 + 14 + 20), 0, 8 + 14 + 20);
    __be16 t = cpu_to_be16(c.eth_type);
    ::memcpy(skb->data + 8 + 12, &t, 2);
    skb->encapsulation = 1;
    skb->hash = 5;
    EXPECT_EQ(__iptunnel_pull_header(skb, 8, cpu_to_be16(c.inner), c.raw, false), 0);
    EXPECT_EQ(be16_to_cpu(skb->protocol), c.protocol);
    EXPECT_EQ(skb->len, 34u);
    EXPECT_FALSE(skb->encapsulation);
    EXPECT_EQ(skb->hash, 0u);
    kfree_skb(skb);
  }
  skbuff *short_skb = alloc_skb(16, GFP_ATOMIC);
  ::memset(skb_put(short_skb, 4), 0, 4);
  EXPECT_EQ(__iptunnel_pull_header(short_skb, 8, cpu_to_be16(0x0800), false, false), -ENOMEM);
  kfree_skb(short_skb);
}

TEST_F(IpTunnel, MetadataReplyReturnsToSender) {
  metadata_dst in = {};
  in.type = METADATA_IP_TUNNEL;
  in.u.tun_info.key.tun_id = 42;
  in.u.tun_info.key.src[0] = cpu_to_be32(0x7f000002);
  in.u.tun_info.key.dst[0] = cpu_to_be32(0x7f000001);
  metadata_dst *r = iptunnel_metadata_reply(&in, GFP_ATOMIC);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->u.tun_info.key.tun_id, 42u);
  EXPECT_EQ(r->u.tun_info.key.dst[0], cpu_to_be32(0x7f000002));
  EXPECT_EQ(r->u.tun_info.mode, IP_TUNNEL_INFO_TX);
  free(r);
  // Metadata already meant for sending, or of another kind, gets none.
  in.u.tun_info.mode = IP_TUNNEL_INFO_TX;
  EXPECT_EQ(iptunnel_metadata_reply(&in, GFP_ATOMIC), nullptr);
  in.u.tun_info.mode = 0;
  in.type = METADATA_HW_PORT_MUX;
  EXPECT_EQ(iptunnel_metadata_reply(&in, GFP_ATOMIC), nullptr);
}

}  // namespace
