// IPv6 route configuration, housekeeping and clones over registered
// devices, with the real tree, lookups and rules: route requests as a
// table of checks with the error and text each gives, reject types as
// route messages show them, a multipath add rolled back, path-MTU clones,
// redirects from the right and the wrong router, MTU changes, devices
// going down, learnt default routers, routers turned hosts, and the
// special-purpose route makers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <host/services.h>
#include <net/addrconf.h>
#include <net/dev_core.h>
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/if_inet6.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ip6_route_config.h>
#include <net/ip_fib.h>
#include <net/ipv6.h>
#include <net/ipv6_modules.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/fs.h>
#include <zavik/inet.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>
#include <zavik/seq_file.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/sysctl.h>
#include <zavik/user_namespace.h>
#include <zavik/workqueue.h>

namespace zavik {
int net_dev_core_init();
int net_dev_init();
void driver_init();
void radix_tree_init();

bool queue_delayed_work_on(int, workqueue *, delayed_work *, unsigned long) { return true; }
bool cancel_delayed_work(delayed_work *) { return false; }
bool cancel_delayed_work_sync(delayed_work *) { return false; }
void delayed_work_timer_fn(unsigned long) {}
// Net events through the destination layer's chain.
std::vector<unsigned long> conf_test_netevents;
int conf_test_netevent(notifier_block *, unsigned long event, void *) {
  conf_test_netevents.push_back(event);
  return NOTIFY_DONE;
}
notifier_block conf_test_netevent_nb = {conf_test_netevent, nullptr, 0};

// Route messages go nowhere here: the test formats them itself.
std::vector<std::pair<int, int>> conf_test_notified;  // type, RTA_MULTIPATH hops
void rtnl_notify(skbuff *skb, net *, u32, u32, nlmsghdr *, gfp_t) {
  auto *h = reinterpret_cast<nlmsghdr *>(skb->data);
  nlattr *tb[RTA_MAX + 1];
  int hops = 0;
  if (!nlmsg_parse(h, sizeof(rtmsg), tb, RTA_MAX, nullptr, nullptr) && tb[RTA_MULTIPATH])
    hops = nla_len(tb[RTA_MULTIPATH]) / 28;
  conf_test_notified.push_back({h->nlmsg_type, hops});
  kfree_skb(skb);
}
void rtnl_set_sk_err(net *, u32, int) { ADD_FAILURE() << "a route message was lost"; }
int rtnl_unicast(skbuff *skb, net *, u32) {
  kfree_skb(skb);
  return 0;
}
int rtnl_put_cacheinfo(skbuff *skb, dst_entry *, u32, long, u32 error) {
  u32 ci[8] = {0, 0, 0, error};
  return nla_put(skb, RTA_CACHEINFO, sizeof(ci), ci);
}
int rtnetlink_put_metrics(skbuff *skb, u32 *metrics) {
  nlattr *mx = nla_nest_start(skb, 8);
  if (!mx)
    return -ENOBUFS;
  for (int i = 0; i < RTAX_MAX; i++)
    if (metrics[i] && nla_put_u32(skb, i + 1, metrics[i]))
      return -EMSGSIZE;
  nla_nest_end(skb, mx);
  return 0;
}
// The handlers route start-up registers, by message type.
rtnl_doit_func conf_test_doit[RTM_GETROUTE + 1];
int __rtnl_register(int, int type, rtnl_doit_func doit, rtnl_dumpit_func, unsigned int) {
  if (type <= RTM_GETROUTE && doit)
    conf_test_doit[type] = doit;
  return 0;
}
u32 tcp_ca_get_key_by_name(const char *, bool *) { return 0; }

// The system's own addresses: 2001:db8::100 on any device.
int ipv6_chk_addr(net *, const in6_addr *addr, const net_device *, int) {
  static const in6_addr own = {{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00}}};
  return ipv6_addr_equal(addr, &own);
}
int ipv6_chk_addr_and_flags(net *n, const in6_addr *addr, const net_device *dev, int strict, u32) {
  return ipv6_chk_addr(n, addr, dev, strict);
}
int ipv6_dev_get_saddr(net *, const net_device *, const in6_addr *, unsigned int, in6_addr *) { return -EADDRNOTAVAIL; }
int ip6_input(skbuff *skb) {
  kfree_skb(skb);
  return 0;
}
int ip6_mc_input(skbuff *skb) { return ip6_input(skb); }
int ip6_forward(skbuff *skb) { return ip6_input(skb); }
int ip6_output(net *, sock *, skbuff *skb) { return ip6_input(skb); }
int __ip6_local_out(net *, sock *, skbuff *skb) { return ip6_input(skb); }
int ip6mr_get_route(net *, skbuff *, rtmsg *, u32) { return 1; }
int ip6_datagram_dst_update(sock *, bool) { return 0; }
void icmp_test_sender(skbuff *, u8, u8, __u32, const in6_addr *) {}

// The settings and /proc files of route start-up are not reached here.
int proc_dointvec(sysctl_table *, int, void __user *, size_t *, loff_t *) { return -EINVAL; }
int proc_dointvec_jiffies(sysctl_table *, int, void __user *, size_t *, loff_t *) { return -EINVAL; }
int proc_dointvec_ms_jiffies(sysctl_table *, int, void __user *, size_t *, loff_t *) { return -EINVAL; }
int single_open_net(inode *, file *, int (*)(seq_file *, void *)) { return -ENOENT; }
int single_release_net(inode *, file *) { return 0; }
int rtnl_unregister(int, int) { return 0; }
// IPv4 address lifetimes, which the rule engine's IPv4 side pulls in.
unsigned long round_jiffies_up(unsigned long j) { return j; }
user_namespace init_user_ns;
bool ns_capable(user_namespace *, int) { return true; }
int seq_open_net(inode *, file *file, const seq_operations *ops, int size) {
  return __seq_open_private(file, ops, size) ? 0 : -ENOMEM;
}
int seq_release_net(inode *inode, file *file) { return seq_release_private(inode, file); }
char *d_path(const path *, char *, int) { return ERR_PTR<char>(-ENAMETOOLONG); }
char *__d_path(const path *, const path *, char *, int) { return ERR_PTR<char>(-ENAMETOOLONG); }
char *dentry_path(dentry *, char *, int) { return ERR_PTR<char>(-ENAMETOOLONG); }
}  // namespace zavik

using namespace zavik;

namespace {

in6_addr addr6(const char *text) {
  in6_addr a;
  EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
  return a;
}

// The address of text, in a ring of slots that outlives a statement.
const in6_addr *ap6(const char *text) {
  static in6_addr ring[8];
  static unsigned int next;
  in6_addr *a = &ring[next++ % 8];
  *a = addr6(text);
  return a;
}

u32 nd_hash(const void *pkey, const net_device *dev, const u32 *rnd) {
  u32 w;
  ::memcpy(&w, static_cast<const u8 *>(pkey) + 12, 4);
  return (w ^ static_cast<u32>(reinterpret_cast<uintptr_t>(dev))) * rnd[0];
}
bool nd_key_eq(const neighbour *n, const void *pkey) { return !::memcmp(n->primary_key, pkey, 16); }
int nd_output(neighbour *, skbuff *skb) {
  kfree_skb(skb);
  return 0;
}
const neigh_ops nd_ops = {AF_INET6, nullptr, nullptr, nd_output, nd_output};
int nd_constructor(neighbour *n) {
  n->ops = &nd_ops;
  n->output = nd_output;
  return 0;
}
neigh_table nd_tbl_test;

const net_device_ops dummy_ops = {};
void dummy_setup(net_device *dev) {
  ether_setup(dev);
  dev->netdev_ops = &dummy_ops;
}

class Ip6RouteConf : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool started;
    if (started)
      return;
    started = true;
    radix_tree_init();
    driver_init();
    skb_init();
    ASSERT_EQ(net_dev_core_init(), 0);
    ASSERT_EQ(net_dev_init(), 0);
    ASSERT_EQ(loopback_net_init(&init_net), 0);
    nd_tbl_test.family = AF_INET6;
    nd_tbl_test.key_len = 16;
    nd_tbl_test.hash = nd_hash;
    nd_tbl_test.key_eq = nd_key_eq;
    nd_tbl_test.constructor = nd_constructor;
    nd_tbl_test.id = "ndisc_cache";
    const int defaults[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 100, 3000, 500, 6000, 163840, 64, 100, 80, 100};
    ::memcpy(nd_tbl_test.parms.data, defaults, sizeof(defaults));
    nd_tbl_test.gc_thresh1 = 128;
    nd_tbl_test.gc_thresh2 = 512;
    nd_tbl_test.gc_thresh3 = 1024;
    neigh_table_init(NEIGH_ND_TABLE, &nd_tbl_test);
    ip6_dst_cachep = kmem_cache_create("ip6_dst_cache", sizeof(rt6_info), 0, SLAB_HWCACHE_ALIGN, nullptr);
    ASSERT_NE(ip6_dst_cachep, nullptr);
    ip6_dst_blackhole_ops.kmem_cachep = ip6_dst_cachep;
    static ipv6_devconf all;
    init_net.ipv6.devconf_all = &all;
    ASSERT_EQ(ip6_route_net_init(&init_net), 0);
    ASSERT_EQ(fib6_init(), 0);
    lo_idev_ = new_idev(init_net.loopback_dev, 65536);
    ip6_route_init_special_entries();
    ASSERT_EQ(inet6_register_icmp_sender(icmp_test_sender), 0);
    ASSERT_EQ(ip6_route_rtnl_register(), 0);
    ASSERT_EQ(register_netevent_notifier(&conf_test_netevent_nb), 0);
  }

  static inet6_dev *new_idev(net_device *dev, int mtu6) {
    auto *idev = static_cast<inet6_dev *>(kzalloc(sizeof(inet6_dev), GFP_KERNEL));
    idev->dev = dev;
    atomic_set(&idev->refcnt, 1);
    idev->cnf.mtu6 = mtu6;
    idev->cnf.accept_redirects = 1;
    idev->cnf.accept_ra = 1;
    dev->ip6_ptr = idev;
    return idev;
  }

  void SetUp() override {
    f_ = net_fib6(&init_net);
    main_ = f_->fib6_main_tbl;
    conf_test_notified.clear();
    conf_test_netevents.clear();
    dev1_ = add_dev("c6a");
    dev2_ = add_dev("c6b");
    entries_ = dst_entries_get_fast(&f_->ip6_dst_ops);
  }

  void TearDown() override {
    fib6_clean_all(&init_net, [](rt6_info *, void *) { return -1; }, nullptr);
    neigh_ifdown(&nd_tbl_test, nullptr);
    host::rcu_grace_period();
    host::rcu_grace_period();
    EXPECT_EQ(dst_entries_get_fast(&f_->ip6_dst_ops), entries_) << "routes left behind";
    rtnl_lock();
    for (net_device *dev : devs_) {
      dev->flags &= ~IFF_UP;
      unregister_netdevice(dev);
    }
    rtnl_unlock();
    for (net_device *dev : devs_) {
      kfree(dev->ip6_ptr);
      dev->ip6_ptr = nullptr;
      free_netdev(dev);
    }
    EXPECT_EQ(main_->tb6_root.leaf, f_->ip6_null_entry);
  }

  net_device *add_dev(const char *name) {
    net_device *dev = alloc_netdev_mqs(0, name, NET_NAME_USER, dummy_setup, 1, 1);
    EXPECT_NE(dev, nullptr);
    rtnl_lock();
    EXPECT_EQ(register_netdevice(dev), 0);
    dev->flags |= IFF_UP;
    rtnl_unlock();
    new_idev(dev, 1500);
    devs_.push_back(dev);
    return dev;
  }

  // A request for dst/plen on dev (none: 0), through gw when given.
  fib6_config cfg(const char *dst, int plen, net_device *dev = nullptr, const char *gw = nullptr) {
    fib6_config c = {};
    c.fc_table = RT6_TABLE_MAIN;
    c.fc_dst = addr6(dst);
    c.fc_dst_len = plen;
    c.fc_ifindex = dev ? dev->ifindex : 0;
    c.fc_flags = RTF_UP;
    c.fc_nlinfo.nl_net = &init_net;
    if (gw) {
      c.fc_gateway = addr6(gw);
      c.fc_flags |= RTF_GATEWAY;
    }
    return c;
  }

  // The first route of the node with exactly dst/plen, or NULL.
  rt6_info *route_at(const char *dst, int plen, fib6_table *tb = nullptr) {
    in6_addr d = addr6(dst);
    fib6_node *fn = fib6_locate(&(tb ? tb : main_)->tb6_root, &d, plen, nullptr, 0);
    return fn ? fn->leaf : nullptr;
  }
  int count_at(const char *dst, int plen) {
    int n = 0;
    for (rt6_info *rt = route_at(dst, plen); rt; rt = rt6_next(rt))
      n++;
    return n;
  }

  // The route message of rt: its header.
  rtmsg message_of(rt6_info *rt) {
    skbuff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    rtmsg r = {};
    EXPECT_EQ(rt6_fill_node(&init_net, skb, rt, nullptr, nullptr, 0, RTM_NEWROUTE, 0, 0, 0), 0);
    ::memcpy(&r, nlmsg_data(reinterpret_cast<nlmsghdr *>(skb->data)), sizeof(r));
    kfree_skb(skb);
    return r;
  }

  // A packet whose network header is an IPv6 header from src to dst,
  // with room for a transport part of len bytes after it.
  skbuff *packet(const char *src, const char *dst, net_device *dev, const void *transport = nullptr,
                 unsigned int len = 0) {
    skbuff *skb = alloc_skb(256 + len, GFP_KERNEL);
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    auto *h = reinterpret_cast<ipv6hdr *>(skb_put(skb, sizeof(ipv6hdr)));
    ::memset(h, 0, sizeof(*h));
    h->version_tc = 0x60;
    h->nexthdr = 58;
    h->hop_limit = 255;
    in6_addr s = addr6(src), d = addr6(dst);
    ::memcpy(&h->saddr, &s, 16);
    ::memcpy(&h->daddr, &d, 16);
    skb_set_transport_header(skb, static_cast<int>(sizeof(ipv6hdr)));
    if (len)
      ::memcpy(skb_put(skb, len), transport, len);
    skb->dev = dev;
    return skb;
  }

  // The device's routers forgotten, as on a new device.
  static void forget_routers(inet6_dev *idev) {
    ::memset(idev->ra_sources, 0, sizeof(idev->ra_sources));
    ::memset(idev->ra_once, 0, sizeof(idev->ra_once));
    idev->ra_once_next = 0;
  }
  // An advertisement from src heard now on idev: its router's record id
  // (0: heard once, its mark none).
  static u32 hear(inet6_dev *idev, const in6_addr *src) {
    ipv6_ra_source_begin(idev, src);
    u32 id = idev->ra_cur;
    ipv6_ra_source_end(idev);
    EXPECT_NE(id, 0u);
    return (id & RA_HEARD_ONCE_MARK) ? 0 : id;
  }

  fib6_netns *f_ = nullptr;
  fib6_table *main_ = nullptr;
  net_device *dev1_ = nullptr, *dev2_ = nullptr;
  std::vector<net_device *> devs_;
  int entries_ = 0;
  static inet6_dev *lo_idev_;
};
inet6_dev *Ip6RouteConf::lo_idev_;

