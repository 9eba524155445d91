// The routing-netlink requests on qdiscs and classes: creation, change,
// replacement, grafting, deletion, reads and dumps, with the notifications
// sent to listeners of the traffic-control group.
#include <net/gen_stats.h>
#include <net/net_namespace.h>
#include <net/pkt_cls.h>
#include <net/pkt_sched.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <zavik/socket.h>
#include <zavik/bottom_half.h>
#include <zavik/err.h>
#include <zavik/init.h>
#include <zavik/kmod.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Finds the discipline or class that a request names by parent and handle, acts on it and reports
// the result. tc_modify_qdisc decides between changing a discipline in place, moving an existing
// one and making a new one; qdisc_create builds, and qdisc_graft installs or removes.
// tc_fill_qdisc and tc_fill_tclass write the messages for notifications and dumps alike and take
// back a partial one on failure. Dumps store their position in cb->args and resume there. The code
// relies on the rtnetlink mutex, and since qdisc_create releases it to load a module, such a
// request starts over.
const nla_policy tca_policy[TC_ATTR_MAX + 1] = {
    {0, 0, nullptr},
    {NLA_STRING, 15, nullptr},       // TCA_KIND
    {0, 0, nullptr},                 // TCA_OPTIONS
    {0, 0, nullptr},                 // TCA_STATS
    {0, 0, nullptr},                 // TCA_XSTATS
    {NLA_BINARY, 2, nullptr},        // TCA_RATE
    {0, 0, nullptr},                 // TC_ATTR_FCNT
    {0, 0, nullptr},                 // TC_ATTR_STATS2
    {NLA_NESTED, 0, nullptr},        // TC_ATTR_STAB
    {0, 0, nullptr},                 // TC_ATTR_PAD
    {NLA_FLAG, 0, nullptr},          // TC_ATTR_DUMP_INVISIBLE
    {NLA_U32, 0, nullptr},           // TC_ATTR_CHAIN
};

inline constexpr u32 INGRESS_HANDLE = 0xFFFF0000u;

// Built-in disciplines stay hidden even when the request asks for invisible ones.
bool dump_ignore(const Qdisc *q, bool dump_invisible) {
  if (q->flags & QDISC_BUILTIN)
    return true;
  return (q->flags & QDISC_INVISIBLE) && !dump_invisible;
}

// The first automatic handle is 8001:0; the counter wraps within the
// upper half of the majors.
u32 qdisc_alloc_handle(net_device *dev) {
  static u32 autohandle = 0x80000000u;
  // There are 0x7FFF usable majors, 8000 to FFFE, so 0x8000 steps try each of them before 0
  // reports that none is free.
  for (int i = 0; i < 0x8000; i++) {
    autohandle += TC_H_MAKE(0x10000u, 0);
    // FFFF:0 is skipped because that major belongs to the root and ingress handles.
    if (autohandle == TC_H_MAKE(TC_HANDLE_ROOT, 0))
      autohandle = TC_H_MAKE(0x80000000u, 0);
    if (!qdisc_lookup(dev, autohandle))
      return autohandle;
    cond_resched();
  }
  return 0;
}

// The qdisc whose `running` counter guards q's statistics: the configured
// qdisc of its queue.
const u32 *root_running(Qdisc *q) { return &q->dev_queue->qdisc_sleeping->running; }

int dump_stab(skbuff *skb, const qdisc_size_table *stab) {
  nlattr *nest = nla_nest_start(skb, TC_ATTR_STAB);
  if (!nest || nla_put(skb, TC_STAB_ATTR_BASE, sizeof(stab->szopts), &stab->szopts)) {
    if (nest)
      nla_nest_cancel(skb, nest);
    return -1;
  }
  nla_nest_end(skb, nest);
  return 0;
}

// The header and kind of a qdisc or class message.
tc_header *put_header(skbuff *skb, nlmsghdr *nlh, Qdisc *q, u32 parent, u32 info) {
  auto *tch = static_cast<tc_header *>(nlmsg_data(nlh));
  tch->tch_family = AF_UNSPEC;
  tch->tch_pad1 = 0;
  tch->tch_pad2 = 0;
  tch->tch_ifindex = qdisc_dev(q)->ifindex;
  tch->tch_parent = parent;
  tch->tch_handle = q->handle;
  tch->tch_info = info;
  return nla_put_string(skb, TCA_KIND, q->ops->id) ? nullptr : tch;
}

}  // namespace

const Qdisc_ops *qdisc_lookup_ops(const nlattr *kind) {
  if (!kind)
    return nullptr;
  char name[16];
  // nla_strlcpy returns the full length of the source, so 16 or more means the name was cut. Such
  // a name is refused, as its first 15 characters might match another kind.
  if (nla_len(kind) < 1 || nla_strlcpy(name, kind, sizeof(name)) >= sizeof(name))
    return nullptr;
  return qdisc_lookup_ops_name(name);
}

// A parent without classes and an unknown class both give null, which callers treat as an empty
// place.
Qdisc *qdisc_leaf(Qdisc *p, u32 classid) {
  const Qdisc_class_ops *cops = p->ops->cl_ops;
  if (!cops)
    return nullptr;
  unsigned long cl = cops->find(p, classid);
  return cl ? cops->leaf(p, cl) : nullptr;
}

