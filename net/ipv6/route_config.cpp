// IPv6 route configuration: route messages and the route ioctls turned
// into one request record, the checks that build a route from it, adding
// and deleting single and multipath routes (a failed multipath add is
// undone), single-route queries, and the route messages every IPv6
// routing change and dump sends.
#include <net/ip6_route_config.h>

#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/user_namespace.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/netdevice.h>
#include <zavik/preempt.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/socket.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

#include <net/addrconf.h>
#include <net/dst.h>
#include <net/if_inet6.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ip_fib.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_modules.h>
#include <net/mroute.h>
#include <net/mroute6.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/tcp_cong.h>

namespace zavik {

namespace {

constexpr u32 RTF_DEFAULT_METRIC = 1024;
constexpr u32 RTA_EXPIRES_MAX = 21474836;  // seconds whose ticks still fit in a long

inline rt6_info *null_entry(net *n) { return net_fib6(n)->ip6_null_entry; }

// Undoes RTF_PREF, so the two-bit preference that rtm_to_fib6_config stored from RTA_PREF comes
// back out unchanged when rt6_fill_node writes it.
inline unsigned int pref_of(u32 flags) { return (flags & RTF_PREF_MASK) >> 27; }

// ---- Request parsing ---------------------------------------------------------------------------------

struct rtm_policy6_table {
  // Indexed by attribute type. Types that make_rtm_ipv6_policy leaves out stay zeroed.
  nla_policy p[RTA_MAX + 1];
};
// For NLA_UNSPEC the second value is the least length the parser accepts. That is why RTA_GATEWAY
// can later be read as a whole in6_addr without a length check of its own.
constexpr rtm_policy6_table make_rtm_ipv6_policy() {
  rtm_policy6_table t{};
  t.p[RTA_GATEWAY] = {NLA_UNSPEC, 16, nullptr};
  t.p[RTA_OIF] = {NLA_U32, 0, nullptr};
  t.p[RTA_IIF] = {NLA_U32, 0, nullptr};
  t.p[RTA_PRIORITY] = {NLA_U32, 0, nullptr};
  t.p[RTA_PREFSRC] = {NLA_UNSPEC, 16, nullptr};
  t.p[RTA_METRICS] = {NLA_NESTED, 0, nullptr};
  t.p[RTA_MULTIPATH] = {NLA_UNSPEC, 8, nullptr};
  t.p[RTA_PREF] = {NLA_U8, 0, nullptr};
  t.p[RTA_ENCAP_TYPE] = {NLA_U16, 0, nullptr};
  t.p[RTA_ENCAP] = {NLA_NESTED, 0, nullptr};
  t.p[RTA_EXPIRES] = {NLA_U32, 0, nullptr};
  t.p[RTA_UID] = {NLA_U32, 0, nullptr};
  t.p[RTA_MARK] = {NLA_U32, 0, nullptr};
  t.p[RTA_TABLE] = {NLA_U32, 0, nullptr};
  return t;
}
constexpr rtm_policy6_table rtm_ipv6_policy = make_rtm_ipv6_policy();

inline bool is_reject_type(u8 type) {
  return type == RTN_UNREACHABLE || type == RTN_BLACKHOLE || type == RTN_PROHIBIT || type == RTN_THROW ||
         type == RTN_POLICY_FAILED;
}

// Fills cfg from the message header first and then from the attributes, which may override it. The
// metrics, multipath and encapsulation fields point into the message instead of copying it, so cfg
// must not outlive nlh.
int rtm_to_fib6_config(skbuff *skb, nlmsghdr *nlh, fib6_config *cfg, netlink_ext_ack *extack) {
  nlattr *tb[RTA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_MAX, rtm_ipv6_policy.p, extack);
  if (err < 0)
    return err;
  auto *rtm = static_cast<rtmsg *>(nlmsg_data(nlh));
  // Zero stands for "not given" in the later steps: a zero metric gets the default, a zero ifindex
  // names no device and a null fc_mp means a single route.
  memset(cfg, 0, sizeof(*cfg));
  // The header has just eight bits for the table, so RTA_TABLE further down replaces this value
  // when it is present.
  cfg->fc_table = rtm->rtm_table;
  cfg->fc_dst_len = rtm->rtm_dst_len;
  cfg->fc_src_len = rtm->rtm_src_len;
  cfg->fc_flags = RTF_UP;
  cfg->fc_protocol = rtm->rtm_protocol;
  cfg->fc_type = rtm->rtm_type;
  if (is_reject_type(rtm->rtm_type))
    cfg->fc_flags |= RTF_REJECT;
  if (rtm->rtm_type == RTN_LOCAL)
    cfg->fc_flags |= RTF_LOCAL;
  // ip6_route_del passes over cached routes unless this flag is set, so a request to delete one
  // has to carry RTM_F_CLONED.
  if (rtm->rtm_flags & RTM_F_CLONED)
    cfg->fc_flags |= RTF_CACHE;
  cfg->fc_nlinfo.portid = NETLINK_CB(skb).portid;
  cfg->fc_nlinfo.nlh = nlh;
  cfg->fc_nlinfo.nl_net = &init_net;

  if (tb[RTA_GATEWAY]) {
    cfg->fc_gateway = *static_cast<const in6_addr *>(nla_data(tb[RTA_GATEWAY]));
    cfg->fc_flags |= RTF_GATEWAY;
  }
  if (tb[RTA_VIA]) {
    NL_SET_ERR_MSG(extack, "IPv6 does not support RTA_VIA attribute");
    return -EINVAL;
  }
  if (tb[RTA_DST]) {
    int plen = (rtm->rtm_dst_len + 7) >> 3;
    if (nla_len(tb[RTA_DST]) < plen)
      return -EINVAL;
    nla_memcpy(&cfg->fc_dst, tb[RTA_DST], plen);
  }
  if (tb[RTA_SRC]) {
    int plen = (rtm->rtm_src_len + 7) >> 3;
    if (nla_len(tb[RTA_SRC]) < plen)
      return -EINVAL;
    nla_memcpy(&cfg->fc_src, tb[RTA_SRC], plen);
  }
  if (tb[RTA_PREFSRC])
    nla_memcpy(&cfg->fc_prefsrc, tb[RTA_PREFSRC], 16);
  if (tb[RTA_OIF])
    cfg->fc_ifindex = static_cast<int>(nla_get_u32(tb[RTA_OIF]));
  if (tb[RTA_PRIORITY])
    cfg->fc_metric = nla_get_u32(tb[RTA_PRIORITY]);
  if (tb[RTA_METRICS]) {
    cfg->fc_mx = static_cast<nlattr *>(nla_data(tb[RTA_METRICS]));
    cfg->fc_mx_len = nla_len(tb[RTA_METRICS]);
  }
  if (tb[RTA_TABLE])
    cfg->fc_table = nla_get_u32(tb[RTA_TABLE]);
  if (tb[RTA_MULTIPATH]) {
    cfg->fc_mp = static_cast<nlattr *>(nla_data(tb[RTA_MULTIPATH]));
    cfg->fc_mp_len = nla_len(tb[RTA_MULTIPATH]);
  }
  if (tb[RTA_PREF]) {
    u8 pref = nla_get_u8(tb[RTA_PREF]);
    // 3 low, 1 high, anything else medium.
    if (pref != 3 && pref != 1)
      pref = 0;
    cfg->fc_flags |= RTF_PREF(pref);
  }
  if (tb[RTA_ENCAP])
    cfg->fc_encap = tb[RTA_ENCAP];
  // The presence of a type fails the request, whatever its value. An RTA_ENCAP without a type
  // passes here and is turned down in ip6_route_info_create with the same error.
  if (tb[RTA_ENCAP_TYPE]) {
    cfg->fc_encap_type = nla_get_u16(tb[RTA_ENCAP_TYPE]);
    NL_SET_ERR_MSG(extack, "CONFIG_LWTUNNEL is not enabled in this kernel");
    return -EOPNOTSUPP;
  }
  if (tb[RTA_EXPIRES]) {
    u32 secs = nla_get_u32(tb[RTA_EXPIRES]);
    // All ones means no expiry, so RTF_EXPIRES stays clear. The cap has to come before the
    // multiplication by HZ, which could otherwise overflow a 32-bit long.
    if (secs != 0xffffffffu) {
      if (secs > RTA_EXPIRES_MAX)
        secs = RTA_EXPIRES_MAX;
      cfg->fc_expires = static_cast<unsigned long>(secs) * HZ;
      cfg->fc_flags |= RTF_EXPIRES;
    }
  }
  return 0;
}

// ---- Building a route ----------------------------------------------------------------------------------

// The route to a gateway in the request's own table: a direct route on
// the given device, or nothing.
rt6_info *ip6_nh_lookup_table(net *n, fib6_config *cfg, const in6_addr *gw_addr) {
  // This looks the table up without creating it. A missing table is no error: the caller falls
  // back to a lookup that isn't bound to one table.
  fib6_table *table = fib6_get_table(n, cfg->fc_table);
  if (!table)
    return nullptr;
  flowi6 fl6 = {};
  fl6.flowi6_oif = cfg->fc_ifindex;
  fl6.daddr = *gw_addr;
  fl6.saddr = cfg->fc_prefsrc;
  // RT6_LOOKUP_F_IFACE ties the match to the requested device, and ignoring link state lets a
  // gateway be accepted while its link is down.
  int flags = RT6_LOOKUP_F_IFACE | RT6_LOOKUP_F_IGNORE_LINKSTATE;
  if (!ipv6_addr_any(&cfg->fc_prefsrc))
    flags |= RT6_LOOKUP_F_HAS_SADDR;
  rt6_info *rt = ip6_pol_route(n, table, cfg->fc_ifindex, &fl6, flags);
  // The null entry is how the lookup reports no match, and it comes with a reference that must be
  // dropped as well. For a real result, the reference passes to the caller.
  if (rt == null_entry(n)) {
    ip6_rt_put(rt);
    return nullptr;
  }
  return rt;
}

// Builds a route that is not yet in the tree and returns it, or an error pointer. It writes
// defaults back into cfg (metric, protocol, namespace), which is why the multipath code hands it a
// copy for each next hop. Until install_route, the local dev and idev own their references. Each
// failing step sets err before it jumps to out, where whatever has been taken so far is released.
rt6_info *ip6_route_info_create(fib6_config *cfg, netlink_ext_ack *extack) {
  net *n = cfg->fc_nlinfo.nl_net ? cfg->fc_nlinfo.nl_net : &init_net;
  rt6_info *rt = nullptr;
  net_device *dev = nullptr;
  inet6_dev *idev = nullptr;
  fib6_table *table;
  int addr_type;
  int err = -EINVAL;

  if (cfg->fc_flags & RTF_PCPU) {
    NL_SET_ERR_MSG(extack, "Userspace can not set RTF_PCPU");
    goto out;
  }
  if (cfg->fc_dst_len > 128) {
    NL_SET_ERR_MSG(extack, "Invalid prefix length");
    goto out;
  }
  if (cfg->fc_src_len > 128) {
    NL_SET_ERR_MSG(extack, "Invalid source address length");
    goto out;
  }
  if (cfg->fc_dst_len < 0 || cfg->fc_src_len < 0)
    goto out;
  if (cfg->fc_ifindex) {
    err = -ENODEV;
    dev = dev_get_by_index(n, cfg->fc_ifindex);
    if (!dev)
      goto out;
    idev = in6_dev_get(dev);
    if (!idev)
      goto out;
  }
  // The default applies to adding. ip6_route_del doesn't come through here, so a zero metric there
  // matches routes of any metric.
  if (cfg->fc_metric == 0)
    cfg->fc_metric = RTF_DEFAULT_METRIC;

  err = -ENOBUFS;
  // A netlink request without NLM_F_CREATE still gets its table made, with a warning in the log.
  // Requests without a message, such as the ioctls, take the other branch and create it quietly.
  if (cfg->fc_nlinfo.nlh && !(cfg->fc_nlinfo.nlh->nlmsg_flags & NLM_F_CREATE)) {
    table = fib6_get_table(n, cfg->fc_table);
    if (!table) {
      pr_warn("IPv6: NLM_F_CREATE should be specified when creating new route\n");
      table = fib6_new_table(n, cfg->fc_table);
    }
  } else {
    table = fib6_new_table(n, cfg->fc_table);
  }
  if (!table)
    goto out;

  // DST_NOCOUNT keeps the route out of the count of dst entries that garbage collection works
  // from. Routes learned by autoconfiguration are counted.
  rt = ip6_dst_alloc(n, nullptr, (cfg->fc_flags & RTF_ADDRCONF) ? 0 : DST_NOCOUNT);
  if (!rt) {
    err = -ENOMEM;
    goto out;
  }
  // fc_expires is a span in ticks from now, while the route keeps the absolute tick at which it
  // ends.
  if (cfg->fc_flags & RTF_EXPIRES)
    rt6_set_expires(rt, jiffies + cfg->fc_expires);
  else
    rt6_clean_expires(rt);

  // Since a stored route gets RTPROT_BOOT in place of zero, a zero protocol is free to mean "any"
  // when ip6_route_del compares.
  if (cfg->fc_protocol == RTPROT_UNSPEC)
    cfg->fc_protocol = RTPROT_BOOT;
  rt->rt6i_protocol = static_cast<u8>(cfg->fc_protocol);

  // Multicast is tested before RTF_LOCAL, so a local multicast route still gets the multicast
  // handler. The reject branch below overwrites both handlers, and it uses addr_type again.
  addr_type = ipv6_addr_type(&cfg->fc_dst);
  if (addr_type & IPV6_ADDR_MULTICAST)
    rt->dst.input = ip6_mc_input;
  else if (cfg->fc_flags & RTF_LOCAL)
    rt->dst.input = ip6_input;
  else
    rt->dst.input = ip6_forward;
  rt->dst.output = ip6_output;

  if (cfg->fc_encap) {
    err = -EOPNOTSUPP;
    goto out;
  }

  // Bits past the prefix length are cleared, so the stored key doesn't depend on what the request
  // had there. With a length of 64, the last eight bytes become zero.
  ipv6_addr_prefix(&rt->rt6i_dst.addr, &cfg->fc_dst, cfg->fc_dst_len);
  rt->rt6i_dst.plen = cfg->fc_dst_len;
  if (rt->rt6i_dst.plen == 128)
    rt->dst.flags |= DST_HOST;
  ipv6_addr_prefix(&rt->rt6i_src.addr, &cfg->fc_src, cfg->fc_src_len);
  rt->rt6i_src.plen = cfg->fc_src_len;
  rt->rt6i_metric = cfg->fc_metric;

  // A reject route, or a route on the loopback device to anything but a
  // loopback address, answers from the loopback device.
  if ((cfg->fc_flags & RTF_REJECT) ||
      (dev && (dev->flags & IFF_LOOPBACK) && !(addr_type & IPV6_ADDR_LOOPBACK) && !(cfg->fc_flags & RTF_LOCAL))) {
    // The request's device is given back before the loopback device takes its place, and idev is
    // cleared so that a failure from here on doesn't release it twice. If dev already is the
    // loopback device, its references are kept.
    if (dev != n->loopback_dev) {
      if (dev) {
        dev_put(dev);
        in6_dev_put(idev);
      }
      dev = n->loopback_dev;
      idev = nullptr;
      err = -ENODEV;
      if (!dev)
        goto out;
      dev_hold(dev);
      idev = in6_dev_get(dev);
      if (!idev)
        goto out;
    }
    // These flags replace the request's own. The error and the handlers chosen below are all that
    // records the reject type: rt6_message_type reads them back when the route is reported.
    rt->rt6i_flags = RTF_REJECT | RTF_NONEXTHOP;
    switch (cfg->fc_type) {
      case RTN_BLACKHOLE:
        rt->dst.error = -EINVAL;
        rt->dst.output = dst_discard_out;
        rt->dst.input = dst_discard;
        break;
      case RTN_PROHIBIT:
        rt->dst.error = -EACCES;
        rt->dst.output = ip6_pkt_prohibit_out;
        rt->dst.input = ip6_pkt_prohibit;
        break;
      // This shares -EACCES with RTN_PROHIBIT, so the input handler is what tells the two apart
      // later.
      case RTN_POLICY_FAILED:
        rt->dst.error = -EACCES;
        rt->dst.output = ip6_pkt_policy_failed_out;
        rt->dst.input = ip6_pkt_policy_failed;
        break;
      case RTN_THROW:
      case RTN_UNREACHABLE:
      default:
        rt->dst.error = cfg->fc_type == RTN_THROW ? -EAGAIN
                        : cfg->fc_type == RTN_UNREACHABLE ? -EHOSTUNREACH
                                                          : -ENETUNREACH;
        rt->dst.output = ip6_pkt_discard_out;
        rt->dst.input = ip6_pkt_discard;
        break;
    }
    // A reject route has no next hop, so the gateway, source address and advertisement limit
    // checks don't apply to it.
    goto install_route;
  }

  if (cfg->fc_flags & RTF_GATEWAY) {
    const in6_addr *gw_addr = &cfg->fc_gateway;
    // A link-local address has meaning on one link, so such a gateway is compared with the
    // addresses of dev. Other gateways are compared with the addresses of all devices.
    int gwa_type = ipv6_addr_type(gw_addr);
    err = -EINVAL;
    // A gateway that is one of our own addresses would loop.
    if (ipv6_chk_addr_and_flags(n, gw_addr, (gwa_type & IPV6_ADDR_LINKLOCAL) ? dev : nullptr, 0, 0)) {
      NL_SET_ERR_MSG(extack, "Invalid gateway address");
      goto out;
    }
    rt->rt6i_gateway = *gw_addr;
    // A link-local unicast gateway is on the link by definition and needs no lookup. Any other
    // must be unicast or IPv4-mapped, and a route to it must already exist.
    if (gwa_type != (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST)) {
      if (!(gwa_type & (IPV6_ADDR_UNICAST | IPV6_ADDR_MAPPED))) {
        NL_SET_ERR_MSG(extack, "Invalid gateway address");
        goto out;
      }
      rt6_info *grt = nullptr;
      if (cfg->fc_table) {
        grt = ip6_nh_lookup_table(n, cfg, gw_addr);
        // A route found in the request's own table counts only if it is direct and on the
        // requested device. Otherwise it is dropped, and the general lookup gets its chance.
        if (grt && ((grt->rt6i_flags & RTF_GATEWAY) || (dev && dev != grt->dst.dev))) {
          ip6_rt_put(grt);
          grt = nullptr;
        }
      }
      if (!grt)
        grt = rt6_lookup(n, gw_addr, nullptr, cfg->fc_ifindex, 1);
      err = -EHOSTUNREACH;
      if (!grt)
        goto out;
      // A device named in the request must be the one that reaches the gateway. If none was named,
      // the gateway's route supplies it, with new references because grt is released just below.
      if (dev) {
        if (dev != grt->dst.dev) {
          ip6_rt_put(grt);
          goto out;
        }
      } else {
        dev = grt->dst.dev;
        idev = grt->rt6i_idev;
        dev_hold(dev);
        if (idev)
          in6_dev_hold(idev);
      }
      // The gateway itself must be reached directly. If its route goes through another gateway,
      // err keeps -EHOSTUNREACH. The flag has to be read before grt is put.
      if (!(grt->rt6i_flags & RTF_GATEWAY))
        err = 0;
      ip6_rt_put(grt);
      if (err)
        goto out;
    }
    err = -EINVAL;
    // A link-local gateway skipped the lookup that could have supplied a device, so dev may still
    // be null here.
    if (!dev) {
      NL_SET_ERR_MSG(extack, "Egress device not specified");
      goto out;
    }
    if (dev->flags & IFF_LOOPBACK) {
      NL_SET_ERR_MSG(extack, "Egress device can not be loopback device for this route");
      goto out;
    }
  }

  // This catches a route with neither gateway nor device, and a device taken from the gateway's
  // route that has no IPv6 record.
  err = -ENODEV;
  if (!dev || !idev)
    goto out;

  // The preferred source must be an address of the egress device. A prefix length of 128 then
  // marks it as set, and zero as absent; ip6_route_get_saddr and rt6_fill_node test just that
  // length.
  if (!ipv6_addr_any(&cfg->fc_prefsrc)) {
    if (!ipv6_chk_addr(n, &cfg->fc_prefsrc, dev, 0)) {
      NL_SET_ERR_MSG(extack, "Invalid source address");
      err = -EINVAL;
      goto out;
    }
    rt->rt6i_prefsrc.addr = cfg->fc_prefsrc;
    rt->rt6i_prefsrc.plen = 128;
  } else {
    rt->rt6i_prefsrc.plen = 0;
  }
  // The whole flag word is replaced, but fc_flags brings RTF_EXPIRES along, which rt6_fill_node
  // checks before it reads the expiry time.
  rt->rt6i_flags = cfg->fc_flags;
  // One link's advertisements install only so many routes.
  err = -ENOBUFS;
  if (!rt6_ra_take_place(rt, idev))
    goto out;

install_route:
  // The route takes over the device and record references.
  rt->dst.dev = dev;
  rt->rt6i_idev = idev;
  rt->rt6i_table = table;
  // The namespace is now that of the device, and ip6_route_add passes this same record on to the
  // insertion.
  cfg->fc_nlinfo.nl_net = dev_net(dev);
  return rt;

// rt->dst.dev and rt6i_idev are still unset on the paths that lead here, so the references have to
// be dropped through the local variables. The route was never in the tree and can go at once.
out:
  if (dev)
    dev_put(dev);
  if (idev)
    in6_dev_put(idev);
  if (rt)
    dst_release_immediate(&rt->dst);
  return ERR_PTR<rt6_info>(err);
}

// The request's metrics as the tree takes them: 16 values and the mask of
// those given.
int ip6_convert_metrics(mx6_config *mxc, const fib6_config *cfg) {
  // Without metrics, mxc stays as the caller cleared it, and its null mx tells the callers there
  // is nothing to free.
  if (!cfg->fc_mx)
    return 0;
  auto *m = static_cast<dst_metrics *>(kzalloc(sizeof(dst_metrics), GFP_KERNEL));
  if (!m)
    return -ENOMEM;
  // The one reference belongs to mxc until the tree takes the array over. mxc->mx points at the
  // metrics, not at the block's own type.
  atomic_set(&m->refcnt, 1);
  u32 *mp = m->metrics;
  bool ecn_ca = false;
  int remaining = cfg->fc_mx_len;
  const nlattr *nla;
  for (nla = cfg->fc_mx; nla_ok(nla, remaining); nla = nla_next(nla, &remaining)) {
    // Metric types count from 1 and the array from 0, so type 2 lands in mp[1] and sets bit 1 of
    // the mask. Type 0 is skipped, while a type above RTAX_MAX fails the whole set because it
    // would write past the array.
    int type = nla_type(nla);
    if (!type)
      continue;
    if (type > RTAX_MAX)
      goto err;
    u32 val;
    // The congestion control algorithm arrives as a name and is stored as its key. A zero key
    // means the name isn't known. The lookup also reports through ecn_ca whether the algorithm
    // needs ECN.
    if (type == RTAX_CC_ALGO) {
      char name[16];
      nla_strlcpy(name, nla, sizeof(name));
      val = tcp_ca_get_key_by_name(name, &ecn_ca);
      if (!val)
        goto err;
    } else {
      if (nla_len(nla) < 4)
        goto err;
      val = nla_get_u32(nla);
    }
    // The hop limit is an eight-bit field in the IPv6 header, so larger values are cut to 255
    // instead of being refused.
    if (type == RTAX_HOPLIMIT && val > 255)
      val = 255;
    if (type == RTAX_FEATURES && (val & ~RTAX_FEATURE_MASK))
      goto err;
    mp[type - 1] = val;
    __set_bit(static_cast<unsigned long>(type - 1), mxc->mx_valid);
  }
  // This waits until the loop is done because an RTAX_FEATURES attribute coming after the
  // algorithm would overwrite the bit. The OR keeps the features the request asked for.
  if (ecn_ca) {
    mp[RTAX_FEATURES - 1] |= 0x80000000u;
    __set_bit(RTAX_FEATURES - 1, mxc->mx_valid);
  }
  mxc->mx = mp;
  return 0;
// mxc->mx hasn't been set yet, so the caller isn't left with a pointer to the freed block.
err:
  kfree(m);
  return -EINVAL;
}

// ---- Route messages ---------------------------------------------------------------------------------

size_t rt6_nlmsg_size(const rt6_info *rt) {
  // Gives an upper bound for what rt6_fill_node writes, counting optional attributes as present.
  // An attribute added there needs its room here, or inet6_rt_notify runs into its warning.
  int nexthop_len = 0;
  // The first next hop fits in the space counted for the plain gateway and device attributes,
  // which a multipath message leaves out. With one sibling, the nest needs 4 + 2 * 28 = 60 bytes;
  // this term gives 32 and those two attributes give 20 + 8.
  if (rt->rt6i_nsiblings)
    nexthop_len = static_cast<int>(rt->rt6i_nsiblings) *
                  (nla_total_size(0) + NLA_ALIGN(sizeof(rtnexthop)) + nla_total_size(16));
  return static_cast<size_t>(NLMSG_ALIGN(sizeof(rtmsg)) + nla_total_size(16) * 4 + nla_total_size(4) * 4 +
                             RTAX_MAX * nla_total_size(4) + nla_total_size(32) + nla_total_size(16) +
                             nla_total_size(1) + nexthop_len);
}

// Serves both forms of a route message. Flags are added to the caller's variable, since a single
// route reports them in rtm_flags and a multipath one in each next-hop record. skip_oif is set for
// the latter because the record has its own ifindex field.
int rt6_nexthop_info(skbuff *skb, rt6_info *rt, unsigned int *flags, bool skip_oif) {
  net_device *dev = rt->dst.dev;
  if (dev && (!netif_running(dev) || !netif_carrier_ok(dev))) {
    *flags |= RTNH_F_LINKDOWN;
    // A link that is down makes the next hop dead just when the device is set to ignore such
    // routes; otherwise it is merely reported as down.
    if (rt->rt6i_idev && rt->rt6i_idev->cnf.ignore_routes_with_linkdown)
      *flags |= RTNH_F_DEAD;
  }
  if ((rt->rt6i_flags & RTF_GATEWAY) && nla_put(skb, RTA_GATEWAY, 16, &rt->rt6i_gateway))
    return -EMSGSIZE;
  if (rt->rt6i_nh_flags & RTNH_F_OFFLOAD)
    *flags |= RTNH_F_OFFLOAD;
  if (!skip_oif && dev && nla_put_u32(skb, RTA_OIF, static_cast<u32>(dev->ifindex)))
    return -EMSGSIZE;
  return 0;
}

// The record is reserved first, and the gateway attribute is then appended behind it. The length
// can be taken from the skb tail only after that: 8 + 20 = 28 bytes with a gateway, 8 without.
int rt6_add_nexthop(skbuff *skb, rt6_info *rt) {
  auto *rtnh = static_cast<rtnexthop *>(nla_reserve_nohdr(skb, sizeof(rtnexthop)));
  if (!rtnh)
    return -EMSGSIZE;
  rtnh->rtnh_hops = 0;
  rtnh->rtnh_ifindex = rt->dst.dev ? rt->dst.dev->ifindex : 0;
  unsigned int flags = 0;
  if (rt6_nexthop_info(skb, rt, &flags, true) < 0)
    return -EMSGSIZE;
  rtnh->rtnh_flags = static_cast<u8>(flags);
  rtnh->rtnh_len = static_cast<u16>(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(rtnh));
  return 0;
}

// Turns a stored route back into its message type. Reject comes first because those routes sit on
// the loopback device and the last test would otherwise call them local. An error of -ENETUNREACH
// has no type of its own and is reported as RTN_UNREACHABLE.
u8 rt6_message_type(const rt6_info *rt) {
  if (rt->rt6i_flags & RTF_REJECT) {
    switch (rt->dst.error) {
      case -EINVAL:
        return RTN_BLACKHOLE;
      case -EACCES:
        return rt->dst.input == ip6_pkt_policy_failed ? RTN_POLICY_FAILED : RTN_PROHIBIT;
      case -EAGAIN:
        return RTN_THROW;
      default:
        return RTN_UNREACHABLE;
    }
  }
  if (rt->rt6i_flags & RTF_LOCAL)
    return RTN_LOCAL;
  if (rt->rt6i_flags & RTF_ANYCAST)
    return RTN_ANYCAST;
  if (rt->dst.dev && (rt->dst.dev->flags & IFF_LOOPBACK))
    return RTN_LOCAL;
  return RTN_UNICAST;
}

// The source address a packet to daddr along rt would get.
int ip6_route_get_saddr(net *n, rt6_info *rt, const in6_addr *daddr, unsigned int prefs, in6_addr *saddr) {
  // A preferred source set on the route wins over address selection. Without a device record, the
  // selection isn't tied to any device.
  if (rt->rt6i_prefsrc.plen) {
    *saddr = rt->rt6i_prefsrc.addr;
    return 0;
  }
  inet6_dev *idev = rt->rt6i_idev;
  return ipv6_dev_get_saddr(n, idev ? idev->dev : nullptr, daddr, prefs, saddr);
}

}  // namespace

// With dst null the message describes the route as stored, as dumps and notifications need. With
// dst given it answers for that one address, using full 128-bit lengths. On failure the partial
// message is cut off again and the result is -EMSGSIZE, so messages already in skb stay intact.
int rt6_fill_node(net *n, skbuff *skb, rt6_info *rt, const in6_addr *dst, const in6_addr *src, int iif, int type,
                  u32 portid, u32 seq, unsigned int flags) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(rtmsg), static_cast<int>(flags));
  if (!nlh)
    return -EMSGSIZE;
  auto *rtm = static_cast<rtmsg *>(nlmsg_data(nlh));
  rtm->rtm_family = AF_INET6;
  rtm->rtm_dst_len = static_cast<u8>(rt->rt6i_dst.plen);
  rtm->rtm_src_len = static_cast<u8>(rt->rt6i_src.plen);
  rtm->rtm_tos = 0;
  // The header field holds eight bits. Table 1000, for example, appears there as RT_TABLE_COMPAT
  // and by its real number in RTA_TABLE.
  u32 table = rt->rt6i_table ? rt->rt6i_table->tb6_id : RT6_TABLE_UNSPEC;
  rtm->rtm_table = static_cast<u8>(table < 256 ? table : RT_TABLE_COMPAT);
  if (nla_put_u32(skb, RTA_TABLE, table))
    goto nla_put_failure;
  rtm->rtm_type = rt6_message_type(rt);
  rtm->rtm_flags = 0;
  rtm->rtm_scope = RT_SCOPE_UNIVERSE;
  rtm->rtm_protocol = rt->rt6i_protocol;
  if (rt->rt6i_flags & RTF_CACHE)
    rtm->rtm_flags |= RTM_F_CLONED;

  if (dst) {
    if (nla_put(skb, RTA_DST, 16, dst))
      goto nla_put_failure;
    rtm->rtm_dst_len = 128;
  } else if (rtm->rtm_dst_len && nla_put(skb, RTA_DST, 16, &rt->rt6i_dst.addr)) {
    goto nla_put_failure;
  }
  if (src) {
    if (nla_put(skb, RTA_SRC, 16, src))
      goto nla_put_failure;
    rtm->rtm_src_len = 128;
  } else if (rtm->rtm_src_len && nla_put(skb, RTA_SRC, 16, &rt->rt6i_src.addr)) {
    goto nla_put_failure;
  }
  if (iif) {
    if (ipv6_addr_is_multicast(&rt->rt6i_dst.addr)) {
      // Zero means the message is finished as it stands, so the common attributes below are left
      // out. A negative result cancels it, and a positive one carries on with the rest.
      int err = ip6mr_get_route(n, skb, rtm, portid);
      if (err == 0) {
        nlmsg_end(skb, nlh);
        return 0;
      }
      if (err < 0)
        goto nla_put_failure;
    } else if (nla_put_u32(skb, RTA_IIF, static_cast<u32>(iif))) {
      goto nla_put_failure;
    }
  } else if (dst) {
    // Finding no source address is no failure here; the attribute is simply omitted.
    in6_addr saddr_buf;
    if (ip6_route_get_saddr(n, rt, dst, 0, &saddr_buf) == 0 && nla_put(skb, RTA_PREFSRC, 16, &saddr_buf))
      goto nla_put_failure;
  }
  if (rt->rt6i_prefsrc.plen && nla_put(skb, RTA_PREFSRC, 16, &rt->rt6i_prefsrc.addr))
    goto nla_put_failure;
  {
    // The metrics are copied so that the route's learned path MTU can stand in for the stored one
    // without touching an array that other routes may share.
    u32 metrics[RTAX_MAX];
    memcpy(metrics, dst_metrics_ptr(&rt->dst), sizeof(metrics));
    if (rt->rt6i_pmtu)
      metrics[RTAX_MTU - 1] = rt->rt6i_pmtu;
    if (rtnetlink_put_metrics(skb, metrics) < 0)
      goto nla_put_failure;
  }
  if (nla_put_u32(skb, RTA_PRIORITY, rt->rt6i_metric))
    goto nla_put_failure;
  if (rt->rt6i_nsiblings) {
    nlattr *mp = nla_nest_start(skb, RTA_MULTIPATH);
    if (!mp)
      goto nla_put_failure;
    // Each member's list links the others but not itself, so rt is written first and its siblings
    // after it.
    if (rt6_add_nexthop(skb, rt) < 0)
      goto nla_put_failure;
    rt6_info *sibling;
    list_for_each_entry(sibling, &rt->rt6i_siblings, rt6i_siblings) {
      if (rt6_add_nexthop(skb, sibling) < 0)
        goto nla_put_failure;
    }
    nla_nest_end(skb, mp);
  } else {
    unsigned int nh_flags = 0;
    if (rt6_nexthop_info(skb, rt, &nh_flags, false) < 0)
      goto nla_put_failure;
    rtm->rtm_flags |= nh_flags;
  }
  {
    // The signed difference stays right when jiffies wraps, and it turns negative once the expiry
    // time has passed. Zero is sent for a route that doesn't expire.
    long expires = (rt->rt6i_flags & RTF_EXPIRES) ? static_cast<long>(rt->dst.expires - jiffies) : 0;
    if (rtnl_put_cacheinfo(skb, &rt->dst, 0, expires, static_cast<u32>(rt->dst.error)) < 0)
      goto nla_put_failure;
  }
  if (nla_put_u8(skb, RTA_PREF, static_cast<u8>(pref_of(rt->rt6i_flags))))
    goto nla_put_failure;
  nlmsg_end(skb, nlh);
  return 0;

