// The Ethernet link layer: receive classification, header creation and
// caching, the Ethernet device defaults and the address helpers.
#include <net/neighbour.h>
#include <zavik/bug.h>
#include <zavik/byteorder.h>
#include <zavik/device.h>
#include <net/checksum.h>
#include <zavik/etherdevice.h>
#include <zavik/init.h>
#include <zavik/netdevice.h>
#include <zavik/kernel.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Ethernet headers and device addresses are at least 2-byte aligned.
using u16_a2 = u16 __attribute__((aligned(2), may_alias));
// Gives the two bytes in network order, unconverted. That is enough for comparing and masking,
// while numeric use needs ntohs().
inline u16 load16(const unsigned char *p) { return *reinterpret_cast<const u16_a2 *>(p); }

// The packet type from the destination address.
__always_inline void eth_classify(skbuff *skb, const net_device *dev, const unsigned char *dest) {
  const unsigned char *a = dev->dev_addr;
  // Each XOR is zero when its two address bytes match and otherwise has the differing bits set,
  // which the mask test below relies on.
  unsigned int d0 = load16(dest) ^ load16(a), d1 = load16(dest + 2) ^ load16(a + 2),
               d2 = load16(dest + 4) ^ load16(a + 4);
  // The lowest bit of the first byte marks group addresses. Broadcast has it set too, so it is
  // told apart inside this branch. A frame sent to the device's own address enters neither branch
  // and keeps the pkt_type it came with.
  if (dest[0] & 0x01) [[unlikely]] {
    const unsigned char *b = dev->broadcast;
    bool bcast = !((load16(dest) ^ load16(b)) | (load16(dest + 2) ^ load16(b + 2)) | (load16(dest + 4) ^ load16(b + 4)));
    skb->pkt_type = bcast ? PACKET_BROADCAST : PACKET_MULTICAST;
  } else if (d0 | d1 | d2) [[unlikely]] {
    skb->pkt_type = PACKET_OTHERHOST;
    // Foreign unless it differs from this device only where upper devices do.
    const unsigned char *m = dev->upper_addr_mask;
    // Suppose the device address ends in 01 and the mask is zero but for a last byte of 06. A
    // destination ending in 03 differs by 02, inside the mask, and is not foreign; one ending in
    // 09 differs by 08 and is. The flag is only ever set here, not cleared.
    if ((d0 & ~load16(m)) | (d1 & ~load16(m + 2)) | (d2 & ~load16(m + 4)))
      skb->foreign_dst = 1;
  }
}

}  // namespace

// Every case: the receive hook, runts and 802.3 lengths.
__be16 eth_type_trans_slow(skbuff *skb, net_device *dev) {
  skb->dev = dev;
  // Runs before anything is measured or read, so the length test and header pointer below see the
  // buffer as the hook left it.
  if (dev->mangle_rx) [[unlikely]]
    dev->mangle_rx(dev, skb);
  // Must come before data moves on, or the recorded MAC header would point at the payload.
  skb_reset_mac_header(skb);

  const unsigned char *hdr = skb->data;
  unsigned char short_hdr[ETH_HLEN];
  bool runt = skb->len < ETH_HLEN;
  if (!runt) [[likely]] {
    skb->len -= ETH_HLEN;
    // Catches a header that is not wholly in the linear part. With len 60 and data_len 50 only 10
    // bytes are linear; after the pull 46 is less than 50 and this fires.
    BUG_ON(skb->len < skb->data_len);
    skb->data += ETH_HLEN;
  } else {
    // A runt: read only the bytes it has; the rest of the header counts as zero.
    memset(short_hdr, 0, sizeof(short_hdr));
    if (skb_copy_bits(skb, 0, short_hdr, static_cast<int>(skb->len)))
      memset(short_hdr, 0, sizeof(short_hdr));
    // A runt keeps its data and len unchanged; only the local copy is classified.
    hdr = short_hdr;
  }

  eth_classify(skb, dev, hdr);

  u16 proto = load16(hdr + 12);
  if (ntohs(proto) >= ETH_P_802_3_MIN) [[likely]]
    return proto;

  // An 802.3 length: raw 802.3 frames start with ff ff, the others carry LLC.
  unsigned char sap[2];
  if (runt)
    return htons(ETH_P_802_2);
  // For a full frame data now points past the header, so these are the first two payload bytes.
  // They may lie in a fragment, hence the copying fallback.
  if (skb_headlen(skb) >= 2)
    memcpy(sap, skb->data, 2);
  else if (skb_copy_bits(skb, 0, sap, 2))
    return htons(ETH_P_802_2);
  if (sap[0] == 0xff && sap[1] == 0xff)
    return htons(ETH_P_802_3);
  return htons(ETH_P_802_2);
}