int tc_fill_qdisc(skbuff *skb, Qdisc *q, u32 clid, u32 portid, u32 seq, u16 flags, int event) {
  unsigned char *b = skb_tail_pointer(skb);
  cond_resched();
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(tc_header), flags);
  if (!nlh)
    goto out_trim;
  {
    if (!put_header(skb, nlh, q, clid, static_cast<u32>(atomic_read(&q->refcnt))))
      goto out_trim;
    if (q->ops->dump && q->ops->dump(q, skb) < 0)
      goto out_trim;
    // Read after the dump operation, because mq computes its qlen there; read earlier, it would be
    // the value of the previous dump.
    u32 qlen = q->q.qlen;
    if (q->stab && dump_stab(skb, static_cast<qdisc_size_table *>(q->stab)) < 0)
      goto out_trim;
    gnet_dump d;
    if (gnet_stats_start_copy_compat(skb, TC_ATTR_STATS2, TCA_STATS, TCA_XSTATS, &d, TC_ATTR_PAD) < 0)
      goto out_trim;
    if (q->ops->dump_stats && q->ops->dump_stats(q, &d) < 0)
      goto out_trim;
    const gnet_stats_basic *bstats = &q->bstats;
    if ((q->flags & QDISC_CPU_STATS) && q->percpu_bstats)
      bstats = static_cast<const gnet_stats_basic *>(q->percpu_bstats);
    const gnet_stats_queue *qstats = &q->qstats;
    if ((q->flags & QDISC_CPU_STATS) && q->percpu_qstats)
      qstats = static_cast<const gnet_stats_queue *>(q->percpu_qstats);
    if (gnet_stats_copy_basic(root_running(q), &d, bstats) < 0 ||
        gnet_stats_copy_rate_est(&d, reinterpret_cast<net_rate_estimator **>(&q->rate_est)) < 0 ||
        gnet_stats_copy_queue(&d, qstats, qlen) < 0)
      goto out_trim;
    if (gnet_stats_finish_copy(&d) < 0)
      goto out_trim;
    // The length covers this message alone, since the buffer may already hold others. The return
    // value is the length of the whole buffer, so success is positive.
    nlh->nlmsg_len = static_cast<u32>(skb_tail_pointer(skb) - b);
    return static_cast<int>(skb->len);
  }
out_trim:
  // Cuts the buffer back to where this message began, so earlier complete messages in it can still
  // be sent.
  skb_trim(skb, static_cast<unsigned int>(b - skb->data));
  return -1;
}

// A replacement puts two messages in one buffer: the removal of old, then new_q flagged
// NLM_F_REPLACE.
int qdisc_notify(net *n, skbuff *oskb, nlmsghdr *nlh, u32 clid, Qdisc *old, Qdisc *new_q) {
  skbuff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
  if (!skb)
    return -ENOBUFS;
  u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
  if (old && !dump_ignore(old, false) &&
      tc_fill_qdisc(skb, old, clid, portid, nlh->nlmsg_seq, 0, RTM_DELQDISC) < 0)
    goto err_out;
  if (new_q && !dump_ignore(new_q, false) &&
      tc_fill_qdisc(skb, new_q, clid, portid, nlh->nlmsg_seq, old ? NLM_F_REPLACE : 0, RTM_NEWQDISC) < 0)
    goto err_out;
  // Hidden disciplines write nothing, so the buffer can be empty here. It is then freed and
  // -EINVAL returned, a result the callers here discard.
  if (skb->len)
    return rtnetlink_send(skb, n, portid, TC_NOTIFY_GROUP, nlh->nlmsg_flags & NLM_F_ECHO);
err_out:
  kfree_skb(skb);
  return -EINVAL;
}

