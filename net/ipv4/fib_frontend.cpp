// The FIB's front end: tables by id, the lookup entry point, address types,
// source validation, the route messages of route netlink, the routes that
// follow interface addresses and device events, and the FIB's set-up.
#include <net/ip_fib.h>

#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/inetdevice.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/netdevice.h>
#include <zavik/notifier.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include <net/arp.h>
#include <net/fib_rules.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <net/sock.h>

#include "fib_validate.h"

namespace zavik {

// Routing tables sit in a hash by id, with direct pointers to the main and default tables for the
// fast path. Netlink requests are turned into a fib_config and applied to a table; address and
// device events take the same insert and delete calls through fib_magic, so automatic and
// configured routes share one store. Changes that affect routing are followed by a flush of the
// route cache. Set-up must create the hash before tables can exist, and look-ups by id return null
// without it.
fib_netns init_fib;

namespace {

// The mask works as a modulo only while FIB_TABLE_HASHSZ is a power of two.
constexpr u32 fib_table_hash_of(u32 id) { return id & (FIB_TABLE_HASHSZ - 1); }

}  // namespace

namespace {

// The direct pointers to the main and default tables.
void set_direct_pointer(fib_netns *fn, fib_table *tb) {
  if (tb->tb_id == RT_TABLE_MAIN)
    rcu_assign_pointer(fn->fib_main, tb);
  else if (tb->tb_id == RT_TABLE_DEFAULT)
    rcu_assign_pointer(fn->fib_default, tb);
}

}  // namespace

// Returns the table with this id and creates it if needed; an id of 0 means the main table. Null
// means that the FIB is not set up or memory ran out.
fib_table *fib_new_table(net *n, u32 id) {
  fib_netns *fn = net_fib(n);
  fib_table *tb, *alias = nullptr;
  if (id == 0)
    id = RT_TABLE_MAIN;
  if (!fn->fib_table_hash)
    return nullptr;  // the FIB is not set up
  tb = fib_get_table(n, id);
  if (tb)
    return tb;
  // Without custom rules the local table's routes live in the main trie.
  if (id == RT_TABLE_LOCAL && !fn->fib_has_custom_rules) {
    // The recursion is one level deep, since the main table itself takes no alias.
    alias = fib_new_table(n, RT_TABLE_MAIN);
    if (!alias)
      return nullptr;
  }
  tb = fib_trie_table(id, alias);
  if (!tb)
    return nullptr;
  set_direct_pointer(fn, tb);
  hlist_add_head(&tb->tb_hlist, &fn->fib_table_hash[fib_table_hash_of(id)]);
  return tb;
}

// Never creates a table. The result carries no reference, so the caller needs RCU or RTNL.
fib_table *fib_get_table(net *n, u32 id) {
  fib_netns *fn = net_fib(n);
  if (id == 0)
    id = RT_TABLE_MAIN;
  if (!fn->fib_table_hash)
    return nullptr;
  fib_table *tb;
  hlist_for_each_entry(tb, &fn->fib_table_hash[fib_table_hash_of(id)], tb_hlist) {
    if (tb->tb_id == id)
      return tb;
  }
  return nullptr;
}

namespace {

void fib_replace_table(net *n, fib_table *old, fib_table *nw) {
  set_direct_pointer(net_fib(n), nw);
  // The new record takes the old one's place in its chain.
  hlist_node *o = &old->tb_hlist, *nn = &nw->tb_hlist;
  // The new node's own links are completed before the last store publishes it, so a reader meets
  // either the old or the new table and never a broken chain.
  nn->next = o->next;
  nn->pprev = o->pprev;
  if (nn->next)
    nn->next->pprev = &nn->next;
  rcu_assign_pointer(*nn->pprev, nn);
}

}  // namespace

// Gives the local table a trie of its own, so that it can be searched separately from the main
// table. It may be called repeatedly: a missing local table or one already separate returns 0 with
// nothing changed.
int fib_unmerge(net *n) {
  fib_table *old = fib_get_table(n, RT_TABLE_LOCAL);
  if (!old)
    return 0;
  fib_table *nw = fib_trie_unmerge(old);
  if (!nw)
    return -ENOMEM;
  // Getting the same table back means that it did not share a trie.
  if (nw == old)
    return 0;
  fib_replace_table(n, old, nw);
  fib_free_table(old);
  // Only the main table still holds copies of the local routes.
  fib_table *main_tb = fib_get_table(n, RT_TABLE_MAIN);
  if (main_tb)
    fib_table_flush_external(main_tb);
  return 0;
}

// Removes the routes that were marked dead earlier from each table. The cache is flushed only if a
// route really went, so callers that need a cache flush in any case must do it themselves, as
// fib_disable_ip does.
void fib_flush(net *n) {
  fib_netns *fn = net_fib(n);
  int flushed = 0;
  for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
    fib_table *tb;
    hlist_node *tmp;
    hlist_for_each_entry_safe(tb, tmp, &fn->fib_table_hash[h], tb_hlist) flushed += fib_table_flush(n, tb, false);
  }
  if (flushed)
    rt_cache_flush(n);
}

