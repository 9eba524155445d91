// Neighbour discovery over its real sources and the real neighbour table:
// option parsing and building, group mapping, the messages the senders
// write (read back byte by byte from what reaches local output), and the
// receive handler's answers, DAD conflicts, cache updates and router
// advertisement processing on an Ethernet device of the test's own. The
// address and route services ND calls are the test's records.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include <host/printk.h>
#include <host/services.h>
#include <host/task.h>
#include <host/timer.h>
#include <net/addrconf.h>
#include <net/dev_core.h>
#include <net/dst.h>
#include <net/if_inet6.h>
#include <net/inet6_sock.h>
#include <net/inetpeer.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ip6_route_config.h>
#include <net/ipv6.h>
#include <net/ipv6_modules.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/inet.h>
#include <zavik/inetdevice.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/sysctl.h>

using namespace zavik;

namespace {

// The check does not stop the test, because a fatal one needs a function returning void; a text
// that does not parse is printed and the address is returned as it stands.
in6_addr addr6(const char *text) {
  in6_addr a;
  EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
  return a;
}

// What reached local output: the packet from its IPv6 header.
std::vector<std::vector<u8>> sent;
dst_entry nd_route;  // what icmp6_dst_alloc hands out; never released here

// The host's addresses as the test sets them.
std::vector<inet6_ifaddr *> addrs;
// Addresses in the order their DAD failures arrive; the same address is listed again for each
// conflict.
std::vector<in6_addr> dad_failed;
in6_addr lladdr_of_dev;
// While false, ipv6_get_lladdr and ipv6_dev_get_saddr both fail with -EADDRNOTAVAIL.
bool have_lladdr;

// Route services: a default route the test may hand out, and the device's
// learnt-route places.
struct test_route {
  // Recognised by its address in dst_release and ip6_del_rt, so it has to be this very object that
  // the handler gets back.
  rt6_info rt;
  // Set when a route is added and cleared when it is deleted, so a second advertisement finds the
  // route the first one made.
  bool present;
  bool room[RT6_RA_PREFIX + 1];  // by RT6_RA_* kind: a place is free or can be made
  // Calls counted since SetUp; a refused add is not counted.
  int deleted, added, released;
  // Metric numbers start at 1, so RTAX_MTU is found at index RTAX_MTU - 1.
  u32 metrics[RTAX_MAX];
} dflt;
rt6_info redirect_route;  // the route back to a redirected packet's source
std::vector<int> prefixes_seen;  // option lengths
std::vector<unsigned int> mtu_changes;
// Count of link notifications. A test that needs an exact step takes the value before and compares
// after.
int link_notifies;

}  // namespace

namespace zavik {

// Start-up steps that SetUpTestSuite runs by hand, once for the process.
int net_dev_core_init();
int net_dev_init();
void driver_init();
void radix_tree_init();

// The neighbour layer's work and notifications never run here.
bool queue_delayed_work_on(int, workqueue *, delayed_work *, unsigned long) { return true; }
// False means no work was pending, which holds because queued work is never kept.
bool cancel_delayed_work(delayed_work *) { return false; }
bool cancel_delayed_work_sync(delayed_work *) { return false; }
void delayed_work_timer_fn(unsigned long) {}
int call_netevent_notifiers(unsigned long, void *) { return 0; }
void neigh_app_ns(neighbour *) {}

// The destination layer for the one ND route and the test's default route.
void dst_release(dst_entry *dst) {
  // Compared by address, so a release of nd_route or redirect_route leaves the count alone.
  if (dst == &dflt.rt.dst)
    dflt.released++;
}
void dst_hold(dst_entry *) {}

// Address services.
inet6_ifaddr *ipv6_get_ifaddr(net *, const in6_addr *addr, net_device *dev, int) {
  // Both the address and the device must match. Flags are not looked at, so a tentative address is
  // found too, which the DAD cases need.
  for (inet6_ifaddr *ifp : addrs)
    if (ipv6_addr_equal(&ifp->addr, addr) && ifp->idev->dev == dev) {
      // The caller owns this reference and must give it back; TearDown checks that each count has
      // returned to 1.
      in6_ifa_hold(ifp);
      return ifp;
    }
  return nullptr;
}
// The test owns its address records: no reference it hands out is the last.
void inet6_ifa_finish_destroy(inet6_ifaddr *) { ADD_FAILURE() << "an address lost its last reference"; }
// An address carrying any banned flag counts as absent. With IFA_F_TENTATIVE banned, the tests'
// tentative 2001:db8::10 gives 0, while an address with flags 0 gives 1.
int ipv6_chk_addr_and_flags(net *, const in6_addr *addr, const net_device *dev, int, u32 banned) {
  for (inet6_ifaddr *ifp : addrs)
    if (ipv6_addr_equal(&ifp->addr, addr) && ifp->idev->dev == dev && !(ifp->flags & banned))
      return 1;
  return 0;
}
int ipv6_chk_addr(net *n, const in6_addr *addr, const net_device *dev, int strict) {
  return ipv6_chk_addr_and_flags(n, addr, dev, strict, IFA_F_TENTATIVE);
}
// The banned flags are ignored: the test decides through have_lladdr alone.
int ipv6_get_lladdr(net_device *, in6_addr *addr, u32) {
  if (!have_lladdr)
    return -EADDRNOTAVAIL;
  *addr = lladdr_of_dev;
  return 0;
}
// The destination plays no part in the choice, so a test can expect lladdr_of_dev wherever a
// source had to be selected.
int ipv6_dev_get_saddr(net *, const net_device *, const in6_addr *, unsigned int, in6_addr *saddr) {
  if (!have_lladdr)
    return -EADDRNOTAVAIL;
  *saddr = lladdr_of_dev;
  return 0;
}
bool ipv6_chk_acast_addr(net *, net_device *, const in6_addr *) { return false; }
void addrconf_dad_failure(inet6_ifaddr *ifp) {
  // The address is copied before the reference is given up, since the record may not be used after
  // that.
  dad_failed.push_back(ifp->addr);
  // This call takes over the caller's reference, the one ipv6_get_ifaddr took; without the put
  // TearDown would find a count of 2.
  in6_ifa_put(ifp);
}
// Only the length in bytes is kept: a prefix option of 4 units arrives here as 32.
void addrconf_prefix_rcv(net_device *, u8 *, int len, bool) { prefixes_seen.push_back(len); }
void inet6_ifinfo_notify(int, inet6_dev *) { link_notifies++; }
int ipv6_dev_mc_inc(net_device *, const in6_addr *) { return 0; }
int ipv6_dev_mc_dec(net_device *, const in6_addr *) { return 0; }

// Route services.
dst_entry *icmp6_dst_alloc(net_device *, flowi6 *) { return &nd_route; }
int ip6_local_out(net *, sock *, skbuff *skb) {
  // The copy runs from the IPv6 header to the tail, so index 40 of a record is the ICMPv6 type and
  // index 48 the target of a solicitation.
  const u8 *p = skb_network_header(skb);
  sent.emplace_back(p, p + (skb_tail_pointer(skb) - p));
  // Detached before the free, so the buffer goes away without touching the count of nd_route.
  skb->refdst = 0;
  kfree_skb(skb);
  return 0;
}
void icmpv6_flow_init(sock *, flowi6 *fl6, u8, const in6_addr *, const in6_addr *, int) { *fl6 = {}; }
// Address and device are ignored: a test has one default route, whoever sent the advertisement.
rt6_info *rt6_get_dflt_router(const in6_addr *, net_device *) { return dflt.present ? &dflt.rt : nullptr; }
// With no router place free the route is refused where it is built.
rt6_info *rt6_add_dflt_router(const in6_addr *, net_device *, unsigned int) {
  if (!dflt.room[RT6_RA_ROUTER])
    return nullptr;
  dflt.added++;
  // From here on rt6_get_dflt_router finds the route, so the next advertisement refreshes it
  // instead of adding another.
  dflt.present = true;
  return &dflt.rt;
}
// The bound is tested first, because room has exactly RT6_RA_PREFIX + 1 places and a larger kind
// would index past it.
bool rt6_ra_make_room(inet6_dev *, u8 kind) { return kind <= RT6_RA_PREFIX && dflt.room[kind]; }
int ip6_del_rt(rt6_info *rt) {
  // Other routes are accepted without being counted, so deleted speaks for the default route
  // alone.
  if (rt == &dflt.rt) {
    dflt.deleted++;
    dflt.present = false;
  }
  return 0;
}
void rt6_clean_tohost(net *, const in6_addr *) {}
void rt6_mtu_change(net_device *, unsigned int mtu) { mtu_changes.push_back(mtu); }
void ip6_redirect_no_header(skbuff *, net *, int, u32) {}
void icmpv6_notify(skbuff *, u8, u8, __be32) {}
// The flow is ignored. A test steers the redirect sender by setting rt6i_flags on redirect_route
// before the call.
dst_entry *ip6_route_output_flags(net *, const sock *, flowi6 *, int) { return &redirect_route.dst; }
void fib6_run_gc(unsigned long, net *, bool) {}
fib6_netns init_fib6;
// The message belongs to this call, so it is freed here.
void rtnl_notify(skbuff *skb, net *, u32, u32, nlmsghdr *, gfp_t) { kfree_skb(skb); }
void rtnl_set_sk_err(net *, u32, int) {}

// The start-up's socket and settings directory, which no case runs.
int inet_ctl_sock_create(sock **, unsigned short, unsigned short, unsigned char, net *) { return -EAFNOSUPPORT; }
void sock_release(socket *) {}
int neigh_sysctl_register(net_device *, neigh_parms *, neigh_proc_handler *) { return 0; }
void neigh_sysctl_unregister(neigh_parms *) {}

// The parameter files' handlers of the neighbour layer (not in the host
// library): plain integer copies, enough for the ND handler around them.
int neigh_proc_dointvec(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *) {
  // On a write the caller's buffer goes into the setting, on a read the other way round. One int
  // is moved, and lenp is set to its size in both cases.
  if (write)
    ::memcpy(ctl->data, buffer, sizeof(int));
  else
    ::memcpy(buffer, ctl->data, sizeof(int));
  *lenp = sizeof(int);
  return 0;
}
// No unit conversion, here or in the next one: a written 200 is stored as 200, which the settings
// test relies on.
int neigh_proc_dointvec_jiffies(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  return neigh_proc_dointvec(ctl, write, buffer, lenp, ppos);
}
int neigh_proc_dointvec_ms_jiffies(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp,
                                   loff_t *ppos) {
  return neigh_proc_dointvec(ctl, write, buffer, lenp, ppos);
}

}  // namespace zavik

