// Source-address selection and the address labels over the real sources:
// the default label table as a table of addresses, and selection as a
// table of candidate sets and destinations with the address each must
// pick; the records are built here, on devices that are not registered.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <net/addrconf.h>
#include <net/addrlabel.h>
#include <net/if_inet6.h>
#include <net/ipv6_modules.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/inetdevice.h>
#include <zavik/netdevice.h>
#include <zavik/slab.h>

namespace zavik {

int net_ns_init();

// The label requests' registration: route netlink is not built here.
void rtnl_register(int, int, rtnl_doit_func, rtnl_dumpit_func, unsigned int) {}
int rtnl_unregister(int, int) { return 0; }
int rtnl_unicast(skbuff *skb, net *, u32) {
  kfree_skb(skb);
  return 0;
}
// The records of the test are never released through here.
void inet6_ifa_finish_destroy(inet6_ifaddr *ifp) {
  ADD_FAILURE() << "address " << static_cast<void *>(ifp) << " freed";
}

}  // namespace zavik

using namespace zavik;

namespace {

in6_addr addr(const char *text) {
  in6_addr a;
  EXPECT_EQ(in6_pton(text, -1, a.in6_u.u6_addr8, -1, nullptr), 1) << text;
  return a;
}

class AddrLabels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool once;
    if (!once) {
      ASSERT_EQ(net_ns_init(), 0);
      if (!init_net.dev_base_head.next)
        INIT_LIST_HEAD(&init_net.dev_base_head);
      ASSERT_EQ(ipv6_addr_label_init(), 0);
      once = true;
    }
  }
};

TEST_F(AddrLabels, DefaultTableGivesEachPrefixItsLabel) {
  struct {
    const char *addr;
    u32 label;
    const char *why;
  } cases[] = {
      {"2001::1", 6, "2001::/32"},
      {"2001:10::1", 7, "2001:10::/28: outside 2001::/32, whose second group is 0"},
      {"2001:db8::1", 1, "only ::/0 covers it"},
      {"fd00::1", 5, "fc00::/7"},
      {"fec0::1", 11, "fec0::/10"},
      {"2002::1", 2, "2002::/16"},
      {"3ffe::1", 12, "3ffe::/16"},
      {"::1", 0, "::1/128, restricted to loopback"},
      {"::ffff:10.0.0.1", 4, "::ffff:0:0/96, restricted to mapped"},
      {"::10.0.0.1", 3, "::/96"},
      {"2003::1", 1, "::/0"},
  };
  for (const auto &c : cases) {
    in6_addr a = addr(c.addr);
    EXPECT_EQ(ipv6_addr_label(&init_net, &a, __ipv6_addr_type(&a), 0), c.label) << c.addr << ": " << c.why;
  }
}

TEST_F(AddrLabels, RestrictionNeedsTheMaskedType) {
  // ::1 passed without its loopback type falls to ::/96; a mapped address
  // without its type to ::/0 (the mapped entry is restricted).
  in6_addr lo = addr("::1"), mapped = addr("::ffff:10.0.0.1");
  EXPECT_EQ(ipv6_addr_label(&init_net, &lo, IPV6_ADDR_UNICAST, 0), 3u);
  EXPECT_EQ(ipv6_addr_label(&init_net, &mapped, 0, 0), 1u);
}

// ---- Selection ----

struct fake_addr {
  const char *addr;
  int plen;
  u32 flags;
};

// A device with its IPv6 record and addresses, listed widest scope first
// as the address code keeps them.
struct fake_dev {
  net_device *dev;
  inet6_dev *idev;
  std::vector<inet6_ifaddr *> addrs;
};

class Saddr : public AddrLabels {
 protected:
  std::deque<fake_dev> devs;  // references stay valid as devices are added