TEST_F(Ip6RouteConf, RequestChecksGiveTheirErrorAndText) {
  struct request_case {
    const char *what;
    fib6_config c;
    int error;
    const char *text;
  };
  fib6_config pcpu = cfg("2001:db8:1::", 64, dev1_);
  pcpu.fc_flags |= RTF_PCPU;
  fib6_config long_dst = cfg("2001:db8:1::", 129, dev1_);
  fib6_config long_src = cfg("2001:db8:1::", 64, dev1_);
  long_src.fc_src_len = 129;
  fib6_config no_dev = cfg("2001:db8:1::", 64);
  fib6_config bad_index = cfg("2001:db8:1::", 64);
  bad_index.fc_ifindex = 9999;
  fib6_config own_gw = cfg("2001:db8:1::", 64, dev1_, "2001:db8::100");
  fib6_config mc_gw = cfg("2001:db8:1::", 64, dev1_, "ff02::1");
  fib6_config far_gw = cfg("2001:db8:1::", 64, dev1_, "2001:db8:77::1");
  fib6_config ll_gw_no_dev = cfg("2001:db8:1::", 64, nullptr, "fe80::1");
  fib6_config lo_gw = cfg("::1", 128, init_net.loopback_dev, "fe80::1");
  fib6_config prefsrc = cfg("2001:db8:1::", 64, dev1_);
  prefsrc.fc_prefsrc = addr6("2001:db8::5");
  nlattr encap = {4, 0};
  fib6_config with_encap = cfg("2001:db8:1::", 64, dev1_);
  with_encap.fc_encap = &encap;
  const request_case cases[] = {
      {"RTF_PCPU from a user", pcpu, -EINVAL, "Userspace can not set RTF_PCPU"},
      {"a destination longer than 128", long_dst, -EINVAL, "Invalid prefix length"},
      {"a source longer than 128", long_src, -EINVAL, "Invalid source address length"},
      {"neither device nor gateway", no_dev, -ENODEV, nullptr},
      {"no such device", bad_index, -ENODEV, nullptr},
      {"a gateway of our own", own_gw, -EINVAL, "Invalid gateway address"},
      {"a multicast gateway", mc_gw, -EINVAL, "Invalid gateway address"},
      {"a global gateway with no route to it", far_gw, -EHOSTUNREACH, nullptr},
      {"a link-local gateway without a device", ll_gw_no_dev, -EINVAL, "Egress device not specified"},
      {"a gateway route out of lo", lo_gw, -EINVAL, "Egress device can not be loopback device for this route"},
      {"a preferred source that is not ours", prefsrc, -EINVAL, "Invalid source address"},
      {"an encapsulation", with_encap, -EOPNOTSUPP, nullptr},
  };
  for (const request_case &c : cases) {
    fib6_config copy = c.c;
    netlink_ext_ack extack = {};
    EXPECT_EQ(ip6_route_add(&copy, &extack), c.error) << c.what;
    if (c.text) {
      EXPECT_STREQ(extack._msg, c.text) << c.what;
    }
  }
  EXPECT_EQ(count_at("2001:db8:1::", 64), 0);
  EXPECT_EQ(dst_entries_get_fast(&f_->ip6_dst_ops), entries_) << "a refused request kept its route";
}

TEST_F(Ip6RouteConf, RequestsBuildTheRoutesTheySay) {
  // Metric 0 is 1024; the protocol defaults to boot.
  fib6_config c = cfg("2001:db8:1::", 64, dev1_);
  ASSERT_EQ(ip6_route_add(&c, nullptr), 0);
  rt6_info *rt = route_at("2001:db8:1::", 64);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt6i_metric, 1024u);
  EXPECT_EQ(rt->rt6i_protocol, RTPROT_BOOT);
  EXPECT_EQ(rt->dst.dev, dev1_);

  // A global gateway reachable on-link takes that route's device.
  fib6_config gw = cfg("2001:db8:2::", 64, nullptr, "2001:db8:1::1");
  ASSERT_EQ(ip6_route_add(&gw, nullptr), 0);
  EXPECT_EQ(route_at("2001:db8:2::", 64)->dst.dev, dev1_);
  // One behind another gateway is not a first hop.
  fib6_config gw2 = cfg("2001:db8:3::", 64, nullptr, "2001:db8:2::1");
  EXPECT_EQ(ip6_route_add(&gw2, nullptr), -EHOSTUNREACH);
  // Nor is one that the route found puts on another device.
  fib6_config gw3 = cfg("2001:db8:3::", 64, dev2_, "2001:db8:1::1");
  EXPECT_EQ(ip6_route_add(&gw3, nullptr), -EHOSTUNREACH);

  // Reject types: error, handlers and the type the route message shows.
  struct reject_case {
    u16 type;
    short error;
    int (*input)(skbuff *);
    u8 shown;
  };
  const reject_case rejects[] = {
      {RTN_BLACKHOLE, -EINVAL, dst_discard, RTN_BLACKHOLE},
      {RTN_PROHIBIT, -EACCES, ip6_pkt_prohibit, RTN_PROHIBIT},
      {RTN_POLICY_FAILED, -EACCES, ip6_pkt_policy_failed, RTN_POLICY_FAILED},
      {RTN_THROW, -EAGAIN, ip6_pkt_discard, RTN_THROW},
      {RTN_UNREACHABLE, -EHOSTUNREACH, ip6_pkt_discard, RTN_UNREACHABLE},
  };
  for (const reject_case &r : rejects) {
    fib6_config rc = cfg("2001:db8:10::", 64);
    rc.fc_type = r.type;
    rc.fc_flags |= RTF_REJECT;
    ASSERT_EQ(ip6_route_add(&rc, nullptr), 0) << r.type;
    rt6_info *rr = route_at("2001:db8:10::", 64);
    ASSERT_NE(rr, nullptr);
    EXPECT_EQ(rr->dst.error, r.error) << r.type;
    EXPECT_EQ(rr->dst.input, r.input) << r.type;
    EXPECT_EQ(rr->dst.dev, init_net.loopback_dev);
    EXPECT_EQ(rr->rt6i_flags, RTF_REJECT | RTF_NONEXTHOP);
    EXPECT_EQ(message_of(rr).rtm_type, r.shown) << r.type;
    fib6_config d = cfg("2001:db8:10::", 64);
    ASSERT_EQ(ip6_route_del(&d, nullptr), 0);
  }
  // lo for anything but a loopback address: a reject route, code 0 (no route).
  fib6_config on_lo = cfg("2001:db8:11::", 64, init_net.loopback_dev);
  ASSERT_EQ(ip6_route_add(&on_lo, nullptr), 0);
  rt6_info *lr = route_at("2001:db8:11::", 64);
  EXPECT_EQ(lr->dst.error, -ENETUNREACH);
  EXPECT_EQ(lr->dst.input, ip6_pkt_discard);

  // A table asked for without NLM_F_CREATE is made anyway.
  nlmsghdr nlh = {};
  nlh.nlmsg_flags = NLM_F_REQUEST;
  fib6_config t = cfg("2001:db8:12::", 64, dev1_);
  t.fc_table = 77;
  t.fc_nlinfo.nlh = &nlh;
  ASSERT_EQ(ip6_route_add(&t, nullptr), 0);
  fib6_table *t77 = fib6_get_table(&init_net, 77);
  ASSERT_NE(t77, nullptr);
  EXPECT_NE(route_at("2001:db8:12::", 64, t77), nullptr);

  // Deletion matches device, gateway, metric and protocol.
  fib6_config wrong = cfg("2001:db8:1::", 64, dev2_);
  EXPECT_EQ(ip6_route_del(&wrong, nullptr), -ESRCH);
  wrong = cfg("2001:db8:1::", 64, dev1_);
  wrong.fc_metric = 5;
  EXPECT_EQ(ip6_route_del(&wrong, nullptr), -ESRCH);
  fib6_config right = cfg("2001:db8:1::", 64, dev1_);
  EXPECT_EQ(ip6_route_del(&right, nullptr), 0);
  fib6_config none = cfg("2001:db8:1::", 64);
  none.fc_table = 4000;
  netlink_ext_ack extack = {};
  EXPECT_EQ(ip6_route_del(&none, &extack), -ESRCH);
  EXPECT_STREQ(extack._msg, "FIB table does not exist");
  fib6_clean_all(&init_net, [](rt6_info *, void *) { return -1; }, nullptr);
}

TEST_F(Ip6RouteConf, PacketTooBigLowersThePathMtuInOneClone) {
  fib6_config c = cfg("2001:db8:1::", 64, dev1_);
  ASSERT_EQ(ip6_route_add(&c, nullptr), 0);
  // 1000 is below the minimum: the clone takes 1280.
  skbuff *skb = packet("2001:db8:ff::1", "2001:db8:1::5", dev1_);
  ip6_update_pmtu(skb, &init_net, cpu_to_be32(1000), 0, 0, 0);
  rt6_info *clone = route_at("2001:db8:1::5", 128);
  ASSERT_NE(clone, nullptr);
  EXPECT_TRUE(clone->rt6i_flags & RTF_CACHE);
  EXPECT_TRUE(clone->rt6i_flags & RTF_MODIFIED);
  EXPECT_TRUE(clone->rt6i_flags & RTF_EXPIRES);
  EXPECT_EQ(clone->rt6i_pmtu, 1280u);
  EXPECT_EQ(route_at("2001:db8:1::", 64)->rt6i_pmtu, 0u) << "the parent learnt nothing";
  // An MTU not below the current one changes nothing.
  ip6_update_pmtu(skb, &init_net, cpu_to_be32(1400), 0, 0, 0);
  EXPECT_EQ(route_at("2001:db8:1::5", 128)->rt6i_pmtu, 1280u);
  kfree_skb(skb);
  // Two messages for another destination: one clone with the lower MTU.
  skb = packet("2001:db8:ff::1", "2001:db8:1::6", dev1_);
  ip6_update_pmtu(skb, &init_net, cpu_to_be32(1400), 0, 0, 0);
  ip6_update_pmtu(skb, &init_net, cpu_to_be32(1300), 0, 0, 0);
  kfree_skb(skb);
  EXPECT_EQ(count_at("2001:db8:1::6", 128), 1);
  EXPECT_EQ(route_at("2001:db8:1::6", 128)->rt6i_pmtu, 1300u);
  // The device's MTU going below a learnt path MTU lowers it; the link
  // MTU of a route without an MTU metric is the device's.
  rt6_mtu_change(dev1_, 1290);
  EXPECT_EQ(route_at("2001:db8:1::6", 128)->rt6i_pmtu, 1300u) << "a clone without an MTU metric is left";

  // Negative advice keeps a clone that has not expired and drops one that
  // has; any other route is released for a new lookup.
  rt6_info *c5 = route_at("2001:db8:1::5", 128);
  dst_hold(&c5->dst);
  EXPECT_EQ(ip6_negative_advice(&c5->dst), &c5->dst);
  c5->dst.expires = jiffies - 1;
  EXPECT_EQ(ip6_negative_advice(&c5->dst), nullptr);
  EXPECT_EQ(route_at("2001:db8:1::5", 128), nullptr);
  rt6_info *parent = route_at("2001:db8:1::", 64);
  dst_hold(&parent->dst);
  EXPECT_EQ(ip6_negative_advice(&parent->dst), nullptr);
  EXPECT_NE(route_at("2001:db8:1::", 64), nullptr);

  // A link failure deletes the packet's clone.
  skb = packet("2001:db8:ff::1", "2001:db8:1::6", dev1_);
  rt6_info *c6 = route_at("2001:db8:1::6", 128);
  dst_hold(&c6->dst);
  skb_dst_set(skb, &c6->dst);
  ip6_link_failure(skb);
  kfree_skb(skb);
  EXPECT_EQ(route_at("2001:db8:1::6", 128), nullptr);
  fib6_clean_all(&init_net, [](rt6_info *, void *) { return -1; }, nullptr);
}

// A redirect message from router to us: target and destination, with a
// target link-layer option when lladdr is given.
std::vector<u8> redirect_msg(const char *target, const char *dest, const u8 *lladdr = nullptr) {
  std::vector<u8> m(40, 0);
  m[0] = 137;
  in6_addr t = addr6(target), d = addr6(dest);
  ::memcpy(&m[8], &t, 16);
  ::memcpy(&m[24], &d, 16);
  if (lladdr) {
    u8 opt[8] = {2, 1};
    ::memcpy(opt + 2, lladdr, 6);
    m.insert(m.end(), opt, opt + 8);
  }
  return m;
}

TEST_F(Ip6RouteConf, RedirectsFromTheCurrentRouterMakeAClone) {
  // The current router, and one learnt from an advertisement.
  fib6_config dflt = cfg("::", 0, dev1_, "fe80::1");
  ASSERT_EQ(ip6_route_add(&dflt, nullptr), 0);
  rt6_info *learnt = rt6_add_dflt_router(ap6("fe80::2"), dev1_, 0);
  ASSERT_NE(learnt, nullptr);
  ip6_rt_put(learnt);
  const u8 mac[6] = {2, 0, 0, 0, 0, 2};
  struct redirect_case {
    const char *what;
    const char *router;
    const char *target;
    const char *dest;
    bool forwarding;
    bool followed;
    bool gateway;
  };
  const redirect_case cases[] = {
      {"from another router than the current one", "fe80::7", "fe80::2", "2001:db8:5::9", false, false, false},
      {"while forwarding", "fe80::1", "fe80::2", "2001:db8:5::9", true, false, false},
      {"to a global target", "fe80::1", "2001:db8::2", "2001:db8:5::9", false, false, false},
      {"for a multicast destination", "fe80::1", "fe80::2", "ff0e::1", false, false, false},
      {"to a better router", "fe80::1", "fe80::2", "2001:db8:5::9", false, true, true},
      {"saying the destination is on-link", "fe80::1", "2001:db8:6::9", "2001:db8:6::9", false, true, false},
  };
  for (const redirect_case &c : cases) {
    std::vector<u8> msg = redirect_msg(c.target, c.dest, mac);
    skbuff *skb = packet(c.router, "fe80::99", dev1_, msg.data(), static_cast<unsigned int>(msg.size()));
    __in6_dev_get(dev1_)->cnf.forwarding = c.forwarding;
    conf_test_netevents.clear();
    ip6_redirect_no_header(skb, &init_net, dev1_->ifindex, 0);
    kfree_skb(skb);
    __in6_dev_get(dev1_)->cnf.forwarding = 0;
    rt6_info *clone = route_at(c.dest, 128);
    if (!c.followed) {
      EXPECT_EQ(clone, nullptr) << c.what;
      EXPECT_TRUE(conf_test_netevents.empty()) << c.what;
      continue;
    }
    ASSERT_NE(clone, nullptr) << c.what;
    u32 want = RTF_UP | RTF_DYNAMIC | RTF_CACHE | (c.gateway ? RTF_GATEWAY : 0);
    EXPECT_EQ(clone->rt6i_flags & ~RTF_PREF_MASK, want) << c.what;
    EXPECT_EQ(clone->rt6i_protocol, RTPROT_REDIRECT) << c.what;
    EXPECT_TRUE(ipv6_addr_equal(&clone->rt6i_gateway, ap6(c.target))) << c.what;
    EXPECT_EQ(std::count(conf_test_netevents.begin(), conf_test_netevents.end(), NETEVENT_REDIRECT), 1) << c.what;
    in6_addr t = addr6(c.target);
    neighbour *n = neigh_lookup(&nd_tbl_test, &t, dev1_);
    ASSERT_NE(n, nullptr) << c.what;
    EXPECT_EQ(n->nud_state, NUD_STALE) << c.what;
    EXPECT_EQ(n->ha[5], 2) << c.what;
    neigh_release(n);
  }
  // A malformed option (length 0) is ignored.
  std::vector<u8> bad = redirect_msg("fe80::3", "2001:db8:7::9");
  bad.insert(bad.end(), {2, 0, 0, 0, 0, 0, 0, 0});
  skbuff *skb = packet("fe80::1", "fe80::99", dev1_, bad.data(), static_cast<unsigned int>(bad.size()));
  ip6_redirect_no_header(skb, &init_net, dev1_->ifindex, 0);
  kfree_skb(skb);
  EXPECT_EQ(route_at("2001:db8:7::9", 128), nullptr);

  // The router of the redirect clone turns host: its clones and learnt
  // default routes go (the tree then prunes the other clones below the
  // deleted default route too).
  rt6_clean_tohost(&init_net, ap6("fe80::2"));
  EXPECT_EQ(route_at("2001:db8:5::9", 128), nullptr);
  EXPECT_EQ(rt6_get_dflt_router(ap6("fe80::2"), dev1_), nullptr);
  EXPECT_NE(route_at("::", 0), nullptr) << "the other router's route stays";
  fib6_clean_all(&init_net, [](rt6_info *, void *) { return -1; }, nullptr);
}

