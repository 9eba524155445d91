// The discipline record's life (allocation, default creation, reset,
// destruction, grafting), the built-in "noop" and "noqueue", the
// transmit run that moves batches from a discipline to the driver, and
// the disciplines' part in a device's life: activation, deactivation,
// the transmit watchdog and carrier.
#include <net/dev_core.h>
#include <net/gen_stats.h>
#include <net/pkt_sched.h>
#include <net/sch_fq_codel.h>
#include <net/sch_generic.h>
#include <net/sch_run.h>
#include <zavik/bottom_half.h>
#include <zavik/err.h>
#include <zavik/if_vlan.h>
#include <zavik/jiffies.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/timer.h>

// Static tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zavik {

// Keeps queueing discipline records alive and tied to device queues. Each transmit queue has two
// pointers: qdisc_sleeping, the configured discipline, and qdisc, the one senders use, which is
// noop_qdisc while the device is inactive. Grafting sets the first, dev_activate copies it to the
// second, and dev_deactivate puts noop_qdisc back and waits for transmitters still at work. A
// record lives by reference count, with one reference per queue that has it configured and one for
// dev->qdisc; built-in records are not counted. The watchdog timer holds a device reference of its
// own while pending.
int noop_enqueue(skbuff *skb, Qdisc *, skbuff **to_free) {
  __qdisc_drop(skb, to_free);
  return XMIT_RESULT_CONGESTED;
}
skbuff *noop_dequeue(Qdisc *) { return nullptr; }

namespace {
// qdisc_alloc has just copied noop_enqueue out of the table, so clearing the pointer here changes
// this record alone. The table keeps a callable enqueue while an initialised noqueue instance has
// none.
int noqueue_init(Qdisc *q, nlattr *) {
  q->enqueue = nullptr;
  return 0;
}
}  // namespace

Qdisc_ops noop_qdisc_ops = {.id = "noop", .enqueue = noop_enqueue, .dequeue = noop_dequeue, .peek = noop_dequeue};
Qdisc_ops noqueue_qdisc_ops = {
    .id = "noqueue", .enqueue = noop_enqueue, .dequeue = noop_dequeue, .peek = noop_dequeue, .init = noqueue_init};

netdev_queue noop_netdev_queue = {.qdisc = &noop_qdisc, .qdisc_sleeping = &noop_qdisc, .xmit_lock_owner = -1};

// The queue head must point at itself to be a valid empty list, since no __skb_queue_head_init
// runs on this static record. QDISC_BUILTIN makes qdisc_destroy ignore it, so the reference count
// can stay unset.
Qdisc noop_qdisc = {
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .flags = QDISC_BUILTIN,
    .ops = &noop_qdisc_ops,
    .dev_queue = &noop_netdev_queue,
    .q = {reinterpret_cast<skbuff *>(&noop_qdisc.q), reinterpret_cast<skbuff *>(&noop_qdisc.q), 0},
};

Qdisc *qdisc_alloc(netdev_queue *dev_queue, const Qdisc_ops *ops) {
  // The record is rounded up to a multiple of 64 so that the private area behind it starts on a
  // 64-byte boundary too; a record of 300 bytes would take 320.
  size_t size = ((sizeof(Qdisc) + 63) & ~static_cast<size_t>(63)) + ops->priv_size;
  char *block = static_cast<char *>(kzalloc(size, GFP_KERNEL));
  if (!block)
    return static_cast<Qdisc *>(ERR_PTR(-ENOBUFS));
  // A new discipline may sit where a remembered one was.
  net_tx_bypass_changed();
  Qdisc *sch = reinterpret_cast<Qdisc *>(block);
  // The retry asks for 63 spare bytes, enough to move up to the next boundary. A block that starts
  // 16 bytes past a boundary gives padded = 48. kfree needs the address of the block itself, so
  // whoever frees the record must first subtract padded.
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
  // This first reference belongs to the caller, who passes it on to a queue or to dev->qdisc, or
  // drops it with qdisc_destroy.
  atomic_set(&sch->refcnt, 1);
  return sch;
}

