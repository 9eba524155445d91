// Receive merge and transmit segmentation over the host allocators: the merge ways and their limits, segments of a TCPv4 GSO
// packet with and without scatter-gather, partial segmentation, the MTU
// checks, the driver TSO helpers and GRO cells. Every test ends with each object and
// page given back.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include <host/page_alloc.h>
#include <host/alloc.h>
#include <host/printk.h>
#include <host/services.h>
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/gro_cells.h>
#include <net/gso.h>
#include <net/sock.h>
#include <net/tso.h>
#include <zavik/err.h>
#include <zavik/mm_types.h>
#include <zavik/percpu.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>

#include "tso_headers.inc"

namespace zavik {

// The socket layer is not in this program: its send-memory destructor only
// counts here, so the segmentation's swap can be seen.
int sock_wfree_calls;
void sock_wfree(skbuff *) { sock_wfree_calls++; }

namespace {

using bytes = std::vector<u8>;

u8 pattern(size_t i) { return static_cast<u8>(i * 13 + 5); }

constexpr unsigned int HDRS = 14 + 20 + 20;  // Ethernet, IPv4, TCP

class Offload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool started;
    if (!started) {
      skb_init();
      ASSERT_EQ(net_dev_core_init(), 0);  // the softnet record cells schedule on
    }
    started = true;
  }
  void SetUp() override {
    host::reset_printk();
    host::reset_warnings();
    pages_before_ = host::pages_live();
    live_before_ = host::kmalloc_live();
  }
  void TearDown() override {
    EXPECT_EQ(host::pages_live(), pages_before_) << "pages were not given back";
    EXPECT_EQ(host::kmalloc_live(), live_before_) << "objects were not given back";
  }

  // A linear buffer of len pattern bytes (packet bytes from on) behind 64
  // bytes of headroom.
  static skbuff *linear(unsigned int len, unsigned int from = 0) {
    skbuff *skb = alloc_skb(64 + len, GFP_KERNEL);
    skb_reserve(skb, 64);
    u8 *p = static_cast<u8 *>(skb_put(skb, len));
    for (unsigned int i = 0; i < len; i++)
      p[i] = pattern(from + i);
    return skb;
  }
  // Appends a fragment of n pattern bytes in a new page; the page is
  // returned with the buffer's reference.
  static page *add_frag(skbuff *skb, unsigned int n, unsigned int off = 64) {
    page *pg = alloc_page(GFP_KERNEL);
    u8 *p = static_cast<u8 *>(page_address(pg)) + off;
    for (unsigned int i = 0; i < n; i++)
      p[i] = pattern(skb->len + i);
    skb_fill_page_desc(skb, skb_shinfo(skb)->nr_frags, pg, static_cast<int>(off), static_cast<int>(n));
    skb->len += n;
    skb->data_len += n;
    skb->truesize += PAGE_SIZE;
    return pg;
  }
  // A received segment whose linear area holds the `offset` header bytes
  // the protocol handlers parsed, its payload n bytes in each of frags
  // fragments.
  static skbuff *segment(unsigned int offset, unsigned int frags, unsigned int n) {
    skbuff *skb = linear(offset);
    for (unsigned int i = 0; i < frags; i++)
      add_frag(skb, n);
    NAPI_GRO_CB(skb)->data_offset = static_cast<int>(offset);
    NAPI_GRO_CB(skb)->flush = 0;
    return skb;
  }
  static void hold(skbuff *p) {
    NAPI_GRO_CB(p)->last = p;
    NAPI_GRO_CB(p)->count = 1;
  }