// Continues a look-up that the fast path could not settle. With custom rules the rules decide;
// otherwise only the default table is left to try.
int fib_lookup_slow(net *n, const flowi4 *flp, fib_lookup_result *res, unsigned int flags) {
  fib_netns *fn = net_fib(n);
  flags |= FIB_FLAG_NO_REF;
  if (fn->fib_has_custom_rules)
    return __fib_lookup(n, flp, res, flags);
  // The main table is missing or had no match.
  res->tclassid = 0;
  rcu_read_lock();
  fib_table *tb = rcu_dereference(fn->fib_default);
  int err = tb ? fib_table_lookup(tb, flp, res, static_cast<int>(flags)) : -EAGAIN;
  rcu_read_unlock();
  // -EAGAIN means "no match here, go on"; as no table is left, it becomes -ENETUNREACH. Other
  // errors, such as those of a matching reject route, pass unchanged.
  return err == -EAGAIN ? -ENETUNREACH : err;
}

namespace {

unsigned int __inet_dev_addr_type(net *n, const net_device *dev, __be32 addr, u32 tb_id) {
  if (ipv4_is_zeronet(addr) || ipv4_is_lbcast(addr))
    return RTN_BROADCAST;
  if (ipv4_is_multicast(addr))
    return RTN_MULTICAST;
  flowi4 fl4 = {};
  fl4.daddr = addr;
  unsigned int ret = RTN_BROADCAST;
  rcu_read_guard rcu;
  fib_table *table = fib_get_table(n, tb_id);
  if (table) {
    fib_lookup_result res = {};
    ret = RTN_UNICAST;
    if (!fib_table_lookup(table, &fl4, &res, FIB_FLAG_NO_REF)) {
      if (!dev || dev == res.fi->fib_nh_[0].nh_dev)
        ret = res.type;
    }
  }
  return ret;
}

}  // namespace

unsigned int inet_addr_type_table(net *n, __be32 addr, u32 tb_id) { return __inet_dev_addr_type(n, nullptr, addr, tb_id); }
unsigned int inet_addr_type(net *n, __be32 addr) { return __inet_dev_addr_type(n, nullptr, addr, RT_TABLE_LOCAL); }
unsigned int inet_dev_addr_type(net *n, const net_device *dev, __be32 addr) {
  return __inet_dev_addr_type(n, dev, addr, RT_TABLE_LOCAL);
}
unsigned int inet_addr_type_dev_table(net *n, const net_device *, __be32 addr) {
  return __inet_dev_addr_type(n, nullptr, addr, RT_TABLE_LOCAL);
}

// Finds the local address that a reply to this packet should name. A packet sent to a local
// unicast address answers with its own destination; for broadcast and multicast the route back to
// the sender decides, and then the device's addresses.
__be32 fib_compute_spec_dst(skbuff *skb) {
  net_device *dev = skb->dev;
  ipv4_route *rt = skb_rtable(skb);
  const unsigned char *iph = skb_network_header(skb);
  __be32 saddr, daddr;
  // The source and destination are at offsets 12 and 16 of the IPv4 header; memcpy avoids assuming
  // alignment.
  memcpy(&saddr, iph + 12, 4);
  memcpy(&daddr, iph + 16, 4);
  if ((rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL)) == RTCF_LOCAL)
    return daddr;
  in_device *in_dev = __in_dev_get_rcu(dev);
  net *n = dev_net(dev);
  u8 scope = RT_SCOPE_UNIVERSE;
  if (!ipv4_is_zeronet(saddr)) {
    flowi4 fl4 = {};
    fl4.flowi4_iif = 1;  // as if sent from this host
    fl4.daddr = saddr;
    fl4.flowi4_tos = iph[1] & 0x1c;
    fl4.flowi4_scope = scope;
    fl4.flowi4_mark = in_dev && in_dev_conf_all_or(in_dev, IPV4_DEVCONF_SRC_VMARK) ? skb->mark : 0;
    fib_lookup_result res = {};
    if (!fib_lookup(n, &fl4, &res, 0))
      return FIB_RES_PREFSRC(n, res);
  } else {
    // A zero source, as in a DHCP request, offers no peer to route to, so a link-scoped address is
    // good enough.
    scope = RT_SCOPE_LINK;
  }
  return inet_select_addr(dev, saddr, scope);
}

