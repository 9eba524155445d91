// The transmit run's steps (dequeuing a batch, handing it to the driver),
// inline for the run itself and for the transmit softirq's lone discipline.
#pragma once

#include <net/dev_core.h>
#include <net/sch_fq_codel.h>
#include <net/sch_generic.h>
#include <zavik/jiffies.h>
#include <zavik/sched.h>

namespace zavik::sch_run {

__always_inline netdev_queue *skb_txq(Qdisc *q, const skbuff *skb) {
  net_device *dev = qdisc_dev(q);
  return netdev_get_tx_queue(dev, skb->queue_mapping);
}

// Fq: a single-queue fq_codel instance (the default discipline), tested
// once a run: its dequeue inline, its queue fixed. Any other instance calls
// its dequeue through the operation.
template <bool Fq>
__always_inline skbuff *dequeue_skb(Qdisc *q, bool *validate, int *packets) {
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
  // Read once: the dequeue call would make the compiler read it again.
  const bool one_txq = Fq || (q->flags & QDISC_ONE_TXQUEUE);
  if ((skb = q->foreign_txq_skb)) {
    if (netif_xmit_frozen_or_stopped(skb_txq(q, skb)))
      return nullptr;
    q->foreign_txq_skb = nullptr;
    q->qstats.backlog -= qdisc_pkt_len(skb);
    q->q.qlen--;
    skb->next = nullptr;
  } else {
    if (one_txq && netif_xmit_frozen_or_stopped(q->dev_queue))
      return nullptr;
    // fq_codel's dequeue leaves the packet unlinked.
    if (Fq) {
      skb = fq_codel_impl::dequeue(q);
      if (!skb)
        return nullptr;
    } else {
      skb = q->dequeue(q);
      if (!skb)
        return nullptr;
      skb->next = nullptr;
    }
  }
  skbuff *last = skb;
  if (one_txq) {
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

// The run of a claimed discipline from a batch on, with the quota left;
// the run is released at its end.
template <bool Fq>
__always_inline void qdisc_run_batches(Qdisc *q, int quota) {
  for (;;) {
    bool validate;
    int packets;
    skbuff *skb = dequeue_skb<Fq>(q, &validate, &packets);
    if (!skb)
      break;
    net_device *dev = qdisc_dev(q);
    // A single queue's packets all go to the discipline's own queue.
    netdev_queue *txq = (Fq || (q->flags & QDISC_ONE_TXQUEUE)) ? q->dev_queue : skb_txq(q, skb);
    if (!__sch_direct_xmit(skb, q, dev, txq, validate))
      break;
    quota -= packets;
    if (quota <= 0 || need_resched()) {
      __netif_schedule(q);
      break;
    }
  }
  qdisc_run_end(q);
}

// The driver call of the usual run's packet, its tests or-ed into one word
// (the compiler would branch on each): a lone packet to validate that needs
// nothing of validation, for a device with operations, no feature check of
// its own, no transmit hook and no lockless transmit, with no tap anywhere,
// on a queue neither stopped nor frozen. It takes __sch_direct_xmit's steps
// for such a packet; any other goes through __sch_direct_xmit.
__always_inline int sch_direct_xmit_usual(skbuff *skb, Qdisc *q, net_device *dev, netdev_queue *txq, bool validate) {
  const net_device_ops *ops = dev->netdev_ops;
  if (__builtin_expect(!ops, 0))
    return __sch_direct_xmit(skb, q, dev, txq, validate);
  unsigned long other = skb_xmit_shape_bits(skb) | reinterpret_cast<unsigned long>(skb->next) |
                        static_cast<unsigned long>(skb->ip_summed == CHECKSUM_PARTIAL) |
                        static_cast<unsigned long>(!validate) | reinterpret_cast<unsigned long>(ops->ndo_features_check) |
                        reinterpret_cast<unsigned long>(dev->mangle_tx) | ptype_taps |
                        static_cast<unsigned long>((dev->features & NETIF_F_LLTX) != 0) |
                        (txq->state & ((1ul << __QUEUE_STATE_DRV_XOFF) | (1ul << __QUEUE_STATE_STACK_XOFF) |
                                       (1ul << __QUEUE_STATE_FROZEN)));
  OPTIMIZER_HIDE_VAR(other);
  if (other)
    return __sch_direct_xmit(skb, q, dev, txq, validate);
  skb->prev = skb;
  txq->xmit_lock_owner = 0;
  skb->xmit_more = false;
  const int rc = ops->ndo_start_xmit(skb, dev);
  if (rc == NETDEV_TX_OK)
    txq->trans_start = jiffies;
  txq->xmit_lock_owner = -1;
  if (__builtin_expect(dev_xmit_complete(rc), 1)) {
    const int qlen = static_cast<int>(q->q.qlen);
    return qlen && !netif_xmit_frozen_or_stopped(txq) ? qlen : 0;
  }
  return sch_direct_xmit_requeue(skb, q, dev, rc);
}

// qdisc_run_batches<false> out of line: the run of a single-queue fq_codel
// instance after its first batch, which the byte limit seldom lets follow.
void qdisc_run_more(Qdisc *q, int quota);

// The run of a claimed single-queue fq_codel instance: its first batch
// without a loop (so nothing is set up for a second), the rest out of line.
__always_inline void qdisc_run_fq(Qdisc *q) {
  bool validate;
  int packets;
  skbuff *skb = dequeue_skb<true>(q, &validate, &packets);
  if (skb && sch_direct_xmit_usual(skb, q, qdisc_dev(q), q->dev_queue, validate)) {
    const int quota = dev_tx_weight - packets;
    if (quota > 0 && !need_resched()) {
      qdisc_run_more(q, quota);
      return;
    }
    __netif_schedule(q);
  }
  qdisc_run_end(q);
}

// The usual discipline of this system's ports.
__always_inline bool fq_one_txq(const Qdisc *q) {
  return q->dequeue == fq_codel_dequeue && (q->flags & QDISC_ONE_TXQUEUE);
}

}  // namespace zavik::sch_run