  // A TCPv4 GSO packet: headers in the linear area with data at the
  // payload, then linear_payload more linear bytes and the fragments.
  static skbuff *gso_packet(unsigned int linear_payload, unsigned int mss) {
    skbuff *skb = linear(HDRS + linear_payload);
    skb_reset_mac_header(skb);
    skb->network_header = static_cast<u16>(skb->mac_header + 14);
    skb->transport_header = static_cast<u16>(skb->network_header + 20);
    skb->mac_len = 14;
    u8 *h = skb->data;
    put_be16(0x0800, h + 12);
    h[14] = 0x45;
    h[14 + 20 + 12] = 0x50;  // data offset 5 words
    skb->protocol = htons(0x0800);
    __skb_pull(skb, HDRS);
    SKB_GSO_CB(skb)->mac_offset = skb->mac_header;
    skb_shinfo(skb)->gso_size = static_cast<u16>(mss);
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    return skb;
  }
  static std::vector<skbuff *> list_of(skbuff *segs) {
    std::vector<skbuff *> v;
    for (skbuff *s = segs; s; s = s->next)
      v.push_back(s);
    return v;
  }
  // The payload bytes of a segment (behind its headers), gathered.
  static bytes payload(skbuff *seg) {
    bytes b(seg->len - HDRS);
    EXPECT_EQ(skb_copy_bits(seg, HDRS, b.data(), static_cast<int>(b.size())), 0);
    return b;
  }

  long pages_before_ = 0;
  long live_before_ = 0;
};

// ---- Merge ----------------------------------------------------------------------------------

TEST_F(Offload, MergeRefusesWhatWouldReach64KiB) {
  // 1000 linear bytes and 16 fragments of 4000: a held packet of 65000.
  skbuff *p = linear(1000);
  for (int i = 0; i < 16; i++)
    add_frag(p, 4000);
  ASSERT_EQ(p->len, 65000u);
  hold(p);
  skbuff *big = linear(52 + 536);
  NAPI_GRO_CB(big)->data_offset = 52;
  EXPECT_EQ(skb_gro_receive(&p, big), -E2BIG);
  EXPECT_EQ(p->len, 65000u);

  skbuff *flushed = linear(52 + 10);
  NAPI_GRO_CB(flushed)->data_offset = 52;
  NAPI_GRO_CB(flushed)->flush = 1;
  EXPECT_EQ(skb_gro_receive(&p, flushed), -E2BIG) << "a flushed packet is refused however small";

  // A kmalloc head with its payload in the linear area is chained.
  skbuff *fits = linear(52 + 535);
  NAPI_GRO_CB(fits)->data_offset = 52;
  NAPI_GRO_CB(fits)->flush = 0;
  ASSERT_EQ(skb_gro_receive(&p, fits), 0);
  EXPECT_EQ(p->len, 65535u);
  EXPECT_EQ(skb_shinfo(p)->frag_list, fits);
  EXPECT_EQ(NAPI_GRO_CB(p)->last, fits);
  EXPECT_EQ(fits->len, 535u) << "the headers were pulled off the chained packet";
  EXPECT_TRUE(NAPI_GRO_CB(fits)->same_flow);
  EXPECT_TRUE(fits->nohdr);
  EXPECT_EQ(NAPI_GRO_CB(p)->count, 2);
  kfree_skb(big);
  kfree_skb(flushed);
  kfree_skb(p);
}

