// The IPv6 route tables and lookups over registered devices: the tree's
// shape under insertion and deletion (checked whole after every step),
// the null route of empty tables and roots, multipath siblings, duplicate
// and replacing requests, source-specific backtracking, the dump that
// survives a full buffer and tree changes, the serial, router selection
// with and without neighbour entries, per-CPU copies and their checks, and
// the MTU and MSS a route gives.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <host/services.h>
#include <net/dev_core.h>
#include <net/fib_notifier.h>
#include <net/if_inet6.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/fs.h>
#include <zavik/seq_file.h>
#include <zavik/inet.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/timer.h>
#include <zavik/workqueue.h>

namespace zavik {
int net_dev_core_init();
int net_dev_init();
void driver_init();
void radix_tree_init();

// The neighbour layer's timers and work never run here.
bool queue_delayed_work_on(int, workqueue *, delayed_work *, unsigned long) { return true; }
bool cancel_delayed_work(delayed_work *) { return false; }
bool cancel_delayed_work_sync(delayed_work *) { return false; }
void delayed_work_timer_fn(unsigned long) {}

// Route messages and ICMPv6 errors the tables and reject routes send.
std::vector<std::pair<int, unsigned int>> ip6_test_notified;  // event, flags
void inet6_rt_notify(int event, rt6_info *, nl_info6 *, unsigned int nlm_flags) {
  ip6_test_notified.push_back({event, nlm_flags});
}
struct sent_icmpv6 {
  u8 type, code;
};
std::vector<sent_icmpv6> ip6_test_icmp;
void ip6_test_icmp_sender(skbuff *, u8 type, u8 code, __u32, const in6_addr *) { ip6_test_icmp.push_back({type, code}); }

// The dump step writes a 32-byte record per route: the destination and
// its length, so the test can read back what a dump sent.
struct dumped_route {
  in6_addr dst;
  int plen;
  u8 pad[12];
};
unsigned int ip6_test_dump_room;  // routes a dump buffer holds
int rt6_dump_route(rt6_info *rt, void *p_arg) {
  auto *arg = static_cast<rt6_rtnl_dump_arg *>(p_arg);
  if (rt == net_fib6(&init_net)->ip6_null_entry)
    return 0;
  if (arg->skb->len / sizeof(dumped_route) >= ip6_test_dump_room)
    return -EMSGSIZE;
  auto *d = reinterpret_cast<dumped_route *>(skb_put(arg->skb, sizeof(dumped_route)));
  ::memset(d, 0, sizeof(*d));
  d->dst = rt->rt6i_dst.addr;
  d->plen = rt->rt6i_dst.plen;
  return 0;
}

// No policy rules: the two-table path.
unsigned int fib6_rules_seq_read(net *) { return 0; }
int fib6_rules_dump(net *, notifier_block *) { return 0; }
dst_entry *fib6_rule_lookup(net *n, flowi6 *fl6, int flags, pol_lookup_t lookup) {
  return fib6_table_dispatch(n, fl6, flags, lookup);
}
void rt6_ifdown(net *, net_device *) {}
dst_entry *ip6_negative_advice(dst_entry *dst) {
  dst_release(dst);
  return nullptr;
}
void ip6_link_failure(skbuff *) {}
void ip6_rt_update_pmtu(dst_entry *, sock *, skbuff *, u32) {}
void rt6_do_redirect(dst_entry *, sock *, skbuff *) {}
int __ip6_local_out(net *, sock *, skbuff *skb) {
  kfree_skb(skb);
  return 0;
}
// No address of the test's is local, and route netlink takes handlers
// without sockets to call them.
int ipv6_chk_addr(net *, const in6_addr *, const net_device *, int) { return 0; }
int __rtnl_register(int, int, rtnl_doit_func, rtnl_dumpit_func, unsigned int) { return 0; }
// /proc/net files open with their private iterator.
int seq_open_net(inode *, file *file, const seq_operations *ops, int size) {
  return __seq_open_private(file, ops, size) ? 0 : -ENOMEM;
}
int seq_release_net(inode *inode, file *file) { return seq_release_private(inode, file); }
// The path printers of seq_file.cpp, which no route line uses.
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

std::string text6(const in6_addr &a) {
  static const char hex[] = "0123456789abcdef";
  std::string t;
  for (u8 b : a.s6_addr) {
    t += hex[b >> 4];
    t += hex[b & 15];
  }
  return t;
}

// An ND table in its slot, so that router selection sees entries the test
// makes.
u32 nd_test_hash(const void *pkey, const net_device *dev, const u32 *rnd) {
  u32 w;
  ::memcpy(&w, static_cast<const u8 *>(pkey) + 12, 4);
  return (w ^ static_cast<u32>(reinterpret_cast<uintptr_t>(dev))) * rnd[0];
}
bool nd_test_key_eq(const neighbour *n, const void *pkey) { return !::memcmp(n->primary_key, pkey, 16); }
int nd_test_output(neighbour *, skbuff *skb) {
  kfree_skb(skb);
  return 0;
}
const neigh_ops nd_test_ops = {AF_INET6, nullptr, nullptr, nd_test_output, nd_test_output};
int nd_test_constructor(neighbour *n) {
  n->ops = &nd_test_ops;
  n->output = nd_test_output;
  return 0;
}
neigh_table nd_test_tbl;

const net_device_ops dummy_ops = {};
void dummy_setup(net_device *dev) {
  ether_setup(dev);
  dev->netdev_ops = &dummy_ops;
}

class Ip6Route : public ::testing::Test {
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
    nd_test_tbl.family = AF_INET6;
    nd_test_tbl.key_len = 16;
    nd_test_tbl.hash = nd_test_hash;
    nd_test_tbl.key_eq = nd_test_key_eq;
    nd_test_tbl.constructor = nd_test_constructor;
    nd_test_tbl.id = "ndisc_cache";
    const int defaults[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 100, 3000, 500, 6000, 163840, 64, 100, 80, 100};
    ::memcpy(nd_test_tbl.parms.data, defaults, sizeof(defaults));
    nd_test_tbl.gc_thresh1 = 128;
    nd_test_tbl.gc_thresh2 = 512;
    nd_test_tbl.gc_thresh3 = 1024;
    neigh_table_init(NEIGH_ND_TABLE, &nd_test_tbl);
    ip6_dst_cachep = kmem_cache_create("ip6_dst_cache", sizeof(rt6_info), 0, SLAB_HWCACHE_ALIGN, nullptr);
    ASSERT_NE(ip6_dst_cachep, nullptr);
    static ipv6_devconf all;
    init_net.ipv6.devconf_all = &all;
    ASSERT_EQ(ip6_route_net_init(&init_net), 0);
    ASSERT_EQ(fib6_init(), 0);
    if (!net_fib6(&init_net)->fib6_started) {
      ASSERT_EQ(fib6_net_init(&init_net), 0);
    }
    lo_idev_ = new_idev(init_net.loopback_dev, 65536);
    ip6_route_init_special_entries();
    ASSERT_EQ(inet6_register_icmp_sender(ip6_test_icmp_sender), 0);
  }

