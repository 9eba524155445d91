// The discipline record's life (allocation, default creation, reset,
// destruction, grafting), the built-in "noop" and "noqueue", and the
// transmit run that moves batches from a discipline to the driver.
#include <net/dev_core.h>
#include <net/sch_generic.h>
#include <zavik/bottom_half.h>
#include <zavik/err.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/slab.h>

// Static tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zavik {

int noop_enqueue(skbuff *skb, Qdisc *, skbuff **to_free) {
  __qdisc_drop(skb, to_free);
  return XMIT_RESULT_CONGESTED;
}
skbuff *noop_dequeue(Qdisc *) { return nullptr; }

namespace {
int noqueue_init(Qdisc *q, nlattr *) {
  q->enqueue = nullptr;
  return 0;
}
}  // namespace

Qdisc_ops noop_qdisc_ops = {.id = "noop", .enqueue = noop_enqueue, .dequeue = noop_dequeue, .peek = noop_dequeue};
Qdisc_ops noqueue_qdisc_ops = {
    .id = "noqueue", .enqueue = noop_enqueue, .dequeue = noop_dequeue, .peek = noop_dequeue, .init = noqueue_init};

netdev_queue noop_netdev_queue = {.qdisc = &noop_qdisc, .qdisc_sleeping = &noop_qdisc, .xmit_lock_owner = -1};

Qdisc noop_qdisc = {
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .flags = QDISC_BUILTIN,
    .ops = &noop_qdisc_ops,
    .dev_queue = &noop_netdev_queue,
    .q = {reinterpret_cast<skbuff *>(&noop_qdisc.q), reinterpret_cast<skbuff *>(&noop_qdisc.q), 0},
};

Qdisc *qdisc_alloc(netdev_queue *dev_queue, const Qdisc_ops *ops) {
  size_t size = ((sizeof(Qdisc) + 63) & ~static_cast<size_t>(63)) + ops->priv_size;
  char *block = static_cast<char *>(kzalloc(size, GFP_KERNEL));
  if (!block)
    return static_cast<Qdisc *>(ERR_PTR(-ENOBUFS));
  Qdisc *sch = reinterpret_cast<Qdisc *>(block);
  if (reinterpret_cast<uintptr_t>(block) & 63) {
    kfree(block);
    block = static_cast<char *>(kzalloc(size + 63, GFP_KERNEL));
    if (!block)
      return static_cast<Qdisc *>(ERR_PTR(-ENOBUFS));
    sch = reinterpret_cast<Qdisc *>((reinterpret_cast<uintptr_t>(block) + 63) & ~static_cast<uintptr_t>(63));
    sch->padded = static_cast<u32>(reinterpret_cast<char *>(sch) - block);
  }
  __skb_queue_head_init(&sch->q);
  sch->running = 0;
  sch->ops = ops;
  sch->enqueue = ops->enqueue;
  sch->dequeue = ops->dequeue;
  sch->dev_queue = dev_queue;
  if (dev_queue->dev)
    dev_hold(dev_queue->dev);
  atomic_set(&sch->refcnt, 1);
  return sch;
}

Qdisc *qdisc_create_dflt(netdev_queue *dev_queue, const Qdisc_ops *ops, u32 parentid) {
  Qdisc *sch = qdisc_alloc(dev_queue, ops);
  if (IS_ERR(sch))
    return nullptr;
  sch->parent = parentid;
  if (ops->init && ops->init(sch, nullptr)) {
    qdisc_destroy(sch);
    return nullptr;
  }
  return sch;
}

void qdisc_reset(Qdisc *q) {
  if (q->ops->reset)
    q->ops->reset(q);
  kfree_skb(q->foreign_txq_skb);
  q->foreign_txq_skb = nullptr;
  kfree_skb_list(q->requeued);
  q->requeued = nullptr;
  q->q.qlen = 0;
  q->qstats.backlog = 0;
}

void qdisc_destroy(Qdisc *q) {
  if (!q || (q->flags & QDISC_BUILTIN) || !atomic_dec_and_test(&q->refcnt))
    return;
  if (!hlist_unhashed(&q->hash_node))
    hlist_del(&q->hash_node);
  if (q->ops->reset)
    q->ops->reset(q);
  if (q->ops->destroy)
    q->ops->destroy(q);
  if (q->dev_queue->dev)
    dev_put(q->dev_queue->dev);
  kfree_skb_list(q->requeued);
  kfree_skb(q->foreign_txq_skb);
  call_rcu(&q->rcu, [](rcu_head *head) {
    Qdisc *sch = container_of(head, Qdisc, rcu);
    kfree(reinterpret_cast<char *>(sch) - sch->padded);
  });
}