namespace {

// All callbacks are null, so the device has no driver code behind it.
const net_device_ops dummy_ops = {};
// Passed to alloc_netdev_mqs, which runs it on the new device; ether_setup supplies the Ethernet
// type, the 6-byte address length and the broadcast address.
void dummy_setup(net_device *dev) {
  ether_setup(dev);
  dev->netdev_ops = &dummy_ops;
}

// The 0x02 in the first byte marks a locally administered unicast address. The last byte tells
// device (0x0a) and peer (0x0b) apart in packets.
constexpr u8 DEV_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
constexpr u8 PEER_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};

// Gives each test a fresh Ethernet device with IPv6 state attached, over a neighbour table shared
// by the whole process. Helpers build received messages as bytes, receive() runs them through the
// handler, and the results are read from the records above or from the table through entry().
class Ndisc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool started;
    // The layers below may be started only once per process, while the suite set-up can run again
    // when tests are repeated.
    if (started)
      return;
    started = true;
    radix_tree_init();
    driver_init();
    skb_init();
    ASSERT_EQ(net_dev_core_init(), 0);
    ASSERT_EQ(net_dev_init(), 0);
    // Must come before SetUp, which allocates the device's neighbour parameters from this table.
    neigh_table_init(NEIGH_ND_TABLE, &nd_tbl);
    // Static because init_net keeps the pointer after this function returns. The contents are
    // cleared again in each SetUp.
    static ipv6_devconf all;
    init_net.ipv6.devconf_all = &all;
    static inet_peer_base peers;
    // The peer store has to exist before redirects are sent, since their rate is limited per
    // source address.
    inet_initpeers();
    inet_peer_base_init(&peers);
    init_net.ipv6.peers = &peers;
    dst_init_metrics(&nd_route, nullptr, false);
    // The test's own reference, so the route does not start at zero users.
    atomic_set(&nd_route.__refcnt, 1);
  }

  void SetUp() override {
    // The records live at file level and would otherwise carry over from the test before.
    sent.clear();
    addrs.clear();
    dad_failed.clear();
    prefixes_seen.clear();
    mtu_changes.clear();
    have_lladdr = true;
    lladdr_of_dev = addr6("fe80::a");
    link_notifies = 0;
    ::memset(&dflt, 0, sizeof(dflt));
    // Set after the structure was zeroed. By default both kinds have room, and the test of full
    // places changes this itself.
    dflt.room[RT6_RA_ROUTER] = dflt.room[RT6_RA_PREFIX] = true;
    // Gives the route a neighbour lookup, so the entry of the advertising router can be reached
    // through the route.
    dflt.rt.dst.ops = &dflt_ops;
    // The metrics are attached as writable, so what an advertisement sets can be read straight
    // from dflt.metrics.
    dst_init_metrics(&dflt.rt.dst, dflt.metrics, false);
    *init_net.ipv6.devconf_all = {};
    dev_ = alloc_netdev_mqs(0, "nd0", NET_NAME_USER, dummy_setup, 1, 1);
    ASSERT_NE(dev_, nullptr);
    ::memcpy(dev_->dev_addr, DEV_MAC, 6);
    // Registering a device requires the rtnl lock to be held.
    rtnl_lock();
    ASSERT_EQ(register_netdevice(dev_), 0);
    // The flag is set directly and the device is never opened, so __LINK_STATE_START stays clear;
    // the proxy test sets that bit for itself.
    dev_->flags |= IFF_UP;
    rtnl_unlock();
    // Zeroed memory leaves settings such as forwarding, proxy_ndp and force_tllao off unless a
    // test turns them on.
    idev_ = static_cast<inet6_dev *>(kzalloc(sizeof(inet6_dev), GFP_KERNEL));
    idev_->dev = dev_;
    atomic_set(&idev_->refcnt, 1);
    // With 1, advertisements are taken only while the device is not forwarding; 2 takes them in
    // both cases.
    idev_->cnf.accept_ra = 1;
    idev_->cnf.accept_ra_defrtr = 1;
    idev_->cnf.accept_ra_pinfo = 1;
    idev_->cnf.accept_ra_mtu = 1;
    idev_->cnf.accept_ra_min_hop_limit = 1;
    // Starting values for the advertisement tests, which look for a change from 64 to 60 or 61 and
    // from 1500 to 1400.
    idev_->cnf.hop_limit = 64;
    idev_->cnf.mtu6 = 1500;
    // The device's own timing values. Advertisements and the settings handler write here, not into
    // the table's defaults.
    idev_->nd_parms = neigh_parms_alloc(dev_, &nd_tbl);
    ASSERT_NE(idev_->nd_parms, nullptr);
    // Attached last, once the settings and neighbour parameters are in place.
    dev_->ip6_ptr = idev_;
    dflt.rt.dst.dev = dev_;
  }

  void TearDown() override {
    // Checked before anything is freed: a count above 1 means the handler kept a reference it
    // should have returned.
    for (inet6_ifaddr *ifp : owned_)
      EXPECT_EQ(refcount_read(&ifp->refcnt), 1u) << "address references left";
    // A null device stands for every device, so the shared table holds no entries of this one when
    // it goes away.
    neigh_ifdown(&nd_tbl, nullptr);
    neigh_parms_release(&nd_tbl, idev_->nd_parms);
    // Frees put off by RCU have to run while the device and its IPv6 state still exist; the second
    // pass covers callbacks queued during the first.
    host::rcu_grace_period();
    host::rcu_grace_period();
    // Unhooked before unregistering, so the device does not lead to idev_ while it is taken apart.
    dev_->ip6_ptr = nullptr;
    rtnl_lock();
    dev_->flags &= ~IFF_UP;
    unregister_netdevice(dev_);
    rtnl_unlock();
    free_netdev(dev_);
    kfree(idev_);
    for (inet6_ifaddr *ifp : owned_)
      delete ifp;
    owned_.clear();
  }

  inet6_ifaddr *add_addr(const char *text, u32 flags) {
    auto *ifp = new inet6_ifaddr();
    ifp->addr = addr6(text);
    ifp->flags = flags;
    ifp->idev = idev_;
    // This one reference is the test's, so a handler that takes and returns its own never brings
    // the count to zero.
    refcount_set(&ifp->refcnt, 1);
    addrs.push_back(ifp);
    owned_.push_back(ifp);
    return ifp;
  }

  // A received ND message as ICMPv6 hands it over: data after the ICMPv6
  // header, the transport header at it.
  skbuff *packet(const char *src, const char *dst, const std::vector<u8> &icmp, u8 hop_limit = 255,
                 u8 pkt_type = PACKET_HOST) {
    // 64 bytes are reserved in front, leaving 64 spare behind the IPv6 header and the message.
    skbuff *skb = alloc_skb(static_cast<unsigned int>(128 + 40 + icmp.size()), GFP_ATOMIC);
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    auto *h = reinterpret_cast<ipv6hdr *>(skb_put(skb, 40));
    ::memset(h, 0, 40);
    // Version 6 in the upper four bits, traffic class 0.
    h->version_tc = 0x60;
    h->payload_len = htons(static_cast<u16>(icmp.size()));
    h->nexthdr = 58;
    // Neighbour discovery accepts only 255, which shows that no router has forwarded the packet; a
    // test passes 254 to see it refused.
    h->hop_limit = hop_limit;
    h->saddr = addr6(src);
    h->daddr = addr6(dst);
    ::memcpy(skb_put(skb, static_cast<unsigned int>(icmp.size())), icmp.data(), icmp.size());
    // The order matters: data moves to the ICMPv6 header, that place is recorded as the transport
    // header, and only then are its 8 bytes pulled. A 24-byte solicitation leaves 16 bytes of
    // data, the target.
    __skb_pull(skb, 40);
    skb_reset_transport_header(skb);
    __skb_pull(skb, 8);
    skb->dev = dev_;
    // How the frame was addressed on the link. It decides, for example, whether a proxied question
    // is answered now or after a delay.
    skb->pkt_type = pkt_type;
    skb->protocol = htons(ETH_P_IPV6);
    return skb;
  }

  void receive(skbuff *skb) {
    // The handler returns 0 for ignored messages too, so a test has to look at the records to tell
    // the outcomes apart.
    EXPECT_EQ(ndisc_rcv(skb), 0);
    // The handler does not consume the buffer, so it is released here.
    kfree_skb(skb);
  }

  // 8 header bytes, the 16-byte target, then the options: 24 bytes without options and 32 with a
  // link-layer one. The checksum stays 0.
  static std::vector<u8> ns(const char *target, std::vector<u8> opts = {}) {
    std::vector<u8> m(8, 0);
    m[0] = NDISC_NEIGHBOUR_SOLICITATION;
    in6_addr t = addr6(target);
    m.insert(m.end(), t.s6_addr, t.s6_addr + 16);
    m.insert(m.end(), opts.begin(), opts.end());
    return m;
  }
  // An advertisement has the layout of a solicitation, so only the type and the flag byte are
  // changed.
  static std::vector<u8> na(const char *target, u32 flags, std::vector<u8> opts = {}) {
    std::vector<u8> m = ns(target, opts);
    m[0] = NDISC_NEIGHBOUR_ADVERTISEMENT;
    // Only the top byte of the flags is carried: 0x60000000 becomes 0x60, solicited and override.
    m[4] = static_cast<u8>(flags >> 24);
    return m;
  }
  static std::vector<u8> lladdr_opt(u8 type, const u8 *mac) {
    // The length counts units of 8 bytes: 2 header bytes and a 6-byte address make 1.
    return {type, 1, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]};
  }
  static std::vector<u8> ra(u8 hop, u16 lifetime, u32 reachable_ms, u32 retrans_ms, std::vector<u8> opts = {}) {
    // The lifetime is in seconds, high byte first: 1800 is 0x0708 and gives 7 and 8. Byte 5, the
    // flags, stays 0.
    std::vector<u8> m = {NDISC_ROUTER_ADVERTISEMENT, 0, 0, 0, hop, 0, static_cast<u8>(lifetime >> 8),
                         static_cast<u8>(lifetime)};
    // Both timers follow in milliseconds, high byte first, so the options begin at byte 16.
    for (u32 v : {reachable_ms, retrans_ms})
      for (int s = 24; s >= 0; s -= 8)
        m.push_back(static_cast<u8>(v >> s));
    m.insert(m.end(), opts.begin(), opts.end());
    return m;
  }

  // Looks up without creating. A found entry comes with a reference the test must release; null
  // means the table has none.
  neighbour *entry(const char *text) {
    in6_addr a = addr6(text);
    return neigh_lookup(&nd_tbl, &a, dev_);
  }

  static dst_ops dflt_ops;
  net_device *dev_ = nullptr;
  inet6_dev *idev_ = nullptr;
  // Kept for freeing and for the reference check.
  std::vector<inet6_ifaddr *> owned_;
};