  static inet6_dev *new_idev(net_device *dev, int mtu6) {
    auto *idev = static_cast<inet6_dev *>(kzalloc(sizeof(inet6_dev), GFP_KERNEL));
    idev->dev = dev;
    atomic_set(&idev->refcnt, 1);  // the test's, never dropped
    idev->cnf.mtu6 = mtu6;
    dev->ip6_ptr = idev;
    return idev;
  }

  void SetUp() override {
    f_ = net_fib6(&init_net);
    main_ = f_->fib6_main_tbl;
    ip6_test_notified.clear();
    ip6_test_icmp.clear();
    init_net.ipv6.devconf_all->forwarding = 0;
    dev1_ = add_dev("v6a", true);
    dev2_ = add_dev("v6b", true);
    entries_ = dst_entries_get_fast(&f_->ip6_dst_ops);
  }

  void TearDown() override {
    for (dst_entry *d : held_)
      dst_release(d);
    // Every route of every table goes; the null route stays.
    fib6_clean_all(&init_net, [](rt6_info *, void *) { return -1; }, nullptr);
    neigh_ifdown(&nd_test_tbl, nullptr);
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
    EXPECT_EQ(main_->tb6_root.left, nullptr);
    EXPECT_EQ(main_->tb6_root.right, nullptr);
    EXPECT_EQ(f_->rt6_stats->fib_rt_entries, 0u);
  }

  net_device *add_dev(const char *name, bool with_idev, int mtu6 = 1500) {
    net_device *dev = alloc_netdev_mqs(0, name, NET_NAME_USER, dummy_setup, 1, 1);
    EXPECT_NE(dev, nullptr);
    rtnl_lock();
    EXPECT_EQ(register_netdevice(dev), 0);
    dev->flags |= IFF_UP;
    rtnl_unlock();
    if (with_idev)
      new_idev(dev, mtu6);
    devs_.push_back(dev);
    return dev;
  }

  struct route_spec {
    const char *dst;
    int plen;
    const char *gw = nullptr;
    u32 metric = 1024;
    u32 flags = 0;
    const char *src = nullptr;
    int src_len = 0;
    net_device *dev = nullptr;
  };

  // A route as route configuration makes it, not yet inserted.
  rt6_info *make_route(const route_spec &s) {
    net_device *dev = s.dev ? s.dev : dev1_;
    rt6_info *rt = ip6_dst_alloc(&init_net, dev, 0);
    EXPECT_NE(rt, nullptr);
    in6_addr d = addr6(s.dst);
    ipv6_addr_prefix(&rt->rt6i_dst.addr, &d, s.plen);
    rt->rt6i_dst.plen = s.plen;
    if (s.src) {
      in6_addr sa = addr6(s.src);
      ipv6_addr_prefix(&rt->rt6i_src.addr, &sa, s.src_len);
      rt->rt6i_src.plen = s.src_len;
    }
    if (s.plen == 128)
      rt->dst.flags |= DST_HOST;
    rt->rt6i_flags = RTF_UP | s.flags;
    if (s.gw) {
      rt->rt6i_gateway = addr6(s.gw);
      rt->rt6i_flags |= RTF_GATEWAY;
    }
    rt->rt6i_metric = s.metric;
    rt->rt6i_table = main_;
    rt->rt6i_idev = in6_dev_get(dev);
    rt->rt6i_protocol = RTPROT_BOOT;
    rt->dst.input = dst_discard;
    rt->dst.output = dst_discard_out;
    return rt;
  }

  // Inserts with the request flags (no header when 0); the result.
  int add(rt6_info *rt, u16 nlflags = 0) {
    nlmsghdr nlh = {};
    nlh.nlmsg_flags = nlflags;
    nl_info6 info = {};
    info.nl_net = &init_net;
    info.nlh = nlflags ? &nlh : nullptr;
    return __ip6_ins_rt(rt, &info, nullptr, nullptr);
  }
  rt6_info *add_route(const route_spec &s, u16 nlflags = 0) {
    rt6_info *rt = make_route(s);
    EXPECT_EQ(add(rt, nlflags), 0) << s.dst << "/" << s.plen;
    return rt;
  }
  int del(rt6_info *rt) {
    dst_hold(&rt->dst);
    return ip6_del_rt(rt);
  }

  fib6_node *locate(const char *dst, int plen, const char *src = nullptr, int src_len = 0) {
    in6_addr d = addr6(dst), s = src ? addr6(src) : in6_addr{};
    return fib6_locate(&main_->tb6_root, &d, plen, src ? &s : nullptr, src_len);
  }