namespace {

// The message is built first, because it reads old's handle, options and counters, and old may be
// gone after qdisc_destroy.
void notify_and_destroy(net *n, skbuff *skb, nlmsghdr *nlh, u32 clid, Qdisc *old, Qdisc *new_q) {
  if (new_q || old)
    (void)qdisc_notify(n, skb, nlh, clid, old, new_q);
  if (old)
    qdisc_destroy(old);
}

// Puts new_q (or nothing) in the place of old: under class classid of
// parent, or at the device's root or ingress queue.
int qdisc_graft(net_device *dev, Qdisc *parent, skbuff *skb, nlmsghdr *nlh, u32 classid, Qdisc *new_q, Qdisc *old) {
  net *n = dev_net(dev);
  if (parent) {
    const Qdisc_class_ops *cops = parent->ops->cl_ops;
    if (!cops || !cops->graft)
      return -EOPNOTSUPP;
    unsigned long cl = cops->find(parent, classid);
    if (!cl)
      return -ENOENT;
    // The class operation stores the child it removed in old, replacing what the caller passed in.
    // That child is announced and released only if the graft succeeded.
    int err = cops->graft(parent, cl, new_q, &old);
    if (!err)
      notify_and_destroy(n, skb, nlh, classid, old, new_q);
    return err;
  }
  bool ingress = (old && (old->flags & QDISC_INGRESS)) || (new_q && (new_q->flags & QDISC_INGRESS));
  unsigned int num_q = dev->num_tx_queues;
  if (ingress) {
    if (!dev->ingress_queue)
      return -ENOENT;
    num_q = 1;
  }
  bool up = dev->flags & IFF_UP;
  // dev_graft_qdisc leaves noop_qdisc active on the queues, and dev_activate below publishes the
  // new configuration. A device that is down waits for its next activation.
  if (up)
    dev_deactivate(dev);
  // A kind with an attach operation, such as mq, fills the queues itself, so the loop below is
  // left out for it.
  bool attach = new_q && new_q->ops->attach;
  if (!attach) {
    for (unsigned int i = 0; i < num_q; i++) {
      netdev_queue *dev_queue = ingress ? dev->ingress_queue : netdev_get_tx_queue(dev, i);
      Qdisc *prev = dev_graft_qdisc(dev_queue, new_q);
      // Queue 0 takes the reference from creation and each further queue adds one; dev->qdisc adds
      // another below. With 4 queues that makes 1 + 3 + 1 = 5, matching what dev_shutdown drops.
      if (new_q && i > 0)
        atomic_inc(&new_q->refcnt);
      if (!ingress)
        qdisc_destroy(prev);
    }
  }
  if (!ingress) {
    notify_and_destroy(n, skb, nlh, classid, dev->qdisc, new_q);
    if (new_q && !attach)
      atomic_inc(&new_q->refcnt);
    // After a deletion noop_qdisc stands here, which makes dev_activate attach the default
    // disciplines if the device is up.
    dev->qdisc = new_q ? new_q : &noop_qdisc;
    if (attach)
      new_q->ops->attach(new_q);
  } else {
    notify_and_destroy(n, skb, nlh, classid, old, new_q);
  }
  if (up)
    dev_activate(dev);
  return 0;
}

// The walker must stay the first member, because check_loop_fn casts the walker pointer it
// receives back to this struct.
struct check_loop_arg {
  qdisc_walker w;
  Qdisc *p;
  int depth;
};

int check_loop_fn(Qdisc *q, unsigned long cl, qdisc_walker *w);

// Whether p is reachable from q through q's classes (or lies too deep).
int check_loop(Qdisc *q, Qdisc *p, int depth) {
  const Qdisc_class_ops *cops = q->ops->cl_ops;
  if (!cops)
    return 0;
  check_loop_arg arg = {{0, 0, 0, check_loop_fn}, p, depth};
  cops->walk(q, &arg.w);
  // A walk stops only when the callback returned an error, so stop alone tells that p was found or
  // the depth limit was passed.
  return arg.w.stop ? -ELOOP : 0;
}

int check_loop_fn(Qdisc *q, unsigned long cl, qdisc_walker *w) {
  auto *arg = reinterpret_cast<check_loop_arg *>(w);
  Qdisc *leaf = q->ops->cl_ops->leaf(q, cl);
  if (!leaf)
    return 0;
  // The classes of the starting qdisc are looked at with depth 0, so a leaf found with depth 8 is
  // refused. This bounds the recursion, and with it the kernel stack used.
  if (leaf == arg->p || arg->depth > 7)
    return -ELOOP;
  return check_loop(leaf, arg->p, arg->depth + 1);
}

// Creates a qdisc of the kind in tca on dev_queue. A module loaded on the
// way gives -EAGAIN: the caller replays the request, since the mutex was
// released meanwhile.
Qdisc *qdisc_create(net_device *dev, netdev_queue *dev_queue, Qdisc *p, u32 parent, u32 handle, nlattr **tca,
                    int *errp) {
  nlattr *kind = tca[TCA_KIND];
  const Qdisc_ops *ops = qdisc_lookup_ops(kind);
  int err;
  Qdisc *sch;
  if (!ops && kind) {
    char name[16];
    // A name too long for the buffer is not used to request a module and ends in -ENOENT below.
    if (nla_strlcpy(name, kind, sizeof(name)) < sizeof(name)) {
      rtnl_unlock();
      (void)__request_module(true, "sch_%s", name);
      rtnl_lock();
      if (qdisc_lookup_ops(kind)) {
        *errp = -EAGAIN;
        return nullptr;
      }
    }
  }
  if (!ops) {
    *errp = -ENOENT;
    return nullptr;
  }
  sch = qdisc_alloc(dev_queue, ops);
  if (IS_ERR(sch)) {
    *errp = PTR_ERR<int>(sch);
    return nullptr;
  }
  sch->parent = parent;
  // Ingress has one fixed handle, ffff:0, so none is allocated for it. The flag is what
  // qdisc_graft later uses to pick the ingress queue.
  if (handle == TC_HANDLE_INGRESS) {
    sch->flags |= QDISC_INGRESS;
    handle = INGRESS_HANDLE;
  } else {
    if (handle == 0) {
      handle = qdisc_alloc_handle(dev);
      if (!handle) {
        err = -ENOMEM;
        goto err_out;
      }
    }
    if (dev->num_tx_queues < 2)
      sch->flags |= QDISC_ONE_TXQUEUE;
  }
  sch->handle = handle;
  // Corrected before init runs, so a kind that takes its limit from tx_queue_len sees 1000 and not
  // 0.
  if ((dev->priv_flags & IFF_NO_QUEUE) && dev->tx_queue_len == 0) {
    dev->tx_queue_len = 1000;
    netdev_info(dev, "Caught tx_queue_len zero misconfig\n");
  }
  if (ops->init) {
    err = ops->init(sch, tca[TCA_OPTIONS]);
    if (err)
      goto err_init;
  }
  // Checked after init because the record starts zeroed, so only init can have set the flag by
  // now. From here on a failure goes to err_undo, as there is an initialised discipline to tear
  // down.
  if (sch->flags & QDISC_CPU_STATS) {
    sch->percpu_bstats = kzalloc(sizeof(gnet_stats_basic), GFP_KERNEL);
    sch->percpu_qstats = kzalloc(sizeof(gnet_stats_queue), GFP_KERNEL);
    if (!sch->percpu_bstats || !sch->percpu_qstats) {
      err = -ENOMEM;
      goto err_undo;
    }
  }
  if (tca[TC_ATTR_STAB]) {
    qdisc_size_table *stab = qdisc_get_stab(tca[TC_ATTR_STAB]);
    if (IS_ERR(stab)) {
      err = PTR_ERR<int>(stab);
      goto err_undo;
    }
    net_tx_bypass_changed();
    sch->stab = stab;
  }
  if (tca[TCA_RATE]) {
    // The mq root's byte and packet counters are recomputed at each dump and do not move with
    // traffic, so there is nothing for an estimator to measure.
    err = -EOPNOTSUPP;
    if (sch->flags & QDISC_MQ_ROOT)
      goto err_undo;
    // Below a parent that is not an mq root the counters move under the
    // root's transmit run; otherwise under the qdisc's own.
    const u32 *running = &sch->running;
    if (sch->parent != TC_HANDLE_ROOT && !(sch->flags & QDISC_INGRESS) && p && !(p->flags & QDISC_MQ_ROOT))
      running = root_running(sch);
    err = gen_new_estimator(&sch->bstats, reinterpret_cast<net_rate_estimator **>(&sch->rate_est), running,
                            tca[TCA_RATE]);
    if (err)
      goto err_undo;
  }
  // Hashing comes last, so qdisc_lookup cannot find a discipline whose creation failed.
  qdisc_hash_add(sch, false);
  return sch;

err_init:
  // A failed init is undone by destroy alone: nothing else was attached.
  if (ops->destroy)
    ops->destroy(sch);
err_out:
  // Balances the dev_hold in qdisc_alloc. The record was never published, so it can be freed at
  // once without a grace period.
  dev_put(dev);
  kfree(reinterpret_cast<char *>(sch) - sch->padded);
  *errp = err;
  return nullptr;

err_undo:
  // qdisc_destroy releases the size table, the estimator and the per-CPU
  // statistics, calls destroy and frees the record after a grace period.
  qdisc_destroy(sch);
  *errp = err;
  return nullptr;
}

// Changes options, size table and rate in place; the discipline stays on its queue and keeps its
// packets as far as the kind's change operation allows.
int qdisc_change(Qdisc *sch, nlattr **tca) {
  if (tca[TCA_OPTIONS]) {
    if (!sch->ops->change)
      return -EINVAL;
    int err = sch->ops->change(sch, tca[TCA_OPTIONS]);
    if (err)
      return err;
  }
  // A request without a size table leaves this null, so the assignment below removes the table in
  // use. To keep it, the request must carry it again.
  qdisc_size_table *stab = nullptr;
  if (tca[TC_ATTR_STAB]) {
    stab = qdisc_get_stab(tca[TC_ATTR_STAB]);
    if (IS_ERR(stab))
      return PTR_ERR<int>(stab);
  }
  auto *ostab = static_cast<qdisc_size_table *>(sch->stab);
  // The new table is published before the old one is released, so that the discipline does not
  // point at a table already given up.
  rcu_assign_pointer(sch->stab, stab);
  qdisc_put_stab(ostab);
  // The result is ignored: the change counts as successful even if the estimator could not be
  // replaced.
  if (tca[TCA_RATE] && !(sch->flags & QDISC_MQ_ROOT))
    (void)gen_replace_estimator(&sch->bstats, reinterpret_cast<net_rate_estimator **>(&sch->rate_est),
                                root_running(sch), tca[TCA_RATE]);
  return 0;
}

bool kind_differs(const nlattr *kind, const Qdisc *q) { return kind && nla_strcmp(kind, q->ops->id); }

// RTM_NEWQDISC: create, change, replace or graft a qdisc.
int tc_modify_qdisc(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = sock_net(skb->sk);
  int err;
// After -EAGAIN everything is read again, because the device and its disciplines may have changed
// while the mutex was released.
replay:
  if (nlmsg_len(nlh) < static_cast<int>(sizeof(tc_header)))
    return -EINVAL;
  nlattr *tca[TC_ATTR_MAX + 1];
  err = nlmsg_parse(nlh, sizeof(tc_header), tca, TC_ATTR_MAX, tca_policy, extack);
  if (err < 0)
    return err;
  auto *tch = static_cast<tc_header *>(nlmsg_data(nlh));
  u32 clid = tch->tch_parent;
  u32 handle = tch->tch_handle;
  u16 flags = nlh->nlmsg_flags;
  Qdisc *q = nullptr, *p = nullptr;
  net_device *dev = __dev_get_by_index(n, tch->tch_ifindex);
  if (!dev)
    return -ENODEV;

  if (clid) {
    if (clid == TC_HANDLE_ROOT) {
      q = dev->qdisc;
    } else if (clid == TC_HANDLE_INGRESS) {
      // The ingress queue is made on demand, so attaching the first ingress discipline needs no
      // separate step.
      netdev_queue *dev_queue = dev_ingress_queue_create(dev);
      if (dev_queue)
        q = dev_queue->qdisc_sleeping;
    } else {
      p = qdisc_lookup(dev, TC_H_MAJ(clid));
      if (!p)
        return -ENOENT;
      q = qdisc_leaf(p, clid);
    }
    // Default disciplines and noop_qdisc have handle 0. They count as an empty place, so a request
    // can put a new discipline there without NLM_F_REPLACE.
    if (q && q->handle == 0)
      q = nullptr;
    // Skipped when the request names the very discipline in place, which is then changed below.
    if (!q || !handle || q->handle != handle) {
      if (handle) {
        // The place is taken by a discipline with another handle, so the request must allow
        // replacement.
        if (q && !(flags & NLM_F_REPLACE))
          return -EEXIST;
        // A discipline's handle has minor 0; 1:0 is accepted, while 1:5 would name a class.
        if (TC_H_MIN(handle))
          return -EINVAL;
        q = qdisc_lookup(dev, handle);
        if (!q)
          goto create_n_graft;
        if (flags & NLM_F_EXCL)
          return -EEXIST;
        if (kind_differs(tca[TCA_KIND], q))
          return -EINVAL;
        // An existing discipline is being moved below p. If it were p, or contained p, packets
        // would go round in a circle.
        if (q == p || (p && check_loop(q, p, 0)))
          return -ELOOP;
        // The new place needs its own reference. If the graft fails, the qdisc_destroy at the end
        // takes it back and the discipline lives on where it was.
        if (!(q->flags & QDISC_BUILTIN))
          atomic_inc(&q->refcnt);
        goto graft;
      }
      if (!q)
        goto create_n_graft;
      // Here the place is taken and no handle was given. Create and replace together make a new
      // discipline only if the kind differs or NLM_F_EXCL is set; with the same kind and no
      // NLM_F_EXCL, the present one is changed in place.
      if ((flags & NLM_F_CREATE) && (flags & NLM_F_REPLACE) &&
          ((flags & NLM_F_EXCL) || kind_differs(tca[TCA_KIND], q)))
        goto create_n_graft;
    }
  } else {
    // Without a parent the handle is the only way to name the discipline, and only a change is
    // possible.
    if (!handle)
      return -EINVAL;
    q = qdisc_lookup(dev, handle);
  }

  // Change an existing qdisc.
  if (!q)
    return -ENOENT;
  if (flags & NLM_F_EXCL)
    return -EEXIST;
  if (kind_differs(tca[TCA_KIND], q))
    return -EINVAL;
  err = qdisc_change(q, tca);
  if (err == 0)
    (void)qdisc_notify(n, skb, nlh, clid, nullptr, q);
  return err;

create_n_graft:
  if (!(flags & NLM_F_CREATE))
    return -ENOENT;
  if (clid == TC_HANDLE_INGRESS) {
    if (!dev->ingress_queue)
      return -ENOENT;
    // clid is passed as parent and as handle; the handle is how qdisc_create recognises ingress,
    // whatever handle the request gave.
    q = qdisc_create(dev, dev->ingress_queue, p, clid, clid, tca, &err);
  } else {
    netdev_queue *dev_queue;
    // The parent may choose the queue, as mq does by class. A child of another parent shares its
    // parent's queue, and a new root starts on queue 0.
    if (p && p->ops->cl_ops && p->ops->cl_ops->select_queue)
      dev_queue = p->ops->cl_ops->select_queue(p, tch);
    else if (p)
      dev_queue = p->dev_queue;
    else
      dev_queue = netdev_get_tx_queue(dev, 0);
    q = qdisc_create(dev, dev_queue, p, clid, handle, tca, &err);
  }
  if (!q) {
    if (err == -EAGAIN)
      goto replay;
    return err;
  }

graft:
  // No old discipline is passed: a parent's graft operation reports the one it removes, and at the
  // root dev->qdisc is used.
  err = qdisc_graft(dev, p, skb, nlh, clid, q, nullptr);
  if (err) {
    // Drops the reference meant for the new place, which frees a discipline just created but
    // leaves a moved one alive.
    qdisc_destroy(q);
    return err;
  }
  return 0;
}

// RTM_DELQDISC and RTM_GETQDISC.
int tc_get_qdisc(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = sock_net(skb->sk);
  if (nlmsg_len(nlh) < static_cast<int>(sizeof(tc_header)))
    return -EINVAL;
  nlattr *tca[TC_ATTR_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(tc_header), tca, TC_ATTR_MAX, tca_policy, extack);
  if (err < 0)
    return err;
  auto *tch = static_cast<tc_header *>(nlmsg_data(nlh));
  u32 clid = tch->tch_parent;
  net_device *dev = __dev_get_by_index(n, tch->tch_ifindex);
  if (!dev)
    return -ENODEV;
  Qdisc *q = nullptr, *p = nullptr;
  if (clid) {
    if (clid == TC_HANDLE_ROOT) {
      q = dev->qdisc;
    } else if (TC_H_MAJ(clid) == TC_H_MAJ(TC_HANDLE_INGRESS)) {
      if (dev->ingress_queue)
        q = dev->ingress_queue->qdisc_sleeping;
    } else {
      p = qdisc_lookup(dev, TC_H_MAJ(clid));
      if (!p)
        return -ENOENT;
      q = qdisc_leaf(p, clid);
    }
    if (!q)
      return -ENOENT;
    // A handle given along with the parent acts as a check, so a request does not hit a discipline
    // that has since been replaced.
    if (tch->tch_handle && q->handle != tch->tch_handle)
      return -EINVAL;
  } else {
    q = qdisc_lookup(dev, tch->tch_handle);
    if (!q)
      return -ENOENT;
  }
  if (kind_differs(tca[TCA_KIND], q))
    return -EINVAL;
  if (nlh->nlmsg_type == RTM_DELQDISC) {
    if (!clid)
      return -EINVAL;
    // Handle 0 marks a default or built-in discipline, which counts as nothing configured and
    // cannot be deleted.
    if (q->handle == 0)
      return -ENOENT;
    return qdisc_graft(dev, p, skb, nlh, clid, nullptr, q);
  }
  (void)qdisc_notify(n, skb, nlh, clid, nullptr, q);
  return 0;
}

// Dumps root (and, with recur, the device's hashed qdiscs) from index
// s_q_idx on; a full buffer gives -1.
int dump_qdisc_root(Qdisc *root, skbuff *skb, netlink_callback *cb, int *q_idx_p, int s_q_idx, bool recur,
                    bool dump_invisible) {
  if (!root)
    return 0;
  int q_idx = *q_idx_p;
  u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
  int ret = 0;
  Qdisc *q = root;
  // Indices count hidden disciplines too, so that a position stored by one call names the same
  // entry in the next.
  if (q_idx < s_q_idx) {
    q_idx++;
  } else {
    if (!dump_ignore(q, dump_invisible) &&
        tc_fill_qdisc(skb, q, q->parent, portid, seq, NLM_F_MULTI, RTM_NEWQDISC) <= 0)
      goto done;
    q_idx++;
  }
  // The hash belongs to the whole device, so the ingress call passes recur as false; otherwise
  // these entries would be dumped twice.
  if (!qdisc_dev(root) || !recur)
    goto out;
  for (hlist_head &bucket : qdisc_dev(root)->qdisc_hash) {
    hlist_for_each_entry(q, &bucket, hash_node) {
      if (q_idx < s_q_idx) {
        q_idx++;
        continue;
      }
      if (!dump_ignore(q, dump_invisible) &&
          tc_fill_qdisc(skb, q, q->parent, portid, seq, NLM_F_MULTI, RTM_NEWQDISC) <= 0)
        goto done;
      q_idx++;
    }
  }
out:
  *q_idx_p = q_idx;
  return ret;
done:
  ret = -1;
  goto out;
}

int tc_dump_qdisc(skbuff *skb, netlink_callback *cb) {
  net *n = sock_net(skb->sk);
  // args[0] is the device index and args[1] the discipline index within it. If discipline 5 of
  // device 2 does not fit, 2 and 5 are stored, and the next call skips to exactly that entry.
  int s_idx = static_cast<int>(cb->args[0]), s_q_idx = static_cast<int>(cb->args[1]);
  int idx = 0, q_idx = 0;
  nlattr *tca[TC_ATTR_MAX + 1];
  int err = nlmsg_parse(cb->nlh, sizeof(tc_header), tca, TC_ATTR_MAX, tca_policy, nullptr);
  if (err < 0)
    return err;
  bool dump_invisible = tca[TC_ATTR_DUMP_INVISIBLE] != nullptr;
  net_device *dev;
  for_each_netdev(n, dev) {
    if (idx < s_idx)
      goto cont;
    // The stored discipline index belongs to the device where the last call stopped; later devices
    // start from 0.
    if (idx > s_idx)
      s_q_idx = 0;
    q_idx = 0;
    if (dump_qdisc_root(dev->qdisc, skb, cb, &q_idx, s_q_idx, true, dump_invisible) < 0)
      goto done;
    if (dev->ingress_queue &&
        dump_qdisc_root(dev->ingress_queue->qdisc_sleeping, skb, cb, &q_idx, s_q_idx, false, dump_invisible) < 0)
      goto done;
  cont:
    idx++;
  }
done:
  cb->args[0] = idx;
  cb->args[1] = q_idx;
  return static_cast<int>(skb->len);
}

int tc_fill_tclass(skbuff *skb, Qdisc *q, unsigned long cl, u32 portid, u32 seq, u16 flags, int event) {
  const Qdisc_class_ops *cops = q->ops->cl_ops;
  unsigned char *b = skb_tail_pointer(skb);
  cond_resched();
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(tc_header), flags);
  if (!nlh)
    goto out_trim;
  {
    // The class starts out with the qdisc's own handle as parent and handle; the kind's dump
    // operation then fills in the class's values.
    tc_header *tch = put_header(skb, nlh, q, q->handle, 0);
    if (!tch)
      goto out_trim;
    if (cops->dump && cops->dump(q, cl, skb, tch) < 0)
      goto out_trim;
    gnet_dump d;
    if (gnet_stats_start_copy_compat(skb, TC_ATTR_STATS2, TCA_STATS, TCA_XSTATS, &d, TC_ATTR_PAD) < 0)
      goto out_trim;
    if (cops->dump_stats && cops->dump_stats(q, cl, &d) < 0)
      goto out_trim;
    if (gnet_stats_finish_copy(&d) < 0)
      goto out_trim;
    nlh->nlmsg_len = static_cast<u32>(skb_tail_pointer(skb) - b);
    return static_cast<int>(skb->len);
  }
out_trim:
  skb_trim(skb, static_cast<unsigned int>(b - skb->data));
  return -1;
}

