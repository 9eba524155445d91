// TCP's segmentation offload and receive merging over the real packet
// core: the segments a large packet is cut into (sizes, sequence numbers,
// flags, checksums), what the device may take whole, the malformed packets
// refused, and which received segments merge or end a merge.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/gso.h>
#include <net/inet_sock.h>
#include <net/tcp.h>
#include <zavik/err.h>
#include <zavik/ip.h>
#include <zavik/skbuff.h>

#include "../socket/socket_support.h"
#include "fake_ipv4.h"

namespace zavik {
namespace {

using namespace tcptest;

// Header sizes in bytes, which the offsets and expected lengths below are built from. They fit an
// IPv4 header and a TCP header without options.
constexpr unsigned int ETH = 14, IP = 20, TH = 20;
constexpr u32 SEQ = 0x10000000;


// Ethernet, IPv4 (LOCAL to PEER) and a TCP header with flags in front of
// payload bytes; data is left at the mac header.
skbuff *frame(unsigned int payload, u8 flags, u32 seq, u8 doff_words = 5) {
  // The 66 spare bytes and the Ethernet header's 14 put the IP header at offset 80 and the TCP
  // header at offset 100, both multiples of four.
  skbuff *skb = alloc_skb(66 + ETH + IP + TH + payload, GFP_KERNEL);
  skb_reserve(skb, 66);  // the IP header 4-byte aligned, as drivers leave it
  u8 *h = static_cast<u8 *>(skb_put(skb, ETH + IP + TH + payload));
  // Fields not written below stay zero, among them both checksums. Whoever needs a valid TCP
  // checksum must compute it or mark the packet as already verified.
  memset(h, 0, ETH + IP + TH);
  for (unsigned int i = 0; i < payload; i++)
    h[ETH + IP + TH + i] = static_cast<u8>(i * 7 + 3);
  // The mac header must be set first, since the network and transport offsets are counted on from
  // it.
  skb_reset_mac_header(skb);
  skb->network_header = static_cast<u16>(skb->mac_header + ETH);
  skb->transport_header = static_cast<u16>(skb->network_header + IP);
  skb->mac_len = ETH;
  skb->protocol = htons(0x0800);
  put_be16(0x0800, h + 12);
  u8 *iph = h + ETH;
  iph[0] = 0x45;
  put_be16(static_cast<u16>(IP + TH + payload), iph + 2);
  put_be16(0x4000, iph + 6);  // DF
  iph[8] = 64;
  iph[9] = IPPROTO_TCP;
  put_be32(LOCAL, iph + 12);
  put_be32(PEER, iph + 16);
  u8 *th = iph + IP;
  put_be16(80, th);
  put_be16(40000, th + 2);
  put_be32(seq, th + 4);
  put_be32(0x20000000, th + 8);
  // The header length sits in the upper four bits, in 32-bit words: 5 gives 0x50, or 20 bytes, and
  // 4 claims 16. Only the claim changes; 20 bytes are laid out either way.
  th[12] = static_cast<u8>(doff_words << 4);
  th[13] = flags;
  put_be16(8192, th + 14);
  return skb;
}

// A GSO packet as IPv4 hands it to TCP: data at the TCP header.
skbuff *gso_packet(unsigned int payload, unsigned int mss, u8 flags) {
  skbuff *skb = frame(payload, flags, SEQ);
  // Pulling 34 bytes leaves len at 20 plus the payload, so 3000 payload bytes give 3020.
  __skb_pull(skb, ETH + IP);
  SKB_GSO_CB(skb)->mac_offset = skb->mac_header;
  skb_shinfo(skb)->gso_size = static_cast<u16>(mss);
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
  return skb;
}

// Copies the whole packet into one flat buffer before parsing, so a payload held in fragments
// reads the same as a linear one. The TCP header is found relative to data, which must not lie
// beyond it. The addresses serve the checksum's pseudo-header.
segment parse_seg(skbuff *seg) {
  std::vector<u8> b(seg->len);
  EXPECT_EQ(skb_copy_bits(seg, 0, b.data(), static_cast<int>(b.size())), 0);
  unsigned int thoff = static_cast<unsigned int>(skb_transport_header(seg) - seg->data);
  return parse_segment(b.data() + thoff, seg->len - thoff, LOCAL, PEER);
}

// Frees each packet of a next-linked list. The link is read before the free because the packet is
// gone afterwards; a null list does nothing.
void free_list(skbuff *segs) {
  while (segs) {
    skbuff *next = segs->next;
    segs->next = nullptr;
    kfree_skb(segs);
    segs = next;
  }
}

// The set-up runs once for the suite and nothing is reset between tests, so each test frees the
// packets it makes.
class TcpOffload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host::socket_test_identity();
    skb_init();
    init_tcp_tables();
  }
};