  // The tree's invariants, everywhere below root: links agree, a node's
  // prefix extends its parent's, every node has a leaf, and every node
  // other than a root either owns routes or has two children or a source
  // tree. Returns the number of nodes.
  int check_tree(const fib6_node *fn, const fib6_node *root, int depth = 0) {
    int count = 1;
    EXPECT_NE(fn->leaf, nullptr) << "a node without a leaf";
    if (!fn->leaf)
      return count;
    if (fn != root && !(fn->node_flags & RTN_ROOT)) {
      bool two = fn->left && fn->right;
      EXPECT_TRUE((fn->node_flags & RTN_RTINFO) || two || fn->subtree)
          << "a useless node /" << fn->prefix_len << " at depth " << depth;
      EXPECT_GT(fn->prefix_len, fn->parent->prefix_len);
    }
    if (fn->node_flags & RTN_RTINFO) {
      u32 last = 0;
      for (const rt6_info *rt = fn->leaf; rt; rt = rt6_next(rt)) {
        if (rt != f_->ip6_null_entry) {
          EXPECT_EQ(rt->rt6i_node, fn);
        }
        EXPECT_GE(rt->rt6i_metric, last) << "the list is not ordered by metric";
        last = rt->rt6i_metric;
      }
    }
    for (const fib6_node *c : {fn->left, fn->right}) {
      if (!c)
        continue;
      EXPECT_EQ(c->parent, fn);
      count += check_tree(c, root, depth + 1);
    }
    if (fn->subtree) {
      EXPECT_EQ(fn->subtree->parent, fn);
      EXPECT_EQ(fn->subtree->node_flags & RTN_ROOT, RTN_ROOT);
      count += check_tree(fn->subtree, fn->subtree, depth + 1);
    }
    return count;
  }
  int check_main() { return check_tree(&main_->tb6_root, &main_->tb6_root); }

  // The output route for a destination, held until the test ends.
  rt6_info *output(const char *dst, int oif = 0) {
    flowi6 fl6 = {};
    fl6.daddr = addr6(dst);
    fl6.flowi6_oif = oif;
    dst_entry *d = ip6_route_output(&init_net, nullptr, &fl6);
    EXPECT_NE(d, nullptr);
    held_.push_back(d);
    return dst_rt6_info(d);
  }

  neighbour *add_neigh(net_device *dev, const char *addr, u8 state) {
    in6_addr a = addr6(addr);
    neighbour *n = __neigh_create(&nd_test_tbl, &a, dev, true);
    EXPECT_FALSE(IS_ERR(n));
    n->nud_state = state;
    neigh_release(n);
    return n;
  }

  static inline inet6_dev *lo_idev_;
  fib6_netns *f_ = nullptr;
  fib6_table *main_ = nullptr;
  net_device *dev1_ = nullptr, *dev2_ = nullptr;
  std::vector<net_device *> devs_;
  std::vector<dst_entry *> held_;
  int entries_ = 0;
};

// ---- The tree ---------------------------------------------------------------------------------------

TEST_F(Ip6Route, PrefixesBuildOnlyTheNodesTheyNeedAndDeletionRepairsTheTree) {
  rt6_info *r32 = add_route({"2001:db8::", 32});
  rt6_info *r48 = add_route({"2001:db8:1::", 48});
  rt6_info *r31 = add_route({"2001:db8::", 31});
  EXPECT_EQ(check_main(), 4);  // root, /31, /32, /48: each prefix extends the last
  for (auto [p, len, rt] : {std::tuple{"2001:db8::", 31, r31}, {"2001:db8::", 32, r32}, {"2001:db8:1::", 48, r48}}) {
    fib6_node *fn = locate(p, len);
    ASSERT_NE(fn, nullptr) << p << "/" << len;
    EXPECT_EQ(fn->leaf, rt);
  }
  EXPECT_EQ(del(r48), 0);
  EXPECT_EQ(locate("2001:db8:1::", 48), nullptr);
  EXPECT_EQ(check_main(), 3);
  EXPECT_EQ(f_->rt6_stats->fib_route_nodes, 2u);
  EXPECT_EQ(del(r48), -ENOENT) << "a route already gone";
  // A host route's node is the end of a descent (its address alone, no
  // bit beyond it, is read).
  rt6_info *host = add_route({"2001:db8::1", 128});
  in6_addr alone = addr6("2001:db8::1");
  EXPECT_EQ(fib6_lookup(&main_->tb6_root, &alone, nullptr)->leaf, host);
  EXPECT_EQ(check_main(), 4);
}

TEST_F(Ip6Route, DivergingPrefixesShareAnIntermediateNodeThatGoesWithThem) {
  rt6_info *a = add_route({"2001:db8::", 32});
  rt6_info *b = add_route({"2001:db9::", 32});
  EXPECT_EQ(check_main(), 4) << "an intermediate /31 holds both";
  EXPECT_EQ(locate("2001:db8::", 31), nullptr) << "the intermediate node owns no routes";
  // A route for the intermediate prefix takes the node over.
  rt6_info *c = add_route({"2001:db8::", 31});
  EXPECT_EQ(check_main(), 4);
  ASSERT_NE(locate("2001:db8::", 31), nullptr);
  EXPECT_EQ(del(c), 0);
  EXPECT_EQ(check_main(), 4) << "still needed for its two children";
  EXPECT_EQ(del(a), 0);
  EXPECT_EQ(check_main(), 2) << "the intermediate node went with one child";
  EXPECT_EQ(del(b), 0);
  EXPECT_EQ(check_main(), 1);
}

TEST_F(Ip6Route, RandomInsertionsAndDeletionsKeepTheTreeWhole) {
  std::mt19937 rng(6);
  std::vector<rt6_info *> live;
  for (int step = 0; step < 400; step++) {
    if (live.empty() || rng() % 3) {
      char buf[48];
      ::snprintf(buf, sizeof(buf), "2001:db8:%x:%x::", static_cast<unsigned>(rng() % 8), static_cast<unsigned>(rng() % 4));
      int plen = 16 + static_cast<int>(rng() % 49);
      rt6_info *rt = make_route({buf, plen});
      int err = add(rt);
      if (err == 0)
        live.push_back(rt);
      else
        EXPECT_EQ(err, -EEXIST);
    } else {
      size_t i = rng() % live.size();
      EXPECT_EQ(del(live[i]), 0);
      live.erase(live.begin() + static_cast<long>(i));
    }
    check_main();
    if (HasFailure())
      break;
  }
  EXPECT_EQ(f_->rt6_stats->fib_rt_entries, live.size());
}

