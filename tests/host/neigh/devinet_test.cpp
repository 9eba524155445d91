// IPv4 device state: address insertion and deletion with secondaries and
// promotion, lifetimes, relabelling on rename, the device notifier and the
// local-address look-ups, on devices that are never registered.
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include <host/services.h>
#include <host/timer.h>
#include <net/arp.h>
#include <net/rtnetlink.h>
#include <zavik/byteorder.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/inetdevice.h>
#include <zavik/jiffies.h>
#include <zavik/rtnetlink.h>
#include <zavik/workqueue.h>

using namespace zavik;

namespace {

std::vector<std::string> messages;  // "new 10.0.0.1" / "del 10.0.0.1"

std::string dotted(__be32 a) {
  u32 h = be32_to_cpu(a);
  return std::to_string(h >> 24) + "." + std::to_string((h >> 16) & 255) + "." + std::to_string((h >> 8) & 255) +
         "." + std::to_string(h & 255);
}
__be32 ip(u32 a, u32 b, u32 c, u32 d) { return cpu_to_be32(a << 24 | b << 16 | c << 8 | d); }

void record_msg(int event, in_ifaddr *ifa, nlmsghdr *, u32) {
  messages.push_back((event == RTM_NEWADDR ? "new " : "del ") + dotted(ifa->ifa_local));
}

// The test plays the configuration side: it records the address messages
// and has no directories to register.
int no_directories(in_device *) { return 0; }
void no_directories_gone(in_device *) {}
const devinet_conf_ops recording_conf = {
    .rtmsg_ifa = record_msg,
    .sysctl_register = no_directories,
    .sysctl_unregister = no_directories_gone,
};

int veto_error;
int veto(notifier_block *, unsigned long, void *) { return veto_error ? notifier_from_errno(veto_error) : NOTIFY_DONE; }
notifier_block veto_nb = {veto, nullptr, 0};

class Devinet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool started;
    if (!started) {
      skb_init();
      arp_tbl_init();
      devinet_init();
      register_inetaddr_validator_notifier(&veto_nb);
    }
    started = true;
  }
  void SetUp() override {
    devinet_conf = &recording_conf;
    messages.clear();
    veto_error = 0;
    ipv4_devconf_all.data[IPV4_DEVCONF_PROMOTE_SECONDARIES - 1] = 0;
    dev_ = make_dev("eth0", 0);
    rtnl_lock();
    ASSERT_EQ(call_netdevice_notifiers(NETDEV_REGISTER, dev_), NOTIFY_DONE);
    rtnl_unlock();
    in_dev_ = __in_dev_get_rtnl(dev_);
    ASSERT_NE(in_dev_, nullptr);
  }
  void TearDown() override {
    rtnl_lock();
    for (net_device *dev : devs_)
      call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
    rtnl_unlock();
    host::rcu_grace_period();
    host::rcu_grace_period();
    for (size_t i = 0; i < devs_.size(); i++) {
      EXPECT_EQ(devs_[i]->ip_ptr, nullptr);
      EXPECT_EQ(refs_[i], 0) << devs_[i]->name;
      delete[] storage_[i];
    }
    devinet_conf = nullptr;
  }
  net_device *make_dev(const char *name, unsigned int flags) {
    auto *mem = new unsigned char[sizeof(net_device)]();
    storage_.push_back(mem);
    refs_.push_back(0);
    auto *dev = reinterpret_cast<net_device *>(mem);
    dev->pcpu_refcnt = &refs_.back();
    dev->addr_len = 6;
    dev->mtu = 1500;
    dev->flags = flags;
    ::strcpy(dev->name, name);
    devs_.push_back(dev);
    return dev;
  }
  int add(__be32 local, int prefixlen, u8 scope = RT_SCOPE_UNIVERSE, const char *label = nullptr,
          u32 valid = INFINITY_LIFE_TIME, u32 preferred = INFINITY_LIFE_TIME) {
    in_ifaddr *ifa = inet_alloc_ifa();
    ifa->ifa_local = ifa->ifa_address = local;
    ifa->ifa_prefixlen = static_cast<u8>(prefixlen);
    ifa->ifa_mask = inet_make_mask(prefixlen);
    ifa->ifa_scope = scope;
    in_dev_hold(in_dev_);
    ifa->ifa_dev = in_dev_;
    ::strcpy(ifa->ifa_label, label ? label : dev_->name);
    set_ifa_lifetime(ifa, valid, preferred);
    rtnl_lock();
    int err = inet_insert_ifa(ifa);
    rtnl_unlock();
    return err;
  }
  void del(__be32 local) {
    rtnl_lock();
    for (in_ifaddr **ifap = &in_dev_->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
      if ((*ifap)->ifa_local == local) {
        inet_del_ifa(in_dev_, ifap, 1);
        break;
      }
    }
    rtnl_unlock();
  }
  // The device's addresses in list order, secondaries marked with '+'.
  std::vector<std::string> list() const {
    std::vector<std::string> out;
    for (in_ifaddr *ifa = in_dev_->ifa_list; ifa; ifa = ifa->ifa_next)
      out.push_back(dotted(ifa->ifa_local) + (ifa->ifa_flags & IFA_F_SECONDARY ? "+" : ""));
    return out;
  }
  using strings = std::vector<std::string>;

  std::vector<unsigned char *> storage_;
  std::deque<int> refs_;  // stable addresses: the devices point at them
  std::vector<net_device *> devs_;
  net_device *dev_ = nullptr;
  in_device *in_dev_ = nullptr;
};