nla_put_failure:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

// Sends one message about rt to the IPv6 route group. info supplies the namespace, the requester's
// port and, when there was a request, its sequence number.
void inet6_rt_notify(int event, rt6_info *rt, nl_info6 *info, unsigned int nlm_flags) {
  net *n = info->nl_net ? info->nl_net : &init_net;
  u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
  // A softirq can't sleep, so the allocation must not wait there.
  gfp_t gfp = in_softirq() ? GFP_ATOMIC : GFP_KERNEL;
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(rt6_nlmsg_size(rt), gfp);
  if (!skb)
    goto errout;
  err = rt6_fill_node(n, skb, rt, nullptr, nullptr, 0, event, info->portid, seq, nlm_flags);
  if (err < 0) {
    // The size above is meant to hold every route message.
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    goto errout;
  }
  rtnl_notify(skb, n, info->portid, RTNLGRP_IPV6_ROUTE, info->nlh, gfp);
  return;
// Listeners see the error on their sockets and so learn that they missed a change and should read
// the table again.
errout:
  rtnl_set_sk_err(n, RTNLGRP_IPV6_ROUTE, err);
}

// Writes one route into a dump. A route that is passed over gives zero or one, so the sole
// negative result is -EMSGSIZE from rt6_fill_node, when the skb has no room left.
int rt6_dump_route(rt6_info *rt, void *p_arg) {
  auto *arg = static_cast<rt6_rtnl_dump_arg *>(p_arg);
  if (rt == null_entry(arg->net_))
    return 0;
  const nlmsghdr *req = arg->cb->nlh;
  // A dump request may carry a shorter header than rtmsg, in which case there are no flags to read
  // and nothing is filtered.
  if (nlmsg_len(req) >= static_cast<int>(sizeof(rtmsg))) {
    auto *rtm = static_cast<const rtmsg *>(nlmsg_data(req));
    if ((rtm->rtm_flags & RTM_F_PREFIX) && !(rt->rt6i_flags & RTF_PREFIX_RT))
      return 1;
  }
  return rt6_fill_node(arg->net_, arg->skb, rt, nullptr, nullptr, 0, RTM_NEWROUTE, NETLINK_CB(arg->cb->skb).portid,
                       req->nlmsg_seq, NLM_F_MULTI);
}

