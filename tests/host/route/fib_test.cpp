// The IPv4 routing tables over registered devices: longest-prefix lookups
// with backtracking, insertion order under the request flags, shared route
// information, next-hop checks and their texts, multipath bounds and the
// multipath hash, metrics, flushes and the notifications every change sends.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <host/services.h>
#include <net/arp.h>
#include <net/dev_core.h>
#include <net/fib_rules.h>
#include <net/flow_dissector.h>
#include <net/icmp.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/neighbour.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/route.h>
#include <zavik/jiffies.h>
#include <net/rtnetlink.h>
#include <zavik/byteorder.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/inetdevice.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>
#include <zavik/skbuff.h>
#include <zavik/workqueue.h>

namespace zavik {
// Exercises the IPv4 routing layer on two devices registered afresh for each test. Suite start-up
// brings up the device core, ARP and routing once; after that the tests share one global
// namespace, so teardown removes the devices and flushes the tables. Routes change under the rtnl
// lock and are read back through lookups. Notifications and ICMP messages end in two global
// vectors instead of being sent, and the tests move jiffies by hand to make things age. The hash,
// rule, peer and redirect tests build their own packets and requests on top of this.
int net_dev_core_init();
int net_dev_init();
void driver_init();
void radix_tree_init();

// Route notifications as the listeners of the route group would see them:
// message type and flags of each.
struct seen_msg {
  int type;
  unsigned int flags;
  u8 dst_len;
};
// Filled by rtnl_notify in the order of the changes and cleared by SetUp. Rule changes land here
// as well as routes; for those the tests look only at the type.
std::vector<seen_msg> fib_test_notified;

// The address-lifetime work and the neighbour layer's timers never run
// here: the tests look at routes only.
bool queue_delayed_work_on(int, workqueue *, delayed_work *, unsigned long) { return true; }
// False says that no work was pending, which agrees with the queue call above: it reports success
// but queues nothing.
bool cancel_delayed_work(delayed_work *) { return false; }
bool cancel_delayed_work_sync(delayed_work *) { return false; }
void delayed_work_timer_fn(unsigned long) {}
unsigned long round_jiffies_up(unsigned long j) { return j; }
int call_netevent_notifiers(unsigned long, void *) { return 0; }

// ICMP messages the routing layer would send: when, type, code, info.
struct sent_icmp {
  // The value of jiffies at the call, from which the redirect test measures the gaps of the
  // back-off.
  unsigned long when;
  int type, code;
  __be32 info;
};
// SetUp does not clear this one, so a test that counts messages has to clear it first.
std::vector<sent_icmp> fib_test_icmp;
void icmp_send(skbuff *, int type, int code, __be32 info) { fib_test_icmp.push_back({jiffies, type, code, info}); }

// The buffer belongs to this function once it is called: it copies out what the tests look at and
// then frees the skb, because the sender will not.
void rtnl_notify(skbuff *skb, net *, u32, u32, nlmsghdr *, gfp_t) {
  auto *nlh = reinterpret_cast<nlmsghdr *>(skb->data);
  auto *rtm = static_cast<rtmsg *>(nlmsg_data(nlh));
  fib_test_notified.push_back({nlh->nlmsg_type, nlh->nlmsg_flags, rtm->rtm_dst_len});
  kfree_skb(skb);
}
}  // namespace zavik

using namespace zavik;

namespace {

// The octets are put together in host order and then swapped: ip(10, 1, 2, 3) is 0x0a010203 before
// the conversion and the bytes 10, 1, 2, 3 in memory after it. Two results can therefore be ORed
// to combine their octets.
__be32 ip(u32 a, u32 b, u32 c, u32 d) { return cpu_to_be32(a << 24 | b << 16 | c << 8 | d); }

const net_device_ops dummy_ops = {};
// ether_setup supplies the Ethernet defaults, among them the MTU of 1500 that the path MTU tests
// expect from the device.
void dummy_setup(net_device *dev) {
  ether_setup(dev);
  dev->netdev_ops = &dummy_ops;
  dev->flags |= IFF_NOARP;
}

// The fixture's insert and remove take the rtnl lock themselves, so a test must not hold it around
// them. Direct calls into the routing code, such as fib_sync_down_dev, need the test to take it.
class Fib : public ::testing::Test {
 protected:
  // Fib and MultipathHash are separate suites that both come through here, so the static flag
  // keeps the start-up calls to one run per process.
  static void SetUpTestSuite() {
    static bool started;
    if (!started) {
      radix_tree_init();
      driver_init();
      skb_init();
      ASSERT_EQ(net_dev_core_init(), 0);
      ASSERT_EQ(net_dev_init(), 0);
      arp_tbl_init();
      ip_rt_init();
      // Creates the namespace's tables only if they are not there yet, so a hash already in use is
      // not set up a second time.
      if (!net_fib(&init_net)->fib_table_hash) {
        ASSERT_EQ(fib_net_init(&init_net), 0);
      }
    }
    started = true;
  }
  void SetUp() override {
    fib_test_notified.clear();
    dev1_ = add_dev("fib1");
    dev2_ = add_dev("fib2");
    tb_ = fib_new_table(&init_net, RT_TABLE_MAIN);
    ASSERT_NE(tb_, nullptr);
    // The number of route records before the test adds its own; tests compare against it rather
    // than against zero.
    infos_ = fib_info_count();
  }
  void TearDown() override {
    // Removing the devices kills their routes; the flush removes them.
    rtnl_lock();
    // Unregistering comes before the flush: it marks the routes over the device dead, and the
    // flush then has something to collect.
    for (net_device *dev : devs_) {
      dev->flags &= ~IFF_UP;  // never opened: nothing to close
      unregister_netdevice(dev);
    }
    // Goes through all tables and not just tb_, because tests also fill table 100 and adding an
    // address creates routes of its own. The final true also removes error routes, which have no
    // device and so never die with one.
    for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
      fib_table *tb;
      hlist_for_each_entry(tb, &net_fib(&init_net)->fib_table_hash[h], tb_hlist)
        fib_table_flush(&init_net, tb, true);
    }
    rtnl_unlock();
    // Route records point at their devices, so the devices are freed only after the flush has
    // taken those routes out.
    for (net_device *dev : devs_)
      free_netdev(dev);
    // The first round runs the callbacks that are pending, the second any that those queued in
    // turn. Only then does the record count below mean anything.
    host::rcu_grace_period();
    host::rcu_grace_period();
    EXPECT_EQ(fib_info_count(), 0u) << "route information left behind";
  }
  net_device *add_dev(const char *name) {
    // dummy_setup runs during the allocation, so the device already has its type and operations
    // when it is registered.
    net_device *dev = alloc_netdev_mqs(0, name, NET_NAME_USER, dummy_setup, 1, 1);
    EXPECT_NE(dev, nullptr);
    rtnl_lock();
    EXPECT_EQ(register_netdevice(dev), 0);
    // Up without an open: the routes only look at the flags and the carrier.
    dev->flags |= IFF_UP;
    rtnl_unlock();
    // Registration has to give the device its IPv4 part; add_addr and the tests that change device
    // settings use it without checking again.
    EXPECT_NE(__in_dev_get_rtnl(dev), nullptr);
    // From here on TearDown unregisters and frees the device; a test must not do so itself.
    devs_.push_back(dev);
    return dev;
  }
  // local/24 on dev, with its automatic routes.
  void add_addr(net_device *dev, __be32 local) {
    in_ifaddr *ifa = inet_alloc_ifa();
    // Equal local and peer addresses make this an ordinary subnet address rather than a
    // point-to-point one.
    ifa->ifa_local = ifa->ifa_address = local;
    ifa->ifa_prefixlen = 24;
    ifa->ifa_mask = inet_make_mask(24);
    in_device *in_dev = __in_dev_get_rtnl(dev);
    // The address keeps a pointer to the in_device, so it needs a reference of its own, taken
    // before the pointer is stored.
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
    ::strcpy(ifa->ifa_label, dev->name);
    set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    rtnl_lock();
    // Inserting creates the automatic routes and hands the address over to the device. The tests
    // that call this remove it with inet_del_ifa before they end.
    EXPECT_EQ(inet_insert_ifa(ifa), 0);
    rtnl_unlock();
  }
  // The host bits of dst have to be zero, or the insert fails. For an error route pass a null dev,
  // because those types refuse a device.
  fib_config cfg(__be32 dst, int len, net_device *dev, u8 type = RTN_UNICAST) {
    fib_config c = {};
    c.fc_dst = dst;
    c.fc_dst_len = static_cast<u8>(len);
    c.fc_type = type;
    c.fc_protocol = RTPROT_STATIC;
    // A device alone means a directly attached destination, hence link scope. Without one the
    // route starts at universe scope, which suits gateways and error routes; multipath tests
    // narrow it again.
    c.fc_scope = dev ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    c.fc_oif = dev ? dev->ifindex : 0;
    c.fc_table = RT_TABLE_MAIN;
    // Create without exclude or replace: a second route of the same prefix is added beside the
    // first instead of being refused.
    c.fc_nlflags = NLM_F_CREATE;
    c.fc_nlinfo.nl_net = &init_net;
    return c;
  }
  // The request is taken by value, so a test can go on editing its own copy and send it again.
  int insert(fib_config c, const char **msg = nullptr) {
    // Zeroed first, so *msg comes back null when a request is refused without a text.
    netlink_ext_ack ack = {};
    rtnl_lock();
    int err = fib_table_insert(&init_net, tb_, &c, &ack);
    rtnl_unlock();
    if (msg)
      *msg = ack._msg;
    return err;
  }
  // Returns -ESRCH if no route matches the request.
  int remove(fib_config c) {
    rtnl_lock();
    int err = fib_table_delete(&init_net, tb_, &c, nullptr);
    rtnl_unlock();
    return err;
  }
  // The flag asks for no reference on the route record. Tests use res->fi after the read section
  // has ended, which works only while a route keeps that record in use.
  int lookup(__be32 daddr, fib_lookup_result *res) {
    flowi4 fl4 = {};
    fl4.daddr = daddr;
    rcu_read_lock();
    int err = fib_table_lookup(tb_, &fl4, res, FIB_FLAG_NO_REF);
    rcu_read_unlock();
    return err;
  }
  // "a.b.c.d/len" of the route a key finds, or the error.
  std::string found(__be32 daddr) {
    fib_lookup_result res = {};
    int err = lookup(daddr, &res);
    if (err)
      return std::to_string(err);
    // Shifting needs host order: 0x0a010200 yields 10, 1, 2 and 0.
    u32 p = be32_to_cpu(res.prefix);
    return std::to_string(p >> 24) + "." + std::to_string((p >> 16) & 255) + "." + std::to_string((p >> 8) & 255) +
           "." + std::to_string(p & 255) + "/" + std::to_string(res.prefixlen);
  }

  // Each device made by add_dev, kept for TearDown.
  std::vector<net_device *> devs_;
  net_device *dev1_ = nullptr, *dev2_ = nullptr;
  fib_table *tb_ = nullptr;
  unsigned int infos_ = 0;
};

