// Self-tests of ARP on the processor: the ioctls from kernel buffers with
// their errors, the /proc/net/arp lines of a permanent and a proxy entry,
// and multicast groups that need no resolution.
#include <net/arp.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <zavik/byteorder.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/err.h>
#include <zavik/inetdevice.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

#include "pseudo_read.h"
#include "test_netdev.h"

namespace zavik {

namespace {

constexpr __be32 ip(u32 a, u32 b, u32 c, u32 d) { return cpu_to_be32(a << 24 | b << 16 | c << 8 | d); }

arpreq request(__be32 addr, const char *dev, int flags) {
  arpreq r;
  memset(&r, 0, sizeof(r));
  u16 inet = 2;
  memcpy(r.arp_pa, &inet, 2);
  memcpy(r.arp_pa + 4, &addr, 4);
  r.arp_flags = flags;
  strcpy(r.arp_dev, dev);
  return r;
}

}  // namespace

ZAVIK_SELFTEST(arp_ioctls, selftest_stage::late) {
  net_device *dev = test_netdev::add("arpt0");
  SELFTEST_CHECK(dev);
  rtnl_lock();
  SELFTEST_CHECK_EQ(dev_open(dev), 0);
  rtnl_unlock();

  arpreq r = request(ip(10, 9, 0, 7), "arpt0", 0);
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCGARP, &r), -ENXIO);
  r = request(ip(10, 9, 0, 7), "arpt0", ATF_PUBL | ATF_NETMASK);
  __be32 mask24 = ip(255, 255, 255, 0);
  memcpy(r.arp_netmask + 4, &mask24, 4);
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCSARP, &r), -EINVAL);
  r = request(ip(10, 9, 0, 7), "arpt0", ATF_NETMASK);  // a netmask needs the publish flag
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCSARP, &r), -EINVAL);
  r = request(ip(10, 9, 0, 7), "nosuch0", 0);
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCGARP, &r), -ENODEV);
  r = request(ip(10, 9, 0, 7), "arpt0", 0);
  u16 inet6 = 10;
  memcpy(r.arp_pa, &inet6, 2);
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCGARP, &r), -EPFNOSUPPORT);
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, 0x8956, &r), -EINVAL);

  // Without the administration capability nothing may be set or deleted.
  const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  arpreq perm = request(ip(10, 9, 0, 7), "arpt0", ATF_PERM | ATF_COM);
  u16 ether = ARPHRD_ETHER;
  memcpy(perm.arp_ha, &ether, 2);
  memcpy(perm.arp_ha + 2, mac, 6);
  cred *c = prepare_creds();
  SELFTEST_CHECK(c != nullptr);
  cap_lower(c->cap_effective, CAP_NET_ADMIN);
  const cred *old = override_creds(c);
  int unpriv_set = arp_ioctl(&init_net, SIOCSARP, &perm);
  int unpriv_del = arp_ioctl(&init_net, SIOCDARP, &perm);
  int unpriv_get = arp_ioctl(&init_net, SIOCGARP, &perm);
  revert_creds(old);
  put_cred(c);
  SELFTEST_CHECK_EQ(unpriv_set, -EPERM);
  SELFTEST_CHECK_EQ(unpriv_del, -EPERM);
  SELFTEST_CHECK_EQ(unpriv_get, -ENXIO);  // reading needs no privilege

  // A permanent entry: read back, listed, deleted.
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCSARP, &perm), 0);
  arpreq got = request(ip(10, 9, 0, 7), "arpt0", 0);
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCGARP, &got), 0);
  SELFTEST_CHECK_EQ(got.arp_flags, ATF_PERM | ATF_COM);
  SELFTEST_CHECK(!memcmp(got.arp_ha + 2, mac, 6));
  // A proxy entry for one address on the device.
  arpreq pub = request(ip(10, 9, 0, 8), "arpt0", ATF_PUBL);
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCSARP, &pub), 0);

  static char text[4096];
  long len = read_pseudo("proc", "1/net/arp", text, sizeof(text));
  SELFTEST_CHECK(len > 0);
  SELFTEST_CHECK(strstr(text, "IP address       HW type     Flags       HW address            Mask     Device\n") ==
                 text);
  SELFTEST_CHECK(strstr(text, "10.9.0.7         0x1         0x6         02:11:22:33:44:55     *        arpt0\n"));
  SELFTEST_CHECK(strstr(text, "10.9.0.8         0x1         0xc         00:00:00:00:00:00     *        arpt0\n"));

  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCDARP, &pub), 0);
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCDARP, &perm), 0);
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCGARP, &got), -ENXIO);
  SELFTEST_CHECK_EQ(arp_ioctl(&init_net, SIOCDARP, &perm), -ENXIO);
  len = read_pseudo("proc", "1/net/arp", text, sizeof(text));
  SELFTEST_CHECK(len > 0 && !strstr(text, "arpt0"));

  // A multicast group maps straight to its Ethernet address.
  u8 ha[6];
  SELFTEST_CHECK_EQ(arp_mc_map(ip(224, 129, 2, 3), ha, dev, 0), 0);
  const u8 want[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
  SELFTEST_CHECK(!memcmp(ha, want, 6));
  __be32 group = ip(224, 129, 2, 3);
  neighbour *n = neigh_create(&arp_tbl, &group, dev);
  SELFTEST_CHECK(!IS_ERR_OR_NULL(n));
  if (!IS_ERR_OR_NULL(n)) {
    SELFTEST_CHECK_EQ(n->nud_state, NUD_NOARP);
    SELFTEST_CHECK(!memcmp(n->ha, want, 6));
    neigh_release(n);
  }
  test_netdev::remove(dev);
  return 0;
}

}  // namespace zavik