Qdisc *qdisc_create_dflt(netdev_queue *dev_queue, const Qdisc_ops *ops, u32 parentid) {
  Qdisc *sch = qdisc_alloc(dev_queue, ops);
  if (IS_ERR(sch))
    return nullptr;
  sch->parent = parentid;
  // A failed init is followed by qdisc_destroy, which calls the kind's destroy, so destroy has to
  // cope with a half-finished init. The caller sees null for this and for a failed allocation
  // alike.
  if (ops->init && ops->init(sch, nullptr)) {
    qdisc_destroy(sch);
    return nullptr;
  }
  return sch;
}

// Empties the discipline but leaves it configured. Packets parked in foreign_txq_skb and requeued
// sit in the common record and are freed here, and only then do qlen and backlog go to zero.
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
  // Null and built-in disciplines are accepted and ignored, so callers can pass whatever a queue
  // held. The teardown below runs for the last reference only.
  if (!q || (q->flags & QDISC_BUILTIN) || !atomic_dec_and_test(&q->refcnt))
    return;
  net_tx_bypass_changed();
  if (!hlist_unhashed(&q->hash_node))
    hlist_del(&q->hash_node);
  if (q->ops->reset)
    q->ops->reset(q);
  if (q->ops->destroy)
    q->ops->destroy(q);
  qdisc_put_stab(static_cast<qdisc_size_table *>(q->stab));
  q->stab = nullptr;
  gen_kill_estimator(reinterpret_cast<net_rate_estimator **>(&q->rate_est));
  if (q->dev_queue->dev)
    dev_put(q->dev_queue->dev);
  kfree_skb_list(q->requeued);
  kfree_skb(q->foreign_txq_skb);
  // A sender may still hold the record from an RCU read of txq->qdisc, so the memory waits for a
  // grace period, although packets and the device reference are already released.
  call_rcu(&q->rcu, [](rcu_head *head) {
    Qdisc *sch = container_of(head, Qdisc, rcu);
    kfree(sch->percpu_bstats);
    kfree(sch->percpu_qstats);
    kfree(reinterpret_cast<char *>(sch) - sch->padded);
  });
}

// Senders get noop_qdisc until dev_activate publishes the new discipline. The returned one still
// carries the queue's reference, which passes to the caller.
Qdisc *dev_graft_qdisc(netdev_queue *dev_queue, Qdisc *qdisc) {
  bh_guard bh;
  Qdisc *old = dev_queue->qdisc_sleeping;
  dev_queue->qdisc_sleeping = qdisc ? qdisc : &noop_qdisc;
  dev_queue->qdisc = &noop_qdisc;
  return old;
}

// Peeks by really dequeuing and parking the packet in requeued, so a second peek returns the same
// one. It is still waiting, so it is counted again: if dequeue took qlen from 3 to 2, it is back
// at 3.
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

int sch_direct_xmit(skbuff *skb, Qdisc *q, net_device *dev, netdev_queue *txq, void *, bool validate) {
  return __sch_direct_xmit(skb, q, dev, txq, validate);
}

// Parks a packet the driver did not take. The requeued slot is overwritten, so it must be empty on
// entry. The packet counts as queued again, and scheduling the discipline means the retry does not
// depend on a new packet arriving. Codes other than NETDEV_TX_BUSY are logged, but the packet is
// kept all the same.
int sch_direct_xmit_requeue(skbuff *skb, Qdisc *q, net_device *dev, int ret) {
  if (ret != NETDEV_TX_BUSY)
    pr_warn_ratelimited("BUG %s code %d qlen %d\n", dev->name, ret, q->q.qlen);
  q->requeued = skb;
  q->qstats.requeues++;
  q->qstats.backlog += qdisc_pkt_len(skb);
  q->q.qlen++;
  __netif_schedule(q);
  return 0;
}

// The usual discipline's run and any other's, each with its dequeue fixed.
void __qdisc_run(Qdisc *q) {
  if (sch_run::fq_one_txq(q))
    sch_run::qdisc_run_fq(q);
  else
    sch_run::qdisc_run_batches<false>(q, dev_tx_weight);
}