TEST_F(TcpOffload, SoftwareSegmentationCutsAtTheMssAndMovesTheFlags) {
  // Full software checksums, then checksums left to the device.
  for (netdev_features_t features : {netdev_features_t{0}, NETIF_F_SG | NETIF_F_HW_CSUM}) {
    // 3000 bytes cut at 1448 give 1448, 1448 and 104, starting at SEQ, SEQ + 1448 and SEQ + 2896.
    skbuff *skb = gso_packet(3000, 1448, TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN | TCPHDR_CWR);
    skbuff *segs = tcp4_gso_segment(skb, features);
    // Null and an encoded error are both results without a list, and the loop below would
    // dereference them.
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    std::vector<segment> got;
    for (skbuff *s = segs; s; s = s->next) {
      if (s->ip_summed == CHECKSUM_PARTIAL) {
        // The device sums from csum_start: do it here.
        ASSERT_EQ(skb_checksum_help(s), 0);
      }
      got.push_back(parse_seg(s));
    }
    ASSERT_EQ(got.size(), 3u);
    const unsigned int sizes[] = {1448, 1448, 104};
    for (unsigned int i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].payload, sizes[i]);
      EXPECT_EQ(got[i].seq, SEQ + 1448 * i);
      EXPECT_TRUE(got[i].csum_ok);
      // FIN takes the sequence number after the last data byte, so it can stand only on the final
      // segment.
      EXPECT_EQ((got[i].flags & (TCPHDR_FIN | TCPHDR_PSH)) != 0, i == 2);
      // CWR reports one window reduction, so it goes out once, on the first segment.
      EXPECT_EQ((got[i].flags & TCPHDR_CWR) != 0, i == 0);
      EXPECT_TRUE(got[i].flags & TCPHDR_ACK);
    }
    // Segmentation leaves the original packet with the caller, so the list and the packet are
    // freed separately.
    free_list(segs);
    kfree_skb(skb);
  }
}

TEST_F(TcpOffload, ADeviceThatSegmentsTakesThePacketWhole) {
  skbuff *skb = gso_packet(3000, 1448, TCPHDR_ACK);
  skb->ip_summed = CHECKSUM_PARTIAL;
  // csum_start counts from the buffer's head and csum_offset from there; 16 is the checksum
  // field's place in the TCP header.
  skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
  skb->csum_offset = 16;
  unsigned int len = skb->len;
  // Null, unlike an error, means that no list was made and the packet itself is to be sent.
  EXPECT_EQ(tcp4_gso_segment(skb, NETIF_F_TSO | NETIF_F_SG | NETIF_F_HW_CSUM), nullptr);
  // 3000 / 1448 rounded up is 3, the number of segments the device will produce.
  EXPECT_EQ(skb_shinfo(skb)->gso_segs, 3);
  EXPECT_EQ(skb->len, len) << "the header stays in front";
  kfree_skb(skb);
}

