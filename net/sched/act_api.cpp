// The action registry, the per-type index tables with their reference and
// binding counts, action lists built from attributes, their execution on
// a packet and their dumps.
#include <net/net_namespace.h>
#include <net/pkt_cls.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/jiffies.h>
#include <zavik/kmod.h>
#include <zavik/module.h>
#include <zavik/netlink.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

LIST_HEAD(act_base);

void free_cookie(tc_cookie *c) {
  if (!c)
    return;
  kfree(c->data);
  kfree(c);
}

void free_tcf(tc_action *p) {
  kfree(p->cpu_bstats);
  kfree(p->cpu_qstats);
  free_cookie(p->act_cookie);
  if (p->goto_chain)
    tcf_chain_put(p->goto_chain);
  kfree(p);
}

void tcf_idr_remove(tcf_idrinfo *idrinfo, tc_action *p) {
  local_bh_disable();
  idr_remove_ext(&idrinfo->action_idr, p->index);
  local_bh_enable();
  gen_kill_estimator(&p->rate_est);
  free_tcf(p);
}

}  // namespace

int __tcf_idr_release(tc_action *p, bool bind, bool strict) {
  ASSERT_RTNL();
  if (!p)
    return 0;
  if (bind)
    p->bindcnt--;
  else if (strict && p->bindcnt > 0)
    return -EPERM;
  p->refcnt--;
  if (p->bindcnt <= 0 && p->refcnt <= 0) {
    if (p->ops->cleanup)
      p->ops->cleanup(p, bind);
    tcf_idr_remove(p->idrinfo, p);
    return ACTION_DELETED;
  }
  return 0;
}

int tc_action_net_init(tc_action_net *tn, const tc_action_ops *ops, net *n) {
  tn->idrinfo = static_cast<tcf_idrinfo *>(kmalloc(sizeof(tcf_idrinfo), GFP_KERNEL));
  if (!tn->idrinfo)
    return -ENOMEM;
  tn->ops = ops;
  tn->idrinfo->net_ = n;
  idr_init(&tn->idrinfo->action_idr);
  return 0;
}

void tc_action_net_exit(tc_action_net *tn) {
  tcf_idrinfo_destroy(tn->ops, tn->idrinfo);
  tn->idrinfo = nullptr;
}

int tcf_idr_create(tc_action_net *tn, u32 index, nlattr *est, tc_action **a, const tc_action_ops *ops, int bind,
                   bool cpustats) {
  auto *p = static_cast<tc_action *>(kzalloc(ops->size, GFP_KERNEL));
  tcf_idrinfo *idrinfo = tn->idrinfo;
  idr *table = &idrinfo->action_idr;
  int err = -ENOMEM;
  if (!p)
    return -ENOMEM;
  p->refcnt = 1;
  if (bind)
    p->bindcnt = 1;
  if (cpustats) {
    p->cpu_bstats = static_cast<gnet_stats_basic *>(kzalloc(sizeof(gnet_stats_basic), GFP_KERNEL));
    p->cpu_qstats = static_cast<gnet_stats_queue *>(kzalloc(sizeof(gnet_stats_queue), GFP_KERNEL));
    if (!p->cpu_bstats || !p->cpu_qstats)
      goto err_free;
  }
  {
    // The index is reserved now and published by tcf_idr_insert.
    unsigned long idr_index;
    idr_preload(GFP_KERNEL);
    local_bh_disable();
    if (index) {
      err = idr_alloc_ext(table, nullptr, &idr_index, index, static_cast<unsigned long>(index) + 1, GFP_ATOMIC);
    } else {
      err = idr_alloc_ext(table, nullptr, &idr_index, 1, 0, GFP_ATOMIC);
    }
    local_bh_enable();
    idr_preload_end();
    if (err)
      goto err_free;
    p->index = static_cast<u32>(idr_index);
  }
  p->tm.install = jiffies;
  p->tm.lastuse = jiffies;
  p->tm.firstuse = 0;
  if (est) {
    err = gen_new_estimator(&p->bstats, &p->rate_est, &p->running, est);
    if (err) {
      local_bh_disable();
      idr_remove_ext(table, p->index);
      local_bh_enable();
      goto err_free;
    }
  }
  p->idrinfo = idrinfo;
  p->ops = ops;
  INIT_LIST_HEAD(&p->list);
  *a = p;
  return 0;
err_free:
  kfree(p->cpu_bstats);
  kfree(p->cpu_qstats);
  kfree(p);
  return err;
}

