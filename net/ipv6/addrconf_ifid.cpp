// Interface identifiers: the EUI-64 identifier of each device type, the
// ISATAP form of an IPv4 address, the stable-privacy identifier and the
// random identifier of temporary addresses. Kept apart from the address
// code so that the host tests check the forms alone.
#include <net/addrconf.h>
#include <net/addrconf_auto.h>
#include <net/net_namespace.h>
#include <net/netns_ipv6.h>
#include <zavik/cryptohash.h>
#include <zavik/etherdevice.h>
#include <zavik/netdevice.h>
#include <zavik/random.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Hardware types whose devices have an identifier.
inline constexpr u16 ARPHRD_ARCNET = 7, ARPHRD_IEEE1394 = 24, ARPHRD_INFINIBAND = 32, ARPHRD_TUNNEL = 768,
                     ARPHRD_TUNNEL6 = 769, ARPHRD_SIT = 776, ARPHRD_IPGRE = 778, ARPHRD_FDDI = 774,
                     ARPHRD_IP6GRE = 823, ARPHRD_6LOWPAN = 825;

// bytes 0-2, ff:fe, bytes 3-5 of a 48-bit address.
void eui48_to_eui64(u8 *eui, const u8 *addr) {
  memcpy(eui, addr, 3);
  eui[3] = 0xFF;
  eui[4] = 0xFE;
  memcpy(eui + 5, addr + 3, 3);
}

// Ethernet and FDDI: the MAC with ff:fe in the middle and the
// universal/local bit flipped; devices sharing one MAC put their port
// number there instead, and keep the bit as it is.
int addrconf_ifid_eui48(u8 *eui, const net_device *dev) {
  if (dev->addr_len != ETH_ALEN)
    return -1;
  eui48_to_eui64(eui, dev->dev_addr);
  if (dev->dev_id) {
    eui[3] = static_cast<u8>(dev->dev_id >> 8);
    eui[4] = static_cast<u8>(dev->dev_id);
  } else {
    eui[0] ^= 2;
  }
  return 0;
}

int addrconf_ifid_arcnet(u8 *eui, const net_device *dev) {
  if (dev->addr_len != 1)
    return -1;
  memset(eui, 0, 7);
  eui[7] = dev->dev_addr[0];
  return 0;
}

int addrconf_ifid_ieee1394(u8 *eui, const net_device *dev) {
  if (dev->addr_len != 16)
    return -1;
  memcpy(eui, dev->dev_addr, 8);
  eui[0] ^= 2;
  return 0;
}

// The last 8 bytes of the 20-byte hardware address, marked local.
int addrconf_ifid_infiniband(u8 *eui, const net_device *dev) {
  if (dev->addr_len != 20)
    return -1;
  memcpy(eui, dev->dev_addr + 12, 8);
  eui[0] |= 2;
  return 0;
}

int addrconf_ifid_6lowpan(u8 *eui, const net_device *dev) {
  switch (dev->addr_len) {
    case ETH_ALEN:
      eui48_to_eui64(eui, dev->dev_addr);
      return 0;
    case 8:
      memcpy(eui, dev->dev_addr, 8);
      eui[0] ^= 2;
      return 0;
    default:
      return -1;
  }
}

// Tunnels carrying IPv4 addresses: the ISATAP form of the local address.
int addrconf_ifid_ipv4(u8 *eui, const net_device *dev) {
  __be32 v4;
  memcpy(&v4, dev->dev_addr, sizeof(v4));
  return __ipv6_isatap_ifid(eui, v4);
}

int addrconf_ifid_sit(u8 *eui, const net_device *dev) {
  if (dev->priv_flags & IFF_ISATAP)
    return addrconf_ifid_ipv4(eui, dev);
  return -1;
}

// IPv6 tunnels have no link-layer address: the identifier comes from the
// permanent address the driver set, in the Ethernet form.
int addrconf_ifid_ip6tnl(u8 *eui, const net_device *dev) {
  eui48_to_eui64(eui, dev->perm_addr);
  eui[0] ^= 2;
  return 0;
}

}  // namespace

int __ipv6_isatap_ifid(u8 *eui, __be32 addr) {
  u32 v = be32_to_cpu(addr);
  if (v == 0)
    return -1;
  struct net4 {
    u32 net, mask;
  };
  // Private, reserved and special-purpose IPv4 ranges: their identifiers
  // are not globally unique.
  static constexpr net4 local_nets[] = {
      {0x00000000, 0xFF000000}, {0x0A000000, 0xFF000000}, {0x7F000000, 0xFF000000}, {0xA9FE0000, 0xFFFF0000},
      {0xAC100000, 0xFFF00000}, {0xC0000200, 0xFFFFFF00}, {0xC0586300, 0xFFFFFF00}, {0xC0A80000, 0xFFFF0000},
      {0xC6120000, 0xFFFE0000}, {0xE0000000, 0xF0000000}, {0xFFFFFFFF, 0xFFFFFFFF},
  };
  bool local = false;
  for (const net4 &r : local_nets)
    local |= (v & r.mask) == r.net;
  eui[0] = local ? 0x00 : 0x02;
  eui[1] = 0;
  eui[2] = 0x5E;
  eui[3] = 0xFE;
  memcpy(eui + 4, &addr, 4);
  return 0;
}