TEST_F(Offload, MergeMovesFragmentsUpTo17ThenChains) {
  // 15 held fragments take 2 more.
  skbuff *p = segment(52, 15, 100);
  hold(p);
  skbuff *s = segment(52, 2, 700);
  unsigned int p_len = p->len, p_truesize = p->truesize;
  unsigned int moved = s->truesize - (skb_end_offset(s) + SKB_HEAD_TRUESIZE + SKB_SHINFO_SIZE);
  ASSERT_EQ(skb_gro_receive(&p, s), 0);
  EXPECT_EQ(skb_shinfo(p)->nr_frags, 17);
  EXPECT_EQ(skb_shinfo(s)->nr_frags, 0);
  EXPECT_EQ(NAPI_GRO_CB(s)->free, 1);
  EXPECT_EQ(p->len, p_len + 1400);
  EXPECT_EQ(p->truesize, p_truesize + moved);
  EXPECT_EQ(s->data_len, 0u);
  kfree_skb(s);
  kfree_skb(p);

  // 16 held fragments: the new packet is chained, and the next merge lands
  // in its fragments.
  p = segment(52, 16, 100);
  hold(p);
  s = segment(52, 2, 700);
  ASSERT_EQ(skb_gro_receive(&p, s), 0);
  EXPECT_EQ(skb_shinfo(p)->nr_frags, 16);
  EXPECT_EQ(skb_shinfo(p)->frag_list, s);
  EXPECT_EQ(NAPI_GRO_CB(p)->last, s);
  EXPECT_EQ(s->len, 1400u);
  skbuff *t = segment(52, 2, 300);
  ASSERT_EQ(skb_gro_receive(&p, t), 0);
  EXPECT_EQ(skb_shinfo(s)->nr_frags, 4);
  EXPECT_EQ(s->len, 2000u);
  EXPECT_EQ(p->len, 52u + 1600 + 1400 + 600);
  EXPECT_EQ(NAPI_GRO_CB(p)->count, 3);
  bytes got(p->len);
  ASSERT_EQ(skb_copy_bits(p, 0, got.data(), static_cast<int>(got.size())), 0);
  EXPECT_EQ(got[52 + 1600 + 1400], pattern(52)) << "the last packet's payload follows, its header skipped";
  kfree_skb(t);
  kfree_skb(p);
}

TEST_F(Offload, MergeTurnsAPageHeadIntoAFragment) {
  skbuff *p = segment(52, 3, 100);
  hold(p);
  page *pg = alloc_page(GFP_KERNEL);
  skbuff *s = build_skb(page_address(pg), PAGE_SIZE);
  ASSERT_NE(s, nullptr);
  skb_reserve(s, 64);
  u8 *d = static_cast<u8 *>(skb_put(s, 52 + 300));
  for (unsigned int i = 0; i < 352; i++)
    d[i] = pattern(i);
  add_frag(s, 200);
  NAPI_GRO_CB(s)->data_offset = 52;
  NAPI_GRO_CB(s)->flush = 0;
  ASSERT_EQ(skb_gro_receive(&p, s), 0);
  EXPECT_EQ(NAPI_GRO_CB(s)->free, 2);
  ASSERT_EQ(skb_shinfo(p)->nr_frags, 5);
  const skb_frag &head = skb_shinfo(p)->frags[3];
  EXPECT_EQ(head.page_p, pg);
  EXPECT_EQ(head.page_offset, 64 + 52);
  EXPECT_EQ(head.size, 300);
  EXPECT_EQ(p->len, 52u + 300 + 300 + 200);
  // The receive core frees only the header; the pages now belong to p.
  kfree_skb_partial(s, true);
  bytes got(p->len);
  ASSERT_EQ(skb_copy_bits(p, 0, got.data(), static_cast<int>(got.size())), 0);
  EXPECT_EQ(got[352], pattern(52));
  kfree_skb(p);
}

// ---- Segmentation ---------------------------------------------------------------------------

TEST_F(Offload, SegmentsWithoutScatterGatherCopyAndSum) {
  skbuff *head = gso_packet(3000, 1448);
  skbuff *segs = skb_segment(head, 0);
  ASSERT_FALSE(IS_ERR(segs));
  auto v = list_of(segs);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(segs->prev, v.back());
  const unsigned int want[] = {1448, 1448, 104};
  unsigned int at = HDRS;
  for (size_t i = 0; i < v.size(); i++) {
    SCOPED_TRACE(i);
    skbuff *seg = v[i];
    EXPECT_EQ(seg->len, HDRS + want[i]);
    EXPECT_FALSE(skb_is_nonlinear(seg));
    EXPECT_EQ(memcmp(seg->data, head->data, HDRS), 0) << "a full copy of the headers";
    EXPECT_EQ(seg->ip_summed, CHECKSUM_NONE);
    bytes b = payload(seg);
    for (size_t j = 0; j < b.size(); j++)
      ASSERT_EQ(b[j], pattern(at + j)) << j;
    EXPECT_EQ(csum_fold(SKB_GSO_CB(seg)->csum), csum_fold(csum_partial(b.data(), static_cast<int>(b.size()), 0)));
    EXPECT_EQ(SKB_GSO_CB(seg)->csum_start, skb_headroom(seg) + HDRS);
    EXPECT_EQ(skb_network_header(seg) - seg->data, 14);
    at += want[i];
  }
  kfree_skb_list(segs);
  kfree_skb(head);
}