TEST_F(Fib, LookupsFindTheLongestLivePrefixAndBacktrackPastDeadOnes) {
  // -EAGAIN means that nothing in this table matched, as opposed to an error that a matching route
  // gives.
  EXPECT_EQ(found(ip(10, 1, 2, 3)), std::to_string(-EAGAIN)) << "an empty table";
  ASSERT_EQ(insert(cfg(ip(10, 1, 0, 0), 16, dev1_)), 0);
  ASSERT_EQ(insert(cfg(ip(10, 1, 2, 0), 24, dev2_)), 0);
  ASSERT_EQ(insert(cfg(ip(10, 1, 2, 3), 32, dev1_)), 0);
  // Length 0 is the default route; its key has to be 0 as well.
  ASSERT_EQ(insert(cfg(0, 0, dev1_)), 0);
  struct {
    __be32 key;
    const char *route;
    const char *why;
  } cases[] = {
      {ip(10, 1, 2, 3), "10.1.2.3/32", "a host route matches its own address"},
      {ip(10, 1, 2, 4), "10.1.2.0/24", "the /32 matches nothing else"},
      {ip(10, 1, 9, 9), "10.1.0.0/16", "outside the /24"},
      {ip(192, 168, 0, 1), "0.0.0.0/0", "the default route matches any key"},
      {ip(255, 255, 255, 255), "0.0.0.0/0", "even the last key"},
  };
  for (auto &c : cases)
    EXPECT_EQ(found(c.key), c.route) << c.why;

  // The /24's only next hop dies with its device: the /16 of the same
  // trie answers.
  rtnl_lock();
  // Returns how many route records were affected: one, as only the /24 goes over dev2_. The dead
  // route stays in the trie, so the lookup must step back past it to the shorter prefix.
  EXPECT_EQ(fib_sync_down_dev(dev2_, NETDEV_DOWN, false), 1);
  rtnl_unlock();
  EXPECT_EQ(found(ip(10, 1, 2, 4)), "10.1.0.0/16");
  EXPECT_EQ(found(ip(10, 1, 2, 3)), "10.1.2.3/32");
}

TEST_F(Fib, RandomInsertsAndDeletesAgreeWithASortedList) {
  // A fixed seed makes each run insert and delete the same sequence, so a failure can be repeated.
  std::mt19937 rng(7);
  struct route {
    u32 key;
    int len;
  };
  // The reference model: an unordered list without duplicate prefixes, searched from end to end.
  // It needs no trie logic, so the two cannot share a mistake.
  std::vector<route> live;
  // masked(0x0a010203, 24) is 0x0a010200. Length 0 is handled apart because shifting a 32-bit
  // value by 32 is undefined.
  auto masked = [](u32 k, int len) { return len ? k & (~0u << (32 - len)) : 0u; };
  for (int round = 0; round < 3000; round++) {
    // About one round in three deletes once something is live, so the trie grows overall but also
    // shrinks along the way.
    bool del = !live.empty() && rng() % 3 == 0;
    if (del) {
      size_t i = rng() % live.size();
      // Scope nowhere and type 0 match any route of the prefix.
      fib_config d = cfg(cpu_to_be32(live[i].key), live[i].len, nullptr, 0);
      d.fc_scope = RT_SCOPE_NOWHERE;
      ASSERT_EQ(remove(d), 0);
      live.erase(live.begin() + static_cast<long>(i));
      continue;
    }
    // Clustered keys make deep nodes and full children, so resizing runs.
    int len = static_cast<int>(rng() % 33);
    u32 key = masked((10u << 24) | (rng() & 0x00ffffff) | (rng() % 4 == 0 ? rng() : 0), len);
    // The request carries NLM_F_EXCL, so a prefix that is already live must fail with -EEXIST.
    // This also keeps the model free of duplicates, and the best match below unambiguous.
    bool dup = std::any_of(live.begin(), live.end(), [&](const route &r) { return r.key == key && r.len == len; });
    fib_config c = cfg(cpu_to_be32(key), len, nullptr, RTN_UNICAST);
    c.fc_nlflags |= NLM_F_EXCL;
    c.fc_oif = dev1_->ifindex;
    c.fc_scope = RT_SCOPE_LINK;
    int err = insert(c);
    ASSERT_EQ(err, dup ? -EEXIST : 0) << key << "/" << len;
    if (!dup)
      live.push_back({key, len});
  }
  // Every key finds the longest live prefix that covers it.
  for (int probe = 0; probe < 4000; probe++) {
    u32 key = probe % 2 ? live[rng() % live.size()].key | (rng() & 0xff) : (10u << 24) | (rng() & 0x00ffffff);
    // The longest covering prefix wins. Two live prefixes of equal length cannot both cover one
    // key, so ties do not arise.
    const route *best = nullptr;
    for (const route &r : live)
      if (masked(key, r.len) == r.key && (!best || r.len > best->len))
        best = &r;
    fib_lookup_result res = {};
    int err = lookup(cpu_to_be32(key), &res);
    if (!best) {
      EXPECT_EQ(err, -EAGAIN) << key;
      continue;
    }
    ASSERT_EQ(err, 0) << key;
    EXPECT_EQ(be32_to_cpu(res.prefix), best->key) << key;
    EXPECT_EQ(res.prefixlen, best->len) << key;
  }
  // Deleting everything leaves an empty trie.
  for (const route &r : live)
    ASSERT_EQ(remove(cfg(cpu_to_be32(r.key), r.len, dev1_)), 0);
  EXPECT_EQ(found(ip(10, 0, 0, 1)), std::to_string(-EAGAIN));
  // The routes had the same attributes and so shared a record; after the last delete that record
  // must be gone too.
  EXPECT_EQ(fib_info_count(), infos_);
}

TEST_F(Fib, PrefixChecksNameTheirFault) {
  const char *msg = nullptr;
  EXPECT_EQ(insert(cfg(ip(10, 1, 0, 0), 8, dev1_), &msg), -EINVAL);
  EXPECT_STREQ(msg, "Invalid prefix for given prefix length");
  EXPECT_EQ(insert(cfg(ip(10, 0, 0, 0), 33, dev1_), &msg), -EINVAL);
  EXPECT_STREQ(msg, "Invalid prefix length");
  fib_config c = cfg(ip(10, 0, 0, 0), 8, dev1_);
  // Without NLM_F_CREATE the request may only change an existing route, and there is none.
  c.fc_nlflags = 0;
  EXPECT_EQ(insert(c), -ENOENT) << "no create flag";
  EXPECT_EQ(remove(cfg(ip(10, 0, 0, 0), 8, dev1_)), -ESRCH);
  // Requests that fail must not reach the listeners.
  EXPECT_TRUE(fib_test_notified.empty());
}

TEST_F(Fib, EqualRoutesGoInFrontAppendGoesBehindReplaceKeepsTheFirst) {
  // Names the device of whichever route comes first among equals, or null if the lookup fails.
  auto first_dev = [&](__be32 key) {
    fib_lookup_result res = {};
    return lookup(key, &res) ? nullptr : FIB_RES_NH(res).nh_dev;
  };
  ASSERT_EQ(insert(cfg(ip(10, 0, 0, 0), 8, dev1_)), 0);
  ASSERT_EQ(insert(cfg(ip(10, 0, 0, 0), 8, dev2_)), 0);
  EXPECT_EQ(first_dev(ip(10, 0, 0, 1)), dev2_) << "a second equal route goes in front";
  ASSERT_EQ(fib_test_notified.size(), 2u);
  // The notified flags tell what happened, not what was asked: the request had only NLM_F_CREATE,
  // and the exclusive flag is added because the prefix was new.
  EXPECT_EQ(fib_test_notified[0].flags, NLM_F_EXCL | NLM_F_CREATE) << "no route of this key existed";
  EXPECT_EQ(fib_test_notified[1].flags, NLM_F_CREATE);

  fib_config app = cfg(ip(11, 0, 0, 0), 8, dev1_);
  ASSERT_EQ(insert(app), 0);
  app = cfg(ip(11, 0, 0, 0), 8, dev2_);
  app.fc_nlflags |= NLM_F_APPEND;
  ASSERT_EQ(insert(app), 0);
  EXPECT_EQ(first_dev(ip(11, 0, 0, 1)), dev1_) << "an appended route goes behind";
  EXPECT_EQ(fib_test_notified.back().flags, NLM_F_APPEND | NLM_F_CREATE);

  fib_config rep = cfg(ip(10, 0, 0, 0), 8, dev2_);
  rep.fc_nlflags |= NLM_F_REPLACE;
  size_t before = fib_test_notified.size();
  EXPECT_EQ(insert(rep), 0) << "identical to the first of its run: nothing to do";
  EXPECT_EQ(fib_test_notified.size(), before);
  rep = cfg(ip(10, 0, 0, 0), 8, dev1_);
  rep.fc_nlflags |= NLM_F_REPLACE;
  EXPECT_EQ(insert(rep), -EEXIST) << "identical to a later one";
  // With NLM_F_EXCL it no longer matters which route is equal: one of this prefix exists, and that
  // is enough to fail.
  rep.fc_nlflags |= NLM_F_EXCL;
  rep.fc_nlflags &= ~NLM_F_REPLACE;
  EXPECT_EQ(insert(rep), -EEXIST);

  // Replacing the first with a new one puts it in the first one's place.
  rep = cfg(ip(11, 0, 0, 0), 8, dev2_);
  rep.fc_priority = 0;
  // The wider scope makes this differ from both routes of the run, dev1_ and the appended dev2_,
  // so it is a real replacement. The scope check at the end tells it from the appended route,
  // which has the same device but link scope.
  rep.fc_scope = RT_SCOPE_UNIVERSE;
  rep.fc_nlflags |= NLM_F_REPLACE;
  ASSERT_EQ(insert(rep), 0);
  EXPECT_EQ(fib_test_notified.back().flags, NLM_F_REPLACE);
  fib_lookup_result res = {};
  ASSERT_EQ(lookup(ip(11, 0, 0, 1), &res), 0);
  EXPECT_EQ(FIB_RES_NH(res).nh_dev, dev2_);
  EXPECT_EQ(res.scope, RT_SCOPE_UNIVERSE);
}

TEST_F(Fib, EqualAttributesShareOneRecordUntilTheLastRouteGoes) {
  ASSERT_EQ(insert(cfg(ip(10, 0, 0, 0), 8, dev1_)), 0);
  // The prefix is not part of the record. Device, scope and protocol agree, so both routes point
  // at one fib_info.
  ASSERT_EQ(insert(cfg(ip(172, 16, 0, 0), 12, dev1_)), 0);
  fib_lookup_result a = {}, b = {};
  ASSERT_EQ(lookup(ip(10, 0, 0, 1), &a), 0);
  ASSERT_EQ(lookup(ip(172, 16, 0, 1), &b), 0);
  EXPECT_EQ(a.fi, b.fi);
  // fib_treeref counts the routes that use the record, here two.
  EXPECT_EQ(a.fi->fib_treeref, 2);
  EXPECT_EQ(fib_info_count(), infos_ + 1);
  ASSERT_EQ(remove(cfg(ip(10, 0, 0, 0), 8, dev1_)), 0);
  // The record can still be read after the delete because the /12 route holds on to it.
  EXPECT_EQ(b.fi->fib_treeref, 1);
  EXPECT_EQ(found(ip(172, 16, 0, 1)), "172.16.0.0/12");
  EXPECT_EQ(fib_test_notified.back().type, RTM_DELROUTE);
}

