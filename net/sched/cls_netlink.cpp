// The routing-netlink filter requests: creating, changing, deleting and
// reading classifier instances and their elements in a block's chains,
// flushing a chain, and the resumable filter dump.
#include <net/net_namespace.h>
#include <net/pkt_cls.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <zavik/err.h>
#include <zavik/init.h>
#include <zavik/kmod.h>
#include <zavik/module.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/socket.h>
#include <zavik/string.h>

#include "cls_internal.h"

namespace zavik {

namespace {

workqueue *tc_filter_wq;

}  // namespace

bool tcf_queue_work(work_struct *work) { return queue_work(tc_filter_wq, work); }

// Deferred frees of the type's instances may still be pending: they run
// before the type goes.
int unregister_tcf_proto_ops(tcf_proto_ops *ops) {
  rcu_barrier();
  flush_workqueue(tc_filter_wq);
  return tcf_proto_ops_unlink(ops);
}

namespace {

inline constexpr u32 TC_MAX_CHAIN = 0x0FFFFFFFu;

// The instance is created unlinked: it joins its chain once its first
// element was accepted.
tcf_proto *tcf_proto_create(const char *kind, u32 protocol, u32 prio, u32 parent, Qdisc *q, tcf_chain *chain,
                            int *errp) {
  auto *tp = static_cast<tcf_proto *>(kzalloc(sizeof(tcf_proto), GFP_KERNEL));
  if (!tp) {
    *errp = -ENOBUFS;
    return nullptr;
  }
  int err = -ENOENT;
  tp->ops = tcf_proto_lookup_ops(kind);
  if (!tp->ops) {
    rtnl_unlock();
    (void)__request_module(true, "cls_%s", kind);
    rtnl_lock();
    tp->ops = tcf_proto_lookup_ops(kind);
    if (tp->ops) {
      // The mutex was released: the caller replays the request.
      module_put(tp->ops->owner);
      err = -EAGAIN;
    }
    kfree(tp);
    *errp = err;
    return nullptr;
  }
  tp->classify = tp->ops->classify;
  tp->protocol = static_cast<u16>(protocol);
  tp->prio = prio;
  tp->classid = parent;
  tp->q = q;
  tp->chain = chain;
  err = tp->ops->init(tp);
  if (err) {
    module_put(tp->ops->owner);
    kfree(tp);
    *errp = err;
    return nullptr;
  }
  return tp;
}

struct tcf_chain_info {
  tcf_proto **pprev;
  tcf_proto *next;
};

tcf_proto *tcf_chain_tp_prev(tcf_chain_info *info) { return *info->pprev; }

void tcf_chain_tp_insert(tcf_chain *chain, tcf_chain_info *info, tcf_proto *tp) {
  if (chain->p_filter_chain && *info->pprev == chain->filter_chain)
    rcu_assign_pointer(*chain->p_filter_chain, tp);
  rcu_assign_pointer(tp->next, tcf_chain_tp_prev(info));
  rcu_assign_pointer(*info->pprev, tp);
  chain->refcnt++;
}

void tcf_chain_tp_remove(tcf_chain *chain, tcf_chain_info *info, tcf_proto *tp) {
  tcf_proto *next = tp->next;
  if (chain->p_filter_chain && tp == chain->filter_chain)
    rcu_assign_pointer(*chain->p_filter_chain, next);
  rcu_assign_pointer(*info->pprev, next);
  tcf_chain_put(chain);
}

tcf_proto *tcf_chain_tp_find(tcf_chain *chain, tcf_chain_info *info, u32 protocol, u32 prio, bool prio_allocate) {
  tcf_proto *tp;
  for (info->pprev = &chain->filter_chain; (tp = *info->pprev) != nullptr; info->pprev = &tp->next)
    if (tp->prio >= prio) {
      if (tp->prio == prio) {
        if (prio_allocate || (tp->protocol != protocol && protocol))
          return ERR_PTR<tcf_proto>(-EINVAL);
      } else {
        tp = nullptr;
      }
      break;
    }
  info->next = *info->pprev;
  return tp;
}

}  // namespace

int tcf_fill_node(net *, skbuff *skb, tcf_proto *tp, void *fh, u32 portid, u32 seq, u16 flags, int event) {
  unsigned char *b = skb_tail_pointer(skb);
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(tc_header), flags);
  if (!nlh)
    goto out_trim;
  {
    auto *tch = static_cast<tc_header *>(nlmsg_data(nlh));
    tch->tch_family = AF_UNSPEC;
    tch->tch_pad1 = 0;
    tch->tch_pad2 = 0;
    tch->tch_ifindex = qdisc_dev(tp->q)->ifindex;
    tch->tch_parent = tp->classid;
    tch->tch_info = TC_H_MAKE(tp->prio, tp->protocol);
    if (nla_put_string(skb, TCA_KIND, tp->ops->kind) || nla_put_u32(skb, TC_ATTR_CHAIN, tp->chain->index))
      goto out_trim;
    if (!fh)
      tch->tch_handle = 0;
    else if (tp->ops->dump && tp->ops->dump(dev_net(qdisc_dev(tp->q)), tp, fh, skb, tch) < 0)
      goto out_trim;
    else if (!tp->ops->dump)
      tch->tch_handle = 0;
    nlh->nlmsg_len = static_cast<u32>(skb_tail_pointer(skb) - b);
    return static_cast<int>(skb->len);
  }
out_trim:
  skb_trim(skb, static_cast<unsigned int>(b - skb->data));
  return -1;
}

