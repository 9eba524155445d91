// The registry of discipline types, the device hash of qdiscs, backlog
// propagation to ancestors, the default discipline, size tables, the rate
// configuration and /proc/net/psched.
#include <net/net_namespace.h>
#include <net/pkt_sched.h>
#include <net/sch_fq_codel.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/err.h>
#include <zavik/init.h>
#include <zavik/kmod.h>
#include <zavik/math64.h>
#include <zavik/netlink.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/rtnetlink.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

const Qdisc_ops *default_qdisc_ops = &fq_codel_qdisc_ops;

namespace {

// Types in registration order through their `next` links.
Qdisc_ops *qdisc_base;

Qdisc_ops *find_ops(const char *kind) {
  for (Qdisc_ops *q = qdisc_base; q; q = q->next)
    if (!strcmp(kind, q->id))
      return q;
  return nullptr;
}

}  // namespace

int register_qdisc(Qdisc_ops *qops) {
  if (find_ops(qops->id))
    return -EEXIST;
  if (!qops->enqueue)
    qops->enqueue = noop_enqueue;
  if (!qops->peek) {
    if (qops->dequeue)
      return -EINVAL;
    qops->peek = noop_dequeue;
  }
  if (!qops->dequeue)
    qops->dequeue = noop_dequeue;
  if (const Qdisc_class_ops *cops = qops->cl_ops) {
    if (!cops->find || !cops->walk || !cops->leaf)
      return -EINVAL;
    if (cops->tcf_block && !(cops->bind_tcf && cops->unbind_tcf))
      return -EINVAL;
  }
  Qdisc_ops **qp = &qdisc_base;
  while (*qp)
    qp = &(*qp)->next;
  qops->next = nullptr;
  *qp = qops;
  return 0;
}

int unregister_qdisc(Qdisc_ops *qops) {
  for (Qdisc_ops **qp = &qdisc_base; *qp; qp = &(*qp)->next) {
    if (*qp == qops) {
      *qp = qops->next;
      qops->next = nullptr;
      return 0;
    }
  }
  return -ENOENT;
}

const Qdisc_ops *qdisc_lookup_ops_name(const char *kind) { return kind ? find_ops(kind) : nullptr; }

void qdisc_get_default(char *name, size_t len) { (void)strscpy(name, default_qdisc_ops->id, len); }

int qdisc_set_default(const char *name) {
  if (!capable(CAP_NET_ADMIN))
    return -EPERM;
  const Qdisc_ops *ops = find_ops(name);
  if (!ops && strlen(name) < sizeof(ops->id)) {
    (void)__request_module(true, "sch_%s", name);
    ops = find_ops(name);
  }
  if (!ops)
    return -ENOENT;
  default_qdisc_ops = ops;
  return 0;
}

namespace {

unsigned int qdisc_hash_bucket(u32 handle) { return (handle * 0x61C88647u) >> 28; }

bool hashed_kind(const Qdisc *q) { return q->parent != TC_HANDLE_ROOT && !(q->flags & QDISC_INGRESS); }

Qdisc *match_from_root(Qdisc *root, u32 handle) {
  if (!qdisc_dev(root))
    return root->handle == handle ? root : nullptr;
  if (!(root->flags & QDISC_BUILTIN) && root->handle == handle)
    return root;
  Qdisc *q;
  hlist_for_each_entry(q, &qdisc_dev(root)->qdisc_hash[qdisc_hash_bucket(handle)], hash_node) {
    if (q->handle == handle)
      return q;
  }
  return nullptr;
}

}  // namespace

void qdisc_hash_add(Qdisc *q, bool invisible) {
  if (!hashed_kind(q))
    return;
  ASSERT_RTNL();
  hlist_add_head(&q->hash_node, &qdisc_dev(q)->qdisc_hash[qdisc_hash_bucket(q->handle)]);
  if (invisible)
    q->flags |= QDISC_INVISIBLE;
}

void qdisc_hash_del(Qdisc *q) {
  if (!hashed_kind(q) || hlist_unhashed(&q->hash_node))
    return;
  ASSERT_RTNL();
  hlist_del_init(&q->hash_node);
}

Qdisc *qdisc_lookup(net_device *dev, u32 handle) {
  if (!handle)
    return nullptr;
  Qdisc *q = match_from_root(dev->qdisc, handle);
  if (q)
    return q;
  if (dev->ingress_queue)
    q = match_from_root(dev->ingress_queue->qdisc_sleeping, handle);
  return q;
}