TEST_F(TcpOffload, MalformedPacketsAreRefused) {
  // Each row breaks one condition and keeps the others valid, so a refusal can be traced to it. In
  // the second row the payload equals the segment size, leaving nothing to cut.
  struct {
    const char *what;
    unsigned int payload, mss;
    u8 doff;
    u32 type;
  } cases[] = {
      {"not TCP over IPv4", 3000, 1448, 5, SKB_GSO_TCPV6},
      {"payload within one segment", 1448, 1448, 5, SKB_GSO_TCPV4},
      {"header shorter than 20 bytes", 3000, 1448, 4, SKB_GSO_TCPV4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    skbuff *skb = frame(c.payload, TCPHDR_ACK, SEQ, c.doff);
    __skb_pull(skb, ETH + IP);
    SKB_GSO_CB(skb)->mac_offset = skb->mac_header;
    skb_shinfo(skb)->gso_size = static_cast<u16>(c.mss);
    skb_shinfo(skb)->gso_type = c.type;
    unsigned int len = skb->len;
    // With no device features the packet cannot be taken whole, so the header and size checks
    // decide the result.
    EXPECT_EQ(PTR_ERR(tcp4_gso_segment(skb, 0)), -EINVAL);
    // A refused packet still belongs to the caller and keeps its full length, header included.
    EXPECT_EQ(skb->len, len);
    kfree_skb(skb);
  }
}

// ---- Receive merging ------------------------------------------------------------------------

// A received segment as IPv4's merge step leaves it: GRO offset at the TCP header.
skbuff *rx_segment(unsigned int payload, u8 flags, u32 seq) {
  skbuff *skb = frame(payload, flags, seq);
  __skb_pull(skb, ETH);
  skb_reset_network_header(skb);
  skb_set_transport_header(skb, IP);
  // Clearing comes before the fields below are set, and starts flush and same_flow at zero.
  memset(NAPI_GRO_CB(skb), 0, sizeof(napi_gro_cb));
  NAPI_GRO_CB(skb)->data_offset = IP;
  NAPI_GRO_CB(skb)->count = 1;
  // The frame's TCP checksum is zero, so the segment is marked as verified, with one checksum
  // level covered, to get past the checksum test.
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  NAPI_GRO_CB(skb)->csum_cnt = 1;
  return skb;
}

// A first segment held for merging, as the core keeps it.
skbuff *held(unsigned int payload, u8 flags) {
  skbuff *p = rx_segment(payload, flags, SEQ);
  skbuff *empty = nullptr;
  EXPECT_EQ(tcp4_gro_receive(&empty, p), nullptr);
  // A packet with nothing merged yet is its own tail.
  NAPI_GRO_CB(p)->last = p;
  NAPI_GRO_CB(p)->same_flow = 1;
  // The first payload sets the size that later segments are measured against.
  skb_shinfo(p)->gso_size = static_cast<u16>(payload);
  return p;
}

TEST_F(TcpOffload, APshOnlyDifferenceMergesAndThePushIsKept) {
  skbuff *p = held(1000, TCPHDR_ACK);
  EXPECT_EQ(NAPI_GRO_CB(p)->flush, 0) << "a full-sized plain segment is held";
  skbuff *list = p;
  skbuff *skb = rx_segment(1000, TCPHDR_ACK | TCPHDR_PSH, SEQ + 1000);
  skbuff **pp = tcp4_gro_receive(&list, skb);
  // The result is the address of the link to the held packet, which tells the caller to take it
  // off the list and deliver it.
  EXPECT_EQ(pp, &list) << "the push delivers the merged packet now";
  EXPECT_TRUE(NAPI_GRO_CB(skb)->same_flow) << "merged";
  // The second segment adds only its payload: 20 + 20 + 2000 = 2040.
  EXPECT_EQ(list->len, IP + TH + 2000u);
  EXPECT_TRUE(tcp_hdr(list)->flags & TCPHDR_PSH);
  EXPECT_EQ(NAPI_GRO_CB(list)->count, 2);
  EXPECT_EQ(tcp4_gro_complete(list, IP), 0);
  EXPECT_EQ(skb_shinfo(list)->gso_segs, 2);
  EXPECT_TRUE(skb_shinfo(list)->gso_type & SKB_GSO_TCPV4);
  // The merged segment now belongs to the held packet, so this one free releases both.
  kfree_skb(list);
}

TEST_F(TcpOffload, UrgentResetAndSynAreNeverHeld) {
  for (u8 flag : {TCPHDR_URG, TCPHDR_RST, TCPHDR_SYN}) {
    SCOPED_TRACE(flag);
    // Alone: not held.
    skbuff *none = nullptr;
    skbuff *lone = rx_segment(1000, TCPHDR_ACK | flag, SEQ);
    EXPECT_EQ(tcp4_gro_receive(&none, lone), nullptr);
    EXPECT_TRUE(NAPI_GRO_CB(lone)->flush);
    kfree_skb(lone);
    // Behind a held segment: not merged, and the held one goes out first.
    skbuff *p = held(1000, TCPHDR_ACK);
    skbuff *list = p;
    skbuff *skb = rx_segment(1000, TCPHDR_ACK | flag, SEQ + 1000);
    EXPECT_EQ(tcp4_gro_receive(&list, skb), &list);
    EXPECT_FALSE(NAPI_GRO_CB(skb)->same_flow);
    EXPECT_TRUE(NAPI_GRO_CB(skb)->flush);
    EXPECT_EQ(list->len, IP + TH + 1000u);
    // Nothing was merged, so both packets are still separate and each needs its own free.
    kfree_skb(skb);
    kfree_skb(p);
  }
}

TEST_F(TcpOffload, ASegmentLargerThanTheHeldOnesOrOutOfSequenceEndsTheMerge) {
  // The held segment covers SEQ to SEQ + 999. The first row continues at the right byte but
  // exceeds 1000 bytes; the second has the right size but leaves 1000 bytes missing.
  struct {
    const char *what;
    unsigned int payload;
    u32 seq;
  } cases[] = {{"larger than the segment size", 1200, SEQ + 1000}, {"a gap before it", 1000, SEQ + 2000}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    skbuff *p = held(1000, TCPHDR_ACK);
    skbuff *list = p;
    skbuff *skb = rx_segment(c.payload, TCPHDR_ACK, c.seq);
    EXPECT_EQ(tcp4_gro_receive(&list, skb), &list);
    EXPECT_FALSE(NAPI_GRO_CB(skb)->same_flow);
    EXPECT_EQ(list->len, IP + TH + 1000u);
    kfree_skb(skb);
    kfree_skb(p);
  }
}

TEST_F(TcpOffload, ABadChecksumPassesUnmerged) {
  skbuff *none = nullptr;
  skbuff *skb = rx_segment(100, TCPHDR_ACK, SEQ);
  // Withdraws the verified mark that rx_segment sets, so the zero checksum field has to be checked
  // against the data and fails.
  skb->ip_summed = CHECKSUM_NONE;
  NAPI_GRO_CB(skb)->csum_cnt = 0;
  // Null means no held packet has to go out; the flush mark is what keeps this segment from being
  // held.
  EXPECT_EQ(tcp4_gro_receive(&none, skb), nullptr);
  EXPECT_TRUE(NAPI_GRO_CB(skb)->flush);
  kfree_skb(skb);
}

TEST_F(TcpOffload, StartUpRegistersTheIpv4Entry) {
  ASSERT_EQ(tcpv4_offload_init(), 0);
  // The table is indexed by IP protocol number, and the entry is dereferenced below, so a missing
  // one must stop the test here.
  ASSERT_NE(offloads[IPPROTO_TCP], nullptr);
  EXPECT_EQ(offloads[IPPROTO_TCP]->gso_segment, tcp4_gso_segment);
  EXPECT_EQ(offloads[IPPROTO_TCP]->gro_receive, tcp4_gro_receive);
  EXPECT_EQ(offloads[IPPROTO_TCP]->gro_complete, tcp4_gro_complete);
}

}  // namespace
}  // namespace zavik