// A route message for 2001:db8:9::/64 as route netlink hands it over, with
// one next hop on dev per gateway (none: no RTA_MULTIPATH) and the gateway
// attribute when gw is given.
std::vector<u8> route_request(u16 type, u16 flags, int dev, std::vector<const char *> hops, const char *gw = nullptr,
                              const u32 *expires = nullptr) {
  std::vector<u8> req(16 + 12, 0);
  auto put_attr = [&](u16 atype, const void *data, size_t len) {
    nlattr a = {static_cast<u16>(4 + len), atype};
    const u8 *ap = reinterpret_cast<const u8 *>(&a);
    req.insert(req.end(), ap, ap + 4);
    req.insert(req.end(), static_cast<const u8 *>(data), static_cast<const u8 *>(data) + len);
    while (req.size() % 4)
      req.push_back(0);
  };
  rtmsg r = {AF_INET6, 64, 0, 0, 254, 0, 0, RTN_UNICAST, 0};
  ::memcpy(&req[16], &r, 12);
  in6_addr d = addr6("2001:db8:9::");
  put_attr(RTA_DST, &d, 16);
  if (gw) {
    in6_addr g = addr6(gw);
    put_attr(RTA_GATEWAY, &g, 16);
  }
  if (expires)
    put_attr(RTA_EXPIRES, expires, 4);
  if (dev && hops.empty())
    put_attr(RTA_OIF, &dev, 4);
  if (!hops.empty()) {
    std::vector<u8> body;
    for (const char *h : hops) {
      u8 rec[28] = {};
      rtnexthop nh = {28, 0, 0, dev};
      ::memcpy(rec, &nh, 8);
      nlattr a = {20, RTA_GATEWAY};
      ::memcpy(rec + 8, &a, 4);
      in6_addr ga = addr6(h);
      ::memcpy(rec + 12, &ga, 16);
      body.insert(body.end(), rec, rec + 28);
    }
    put_attr(RTA_MULTIPATH, body.data(), body.size());
  }
  auto *h = reinterpret_cast<nlmsghdr *>(req.data());
  h->nlmsg_len = static_cast<u32>(req.size());
  h->nlmsg_type = type;
  h->nlmsg_flags = NLM_F_REQUEST | flags;
  h->nlmsg_seq = 7;
  return req;
}

int handle(std::vector<u8> req) {
  auto *h = reinterpret_cast<nlmsghdr *>(req.data());
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  int err = conf_test_doit[h->nlmsg_type](skb, h, nullptr);
  kfree_skb(skb);
  return err;
}

TEST_F(Ip6RouteConf, MultipathAddRollsBackAndDeletesAsOne) {
  int dev = dev1_->ifindex;
  // A second next hop duplicating the first: nothing is added.
  EXPECT_EQ(handle(route_request(RTM_NEWROUTE, NLM_F_CREATE, dev, {"fe80::1", "fe80::1"})), -EEXIST);
  EXPECT_EQ(count_at("2001:db8:9::", 64), 0);
  EXPECT_TRUE(conf_test_notified.empty());

  // fe80::3 is there already: the third next hop fails in the tree and
  // the first two are taken out again.
  fib6_config single = cfg("2001:db8:9::", 64, dev1_, "fe80::3");
  ASSERT_EQ(ip6_route_add(&single, nullptr), 0);
  conf_test_notified.clear();
  EXPECT_EQ(handle(route_request(RTM_NEWROUTE, NLM_F_CREATE, dev, {"fe80::1", "fe80::2", "fe80::3"})), -EEXIST);
  EXPECT_EQ(count_at("2001:db8:9::", 64), 1);
  EXPECT_TRUE(ipv6_addr_equal(&route_at("2001:db8:9::", 64)->rt6i_gateway, ap6("fe80::3")));
  fib6_config gone = cfg("2001:db8:9::", 64, dev1_, "fe80::3");
  ASSERT_EQ(ip6_route_del(&gone, nullptr), 0);

  // A whole one goes in with one message listing its hops.
  conf_test_notified.clear();
  ASSERT_EQ(handle(route_request(RTM_NEWROUTE, NLM_F_CREATE, dev, {"fe80::1", "fe80::2", "fe80::3"})), 0);
  EXPECT_EQ(count_at("2001:db8:9::", 64), 3);
  EXPECT_EQ(route_at("2001:db8:9::", 64)->rt6i_nsiblings, 2u);
  EXPECT_EQ(conf_test_notified, (std::vector<std::pair<int, int>>{{RTM_NEWROUTE, 3}}));

  // Deleting with a gateway takes that hop alone.
  conf_test_notified.clear();
  EXPECT_EQ(handle(route_request(RTM_DELROUTE, 0, 0, {}, "fe80::2")), 0);
  EXPECT_EQ(count_at("2001:db8:9::", 64), 2);
  EXPECT_EQ(conf_test_notified.size(), 1u);

  // Deleting by destination takes the rest, in one message listing both.
  conf_test_notified.clear();
  EXPECT_EQ(handle(route_request(RTM_DELROUTE, 0, 0, {})), 0);
  EXPECT_EQ(count_at("2001:db8:9::", 64), 0);
  EXPECT_EQ(conf_test_notified, (std::vector<std::pair<int, int>>{{RTM_DELROUTE, 2}}));
  EXPECT_EQ(handle(route_request(RTM_DELROUTE, 0, 0, {})), -ESRCH);
}

TEST_F(Ip6RouteConf, LifetimesFromRouteMessages) {
  // "Forever" sets no expiry; 30 s is gone once 30 s have passed and the
  // collector runs.
  u32 forever = 0xffffffffu, thirty = 30;
  ASSERT_EQ(handle(route_request(RTM_NEWROUTE, NLM_F_CREATE, dev1_->ifindex, {}, nullptr, &forever)), 0);
  rt6_info *rt = route_at("2001:db8:9::", 64);
  ASSERT_NE(rt, nullptr);
  EXPECT_FALSE(rt->rt6i_flags & RTF_EXPIRES);
  ASSERT_EQ(handle(route_request(RTM_DELROUTE, 0, 0, {})), 0);
  ASSERT_EQ(handle(route_request(RTM_NEWROUTE, NLM_F_CREATE, dev1_->ifindex, {}, nullptr, &thirty)), 0);
  rt = route_at("2001:db8:9::", 64);
  ASSERT_NE(rt, nullptr);
  EXPECT_TRUE(rt->rt6i_flags & RTF_EXPIRES);
  EXPECT_EQ(rt->dst.expires, jiffies + 30 * HZ);
  jiffies = jiffies + 29 * HZ;
  fib6_run_gc(0, &init_net, true);
  EXPECT_NE(route_at("2001:db8:9::", 64), nullptr);
  jiffies = jiffies + 2 * HZ;
  fib6_run_gc(0, &init_net, true);
  EXPECT_EQ(route_at("2001:db8:9::", 64), nullptr);
}

TEST_F(Ip6RouteConf, HousekeepingFollowsDevicesAndRouters) {
  // MTU metrics: one at the link's 1500 follows it up, a locked one stays.
  nlattr mx[4];
  auto with_mtu = [&](const char *dst, u32 mtu, bool lock) {
    fib6_config c = cfg(dst, 64, dev1_);
    u8 *p = reinterpret_cast<u8 *>(mx);
    ::memset(mx, 0, sizeof(mx));
    nlattr a = {8, RTAX_MTU};
    ::memcpy(p, &a, 4);
    ::memcpy(p + 4, &mtu, 4);
    int len = 8;
    if (lock) {
      nlattr l = {8, RTAX_LOCK};
      u32 bit = 1u << RTAX_MTU;
      ::memcpy(p + 8, &l, 4);
      ::memcpy(p + 12, &bit, 4);
      len = 16;
    }
    c.fc_mx = mx;
    c.fc_mx_len = len;
    EXPECT_EQ(ip6_route_add(&c, nullptr), 0) << dst;
  };
  with_mtu("2001:db8:20::", 1500, false);
  with_mtu("2001:db8:21::", 1500, true);
  with_mtu("2001:db8:22::", 1400, false);
  rt6_mtu_change(dev1_, 9000);
  EXPECT_EQ(dst_metric_raw(&route_at("2001:db8:20::", 64)->dst, RTAX_MTU), 9000u);
  EXPECT_EQ(dst_metric_raw(&route_at("2001:db8:21::", 64)->dst, RTAX_MTU), 1500u) << "locked";
  EXPECT_EQ(dst_metric_raw(&route_at("2001:db8:22::", 64)->dst, RTAX_MTU), 1400u) << "below the link, not at it";
  rt6_mtu_change(dev1_, 1300);
  EXPECT_EQ(dst_metric_raw(&route_at("2001:db8:22::", 64)->dst, RTAX_MTU), 1300u) << "above the new link MTU";

  // Learnt default routers go when forwarding starts, unless accept_ra is 2.
  rt6_info *r1 = rt6_add_dflt_router(ap6("fe80::1"), dev1_, 1);
  rt6_info *r2 = rt6_add_dflt_router(ap6("fe80::2"), dev2_, 3);
  ASSERT_NE(r1, nullptr);
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r1->rt6i_flags & RTF_PREF_MASK, RTF_PREF(1));
  EXPECT_EQ(r1->rt6i_protocol, RTPROT_RA);
  EXPECT_TRUE(main_->flags & RT6_TABLE_HAS_DFLT_ROUTER);
  ip6_rt_put(r1);
  ip6_rt_put(r2);
  __in6_dev_get(dev2_)->cnf.accept_ra = 2;
  rt6_purge_dflt_routers(&init_net);
  EXPECT_EQ(rt6_get_dflt_router(ap6("fe80::1"), dev1_), nullptr);
  rt6_info *kept = rt6_get_dflt_router(ap6("fe80::2"), dev2_);
  EXPECT_NE(kept, nullptr);
  if (kept)
    ip6_rt_put(kept);

  // Down: dev1's routes go, dev2's stay.
  fib6_config on2 = cfg("2001:db8:23::", 64, dev2_);
  ASSERT_EQ(ip6_route_add(&on2, nullptr), 0);
  rt6_ifdown(&init_net, dev1_);
  EXPECT_EQ(route_at("2001:db8:20::", 64), nullptr);
  EXPECT_EQ(route_at("2001:db8:21::", 64), nullptr);
  EXPECT_NE(route_at("2001:db8:23::", 64), nullptr);
  rt6_ifdown(&init_net, dev2_);
  EXPECT_EQ(route_at("2001:db8:23::", 64), nullptr);
  EXPECT_EQ(main_->tb6_root.leaf, f_->ip6_null_entry);
}

// What one link's advertisements install is bounded per device, and a
// table full of learnt routes still lets the rest be made: configured
// routes, the route ND sends on, and the per-CPU copy of a lookup.
TEST_F(Ip6RouteConf, LearntRoutesAreBoundedAndNeverCrowdOutTheRest) {
  inet6_dev *idev1 = __in6_dev_get(dev1_), *idev2 = __in6_dev_get(dev2_);
  char text[48];
  for (int i = 0; i < RT6_RA_MAX_ROUTERS; i++) {
    EXPECT_TRUE(rt6_ra_room(idev1, RT6_RA_ROUTER)) << i;
    ::snprintf(text, sizeof(text), "fe80::%x", i + 1);
    rt6_info *rt = rt6_add_dflt_router(ap6(text), dev1_, 0);
    ASSERT_NE(rt, nullptr) << text;
    rt6_set_expires(rt, jiffies + 600 * HZ);
    ip6_rt_put(rt);
  }
  EXPECT_FALSE(rt6_ra_room(idev1, RT6_RA_ROUTER));
  EXPECT_EQ(rt6_add_dflt_router(ap6("fe80::ff"), dev1_, 0), nullptr) << "a router past the bound";
  EXPECT_EQ(atomic_read(&idev1->ra_routers), RT6_RA_MAX_ROUTERS);
  EXPECT_TRUE(rt6_ra_room(idev2, RT6_RA_ROUTER)) << "the bound is the device's";
  EXPECT_TRUE(rt6_ra_room(idev1, RT6_RA_PREFIX)) << "routers and prefixes apart";

  auto prefix = [&](int i) {
    ::snprintf(text, sizeof(text), "2001:db8:%x::", i + 1);
    return ap6(text);
  };
  for (int i = 0; i < RT6_RA_MAX_PREFIXES - 1; i++)
    addrconf_prefix_route(prefix(i), 64, dev1_, 0, RTF_ADDRCONF | RTF_PREFIX_RT);
  // The same prefix again takes the last place, is refused by the tree and
  // gives the place back once it is freed; a configured route and an
  // address's own prefix route take none.
  addrconf_prefix_route(prefix(0), 64, dev1_, 0, RTF_ADDRCONF | RTF_PREFIX_RT);
  host::rcu_grace_period();
  addrconf_prefix_route(prefix(RT6_RA_MAX_PREFIXES - 1), 64, dev1_, 0, RTF_ADDRCONF | RTF_PREFIX_RT);
  EXPECT_NE(route_at("2001:db8:40::", 64), nullptr) << "the last place";
  addrconf_prefix_route(ap6("2001:db8:ffff::"), 64, dev1_, 0, 0);
  fib6_config mine = cfg("2001:db8:fffe::", 64, dev1_);
  ASSERT_EQ(ip6_route_add(&mine, nullptr), 0);
  host::rcu_grace_period();
  EXPECT_EQ(count_at("2001:db8:1::", 64), 1);
  EXPECT_EQ(atomic_read(&idev1->ra_prefixes), RT6_RA_MAX_PREFIXES);
  EXPECT_FALSE(rt6_ra_room(idev1, RT6_RA_PREFIX));
  addrconf_prefix_route(ap6("2001:db8:fffd::"), 64, dev1_, 0, RTF_ADDRCONF | RTF_PREFIX_RT);
  EXPECT_EQ(route_at("2001:db8:fffd::", 64), nullptr) << "a prefix past the bound";
  EXPECT_NE(route_at("2001:db8:ffff::", 64), nullptr);
  EXPECT_NE(route_at("2001:db8:fffe::", 64), nullptr);

  // A router that goes gives its place back.
  rt6_info *gone = rt6_get_dflt_router(ap6("fe80::1"), dev1_);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(ip6_del_rt(gone), 0);
  host::rcu_grace_period();
  host::rcu_grace_period();
  EXPECT_TRUE(rt6_ra_room(idev1, RT6_RA_ROUTER));

  // More counted entries than max_size: a learnt route is refused, what
  // is not counted is made all the same.
  int thresh = static_cast<int>(f_->ip6_dst_ops.gc_thresh), max_size = f_->sysctl.ip6_rt_max_size;
  f_->ip6_dst_ops.gc_thresh = 8;
  f_->sysctl.ip6_rt_max_size = 8;
  ASSERT_GT(dst_entries_get_fast(&f_->ip6_dst_ops), 8);
  addrconf_prefix_route(ap6("2001:db8:77::"), 64, dev2_, 0, RTF_ADDRCONF | RTF_PREFIX_RT);
  EXPECT_EQ(route_at("2001:db8:77::", 64), nullptr) << "a counted route past max_size";
  fib6_config conf = cfg("2001:db8:99::", 64, dev2_);
  EXPECT_EQ(ip6_route_add(&conf, nullptr), 0) << "a configured route";
  flowi6 fl6 = {};
  fl6.daddr = addr6("ff02::1:ff00:5");
  dst_entry *nd = icmp6_dst_alloc(dev2_, &fl6);
  EXPECT_FALSE(IS_ERR(nd)) << "the route ND sends on";
  if (!IS_ERR(nd))
    dst_release(nd);
  fl6.daddr = addr6("2001:db8:99::5");
  dst_entry *out = ip6_route_output(&init_net, nullptr, &fl6);
  EXPECT_EQ(out->error, 0) << "the lookup's per-CPU copy of a configured route";
  EXPECT_TRUE(dst_rt6_info(out)->rt6i_flags & RTF_PCPU);
  dst_release(out);
  f_->ip6_dst_ops.gc_thresh = static_cast<u32>(thresh);
  f_->sysctl.ip6_rt_max_size = max_size;

  rt6_ifdown(&init_net, dev1_);
  host::rcu_grace_period();
  host::rcu_grace_period();
  EXPECT_EQ(atomic_read(&idev1->ra_routers), 0);
  EXPECT_EQ(atomic_read(&idev1->ra_prefixes), 0);
}

