// The IPv4 neighbour table.
#pragma once

#include <net/neighbour.h>

namespace zavik {

extern neigh_table arp_tbl;
// The table's hash of an IPv4 key on dev with the table's first seed.
inline u32 arp_hashfn(u32 key, const net_device *dev, const u32 *hash_rnd) {
  return (key ^ static_cast<u32>(reinterpret_cast<uintptr_t>(dev))) * hash_rnd[0];
}
// Sets up the table and publishes it in its slot.
void arp_tbl_init();
// Flushes the device's entries.
void arp_ifdown(net_device *dev);

// ARP operations.
inline constexpr u16 ARPOP_REQUEST = 1, ARPOP_REPLY = 2;

// The ARP ioctl request: protocol address, hardware address, flags,
// netmask and device name (68 bytes).
struct arpreq {
  u8 arp_pa[16];  // family (u16), then the IPv4 address at byte 4
  u8 arp_ha[16];  // hardware type (u16), then the address bytes
  int arp_flags;
  u8 arp_netmask[16];
  char arp_dev[16];
};
static_assert(sizeof(arpreq) == 68, "the ARP ioctl record");
inline constexpr int ATF_COM = 0x02, ATF_PERM = 0x04, ATF_PUBL = 0x08, ATF_NETMASK = 0x20, ATF_DONTPUB = 0x40;
inline constexpr unsigned int SIOCDARP = 0x8953, SIOCGARP = 0x8954, SIOCSARP = 0x8955;

// Builds an ARP packet for dev (NULL hardware addresses: the device's own
// as sender, its broadcast as destination, zeros as target).
skbuff *arp_create(int type, int ptype, __be32 dest_ip, net_device *dev, __be32 src_ip, const unsigned char *dest_hw,
                   const unsigned char *src_hw, const unsigned char *target_hw);
void arp_xmit(skbuff *skb);
// Builds and transmits one, except on a no-ARP device.
void arp_send(int type, int ptype, __be32 dest_ip, net_device *dev, __be32 src_ip, const unsigned char *dest_hw,
              const unsigned char *src_hw, const unsigned char *target_hw);
// The link-layer address of an IPv4 multicast group: 0 or -EINVAL.
int arp_mc_map(__be32 addr, u8 *haddr, net_device *dev, int dir);
// The ARP ioctls with a user (or kernel) record.
int arp_ioctl(net *n, unsigned int cmd, void __user *arg);
// Receive handler, constructor, proxy re-run and /proc file.
void arp_init();

}  // namespace zavik