int tclass_notify(net *n, skbuff *oskb, nlmsghdr *nlh, Qdisc *q, unsigned long cl, int event) {
  u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
  skbuff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
  if (!skb)
    return -ENOBUFS;
  if (tc_fill_tclass(skb, q, cl, portid, nlh->nlmsg_seq, 0, event) < 0) {
    kfree_skb(skb);
    return -EINVAL;
  }
  return rtnetlink_send(skb, n, portid, TC_NOTIFY_GROUP, nlh->nlmsg_flags & NLM_F_ECHO);
}

// The RTM_DELTCLASS message is built before the class goes, so that it can
// still describe it.
int tclass_del_notify(net *n, skbuff *oskb, nlmsghdr *nlh, Qdisc *q, unsigned long cl) {
  const Qdisc_class_ops *cops = q->ops->cl_ops;
  if (!cops->delete_class)
    return -EOPNOTSUPP;
  u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
  skbuff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
  if (!skb)
    return -ENOBUFS;
  if (tc_fill_tclass(skb, q, cl, portid, nlh->nlmsg_seq, 0, RTM_DELTCLASS) < 0) {
    kfree_skb(skb);
    return -EINVAL;
  }
  // If the class cannot be deleted, the prepared message is freed unsent, so listeners do not hear
  // of a deletion that did not happen.
  int err = cops->delete_class(q, cl);
  if (err) {
    kfree_skb(skb);
    return err;
  }
  return rtnetlink_send(skb, n, portid, TC_NOTIFY_GROUP, nlh->nlmsg_flags & NLM_F_ECHO);
}

}  // namespace

