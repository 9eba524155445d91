// The classifier registry, filter blocks with their numbered chains, the
// per-packet classification walk and the action lists of filter elements.
#include <net/pkt_cls.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/byteorder.h>
#include <zavik/err.h>
#include <zavik/init.h>
#include <zavik/module.h>
#include <zavik/netlink.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/rcupdate.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "cls_internal.h"

namespace zavik {

namespace {

LIST_HEAD(tcf_proto_base);

}  // namespace

int register_tcf_proto_ops(tcf_proto_ops *ops) {
  tcf_proto_ops *t;
  list_for_each_entry(t, &tcf_proto_base, head) {
    if (!strcmp(ops->kind, t->kind))
      return -EEXIST;
  }
  list_add_tail(&ops->head, &tcf_proto_base);
  return 0;
}

int tcf_proto_ops_unlink(tcf_proto_ops *ops) {
  tcf_proto_ops *t;
  list_for_each_entry(t, &tcf_proto_base, head) {
    if (t == ops) {
      list_del(&t->head);
      return 0;
    }
  }
  return -ENOENT;
}

const tcf_proto_ops *tcf_proto_lookup_ops(const char *kind) {
  tcf_proto_ops *t;
  list_for_each_entry(t, &tcf_proto_base, head) {
    if (!strcmp(kind, t->kind))
      return try_module_get(t->owner) ? t : nullptr;
  }
  return nullptr;
}

namespace {

tcf_chain *tcf_chain_create(tcf_block *block, u32 chain_index) {
  auto *chain = static_cast<tcf_chain *>(kzalloc(sizeof(tcf_chain), GFP_KERNEL));
  if (!chain)
    return nullptr;
  list_add_tail(&chain->list, &block->chain_list);
  chain->block = block;
  chain->index = chain_index;
  chain->refcnt = 1;
  return chain;
}

void tcf_chain_destroy(tcf_chain *chain) {
  tcf_block *block = chain->block;
  list_del(&chain->list);
  kfree(chain);
  if (list_empty(&block->chain_list))
    kfree(block);
}

void tcf_proto_destroy_rcu(rcu_head *head) { kfree(container_of(head, tcf_proto, rcu)); }

}  // namespace

void tcf_proto_destroy(tcf_proto *tp) {
  tp->ops->destroy(tp);
  module_put(tp->ops->owner);
  call_rcu(&tp->rcu, tcf_proto_destroy_rcu);
}

void tcf_chain_flush(tcf_chain *chain) {
  if (chain->p_filter_chain)
    rcu_assign_pointer(*chain->p_filter_chain, nullptr);
  tcf_proto *tp;
  while ((tp = chain->filter_chain)) {
    rcu_assign_pointer(chain->filter_chain, tp->next);
    tcf_proto_destroy(tp);
    tcf_chain_put(chain);
  }
}

tcf_chain *tcf_chain_get(tcf_block *block, u32 chain_index, bool create) {
  tcf_chain *chain;
  list_for_each_entry(chain, &block->chain_list, list) {
    if (chain->index == chain_index) {
      chain->refcnt++;
      return chain;
    }
  }
  return create ? tcf_chain_create(block, chain_index) : nullptr;
}

void tcf_chain_put(tcf_chain *chain) {
  if (--chain->refcnt == 0)
    tcf_chain_destroy(chain);
}

int tcf_block_get(tcf_block **p_block, tcf_proto **p_filter_chain) {
  auto *block = static_cast<tcf_block *>(kzalloc(sizeof(tcf_block), GFP_KERNEL));
  if (!block)
    return -ENOMEM;
  INIT_LIST_HEAD(&block->chain_list);
  tcf_chain *chain = tcf_chain_create(block, 0);
  if (!chain) {
    kfree(block);
    return -ENOMEM;
  }
  chain->p_filter_chain = p_filter_chain;
  *p_block = block;
  return 0;
}

// Chains still held by an action that jumps to them outlive the block's
// own references, and the block with them.
void tcf_block_put(tcf_block *block) {
  if (!block)
    return;
  tcf_chain *chain, *tmp;
  list_for_each_entry(chain, &block->chain_list, list)
    chain->refcnt++;
  list_for_each_entry(chain, &block->chain_list, list)
    tcf_chain_flush(chain);
  // Chain 0 stays first until the block's own reference goes.
  tcf_chain *first = list_first_entry(&block->chain_list, tcf_chain, list);
  list_for_each_entry_safe(chain, tmp, &block->chain_list, list) {
    if (chain != first)
      tcf_chain_put(chain);
  }
  tcf_chain_put(first);
  tcf_chain_put(first);
}

namespace {

inline constexpr int max_reclassify_loop = 4;
inline constexpr u16 ETH_P_ALL_BE = cpu_to_be16(0x0003);

u16 skb_protocol_of(const skbuff *skb) { return skb_vlan_tag_present(skb) ? skb->vlan_proto : skb->protocol; }

}  // namespace

int tcf_classify(skbuff *skb, const tcf_proto *tp, tcf_result *res, bool compat_mode) {
  u16 protocol = skb_protocol_of(skb);
  const tcf_proto *orig_tp = tp;
  const tcf_proto *first_tp;
  int limit = 0;
reclassify:
  for (; tp; tp = rcu_dereference(tp->next)) {
    if (tp->protocol != protocol && tp->protocol != ETH_P_ALL_BE)
      continue;
    int err = tp->classify(skb, tp, res);
    if (err == TC_VERDICT_RECLASSIFY && !compat_mode) {
      first_tp = orig_tp;
      goto reset;
    }
    if (tc_verdict_ext_is(err, TC_VERDICT_GOTO_CHAIN)) {
      first_tp = res->goto_tp;
      goto reset;
    }
    if (err >= 0)
      return err;
  }
  return TC_VERDICT_UNSPEC;
reset:
  if (++limit > max_reclassify_loop) {
    printk_ratelimited(KERN_NOTICE "%s: reclassify loop, rule prio %u, protocol %02x\n", tp->q->ops->id, tp->prio >> 16,
                           be16_to_cpu(tp->protocol));
    return TC_VERDICT_SHOT;
  }
  tp = first_tp;
  protocol = skb_protocol_of(skb);
  goto reclassify;
}

namespace {

struct bind_walker {
  tcf_walker w;
  u32 classid;
  unsigned long cl;
};

int bind_fn(tcf_proto *tp, void *n, tcf_walker *w) {
  auto *a = reinterpret_cast<bind_walker *>(w);
  if (tp->ops->bind_class) {
    bh_guard bh;
    tp->ops->bind_class(n, a->classid, a->cl);
  }
  return 0;
}

}  // namespace

void tcf_block_bind_class(tcf_block *block, u32 classid, unsigned long cl) {
  tcf_chain *chain;
  list_for_each_entry(chain, &block->chain_list, list) {
    for (tcf_proto *tp = chain->filter_chain; tp; tp = tp->next) {
      if (!tp->ops->walk)
        continue;
      bind_walker arg = {{0, 0, 0, bind_fn}, classid, cl};
      tp->ops->walk(tp, &arg.w);
    }
  }
}

// ---- Actions of filter elements ---------------------------------------------------------------------------

void tcf_exts_destroy(tcf_exts *exts) {
  ASSERT_RTNL();
  LIST_HEAD(actions);
  for (int i = 0; i < exts->nr_actions; i++)
    list_add_tail(&exts->actions[i]->list, &actions);
  (void)tcf_action_destroy(&actions, 1);
  kfree(exts->actions);
  exts->actions = nullptr;
  exts->nr_actions = 0;
}

int tcf_exts_validate(net *n, tcf_proto *tp, nlattr **tb, nlattr *rate_tlv, tcf_exts *exts, bool ovr) {
  if (exts->police && tb[exts->police]) {
    tc_action *act = tcf_action_init_1(n, tp, tb[exts->police], rate_tlv, "police", ovr, 1);
    if (IS_ERR(act))
      return PTR_ERR<int>(act);
    act->type = exts->type = TC_ACT_POLICE_TYPE;
    exts->actions[0] = act;
    exts->nr_actions = 1;
  } else if (exts->action && tb[exts->action]) {
    LIST_HEAD(actions);
    int err = tcf_action_init(n, tp, tb[exts->action], rate_tlv, nullptr, ovr, 1, &actions);
    if (err)
      return err;
    int i = 0;
    tc_action *act;
    list_for_each_entry(act, &actions, list)
      exts->actions[i++] = act;
    exts->nr_actions = i;
  }
  exts->net_ = n;
  return 0;
}

void tcf_exts_change(tcf_exts *dst, tcf_exts *src) {
  tcf_exts old = *dst;
  *dst = *src;
  tcf_exts_destroy(&old);
}

int tcf_exts_dump(skbuff *skb, tcf_exts *exts) {
  if (!exts->action || !exts->nr_actions)
    return 0;
  if (exts->type == TC_ACT_POLICE_TYPE) {
    if (!exts->police)
      return 0;
    nlattr *nest = nla_nest_start(skb, exts->police);
    if (!nest || tcf_action_dump_old(skb, exts->actions[0], 0, 0) < 0) {
      if (nest)
        nla_nest_cancel(skb, nest);
      return -1;
    }
    nla_nest_end(skb, nest);
    return 0;
  }
  nlattr *nest = nla_nest_start(skb, exts->action);
  if (!nest)
    return -1;
  LIST_HEAD(actions);
  for (int i = 0; i < exts->nr_actions; i++)
    list_add_tail(&exts->actions[i]->list, &actions);
  if (tcf_action_dump(skb, &actions, 0, 0) < 0) {
    nla_nest_cancel(skb, nest);
    return -1;
  }
  nla_nest_end(skb, nest);
  return 0;
}

int tcf_exts_dump_stats(skbuff *skb, tcf_exts *exts) {
  if (exts->nr_actions && tcf_action_copy_stats(skb, exts->actions[0], 1) < 0)
    return -1;
  return 0;
}

int tcf_exts_get_dev(net_device *, tcf_exts *exts, net_device **hw_dev) {
  if (!exts->nr_actions)
    return -EINVAL;
  for (int i = 0; i < exts->nr_actions; i++) {
    const tc_action *a = exts->actions[i];
    if (a->ops->get_dev && !a->ops->get_dev(a, exts->net_, hw_dev) && *hw_dev)
      return 0;
  }
  return -EOPNOTSUPP;
}

int tcf_exts_exec(skbuff *skb, tcf_exts *exts, tcf_result *res) {
  if (exts->nr_actions)
    return tcf_action_exec(skb, exts->actions, exts->nr_actions, res);
  return TC_VERDICT_OK;
}

}  // namespace zavik