TEST_F(Devinet, SameSubnetMakesSecondariesAndRefusesDuplicatesAndOtherScopes) {
  ASSERT_EQ(add(ip(10, 0, 0, 1), 24), 0);
  ASSERT_EQ(add(ip(10, 0, 0, 2), 24), 0);
  EXPECT_EQ(list(), (strings{"10.0.0.1", "10.0.0.2+"}));
  EXPECT_EQ(add(ip(10, 0, 0, 1), 24), -EEXIST);
  EXPECT_EQ(add(ip(10, 0, 0, 3), 24, RT_SCOPE_LINK), -EINVAL);
  veto_error = -EADDRNOTAVAIL;
  EXPECT_EQ(add(ip(10, 0, 0, 4), 24), -EADDRNOTAVAIL);
  EXPECT_EQ(list(), (strings{"10.0.0.1", "10.0.0.2+"}));
  EXPECT_EQ(messages, (strings{"new 10.0.0.1", "new 10.0.0.2"}));
  // The local-address hash finds both owners; 0.0.0.0 is never inserted.
  EXPECT_EQ(__ip_dev_find(nullptr, ip(10, 0, 0, 2), false), dev_);
  EXPECT_EQ(__ip_dev_find(nullptr, ip(10, 0, 0, 9), false), nullptr);
  EXPECT_EQ(add(0, 8), 0);
  EXPECT_EQ(list().size(), 2u);
}

TEST_F(Devinet, DeletingAPrimaryTakesItsSecondariesUnlessPromotionIsOn) {
  for (u32 i = 1; i <= 3; i++)
    ASSERT_EQ(add(ip(10, 0, 0, i), 24), 0);
  messages.clear();
  del(ip(10, 0, 0, 1));
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(messages, (strings{"del 10.0.0.2", "del 10.0.0.3", "del 10.0.0.1"}));
  EXPECT_EQ(__ip_dev_find(nullptr, ip(10, 0, 0, 3), false), nullptr);

  ipv4_devconf_set(&in_dev_->cnf, IPV4_DEVCONF_PROMOTE_SECONDARIES, 1);
  for (u32 i = 1; i <= 3; i++)
    ASSERT_EQ(add(ip(10, 0, 0, i), 24), 0);
  messages.clear();
  del(ip(10, 0, 0, 1));
  EXPECT_EQ(list(), (strings{"10.0.0.2", "10.0.0.3+"}));
  EXPECT_EQ(messages, (strings{"del 10.0.0.1", "new 10.0.0.2"}));
}