TEST_F(Ip6Route, TheDefaultRouteSitsOnTheRootAndTheNullRouteReturnsWhenItGoes) {
  fib6_node *root = &main_->tb6_root;
  rt6_info *def = add_route({"::", 0, "fe80::1"});
  EXPECT_EQ(root->leaf, def);
  EXPECT_EQ(rt6_next(def), f_->ip6_null_entry) << "the null route ends the root's list";
  EXPECT_EQ(root->node_flags, RTN_TL_ROOT | RTN_ROOT | RTN_RTINFO);
  EXPECT_EQ(del(def), 0);
  EXPECT_EQ(root->leaf, f_->ip6_null_entry);
  EXPECT_EQ(root->node_flags, RTN_TL_ROOT | RTN_ROOT | RTN_RTINFO);
  EXPECT_EQ(del(f_->ip6_null_entry), -ENOENT);
}

TEST_F(Ip6Route, GatewayRoutesOfOneMetricBecomeSiblings) {
  rt6_info *a = add_route({"2001:db8::", 32, "fe80::1"});
  rt6_info *b = add_route({"2001:db8::", 32, "fe80::2"});
  EXPECT_EQ(a->rt6i_nsiblings, 1u);
  EXPECT_EQ(b->rt6i_nsiblings, 1u);
  rt6_info *c = add_route({"2001:db8::", 32, "fe80::3"});
  for (rt6_info *rt : {a, b, c})
    EXPECT_EQ(rt->rt6i_nsiblings, 2u);
  // Neither a route learnt from a router nor one of another metric joins.
  rt6_info *ra = add_route({"2001:db8::", 32, "fe80::4", 1024, RTF_ADDRCONF});
  rt6_info *other = add_route({"2001:db8::", 32, "fe80::5", 100});
  EXPECT_EQ(ra->rt6i_nsiblings, 0u);
  EXPECT_EQ(other->rt6i_nsiblings, 0u);
  EXPECT_EQ(del(b), 0);
  EXPECT_EQ(a->rt6i_nsiblings, 1u);
  EXPECT_EQ(c->rt6i_nsiblings, 1u);
  EXPECT_EQ(check_main(), 2);
}

TEST_F(Ip6Route, TheSameNextHopAgainIsRefusedAndRefreshesAnExpiringRoute) {
  rt6_info *fixed = add_route({"2001:db8:1::", 48, "fe80::1"});
  rt6_info *again = make_route({"2001:db8:1::", 48, "fe80::1"});
  EXPECT_EQ(add(again), -EEXIST);

  rt6_info *expiring = make_route({"2001:db8:2::", 48, "fe80::1"});
  rt6_set_expires(expiring, jiffies + 100);
  ASSERT_EQ(add(expiring), 0);
  rt6_info *refresh = make_route({"2001:db8:2::", 48, "fe80::1"});
  rt6_set_expires(refresh, jiffies + 5000);
  refresh->rt6i_pmtu = 1400;
  EXPECT_EQ(add(refresh), -EEXIST);
  EXPECT_EQ(expiring->dst.expires, jiffies + 5000);
  EXPECT_EQ(expiring->rt6i_pmtu, 1400u);
  // Without an expiry the refresh makes the route permanent.
  rt6_info *permanent = make_route({"2001:db8:2::", 48, "fe80::1"});
  EXPECT_EQ(add(permanent), -EEXIST);
  EXPECT_FALSE(expiring->rt6i_flags & RTF_EXPIRES);
  EXPECT_EQ(fixed->rt6i_nsiblings, 0u);
  // An exclusive request meets any route of the metric.
  EXPECT_EQ(add(make_route({"2001:db8:1::", 48, "fe80::9"}), NLM_F_CREATE | NLM_F_EXCL), -EEXIST);
  EXPECT_EQ(f_->rt6_stats->fib_rt_entries, 2u);
}

TEST_F(Ip6Route, ReplacingAMultipathRouteDropsItsSiblings) {
  add_route({"2001:db8::", 32, "fe80::1"});
  add_route({"2001:db8::", 32, "fe80::2"});
  add_route({"2001:db8::", 32, "fe80::3"});
  rt6_info *dev_route = add_route({"2001:db8::", 32, nullptr, 1024, 0, nullptr, 0, dev2_});
  ip6_test_notified.clear();
  rt6_info *repl = add_route({"2001:db8::", 32, "fe80::7"}, NLM_F_REPLACE);
  fib6_node *fn = locate("2001:db8::", 32);
  ASSERT_NE(fn, nullptr);
  std::vector<rt6_info *> left;
  for (rt6_info *rt = fn->leaf; rt; rt = rt6_next(rt))
    left.push_back(rt);
  EXPECT_EQ(left, (std::vector<rt6_info *>{repl, dev_route}));
  EXPECT_EQ(repl->rt6i_nsiblings, 0u);
  ASSERT_EQ(ip6_test_notified.size(), 1u);
  EXPECT_EQ(ip6_test_notified[0], (std::pair<int, unsigned int>{RTM_NEWROUTE, NLM_F_REPLACE}));

  // A device route replaces the first gateway route when no device route
  // of the metric is left to take.
  EXPECT_EQ(del(dev_route), 0);
  rt6_info *dev_repl = add_route({"2001:db8::", 32, nullptr, 1024, 0, nullptr, 0, dev2_}, NLM_F_REPLACE);
  EXPECT_EQ(fn->leaf, dev_repl);
  EXPECT_EQ(rt6_next(dev_repl), nullptr);
  // Nothing to replace and no permission to create.
  EXPECT_EQ(add(make_route({"2001:db8:5::", 48}), NLM_F_REPLACE), -ENOENT);
  EXPECT_EQ(check_main(), 2);
}