// The order in which learnt entries give their places up, by how their
// routers were heard: A's entry goes before B's. Each row hears the routers
// at the given hundredths of a second (ticks), then compares an entry of
// each heard at its router's last hearing; the last hearing is at t = 1000.
TEST_F(Ip6RouteConf, LearntEntriesGoInTheOrderOfTheirRoutersStanding) {
  inet6_dev *idev = __in6_dev_get(dev1_);
  struct row {
    const char *why;
    std::vector<int> a, b;  // hearings of fe80::a and fe80::b, in ticks
    bool a_first;
  };
  const row rows[] = {
      {"heard once goes before heard again a second later", {990}, {0, 500}, true},
      {"frames under 50 ms apart count once", {0, 2, 4}, {0, 500}, true},
      {"50 ms apart is heard again", {0, 5}, {990}, false},
      {"two heard once: the one heard less recently", {100}, {200}, true},
      {"two heard once: the more recent stays", {300}, {200}, false},
      {"a lapsed router before one that keeps advertising", {0, 100}, {0, 400, 800}, true},
      {"two lapsed: the one heard less recently", {0, 100}, {0, 150}, true},
      {"two that keep advertising: the newer on the link", {300, 600, 900}, {0, 400, 800}, true},
      {"the newer goes first however often it repeats", {510, 600, 700, 800, 900, 1000}, {0, 500, 1000}, true},
      {"first heard in the tick another became a router, before it: above it", {500, 600}, {0, 500, 1000}, false},
      {"the senior router stays", {0, 400, 800}, {300, 600, 900}, false},
      {"back after a lapse: current again, and still the senior", {0, 100, 990}, {500, 900}, false},
      {"a lapsed senior goes before a current newer one", {0, 100}, {200, 600, 990}, true},
      {"silent for less than four gaps: still current, and the senior", {0, 300}, {100, 400, 990}, false},
      {"the longest gap counts, not the last", {0, 400, 450}, {100, 500, 990}, false},
      {"two lapsed: the one heard less recently, not the one first heard", {0, 150}, {50, 100}, false},
  };
  const unsigned long base = jiffies;
  for (const row &r : rows) {
    forget_routers(idev);
    // Both routers' hearings in time order.
    std::vector<std::pair<int, bool>> heard;  // (ticks, whether fe80::a)
    for (int t : r.a)
      heard.emplace_back(t, true);
    for (int t : r.b)
      heard.emplace_back(t, false);
    std::stable_sort(heard.begin(), heard.end(), [](auto &x, auto &y) { return x.first < y.first; });
    u32 id_a = 0, id_b = 0;
    for (auto &[t, is_a] : heard) {
      jiffies = base + static_cast<unsigned long>(t);
      (is_a ? id_a : id_b) = hear(idev, ap6(is_a ? "fe80::a" : "fe80::b"));
    }
    jiffies = base + 1000;
    unsigned long last_a = base + static_cast<unsigned long>(r.a.back()),
                  last_b = base + static_cast<unsigned long>(r.b.back());
    EXPECT_EQ(ipv6_ra_goes_before(idev, id_a, last_a, id_b, last_b), r.a_first) << r.why;
    EXPECT_EQ(ipv6_ra_goes_before(idev, id_b, last_b, id_a, last_a), !r.a_first) << r.why << " (swapped)";
  }

  // A source heard once is remembered through RA_HEARD_ONCE - 1 newer
  // sources (at least 128): heard again, it gets its record and stands from
  // then, below fe80::b, heard again before it. One more and it is new.
  char text[48];
  for (int newer : {127, 128, RA_HEARD_ONCE - 1, RA_HEARD_ONCE}) {
    SCOPED_TRACE(newer);
    forget_routers(idev);
    jiffies = base;
    EXPECT_EQ(hear(idev, ap6("fe80::a")), 0u) << "heard once: no record";
    for (int t : {1, 50}) {
      jiffies = base + static_cast<unsigned long>(t);
      (void)hear(idev, ap6("fe80::b"));
    }
    for (int i = 1; i < newer; i++) {
      jiffies = base + 100 + static_cast<unsigned long>(i);
      ::snprintf(text, sizeof(text), "fe80::1:%x", i);
      EXPECT_EQ(hear(idev, ap6(text)), 0u);
    }
    jiffies = base + 590;
    u32 id_b = hear(idev, ap6("fe80::b"));
    jiffies = base + 600;
    u32 id_a = hear(idev, ap6("fe80::a"));
    bool remembered = newer < RA_HEARD_ONCE;
    EXPECT_EQ(id_a != 0, remembered);
    EXPECT_NE(id_b, 0u);
    if (remembered) {
      EXPECT_TRUE(ipv6_ra_goes_before(idev, id_a, base + 600, id_b, base + 590))
          << "fe80::a stands from its second hearing, not from its first 6 s before";
    }
    // Heard once more, fe80::a stands from then on.
    if (!remembered) {
      jiffies = base + 700;
      id_a = hear(idev, ap6("fe80::a"));
      EXPECT_NE(id_a, 0u);
      EXPECT_TRUE(ipv6_ra_goes_before(idev, id_a, base + 700, id_b, base + 590));
    }
  }

  // The records go only to routers heard again: 32 hold them, fe80::10
  // standing lowest (its hearings 5 s apart). While they keep advertising,
  // a 33rd heard again gets none; nor once fe80::10 has lapsed: it stands
  // above the newcomer and its record outlives its lapse, its entries going
  // first as a lapsed router's. Silent for more than 9000 s it is
  // forgotten: the next router heard again takes its record with a gap of
  // its own, and fe80::10, heard again, starts anew.
  forget_routers(idev);
  u32 ids[RA_MAX_SOURCES];
  auto router = [&](int i) {
    ::snprintf(text, sizeof(text), "fe80::%x", i + 0x10);
    return ap6(text);
  };
  auto at = [&](unsigned long t) { jiffies = base + t; };
  constexpr unsigned long KEEP = 9000UL * HZ;
  at(0);
  (void)hear(idev, router(0));
  for (int t : {10, 110, 900}) {
    for (int i = 1; i < RA_MAX_SOURCES; i++) {
      at(static_cast<unsigned long>(t + i));
      ids[i] = hear(idev, router(i));
    }
    if (t == 110) {
      at(500);
      ids[0] = hear(idev, router(0));
    }
  }
  at(1000);
  EXPECT_EQ(hear(idev, ap6("fe80::99")), 0u);
  at(1100);
  EXPECT_EQ(hear(idev, ap6("fe80::99")), 0u) << "every record's router stands above it";
  for (int i = 0; i < RA_MAX_SOURCES; i++) {
    EXPECT_NE(ids[i], 0u);
    EXPECT_TRUE(ipv6_ra_goes_before(idev, 0, base + 1100, ids[i], base + 900)) << "router " << i << " keeps its record";
  }
  at(3100);  // fe80::10 silent for more than four times 500 ticks
  EXPECT_EQ(hear(idev, ap6("fe80::98")), 0u);
  at(3110);
  EXPECT_EQ(hear(idev, ap6("fe80::98")), 0u) << "fe80::10, lapsed, stands above it";
  EXPECT_TRUE(ipv6_ra_goes_before(idev, ids[0], base + 500, ids[1], base + 931)) << "fe80::10's entries: lapsed";
  EXPECT_FALSE(ipv6_ra_goes_before(idev, ids[0], base + 500, 0, base + 3110)) << "not new";
  at(500 + KEEP + 1);  // fe80::10 silent for longer than 9000 s, the rest not yet
  EXPECT_EQ(hear(idev, ap6("fe80::97")), 0u);
  at(510 + KEEP + 1);
  u32 next = hear(idev, ap6("fe80::97"));
  ASSERT_NE(next, 0u) << "fe80::10's record, forgotten";
  EXPECT_EQ(next % RA_MAX_SOURCES, ids[0] % RA_MAX_SOURCES);
  EXPECT_EQ(idev->ra_sources[next % RA_MAX_SOURCES].gap, 10u) << "a gap of its own";
  at(520 + KEEP + 1);
  EXPECT_EQ(hear(idev, router(0)), 0u) << "fe80::10 heard again starts anew";
  at(950 + KEEP);  // fe80::11 silent for longer than 9000 s, heard on its own record
  EXPECT_EQ(hear(idev, router(1)), 0u) << "forgotten, heard once";
  EXPECT_TRUE(ipv6_ra_goes_before(idev, ids[1], base + 911, ids[2], base + 912)) << "its old entries: new";

  // Of two records silent for longer than 9000 s, the one heard less
  // recently goes, though the other was first heard earlier.
  forget_routers(idev);
  for (auto [t, i] : std::vector<std::pair<int, int>>{{0, 0}, {5, 1}, {15, 1}, {30, 0}}) {
    at(static_cast<unsigned long>(t));
    ids[i] = hear(idev, router(i));
  }
  for (int t : {20, 190}) {
    for (int i = 2; i < RA_MAX_SOURCES; i++) {
      at(static_cast<unsigned long>(t + i));
      (void)hear(idev, router(i));
    }
  }
  at(31 + KEEP);
  EXPECT_EQ(hear(idev, ap6("fe80::96")), 0u);
  at(41 + KEEP);
  u32 taker = hear(idev, ap6("fe80::96"));
  EXPECT_EQ(taker % RA_MAX_SOURCES, ids[1] % RA_MAX_SOURCES) << "fe80::11's record, last heard at 15";

  // Heard again while every record's router stands above it, fe80::95
  // keeps its place in the ring, overwriting none: through 10 newer
  // sources before and 148 after, until records are forgotten; the source
  // heard just before it is still remembered too.
  forget_routers(idev);
  for (int t : {0, 20}) {
    for (int i = 0; i < RA_MAX_SOURCES; i++) {
      at(static_cast<unsigned long>(t + i));
      (void)hear(idev, router(i));
    }
  }
  at(59);
  (void)hear(idev, ap6("fe80::94"));
  at(60);
  (void)hear(idev, ap6("fe80::95"));
  for (int i = 0; i < 10 + 1 + RA_HEARD_ONCE - 12; i++) {
    at(static_cast<unsigned long>(61 + i));
    if (i == 10) {
      EXPECT_EQ(hear(idev, ap6("fe80::95")), 0u) << "every record's router stands above it";
      continue;
    }
    ::snprintf(text, sizeof(text), "fe80::2:%x", i);
    (void)hear(idev, ap6(text));
  }
  at(52 + KEEP);
  EXPECT_NE(hear(idev, ap6("fe80::94")), 0u) << "fe80::10's record, forgotten: fe80::95's second hearing overwrote none";
  at(62 + KEEP);
  EXPECT_NE(hear(idev, ap6("fe80::95")), 0u) << "another forgotten record: fe80::95 kept its place";
  jiffies = base;
}