void sch_run::qdisc_run_more(Qdisc *q, int quota) { qdisc_run_batches<false>(q, quota); }

}  // namespace zavik

// ---- Device activation, the transmit watchdog and carrier ------------------------------

namespace zavik {

Qdisc *noop_qdisc_ptr() { return &noop_qdisc; }

namespace {

// Freezing keeps the driver's transmit out while the watchdog looks at the
// queue states; thawing schedules each queue's discipline again.
void netif_tx_freeze(net_device *dev) {
  for (unsigned int i = 0; i < dev->num_tx_queues; i++)
    set_bit(__QUEUE_STATE_FROZEN, &netdev_get_tx_queue(dev, i)->state);
}

void netif_tx_thaw(net_device *dev) {
  for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
    netdev_queue *txq = netdev_get_tx_queue(dev, i);
    clear_bit(__QUEUE_STATE_FROZEN, &txq->state);
    netif_schedule_queue(txq);
  }
}

bool qdisc_tx_is_noop(const net_device *dev) {
  for (unsigned int i = 0; i < dev->num_tx_queues; i++)
    if (netdev_get_tx_queue(dev, i)->qdisc != &noop_qdisc)
      return false;
  return true;
}

void dev_watchdog(unsigned long data) {
  auto *dev = reinterpret_cast<net_device *>(data);
  netif_tx_freeze(dev);
  if (!qdisc_tx_is_noop(dev) && netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
      netdev_queue *txq = netdev_get_tx_queue(dev, i);
      // Only a stopped queue can time out. With trans_start 1000 and watchdog_timeo 500, the first
      // jiffy that counts is 1501; time_after keeps the comparison right when jiffies wraps.
      if (netif_xmit_stopped(txq) && time_after(jiffies, txq->trans_start + dev->watchdog_timeo)) {
        txq->trans_timeout++;
        WARN_ONCE_AT("net/sched/sch_generic", 320, true,
                     KERN_INFO "NETDEV WATCHDOG: %s (%s): transmit queue %u timed out\n", dev->name,
                     netdev_drivername(dev), i);
        dev->netdev_ops->ndo_tx_timeout(dev);
        // The driver's handler is given the device, not a queue, so one call per tick serves
        // however many queues are stuck.
        break;
      }
    }
    // mod_timer returns 0 when the timer was not pending, and that new arming takes a device
    // reference. The dev_put at the end drops the one for the arming that just fired. When the
    // test above fails, the timer is not armed again and only the drop remains.
    if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + static_cast<unsigned long>(dev->watchdog_timeo))))
      dev_hold(dev);
  }
  netif_tx_thaw(dev);
  dev_put(dev);
}

void dev_watchdog_down(net_device *dev) {
  bh_guard bh;
  netif_tx_freeze(dev);
  // del_timer is true only when it cancelled a pending timer, whose reference is then dropped
  // here. A handler that has already started drops its own.
  if (del_timer(&dev->watchdog_timer))
    dev_put(dev);
  netif_tx_thaw(dev);
}

// A default discipline that cannot be made leaves noop_qdisc on the queue,
// which drops every packet; the message says why the device is silent.
void attach_one_default_qdisc(net_device *dev, netdev_queue *txq) {
  const Qdisc_ops *ops = (dev->priv_flags & IFF_NO_QUEUE) ? &noqueue_qdisc_ops : &fq_codel_qdisc_ops;
  Qdisc *q = qdisc_create_dflt(txq, ops, TC_HANDLE_ROOT);
  if (!q) {
    netdev_info(dev, "activation failed\n");
    return;
  }
  if (dev->num_tx_queues < 2)
    q->flags |= QDISC_ONE_TXQUEUE | QDISC_NO_PARENT;
  txq->qdisc_sleeping = q;
}

