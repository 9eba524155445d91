// The Ethernet link layer: frame classification, header operations, the
// Ethernet device defaults and address checks.
#pragma once

#include <zavik/bug.h>
#include <zavik/byteorder.h>
#include <zavik/netdevice.h>
#include <zavik/string.h>

namespace zavik {

inline constexpr int ETH_ALEN = 6;
inline constexpr int ETH_HLEN = 14;
inline constexpr int ETH_ZLEN = 60;
inline constexpr int ETH_DATA_LEN = 1500;
inline constexpr int ETH_MIN_MTU = 68;
inline constexpr int ETH_MAX_MTU = 0xffff;
inline constexpr u16 ETH_P_802_3 = 0x0001;
inline constexpr u16 ETH_P_802_2 = 0x0004;
inline constexpr u16 ETH_P_TR_802_2 = 0x0011;
inline constexpr u16 ETH_P_802_3_MIN = 0x0600;
inline constexpr u16 ETH_P_TEB = 0x6558;

struct ethhdr {
  unsigned char h_dest[ETH_ALEN];
  unsigned char h_source[ETH_ALEN];
  __be16 h_proto;
} __attribute__((packed));

inline ethhdr *eth_hdr(const skbuff *skb) { return reinterpret_cast<ethhdr *>(skb_mac_header(skb)); }

inline bool is_zero_ether_addr(const u8 *a) { return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]); }
inline bool is_multicast_ether_addr(const u8 *a) { return a[0] & 0x01; }
inline bool is_broadcast_ether_addr(const u8 *a) { return (a[0] & a[1] & a[2] & a[3] & a[4] & a[5]) == 0xff; }
inline bool is_unicast_ether_addr(const u8 *a) { return !is_multicast_ether_addr(a); }
inline bool is_valid_ether_addr(const u8 *a) { return !is_multicast_ether_addr(a) && !is_zero_ether_addr(a); }
inline void ether_addr_copy(u8 *dst, const u8 *src) { memcpy(dst, src, ETH_ALEN); }
// Address comparisons as three 16-bit compares; zero when equal.
inline unsigned int ether_addr_diff(const u8 *a, const u8 *b) {
  u16 a0, a1, a2, b0, b1, b2;
  memcpy(&a0, a, 2), memcpy(&a1, a + 2, 2), memcpy(&a2, a + 4, 2);
  memcpy(&b0, b, 2), memcpy(&b1, b + 2, 2), memcpy(&b2, b + 4, 2);
  return static_cast<unsigned int>((a0 ^ b0) | (a1 ^ b1) | (a2 ^ b2));
}
inline bool ether_addr_equal(const u8 *a, const u8 *b) { return ether_addr_diff(a, b) == 0; }

// eth_type_trans's cases other than a whole Ethernet II header on a device
// without a receive hook: the hook, runts and 802.3 lengths.
__be16 eth_type_trans_slow(skbuff *skb, net_device *dev);
// The packet type of a frame to a group address or to another host.
void eth_classify_group_or_foreign(skbuff *skb, const net_device *dev, const unsigned char *dest);
// Inline in the drivers' receive: a frame to this device's own address
// takes no call.
__always_inline __be16 eth_type_trans(skbuff *skb, net_device *dev) {
  using u16_a2 = u16 __attribute__((aligned(2), may_alias));
  const unsigned char *hdr = skb->data;
  if (__builtin_expect(!dev->mangle_rx && skb->len >= ETH_HLEN, 1)) {
    const u16 proto = *reinterpret_cast<const u16_a2 *>(hdr + 12);
    if (__builtin_expect(ntohs(proto) >= ETH_P_802_3_MIN, 1)) {
      skb->dev = dev;
      skb_reset_mac_header(skb);
      skb->len -= ETH_HLEN;
      BUG_ON(skb->len < skb->data_len);
      skb->data += ETH_HLEN;
      const auto *d = reinterpret_cast<const u16_a2 *>(hdr);
      const auto *a = reinterpret_cast<const u16_a2 *>(dev->dev_addr);
      if ((hdr[0] & 0x01) | (d[0] ^ a[0]) | (d[1] ^ a[1]) | (d[2] ^ a[2]))
        eth_classify_group_or_foreign(skb, dev, hdr);
      return proto;
    }
  }
  return eth_type_trans_slow(skb, dev);
}
int eth_header(skbuff *skb, net_device *dev, unsigned short type, const void *daddr, const void *saddr,
               unsigned int len);
int eth_header_parse(const skbuff *skb, unsigned char *haddr);
struct neighbour;
struct hh_cache;
int eth_header_cache(const neighbour *neigh, hh_cache *hh, __be16 type);
void eth_header_cache_update(hh_cache *hh, const net_device *dev, const unsigned char *haddr);
extern const header_ops eth_header_ops;
void ether_setup(net_device *dev);
net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);
inline net_device *alloc_etherdev(int sizeof_priv) { return alloc_etherdev_mqs(sizeof_priv, 1, 1); }
net_device *devm_alloc_etherdev_mqs(device *dev, int sizeof_priv, unsigned int txqs, unsigned int rxqs);
int eth_prepare_mac_addr_change(net_device *dev, void *p);
void eth_commit_mac_addr_change(net_device *dev, void *p);
int eth_mac_addr(net_device *dev, void *p);
int eth_validate_addr(net_device *dev);
int eth_change_mtu(net_device *dev, int new_mtu);
u32 eth_get_headlen(const void *data, unsigned int len);
ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len);
int eth_platform_get_mac_address(device *dev, u8 *mac_addr);

skbuff **eth_gro_receive(skbuff **head, skbuff *skb);
int eth_gro_complete(skbuff *skb, int nhoff);
extern packet_offload eth_packet_offload;
int eth_offload_init();

// The flow dissector's basic keys over a linear header block: false when it
// cannot dissect, with *thoff the transport offset it reached; else *poff is
// the payload offset.
bool eth_flow_dissect_basic(const void *data, __be16 proto, int nhoff, int hlen, int *thoff, u32 *poff);
// The platform's stored MAC address, or NULL when it has none.
unsigned char *arch_get_platform_mac_address();

}  // namespace zavik