TEST_F(Fib, RouteTypesAndNextHopsAreCheckedWithTheirTexts) {
  const char *msg = nullptr;
  // An unreachable route sends nothing, so naming a device for it is an error.
  fib_config c = cfg(ip(10, 0, 0, 0), 8, dev1_, RTN_UNREACHABLE);
  EXPECT_EQ(insert(c, &msg), -EINVAL);
  EXPECT_STREQ(msg, "Gateway, device and multipath can not be specified for this route type");
  c = cfg(ip(10, 0, 0, 0), 8, nullptr, 13);
  msg = nullptr;
  EXPECT_EQ(insert(c, &msg), -EINVAL);
  EXPECT_EQ(msg, nullptr) << "a type above 12 is refused without a text";
  c = cfg(ip(10, 0, 0, 0), 8, dev1_);
  // Universe scope is too wide for a local address, which is valid only inside this host.
  c.fc_scope = RT_SCOPE_UNIVERSE;
  c.fc_type = RTN_LOCAL;
  EXPECT_EQ(insert(c, &msg), -EINVAL);
  EXPECT_STREQ(msg, "Invalid scope");
  c = cfg(ip(10, 0, 0, 0), 8, dev1_);
  // A gateway is itself reached over the link, so a route through it needs a wider scope than
  // link. Once the scope is widened below, the same request gets past this check and on to the
  // state of the device.
  c.fc_gw = ip(10, 9, 9, 9);
  c.fc_flags = RTNH_F_ONLINK;
  EXPECT_EQ(insert(c, &msg), -EINVAL);
  EXPECT_STREQ(msg, "Nexthop has invalid scope");
  c.fc_scope = RT_SCOPE_UNIVERSE;
  dev2_->flags &= ~IFF_UP;
  c.fc_oif = dev2_->ifindex;
  EXPECT_EQ(insert(c, &msg), -ENETDOWN);
  EXPECT_STREQ(msg, "Nexthop device is not up");
  dev2_->flags |= IFF_UP;
  c = cfg(ip(10, 0, 0, 0), 8, nullptr);
  c.fc_gw = ip(192, 0, 2, 1);
  EXPECT_EQ(insert(c, &msg), -ENETUNREACH);
  EXPECT_STREQ(msg, "Nexthop has invalid gateway");
  // A gateway reachable only through a blackhole route is no gateway.
  ASSERT_EQ(insert(cfg(ip(192, 0, 2, 0), 24, nullptr, RTN_BLACKHOLE)), 0);
  msg = nullptr;
  // Only the sign is checked: the number may come from the blackhole route, while the text stays
  // the same as before.
  EXPECT_LT(insert(c, &msg), 0);
  EXPECT_STREQ(msg, "Nexthop has invalid gateway");
  // Through a device route it is, and takes that route's device.
  ASSERT_EQ(insert(cfg(ip(198, 51, 100, 0), 24, dev2_)), 0);
  c.fc_gw = ip(198, 51, 100, 1);
  ASSERT_EQ(insert(c), 0);
  fib_lookup_result res = {};
  ASSERT_EQ(lookup(ip(10, 2, 3, 4), &res), 0);
  EXPECT_EQ(FIB_RES_NH(res).nh_dev, dev2_);
  // The scope recorded for the next hop is that of the route which reaches the gateway, a link
  // route.
  EXPECT_EQ(FIB_RES_NH(res).nh_scope, RT_SCOPE_LINK);

  struct {
    u8 type;
    int err;
  } errors[] = {{RTN_UNREACHABLE, -EHOSTUNREACH}, {RTN_PROHIBIT, -EACCES}, {RTN_POLICY_REJECT, -EACCES},
                {RTN_BLACKHOLE, -EINVAL}};
  for (auto &e : errors) {
    // Each type gets its own /16, with the type as second octet, so the routes do not hide one
    // another.
    __be32 dst = ip(100, e.type, 0, 0);
    ASSERT_EQ(insert(cfg(dst, 16, nullptr, e.type)), 0);
    // Both operands are in network order, so the OR fills in the last two octets and gives an
    // address inside the /16.
    EXPECT_EQ(lookup(dst | ip(0, 0, 1, 1), &res), e.err) << int(e.type);
  }
  // A flush without teardown keeps error routes, whose next hops cannot die.
  rtnl_lock();
  // Zero routes flushed. TearDown passes true instead and so removes these as well.
  EXPECT_EQ(fib_table_flush(&init_net, tb_, false), 0);
  rtnl_unlock();
  EXPECT_EQ(lookup(ip(100, RTN_PROHIBIT, 1, 1), &res), -EACCES);
}

TEST_F(Fib, MultipathWeightsGiveHashBoundsAndMetricsAreClamped) {
  unsigned char mp[64] = {};
  auto *nh = reinterpret_cast<rtnexthop *>(mp);
  // The third field holds the weight minus one: 0 stands for 1, and 2 stands for 3.
  nh[0] = {sizeof(rtnexthop), 0, 0, dev1_->ifindex};  // weight 1
  nh[1] = {sizeof(rtnexthop), 0, 2, dev2_->ifindex};  // weight 3
  fib_config c = cfg(ip(10, 0, 0, 0), 8, nullptr);
  // These hops have no gateway, so the destination is on the link and the scope has to say so.
  c.fc_scope = RT_SCOPE_LINK;
  c.fc_mp = nh;
  c.fc_mp_len = 2 * sizeof(rtnexthop);
  // The metrics: MTU 70000, hop limit 300.
  unsigned char mx[16];
  auto put = [&](int off, int type, u32 v) {
    // An attribute is a 4-byte header and a 4-byte value, 8 in all and already aligned. The second
    // one therefore starts at offset 8.
    nlattr a = {8, static_cast<u16>(type)};
    ::memcpy(mx + off, &a, 4);
    ::memcpy(mx + off + 4, &v, 4);
  };
  put(0, RTAX_MTU, 70000);
  put(8, RTAX_HOPLIMIT, 300);
  c.fc_mx = reinterpret_cast<nlattr *>(mx);
  c.fc_mx_len = sizeof(mx);
  ASSERT_EQ(insert(c), 0);
  fib_lookup_result res = {};
  ASSERT_EQ(lookup(ip(10, 0, 0, 1), &res), 0);
  ASSERT_EQ(res.fi->fib_nhs, 2);
  // The hash range of 2^31 is split by weight. The first hop has 1 of 4 parts, 2^31 / 4 = 2^29
  // values, so its last hash is 2^29 - 1. The second bound closes the range at 2^31 - 1.
  EXPECT_EQ(atomic_read(&res.fi->fib_nh_[0].nh_upper_bound), (1 << 29) - 1);
  EXPECT_EQ(atomic_read(&res.fi->fib_nh_[1].nh_upper_bound), 0x7fffffff);
  EXPECT_EQ(res.fi->fib_weight, 4);
  // The metrics array starts at type 1, hence the minus one. An MTU of 70000 is cut to 65520 and a
  // hop limit of 300 to 255, rather than refused.
  EXPECT_EQ(fib_metrics_array(res.fi)[RTAX_MTU - 1], 65520u);
  EXPECT_EQ(fib_metrics_array(res.fi)[RTAX_HOPLIMIT - 1], 255u);
  fib_lookup_result pick = res;
  // 1 << 29 is exactly one past the first bound. Bounds are inclusive, so this is the smallest
  // hash that goes to the second hop.
  fib_select_multipath(&pick, 1 << 29);
  EXPECT_EQ(pick.nh_sel, 1) << "a hash above the first bound takes the second hop";
  fib_select_multipath(&pick, 5);
  EXPECT_EQ(pick.nh_sel, 0);

  // A dead hop gets no share: the other takes the whole range.
  rtnl_lock();
  fib_sync_down_dev(dev1_, NETDEV_DOWN, false);
  rtnl_unlock();
  // Hashes are not negative, so a bound of -1 is below all of them and the hop is never chosen.
  EXPECT_EQ(atomic_read(&res.fi->fib_nh_[0].nh_upper_bound), -1);
  EXPECT_EQ(atomic_read(&res.fi->fib_nh_[1].nh_upper_bound), 0x7fffffff);

  put(0, RTAX_FEATURES, 0x10);
  c = cfg(ip(11, 0, 0, 0), 8, dev1_);
  c.fc_mx = reinterpret_cast<nlattr *>(mx);
  // Only the first attribute counts; the hop limit still in the buffer lies past this length.
  c.fc_mx_len = 8;
  EXPECT_EQ(insert(c), -EINVAL) << "features outside the low four bits";
}

// ---- Multipath hash ------------------------------------------------------------------------------

namespace {

// An IPv4 packet from src to dst of protocol proto carrying body; frag is
// the header's fragment word, options the number of option words (NOPs).
skbuff *ip_packet(__be32 src, __be32 dst, u8 proto, const std::vector<u8> &body, u16 frag = 0, int options = 0) {
  // The largest packet built here has 20 bytes of header, 40 of options and 36 of ICMP, 96 in all.
  skbuff *skb = alloc_skb(160, GFP_KERNEL);
  skb_reset_network_header(skb);
  // The whole header is first filled with 1, the code of the NOP option, and then its fixed 20
  // bytes are cleared. What remains are valid options.
  unsigned char *h = static_cast<unsigned char *>(skb_put(skb, 20 + 4 * options));
  ::memset(h, 1, 20 + 4 * options);
  ::memset(h, 0, 20);
  // The low four bits count the header in 4-byte words: 5 without options, 15 (0x4f, 60 bytes)
  // with ten. More than ten would spill into the version.
  h[0] = static_cast<u8>(0x45 + options);
  // The flags and the fragment offset share this word, high byte first: IP_MF sets a flag, while 1
  // is an offset of one 8-byte unit.
  h[6] = static_cast<u8>(frag >> 8);
  h[7] = static_cast<u8>(frag);
  h[9] = proto;
  ::memcpy(h + 12, &src, 4);
  ::memcpy(h + 16, &dst, 4);
  skb_put_data(skb, body.data(), static_cast<unsigned int>(body.size()));
  skb->protocol = cpu_to_be16(ETH_P_IP);
  return skb;
}
std::vector<u8> ports(u16 sport, u16 dport) {
  // A complete UDP header: the ports in network order, a length of 8 for no payload, and checksum
  // 0, which means none.
  return {static_cast<u8>(sport >> 8), static_cast<u8>(sport), static_cast<u8>(dport >> 8), static_cast<u8>(dport),
          0, 8, 0, 0};
}
// An ICMP message of type quoting the first n bytes of packet q.
std::vector<u8> icmp_quoting(u8 type, const skbuff *q, size_t n = 28) {
  // The ICMP header takes 8 bytes and the quotation follows. The default of 28 covers an IPv4
  // header without options plus the whole UDP header. n must not exceed the length of q.
  std::vector<u8> b(8 + n);
  b[0] = type;
  ::memcpy(b.data() + 8, q->data, n);
  return b;
}
// What a local sender's lookup would carry: ports are known here without a packet to read them
// from.
flowi4 udp_flow(__be32 src, __be32 dst, u16 sport, u16 dport) {
  flowi4 fl4 = {};
  fl4.saddr = src;
  fl4.daddr = dst;
  fl4.flowi4_proto = IPPROTO_UDP;
  fl4.uli.ports.sport = cpu_to_be16(sport);
  fl4.uli.ports.dport = cpu_to_be16(dport);
  return fl4;
}

class MultipathHash : public Fib {
 protected:
  // This hides the base's function of the same name, and gtest calls only this one, so the base
  // has to be called by hand. The dissectors must be ready before a packet is hashed.
  static void SetUpTestSuite() {
    Fib::SetUpTestSuite();
    init_default_flow_dissectors();
  }
  void SetUp() override {
    Fib::SetUp();
    // 172.16.20.0/24 over dev1 (weight 1) and dev2 (weight 3).
    unsigned char mp[2 * sizeof(rtnexthop)];
    // The buffer is on the stack, so the next hops must be taken over during the insert; the
    // pointer in the request is worthless after SetUp.
    auto *nh = reinterpret_cast<rtnexthop *>(mp);
    nh[0] = {sizeof(rtnexthop), 0, 0, dev1_->ifindex};
    nh[1] = {sizeof(rtnexthop), 0, 2, dev2_->ifindex};
    fib_config c = cfg(ip(172, 16, 20, 0), 24, nullptr);
    c.fc_scope = RT_SCOPE_LINK;
    c.fc_mp = nh;
    c.fc_mp_len = sizeof(mp);
    ASSERT_EQ(insert(c), 0);
    fib_lookup_result res = {};
    ASSERT_EQ(lookup(ip(172, 16, 20, 1), &res), 0);
    // Kept for the hash calls, which need the route's record. It stays valid because these tests
    // leave the route in place.
    res_ = res;
    ASSERT_EQ(res_.fi->fib_nhs, 2);
  }
  void TearDown() override {
    // The policy belongs to the shared namespace and would otherwise carry over into later tests.
    policy(0);
    Fib::TearDown();
  }
  void policy(int p) { net_fib(&init_net)->fib_multipath_hash_policy = p; }
  int hash(const flowi4 &fl4) { return fib_multipath_hash(res_.fi, &fl4, nullptr); }
  // With a packet, the flow a forwarded packet's lookup had (its
  // addresses, no ports) must not count.
  int hash(const skbuff *skb) {
    flowi4 fl4 = {};
    fl4.saddr = ip_hdr(skb)->saddr;
    fl4.daddr = ip_hdr(skb)->daddr;
    return fib_multipath_hash(res_.fi, &fl4, skb);
  }
  // Takes a flow or a packet; the overloads of hash sort out which.
  template <typename T>
  int hop(const T &what) {
    // The selection writes nh_sel, so it works on a copy and res_ stays fit for the next call.
    fib_lookup_result pick = res_;
    fib_select_multipath(&pick, hash(what));
    return pick.nh_sel;
  }
  fib_lookup_result res_ = {};
};

}  // namespace