void attach_default_qdiscs(net_device *dev) {
  netdev_queue *txq = netdev_get_tx_queue(dev, 0);
  if (dev->num_tx_queues < 2 || (dev->priv_flags & IFF_NO_QUEUE)) {
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
      attach_one_default_qdisc(dev, netdev_get_tx_queue(dev, i));
    dev->qdisc = txq->qdisc_sleeping;
    // Queue 0 and dev->qdisc now share one record, and dev_shutdown drops a reference for each. If
    // creation failed, this is noop_qdisc, which is not counted.
    if (!(dev->qdisc->flags & QDISC_BUILTIN))
      atomic_inc(&dev->qdisc->refcnt);
    return;
  }
  Qdisc *q = qdisc_create_dflt(txq, &mq_qdisc_ops, TC_HANDLE_ROOT);
  if (!q) {
    netdev_info(dev, "activation failed\n");
    return;
  }
  // The reference from creation goes to dev->qdisc. The queues get mq's children through attach,
  // not mq itself.
  dev->qdisc = q;
  if (q->ops->attach)
    q->ops->attach(q);
}

void transition_one_qdisc(netdev_queue *txq, bool *need_watchdog) {
  Qdisc *q = txq->qdisc_sleeping;
  // The deactivated bit is cleared before the pointer is published, so a sender that sees the
  // discipline also finds it usable. Built-in records are shared between devices and are not
  // written to.
  if (!(q->flags & QDISC_BUILTIN))
    clear_bit(QDISC_STATE_DEACTIVATED, &q->state);
  rcu_assign_pointer(txq->qdisc, q);
  // The ingress queue passes null here, because it sends nothing and needs no transmit watchdog.
  if (need_watchdog) {
    txq->trans_start = 0;
    *need_watchdog = true;
  }
}

// Undoes transition_one_qdisc: marks the discipline, hides it from new senders, then empties it. A
// sender that picked it up earlier may still add packets, hence the second reset in
// dev_deactivate_many.
void dev_deactivate_queue(netdev_queue *txq) {
  bh_guard bh;
  Qdisc *q = txq->qdisc;
  if (q) {
    if (!(q->flags & QDISC_BUILTIN)) {
      net_tx_bypass_changed();
      set_bit(QDISC_STATE_DEACTIVATED, &q->state);
    }
    rcu_assign_pointer(txq->qdisc, &noop_qdisc);
    qdisc_reset(q);
  }
}

void dev_reset_queue(netdev_queue *txq) {
  if (txq->qdisc_sleeping) {
    bh_guard bh;
    qdisc_reset(txq->qdisc_sleeping);
  }
}

bool some_qdisc_is_busy(net_device *dev) {
  for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
    Qdisc *q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
    local_bh_disable();
    // A set QDISC_STATE_SCHED bit means a run is still due, so a discipline that is idle right now
    // can be busy too.
    bool busy = q && (qdisc_is_running(q) || test_bit(QDISC_STATE_SCHED, &q->state));
    local_bh_enable();
    if (busy)
      return true;
  }
  return false;
}

void init_one_queue(netdev_queue *txq) {
  txq->qdisc = &noop_qdisc;
  txq->qdisc_sleeping = &noop_qdisc;
}

void shutdown_one_queue(netdev_queue *txq) {
  Qdisc *q = txq->qdisc_sleeping;
  if (!q)
    return;
  rcu_assign_pointer(txq->qdisc, &noop_qdisc);
  txq->qdisc_sleeping = &noop_qdisc;
  qdisc_destroy(q);
}

}  // namespace

void dev_init_scheduler(net_device *dev) {
  dev->qdisc = &noop_qdisc;
  for (unsigned int i = 0; i < dev->num_tx_queues; i++)
    init_one_queue(netdev_get_tx_queue(dev, i));
  if (dev->ingress_queue)
    init_one_queue(dev->ingress_queue);
  setup_timer(&dev->watchdog_timer, dev_watchdog, reinterpret_cast<unsigned long>(dev));
}

