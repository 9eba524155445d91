// Transmit validation on test devices: software checksums, the features a
// packet may use, stacked tags, tag insertion and segmentation in software.
#include <gtest/gtest.h>
#include <string.h>

#include <net/dev_core.h>
#include <zavik/err.h>
#include <zavik/etherdevice.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>

#include "frames_support.h"

namespace zavik {
namespace {

using namespace frametest;

TEST_F(Frames, PartialSumFoldingToZeroIsWrittenAsAllOnes) {
  TestDev *t = make_dev(2);
  skbuff *skb = make_skb(&t->dev, 8);
  // Words 0xffff and 0x0000 with the checksum slot at bytes 2-3: the sum is
  // 0xffff, whose fold is 0.
  u8 *p = skb->data;
  p[0] = 0xff, p[1] = 0xff, p[2] = 0, p[3] = 0, p[4] = 0, p[5] = 0, p[6] = 0, p[7] = 0;
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_start = static_cast<u16>(skb_headroom(skb));
  skb->csum_offset = 2;
  ASSERT_EQ(skb_checksum_help(skb), 0);
  EXPECT_EQ(p[2], 0xff);
  EXPECT_EQ(p[3], 0xff);
  EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
  kfree_skb(skb);
}

// ---- Transmit validation ----

// A frame of len bytes: Ethernet header with type, then zeros; the network
// header behind the Ethernet header.
skbuff *frame_skb(net_device *d, unsigned int len, u16 type) {
  skbuff *skb = make_skb(d, len, htons(type));
  memset(skb->data, 0, len);
  skb->data[12] = static_cast<u8>(type >> 8), skb->data[13] = static_cast<u8>(type);
  skb_set_network_header(skb, ETH_HLEN);
  return skb;
}

TEST_F(Frames, PacketFeaturesFollowTheFragmentFieldTheTagsAndTheSegmentCount) {
  TestDev *t = make_dev(2);
  net_device &d = t->dev;
  d.features = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO | NETIF_F_TSO_MANGLEID | NETIF_F_HW_VLAN_CTAG_TX;
  d.vlan_features = NETIF_F_SG | NETIF_F_IP_CSUM;
  d.gso_max_segs = 64;
  for (bool df : {false, true}) {
    skbuff *skb = frame_skb(&d, 80, ETH_P_IP);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb_shinfo(skb)->gso_size = 20;
    skb_shinfo(skb)->gso_type = 0x1;  // TCPv4
    skb_shinfo(skb)->gso_segs = 2;
    skb->data[ETH_HLEN + 6] = df ? 0x40 : 0;
    netdev_features_t f = netif_skb_features(skb);
    EXPECT_EQ((f & NETIF_F_TSO_MANGLEID) != 0, df) << "don't-fragment " << df;
    EXPECT_TRUE(f & NETIF_F_TSO);
    skb_shinfo(skb)->gso_segs = 65;
    EXPECT_FALSE(netif_skb_features(skb) & NETIF_F_GSO_MASK) << "more segments than the device takes";
    skb_shinfo(skb)->gso_size = 0;
    kfree_skb(skb);
  }
  // Two tags in the frame: the multi-tag mask keeps no protocol checksum.
  skbuff *skb = frame_skb(&d, 80, ETH_P_8021Q);
  skb->data[16] = 0x81, skb->data[17] = 0x00, skb->data[20] = 0x08, skb->data[21] = 0x00;
  skb->ip_summed = CHECKSUM_PARTIAL;
  netdev_features_t f = netif_skb_features(skb);
  EXPECT_FALSE(f & NETIF_F_IP_CSUM);
  EXPECT_TRUE(f & NETIF_F_SG);
  // One tag keeps what the device's VLAN features allow.
  skb->data[16] = 0x08, skb->data[17] = 0x00;
  EXPECT_TRUE(netif_skb_features(skb) & NETIF_F_IP_CSUM);
  kfree_skb(skb);
}

TEST_F(Frames, SevenStackedTagsAreReadAndAnEighthMakesTheProtocolUnknown) {
  TestDev *t = make_dev(2);
  for (int tags : {7, 8}) {
    SCOPED_TRACE(tags);
    skbuff *skb = frame_skb(&t->dev, 120, ETH_P_8021AD);
    for (int i = 0; i < tags; i++) {
      u8 *next = skb->data + 16 + 4 * i;  // the type behind tag i
      bool last = i == tags - 1;
      next[0] = last ? 0x08 : 0x81, next[1] = 0x00;
    }
    int depth = -1;
    __be16 proto = skb_network_protocol(skb, &depth);
    if (tags == 7) {
      EXPECT_EQ(proto, htons(ETH_P_IP));
      EXPECT_EQ(depth, 14 + 7 * 4);
    } else {
      EXPECT_EQ(proto, 0);
      skbuff *segs = skb_mac_gso_segment(skb, 0);
      EXPECT_EQ(PTR_ERR(segs), -EINVAL);
    }
    kfree_skb(skb);
  }
}

// A driver's own feature check that takes IPv4 checksumming away.
netdev_features_t no_ip_csum_check(skbuff *, net_device *, netdev_features_t f) { return f & ~NETIF_F_IP_CSUM; }
const net_device_ops no_ip_csum_ops = {.ndo_start_xmit = test_xmit, .ndo_features_check = no_ip_csum_check};

TEST_F(Frames, ValidationComputesChecksumsTheDeviceCannotAndInsertsTags) {
  TestDev *t = make_dev(2);
  // The one-packet path of the list and the inline one of the transmit
  // path take shortcuts of their own: each must decide as the full one.
  using validator = skbuff *(*)(skbuff *, net_device *);
  const validator entries[] = {
      validate_xmit_skb,
      [](skbuff *s, net_device *d) {
        bool again = false;
        return validate_xmit_skb_list(s, d, &again);
      },
      [](skbuff *s, net_device *d) { return __validate_xmit_skb_list(s, d); },
  };
  struct Case {
    u16 type;
    const net_device_ops *ops;
    netdev_features_t features;
    bool summed;
    bool cloned;  // sent as a clone: the original's bytes stay as they were
  };
  const Case cases[] = {
      {ETH_P_IP, &test_ops, NETIF_F_IP_CSUM, false, false},  // the device sums IPv4
      {ETH_P_IPV6, &test_ops, NETIF_F_IP_CSUM, true, false},
      {ETH_P_IP, &no_ip_csum_ops, NETIF_F_IP_CSUM, true, false},  // the driver's check takes that away
      // A device that sums nothing: every partial checksum is computed here,
      // behind a tag type too, and a clone gets data of its own first.
      {ETH_P_IP, &test_ops, 0, true, false},
      {ETH_P_8021Q, &test_ops, 0, true, false},
      {ETH_P_IP, &test_ops, 0, true, true},
  };
  for (size_t e = 0; e < ARRAY_SIZE(entries); e++) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "entry " << e << " type " << c.type << " check " << (c.ops != &test_ops)
                                      << " features " << c.features << " cloned " << c.cloned);
      t->dev.features = c.features;
      t->dev.netdev_ops = c.ops;
      skbuff *skb = frame_skb(&t->dev, 80, c.type);
      skb->data[40] = 0x12, skb->data[41] = 0x34;
      skb->ip_summed = CHECKSUM_PARTIAL;
      skb->csum_start = static_cast<u16>(skb_headroom(skb) + 34);
      skb->csum_offset = 2;
      skbuff *orig = nullptr;
      if (c.cloned) {
        orig = skb;
        skb = skb_clone(orig, GFP_ATOMIC);
        ASSERT_NE(skb, nullptr);
      }
      skb = entries[e](skb, &t->dev);
      ASSERT_NE(skb, nullptr);
      if (!c.summed) {
        EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
      } else {
        EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
        EXPECT_EQ(skb->data[36], 0xed);  // ~0x1234
        EXPECT_EQ(skb->data[37], 0xcb);
      }
      EXPECT_EQ(skb->transport_header, skb->csum_start);
      if (orig) {
        EXPECT_EQ(orig->data[36], 0);
        EXPECT_EQ(orig->data[37], 0);
        kfree_skb(orig);
      }
      kfree_skb(skb);
    }
    t->dev.netdev_ops = &test_ops;
    // An out-of-band tag the device cannot insert goes into the frame.
    for (bool hw : {false, true}) {
      SCOPED_TRACE(testing::Message() << "entry " << e << " tag inserted by the device " << hw);
      t->dev.features = hw ? NETIF_F_HW_VLAN_CTAG_TX : 0;
      skbuff *skb = frame_skb(&t->dev, 60, ETH_P_IP);
      skb->data[0] = 0xaa, skb->data[11] = 0xbb;
      skb->vlan_proto = htons(ETH_P_8021Q);
      skb->vlan_tci = VLAN_TAG_PRESENT | 0x123;
      skb = entries[e](skb, &t->dev);
      ASSERT_NE(skb, nullptr);
      if (hw) {
        EXPECT_EQ(skb->len, 60u);
        EXPECT_TRUE(skb->vlan_tci & VLAN_TAG_PRESENT);
      } else {
        ASSERT_EQ(skb->len, 64u);
        const u8 want[] = {0xaa, 0xbb, 0x81, 0x00, 0x01, 0x23, 0x08, 0x00};
        const u8 got[] = {skb->data[0], skb->data[11], skb->data[12], skb->data[13],
                          skb->data[14], skb->data[15], skb->data[16], skb->data[17]};
        EXPECT_EQ(memcmp(got, want, sizeof(want)), 0);
        EXPECT_EQ(skb->vlan_tci, 0);
        EXPECT_EQ(skb->protocol, htons(ETH_P_8021Q));
        EXPECT_EQ(skb_mac_header(skb), skb->data);
      }
      kfree_skb(skb);
    }
  }
}