TEST_F(Devinet, PrimariesOrderByScopeAndAPromotedSecondaryTakesItsPrimarysPlace) {
  ASSERT_EQ(add(ip(192, 168, 0, 1), 24), 0);
  ASSERT_EQ(add(ip(10, 0, 0, 1), 24, RT_SCOPE_HOST), 0);
  ASSERT_EQ(add(ip(10, 0, 0, 2), 24, RT_SCOPE_HOST), 0);
  EXPECT_EQ(list(), (strings{"10.0.0.1", "192.168.0.1", "10.0.0.2+"}));
  ipv4_devconf_all.data[IPV4_DEVCONF_PROMOTE_SECONDARIES - 1] = 1;  // read with "or"
  del(ip(10, 0, 0, 1));
  EXPECT_EQ(list(), (strings{"10.0.0.2", "192.168.0.1"}));
  // Source selection takes the first primary of the destination's subnet,
  // else the first one of a fitting scope.
  EXPECT_EQ(inet_select_addr(dev_, ip(192, 168, 0, 7), RT_SCOPE_UNIVERSE), ip(192, 168, 0, 1));
  EXPECT_EQ(inet_select_addr(dev_, ip(10, 0, 0, 7), RT_SCOPE_HOST), ip(10, 0, 0, 2));
  EXPECT_EQ(inet_select_addr(dev_, ip(8, 8, 8, 8), RT_SCOPE_HOST), ip(10, 0, 0, 2));
  EXPECT_EQ(inet_addr_onlink(in_dev_, ip(192, 168, 0, 9), ip(192, 168, 0, 10)), 1);
  EXPECT_EQ(inet_addr_onlink(in_dev_, ip(192, 168, 0, 9), ip(192, 168, 1, 10)), 0);
}

TEST_F(Devinet, LifetimesClampDeprecateAndExpire) {
  in_ifaddr probe = {};
  set_ifa_lifetime(&probe, 0xfffffffe, 0xfffffffe);
  EXPECT_EQ(probe.ifa_valid_lft, 21474836u);
  EXPECT_EQ(probe.ifa_preferred_lft, 21474836u);
  EXPECT_EQ(probe.ifa_flags, 0u);
  set_ifa_lifetime(&probe, INFINITY_LIFE_TIME, 0);
  EXPECT_EQ(probe.ifa_flags, IFA_F_PERMANENT | IFA_F_DEPRECATED);

  ASSERT_EQ(add(ip(10, 0, 0, 1), 24, RT_SCOPE_UNIVERSE, nullptr, 30, 30), 0);
  ASSERT_EQ(add(ip(10, 1, 0, 1), 24), 0);
  unsigned long t0 = jiffies;
  // The check runs at once after an insertion and comes back when the address expires.
  host::run_work();
  ASSERT_TRUE(host::timer_pending(&check_lifetime_work.timer));
  unsigned long due = check_lifetime_work.timer.expires;
  EXPECT_GE(due, t0 + 30 * HZ);
  EXPECT_LE(due, t0 + 31 * HZ);
  jiffies = due;
  host::run_timer(&check_lifetime_work.timer);
  host::run_work();
  EXPECT_EQ(list(), (strings{"10.1.0.1"}));
  EXPECT_EQ(messages.back(), "del 10.0.0.1");
  jiffies = t0;
}