// Flows that differ only in their ports share a hop under policy 0 and
// spread under policy 1, sent from here (a flow) or forwarded (a packet):
// both hash a flow alike. Destinations spread by the weights.
TEST_F(MultipathHash, PortsCountOnlyUnderPolicyOneWithOrWithoutAPacket) {
  const __be32 src = ip(10, 1, 0, 5), dst = ip(172, 16, 20, 9);
  for (int p : {0, 1}) {
    policy(p);
    std::set<int> by_flow, by_packet;
    // Hop 0 has a quarter of the range. If ports spread the hash, 64 flows all miss it with a
    // chance of about 0.75^64, or 1 in 10^8, so seeing one hop means that the ports did not count.
    for (u16 port = 0; port < 64; port++) {
      flowi4 fl4 = udp_flow(src, dst, 20000 + port, 53);
      skbuff *skb = ip_packet(src, dst, IPPROTO_UDP, ports(20000 + port, 53));
      // Comparing hashes is stricter than comparing hops, as two different hashes often give the
      // same hop.
      EXPECT_EQ(hash(skb), hash(fl4)) << "policy " << p << ", port " << port;
      by_flow.insert(hop(fl4));
      by_packet.insert(hop(skb));
      kfree_skb(skb);
    }
    EXPECT_EQ(by_flow.size(), p ? 2u : 1u) << "flows, policy " << p;
    EXPECT_EQ(by_packet.size(), p ? 2u : 1u) << "packets, policy " << p;
  }
  policy(0);
  int first = 0;
  for (u32 d = 0; d < 200; d++)
    first += hop(udp_flow(src, ip(172, 16, 20, d), 1000, 53)) == 0;
  // One part in four of 200 is 50, with a standard deviation of about 6. The limits of 20 and 80
  // leave wide room for chance and still tell the weights 1:3 from an even split, which would give
  // about 100.
  EXPECT_GT(first, 20) << "about a quarter of 200 destinations take the hop of weight 1";
  EXPECT_LT(first, 80);
}

// Under policy 0 an ICMP error is hashed on the datagram it quotes, which
// puts it on the path of the flow it reports on (the hash does not depend
// on direction); other ICMP messages and errors that cannot be read whole
// are hashed on their own addresses.
TEST_F(MultipathHash, AnIcmpErrorFollowsTheDatagramItQuotes) {
  policy(0);
  const __be32 far = ip(198, 51, 100, 7);
  int elsewhere = 0;
  for (u32 i = 1; i <= 64; i++) {
    const __be32 host = ip(172, 16, 20, i), router = ip(192, 0, 2, i);
    // The host's datagram to far causes the error, and err quotes it. reply runs the other way,
    // and outer has the error's own addresses but quotes nothing, which shows where err would go
    // if the quotation were ignored.
    skbuff *sent = ip_packet(host, far, IPPROTO_UDP, ports(4000, 53));
    skbuff *reply = ip_packet(far, host, IPPROTO_UDP, ports(53, 4000));
    skbuff *err = ip_packet(router, host, IPPROTO_ICMP, icmp_quoting(ICMP_DEST_UNREACH, sent));
    skbuff *outer = ip_packet(router, host, IPPROTO_UDP, ports(1, 1));
    EXPECT_EQ(hop(err), hop(reply)) << i;
    // Without this count the test would also pass if both ways of hashing happened to agree for
    // all 64 hosts.
    elsewhere += hop(outer) != hop(reply);
    for (skbuff *b : {sent, reply, err, outer})
      kfree_skb(b);
  }
  EXPECT_GT(elsewhere, 0) << "some errors would have left by another hop";

  const __be32 router = ip(192, 0, 2, 1), host = ip(172, 16, 20, 1);
  skbuff *sent = ip_packet(host, far, IPPROTO_UDP, ports(4000, 53));
  skbuff *plain = ip_packet(router, host, IPPROTO_UDP, {});
  // The two possible answers: the hash of the quoted datagram and the hash of the error's own
  // addresses. Under policy 0 the ports play no part, so a packet without a body serves for the
  // second.
  const int inner = hash(sent), own = hash(plain);
  kfree_skb(plain);
  struct {
    u8 type;
    // The quoted addresses end at byte 20 of the quotation. So 20 bytes are enough, and 19 lose
    // the last octet of the destination.
    size_t quoted;
    // IP_MF alone marks a first fragment, a nonzero offset a later one. Both fall back to the
    // outer addresses, even though the quotation is present.
    u16 frag;
    int options;
    int want;
    const char *why;
  } cases[] = {
      {ICMP_DEST_UNREACH, 28, 0, 0, inner, "destination unreachable"},
      {ICMP_REDIRECT, 28, 0, 0, inner, "redirect"},
      {ICMP_TIME_EXCEEDED, 28, 0, 0, inner, "time exceeded"},
      {ICMP_PARAMETERPROB, 28, 0, 0, inner, "parameter problem"},
      {ICMP_PARAMETERPROB, 28, 0, 10, inner, "behind 40 bytes of options"},
      {ICMP_TIME_EXCEEDED, 20, 0, 0, inner, "the quoted addresses are all it needs"},
      {ICMP_TIME_EXCEEDED, 19, 0, 0, own, "the quoted destination cut short"},
      {ICMP_TIME_EXCEEDED, 19, 0, 10, own, "cut short behind options"},
      {ICMP_TIME_EXCEEDED, 0, 0, 0, own, "nothing quoted"},
      {ICMP_TIME_EXCEEDED, 28, IP_MF, 0, own, "a first fragment"},
      {ICMP_TIME_EXCEEDED, 28, 1, 0, own, "a later fragment"},
      {8, 28, 0, 0, own, "an echo request"},
      {0, 28, 0, 0, own, "an echo reply"},
      {4, 28, 0, 0, own, "a source quench"},
      {13, 28, 0, 0, own, "a timestamp request"},
  };
  for (auto &c : cases) {
    skbuff *err = ip_packet(router, host, IPPROTO_ICMP, icmp_quoting(c.type, sent, c.quoted), c.frag, c.options);
    EXPECT_EQ(hash(err), c.want) << c.why;
    kfree_skb(err);
  }
  // An ICMP header cut short is hashed on the addresses it came with.
  skbuff *stub = ip_packet(router, host, IPPROTO_ICMP, {});
  EXPECT_EQ(hash(stub), own);
  kfree_skb(stub);
  kfree_skb(sent);
}

// A packet already pulled past its IPv4 header (as a protocol hands it to
// the error it sends) hashes as it did before; under policy 1 a packet with
// its flow's hash keeps that hash.
TEST_F(MultipathHash, APulledPacketAndAKnownFlowHash) {
  const __be32 src = ip(172, 16, 20, 3), dst = ip(10, 1, 0, 5);
  for (int p : {0, 1}) {
    policy(p);
    skbuff *quoted = ip_packet(dst, ip(172, 16, 20, 77), IPPROTO_UDP, ports(1, 2));
    for (u8 proto : {IPPROTO_UDP, IPPROTO_ICMP}) {
      skbuff *skb = proto == IPPROTO_UDP ? ip_packet(src, dst, proto, ports(5353, 80))
                                        : ip_packet(src, dst, proto, icmp_quoting(ICMP_DEST_UNREACH, quoted));
      int whole = hash(skb);
      // The pull moves the data pointer but not the network header offset. The hash therefore has
      // to find the headers through that offset and not through the data pointer.
      skb_pull(skb, 20);
      EXPECT_EQ(hash(skb), whole) << "policy " << p << ", protocol " << int(proto);
      // Now also past the 8 bytes of the UDP or ICMP header. For UDP nothing is left in the data,
      // yet the ports must still be found.
      skb_pull(skb, 8);
      EXPECT_EQ(hash(skb), whole) << "policy " << p << ", protocol " << int(proto);
      kfree_skb(skb);
    }
    kfree_skb(quoted);
  }
  skbuff *skb = ip_packet(src, dst, IPPROTO_UDP, ports(5353, 80));
  skb->hash = 0x12345679;
  // This bit says that the stored hash already covers the transport ports, which is what lets
  // policy 1 use it as it is.
  skb->l4_hash = 1;
  policy(0);
  EXPECT_NE(hash(skb), 0x12345679 >> 1) << "policy 0 hashes the addresses";
  policy(1);
  // Shifted right by one to fit the 31-bit range of the bounds: 0x12345679 becomes 0x091a2b3c.
  EXPECT_EQ(hash(skb), 0x12345679 >> 1);
  kfree_skb(skb);
}