// Segments an IPv4 packet into two copies of itself.
int gso_calls;
long gso_seen_offset;  // how far past the link-layer header the handler was given the packet
skbuff *test_gso_segment(skbuff *skb, netdev_features_t) {
  gso_calls++;
  gso_seen_offset = skb->data - skb_mac_header(skb);
  skbuff *a = skb_copy(skb, GFP_ATOMIC), *b = skb_copy(skb, GFP_ATOMIC);
  a->next = b;
  b->next = nullptr;
  a->prev = b;
  return a;
}

TEST_F(Frames, SegmentationInSoftwareGoesThroughTheOffloadTable) {
  TestDev *t = make_dev(2);
  auto gso_packet = [&] {
    skbuff *skb = frame_skb(&t->dev, 200, ETH_P_IP);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = static_cast<u16>(skb_headroom(skb) + 34);
    skb->csum_offset = 16;
    skb_shinfo(skb)->gso_size = 80;
    skb_shinfo(skb)->gso_type = 0x1;
    skb_shinfo(skb)->gso_segs = 2;
    return skb;
  };
  // No handler yet: the packet cannot be segmented and is dropped.
  bool again = false;
  EXPECT_EQ(validate_xmit_skb_list(gso_packet(), &t->dev, &again), nullptr);
  EXPECT_EQ(atomic_read(&t->dev.tx_dropped), 1);

  packet_offload ip{.type = htons(ETH_P_IP), .priority = 0, .gso_segment = test_gso_segment,
                    .gro_receive = nullptr, .gro_complete = nullptr, .list = {}};
  dev_add_offload(&ip);
  skbuff *first = gso_packet();
  skbuff *segs = validate_xmit_skb_list(first, &t->dev, &again);
  ASSERT_NE(segs, nullptr);
  EXPECT_EQ(gso_calls, 1);
  ASSERT_NE(segs->next, nullptr);
  EXPECT_EQ(segs->next->next, nullptr);
  EXPECT_EQ(segs->prev, segs->next) << "the list's head points at its last segment";
  EXPECT_EQ(gso_seen_offset, ETH_HLEN) << "the handler starts at the network header";
  kfree_skb_list(segs);
  // A device that segments itself gets the packet whole.
  t->dev.features = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO;
  t->dev.gso_max_segs = 64;
  skbuff *whole = validate_xmit_skb_list(gso_packet(), &t->dev, &again);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->next, nullptr);
  EXPECT_EQ(gso_calls, 1);
  kfree_skb(whole);
  dev_remove_offload(&ip);
}

}  // namespace
}  // namespace zavik