void tcf_idr_insert(tc_action_net *tn, tc_action *a) {
  bh_guard bh;
  (void)idr_replace_ext(&tn->idrinfo->action_idr, a, a->index);
}

void tcf_idr_cleanup(tc_action *a, nlattr *est) {
  if (est)
    gen_kill_estimator(&a->rate_est);
  local_bh_disable();
  idr_remove_ext(&a->idrinfo->action_idr, a->index);
  local_bh_enable();
  free_tcf(a);
}

namespace {

tc_action *tcf_idr_lookup(u32 index, tcf_idrinfo *idrinfo) {
  bh_guard bh;
  auto *p = static_cast<tc_action *>(idr_find_ext(&idrinfo->action_idr, index));
  return p;
}

}  // namespace

int tcf_idr_search(tc_action_net *tn, tc_action **a, u32 index) {
  tc_action *p = tcf_idr_lookup(index, tn->idrinfo);
  if (p) {
    *a = p;
    return 1;
  }
  return 0;
}

int tcf_idr_check(tc_action_net *tn, u32 index, tc_action **a, int bind) {
  tc_action *p = index ? tcf_idr_lookup(index, tn->idrinfo) : nullptr;
  if (!p)
    return 0;
  if (bind)
    p->bindcnt++;
  p->refcnt++;
  *a = p;
  return 1;
}

void tcf_idrinfo_destroy(const tc_action_ops *ops, tcf_idrinfo *idrinfo) {
  unsigned long id = 1;
  void *p;
  while ((p = idr_get_next_ext(&idrinfo->action_idr, &id))) {
    int ret = __tcf_idr_release(static_cast<tc_action *>(p), false, true);
    if (ret == ACTION_DELETED)
      module_put(ops->owner);
    else if (ret < 0)
      break;
    id++;
  }
  idr_destroy(&idrinfo->action_idr);
  kfree(idrinfo);
}

namespace {

// The actions of the table from the position kept in the dump state on,
// as nests numbered from 0.
int tcf_dump_walker(tcf_idrinfo *idrinfo, skbuff *skb, netlink_callback *cb) {
  int err = 0, index = -1, n_i = 0;
  u32 act_flags = static_cast<u32>(cb->args[2]);
  unsigned long jiffy_since = static_cast<unsigned long>(cb->args[3]);
  int s_i = static_cast<int>(cb->args[0]);
  unsigned long id = 1;
  void *v;
  local_bh_disable();
  while ((v = idr_get_next_ext(&idrinfo->action_idr, &id))) {
    auto *p = static_cast<tc_action *>(v);
    id++;
    index++;
    if (index < s_i)
      continue;
    if (jiffy_since && time_after(jiffy_since, static_cast<unsigned long>(p->tm.lastuse)))
      continue;
    nlattr *nest = nla_nest_start(skb, n_i);
    if (!nest) {
      index--;
      break;
    }
    err = tcf_action_dump_1(skb, p, 0, 0);
    if (err < 0) {
      index--;
      nla_nest_cancel(skb, nest);
      break;
    }
    nla_nest_end(skb, nest);
    n_i++;
    if (!(act_flags & TC_FLAG_LARGE_DUMP) && n_i >= TCA_ACT_MAX_PRIO)
      break;
  }
  local_bh_enable();
  if (index >= 0)
    cb->args[0] = index + 1;
  if (act_flags & TC_FLAG_LARGE_DUMP)
    cb->args[1] = n_i;
  return n_i;
}

int tcf_del_walker(tcf_idrinfo *idrinfo, skbuff *skb, const tc_action_ops *ops) {
  nlattr *nest = nla_nest_start(skb, 0);
  if (!nest)
    return -EINVAL;
  if (nla_put_string(skb, TCA_KIND, ops->kind)) {
    nla_nest_cancel(skb, nest);
    return -EINVAL;
  }
  int n_i = 0;
  unsigned long id = 1;
  void *p;
  while ((p = idr_get_next_ext(&idrinfo->action_idr, &id))) {
    int ret = __tcf_idr_release(static_cast<tc_action *>(p), false, true);
    if (ret == ACTION_DELETED) {
      module_put(ops->owner);
      n_i++;
    } else if (ret < 0) {
      nla_nest_cancel(skb, nest);
      return ret;
    }
    id++;
  }
  if (nla_put_u32(skb, TC_ATTR_FCNT, static_cast<u32>(n_i))) {
    nla_nest_cancel(skb, nest);
    return -EINVAL;
  }
  nla_nest_end(skb, nest);
  return n_i;
}

}  // namespace