// Standing counts from a router's second hearing, its place among one
// tick's from that same hearing, and never ties; a router keeps its record
// and standing through silence and any number of sources heard once or
// routers newer on the link; the ring keeps a source's place when it is
// heard again. Each case hears sources at the given ticks, then asks, during an
// advertisement from `adv` at the last tick, whether it may take an entry
// of `of` (heard at `heard`, 0: before the advertisement) and which of two
// entries goes first.
TEST_F(Ip6RouteConf, RoutersStandFromOneHearingAndKeepTheirRecordsThroughNewerSources) {
  inet6_dev *idev = __in6_dev_get(dev1_);
  const unsigned long base = jiffies;
  char text[48];
  auto at = [&](unsigned long t) { jiffies = base + t; };
  auto src = [&](const char *name) { return ap6(name); };
  auto id_of = [&](const char *name) {
    for (const ra_source &r : idev->ra_sources)
      if (r.id && ipv6_addr_equal(&r.addr, ap6(name)))
        return r.id;
    return 0u;
  };
  // During an advertisement from adv: whether it may take an entry of
  // router `of` heard at `heard`.
  auto may_take = [&](const char *adv, u32 of, unsigned long heard) {
    ipv6_ra_source_begin(idev, src(adv));
    bool r = ipv6_ra_may_take(idev, of, heard);
    ipv6_ra_source_end(idev);
    return r;
  };

  // Sleepers: fe80::5 heard once before fe80::a became a router, and again
  // after: it stands from then, below fe80::a, whose first hearing 3 s
  // before its second counts.
  forget_routers(idev);
  at(0);
  (void)hear(idev, src("fe80::5"));
  at(100);
  (void)hear(idev, src("fe80::a"));
  at(400);
  u32 a = hear(idev, src("fe80::a"));
  at(700);
  u32 sleeper = hear(idev, src("fe80::5"));
  ASSERT_TRUE(a && sleeper);
  EXPECT_FALSE(may_take("fe80::5", a, base + 400)) << "the sleeper may not take fe80::a's places";
  EXPECT_TRUE(may_take("fe80::a", sleeper, base + 700));
  EXPECT_TRUE(ipv6_ra_goes_before(idev, sleeper, base + 700, a, base + 400));

  // Twins: two sources first heard in one tick never stand level: the one
  // heard first stands above, whichever became a router first.
  forget_routers(idev);
  at(0);
  (void)hear(idev, src("fe80::a"));
  (void)hear(idev, src("fe80::b"));
  at(100);
  u32 second = hear(idev, src("fe80::b"));
  at(300);
  u32 first = hear(idev, src("fe80::a"));
  EXPECT_FALSE(may_take("fe80::b", first, base + 100));
  EXPECT_TRUE(may_take("fe80::a", second, base + 100));
  EXPECT_TRUE(ipv6_ra_goes_before(idev, second, base + 100, first, base + 100));
  EXPECT_FALSE(ipv6_ra_goes_before(idev, first, base + 100, second, base + 100));
  // Its own entries from before an advertisement may go, never those it
  // names, in its own tick too.
  at(400);
  ipv6_ra_source_begin(idev, src("fe80::a"));
  EXPECT_TRUE(ipv6_ra_may_take(idev, first, base + 399));
  EXPECT_FALSE(ipv6_ra_may_take(idev, first, base + 400)) << "named in this advertisement's tick";
  ipv6_ra_source_end(idev);

  // A source heard once takes only places of the new: not a lapsed router's.
  forget_routers(idev);
  at(0);
  (void)hear(idev, src("fe80::c"));
  at(100);
  u32 lapsed = hear(idev, src("fe80::c"));
  at(1000);
  EXPECT_FALSE(may_take("fe80::d", lapsed, base + 100)) << "heard once, fe80::d takes no lapsed router's place";
  EXPECT_TRUE(may_take("fe80::d", RA_HEARD_ONCE_MARK | 1, base + 100));
  // A first gap of 1800 s or more counts as 1800 s.
  at(100 + 1900 * HZ);
  u32 slow = hear(idev, src("fe80::c"));
  at(200 + 1900 * HZ);
  (void)hear(idev, src("fe80::e"));
  at(200 + 3800 * HZ);
  u32 slow2 = hear(idev, src("fe80::e"));
  ASSERT_TRUE(slow && slow2);
  EXPECT_EQ(idev->ra_sources[slow2 % RA_MAX_SOURCES].gap, 1800 * HZ);

  // One standing, one hearing: fe80::7, heard once long before, heard
  // again in the tick of fe80::a's first advertisement (after it) stands
  // from then with that hearing's serial, below fe80::a, the serials
  // wrapping in between.
  forget_routers(idev);
  at(0);
  idev->ra_once_serial = 0xfffffff0;
  (void)hear(idev, src("fe80::7"));
  at(1000);
  idev->ra_once_serial = 0xfffffffe;
  (void)hear(idev, src("fe80::a"));
  u32 tick = hear(idev, src("fe80::7"));
  at(1350);
  a = hear(idev, src("fe80::a"));
  ASSERT_TRUE(a && tick);
  EXPECT_EQ(idev->ra_sources[tick % RA_MAX_SOURCES].since, base + 1000);
  EXPECT_EQ(idev->ra_sources[tick % RA_MAX_SOURCES].order, 0u) << "the serial of its second hearing";
  EXPECT_FALSE(may_take("fe80::7", a, base + 1350)) << "heard again in fe80::a's tick, after it";
  EXPECT_TRUE(ipv6_ra_goes_before(idev, tick, base + 1350, a, base + 1350));

  // Sixteen sources become routers between fe80::a's first and second
  // advertisement (first heard after it, or heard once before it and again
  // more than 4 s later): at its second fe80::a has a record and stands
  // above all of them.
  constexpr int SIXTEEN = 16;
  auto many = [&](int i) {
    ::snprintf(text, sizeof(text), "fe80::4:%x", i);
    return text;
  };
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "heard once before it" : "first heard after it");
    forget_routers(idev);
    for (int i = 0; i < SIXTEEN && before; i++)
      at(900), (void)hear(idev, src(many(i)));
    at(1000);
    EXPECT_EQ(hear(idev, src("fe80::a")), 0u);
    for (int round = 0; round < 2; round++) {
      for (int i = 0; i < SIXTEEN; i++) {
        if (!before || round)
          at((before ? 1320 : 1050 + 100 * round) + static_cast<unsigned long>(i)), (void)hear(idev, src(many(i)));
      }
    }
    at(1350);
    a = hear(idev, src("fe80::a"));
    ASSERT_NE(a, 0u) << "fe80::a's second advertisement";
    for (int i = 0; i < SIXTEEN; i++) {
      u32 other = id_of(many(i));
      ASSERT_NE(other, 0u) << i;
      EXPECT_TRUE(ipv6_ra_goes_before(idev, other, base + 1350, a, base + 1350)) << i;
      EXPECT_FALSE(may_take(many(i), a, base + 1350)) << i;
    }
  }

  // Away: fe80::a advertises every 3 s, then falls silent while 16
  // sources advertise at its pace from after it and 400 ever-new sources
  // are heard once, 20 a second; with 16 sleepers heard once before it
  // and again while it is away too. It lapses and keeps its record;
  // back, it is current again and stands above all of them.
  auto paced = [&](int i) {
    ::snprintf(text, sizeof(text), "fe80::3:%x", i);
    return text;
  };
  for (bool sleepers : {false, true}) {
    SCOPED_TRACE(sleepers ? "with sleepers" : "paced only");
    forget_routers(idev);
    for (int i = 0; i < SIXTEEN && sleepers; i++)
      at(static_cast<unsigned long>(i)), (void)hear(idev, src(many(i)));
    for (unsigned long t = 100; t <= 1000; t += 300)
      at(t), (void)hear(idev, src("fe80::a"));
    u32 away = id_of("fe80::a");
    ASSERT_NE(away, 0u);
    for (unsigned long t = 1100, n = 0; t <= 6000; t += 5) {
      if (t % 300 == 200) {
        for (int i = 0; i < SIXTEEN; i++)
          at(t), (void)hear(idev, src(paced(i)));
      }
      if (sleepers && t == 3000) {
        for (int i = 0; i < SIXTEEN; i++)
          at(t), (void)hear(idev, src(many(i)));
      }
      if (t >= 2000 && n < 400) {
        at(t);
        ::snprintf(text, sizeof(text), "fe80::5:%lx", n++);
        EXPECT_EQ(hear(idev, src(text)), 0u);
      }
    }
    EXPECT_EQ(id_of("fe80::a"), away) << "its record outlived its lapse and 400 sources heard once";
    EXPECT_TRUE(ipv6_ra_goes_before(idev, away, base + 1000, id_of(paced(0)), base + 5900)) << "lapsed";
    at(6100);
    u32 back = hear(idev, src("fe80::a"));
    EXPECT_EQ(back, away);
    for (int i = 0; i < SIXTEEN; i++) {
      EXPECT_TRUE(ipv6_ra_goes_before(idev, id_of(paced(i)), base + 6100, back, base + 6100)) << i;
      EXPECT_FALSE(may_take(paced(i), back, base + 6100)) << i;
      if (sleepers) {
        EXPECT_FALSE(may_take(many(i), back, base + 6100)) << i;
      }
    }
  }

  // Routers newer on the link never make the board forget one standing
  // above them: fe80::a, lapsed, outlives 200 routers heard twice after
  // it, each going silent; full, the records go from the router standing
  // lowest outside the 16 current standing highest, so the first newer
  // ones stay and the later take each other's. A router heard again among
  // 31 lapsed ones standing above it gets a record all the same.
  forget_routers(idev);
  at(0), (void)hear(idev, src("fe80::a"));
  at(300), (void)hear(idev, src("fe80::a"));
  auto newer = [&](int i) {
    ::snprintf(text, sizeof(text), "fe80::6:%x", i);
    return text;
  };
  for (int i = 0; i < 200; i++) {
    at(1000 + 20 * static_cast<unsigned long>(i)), (void)hear(idev, src(newer(i)));
    at(1010 + 20 * static_cast<unsigned long>(i)), (void)hear(idev, src(newer(i)));
  }
  EXPECT_NE(id_of("fe80::a"), 0u);
  EXPECT_NE(id_of(newer(0)), 0u) << "the newer routers standing highest stay";
  EXPECT_NE(id_of(newer(27)), 0u);
  EXPECT_EQ(id_of(newer(28)), 0u) << "forgotten, standing lowest";
  EXPECT_EQ(id_of(newer(100)), 0u);
  EXPECT_NE(id_of(newer(199)), 0u) << "current, the newest";
  at(6000), (void)hear(idev, src("fe80::b"));
  at(6100);
  u32 late = hear(idev, src("fe80::b"));
  ASSERT_NE(late, 0u) << "current among lapsed ones, it has a record";
  EXPECT_EQ(id_of(newer(199)), 0u) << "in the place of the one standing lowest";
  at(6200);
  EXPECT_EQ(hear(idev, src("fe80::a")), id_of("fe80::a"));
  EXPECT_FALSE(may_take("fe80::b", id_of("fe80::a"), base + 6200));

  // A router away keeps its record whatever lapsed routers stand above
  // it: 16 or 20 sources heard twice a second apart fall silent, fe80::a
  // advertises every 3.5 s from 3 s later for 21 s, then falls silent
  // too; 16 new sources become routers and go on. Their records come from
  // the 16 or 20 (each a router for a second), never from fe80::a, which,
  // back, stands above all 16 at once.
  auto olds = [&](int i) {
    ::snprintf(text, sizeof(text), "fe80::8:%x", i);
    return text;
  };
  for (int above : {16, 20}) {
    SCOPED_TRACE(std::to_string(above) + " lapsed routers above it");
    forget_routers(idev);
    for (unsigned long t : {0, 100})
      for (int i = 0; i < above; i++)
        at(t + static_cast<unsigned long>(i)), (void)hear(idev, src(olds(i)));
    for (unsigned long t = 400; t <= 2500; t += 350)
      at(t), (void)hear(idev, src("fe80::a"));
    u32 away = id_of("fe80::a");
    ASSERT_NE(away, 0u);
    for (unsigned long t = 4500; t <= 6000; t += 300)
      for (int i = 0; i < SIXTEEN; i++)
        at(t + static_cast<unsigned long>(i)), (void)hear(idev, src(paced(i)));
    for (int i = 0; i < SIXTEEN; i++)
      EXPECT_NE(id_of(paced(i)), 0u) << i;
    EXPECT_EQ(id_of("fe80::a"), away) << "its record outlived 16 newer routers";
    at(6100);
    EXPECT_EQ(hear(idev, src("fe80::a")), away);
    for (int i = 0; i < SIXTEEN; i++)
      EXPECT_FALSE(may_take(paced(i), away, base + 6100)) << i;
  }

  // Exactly 16 current routers are kept. With 15 current and 17 lapsed
  // holding every record, a newcomer heard twice takes a lapsed router's
  // record; with 16 current and 16 lapsed it gets none and every router
  // keeps its own. When all 32 are lapsed a newcomer takes one all the
  // same, and may take their places.
  for (int nlive : {15, 16, 0}) {
    SCOPED_TRACE(std::to_string(nlive) + " current routers");
    forget_routers(idev);
    for (int i = 0; i < RA_MAX_SOURCES - nlive; i++)
      for (unsigned long t : {0, 10})
        at(t + static_cast<unsigned long>(i)), (void)hear(idev, src(olds(i)));
    for (int i = 0; i < nlive; i++)
      for (unsigned long t : {100, 200})
        at(t + static_cast<unsigned long>(i)), (void)hear(idev, src(paced(i)));
    u32 held[RA_MAX_SOURCES];
    for (int i = 0; i < RA_MAX_SOURCES; i++)
      held[i] = idev->ra_sources[i].id;
    at(300), (void)hear(idev, src("fe80::b"));
    at(310);
    u32 late = hear(idev, src("fe80::b"));
    EXPECT_EQ(late != 0, nlive < 16) << "a record for the newcomer";
    for (int i = 0; i < nlive; i++)
      EXPECT_NE(id_of(paced(i)), 0u) << "current router " << i << " keeps its record";
    int kept = 0;
    for (int i = 0; i < RA_MAX_SOURCES; i++)
      kept += idev->ra_sources[i].id == held[i];
    EXPECT_EQ(kept, late ? RA_MAX_SOURCES - 1 : RA_MAX_SOURCES);
    u32 lapsed = 0;
    for (int i = 0; i < RA_MAX_SOURCES - nlive && !lapsed; i++)
      lapsed = id_of(olds(i));
    if (late) {
      EXPECT_TRUE(may_take("fe80::b", lapsed, base + 10)) << "a lapsed router's places";
    }
  }

  // A router silent past 9000 s that comes back is heard anew: its old
  // record is freed, not kept beside the new one.
  forget_routers(idev);
  at(0), (void)hear(idev, src("fe80::a"));
  at(10), (void)hear(idev, src("fe80::a"));
  at(20), (void)hear(idev, src("fe80::b"));
  at(30), (void)hear(idev, src("fe80::b"));
  for (unsigned long t : {11, 21})
    at(t + 9000UL * HZ), (void)hear(idev, src("fe80::a"));
  int records = 0;
  for (const ra_source &r : idev->ra_sources)
    records += r.id && ipv6_addr_equal(&r.addr, src("fe80::a"));
  EXPECT_EQ(records, 1);
  EXPECT_EQ(idev->ra_sources[id_of("fe80::a") % RA_MAX_SOURCES].since, base + 11 + 9000UL * HZ);

  // A source heard again while it stands too low for a record keeps its
  // place in the ring with that hearing as its last: when it gets one (a
  // record forgotten after 9000 s of silence), its gap counts from there.
  // 16 routers keep advertising (every 1000 s), 16 went silent at 1 s.
  constexpr unsigned long KEEP = 9000UL * HZ;
  forget_routers(idev);
  for (unsigned long t = 0; t <= KEEP; t += (t ? 1000 * HZ : 100)) {
    for (int i = 0; i < 2 * SIXTEEN; i++) {
      if (t <= 100 || i < SIXTEEN)
        at(t + static_cast<unsigned long>(i)), (void)hear(idev, src(many(i)));
    }
  }
  at(KEEP - 1000), (void)hear(idev, src("fe80::c"));
  at(KEEP - 500);
  EXPECT_EQ(hear(idev, src("fe80::c")), 0u) << "every record stands above it";
  at(KEEP + 500);
  u32 low = hear(idev, src("fe80::c"));
  ASSERT_NE(low, 0u) << "a record forgotten after 9000 s";
  EXPECT_EQ(idev->ra_sources[low % RA_MAX_SOURCES].gap, 1000u) << "from its last hearing";
  at(KEEP + 4501), (void)hear(idev, src("fe80::d"));  // fe80::c silent for more than four of its gaps
  at(KEEP + 4600);
  EXPECT_TRUE(may_take("fe80::d", low, base + KEEP + 500)) << "fe80::c has lapsed";

  // Full rate: 32 of 40 fixed sources hold records, the other 8 are heard
  // again and again, standing too low for one; fe80::a, heard once before,
  // is still remembered when they stop and gets a record at its next
  // hearing, the only current router.
  forget_routers(idev);
  at(0);
  (void)hear(idev, src("fe80::a"));
  for (unsigned long t = 10; t < 3000; t += 5) {
    for (int i = 0; i < 40; i++) {
      at(t);
      (void)hear(idev, src(paced(i)));
    }
  }
  at(3500);
  EXPECT_NE(hear(idev, src("fe80::a")), 0u) << "the 8 without records did not flush the ring";
  jiffies = base + 3600;
}