// Packets that leave a child without passing its ancestors' dequeue are
// taken off every ancestor's counters up to the root; a parent whose child
// just emptied hears of it through `qlen_notify`.
void qdisc_tree_reduce_backlog(Qdisc *sch, int n, int len) {
  if (!n && !len)
    return;
  u32 drops = n > 0 ? static_cast<u32>(n) : 0;
  rcu_read_guard rcu;
  while (sch->parent) {
    u32 parentid = sch->parent;
    if (TC_H_MAJ(parentid) == TC_H_MAJ(TC_HANDLE_INGRESS) || (sch->flags & QDISC_NO_PARENT))
      break;
    bool notify = !sch->q.qlen && !WARN_ON_ONCE_AT("net/sched/sch_api", 752, n == 0);
    Qdisc *child = sch;
    sch = qdisc_lookup(qdisc_dev(child), TC_H_MAJ(parentid));
    if (!sch) {
      WARN_ON_ONCE_AT("net/sched/sch_api", 756, true);
      break;
    }
    if (sch == child)
      break;
    const Qdisc_class_ops *cops = sch->ops->cl_ops;
    if (notify && cops && cops->qlen_notify) {
      unsigned long cl = cops->find(sch, parentid);
      cops->qlen_notify(sch, cl);
    }
    sch->q.qlen -= static_cast<u32>(n);
    sch->qstats.backlog -= static_cast<u32>(len);
    sch->qstats.drops += drops;
  }
}

namespace {

LIST_HEAD(qdisc_stab_list);

const nla_policy stab_policy[TC_STAB_ATTR_DATA + 1] = {
    {0, 0, nullptr},
    {NLA_BINARY, sizeof(tc_sizespec), nullptr},
    {NLA_BINARY, 0, nullptr},
};

}  // namespace

// Equal tables are shared. Shift counts from the request stay below 32 so
// the length computation is defined.
qdisc_size_table *qdisc_get_stab(const nlattr *opt) {
  nlattr *tb[TC_STAB_ATTR_DATA + 1];
  int err = nla_parse(tb, TC_STAB_ATTR_DATA, static_cast<nlattr *>(nla_data(opt)), nla_len(opt), stab_policy,
                      nullptr);
  if (err < 0)
    return ERR_PTR<qdisc_size_table>(err);
  if (!tb[TC_STAB_ATTR_BASE] || nla_len(tb[TC_STAB_ATTR_BASE]) < static_cast<int>(sizeof(tc_sizespec)))
    return ERR_PTR<qdisc_size_table>(-EINVAL);
  tc_sizespec s;
  memcpy(&s, nla_data(tb[TC_STAB_ATTR_BASE]), sizeof(s));
  if (s.cell_log >= 32 || s.size_log >= 32)
    return ERR_PTR<qdisc_size_table>(-EINVAL);
  const void *data = nullptr;
  if (s.tsize > 0) {
    if (!tb[TC_STAB_ATTR_DATA])
      return ERR_PTR<qdisc_size_table>(-EINVAL);
    data = nla_data(tb[TC_STAB_ATTR_DATA]);
  }
  if (tb[TC_STAB_ATTR_DATA] && static_cast<u64>(nla_len(tb[TC_STAB_ATTR_DATA])) != static_cast<u64>(s.tsize) * 2)
    return ERR_PTR<qdisc_size_table>(-EINVAL);
  qdisc_size_table *stab;
  list_for_each_entry(stab, &qdisc_stab_list, list) {
    if (memcmp(&stab->szopts, &s, sizeof(s)))
      continue;
    if (s.tsize > 0 && memcmp(stab->data, data, s.tsize * 2))
      continue;
    stab->refcnt++;
    return stab;
  }
  stab = static_cast<qdisc_size_table *>(kzalloc(sizeof(*stab) + s.tsize * 2, GFP_KERNEL));
  if (!stab)
    return ERR_PTR<qdisc_size_table>(-ENOMEM);
  stab->refcnt = 1;
  stab->szopts = s;
  if (s.tsize > 0)
    memcpy(stab->data, data, s.tsize * 2);
  list_add_tail(&stab->list, &qdisc_stab_list);
  return stab;
}