TEST_F(Offload, ScatterGatherSharesPagesAndDropsEveryReference) {
  skbuff *head = gso_packet(0, 1448);
  std::vector<page *> pages;
  for (int i = 0; i < 3; i++)
    pages.push_back(add_frag(head, 1000));
  skbuff *segs = skb_segment(head, NETIF_F_SG | NETIF_F_IP_CSUM);
  ASSERT_FALSE(IS_ERR(segs));
  auto v = list_of(segs);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(skb_shinfo(v[0])->nr_frags, 2) << "1000 + 448";
  EXPECT_EQ(skb_shinfo(v[1])->nr_frags, 2) << "552 + 896";
  EXPECT_EQ(v[2]->len, HDRS + 104);
  EXPECT_EQ(page_count(pages[1]), 3) << "the middle page is shared by two segments";
  unsigned int at = 0;  // the fragments' pattern starts at the payload
  for (skbuff *seg : v) {
    EXPECT_EQ(skb_headlen(seg), HDRS);
    bytes b = payload(seg);
    for (size_t j = 0; j < b.size(); j++)
      ASSERT_EQ(b[j], pattern(at + j));
    at += static_cast<unsigned int>(b.size());
  }
  kfree_skb_list(segs);
  for (page *pg : pages)
    EXPECT_EQ(page_count(pg), 1);
  kfree_skb(head);
}

TEST_F(Offload, EighteenFragmentsInOneSegmentFailWithNothingLeaked) {
  skbuff *head = gso_packet(0, 1448);
  for (int i = 0; i < 17; i++)
    add_frag(head, 10);
  // A frag-list member bringing one more page and no linear bytes.
  skbuff *member = alloc_skb(0, GFP_KERNEL);
  page *last = add_frag(member, 10);
  skb_shinfo(head)->frag_list = member;
  head->len += 10;
  head->data_len += 10;
  host::reset_printk();
  skbuff *segs = skb_segment(head, NETIF_F_SG);
  ASSERT_TRUE(IS_ERR(segs));
  EXPECT_EQ(PTR_ERR(segs), -EINVAL);
  EXPECT_NE(strstr(host::printk_messages.text, "skbuff: skb_segment: too many frags: "), nullptr);
  EXPECT_EQ(page_count(last), 1);
  EXPECT_EQ(page_count(skb_shinfo(head)->frags[0].page_p), 1);
  kfree_skb(head);
}