int fib_validate_source(skbuff *skb, __be32 src, __be32 dst, u8 tos, int oif, net_device *dev, in_device *idev,
                        u32 *itag) {
  return fib_validate_source_inline(skb, src, dst, tos, oif, dev, idev, itag, fib_main_unruled(dev_net(dev)));
}

// ---- Route messages ---------------------------------------------------------------------------------

namespace {

struct rtm_policy_table {
  nla_policy p[RTA_MAX + 1];
};
// Built at compile time, indexed by attribute type. Types not listed stay zeroed and get no length
// check from the policy.
constexpr rtm_policy_table make_rtm_policy() {
  rtm_policy_table t{};
  constexpr int u32_attrs[] = {RTA_DST,     RTA_SRC,  RTA_IIF,   RTA_OIF,  RTA_GATEWAY, RTA_PRIORITY,
                               RTA_PREFSRC, RTA_FLOW, RTA_TABLE, RTA_MARK, RTA_UID};
  for (int a : u32_attrs)
    t.p[a] = {NLA_U32, 0, nullptr};
  t.p[RTA_METRICS] = {NLA_NESTED, 0, nullptr};
  t.p[RTA_MULTIPATH] = {NLA_BINARY, 0, nullptr};
  t.p[RTA_ENCAP_TYPE] = {NLA_U16, 0, nullptr};
  t.p[RTA_ENCAP] = {NLA_NESTED, 0, nullptr};
  return t;
}
constexpr rtm_policy_table rtm_ipv4_policy_table = make_rtm_policy();

}  // namespace

const nla_policy *const rtm_ipv4_policy = rtm_ipv4_policy_table.p;

// Translates a route message into a fib_config. The metrics, multipath and encap fields point into
// the message instead of copying it, so the configuration is valid only as long as the skb.
int rtm_to_fib_config(net *n, skbuff *skb, nlmsghdr *nlh, fib_config *cfg, netlink_ext_ack *extack) {
  nlattr *tb[RTA_MAX + 1];
  // Parsing enforces the policy's minimum lengths, which the nla_get_u32 calls in the second walk
  // below depend on.
  int err = nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_MAX, rtm_ipv4_policy, extack);
  if (err < 0)
    return err;
  auto *rtm = static_cast<rtmsg *>(nlmsg_data(nlh));
  memset(cfg, 0, sizeof(*cfg));
  cfg->fc_dst_len = rtm->rtm_dst_len;
  cfg->fc_tos = rtm->rtm_tos;
  cfg->fc_table = rtm->rtm_table;
  cfg->fc_protocol = rtm->rtm_protocol;
  cfg->fc_scope = rtm->rtm_scope;
  cfg->fc_type = rtm->rtm_type;
  cfg->fc_flags = rtm->rtm_flags;
  cfg->fc_nlflags = nlh->nlmsg_flags;
  cfg->fc_nlinfo.portid = NETLINK_CB(skb).portid;
  cfg->fc_nlinfo.nlh = nlh;
  cfg->fc_nlinfo.nl_net = n;
  if (cfg->fc_type > RTN_MAX) {
    NL_SET_ERR_MSG(extack, "Invalid route type");
    return -EINVAL;
  }
  int remaining = nlmsg_attrlen(nlh, sizeof(rtmsg));
  nlattr *attr = nlmsg_attrdata(nlh, sizeof(rtmsg));
  // Attributes are handled in message order, so the last of several duplicates wins. Unknown types
  // are ignored.
  for (; nla_ok(attr, remaining); attr = nla_next(attr, &remaining)) {
    switch (nla_type(attr)) {
      case RTA_DST:
        cfg->fc_dst = nla_get_u32(attr);
        break;
      case RTA_OIF:
        cfg->fc_oif = static_cast<int>(nla_get_u32(attr));
        break;
      case RTA_GATEWAY:
        cfg->fc_gw = nla_get_u32(attr);
        break;
      case RTA_VIA:
        NL_SET_ERR_MSG(extack, "IPv4 does not support RTA_VIA attribute");
        return -EINVAL;
      case RTA_PRIORITY:
        cfg->fc_priority = nla_get_u32(attr);
        break;
      case RTA_PREFSRC:
        cfg->fc_prefsrc = nla_get_u32(attr);
        break;
      case RTA_METRICS:
        cfg->fc_mx = static_cast<nlattr *>(nla_data(attr));
        cfg->fc_mx_len = nla_len(attr);
        break;
      case RTA_MULTIPATH:
        cfg->fc_mp = static_cast<rtnexthop *>(nla_data(attr));
        cfg->fc_mp_len = nla_len(attr);
        break;
      case RTA_FLOW:
        cfg->fc_flow = nla_get_u32(attr);
        break;
      case RTA_TABLE:
        // Overrides the header's table field, which has only 8 bits: table 1000 can be named only
        // through this attribute.
        cfg->fc_table = nla_get_u32(attr);
        break;
      case RTA_ENCAP:
        cfg->fc_encap = attr;
        break;
      case RTA_ENCAP_TYPE:
        NL_SET_ERR_MSG(extack, "CONFIG_LWTUNNEL is not enabled in this kernel");
        return -EOPNOTSUPP;
      default:
        break;
    }
  }
  return 0;
}

