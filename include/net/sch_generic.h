// Queueing disciplines: the record every discipline shares, its operation
// table, the built-in "noop" and "noqueue", and the transmit run.
#pragma once

#include <net/dev_core.h>
#include <zavik/atomic.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>

namespace zavik {

struct Qdisc;
struct nlattr;
struct Qdisc_class_ops;

inline constexpr u32 QDISC_BUILTIN = 0x1;
inline constexpr u32 QDISC_INGRESS = 0x2;
inline constexpr u32 QDISC_CAN_BYPASS = 0x4;
inline constexpr u32 QDISC_MQ_ROOT = 0x8;
inline constexpr u32 QDISC_ONE_TXQUEUE = 0x10;
inline constexpr u32 QDISC_CPU_STATS = 0x20;
inline constexpr u32 QDISC_NO_PARENT = 0x40;
inline constexpr u32 QDISC_INVISIBLE = 0x80;
inline constexpr u32 QDISC_WARN_NONWC = 0x10000;

enum : int { QDISC_STATE_SCHED, QDISC_STATE_DEACTIVATED };

inline constexpr int XMIT_RESULT_OK = 0;
inline constexpr int XMIT_RESULT_DROP = 1;
inline constexpr int XMIT_RESULT_CONGESTED = 2;
inline constexpr int XMIT_FLAG_STOLEN = 0x10000;
inline constexpr int XMIT_FLAG_BYPASS = 0x20000;

inline constexpr u32 TC_HANDLE_ROOT = 0xFFFFFFFFu;
inline constexpr u32 TC_HANDLE_INGRESS = 0xFFFFFFF1u;

struct Qdisc_ops {
  Qdisc_ops *next;
  const Qdisc_class_ops *cl_ops;
  char id[16];
  unsigned int priv_size;
  int (*enqueue)(skbuff *skb, Qdisc *sch, skbuff **to_free);
  skbuff *(*dequeue)(Qdisc *sch);
  skbuff *(*peek)(Qdisc *sch);
  int (*init)(Qdisc *sch, nlattr *arg);
  void (*reset)(Qdisc *sch);
  void (*destroy)(Qdisc *sch);
  int (*change)(Qdisc *sch, nlattr *arg);
  void (*attach)(Qdisc *sch);
  int (*dump)(Qdisc *sch, skbuff *skb);
  int (*dump_stats)(Qdisc *sch, void *d);
  void *owner;
};

struct gnet_stats_basic {
  u64 bytes;
  u32 packets;
};
struct gnet_stats_queue {
  u32 qlen, backlog, drops, requeues, overlimits;
};

struct Qdisc {
  int (*enqueue)(skbuff *skb, Qdisc *sch, skbuff **to_free);
  skbuff *(*dequeue)(Qdisc *sch);
  u32 flags;
  u32 limit;
  const Qdisc_ops *ops;
  void *stab;
  hlist_node hash_node;
  u32 handle;
  u32 parent;
  netdev_queue *dev_queue;
  void *rate_est;
  void *percpu_bstats;
  void *percpu_qstats;
  skbuff *requeued;
  skbuff_queue q;
  gnet_stats_basic bstats;
  u32 running;
  gnet_stats_queue qstats;
  unsigned long state;
  Qdisc *output_next;
  skbuff *foreign_txq_skb;
  rcu_head rcu;
  u32 padded;
  atomic_t refcnt;
};

extern Qdisc noop_qdisc;
extern Qdisc_ops noop_qdisc_ops;
extern Qdisc_ops noqueue_qdisc_ops;
extern netdev_queue noop_netdev_queue;
// The root of a device with several transmit queues.
extern Qdisc_ops mq_qdisc_ops;
// The default discipline of new single queues (fq_codel once registered).
extern const Qdisc_ops *default_qdisc_ops;

inline void *qdisc_priv(Qdisc *q) {
  return reinterpret_cast<char *>(q) + ((sizeof(Qdisc) + 63) & ~static_cast<size_t>(63));
}
inline net_device *qdisc_dev(const Qdisc *q) { return q->dev_queue->dev; }
inline unsigned int qdisc_pkt_len(const skbuff *skb) { return *reinterpret_cast<const unsigned int *>(skb->cb); }
inline void qdisc_set_pkt_len(skbuff *skb, unsigned int len) { *reinterpret_cast<unsigned int *>(skb->cb) = len; }
inline bool qdisc_run_begin(Qdisc *q) {
  if (q->running & 1)
    return false;
  q->running++;
  return true;
}
inline void qdisc_run_end(Qdisc *q) { q->running++; }
inline bool qdisc_is_running(const Qdisc *q) { return q->running & 1; }
inline void __qdisc_drop(skbuff *skb, skbuff **to_free) {
  skb->next = *to_free;
  *to_free = skb;
}
inline int qdisc_drop(skbuff *skb, Qdisc *sch, skbuff **to_free) {
  __qdisc_drop(skb, to_free);
  sch->qstats.drops++;
  return XMIT_RESULT_DROP;
}
inline void qdisc_bstats_update(Qdisc *sch, const skbuff *skb) {
  sch->bstats.bytes += qdisc_pkt_len(skb);
  sch->bstats.packets += skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
}

Qdisc *qdisc_alloc(netdev_queue *dev_queue, const Qdisc_ops *ops);
Qdisc *qdisc_create_dflt(netdev_queue *dev_queue, const Qdisc_ops *ops, u32 parentid);
void qdisc_reset(Qdisc *q);
void qdisc_destroy(Qdisc *q);
Qdisc *dev_graft_qdisc(netdev_queue *dev_queue, Qdisc *qdisc);
void __qdisc_run(Qdisc *q);
inline void qdisc_run(Qdisc *q) {
  if (qdisc_run_begin(q))
    __qdisc_run(q);
}
int sch_direct_xmit(skbuff *skb, Qdisc *q, net_device *dev, netdev_queue *txq, void *root_lock, bool validate);
// The packets the driver did not take go back to the discipline, which is
// scheduled again; 0.
int sch_direct_xmit_requeue(skbuff *skb, Qdisc *q, net_device *dev, int ret);
// sch_direct_xmit where it is inline (the empty discipline's bypass):
// validation, the transmit lock and the driver. Nonzero when the run may
// go on (the queue is not stopped and holds packets).
__always_inline int __sch_direct_xmit(skbuff *skb, Qdisc *q, net_device *dev, netdev_queue *txq, bool validate) {
  int ret = NETDEV_TX_BUSY;
  if (validate) {
    skb = __validate_xmit_skb_list(skb, dev);
    if (!skb)
      return static_cast<int>(q->q.qlen);
  }
  bool lltx = dev->features & NETIF_F_LLTX;
  if (!lltx)
    txq->xmit_lock_owner = 0;
  if (!netif_xmit_frozen_or_stopped(txq))
    skb = __dev_hard_start_xmit(skb, dev, txq, &ret);
  if (!lltx)
    txq->xmit_lock_owner = -1;
  if (__builtin_expect(dev_xmit_complete(ret), 1)) {
    // An empty discipline ends the run whatever the queue's state.
    const int qlen = static_cast<int>(q->q.qlen);
    return qlen && !netif_xmit_frozen_or_stopped(txq) ? qlen : 0;
  }
  return sch_direct_xmit_requeue(skb, q, dev, ret);
}
skbuff *qdisc_peek_dequeued(Qdisc *sch);
int noop_enqueue(skbuff *skb, Qdisc *q, skbuff **to_free);
skbuff *noop_dequeue(Qdisc *q);

}  // namespace zavik

