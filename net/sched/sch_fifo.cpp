// The FIFOs: "pfifo" limited in packets, "bfifo" limited in bytes and
// "pfifo_head_drop", which makes room by dropping its oldest packet.
#include <net/pkt_sched.h>
#include <net/sch_fq_codel.h>
#include <zavik/err.h>
#include <zavik/netlink.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zavik {

namespace {

// Applies no limit, so each enqueue method must test its own first. The skb list keeps the packet
// count, while the byte backlog has to be raised by hand here and lowered on every way out.
int enqueue_tail(skbuff *skb, Qdisc *sch) {
  __skb_queue_tail(&sch->q, skb);
  sch->qstats.backlog += qdisc_pkt_len(skb);
  return XMIT_RESULT_OK;
}

int bfifo_enqueue(skbuff *skb, Qdisc *sch, skbuff **to_free) {
  // The sum is taken in 64 bits: a backlog of 0xFFFFFF00 plus 512 bytes would wrap to 256 in 32
  // bits and pass the test. A packet that exactly fills the limit is accepted.
  if (static_cast<u64>(sch->qstats.backlog) + qdisc_pkt_len(skb) <= sch->limit)
    return enqueue_tail(skb, sch);
  return qdisc_drop(skb, sch, to_free);
}

int pfifo_enqueue(skbuff *skb, Qdisc *sch, skbuff **to_free) {
  if (sch->q.qlen < sch->limit)
    return enqueue_tail(skb, sch);
  return qdisc_drop(skb, sch, to_free);
}

int pfifo_tail_enqueue(skbuff *skb, Qdisc *sch, skbuff **to_free) {
  if (sch->q.qlen < sch->limit)
    return enqueue_tail(skb, sch);
  // A limit of 0 holds nothing: there is no head to give up for the newcomer.
  if (!sch->q.qlen)
    return qdisc_drop(skb, sch, to_free);
  // Taken before the swap, since the parents are told the net change in bytes.
  unsigned int prev_backlog = sch->qstats.backlog;
  skbuff *head = __skb_dequeue(&sch->q);
  sch->qstats.backlog -= qdisc_pkt_len(head);
  qdisc_drop(head, sch, to_free);
  enqueue_tail(skb, sch);
  // One packet left and one came, so the packet count changes by 0. Replacing a 1500-byte head
  // with a 100-byte packet reports 1400; the reverse reports -1400, which raises the parents'
  // backlog.
  qdisc_tree_reduce_backlog(sch, 0, static_cast<int>(prev_backlog - sch->qstats.backlog));
  return XMIT_RESULT_CONGESTED;
}

bool is_bfifo(const Qdisc *sch) { return sch->ops == &bfifo_qdisc_ops; }

// Serves as both init and change. Without options the limit comes from the device; with them it is
// copied from the payload. Lowering the limit drops nothing that is already queued.
int fifo_init(Qdisc *sch, nlattr *opt) {
  net_device *dev = qdisc_dev(sch);
  u64 wire = dev ? static_cast<u64>(dev->mtu) + dev->hard_header_len : 0;
  if (!opt) {
    u64 limit = dev ? dev->tx_queue_len : 0;
    if (is_bfifo(sch))
      limit *= wire;
    // For bfifo, a queue length of 1000 and frames of 1500 + 14 bytes give 1514000. The product is
    // formed in 64 bits and capped, so a large one cannot wrap to a small limit.
    sch->limit = limit > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(limit);
  } else {
    if (nla_len(opt) < static_cast<int>(sizeof(tc_fifo_qopt)))
      return -EINVAL;
    memcpy(&sch->limit, nla_data(opt), sizeof(u32));
  }
  // Bypassing the queue is allowed only if an empty queue would take the packet anyway: a
  // full-sized frame for bfifo, a single packet for the others.
  bool bypass = is_bfifo(sch) ? sch->limit >= wire : sch->limit >= 1;
  net_tx_bypass_changed();
  if (bypass)
    sch->flags |= QDISC_CAN_BYPASS;
  else
    sch->flags &= ~QDISC_CAN_BYPASS;
  return 0;
}

int fifo_dump(Qdisc *sch, skbuff *skb) {
  tc_fifo_qopt opt = {.limit = sch->limit};
  if (nla_put(skb, TCA_OPTIONS, sizeof(opt), &opt))
    return -1;
  return static_cast<int>(skb->len);
}

}  // namespace