// Past the bound a new router or prefix from an advertisement takes the
// place of the learnt one that goes first (by its router's standing, never
// one of the advertising router's own). Its place is free at once, even
// while someone holds the route; configured routes, an address's own prefix
// route and a user's route with the learnt flags never go.
TEST_F(Ip6RouteConf, AFullBoundGivesUpTheLearntRouteWhoseRouterStandsLeast) {
  inet6_dev *idev1 = __in6_dev_get(dev1_), *idev2 = __in6_dev_get(dev2_);
  char text[48];
  auto router = [&](int i) {
    ::snprintf(text, sizeof(text), "fe80::%x", i + 1);
    return ap6(text);
  };
  auto has_router = [&](int i) {
    rt6_info *rt = rt6_get_dflt_router(router(i), dev1_);
    if (rt)
      ip6_rt_put(rt);
    return rt != nullptr;
  };
  // An advertisement from router i, ticks after the last: its default
  // route is added (making room) or refreshed.
  auto advertise = [&](int i, unsigned long ticks) {
    jiffies = jiffies + ticks;
    in6_addr from = *router(i);
    ipv6_ra_source_begin(idev1, &from);
    rt6_info *rt = rt6_get_dflt_router(&from, dev1_);
    if (rt) {
      rt6_ra_heard(rt, idev1);
    } else if (rt6_ra_make_room(idev1, RT6_RA_ROUTER)) {
      rt = rt6_add_dflt_router(&from, dev1_, 0);
      EXPECT_NE(rt, nullptr) << i;
    }
    if (rt) {
      rt6_set_expires(rt, jiffies + 600 * HZ);
      ip6_rt_put(rt);
    }
    ipv6_ra_source_end(idev1);
  };
  // A configured default route beside them.
  fib6_config mine = cfg("::", 0, dev1_, "fe80::abcd");
  ASSERT_EQ(ip6_route_add(&mine, nullptr), 0);
  EXPECT_TRUE(rt6_ra_make_room(idev1, RT6_RA_ROUTER)) << "room: nothing goes";
  // The link's router, heard again two seconds later; the rest once each
  // (fe80::10's frame twice, 20 ms apart).
  advertise(0, 1);
  advertise(0, 2 * HZ);
  for (int i = 1; i < RT6_RA_MAX_ROUTERS; i++)
    advertise(i, 1);
  advertise(RT6_RA_MAX_ROUTERS - 1, 2);
  EXPECT_FALSE(rt6_ra_room(idev1, RT6_RA_ROUTER));
  // Heard once and least recently: fe80::2, not fe80::1.
  advertise(0x100, 1);
  EXPECT_TRUE(has_router(0x100));
  EXPECT_FALSE(has_router(1));
  EXPECT_TRUE(has_router(0) && has_router(2));
  EXPECT_EQ(atomic_read(&idev1->ra_routers), RT6_RA_MAX_ROUTERS);
  // A stream of ever-new routers churns only their own places and those
  // of routers heard once, a frame sent twice among them.
  for (int i = 0x200; i < 0x200 + 3 * RT6_RA_MAX_ROUTERS; i++)
    advertise(i, 1);
  EXPECT_FALSE(has_router(RT6_RA_MAX_ROUTERS - 1)) << "a frame sent twice earns no standing";
  EXPECT_TRUE(has_router(0)) << "the link's router stays";
  EXPECT_TRUE(has_router(0x200 + 3 * RT6_RA_MAX_ROUTERS - 1)) << "the newest is listed";
  EXPECT_EQ(atomic_read(&idev1->ra_routers), RT6_RA_MAX_ROUTERS);
  // Held by a socket's cached route, the router that goes frees its place
  // at once: the next one is listed while the first is still held.
  advertise(0, 1);
  for (int i = 0x400; i < 0x400 + RT6_RA_MAX_ROUTERS - 1; i++)
    advertise(i, 1);
  rt6_info *held = rt6_get_dflt_router(router(0x400), dev1_);
  ASSERT_NE(held, nullptr);
  advertise(0x500, 1);
  EXPECT_FALSE(has_router(0x400)) << "the oldest of those heard once went";
  EXPECT_TRUE(has_router(0x500)) << "in its place, though it is still held";
  EXPECT_EQ(atomic_read(&idev1->ra_routers), RT6_RA_MAX_ROUTERS);
  ip6_rt_put(held);
  host::rcu_grace_period();
  host::rcu_grace_period();
  EXPECT_EQ(atomic_read(&idev1->ra_routers), RT6_RA_MAX_ROUTERS) << "its last release gives nothing back twice";
  // A fixed set of 20 repeated every second while the link's router
  // advertises every 4: it never goes, the set churns among itself.
  for (int round = 0; round < 12; round++) {
    for (int i = 0x300; i < 0x314; i++)
      advertise(i, 5);
    if (round % 4 == 3)
      advertise(0, 1);
    jiffies = jiffies + HZ;
    EXPECT_TRUE(has_router(0)) << round;
  }
  rt6_info *conf = rt6_get_dflt_router(ap6("fe80::abcd"), dev1_);
  EXPECT_EQ(conf, nullptr) << "a configured default route is no learnt router";
  bool configured = false;
  for (rt6_info *rt = main_->tb6_root.leaf; rt; rt = rt6_next(rt))
    configured |= ipv6_addr_equal(&rt->rt6i_gateway, ap6("fe80::abcd"));
  EXPECT_TRUE(configured) << "the configured default route stays";

  // A user's routes with the learnt flags (as SIOCADDRT may give them) hold
  // places but never give them up.
  for (int i = 0; i < RT6_RA_MAX_ROUTERS; i++) {
    ::snprintf(text, sizeof(text), "fe80::2:%x", i + 1);
    fib6_config user = cfg("::", 0, dev2_, text);
    user.fc_flags |= RTF_ADDRCONF | RTF_DEFAULT;
    ASSERT_EQ(ip6_route_add(&user, nullptr), 0) << text;
  }
  EXPECT_FALSE(rt6_ra_make_room(idev2, RT6_RA_ROUTER)) << "only a user's routes hold dev2's places";
  EXPECT_EQ(atomic_read(&idev2->ra_routers), RT6_RA_MAX_ROUTERS);

  // Prefixes, learnt once each from the highest address down: the first
  // learnt goes first, not the first in the tree. An address's own prefix
  // route and a configured one beside them take no place.
  auto prefix = [&](int i) {
    ::snprintf(text, sizeof(text), "2001:db8:%x::", i + 1);
    return ap6(text);
  };
  auto has_prefix = [&](int i) {
    ::snprintf(text, sizeof(text), "2001:db8:%x::", i + 1);
    return route_at(text, 64) != nullptr;
  };
  addrconf_prefix_route(ap6("2001:db8:ffff::"), 64, dev1_, 0, 0);
  fib6_config on = cfg("2001:db8:fffe::", 64, dev1_);
  ASSERT_EQ(ip6_route_add(&on, nullptr), 0);
  for (int i = RT6_RA_MAX_PREFIXES - 1; i >= 0; i--) {
    jiffies = jiffies + 1;
    addrconf_prefix_route(prefix(i), 64, dev1_, 0, RTF_ADDRCONF | RTF_PREFIX_RT);
  }
  EXPECT_FALSE(rt6_ra_room(idev1, RT6_RA_PREFIX));
  for (int i = 0; i < 3; i++) {
    jiffies = jiffies + 1;
    EXPECT_TRUE(rt6_ra_make_room(idev1, RT6_RA_PREFIX)) << i;
    addrconf_prefix_route(prefix(0x100 + i), 64, dev1_, 0, RTF_ADDRCONF | RTF_PREFIX_RT);
  }
  for (int i = RT6_RA_MAX_PREFIXES - 3; i < RT6_RA_MAX_PREFIXES; i++)
    EXPECT_FALSE(has_prefix(i)) << "learnt first: " << i;
  EXPECT_TRUE(has_prefix(0) && has_prefix(RT6_RA_MAX_PREFIXES - 4));
  for (int i = 0x100; i <= 0x102; i++)
    EXPECT_TRUE(has_prefix(i)) << i;
  EXPECT_EQ(atomic_read(&idev1->ra_prefixes), RT6_RA_MAX_PREFIXES);
  EXPECT_NE(route_at("2001:db8:ffff::", 64), nullptr);
  EXPECT_NE(route_at("2001:db8:fffe::", 64), nullptr);
  // A router's advertisement never makes room out of its own prefixes:
  // with every place its own there is none; another router's takes one.
  ipv6_ra_source_begin(idev1, ap6("fe80::7:1"));
  for (int i = 0; i < RT6_RA_MAX_PREFIXES; i++) {
    jiffies = jiffies + 1;
    if (rt6_ra_make_room(idev1, RT6_RA_PREFIX))
      addrconf_prefix_route(prefix(0x200 + i), 64, dev1_, 0, RTF_ADDRCONF | RTF_PREFIX_RT);
  }
  for (int i = 0; i < RT6_RA_MAX_PREFIXES; i++)
    EXPECT_TRUE(has_prefix(0x200 + i)) << i;
  EXPECT_FALSE(rt6_ra_make_room(idev1, RT6_RA_PREFIX)) << "every place is the advertising router's";
  ipv6_ra_source_end(idev1);
  jiffies = jiffies + 1;
  ipv6_ra_source_begin(idev1, ap6("fe80::7:2"));
  EXPECT_TRUE(rt6_ra_make_room(idev1, RT6_RA_PREFIX)) << "another router's advertisement";
  ipv6_ra_source_end(idev1);
  EXPECT_FALSE(has_prefix(0x200)) << "the least recent of fe80::7's";
  EXPECT_TRUE(rt6_ra_make_room(idev2, RT6_RA_PREFIX)) << "dev2 has room";

  rt6_ifdown(&init_net, dev1_);
  rt6_ifdown(&init_net, dev2_);
  host::rcu_grace_period();
  host::rcu_grace_period();
  EXPECT_EQ(atomic_read(&idev1->ra_routers), 0);
  EXPECT_EQ(atomic_read(&idev1->ra_prefixes), 0);
  EXPECT_EQ(atomic_read(&idev2->ra_routers), 0);
}