int ipv6_generate_eui64(u8 *eui, net_device *dev) {
  switch (dev->type) {
    case ARPHRD_ETHER:
    case ARPHRD_FDDI:
      return addrconf_ifid_eui48(eui, dev);
    case ARPHRD_ARCNET:
      return addrconf_ifid_arcnet(eui, dev);
    case ARPHRD_INFINIBAND:
      return addrconf_ifid_infiniband(eui, dev);
    case ARPHRD_SIT:
      return addrconf_ifid_sit(eui, dev);
    case ARPHRD_IPGRE:
    case ARPHRD_TUNNEL:
      return addrconf_ifid_ipv4(eui, dev);
    case ARPHRD_IEEE1394:
      return addrconf_ifid_ieee1394(eui, dev);
    case ARPHRD_TUNNEL6:
    case ARPHRD_IP6GRE:
      return addrconf_ifid_ip6tnl(eui, dev);
    case ARPHRD_6LOWPAN:
      return addrconf_ifid_6lowpan(eui, dev);
    default:
      return -1;
  }
}

void ipv6_regen_rndid(inet6_dev *idev) {
  u8 *id = idev->rndid;
  for (;;) {
    get_random_bytes(id, 8);
    id[0] &= static_cast<u8>(~0x02);
    // Reserved subnet-anycast identifiers (fdff:ffff:ffff:ff80 and up).
    bool anycast = id[0] == 0xFD && id[1] == 0xFF && id[2] == 0xFF && id[3] == 0xFF && id[4] == 0xFF &&
                   id[5] == 0xFF && id[6] == 0xFF && (id[7] & 0x80);
    bool isatap = id[0] == 0 && id[1] == 0 && id[2] == 0x5E && id[3] == 0xFE;
    bool zero = true;
    for (int i = 0; i < 8; i++)
      zero &= id[i] == 0;
    if (!anycast && !isatap && !zero)
      return;
  }
}

namespace {

// Identifiers the stable-privacy method must not yield: zero, the
// ISATAP-like 0200:5EFF:FE.., and the reserved subnet-anycast range.
bool ipv6_reserved_interfaceid(u32 w0, u32 w1) {
  if (w0 == 0 && w1 == 0)
    return true;
  if (w0 == 0x02005EFF && (w1 & 0xFE000000) == 0xFE000000)
    return true;
  if (w0 == 0xFDFFFFFF && (w1 & 0xFFFFFF80) == 0xFFFFFF80)
    return true;
  return false;
}

}  // namespace

int ipv6_generate_stable_address(in6_addr *addr, u8 dad_count, const inet6_dev *idev) {
  net *n = dev_net(idev->dev);
  const in6_addr *secret;
  if (idev->cnf.stable_secret.initialized)
    secret = &idev->cnf.stable_secret.secret;
  else if (n->ipv6.devconf_dflt->stable_secret.initialized)
    secret = &n->ipv6.devconf_dflt->stable_secret.secret;
  else
    return -1;
  // One compression of secret, prefix, hardware address and DAD count over
  // the initial state, without padding. The buffers live on this stack, so
  // concurrent callers share nothing; they are cleared after use since
  // they held the secret.
  u8 block[SHA_MESSAGE_BYTES];
  u32 digest[SHA_DIGEST_WORDS];
  u32 workspace[SHA_WORKSPACE_WORDS];
  const net_device *dev = idev->dev;
  int ret = -1;
  for (;;) {
    memset(block, 0, sizeof(block));
    memcpy(block, secret, 16);
    memcpy(block + 16, addr, 8);
    memcpy(block + 24, dev->perm_addr, dev->addr_len < 32 ? dev->addr_len : 32);
    block[56] = dad_count;
    sha_init(digest);
    sha_transform(digest, reinterpret_cast<const char *>(block), workspace);
    if (!ipv6_reserved_interfaceid(digest[0], digest[1])) {
      for (int i = 0; i < 2; i++) {
        addr->in6_u.u6_addr8[8 + 4 * i] = static_cast<u8>(digest[i] >> 24);
        addr->in6_u.u6_addr8[9 + 4 * i] = static_cast<u8>(digest[i] >> 16);
        addr->in6_u.u6_addr8[10 + 4 * i] = static_cast<u8>(digest[i] >> 8);
        addr->in6_u.u6_addr8[11 + 4 * i] = static_cast<u8>(digest[i]);
      }
      ret = 0;
      break;
    }
    dad_count = static_cast<u8>(dad_count + 1);
    if (dad_count > n->ipv6.sysctl.idgen_retries)
      break;
  }
  memzero_explicit(block, sizeof(block));
  memzero_explicit(workspace, sizeof(workspace));
  memzero_explicit(digest, sizeof(digest));
  return ret;
}

}  // namespace zavik