// ---- Adding and deleting --------------------------------------------------------------------------------

int ip6_route_add(fib6_config *cfg, netlink_ext_ack *extack) {
  mx6_config mxc = {nullptr, {0}};
  rt6_info *rt = ip6_route_info_create(cfg, extack);
  if (IS_ERR(rt))
    return PTR_ERR<int>(rt);
  // Until the insertion below, this function owns the route, so a failure here has to release it.
  int err = ip6_convert_metrics(&mxc, cfg);
  if (err) {
    dst_release_immediate(&rt->dst);
    return err;
  }
  // The insertion uses up the route's reference whether it succeeds or fails, so rt must not be
  // released or used after this.
  err = __ip6_ins_rt(rt, &cfg->fc_nlinfo, &mxc, extack);
  // The tree copied the values or took the array (and cleared mx).
  if (mxc.mx)
    kfree(mxc.mx);  // the first member of its dst_metrics
  return err;
}

namespace {

// Takes over the caller's reference to rt and drops it on every path. The table lock is taken
// here, so the caller must not hold it.
int __ip6_del_rt_siblings(rt6_info *rt, fib6_config *cfg) {
  nl_info6 *info = &cfg->fc_nlinfo;
  net *n = info->nl_net ? info->nl_net : &init_net;
  skbuff *skb = nullptr;
  int err = -ENOENT;
  if (rt == null_entry(n))
    goto out_put;
  // The message has to be built while the siblings are still linked. If that fails, skip_notify
  // stays as it was and the deletions can report themselves.
  if (rt->rt6i_nsiblings && cfg->fc_delete_all_nh) {
    // One message lists every next hop; the single deletions stay silent.
    skb = nlmsg_new(rt6_nlmsg_size(rt), GFP_KERNEL);
    if (skb) {
      u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
      if (rt6_fill_node(n, skb, rt, nullptr, nullptr, 0, RTM_DELROUTE, info->portid, seq, 0) < 0) {
        kfree_skb(skb);
        skb = nullptr;
      } else {
        info->skip_notify = true;
      }
    }
  }
  {
    fib6_table *table = rt->rt6i_table;
    fib6_table_lock(table);
    if (rt->rt6i_nsiblings && cfg->fc_delete_all_nh) {
      rt6_info *sibling, *next_sibling;
      // fib6_del unlinks the sibling, hence the safe form of the loop. rt goes last because its
      // list head is the one being walked. The first error ends the work, and rt then stays in the
      // tree.
      list_for_each_entry_safe(sibling, next_sibling, &rt->rt6i_siblings, rt6i_siblings) {
        err = fib6_del(sibling, info);
        if (err)
          goto out_unlock;
      }
    }
    err = fib6_del(rt, info);
  out_unlock:
    fib6_table_unlock(table);
  }
out_put:
  ip6_rt_put(rt);
  if (skb)
    rtnl_notify(skb, n, info->portid, RTNLGRP_IPV6_ROUTE, info->nlh, GFP_KERNEL);
  return err;
}

}  // namespace