void eth_classify_group_or_foreign(skbuff *skb, const net_device *dev, const unsigned char *dest) {
  eth_classify(skb, dev, dest);
}

// Takes type in host order; len is used only for the two 802.3 types, where the field holds a
// length. The caller must have left ETH_HLEN bytes of headroom for the push.
int eth_header(skbuff *skb, net_device *dev, unsigned short type, const void *daddr, const void *saddr,
               unsigned int len) {
  auto *eth = reinterpret_cast<ethhdr *>(skb_push(skb, ETH_HLEN));
  if (type != ETH_P_802_3 && type != ETH_P_802_2)
    eth->h_proto = htons(type);
  else
    eth->h_proto = htons(static_cast<u16>(len));
  memcpy(eth->h_source, saddr ? saddr : dev->dev_addr, ETH_ALEN);
  if (daddr) {
    memcpy(eth->h_dest, daddr, ETH_ALEN);
    return ETH_HLEN;
  }
  // Without a destination: zeros where nothing resolves addresses.
  if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
    memset(eth->h_dest, 0, ETH_ALEN);
    return ETH_HLEN;
  }
  // The header is already pushed, with type and source filled in but the destination unwritten.
  // The negative length tells the caller that the address still has to be supplied.
  return -ETH_HLEN;
}

int eth_header_parse(const skbuff *skb, unsigned char *haddr) {
  memcpy(haddr, eth_hdr(skb)->h_source, ETH_ALEN);
  return ETH_ALEN;
}

// Builds a header that can be copied in front of many packets. 802.3 is refused because its length
// field changes from packet to packet.
int eth_header_cache(const neighbour *neigh, hh_cache *hh, __be16 type) {
  if (type == htons(ETH_P_802_3))
    return -1;
  // Placed so that the header ends exactly HH_DATA_MOD bytes into hh_data;
  // eth_header_cache_update() depends on the same offset.
  auto *eth = reinterpret_cast<ethhdr *>(hh->hh_data + HH_DATA_MOD - ETH_HLEN);
  eth->h_proto = type;
  memcpy(eth->h_source, neigh->dev->dev_addr, ETH_ALEN);
  memcpy(eth->h_dest, neigh->ha, ETH_ALEN);
  hh->hh_len = ETH_HLEN;
  return 0;
}

// The destination is the first field of the header, so writing at its start replaces just that
// address and keeps the source and type.
void eth_header_cache_update(hh_cache *hh, const net_device *, const unsigned char *haddr) {
  memcpy(hh->hh_data + HH_DATA_MOD - ETH_HLEN, haddr, ETH_ALEN);
}

const header_ops eth_header_ops = {
    .create = eth_header,
    .parse = eth_header_parse,
    .cache = eth_header_cache,
    .cache_update = eth_header_cache_update,
    .validate = nullptr,
};