skbuff *qdisc_dequeue_head(Qdisc *sch) {
  skbuff *skb = __skb_dequeue(&sch->q);
  if (!skb)
    return nullptr;
  skb->next = nullptr;
  sch->qstats.backlog -= qdisc_pkt_len(skb);
  // Sent traffic is counted on departure, so packets evicted from the head never enter these
  // totals.
  qdisc_bstats_update(sch, skb);
  return skb;
}

skbuff *qdisc_peek_head(Qdisc *sch) { return skb_peek(&sch->q); }

void qdisc_reset_queue(Qdisc *sch) {
  ASSERT_RTNL();
  if (sch->q.qlen) {
    skbuff *head = skb_peek(&sch->q);
    skbuff *tail = sch->q.prev;
    // The list is circular and its last packet points back at the queue head. The chain must be
    // cut here before it is handed over for freeing.
    tail->next = nullptr;
    rtnl_kfree_skbs(head, tail);
    __skb_queue_head_init(&sch->q);
  }
  sch->qstats.backlog = 0;
}

Qdisc_ops pfifo_qdisc_ops = {
    .id = "pfifo",
    .enqueue = pfifo_enqueue,
    .dequeue = qdisc_dequeue_head,
    .peek = qdisc_peek_head,
    .init = fifo_init,
    .reset = qdisc_reset_queue,
    .change = fifo_init,
    .dump = fifo_dump,
};

Qdisc_ops bfifo_qdisc_ops = {
    .id = "bfifo",
    .enqueue = bfifo_enqueue,
    .dequeue = qdisc_dequeue_head,
    .peek = qdisc_peek_head,
    .init = fifo_init,
    .reset = qdisc_reset_queue,
    .change = fifo_init,
    .dump = fifo_dump,
};

Qdisc_ops pfifo_head_drop_qdisc_ops = {
    .id = "pfifo_head_drop",
    .enqueue = pfifo_tail_enqueue,
    .dequeue = qdisc_dequeue_head,
    .peek = qdisc_peek_head,
    .init = fifo_init,
    .reset = qdisc_reset_queue,
    .change = fifo_init,
    .dump = fifo_dump,
};

// Changes the limit of a FIFO child; other disciplines are left as they are.
int fifo_set_limit(Qdisc *q, unsigned int limit) {
  // Skipping the first letter lets one test match pfifo, bfifo and pfifo_head_drop. Any other
  // discipline returns 0, which fifo_create_dflt takes as success.
  if (strncmp(q->ops->id + 1, "fifo", 4))
    return 0;
  if (!q->ops->change)
    return 0;
  auto *nla = static_cast<nlattr *>(kmalloc(NLA_HDRLEN + sizeof(u32), GFP_KERNEL));
  if (!nla)
    return -ENOMEM;
  nla->nla_type = 36;
  // fifo_init reads the length and the payload of this attribute but not its type.
  nla->nla_len = NLA_HDRLEN + sizeof(u32);
  memcpy(nla_data(nla), &limit, sizeof(limit));
  int ret = q->ops->change(q, nla);
  kfree(nla);
  return ret;
}

// Failure comes back as an error pointer, not null. If the limit cannot be set the new child is
// destroyed first, so the caller has nothing to release.
Qdisc *fifo_create_dflt(Qdisc *sch, Qdisc_ops *ops, unsigned int limit) {
  Qdisc *q = qdisc_create_dflt(sch->dev_queue, ops, TC_H_MAJ(sch->handle) | 1);
  if (!q)
    return ERR_PTR<Qdisc>(-ENOMEM);
  int err = fifo_set_limit(q, limit);
  if (err < 0) {
    qdisc_destroy(q);
    return ERR_PTR<Qdisc>(err);
  }
  return q;
}

}  // namespace zavik