// The default route's neighbour is the router's entry in the table.
neighbour *dflt_neigh_lookup(const dst_entry *dst, skbuff *, const void *daddr) {
  // Either way the caller receives a reference. Creating the entry on a miss lets the first
  // advertisement of a router find a neighbour.
  neighbour *n = neigh_lookup(&nd_tbl, daddr, dst->dev);
  return n ? n : neigh_create(&nd_tbl, daddr, dst->dev);
}
dst_ops Ndisc::dflt_ops = [] {
  dst_ops o{};
  o.neigh_lookup = dflt_neigh_lookup;
  return o;
}();

// ---- Options ----------------------------------------------------------------------------------

TEST_F(Ndisc, OptionsParseIntoTheirSlotsAndBadLengthsFailTheWholeMessage) {
  // SLLAO, a repeated SLLAO, two prefixes, MTU, an unknown type, RDNSS, DNSSL.
  std::vector<u8> good = {1, 1, 1, 2, 3, 4, 5, 6,  1, 1, 9, 9, 9, 9, 9, 9};
  std::vector<u8> pi(32, 0);
  // Type 3 with a length of 4 units, hence the 32 bytes.
  pi[0] = 3;
  pi[1] = 4;
  good.insert(good.end(), pi.begin(), pi.end());
  // The offsets checked below add up from here: link-layer options at 0 and 8, prefixes at 16 and
  // 48, MTU at 80, the unknown type at 88, RDNSS at 96 and DNSSL at 104.
  good.insert(good.end(), pi.begin(), pi.end());
  std::vector<u8> tail = {5, 1, 0, 0, 0, 0, 5, 0xdc, 200, 1, 0, 0, 0, 0, 0, 0,
                          25, 1, 0, 0, 0, 0, 0, 0,    31, 1, 0, 0, 0, 0, 0, 0};
  good.insert(good.end(), tail.begin(), tail.end());
  ndisc_options o;
  ASSERT_NE(ndisc_parse_options(dev_, good.data(), static_cast<int>(good.size()), &o), nullptr);
  EXPECT_EQ(reinterpret_cast<u8 *>(nd_opts_src_lladdr(&o)), good.data()) << "the first of a repeated option counts";
  EXPECT_EQ(reinterpret_cast<u8 *>(nd_opts_pi(&o)), good.data() + 16);
  // The end marker points at the last prefix option, not past it.
  EXPECT_EQ(reinterpret_cast<u8 *>(nd_opts_pi_end(&o)), good.data() + 48);
  EXPECT_EQ(ndisc_next_option(nd_opts_pi(&o), nd_opts_pi_end(&o)), nd_opts_pi_end(&o));
  // A step from the last option gives null, which is how a loop over the prefixes ends.
  EXPECT_EQ(ndisc_next_option(nd_opts_pi_end(&o), nd_opts_pi_end(&o)), nullptr);
  EXPECT_EQ(reinterpret_cast<u8 *>(nd_opts_mtu(&o)), good.data() + 80);
  EXPECT_EQ(reinterpret_cast<u8 *>(o.nd_useropts), good.data() + 96) << "the unknown type 200 is skipped";
  EXPECT_EQ(reinterpret_cast<u8 *>(o.nd_useropts_end), good.data() + 104);
  // The user options work the same way: one step leads from RDNSS at 96 to DNSSL at 104.
  EXPECT_EQ(ndisc_next_useropt(dev_, o.nd_useropts, o.nd_useropts_end), o.nd_useropts_end);
  EXPECT_EQ(nd_opts_tgt_lladdr(&o), nullptr);
  EXPECT_EQ(nd_opts_nonce(&o), nullptr);

  struct {
    const char *why;
    std::vector<u8> bytes;
    int len;  // -1: the vector's size
    bool ok;
  } cases[] = {
      {"no options", {}, -1, true},
      {"a zero length", {1, 0, 0, 0, 0, 0, 0, 0}, -1, false},
      {"past the end", {1, 2, 0, 0, 0, 0, 0, 0}, -1, false},
      {"a single byte left", {1, 1, 0, 0, 0, 0, 0, 0, 5}, -1, false},
      {"a negative length", {1, 1, 0, 0, 0, 0, 0, 0}, -8, false},
      {"a nonce", {14, 1, 1, 2, 3, 4, 5, 6}, -1, true},
  };
  for (auto &c : cases) {
    std::vector<u8> b = c.bytes;
    b.push_back(0);  // a valid pointer even for no options
    // The added byte is left out of the length. Only -1 is replaced by the size; -8 is passed on
    // as a real negative length.
    int len = c.len == -1 ? static_cast<int>(c.bytes.size()) : c.len;
    ndisc_options p;
    bool ok = ndisc_parse_options(dev_, b.data(), len, &p) != nullptr;
    EXPECT_EQ(ok, c.ok) << c.why;
  }
}