namespace {

int inet_rtm_delroute(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = &init_net;
  fib_config cfg;
  int err = rtm_to_fib_config(n, skb, nlh, &cfg, extack);
  if (err < 0)
    return err;
  // Deletion looks the table up without creating it, so a wrong id gives -ESRCH and leaves no
  // empty table behind.
  fib_table *tb = fib_get_table(n, cfg.fc_table);
  if (!tb) {
    NL_SET_ERR_MSG(extack, "FIB table does not exist");
    return -ESRCH;
  }
  return fib_table_delete(n, tb, &cfg, extack);
}

int inet_rtm_newroute(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = &init_net;
  fib_config cfg;
  int err = rtm_to_fib_config(n, skb, nlh, &cfg, extack);
  if (err < 0)
    return err;
  // Adding a route brings its table into being on first use.
  fib_table *tb = fib_new_table(n, cfg.fc_table);
  if (!tb)
    return -ENOBUFS;
  return fib_table_insert(n, tb, &cfg, extack);
}

// A dump spans several calls. In cb->args, slot 0 holds the hash bucket, slot 1 the table's
// position in that bucket, and the remaining slots the table's own cursor. If the second table of
// bucket 3 fills the buffer, 3 and 1 are saved; the next call skips one table and resumes in the
// other.
int inet_dump_fib(skbuff *skb, netlink_callback *cb) {
  net *n = &init_net;
  fib_netns *fn = net_fib(n);
  if (nlmsg_len(cb->nlh) >= static_cast<int>(sizeof(rtmsg)) &&
      (static_cast<rtmsg *>(nlmsg_data(cb->nlh))->rtm_flags & RTM_F_CLONED))
    return static_cast<int>(skb->len);  // cached routes are not dumped here
  unsigned int s_h = static_cast<unsigned int>(cb->args[0]);
  int s_e = static_cast<int>(cb->args[1]);
  int dumped = 0, err = 0;
  rcu_read_lock();
  for (unsigned int h = s_h; h < FIB_TABLE_HASHSZ; h++, s_e = 0) {
    int e = 0;
    fib_table *tb;
    hlist_for_each_entry(tb, &fn->fib_table_hash[h], tb_hlist) {
      if (e < s_e)
        goto next;
      // A table after the first one in this call must start from its beginning, so the previous
      // table's cursor is wiped. The first table keeps the cursor, because it may be resuming.
      if (dumped)
        memset(&cb->args[2], 0, sizeof(cb->args) - 2 * sizeof(cb->args[0]));
      err = fib_table_dump(tb, skb, cb);
      if (err < 0) {
        cb->args[1] = e;
        cb->args[0] = h;
        rcu_read_unlock();
        // Data already in the buffer is delivered first; the error is returned only if nothing
        // fitted.
        return skb->len ? static_cast<int>(skb->len) : err;
      }
      dumped = 1;
    next:
      e++;
    }
  }
  cb->args[1] = 0;
  // A bucket number past the end makes the next call add nothing, which ends the dump.
  cb->args[0] = FIB_TABLE_HASHSZ;
  rcu_read_unlock();
  return static_cast<int>(skb->len);
}

// ---- Routes of interface addresses -------------------------------------------------------------------

void fib_magic(int cmd, int type, __be32 dst, int dst_len, in_ifaddr *ifa) {
  net *n = dev_net(ifa->ifa_dev->dev);
  u32 tb_id = (type != RTN_LOCAL && type != RTN_BROADCAST) ? RT_TABLE_MAIN : RT_TABLE_LOCAL;
  fib_config cfg = {};
  cfg.fc_protocol = RTPROT_KERNEL;
  cfg.fc_type = static_cast<u8>(type);
  cfg.fc_dst = dst;
  cfg.fc_dst_len = static_cast<u8>(dst_len);
  cfg.fc_prefsrc = ifa->ifa_local;
  cfg.fc_oif = ifa->ifa_dev->dev->ifindex;
  // Append lets the same prefix exist on several interfaces instead of failing on the second.
  cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
  cfg.fc_table = tb_id;
  cfg.fc_nlinfo.nl_net = n;
  // Local routes reach only this host; the others its link.
  cfg.fc_scope = type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_LINK;
  // Only an addition may create the table; for a deletion a missing table means there is nothing
  // to do.
  fib_table *tb = cmd == RTM_NEWROUTE ? fib_new_table(n, tb_id) : fib_get_table(n, tb_id);
  if (!tb)
    return;
  // Automatic routes ignore failures: an address may end up without one.
  if (cmd == RTM_NEWROUTE)
    (void)fib_table_insert(n, tb, &cfg, nullptr);
  else
    (void)fib_table_delete(n, tb, &cfg, nullptr);
}

// The primary address of the secondary's subnet.
in_ifaddr *primary_of(in_device *in_dev, in_ifaddr *ifa) {
  return inet_ifa_byprefix(in_dev, ifa->ifa_address & ifa->ifa_mask, ifa->ifa_mask);
}

}  // namespace