void qdisc_put_stab(qdisc_size_table *tab) {
  if (!tab || --tab->refcnt)
    return;
  list_del(&tab->list);
  call_rcu(&tab->rcu, [](rcu_head *head) { kfree(container_of(head, qdisc_size_table, rcu)); });
}

void __qdisc_calculate_pkt_len(skbuff *skb, const qdisc_size_table *stab) {
  s64 pkt_len = static_cast<s64>(skb->len) + stab->szopts.overhead;
  u32 tsize = stab->szopts.tsize;
  if (tsize) {
    s64 slot = pkt_len + stab->szopts.cell_align;
    if (slot < 0)
      slot = 0;
    u64 s = static_cast<u64>(slot) >> stab->szopts.cell_log;
    u64 len;
    if (s < tsize) {
      len = stab->data[s];
    } else {
      u32 rem;
      u64 whole = div_u64_rem(s, tsize, &rem);
      len = static_cast<u64>(stab->data[tsize - 1]) * whole + stab->data[rem];
    }
    pkt_len = static_cast<s64>(static_cast<u32>(len) << stab->szopts.size_log);
  }
  if (pkt_len < 1)
    pkt_len = 1;
  qdisc_set_pkt_len(skb, static_cast<unsigned int>(pkt_len));
}

namespace {

qdisc_rate_table *qdisc_rtab_list;

// A rate table built for an unaware link layer: cells of 48 bytes that
// cost the same from the minimum packet size up mean ATM framing.
u8 rtab_linklayer(const tc_ratespec *r, const u32 *rtab) {
  if (r->rate > 12500000 || rtab[0] == 0)
    return TC_LINKLAYER_ETHERNET;
  unsigned int low = (r->mpu + 47u) / 48u * 48u;
  unsigned int high = (low + 1 + 47u) / 48u * 48u;
  unsigned int cell_low = low >> r->cell_log;
  unsigned int cell_high = (high >> r->cell_log) - 1;
  if (cell_high > cell_low && cell_high < 256 && rtab[cell_low] == rtab[cell_high])
    return TC_LINKLAYER_ATM;
  return TC_LINKLAYER_ETHERNET;
}

}  // namespace

qdisc_rate_table *qdisc_get_rtab(tc_ratespec *r, const nlattr *tab) {
  if (!tab || r->rate == 0 || r->cell_log == 0 || nla_len(tab) != 1024)
    return nullptr;
  for (qdisc_rate_table *rtab = qdisc_rtab_list; rtab; rtab = rtab->next) {
    if (!memcmp(&rtab->rate, r, sizeof(*r)) && !memcmp(rtab->data, nla_data(tab), 1024)) {
      rtab->refcnt++;
      return rtab;
    }
  }
  auto *rtab = static_cast<qdisc_rate_table *>(kmalloc(sizeof(qdisc_rate_table), GFP_KERNEL));
  if (!rtab)
    return nullptr;
  rtab->rate = *r;
  rtab->refcnt = 1;
  memcpy(rtab->data, nla_data(tab), 1024);
  if (r->linklayer == TC_LINKLAYER_UNAWARE)
    r->linklayer = rtab_linklayer(&rtab->rate, rtab->data);
  rtab->next = qdisc_rtab_list;
  qdisc_rtab_list = rtab;
  return rtab;
}

void qdisc_put_rtab(qdisc_rate_table *tab) {
  if (!tab || --tab->refcnt)
    return;
  for (qdisc_rate_table **rtabp = &qdisc_rtab_list; *rtabp; rtabp = &(*rtabp)->next) {
    if (*rtabp == tab) {
      *rtabp = tab->next;
      kfree(tab);
      return;
    }
  }
}

void psched_ratecfg_precompute(psched_ratecfg *r, const tc_ratespec *conf, u64 rate64) {
  memset(r, 0, sizeof(*r));
  r->overhead = conf->overhead;
  r->rate_bytes_ps = conf->rate > rate64 ? conf->rate : rate64;
  r->linklayer = conf->linklayer & 0x0F;
  r->mult = 1;
  if (!r->rate_bytes_ps)
    return;
  u64 factor = 1000000000ull;
  for (;;) {
    r->mult = static_cast<u32>(div64_u64(factor, r->rate_bytes_ps));
    if ((r->mult & (1u << 31)) || (factor & (1ull << 63)))
      break;
    factor <<= 1;
    r->shift++;
  }
}

