// "mq", the root of a device with several transmit queues: one child
// discipline per queue, and "blackhole", which discards everything.
#include <net/gen_stats.h>
#include <net/pkt_sched.h>
#include <net/sch_fq_codel.h>
#include <zavik/bottom_half.h>
#include <zavik/init.h>
#include <zavik/slab.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zavik {

namespace {

// Gives each transmit queue a discipline of its own under a common root that never holds packets
// itself. mq_init creates the children into a temporary array, and mq_attach moves them to the
// queues and frees the array; from then on the queues own them and mq finds them through
// qdisc_sleeping. Class numbers are queue numbers plus one, which leaves 0 free to mean that there
// is no such class. A second, independent discipline here drops whatever it is given.
struct mq_sched {
  Qdisc **qdiscs;
};

mq_sched *mq_priv(Qdisc *sch) { return static_cast<mq_sched *>(qdisc_priv(sch)); }

// Has children to destroy only when mq was never attached, because mq_attach clears the array. The
// array is filled from the front, so the first null entry marks where a failed mq_init stopped.
void mq_destroy(Qdisc *sch) {
  mq_sched *priv = mq_priv(sch);
  if (!priv->qdiscs)
    return;
  net_device *dev = qdisc_dev(sch);
  for (unsigned int n = 0; n < dev->num_tx_queues && priv->qdiscs[n]; n++)
    qdisc_destroy(priv->qdiscs[n]);
  kfree(priv->qdiscs);
  priv->qdiscs = nullptr;
}

int mq_init(Qdisc *sch, nlattr *) {
  net_device *dev = qdisc_dev(sch);
  mq_sched *priv = mq_priv(sch);
  // Refused before anything is allocated; mq_destroy then finds the zeroed private area and
  // returns at once.
  if (sch->parent != TC_HANDLE_ROOT || dev->num_tx_queues < 2)
    return -EOPNOTSUPP;
  priv->qdiscs = static_cast<Qdisc **>(kcalloc(dev->num_tx_queues, sizeof(Qdisc *), GFP_KERNEL));
  if (!priv->qdiscs)
    return -ENOMEM;
  for (unsigned int n = 0; n < dev->num_tx_queues; n++) {
    // Queues beyond real_num_tx_queues are not in use now but still need a valid discipline, and
    // they get fq_codel whatever the default is.
    const Qdisc_ops *ops = n < dev->real_num_tx_queues ? default_qdisc_ops : &fq_codel_qdisc_ops;
    // The parent is mq's major with the class number as minor: under 8001:0, queue 2 gets parent
    // 8001:3.
    Qdisc *q = qdisc_create_dflt(netdev_get_tx_queue(dev, n), ops, TC_H_MAJ(sch->handle) | (n + 1));
    // The children made so far stay in the array, and the caller's error path releases them
    // through mq_destroy.
    if (!q)
      return -ENOMEM;
    priv->qdiscs[n] = q;
    q->flags |= QDISC_ONE_TXQUEUE | QDISC_NO_PARENT;
  }
  sch->flags |= QDISC_MQ_ROOT;
  return 0;
}

void mq_attach(Qdisc *sch) {
  net_device *dev = qdisc_dev(sch);
  mq_sched *priv = mq_priv(sch);
  for (unsigned int n = 0; n < dev->num_tx_queues; n++) {
    Qdisc *q = priv->qdiscs[n];
    // The child's only reference moves from the array to the queue. The discipline it displaces
    // comes back with the queue's reference, which is dropped here.
    Qdisc *old = dev_graft_qdisc(netdev_get_tx_queue(dev, n), q);
    if (old)
      qdisc_destroy(old);
    // Children of unused queues are left out of the device's hash, so hash walks such as the qdisc
    // dump do not list them.
    if (n < dev->real_num_tx_queues)
      qdisc_hash_add(q, false);
  }
  kfree(priv->qdiscs);
  priv->qdiscs = nullptr;
}

// mq's own counters are the sums of its queues' disciplines at dump time.
int mq_dump(Qdisc *sch, skbuff *) {
  net_device *dev = qdisc_dev(sch);
  // The sums start from zero on each dump; without this, a second dump would add to the first.
  sch->q.qlen = 0;
  sch->bstats = {};
  sch->qstats = {};
  for (unsigned int n = 0; n < dev->num_tx_queues; n++) {
    Qdisc *q = netdev_get_tx_queue(dev, n)->qdisc_sleeping;
    bh_guard bh;
    sch->q.qlen += q->q.qlen;
    sch->bstats.bytes += q->bstats.bytes;
    sch->bstats.packets += q->bstats.packets;
    sch->qstats.backlog += q->qstats.backlog;
    sch->qstats.drops += q->qstats.drops;
    sch->qstats.requeues += q->qstats.requeues;
    sch->qstats.overlimits += q->qstats.overlimits;
  }
  return 0;
}

// Class n is transmit queue n - 1.
netdev_queue *mq_queue_get(Qdisc *sch, unsigned long cl) {
  net_device *dev = qdisc_dev(sch);
  // Class 0 wraps to the largest unsigned long, so the range check below rejects it along with
  // numbers that are too high.
  unsigned long ntx = cl - 1;
  if (ntx >= dev->num_tx_queues)
    return nullptr;
  return netdev_get_tx_queue(dev, static_cast<unsigned int>(ntx));
}

netdev_queue *mq_select_queue(Qdisc *sch, tc_header *tch) {
  netdev_queue *dev_queue = mq_queue_get(sch, TC_H_MIN(tch->tch_parent));
  // A parent of 8001:3 selects queue 2. A minor that matches no queue falls back to queue 0, so
  // the result is not null.
  return dev_queue ? dev_queue : netdev_get_tx_queue(qdisc_dev(sch), 0);
}

// The class must come from mq_find, since the queue is used without a null check. The old child is
// handed back with its reference for the caller to announce and drop.
int mq_graft(Qdisc *sch, unsigned long cl, Qdisc *child, Qdisc **old) {
  netdev_queue *dev_queue = mq_queue_get(sch, cl);
  net_device *dev = qdisc_dev(sch);
  bool up = dev->flags & IFF_UP;
  if (up)
    dev_deactivate(dev);
  *old = dev_graft_qdisc(dev_queue, child);
  if (child)
    child->flags |= QDISC_ONE_TXQUEUE | QDISC_NO_PARENT;
  if (up)
    dev_activate(dev);
  return 0;
}

Qdisc *mq_leaf(Qdisc *sch, unsigned long cl) { return mq_queue_get(sch, cl)->qdisc_sleeping; }

unsigned long mq_find(Qdisc *sch, u32 classid) {
  unsigned int ntx = TC_H_MIN(classid);
  return mq_queue_get(sch, ntx) ? ntx : 0;
}

int mq_dump_class(Qdisc *sch, unsigned long cl, skbuff *, tc_header *tch) {
  tch->tch_parent = TC_HANDLE_ROOT;
  // The handle arrives holding mq's own handle with minor 0, so OR-ing in the class completes it:
  // 8001:0 becomes 8001:3 for class 3.
  tch->tch_handle |= TC_H_MIN(static_cast<u32>(cl));
  tch->tch_info = mq_leaf(sch, cl)->handle;
  return 0;
}

int mq_dump_class_stats(Qdisc *sch, unsigned long cl, gnet_dump *d) {
  Qdisc *child = mq_leaf(sch, cl);
  const gnet_stats_basic *bstats = &child->bstats;
  if ((child->flags & QDISC_CPU_STATS) && child->percpu_bstats)
    bstats = static_cast<const gnet_stats_basic *>(child->percpu_bstats);
  if (gnet_stats_copy_basic(&child->running, d, bstats) < 0 ||
      gnet_stats_copy_queue(d, &child->qstats, child->q.qlen) < 0)
    return -1;
  return 0;
}

void mq_walk(Qdisc *sch, qdisc_walker *arg) {
  net_device *dev = qdisc_dev(sch);
  if (arg->stop)
    return;
  // count ends as the number of classes passed, which a dump gives back as skip. With skip 3 the
  // walk starts at class 4; if class 6 does not fit, count is 5 and the next walk starts at class
  // 6.
  arg->count = arg->skip;
  for (unsigned int ntx = static_cast<unsigned int>(arg->skip); ntx < dev->num_tx_queues; ntx++) {
    if (arg->fn(sch, ntx + 1, arg) < 0) {
      arg->stop = 1;
      break;
    }
    arg->count++;
  }
}

const Qdisc_class_ops mq_class_ops = {
    .select_queue = mq_select_queue,
    .graft = mq_graft,
    .leaf = mq_leaf,
    .find = mq_find,
    .walk = mq_walk,
    .dump = mq_dump_class,
    .dump_stats = mq_dump_class_stats,
};

int blackhole_enqueue(skbuff *skb, Qdisc *sch, skbuff **to_free) {
  // Unlike noop_enqueue, this passes the discipline along, so the drop shows in its counters.
  qdisc_drop(skb, sch, to_free);
  return XMIT_FLAG_BYPASS;
}

skbuff *blackhole_dequeue(Qdisc *) { return nullptr; }

}  // namespace

// Packets go to the children on the queues and not through the root, so the root's own queue
// operations are the noop ones and would drop anything passed to them.
Qdisc_ops mq_qdisc_ops = {
    .cl_ops = &mq_class_ops,
    .id = "mq",
    .priv_size = sizeof(mq_sched),
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .peek = noop_dequeue,
    .init = mq_init,
    .destroy = mq_destroy,
    .attach = mq_attach,
    .dump = mq_dump,
};

Qdisc_ops blackhole_qdisc_ops = {
    .id = "blackhole",
    .enqueue = blackhole_enqueue,
    .dequeue = blackhole_dequeue,
    .peek = blackhole_dequeue,
};

int blackhole_init() {
  (void)pktsched_init();
  return register_qdisc(&blackhole_qdisc_ops);
}
device_initcall(blackhole_init);

}  // namespace zavik