// Deletes the first route under the exact prefix that fits the request. Zero ifindex, metric or
// protocol matches anything, and so does a request without RTF_GATEWAY. Returns -ESRCH if nothing
// fits.
int ip6_route_del(fib6_config *cfg, netlink_ext_ack *extack) {
  net *n = cfg->fc_nlinfo.nl_net ? cfg->fc_nlinfo.nl_net : &init_net;
  fib6_table *table = fib6_get_table(n, cfg->fc_table);
  if (!table) {
    NL_SET_ERR_MSG(extack, "FIB table does not exist");
    return -ESRCH;
  }
  fib6_table_lock(table);
  fib6_node *fn = fib6_locate(&table->tb6_root, &cfg->fc_dst, cfg->fc_dst_len, &cfg->fc_src, cfg->fc_src_len);
  if (fn) {
    for (rt6_info *rt = fn->leaf; rt; rt = rt6_next(rt)) {
      if ((rt->rt6i_flags & RTF_CACHE) && !(cfg->fc_flags & RTF_CACHE))
        continue;
      if (cfg->fc_ifindex && (!rt->dst.dev || rt->dst.dev->ifindex != cfg->fc_ifindex))
        continue;
      if ((cfg->fc_flags & RTF_GATEWAY) && !ipv6_addr_equal(&cfg->fc_gateway, &rt->rt6i_gateway))
        continue;
      if (cfg->fc_metric && cfg->fc_metric != rt->rt6i_metric)
        continue;
      if (cfg->fc_protocol && cfg->fc_protocol != rt->rt6i_protocol)
        continue;
      // The reference must be taken before the lock is dropped, or the route could vanish in
      // between. The lock has to be dropped because the deletion takes it itself. The walk can't
      // resume afterwards, so both branches return.
      dst_hold(&rt->dst);
      fib6_table_unlock(table);
      // A gateway names one next hop of a multipath route.
      if (cfg->fc_flags & RTF_GATEWAY)
        return __ip6_del_rt(rt, &cfg->fc_nlinfo);
      return __ip6_del_rt_siblings(rt, cfg);
    }
  }
  fib6_table_unlock(table);
  return -ESRCH;
}