namespace {

unsigned int class_hash(u32 id, unsigned int mask) {
  id ^= id >> 8;
  id ^= id >> 4;
  return id & mask;
}

hlist_head *class_hash_alloc(unsigned int n) {
  if (n >= (1u << 30))
    return nullptr;
  return static_cast<hlist_head *>(kvmalloc_node(n * sizeof(hlist_head), GFP_KERNEL | __GFP_ZERO, -1));
}

}  // namespace

int qdisc_class_hash_init(Qdisc_class_hash *clhash) {
  clhash->hash = class_hash_alloc(4);
  if (!clhash->hash)
    return -ENOMEM;
  clhash->hashsize = 4;
  clhash->hashmask = 3;
  clhash->hashelems = 0;
  return 0;
}

void qdisc_class_hash_insert(Qdisc_class_hash *clhash, Qdisc_class_common *cl) {
  INIT_HLIST_NODE(&cl->hnode);
  hlist_add_head(&cl->hnode, &clhash->hash[class_hash(cl->classid, clhash->hashmask)]);
  clhash->hashelems++;
}

void qdisc_class_hash_remove(Qdisc_class_hash *clhash, Qdisc_class_common *cl) {
  hlist_del(&cl->hnode);
  clhash->hashelems--;
}

// Doubles the table once it is more than three quarters full; without
// memory the fuller table keeps working.
void qdisc_class_hash_grow(Qdisc *, Qdisc_class_hash *clhash) {
  if (clhash->hashelems * 4 <= clhash->hashsize * 3)
    return;
  unsigned int nsize = clhash->hashsize * 2;
  hlist_head *nhash = class_hash_alloc(nsize);
  if (!nhash)
    return;
  local_bh_disable();
  for (unsigned int i = 0; i < clhash->hashsize; i++) {
    Qdisc_class_common *cl;
    hlist_node *next;
    hlist_for_each_entry_safe(cl, next, &clhash->hash[i], hnode) {
      hlist_add_head(&cl->hnode, &nhash[class_hash(cl->classid, nsize - 1)]);
    }
  }
  hlist_head *ohash = clhash->hash;
  clhash->hash = nhash;
  clhash->hashsize = nsize;
  clhash->hashmask = nsize - 1;
  local_bh_enable();
  kvfree(ohash);
}

void qdisc_class_hash_destroy(Qdisc_class_hash *clhash) {
  kvfree(clhash->hash);
  clhash->hash = nullptr;
}

Qdisc_class_common *qdisc_class_find(const Qdisc_class_hash *hash, u32 id) {
  Qdisc_class_common *cl;
  hlist_for_each_entry(cl, &hash->hash[class_hash(id, hash->hashmask)], hnode) {
    if (cl->classid == id)
      return cl;
  }
  return nullptr;
}

void qdisc_warn_nonwc(const char *txt, Qdisc *qdisc) {
  if (qdisc->flags & QDISC_WARN_NONWC)
    return;
  pr_warn("%s: %s qdisc %X: is non-work-conserving?\n", txt, qdisc->ops->id, qdisc->handle >> 16);
  qdisc->flags |= QDISC_WARN_NONWC;
}

namespace {

// Nanoseconds per microsecond, per scheduler tick (2^6 ns), and the
// high-resolution clock's rate.
int psched_show(seq_file *seq, void *) {
  seq_printf(seq, "%08x %08x %08x %08x\n", 1000u, 64u, 1000000u, 1000000000u);
  return 0;
}

int psched_net_init(net *) { return proc_net_create_single("psched", psched_show) ? -ENOMEM : 0; }

pernet_operations psched_net_ops = {
    .list = LIST_HEAD_INIT(psched_net_ops.list),
    .init = psched_net_init,
    .exit = nullptr,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

}  // namespace

extern Qdisc_ops mq_qdisc_ops;

int pktsched_init() {
  static bool done;
  if (done)
    return 0;
  done = true;
  int err = register_pernet_subsys(&psched_net_ops);
  if (err) {
    pr_err("pktsched_init: cannot initialize per netns operations\n");
    return err;
  }
  Qdisc_ops *const builtin[] = {&fq_codel_qdisc_ops, &pfifo_qdisc_ops, &bfifo_qdisc_ops,
                                &pfifo_head_drop_qdisc_ops, &mq_qdisc_ops, &noqueue_qdisc_ops};
  for (Qdisc_ops *ops : builtin)
    (void)register_qdisc(ops);
  return 0;
}
subsys_initcall(pktsched_init);

}  // namespace zavik