// Sets defaults that a driver may change afterwards. Since max_mtu equals the standard payload
// size, a device with larger frames has to raise it. flags is overwritten, while priv_flags keeps
// the bits it already had.
void ether_setup(net_device *dev) {
  dev->header_ops_ = &eth_header_ops;
  dev->type = ARPHRD_ETHER;
  dev->hard_header_len = ETH_HLEN;
  dev->min_header_len = ETH_HLEN;
  dev->mtu = ETH_DATA_LEN;
  dev->min_mtu = ETH_MIN_MTU;
  dev->max_mtu = ETH_DATA_LEN;
  dev->addr_len = ETH_ALEN;
  dev->tx_queue_len = 1000;
  dev->flags = IFF_BROADCAST | IFF_MULTICAST;
  dev->priv_flags |= IFF_TX_SKB_SHARING;
  memset(dev->broadcast, 0xff, ETH_ALEN);
}

net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs) {
  return alloc_netdev_mqs(sizeof_priv, "eth%d", NET_NAME_UNKNOWN, ether_setup, txqs, rxqs);
}

namespace {

// The resource holds a pointer to the device, not the device itself, hence the double indirection.
void devm_free_netdev(device *, void *res) { free_netdev(*static_cast<net_device **>(res)); }

}  // namespace

// The resource record is allocated first, so that once the network device exists no step can fail.
// The record is added only after the pointer is stored, as its release callback will read it.
net_device *devm_alloc_etherdev_mqs(device *dev, int sizeof_priv, unsigned int txqs, unsigned int rxqs) {
  auto **dr = static_cast<net_device **>(devres_alloc(devm_free_netdev, sizeof(net_device *), GFP_KERNEL));
  if (!dr)
    return nullptr;
  net_device *netdev = alloc_etherdev_mqs(sizeof_priv, txqs, rxqs);
  if (!netdev) {
    devres_free(dr);
    return nullptr;
  }
  *dr = netdev;
  devres_add(dev, dr);
  return netdev;
}

// Checks without changing anything, so a driver can set up its hardware between this and the
// commit. A running device is refused unless it declares IFF_LIVE_ADDR_CHANGE.
int eth_prepare_mac_addr_change(net_device *dev, void *p) {
  auto *addr = static_cast<sockaddr *>(p);
  if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev))
    return -EBUSY;
  if (!is_valid_ether_addr(reinterpret_cast<const u8 *>(addr->sa_data)))
    return -EADDRNOTAVAIL;
  return 0;
}

// Does no checking of its own; eth_prepare_mac_addr_change() must have accepted the same address.
void eth_commit_mac_addr_change(net_device *dev, void *p) {
  memcpy(dev->dev_addr, static_cast<sockaddr *>(p)->sa_data, ETH_ALEN);
}

int eth_mac_addr(net_device *dev, void *p) {
  int ret = eth_prepare_mac_addr_change(dev, p);
  if (ret < 0)
    return ret;
  eth_commit_mac_addr_change(dev, p);
  return 0;
}

int eth_validate_addr(net_device *dev) { return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL; }

// Stores the value unchecked, so the caller must already have held it to the device's limits.
int eth_change_mtu(net_device *dev, int new_mtu) {
  netdev_warn(dev, "%s is deprecated\n", "eth_change_mtu");
  dev->mtu = static_cast<unsigned int>(new_mtu);
  return 0;
}

u32 eth_get_headlen(const void *data, unsigned int len) {
  if (len < ETH_HLEN)
    return len;
  const auto *eth = static_cast<const ethhdr *>(data);
  int thoff = ETH_HLEN;
  u32 poff = 0;
  // When dissection fails, the offset it reached still counts, but never less than the Ethernet
  // header.
  if (!eth_flow_dissect_basic(data, eth->h_proto, ETH_HLEN, static_cast<int>(len), &thoff, &poff))
    return static_cast<u32>(thoff > ETH_HLEN ? thoff : ETH_HLEN);
  // Headers may claim more than is present: a poff of 54 with len 40 gives 40.
  return poff < len ? poff : len;
}

ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len) {
  constexpr size_t PAGE_BYTES = 4096;
  size_t n = 0;
  // A round adds at most three characters and a NUL, so four bytes must remain. A six-byte address
  // gives 17 characters plus the newline, 18 in all. The buffer must hold PAGE_BYTES.
  for (int i = 0; i < len && n + 4 < PAGE_BYTES; i++)
    n += static_cast<size_t>(snprintf(buf + n, PAGE_BYTES - n, i ? ":%02x" : "%02x", addr[i]));
  n += static_cast<size_t>(snprintf(buf + n, PAGE_BYTES - n, "\n"));
  return static_cast<ssize_t>(n);
}