TEST_F(Offload, PartialSegmentationLeavesWholeSegmentsToTheDevice) {
  const netdev_features_t f = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_GSO_PARTIAL;
  // 10 × mss: one segment carrying all ten.
  skbuff *head = gso_packet(0, 1000);
  for (int i = 0; i < 5; i++)
    add_frag(head, 2000);
  skbuff *segs = skb_segment(head, f);
  ASSERT_FALSE(IS_ERR(segs));
  ASSERT_EQ(list_of(segs).size(), 1u);
  EXPECT_EQ(segs->len, HDRS + 10000);
  EXPECT_EQ(skb_shinfo(segs)->gso_size, 1000);
  EXPECT_EQ(skb_shinfo(segs)->gso_segs, 10);
  EXPECT_EQ(skb_shinfo(segs)->gso_type, SKB_GSO_TCPV4 | SKB_GSO_PARTIAL);
  kfree_skb_list(segs);
  kfree_skb(head);

  // 9.5 × mss: 9 × mss, then half an mss that is no longer a GSO packet.
  head = gso_packet(0, 1000);
  skb_shinfo(head)->gso_type |= SKB_GSO_DODGY;
  for (int i = 0; i < 5; i++)
    add_frag(head, 1900);
  segs = skb_segment(head, f);
  ASSERT_FALSE(IS_ERR(segs));
  auto v = list_of(segs);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0]->len, HDRS + 9000);
  EXPECT_EQ(skb_shinfo(v[0])->gso_segs, 9);
  EXPECT_EQ(skb_shinfo(v[0])->gso_size, 1000);
  EXPECT_EQ(skb_shinfo(v[0])->gso_type, SKB_GSO_TCPV4 | SKB_GSO_PARTIAL) << "the untrusted mark is dropped";
  EXPECT_EQ(v[1]->len, HDRS + 500);
  EXPECT_EQ(skb_shinfo(v[1])->gso_size, 0);
  kfree_skb_list(segs);
  kfree_skb(head);
}

TEST_F(Offload, LastSegmentCarriesTheSendCharge) {
  skbuff *head = gso_packet(3000, 1448);
  auto *sk = reinterpret_cast<struct sock *>(0x1000);
  head->sk = sk;
  head->destructor = sock_wfree;
  unsigned int charge = head->truesize;
  skbuff *segs = skb_segment(head, 0);
  ASSERT_FALSE(IS_ERR(segs));
  skbuff *tail = segs->prev;
  EXPECT_EQ(tail->destructor, sock_wfree);
  EXPECT_EQ(tail->sk, sk);
  EXPECT_EQ(tail->truesize, charge);
  EXPECT_EQ(head->destructor, nullptr);
  EXPECT_EQ(head->sk, nullptr);
  EXPECT_EQ(segs->destructor, nullptr);
  sock_wfree_calls = 0;
  kfree_skb_list(segs);
  EXPECT_EQ(sock_wfree_calls, 1) << "released once, with the last segment";
  kfree_skb(head);
}

TEST_F(Offload, PacketWithoutNetworkProtocolIsInvalid) {
  skbuff *head = gso_packet(100, 50);
  head->protocol = 0;
  skbuff *segs = skb_segment(head, 0);
  ASSERT_TRUE(IS_ERR(segs));
  EXPECT_EQ(PTR_ERR(segs), -EINVAL);
  kfree_skb(head);
}

TEST_F(Offload, SegmentLengthsAgainstTheMtu) {
  skbuff *head = gso_packet(4000, 1460);
  EXPECT_EQ(skb_gso_transport_seglen(head), 1480u);
  EXPECT_TRUE(skb_gso_validate_mtu(head, 1500));
  EXPECT_FALSE(skb_gso_validate_mtu(head, 1499));
  EXPECT_TRUE(skb_gso_validate_mac_len(head, 1514));
  EXPECT_FALSE(skb_gso_validate_mac_len(head, 1513));
  skb_shinfo(head)->gso_type = SKB_GSO_SCTP;
  EXPECT_EQ(skb_gso_transport_seglen(head), 12u + 1460);
  kfree_skb(head);
}

// ---- Driver TSO ------------------------------------------------------------------------------

