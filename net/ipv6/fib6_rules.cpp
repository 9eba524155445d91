// IPv6 policy rules: the IPv6 family of the rule engine (source and
// destination prefixes and traffic class as selectors; a table lookup or
// a special reject route as the action), the two rules every namespace
// starts with, the direct two-table path while no rule was ever added,
// and the IPv6 rules' part of the FIB notifier.
#include <net/ip6_route_config.h>

#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>
#include <zavik/socket.h>
#include <zavik/string.h>

#include <net/fib_rules.h>
#include <net/if_inet6.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ipv6_modules.h>
#include <net/net_namespace.h>
#include <net/netlink.h>

namespace zavik {

namespace {

// The rule's source prefix applies to the source the found route would
// choose (lookups without a source address).
constexpr u32 FIB_RULE_FIND_SADDR = 0x10000;
constexpr u8 FR_ACT_POLICY_FAILED = 12;
constexpr u32 FIB6_RULE_PREF_MAIN = 0x7FFE;

struct fib6_rule {
  fib_rule common;
  rt6key src;
  rt6key dst;
  u8 tclass;
};

inline fib6_rule *r6(fib_rule *rule) { return container_of(rule, fib6_rule, common); }
inline const flowi6 *fl6_of(const flowi4 *fl) { return reinterpret_cast<const flowi6 *>(fl); }

// The IPv6 rule set of the one namespace.
fib_rules_ops *fib6_rules_ops;

inline u8 flow_tclass(const flowi6 *fl6) { return static_cast<u8>((be32_to_cpu(fl6->flowlabel) >> 20) & 0xff); }

int fib6_rule_action(fib_rule *rule, const flowi4 *flp, int flags, fib_lookup_arg *arg) {
  auto *fl6 = const_cast<flowi6 *>(fl6_of(flp));
  net *n = rule->fr_net;
  fib6_netns *f = net_fib6(n);
  auto lookup = reinterpret_cast<pol_lookup_t>(arg->lookup_ptr);
  rt6_info *rt = nullptr;
  int err;
  switch (rule->action) {
    case FR_ACT_TO_TBL:
      break;
    case FR_ACT_UNREACHABLE:
      rt = f->ip6_null_entry;
      err = -ENETUNREACH;
      goto discard_pkt;
    case FR_ACT_PROHIBIT:
      rt = f->ip6_prohibit_entry;
      err = -EACCES;
      goto discard_pkt;
    case FR_ACT_POLICY_FAILED:
      rt = f->ip6_policy_failed_entry;
      err = -EACCES;
      goto discard_pkt;
    case FR_ACT_BLACKHOLE:
    default:
      rt = f->ip6_blk_hole_entry;
      err = -EINVAL;
      goto discard_pkt;
  }

  {
    fib6_table *table = fib6_get_table(n, rule->table);
    if (!table)
      return -EAGAIN;
    rt = lookup(n, table, fl6, flags);
    if (rt == f->ip6_null_entry) {
      ip6_rt_put(rt);
      return -EAGAIN;
    }
    fib6_rule *r = r6(rule);
    if ((rule->flags & FIB_RULE_FIND_SADDR) && r->src.plen && !(flags & RT6_LOOKUP_F_HAS_SADDR)) {
      in6_addr saddr;
      net_device *dev = rt->rt6i_idev ? rt->rt6i_idev->dev : nullptr;
      unsigned int prefs = static_cast<unsigned int>(flags >> 3) & 7;
      if (ipv6_dev_get_saddr(n, dev, &fl6->daddr, prefs, &saddr) ||
          !ipv6_prefix_equal(&saddr, &r->src.addr, static_cast<unsigned int>(r->src.plen))) {
        ip6_rt_put(rt);
        return -EAGAIN;
      }
      fl6->saddr = saddr;
    }
    err = rt->dst.error;
    if (err == -EAGAIN) {
      // A throw route: the next rule decides.
      ip6_rt_put(rt);
      return -EAGAIN;
    }
    arg->result = rt;
    return err;
  }

discard_pkt:
  dst_hold(&rt->dst);
  arg->result = rt;
  return err;
}

bool fib6_rule_suppress(fib_rule *rule, fib_lookup_arg *arg) {
  auto *rt = static_cast<rt6_info *>(arg->result);
  if (!rt)
    return false;
  net_device *dev = rt->rt6i_idev ? rt->rt6i_idev->dev : nullptr;
  if (rt->rt6i_dst.plen <= rule->suppress_prefixlen)
    goto suppress_route;
  if (rule->suppress_ifgroup != -1 && dev && dev->group == rule->suppress_ifgroup)
    goto suppress_route;
  return false;
suppress_route:
  ip6_rt_put(rt);
  arg->result = nullptr;
  return true;
}

int fib6_rule_match(fib_rule *rule, const flowi4 *fl, int flags) {
  fib6_rule *r = r6(rule);
  const flowi6 *fl6 = fl6_of(fl);
  if (r->dst.plen && !ipv6_prefix_equal(&fl6->daddr, &r->dst.addr, static_cast<unsigned int>(r->dst.plen)))
    return 0;
  // Without a source the check waits for the action, when the rule says so.
  if (r->src.plen) {
    if (flags & RT6_LOOKUP_F_HAS_SADDR) {
      if (!ipv6_prefix_equal(&fl6->saddr, &r->src.addr, static_cast<unsigned int>(r->src.plen)))
        return 0;
    } else if (!(r->common.flags & FIB_RULE_FIND_SADDR)) {
      return 0;
    }
  }
  if (r->tclass && r->tclass != flow_tclass(fl6))
    return 0;
  return 1;
}

int fib6_rule_configure(fib_rule *rule, skbuff *, fib_rule_hdr *frh, nlattr **tb) {
  net *n = rule->fr_net;
  fib6_rule *r = r6(rule);
  if (rule->action == FR_ACT_TO_TBL && !rule->l3mdev) {
    if (rule->table == RT6_TABLE_UNSPEC)
      return -EINVAL;
    if (!fib6_new_table(n, rule->table))
      return -ENOBUFS;
  }
  if (frh->src_len)
    memcpy(&r->src.addr, nla_data(tb[FRA_SRC]), sizeof(in6_addr));
  if (frh->dst_len)
    memcpy(&r->dst.addr, nla_data(tb[FRA_DST]), sizeof(in6_addr));
  r->src.plen = frh->src_len;
  r->dst.plen = frh->dst_len;
  r->tclass = frh->tos;
  net_fib6(n)->fib6_has_custom_rules = true;
  return 0;
}

int fib6_rule_compare(fib_rule *rule, fib_rule_hdr *frh, nlattr **tb) {
  fib6_rule *r = r6(rule);
  if (frh->src_len && r->src.plen != frh->src_len)
    return 0;
  if (frh->dst_len && r->dst.plen != frh->dst_len)
    return 0;
  if (frh->tos && r->tclass != frh->tos)
    return 0;
  if (frh->src_len && memcmp(nla_data(tb[FRA_SRC]), &r->src.addr, sizeof(in6_addr)))
    return 0;
  if (frh->dst_len && memcmp(nla_data(tb[FRA_DST]), &r->dst.addr, sizeof(in6_addr)))
    return 0;
  return 1;
}

int fib6_rule_fill(fib_rule *rule, skbuff *skb, fib_rule_hdr *frh) {
  fib6_rule *r = r6(rule);
  frh->dst_len = static_cast<u8>(r->dst.plen);
  frh->src_len = static_cast<u8>(r->src.plen);
  frh->tos = r->tclass;
  if ((r->dst.plen && nla_put(skb, FRA_DST, sizeof(in6_addr), &r->dst.addr)) ||
      (r->src.plen && nla_put(skb, FRA_SRC, sizeof(in6_addr), &r->src.addr)))
    return -ENOBUFS;
  return 0;
}

size_t fib6_rule_nlmsg_payload(fib_rule *) { return static_cast<size_t>(nla_total_size(16) * 2); }

const fib_rules_ops fib6_rules_ops_template = {
    .family = AF_INET6,
    .list = {},
    .rule_size = sizeof(fib6_rule),
    .addr_size = sizeof(in6_addr),
    .unresolved_rules = 0,
    .nr_goto_rules = 0,
    .fib_rules_seq = 0,
    .action = fib6_rule_action,
    .suppress = fib6_rule_suppress,
    .match = fib6_rule_match,
    .configure = fib6_rule_configure,
    .delete_ = nullptr,
    .compare = fib6_rule_compare,
    .fill = fib6_rule_fill,
    .nlmsg_payload = fib6_rule_nlmsg_payload,
    .flush_cache = nullptr,
    .nlgroup = RTNLGRP_IPV6_RULE,
    .policy = nullptr,
    .rules_list = {},
    .owner = nullptr,
    .fro_net = nullptr,
    .rcu = {},
};

int fib6_rules_net_init(net *n) {
  fib_rules_ops *ops = fib_rules_register(&fib6_rules_ops_template, n);
  if (IS_ERR(ops))
    return PTR_ERR<int>(ops);
  int err = fib_default_rule_add(ops, 0, RT6_TABLE_LOCAL, 0);
  if (!err)
    err = fib_default_rule_add(ops, FIB6_RULE_PREF_MAIN, RT6_TABLE_MAIN, 0);
  if (err) {
    fib_rules_unregister(ops);
    return err;
  }
  fib6_rules_ops = ops;
  net_fib6(n)->fib6_has_custom_rules = false;
  return 0;
}

void fib6_rules_net_exit(net *) {
  rtnl_lock();
  if (fib6_rules_ops)
    fib_rules_unregister(fib6_rules_ops);
  fib6_rules_ops = nullptr;
  rtnl_unlock();
}

pernet_operations fib6_rules_net_ops = {{}, fib6_rules_net_init, fib6_rules_net_exit, nullptr, nullptr, 0};

}  // namespace

dst_entry *fib6_rule_lookup(net *n, flowi6 *fl6, int flags, pol_lookup_t lookup) {
  fib6_netns *f = net_fib6(n);
  if (!f->fib6_has_custom_rules || !fib6_rules_ops)
    return fib6_table_dispatch(n, fl6, flags, lookup);
  fib_lookup_arg arg = {};
  arg.lookup_ptr = reinterpret_cast<void *>(lookup);
  arg.flags = FIB_LOOKUP_NOREF;
  fib_rules_lookup(fib6_rules_ops, reinterpret_cast<const flowi4 *>(fl6), flags, &arg);
  if (arg.result)
    return &static_cast<rt6_info *>(arg.result)->dst;
  dst_hold(&f->ip6_null_entry->dst);
  return &f->ip6_null_entry->dst;
}

bool fib6_rule_default(const fib_rule *rule) {
  if (!fib_rule_matchall(rule) || rule->action != FR_ACT_TO_TBL || rule->l3mdev)
    return false;
  return rule->table == RT6_TABLE_LOCAL || rule->table == RT6_TABLE_MAIN;
}

int fib6_rules_dump(net *n, notifier_block *nb) { return fib_rules_dump(n, nb, AF_INET6); }

unsigned int fib6_rules_seq_read(net *n) { return fib_rules_seq_read(n, AF_INET6); }

int fib6_rules_init() { return register_pernet_subsys(&fib6_rules_net_ops); }

void fib6_rules_cleanup() { unregister_pernet_subsys(&fib6_rules_net_ops); }

}  // namespace zavik