// A model of the routers' standing, checked against the code over seeded
// random hearing sequences: every source's hearings kept, no bound. A
// router stands from its second hearing, or its first if that was at most
// 4 s before (and from that hearing's serial among one tick's); it is
// current while silent for no more than four of its longest gaps. What the
// board promises, checked after each advertisement:
//  - a router holds a record with the model's standing, serial, last
//    hearing and gap from its second hearing on, and loses it only while
//    16 current routers stand above it, or, lapsed, while 16 other lapsed
//    routers advertised for longer (from their standing to their last
//    hearing; or as long, standing above it), or once silent past 9000 s;
//  - no default route of a router was taken by a source the model ranks
//    below it.
// Checked for the routers the ring covers (heard again while fewer than
// 160 sources new to the ring came in between) until they lose a record
// as the promise allows; from then on the board's view of them may differ
// from the model's, so they count as possibly lapsed. The first sequence is
// a fixed one: 16 routers heard twice and silent, a router that advertises
// for 21 s, is away while 16 newer ones become routers, and comes back.
// ZAVIK_RA_MODEL_SEQUENCES (default 400) and ZAVIK_RA_MODEL_SEED (default
// 1) choose the random ones ("make ra-model").
TEST_F(Ip6RouteConf, SeededHearingsKeepTheRoutersAModelRanksHighest) {
  inet6_dev *idev = __in6_dev_get(dev1_), *scratch = __in6_dev_get(dev2_);
  auto env = [](const char *name, unsigned long dflt) {
    const char *v = ::getenv(name);
    return v && *v ? std::strtoul(v, nullptr, 10) : dflt;
  };
  const unsigned long sequences = env("ZAVIK_RA_MODEL_SEQUENCES", 400), first_seed = env("ZAVIK_RA_MODEL_SEED", 1);
  constexpr unsigned long REPEAT = HZ / 20, FIRST = 4 * HZ, MAX_GAP = 1800UL * HZ;
  // The current routers standing highest that always hold records, and as
  // many lapsed routers that advertised for longer before a lapsed one may
  // be forgotten.
  constexpr int KEPT = 16;
  constexpr unsigned long KEEP = 9000UL * HZ;
  const unsigned long base = jiffies;
  struct event {
    unsigned long t;
    u32 sub;  // order within a tick
    int src;
  };
  struct source {
    in6_addr addr;
    int count = 0;  // hearings counted (those 50 ms or more after the last)
    unsigned long first = 0, last = 0, gap = 0, since = 0;
    u32 first_k = 0, k = 0;  // serials (event indices) of its first hearing and of its standing
    bool covered = false;  // heard again while the ring remembered it
    bool diverged = false;  // lost a record (or got none) as the promise allows
    long ring_at = 0;
  };
  auto above = [](const source &a, const source &b) {
    return a.since != b.since ? a.since < b.since : a.k < b.k;
  };
  // a advertised for longer than b, or as long standing above it.
  auto longer = [&](const source &a, const source &b) {
    unsigned long sa = a.last - a.since, sb = b.last - b.since;
    return sa != sb ? sa > sb : above(a, b);
  };
  unsigned long events_run = 0, checked = 0, takes = 0;
  for (unsigned long n = 0; n <= sequences && !HasFailure(); n++) {
    const unsigned long seed = n ? first_seed + n - 1 : 0;
    SCOPED_TRACE(n ? "seed " + std::to_string(seed) : std::string("the fixed sequence"));
    std::mt19937 rng(static_cast<u32>(seed));
    auto uni = [&](long lo, long hi) { return static_cast<unsigned long>(std::uniform_int_distribution<long>(lo, hi)(rng)); };
    std::vector<source> src;
    std::vector<event> ev;
    auto fresh = [&] {
      src.emplace_back();
      return static_cast<int>(src.size() - 1);
    };
    auto add = [&](unsigned long t, int s) { ev.push_back({t, static_cast<u32>(rng()), s}); };
    if (!n) {
      // 16 routers for a second, then silent; a router every 3.5 s for
      // 21 s from 3 s later; 16 newer routers every 3 s from 45 s; the
      // router back at 60 s.
      for (int i = 0; i < 16; i++) {
        int s = fresh();
        add(static_cast<unsigned long>(i), s);
        add(100 + static_cast<unsigned long>(i), s);
      }
      int away = fresh();
      for (unsigned long t = 400; t <= 2500; t += 350)
        add(t, away);
      for (int i = 0; i < 16; i++) {
        int s = fresh();
        for (unsigned long t = 4500; t <= 12500; t += 300)
          add(t + static_cast<unsigned long>(i), s);
      }
      for (unsigned long t = 6000; t <= 12500; t += 350)
        add(t, away);
      std::sort(ev.begin(), ev.end(), [](const event &a, const event &b) { return a.t != b.t ? a.t < b.t : a.sub < b.sub; });
    } else {
      const unsigned long span = uni(30000, 90000);
      // Routers advertising every 3-4 s (or 0.5-10 s), some falling silent
      // and returning, some stopping.
      for (int n = static_cast<int>(uni(1, 5)); n > 0; n--) {
        int s = fresh();
        bool radvd = uni(0, 3) != 0;
        unsigned long t = uni(0, static_cast<long>(span / 2)), end = uni(0, 2) ? span : uni(static_cast<long>(t), static_cast<long>(span));
        bool away = uni(0, 2) == 0;
        while (t < end) {
          add(t, s);
          t += radvd ? uni(300, 400) : uni(50, 1000);
          if (away && uni(0, 30) == 0) {
            t += uni(1000, 20000);
            away = false;
          }
        }
      }
      // Fixed sets repeated at a pace, from full rate to a router's, some
      // sending each frame twice.
      for (int n = static_cast<int>(uni(0, 2)); n > 0; n--) {
        int k = static_cast<int>(uni(2, 24)), first = static_cast<int>(src.size());
        for (int i = 0; i < k; i++)
          (void)fresh();
        unsigned long pace = uni(0, 1) ? uni(5, 20) : uni(100, 400), start = uni(0, static_cast<long>(span));
        bool twice = uni(0, 2) == 0;
        unsigned long rounds = std::min<unsigned long>(1500 / static_cast<unsigned long>(k), uni(2, 200));
        for (unsigned long r = 0; r < rounds && start + r * pace < span; r++) {
          for (int i = 0; i < k; i++) {
            add(start + r * pace, first + i);
            if (twice)
              add(start + r * pace + uni(1, 3), first + i);
          }
        }
      }
      // Sleepers: heard once, again within or beyond 4 s, some a third time.
      for (int n = static_cast<int>(uni(0, 20)); n > 0; n--) {
        int s = fresh();
        unsigned long t = uni(0, static_cast<long>(span));
        add(t, s);
        t += uni(0, 1) ? uni(5, 400) : uni(401, 6000);
        add(t, s);
        if (uni(0, 2) == 0)
          add(t + uni(5, 3000), s);
      }
      // Groups heard twice and silent, some coming back later.
      for (int n = static_cast<int>(uni(0, 3)); n > 0; n--) {
        unsigned long t = uni(0, static_cast<long>(span)), d = uni(5, 400);
        for (int i = static_cast<int>(uni(8, 24)); i > 0; i--) {
          int s = fresh();
          add(t + static_cast<unsigned long>(i), s);
          add(t + d + static_cast<unsigned long>(i), s);
          if (uni(0, 3) == 0)
            add(t + d + uni(500, 20000), s);
        }
      }
      // Floods of ever-new sources, heard once or (as routers) twice.
      for (int n = static_cast<int>(uni(0, 3)); n > 0; n--) {
        unsigned long t = uni(0, static_cast<long>(span)), step = uni(1, 20);
        bool routers = uni(0, 3) == 0;
        for (int i = static_cast<int>(uni(20, 200)); i > 0; i--, t += step) {
          int s = fresh();
          add(t, s);
          if (routers)
            add(t + uni(5, 200), s);
        }
      }
      std::sort(ev.begin(), ev.end(), [](const event &a, const event &b) { return a.t != b.t ? a.t < b.t : a.sub < b.sub; });
      // Sources heard in the tick of another's hearing, before or after it,
      // and again later.
      for (int n = static_cast<int>(uni(0, 5)); n > 0 && !ev.empty(); n--) {
        const event at = ev[uni(0, static_cast<long>(ev.size() - 1))];
        int s = fresh();
        ev.push_back({at.t, at.sub + (uni(0, 1) ? 1 : static_cast<u32>(-1)), s});
        ev.push_back({at.t + uni(5, 600), static_cast<u32>(rng()), s});
      }
      std::sort(ev.begin(), ev.end(), [](const event &a, const event &b) { return a.t != b.t ? a.t < b.t : a.sub < b.sub; });
    }
    // Addresses, none two of one key in the ring (a collision makes two
    // sources one, as the keyed hash allows; the model keeps them apart).
    for (int attempt = 0;; attempt++) {
      ASSERT_LT(attempt, 8);
      u32 salt = static_cast<u32>(rng());
      for (size_t i = 0; i < src.size(); i++) {
        in6_addr &a = src[i].addr;
        a = {};
        a.in6_u.u6_addr8[0] = 0xfe;
        a.in6_u.u6_addr8[1] = 0x80;
        for (int b = 0; b < 4; b++) {
          a.in6_u.u6_addr8[8 + b] = static_cast<u8>(salt >> (8 * b));
          a.in6_u.u6_addr8[12 + b] = static_cast<u8>(i >> (8 * b));
        }
      }
      bool collide = false;
      constexpr size_t BLOCK = RA_HEARD_ONCE / 2;
      for (size_t a = 0; a < src.size() && !collide; a += BLOCK) {
        for (size_t b = a; b < src.size() && !collide; b += BLOCK) {
          forget_routers(scratch);
          for (size_t blk : a == b ? std::vector<size_t>{a} : std::vector<size_t>{a, b}) {
            for (size_t i = blk; i < std::min(blk + BLOCK, src.size()) && !collide; i++) {
              u32 next = scratch->ra_once_next;
              (void)hear(scratch, &src[i].addr);
              collide = scratch->ra_once_next == next;
            }
          }
        }
      }
      if (!collide)
        break;
    }
    // The run: the code's view after each advertisement against the model's.
    forget_routers(idev);
    u32 serial0 = idev->ra_once_serial + 1;
    long ring = 0;
    auto gateways = [&] {
      std::vector<in6_addr> out;
      for (rt6_info *rt = main_->tb6_root.leaf; rt; rt = rt6_next(rt))
        if (rt->rt6i_protocol == RTPROT_RA && rt->dst.dev == dev1_)
          out.push_back(rt->rt6i_gateway);
      return out;
    };
    std::vector<int> routers;
    for (size_t k = 0; k < ev.size() && !HasFailure(); k++) {
      const unsigned long now = ev[k].t;
      jiffies = base + now;
      source &s = src[ev[k].src];
      // The model.
      bool counted = !s.count || now - s.last >= REPEAT;
      if (counted) {
        if (++s.count == 1) {
          s.first = now, s.first_k = static_cast<u32>(k);
          s.ring_at = ++ring;
        } else {
          unsigned long gap = std::min(now - s.last, MAX_GAP);
          if (s.count == 2) {
            bool early = now - s.first <= FIRST;
            s.since = early ? s.first : now;
            s.k = early ? s.first_k : static_cast<u32>(k);
            s.gap = gap;
            s.covered = ring - s.ring_at < RA_HEARD_ONCE;
            routers.push_back(ev[k].src);
          } else if (gap > s.gap) {
            s.gap = gap;
          }
        }
        s.last = now;
      }
      if (s.count >= 2 ? !s.covered || s.diverged : !counted)
        ring++;  // may take a place in the ring
      // The records before the advertisement: which it took from whom.
      u32 held[RA_MAX_SOURCES];
      in6_addr held_addr[RA_MAX_SOURCES];
      for (int i = 0; i < RA_MAX_SOURCES; i++)
        held[i] = idev->ra_sources[i].id, held_addr[i] = idev->ra_sources[i].addr;
      // The code: the advertisement's default route, room made for it.
      ipv6_ra_source_begin(idev, &s.addr);
      rt6_info *rt = rt6_get_dflt_router(&s.addr, dev1_);
      if (rt) {
        rt6_ra_heard(rt, idev);
      } else {
        std::vector<in6_addr> before = gateways();
        if (rt6_ra_make_room(idev, RT6_RA_ROUTER))
          rt = rt6_add_dflt_router(&s.addr, dev1_, 0);
        std::vector<in6_addr> after = gateways();
        for (const in6_addr &g : before) {
          if (std::any_of(after.begin(), after.end(), [&](const in6_addr &x) { return ipv6_addr_equal(&x, &g); }))
            continue;
          // g's route gave its place up to s: never when the model ranks s
          // below g (a heard-once source below a router, a current router
          // below one standing above it).
          const source &v = src[g.in6_u.u6_addr8[12] | g.in6_u.u6_addr8[13] << 8 | g.in6_u.u6_addr8[14] << 16];
          if (v.count < 2 || !v.covered || v.diverged)
            continue;
          takes++;
          bool v_current = now - v.last <= 4 * v.gap;
          bool s_router = s.count >= 2;
          EXPECT_FALSE((!s_router) || (v_current && above(v, s)))
              << "event " << k << " at " << now << ": source " << ev[k].src << " took the route of router "
              << (&v - src.data());
        }
      }
      if (rt) {
        rt6_set_expires(rt, jiffies + 9000 * HZ);
        ip6_rt_put(rt);
      }
      ipv6_ra_source_end(idev);
      EXPECT_LE(atomic_read(&idev->ra_routers), RT6_RA_MAX_ROUTERS);
      // Whether the promise lets the board forget router x now (or give
      // it no record): 16 current routers standing above it, or, lapsed,
      // 16 other lapsed ones that advertised for longer, or 9000 s of
      // silence. A router the board's view may differ on counts as lapsed
      // (its record, if any, stands no higher and advertised no longer).
      auto may_forget = [&](const source &x) {
        if (now - x.last > KEEP)
          return true;
        bool x_lapsed = now - x.last > 4 * x.gap;
        int over = 0, outlasting = 0;
        for (int r : routers) {
          const source &y = src[r];
          if (&y == &x)
            continue;
          bool y_lapsed = now - y.last > 4 * y.gap;
          over += !y_lapsed && above(y, x);
          outlasting += x_lapsed && (y_lapsed || !y.covered || y.diverged) && longer(y, x);
        }
        return over >= KEPT || outlasting >= KEPT;
      };
      auto source_at = [&](const in6_addr &a) -> source & {
        return src[a.in6_u.u6_addr8[12] | a.in6_u.u6_addr8[13] << 8 | a.in6_u.u6_addr8[14] << 16];
      };
      for (int i = 0; i < RA_MAX_SOURCES; i++) {
        if (!held[i] || idev->ra_sources[i].id == held[i])
          continue;
        source &x = source_at(held_addr[i]);
        if (x.covered && !x.diverged && !may_forget(x))
          ADD_FAILURE() << "event " << k << " at " << now << ": router " << (&x - src.data()) << " lost its record to "
                        << ev[k].src;
        x.diverged = true;
      }
      if (s.count >= 2 && s.covered && !s.diverged) {
        const ra_source *rec = nullptr;
        for (const ra_source &x : idev->ra_sources)
          if (x.id && ipv6_addr_equal(&x.addr, &s.addr))
            rec = &x;
        if (!rec) {
          if (!may_forget(s))
            ADD_FAILURE() << "event " << k << " at " << now << ": router " << ev[k].src << " has no record";
          s.diverged = true;
        } else {
          checked++;
          EXPECT_EQ(rec->since, base + s.since) << "event " << k << ": router " << ev[k].src;
          EXPECT_EQ(rec->order, serial0 + s.k) << "event " << k << ": router " << ev[k].src;
          EXPECT_EQ(rec->last, base + s.last) << "event " << k << ": router " << ev[k].src;
          EXPECT_EQ(rec->gap, s.gap) << "event " << k << ": router " << ev[k].src;
        }
      }
    }
    events_run += ev.size();
    rt6_ifdown(&init_net, dev1_);
    host::rcu_grace_period();
    host::rcu_grace_period();
  }
  forget_routers(idev);
  forget_routers(scratch);
  jiffies = base;
  EXPECT_GT(checked, 10 * sequences) << "the sequences heard covered routers";
  ::printf("%lu sequences, %lu advertisements, %lu record checks, %lu routes of routers taken\n", sequences,
           events_run, checked, takes);
}

// What an advertisement names stays the mark of the router that stands
// highest among those naming it, and a router's next advertisement always
// brings back what it names. The link's router fe80::a (a default route,
// prefixes 2001:db8:a0::/64 and a1::/64) advertises every 3 s; then:
//  - hijack: a fresh source names fe80::a's prefixes and 17 fresh sources
//    four prefixes of their own each, past the bound: fe80::a's stay;
//  - spoofed: in fe80::a's name, its prefixes with valid lifetime 0, then
//    64 others in 8 advertisements: its next advertisement has both back;
//  - newer: with every prefix place fe80::a's, a router that keeps
//    advertising but came after it gets none, nor one heard once before it
//    and again after it; one heard again before it does.
TEST_F(Ip6RouteConf, NamedEntriesKeepTheirHighestRouterAndARoutersNextAdvertisementBringsItsOwnBack) {
  inet6_dev *idev = __in6_dev_get(dev1_);
  char text[48];
  struct prefix_opt {
    std::string prefix;
    bool valid;  // else valid lifetime 0
  };
  // One advertisement from src, ticks after the last, as ND and
  // autoconfiguration take it in: its default route, then its prefixes.
  auto advertise = [&](const char *src, unsigned long ticks, bool router, const std::vector<prefix_opt> &prefixes) {
    jiffies = jiffies + ticks;
    in6_addr from = addr6(src);
    ipv6_ra_source_begin(idev, &from);
    rt6_info *rt = rt6_get_dflt_router(&from, dev1_);
    if (rt)
      rt6_ra_heard(rt, idev);
    else if (router && rt6_ra_make_room(idev, RT6_RA_ROUTER))
      rt = rt6_add_dflt_router(&from, dev1_, 0);
    if (rt) {
      rt6_set_expires(rt, jiffies + 1800 * HZ);
      ip6_rt_put(rt);
    }
    for (const prefix_opt &p : prefixes) {
      rt6_info *known = route_at(p.prefix.c_str(), 64);
      if (known && !p.valid) {
        dst_hold(&known->dst);
        (void)ip6_del_rt(known);
      } else if (known) {
        rt6_ra_heard(known, idev);
      } else if (p.valid) {
        (void)rt6_ra_make_room(idev, RT6_RA_PREFIX);
        addrconf_prefix_route(ap6(p.prefix.c_str()), 64, dev1_, 0, RTF_ADDRCONF | RTF_PREFIX_RT);
      }
    }
    ipv6_ra_source_end(idev);
  };
  auto whole = [&] {
    rt6_info *rt = rt6_get_dflt_router(ap6("fe80::a"), dev1_);
    if (rt)
      ip6_rt_put(rt);
    return rt && route_at("2001:db8:a0::", 64) && route_at("2001:db8:a1::", 64);
  };
  const std::vector<prefix_opt> own = {{"2001:db8:a0::", true}, {"2001:db8:a1::", true}};
  // Prefixes 2001:db8:(1000 + from)::/64 onwards.
  auto fresh = [&](int from, int count) {
    std::vector<prefix_opt> out;
    for (int i = from; i < from + count; i++) {
      ::snprintf(text, sizeof(text), "2001:db8:%x::", 0x1000 + i);
      out.push_back({text, true});
    }
    return out;
  };
  for (const char *shape : {"hijack", "spoofed", "newer"}) {
    SCOPED_TRACE(shape);
    forget_routers(idev);
    bool newer = !::strcmp(shape, "newer");
    if (newer) {
      advertise("fe80::5", HZ, false, {});
      advertise("fe80::5", HZ, false, {});
      advertise("fe80::6", HZ, false, {});
    }
    for (int i = 0; i < 3; i++)
      advertise("fe80::a", 3 * HZ, true, own);
    ASSERT_TRUE(whole());
    int n = 0;
    if (!::strcmp(shape, "hijack")) {
      advertise("fe80::f", HZ, true, own);
      for (int round = 0; round < 4; round++) {
        for (int i = 0; i < 17; i++) {
          ::snprintf(text, sizeof(text), "fe80::1:%x", n);
          advertise(text, 6, true, fresh(n * 4, 4));
          n++;
          EXPECT_TRUE(whole()) << n;
        }
      }
      EXPECT_FALSE(rt6_ra_room(idev, RT6_RA_PREFIX)) << "the flood filled every other place";
    } else if (newer) {
      std::vector<prefix_opt> all = own, more = fresh(0x900, RT6_RA_MAX_PREFIXES - 2);
      all.insert(all.end(), more.begin(), more.end());
      advertise("fe80::a", 3 * HZ, true, all);
      EXPECT_FALSE(rt6_ra_room(idev, RT6_RA_PREFIX));
      advertise("fe80::b", HZ, true, {});
      advertise("fe80::b", HZ, true, fresh(0x980, 1));
      EXPECT_EQ(route_at(fresh(0x980, 1)[0].prefix.c_str(), 64), nullptr) << "fe80::b came after fe80::a";
      EXPECT_TRUE(whole());
      for (const prefix_opt &p : more)
        EXPECT_NE(route_at(p.prefix.c_str(), 64), nullptr);
      advertise("fe80::6", HZ, false, fresh(0x982, 1));
      EXPECT_EQ(route_at(fresh(0x982, 1)[0].prefix.c_str(), 64), nullptr)
          << "fe80::6 was heard once before fe80::a, and again only after it";
      EXPECT_TRUE(whole());
      advertise("fe80::5", HZ, false, fresh(0x981, 1));
      EXPECT_NE(route_at(fresh(0x981, 1)[0].prefix.c_str(), 64), nullptr) << "fe80::5 was a router before fe80::a";
    } else {
      advertise("fe80::a", HZ, true, {{"2001:db8:a0::", false}, {"2001:db8:a1::", false}});
      for (int i = 0; i < 8; i++)
        advertise("fe80::a", 1, false, fresh(0x800 + i * 8, 8));
      EXPECT_FALSE(rt6_ra_room(idev, RT6_RA_PREFIX));
      EXPECT_EQ(route_at("2001:db8:a0::", 64), nullptr);
      advertise("fe80::a", 3 * HZ, true, own);
      EXPECT_TRUE(whole()) << "its next advertisement";
      EXPECT_FALSE(rt6_ra_room(idev, RT6_RA_PREFIX));
      for (const prefix_opt &p : fresh(0x808, 56))
        EXPECT_NE(route_at(p.prefix.c_str(), 64), nullptr) << "the least recently heard of its own go first";
    }
    for (int i = 0; i < 3; i++) {
      advertise("fe80::a", 3 * HZ, true, own);
      EXPECT_TRUE(whole()) << "its advertisement " << i << " after";
    }
    rt6_ifdown(&init_net, dev1_);
    host::rcu_grace_period();
    host::rcu_grace_period();
    EXPECT_EQ(atomic_read(&idev->ra_prefixes), 0);
  }
  jiffies = jiffies + 1;
}