namespace {

// ---- Multipath ------------------------------------------------------------------------------------------

struct rt6_nh {
  // One next hop of a multipath request while it is being added. The pointer is set to null when
  // the entry no longer answers for the route, and the error paths rely on that.
  rt6_info *rt6_info_;
  mx6_config mxc;
  list_head next;
};

void ip6_print_replace_route_err(list_head *rt6_nh_list) {
  rt6_nh *nh;
  list_for_each_entry(nh, rt6_nh_list, next) {
    pr_warn("IPv6: IPV6: multipath route replace failed (check consistency of installed routes): %pI6c nexthop %pI6c ifi %d\n",
            &nh->rt6_info_->rt6i_dst.addr, &nh->rt6_info_->rt6i_gateway,
            nh->rt6_info_->dst.dev ? nh->rt6_info_->dst.dev->ifindex : 0);
  }
}

// Adds rt to the list of next hops to insert. Two with the same device and gateway give -EEXIST,
// which fails the whole request. On any error the caller still owns rt. Metrics are converted anew
// for each next hop, because the tree may keep the array it is given.
int ip6_route_info_append(list_head *rt6_nh_list, rt6_info *rt, const fib6_config *r_cfg) {
  rt6_nh *nh;
  list_for_each_entry(nh, rt6_nh_list, next) {
    rt6_info *rtnh = nh->rt6_info_;
    if (rtnh->dst.dev == rt->dst.dev && rtnh->rt6i_idev == rt->rt6i_idev &&
        ipv6_addr_equal(&rtnh->rt6i_gateway, &rt->rt6i_gateway))
      return -EEXIST;
  }
  nh = static_cast<rt6_nh *>(kzalloc(sizeof(*nh), GFP_KERNEL));
  if (!nh)
    return -ENOMEM;
  nh->rt6_info_ = rt;
  int err = ip6_convert_metrics(&nh->mxc, r_cfg);
  if (err) {
    kfree(nh);
    return err;
  }
  list_add_tail(&nh->next, rt6_nh_list);
  return 0;
}

void ip6_route_mpath_notify(rt6_info *rt, rt6_info *rt_last, nl_info6 *info, unsigned int nlflags) {
  // An appended next hop is described with the whole route, from its first.
  if ((nlflags & NLM_F_APPEND) && rt_last && rt_last->rt6i_nsiblings)
    rt = list_first_entry(&rt_last->rt6i_siblings, rt6_info, rt6i_siblings);
  // rt is null when the request held no usable next-hop record; then there is nothing to announce.
  if (rt)
    inet6_rt_notify(RTM_NEWROUTE, rt, info, nlflags);
}

// Walks the next-hop records of RTA_MULTIPATH.
template <typename Fn>
int for_each_nexthop(const fib6_config *cfg, Fn fn) {
  // Calls fn for each record until one returns nonzero, and passes that value on. Malformed or
  // cut-off data ends the walk without an error. A record with a gateway has rtnh_len 28, so
  // attrlen is 20; two of them take remaining from 56 to 28 to 0.
  auto *rtnh = reinterpret_cast<rtnexthop *>(cfg->fc_mp);
  int remaining = cfg->fc_mp_len;
  while (remaining >= static_cast<int>(sizeof(rtnexthop)) && rtnh->rtnh_len >= sizeof(rtnexthop) &&
         static_cast<int>(rtnh->rtnh_len) <= remaining) {
    int attrlen = rtnh->rtnh_len - static_cast<int>(sizeof(rtnexthop));
    auto *attrs = reinterpret_cast<nlattr *>(reinterpret_cast<char *>(rtnh) + NLA_ALIGN(sizeof(rtnexthop)));
    int err = fn(rtnh, attrs, attrlen);
    if (err)
      return err;
    // Rounding up can step past the end when the last record isn't padded. remaining then goes
    // negative, and the signed comparison ends the loop. The check that rtnh_len covers the header
    // also ensures that each step moves forward.
    int step = NLA_ALIGN(rtnh->rtnh_len);
    remaining -= step;
    rtnh = reinterpret_cast<rtnexthop *>(reinterpret_cast<char *>(rtnh) + step);
  }
  return 0;
}

// Returns the first attribute of the type, pointing into the message. The policy table isn't
// applied to these nested attributes, so callers check the length themselves. attrlen is a copy,
// which lets them search the same range again.
nlattr *find_attr(nlattr *attrs, int attrlen, int type) {
  for (nlattr *a = attrs; nla_ok(a, attrlen); a = nla_next(a, &attrlen))
    if (nla_type(a) == type)
      return a;
  return nullptr;
}

// Works in two passes: all next hops are built and checked before the first one touches the tree,
// so a bad record leaves routing unchanged. The second pass inserts them one by one, and if one
// fails, those already in are deleted again.
int ip6_route_multipath_add(fib6_config *cfg, netlink_ext_ack *extack) {
  nl_info6 *info = &cfg->fc_nlinfo;
  nlmsghdr *nlh = info->nlh;
  // The flags for the notification are saved now because the insertion loop changes those in the
  // message.
  unsigned int nlflags = (nlh && (nlh->nlmsg_flags & NLM_F_REPLACE)) ? NLM_F_REPLACE : NLM_F_CREATE;
  if (nlh && (nlh->nlmsg_flags & NLM_F_APPEND))
    nlflags |= NLM_F_APPEND;
  bool replace = nlh && (nlh->nlmsg_flags & NLM_F_REPLACE);
  LIST_HEAD(rt6_nh_list);
  rt6_info *rt_notif = nullptr, *rt_last = nullptr;
  rt6_nh *nh, *nh_safe;

  int err = for_each_nexthop(cfg, [&](rtnexthop *rtnh, nlattr *attrs, int attrlen) {
    // A copy per record keeps one next hop's device, gateway and filled-in defaults from leaking
    // into the next.
    fib6_config r_cfg = *cfg;
    if (rtnh->rtnh_ifindex)
      r_cfg.fc_ifindex = rtnh->rtnh_ifindex;
    if (attrlen > 0) {
      nlattr *nla = find_attr(attrs, attrlen, RTA_GATEWAY);
      if (nla) {
        if (nla_len(nla) < 16)
          return -EINVAL;
        nla_memcpy(&r_cfg.fc_gateway, nla, 16);
        r_cfg.fc_flags |= RTF_GATEWAY;
      }
      r_cfg.fc_encap = find_attr(attrs, attrlen, RTA_ENCAP);
      if (find_attr(attrs, attrlen, RTA_ENCAP_TYPE)) {
        NL_SET_ERR_MSG(extack, "CONFIG_LWTUNNEL is not enabled in this kernel");
        return -EOPNOTSUPP;
      }
    }
    rt6_info *rt = ip6_route_info_create(&r_cfg, extack);
    if (IS_ERR(rt))
      return PTR_ERR<int>(rt);
    int e = ip6_route_info_append(&rt6_nh_list, rt, &r_cfg);
    if (e) {
      dst_release_immediate(&rt->dst);
      return e;
    }
    return 0;
  });
  if (err)
    goto cleanup;

  // Single insertions stay silent, and one message at the end describes the complete route.
  info->skip_notify = true;
  list_for_each_entry(nh, &rt6_nh_list, next) {
    rt_last = nh->rt6_info_;
    err = __ip6_ins_rt(nh->rt6_info_, info, &nh->mxc, extack);
    // The tree took (or dropped) the reference in either case.
    nh->rt6_info_ = err ? nullptr : nh->rt6_info_;
    if (err) {
      if (replace && rt_notif)
        ip6_print_replace_route_err(&rt6_nh_list);
      goto add_errout;
    }
    if (!rt_notif)
      rt_notif = rt_last;
    // The first next hop replaces; the others join it.
    if (nlh) {
      // NLM_F_EXCL has to go too: once the first next hop is in, the prefix exists and the second
      // would be refused.
      nlh->nlmsg_flags &= static_cast<u16>(~(NLM_F_EXCL | NLM_F_REPLACE));
      nlh->nlmsg_flags |= NLM_F_CREATE;
    }
  }
  ip6_route_mpath_notify(rt_notif, rt_last, info, nlflags);
  goto cleanup;

add_errout:
  // Tell what went in, then take it out again.
  if (rt_notif)
    ip6_route_mpath_notify(rt_notif, nullptr, info, nlflags);
  list_for_each_entry(nh, &rt6_nh_list, next) {
    // Entries are inserted in list order, so the first null pointer is the one that failed. Those
    // before it are in the tree, those after it never got there.
    if (!nh->rt6_info_)
      break;
    fib6_config d_cfg = *cfg;
    // These fields narrow the deletion to this one next hop. The metric comes from the route
    // because cfg may still hold zero, the default having been filled in on a copy.
    d_cfg.fc_ifindex = nh->rt6_info_->dst.dev ? nh->rt6_info_->dst.dev->ifindex : 0;
    d_cfg.fc_gateway = nh->rt6_info_->rt6i_gateway;
    d_cfg.fc_flags = cfg->fc_flags | ((nh->rt6_info_->rt6i_flags & RTF_GATEWAY) ? RTF_GATEWAY : 0);
    d_cfg.fc_metric = nh->rt6_info_->rt6i_metric;
    // The deletions must be announced, since listeners have just been told of these next hops. The
    // result of ip6_route_del is dropped so that the caller gets the error of the failed
    // insertion.
    d_cfg.fc_nlinfo.skip_notify = false;
    nh->rt6_info_ = nullptr;  // the tree's reference goes with the deletion
    ip6_route_del(&d_cfg, extack);
  }

// On success the routes belong to the tree and just the list entries go. On failure, a pointer
// that is still set marks a route that was built but not inserted. A metrics array still held by
// the entry was not taken by the tree.
cleanup:
  list_for_each_entry_safe(nh, nh_safe, &rt6_nh_list, next) {
    if (nh->rt6_info_ && err)
      dst_release_immediate(&nh->rt6_info_->dst);
    if (nh->mxc.mx)
      kfree(nh->mxc.mx);
    list_del(&nh->next);
    kfree(nh);
  }
  return err;
}

// Tries all the records even if some fail, and returns the last error, so a later success doesn't
// hide an earlier failure. fc_delete_all_nh stays zero here, which limits each record to one next
// hop.
int ip6_route_multipath_del(fib6_config *cfg, netlink_ext_ack *extack) {
  int last_err = 0;
  (void)for_each_nexthop(cfg, [&](rtnexthop *rtnh, nlattr *attrs, int attrlen) {
    fib6_config r_cfg = *cfg;
    if (rtnh->rtnh_ifindex)
      r_cfg.fc_ifindex = rtnh->rtnh_ifindex;
    if (attrlen > 0) {
      nlattr *nla = find_attr(attrs, attrlen, RTA_GATEWAY);
      if (nla && nla_len(nla) >= 16) {
        nla_memcpy(&r_cfg.fc_gateway, nla, 16);
        r_cfg.fc_flags |= RTF_GATEWAY;
      }
    }
    int err = ip6_route_del(&r_cfg, extack);
    if (err)
      last_err = err;
    return 0;
  });
  return last_err;
}

// ---- Route netlink ---------------------------------------------------------------------------------------

int inet6_rtm_newroute(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  // Runs the parser and then takes the multipath way if RTA_MULTIPATH was given. cfg points into
  // nlh, which stays valid for the whole call.
  fib6_config cfg;
  int err = rtm_to_fib6_config(skb, nlh, &cfg, extack);
  if (err < 0)
    return err;
  if (cfg.fc_mp)
    return ip6_route_multipath_add(&cfg, extack);
  return ip6_route_add(&cfg, extack);
}

int inet6_rtm_delroute(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  fib6_config cfg;
  int err = rtm_to_fib6_config(skb, nlh, &cfg, extack);
  if (err < 0)
    return err;
  if (cfg.fc_mp)
    return ip6_route_multipath_del(&cfg, extack);
  // A delete request without a gateway removes the whole multipath route. With one, ip6_route_del
  // doesn't look at this field.
  cfg.fc_delete_all_nh = 1;
  return ip6_route_del(&cfg, extack);
}

// Answers which route a packet would take. With an input device the lookup treats it as received
// there, otherwise as sent from this host. RTM_F_FIB_MATCH asks for the table's own route in place
// of the answer for one address.
int inet6_rtm_getroute(skbuff *in_skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = &init_net;
  nlattr *tb[RTA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_MAX, rtm_ipv6_policy.p, extack);
  if (err < 0)
    return err;
  auto *rtm = static_cast<rtmsg *>(nlmsg_data(nlh));
  flowi6 fl6 = {};
  // The traffic class sits just above the 20 bits of the flow label in the same word.
  fl6.flowlabel = cpu_to_be32(static_cast<u32>(rtm->rtm_tos) << 20);
  bool fibmatch = rtm->rtm_flags & RTM_F_FIB_MATCH;
  if (tb[RTA_SRC]) {
    if (nla_len(tb[RTA_SRC]) < 16)
      return -EINVAL;
    fl6.saddr = *static_cast<const in6_addr *>(nla_data(tb[RTA_SRC]));
  }
  if (tb[RTA_DST]) {
    if (nla_len(tb[RTA_DST]) < 16)
      return -EINVAL;
    fl6.daddr = *static_cast<const in6_addr *>(nla_data(tb[RTA_DST]));
  }
  int iif = tb[RTA_IIF] ? static_cast<int>(nla_get_u32(tb[RTA_IIF])) : 0;
  int oif = tb[RTA_OIF] ? static_cast<int>(nla_get_u32(tb[RTA_OIF])) : 0;
  if (tb[RTA_MARK])
    fl6.flowi6_mark = nla_get_u32(tb[RTA_MARK]);
  if (tb[RTA_UID])
    fl6.flowi6_uid = nla_get_u32(tb[RTA_UID]);
  else
    fl6.flowi6_uid = iif ? INVALID_UID : current_uid();

  dst_entry *dst;
  if (iif) {
    net_device *dev = __dev_get_by_index(n, iif);
    if (!dev)
      return -ENODEV;
    fl6.flowi6_iif = iif;
    int flags = ipv6_addr_any(&fl6.saddr) ? 0 : RT6_LOOKUP_F_HAS_SADDR;
    dst = ip6_route_input_lookup(n, dev, &fl6, flags);
  } else {
    fl6.flowi6_oif = oif;
    dst = ip6_route_output(n, nullptr, &fl6);
  }
  rt6_info *rt = dst_rt6_info(dst);
  // A reject route, or no route at all, is reported to the requester as the error it would cause,
  // not as a message.
  if (rt->dst.error) {
    err = rt->dst.error;
    ip6_rt_put(rt);
    return err;
  }
  if (fibmatch && rt->dst.from) {
    // The table's route itself, not its copy or clone.
    rt6_info *ort = dst_rt6_info(rt->dst.from);
    // The original is held before the copy is put, since the copy may be what keeps it alive.
    dst_hold(&ort->dst);
    ip6_rt_put(rt);
    rt = ort;
  }
  skbuff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
  if (!skb) {
    ip6_rt_put(rt);
    return -ENOBUFS;
  }
  // The skb now owns the route reference. From here on, freeing the skb releases the route, and a
  // separate ip6_rt_put would drop it twice.
  skb_dst_set(skb, &rt->dst);
  if (fibmatch)
    err = rt6_fill_node(n, skb, rt, nullptr, nullptr, iif, RTM_NEWROUTE, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
                        0);
  else
    err = rt6_fill_node(n, skb, rt, &fl6.daddr, &fl6.saddr, iif, RTM_NEWROUTE, NETLINK_CB(in_skb).portid,
                        nlh->nlmsg_seq, 0);
  if (err < 0) {
    kfree_skb(skb);
    return err;
  }
  return rtnl_unicast(skb, n, NETLINK_CB(in_skb).portid);
}

}  // namespace

