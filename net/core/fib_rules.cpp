// The policy-rule engine shared by the address families: ordered rule lists
// with generic selectors, goto and no-op rules, the RTM_NEWRULE, RTM_DELRULE
// and RTM_GETRULE messages, and rules that name interfaces following the
// devices as they come and go.
#include <net/fib_rules.h>

#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/netdevice.h>
#include <zavik/notifier.h>
#include <zavik/printk.h>
#include <zavik/rculist.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/socket.h>
#include <zavik/string.h>

#include <net/fib_notifier.h>
#include <net/flow.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>

namespace zavik {

namespace {

// The rule families of the one namespace.
LIST_HEAD(rules_ops);

// Publishes entry after prev for lock-free readers.
void list_add_rcu_after(list_head *entry, list_head *prev) {
  // The entry's own links are set before rcu_assign_pointer makes it reachable, so a reader
  // walking forward sees either the old chain or a complete entry. Passing the list head as prev
  // puts the entry at the front.
  list_head *next = prev->next;
  entry->next = next;
  entry->prev = prev;
  rcu_assign_pointer(prev->next, entry);
  next->prev = entry;
}

struct fib_rule_notifier_info {
  fib_notifier_info info;
  fib_rule *rule;
};

fib_rules_ops *lookup_rules_ops(int family) {
  fib_rules_ops *ops;
  list_for_each_entry(ops, &rules_ops, list) {
    if (ops->family == family)
      return ops;
  }
  return nullptr;
}

// The block was allocated with the family's rule_size and fib_rule sits at its start, so this
// kfree releases the family's part too.
void fib_rule_free_rcu(rcu_head *head) { kfree(container_of(head, fib_rule, rcu)); }
void fib_rules_ops_free_rcu(rcu_head *head) { kfree(container_of(head, fib_rules_ops, rcu)); }

bool uid_range_set(const fib_kuid_range *r) { return r->start != 0 || r->end != 0xffffffffu; }

// The sender's user id of a lookup flow: families share the leading
// interface and mark fields of the flow, not the place of the user id.
u32 flow_uid(const fib_rules_ops *ops, const flowi4 *fl) {
  if (ops->family == AF_INET6)
    return reinterpret_cast<const flowi6 *>(fl)->flowi6_uid;
  return fl->flowi4_uid;
}

// An interface index of 0 is a wildcard; the family's own match is asked last. A failed selector
// still goes through out, because FIB_RULE_INVERT turns the miss into a match there. An index of
// -1 marks a named but absent interface and equals no device's index.
int fib_rule_match(fib_rule *rule, fib_rules_ops *ops, const flowi4 *fl, int flags) {
  int ret = 0;
  if (rule->iifindex && rule->iifindex != fl->flowi4_iif)
    goto out;
  if (rule->oifindex && rule->oifindex != fl->flowi4_oif)
    goto out;
  // Compares just the bits in mark_mask: with mark 0x10 and mask 0xf0 a flow mark of 0x1f passes,
  // since 0x10 ^ 0x1f is 0x0f and the mask leaves 0. A zero mask accepts any mark.
  if ((rule->mark ^ fl->flowi4_mark) & rule->mark_mask)
    goto out;
  // Flows carry no tunnel id here: it is 0.
  if (rule->tun_id)
    goto out;
  if (u32 uid = flow_uid(ops, fl); uid < rule->uid_range.start || uid > rule->uid_range.end)
    goto out;
  ret = ops->match(rule, fl, flags);
out:
  return (rule->flags & FIB_RULE_INVERT) ? !ret : ret;
}

void notify_rule_change(int event, fib_rule *rule, fib_rules_ops *ops, nlmsghdr *nlh, u32 pid);

fib_rule *rule_find_by_pref(fib_rules_ops *ops, u32 pref) {
  fib_rule *r;
  list_for_each_entry(r, &ops->rules_list, list) {
    if (r->pref == pref)
      return r;
  }
  return nullptr;
}

// Moves the counter that fib_rules_seq_read returns, then sends the event. The callers do this
// after the list has changed and ignore the result, so a listener cannot veto a rule.
int call_fib_rule_notifiers(net *n, fib_event_type event, fib_rule *rule, fib_rules_ops *ops) {
  fib_rule_notifier_info info = {{n, ops->family}, rule};
  ops->fib_rules_seq++;
  if (ops->family == AF_INET6) {
    info.info.family = AF_INET6;
    return call_fib_notifiers(n, event, &info.info);
  }
  return call_fib4_notifiers(n, event, &info.info);
}

}  // namespace

// The list holds one reference from creation, and lookups without FIB_LOOKUP_NOREF add their own.
// The last drop defers the free by a grace period, because a reader in fib_rules_lookup may still
// stand on the rule and follow its list.next.
void fib_rule_put(fib_rule *rule) {
  if (refcount_dec_and_test(&rule->refcnt))
    call_rcu(&rule->rcu, fib_rule_free_rcu);
}

bool fib_rule_matchall(const fib_rule *rule) {
  if (rule->iifindex || rule->oifindex || rule->mark || rule->tun_id || rule->flags)
    return false;
  if (rule->suppress_ifgroup != -1 || rule->suppress_prefixlen != -1)
    return false;
  return !uid_range_set(&rule->uid_range);
}

// The callbacks tested here are called later without a null check, whereas delete_, suppress,
// flush_cache and nlmsg_payload are optional and tested at each use. rule_size must cover
// fib_rule, because rules are allocated with that size and used as fib_rule.
fib_rules_ops *fib_rules_register(const fib_rules_ops *tmpl, net *n) {
  if (tmpl->rule_size < static_cast<int>(sizeof(fib_rule)) || !tmpl->match || !tmpl->configure ||
      !tmpl->compare || !tmpl->fill || !tmpl->action)
    return ERR_PTR<fib_rules_ops>(-EINVAL);
  if (lookup_rules_ops(tmpl->family))
    return ERR_PTR<fib_rules_ops>(-EEXIST);
  auto *ops = static_cast<fib_rules_ops *>(kmalloc(sizeof(fib_rules_ops), GFP_KERNEL));
  if (!ops)
    return ERR_PTR<fib_rules_ops>(-ENOMEM);
  memcpy(ops, tmpl, sizeof(*ops));
  // The copied head still holds the template's pointers, so it is made empty before the ops become
  // visible.
  INIT_LIST_HEAD(&ops->rules_list);
  ops->fro_net = n;
  list_add_tail_rcu(&ops->list, &rules_ops);
  return ops;
}

// The ops leave the family list first, so lookup_rules_ops no longer finds them while the rules
// go. A refusal from delete_ is ignored here, unlike in fib_nl_delrule, and no events are sent.
// The ops wait for a grace period because the list head that readers walk lies inside them.
void fib_rules_unregister(fib_rules_ops *ops) {
  list_del_rcu(&ops->list);
  fib_rule *rule, *tmp;
  list_for_each_entry_safe(rule, tmp, &ops->rules_list, list) {
    list_del_rcu(&rule->list);
    if (ops->delete_)
      ops->delete_(rule);
    fib_rule_put(rule);
  }
  call_rcu(&ops->rcu, fib_rules_ops_free_rcu);
}

int fib_default_rule_add(fib_rules_ops *ops, u32 pref, u32 table, u32 flags) {
  auto *r = static_cast<fib_rule *>(kzalloc(static_cast<size_t>(ops->rule_size), GFP_KERNEL));
  if (!r)
    return -ENOMEM;
  refcount_set(&r->refcnt, 1);
  r->action = FR_ACT_TO_TBL;
  r->pref = pref;
  r->table = table;
  r->flags = flags;
  r->fr_net = ops->fro_net;
  // The zeroed interface, mark and tunnel fields already mean no restriction; the range and the
  // two suppressors have other neutral values and must be set by hand.
  r->uid_range = fib_kuid_range_unset;
  r->suppress_prefixlen = -1;
  r->suppress_ifgroup = -1;
  // Added before the list is visible: the caller gives them in order.
  list_add_tail(&r->list, &ops->rules_list);
  return 0;
}

// Walks the rules in list order until one decides. -EAGAIN from the action, or a success that
// suppress rejects, moves on to the next rule; other results, errors included, end the walk and
// are returned with arg->rule set. If no rule decides, the result is -ESRCH.
int fib_rules_lookup(fib_rules_ops *ops, const flowi4 *fl, int flags, fib_lookup_arg *arg) {
  fib_rule *rule;
  int err;
  rcu_read_lock();
  list_for_each_entry(rule, &ops->rules_list, list) {
  jumped:
    if (!fib_rule_match(rule, ops, fl, flags))
      continue;
    if (rule->action == FR_ACT_GOTO) {
      fib_rule *target = rcu_dereference(rule->ctarget);
      if (!target)
        continue;
      // Moving the loop variable makes the walk carry on from the target. With rules 100 (goto
      // 300), 200 and 300, a match at 100 skips 200, tests the selectors of 300 and, if these
      // fail, goes on after 300. fib_nl_newrule accepts forward jumps only, so the walk ends.
      rule = target;
      goto jumped;
    }
    if (rule->action == FR_ACT_NOP)
      continue;
    err = ops->action(rule, fl, flags, arg);
    if (!err && ops->suppress && ops->suppress(rule, arg))
      continue;
    if (err != -EAGAIN) {
      // The reference keeps the rule alive after the read section, and the caller gives it back
      // with fib_rule_put. With FIB_LOOKUP_NOREF none is taken and the caller needs its own
      // protection. A count already at 0 means the rule is on its way out, and the lookup ends
      // with -ESRCH.
      if ((arg->flags & FIB_LOOKUP_NOREF) || refcount_inc_not_zero(&rule->refcnt)) {
        arg->rule = rule;
        goto out;
      }
      break;
    }
  }
  err = -ESRCH;
out:
  rcu_read_unlock();
  return err;
}

// Replays the rules to one listener as add events, straight to its callback and not through the
// chain, so fib_rules_seq stays as it is. The callback's result is ignored.
int fib_rules_dump(net *n, notifier_block *nb, int family) {
  fib_rules_ops *ops = lookup_rules_ops(family);
  if (!ops)
    return -EAFNOSUPPORT;
  fib_rule *rule;
  list_for_each_entry(rule, &ops->rules_list, list) {
    fib_rule_notifier_info info = {{n, family}, rule};
    nb->notifier_call(nb, FIB_EVENT_RULE_ADD, &info.info);
  }
  return 0;
}

unsigned int fib_rules_seq_read(net *, int family) {
  ASSERT_RTNL();
  fib_rules_ops *ops = lookup_rules_ops(family);
  return ops ? ops->fib_rules_seq : 0;
}

namespace {

struct rule_policy_table {
  nla_policy p[FRA_MAX + 1];
};
constexpr rule_policy_table make_rule_policy() {
  rule_policy_table t{};
  t.p[FRA_IIFNAME] = {NLA_STRING, IFNAMSIZ - 1, nullptr};
  t.p[FRA_OIFNAME] = {NLA_STRING, IFNAMSIZ - 1, nullptr};
  constexpr int u32_attrs[] = {FRA_PRIORITY, FRA_FWMARK, FRA_FLOW, FRA_TABLE, FRA_SUPPRESS_PREFIXLEN,
                               FRA_SUPPRESS_IFGROUP, FRA_GOTO, FRA_FWMASK};
  for (int a : u32_attrs)
    t.p[a] = {NLA_U32, 0, nullptr};
  t.p[FRA_TUN_ID] = {NLA_U64, 0, nullptr};
  t.p[FRA_L3MDEV] = {NLA_U8, 0, nullptr};
  // For NLA_UNSPEC the length is a minimum, which keeps the later memcpy of the range inside the
  // attribute.
  t.p[FRA_UID_RANGE] = {NLA_UNSPEC, sizeof(fib_kuid_range), nullptr};
  return t;
}
// The generic rule attributes (a family's own ones are checked by its configure).
constexpr rule_policy_table fib_rule_policy = make_rule_policy();

u64 nla_get_u64v(const nlattr *a) {
  u64 v;
  memcpy(&v, nla_data(a), 8);
  return v;
}

bool validate_rule_addrs(fib_rules_ops *ops, fib_rule_hdr *frh, nlattr **tb) {
  // The policy table has no entry for the addresses, so their size is checked here. Length 0 needs
  // no attribute; otherwise, with addr_size 4, the prefix may go up to 32 and the payload must be
  // exactly 4 bytes.
  if (frh->src_len && (!tb[FRA_SRC] || frh->src_len > ops->addr_size * 8 || nla_len(tb[FRA_SRC]) != ops->addr_size))
    return false;
  if (frh->dst_len && (!tb[FRA_DST] || frh->dst_len > ops->addr_size * 8 || nla_len(tb[FRA_DST]) != ops->addr_size))
    return false;
  return true;
}

int rule_parse(skbuff *skb, nlmsghdr *nlh, fib_rules_ops **opsp, fib_rule_hdr **frhp, nlattr **tb,
               netlink_ext_ack *extack) {
  if (static_cast<int>(nlh->nlmsg_len) < nlmsg_msg_size(sizeof(fib_rule_hdr)))
    return -EINVAL;
  auto *frh = static_cast<fib_rule_hdr *>(nlmsg_data(nlh));
  fib_rules_ops *ops = lookup_rules_ops(frh->family);
  if (!ops)
    return -EAFNOSUPPORT;
  int err = nlmsg_parse(nlh, sizeof(*frh), tb, FRA_MAX, fib_rule_policy.p, extack);
  if (err < 0)
    return err;
  if (!validate_rule_addrs(ops, frh, tb))
    return -EINVAL;
  (void)skb;
  *opsp = ops;
  *frhp = frh;
  return 0;
}

// The new rule is filled in but neither linked nor configured yet, so its family part is still
// empty and compare has to work from the message in frh and tb.
bool rule_exists(fib_rules_ops *ops, fib_rule_hdr *frh, nlattr **tb, fib_rule *rule) {
  fib_rule *r;
  list_for_each_entry(r, &ops->rules_list, list) {
    if (r->action != rule->action || r->table != rule->table || r->pref != rule->pref)
      continue;
    if (memcmp(r->iifname, rule->iifname, IFNAMSIZ) || memcmp(r->oifname, rule->oifname, IFNAMSIZ))
      continue;
    if (r->mark != rule->mark || r->mark_mask != rule->mark_mask || r->tun_id != rule->tun_id)
      continue;
    if (r->fr_net != rule->fr_net || r->l3mdev != rule->l3mdev)
      continue;
    if (r->uid_range.start != rule->uid_range.start || r->uid_range.end != rule->uid_range.end)
      continue;
    if (!ops->compare(r, frh, tb))
      continue;
    return true;
  }
  return false;
}

}  // namespace

// Builds the rule completely, links it by preference, then settles waiting gotos and tells the
// listeners. A failure after the allocation can simply free the rule, since it comes before the
// insertion and no reader has seen the rule.
int fib_nl_newrule(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = &init_net;
  fib_rules_ops *ops = nullptr;
  fib_rule_hdr *frh;
  nlattr *tb[FRA_MAX + 1];
  fib_rule *rule = nullptr, *r, *last = nullptr;
  int err = rule_parse(skb, nlh, &ops, &frh, tb, extack);
  if (err)
    return err;
  rule = static_cast<fib_rule *>(kzalloc(static_cast<size_t>(ops->rule_size), GFP_KERNEL));
  if (!rule)
    return -ENOMEM;
  refcount_set(&rule->refcnt, 1);
  rule->fr_net = n;
  if (tb[FRA_PRIORITY]) {
    rule->pref = nla_get_u32(tb[FRA_PRIORITY]);
  } else {
    // One below the second rule, so that a new rule goes in front of the
    // table rules that follow the first.
    list_head *pos = ops->rules_list.next;
    // Without two rules on the list the preference stays 0. With 0, 32766 and 32767 present the
    // new rule gets 32765, and the next one 32764. A second rule at 0 gives 0, so the subtraction
    // cannot wrap.
    if (pos != &ops->rules_list && pos->next != &ops->rules_list) {
      fib_rule *second = list_entry(pos->next, fib_rule, list);
      rule->pref = second->pref ? second->pref - 1 : 0;
    }
  }
  if (tb[FRA_IIFNAME]) {
    // -1 stands for a named interface that does not exist yet; 0 would mean any interface and make
    // the rule match too much. attach_rules fills in the index when such a device appears.
    rule->iifindex = -1;
    nla_strlcpy(rule->iifname, tb[FRA_IIFNAME], IFNAMSIZ);
    net_device *dev = __dev_get_by_name(n, rule->iifname);
    if (dev)
      rule->iifindex = dev->ifindex;
  }
  if (tb[FRA_OIFNAME]) {
    rule->oifindex = -1;
    nla_strlcpy(rule->oifname, tb[FRA_OIFNAME], IFNAMSIZ);
    net_device *dev = __dev_get_by_name(n, rule->oifname);
    if (dev)
      rule->oifindex = dev->ifindex;
  }
  if (tb[FRA_FWMARK]) {
    rule->mark = nla_get_u32(tb[FRA_FWMARK]);
    // A non-zero mark without a mask compares all bits. FRA_FWMASK is read afterwards and
    // overrides this, so mark 0 with mask 0xff selects flows whose low byte is 0.
    if (rule->mark)
      rule->mark_mask = 0xffffffffu;
  }
  if (tb[FRA_FWMASK])
    rule->mark_mask = nla_get_u32(tb[FRA_FWMASK]);
  if (tb[FRA_TUN_ID])
    rule->tun_id = nla_get_u64v(tb[FRA_TUN_ID]);
  err = -EINVAL;
  if (tb[FRA_L3MDEV])
    goto errout_free;
  rule->action = frh->action;
  rule->flags = frh->flags;
  rule->table = tb[FRA_TABLE] ? nla_get_u32(tb[FRA_TABLE]) : frh->table;
  rule->suppress_prefixlen = tb[FRA_SUPPRESS_PREFIXLEN] ? static_cast<int>(nla_get_u32(tb[FRA_SUPPRESS_PREFIXLEN])) : -1;
  rule->suppress_ifgroup = tb[FRA_SUPPRESS_IFGROUP] ? static_cast<int>(nla_get_u32(tb[FRA_SUPPRESS_IFGROUP])) : -1;
  if (tb[FRA_GOTO]) {
    if (rule->action != FR_ACT_GOTO)
      goto errout_free;
    rule->target = nla_get_u32(tb[FRA_GOTO]);
    // Backward and self jumps could loop.
    if (rule->target <= rule->pref)
      goto errout_free;
    // Among several rules at the target preference this picks the first. A missing target is no
    // error: lookups skip the goto until a rule with that preference is added.
    rule->ctarget = rule_find_by_pref(ops, rule->target);
    if (!rule->ctarget)
      rule->flags |= FIB_RULE_UNRESOLVED;
  } else if (rule->action == FR_ACT_GOTO) {
    goto errout_free;
  }
  if (tb[FRA_UID_RANGE]) {
    fib_kuid_range range;
    memcpy(&range, nla_data(tb[FRA_UID_RANGE]), sizeof(range));
    if (range.start > range.end)
      goto errout_free;
    rule->uid_range = range;
  } else {
    rule->uid_range = fib_kuid_range_unset;
  }
  if ((nlh->nlmsg_flags & NLM_F_EXCL) && rule_exists(ops, frh, tb, rule)) {
    err = -EEXIST;
    goto errout_free;
  }
  err = ops->configure(rule, skb, frh, tb);
  if (err < 0)
    goto errout_free;

  // last ends on the last rule whose preference is not above the new one, so equal preferences
  // keep their order of arrival: adding 100 to 50, 100, 200 puts it behind the present 100. If
  // last stays null the rule goes to the front.
  list_for_each_entry(r, &ops->rules_list, list) {
    if (r->pref > rule->pref)
      break;
    last = r;
  }
  if (last)
    list_add_rcu_after(&rule->list, &last->list);
  else
    list_add_rcu_after(&rule->list, &ops->rules_list);

  if (ops->unresolved_rules) {
    // Goto rules that waited for this preference jump here now.
    list_for_each_entry(r, &ops->rules_list, list) {
      // Gotos that already have a target are left alone, so a second rule at the same preference
      // does not take them over.
      if (r->action == FR_ACT_GOTO && r->target == rule->pref && !r->ctarget) {
        rcu_assign_pointer(r->ctarget, rule);
        r->flags &= ~FIB_RULE_UNRESOLVED;
        if (--ops->unresolved_rules == 0)
          break;
      }
    }
  }
  if (rule->action == FR_ACT_GOTO)
    ops->nr_goto_rules++;
  if (rule->flags & FIB_RULE_UNRESOLVED)
    ops->unresolved_rules++;
  call_fib_rule_notifiers(n, FIB_EVENT_RULE_ADD, rule, ops);
  notify_rule_change(RTM_NEWRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
  if (ops->flush_cache)
    ops->flush_cache(ops);
  return 0;
errout_free:
  kfree(rule);
  return err;
}

// Deletes the first rule in list order that agrees with the message; what the message leaves out
// matches anything, as do action 0 and table 0 in the header. One request removes one rule, and
// -ENOENT means that none fitted.
int fib_nl_delrule(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = &init_net;
  fib_rules_ops *ops = nullptr;
  fib_rule_hdr *frh;
  nlattr *tb[FRA_MAX + 1];
  fib_rule *rule;
  fib_kuid_range range = fib_kuid_range_unset;
  int err = rule_parse(skb, nlh, &ops, &frh, tb, extack);
  if (err)
    return err;
  if (tb[FRA_UID_RANGE]) {
    memcpy(&range, nla_data(tb[FRA_UID_RANGE]), sizeof(range));
    if (range.start > range.end)
      return -EINVAL;
  }
  list_for_each_entry(rule, &ops->rules_list, list) {
    if (frh->action && frh->action != rule->action)
      continue;
    u32 table = tb[FRA_TABLE] ? nla_get_u32(tb[FRA_TABLE]) : frh->table;
    if (table && table != rule->table)
      continue;
    if (tb[FRA_PRIORITY] && rule->pref != nla_get_u32(tb[FRA_PRIORITY]))
      continue;
    if (tb[FRA_IIFNAME] && nla_strcmp(tb[FRA_IIFNAME], rule->iifname))
      continue;
    if (tb[FRA_OIFNAME] && nla_strcmp(tb[FRA_OIFNAME], rule->oifname))
      continue;
    if (tb[FRA_FWMARK] && rule->mark != nla_get_u32(tb[FRA_FWMARK]))
      continue;
    if (tb[FRA_FWMASK] && rule->mark_mask != nla_get_u32(tb[FRA_FWMASK]))
      continue;
    if (tb[FRA_TUN_ID] && rule->tun_id != nla_get_u64v(tb[FRA_TUN_ID]))
      continue;
    if (tb[FRA_L3MDEV] && rule->l3mdev != nla_get_u8(tb[FRA_L3MDEV]))
      continue;
    if (tb[FRA_UID_RANGE] && (rule->uid_range.start != range.start || rule->uid_range.end != range.end))
      continue;
    if (!ops->compare(rule, frh, tb))
      continue;
    if (rule->flags & FIB_RULE_PERMANENT)
      return -EPERM;
    // Asked before unlinking, so a refusal by the family leaves the list and the counters as they
    // were.
    if (ops->delete_) {
      err = ops->delete_(rule);
      if (err)
        return err;
    }
    list_del_rcu(&rule->list);
    if (rule->action == FR_ACT_GOTO) {
      ops->nr_goto_rules--;
      if (!rule->ctarget)
        ops->unresolved_rules--;
    }
    if (ops->nr_goto_rules > 0) {
      // Gotos that jumped here jump to the next rule of the same
      // preference, or wait again.
      fib_rule *next = nullptr;
      // list_del_rcu leaves rule->list.next intact, so the successor can still be found. With two
      // rules at 300, deleting the first moves its gotos to the second; deleting that one as well
      // finds a successor at, say, 400 and leaves them unresolved.
      if (rule->list.next != &ops->rules_list) {
        next = list_entry(rule->list.next, fib_rule, list);
        if (next->pref != rule->pref)
          next = nullptr;
      }
      fib_rule *tmp;
      list_for_each_entry(tmp, &ops->rules_list, list) {
        if (tmp->ctarget != rule)
          continue;
        // Has to happen before fib_rule_put below: a goto still pointing at the rule would lead
        // later lookups into freed memory.
        rcu_assign_pointer(tmp->ctarget, next);
        if (!next) {
          tmp->flags |= FIB_RULE_UNRESOLVED;
          ops->unresolved_rules++;
        }
      }
    }
    call_fib_rule_notifiers(n, FIB_EVENT_RULE_DEL, rule, ops);
    notify_rule_change(RTM_DELRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
    fib_rule_put(rule);
    if (ops->flush_cache)
      ops->flush_cache(ops);
    return 0;
  }
  return -ENOENT;
}

namespace {

// Upper bound for fib_nl_fill_rule: optional attributes are counted even if this rule lacks them.
// nla_total_size adds the 4-byte header and padding, so one byte takes 8. An attribute added to
// the fill must be added here too, or notify_rule_change can run out of room.
size_t fib_rule_nlmsg_size(fib_rules_ops *ops, fib_rule *rule) {
  size_t payload = NLMSG_ALIGN(sizeof(fib_rule_hdr)) + nla_total_size(IFNAMSIZ) /* FRA_IIFNAME */ +
                   nla_total_size(IFNAMSIZ) /* FRA_OIFNAME */ + nla_total_size(4) /* FRA_PRIORITY */ +
                   nla_total_size(4) /* FRA_TABLE */ + nla_total_size(4) /* FRA_SUPPRESS_PREFIXLEN */ +
                   nla_total_size(4) /* FRA_SUPPRESS_IFGROUP */ + nla_total_size(4) /* FRA_FWMARK */ +
                   nla_total_size(4) /* FRA_FWMASK */ + nla_total_size(4) /* FRA_GOTO */ +
                   nla_total_size_64bit(8) /* FRA_TUN_ID */ + nla_total_size(1) /* FRA_L3MDEV */ +
                   nla_total_size(sizeof(fib_kuid_range));
  if (ops->nlmsg_payload)
    payload += ops->nlmsg_payload(rule);
  return payload;
}

int fib_nl_fill_rule(skbuff *skb, fib_rule *rule, u32 pid, u32 seq, int type, int flags, fib_rules_ops *ops) {
  nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(fib_rule_hdr), flags);
  if (!nlh)
    return -EMSGSIZE;
  auto *frh = static_cast<fib_rule_hdr *>(nlmsg_data(nlh));
  frh->family = static_cast<u8>(ops->family);
  // The header field holds 8 bits: table 1000 shows as RT_TABLE_COMPAT here and in full in
  // FRA_TABLE.
  frh->table = rule->table < 256 ? static_cast<u8>(rule->table) : RT_TABLE_COMPAT;
  if (nla_put_u32(skb, FRA_TABLE, rule->table))
    goto nla_put_failure;
  if (nla_put_u32(skb, FRA_SUPPRESS_PREFIXLEN, static_cast<u32>(rule->suppress_prefixlen)))
    goto nla_put_failure;
  frh->res1 = 0;
  frh->res2 = 0;
  frh->action = rule->action;
  frh->flags = rule->flags;
  if (rule->action == FR_ACT_GOTO && !rule->ctarget)
    frh->flags |= FIB_RULE_UNRESOLVED;
  if (rule->iifname[0]) {
    if (nla_put_string(skb, FRA_IIFNAME, rule->iifname))
      goto nla_put_failure;
    if (rule->iifindex == -1)
      frh->flags |= FIB_RULE_IIF_DETACHED;
  }
  if (rule->oifname[0]) {
    if (nla_put_string(skb, FRA_OIFNAME, rule->oifname))
      goto nla_put_failure;
    if (rule->oifindex == -1)
      frh->flags |= FIB_RULE_OIF_DETACHED;
  }
  if ((rule->pref && nla_put_u32(skb, FRA_PRIORITY, rule->pref)) ||
      (rule->mark && nla_put_u32(skb, FRA_FWMARK, rule->mark)) ||
      ((rule->mark_mask || rule->mark) && nla_put_u32(skb, FRA_FWMASK, rule->mark_mask)) ||
      (rule->target && nla_put_u32(skb, FRA_GOTO, rule->target)))
    goto nla_put_failure;
  if (rule->tun_id && nla_put_64bit(skb, FRA_TUN_ID, 8, &rule->tun_id, FRA_PAD))
    goto nla_put_failure;
  if (rule->l3mdev && nla_put_u8(skb, FRA_L3MDEV, rule->l3mdev))
    goto nla_put_failure;
  if (uid_range_set(&rule->uid_range) && nla_put(skb, FRA_UID_RANGE, sizeof(rule->uid_range), &rule->uid_range))
    goto nla_put_failure;
  if (rule->suppress_ifgroup != -1 &&
      nla_put_u32(skb, FRA_SUPPRESS_IFGROUP, static_cast<u32>(rule->suppress_ifgroup)))
    goto nla_put_failure;
  if (ops->fill(rule, skb, frh) < 0)
    goto nla_put_failure;
  nlmsg_end(skb, nlh);
  return 0;
nla_put_failure:
  // Cuts off the half-written message, so a dump keeps the complete rules already in skb.
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

void notify_rule_change(int event, fib_rule *rule, fib_rules_ops *ops, nlmsghdr *nlh, u32 pid) {
  net *n = ops->fro_net;
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(fib_rule_nlmsg_size(ops, rule), GFP_KERNEL);
  if (!skb)
    goto errout;
  err = fib_nl_fill_rule(skb, rule, pid, nlh ? nlh->nlmsg_seq : 0, event, 0, ops);
  if (err < 0) {
    // The buffer was sized by fib_rule_nlmsg_size, so -EMSGSIZE means that its estimate was too
    // small.
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
    goto errout;
  }
  rtnl_notify(skb, n, pid, static_cast<u32>(ops->nlgroup), nlh, GFP_KERNEL);
  return;
errout:
  // Sets the error on the sockets of the group's listeners, who can thus tell that they missed a
  // change.
  rtnl_set_sk_err(n, static_cast<u32>(ops->nlgroup), err);
}

int dump_rules(skbuff *skb, netlink_callback *cb, fib_rules_ops *ops) {
  int idx = 0, err = 0;
  fib_rule *rule;
  rcu_read_lock();
  list_for_each_entry(rule, &ops->rules_list, list) {
    // args[1] counts the rules already handled for this family. A full message breaks out before
    // idx++, so after three rules sent the stored value is 3 and the next call starts with the
    // fourth, the one that did not fit.
    if (idx < cb->args[1])
      goto skip;
    err = fib_nl_fill_rule(skb, rule, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWRULE, NLM_F_MULTI,
                           ops);
    if (err)
      break;
  skip:
    idx++;
  }
  rcu_read_unlock();
  cb->args[1] = idx;
  return err;
}

}  // namespace

int fib_nl_dumprule(skbuff *skb, netlink_callback *cb) {
  int family = nlmsg_len(cb->nlh) >= 1 ? *static_cast<u8 *>(nlmsg_data(cb->nlh)) : 0;
  fib_rules_ops *ops;
  if (family) {
    ops = lookup_rules_ops(family);
    if (!ops)
      return -EAFNOSUPPORT;
    dump_rules(skb, cb, ops);
    return static_cast<int>(skb->len);
  }
  int idx = 0;
  list_for_each_entry(ops, &rules_ops, list) {
    if (idx < cb->args[0])
      goto skip;
    if (dump_rules(skb, cb, ops) < 0)
      break;
    // args[0] counts finished families and args[1] rules within the current one, so the next
    // family has to start from 0. On a break args[1] keeps its place and idx stays on the
    // unfinished family.
    cb->args[1] = 0;
  skip:
    idx++;
  }
  cb->args[0] = idx;
  return static_cast<int>(skb->len);
}

namespace {

void attach_rules(list_head *rules, net_device *dev) {
  fib_rule *rule;
  list_for_each_entry(rule, rules, list) {
    if (rule->iifindex == -1 && strcmp(dev->name, rule->iifname) == 0)
      rule->iifindex = dev->ifindex;
    if (rule->oifindex == -1 && strcmp(dev->name, rule->oifname) == 0)
      rule->oifindex = dev->ifindex;
  }
}

void detach_rules(list_head *rules, net_device *dev) {
  fib_rule *rule;
  list_for_each_entry(rule, rules, list) {
    if (rule->iifindex == dev->ifindex)
      rule->iifindex = -1;
    if (rule->oifindex == dev->ifindex)
      rule->oifindex = -1;
  }
}

int fib_rules_event(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  fib_rules_ops *ops;
  ASSERT_RTNL();
  switch (event) {
    case NETDEV_REGISTER:
      list_for_each_entry(ops, &rules_ops, list) attach_rules(&ops->rules_list, dev);
      break;
    case NETDEV_CHANGENAME:
      list_for_each_entry(ops, &rules_ops, list) {
        // Detaching goes first and works by index, so rules with the old name let go before rules
        // with the new name bind. In the other order the freshly bound rules would be detached
        // again at once.
        detach_rules(&ops->rules_list, dev);
        attach_rules(&ops->rules_list, dev);
      }
      break;
    case NETDEV_UNREGISTER:
      list_for_each_entry(ops, &rules_ops, list) detach_rules(&ops->rules_list, dev);
      break;
    default:
      break;
  }
  return NOTIFY_DONE;
}

notifier_block fib_rules_notifier = {fib_rules_event, nullptr, 0};

}  // namespace

int fib_rules_init() {
  // Family 0 makes these the handlers for families without their own, which is why the handlers
  // read the family from the message.
  rtnl_register(0, RTM_NEWRULE, fib_nl_newrule, nullptr, 0);
  rtnl_register(0, RTM_DELRULE, fib_nl_delrule, nullptr, 0);
  rtnl_register(0, RTM_GETRULE, nullptr, fib_nl_dumprule, 0);
  return register_netdevice_notifier(&fib_rules_notifier);
}

}  // namespace zavik
