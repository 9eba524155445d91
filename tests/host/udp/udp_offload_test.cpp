// UDP offloads: receive merging happens only for a socket with tunnel
// operations and keeps in one flow only packets with the same ports and the
// same kind of sum; completion records the merged length and GSO type; a
// large datagram is cut into fragments with one sum over all of it; a
// tunnel packet's segments get their own outer length and sum.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/gre.h>
#include <net/gso.h>
#include <net/ip.h>
#include <net/udplite.h>
#include <zavik/byteorder.h>
#include <zavik/err.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>

namespace zavik {

const net_offload *inet_offloads[MAX_INET_PROTOS];
int inet_add_offload(const net_offload *prot, unsigned char protocol) {
  if (inet_offloads[protocol])
    return -1;
  inet_offloads[protocol] = prot;
  return 0;
}

// The socket table is not built here: the lookup finds the test's socket
// when one is bound to the destination port, as UDP's table would.
struct sock *bound_sk;
__be16 bound_port;
struct sock *udp4_lib_lookup_skb(skbuff *, __be16, __be16 dport) { return dport == bound_port ? bound_sk : nullptr; }

// Segmentation hands sockets' send charges to the segments; no socket here.
void sock_wfree(skbuff *) {}

}  // namespace zavik

using namespace zavik;

namespace {

constexpr u32 SRC = 0x0a090002, DST = 0x0a090001;
constexpr u16 TUNNEL_PORT = 4789, SEG_INNER = 0x88b8;

// What the tunnel's operations were handed.
std::vector<int> receive_offsets, complete_offsets;
skbuff **tunnel_receive(struct sock *, skbuff **, skbuff *skb) {
  receive_offsets.push_back(NAPI_GRO_CB(skb)->data_offset);
  return nullptr;
}
int tunnel_complete(struct sock *, skbuff *, int nhoff) {
  complete_offsets.push_back(nhoff);
  return 0;
}

// An inner protocol without a header of its own: its payload is cut as is.
skbuff *seg_inner(skbuff *skb, netdev_features_t features) { return skb_segment(skb, features); }
packet_offload seg_offload = {htons(SEG_INNER), 0, seg_inner, nullptr, nullptr, {}};

void start() {
  static bool started;
  if (started)
    return;
  started = true;
  skb_init();
  dev_add_offload(&seg_offload);
}

u16 pseudo_fold(u32 len) { return static_cast<u16>(~csum_tcpudp_magic(SRC, DST, len, IPPROTO_UDP, 0)); }

struct udp_pkt {
  u16 sport = 1000, dport = TUNNEL_PORT;
  bool sum = true;  // a real checksum, else the field is 0
};

// IPv4 and UDP headers and 32 payload bytes, as IPv4's GRO hands them on:
// data at the IPv4 header, the GRO offset at the UDP header, with the
// device's sum over the whole packet.
skbuff *gro_packet(const udp_pkt &u) {
  skbuff *skb = alloc_skb(128, GFP_ATOMIC);
  EXPECT_NE(skb, nullptr);
  u8 *p = skb_put(skb, 20 + 8 + 32);
  ::memset(p, 0, 20);
  p[0] = 0x45;
  p[9] = IPPROTO_UDP;
  __be32 s = cpu_to_be32(SRC), d = cpu_to_be32(DST);
  ::memcpy(p + 12, &s, 4);
  ::memcpy(p + 16, &d, 4);
  for (int i = 0; i < 32; i++)
    p[28 + i] = static_cast<u8>(i * 5);
  auto *uh = reinterpret_cast<udphdr *>(p + 20);
  uh->source = htons(u.sport);
  uh->dest = htons(u.dport);
  uh->len = htons(40);
  uh->check = 0;
  if (u.sum) {
    u16 c = csum_tcpudp_magic(SRC, DST, 40, IPPROTO_UDP, csum_partial(uh, 40, 0));
    uh->check = cpu_to_be16(c ? c : 0xFFFF);
  }
  ::memset(skb->cb, 0, sizeof(skb->cb));
  skb_reset_network_header(skb);
  NAPI_GRO_CB(skb)->data_offset = 20;
  skb->ip_summed = CHECKSUM_COMPLETE;
  skb->csum = csum_partial(p, 60, 0);
  NAPI_GRO_CB(skb)->csum = skb->csum;
  NAPI_GRO_CB(skb)->csum_valid = 1;
  return skb;
}

void no_device_sum(skbuff *skb) {
  skb->ip_summed = CHECKSUM_NONE;
  NAPI_GRO_CB(skb)->csum_valid = 0;
}

class UdpGro : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start(); }
  void SetUp() override {
    receive_offsets.clear();
    complete_offsets.clear();
    tunnel = static_cast<udp_sock *>(calloc(1, sizeof(udp_sock)));
    bound_sk = &tunnel->inet.sk;
    bound_port = htons(TUNNEL_PORT);
  }
  void TearDown() override {
    free(tunnel);
    bound_sk = nullptr;
  }
  void with_tunnel_operations() {
    tunnel->gro_receive = tunnel_receive;
    tunnel->gro_complete = tunnel_complete;
  }
  udp_sock *tunnel = nullptr;
};