  fake_dev &make_dev(int ifindex, std::initializer_list<fake_addr> list, bool oif_only = true) {
    fake_dev d;
    d.dev = static_cast<net_device *>(kzalloc(sizeof(net_device), GFP_KERNEL));
    d.idev = static_cast<inet6_dev *>(kzalloc(sizeof(inet6_dev), GFP_KERNEL));
    d.dev->ifindex = ifindex;
    zavik::snprintf(d.dev->name, sizeof(d.dev->name), "eth%d", ifindex);
    d.dev->ip6_ptr = d.idev;
    d.idev->dev = d.dev;
    INIT_LIST_HEAD(&d.idev->addr_list);
    d.idev->cnf.use_oif_addrs_only = oif_only;
    for (const fake_addr &f : list) {
      auto *ifa = static_cast<inet6_ifaddr *>(kzalloc(sizeof(inet6_ifaddr), GFP_KERNEL));
      ifa->addr = addr(f.addr);
      ifa->prefix_len = static_cast<u32>(f.plen);
      ifa->flags = f.flags;
      ifa->idev = d.idev;
      refcount_set(&ifa->refcnt, 1);
      list_add_tail(&ifa->if_list, &d.idev->addr_list);
      d.addrs.push_back(ifa);
    }
    list_add_tail(&d.dev->dev_list, &init_net.dev_base_head);
    devs.push_back(d);
    return devs.back();
  }

  // The source chosen for daddr out of dev (none: NULL), or "none".
  std::string pick(const fake_dev *d, const char *daddr, unsigned int prefs = 0) {
    in6_addr dst = addr(daddr), src;
    int err = ipv6_dev_get_saddr(&init_net, d ? d->dev : nullptr, &dst, prefs, &src);
    if (err)
      return err == -EADDRNOTAVAIL ? "none" : "error";
    char buf[64];
    zavik::snprintf(buf, sizeof(buf), "%pI6c", &src);
    return buf;
  }

  void TearDown() override {
    for (fake_dev &d : devs) {
      for (inet6_ifaddr *ifa : d.addrs) {
        // Every reference a selection took came back.
        EXPECT_EQ(refcount_read(&ifa->refcnt), 1u) << d.dev->name;
        kfree(ifa);
      }
      list_del(&d.dev->dev_list);
      kfree(d.idev);
      kfree(d.dev);
    }
  }
};