TEST_F(Ndisc, LinkLayerOptionsAreEightBytesOnEthernetAndTwentyFourWithPadOnInfiniband) {
  // 2 header bytes and a 6-byte address fill exactly one unit of 8.
  EXPECT_EQ(ndisc_opt_addr_space(dev_, NDISC_NEIGHBOUR_SOLICITATION), 8);
  u8 buf[32];
  ::memset(buf, 0xee, sizeof(buf));
  u8 *end = __ndisc_fill_addr_option(buf, ND_OPT_SOURCE_LL_ADDR, DEV_MAC, 6, 0);
  EXPECT_EQ(end - buf, 8);
  const u8 eth[8] = {1, 1, 0x02, 0, 0, 0, 0, 0x0a};
  EXPECT_EQ(::memcmp(buf, eth, 8), 0);
  EXPECT_EQ(buf[8], 0xee) << "nothing written past the option";

  // InfiniBand: a 20-byte address after two pad bytes, zero-filled to 24.
  u8 ib_addr[20];
  for (int i = 0; i < 20; i++)
    ib_addr[i] = static_cast<u8>(0x40 + i);
  // 2 header bytes, 2 of padding and the 20-byte address make 24, so the length field below reads
  // 3.
  EXPECT_EQ(__ndisc_opt_addr_space(20, ndisc_addr_option_pad(32)), 24);
  ::memset(buf, 0xee, sizeof(buf));
  end = __ndisc_fill_addr_option(buf, ND_OPT_TARGET_LL_ADDR, ib_addr, 20, ndisc_addr_option_pad(32));
  EXPECT_EQ(end - buf, 24);
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(buf[1], 3);
  EXPECT_EQ(buf[2], 0);
  EXPECT_EQ(buf[3], 0);
  EXPECT_EQ(::memcmp(buf + 4, ib_addr, 20), 0);
  EXPECT_EQ(buf[24], 0xee);

  // A received option of another length gives no address.
  u8 wrong[16] = {1, 2};
  EXPECT_EQ(ndisc_opt_addr_data(reinterpret_cast<nd_opt_hdr *>(wrong), dev_, NDISC_NEIGHBOUR_SOLICITATION), nullptr);
  // buf still holds the 24-byte InfiniBand option, which does not fit an Ethernet device that
  // needs 8.
  EXPECT_EQ(ndisc_opt_addr_data(reinterpret_cast<nd_opt_hdr *>(buf), dev_, NDISC_NEIGHBOUR_SOLICITATION), nullptr);
  u8 right[8] = {1, 1, 1, 2, 3, 4, 5, 6};
  // The address starts right after the type and length bytes.
  EXPECT_EQ(ndisc_opt_addr_data(reinterpret_cast<nd_opt_hdr *>(right), dev_, NDISC_NEIGHBOUR_SOLICITATION), right + 2);
}

TEST_F(Ndisc, GroupsMapByDeviceTypeAndTheRedirectedHeaderFitsTheMinimumMtu) {
  u8 buf[32] = {};
  in6_addr g = addr6("ff02::1:ff12:3456");
  // An Ethernet group address is 33:33 followed by the last four bytes of the IPv6 group, here ff
  // 12 34 56.
  ASSERT_EQ(ndisc_mc_map(&g, buf, dev_, 0), 0);
  const u8 eth[6] = {0x33, 0x33, 0xff, 0x12, 0x34, 0x56};
  EXPECT_EQ(::memcmp(buf, eth, 6), 0);

  // Type and broadcast address are saved because the device still has to be unregistered as an
  // Ethernet one in TearDown.
  unsigned short type = dev_->type;
  u8 bcast[6];
  ::memcpy(bcast, dev_->broadcast, 6);
  ::memset(dev_->broadcast, 0, 6);
  dev_->type = 778;  // IPv4 GRE with no broadcast address: the mapped IPv4 address
  in6_addr mapped = addr6("::ffff:10.1.2.3");
  ASSERT_EQ(ndisc_mc_map(&mapped, buf, dev_, 0), 0);
  const u8 v4[4] = {10, 1, 2, 3};
  EXPECT_EQ(::memcmp(buf, v4, 4), 0);
  // With no broadcast address there is only the mapped IPv4 address to go by, and this group is
  // not one.
  EXPECT_EQ(ndisc_mc_map(&g, buf, dev_, 0), -EINVAL);
  ::memcpy(dev_->broadcast, bcast, 6);
  dev_->type = 0xfff0;  // any other type: the broadcast address only when sending
  EXPECT_EQ(ndisc_mc_map(&g, buf, dev_, 0), -EINVAL);
  EXPECT_EQ(ndisc_mc_map(&g, buf, dev_, 1), 0);
  EXPECT_EQ(::memcmp(buf, dev_->broadcast, 6), 0);
  dev_->type = type;

  in6_addr sn;
  ndisc_solict_mult(&mapped, &sn);
  in6_addr want = addr6("ff02::1:ff01:0203");
  EXPECT_TRUE(ipv6_addr_equal(&sn, &want));
  EXPECT_TRUE(ndisc_is_solict_mult(&sn));
  EXPECT_FALSE(ndisc_is_solict_mult(&g) && !ndisc_is_solict_mult(&sn));

  // 1200 = 1280 - 40 - 40, less the link-layer option, in 8-byte units.
  EXPECT_EQ(ndisc_redirect_hdr_len(1500, 8), 1192);
  EXPECT_EQ(ndisc_redirect_hdr_len(1500, 0), 1200);
  EXPECT_EQ(ndisc_redirect_hdr_len(1500, 24), 1176);
  // A short packet is quoted whole units only: 100 bytes and the 8-byte option header make 108,
  // rounded down to 104.
  EXPECT_EQ(ndisc_redirect_hdr_len(100, 8), 104);
}