// Each bound counts only its own kind: with the router and the prefix
// places both full, room for a router gives a router up and room for a
// prefix a prefix, and the other kind keeps every place.
TEST_F(Ip6RouteConf, EachLearntBoundCountsAndGivesUpOnlyItsOwnKind) {
  inet6_dev *idev1 = __in6_dev_get(dev1_);
  char text[48];
  auto add_router = [&](int i) {
    ::snprintf(text, sizeof(text), "fe80::%x", i + 1);
    rt6_info *rt = rt6_add_dflt_router(ap6(text), dev1_, 0);
    ASSERT_NE(rt, nullptr) << text;
    rt6_set_expires(rt, jiffies + 600 * HZ);
    ip6_rt_put(rt);
  };
  auto routers = [&] {
    int listed = 0;
    for (int i = 0; i <= RT6_RA_MAX_ROUTERS; i++) {
      ::snprintf(text, sizeof(text), "fe80::%x", i + 1);
      if (rt6_info *rt = rt6_get_dflt_router(ap6(text), dev1_)) {
        listed++;
        ip6_rt_put(rt);
      }
    }
    return listed;
  };
  auto prefixes = [&] {
    int listed = 0;
    for (int i = 0; i <= RT6_RA_MAX_PREFIXES; i++) {
      ::snprintf(text, sizeof(text), "2001:db8:%x::", i + 1);
      listed += route_at(text, 64) != nullptr;
    }
    return listed;
  };
  for (int i = 0; i < RT6_RA_MAX_ROUTERS; i++)
    add_router(i);
  for (int i = 0; i < RT6_RA_MAX_PREFIXES; i++) {
    ::snprintf(text, sizeof(text), "2001:db8:%x::", i + 1);
    addrconf_prefix_route(ap6(text), 64, dev1_, 0, RTF_ADDRCONF | RTF_PREFIX_RT);
  }
  ASSERT_EQ(routers(), RT6_RA_MAX_ROUTERS);
  ASSERT_EQ(prefixes(), RT6_RA_MAX_PREFIXES);

  EXPECT_TRUE(rt6_ra_make_room(idev1, RT6_RA_ROUTER)) << "both full: a router makes way for a router";
  EXPECT_EQ(routers(), RT6_RA_MAX_ROUTERS - 1);
  EXPECT_EQ(prefixes(), RT6_RA_MAX_PREFIXES);
  EXPECT_EQ(atomic_read(&idev1->ra_routers), RT6_RA_MAX_ROUTERS - 1);
  EXPECT_EQ(atomic_read(&idev1->ra_prefixes), RT6_RA_MAX_PREFIXES);
  add_router(RT6_RA_MAX_ROUTERS);
  EXPECT_EQ(atomic_read(&idev1->ra_routers), RT6_RA_MAX_ROUTERS);

  EXPECT_TRUE(rt6_ra_make_room(idev1, RT6_RA_PREFIX)) << "both full: a prefix makes way for a prefix";
  EXPECT_EQ(prefixes(), RT6_RA_MAX_PREFIXES - 1);
  EXPECT_EQ(routers(), RT6_RA_MAX_ROUTERS);
  EXPECT_EQ(atomic_read(&idev1->ra_prefixes), RT6_RA_MAX_PREFIXES - 1);
  EXPECT_EQ(atomic_read(&idev1->ra_routers), RT6_RA_MAX_ROUTERS);

  rt6_ifdown(&init_net, dev1_);
  host::rcu_grace_period();
  host::rcu_grace_period();
  EXPECT_EQ(atomic_read(&idev1->ra_routers), 0);
  EXPECT_EQ(atomic_read(&idev1->ra_prefixes), 0);
}

TEST_F(Ip6RouteConf, SpecialPurposeRoutes) {
  // The host route of one of our addresses.
  in6_addr a = addr6("2001:db8::100");
  rt6_info *local = addrconf_dst_alloc(__in6_dev_get(dev1_), &a, false);
  ASSERT_FALSE(IS_ERR(local));
  EXPECT_EQ(local->rt6i_flags, RTF_UP | RTF_NONEXTHOP | RTF_LOCAL);
  EXPECT_EQ(local->rt6i_table, f_->fib6_local_tbl);
  EXPECT_EQ(local->rt6i_dst.plen, 128);
  EXPECT_TRUE(local->dst.flags & DST_HOST);
  EXPECT_EQ(message_of(local).rtm_type, RTN_LOCAL);
  rt6_info *any = addrconf_dst_alloc(__in6_dev_get(dev1_), &a, true);
  EXPECT_EQ(any->rt6i_flags, RTF_UP | RTF_NONEXTHOP | RTF_ANYCAST);
  EXPECT_EQ(message_of(any).rtm_type, RTN_ANYCAST);
  dst_release(&any->dst);

  // A blackhole copy keeps the keys and metrics and drops its original.
  dst_entry *bh = ip6_blackhole_route(&init_net, &local->dst);
  ASSERT_FALSE(IS_ERR(bh));
  rt6_info *brt = dst_rt6_info(bh);
  EXPECT_EQ(bh->ops, &ip6_dst_blackhole_ops);
  EXPECT_EQ(bh->obsolete, DST_OBSOLETE_DEAD);
  EXPECT_EQ(bh->dev, init_net.loopback_dev);
  EXPECT_TRUE(ipv6_addr_equal(&brt->rt6i_dst.addr, &a));
  EXPECT_EQ(brt->rt6i_metric, 0u);
  EXPECT_EQ(brt->rt6i_idev, lo_idev_);
  dst_release(bh);

  // The route ND and MLD send on: on the uncached list until released.
  flowi6 fl6 = {};
  fl6.daddr = addr6("ff02::1");
  dst_entry *nd = icmp6_dst_alloc(dev1_, &fl6);
  ASSERT_FALSE(IS_ERR(nd));
  EXPECT_FALSE(list_empty(&dst_rt6_info(nd)->rt6i_uncached));
  EXPECT_EQ(dst_rt6_info(nd)->rt6i_dst.plen, 128);
  // Its device going away moves it to lo.
  rt6_ifdown(&init_net, dev1_);
  EXPECT_EQ(nd->dev, init_net.loopback_dev);
  EXPECT_EQ(dst_rt6_info(nd)->rt6i_idev, lo_idev_);
  dst_release(nd);
  host::rcu_grace_period();
}

// A rule request of family 10 as route netlink hands it over.
std::vector<u8> rule_request(u16 type, u8 action, u32 pref, u32 table, const char *src = nullptr, int src_len = 0,
                             int suppress_prefixlen = -2) {
  std::vector<u8> req(16 + sizeof(fib_rule_hdr), 0);
  auto put_u32 = [&](u16 atype, u32 v) {
    nlattr a = {8, atype};
    const u8 *ap = reinterpret_cast<const u8 *>(&a);
    req.insert(req.end(), ap, ap + 4);
    const u8 *vp = reinterpret_cast<const u8 *>(&v);
    req.insert(req.end(), vp, vp + 4);
  };
  fib_rule_hdr frh = {AF_INET6, 0, static_cast<u8>(src_len), 0, 0, 0, 0, action, 0};
  ::memcpy(&req[16], &frh, sizeof(frh));
  put_u32(FRA_PRIORITY, pref);
  if (table)
    put_u32(FRA_TABLE, table);
  if (suppress_prefixlen != -2)
    put_u32(FRA_SUPPRESS_PREFIXLEN, static_cast<u32>(suppress_prefixlen));
  if (src) {
    nlattr a = {20, FRA_SRC};
    const u8 *ap = reinterpret_cast<const u8 *>(&a);
    req.insert(req.end(), ap, ap + 4);
    in6_addr sa = addr6(src);
    req.insert(req.end(), sa.s6_addr, sa.s6_addr + 16);
  }
  auto *h = reinterpret_cast<nlmsghdr *>(req.data());
  h->nlmsg_len = static_cast<u32>(req.size());
  h->nlmsg_type = type;
  h->nlmsg_flags = NLM_F_REQUEST | (type == RTM_NEWRULE ? NLM_F_CREATE : 0);
  return req;
}

int rule_change(std::vector<u8> req) {
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  auto *h = reinterpret_cast<nlmsghdr *>(req.data());
  rtnl_lock();
  int err = h->nlmsg_type == RTM_NEWRULE ? fib_nl_newrule(skb, h, nullptr) : fib_nl_delrule(skb, h, nullptr);
  rtnl_unlock();
  kfree_skb(skb);
  return err;
}

// The error of an output lookup from src to dst, and the table of its route.
std::pair<int, u32> lookup(const char *src, const char *dst) {
  flowi6 fl6 = {};
  fl6.daddr = addr6(dst);
  if (src)
    fl6.saddr = addr6(src);
  dst_entry *d = ip6_route_output(&init_net, nullptr, &fl6);
  rt6_info *rt = dst_rt6_info(d);
  std::pair<int, u32> r = {d->error, rt->rt6i_table ? rt->rt6i_table->tb6_id : 0};
  dst_release(d);
  return r;
}

struct fib_event_counter {
  notifier_block nb;
  int rules6 = 0, entries6 = 0;
};
int count_fib_event(notifier_block *nb, unsigned long event, void *ptr) {
  auto *c = reinterpret_cast<fib_event_counter *>(nb);
  auto *info = static_cast<fib_notifier_info *>(ptr);
  if (info->family != AF_INET6)
    return NOTIFY_DONE;
  if (event == FIB_EVENT_RULE_ADD)
    c->rules6++;
  else if (event == FIB_EVENT_ENTRY_ADD)
    c->entries6++;
  return NOTIFY_DONE;
}

TEST_F(Ip6RouteConf, RulesChooseTheTable) {
  // Without rules a throw route in the local table sends the lookup on to main.
  fib6_config thr = cfg("2001:db8:30::", 48);
  thr.fc_table = RT6_TABLE_LOCAL;
  thr.fc_type = RTN_THROW;
  thr.fc_flags |= RTF_REJECT;
  ASSERT_EQ(ip6_route_add(&thr, nullptr), 0);
  fib6_config in_main = cfg("2001:db8:30::", 64, dev1_);
  ASSERT_EQ(ip6_route_add(&in_main, nullptr), 0);
  EXPECT_EQ(lookup(nullptr, "2001:db8:30::1"), (std::pair<int, u32>{0, RT6_TABLE_MAIN}));

  static bool rules_started;
  if (!rules_started) {
    ASSERT_EQ(fib_rules_init(), 0);
    ASSERT_EQ(fib6_rules_init(), 0);
    rules_started = true;
  }
  // A new listener is told the two default rules and the routes.
  fib_event_counter counter;
  counter.nb.notifier_call = count_fib_event;
  ASSERT_EQ(register_fib_notifier(&counter.nb, nullptr), 0);
  EXPECT_EQ(counter.rules6, 2);
  EXPECT_EQ(counter.entries6, 2);
  unregister_fib_notifier(&counter.nb);

  // A source rule naming table 100, which does not exist: the rule makes
  // it; what it does not find there falls through to main.
  ASSERT_EQ(fib6_get_table(&init_net, 100), nullptr);
  ASSERT_EQ(rule_change(rule_request(RTM_NEWRULE, FR_ACT_TO_TBL, 100, 100, "2001:db8::", 32)), 0);
  fib6_table *t100 = fib6_get_table(&init_net, 100);
  ASSERT_NE(t100, nullptr);
  EXPECT_TRUE(f_->fib6_has_custom_rules);
  fib6_config in100 = cfg("2001:db8:31::", 64, dev2_);
  in100.fc_table = 100;
  ASSERT_EQ(ip6_route_add(&in100, nullptr), 0);
  fib6_config also_main = cfg("2001:db8:31::", 64, dev1_);
  ASSERT_EQ(ip6_route_add(&also_main, nullptr), 0);
  EXPECT_EQ(lookup("2001:db8:1::1", "2001:db8:31::1"), (std::pair<int, u32>{0, 100u}));
  EXPECT_EQ(lookup("2001:db9::1", "2001:db8:31::1"), (std::pair<int, u32>{0, RT6_TABLE_MAIN}));
  EXPECT_EQ(lookup("2001:db8:1::1", "2001:db8:30::1"), (std::pair<int, u32>{0, RT6_TABLE_MAIN}));
  // A rule without a table, refused.
  EXPECT_EQ(rule_change(rule_request(RTM_NEWRULE, FR_ACT_TO_TBL, 150, 0)), -EINVAL);

  // Failed policy, and unreachable, for everything after them.
  ASSERT_EQ(rule_change(rule_request(RTM_NEWRULE, 12, 200, 0)), 0);
  EXPECT_EQ(lookup(nullptr, "2001:db8:30::1").first, -EACCES);
  flowi6 fl6 = {};
  fl6.daddr = addr6("2001:db8:30::1");
  dst_entry *d = ip6_route_output(&init_net, nullptr, &fl6);
  EXPECT_EQ(d, &f_->ip6_policy_failed_entry->dst);
  EXPECT_EQ(message_of(dst_rt6_info(d)).rtm_type, RTN_POLICY_FAILED);
  dst_release(d);
  ASSERT_EQ(rule_change(rule_request(RTM_DELRULE, 12, 200, 0)), 0);

  // suppress_prefixlen 0 ignores the default route of the rule's table.
  fib6_config dflt = cfg("::", 0, dev2_);
  dflt.fc_table = 101;
  ASSERT_EQ(ip6_route_add(&dflt, nullptr), 0);
  ASSERT_EQ(rule_change(rule_request(RTM_NEWRULE, FR_ACT_TO_TBL, 300, 101, nullptr, 0, 0)), 0);
  EXPECT_EQ(lookup(nullptr, "2001:db8:99::1").first, -ENETUNREACH);
  ASSERT_EQ(rule_change(rule_request(RTM_DELRULE, FR_ACT_TO_TBL, 300, 101)), 0);
  ASSERT_EQ(rule_change(rule_request(RTM_NEWRULE, FR_ACT_TO_TBL, 300, 101)), 0);
  EXPECT_EQ(lookup(nullptr, "2001:db8:99::1"), (std::pair<int, u32>{0, 101u}));
  ASSERT_EQ(rule_change(rule_request(RTM_DELRULE, FR_ACT_TO_TBL, 300, 101)), 0);
  ASSERT_EQ(rule_change(rule_request(RTM_DELRULE, FR_ACT_TO_TBL, 100, 100, "2001:db8::", 32)), 0);
  EXPECT_EQ(lookup(nullptr, "2001:db8:99::1").first, -ENETUNREACH);
  fib6_clean_all(&init_net, [](rt6_info *, void *) { return -1; }, nullptr);
}

}  // namespace