TEST_F(Devinet, RenameRelabelsAliases) {
  ASSERT_EQ(add(ip(10, 0, 0, 1), 24, RT_SCOPE_UNIVERSE, "eth0"), 0);
  ASSERT_EQ(add(ip(10, 0, 1, 1), 24, RT_SCOPE_UNIVERSE, "eth0:1"), 0);
  ASSERT_EQ(add(ip(10, 0, 2, 1), 24, RT_SCOPE_UNIVERSE, "eth0"), 0);
  messages.clear();
  ::strcpy(dev_->name, "lan");
  rtnl_lock();
  call_netdevice_notifiers(NETDEV_CHANGENAME, dev_);
  rtnl_unlock();
  std::vector<std::string> labels;
  for (in_ifaddr *ifa = in_dev_->ifa_list; ifa; ifa = ifa->ifa_next)
    labels.push_back(ifa->ifa_label);
  EXPECT_EQ(labels, (strings{"lan", "lan:1", "lan:3"}));
  EXPECT_EQ(messages.size(), 3u);
  // A long name keeps the suffix by overwriting its end.
  ::strcpy(dev_->name, "abcdefghijklmn");
  rtnl_lock();
  call_netdevice_notifiers(NETDEV_CHANGENAME, dev_);
  rtnl_unlock();
  EXPECT_STREQ(in_dev_->ifa_list->ifa_next->ifa_label, "abcdefghijklm:1");
}

TEST_F(Devinet, LoopbackUpAndMtuBelowTheMinimum) {
  net_device *lo = make_dev("lo", IFF_LOOPBACK | IFF_UP);
  rtnl_lock();
  call_netdevice_notifiers(NETDEV_REGISTER, lo);
  call_netdevice_notifiers(NETDEV_UP, lo);
  rtnl_unlock();
  in_device *lo_in = __in_dev_get_rtnl(lo);
  ASSERT_NE(lo_in, nullptr);
  ASSERT_NE(lo_in->ifa_list, nullptr);
  EXPECT_EQ(lo_in->ifa_list->ifa_local, ip(127, 0, 0, 1));
  EXPECT_EQ(lo_in->ifa_list->ifa_mask, ip(255, 0, 0, 0));
  EXPECT_EQ(lo_in->ifa_list->ifa_scope, RT_SCOPE_HOST);
  EXPECT_EQ(lo_in->ifa_list->ifa_flags, IFA_F_PERMANENT);
  EXPECT_EQ(in_dev_conf(lo_in, IPV4_DEVCONF_NOXFRM), 1);
  EXPECT_EQ(lo_in->cnf.state, 0x7fffffffu);
  EXPECT_EQ(__ip_dev_find(nullptr, ip(127, 0, 0, 1), false), lo);

  ASSERT_EQ(add(ip(10, 0, 0, 1), 24), 0);
  dev_->mtu = 67;
  rtnl_lock();
  call_netdevice_notifiers(NETDEV_CHANGEMTU, dev_);
  rtnl_unlock();
  EXPECT_EQ(dev_->ip_ptr, nullptr);
  EXPECT_EQ(__ip_dev_find(nullptr, ip(10, 0, 0, 1), false), nullptr);
  dev_->mtu = 68;
  rtnl_lock();
  call_netdevice_notifiers(NETDEV_CHANGEMTU, dev_);
  rtnl_unlock();
  in_dev_ = __in_dev_get_rtnl(dev_);
  ASSERT_NE(in_dev_, nullptr);
  EXPECT_EQ(in_dev_->ifa_list, nullptr);
}

TEST_F(Devinet, ClassfulPrefixLengths) {
  const struct {
    __be32 addr;
    int len;
  } cases[] = {
      {ip(0, 1, 2, 3), 0},      {ip(255, 255, 255, 255), 0}, {ip(10, 1, 2, 3), 8},  {ip(172, 16, 0, 1), 16},
      {ip(192, 168, 1, 1), 24}, {ip(224, 0, 0, 1), -1},      {ip(240, 0, 0, 1), 32},
  };
  for (const auto &c : cases)
    EXPECT_EQ(inet_abc_len(c.addr), c.len) << dotted(c.addr);
}

}  // namespace