TEST_F(Ip6Route, ASourceSpecificMissBacktracksToShorterPrefixes) {
  rt6_info *wide = add_route({"2001::", 16});
  rt6_info *from = add_route({"2001:db8::", 32, nullptr, 1024, 0, "2001:db8:aaaa::", 48});
  EXPECT_EQ(check_main(), 5) << "root, /16, /32 and a source tree of root and /48";
  in6_addr d = addr6("2001:db8::1"), match = addr6("2001:db8:aaaa::5"), miss = addr6("2001:db8:bbbb::5");
  fib6_node *fn = fib6_lookup(&main_->tb6_root, &d, &match);
  EXPECT_EQ(fn->leaf, from);
  fn = fib6_lookup(&main_->tb6_root, &d, &miss);
  EXPECT_EQ(fn->leaf, wide);
  fn = fib6_lookup(&main_->tb6_root, &d, nullptr);
  EXPECT_EQ(fn->leaf, wide) << "no source matches no source prefix";
  EXPECT_EQ(locate("2001:db8::", 32, "2001:db8:aaaa::", 48)->leaf, from);
  EXPECT_EQ(del(from), 0);
  EXPECT_EQ(check_main(), 2) << "the source tree and the /32 went";
}

// A FIB listener: the IPv6 route events it got, with their routes.
std::vector<std::pair<unsigned long, rt6_info *>> fib_heard;
int fib_listener(notifier_block *, unsigned long event, void *ptr) {
  auto *info = static_cast<fib_notifier_info *>(ptr);
  if (info->family == AF_INET6)
    fib_heard.push_back({event, reinterpret_cast<fib6_entry_notifier_info *>(info)->rt});
  return NOTIFY_DONE;
}