int tcf_generic_walker(tc_action_net *tn, skbuff *skb, netlink_callback *cb, int type, const tc_action_ops *ops) {
  if (type == RTM_DELACTION)
    return tcf_del_walker(tn->idrinfo, skb, ops);
  if (type == RTM_GETACTION)
    return tcf_dump_walker(tn->idrinfo, skb, cb);
  WARN_ONCE_AT("net/sched/act_api", 0, true, "tcf_generic_walker: unknown action %d\n", type);
  return -EINVAL;
}

int tcf_register_action(tc_action_ops *act, pernet_operations *ops) {
  if (!act->act || !act->dump || !act->init || !act->walk || !act->lookup)
    return -EINVAL;
  int ret = register_pernet_subsys(ops);
  if (ret)
    return ret;
  tc_action_ops *a;
  list_for_each_entry(a, &act_base, head) {
    if (act->type == a->type || !strcmp(act->kind, a->kind)) {
      unregister_pernet_subsys(ops);
      return -EEXIST;
    }
  }
  list_add_tail(&act->head, &act_base);
  return 0;
}

int tcf_unregister_action(tc_action_ops *act, pernet_operations *ops) {
  tc_action_ops *a;
  list_for_each_entry(a, &act_base, head) {
    if (a == act) {
      list_del(&act->head);
      unregister_pernet_subsys(ops);
      return 0;
    }
  }
  return -ENOENT;
}

const tc_action_ops *tc_lookup_action_n(const char *kind) {
  if (!kind)
    return nullptr;
  tc_action_ops *a;
  list_for_each_entry(a, &act_base, head) {
    if (!strcmp(kind, a->kind))
      return try_module_get(a->owner) ? a : nullptr;
  }
  return nullptr;
}

const tc_action_ops *tc_lookup_action(const nlattr *kind) {
  if (!kind)
    return nullptr;
  tc_action_ops *a;
  list_for_each_entry(a, &act_base, head) {
    if (!nla_strcmp(kind, a->kind))
      return try_module_get(a->owner) ? a : nullptr;
  }
  return nullptr;
}

// A jump restarts the list past its first n actions; 32 passes at most.
int tcf_action_exec(skbuff *skb, tc_action **actions, int nr_actions, tcf_result *res) {
  int jmp_prgcnt = 0, jmp_ttl = TCA_ACT_MAX_PRIO;
  int ret = TC_VERDICT_OK;
  // A packet an action sent back through the device skips this run once.
  if (skb->tc_skip_classify) {
    skb->tc_skip_classify = 0;
    return TC_VERDICT_OK;
  }
restart_act_graph:
  for (int i = 0; i < nr_actions; i++) {
    const tc_action *a = actions[i];
    if (jmp_prgcnt > 0) {
      jmp_prgcnt -= 1;
      continue;
    }
    do {
      ret = a->ops->act(skb, a, res);
    } while (ret == TC_VERDICT_REPEAT);
    if (tc_verdict_ext_is(ret, TC_VERDICT_JUMP)) {
      jmp_prgcnt = ret & 0x1FF;
      if (!jmp_prgcnt || jmp_prgcnt > nr_actions)
        return TC_VERDICT_OK;
      if (--jmp_ttl <= 0)
        return TC_VERDICT_OK;
      goto restart_act_graph;
    }
    if (tc_verdict_ext_is(ret, TC_VERDICT_GOTO_CHAIN)) {
      res->goto_tp = a->goto_chain ? rcu_dereference(a->goto_chain->filter_chain) : nullptr;
      return ret;
    }
    if (ret != TC_VERDICT_PIPE)
      return ret;
  }
  return ret;
}

int tcf_action_destroy(list_head *actions, int bind) {
  tc_action *a, *tmp;
  int ret = 0;
  list_for_each_entry_safe(a, tmp, actions, list) {
    const tc_action_ops *ops = a->ops;
    list_del_init(&a->list);
    ret = __tcf_idr_release(a, bind, true);
    if (ret == ACTION_DELETED)
      module_put(ops->owner);
    else if (ret < 0)
      return ret;
  }
  return ret;
}