void dev_activate(net_device *dev) {
  // noop_qdisc in dev->qdisc means that nothing is configured. A discipline the user attached
  // earlier is kept across down and up.
  if (dev->qdisc == &noop_qdisc)
    attach_default_qdiscs(dev);
  if (!netif_carrier_ok(dev))
    return;  // the next carrier-on event activates
  bool need_watchdog = false;
  for (unsigned int i = 0; i < dev->num_tx_queues; i++)
    transition_one_qdisc(netdev_get_tx_queue(dev, i), &need_watchdog);
  if (dev->ingress_queue)
    transition_one_qdisc(dev->ingress_queue, nullptr);
  if (need_watchdog) {
    netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    if (txq->trans_start != jiffies)
      txq->trans_start = jiffies;
    __netdev_watchdog_up(dev);
  }
}

// Works on a list of devices so that they share one grace period instead of waiting for one each.
void dev_deactivate_many(list_head *head) {
  net_device *dev;
  list_for_each_entry(dev, head, close_list) {
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
      dev_deactivate_queue(netdev_get_tx_queue(dev, i));
    if (dev->ingress_queue)
      dev_deactivate_queue(dev->ingress_queue);
    dev_watchdog_down(dev);
  }
  // No transmit call that picked up an old discipline is still running
  // after the grace period; the transmit softirq may still hold one.
  synchronize_net();
  list_for_each_entry(dev, head, close_list) {
    while (some_qdisc_is_busy(dev))
      yield();
    // With no transmitter left, this reset catches packets queued after the first one in
    // dev_deactivate_queue.
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
      dev_reset_queue(netdev_get_tx_queue(dev, i));
    if (dev->ingress_queue)
      dev_reset_queue(dev->ingress_queue);
  }
}

void dev_deactivate(net_device *dev) {
  LIST_HEAD(single);
  list_add(&dev->close_list, &single);
  dev_deactivate_many(&single);
  // Removing the list head, which lives on this stack, leaves dev->close_list linked to itself and
  // not to a dead frame.
  list_del(&single);
}

// The device must be deactivated first; the warning fires if its watchdog is still pending. Each
// queue's reference is dropped, then the one held by dev->qdisc.
void dev_shutdown(net_device *dev) {
  for (unsigned int i = 0; i < dev->num_tx_queues; i++)
    shutdown_one_queue(netdev_get_tx_queue(dev, i));
  if (dev->ingress_queue)
    shutdown_one_queue(dev->ingress_queue);
  qdisc_destroy(dev->qdisc);
  dev->qdisc = &noop_qdisc;
  WARN_ON_AT("net/sched/sch_generic", 864, timer_pending(&dev->watchdog_timer));
}

void netif_carrier_on(net_device *dev) {
  // Only a real change of the bit is counted and reported, so drivers may repeat the call. Before
  // registration the bit changes silently.
  if (!test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state))
    return;
  if (dev->reg_state == NETREG_UNINITIALIZED)
    return;
  atomic_inc(&dev->carrier_changes);
  linkwatch_fire_event(dev);
  // The watchdog does not arm itself again without carrier, so it has to be restarted here.
  if (netif_running(dev))
    __netdev_watchdog_up(dev);
}

void netif_carrier_off(net_device *dev) {
  if (test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state))
    return;
  if (dev->reg_state == NETREG_UNINITIALIZED)
    return;
  atomic_inc(&dev->carrier_changes);
  linkwatch_fire_event(dev);
}

// A VLAN device has no queue of its own: its real device's queues answer.
unsigned long dev_trans_start(net_device *dev) {
  if (is_vlan_dev(dev))
    dev = vlan_dev_real_dev(dev);
  unsigned long res = netdev_get_tx_queue(dev, 0)->trans_start;
  for (unsigned int i = 1; i < dev->num_tx_queues; i++) {
    // Activation sets trans_start to 0, so 0 is no real time stamp. Compared as a time it could
    // look later than a genuine one, so it is skipped.
    unsigned long val = netdev_get_tx_queue(dev, i)->trans_start;
    if (val && time_after(val, res))
      res = val;
  }
  return res;
}

}  // namespace zavik