TEST_F(Ip6Route, AFibListenerGetsEveryRouteReplayedThenEachChange) {
  rt6_info *a = add_route({"2001:db8::", 32});
  rt6_info *b = add_route({"2001:db8:1::", 48, nullptr, 1024, 0, "2001:db8:aaaa::", 48});
  unsigned int seq = fib6_tables_seq_read(&init_net);
  fib_heard.clear();
  notifier_block nb = {};
  nb.notifier_call = fib_listener;
  ASSERT_EQ(register_fib_notifier(&nb, nullptr), 0);
  std::vector<std::pair<unsigned long, rt6_info *>> replay = fib_heard;
  std::sort(replay.begin(), replay.end());
  std::vector<std::pair<unsigned long, rt6_info *>> want = {{FIB_EVENT_ENTRY_ADD, a}, {FIB_EVENT_ENTRY_ADD, b}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(replay, want) << "every route but the null route";
  fib_heard.clear();
  rt6_info *c = add_route({"2001:db8:2::", 48});
  EXPECT_EQ(del(a), 0);
  EXPECT_EQ(fib_heard, (std::vector<std::pair<unsigned long, rt6_info *>>{{FIB_EVENT_ENTRY_ADD, c},
                                                                           {FIB_EVENT_ENTRY_DEL, a}}));
  EXPECT_EQ(fib6_tables_seq_read(&init_net), seq + 2) << "each notification counts in its table";
  unregister_fib_notifier(&nb);
}

TEST_F(Ip6Route, TheSerialWrapsPastItsLargestValueToOne) {
  atomic_set(&f_->fib6_sernum, 2147483646);
  EXPECT_EQ(fib6_new_sernum(&init_net), 2147483647);
  EXPECT_EQ(fib6_new_sernum(&init_net), 1);
  EXPECT_EQ(fib6_new_sernum(&init_net), 2);
}

// ---- The dump -----------------------------------------------------------------------------------------

class Ip6RouteDump : public Ip6Route {
 protected:
  // One call of the dump into a buffer of room routes; the routes it sent.
  std::vector<std::string> dump_once(netlink_callback *cb, int room, int *res) {
    ip6_test_dump_room = static_cast<unsigned int>(room);
    skbuff *skb = alloc_skb(static_cast<unsigned int>(room) * sizeof(dumped_route), GFP_KERNEL);
    *res = inet6_dump_fib(skb, cb);
    std::vector<std::string> got;
    for (unsigned int off = 0; off + sizeof(dumped_route) <= skb->len; off += sizeof(dumped_route)) {
      auto *d = reinterpret_cast<dumped_route *>(skb->data + off);
      got.push_back(text6(d->dst) + "/" + std::to_string(d->plen));
    }
    kfree_skb(skb);
    return got;
  }
  std::vector<std::string> add_routes(int count) {
    std::vector<std::string> want;
    for (int i = 1; i <= count; i++) {
      char buf[48];
      ::snprintf(buf, sizeof(buf), "2001:db8:%x::", i);
      add_route({buf, 48});
      want.push_back(text6(addr6(buf)) + "/48");
    }
    return want;
  }
};

TEST_F(Ip6RouteDump, AFullBufferSuspendsTheDumpAndTheNextCallResumes) {
  std::vector<std::string> want = add_routes(7);
  netlink_callback cb = {};
  std::vector<std::string> got;
  int res = 1, calls = 0;
  while (res > 0 && calls++ < 20) {
    std::vector<std::string> part = dump_once(&cb, 3, &res);
    EXPECT_LE(part.size(), 3u);
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(res, 0);
  EXPECT_EQ(calls, 4) << "3 + 3 + 1, then the empty end";
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(cb.args[2], 0) << "the walker was freed at the end";
}

TEST_F(Ip6RouteDump, AChangedTreeRestartsTheDumpPastWhatWasSent) {
  std::vector<std::string> want = add_routes(6);
  netlink_callback cb = {};
  int res;
  std::vector<std::string> got = dump_once(&cb, 4, &res);
  EXPECT_GT(res, 0);
  ASSERT_EQ(got.size(), 4u);
  // A route after the suspension point moves the root's serial.
  add_route({"2001:db8:ff::", 48});
  want.push_back(text6(addr6("2001:db8:ff::")) + "/48");
  while (res > 0) {
    std::vector<std::string> part = dump_once(&cb, 4, &res);
    got.insert(got.end(), part.begin(), part.end());
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << "each route once, the new one too";
}

TEST_F(Ip6RouteDump, RoutesDeletedUnderASuspendedDumpMoveItsWalker) {
  std::vector<std::string> want = add_routes(6);
  netlink_callback cb = {};
  int res;
  std::vector<std::string> got = dump_once(&cb, 3, &res);
  ASSERT_GT(res, 0);
  // The walker waits at the fourth route: it and the fifth go, with their
  // nodes and the intermediate node above them.
  auto *w = reinterpret_cast<fib6_walker *>(cb.args[2]);
  ASSERT_NE(w->leaf, nullptr);
  for (const char *p : {"2001:db8:4::", "2001:db8:5::"}) {
    fib6_node *fn = locate(p, 48);
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(del(fn->leaf), 0);
  }
  check_main();
  while (res > 0) {
    std::vector<std::string> part = dump_once(&cb, 3, &res);
    got.insert(got.end(), part.begin(), part.end());
  }
  want.erase(want.begin() + 3, want.begin() + 5);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(Ip6RouteDump, ADumpClosedEarlyFreesItsWalker) {
  add_routes(5);
  netlink_callback cb = {};
  int res;
  dump_once(&cb, 2, &res);
  ASSERT_GT(res, 0);
  ASSERT_NE(cb.args[2], 0);
  ASSERT_NE(cb.done, nullptr);
  cb.done(&cb);
  EXPECT_EQ(cb.args[2], 0);
  EXPECT_TRUE(list_empty(&f_->fib6_walkers)) << "the suspended walker was unlinked";
}

// ---- /proc/net/ipv6_route ---------------------------------------------------------------------------

// The whole file, read chunk bytes at a time.
std::string read_ipv6_route(size_t chunk) {
  file f = {};
  EXPECT_EQ(ipv6_route_proc_fops.open(nullptr, &f), 0);
  std::string out;
  char buf[4096];
  loff_t pos = 0;
  for (int calls = 0; calls < 100000; calls++) {
    ssize_t n = ipv6_route_proc_fops.read(&f, buf, chunk, &pos);
    if (n <= 0)
      break;
    out.append(buf, static_cast<size_t>(n));
  }
  ipv6_route_proc_fops.release(nullptr, &f);
  return out;
}

TEST_F(Ip6Route, TheRouteFileListsEveryRouteTheSameInSmallReads) {
  add_route({"2001:db8::", 32, "fe80::1"});
  add_route({"2001:db8::", 32, "fe80::2", 100, 0, nullptr, 0, dev2_});
  add_route({"2001:db8:1::", 48, nullptr, 1024, 0, "2001:db8:aaaa::", 48});
  for (int i = 2; i < 8; i++) {
    char buf[48];
    ::snprintf(buf, sizeof(buf), "2001:db8:%x::", i);
    add_route({buf, 64});
  }
  std::string whole = read_ipv6_route(4096);
  size_t lines = static_cast<size_t>(std::count(whole.begin(), whole.end(), '\n'));
  EXPECT_EQ(lines, 9u + 2u) << "the routes and the null route on each table's root\n" << whole;
  EXPECT_NE(whole.find("20010db8000000000000000000000000 20 00000000000000000000000000000000 00 "
                       "fe800000000000000000000000000001 00000400 00000001 00000000 00000003      v6a\n"),
            std::string::npos)
      << whole;
  EXPECT_NE(whole.find("20010db8000100000000000000000000 30 20010db8aaaa00000000000000000000 30 "),
            std::string::npos)
      << whole;
  for (size_t chunk : {1, 37, 150, 151})
    EXPECT_EQ(read_ipv6_route(chunk), whole) << "read " << chunk << " bytes at a time";
}

// ---- Lookups -------------------------------------------------------------------------------------------

TEST_F(Ip6Route, AnEmptyTableAnswersWithTheNullRoute) {
  rt6_info *rt = output("2001:db8::1");
  EXPECT_EQ(rt, f_->ip6_null_entry);
  EXPECT_EQ(rt->dst.error, -128) << "ENETUNREACH";
  EXPECT_EQ(rt6_lookup(&init_net, &rt->rt6i_dst.addr, nullptr, 0, 0), nullptr);
  // A packet on it gets destination unreachable, no route.
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  EXPECT_EQ(rt->dst.input(skb), 0);
  ASSERT_EQ(ip6_test_icmp.size(), 1u);
  EXPECT_EQ(ip6_test_icmp[0].type, 1);
  EXPECT_EQ(ip6_test_icmp[0].code, 0);
}

TEST_F(Ip6Route, ForwardingRoutesAreHandedOutAsOnePerCpuCopyUntilTheTreeChanges) {
  rt6_info *rt = add_route({"2001:db8::", 32, "fe80::1"});
  add_neigh(dev1_, "fe80::1", NUD_REACHABLE);
  rt6_info *a = output("2001:db8::1");
  rt6_info *b = output("2001:db8::2");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, rt);
  EXPECT_TRUE(a->rt6i_flags & RTF_PCPU);
  EXPECT_EQ(a->dst.from, &rt->dst);
  u32 cookie = rt6_get_cookie(a);
  EXPECT_EQ(ip6_dst_check(&a->dst, cookie), &a->dst);
  // A route below the node gives it a new serial.
  add_route({"2001:db8:1::", 48});
  EXPECT_EQ(ip6_dst_check(&a->dst, cookie), nullptr);
  // An expired parent fails the check too.
  cookie = rt6_get_cookie(a);
  EXPECT_EQ(ip6_dst_check(&a->dst, cookie), &a->dst);
  rt6_set_expires(rt, jiffies - 1);
  EXPECT_EQ(ip6_dst_check(&a->dst, cookie), nullptr);
}

TEST_F(Ip6Route, ACallerThatResolvesItsOwnNeighbourGetsAClonePerFlow) {
  rt6_info *rt = add_route({"2001:db8::", 32});
  flowi6 fl6 = {};
  fl6.daddr = addr6("2001:db8::42");
  fl6.flowi6_flags = FLOWI_FLAG_KNOWN_NH;
  dst_entry *d = ip6_route_output(&init_net, nullptr, &fl6);
  held_.push_back(d);
  rt6_info *clone = dst_rt6_info(d);
  EXPECT_EQ(clone->dst.from, &rt->dst);
  EXPECT_EQ(clone->rt6i_flags & (RTF_CACHE | RTF_PCPU), RTF_CACHE);
  EXPECT_TRUE(ipv6_addr_equal(&clone->rt6i_dst.addr, &fl6.daddr));
  EXPECT_EQ(clone->rt6i_dst.plen, 128);
  EXPECT_EQ(clone->rt6i_uncached_list, &rt6_uncached_list) << "it lives outside the tree";
  EXPECT_EQ(clone->rt6i_node, nullptr);
  u32 cookie = rt6_get_cookie(clone);
  EXPECT_EQ(ip6_dst_check(d, cookie), d) << "valid while its parent is";
  EXPECT_EQ(del(rt), 0);
  EXPECT_EQ(ip6_dst_check(d, cookie), nullptr);
}

TEST_F(Ip6Route, APlainLookupWithAnInterfaceTakesTheRouteOnIt) {
  rt6_info *a = add_route({"2001:db8::", 32, nullptr, 1024, 0, nullptr, 0, dev1_});
  rt6_info *b = add_route({"2001:db8::", 32, nullptr, 1024, 0, nullptr, 0, dev2_});
  in6_addr d = addr6("2001:db8::1");
  for (auto [oif, want] : {std::pair{dev2_->ifindex, b}, {dev1_->ifindex, a}, {0, a}}) {
    rt6_info *rt = rt6_lookup(&init_net, &d, nullptr, oif, 1);
    EXPECT_EQ(rt, want) << oif;
    if (rt)
      ip6_rt_put(rt);
  }
  EXPECT_EQ(rt6_lookup(&init_net, &d, nullptr, init_net.loopback_dev->ifindex + 100, 1), nullptr)
      << "strict: no route on that interface";
}

TEST_F(Ip6Route, DefaultRoutersTakeTurnsUntilOneIsKnownReachable) {
  rt6_info *r1 = add_route({"::", 0, "fe80::1", 1024, RTF_ADDRCONF | RTF_DEFAULT});
  rt6_info *r2 = add_route({"::", 0, "fe80::2", 1024, RTF_ADDRCONF | RTF_DEFAULT});
  auto via = [&]() { return dst_rt6_info(output("2001:db8::1")->dst.from); };
  // Neither has a neighbour entry: the first, then the other, in turn.
  EXPECT_EQ(via(), r1);
  EXPECT_EQ(main_->tb6_root.rr_ptr, r2);
  EXPECT_EQ(via(), r2);
  EXPECT_EQ(via(), r1);
  // A valid entry wins wherever the cursor is.
  add_neigh(dev1_, "fe80::2", NUD_STALE);
  EXPECT_EQ(via(), r2);
  EXPECT_EQ(via(), r2);
  // Failed routers are still used when nothing better is left.
  add_neigh(dev1_, "fe80::1", NUD_FAILED);
  add_neigh(dev1_, "fe80::2", NUD_FAILED);
  rt6_info *last = via();
  EXPECT_TRUE(last == r1 || last == r2);
  // A router on the forwarding path needs no neighbour entry.
  init_net.ipv6.devconf_all->forwarding = 1;
  EXPECT_EQ(via(), main_->tb6_root.rr_ptr);
}

TEST_F(Ip6Route, AMultipathFlowKeepsItsMember) {
  const char *gws[] = {"fe80::1", "fe80::2", "fe80::3"};
  for (int i = 0; i < 3; i++) {
    add_route({"2001:db8::", 32, gws[i]});
    add_neigh(dev1_, gws[i], NUD_REACHABLE);
  }
  std::set<rt6_info *> used;
  for (int port = 0; port < 64; port++) {
    flowi6 fl6 = {};
    fl6.daddr = addr6("2001:db8::77");
    fl6.saddr = addr6("2001:db8:1::1");
    fl6.flowi6_proto = 17;
    fl6.uli.ports.sport = cpu_to_be16(static_cast<u16>(1000 + port));
    dst_entry *d1 = ip6_route_output(&init_net, nullptr, &fl6);
    u32 hash = fl6.mp_hash;
    dst_entry *d2 = ip6_route_output(&init_net, nullptr, &fl6);
    EXPECT_EQ(d1->from, d2->from) << "the same flow, the same member";
    EXPECT_EQ(fl6.mp_hash, hash);
    EXPECT_EQ(hash, rt6_multipath_hash(&fl6, nullptr));
    used.insert(dst_rt6_info(d1->from));
    dst_release(d1);
    dst_release(d2);
  }
  EXPECT_EQ(used.size(), 3u) << "64 flows spread over the three members";
}

// A received packet: an IPv6 header from src to dst with next header nh,
// then body.
skbuff *rx_packet(net_device *dev, const char *src, const char *dst, u8 nh, const std::vector<u8> &body) {
  skbuff *skb = alloc_skb(256, GFP_KERNEL);
  ipv6hdr h = {};
  h.version_tc = 0x60;
  h.payload_len = cpu_to_be16(static_cast<u16>(body.size()));
  h.nexthdr = nh;
  h.hop_limit = 64;
  h.saddr = addr6(src);
  h.daddr = addr6(dst);
  skb_reset_network_header(skb);
  skb_put_data(skb, &h, sizeof(h));
  skb_set_transport_header(skb, sizeof(h));
  skb_put_data(skb, body.data(), static_cast<unsigned int>(body.size()));
  skb->dev = dev;
  return skb;
}

TEST_F(Ip6Route, AReceivedPacketGetsItsRouteAndAnIcmpErrorHashesOnTheQuotedHeader) {
  rt6_info *rt = add_route({"2001:db8::", 32, "fe80::1"});
  add_neigh(dev1_, "fe80::1", NUD_REACHABLE);
  skbuff *skb = rx_packet(dev2_, "2001:db8:9::1", "2001:db8::5", 17, std::vector<u8>(8));
  ip6_route_input(skb);
  ASSERT_NE(skb_dst(skb), nullptr);
  EXPECT_EQ(skb_dst(skb)->from, &rt->dst);
  EXPECT_EQ(skb_dst(skb)->error, 0);
  // An error about that packet: type 1, then its header.
  std::vector<u8> icmp = {1, 0, 0, 0, 0, 0, 0, 0};
  icmp.insert(icmp.end(), skb->data, skb->data + 40);
  skbuff *err = rx_packet(dev2_, "2001:db8::5", "2001:db8:9::1", IPPROTO_ICMPV6, icmp);
  EXPECT_EQ(rt6_multipath_hash(nullptr, err), rt6_multipath_hash(nullptr, skb));
  icmp[0] = 128;  // an echo request quotes nothing
  skbuff *echo = rx_packet(dev2_, "2001:db8::5", "2001:db8:9::1", IPPROTO_ICMPV6, icmp);
  EXPECT_NE(rt6_multipath_hash(nullptr, echo), rt6_multipath_hash(nullptr, skb));
  // Nothing for a destination outside every prefix.
  skbuff *lost = rx_packet(dev2_, "2001:db8:9::1", "2002::1", 17, std::vector<u8>(8));
  ip6_route_input(lost);
  EXPECT_EQ(skb_dst(lost), &f_->ip6_null_entry->dst);
  for (skbuff *b : {skb, err, echo, lost})
    kfree_skb(b);
}

TEST_F(Ip6Route, GarbageCollectionDeletesExpiredRoutesAndRearmsOnlyForWhatIsLeft) {
  rt6_info *soon = make_route({"2001:db8:1::", 48});
  rt6_set_expires(soon, jiffies + 10);
  ASSERT_EQ(add(soon), 0);
  EXPECT_TRUE(timer_pending(&f_->ip6_fib_timer)) << "an expiring route arms the collector";
  rt6_info *later = make_route({"2001:db8:2::", 48});
  rt6_set_expires(later, jiffies + 1000);
  ASSERT_EQ(add(later), 0);
  add_route({"2001:db8:3::", 48});
  jiffies = jiffies + 20;
  fib6_run_gc(0, &init_net, true);
  EXPECT_EQ(locate("2001:db8:1::", 48), nullptr) << "expired";
  EXPECT_NE(locate("2001:db8:2::", 48), nullptr);
  EXPECT_NE(locate("2001:db8:3::", 48), nullptr);
  EXPECT_TRUE(timer_pending(&f_->ip6_fib_timer)) << "one route still expires";
  EXPECT_EQ(f_->ip6_rt_last_gc, jiffies);
  jiffies = jiffies + 1000;
  fib6_run_gc(0, &init_net, true);
  EXPECT_EQ(locate("2001:db8:2::", 48), nullptr);
  EXPECT_FALSE(timer_pending(&f_->ip6_fib_timer)) << "nothing left to watch";
  EXPECT_EQ(check_main(), 2);
}

TEST_F(Ip6Route, AFullRouteCacheRunsTheCollectorAndThenRefusesRoutes) {
  dst_ops *ops = &f_->ip6_dst_ops;
  rt6_sysctl saved = f_->sysctl;
  unsigned int saved_thresh = ops->gc_thresh;
  ops->gc_thresh = static_cast<unsigned int>(entries_ + 4);
  f_->sysctl.ip6_rt_max_size = entries_ + 8;
  std::vector<rt6_info *> made;
  int expire_before = f_->ip6_rt_gc_expire;
  for (int i = 0; i < 20; i++) {
    rt6_info *rt = ip6_dst_alloc(&init_net, dev1_, 0);
    if (!rt)
      break;
    made.push_back(rt);
  }
  // Allocations fail once more than max_size entries remain after a run.
  EXPECT_EQ(made.size(), 9u);
  EXPECT_NE(f_->ip6_rt_gc_expire, expire_before) << "the collector ran";
  for (rt6_info *rt : made)
    dst_release_immediate(&rt->dst);
  ops->gc_thresh = saved_thresh;
  f_->sysctl = saved;
}

// ---- MTU and MSS -----------------------------------------------------------------------------------------

TEST_F(Ip6Route, TheRouteMtuFallsBackToTheMinimumAndGivesTheAdvertisedMss) {
  net_device *bare = add_dev("v6c", false);
  rt6_info *rt = add_route({"2001:db8::", 32, nullptr, 1024, 0, nullptr, 0, bare});
  const dst_ops *ops = rt->dst.ops;
  EXPECT_EQ(ops->mtu(&rt->dst), 1280u) << "no IPv6 state on the device";
  EXPECT_EQ(ops->default_advmss(&rt->dst), 1220u);
  struct {
    unsigned int pmtu, metric;
    unsigned int mtu, advmss;
  } cases[] = {
      {0, 9000, 9000, 8940},      // the MTU metric
      {1400, 9000, 1400, 1340},   // a learnt path MTU comes first
      {0, 70000, 65575, 65515},   // capped at the largest packet
      {70000, 0, 65575, 65515},
      {0, 1000, 1000, 1220},      // the MSS never goes below min_adv_mss
  };
  u32 metrics[RTAX_MAX] = {};
  dst_init_metrics(&rt->dst, metrics, true);
  for (const auto &c : cases) {
    metrics[RTAX_MTU - 1] = c.metric;
    rt->rt6i_pmtu = c.pmtu;
    EXPECT_EQ(ops->mtu(&rt->dst), c.mtu) << c.pmtu << " " << c.metric;
    EXPECT_EQ(ops->default_advmss(&rt->dst), c.advmss) << c.pmtu << " " << c.metric;
  }
  dst_init_metrics(&rt->dst, dst_default_metrics.metrics, true);
  rt->rt6i_pmtu = 0;
  net_device *jumbo = add_dev("v6d", true, 9000);
  rt6_info *j = add_route({"2001:db8:1::", 48, nullptr, 1024, 0, nullptr, 0, jumbo});
  EXPECT_EQ(ops->mtu(&j->dst), 9000u) << "the device's IPv6 MTU";
  EXPECT_EQ(ops->default_advmss(&j->dst), 8940u);
}

}  // namespace