TEST_F(Saddr, RulesPickAsRfc6724Orders) {
  struct sel_case {
    std::vector<fake_addr> addrs;
    const char *daddr;
    unsigned int prefs;
    int use_tempaddr;
    const char *want;
    const char *why;
  };
  const sel_case cases[] = {
      {{{"2001:db8::1", 64, IFA_F_DEPRECATED}, {"2001:db8::2", 64, 0}}, "2001:db8::99", 0, 0, "2001:db8::2",
       "a deprecated address loses before the longest match counts"},
      {{{"2001:db8::1", 64, 0}, {"fe80::1", 64, 0}}, "fe80::5", 0, 0, "fe80::1", "link-local destination"},
      {{{"2001:db8::1", 64, 0}, {"fe80::1", 64, 0}}, "ff02::1", 0, 0, "fe80::1", "link-scope multicast"},
      {{{"2001:db8::1", 64, 0}, {"fe80::1", 64, 0}}, "2001:db8::99", 0, 0, "2001:db8::1", "global destination"},
      {{{"2001:db8::1", 64, 0}}, "2001:db8::1", 0, 0, "2001:db8::1", "the destination itself"},
      {{{"2001:db8::1", 64, IFA_F_TENTATIVE}, {"fe80::1", 64, 0}}, "2001:db8::99", 0, 0, "fe80::1",
       "a tentative address is no candidate"},
      {{{"2001:db8::1", 64, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC}, {"fe80::1", 64, 0}}, "2001:db8::99", 0, 0,
       "2001:db8::1", "an optimistic one is, even if not preferred"},
      {{{"2001:db8::1", 64, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC}, {"2001:db8:0:1::1", 64, 0}}, "2001:db8::99", 0, 0,
       "2001:db8:0:1::1", "an optimistic address loses to a preferred one before the longest match counts"},
      {{{"2001:db8::aaaa", 64, IFA_F_TEMPORARY}, {"2001:db8::1", 64, 0}}, "2001:db9::1", 0, 2, "2001:db8::aaaa",
       "use_tempaddr 2 prefers the temporary address"},
      {{{"2001:db8::aaaa", 64, IFA_F_TEMPORARY}, {"2001:db8::1", 64, 0}}, "2001:db9::1", 0x02, 2, "2001:db8::1",
       "a socket asking for public addresses overrides it"},
      {{{"2001:db8::aaaa", 64, IFA_F_TEMPORARY}, {"2001:db8::1", 64, 0}}, "2001:db9::1", 0, 0, "2001:db8::1",
       "without the setting the public address wins"},
      {{{"2001:db8::1", 64, 0}, {"2001:db8:0:1::1", 64, 0}}, "2001:db8:0:1::99", 0, 0, "2001:db8:0:1::1",
       "longest matching prefix"},
      {{{"2001:db8:0:1::1", 48, 0}, {"2001:db8::1", 64, 0}}, "2001:db8:0:1::99", 0, 0, "2001:db8::1",
       "the match counts no further than the prefix: 48 loses to 63"},
      {{{"fd00::1", 64, 0}, {"2001:db8::1", 64, 0}}, "fd00:1::1", 0, 0, "fd00::1", "matching label (5)"},
      {{{"fec0::1", 64, 0}, {"2001:db8::1", 64, 0}}, "fec0::9", 0, 0, "fec0::1",
       "site scope is the smallest that reaches a site destination"},
      {{{"fec0::1", 64, 0}, {"fe80::1", 64, 0}}, "2001:db8::9", 0, 0, "fec0::1",
       "no scope is wide enough: the widest"},
      {{}, "2001:db8::9", 0, 0, "none", "no candidate"},
  };
  int ifindex = 10;
  for (const sel_case &c : cases) {
    fake_dev &d = make_dev(ifindex++, {});
    d.idev->cnf.use_tempaddr = c.use_tempaddr;
    for (const fake_addr &f : c.addrs) {
      auto *ifa = static_cast<inet6_ifaddr *>(kzalloc(sizeof(inet6_ifaddr), GFP_KERNEL));
      ifa->addr = addr(f.addr);
      ifa->prefix_len = static_cast<u32>(f.plen);
      ifa->flags = f.flags;
      ifa->idev = d.idev;
      refcount_set(&ifa->refcnt, 1);
      list_add_tail(&ifa->if_list, &d.idev->addr_list);
      d.addrs.push_back(ifa);
    }
    EXPECT_EQ(pick(&d, c.daddr, c.prefs), c.want) << c.why;
  }
}

TEST_F(Saddr, GlobalDestinationTakesEveryDeviceAndPrefersTheOutgoingOne) {
  make_dev(2, {{"2001:db8:a::1", 64, 0}}, false);
  make_dev(3, {{"2001:db8:b::1", 64, 0}}, false);
  // Same scope, preferred and label: the outgoing interface decides before
  // the longest match would.
  EXPECT_EQ(pick(&devs[0], "2001:db8:b::99"), "2001:db8:a::1");
  EXPECT_EQ(pick(&devs[1], "2001:db8:a::99"), "2001:db8:b::1");
  // No device: the longest match across both.
  EXPECT_EQ(pick(nullptr, "2001:db8:b::99"), "2001:db8:b::1");
  // A link-local destination keeps to the device, which has no link-local
  // address.
  EXPECT_EQ(pick(&devs[0], "fe80::9"), "2001:db8:a::1");
}

TEST_F(Saddr, UseOifAddrsOnlyKeepsToTheDevice) {
  make_dev(4, {{"2001:db8:c::1", 64, IFA_F_DEPRECATED}}, true);
  make_dev(5, {{"2001:db8:c::2", 64, 0}}, false);
  // The other device's address would be preferred, but is not a candidate.
  EXPECT_EQ(pick(&devs[0], "2001:db8:c::99"), "2001:db8:c::1");
  devs[0].idev->cnf.use_oif_addrs_only = 0;
  EXPECT_EQ(pick(&devs[0], "2001:db8:c::99"), "2001:db8:c::2");
}

}  // namespace