TEST_F(Offload, DriverTsoHeadersFollowTheCursor) {
  skbuff *head = gso_packet(100, 1000);
  skb_push(head, HDRS);
  u8 *ip = skb_network_header(head);
  put_be16(0x1234, ip + 4);
  u8 *th = skb_transport_header(head);
  put_be16(0x0102, th + 4);
  put_be16(0x0304, th + 6);
  th[13] = 0x19;  // FIN, PSH, ACK
  for (int i = 0; i < 2; i++)
    add_frag(head, 500);
  skb_shinfo(head)->gso_segs = 10;
  EXPECT_EQ(tso_count_descs(head), 22);
  skb_shinfo(head)->gso_segs = 2;

  tso_t tso;
  tso_start(head, &tso);
  EXPECT_FALSE(tso.ipv6);
  EXPECT_EQ(tso.ip_id, 0x1234);
  EXPECT_EQ(tso.tcp_seq, 0x01020304u);
  EXPECT_EQ(tso.size, 100u);
  EXPECT_EQ(tso.data, head->data + HDRS);

  char hdr[HDRS];
  tso_build_hdr(head, hdr, &tso, 600, false);
  auto *h = reinterpret_cast<u8 *>(hdr);
  EXPECT_EQ(get_be16(h + 14 + 2), 20 + 20 + 600);
  EXPECT_EQ(get_be16(h + 14 + 4), 0x1234);
  EXPECT_EQ(h[14 + 20 + 13], 0x10) << "FIN and PSH wait for the last segment";
  tso_build_data(head, &tso, 100);
  EXPECT_EQ(tso.size, 500u) << "on to the first fragment";
  EXPECT_EQ(tso.next_frag_idx, 1);
  tso_build_data(head, &tso, 500);
  tso_build_hdr(head, hdr, &tso, 400, true);
  EXPECT_EQ(get_be16(h + 14 + 4), 0x1235);
  EXPECT_EQ(get_be16(h + 14 + 20 + 4), 0x0102);
  EXPECT_EQ(get_be16(h + 14 + 20 + 6), 0x0304 + 600);
  EXPECT_EQ(h[14 + 20 + 13], 0x19);
  kfree_skb(head);
}

// The segments of a packet scapy built, its payload partly linear and partly
// in two fragments: each header equals scapy's, and the cursor walks the
// payload in order.
TEST_F(Offload, DriverTsoHeadersEqualScapys) {
  constexpr unsigned int linear_payload = 100;
  skbuff *skb = alloc_skb(64 + HDRS + linear_payload, GFP_KERNEL);
  skb_reserve(skb, 64);
  skb_put_data(skb, tso_packet, HDRS + linear_payload);
  skb_reset_mac_header(skb);
  skb->network_header = static_cast<u16>(skb->mac_header + 14);
  skb->transport_header = static_cast<u16>(skb->network_header + 20);
  skb->mac_len = 14;
  skb->protocol = htons(0x0800);
  for (unsigned int at = HDRS + linear_payload; at < sizeof(tso_packet); at += 500) {
    page *pg = alloc_page(GFP_KERNEL);
    memcpy(page_address(pg), tso_packet + at, 500);
    skb_fill_page_desc(skb, skb_shinfo(skb)->nr_frags, pg, 0, 500);
    skb->len += 500;
    skb->data_len += 500;
  }
  ASSERT_EQ(skb->len, sizeof(tso_packet));
  skb_shinfo(skb)->gso_segs = 2;
  EXPECT_EQ(tso_count_descs(skb), 2 * 2 + 2);

  tso_t tso;
  tso_start(skb, &tso);
  unsigned int at = HDRS;
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    char hdr[HDRS];
    tso_build_hdr(skb, hdr, &tso, static_cast<int>(tso_sizes[i]), i == 1);
    EXPECT_EQ(memcmp(hdr, tso_headers[i], HDRS), 0);
    for (unsigned int left = tso_sizes[i]; left;) {
      unsigned int n = left < tso.size ? left : static_cast<unsigned int>(tso.size);
      ASSERT_GT(n, 0u);
      EXPECT_EQ(memcmp(tso.data, tso_packet + at, n), 0) << "payload at " << at;
      tso_build_data(skb, &tso, static_cast<int>(n));
      at += n;
      left -= n;
    }
  }
  EXPECT_EQ(at, sizeof(tso_packet));
  kfree_skb(skb);
}

// ---- GRO cells and the LRO warning ---------------------------------------------------------

void cell_dev_setup(net_device *dev) { dev->features = NETIF_F_GRO; }