int eth_platform_get_mac_address(device *, u8 *mac_addr) {
  const unsigned char *addr = arch_get_platform_mac_address();
  if (!addr)
    return -ENODEV;
  memcpy(mac_addr, addr, ETH_ALEN);
  return 0;
}

// ---- GRO ---------------------------------------------------------------------------------

skbuff **eth_gro_receive(skbuff **head, skbuff *skb) {
  napi_gro_cb *cb = NAPI_GRO_CB(skb);
  // The Ethernet header here may sit inside a tunnel, so it starts at the current offset, not at
  // the start of the packet.
  unsigned int off = static_cast<unsigned int>(cb->data_offset);
  unsigned int hlen = off + ETH_HLEN;
  const unsigned char *eh;
  if (cb->frag0 && cb->frag0_len >= hlen) {
    eh = static_cast<const unsigned char *>(cb->frag0) + off;
  } else {
    // The header is not directly readable: bring it into the linear part.
    cb->frag0 = nullptr;
    cb->frag0_len = 0;
    // The pull may move the data, which is why eh is computed only afterwards. On failure the
    // packet is marked for flushing and not merged.
    if (!pskb_may_pull(skb, hlen)) {
      cb->flush = 1;
      return nullptr;
    }
    eh = skb->data + off;
  }

  // Held packets already ruled out by an outer layer are skipped. The rest stay candidates only if
  // all 14 header bytes match, both addresses and the type.
  for (skbuff *p = *head; p; p = p->next) {
    if (!NAPI_GRO_CB(p)->same_flow)
      continue;
    if (memcmp(p->data + off, eh, ETH_HLEN))
      NAPI_GRO_CB(p)->same_flow = 0;
  }

  __be16 type = load16(eh + 12);
  packet_offload *ptype = gro_find_receive_by_type(type);
  if (!ptype) {
    cb->flush = 1;
    return nullptr;
  }
  cb->data_offset += ETH_HLEN;
  // The running sum must cover only what is still to be parsed, so the header's share is taken out
  // as the offset passes it.
  if (cb->csum_valid)
    cb->csum = csum_sub(cb->csum, csum_partial(eh, ETH_HLEN, 0));
  // Tunnels can nest Ethernet in Ethernet, each level calling the next; the limit bounds the stack
  // depth.
  if (++cb->recursion_counter == GRO_RECURSION_LIMIT) {
    cb->flush = 1;
    return nullptr;
  }
  return ptype->gro_receive(head, skb);
}

int eth_gro_complete(skbuff *skb, int nhoff) {
  // nhoff counts from data but inner_mac_header from head, so the headroom is added: 64 bytes of
  // headroom and an nhoff of 50 give 114.
  if (skb->encapsulation)
    skb->inner_mac_header = static_cast<u16>(skb->data - skb->head + nhoff);
  packet_offload *ptype = gro_find_complete_by_type(load16(skb->data + nhoff + 12));
  if (!ptype)
    return -ENOSYS;
  return ptype->gro_complete(skb, nhoff + ETH_HLEN);
}

packet_offload eth_packet_offload = {
    .type = htons(ETH_P_TEB),
    .priority = 10,
    .gso_segment = nullptr,
    .gro_receive = eth_gro_receive,
    .gro_complete = eth_gro_complete,
    .list = {},
};

int eth_offload_init() {
  dev_add_offload(&eth_packet_offload);
  return 0;
}
fs_initcall(eth_offload_init);

// This system keeps no MAC address of its own.
unsigned char *arch_get_platform_mac_address() { return nullptr; }

}  // namespace zavik
