// GRE offloads and the tunnel helpers: which held packets stay in the flow
// of a new one, which packets are never aggregated, the completion that
// hands the inner protocol its offset, segmentation with the outer checksum,
// and the outer header a tunnel send writes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/gre.h>
#include <net/gso.h>
#include <net/ip.h>
#include <net/ip_tunnels.h>
#include <net/route.h>
#include <zavik/err.h>
#include <zavik/ip.h>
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

// The output path is not built here: a send is recorded with its result.
skbuff *sent_skb;
int send_result;
int ip_local_out(net *, sock *, skbuff *skb) {
  skb->refdst = 0;  // the test's route is not reference counted
  sent_skb = skb;
  return send_result;
}
void __ip_select_ident(net *, iphdr_id_fields *iph, int) { iph->id = cpu_to_be16(0x1234); }
// Segmentation hands sockets' send charges to the segments; no socket here.
void sock_wfree(skbuff *) {}
const net_offload *registered_offload;
int inet_add_offload(const net_offload *prot, unsigned char protocol) {
  if (protocol == IPPROTO_GRE)
    registered_offload = prot;
  return 0;
}

}  // namespace zavik

using namespace zavik;

namespace {

constexpr u16 INNER = 0x88b5, OTHER_INNER = 0x88b6, UNREGISTERED = 0x88b7, SEG_INNER = 0x88b8;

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
// An inner protocol without a header of its own: its payload is cut as is.
skbuff *seg_inner(skbuff *skb, netdev_features_t features) { return skb_segment(skb, features); }
packet_offload seg_offload = {htons(SEG_INNER), 0, seg_inner, nullptr, nullptr, {}};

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
  dev_add_offload(&seg_offload);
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

// Outer Ethernet, IPv4 and GRE-with-checksum headers, an inner Ethernet
// header and payload bytes, as IPv4's segmentation hands it to GRE: data at
// the GRE header.
constexpr unsigned int OUTER = 14 + 20 + 8, INNER_ETH = 14;
skbuff *gre_gso_packet(net_device *dev, unsigned int payload, u16 mss) {
  skbuff *skb = alloc_skb(64 + OUTER + INNER_ETH + payload, GFP_ATOMIC);
  EXPECT_NE(skb, nullptr);
  skb_reserve(skb, 64);
  u8 *p = skb_put(skb, OUTER + INNER_ETH + payload);
  for (unsigned int i = 0; i < OUTER + INNER_ETH + payload; i++)
    p[i] = static_cast<u8>(i * 7 + 3);
  __be16 f = cpu_to_be16(GRE_CSUM), pr = cpu_to_be16(0x6558);
  ::memcpy(p + 34, &f, 2);
  ::memcpy(p + 36, &pr, 2);
  ::memset(p + 38, 0, 4);
  ::memset(skb->cb, 0, sizeof(skb->cb));
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, 14);
  skb_set_transport_header(skb, 34);
  skb->inner_mac_header = static_cast<u16>(skb->mac_header + OUTER);
  skb->inner_network_header = static_cast<u16>(skb->inner_mac_header + INNER_ETH);
  skb->inner_protocol = htons(SEG_INNER);
  skb->protocol = htons(0x0800);
  skb->mac_len = 14;
  skb->encapsulation = 1;
  skb->dev = dev;
  skb_shinfo(skb)->gso_size = mss;
  skb_shinfo(skb)->gso_type = SKB_GSO_GRE | SKB_GSO_GRE_CSUM;
  SKB_GSO_CB(skb)->mac_offset = static_cast<int>(skb_headroom(skb));
  __skb_pull(skb, 34);
  return skb;
}

TEST_F(IpTunnel, GreSegmentsCarryOuterHeadersAndChecksum) {
  static net_device dev{};
  skbuff *skb = gre_gso_packet(&dev, 250, 100);
  std::vector<u8> outer(skb->data - 34, skb->data);
  skbuff *segs = gre_gso_segment(skb, 0);
  ASSERT_FALSE(IS_ERR_OR_NULL(segs));
  std::vector<unsigned int> lens;
  unsigned int payload_at = 0;
  for (skbuff *seg = segs; seg; seg = seg->next) {
    lens.push_back(seg->len);
    EXPECT_EQ(seg->data, skb_mac_header(seg));
    EXPECT_EQ(skb_network_header(seg) - seg->data, 14);
    EXPECT_EQ(skb_transport_header(seg) - seg->data, 34);
    EXPECT_EQ(seg->protocol, htons(0x0800));
    // Outer Ethernet and IPv4 headers as they were.
    EXPECT_EQ(std::vector<u8>(seg->data, seg->data + 34), outer);
    // The GRE sum covers its header, the inner frame and this payload only.
    EXPECT_EQ(csum_fold(csum_partial(seg->data + 34, static_cast<int>(seg->len) - 34, 0)), 0);
    EXPECT_EQ(seg->data[OUTER + INNER_ETH], static_cast<u8>((OUTER + INNER_ETH + payload_at) * 7 + 3));
    payload_at += seg->len - OUTER - INNER_ETH;
  }
  EXPECT_EQ(lens, (std::vector<unsigned int>{OUTER + INNER_ETH + 100, OUTER + INNER_ETH + 100,
                                             OUTER + INNER_ETH + 50}));
  while (segs) {
    skbuff *next = segs->next;
    kfree_skb(segs);
    segs = next;
  }
  kfree_skb(skb);

  // Without the encapsulation mark, or with a tunnel header under 4 bytes,
  // nothing is cut and the packet stays as it was.
  skb = gre_gso_packet(&dev, 250, 100);
  skb->encapsulation = 0;
  EXPECT_EQ(PTR_ERR(gre_gso_segment(skb, 0)), -EINVAL);
  skb->encapsulation = 1;
  skb->inner_mac_header = static_cast<u16>(skb->transport_header + 2);
  EXPECT_EQ(PTR_ERR(gre_gso_segment(skb, 0)), -EINVAL);
  EXPECT_EQ(skb_transport_header(skb), skb->data);
  kfree_skb(skb);
}