// The handlers for adding and deleting run with the RTNL lock held. The query is registered to run
// without it. Whatever the registration error was, the caller sees -ENOBUFS.
int ip6_route_rtnl_register() {
  int ret = __rtnl_register(AF_INET6, RTM_NEWROUTE, inet6_rtm_newroute, nullptr, 0);
  if (!ret)
    ret = __rtnl_register(AF_INET6, RTM_DELROUTE, inet6_rtm_delroute, nullptr, 0);
  if (!ret)
    ret = __rtnl_register(AF_INET6, RTM_GETROUTE, inet6_rtm_getroute, nullptr, RTNL_FLAG_DOIT_UNLOCKED);
  return ret ? -ENOBUFS : 0;
}

// ---- The route ioctls -----------------------------------------------------------------------------------

int ipv6_route_ioctl(net *n, unsigned int cmd, void __user *arg) {
  if (cmd != SIOCADDRT && cmd != SIOCDELRT)
    return -EINVAL;
  if (!ns_capable(&init_user_ns, CAP_NET_ADMIN))
    return -EPERM;
  in6_rtmsg rtmsg;
  if (copy_from_user(&rtmsg, arg, sizeof(rtmsg)))
    return -EFAULT;
  // There is no netlink message behind an ioctl, so nlh stays null. The protocol also stays zero,
  // which becomes RTPROT_BOOT on adding and matches any protocol on deleting. With
  // fc_delete_all_nh zero, SIOCDELRT takes out one next hop at a time.
  fib6_config cfg = {};
  cfg.fc_table = RT6_TABLE_MAIN;
  cfg.fc_ifindex = rtmsg.rtmsg_ifindex;
  cfg.fc_metric = rtmsg.rtmsg_metric;
  cfg.fc_expires = rtmsg.rtmsg_info;
  cfg.fc_dst_len = rtmsg.rtmsg_dst_len;
  cfg.fc_src_len = rtmsg.rtmsg_src_len;
  cfg.fc_flags = rtmsg.rtmsg_flags;
  cfg.fc_nlinfo.nl_net = n;
  cfg.fc_dst = rtmsg.rtmsg_dst;
  cfg.fc_src = rtmsg.rtmsg_src;
  cfg.fc_gateway = rtmsg.rtmsg_gateway;
  // The netlink handlers for adding and deleting are entered with this lock held, but an ioctl has
  // to take it itself.
  rtnl_lock();
  int err = cmd == SIOCADDRT ? ip6_route_add(&cfg, nullptr) : ip6_route_del(&cfg, nullptr);
  rtnl_unlock();
  return err;
}

}  // namespace zavik