// ---- Sending ------------------------------------------------------------------------------------

TEST_F(Ndisc, DadProbeCarriesTheNonceButNoLinkLayerOptionAndResolutionCarriesOne) {
  in6_addr target = addr6("2001:db8::5"), group, any = {};
  ndisc_solict_mult(&target, &group);
  const u8 nonce_bytes[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  // The six bytes are copied to the front of the 64-bit value, so they come out in the same order
  // on a machine of either byte order.
  u64 nonce_slot = 0;
  ::memcpy(&nonce_slot, nonce_bytes, 6);
  // The unspecified source makes this a DAD probe.
  ndisc_send_ns(dev_, &target, &group, &any, nonce_slot);
  // A null source asks the sender to pick the link-local address, and a nonce of 0 means none is
  // sent.
  ndisc_send_ns(dev_, &target, &group, nullptr, 0);
  ASSERT_EQ(sent.size(), 2u);

  const std::vector<u8> &dad = sent[0];
  ASSERT_EQ(dad.size(), 40u + 24 + 8);
  EXPECT_EQ(dad[0] >> 4, 6);
  EXPECT_EQ(dad[6], 58);
  EXPECT_EQ(dad[7], 255) << "hop limit";
  // 24 bytes of solicitation and 8 of option; the IPv6 header is not counted.
  EXPECT_EQ(dad[4] << 8 | dad[5], 32) << "payload length";
  EXPECT_TRUE(ipv6_addr_any(reinterpret_cast<const in6_addr *>(&dad[8])));
  EXPECT_EQ(::memcmp(&dad[24], group.s6_addr, 16), 0);
  EXPECT_EQ(dad[40], NDISC_NEIGHBOUR_SOLICITATION);
  EXPECT_EQ(::memcmp(&dad[48], target.s6_addr, 16), 0);
  EXPECT_EQ(dad[64], ND_OPT_NONCE) << "the only option is the nonce";
  EXPECT_EQ(dad[65], 1);
  EXPECT_EQ(::memcmp(&dad[66], nonce_bytes, 6), 0);

  const std::vector<u8> &res = sent[1];
  ASSERT_EQ(res.size(), 40u + 24 + 8);
  EXPECT_EQ(::memcmp(&res[8], lladdr_of_dev.s6_addr, 16), 0) << "the link-local source";
  const u8 sllao[8] = {1, 1, 0x02, 0, 0, 0, 0, 0x0a};
  EXPECT_EQ(::memcmp(&res[64], sllao, 8), 0);

  // No link-local address, no solicitation.
  have_lladdr = false;
  // The count staying at 2 shows that the failed lookup ends the call before a packet is built.
  ndisc_send_ns(dev_, &target, &group, nullptr, 0);
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(Ndisc, AdvertisementFlagsAndSourceFollowTheTarget) {
  add_addr("2001:db8::1", 0);
  add_addr("2001:db8::2", IFA_F_OPTIMISTIC);
  in6_addr peer = addr6("fe80::b"), own = addr6("2001:db8::1"), opt = addr6("2001:db8::2"),
           other = addr6("2001:db8::99");
  // The last four arguments are router, solicited, override and whether to add the link-layer
  // option.
  ndisc_send_na(dev_, &peer, &own, true, true, true, true);
  ndisc_send_na(dev_, &peer, &opt, false, true, true, false);
  // Set only now, because the second advertisement has to show the message without the option.
  idev_->cnf.force_tllao = 1;
  ndisc_send_na(dev_, &peer, &own, false, true, false, false);
  ndisc_send_na(dev_, &peer, &other, false, false, true, false);
  ASSERT_EQ(sent.size(), 4u);
  // 0x80 for router, 0x40 for solicited and 0x20 for override add up to 0xe0.
  EXPECT_EQ(sent[0][44], 0xe0) << "router, solicited, override";
  EXPECT_EQ(::memcmp(&sent[0][8], own.s6_addr, 16), 0) << "the target is the source";
  EXPECT_EQ(sent[0].size(), 40u + 24 + 8);
  EXPECT_EQ(sent[0][64], ND_OPT_TARGET_LL_ADDR);
  EXPECT_EQ(sent[1][44], 0x40) << "an optimistic target clears override";
  EXPECT_EQ(sent[1].size(), 40u + 24);
  EXPECT_EQ(sent[2].size(), 40u + 24 + 8) << "force_tllao adds the option";
  EXPECT_EQ(::memcmp(&sent[3][8], lladdr_of_dev.s6_addr, 16), 0) << "another target: a selected source";
}

TEST_F(Ndisc, RouterSolicitationCarriesTheLinkLayerOptionOnlyFromARealSource) {
  in6_addr routers = addr6("ff02::2"), any = {};
  ndisc_send_rs(dev_, &lladdr_of_dev, &routers);
  ndisc_send_rs(dev_, &any, &routers);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[0].size(), 40u + 8 + 8);
  EXPECT_EQ(sent[0][40], NDISC_ROUTER_SOLICITATION);
  EXPECT_EQ(sent[0][48], ND_OPT_SOURCE_LL_ADDR);
  EXPECT_EQ(::memcmp(&sent[0][50], DEV_MAC, 6), 0);
  // A receiver could not tie a link-layer address to the unspecified address, so the message ends
  // after its 8 bytes.
  EXPECT_EQ(sent[1].size(), 40u + 8) << "no option from ::";
}

TEST_F(Ndisc, RedirectQuotesThePacketWithinTheMinimumMtuAndIsRateLimitedPerSource) {
  // A neighbour with a valid entry is the better first hop.
  in6_addr target = addr6("fe80::c");
  neighbour *n = neigh_create(&nd_tbl, &target, dev_);
  ASSERT_FALSE(IS_ERR_OR_NULL(n));
  (void)neigh_update(n, PEER_MAC, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0);
  // Only the reference from neigh_create is returned; the table keeps the entry for the redirect
  // to find.
  neigh_release(n);
  // A 1500-byte packet from 2001:db8::b to 2001:db8::99 that came in on dev_.
  skbuff *skb = alloc_skb(64 + 1500, GFP_ATOMIC);
  skb_reserve(skb, 64);
  skb_reset_network_header(skb);
  u8 *p = static_cast<u8 *>(skb_put(skb, 1500));
  // A running pattern, so a quote that started at the wrong offset would not compare equal.
  for (int i = 0; i < 1500; i++)
    p[i] = static_cast<u8>(i);
  auto *h = reinterpret_cast<ipv6hdr *>(p);
  h->version_tc = 0x60;
  h->saddr = addr6("2001:db8::b");
  h->daddr = addr6("2001:db8::99");
  skb->dev = dev_;
  // The redirect sender works from the packet's route, whose device is dev_. No reference is taken
  // for it, which is why it is detached again before the buffer is freed.
  skb->refdst = reinterpret_cast<unsigned long>(&dflt.rt.dst);

  redirect_route.rt6i_flags = RTF_GATEWAY;  // the source is not a neighbour: nothing
  ndisc_send_redirect(skb, &target);
  EXPECT_TRUE(sent.empty());
  redirect_route.rt6i_flags = 0;
  in6_addr global = addr6("2001:db8::c");  // neither the destination nor link-local
  ndisc_send_redirect(skb, &global);
  EXPECT_TRUE(sent.empty());

  // jiffies does not move during the loop, so the allowance of the source is not refilled between
  // calls.
  for (int i = 0; i < 10; i++)
    ndisc_send_redirect(skb, &target);
  ASSERT_FALSE(sent.empty());
  EXPECT_LT(sent.size(), 10u) << "the same source within one tick";
  const std::vector<u8> &r = sent[0];
  ASSERT_EQ(r.size(), 1280u) << "40 + 40 + the 8-byte link-layer option + 1192 of the packet";
  EXPECT_EQ(::memcmp(&r[24], h->saddr.s6_addr, 16), 0) << "to the packet's source";
  EXPECT_EQ(::memcmp(&r[8], lladdr_of_dev.s6_addr, 16), 0) << "from the link-local address";
  EXPECT_EQ(r[40], NDISC_REDIRECT);
  EXPECT_EQ(::memcmp(&r[48], target.s6_addr, 16), 0);
  EXPECT_EQ(::memcmp(&r[64], h->daddr.s6_addr, 16), 0);
  EXPECT_EQ(r[80], ND_OPT_TARGET_LL_ADDR);
  EXPECT_EQ(::memcmp(&r[82], PEER_MAC, 6), 0);
  EXPECT_EQ(r[88], ND_OPT_REDIRECT_HDR);
  EXPECT_EQ(r[89], 1192 / 8);
  // The option starts at 88 with 8 bytes of header, so 1192 - 8 = 1184 bytes of the packet follow
  // from 96.
  EXPECT_EQ(::memcmp(&r[96], p, 1184), 0) << "the packet from its IPv6 header";
  skb->refdst = 0;
  kfree_skb(skb);
}

// ---- Receiving ----------------------------------------------------------------------------------

TEST_F(Ndisc, SolicitationForOurAddressIsAnsweredAndTeachesTheSender) {
  add_addr("2001:db8::1", 0);
  // Hop limit 254, and a code other than 0: ignored.
  receive(packet("2001:db8::b", "ff02::1:ff00:1", ns("2001:db8::1", lladdr_opt(1, PEER_MAC)), 254));
  std::vector<u8> bad_code = ns("2001:db8::1", lladdr_opt(1, PEER_MAC));
  // Byte 1 is the ICMPv6 code, which neighbour discovery messages must have as 0.
  bad_code[1] = 1;
  receive(packet("2001:db8::b", "ff02::1:ff00:1", bad_code));
  EXPECT_TRUE(sent.empty());
  // An ignored message must leave no trace in the table either.
  EXPECT_EQ(entry("2001:db8::b"), nullptr);

  receive(packet("2001:db8::b", "ff02::1:ff00:1", ns("2001:db8::1", lladdr_opt(1, PEER_MAC))));
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<u8> &a = sent[0];
  EXPECT_EQ(a[40], NDISC_NEIGHBOUR_ADVERTISEMENT);
  EXPECT_EQ(::memcmp(&a[24], addr6("2001:db8::b").s6_addr, 16), 0) << "to the sender";
  EXPECT_EQ(a[44], 0x60) << "solicited and override (a multicast question for our own address)";
  ASSERT_EQ(a.size(), 40u + 24 + 8);
  EXPECT_EQ(::memcmp(&a[66], DEV_MAC, 6), 0);
  neighbour *n = entry("2001:db8::b");
  ASSERT_NE(n, nullptr);
  // The sender's address was learnt but not confirmed as reachable, so the entry starts out stale.
  EXPECT_EQ(n->nud_state, NUD_STALE);
  EXPECT_EQ(::memcmp(n->ha, PEER_MAC, 6), 0);
  neigh_release(n);

  // A source link-layer option of the wrong length: ignored.
  receive(packet("2001:db8::c", "2001:db8::1", ns("2001:db8::1", {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(sent.size(), 1u);
  // Not our address: ignored.
  receive(packet("2001:db8::b", "ff02::1:ff00:7", ns("2001:db8::7", lladdr_opt(1, PEER_MAC))));
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(Ndisc, ProxiedTargetIsAnsweredAfterTheProxyDelayOnlyWhileForwarding) {
  in6_addr proxied = addr6("2001:db8::77");
  // The last argument asks for the entry to be created when it is missing.
  pneigh_entry *pe = pneigh_lookup(&nd_tbl, &init_net, &proxied, dev_, 1);
  ASSERT_NE(pe, nullptr);
  pe->flags |= NTF_ROUTER;
  idev_->cnf.proxy_ndp = 1;
  // Not forwarding: the proxy entry does not count.
  receive(packet("2001:db8::b", "ff02::1:ff00:77", ns("2001:db8::77", lladdr_opt(1, PEER_MAC)), 255, PACKET_MULTICAST));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(skb_queue_len(&nd_tbl.proxy_queue), 0u);

  idev_->cnf.forwarding = 1;
  receive(packet("2001:db8::b", "ff02::1:ff00:77", ns("2001:db8::77", lladdr_opt(1, PEER_MAC)), 255, PACKET_MULTICAST));
  EXPECT_TRUE(sent.empty()) << "a multicast question waits for the owner";
  ASSERT_EQ(skb_queue_len(&nd_tbl.proxy_queue), 1u);
  // The delayed answer is given only for a running device, and the fixture never opens its own.
  set_bit(__LINK_STATE_START, &dev_->state);
  // The random delay lies below the configured one, so moving on by the whole of it makes the
  // queued question due.
  jiffies = jiffies + static_cast<unsigned long>(neigh_var(idev_->nd_parms, NEIGH_VAR_PROXY_DELAY));
  ASSERT_TRUE(host::run_timer(&nd_tbl.proxy_timer));
  EXPECT_EQ(skb_queue_len(&nd_tbl.proxy_queue), 0u);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][40], NDISC_NEIGHBOUR_ADVERTISEMENT);
  EXPECT_EQ(sent[0][44], 0xc0) << "router (the entry's flag), solicited, no override for another's address";
  EXPECT_EQ(::memcmp(&sent[0][48], proxied.s6_addr, 16), 0);

  // A question to our link address is answered at once.
  receive(packet("2001:db8::b", "ff02::1:ff00:77", ns("2001:db8::77", lladdr_opt(1, PEER_MAC))));
  EXPECT_EQ(sent.size(), 2u);
  clear_bit(__LINK_STATE_START, &dev_->state);
  // The table outlives the test, so the proxy entry is removed by hand.
  EXPECT_EQ(pneigh_delete(&nd_tbl, &init_net, &proxied, dev_), 0);
}

TEST_F(Ndisc, DadProbesConflictUnlessTheyAreOurOwn) {
  // The lookups of DAD find this address, while the check that bans tentative addresses does not.
  inet6_ifaddr *tent = add_addr("2001:db8::10", IFA_F_TENTATIVE);
  tent->dad_nonce = 0x0000010203040506ull;
  add_addr("2001:db8::20", 0);
  std::vector<u8> own_nonce = {14, 1, 0, 0, 0, 0, 0, 0};
  ::memcpy(&own_nonce[2], &tent->dad_nonce, 6);
  // Same option shape, type 14 and one unit, but bytes that differ from the address's nonce.
  std::vector<u8> other_nonce = {14, 1, 9, 9, 9, 9, 9, 9};

  receive(packet("::", "ff02::1:ff00:10", ns("2001:db8::10", own_nonce)));
  EXPECT_TRUE(dad_failed.empty()) << "our own probe looped back";
  receive(packet("::", "ff02::1:ff00:10", ns("2001:db8::10", other_nonce)));
  receive(packet("::", "ff02::1:ff00:10", ns("2001:db8::10")));
  ASSERT_EQ(dad_failed.size(), 2u) << "another nonce, and none";
  // Without enhanced DAD our probes carry no nonce: a peer's probe without
  // one is still a duplicate, not taken for our own.
  inet6_ifaddr *plain = add_addr("2001:db8::30", IFA_F_TENTATIVE);
  ASSERT_EQ(plain->dad_nonce, 0u);
  receive(packet("::", "ff02::1:ff00:30", ns("2001:db8::30")));
  ASSERT_EQ(dad_failed.size(), 3u);
  // Drops the record for 2001:db8::30, so the count of 2 is the baseline for the ignored probes
  // below.
  dad_failed.pop_back();
  // A probe to a unicast destination, or with a link-layer option: ignored.
  receive(packet("::", "2001:db8::10", ns("2001:db8::10")));
  receive(packet("::", "ff02::1:ff00:10", ns("2001:db8::10", lladdr_opt(1, PEER_MAC))));
  EXPECT_EQ(dad_failed.size(), 2u);
  EXPECT_TRUE(sent.empty()) << "a tentative address never answers";

  // A probe for an address in use: answered to all nodes, override, not solicited.
  receive(packet("::", "ff02::1:ff00:20", ns("2001:db8::20")));
  ASSERT_EQ(sent.size(), 1u);
  // The prober has no address yet to answer to, so the reply goes to the all-nodes group.
  EXPECT_EQ(::memcmp(&sent[0][24], addr6("ff02::1").s6_addr, 16), 0);
  EXPECT_EQ(sent[0][44], 0x20);
  EXPECT_EQ(sent[0].size(), 40u + 24 + 8);
}

TEST_F(Ndisc, AdvertisementsUpdateExistingEntriesOnly) {
  add_addr("2001:db8::1", 0);
  inet6_ifaddr *tent = add_addr("2001:db8::10", IFA_F_TENTATIVE);
  (void)tent;
  in6_addr peer = addr6("fe80::b");
  // Made by hand, because an advertisement alone creates no entry. It has no link-layer address
  // and is in state NUD_NONE.
  neighbour *n = neigh_create(&nd_tbl, &peer, dev_);
  ASSERT_FALSE(IS_ERR_OR_NULL(n));

  // Solicited to a multicast destination: ignored.
  receive(packet("fe80::b", "ff02::1", na("fe80::b", 0x60000000, lladdr_opt(2, PEER_MAC))));
  EXPECT_EQ(n->nud_state, NUD_NONE);
  // Solicited confirms that the peer is reachable, override installs its address, and router sets
  // the entry's flag.
  receive(packet("fe80::b", "fe80::a", na("fe80::b", 0xe0000000, lladdr_opt(2, PEER_MAC))));
  EXPECT_EQ(n->nud_state, NUD_REACHABLE);
  EXPECT_EQ(::memcmp(n->ha, PEER_MAC, 6), 0);
  EXPECT_TRUE(n->flags & NTF_ROUTER);
  neigh_release(n);
  // No entry: none is made.
  receive(packet("fe80::c", "fe80::a", na("fe80::c", 0x60000000, lladdr_opt(2, PEER_MAC))));
  // Null here also means there is no reference to return.
  EXPECT_EQ(entry("fe80::c"), nullptr);

  // Our own addresses: a tentative one fails DAD; a used one only warns.
  host::reset_printk();
  receive(packet("fe80::c", "ff02::1", na("2001:db8::10", 0x20000000, lladdr_opt(2, PEER_MAC))));
  EXPECT_EQ(dad_failed.size(), 1u);
  receive(packet("fe80::c", "ff02::1", na("2001:db8::1", 0x20000000, lladdr_opt(2, PEER_MAC))));
  EXPECT_NE(::strstr(host::printk_messages.text, "ICMPv6: NA: someone advertises our address 2001:0db8:0000:0000:0000:0000:0000:0001 on nd0!"), nullptr)
      << host::printk_messages.text;
  // Looped back: neither.
  receive(packet("fe80::c", "ff02::1", na("2001:db8::10", 0x20000000), 255, 5));
  // Still 1: neither the used address nor the looped-back message added a failure.
  EXPECT_EQ(dad_failed.size(), 1u);
  EXPECT_TRUE(sent.empty());
}

TEST_F(Ndisc, RouterSolicitationsAreLearntOnlyWhileForwarding) {
  // 8 header bytes, then a source link-layer option holding PEER_MAC.
  receive(packet("fe80::b", "ff02::2", {NDISC_ROUTER_SOLICITATION, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 0, 0, 0, 0, 0xb}));
  EXPECT_EQ(entry("fe80::b"), nullptr);
  idev_->cnf.forwarding = 1;
  receive(packet("fe80::b", "ff02::2", {NDISC_ROUTER_SOLICITATION, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 0, 0, 0, 0, 0xb}));
  neighbour *n = entry("fe80::b");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->nud_state, NUD_STALE);
  // Whoever asks for routers is taken to be a host.
  EXPECT_FALSE(n->flags & NTF_ROUTER);
  neigh_release(n);
}

TEST_F(Ndisc, RouterAdvertisementSetsTheDefaultRouteAndLinkParameters) {
  std::vector<u8> pi(32, 0);
  pi[0] = 3;
  pi[1] = 4;
  std::vector<u8> opts = lladdr_opt(1, PEER_MAC);
  opts.insert(opts.end(), pi.begin(), pi.end());
  std::vector<u8> mtu = {5, 1, 0, 0, 0, 0, 0x05, 0x78};  // 1400
  opts.insert(opts.end(), mtu.begin(), mtu.end());

  // A global source: ignored whole.
  receive(packet("2001:db8::b", "ff02::1", ra(60, 1800, 20000, 1500, opts)));
  // Advertisements must come from a link-local address; this one changes neither route nor table.
  EXPECT_EQ(dflt.added, 0);
  EXPECT_EQ(entry("2001:db8::b"), nullptr);

  receive(packet("fe80::b", "ff02::1", ra(60, 1800, 20000, 1500, opts)));
  EXPECT_EQ(dflt.added, 1);
  EXPECT_EQ(idev_->cnf.hop_limit, 60);
  EXPECT_EQ(dflt.metrics[RTAX_HOPLIMIT - 1], 60u);
  // One tick is 10 ms here, so 1500 ms become 150 ticks and the reachable time of 20000 ms becomes
  // 2000.
  EXPECT_EQ(neigh_var(idev_->nd_parms, NEIGH_VAR_RETRANS_TIME), 150) << "1500 ms in ticks";
  EXPECT_EQ(neigh_var(idev_->nd_parms, NEIGH_VAR_BASE_REACHABLE_TIME), 2000);
  // Three times the base reachable time: 3 * 2000 ticks.
  EXPECT_EQ(neigh_var(idev_->nd_parms, NEIGH_VAR_GC_STALETIME), 6000);
  EXPECT_EQ(idev_->cnf.mtu6, 1400);
  EXPECT_EQ(dflt.metrics[RTAX_MTU - 1], 1400u);
  ASSERT_EQ(mtu_changes.size(), 1u);
  ASSERT_EQ(prefixes_seen.size(), 1u);
  EXPECT_EQ(prefixes_seen[0], 32);
  EXPECT_GT(link_notifies, 0);
  neighbour *n = entry("fe80::b");
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->flags & NTF_ROUTER);
  EXPECT_EQ(::memcmp(n->ha, PEER_MAC, 6), 0);
  neigh_release(n);

  // Three seconds later, MTU 1279, or above the device's: ignored. A
  // retransmission timer of 1 ms gives the 10-tick floor.
  jiffies = jiffies + 3 * HZ;
  // The accepted range runs from 1280, the smallest IPv6 MTU, to the device's 1500, so these two
  // lie just outside it.
  for (u32 bad : {1279u, 1501u}) {
    std::vector<u8> m = {5, 1, 0, 0, static_cast<u8>(bad >> 24), static_cast<u8>(bad >> 16),
                         static_cast<u8>(bad >> 8), static_cast<u8>(bad)};
    // The hop limit and reachable time of 0 mean unspecified, so the values learnt before must
    // stay.
    receive(packet("fe80::b", "ff02::1", ra(0, 1800, 0, 1, m)));
  }
  EXPECT_EQ(dflt.added, 1) << "the known router is refreshed";
  in6_addr b = addr6("fe80::b");
  u32 from_b = 0;
  // An id of 0 marks an unused place in the list.
  for (const ra_source &r : idev_->ra_sources)
    if (r.id && ipv6_addr_equal(&r.addr, &b))
      from_b = r.id;
  EXPECT_NE(from_b, 0u) << "heard again, the router has its record";
  EXPECT_EQ(dflt.rt.rt6i_ra_src, from_b) << "and heard again now, from it";
  EXPECT_EQ(dflt.rt.rt6i_ra_heard, jiffies);
  EXPECT_EQ(idev_->ra_cur, 0u) << "no advertisement is being taken in after it";
  EXPECT_EQ(idev_->cnf.mtu6, 1400);
  EXPECT_EQ(mtu_changes.size(), 1u);
  // 1 ms is less than a tick, so without the floor the timer would come out far too short.
  EXPECT_EQ(neigh_var(idev_->nd_parms, NEIGH_VAR_RETRANS_TIME), 10);
  EXPECT_EQ(idev_->cnf.hop_limit, 60) << "hop limit 0 leaves it";

  // Router lifetime 0 removes the route through the sender.
  receive(packet("fe80::b", "ff02::1", ra(0, 0, 0, 0)));
  // The route is deleted rather than refreshed, and added staying at 1 shows it was not made anew.
  EXPECT_EQ(dflt.deleted, 1);
  EXPECT_EQ(dflt.added, 1);
}

// A new router needs a router place, whatever the prefix places hold; with
// none free and none to be made it is not listed, and the rest of its
// advertisement (hop limit, prefixes, MTU) still counts.
TEST_F(Ndisc, ANewRouterNeedsARouterPlaceAndTheRestOfItsAdvertisementCountsWithout) {
  std::vector<u8> opts(32, 0);
  opts[0] = 3;
  opts[1] = 4;
  std::vector<u8> mtu = {5, 1, 0, 0, 0, 0, 0x05, 0x78};  // 1400
  opts.insert(opts.end(), mtu.begin(), mtu.end());
  const struct {
    bool router_room, prefix_room;
  } cases[] = {{true, false}, {false, true}, {false, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "router places " << (c.router_room ? "free" : "full") << ", prefix places "
                                    << (c.prefix_room ? "free" : "full"));
    // Each case has to begin without a known router, otherwise the advertisement would be a
    // refresh that needs no place.
    dflt.present = false;
    dflt.added = 0;
    dflt.room[RT6_RA_ROUTER] = c.router_room;
    dflt.room[RT6_RA_PREFIX] = c.prefix_room;
    // Put back before each case, so the 61 and 1400 below must come from this case's
    // advertisement.
    idev_->cnf.hop_limit = 64;
    idev_->cnf.mtu6 = 1500;
    prefixes_seen.clear();
    mtu_changes.clear();
    receive(packet("fe80::c", "ff02::1", ra(61, 1800, 0, 0, opts)));
    // Only the router's own room decides; the case with just prefix places free adds nothing.
    EXPECT_EQ(dflt.added, c.router_room ? 1 : 0);
    EXPECT_EQ(idev_->cnf.hop_limit, 61);
    EXPECT_EQ(prefixes_seen.size(), 1u);
    EXPECT_EQ(idev_->cnf.mtu6, 1400);
    EXPECT_EQ(mtu_changes.size(), 1u);
  }
}

TEST_F(Ndisc, ARouterTakesAdvertisementsOnlyWithAcceptRaTwo) {
  // accept_ra is still 1 from SetUp, so forwarding alone makes the device refuse the route,
  // prefixes and hop limit.
  idev_->cnf.forwarding = 1;
  std::vector<u8> pi(32, 0);
  pi[0] = 3;
  pi[1] = 4;
  std::vector<u8> opts = lladdr_opt(1, PEER_MAC);
  opts.insert(opts.end(), pi.begin(), pi.end());
  receive(packet("fe80::b", "ff02::1", ra(60, 1800, 20000, 1500, opts)));
  EXPECT_EQ(dflt.added, 0);
  EXPECT_TRUE(prefixes_seen.empty());
  EXPECT_EQ(idev_->cnf.hop_limit, 64);
  neighbour *n = entry("fe80::b");
  ASSERT_NE(n, nullptr) << "the router's entry is still refreshed";
  EXPECT_EQ(n->nud_state, NUD_STALE);
  EXPECT_TRUE(n->flags & NTF_ROUTER);
  neigh_release(n);

  idev_->cnf.accept_ra = 2;
  // The same message as before; only the setting has changed, so the difference in outcome comes
  // from it.
  receive(packet("fe80::b", "ff02::1", ra(60, 1800, 20000, 1500, opts)));
  EXPECT_EQ(dflt.added, 1);
  EXPECT_EQ(prefixes_seen.size(), 1u);
}

// ---- Settings -----------------------------------------------------------------------------------

TEST_F(Ndisc, DeprecatedTimeFilesWarnFiveTimesAtMostAndNeverTwiceForOneProcess) {
  int value = 0;
  sysctl_table ctl = {};
  ctl.procname = "retrans_time";
  // Points straight at the stored value, so a write through the handler shows up in neigh_var.
  ctl.data = &idev_->nd_parms->data[NEIGH_VAR_RETRANS_TIME];
  ctl.maxlen = sizeof(int);
  // The handler takes the device, and with it the nd0 in the warning, from extra1, and the
  // parameters from extra2.
  ctl.extra1 = dev_;
  ctl.extra2 = idev_->nd_parms;
  host::reset_printk();
  // Six different names in seven writes: the second "one" is a repeat, and "six" comes after the
  // limit, which leaves the five from "one" to "five".
  const char *names[] = {"one", "one", "two", "three", "four", "five", "six"};
  for (const char *name : names) {
    host::set_current_comm(name);
    value = 200;
    size_t len = sizeof(int);
    loff_t pos = 0;
    EXPECT_EQ(ndisc_ifinfo_sysctl_change(&ctl, 1, &value, &len, &pos), 0);
  }
  int warnings = 0;
  // Moving one character past each match lets the search find the next one instead of the same
  // again.
  for (const char *p = host::printk_messages.text; (p = ::strstr(p, "is using deprecated sysctl")); p++)
    warnings++;
  EXPECT_EQ(warnings, 5);
  EXPECT_NE(::strstr(host::printk_messages.text,
                     "ICMPv6: process `one' is using deprecated sysctl (syscall) net.ipv6.neigh.nd0.retrans_time - "
                     "use net.ipv6.neigh.nd0.retrans_time_ms instead"),
            nullptr)
      << host::printk_messages.text;
  EXPECT_EQ(neigh_var(idev_->nd_parms, NEIGH_VAR_RETRANS_TIME), 200);

  // The base reachable time draws the device's reachable time again; an
  // unknown name gives -1.
  ctl.procname = "base_reachable_time_ms";
  ctl.data = &idev_->nd_parms->data[NEIGH_VAR_BASE_REACHABLE_TIME];
  value = 1000;
  size_t len = sizeof(int);
  loff_t pos = 0;
  // Taken just before the write, since the seven writes above may have notified as well.
  int notifies = link_notifies;
  EXPECT_EQ(ndisc_ifinfo_sysctl_change(&ctl, 1, &value, &len, &pos), 0);
  int rt = idev_->nd_parms->reachable_time;
  // The reachable time is drawn at random between half and one and a half times the base: 500 to
  // 1499 for 1000.
  EXPECT_GE(rt, 500);
  EXPECT_LT(rt, 1500);
  EXPECT_EQ(link_notifies, notifies + 1);
  // Only the name changes. The handler picks its action by name, so the data pointer still at the
  // base time does not matter.
  ctl.procname = "gc_stale_time";
  EXPECT_EQ(ndisc_ifinfo_sysctl_change(&ctl, 1, &value, &len, &pos), -1);
}

}  // namespace