namespace zavik {

struct tc_header;
struct gnet_dump;
struct tcf_block;

// Visits the classes of a classful discipline: `skip` classes are passed
// over, `count` counts the visits and a negative result of `fn` sets `stop`.
struct qdisc_walker {
  int stop;
  int skip;
  int count;
  int (*fn)(Qdisc *q, unsigned long cl, qdisc_walker *w);
};

// The operations of a discipline with classes. A class is named by an
// opaque reference; 0 is no class.
struct Qdisc_class_ops {
  netdev_queue *(*select_queue)(Qdisc *sch, tc_header *tch);
  int (*graft)(Qdisc *sch, unsigned long cl, Qdisc *child, Qdisc **old);
  Qdisc *(*leaf)(Qdisc *sch, unsigned long cl);
  void (*qlen_notify)(Qdisc *sch, unsigned long cl);
  unsigned long (*find)(Qdisc *sch, u32 classid);
  int (*change)(Qdisc *sch, u32 classid, u32 parentid, nlattr **tca, unsigned long *cl);
  int (*delete_class)(Qdisc *sch, unsigned long cl);
  void (*walk)(Qdisc *sch, qdisc_walker *w);
  zavik::tcf_block *(*tcf_block)(Qdisc *sch, unsigned long cl);
  unsigned long (*bind_tcf)(Qdisc *sch, unsigned long parent, u32 classid);
  void (*unbind_tcf)(Qdisc *sch, unsigned long cl);
  int (*dump)(Qdisc *sch, unsigned long cl, skbuff *skb, tc_header *tch);
  int (*dump_stats)(Qdisc *sch, unsigned long cl, gnet_dump *d);
};

}  // namespace zavik