int tcf_action_copy_stats(skbuff *skb, tc_action *p, int compat_mode) {
  if (!p)
    return -1;
  gnet_dump d;
  int err;
  if (compat_mode) {
    if (p->type != TC_ACT_POLICE_TYPE)
      return 0;
    err = gnet_stats_start_copy_compat(skb, 0, TCA_STATS, TCA_XSTATS, &d, TC_ATTR_PAD);
  } else {
    err = gnet_stats_start_copy(skb, TC_ACT_ATTR_STATS, &d, TC_ACT_ATTR_PAD);
  }
  if (err < 0)
    return -1;
  const gnet_stats_basic *b = p->cpu_bstats ? p->cpu_bstats : &p->bstats;
  const gnet_stats_queue *q = p->cpu_qstats ? p->cpu_qstats : &p->qstats;
  if (gnet_stats_copy_basic(nullptr, &d, b) < 0 || gnet_stats_copy_rate_est(&d, &p->rate_est) < 0 ||
      gnet_stats_copy_queue(&d, q, q->qlen) < 0)
    return -1;
  if (gnet_stats_finish_copy(&d) < 0)
    return -1;
  return 0;
}

int tcf_action_dump_old(skbuff *skb, tc_action *a, int bind, int ref) { return a->ops->dump(skb, a, bind, ref); }

int tcf_action_dump_1(skbuff *skb, tc_action *a, int bind, int ref) {
  unsigned char *b = skb_tail_pointer(skb);
  if (nla_put_string(skb, TC_ACT_ATTR_KIND, a->ops->kind))
    goto nla_put_failure;
  if (tcf_action_copy_stats(skb, a, 0))
    goto nla_put_failure;
  if (a->act_cookie && nla_put(skb, TC_ACT_ATTR_COOKIE, static_cast<int>(a->act_cookie->len), a->act_cookie->data))
    goto nla_put_failure;
  {
    nlattr *nest = nla_nest_start(skb, TC_ACT_ATTR_OPTIONS);
    if (!nest)
      goto nla_put_failure;
    if (tcf_action_dump_old(skb, a, bind, ref) > 0) {
      nla_nest_end(skb, nest);
      return 0;
    }
  }
nla_put_failure:
  skb_trim(skb, static_cast<unsigned int>(b - skb->data));
  return -1;
}

int tcf_action_dump(skbuff *skb, list_head *actions, int bind, int ref) {
  tc_action *a;
  list_for_each_entry(a, actions, list) {
    nlattr *nest = nla_nest_start(skb, static_cast<int>(a->order));
    if (!nest)
      return -EINVAL;
    int err = tcf_action_dump_1(skb, a, bind, ref);
    if (err < 0) {
      nla_nest_cancel(skb, nest);
      return err;
    }
    nla_nest_end(skb, nest);
  }
  return 0;
}

const nla_policy tc_act_attr_policy[TC_ACT_ATTR_MAX + 1] = {
    {0, 0, nullptr},
    {NLA_STRING, 0, nullptr},  // TC_ACT_ATTR_KIND
    {NLA_NESTED, 0, nullptr},  // TC_ACT_ATTR_OPTIONS
    {NLA_U32, 0, nullptr},     // TC_ACT_ATTR_INDEX
    {0, 0, nullptr},
    {0, 0, nullptr},
    {NLA_BINARY, 0, nullptr},  // TC_ACT_ATTR_COOKIE
    {0, 0, nullptr},
};

namespace {

tc_cookie *nla_memdup_cookie(const nlattr *attr) {
  auto *c = static_cast<tc_cookie *>(kzalloc(sizeof(tc_cookie), GFP_KERNEL));
  if (!c)
    return nullptr;
  c->data = static_cast<u8 *>(kmemdup(nla_data(attr), static_cast<size_t>(nla_len(attr)), GFP_KERNEL));
  if (!c->data) {
    kfree(c);
    return nullptr;
  }
  c->len = static_cast<u32>(nla_len(attr));
  return c;
}

}  // namespace

