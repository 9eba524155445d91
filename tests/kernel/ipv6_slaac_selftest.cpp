// Stateless autoconfiguration from Prefix Information options handed to
// addrconf_prefix_rcv on Ethernet devices of the tests' own: which options
// make an address, and with which identifier and lifetimes.
#include <net/addrconf.h>
#include <net/addrconf_auto.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <zavik/bottom_half.h>
#include <zavik/byteorder.h>
#include <zavik/delay.h>
#include <zavik/err.h>
#include <net/netlink.h>
#include <zavik/net.h>
#include <zavik/netdevice.h>
#include <zavik/socket.h>
#include <zavik/uio.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include "test_netdev.h"
#include "user_program.h"

namespace zavik {

namespace {

const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
const u8 eui[8] = {0x00, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x66};

net_device *add_dev(const char *name) {
  net_device *dev = alloc_netdev_mqs(0, name, NET_NAME_USER, test_netdev::setup, 1, 1);
  if (!dev)
    return nullptr;
  memcpy(dev->dev_addr, mac, sizeof(mac));
  memcpy(dev->perm_addr, mac, sizeof(mac));
  if (register_netdev(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  rtnl_lock();
  int err = dev_open(dev);
  rtnl_unlock();
  if (err) {
    test_netdev::remove(dev);
    return nullptr;
  }
  return dev;
}

// Hands the option to autoconfiguration as the receive path does: bottom
// halves disabled, without RTNL.
void prefix_rcv(net_device *dev, u8 *opt, int len, bool sllao) {
  bh_guard guard;
  addrconf_prefix_rcv(dev, opt, len, sllao);
}

// The option bytes, one byte off alignment as they may sit in an
// advertisement.
struct option_buf {
  u8 bytes[1 + sizeof(prefix_info)];
  u8 *opt() { return bytes + 1; }
};

option_buf prefix_option(u8 b1, u8 b2, u8 plen, u8 flags, u32 valid, u32 prefered) {
  option_buf buf = {};
  prefix_info pi = {};
  pi.type = 3;
  pi.length = 4;
  pi.prefix_len = plen;
  pi.flags = flags;
  pi.valid = cpu_to_be32(valid);
  pi.prefered = cpu_to_be32(prefered);
  pi.prefix.in6_u.u6_addr8[0] = b1;
  pi.prefix.in6_u.u6_addr8[1] = b2;
  pi.prefix.in6_u.u6_addr8[2] = 0x0d;
  pi.prefix.in6_u.u6_addr8[3] = 0xb8;
  memcpy(buf.opt(), &pi, sizeof(pi));
  return buf;
}

// The device's public address in the prefix b1:b2:0db8::/64, or NULL.
inet6_ifaddr *address_in(net_device *dev, u8 b1, u8 b2) {
  inet6_dev *idev = __in6_dev_get(dev);
  inet6_ifaddr *ifa;
  list_for_each_entry(ifa, &idev->addr_list, if_list) {
    const u8 *a = ifa->addr.in6_u.u6_addr8;
    if (a[0] == b1 && a[1] == b2 && a[2] == 0x0d && a[3] == 0xb8 && !(ifa->flags & IFA_F_TEMPORARY))
      return ifa;
  }
  return nullptr;
}

// A route netlink socket in the IPv6 prefix group (18), or NULL.
socket *prefix_listener() {
  socket *sock;
  if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock))
    return nullptr;
  sockaddr_nl sa = {};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = 1u << (18 - 1);
  if (kernel_bind(sock, reinterpret_cast<sockaddr *>(&sa), sizeof(sa))) {
    sock_release(sock);
    return nullptr;
  }
  return sock;
}

u8 nlbuf[256];

// The next prefix message waiting on sock: its length, or the error
// (-EAGAIN when none).
int read_prefix_msg(socket *sock) {
  msghdr msg = {};
  kvec v = {nlbuf, sizeof(nlbuf)};
  return kernel_recvmsg(sock, &msg, &v, 1, sizeof(nlbuf), MSG_DONTWAIT);
}

}  // namespace

ZAVIK_SELFTEST(ipv6_slaac_prefix_message, selftest_stage::late) {
  net_device *dev = add_dev("v6n0");
  SELFTEST_CHECK(dev);
  socket *sock = prefix_listener();
  SELFTEST_CHECK(sock);
  // An acted-on prefix: one message of type 52 with family, index, type,
  // length, the L and A flags as 1 and 2, the prefix and both lifetimes.
  option_buf buf = prefix_option(0x20, 0x30, 64, PREFIX_INFO_ONLINK | PREFIX_INFO_AUTOCONF, 3600, 1800);
  prefix_rcv(dev, buf.opt(), 32, false);
  int n = read_prefix_msg(sock);
  SELFTEST_CHECK_EQ(n, 60);
  const auto *nlh = reinterpret_cast<const nlmsghdr *>(nlbuf);
  SELFTEST_CHECK_EQ(nlh->nlmsg_type, 52);
  SELFTEST_CHECK_EQ(nlh->nlmsg_len, 60u);
  const u8 *pm = nlbuf + NLMSG_HDRLEN;
  s32 ifindex;
  memcpy(&ifindex, pm + 4, 4);
  SELFTEST_CHECK_EQ(pm[0], AF_INET6);
  SELFTEST_CHECK_EQ(ifindex, dev->ifindex);
  SELFTEST_CHECK_EQ(pm[8], 3);  // the option's type
  SELFTEST_CHECK_EQ(pm[9], 64);
  SELFTEST_CHECK_EQ(pm[10], 0x03);
  const u8 *attr = pm + 12;  // the prefix: length 20, type 1
  u16 alen, atype;
  memcpy(&alen, attr, 2);
  memcpy(&atype, attr + 2, 2);
  SELFTEST_CHECK_EQ(alen, 20);
  SELFTEST_CHECK_EQ(atype, 1);
  SELFTEST_CHECK_EQ(attr[4], 0x20);
  SELFTEST_CHECK_EQ(attr[5], 0x30);
  attr += 20;  // the lifetimes: preferred, then valid, in host order
  u32 lft[2];
  memcpy(&atype, attr + 2, 2);
  memcpy(lft, attr + 4, 8);
  SELFTEST_CHECK_EQ(atype, 2);
  SELFTEST_CHECK_EQ(lft[0], 1800u);
  SELFTEST_CHECK_EQ(lft[1], 3600u);
  SELFTEST_CHECK_EQ(read_prefix_msg(sock), -EAGAIN);

  // On-link only: still told. Autonomous /48: not told. Bad lifetimes: not.
  buf = prefix_option(0x20, 0x31, 64, PREFIX_INFO_ONLINK, 3600, 1800);
  prefix_rcv(dev, buf.opt(), 32, false);
  SELFTEST_CHECK_EQ(read_prefix_msg(sock), 60);
  SELFTEST_CHECK_EQ(nlbuf[NLMSG_HDRLEN + 10], 0x01);
  buf = prefix_option(0x20, 0x32, 48, PREFIX_INFO_ONLINK | PREFIX_INFO_AUTOCONF, 3600, 1800);
  prefix_rcv(dev, buf.opt(), 32, false);
  buf = prefix_option(0x20, 0x33, 64, PREFIX_INFO_ONLINK | PREFIX_INFO_AUTOCONF, 50, 100);
  prefix_rcv(dev, buf.opt(), 32, false);
  SELFTEST_CHECK_EQ(read_prefix_msg(sock), -EAGAIN);
  sock_release(sock);
  test_netdev::remove(dev);
  return 0;
}

ZAVIK_SELFTEST(ipv6_slaac_prefixes, selftest_stage::late) {
  net_device *dev = add_dev("v6p0");
  SELFTEST_CHECK(dev);
  constexpr u8 L = PREFIX_INFO_ONLINK, A = PREFIX_INFO_AUTOCONF;
  struct no_address_case {
    const char *why;
    u8 b1, b2, plen, flags;
    u32 valid, prefered;
    int len;
  };
  const no_address_case ignored[] = {
      {"preferred beyond valid", 0x20, 0x01, 64, L | A, 50, 100, 32},
      {"a /48 leaves no room for an identifier", 0x20, 0x02, 48, L | A, 3600, 1800, 32},
      {"not autonomous", 0x20, 0x03, 64, L, 3600, 1800, 32},
      {"a link-local prefix", 0xfe, 0x80, 64, L | A, 3600, 1800, 32},
      {"a multicast prefix", 0xff, 0x0e, 64, L | A, 3600, 1800, 32},
      {"a valid lifetime of 0 makes nothing new", 0x20, 0x04, 64, L | A, 0, 0, 32},
      {"an option of 31 bytes", 0x20, 0x05, 64, L | A, 3600, 1800, 31},
  };
  for (const no_address_case &c : ignored) {
    option_buf buf = prefix_option(c.b1, c.b2, c.plen, c.flags, c.valid, c.prefered);
    prefix_rcv(dev, buf.opt(), c.len, false);
    if (address_in(dev, c.b1, c.b2)) {
      pr_err("ipv6_slaac_prefixes: %s: an address was made\n", c.why);
      return 1;
    }
  }

  // An autonomous /64: the prefix and the MAC's EUI-64 identifier, learnt
  // (not permanent), on probation, with the option's lifetimes.
  option_buf buf = prefix_option(0x20, 0x01, 64, L | A, 3600, 1800);
  prefix_rcv(dev, buf.opt(), 32, true);
  inet6_ifaddr *ifa = address_in(dev, 0x20, 0x01);
  SELFTEST_CHECK(ifa);
  SELFTEST_CHECK(!memcmp(ifa->addr.in6_u.u6_addr8 + 8, eui, 8));
  SELFTEST_CHECK_EQ(ifa->prefix_len, 64u);
  SELFTEST_CHECK_EQ(ifa->valid_lft, 3600u);
  SELFTEST_CHECK_EQ(ifa->prefered_lft, 1800u);
  SELFTEST_CHECK_EQ(ifa->flags & (IFA_F_MANAGETEMPADDR | IFA_F_TENTATIVE | IFA_F_PERMANENT | IFA_F_STABLE_PRIVACY),
                    IFA_F_MANAGETEMPADDR | IFA_F_TENTATIVE);
  SELFTEST_CHECK_EQ(ifa->scope, 0);
  SELFTEST_CHECK(!ifa->tokenized);

  // With "autoconf" off nothing is made.
  inet6_dev *idev = __in6_dev_get(dev);
  idev->cnf.autoconf = 0;
  buf = prefix_option(0x20, 0x06, 64, L | A, 3600, 1800);
  prefix_rcv(dev, buf.opt(), 32, false);
  SELFTEST_CHECK(!address_in(dev, 0x20, 0x06));
  idev->cnf.autoconf = 1;

  // A token gives the identifier, then the stable-privacy method.
  static const u8 token_id[8] = {0, 0, 0, 0, 0, 0, 0x12, 0x34};
  memcpy(idev->token.in6_u.u6_addr8 + 8, token_id, 8);
  buf = prefix_option(0x20, 0x07, 64, A, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  prefix_rcv(dev, buf.opt(), 32, false);
  ifa = address_in(dev, 0x20, 0x07);
  SELFTEST_CHECK(ifa);
  SELFTEST_CHECK(!memcmp(ifa->addr.in6_u.u6_addr8 + 8, token_id, 8));
  SELFTEST_CHECK(ifa->tokenized);
  memset(&idev->token, 0, sizeof(idev->token));

  for (int i = 0; i < 16; i++)
    idev->cnf.stable_secret.secret.in6_u.u6_addr8[i] = static_cast<u8>(0xA0 + i);
  idev->cnf.stable_secret.initialized = true;
  idev->cnf.addr_gen_mode = IN6_ADDR_GEN_MODE_STABLE_PRIVACY;
  buf = prefix_option(0x20, 0x08, 64, L | A, 3600, 1800);
  prefix_rcv(dev, buf.opt(), 32, false);
  ifa = address_in(dev, 0x20, 0x08);
  SELFTEST_CHECK(ifa);
  SELFTEST_CHECK(ifa->flags & IFA_F_STABLE_PRIVACY);
  in6_addr want = {{{0x20, 0x08, 0x0d, 0xb8}}};
  SELFTEST_CHECK_EQ(ipv6_generate_stable_address(&want, 0, idev), 0);
  SELFTEST_CHECK(ipv6_addr_equal(&ifa->addr, &want));
  idev->cnf.addr_gen_mode = IN6_ADDR_GEN_MODE_EUI64;

  test_netdev::remove(dev);
  return 0;
}

namespace {

// The temporary addresses made from pub, newest first.
size_t temporaries_of(inet6_ifaddr *pub, inet6_ifaddr **out, size_t max) {
  size_t n = 0;
  inet6_ifaddr *ift;
  list_for_each_entry(ift, &pub->idev->tempaddr_list, tmp_list) {
    if (ift->ifpub == pub && n < max)
      out[n++] = ift;
  }
  return n;
}

}  // namespace

ZAVIK_SELFTEST(ipv6_slaac_tempaddrs, selftest_stage::late) {
  net_device *dev = add_dev("v6r0");
  SELFTEST_CHECK(dev);
  inet6_dev *idev = __in6_dev_get(dev);
  idev->cnf.use_tempaddr = 2;
  idev->cnf.temp_valid_lft = 604800;
  idev->cnf.temp_prefered_lft = 86400;
  idev->cnf.max_desync_factor = 600;
  idev->cnf.regen_max_retry = 3;
  idev->cnf.dad_transmits = 1;
  constexpr u8 LA = PREFIX_INFO_ONLINK | PREFIX_INFO_AUTOCONF;

  // Infinite public lifetimes: the temporary one lives "temp_valid_lft" and
  // is preferred "temp_prefered_lft" less the device's factor below 600.
  option_buf buf = prefix_option(0x20, 0x10, 64, LA, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  prefix_rcv(dev, buf.opt(), 32, false);
  inet6_ifaddr *pub = address_in(dev, 0x20, 0x10);
  SELFTEST_CHECK(pub && !(pub->flags & IFA_F_TEMPORARY));
  inet6_ifaddr *tmp[4];
  SELFTEST_CHECK_EQ(temporaries_of(pub, tmp, 4), 1u);
  inet6_ifaddr *t = tmp[0];
  SELFTEST_CHECK(t->flags & IFA_F_TEMPORARY);
  SELFTEST_CHECK(!memcmp(t->addr.in6_u.u6_addr8, pub->addr.in6_u.u6_addr8, 8));
  SELFTEST_CHECK(!memcmp(t->addr.in6_u.u6_addr8 + 8, idev->rndid, 8));
  SELFTEST_CHECK_EQ(t->prefix_len, 64u);
  SELFTEST_CHECK(idev->desync_factor < 600);
  SELFTEST_CHECK_EQ(t->prefered_lft, 86400 - idev->desync_factor);
  SELFTEST_CHECK_EQ(t->valid_lft, 604800u);
  SELFTEST_CHECK_EQ(t->tstamp, pub->tstamp);

  // Never beyond the public address's own lifetimes.
  buf = prefix_option(0x20, 0x11, 64, LA, 7200, 1800);
  prefix_rcv(dev, buf.opt(), 32, false);
  inet6_ifaddr *pub2 = address_in(dev, 0x20, 0x11);
  SELFTEST_CHECK(pub2);
  SELFTEST_CHECK_EQ(temporaries_of(pub2, tmp, 4), 1u);
  SELFTEST_CHECK_EQ(tmp[0]->prefered_lft, 1800u);
  SELFTEST_CHECK_EQ(tmp[0]->valid_lft, 7200u);

  // Preferred no longer than the time its successor would need: none.
  buf = prefix_option(0x20, 0x12, 64, LA, 7200, 3);
  prefix_rcv(dev, buf.opt(), 32, false);
  inet6_ifaddr *pub3 = address_in(dev, 0x20, 0x12);
  SELFTEST_CHECK(pub3);
  SELFTEST_CHECK_EQ(temporaries_of(pub3, tmp, 4), 0u);

  // Each public address makes at most "regen_max_retry" attempts; then
  // temporary addresses are switched off on the device.
  int made = 0;
  rtnl_lock();
  for (int i = 0; i < 5 && ipv6_create_tempaddr(pub, nullptr) == 0; i++)
    made++;
  rtnl_unlock();
  SELFTEST_CHECK(made >= 1);
  SELFTEST_CHECK_EQ(idev->cnf.use_tempaddr, -1);
  size_t n = temporaries_of(pub, tmp, 4);
  SELFTEST_CHECK_EQ(n, static_cast<size_t>(1 + made));
  for (size_t i = 1; i < n; i++)
    SELFTEST_CHECK(!ipv6_addr_equal(&tmp[i]->addr, &tmp[0]->addr));

  // With temporary addresses off, a new prefix makes only its public one.
  buf = prefix_option(0x20, 0x13, 64, LA, 7200, 1800);
  prefix_rcv(dev, buf.opt(), 32, false);
  inet6_ifaddr *pub4 = address_in(dev, 0x20, 0x13);
  SELFTEST_CHECK(pub4);
  SELFTEST_CHECK_EQ(temporaries_of(pub4, tmp, 4), 0u);

  test_netdev::remove(dev);
  return 0;
}

ZAVIK_SELFTEST(ipv6_slaac_refresh, selftest_stage::late) {
  // A re-advertised prefix never cuts the valid lifetime below two hours,
  // or below what the address has left when that is less.
  net_device *dev = add_dev("v6u0");
  SELFTEST_CHECK(dev);
  inet6_dev *idev = __in6_dev_get(dev);
  idev->cnf.use_tempaddr = 0;
  constexpr u8 LA = PREFIX_INFO_ONLINK | PREFIX_INFO_AUTOCONF;
  struct refresh_case {
    const char *why;
    u8 b2;
    u32 first_valid, again_valid, again_prefered, want_valid;
  };
  const refresh_case cases[] = {
      {"3 hours left, 60 s advertised: two hours", 0x20, 10800, 60, 30, 7200},
      {"30 s left, 60 s advertised: 60 s", 0x21, 30, 60, 30, 60},
      {"an hour left, 0 advertised: the hour again from now", 0x22, 3600, 0, 0, 3600},
      {"an hour left, 3 hours advertised: 3 hours", 0x23, 3600, 10800, 100, 10800},
  };
  for (const refresh_case &c : cases) {
    option_buf buf = prefix_option(0x20, c.b2, 64, LA, c.first_valid, 10);
    prefix_rcv(dev, buf.opt(), 32, false);
    inet6_ifaddr *ifa = address_in(dev, 0x20, c.b2);
    SELFTEST_CHECK(ifa);
    {
      bh_guard guard;
      ifa->flags |= IFA_F_DEPRECATED;
    }
    buf = prefix_option(0x20, c.b2, 64, LA, c.again_valid, c.again_prefered);
    prefix_rcv(dev, buf.opt(), 32, false);
    SELFTEST_CHECK(address_in(dev, 0x20, c.b2) == ifa);
    if (ifa->valid_lft != c.want_valid || ifa->prefered_lft != c.again_prefered ||
        (ifa->flags & IFA_F_DEPRECATED)) {
      pr_err("ipv6_slaac_refresh: %s: valid %u preferred %u flags %#x\n", c.why, ifa->valid_lft, ifa->prefered_lft,
             ifa->flags);
      return 1;
    }
  }

  test_netdev::remove(dev);
  return 0;
}

namespace {

// The lifetime check, as its work item runs it.
void verify_now() {
  rtnl_lock();
  addrconf_verify_rtnl();
  rtnl_unlock();
}

// The address of prefix b1:b2:0db8::/64 holds a place: listed and its
// valid lifetime not given up.
bool holds(net_device *dev, u8 b2) {
  inet6_ifaddr *ifa = address_in(dev, 0x20, b2);
  return ifa && ifa->valid_lft;
}

int listed(inet6_dev *idev) {
  bh_guard guard;
  return ipv6_count_addresses(idev);
}

// Instructions of one prefix option through addrconf_prefix_rcv.
u32 prefix_insns(net_device *dev, u8 b2, u32 valid, u8 b1 = 0x20) {
  option_buf buf = prefix_option(b1, b2, 64, PREFIX_INFO_ONLINK | PREFIX_INFO_AUTOCONF, valid, valid / 2);
  bh_guard guard;
  perf_start();
  addrconf_prefix_rcv(dev, buf.opt(), 32, false);
  return perf_read();
}

}  // namespace

// "max_addresses" replaces rather than refuses: with every place held, a
// new prefix's address takes the place of the learnt public address that
// goes first among those its router may take: of a router heard once, the
// least recent; a router that keeps advertising loses none to a router
// heard once or newer than itself, nor the mark of what such a router names
// again, and its own next prefix takes the place of its own least recent
// address. The routers' prefix routes stay the same way. The one that
// gives its place up runs
// out, with its temporary addresses, and the lifetime check, kicked at
// once, deletes them; manual addresses never give a place up, and the list
// never grows past twice the bound.
ZAVIK_SELFTEST(ipv6_slaac_max_addresses, selftest_stage::late) {
  net_device *dev = add_dev("v6m0");
  SELFTEST_CHECK(dev);
  inet6_dev *idev = __in6_dev_get(dev);
  idev->cnf.use_tempaddr = 0;
  idev->cnf.temp_valid_lft = 604800;
  idev->cnf.temp_prefered_lft = 86400;
  idev->cnf.max_desync_factor = 600;
  idev->cnf.regen_max_retry = 3;
  constexpr u8 LA = PREFIX_INFO_ONLINK | PREFIX_INFO_AUTOCONF;
  auto advertise = [&](u8 b2) {
    option_buf buf = prefix_option(0x20, b2, 64, LA, 3600, 1800);
    prefix_rcv(dev, buf.opt(), 32, false);
  };
  // The prefix advertised by router fe80::N that has advertised every
  // 10 s since `since` seconds ago (0: heard now for the first time, or as
  // before). Heard once, a router's hearing is moved 10 s back and it is
  // heard again, which gives it its record, then dated back.
  auto advertise_from = [&](u8 n, u32 since, u8 b2) {
    in6_addr from = {{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, n}}};
    auto hear = [&] {
      ipv6_ra_source_begin(idev, &from);
      u32 id = idev->ra_cur;
      ipv6_ra_source_end(idev);
      return (id & RA_HEARD_ONCE_MARK) ? 0 : id;
    };
    if (since && !hear()) {
      idev->ra_once[(idev->ra_once_next + RA_HEARD_ONCE - 1) % RA_HEARD_ONCE].heard =
          static_cast<u32>(jiffies - 10 * HZ);
      if (u32 id = hear()) {
        idev->ra_sources[id % RA_MAX_SOURCES].since = jiffies - since * HZ;
        idev->ra_sources[id % RA_MAX_SOURCES].gap = 10 * HZ;
      }
    }
    ipv6_ra_source_begin(idev, &from);
    advertise(b2);
    ipv6_ra_source_end(idev);
  };
  auto stamp = [&](u8 b2, unsigned long ago) {
    inet6_ifaddr *ifa = address_in(dev, 0x20, b2);
    if (ifa) {
      bh_guard guard;
      ifa->tstamp = jiffies - ago;
    }
  };
  // The lifetime check runs by itself soon after a place is given up.
  auto gone_soon = [&](u8 b2) {
    for (int i = 0; i < 200 && address_in(dev, 0x20, b2); i++)
      msleep(10);
    return !address_in(dev, 0x20, b2);
  };
  // The link's router fe80::1, advertising for a minute: 0x20 to 0x23;
  // routers heard once: 0x24 (with a temporary address) and 0x25. Two
  // manual addresses, one permanent, one with lifetimes.
  for (u8 b2 = 0x20; b2 <= 0x23; b2++)
    advertise_from(1, 60, b2);
  idev->cnf.use_tempaddr = 2;
  advertise(0x24);
  idev->cnf.use_tempaddr = 0;
  advertise(0x25);
  in6_addr m1 = {{{0x20, 0x99, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
  in6_addr m2 = m1;
  m2.in6_u.u6_addr8[15] = 2;
  inet6_ifaddr *man1 = ipv6_add_addr(idev, &m1, nullptr, 64, 0, IFA_F_PERMANENT | IFA_F_NODAD, INFINITY_LIFE_TIME,
                                     INFINITY_LIFE_TIME);
  inet6_ifaddr *man2 = ipv6_add_addr(idev, &m2, nullptr, 64, 0, IFA_F_NODAD, 3600, 3600);
  SELFTEST_CHECK(!IS_ERR(man1) && !IS_ERR(man2));
  in6_ifa_put(man1);
  in6_ifa_put(man2);
  inet6_ifaddr *pub24 = address_in(dev, 0x20, 0x24);
  SELFTEST_CHECK(pub24 && !list_empty(&idev->tempaddr_list));
  inet6_ifaddr *tmp24 = list_first_entry(&idev->tempaddr_list, inet6_ifaddr, tmp_list);
  SELFTEST_CHECK(tmp24->ifpub == pub24);
  for (u8 b2 = 0x20; b2 <= 0x21; b2++)
    stamp(b2, HZ);
  stamp(0x22, 4 * HZ);
  stamp(0x23, 5 * HZ);
  stamp(0x24, 3 * HZ);
  stamp(0x25, 2 * HZ);
  const int max = listed(idev);
  idev->cnf.max_addresses = max;

  // Heard once and least recently: 0x24 and its temporary address run out
  // and are deleted without waiting for the periodic check.
  advertise(0x26);
  SELFTEST_CHECK(holds(dev, 0x26));
  SELFTEST_CHECK(!holds(dev, 0x24));
  SELFTEST_CHECK(holds(dev, 0x25));
  SELFTEST_CHECK(gone_soon(0x24));
  SELFTEST_CHECK(list_empty(&idev->tempaddr_list));
  // Two places came back: 0x27 takes one without replacing.
  u32 with_room = prefix_insns(dev, 0x27, 3600);
  SELFTEST_CHECK(holds(dev, 0x25) && holds(dev, 0x27));
  SELFTEST_CHECK_EQ(listed(idev), max);
  // 0x25 before 0x26 and 0x27, which were advertised once but since.
  advertise(0x28);
  SELFTEST_CHECK(!holds(dev, 0x25));
  SELFTEST_CHECK(holds(dev, 0x26) && holds(dev, 0x27) && holds(dev, 0x28));
  // The link's router advertises 0x26 to 0x28 too: every learnt address
  // is now its own. Its next prefix takes the place of its own address
  // advertised least recently, 0x23; a new router's gets none; a router
  // that has advertised for longer takes the place of its address
  // advertised least recently, 0x22.
  for (u8 b2 = 0x26; b2 <= 0x28; b2++)
    advertise_from(1, 60, b2);
  u32 refresh = ~0u;
  for (int i = 0; i < 4; i++) {
    u32 insns = prefix_insns(dev, 0x28, 3600);
    refresh = insns < refresh ? insns : refresh;
  }
  advertise_from(1, 60, 0x2a);
  SELFTEST_CHECK(holds(dev, 0x2a));
  SELFTEST_CHECK(!holds(dev, 0x23));
  advertise_from(2, 0, 0x2b);
  SELFTEST_CHECK(!address_in(dev, 0x20, 0x2b));
  advertise(0x2c);
  SELFTEST_CHECK(!address_in(dev, 0x20, 0x2c));
  advertise_from(3, 120, 0x29);
  SELFTEST_CHECK(!holds(dev, 0x22));
  static const u8 kept[] = {0x20, 0x21, 0x26, 0x27, 0x28, 0x29, 0x2a};
  for (u8 b2 : kept)
    SELFTEST_CHECK(holds(dev, b2));
  SELFTEST_CHECK(gone_soon(0x23));
  SELFTEST_CHECK(gone_soon(0x22));

  // A source heard once names the link's router's 0x20: it stays the
  // router's. 0x21's lifetime runs out: a flood of new prefixes from
  // routers heard once churns only that place, the list stays within twice
  // the bound whether or not the lifetime check runs in between, and the
  // routers' and manual addresses stay.
  advertise_from(4, 0, 0x20);
  {
    inet6_ifaddr *ifa = address_in(dev, 0x20, 0x21);
    SELFTEST_CHECK(ifa);
    bh_guard guard;
    ifa->valid_lft = 0;
  }
  for (int i = 0; i < 3 * max; i++) {
    advertise(static_cast<u8>(0x40 + i));
    SELFTEST_CHECK(listed(idev) <= 2 * max);
  }
  for (u8 b2 : kept)
    SELFTEST_CHECK(b2 == 0x21 || holds(dev, b2));
  verify_now();
  SELFTEST_CHECK(listed(idev) <= max);
  SELFTEST_CHECK(ipv6_chk_addr(&init_net, &m1, dev, 1) && ipv6_chk_addr(&init_net, &m2, dev, 1));
  // Once the flood stops, the next new prefix has its address.
  advertise(0x30);
  SELFTEST_CHECK(holds(dev, 0x30));

  // The instructions of a replacement, the least of several, so that some
  // are past the warning's rate limit: a line on the serial console costs
  // its characters' time (about 7 ms at 115200 baud), not the bound.
  u32 replacing = ~0u;
  for (u8 b2 = 0; b2 < 12; b2++) {
    u32 insns = prefix_insns(dev, b2, 3600, 0x21);
    replacing = insns < replacing ? insns : replacing;
    verify_now();
  }

  // With the device's prefix routes full too, a new prefix's route takes
  // the place of a learnt one as well.
  for (int b2 = 0xa0; b2 <= 0xff && rt6_ra_room(idev, RT6_RA_PREFIX); b2++) {
    advertise(static_cast<u8>(b2));
    verify_now();
  }
  SELFTEST_CHECK(!rt6_ra_room(idev, RT6_RA_PREFIX));
  u32 routes_full = ~0u;
  for (u8 b2 = 0; b2 < 12; b2++) {
    u32 insns = prefix_insns(dev, b2, 3600, 0x22);
    routes_full = insns < routes_full ? insns : routes_full;
    verify_now();
  }
  SELFTEST_CHECK(!rt6_ra_room(idev, RT6_RA_PREFIX));
  advertise(0x31);
  SELFTEST_CHECK(holds(dev, 0x31));
  in6_addr p31 = {{{0x20, 0x31, 0x0d, 0xb8}}};
  rt6_info *rt = addrconf_get_prefix_route(&p31, 64, dev, RTF_ADDRCONF | RTF_PREFIX_RT, 0);
  SELFTEST_CHECK(rt);
  ip6_rt_put(rt);
  SELFTEST_CHECK_EQ(atomic_read(&idev->ra_prefixes), RT6_RA_MAX_PREFIXES);
  // The routers' prefix routes stay, those made by routers heard once and
  // named again by the link's router (0x26 to 0x28) among them.
  for (u8 b2 : kept) {
    in6_addr p = {{{0x20, b2, 0x0d, 0xb8}}};
    rt = addrconf_get_prefix_route(&p, 64, dev, RTF_ADDRCONF | RTF_PREFIX_RT, 0);
    SELFTEST_CHECK(rt);
    ip6_rt_put(rt);
  }
  verify_now();

  pr_info("ipv6 slaac: prefix option %u instructions refreshing its address, %u adding one with room, %u adding "
          "one in the place of another, %u with the prefix routes full too (report)\n",
          refresh, with_room, replacing, routes_full);
  test_netdev::remove(dev);
  return 0;
}

}  // namespace zavik