namespace {

// A message of one instance or element for the request: the buffer, or
// nullptr with the error in *errp.
skbuff *filter_message(net *n, u32 portid, nlmsghdr *nlh, tcf_proto *tp, void *fh, int event, int *errp) {
  skbuff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
  if (!skb) {
    *errp = -ENOBUFS;
    return nullptr;
  }
  if (tcf_fill_node(n, skb, tp, fh, portid, nlh->nlmsg_seq, nlh->nlmsg_flags, event) <= 0) {
    kfree_skb(skb);
    *errp = -EINVAL;
    return nullptr;
  }
  return skb;
}

int tfilter_notify(net *n, skbuff *oskb, nlmsghdr *nlh, tcf_proto *tp, void *fh, int event, bool unicast) {
  u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
  int err;
  skbuff *skb = filter_message(n, portid, nlh, tp, fh, event, &err);
  if (!skb)
    return err;
  if (unicast) {
    int err = netlink_unicast(rtnl_sock(n), skb, portid, MSG_DONTWAIT);
    return err < 0 ? err : 0;
  }
  return rtnetlink_send(skb, n, portid, TC_NOTIFY_GROUP, nlh->nlmsg_flags & NLM_F_ECHO);
}

int tfilter_del_notify(net *n, skbuff *oskb, nlmsghdr *nlh, tcf_proto *tp, void *fh, bool *last) {
  u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
  int err;
  skbuff *skb = filter_message(n, portid, nlh, tp, fh, RTM_DELTFILTER, &err);
  if (!skb)
    return err;
  err = tp->ops->delete_filter(tp, fh, last);
  if (err) {
    kfree_skb(skb);
    return err;
  }
  err = rtnetlink_send(skb, n, portid, TC_NOTIFY_GROUP, nlh->nlmsg_flags & NLM_F_ECHO);
  return err > 0 ? 0 : err;
}

void tfilter_notify_chain(net *n, skbuff *oskb, nlmsghdr *nlh, tcf_chain *chain, int event) {
  for (tcf_proto *tp = chain->filter_chain; tp; tp = tp->next)
    (void)tfilter_notify(n, oskb, nlh, tp, nullptr, event, false);
}

// Everything up to the filter block: the device, the qdisc, the class and
// the block. parent is completed with the root's handle.
int tcf_find_block(net *n, const tc_header *tch, u32 *parent, Qdisc **qp, unsigned long *clp, tcf_block **blockp) {
  net_device *dev = __dev_get_by_index(n, tch->tch_ifindex);
  if (!dev)
    return -ENODEV;
  Qdisc *q;
  if (!*parent) {
    q = dev->qdisc;
    *parent = q->handle;
  } else {
    q = qdisc_lookup(dev, TC_H_MAJ(*parent));
    if (!q)
      return -EINVAL;
  }
  const Qdisc_class_ops *cops = q->ops->cl_ops;
  if (!cops)
    return -EINVAL;
  if (!cops->tcf_block)
    return -EOPNOTSUPP;
  unsigned long cl = 0;
  if (TC_H_MIN(*parent)) {
    cl = cops->find(q, *parent);
    if (!cl)
      return -ENOENT;
  }
  tcf_block *block = cops->tcf_block(q, cl);
  if (!block)
    return -EINVAL;
  *qp = q;
  *clp = cl;
  *blockp = block;
  return 0;
}

const nla_policy tfilter_policy[TC_ATTR_MAX + 1] = {};

// The kind attribute as a string: it must hold its terminating NUL.
bool kind_ok(const nlattr *a) {
  int len = nla_len(a);
  return len > 0 && len <= 16 && static_cast<const char *>(nla_data(a))[len - 1] == '\0';
}

int tc_ctl_tfilter(skbuff *skb, nlmsghdr *n, netlink_ext_ack *extack) {
  net *nt = sock_net(skb->sk);
  nlattr *tca[TC_ATTR_MAX + 1];
  int err;
replay:
  if (nlmsg_len(n) < static_cast<int>(sizeof(tc_header)))
    return -EINVAL;
  err = nlmsg_parse(n, sizeof(tc_header), tca, TC_ATTR_MAX, tfilter_policy, extack);
  if (err < 0)
    return err;
  if (tca[TCA_KIND] && !kind_ok(tca[TCA_KIND]))
    return -EINVAL;
  if (tca[TC_ATTR_CHAIN] && nla_len(tca[TC_ATTR_CHAIN]) < 4)
    return -EINVAL;
  auto *t = static_cast<tc_header *>(nlmsg_data(n));
  u32 protocol = TC_H_MIN(t->tch_info);
  u32 prio = TC_H_MAJ(t->tch_info);
  bool prio_allocate = false;
  u32 parent = t->tch_parent;
  const char *kind = tca[TCA_KIND] ? static_cast<const char *>(nla_data(tca[TCA_KIND])) : nullptr;
  if (prio == 0) {
    switch (n->nlmsg_type) {
      case RTM_DELTFILTER:
        if (protocol || t->tch_handle || tca[TCA_KIND])
          return -ENOENT;
        break;
      case RTM_NEWTFILTER:
        if (n->nlmsg_flags & NLM_F_CREATE) {
          prio = TC_H_MAKE(0x80000000u, 0);
          prio_allocate = true;
          break;
        }
        [[fallthrough]];
      default:
        return -ENOENT;
    }
  }
  Qdisc *q;
  unsigned long cl;
  tcf_block *block;
  err = tcf_find_block(nt, t, &parent, &q, &cl, &block);
  if (err)
    return err;
  u32 chain_index = tca[TC_ATTR_CHAIN] ? nla_get_u32(tca[TC_ATTR_CHAIN]) : 0;
  if (chain_index > TC_MAX_CHAIN)
    return -EINVAL;
  tcf_chain *chain = tcf_chain_get(block, chain_index, n->nlmsg_type == RTM_NEWTFILTER);
  if (!chain)
    return n->nlmsg_type == RTM_NEWTFILTER ? -ENOMEM : -EINVAL;

  tcf_chain_info chain_info;
  tcf_proto *tp;
  bool tp_created = false;
  void *fh;
  if (n->nlmsg_type == RTM_DELTFILTER && prio == 0) {
    tfilter_notify_chain(nt, skb, n, chain, RTM_DELTFILTER);
    tcf_chain_flush(chain);
    err = 0;
    goto errout;
  }
  tp = tcf_chain_tp_find(chain, &chain_info, protocol, prio, prio_allocate);
  if (IS_ERR(tp)) {
    err = PTR_ERR<int>(tp);
    goto errout;
  }
  if (!tp) {
    err = -EINVAL;
    if (!kind || !protocol)
      goto errout;
    err = -ENOENT;
    if (n->nlmsg_type != RTM_NEWTFILTER || !(n->nlmsg_flags & NLM_F_CREATE))
      goto errout;
    if (prio_allocate) {
      tcf_proto *next = chain_info.next;
      prio = next ? TC_H_MAJ(next->prio - 1) : 0xC0000000u;
    }
    tp = tcf_proto_create(kind, protocol, prio, parent, q, chain, &err);
    if (!tp)
      goto errout;
    tp_created = true;
  } else if (kind && strcmp(kind, tp->ops->kind)) {
    err = -EINVAL;
    goto errout;
  }
  fh = tp->ops->get(tp, t->tch_handle);
  if (!fh) {
    if (n->nlmsg_type == RTM_DELTFILTER && t->tch_handle == 0) {
      tcf_chain_tp_remove(chain, &chain_info, tp);
      (void)tfilter_notify(nt, skb, n, tp, nullptr, RTM_DELTFILTER, false);
      tcf_proto_destroy(tp);
      err = 0;
      goto errout;
    }
    if (n->nlmsg_type != RTM_NEWTFILTER || !(n->nlmsg_flags & NLM_F_CREATE)) {
      err = -ENOENT;
      goto errout_tp;
    }
  } else {
    bool last;
    switch (n->nlmsg_type) {
      case RTM_NEWTFILTER:
        if (n->nlmsg_flags & NLM_F_EXCL) {
          err = -EEXIST;
          goto errout_tp;
        }
        break;
      case RTM_DELTFILTER:
        err = tfilter_del_notify(nt, skb, n, tp, fh, &last);
        if (!err && last) {
          tcf_chain_tp_remove(chain, &chain_info, tp);
          tcf_proto_destroy(tp);
        }
        goto errout;
      case RTM_GETTFILTER:
        err = tfilter_notify(nt, skb, n, tp, fh, RTM_NEWTFILTER, true);
        goto errout;
      default:
        err = -EINVAL;
        goto errout_tp;
    }
  }
  err = tp->ops->change(nt, skb, tp, cl, t->tch_handle, tca, &fh, !(n->nlmsg_flags & NLM_F_CREATE));
  if (err == 0) {
    if (tp_created)
      tcf_chain_tp_insert(chain, &chain_info, tp);
    (void)tfilter_notify(nt, skb, n, tp, fh, RTM_NEWTFILTER, false);
    goto errout;
  }
errout_tp:
  if (tp_created)
    tcf_proto_destroy(tp);
errout:
  tcf_chain_put(chain);
  if (err == -EAGAIN)
    goto replay;
  return err;
}

struct tcf_dump_args {
  tcf_walker w;
  skbuff *skb;
  netlink_callback *cb;
};

int tcf_node_dump(tcf_proto *tp, void *n, tcf_walker *arg) {
  auto *a = reinterpret_cast<tcf_dump_args *>(arg);
  net *nt = sock_net(a->skb->sk);
  return tcf_fill_node(nt, a->skb, tp, n, NETLINK_CB(a->cb->skb).portid, a->cb->nlh->nlmsg_seq, NLM_F_MULTI,
                       RTM_NEWTFILTER);
}

bool tcf_chain_dump(tcf_chain *chain, skbuff *skb, netlink_callback *cb, long index_start, long *p_index) {
  net *nt = sock_net(skb->sk);
  auto *tch = static_cast<const tc_header *>(nlmsg_data(cb->nlh));
  for (tcf_proto *tp = chain->filter_chain; tp; tp = tp->next, (*p_index)++) {
    if (*p_index < index_start)
      continue;
    if (TC_H_MAJ(tch->tch_info) && TC_H_MAJ(tch->tch_info) != tp->prio)
      continue;
    if (TC_H_MIN(tch->tch_info) && TC_H_MIN(tch->tch_info) != tp->protocol)
      continue;
    if (*p_index > index_start)
      memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
    if (cb->args[1] == 0) {
      if (tcf_fill_node(nt, skb, tp, nullptr, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
                        RTM_NEWTFILTER) <= 0)
        return false;
      cb->args[1] = 1;
    }
    if (!tp->ops->walk)
      continue;
    tcf_dump_args arg = {{0, static_cast<int>(cb->args[1] - 1), 0, tcf_node_dump}, skb, cb};
    tp->ops->walk(tp, &arg.w);
    cb->args[1] = arg.w.count + 1;
    if (arg.w.stop)
      return false;
  }
  return true;
}

int tc_dump_tfilter(skbuff *skb, netlink_callback *cb) {
  net *nt = sock_net(skb->sk);
  if (nlmsg_len(cb->nlh) < static_cast<int>(sizeof(tc_header)))
    return static_cast<int>(skb->len);
  nlattr *tca[TC_ATTR_MAX + 1];
  if (nlmsg_parse(cb->nlh, sizeof(tc_header), tca, TC_ATTR_MAX, tfilter_policy, nullptr) < 0)
    return static_cast<int>(skb->len);
  if (tca[TC_ATTR_CHAIN] && nla_len(tca[TC_ATTR_CHAIN]) < 4)
    return static_cast<int>(skb->len);
  auto *tch = static_cast<const tc_header *>(nlmsg_data(cb->nlh));
  u32 parent = tch->tch_parent;
  Qdisc *q;
  unsigned long cl;
  tcf_block *block;
  if (tcf_find_block(nt, tch, &parent, &q, &cl, &block))
    return static_cast<int>(skb->len);
  long index_start = cb->args[0], index = 0;
  bool full = false;
  tcf_chain *chain;
  list_for_each_entry(chain, &block->chain_list, list) {
    if (tca[TC_ATTR_CHAIN] && nla_get_u32(tca[TC_ATTR_CHAIN]) != chain->index)
      continue;
    if (!tcf_chain_dump(chain, skb, cb, index_start, &index)) {
      full = true;
      break;
    }
  }
  cb->args[0] = index;
  if (full && !skb->len)
    return -EMSGSIZE;
  return static_cast<int>(skb->len);
}

int tc_filter_init() {
  tc_filter_wq = alloc_ordered_workqueue("tc_filter_workqueue", 0);
  if (!tc_filter_wq)
    return -ENOMEM;
  rtnl_register(AF_UNSPEC, RTM_NEWTFILTER, tc_ctl_tfilter, nullptr, 0);
  rtnl_register(AF_UNSPEC, RTM_DELTFILTER, tc_ctl_tfilter, nullptr, 0);
  rtnl_register(AF_UNSPEC, RTM_GETTFILTER, tc_ctl_tfilter, tc_dump_tfilter, 0);
  return 0;
}
subsys_initcall(tc_filter_init);

}  // namespace

}  // namespace zavik