Qdisc *dev_graft_qdisc(netdev_queue *dev_queue, Qdisc *qdisc) {
  local_bh_disable();
  Qdisc *old = dev_queue->qdisc_sleeping;
  dev_queue->qdisc_sleeping = qdisc ? qdisc : &noop_qdisc;
  dev_queue->qdisc = &noop_qdisc;
  local_bh_enable();
  return old;
}

skbuff *qdisc_peek_dequeued(Qdisc *sch) {
  if (!sch->requeued) {
    skbuff *skb = sch->dequeue(sch);
    if (skb) {
      skb->next = nullptr;
      sch->requeued = skb;
      sch->qstats.backlog += qdisc_pkt_len(skb);
      sch->q.qlen++;
    }
  }
  return sch->requeued;
}

namespace {

netdev_queue *skb_txq(Qdisc *q, const skbuff *skb) {
  net_device *dev = qdisc_dev(q);
  return netdev_get_tx_queue(dev, skb->queue_mapping);
}

skbuff *dequeue_skb(Qdisc *q, bool *validate, int *packets) {
  *packets = 1;
  skbuff *skb = q->requeued;
  if (skb) {
    if (netif_xmit_frozen_or_stopped(skb_txq(q, skb)))
      return nullptr;
    q->requeued = nullptr;
    q->qstats.backlog -= qdisc_pkt_len(skb);
    q->q.qlen--;
    *validate = false;
    return skb;
  }
  *validate = true;
  if ((skb = q->foreign_txq_skb)) {
    if (netif_xmit_frozen_or_stopped(skb_txq(q, skb)))
      return nullptr;
    q->foreign_txq_skb = nullptr;
    q->qstats.backlog -= qdisc_pkt_len(skb);
    q->q.qlen--;
  } else {
    if ((q->flags & QDISC_ONE_TXQUEUE) && netif_xmit_frozen_or_stopped(q->dev_queue))
      return nullptr;
    skb = q->dequeue(q);
    if (!skb)
      return nullptr;
  }
  skb->next = nullptr;
  skbuff *last = skb;
  if (q->flags & QDISC_ONE_TXQUEUE) {
    int budget = dql_avail(&q->dev_queue->dql_) - static_cast<int>(skb->len);
    while (budget > 0) {
      skbuff *n = q->dequeue(q);
      if (!n)
        break;
      n->next = nullptr;
      last->next = n;
      last = n;
      budget -= static_cast<int>(n->len);
      ++*packets;
    }
  } else {
    for (int i = 0; i < 8; i++) {
      skbuff *n = q->dequeue(q);
      if (!n)
        break;
      n->next = nullptr;
      if (n->queue_mapping != skb->queue_mapping) {
        q->foreign_txq_skb = n;
        q->qstats.backlog += qdisc_pkt_len(n);
        q->q.qlen++;
        break;
      }
      last->next = n;
      last = n;
      ++*packets;
    }
  }
  return skb;
}

}  // namespace

int sch_direct_xmit(skbuff *skb, Qdisc *q, net_device *dev, netdev_queue *txq, void *, bool validate) {
  int ret = NETDEV_TX_BUSY;
  if (validate) {
    bool again = false;
    skb = validate_xmit_skb_list(skb, dev, &again);
    if (!skb)
      return static_cast<int>(q->q.qlen);
  }
  bool lltx = dev->features & NETIF_F_LLTX;
  if (!lltx)
    txq->xmit_lock_owner = 0;
  if (!netif_xmit_frozen_or_stopped(txq))
    skb = dev_hard_start_xmit(skb, dev, txq, &ret);
  if (!lltx)
    txq->xmit_lock_owner = -1;
  if (dev_xmit_complete(ret))
    return netif_xmit_frozen_or_stopped(txq) ? 0 : static_cast<int>(q->q.qlen);
  if (ret != NETDEV_TX_BUSY)
    pr_warn_ratelimited("BUG %s code %d qlen %d\n", dev->name, ret, q->q.qlen);
  q->requeued = skb;
  q->qstats.requeues++;
  q->qstats.backlog += qdisc_pkt_len(skb);
  q->q.qlen++;
  __netif_schedule(q);
  return 0;
}

void __qdisc_run(Qdisc *q) {
  int quota = dev_tx_weight;
  for (;;) {
    bool validate;
    int packets;
    skbuff *skb = dequeue_skb(q, &validate, &packets);
    if (!skb)
      break;
    net_device *dev = qdisc_dev(q);
    if (!sch_direct_xmit(skb, q, dev, skb_txq(q, skb), nullptr, validate))
      break;
    quota -= packets;
    if (quota <= 0 || need_resched()) {
      __netif_schedule(q);
      break;
    }
  }
  qdisc_run_end(q);
}

}  // namespace zavik