// Points the filters of the block of q's class portid that name class
// clid at new_cl (0: at nothing).
void tc_bind_tclass(Qdisc *q, u32 portid, u32 clid, unsigned long new_cl) {
  const Qdisc_class_ops *cops = q->ops->cl_ops;
  if (!cops->tcf_block)
    return;
  // The class is looked up again by id, so one that no longer exists ends the call here.
  unsigned long cl = cops->find(q, portid);
  if (!cl)
    return;
  tcf_block *block = cops->tcf_block(q, cl);
  if (block)
    tcf_block_bind_class(block, clid, new_cl);
}

namespace {

// RTM_NEWTCLASS, RTM_DELTCLASS and RTM_GETTCLASS.
int tc_ctl_tclass(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = sock_net(skb->sk);
  if (nlmsg_len(nlh) < static_cast<int>(sizeof(tc_header)))
    return -EINVAL;
  nlattr *tca[TC_ATTR_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(tc_header), tca, TC_ATTR_MAX, tca_policy, extack);
  if (err < 0)
    return err;
  auto *tch = static_cast<tc_header *>(nlmsg_data(nlh));
  net_device *dev = __dev_get_by_index(n, tch->tch_ifindex);
  if (!dev)
    return -ENODEV;
  u32 portid = tch->tch_parent, clid = tch->tch_handle, qid = TC_H_MAJ(clid);
  // The qdisc's major can come from the class id or the parent, and if both give one they must
  // agree. Parent 1:0 with class 0:10 means class 1:10; parent 1:0 with class 2:10 is refused. If
  // neither has a major, the device's root discipline is meant.
  if (portid != TC_HANDLE_ROOT) {
    u32 qid1 = TC_H_MAJ(portid);
    if (qid && qid1) {
      if (qid != qid1)
        return -EINVAL;
    } else if (qid1) {
      qid = qid1;
    } else if (qid == 0) {
      qid = dev->qdisc->handle;
    }
    // A parent of 0 stays 0, so the class operation can tell that no parent was named.
    if (portid)
      portid = TC_H_MAKE(qid, portid);
  } else if (qid == 0) {
    qid = dev->qdisc->handle;
  }
  Qdisc *q = qdisc_lookup(dev, qid);
  if (!q)
    return -ENOENT;
  const Qdisc_class_ops *cops = q->ops->cl_ops;
  if (!cops)
    return -EINVAL;
  // No class id below the root handle means the root class, whose id is the qdisc's handle.
  // Elsewhere the id stays 0, and the kind's change operation has to deal with it.
  if (clid == 0) {
    if (portid == TC_HANDLE_ROOT)
      clid = qid;
  } else {
    clid = TC_H_MAKE(qid, clid);
  }
  unsigned long cl = clid ? cops->find(q, clid) : 0;
  if (!cl) {
    // A missing class is an error except for a request to create it.
    if (nlh->nlmsg_type != RTM_NEWTCLASS || !(nlh->nlmsg_flags & NLM_F_CREATE))
      return -ENOENT;
  } else {
    switch (nlh->nlmsg_type) {
      case RTM_NEWTCLASS:
        if (nlh->nlmsg_flags & NLM_F_EXCL)
          return -EEXIST;
        break;
      case RTM_DELTCLASS:
        // The filters that named the class are pointed at nothing whatever
        // the answer: an error can come after the class went (its
        // notification not delivered), and a filter must never keep a
        // class that is gone. A class still there is found by its id.
        err = tclass_del_notify(n, skb, nlh, q, cl);
        tc_bind_tclass(q, portid, clid, 0);
        return err;
      case RTM_GETTCLASS:
        return tclass_notify(n, skb, nlh, q, cl, RTM_NEWTCLASS);
      default:
        return -EINVAL;
    }
  }
  // Holds 0 when creating; the change operation stores the class it made.
  unsigned long new_cl = cl;
  err = -EOPNOTSUPP;
  if (cops->change)
    err = cops->change(q, clid, portid, tca, &new_cl);
  if (err == 0) {
    (void)tclass_notify(n, skb, nlh, q, new_cl, RTM_NEWTCLASS);
    // The value differs when a class was created. Filters that already name its id but point at
    // nothing are now bound to it.
    if (cl != new_cl)
      tc_bind_tclass(q, portid, clid, new_cl);
  }
  return err;
}

// As in check_loop_arg, the walker has to come first for the cast in class_dump_fn.
struct class_dump_arg {
  qdisc_walker w;
  skbuff *skb;
  netlink_callback *cb;
};

int class_dump_fn(Qdisc *q, unsigned long cl, qdisc_walker *w) {
  auto *a = reinterpret_cast<class_dump_arg *>(w);
  return tc_fill_tclass(a->skb, q, cl, NETLINK_CB(a->cb->skb).portid, a->cb->nlh->nlmsg_seq, NLM_F_MULTI,
                        RTM_NEWTCLASS);
}

int dump_tclass_qdisc(Qdisc *q, skbuff *skb, const tc_header *tch, netlink_callback *cb, int *t_p, int s_t) {
  // A parent in the request limits the dump to the qdisc with that major. Qdiscs passed over still
  // advance the index, which keeps positions equal between calls.
  if (dump_ignore(q, false) || *t_p < s_t || !q->ops->cl_ops ||
      (tch->tch_parent && TC_H_MAJ(tch->tch_parent) != q->handle)) {
    (*t_p)++;
    return 0;
  }
  // The saved class position belongs to qdisc s_t. For a later qdisc it is cleared, or its first
  // classes would be left out.
  if (*t_p > s_t)
    memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
  class_dump_arg arg = {{0, static_cast<int>(cb->args[1]), 0, class_dump_fn}, skb, cb};
  q->ops->cl_ops->walk(q, &arg.w);
  // count is the number of classes already passed and becomes skip when a full buffer makes the
  // dump continue in another call.
  cb->args[1] = arg.w.count;
  if (arg.w.stop)
    return -1;
  (*t_p)++;
  return 0;
}

int dump_tclass_root(Qdisc *root, skbuff *skb, const tc_header *tch, netlink_callback *cb, int *t_p, int s_t,
                     bool recur) {
  if (!root)
    return 0;
  if (dump_tclass_qdisc(root, skb, tch, cb, t_p, s_t) < 0)
    return -1;
  if (!qdisc_dev(root) || !recur)
    return 0;
  // With a parent given, one lookup replaces the walk over the hash. The root was handled above,
  // so it is not dumped again.
  if (tch->tch_parent) {
    Qdisc *q = qdisc_lookup(qdisc_dev(root), TC_H_MAJ(tch->tch_parent));
    if (q && q != root && dump_tclass_qdisc(q, skb, tch, cb, t_p, s_t) < 0)
      return -1;
    return 0;
  }
  for (hlist_head &bucket : qdisc_dev(root)->qdisc_hash) {
    Qdisc *q;
    hlist_for_each_entry(q, &bucket, hash_node) {
      if (dump_tclass_qdisc(q, skb, tch, cb, t_p, s_t) < 0)
        return -1;
    }
  }
  return 0;
}

int tc_dump_tclass(skbuff *skb, netlink_callback *cb) {
  if (nlmsg_len(cb->nlh) < static_cast<int>(sizeof(tc_header)))
    return 0;
  auto *tch = static_cast<const tc_header *>(nlmsg_data(cb->nlh));
  net *n = sock_net(skb->sk);
  net_device *dev = __dev_get_by_index(n, tch->tch_ifindex);
  if (!dev)
    return 0;
  // args[0] is the index of the qdisc to resume at, counted over the root, the hash and then
  // ingress; args[1] is the class position within it.
  int s_t = static_cast<int>(cb->args[0]), t = 0;
  if (dump_tclass_root(dev->qdisc, skb, tch, cb, &t, s_t, true) >= 0 && dev->ingress_queue)
    (void)dump_tclass_root(dev->ingress_queue->qdisc_sleeping, skb, tch, cb, &t, s_t, false);
  cb->args[0] = t;
  return static_cast<int>(skb->len);
}

// Deleting and reading a qdisc share one handler, which tells them apart by message type. Only the
// two GET types have a dump handler.
int tc_netlink_init() {
  rtnl_register(AF_UNSPEC, RTM_NEWQDISC, tc_modify_qdisc, nullptr, 0);
  rtnl_register(AF_UNSPEC, RTM_DELQDISC, tc_get_qdisc, nullptr, 0);
  rtnl_register(AF_UNSPEC, RTM_GETQDISC, tc_get_qdisc, tc_dump_qdisc, 0);
  rtnl_register(AF_UNSPEC, RTM_NEWTCLASS, tc_ctl_tclass, nullptr, 0);
  rtnl_register(AF_UNSPEC, RTM_DELTCLASS, tc_ctl_tclass, nullptr, 0);
  rtnl_register(AF_UNSPEC, RTM_GETTCLASS, tc_ctl_tclass, tc_dump_tclass, 0);
  return 0;
}
subsys_initcall(tc_netlink_init);

}  // namespace

}  // namespace zavik