// Under policy 1 the dissection stops at a tunnel's header: every packet of
// one tunnel (IP in IP, IPv6 in IPv4, GRE in its forms) hashes as the
// tunnel's own addresses and protocol without ports, whatever flow it
// carries, and so keeps to the tunnel's next hop.
TEST_F(MultipathHash, ATunnelHashesOnItsOwnHeaderNotOnTheFlowsItCarries) {
  policy(1);
  constexpr u8 IPV6_IN_IPV4 = 41;
  const __be32 near = ip(10, 1, 0, 5), far = ip(172, 16, 20, 9);
  // An inner UDP datagram of flow i: its source address and port vary.
  auto inner_v4 = [](u8 i) {
    skbuff *skb = ip_packet(ip(192, 168, 7, i), ip(198, 51, 100, 1), IPPROTO_UDP, ports(20000 + i, 53));
    // The packet's bytes are copied out, so the skb can be freed and the copy used as the body of
    // an outer packet.
    std::vector<u8> b(skb->data, skb->data + skb->len);
    kfree_skb(skb);
    return b;
  };
  auto inner_v6 = [](u8 i) {
    // An IPv6 header is 40 bytes long, with the source at 8 to 23 and the destination at 24 to 39.
    std::vector<u8> b(40);
    b[0] = 0x60;
    b[5] = 8;  // payload length
    b[6] = IPPROTO_UDP;
    b[7] = 64;
    // Both addresses are from the 2001:db8::/32 documentation range. Only the last byte of the
    // source changes with the flow.
    b[8] = 0x20, b[9] = 0x01, b[10] = 0x0d, b[11] = 0xb8, b[23] = i;
    b[24] = 0x20, b[25] = 0x01, b[26] = 0x0d, b[27] = 0xb8, b[39] = 1;
    std::vector<u8> p = ports(20000 + i, 53);
    b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  struct {
    u8 proto;
    // GRE starts with 2 bytes of flags and 2 of protocol, and set flags add 4-byte fields: 0x20 is
    // the key, and 0xb0 is checksum, key and sequence number, 4 + 12 = 16 bytes. The Ethernet form
    // has a 14-byte frame header before the inner packet, 18 in all.
    std::vector<u8> head;  // what lies between the outer header and the inner packet
    bool v6;
    const char *why;
  } const cases[] = {
      {IPPROTO_IPIP, {}, false, "IP in IP"},
      {IPV6_IN_IPV4, {}, true, "IPv6 in IPv4"},
      {IPPROTO_GRE, {0, 0, 0x08, 0x00}, false, "GRE"},
      {IPPROTO_GRE, {0x20, 0, 0x08, 0x00, 0, 0, 0, 42}, false, "GRE with a key"},
      {IPPROTO_GRE, {0xb0, 0, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 42, 0, 0, 0, 7}, false,
       "GRE with checksum, key and sequence number"},
      {IPPROTO_GRE, {0, 0, 0x86, 0xdd}, true, "GRE carrying IPv6"},
      {IPPROTO_GRE, {0, 0, 0x65, 0x58, 2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00}, false, "GRE carrying Ethernet"},
  };
  for (const auto &c : cases) {
    // The expected hash comes from a flow that has only the tunnel's addresses and protocol. Its
    // ports stay 0, which is what a packet must amount to once its contents are left out.
    flowi4 tunnel = {};
    tunnel.saddr = near;
    tunnel.daddr = far;
    tunnel.flowi4_proto = c.proto;
    const int want = hash(tunnel);
    for (u8 i = 0; i < 32; i++) {
      std::vector<u8> body = c.head;
      std::vector<u8> in = c.v6 ? inner_v6(i) : inner_v4(i);
      body.insert(body.end(), in.begin(), in.end());
      skbuff *skb = ip_packet(near, far, c.proto, body);
      EXPECT_EQ(hash(skb), want) << c.why << ", inner flow " << int(i);
      kfree_skb(skb);
    }
  }
}

TEST_F(Fib, CarrierLossMarksLinkDownButNotDeadAndUnregisterKills) {
  ASSERT_EQ(insert(cfg(ip(10, 0, 0, 0), 8, dev1_)), 0);
  fib_lookup_result res = {};
  ASSERT_EQ(lookup(ip(10, 0, 0, 1), &res), 0);
  fib_info *fi = res.fi;
  rtnl_lock();
  // NETDEV_CHANGE stands for a lost carrier while the device stays up, so the hop is marked
  // link-down but not dead.
  EXPECT_EQ(fib_sync_down_dev(dev1_, NETDEV_CHANGE, false), 1);
  rtnl_unlock();
  EXPECT_EQ(fi->fib_nh_[0].nh_flags & (RTNH_F_LINKDOWN | RTNH_F_DEAD), RTNH_F_LINKDOWN);
  EXPECT_EQ(lookup(ip(10, 0, 0, 1), &res), 0) << "link-down routes serve unless the device ignores them";
  rtnl_lock();
  // Clears just the flag it is given and returns the number of records it changed.
  EXPECT_EQ(fib_sync_up(dev1_, RTNH_F_LINKDOWN), 1);
  EXPECT_EQ(fi->fib_nh_[0].nh_flags & RTNH_F_LINKDOWN, 0u);
  EXPECT_EQ(fib_sync_down_dev(dev1_, NETDEV_UNREGISTER, true), 1);
  rtnl_unlock();
  // The route is dead but still in the trie, which is why fi can be read here and why the flush
  // below still finds one route to remove.
  EXPECT_NE(fi->fib_flags & RTNH_F_DEAD, 0u);
  EXPECT_EQ(lookup(ip(10, 0, 0, 1), &res), -EAGAIN);
  rtnl_lock();
  EXPECT_EQ(fib_table_flush(&init_net, tb_, false), 1);
  rtnl_unlock();
}

TEST_F(Fib, RecordsCarryTheRouteInAttributeOrder) {
  fib_config c = cfg(ip(10, 0, 0, 0), 8, dev1_);
  // A nonzero priority, so that its attribute shows up in the list checked below.
  c.fc_priority = 7;
  ASSERT_EQ(insert(c), 0);
  fib_lookup_result res = {};
  ASSERT_EQ(lookup(ip(10, 0, 0, 1), &res), 0);
  skbuff *skb = alloc_skb(1024, GFP_KERNEL);
  ASSERT_NE(skb, nullptr);
  ASSERT_EQ(fib_dump_info(skb, 5, 9, RTM_NEWROUTE, RT_TABLE_MAIN, RTN_UNICAST, ip(10, 0, 0, 0), 8, 0, res.fi,
                          NLM_F_MULTI),
            0);
  auto *nlh = reinterpret_cast<nlmsghdr *>(skb->data);
  // The message is the only one in the buffer, so its length must account for every byte.
  EXPECT_EQ(nlh->nlmsg_len, skb->len);
  auto *rtm = static_cast<rtmsg *>(nlmsg_data(nlh));
  EXPECT_EQ(rtm->rtm_family, 2);
  EXPECT_EQ(rtm->rtm_dst_len, 8);
  EXPECT_EQ(rtm->rtm_table, RT_TABLE_MAIN);
  EXPECT_EQ(rtm->rtm_scope, RT_SCOPE_LINK);
  EXPECT_EQ(rtm->rtm_protocol, RTPROT_STATIC);
  std::vector<int> order;
  int rem = nlmsg_attrlen(nlh, sizeof(rtmsg));
  for (nlattr *a = nlmsg_attrdata(nlh, sizeof(rtmsg)); nla_ok(a, rem); a = nla_next(a, &rem))
    order.push_back(nla_type(a));
  EXPECT_EQ(order, (std::vector<int>{RTA_TABLE, RTA_DST, RTA_PRIORITY, RTA_OIF}));
  // A record that does not fit leaves the buffer as it was.
  skbuff *small = alloc_skb(64, GFP_KERNEL);
  // Leaves 40 bytes. The message header (16) and rtmsg (12) take 28 and the table attribute 8
  // more, so the destination attribute no longer fits. The dump fails with part of the record
  // written and has to take that part back.
  skb_reserve(small, static_cast<int>(skb_tailroom(small)) - 40);
  EXPECT_EQ(fib_dump_info(small, 5, 9, RTM_NEWROUTE, RT_TABLE_MAIN, RTN_UNICAST, ip(10, 0, 0, 0), 8, 0, res.fi, 0),
            -EMSGSIZE);
  EXPECT_EQ(small->len, 0u);
  kfree_skb(small);
  kfree_skb(skb);
}

}  // namespace

// ---- Policy rules ----------------------------------------------------------------------------------

namespace {

struct rule_msg {
  u8 src_len = 0, tos = 0, action = FR_ACT_TO_TBL, table = 0;
  // Attribute types with their 32-bit values, added in this order. Addresses go in already in
  // network order.
  std::vector<std::pair<int, u32>> attrs;
};

int rule_request(int type, const rule_msg &m, u16 flags = NLM_F_CREATE) {
  skbuff *skb = alloc_skb(512, GFP_KERNEL);
  // Builds the request as a netlink client would send it, then calls the handler directly, with no
  // socket between.
  nlmsghdr *nlh = nlmsg_put(skb, 0, 1, type, sizeof(fib_rule_hdr), NLM_F_REQUEST | flags);
  auto *frh = static_cast<fib_rule_hdr *>(nlmsg_data(nlh));
  frh->family = 2;
  frh->src_len = m.src_len;
  frh->tos = m.tos;
  frh->action = m.action;
  frh->table = m.table;
  for (auto &a : m.attrs)
    EXPECT_EQ(nla_put_u32(skb, a.first, a.second), 0);
  // Sets the message length, so it has to come after the last attribute.
  nlmsg_end(skb, nlh);
  rtnl_lock();
  int err = type == RTM_NEWRULE ? fib_nl_newrule(skb, nlh, nullptr) : fib_nl_delrule(skb, nlh, nullptr);
  rtnl_unlock();
  kfree_skb(skb);
  return err;
}

struct dumped_rule {
  u32 pref;
  u32 table;
  u32 flags;
  // Lets gtest compare whole rule lists with one EXPECT_EQ.
  bool operator==(const dumped_rule &) const = default;
};

// The IPv4 rules as RTM_GETRULE reports them.
std::vector<dumped_rule> dump_rules() {
  skbuff *req = alloc_skb(64, GFP_KERNEL);
  nlmsghdr *rnlh = nlmsg_put(req, 0, 2, RTM_GETRULE, sizeof(fib_rule_hdr), NLM_F_REQUEST | NLM_F_DUMP);
  static_cast<fib_rule_hdr *>(nlmsg_data(rnlh))->family = 2;
  // Zeroed, so the dump starts at the first rule.
  netlink_callback cb = {};
  cb.skb = req;
  cb.nlh = rnlh;
  // The dump is called just once, so the buffer must hold all rules; a list that outgrew it would
  // come back cut short.
  skbuff *out = alloc_skb(8192, GFP_KERNEL);
  rtnl_lock();
  fib_nl_dumprule(out, &cb);
  rtnl_unlock();
  std::vector<dumped_rule> rules;
  int rem = static_cast<int>(out->len);
  // Messages start at aligned offsets, so both the position and the remaining length move by the
  // aligned size.
  for (auto *nlh = reinterpret_cast<nlmsghdr *>(out->data); nlmsg_ok(nlh, rem);
       rem -= NLMSG_ALIGN(nlh->nlmsg_len),
            nlh = reinterpret_cast<nlmsghdr *>(reinterpret_cast<char *>(nlh) + NLMSG_ALIGN(nlh->nlmsg_len))) {
    EXPECT_EQ(nlh->nlmsg_type, RTM_NEWRULE);
    EXPECT_EQ(nlh->nlmsg_flags & NLM_F_MULTI, NLM_F_MULTI);
    auto *frh = static_cast<fib_rule_hdr *>(nlmsg_data(nlh));
    // The header has only 8 bits for the table, so the attribute below overrides it when present.
    // A rule without a priority attribute is reported as 0, as the first default rule is.
    dumped_rule r = {0, frh->table, frh->flags};
    nlattr *a = nla_find(nlmsg_attrdata(nlh, sizeof(*frh)), nlmsg_attrlen(nlh, sizeof(*frh)), FRA_PRIORITY);
    if (a)
      r.pref = nla_get_u32(a);
    a = nla_find(nlmsg_attrdata(nlh, sizeof(*frh)), nlmsg_attrlen(nlh, sizeof(*frh)), FRA_TABLE);
    if (a)
      r.table = nla_get_u32(a);
    rules.push_back(r);
  }
  kfree_skb(out);
  kfree_skb(req);
  return rules;
}

}  // namespace