void fib_add_ifaddr(in_ifaddr *ifa) {
  in_device *in_dev = ifa->ifa_dev;
  net_device *dev = in_dev->dev;
  in_ifaddr *prim = ifa;
  __be32 mask = ifa->ifa_mask;
  __be32 addr = ifa->ifa_local;
  __be32 prefix = ifa->ifa_address & mask;
  if (ifa->ifa_flags & IFA_F_SECONDARY) {
    prim = primary_of(in_dev, ifa);
    if (!prim) {
      pr_warn("%s: bug: prim == NULL\n", __func__);
      return;
    }
  }
  fib_magic(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim);
  // On a device that is down only the local route is added; the NETDEV_UP event calls this again
  // for the rest.
  if (!(dev->flags & IFF_UP))
    return;
  if (ifa->ifa_broadcast && ifa->ifa_broadcast != 0xffffffffu)
    fib_magic(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
  // A plain /32 equals its own prefix and needs no subnet route. A /32 whose ifa_address is a
  // different peer address does get one, leading to the peer.
  if (!ipv4_is_zeronet(prefix) && !(ifa->ifa_flags & IFA_F_SECONDARY) &&
      (prefix != addr || ifa->ifa_prefixlen < 32)) {
    if (!(ifa->ifa_flags & IFA_F_NOPREFIXROUTE))
      fib_magic(RTM_NEWROUTE, (dev->flags & IFF_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST, prefix, ifa->ifa_prefixlen,
                prim);
    // Prefixes of 31 and 32 bits have no room for network and broadcast addresses.
    if (ifa->ifa_prefixlen < 31) {
      fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix, 32, prim);
      fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim);
    }
  }
}