tc_action *tcf_action_init_1(net *n, tcf_proto *tp, nlattr *nla, nlattr *est, const char *name, int ovr, int bind) {
  char act_name[16];
  nlattr *tb[TC_ACT_ATTR_MAX + 1];
  tc_cookie *cookie = nullptr;
  const tc_action_ops *a_o;
  tc_action *a;
  int err;
  if (!name) {
    err = nla_parse(tb, TC_ACT_ATTR_MAX, static_cast<nlattr *>(nla_data(nla)), nla_len(nla), tc_act_attr_policy,
                    nullptr);
    if (err < 0)
      return ERR_PTR<tc_action>(err);
    if (!tb[TC_ACT_ATTR_KIND] || nla_strlcpy(act_name, tb[TC_ACT_ATTR_KIND], sizeof(act_name)) >= sizeof(act_name))
      return ERR_PTR<tc_action>(-EINVAL);
    if (tb[TC_ACT_ATTR_COOKIE]) {
      if (nla_len(tb[TC_ACT_ATTR_COOKIE]) > TC_COOKIE_MAX_SIZE)
        return ERR_PTR<tc_action>(-EINVAL);
      cookie = nla_memdup_cookie(tb[TC_ACT_ATTR_COOKIE]);
      if (!cookie)
        return ERR_PTR<tc_action>(-ENOMEM);
    }
  } else {
    if (strscpy(act_name, name, sizeof(act_name)) < 0)
      return ERR_PTR<tc_action>(-EINVAL);
  }
  a_o = tc_lookup_action_n(act_name);
  if (!a_o) {
    rtnl_unlock();
    (void)__request_module(true, "act_%s", act_name);
    rtnl_lock();
    a_o = tc_lookup_action_n(act_name);
    if (a_o) {
      // The mutex was released: the caller replays the whole request.
      module_put(a_o->owner);
      err = -EAGAIN;
    } else {
      err = -ENOENT;
    }
    free_cookie(cookie);
    return ERR_PTR<tc_action>(err);
  }
  err = name ? a_o->init(n, nla, est, &a, ovr, bind) : a_o->init(n, tb[TC_ACT_ATTR_OPTIONS], est, &a, ovr, bind);
  if (err < 0) {
    module_put(a_o->owner);
    free_cookie(cookie);
    return ERR_PTR<tc_action>(err);
  }
  if (cookie) {
    free_cookie(a->act_cookie);
    a->act_cookie = cookie;
  }
  // A created action keeps its type's module; a reused one does not.
  if (err != ACTION_CREATED)
    module_put(a_o->owner);
  if (tc_verdict_ext_is(a->action, TC_VERDICT_GOTO_CHAIN) && !a->goto_chain) {
    // A jump to another chain needs the filter's block: a standalone
    // action has none.
    int created = err;
    err = -EINVAL;
    if (tp) {
      a->goto_chain = tcf_chain_get(tp->chain->block, static_cast<u32>(a->action) & TC_VERDICT_EXT_VALUE_MASK, true);
      err = a->goto_chain ? 0 : -ENOMEM;
    }
    if (err) {
      if (__tcf_idr_release(a, bind, false) == ACTION_DELETED && created == ACTION_CREATED)
        module_put(a_o->owner);
      return ERR_PTR<tc_action>(err);
    }
  }
  return a;
}

int tcf_action_init(net *n, tcf_proto *tp, nlattr *nla, nlattr *est, const char *name, int ovr, int bind,
                    list_head *actions) {
  nlattr *tb[TCA_ACT_MAX_PRIO + 1];
  int err = nla_parse(tb, TCA_ACT_MAX_PRIO, static_cast<nlattr *>(nla_data(nla)), nla_len(nla), nullptr, nullptr);
  if (err < 0)
    return err;
  for (int i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
    tc_action *act = tcf_action_init_1(n, tp, tb[i], est, name, ovr, bind);
    if (IS_ERR(act)) {
      (void)tcf_action_destroy(actions, bind);
      return PTR_ERR<int>(act);
    }
    act->order = static_cast<u32>(i);
    if (ovr)
      act->refcnt++;
    list_add_tail(&act->list, actions);
  }
  // The extra references kept a replaced action alive while the list was
  // built.
  if (ovr) {
    tc_action *a;
    list_for_each_entry(a, actions, list)
      a->refcnt--;
  }
  return 0;
}

}  // namespace zavik