TEST_F(Fib, RulesStartWithThreeAndNewOnesFindTheirPlaceAndTheirTargets) {
  using rules = std::vector<dumped_rule>;
  // The defaults are the local table (255), the main table (254) and the default table (253), in
  // the order in which a lookup tries them.
  EXPECT_EQ(dump_rules(), (rules{{0, 255, 0}, {32766, 254, 0}, {32767, 253, 0}}));

  rule_msg bad;
  bad.tos = 0x01;
  bad.table = 100;
  EXPECT_EQ(rule_request(RTM_NEWRULE, bad), -EINVAL) << "tos bits outside 0x1e";
  rule_msg back;
  back.action = FR_ACT_GOTO;
  // The target is the rule's own priority. Only a higher number counts as forward, which rules out
  // loops.
  back.attrs = {{FRA_PRIORITY, 500}, {FRA_GOTO, 500}};
  EXPECT_EQ(rule_request(RTM_NEWRULE, back), -EINVAL) << "a goto must jump forward";

  rule_msg plain;
  plain.table = 100;
  // The second rule is at 32766, so this one lands at 32765, as the list below shows.
  ASSERT_EQ(rule_request(RTM_NEWRULE, plain), 0) << "no priority: one below the second rule";
  EXPECT_EQ(fib_test_notified.back().type, RTM_NEWRULE);
  // A goto added before its target waits, then jumps once the target exists.
  rule_msg jump;
  jump.action = FR_ACT_GOTO;
  jump.attrs = {{FRA_PRIORITY, 100}, {FRA_GOTO, 200}};
  ASSERT_EQ(rule_request(RTM_NEWRULE, jump), 0);
  EXPECT_EQ(dump_rules(), (rules{{0, 255, 0},
                                 {100, 0, FIB_RULE_UNRESOLVED},
                                 {32765, 100, 0},
                                 {32766, 254, 0},
                                 {32767, 253, 0}}));
  rule_msg target;
  target.table = 101;
  target.attrs = {{FRA_PRIORITY, 200}};
  ASSERT_EQ(rule_request(RTM_NEWRULE, target), 0);
  EXPECT_EQ(dump_rules()[1], (dumped_rule{100, 0, 0})) << "resolved";
  rule_msg del_target;
  // Action 0 matches rules with any action, so the priority alone picks the rule to delete.
  del_target.action = 0;
  del_target.attrs = {{FRA_PRIORITY, 200}};
  ASSERT_EQ(rule_request(RTM_DELRULE, del_target), 0);
  EXPECT_EQ(dump_rules()[1], (dumped_rule{100, 0, FIB_RULE_UNRESOLVED})) << "waiting again";
  EXPECT_EQ(rule_request(RTM_DELRULE, del_target), -ENOENT);

  // With custom rules the lookup walks them: a source rule picks table 100.
  rule_msg all;
  all.action = 0;
  all.attrs = {{FRA_PRIORITY, 32765}};
  ASSERT_EQ(rule_request(RTM_DELRULE, all), 0);
  rule_msg src;
  src.src_len = 8;
  src.table = 100;
  src.attrs = {{FRA_SRC, ip(10, 0, 0, 0)}, {FRA_PRIORITY, 50}};
  ASSERT_EQ(rule_request(RTM_NEWRULE, src), 0);
  EXPECT_TRUE(net_fib(&init_net)->fib_has_custom_rules);
  rtnl_lock();
  // A rule may name a table that does not exist yet; here the table is made after its rule.
  fib_table *t100 = fib_new_table(&init_net, 100);
  rtnl_unlock();
  ASSERT_NE(t100, nullptr);
  // The same prefix goes into both tables but with different outcomes, so the result shows which
  // table answered: -EACCES for table 100, a device for main.
  fib_config c = cfg(ip(172, 16, 0, 0), 12, nullptr, RTN_PROHIBIT);
  c.fc_table = 100;
  rtnl_lock();
  ASSERT_EQ(fib_table_insert(&init_net, t100, &c, nullptr), 0);
  rtnl_unlock();
  ASSERT_EQ(insert(cfg(ip(172, 16, 0, 0), 12, dev1_)), 0);
  flowi4 fl4 = {};
  fl4.daddr = ip(172, 16, 1, 1);
  fl4.saddr = ip(10, 1, 2, 3);
  fib_lookup_result res = {};
  EXPECT_EQ(fib_lookup(&init_net, &fl4, &res, 0), -EACCES) << "from 10.1.2.3: table 100";
  fl4.saddr = ip(11, 0, 0, 1);
  EXPECT_EQ(fib_lookup(&init_net, &fl4, &res, 0), 0) << "from 11.0.0.1: the main table";
  EXPECT_EQ(FIB_RES_NH(res).nh_dev, dev1_);

  // Rules belong to the shared namespace and TearDown does not touch them, so the test removes its
  // own and checks that three are left.
  for (u32 pref : {50u, 100u}) {
    rule_msg d;
    d.action = 0;
    d.attrs = {{FRA_PRIORITY, pref}};
    EXPECT_EQ(rule_request(RTM_DELRULE, d), 0) << pref;
  }
  EXPECT_EQ(dump_rules().size(), 3u);
}

// ---- Inet peers -----------------------------------------------------------------------------------

namespace {
// Only the counter moves and no timer handler runs. Things expire when the code next compares them
// with jiffies.
void advance(unsigned long ticks) { jiffies = jiffies + ticks; }
}  // namespace

TEST_F(Fib, PeerLimiterAllowsABurstOfSixThenOnePerTimeout) {
  inet_peer_base *base = net_ipv4_peers(&init_net);
  ASSERT_NE(base, nullptr);
  inet_peer *p = inet_getpeer_v4(base, ip(192, 0, 2, 7), 1);
  ASSERT_NE(p, nullptr);
  // Finding the record takes a second reference. One is dropped on the next line, the other at the
  // end of the test.
  EXPECT_EQ(inet_getpeer_v4(base, ip(192, 0, 2, 7), 0), p) << "found again";
  inet_putpeer(p);
  // Allowance grows with time but is capped at six timeouts. The 10000 jiffies would be worth 100
  // messages at 100 each, and still only six pass.
  advance(10000);  // a long pause
  int burst = 0;
  while (inet_peer_xrlim_allow(p, 100))
    burst++;
  EXPECT_EQ(burst, 6);
  for (int round = 0; round < 3; round++) {
    // After 99 jiffies the allowance is one short; the next jiffy completes it, so the limit is
    // met exactly at 100.
    advance(99);
    EXPECT_FALSE(inet_peer_xrlim_allow(p, 100)) << round;
    advance(1);
    EXPECT_TRUE(inet_peer_xrlim_allow(p, 100)) << "one per 100 jiffies";
  }
  EXPECT_TRUE(inet_peer_xrlim_allow(nullptr, 100)) << "no record: no limit";
  inet_putpeer(p);
}

TEST_F(Fib, PeersNobodyHoldsAreReclaimedByAgeOnLaterInsertions) {
  // An insertion passes the records next to its key on the way down, so
  // each insertion below uses a key beside the one it should look at.
  inet_peer_base *base = net_ipv4_peers(&init_net);
  inet_peer *old = inet_getpeer_v4(base, ip(198, 51, 100, 10), 1);
  ASSERT_NE(old, nullptr);
  // With no holder left the record becomes idle, and its age counts from this point.
  inet_putpeer(old);
  int total = base->total;
  // Younger than two minutes: an insertion passing it keeps it.
  advance(119 * HZ);
  inet_putpeer(inet_getpeer_v4(base, ip(198, 51, 100, 11), 1));
  EXPECT_EQ(base->total, total + 1);
  EXPECT_NE(inet_getpeer_v4(base, ip(198, 51, 100, 10), 0), nullptr);
  // Drops the reference that the lookup on the line before took, which leaves the record idle
  // again.
  inet_putpeer(old);
  // Past the longest lifetime: reclaimed by the next insertion that passes it.
  advance(601 * HZ);
  inet_peer *held = inet_getpeer_v4(base, ip(198, 51, 100, 9), 1);
  ASSERT_NE(held, nullptr);
  // Nothing was found, so there is no reference to give back.
  EXPECT_EQ(inet_getpeer_v4(base, ip(198, 51, 100, 10), 0), nullptr);
  // A held record is never reclaimed.
  advance(601 * HZ);
  inet_peer *next = inet_getpeer_v4(base, ip(198, 51, 100, 8), 1);
  EXPECT_EQ(inet_getpeer_v4(base, ip(198, 51, 100, 9), 0), held);
  // Two references are out on this record, one from creating it and one from finding it again just
  // above.
  inet_putpeer(held);
  inet_putpeer(held);
  inet_putpeer(next);
  host::rcu_grace_period();
}

TEST_F(Fib, IdentifiersComeInConsecutiveRangesWithinAJiffy) {
  advance(1);  // the bucket's first use in this jiffy may jump
  // Returns the first number of the reserved range, so the caller owns first, first + 1 and first
  // + 2.
  u32 first = ip_idents_reserve(77, 3);
  u32 second = ip_idents_reserve(77, 2);
  EXPECT_EQ(second, first + 3) << "three reserved, then the next range";
  // There are 2048 buckets, so a hash that is 2048 higher uses the same counter. The range before
  // it was two long.
  EXPECT_EQ(ip_idents_reserve(77 + 2048, 1), second + 2) << "same bucket";
  iphdr_id_fields h = {0, 17, ip(10, 0, 0, 1), ip(10, 0, 0, 2)};
  __ip_select_ident(&init_net, &h, 1);
  // The copy has the same addresses and protocol and therefore the same bucket; the old number in
  // it is overwritten.
  iphdr_id_fields again = h;
  __ip_select_ident(&init_net, &again, 1);
  // The header field has 16 bits, so the cast lets the count go from 65535 to 0.
  EXPECT_EQ(be16_to_cpu(again.id), static_cast<u16>(be16_to_cpu(h.id) + 1)) << "one flow counts up";
}

// ---- Redirects and route errors --------------------------------------------------------------------

namespace {

// A packet from src to dst received on dev, carrying rt.
skbuff *packet(net_device *dev, ipv4_route *rt, __be32 src, __be32 dst) {
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  skb_reset_network_header(skb);
  unsigned char *h = skb_put(skb, 20);
  ::memset(h, 0, 20);
  h[0] = 0x45;
  ::memcpy(h + 12, &src, 4);
  ::memcpy(h + 16, &dst, 4);
  skb->dev = dev;
  // The route is usually an object on the test's stack. The NOREF bit says that the packet holds
  // no reference to it, so freeing the packet does not release the route.
  skb->refdst = reinterpret_cast<unsigned long>(rt) | SKB_DST_NOREF;
  return skb;
}

}  // namespace

TEST_F(Fib, RedirectsBackOffFromFourToFiveHundredTwelveJiffiesAndStopAfterNine) {
  fib_test_icmp.clear();
  ipv4_route rt = {};
  rt.dst.dev = dev1_;
  rt.rt_gateway = ip(10, 0, 0, 254);
  skbuff *skb = packet(dev1_, &rt, ip(10, 0, 0, 5), ip(192, 0, 2, 1));
  advance(100000);
  unsigned long start = jiffies;
  // One attempt per jiffy. The eight gaps are 5, 9, 17 and so on up to 513, 1028 together, so the
  // ninth message goes out at start + 1028 and the remaining attempts check the silence.
  for (int t = 0; t < 3000; t++) {
    ip_rt_send_redirect(skb);
    advance(1);
  }
  ASSERT_EQ(fib_test_icmp.size(), 9u) << "a host that ignores nine redirects gets no tenth";
  EXPECT_EQ(fib_test_icmp[0].when, start);
  EXPECT_EQ(fib_test_icmp[0].type, ICMP_REDIRECT);
  EXPECT_EQ(fib_test_icmp[0].code, ICMP_REDIR_HOST);
  EXPECT_EQ(fib_test_icmp[0].info, ip(10, 0, 0, 254));
  for (size_t i = 1; i < fib_test_icmp.size(); i++)
    EXPECT_EQ(fib_test_icmp[i].when - fib_test_icmp[i - 1].when, (2ul << i) + 1) << "more than 2 << n after the last";
  // Quiet for longer than the silence: the back-off starts over.
  advance(2049);
  // The last attempt was at tick 2999 of the loop, so this one follows 2050 jiffies of quiet.
  ip_rt_send_redirect(skb);
  EXPECT_EQ(fib_test_icmp.size(), 10u);
  kfree_skb(skb);
}