TEST_F(UdpGro, NeverMergedWithoutTunnelOperations) {
  struct {
    const char *what;
    bool operations;
    u16 dport;
    bool encapsulated, unverified;
  } cases[] = {
      {"socket without operations", false, TUNNEL_PORT, false, false},
      {"no socket on the port", true, 53, false, false},
      {"already inside a tunnel", true, TUNNEL_PORT, true, false},
      {"checksum not verified", true, TUNNEL_PORT, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    tunnel->gro_receive = c.operations ? tunnel_receive : nullptr;
    skbuff *held = gro_packet({});
    NAPI_GRO_CB(held)->same_flow = 1;
    skbuff *skb = gro_packet({1000, c.dport, false});
    NAPI_GRO_CB(skb)->encap_mark = c.encapsulated;
    if (c.unverified)
      no_device_sum(skb);
    skbuff *head = held;
    EXPECT_EQ(udp4_gro_receive(&head, skb), nullptr);
    EXPECT_EQ(NAPI_GRO_CB(skb)->flush, 1);
    EXPECT_TRUE(receive_offsets.empty());
    EXPECT_EQ(NAPI_GRO_CB(held)->same_flow, 1);  // untouched
    kfree_skb(held);
    kfree_skb(skb);
  }
}

TEST_F(UdpGro, TunnelFlowNeedsSamePortsAndSumKind) {
  with_tunnel_operations();
  struct {
    const char *what;
    udp_pkt held, in;
    bool same_flow;
  } cases[] = {
      {"same ports, both summed", {}, {}, true},
      {"same ports, neither summed", {1000, TUNNEL_PORT, false}, {1000, TUNNEL_PORT, false}, true},
      {"other source port", {1001, TUNNEL_PORT, true}, {}, false},
      {"sum against none", {1000, TUNNEL_PORT, false}, {}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    receive_offsets.clear();
    skbuff *held = gro_packet(c.held);
    NAPI_GRO_CB(held)->same_flow = 1;
    skbuff *skb = gro_packet(c.in);
    skbuff *head = held;
    EXPECT_EQ(udp4_gro_receive(&head, skb), nullptr);
    EXPECT_EQ(NAPI_GRO_CB(skb)->flush, 0);
    EXPECT_EQ(NAPI_GRO_CB(skb)->encap_mark, 1);
    EXPECT_EQ(NAPI_GRO_CB(held)->same_flow, c.same_flow ? 1 : 0);
    // The tunnel sees the packet past the UDP header.
    EXPECT_EQ(receive_offsets, std::vector<int>{28});
    kfree_skb(held);
    kfree_skb(skb);
  }
}

TEST_F(UdpGro, SumCheckedInSoftwareAndRecursionLimited) {
  with_tunnel_operations();
  // A good sum the device did not check is checked here.
  skbuff *skb = gro_packet({});
  no_device_sum(skb);
  skbuff *head = nullptr;
  udp4_gro_receive(&head, skb);
  EXPECT_EQ(NAPI_GRO_CB(skb)->flush, 0);
  EXPECT_EQ(receive_offsets, std::vector<int>{28});
  kfree_skb(skb);
  // A bad one flushes before any lookup.
  receive_offsets.clear();
  skb = gro_packet({});
  no_device_sum(skb);
  skb->data[28] ^= 1;
  udp4_gro_receive(&head, skb);
  EXPECT_EQ(NAPI_GRO_CB(skb)->flush, 1);
  EXPECT_TRUE(receive_offsets.empty());
  kfree_skb(skb);
  // At the fifteenth level the tunnel is not entered.
  skb = gro_packet({});
  NAPI_GRO_CB(skb)->recursion_counter = GRO_RECURSION_LIMIT - 1;
  udp4_gro_receive(&head, skb);
  EXPECT_EQ(NAPI_GRO_CB(skb)->flush, 1);
  EXPECT_TRUE(receive_offsets.empty());
  kfree_skb(skb);
}

TEST_F(UdpGro, CompletionSetsLengthAndTunnelType) {
  with_tunnel_operations();
  // As if two 32-byte payloads were merged.
  for (bool sum : {true, false}) {
    SCOPED_TRACE(sum ? "summed" : "no sum");
    complete_offsets.clear();
    skbuff *skb = gro_packet({1000, TUNNEL_PORT, sum});
    ::memset(skb_put(skb, 32), 0, 32);
    EXPECT_EQ(udp4_gro_complete(skb, 20), 0);
    auto *uh = reinterpret_cast<udphdr *>(skb->data + 20);
    EXPECT_EQ(ntohs(uh->len), 72);
    EXPECT_TRUE(skb->encapsulation);
    EXPECT_EQ(complete_offsets, std::vector<int>{28});
    if (sum) {
      EXPECT_EQ(skb_shinfo(skb)->gso_type, SKB_GSO_UDP_TUNNEL_CSUM);
      EXPECT_EQ(be16_to_cpu(uh->check), pseudo_fold(72));
    } else {
      EXPECT_EQ(skb_shinfo(skb)->gso_type, SKB_GSO_UDP_TUNNEL);
    }
    kfree_skb(skb);
  }
  // No socket, or one without the operation.
  skbuff *skb = gro_packet({1000, 53, true});
  EXPECT_EQ(udp4_gro_complete(skb, 20), -ENOSYS);
  kfree_skb(skb);
  tunnel->gro_complete = nullptr;
  skb = gro_packet({});
  EXPECT_EQ(udp4_gro_complete(skb, 20), -ENOSYS);
  kfree_skb(skb);
}

TEST(UdpOffload, RegistersForUdp) {
  start();
  EXPECT_EQ(udpv4_offload_init(), 0);
  ASSERT_NE(inet_offloads[IPPROTO_UDP], nullptr);
  EXPECT_EQ(inet_offloads[IPPROTO_UDP]->gso_segment, udp4_ufo_fragment);
  EXPECT_EQ(inet_offloads[IPPROTO_UDP]->gro_receive, udp4_gro_receive);
  // The slot is taken now.
  EXPECT_EQ(udpv4_offload_init(), -1);
}

// Ethernet, IPv4 and UDP headers and payload, as IPv4's segmentation hands
// it on: data at the UDP header. With inner set, inner Ethernet follows the
// UDP header as a tunnel's frame.
constexpr unsigned int OUTER = 14 + 20 + 8, INNER_ETH = 14;
skbuff *gso_packet(net_device *dev, unsigned int payload, u16 mss, bool inner) {
  unsigned int total = OUTER + (inner ? INNER_ETH : 0) + payload;
  skbuff *skb = alloc_skb(66 + total, GFP_ATOMIC);
  EXPECT_NE(skb, nullptr);
  skb_reserve(skb, 66);  // the IPv4 header 4-byte aligned, as drivers leave it
  u8 *p = skb_put(skb, total);
  for (unsigned int i = 0; i < total; i++)
    p[i] = static_cast<u8>(i * 7 + 3);
  ::memset(p + 14, 0, 20);
  p[14] = 0x45;
  p[14 + 9] = IPPROTO_UDP;
  __be32 s = cpu_to_be32(SRC), d = cpu_to_be32(DST);
  ::memcpy(p + 14 + 12, &s, 4);
  ::memcpy(p + 14 + 16, &d, 4);
  auto *uh = reinterpret_cast<udphdr *>(p + 34);
  uh->source = htons(1000);
  uh->dest = htons(TUNNEL_PORT);
  uh->len = htons(static_cast<u16>(total - 34));
  ::memset(skb->cb, 0, sizeof(skb->cb));
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, 14);
  skb_set_transport_header(skb, 34);
  skb->protocol = htons(0x0800);
  skb->mac_len = 14;
  skb->dev = dev;
  skb_shinfo(skb)->gso_size = mss;
  if (inner) {
    // The partial sum a tunnel's send leaves: the pseudo-header alone.
    uh->check = cpu_to_be16(pseudo_fold(total - 34));
    skb->inner_mac_header = static_cast<u16>(skb->mac_header + OUTER);
    skb->inner_network_header = static_cast<u16>(skb->inner_mac_header + INNER_ETH);
    skb->inner_protocol = htons(SEG_INNER);
    skb->encapsulation = 1;
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP_TUNNEL_CSUM;
  } else {
    uh->check = 0;
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
  }
  SKB_GSO_CB(skb)->mac_offset = static_cast<int>(skb_headroom(skb));
  __skb_pull(skb, 34);
  return skb;
}

void free_list(skbuff *segs) {
  while (segs) {
    skbuff *next = segs->next;
    kfree_skb(segs);
    segs = next;
  }
}

TEST(UdpGso, LargeDatagramCutWithOneSumOverAll) {
  start();
  static net_device dev{};
  skbuff *skb = gso_packet(&dev, 2000, 800, false);
  std::vector<u8> whole(skb->data, skb->data + skb->len);
  skbuff *segs = udp4_ufo_fragment(skb, 0);
  ASSERT_FALSE(IS_ERR_OR_NULL(segs));
  std::vector<unsigned int> pieces;
  std::vector<u8> joined;
  for (skbuff *seg = segs; seg; seg = seg->next) {
    pieces.push_back(seg->len - 34);
    joined.insert(joined.end(), seg->data + 34, seg->data + seg->len);
  }
  // The UDP header travels in the first piece only.
  EXPECT_EQ(pieces, (std::vector<unsigned int>{800, 800, 408}));
  ASSERT_EQ(joined.size(), 2008u);
  EXPECT_TRUE(std::equal(joined.begin() + 8, joined.end(), whole.begin() + 8));
  EXPECT_EQ(csum_fold(csum_tcpudp_nofold(SRC, DST, 2008, IPPROTO_UDP, csum_partial(joined.data(), 2008, 0))), 0);
  free_list(segs);
  kfree_skb(skb);

  // Not a UDP GSO packet, or no longer than one piece: nothing is cut.
  skb = gso_packet(&dev, 2000, 800, false);
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
  EXPECT_EQ(PTR_ERR(udp4_ufo_fragment(skb, 0)), -EINVAL);
  kfree_skb(skb);
  skb = gso_packet(&dev, 792, 800, false);
  EXPECT_EQ(PTR_ERR(udp4_ufo_fragment(skb, 0)), -EINVAL);
  kfree_skb(skb);
}

TEST(UdpGso, TunnelSegmentsGetOwnLengthAndSum) {
  start();
  static net_device dev{};
  skbuff *skb = gso_packet(&dev, 250, 100, true);
  std::vector<u8> outer(skb->data - 34, skb->data);
  skbuff *segs = udp4_ufo_fragment(skb, 0);
  ASSERT_FALSE(IS_ERR_OR_NULL(segs));
  std::vector<unsigned int> lens;
  unsigned int payload_at = 0;
  for (skbuff *seg = segs; seg; seg = seg->next) {
    lens.push_back(seg->len);
    EXPECT_EQ(seg->data, skb_mac_header(seg));
    EXPECT_EQ(skb_transport_header(seg) - seg->data, 34);
    EXPECT_EQ(seg->protocol, htons(0x0800));
    EXPECT_TRUE(std::equal(outer.begin(), outer.end(), seg->data));
    const auto *uh = reinterpret_cast<const udphdr *>(seg->data + 34);
    u32 ulen = seg->len - 34;
    EXPECT_EQ(ntohs(uh->len), ulen);
    // The outer sum covers this segment's UDP header, inner frame and payload.
    EXPECT_EQ(csum_fold(csum_tcpudp_nofold(SRC, DST, ulen, IPPROTO_UDP, csum_partial(uh, static_cast<int>(ulen), 0))),
              0);
    EXPECT_EQ(seg->data[OUTER + INNER_ETH], static_cast<u8>((OUTER + INNER_ETH + payload_at) * 7 + 3));
    payload_at += seg->len - OUTER - INNER_ETH;
  }
  EXPECT_EQ(lens, (std::vector<unsigned int>{OUTER + INNER_ETH + 100, OUTER + INNER_ETH + 100,
                                             OUTER + INNER_ETH + 50}));
  free_list(segs);
  kfree_skb(skb);

  // An inner protocol nobody segments: the packet is left as it was.
  skb = gso_packet(&dev, 250, 100, true);
  skb->inner_protocol = htons(0x88b7);
  u16 mac = skb->mac_header, th = skb->transport_header;
  unsigned int len = skb->len;
  EXPECT_TRUE(IS_ERR(udp4_ufo_fragment(skb, 0)));
  EXPECT_EQ(skb->mac_header, mac);
  EXPECT_EQ(skb->transport_header, th);
  EXPECT_EQ(skb->len, len);
  EXPECT_TRUE(skb->encapsulation);
  kfree_skb(skb);
}

}  // namespace
