// The transmit core: the queueing length, queue choice, the empty-discipline
// bypass, the queue-less path of virtual devices, the driver call, copies
// for the taps, the transmit softirq and queue counts.
#include <net/dev_core.h>
#include <net/flow_dissector.h>
#include <net/pkt_sched.h>
#include <net/sch_fq_codel.h>
#include <net/sch_generic.h>
#include <net/sch_run.h>
#include <net/sock.h>
#include <zavik/bottom_half.h>
#include <zavik/dql_complete.h>
#include <zavik/interrupt.h>
#include <zavik/jiffies.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/rtnetlink.h>
#include <zavik/timekeeping.h>

namespace zavik {

int xmit_recursion;
Qdisc *tx_plain_qdisc;

namespace {

constexpr u32 GSO_TCPV4 = 0x1, GSO_DODGY = 0x2, GSO_TCPV6 = 0x10;

// The length the discipline charges: a GSO packet counts every segment's
// headers. Out of line, so the transmit path keeps its registers.
noinline unsigned int gso_pkt_len(skbuff *skb) {
  unsigned int len = skb->len;
  skb_shared_info *sh = skb_shinfo(skb);
  unsigned int hdr_len = skb->transport_header - skb->mac_header;
  if (sh->gso_type & (GSO_TCPV4 | GSO_TCPV6)) {
    u8 th[20];
    if (skb_copy_bits(skb, skb_transport_offset(skb), th, sizeof(th)) == 0)
      hdr_len += (th[12] >> 4) * 4;
  } else {
    u8 uh[8];
    if (skb_copy_bits(skb, skb_transport_offset(skb), uh, sizeof(uh)) == 0)
      hdr_len += 8;
  }
  unsigned int segs = sh->gso_segs;
  if (sh->gso_type & GSO_DODGY)
    segs = (skb->len - hdr_len + sh->gso_size - 1) / sh->gso_size;
  if (segs)
    len += (segs - 1) * hdr_len;
  return len;
}

__always_inline void qdisc_pkt_len_init(skbuff *skb) {
  qdisc_set_pkt_len(skb, unlikely(skb_shinfo(skb)->gso_size) ? gso_pkt_len(skb) : skb->len);
}

// The bypass's send, once the discipline's run has begun: the packet goes
// to the driver, and whatever the driver left queued is run.
__always_inline int bypass_send(skbuff *skb, Qdisc *q, net_device *dev, netdev_queue *txq) {
  qdisc_bstats_update(q, skb);
  if (__sch_direct_xmit(skb, q, dev, txq, true))
    __qdisc_run(q);
  else
    qdisc_run_end(q);
  return NET_XMIT_SUCCESS;
}

// The general path, out of line: the bypass keeps its registers. A
// discipline known to hold packets (MayBypass false) skips the bypass test.
template <bool MayBypass>
__always_inline int qdisc_enqueue_xmit(skbuff *skb, Qdisc *q, net_device *dev, netdev_queue *txq) {
  // A size table and a deactivated discipline are tested in one word.
  unsigned long rare = reinterpret_cast<unsigned long>(q->stab) | (q->state & (1ul << QDISC_STATE_DEACTIVATED));
  OPTIMIZER_HIDE_VAR(rare);
  if (rare) {
    if (q->stab)
      __qdisc_calculate_pkt_len(skb, static_cast<const qdisc_size_table *>(q->stab));
    if (test_bit(QDISC_STATE_DEACTIVATED, &q->state)) {
      skb->next = nullptr;
      kfree_skb_list(skb);
      return NET_XMIT_DROP;
    }
  }
  if (MayBypass && (q->flags & QDISC_CAN_BYPASS) && !q->q.qlen && qdisc_run_begin(q))
    return bypass_send(skb, q, dev, txq);
  skbuff *to_free = nullptr;
  // The default discipline's enqueue inline.
  int rc = (q->enqueue == fq_codel_enqueue ? fq_codel_impl::enqueue(skb, q, &to_free) : q->enqueue(skb, q, &to_free)) &
           NET_XMIT_MASK;
  // A run of a single-queue discipline whose queue is stopped, with nothing
  // held back, would find no batch: it is not started.
  // The last two tests or-ed into one word (the compiler would branch on each).
  unsigned long held = reinterpret_cast<unsigned long>(q->requeued) | reinterpret_cast<unsigned long>(q->foreign_txq_skb);
  unsigned long free_to_run =
      (~q->flags & QDISC_ONE_TXQUEUE) | static_cast<unsigned long>(!netif_xmit_frozen_or_stopped(q->dev_queue));
  OPTIMIZER_HIDE_VAR(free_to_run);
  if (held || free_to_run)
    qdisc_run(q);
  if (to_free)
    kfree_skb_list(to_free);
  return rc;
}

template <bool MayBypass>
noinline int dev_qdisc_enqueue_xmit(skbuff *skb, Qdisc *q, net_device *dev, netdev_queue *txq) {
  return qdisc_enqueue_xmit<MayBypass>(skb, q, dev, txq);
}

// The general path's bypass step for a discipline known to be empty, idle,
// active, without a size table and bypassable: the packet's validation
// and the driver, with the queue's state tested there.
noinline int dev_qdisc_bypass_xmit(skbuff *skb, Qdisc *q, net_device *dev, netdev_queue *txq) {
  q->running++;
  return bypass_send(skb, q, dev, txq);
}

// The bypass step for a packet with its checksum pending (a validation is
// then always needed): the validation without the test for none.
noinline int dev_qdisc_bypass_csum_xmit(skbuff *skb, Qdisc *q, net_device *dev, netdev_queue *txq) {
  q->running++;
  qdisc_bstats_update(q, skb);
  if (skb_xmit_sw_csum_only(skb, dev)) {
    skb = validate_xmit_sw_csum(skb, dev);
  } else {
    bool again = false;
    skb = validate_xmit_skb_list(skb, dev, &again);
  }
  if (skb ? __sch_direct_xmit(skb, q, dev, txq, false) : static_cast<int>(q->q.qlen))
    __qdisc_run(q);
  else
    qdisc_run_end(q);
  return NET_XMIT_SUCCESS;
}

// A discipline's packet. A discipline holding packets queues it at once.
// An empty one that may be bypassed (active, bypassable; with no tap
// anywhere this is the remembered discipline, tested once), without a size
// table and not running sends it directly: the usual packet inline, its tests
// or-ed into one word (the compiler would branch on each): a lone packet
// needing no validation; no transmit hook, a device that takes its
// transmit lock and a queue neither stopped nor frozen. Any other packet
// takes the same steps in the same order out of line, a pending checksum
// without the other tests.
__always_inline int qdisc_xmit(skbuff *skb, Qdisc *q, net_device *dev, netdev_queue *txq) {
  const net_device_ops *ops = dev->netdev_ops;
  if (q->q.qlen)
    return qdisc_enqueue_xmit<false>(skb, q, dev, txq);
  if (q != read_once_ptr(tx_plain_qdisc)) {
    unsigned long life = (q->state & (1ul << QDISC_STATE_DEACTIVATED)) | (~q->flags & QDISC_CAN_BYPASS) | ptype_taps;
    OPTIMIZER_HIDE_VAR(life);
    if (life)
      return dev_qdisc_enqueue_xmit<true>(skb, q, dev, txq);
    write_once_ptr(tx_plain_qdisc, q);
  }
  // The size table is tested here: a change of an existing discipline
  // can give it one.
  unsigned long busy = reinterpret_cast<unsigned long>(q->stab) | (q->running & 1) | static_cast<unsigned long>(!ops);
  OPTIMIZER_HIDE_VAR(busy);
  if (busy)
    return dev_qdisc_enqueue_xmit<true>(skb, q, dev, txq);
  if (skb->ip_summed == CHECKSUM_PARTIAL)
    return dev_qdisc_bypass_csum_xmit(skb, q, dev, txq);
  unsigned long other = skb_xmit_shape_bits(skb) | reinterpret_cast<unsigned long>(skb->next) |
                        reinterpret_cast<unsigned long>(ops->ndo_features_check) |
                        reinterpret_cast<unsigned long>(dev->mangle_tx) |
                        static_cast<unsigned long>((dev->features & NETIF_F_LLTX) != 0) |
                        (txq->state & ((1ul << __QUEUE_STATE_DRV_XOFF) | (1ul << __QUEUE_STATE_STACK_XOFF) |
                                       (1ul << __QUEUE_STATE_FROZEN)));
  OPTIMIZER_HIDE_VAR(other);
  if (other)
    return dev_qdisc_bypass_xmit(skb, q, dev, txq);
  q->running++;
  qdisc_bstats_update(q, skb);
  txq->xmit_lock_owner = 0;
  skb->xmit_more = false;
  int rc = ops->ndo_start_xmit(skb, dev);
  if (rc == NETDEV_TX_OK)
    txq->trans_start = jiffies;
  txq->xmit_lock_owner = -1;
  if (__builtin_expect(dev_xmit_complete(rc), 1)) {
    if (q->q.qlen && !netif_xmit_frozen_or_stopped(txq))
      __qdisc_run(q);
    else
      qdisc_run_end(q);
  } else if (sch_direct_xmit_requeue(skb, q, dev, rc)) {
    __qdisc_run(q);
  } else {
    qdisc_run_end(q);
  }
  return NET_XMIT_SUCCESS;
}

}  // namespace

// A list of packets, one at a time: the driver may stop the queue between two.
skbuff *dev_hard_start_xmit_list(skbuff *first, net_device *dev, netdev_queue *txq, int *ret) {
  skbuff *skb = first;
  int rc = NETDEV_TX_OK;
  while (skb) {
    skbuff *next = skb->next;
    skb->next = nullptr;
    rc = dev_xmit_one(skb, dev, txq, next != nullptr);
    if (!dev_xmit_complete(rc)) {
      skb->next = next;
      goto out;
    }
    skb = next;
    if (skb && netif_xmit_stopped(txq)) {
      rc = NETDEV_TX_BUSY;
      break;
    }
  }
out:
  *ret = rc;
  return skb;
}

skbuff *dev_hard_start_xmit(skbuff *first, net_device *dev, netdev_queue *txq, int *ret) {
  return __dev_hard_start_xmit(first, dev, txq, ret);
}

void dev_queue_xmit_nit(skbuff *skb, net_device *dev) {
  packet_type *pt_prev = nullptr;
  skbuff *skb2 = nullptr;
  list_head *lists[] = {&ptype_all, &dev->ptype_all};
  for (list_head *head : lists) {
    packet_type *pt;
    list_for_each_entry(pt, head, list) {
      if (skb->sk && (pt->id_match ? pt->id_match(pt, skb->sk) : pt->af_packet_priv == skb->sk))
        continue;
      if (pt_prev) {
        atomic_inc(&skb2->users);
        pt_prev->func(skb2, skb->dev, pt_prev, skb->dev);
        pt_prev = pt;
        continue;
      }
      skb2 = skb_clone(skb, GFP_ATOMIC);
      if (!skb2)
        return;
      skb2->tstamp = 0;
      skb_reset_mac_header(skb2);
      if (skb_network_header(skb2) < skb2->data || skb_network_header(skb2) > skb_tail_pointer(skb2)) {
        printk_ratelimited(KERN_CRIT "protocol %04x is buggy, dev %s\n", ntohs(skb2->protocol), dev->name);
        skb_reset_network_header(skb2);
      }
      skb2->transport_header = skb2->network_header;
      skb2->pkt_type = PACKET_OUTGOING;
      pt_prev = pt;
    }
  }
  if (pt_prev) {
    if ((skb_shinfo(skb2)->tx_flags & SKBTX_DEV_ZEROCOPY) && skb_copy_ubufs(skb2, GFP_ATOMIC))
      kfree_skb(skb2);
    else
      pt_prev->func(skb2, skb->dev, pt_prev, skb->dev);
  }
}

u16 __skb_tx_hash(const net_device *dev, skbuff *skb, unsigned int num_tx_queues) {
  if (skb->queue_mapping) {
    u32 h = skb->queue_mapping - 1u;
    while (h >= num_tx_queues)
      h -= num_tx_queues;
    return static_cast<u16>(h);
  }
  u32 offset = 0, count = num_tx_queues;
  if (dev->num_tc) {
    u8 tc = dev->prio_tc_map[skb->priority & 15];
    offset = dev->tc_to_txq[tc].offset;
    count = dev->tc_to_txq[tc].count;
  }
  // A packet without a hash gets one from its headers, so that flows spread
  // over the queues instead of all taking the one of hash 0.
  return static_cast<u16>(offset + ((static_cast<u64>(skb_get_hash(skb)) * count) >> 32));
}

u16 __netdev_pick_tx(net_device *dev, skbuff *skb) {
  // Sockets cache no queue yet: every packet is hashed.
  return __skb_tx_hash(dev, skb, dev->real_num_tx_queues);
}

netdev_queue *netdev_pick_tx(net_device *dev, skbuff *skb, void *accel_priv) {
  int index = 0;
  if (dev->real_num_tx_queues != 1) {
    const net_device_ops *ops = dev->netdev_ops;
    index = ops->ndo_select_queue ? ops->ndo_select_queue(dev, skb, accel_priv, reinterpret_cast<void *>(__netdev_pick_tx))
                                  : __netdev_pick_tx(dev, skb);
    if (!accel_priv && static_cast<unsigned int>(index) >= dev->real_num_tx_queues) {
      pr_warn_ratelimited("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name, index,
                          dev->real_num_tx_queues);
      index = 0;
    }
  }
  skb->queue_mapping = static_cast<u16>(index);
  return netdev_get_tx_queue(dev, index);
}

namespace {

// A device with one queue in use needs no selection: inline here, where
// every packet passes.
__always_inline netdev_queue *pick_tx(net_device *dev, skbuff *skb, void *accel_priv) {
  if (likely(dev->real_num_tx_queues == 1)) {
    skb->queue_mapping = 0;
    return netdev_get_tx_queue(dev, 0);
  }
  return netdev_pick_tx(dev, skb, accel_priv);
}

// A device without a queue (or a "no queue" device that is down): the
// packet goes straight to the driver. Bottom halves are disabled.
noinline int xmit_no_queue(skbuff *skb, net_device *dev, netdev_queue *txq) {
  int rc = -ENOMEM;
  if (dev->flags & IFF_UP) {
    if (txq->xmit_lock_owner == 0 || xmit_recursion > XMIT_RECURSION_LIMIT) {
      printk_ratelimited(KERN_CRIT "Dead loop on virtual device %s, fix it urgently!\n", dev->name);
      goto drop;
    }
    skb = __validate_xmit_skb_list(skb, dev);
    if (!skb)
      return rc;
    bool lltx = dev->features & NETIF_F_LLTX;
    int saved_owner = txq->xmit_lock_owner;
    if (!lltx)
      txq->xmit_lock_owner = 0;
    if (!netif_xmit_stopped(txq)) {
      xmit_recursion++;
      skb = dev_hard_start_xmit(skb, dev, txq, &rc);
      xmit_recursion--;
      if (dev_xmit_complete(rc)) {
        if (!lltx)
          txq->xmit_lock_owner = saved_owner;
        return rc;
      }
    }
    if (!lltx)
      txq->xmit_lock_owner = saved_owner;
    printk_ratelimited(KERN_CRIT "Virtual device %s asks to queue packet!\n", dev->name);
  }
drop:
  atomic_inc(&dev->tx_dropped);
  kfree_skb_list(skb);
  return -ENETDOWN;
}

__always_inline int __dev_queue_xmit(skbuff *skb, void *accel_priv) {
  net_device *dev = skb->dev;
  int rc;
  skb_reset_mac_header(skb);
  // A sender that asked for it learns when its packet reached the queue.
  if (unlikely(skb_shinfo(skb)->tx_flags & SKBTX_SCHED_TSTAMP))
    __skb_tstamp_tx(skb, nullptr, skb->sk, SCM_TSTAMP_SCHED);
  local_bh_disable();
  qdisc_pkt_len_init(skb);
  if (dev->priv_flags & IFF_XMIT_DST_RELEASE) {
    // A route held without a reference (as forwarding holds it) is tested
    // first; clearing an empty field is harmless.
    const unsigned long refdst = skb->refdst;
    if (!(refdst & SKB_DST_NOREF) && refdst)
      dst_release(reinterpret_cast<dst_entry *>(refdst & SKB_DST_PTRMASK));
    skb->refdst = 0;
  }
  netdev_queue *txq = pick_tx(dev, skb, accel_priv);
  Qdisc *q = txq->qdisc;
  // A "no queue" device is queue-less while it is down too, when its queue
  // carries noop_qdisc: it refuses with ENETDOWN like any down queue-less
  // device rather than reporting congestion.
  if (likely(q && q->enqueue && ((dev->flags & IFF_UP) || !(dev->priv_flags & IFF_NO_QUEUE))))
    rc = qdisc_xmit(skb, q, dev, txq);
  else
    rc = xmit_no_queue(skb, dev, txq);
  local_bh_enable();
  return rc;
}

}  // namespace

int dev_queue_xmit(skbuff *skb) { return __dev_queue_xmit(skb, nullptr); }
int dev_queue_xmit_accel(skbuff *skb, void *accel_priv) { return __dev_queue_xmit(skb, accel_priv); }

namespace {

// With interrupts masked: the scheduled bit is tested and set under the
// same masking as the append, a plain read-modify-write of the state word.
__always_inline void schedule_qdisc_irqoff(Qdisc *q) {
  if (__test_and_set_bit(QDISC_STATE_SCHED, &q->state))
    return;
  q->output_next = nullptr;
  *softnet.output_queue_tailp = q;
  softnet.output_queue_tailp = &q->output_next;
  __raise_softirq_irqoff(NET_TX_SOFTIRQ);
}

__always_inline void schedule_qdisc(Qdisc *q) {
  irq_save_guard g;
  schedule_qdisc_irqoff(q);
}

__always_inline void schedule_queue(netdev_queue *txq) {
  Qdisc *q = txq->qdisc;
  if (!netif_xmit_stopped(txq) && q)
    schedule_qdisc(q);
}

}  // namespace

void __netif_schedule(Qdisc *q) { schedule_qdisc(q); }

void netif_schedule_queue(netdev_queue *txq) { schedule_queue(txq); }

void __netif_tx_wake_queue(netdev_queue *txq) {
  if (test_and_clear_bit(__QUEUE_STATE_DRV_XOFF, &txq->state) && txq->qdisc)
    __netif_schedule(txq->qdisc);
}

// The stack stops the queue while the bytes in flight exceed the limit and
// starts it again once completions bring them under. The bit changes are
// made under one masking of interrupts, as plain read-modify-writes.
void netdev_tx_sent_queue_over(netdev_queue *txq) {
  irq_save_guard g;
  __set_bit(__QUEUE_STATE_STACK_XOFF, &txq->state);
  // Completions may have made room meanwhile.
  if (dql_avail(&txq->dql_) >= 0)
    __clear_bit(__QUEUE_STATE_STACK_XOFF, &txq->state);
}

namespace {

__always_inline void completed_queue_room(netdev_queue *txq) {
  irq_save_guard g;
  if (__test_and_clear_bit(__QUEUE_STATE_STACK_XOFF, &txq->state)) {
    Qdisc *q = txq->qdisc;
    if (!netif_xmit_stopped(txq) && q)
      schedule_qdisc_irqoff(q);
  }
}

}  // namespace

// The room comes from the recomputation's own values: the completion path
// is serialised against queuing, so nothing was queued meanwhile.
void netdev_tx_completed_queue_bytes(netdev_queue *txq, unsigned int bytes) {
  if (dql_completed_room(&txq->dql_, bytes) >= 0 &&
      (*static_cast<volatile unsigned long *>(&txq->state) & (1ul << __QUEUE_STATE_STACK_XOFF)))
    completed_queue_room(txq);
}

void netdev_tx_reset_queue(netdev_queue *txq) {
  clear_bit(__QUEUE_STATE_STACK_XOFF, &txq->state);
  dql_reset(&txq->dql_);
}

void netif_tx_wake_all_queues(net_device *dev) {
  for (unsigned int i = 0; i < dev->num_tx_queues; i++)
    netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
}

namespace {

// Drops a reference; the last one queues the buffer for the transmit
// softirq to free.
__always_inline void kfree_skb_deferred(skbuff *skb, int reason) {
  if (!skb)
    return;
  if (atomic_read(&skb->users) == 1)
    atomic_set(&skb->users, 0);
  else if (!atomic_dec_and_test(&skb->users))
    return;
  skb->cb[47] = static_cast<char>(reason);
  irq_save_guard g;
  skb->next = softnet.completion_queue;
  softnet.completion_queue = skb;
  __raise_softirq_irqoff(NET_TX_SOFTIRQ);
}

}  // namespace

void __dev_kfree_skb_irq(skbuff *skb, int reason) { kfree_skb_deferred(skb, reason); }

namespace {

// The packets freed from interrupt context, taken whole.
noinline void net_tx_completions() {
  skbuff *clist;
  {
    irq_save_guard g;
    clist = softnet.completion_queue;
    softnet.completion_queue = nullptr;
  }
  while (clist) {
    skbuff *skb = clist;
    clist = clist->next;
    WARN_ON(atomic_read(&skb->users));
    if (skb->fclone != SKB_FCLONE_UNAVAILABLE)
      __kfree_skb(skb);
    else
      __kfree_skb_defer(skb);
  }
  __kfree_skb_flush();
}

// Disciplines taken from the output queue, in order, each with its
// scheduled bit cleared before it runs.
noinline void net_tx_run_list(Qdisc *head) {
  while (head) {
    Qdisc *q = head;
    head = head->output_next;
    clear_bit(QDISC_STATE_SCHED, &q->state);
    qdisc_run(q);
  }
}

}  // namespace

void net_tx_action(softirq_action *) {
  if (softnet.completion_queue)
    net_tx_completions();
  if (softnet.output_queue) {
    // The softirq loop runs its handlers with interrupts enabled.
    local_irq_disable();
    Qdisc *head = softnet.output_queue;
    softnet.output_queue = nullptr;
    softnet.output_queue_tailp = &softnet.output_queue;
    // A discipline alone on the list has its scheduled bit cleared here,
    // under the masking of the take, and is run without the list walk.
    const bool lone = head && !head->output_next;
    if (lone)
      __clear_bit(QDISC_STATE_SCHED, &head->state);
    local_irq_enable();
    // The usual discipline's run inline: the call level is spared.
    if (lone) {
      if (qdisc_run_begin(head)) {
        if (sch_run::fq_one_txq(head))
          sch_run::qdisc_run_fq(head);
        else
          __qdisc_run(head);
      }
    } else
      net_tx_run_list(head);
  }
}

int netif_set_real_num_tx_queues(net_device *dev, unsigned int txq) {
  if (txq < 1 || txq > dev->num_tx_queues)
    return -EINVAL;
  if (dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING) {
    ASSERT_RTNL();
    if (dev->num_tc) {
      if (dev->tc_to_txq[0].offset + dev->tc_to_txq[0].count > txq) {
        pr_warn("Number of in use tx queues changed invalidating tc mappings. Priority traffic classification disabled!\n");
        dev->num_tc = 0;
      } else {
        for (int i = 1; i < 16; i++) {
          int q = dev->prio_tc_map[i];
          if (dev->tc_to_txq[q].offset + dev->tc_to_txq[q].count > txq) {
            pr_warn("Number of in use tx queues changed. Priority %i to tc mapping %i is no longer valid. Setting map to 0\n",
                    i, q);
            dev->prio_tc_map[i] = 0;
          }
        }
      }
    }
    unsigned int old = dev->real_num_tx_queues;
    int rc = netdev_queue_update_kobjects(dev, static_cast<int>(old), static_cast<int>(txq));
    if (rc)
      return rc;
    dev->real_num_tx_queues = txq;
    if (txq < old) {
      synchronize_net();
      for (unsigned int i = txq; i < dev->num_tx_queues; i++) {
        Qdisc *q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        if (q)
          qdisc_reset(q);
      }
    }
    return 0;
  }
  dev->real_num_tx_queues = txq;
  return 0;
}

int netif_set_real_num_rx_queues(net_device *dev, unsigned int rxq) {
  if (rxq < 1 || rxq > dev->num_rx_queues)
    return -EINVAL;
  if (dev->reg_state == NETREG_REGISTERED) {
    ASSERT_RTNL();
    int rc = net_rx_queue_update_kobjects(dev, static_cast<int>(dev->real_num_rx_queues), static_cast<int>(rxq));
    if (rc)
      return rc;
  }
  dev->real_num_rx_queues = rxq;
  return 0;
}

int netdev_set_num_tc(net_device *dev, u8 num_tc) {
  if (num_tc > 16)
    return -EINVAL;
  dev->num_tc = num_tc;
  return 0;
}

int netdev_set_tc_queue(net_device *dev, u8 tc, u16 count, u16 offset) {
  if (tc >= dev->num_tc)
    return -EINVAL;
  dev->tc_to_txq[tc].count = count;
  dev->tc_to_txq[tc].offset = offset;
  return 0;
}

void netdev_reset_tc(net_device *dev) {
  dev->num_tc = 0;
  memset(dev->tc_to_txq, 0, sizeof(dev->tc_to_txq));
  memset(dev->prio_tc_map, 0, sizeof(dev->prio_tc_map));
}

int netdev_txq_to_tc(net_device *dev, unsigned int txq) {
  if (!dev->num_tc)
    return 0;
  for (int i = 0; i < 16; i++) {
    const netdev_tc_txq &t = dev->tc_to_txq[i];
    if (t.count && txq - t.offset < t.count)
      return i;
  }
  return -1;
}

}  // namespace zavik