TEST_F(Fib, RouteErrorsSendFiveThenOneASecondAndOnlyWhileForwarding) {
  fib_test_icmp.clear();
  ipv4_route rt = {};
  rt.dst.dev = dev1_;
  rt.dst.error = EHOSTUNREACH;
  in_device *in_dev = __in_dev_get_rtnl(dev1_);
  advance(100000);
  // ip_error takes the packet over and frees it, so each call gets a new one and nothing is freed
  // here.
  EXPECT_EQ(ip_error(packet(dev1_, &rt, ip(10, 0, 0, 6), ip(192, 0, 2, 1))), 0);
  EXPECT_TRUE(fib_test_icmp.empty()) << "a host that does not forward stays silent";
  ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_FORWARDING, 1);
  // Gives the limiter time to fill up to its full burst before the ten attempts.
  advance(1000);
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(ip_error(packet(dev1_, &rt, ip(10, 0, 0, 7), ip(192, 0, 2, 1))), 0);
  EXPECT_EQ(fib_test_icmp.size(), 5u) << "the burst";
  for (int t = 0; t < 300; t++) {
    advance(1);
    (void)ip_error(packet(dev1_, &rt, ip(10, 0, 0, 7), ip(192, 0, 2, 1)));
  }
  // Three more messages in 300 jiffies: one second is 100 jiffies here.
  EXPECT_EQ(fib_test_icmp.size(), 8u) << "one a second after it";
  EXPECT_EQ(fib_test_icmp.back().type, ICMP_DEST_UNREACH);
  EXPECT_EQ(fib_test_icmp.back().code, ICMP_HOST_UNREACH);
  struct {
    short error;
    int code;
  } codes[] = {{ENETUNREACH, ICMP_NET_UNREACH}, {EACCES, ICMP_PKT_FILTERED}, {EINVAL, -1}};
  for (auto &c : codes) {
    fib_test_icmp.clear();
    // Each error number also becomes the last octet of the source below. That gives every case a
    // peer of its own with a full allowance, so the burst above cannot hide a missing message.
    rt.dst.error = c.error;
    (void)ip_error(packet(dev1_, &rt, ip(10, 0, 1, static_cast<u32>(c.error)), ip(192, 0, 2, 1)));
    if (c.code < 0) {
      EXPECT_TRUE(fib_test_icmp.empty()) << "a blackhole is silent";
    } else {
      ASSERT_EQ(fib_test_icmp.size(), 1u);
      EXPECT_EQ(fib_test_icmp[0].code, c.code);
    }
  }
  ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_FORWARDING, 0);
}

// ---- Next-hop exceptions and path MTU -------------------------------------------------------------

TEST_F(Fib, ATinyPathMtuIsRaisedToTheFloorAndLockedAndLaterOnesWait) {
  ASSERT_EQ(insert(cfg(ip(10, 0, 0, 0), 8, dev1_)), 0);
  fib_lookup_result res = {};
  ASSERT_EQ(lookup(ip(10, 1, 1, 1), &res), 0);
  fib_nh *nh = &FIB_RES_NH(res);
  ipv4_route rt = {};
  rt.dst.dev = dev1_;
  // The route shares the metrics of the route record. The read-only flag sits in the low bits of
  // the pointer, so a change has to make a copy instead of writing through it.
  rt.dst._metrics = reinterpret_cast<unsigned long>(fib_metrics_array(res.fi)) | DST_METRICS_READ_ONLY;
  EXPECT_EQ(ipv4_mtu(&rt.dst), 1500u) << "the device's";
  flowi4 fl4 = {};
  fl4.daddr = ip(10, 1, 1, 1);
  unsigned long before = jiffies;
  // 300 is below the floor of 552, so the stored value is raised to the floor and locked.
  __ip_rt_update_pmtu(&rt, &fl4, 300);
  rcu_read_lock();
  fib_nh_exception *fnhe = find_exception(nh, ip(10, 1, 1, 1));
  rcu_read_unlock();
  ASSERT_NE(fnhe, nullptr);
  EXPECT_EQ(fnhe->fnhe_pmtu, 552u);
  EXPECT_TRUE(fnhe->fnhe_mtu_locked);
  // 60000 jiffies are ten minutes at 100 a second.
  EXPECT_EQ(fnhe->fnhe_expires, before + 60000);
  // A route bound to it carries the lock: a later 1400 changes nothing.
  EXPECT_FALSE(rt_bind_exception(&rt, fnhe, ip(10, 1, 1, 1), false)) << "not cached when not asked";
  // Binding copied the value into the route, which now reports it instead of the device's 1500.
  EXPECT_EQ(ipv4_mtu(&rt.dst), 552u);
  __ip_rt_update_pmtu(&rt, &fl4, 1400);
  EXPECT_EQ(fnhe->fnhe_pmtu, 552u);
  // Expired: gone at the next look.
  advance(60001);
  rcu_read_lock();
  EXPECT_EQ(find_exception(nh, ip(10, 1, 1, 1)), nullptr);
  rcu_read_unlock();
  // The route object still holds the copied value, so it has to check the expiry by itself and
  // fall back to the device.
  EXPECT_EQ(ipv4_mtu(&rt.dst), 1500u) << "an expired PMTU no longer counts";
}

// A flush leaves the exception from before it empty at its next binding:
// no MTU and no lock, so a later fragmentation-needed lowers the path MTU
// again (a lock kept alone would ignore every one until the exception went).
TEST_F(Fib, AFlushedExceptionLosesItsLockWithItsMtu) {
  ASSERT_EQ(insert(cfg(ip(10, 0, 0, 0), 8, dev1_)), 0);
  fib_lookup_result res = {};
  ASSERT_EQ(lookup(ip(10, 77, 4, 13), &res), 0);
  fib_nh *nh = &FIB_RES_NH(res);
  // Makes a route as a fresh lookup would, with nothing carried over from earlier bindings.
  auto route = [&] {
    ipv4_route rt = {};
    rt.dst.dev = dev1_;
    rt.dst._metrics = reinterpret_cast<unsigned long>(fib_metrics_array(res.fi)) | DST_METRICS_READ_ONLY;
    return rt;
  };
  flowi4 fl4 = {};
  fl4.daddr = ip(10, 77, 4, 13);
  ipv4_route before = route();
  // 68 is under the floor too, so the exception starts out with 552 and a lock.
  __ip_rt_update_pmtu(&before, &fl4, 68);
  rcu_read_lock();
  fib_nh_exception *fnhe = find_exception(nh, fl4.daddr);
  rcu_read_unlock();
  ASSERT_NE(fnhe, nullptr);
  rt_bind_exception(&before, fnhe, fl4.daddr, false);
  EXPECT_EQ(ipv4_mtu(&before.dst), 552u);
  EXPECT_TRUE(before.rt_mtu_locked);

  rt_cache_flush(&init_net);  // what writing "flush" does
  // The bump does not touch the exception itself. It leaves it with an old generation number, and
  // the next binding notices the difference and clears it.
  fnhe_genid_bump(&init_net);
  ipv4_route after = route();
  rt_bind_exception(&after, fnhe, fl4.daddr, false);
  EXPECT_EQ(fnhe->fnhe_pmtu, 0u);
  EXPECT_FALSE(fnhe->fnhe_mtu_locked) << "the lock goes with the MTU";
  EXPECT_FALSE(after.rt_mtu_locked);
  EXPECT_EQ(ipv4_mtu(&after.dst), 1500u);
  // 1000 is above the floor, so it is stored as given and without a lock.
  __ip_rt_update_pmtu(&after, &fl4, 1000);
  EXPECT_EQ(fnhe->fnhe_pmtu, 1000u);
  EXPECT_FALSE(fnhe->fnhe_mtu_locked);
  ipv4_route next = route();
  rt_bind_exception(&next, fnhe, fl4.daddr, false);
  EXPECT_EQ(ipv4_mtu(&next.dst), 1000u) << "path MTU discovery works again";
}

TEST_F(Fib, TheSeventhExceptionOfABucketRecyclesTheLeastRecentlyUsed) {
  ASSERT_EQ(insert(cfg(ip(10, 0, 0, 0), 8, dev1_)), 0);
  fib_lookup_result res = {};
  ASSERT_EQ(lookup(ip(10, 0, 0, 1), &res), 0);
  fib_nh *nh = &FIB_RES_NH(res);
  // Seven destinations of one bucket.
  std::vector<__be32> same;
  u32 bucket = fnhe_hashfun(ip(10, 0, 0, 1));
  for (u32 host = 1; same.size() < 7 && host < 0x00ffffff; host++)
    if (fnhe_hashfun(cpu_to_be32((10u << 24) | host)) == bucket)
      same.push_back(cpu_to_be32((10u << 24) | host));
  ASSERT_EQ(same.size(), 7u);
  for (size_t i = 0; i < 6; i++) {
    // One jiffy apart, so that the times of last use differ and the oldest is well defined. The
    // expiry of 1000 jiffies lies far beyond the test, so a missing entry was recycled and did not
    // expire.
    update_or_create_fnhe(nh, same[i], 0, 1400 - static_cast<u32>(i), false, jiffies + 1000);
    advance(1);
  }
  // The first is used again: the second is now the oldest.
  update_or_create_fnhe(nh, same[0], 0, 1300, false, jiffies + 1000);
  advance(1);
  update_or_create_fnhe(nh, same[6], 0, 1200, false, jiffies + 1000);
  rcu_read_lock();
  EXPECT_EQ(find_exception(nh, same[1]), nullptr) << "recycled";
  ASSERT_NE(find_exception(nh, same[6]), nullptr);
  EXPECT_EQ(find_exception(nh, same[6])->fnhe_pmtu, 1200u);
  EXPECT_EQ(find_exception(nh, same[0])->fnhe_pmtu, 1300u);
  for (size_t i = 2; i < 6; i++)
    EXPECT_NE(find_exception(nh, same[i]), nullptr) << i;
  rcu_read_unlock();
}

namespace {

// An ICMP redirect from router about a packet from src to dst: use new_gw.
skbuff *redirect_msg(net_device *dev, __be32 router, __be32 new_gw, __be32 src, __be32 dst) {
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  skb_reset_network_header(skb);
  // 48 bytes: the outer IPv4 header, 8 bytes of ICMP header and the quoted IPv4 header.
  unsigned char *h = skb_put(skb, 20 + 8 + 20);
  ::memset(h, 0, 48);
  h[0] = 0x45;
  ::memcpy(h + 12, &router, 4);
  // The ICMP header is found through this offset, which has to be set because no receive path has
  // run on the packet.
  skb->transport_header = static_cast<u16>(skb->network_header + 20);
  h[20] = ICMP_REDIRECT;
  h[21] = ICMP_REDIR_HOST;
  ::memcpy(h + 24, &new_gw, 4);
  // The quoted header starts at byte 28, so its protocol is at 28 + 9 = 37, its source at 40 and
  // its destination at 44.
  h[28] = 0x45;
  h[37] = 17;
  ::memcpy(h + 40, &src, 4);
  ::memcpy(h + 44, &dst, 4);
  skb->dev = dev;
  return skb;
}

}  // namespace