TEST_F(IpTunnel, SegmentationFailureRestoresPacket) {
  static net_device dev{};
  skbuff *skb = gre_gso_packet(&dev, 250, 100);
  skb->inner_protocol = htons(UNREGISTERED);
  u16 mac = skb->mac_header, nh = skb->network_header, th = skb->transport_header;
  unsigned int len = skb->len;
  EXPECT_TRUE(IS_ERR(gre_gso_segment(skb, 0)));
  EXPECT_EQ(skb->mac_header, mac);
  EXPECT_EQ(skb->network_header, nh);
  EXPECT_EQ(skb->transport_header, th);
  EXPECT_EQ(skb->len, len);
  EXPECT_EQ(skb->protocol, htons(0x0800));
  EXPECT_TRUE(skb->encapsulation);
  kfree_skb(skb);
}

TEST_F(IpTunnel, XmitWritesOuterHeaderAndCounts) {
  struct {
    const char *what;
    bool locked;
    int result;
    u64 tx_packets;
    unsigned long tx_dropped;
  } cases[] = {
      {"DF kept", false, 0, 1, 0},
      {"locked MTU: no DF", true, 0, 1, 0},
      {"congested still counts", false, NET_XMIT_CN, 1, 0},
      {"a drop", false, 1, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    static net_device dev;
    dev = {};
    pcpu_sw_netstats ts = {};
    dev.tstats = &ts;
    u32 metrics[RTAX_MAX] = {};
    if (c.locked)
      metrics[RTAX_LOCK - 1] = 1u << RTAX_MTU;
    static ipv4_route rt;
    rt = {};
    rt.dst._metrics = reinterpret_cast<unsigned long>(metrics);
    skbuff *skb = alloc_skb(128, GFP_ATOMIC);
    skb_reserve(skb, 40);
    ::memset(skb_put(skb, 60), 0, 60);
    skb->inner_network_header = static_cast<u16>(skb->data - skb->head);
    skb->dev = &dev;
    send_result = c.result;
    sent_skb = nullptr;
    iptunnel_xmit(nullptr, &rt, skb, cpu_to_be32(0x7f000001), cpu_to_be32(0x7f000002), IPPROTO_GRE, 0x10, 9,
                  htons(0x4000), false);
    ASSERT_EQ(sent_skb, skb);
    const iphdr *iph = ip_hdr(skb);
    EXPECT_EQ(skb->len, 80u);
    EXPECT_EQ(iph->version, 4);
    EXPECT_EQ(iph->ihl, 5);
    EXPECT_EQ(iph->frag_off, c.locked ? 0 : htons(0x4000));
    EXPECT_EQ(iph->protocol, IPPROTO_GRE);
    EXPECT_EQ(iph->tos, 0x10);
    EXPECT_EQ(iph->ttl, 9);
    EXPECT_EQ(iph->saddr, cpu_to_be32(0x7f000001));
    EXPECT_EQ(iph->daddr, cpu_to_be32(0x7f000002));
    EXPECT_EQ(iph->id, cpu_to_be16(0x1234));
    EXPECT_EQ(ts.tx_packets, c.tx_packets);
    EXPECT_EQ(ts.tx_bytes, c.tx_packets * 60);
    EXPECT_EQ(dev.stats.tx_dropped, c.tx_dropped);
    rtnl_link_stats64 tot = {};
    ip_tunnel_get_stats64(&dev, &tot);
    EXPECT_EQ(tot.tx_packets, c.tx_packets);
    EXPECT_EQ(tot.tx_dropped, c.tx_dropped);
    kfree_skb(skb);
  }
}

TEST_F(IpTunnel, GreOffloadRegisteredForIpv4) {
  registered_offload = nullptr;
  EXPECT_EQ(gre_offload_init(), 0);
  ASSERT_NE(registered_offload, nullptr);
  EXPECT_EQ(registered_offload->gso_segment, gre_gso_segment);
  EXPECT_EQ(registered_offload->gro_receive, gre_gro_receive);
  EXPECT_EQ(registered_offload->gro_complete, gre_gro_complete);
}

}  // namespace