// A tunnel device's cells: a down device drops and counts, a running one
// queues and schedules its cell, whose poll hands the packets to GRO within
// its budget.
TEST_F(Offload, GroCellsQueueAndPoll) {
  net_device *dev = alloc_netdev_mqs(0, "tun%d", NET_NAME_USER, cell_dev_setup, 1, 1);
  ASSERT_NE(dev, nullptr);
  gro_cells cells = {};
  auto packet = [&] {
    skbuff *skb = linear(60);
    skb->dev = dev;
    skb->protocol = htons(0x88b5);
    return skb;
  };
  EXPECT_EQ(gro_cells_receive(&cells, packet()), 1) << "a down device drops";
  EXPECT_EQ(atomic_read(&dev->rx_dropped), 1);

  set_bit(__LINK_STATE_START, &dev->state);
  ASSERT_EQ(gro_cells_init(&cells, dev), 0);
  gro_cell *cell = cells.cells;
  EXPECT_EQ(cell->napi.weight, 64);
  EXPECT_TRUE(test_bit(NAPI_STATE_NO_BUSY_POLL, &cell->napi.state));
  EXPECT_EQ(gro_cells_receive(&cells, packet()), 0);
  EXPECT_EQ(gro_cells_receive(&cells, packet()), 0);
  EXPECT_EQ(skb_queue_len(&cell->napi_skbs), 2u);
  EXPECT_TRUE(test_bit(NAPI_STATE_SCHED, &cell->napi.state)) << "the first packet schedules the cell";

  // A budget of one leaves the round open; the next empties the queue.
  EXPECT_EQ(cell->napi.poll(&cell->napi, 1), 1);
  EXPECT_TRUE(test_bit(NAPI_STATE_SCHED, &cell->napi.state));
  EXPECT_EQ(cell->napi.poll(&cell->napi, 64), 1);
  EXPECT_FALSE(test_bit(NAPI_STATE_SCHED, &cell->napi.state));
  EXPECT_EQ(skb_queue_len(&cell->napi_skbs), 0u);

  // Beyond the backlog limit packets are dropped (the receive core has
  // dropped the polled ones too: nothing takes them here).
  int dropped = atomic_read(&dev->rx_dropped);
  int saved = netdev_max_backlog;
  netdev_max_backlog = 1;
  EXPECT_EQ(gro_cells_receive(&cells, packet()), 0);
  EXPECT_EQ(gro_cells_receive(&cells, packet()), 0);
  EXPECT_EQ(gro_cells_receive(&cells, packet()), 1);
  EXPECT_EQ(atomic_read(&dev->rx_dropped), dropped + 1);
  netdev_max_backlog = saved;
  EXPECT_EQ(cell->napi.poll(&cell->napi, 64), 2);

  gro_cells_destroy(&cells);
  EXPECT_EQ(cells.cells, nullptr);
  gro_cells_destroy(&cells);  // nothing when not set up
  clear_bit(__LINK_STATE_START, &dev->state);
  free_netdev(dev);
  host::rcu_grace_period();
}

TEST_F(Offload, ForwardingAnLroPacketWarns) {
  net_device *dev = alloc_netdev_mqs(0, "lro0", NET_NAME_USER, cell_dev_setup, 1, 1);
  skbuff *skb = linear(100);
  add_frag(skb, 100);
  skb->dev = dev;
  skb_shinfo(skb)->gso_size = 1448;
  EXPECT_TRUE(skb_warn_if_lro(skb));
  EXPECT_NE(strstr(host::printk_messages.text,
                   "skbuff: lro0: received packets cannot be forwarded while LRO is enabled"),
            nullptr);
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
  EXPECT_FALSE(skb_warn_if_lro(skb)) << "a GRO packet has its type";
  kfree_skb(skb);
  free_netdev(dev);
  host::rcu_grace_period();
}

}  // namespace
}  // namespace zavik