TEST_F(Fib, RedirectsAreTakenOnlyFromTheRoutesGatewayAndOnlyToUsableGateways) {
  add_addr(dev1_, ip(10, 0, 0, 1));
  in_device *in_dev = __in_dev_get_rtnl(dev1_);
  fib_config via = cfg(ip(192, 0, 2, 0), 24, dev1_);
  via.fc_gw = ip(10, 0, 0, 254);
  via.fc_scope = RT_SCOPE_UNIVERSE;
  ASSERT_EQ(insert(via), 0);
  fib_lookup_result res = {};
  ASSERT_EQ(lookup(ip(192, 0, 2, 9), &res), 0);
  fib_nh *nh = &FIB_RES_NH(res);
  ipv4_route rt = {};
  rt.dst.dev = dev1_;
  rt.dst.obsolete = DST_OBSOLETE_FORCE_CHK;
  rt.rt_gateway = ip(10, 0, 0, 254);
  auto exception_gw = [&]() -> __be32 {
    rcu_read_lock();
    fib_nh_exception *e = find_exception(nh, ip(192, 0, 2, 9));
    rcu_read_unlock();
    return e ? e->fnhe_gw : 0;
  };
  // Another router's word counts for nothing.
  skbuff *skb = redirect_msg(dev1_, ip(10, 0, 0, 77), ip(10, 0, 0, 253), ip(10, 0, 0, 1), ip(192, 0, 2, 9));
  ip_do_redirect(&rt.dst, nullptr, skb);
  kfree_skb(skb);
  EXPECT_EQ(exception_gw(), 0u);
  // Without shared media and with secure redirects, only a gateway some
  // route on the device uses is taken.
  int shared = ipv4_devconf_get(&ipv4_devconf_all, IPV4_DEVCONF_SHARED_MEDIA);
  // Both the global and the device setting are cleared, so neither can turn shared media on.
  ipv4_devconf_set(&ipv4_devconf_all, IPV4_DEVCONF_SHARED_MEDIA, 0);
  ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_SHARED_MEDIA, 0);
  ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_SECURE_REDIRECTS, 1);
  skb = redirect_msg(dev1_, ip(10, 0, 0, 254), ip(10, 0, 0, 253), ip(10, 0, 0, 1), ip(192, 0, 2, 9));
  ip_do_redirect(&rt.dst, nullptr, skb);
  kfree_skb(skb);
  EXPECT_EQ(exception_gw(), 0u) << "no route uses 10.0.0.253";
  // The destination does not matter; this route is here only so that something on the device uses
  // 10.0.0.253.
  fib_config other = cfg(ip(198, 18, 0, 0), 15, dev1_);
  other.fc_gw = ip(10, 0, 0, 253);
  other.fc_scope = RT_SCOPE_UNIVERSE;
  ASSERT_EQ(insert(other), 0);
  skb = redirect_msg(dev1_, ip(10, 0, 0, 254), ip(10, 0, 0, 253), ip(10, 0, 0, 1), ip(192, 0, 2, 9));
  ip_do_redirect(&rt.dst, nullptr, skb);
  // The packet is kept this time, because the same redirect is tried again once the neighbour is
  // known.
  EXPECT_EQ(exception_gw(), 0u) << "its link-layer address is not known yet";
  // The test plays ARP: the new gateway's entry becomes known.
  __be32 gw = ip(10, 0, 0, 253);
  neighbour *entry = neigh_lookup(&arp_tbl, &gw, dev1_);
  ASSERT_NE(entry, nullptr) << "the redirect asked for it";
  // A permanent entry counts as reachable without an ARP exchange. The lookup took a reference,
  // which is released right after.
  entry->nud_state = NUD_PERMANENT;
  neigh_release(entry);
  ip_do_redirect(&rt.dst, nullptr, skb);
  kfree_skb(skb);
  EXPECT_EQ(exception_gw(), ip(10, 0, 0, 253));
  EXPECT_EQ(rt.dst.obsolete, DST_OBSOLETE_KILL) << "its holders look the route up again";
  // A gateway off the link is refused.
  skb = redirect_msg(dev1_, ip(10, 0, 0, 254), ip(172, 16, 0, 1), ip(10, 0, 0, 1), ip(192, 0, 2, 9));
  ip_do_redirect(&rt.dst, nullptr, skb);
  kfree_skb(skb);
  EXPECT_EQ(exception_gw(), ip(10, 0, 0, 253));
  // This setting is global, so the value found at the start is put back for later tests.
  ipv4_devconf_set(&ipv4_devconf_all, IPV4_DEVCONF_SHARED_MEDIA, shared);
  rtnl_lock();
  inet_del_ifa(in_dev, &in_dev->ifa_list, 1);
  rtnl_unlock();
}

namespace {

// A FIB listener that records what it gets; with churn set, every event it
// gets also moves the IPv4 change counter, as another writer would.
struct fib_listener {
  // Must stay the first member: the callbacks get a pointer to it and cast that pointer to the
  // whole listener.
  notifier_block nb;
  std::vector<std::pair<unsigned long, __be32>> events;
  bool churn = false;
  // How often the listener was told that a replay was inconsistent and that what it had received
  // no longer holds.
  int told = 0;
};

int fib_listener_call(notifier_block *nb, unsigned long event, void *ptr) {
  auto *l = reinterpret_cast<fib_listener *>(nb);
  __be32 dst = 0;
  // Only the entry events carry this structure. For others, such as rules, ptr is something else
  // and the destination stays 0.
  if (event <= FIB_EVENT_ENTRY_DEL)
    dst = cpu_to_be32(static_cast<fib_entry_notifier_info *>(ptr)->dst);
  l->events.push_back({event, dst});
  // The replay compares this counter before and after, so moving it from inside makes each try
  // look overtaken by a change.
  if (l->churn)
    net_fib(&init_net)->fib_seq++;
  return NOTIFY_DONE;
}

void fib_listener_told(notifier_block *nb) { reinterpret_cast<fib_listener *>(nb)->told++; }

}  // namespace

TEST_F(Fib, ANewListenerGetsRulesThenRoutesThenEventsAndGivesUpWhileTablesKeepChanging) {
  ASSERT_EQ(insert(cfg(ip(10, 1, 0, 0), 16, dev1_)), 0);
  fib_listener l = {{fib_listener_call, nullptr, 0}, {}, false, 0};
  ASSERT_EQ(register_fib_notifier(&l.nb, fib_listener_told), 0);
  // Nothing changed during the replay, so the first try held.
  EXPECT_EQ(l.told, 0);
  size_t rules = 0;
  while (rules < l.events.size() && l.events[rules].first == FIB_EVENT_RULE_ADD)
    rules++;
  EXPECT_GE(rules, 3u) << "the default rules come first";
  // Other routes may be replayed as well, so only the one added above is counted.
  size_t ours = 0;
  for (size_t i = rules; i < l.events.size(); i++) {
    EXPECT_EQ(l.events[i].first, FIB_EVENT_ENTRY_ADD);
    ours += l.events[i].second == ip(10, 1, 0, 0);
  }
  EXPECT_EQ(ours, 1u);

  // Registered: changes arrive as events.
  size_t replayed = l.events.size();
  // One insert, one event: a registered listener gets the change itself and no second replay.
  ASSERT_EQ(insert(cfg(ip(10, 2, 0, 0), 16, dev1_)), 0);
  ASSERT_EQ(l.events.size(), replayed + 1);
  EXPECT_EQ(l.events.back().second, ip(10, 2, 0, 0));
  EXPECT_EQ(unregister_fib_notifier(&l.nb), 0);
  ASSERT_EQ(insert(cfg(ip(10, 3, 0, 0), 16, dev1_)), 0);
  EXPECT_EQ(l.events.size(), replayed + 1);

  // A replay that never sees the same tables twice: five tries, each one
  // told, then EBUSY and no registration left behind.
  fib_listener busy = {{fib_listener_call, nullptr, 0}, {}, true, 0};
  EXPECT_EQ(register_fib_notifier(&busy.nb, fib_listener_told), -EBUSY);
  EXPECT_EQ(busy.told, 5);
  size_t seen = busy.events.size();
  ASSERT_EQ(insert(cfg(ip(10, 4, 0, 0), 16, dev1_)), 0);
  // The failed registration must not stay behind, or this insert would add an event.
  EXPECT_EQ(busy.events.size(), seen);
}

TEST_F(Fib, ThisHostsOwnAddressForAPacketComesFromItsRouteOrItsDevice) {
  add_addr(dev1_, ip(10, 0, 0, 1));
  add_addr(dev2_, ip(10, 9, 0, 1));
  ipv4_route local = {}, bcast = {}, fwd = {}, out = {};
  local.rt_flags = RTCF_LOCAL;
  bcast.rt_flags = RTCF_BROADCAST | RTCF_LOCAL;
  // Marks the route as one for a received packet. For out it stays 0, and that is how a forwarded
  // packet is told from one this host sent.
  fwd.rt_is_input = 1;
  fwd.dst.dev = dev1_;
  out.dst.dev = dev1_;

  // The specific destination of a received packet.
  struct {
    ipv4_route *rt;
    __be32 src, dst, want;
    const char *why;
  } spec[] = {
      {&local, ip(10, 0, 0, 7), ip(10, 0, 0, 42), ip(10, 0, 0, 42), "a local route answers from its destination"},
      {&bcast, ip(10, 9, 0, 5), ip(10, 0, 0, 255), ip(10, 9, 0, 1), "the route back prefers 10.9.0.1"},
      {&bcast, ip(203, 0, 113, 5), ip(10, 0, 0, 255), ip(10, 0, 0, 1), "no route back: the device's address"},
      {&bcast, 0, ip(255, 255, 255, 255), ip(10, 0, 0, 1), "a zero source: the device's address"},
  };
  for (auto &c : spec) {
    skbuff *skb = packet(dev1_, c.rt, c.src, c.dst);
    rcu_read_lock();
    EXPECT_EQ(fib_compute_spec_dst(skb), c.want) << c.why;
    rcu_read_unlock();
    kfree_skb(skb);
  }

  // The address recorded in options: the sent packet's source, or for a
  // forwarded one the address of the way on, else of the outgoing device.
  struct {
    ipv4_route *rt;
    net_device *out_dev;
    __be32 src, dst, want;
    const char *why;
  } own[] = {
      {&out, dev1_, ip(10, 0, 0, 99), ip(10, 0, 0, 5), ip(10, 0, 0, 99), "sent by this host"},
      {&fwd, dev1_, ip(10, 9, 0, 5), ip(10, 0, 0, 50), ip(10, 0, 0, 1), "forwarded onto 10.0.0.0/24"},
      {&fwd, dev2_, ip(10, 0, 0, 5), ip(198, 51, 100, 1), ip(10, 9, 0, 1), "no route: the outgoing device's"},
  };
  for (auto &c : own) {
    // The same route object serves two rows with different outgoing devices, so the device is set
    // for each row.
    c.rt->dst.dev = c.out_dev;
    skbuff *skb = packet(dev2_, c.rt, c.src, c.dst);
    u8 addr[4] = {};
    // Writes four bytes in network order to a byte pointer, as the place in an IP option need not
    // be aligned. The copy into got makes them comparable.
    ip_rt_get_source(addr, skb, c.rt);
    __be32 got;
    ::memcpy(&got, addr, 4);
    EXPECT_EQ(got, c.want) << c.why;
    kfree_skb(skb);
  }
  rtnl_lock();
  inet_del_ifa(__in_dev_get_rtnl(dev1_), &__in_dev_get_rtnl(dev1_)->ifa_list, 1);
  inet_del_ifa(__in_dev_get_rtnl(dev2_), &__in_dev_get_rtnl(dev2_)->ifa_list, 1);
  rtnl_unlock();
}