// Undoes fib_add_ifaddr, but keeps routes that other addresses still need. iprim is set only
// during a promotion and names the primary being deleted, whose subnet is then left out of the
// check.
void fib_del_ifaddr(in_ifaddr *ifa, in_ifaddr *iprim) {
  in_device *in_dev = ifa->ifa_dev;
  net_device *dev = in_dev->dev;
  in_ifaddr *prim = ifa, *prim1 = nullptr;
  __be32 brd = ifa->ifa_address | ~ifa->ifa_mask;
  __be32 any = ifa->ifa_address & ifa->ifa_mask;
  constexpr unsigned int LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8;
  unsigned int ok = 0;
  int subnet = 0;
  int gone = 1;
  int same_prefsrc = 0;

  if (ifa->ifa_flags & IFA_F_SECONDARY) {
    prim = primary_of(in_dev, ifa);
    if (!prim) {
      // A device being destroyed may have lost the primary first.
      if (!in_dev->dead)
        pr_warn("%s: bug: prim == NULL\n", __func__);
      return;
    }
    if (iprim && iprim != prim) {
      pr_warn("%s: bug: iprim != prim\n", __func__);
      return;
    }
  } else if (!ipv4_is_zeronet(any) && (any != ifa->ifa_local || ifa->ifa_prefixlen < 32)) {
    if (!(ifa->ifa_flags & IFA_F_NOPREFIXROUTE))
      fib_magic(RTM_DELROUTE, (dev->flags & IFF_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST, any, ifa->ifa_prefixlen, prim);
    subnet = 1;
  }

  // On a dying device all addresses go, so nothing is worth keeping and ok stays 0.
  if (in_dev->dead)
    goto no_promotions;

  // Collect what the remaining addresses with the same preferred source
  // still need.
  for (in_ifaddr *ifa1 = in_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
    if (ifa1 == ifa) {
      // The address itself is still listed: it is being promoted.
      gone = 0;
      continue;
    }
    // Skip the promoted subnet's addresses during promotion.
    if (iprim && ifa1->ifa_mask == iprim->ifa_mask && inet_ifa_match(ifa1->ifa_address, iprim))
      continue;
    if (ifa1->ifa_flags & IFA_F_SECONDARY) {
      // prim1 is reused while neighbouring secondaries share a subnet, which saves a search of the
      // list for each.
      if (!prim1 || ifa1->ifa_mask != prim1->ifa_mask || !inet_ifa_match(ifa1->ifa_address, prim1))
        prim1 = primary_of(in_dev, ifa1);
      if (!prim1)
        continue;
      // Routes carry the primary's address as preferred source, so an address with another primary
      // address cannot share them.
      if (prim1->ifa_local != prim->ifa_local)
        continue;
    } else {
      if (prim->ifa_local != ifa1->ifa_local)
        continue;
      prim1 = ifa1;
      if (prim != prim1)
        same_prefsrc = 1;
    }
    if (ifa->ifa_local == ifa1->ifa_local)
      ok |= LOCAL_OK;
    if (ifa->ifa_broadcast == ifa1->ifa_broadcast)
      ok |= BRD_OK;
    if (brd == ifa1->ifa_broadcast)
      ok |= BRD1_OK;
    if (any == ifa1->ifa_broadcast)
      ok |= BRD0_OK;
    // The network and broadcast routes of another primary of the subnet.
    if (prim1 == ifa1 && ifa1->ifa_prefixlen < 31) {
      __be32 brd1 = ifa1->ifa_address | ~ifa1->ifa_mask;
      __be32 any1 = ifa1->ifa_address & ifa1->ifa_mask;
      if (!ipv4_is_zeronet(any1)) {
        if (ifa->ifa_broadcast == brd1 || ifa->ifa_broadcast == any1)
          ok |= BRD_OK;
        if (brd == brd1 || brd == any1)
          ok |= BRD1_OK;
        if (any == brd1 || any == any1)
          ok |= BRD0_OK;
      }
    }
  }
  (void)same_prefsrc;

no_promotions:
  if (!(ok & BRD_OK))
    fib_magic(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
  if (subnet && ifa->ifa_prefixlen < 31) {
    if (!(ok & BRD1_OK))
      fib_magic(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim);
    if (!(ok & BRD0_OK))
      fib_magic(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim);
  }
  if (!(ok & LOCAL_OK)) {
    fib_magic(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim);
    // Routes that name the address as their source die with it.
    if (gone && inet_addr_type_dev_table(dev_net(dev), dev, ifa->ifa_local) != RTN_LOCAL) {
      if (fib_sync_down_addr(dev, ifa->ifa_local))
        fib_flush(dev_net(dev));
    }
  }
}

namespace {

// Takes down the device's next hops and its neighbour entries. The route cache is flushed directly
// if no route died, since cached entries may still use the device.
void fib_disable_ip(net_device *dev, unsigned long event, bool force) {
  if (fib_sync_down_dev(dev, event, force))
    fib_flush(dev_net(dev));
  else
    rt_cache_flush(dev_net(dev));
  arp_ifdown(dev);
}

// Runs after the address list has changed, so on NETDEV_DOWN an empty list means that the last
// address has gone, and IP routing on the device is disabled altogether.
int fib_inetaddr_event(notifier_block *, unsigned long event, void *ptr) {
  auto *ifa = static_cast<in_ifaddr *>(ptr);
  net_device *dev = ifa->ifa_dev->dev;
  net *n = dev_net(dev);
  switch (event) {
    case NETDEV_UP:
      fib_add_ifaddr(ifa);
      // Next hops that died with the device's last address can work again now.
      fib_sync_up(dev, RTNH_F_DEAD);
      atomic_inc(&net_fib(n)->dev_addr_genid);
      rt_cache_flush(n);
      break;
    case NETDEV_DOWN:
      fib_del_ifaddr(ifa, nullptr);
      atomic_inc(&net_fib(n)->dev_addr_genid);
      if (!ifa->ifa_dev->ifa_list)
        fib_disable_ip(dev, event, true);
      else
        rt_cache_flush(n);
      break;
    default:
      break;
  }
  return NOTIFY_DONE;
}

int fib_netdev_event(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  net *n = dev_net(dev);
  // Handled before the in_device test: inetdev_event may already have cleared ip_ptr for this
  // event, and the routes must go all the same.
  if (event == NETDEV_UNREGISTER) {
    fib_disable_ip(dev, event, true);
    rt_flush_dev(dev);
    return NOTIFY_DONE;
  }
  in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev)
    return NOTIFY_DONE;
  switch (event) {
    case NETDEV_UP:
      // Primaries precede secondaries in the list, so each secondary finds its subnet's primary
      // and its routes already handled.
      for (in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
        fib_add_ifaddr(ifa);
      fib_sync_up(dev, RTNH_F_DEAD);
      atomic_inc(&net_fib(n)->dev_addr_genid);
      rt_cache_flush(n);
      break;
    case NETDEV_DOWN:
      fib_disable_ip(dev, event, false);
      break;
    case NETDEV_CHANGE: {
      // A carrier change only marks next hops as link-down or clears that mark; unlike NETDEV_DOWN
      // it does not flush the tables here.
      unsigned int flags = dev_get_flags(dev);
      if (flags & (IFF_RUNNING | IFF_LOWER_UP))
        fib_sync_up(dev, RTNH_F_LINKDOWN);
      else
        fib_sync_down_dev(dev, event, false);
      rt_cache_flush(n);
      break;
    }
    case NETDEV_CHANGEMTU:
      fib_sync_mtu(dev, 0);
      rt_cache_flush(n);
      break;
    default:
      break;
  }
  return NOTIFY_DONE;
}

notifier_block fib_inetaddr_notifier = {fib_inetaddr_event, nullptr, 0};
notifier_block fib_netdev_notifier = {fib_netdev_event, nullptr, 0};

// The FIB lookup protocol: one 20-byte record in, the same record with the
// result out.
struct fib_result_nl {
  __be32 fl_addr;
  u32 fl_mark;
  u8 fl_tos;
  u8 fl_scope;
  u8 tb_id_in;
  u8 tb_id;
  u8 prefixlen;
  u8 nh_sel;
  u8 type;
  u8 scope;
  s32 err;
};
static_assert(sizeof(fib_result_nl) == 20, "the lookup record");

// Answers in place. The error starts as -ENOENT for a missing table, and the route fields are
// written only on success. An input id of 0 selects the main table, whose real id is reported in
// tb_id.
void nl_fib_lookup(net *n, fib_result_nl *frn) {
  fib_lookup_result res = {};
  flowi4 fl4 = {};
  fl4.flowi4_mark = frn->fl_mark;
  fl4.daddr = frn->fl_addr;
  fl4.flowi4_tos = frn->fl_tos;
  fl4.flowi4_scope = frn->fl_scope;
  frn->err = -ENOENT;
  rcu_read_guard rcu;
  fib_table *tb = fib_get_table(n, frn->tb_id_in);
  if (tb) {
    frn->tb_id = static_cast<u8>(tb->tb_id);
    frn->err = fib_table_lookup(tb, &fl4, &res, FIB_FLAG_NO_REF);
    if (!frn->err) {
      frn->prefixlen = res.prefixlen;
      frn->nh_sel = res.nh_sel;
      frn->type = res.type;
      frn->scope = res.scope;
    }
  }
}

void nl_fib_input(skbuff *skb) {
  net *n = sock_net(skb->sk);  // the namespace of the lookup socket
  nlmsghdr *nlh = nlmsg_hdr(skb);
  // The first test ensures that a whole header is present before nlmsg_len is read from it.
  // Messages that are too short are dropped without an answer.
  if (skb->len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len ||
      nlmsg_len(nlh) < static_cast<int>(sizeof(fib_result_nl)))
    return;
  skbuff *copy = skb_clone(skb, GFP_KERNEL);
  if (!copy)
    return;
  nlh = nlmsg_hdr(copy);
  auto *frn = static_cast<fib_result_nl *>(nlmsg_data(nlh));
  nl_fib_lookup(n, frn);
  // The requester's port is saved before the control block is reset to port 0, which marks the
  // kernel as the sender.
  u32 portid = NETLINK_CB(copy).portid;
  NETLINK_CB(copy).portid = 0;
  NETLINK_CB(copy).dst_group = 0;
  netlink_unicast(net_fib(n)->fibnl, copy, portid, 1);
}

}  // namespace

// Sets up the FIB of a namespace. A failure undoes the earlier steps in reverse order, and the
// hash pointer is reset to null because the look-ups use it to tell whether the FIB exists.
int fib_net_init(net *n) {
  fib_netns *fn = net_fib(n);
  fn->fib_num_tclassid_users = 0;
  int err = fib4_notifier_init(n);
  if (err)
    return err;
  fn->fib_table_hash = static_cast<hlist_head *>(kzalloc(FIB_TABLE_HASHSZ * sizeof(hlist_head), GFP_KERNEL));
  if (!fn->fib_table_hash) {
    fib4_notifier_exit(n);
    return -ENOMEM;
  }
  err = fib4_rules_init(n);
  if (err) {
    kfree(fn->fib_table_hash);
    fn->fib_table_hash = nullptr;
    fib4_notifier_exit(n);
    return err;
  }
  netlink_kernel_cfg cfg = {};
  cfg.input = nl_fib_input;
  fn->fibnl = netlink_kernel_create(n, NETLINK_FIB_LOOKUP, &cfg);
  // Without the lookup socket the FIB still serves: the protocol is absent.
  if (n->proc_net)
    (void)fib_route_proc_init(n);
  return 0;
}

// The proc files and the lookup socket go first, so that no request arrives through them while the
// tables are being freed.
void fib_net_exit(net *n) {
  fib_netns *fn = net_fib(n);
  if (n->proc_net)
    fib_route_proc_exit(n);
  if (fn->fibnl)
    netlink_kernel_release(fn->fibnl);
  fn->fibnl = nullptr;
  rtnl_lock();
  // The direct pointers are cleared before the tables are freed, as they would otherwise be left
  // dangling.
  fn->fib_main = fn->fib_default = nullptr;
  // Highest bucket first: the local table goes before the main table
  // whose trie it may share.
  for (int h = FIB_TABLE_HASHSZ - 1; h >= 0; h--) {
    fib_table *tb;
    hlist_node *tmp;
    hlist_for_each_entry_safe(tb, tmp, &fn->fib_table_hash[h], tb_hlist) {
      hlist_del(&tb->tb_hlist);
      fib_table_flush(n, tb, true);
      fib_free_table(tb);
    }
  }
  fib4_rules_exit(n);
  rtnl_unlock();
  kfree(fn->fib_table_hash);
  fn->fib_table_hash = nullptr;
  fib4_notifier_exit(n);
}

namespace {
pernet_operations fib_net_ops = {
    .list = {}, .init = fib_net_init, .exit = fib_net_exit, .exit_batch = nullptr, .id = nullptr, .size = 0};
}  // namespace

// The trie and rule code must be ready first, because registering the pernet operations runs
// fib_net_init at once for the existing namespace. The notifiers follow, since their events insert
// routes and need the tables' hash.
void ip_fib_init() {
  fib_trie_init();
  fib_rules_init();
  register_pernet_subsys(&fib_net_ops);
  register_netdevice_notifier(&fib_netdev_notifier);
  register_inetaddr_notifier(&fib_inetaddr_notifier);
  rtnl_register(2 /* AF_INET */, RTM_NEWROUTE, inet_rtm_newroute, nullptr, 0);
  rtnl_register(2, RTM_DELROUTE, inet_rtm_delroute, nullptr, 0);
  // Only a dump handler is registered here; the slot for single requests is left null.
  rtnl_register(2, RTM_GETROUTE, nullptr, inet_dump_fib, 0);
}

}  // namespace zavik
