// IPv4 policy rules: source and destination prefixes, tos and route class
// as selectors, a table lookup or a fixed error as the action, and the
// three rules every namespace starts with.
#include <net/fib_rules.h>

#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/inetdevice.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>

#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>

namespace zavik {

namespace {

// An IPv4 rule wraps the generic one. The masks are kept beside the prefix lengths so that
// matching needs no shifting; fib4_rule_configure sets both together and they must stay in step.
struct fib4_rule {
  fib_rule common;
  u8 dst_len;
  u8 src_len;
  u8 tos;
  __be32 src;
  __be32 srcmask;
  __be32 dst;
  __be32 dstmask;
  u32 tclassid;
};

// Valid only for rules embedded in a fib4_rule, which is why the ops template gives
// sizeof(fib4_rule) as the rule size.
inline fib4_rule *r4(fib_rule *rule) { return container_of(rule, fib4_rule, common); }

int fib4_rule_action(fib_rule *rule, const flowi4 *flp, int flags, fib_lookup_arg *arg) {
  switch (rule->action) {
    case FR_ACT_TO_TBL:
      break;
    case FR_ACT_UNREACHABLE:
      return -ENETUNREACH;
    case FR_ACT_PROHIBIT:
      return -EACCES;
    default:
      return -EINVAL;  // blackhole and anything unknown
  }
  // A rule's missing table makes the walk go on with the next rule.
  fib_table *tbl = fib_get_table(rule->fr_net, rule->table);
  if (!tbl)
    return -EAGAIN;
  return fib_table_lookup(tbl, flp, static_cast<fib_lookup_result *>(arg->result), flags);
}

// True means the route found is to be discarded. That lets a rule consult a table yet ignore its
// less specific answers.
bool fib4_rule_suppress(fib_rule *rule, fib_lookup_arg *arg) {
  auto *result = static_cast<fib_lookup_result *>(arg->result);
  net_device *dev = nullptr;
  if (result->fi)
    dev = result->fi->fib_nh_[0].nh_dev;
  // With suppress_prefixlen 0 only a default route is dropped; with 8, a /8 goes too and a /9
  // stays.
  if (result->prefixlen <= rule->suppress_prefixlen)
    goto suppress_route;
  if (rule->suppress_ifgroup != -1 && dev && dev->group == rule->suppress_ifgroup)
    goto suppress_route;
  return false;
suppress_route:
  // A lookup that took a reference has to give it back here, because the discarded result no
  // longer reaches a caller who would.
  if (!(arg->flags & FIB_LOOKUP_NOREF) && result->fi)
    fib_info_put(result->fi);
  return true;
}

int fib4_rule_match(fib_rule *rule, const flowi4 *fl4, int) {
  fib4_rule *r = r4(rule);
  // XOR leaves the differing bits and the mask keeps those in the prefix. A zero-length prefix has
  // mask 0 and so matches every address.
  if (((fl4->saddr ^ r->src) & r->srcmask) || ((fl4->daddr ^ r->dst) & r->dstmask))
    return 0;
  if (r->tos && r->tos != fl4->flowi4_tos)
    return 0;
  return 1;
}

int fib4_rule_configure(fib_rule *rule, skbuff *, fib_rule_hdr *frh, nlattr **tb) {
  net *n = rule->fr_net;
  fib4_rule *r = r4(rule);
  if (frh->tos & ~0x1e)
    return -EINVAL;
  // The local table gets its own trie before the first custom rule.
  int err = fib_unmerge(n);
  if (err)
    return err;
  // A table rule that names no table gets the lowest unused id, created on the spot. The loop ends
  // when id wraps to zero, leaving table null.
  if (rule->table == RT_TABLE_UNSPEC && !rule->l3mdev && rule->action == FR_ACT_TO_TBL) {
    fib_table *table = nullptr;
    for (u32 id = 1; id; id++) {
      if (!fib_get_table(n, id)) {
        table = fib_new_table(n, id);
        break;
      }
    }
    if (!table)
      return -ENOBUFS;
    rule->table = table->tb_id;
  }
  if (frh->src_len)
    r->src = nla_get_u32(tb[FRA_SRC]);
  if (frh->dst_len)
    r->dst = nla_get_u32(tb[FRA_DST]);
  if (tb[FRA_FLOW]) {
    r->tclassid = nla_get_u32(tb[FRA_FLOW]);
    // Counts users of route classes in the namespace; fib4_rule_delete takes back exactly what is
    // added here, so both test for a nonzero class.
    if (r->tclassid)
      net_fib(n)->fib_num_tclassid_users++;
  }
  r->src_len = frh->src_len;
  r->srcmask = inet_make_mask(r->src_len);
  r->dst_len = frh->dst_len;
  r->dstmask = inet_make_mask(r->dst_len);
  r->tos = frh->tos;
  net_fib(n)->fib_has_custom_rules = true;
  return 0;
}

int fib4_rule_delete(fib_rule *rule) {
  net *n = rule->fr_net;
  int err = fib_unmerge(n);
  if (err)
    return err;
  if (r4(rule)->tclassid)
    net_fib(n)->fib_num_tclassid_users--;
  net_fib(n)->fib_has_custom_rules = true;
  return 0;
}

// Selectors absent from the request are not compared, so a request without selectors agrees with
// any rule here. Returns 1 for agreement.
int fib4_rule_compare(fib_rule *rule, fib_rule_hdr *frh, nlattr **tb) {
  fib4_rule *r = r4(rule);
  if (frh->src_len && r->src_len != frh->src_len)
    return 0;
  if (frh->dst_len && r->dst_len != frh->dst_len)
    return 0;
  if (frh->tos && r->tos != frh->tos)
    return 0;
  if (tb[FRA_FLOW] && r->tclassid != nla_get_u32(tb[FRA_FLOW]))
    return 0;
  if (frh->src_len && r->src != nla_get_u32(tb[FRA_SRC]))
    return 0;
  if (frh->dst_len && r->dst != nla_get_u32(tb[FRA_DST]))
    return 0;
  return 1;
}

int fib4_rule_fill(fib_rule *rule, skbuff *skb, fib_rule_hdr *frh) {
  fib4_rule *r = r4(rule);
  frh->dst_len = r->dst_len;
  frh->src_len = r->src_len;
  frh->tos = r->tos;
  if ((r->dst_len && nla_put_u32(skb, FRA_DST, r->dst)) || (r->src_len && nla_put_u32(skb, FRA_SRC, r->src)) ||
      (r->tclassid && nla_put_u32(skb, FRA_FLOW, r->tclassid)))
    return -ENOBUFS;
  return 0;
}

// Room for the three attributes fib4_rule_fill may add: destination, source and flow class. A new
// attribute there needs its space added here.
size_t fib4_rule_nlmsg_payload(fib_rule *) { return nla_total_size(4) * 3; }

void fib4_rule_flush_cache(fib_rules_ops *ops) { rt_cache_flush(ops->fro_net); }

const fib_rules_ops fib4_rules_ops_template = {
    .family = 2,  // AF_INET
    .list = {},
    .rule_size = sizeof(fib4_rule),
    .addr_size = sizeof(u32),
    .unresolved_rules = 0,
    .nr_goto_rules = 0,
    .fib_rules_seq = 0,
    .action = fib4_rule_action,
    .suppress = fib4_rule_suppress,
    .match = fib4_rule_match,
    .configure = fib4_rule_configure,
    .delete_ = fib4_rule_delete,
    .compare = fib4_rule_compare,
    .fill = fib4_rule_fill,
    .nlmsg_payload = fib4_rule_nlmsg_payload,
    .flush_cache = fib4_rule_flush_cache,
    .nlgroup = RTNLGRP_IPV4_RULE,
    .policy = nullptr,
    .rules_list = {},
    .owner = nullptr,
    .fro_net = nullptr,
    .rcu = {},
};

}  // namespace

// Walks the rules in place of a direct table lookup. On success res holds the route and also the
// class of the rule that led to it.
int __fib_lookup(net *n, const flowi4 *flp, fib_lookup_result *res, unsigned int flags) {
  fib_lookup_arg arg = {};
  arg.result = res;
  arg.flags = static_cast<int>(flags);
  int err = fib_rules_lookup(net_fib(n)->rules_ops, flp, static_cast<int>(flags), &arg);
  // The class is written in both cases, so that res never keeps one from an earlier lookup.
  if (arg.rule)
    res->tclassid = r4(arg.rule)->tclassid;
  else
    res->tclassid = 0;
  // No rule gave an answer; callers see that as an unreachable network.
  if (err == -ESRCH)
    err = -ENETUNREACH;
  return err;
}

// True for a rule that selects nothing and looks up one of the three built-in tables, whatever its
// priority.
bool fib4_rule_default(const fib_rule *rule) {
  if (!fib_rule_matchall(rule) || rule->action != FR_ACT_TO_TBL || rule->l3mdev)
    return false;
  if (rule->table != RT_TABLE_LOCAL && rule->table != RT_TABLE_MAIN && rule->table != RT_TABLE_DEFAULT)
    return false;
  return true;
}

int fib4_rules_init(net *n) {
  fib_rules_ops *ops = fib_rules_register(&fib4_rules_ops_template, n);
  if (IS_ERR(ops))
    return PTR_ERR<int>(ops);
  // Lower numbers are consulted first: local at 0, main at 32766 and default at 32767, which
  // leaves the range between for custom rules.
  int err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, 0);
  if (!err)
    err = fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN, 0);
  if (!err)
    err = fib_default_rule_add(ops, 0x7FFF, RT_TABLE_DEFAULT, 0);
  if (err) {
    fib_rules_unregister(ops);
    return err;
  }
  // Published only once all three rules exist; on failure the ops are unregistered and rules_ops
  // is left untouched.
  net_fib(n)->rules_ops = ops;
  net_fib(n)->fib_has_custom_rules = false;
  return 0;
}

// Clearing the pointer makes a second call, or one after a failed init, do nothing.
void fib4_rules_exit(net *n) {
  if (net_fib(n)->rules_ops)
    fib_rules_unregister(net_fib(n)->rules_ops);
  net_fib(n)->rules_ops = nullptr;
}

}  // namespace zavik
