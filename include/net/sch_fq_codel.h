// fq_codel's records, configuration attributes and type table.
#pragma once

#include <net/flow_dissector.h>
#include <net/sch_generic.h>
#include <zavik/list.h>
#include <zavik/rcupdate.h>
#include <zavik/timekeeping.h>

namespace zavik {

enum : int {
  FQ_CODEL_ATTR_UNSPEC,
  FQ_CODEL_ATTR_TARGET,
  FQ_CODEL_ATTR_LIMIT,
  FQ_CODEL_ATTR_INTERVAL,
  FQ_CODEL_ATTR_ECN,
  FQ_CODEL_ATTR_FLOWS,
  FQ_CODEL_ATTR_QUANTUM,
  FQ_CODEL_ATTR_CE_THRESHOLD,
  FQ_CODEL_ATTR_DROP_BATCH_SIZE,
  FQ_CODEL_ATTR_MEMORY_LIMIT,
  FQ_CODEL_ATTR_MAX = FQ_CODEL_ATTR_MEMORY_LIMIT,
};
// The options attribute of a discipline.
inline constexpr int TCA_OPTIONS = 2;
inline constexpr u32 FQ_CODEL_CE_DISABLED = 0x7fffffff;

// Extended statistics: a type word, then the discipline's counters (type 0)
// or one flow's state (type 1); 40 bytes.
inline constexpr u32 TCA_FQ_CODEL_XSTATS_QDISC = 0;
inline constexpr u32 TCA_FQ_CODEL_XSTATS_CLASS = 1;
struct tc_fq_codel_xstats {
  u32 type;
  union {
    struct {
      u32 maxpacket;
      u32 drop_overlimit;
      u32 ecn_mark;
      u32 new_flow_count;
      u32 new_flows_len;
      u32 old_flows_len;
      u32 ce_mark;
      u32 memory_usage;
      u32 drop_overmemory;
    } qdisc_stats;
    struct {
      s32 deficit;
      u32 ldelay;  // microseconds
      u32 count;
      u32 lastcount;
      u32 dropping;
      s32 drop_next;  // microseconds from now
    } class_stats;
  };
};
static_assert(sizeof(tc_fq_codel_xstats) == 40, "the extended statistics record");

struct codel_vars {
  u32 count;
  u32 lastcount;
  bool dropping;
  u16 inv_sqrt_count;
  u32 first_above_time;
  u32 drop_next;
  u32 last_sojourn;
};

struct fq_codel_flow {
  skbuff *head;
  skbuff *tail;
  list_head flowchain;
  s32 deficit;
  u32 dropped;
  codel_vars cvars;
};

struct fq_codel_sched {
  void *filter_list;
  void *block;
  fq_codel_flow *flows;
  u32 *backlogs;
  u32 flows_cnt;
  u32 quantum;
  u32 drop_batch_size;
  u32 memory_limit;
  u32 target;
  u32 ce_threshold;
  u32 interval;
  u32 mtu;
  bool ecn;
  u32 maxpacket;
  u32 drop_count;
  u32 drop_len;
  u32 ecn_mark;
  u32 ce_mark;
  u32 memory_usage;
  u32 drop_overmemory;
  u32 drop_overlimit;
  u32 new_flow_count;
  list_head new_flows;
  list_head old_flows;
  // Drained by a change, waiting to be reported to parents.
  u32 cstats_drop_count;
  u32 cstats_drop_len;
};

extern Qdisc_ops fq_codel_qdisc_ops;
#if !defined(ZAVIK_TARGET)
// Host tests move CoDel's clock (1024-nanosecond units) by hand.
void fq_codel_set_clock(u32 (*now)());
#endif

// The type's enqueue and dequeue. The transmit core and the run compare a
// discipline's operation with them and take the inline forms below.
int fq_codel_enqueue(skbuff *skb, Qdisc *sch, skbuff **to_free);
skbuff *fq_codel_dequeue(Qdisc *sch);

namespace fq_codel_impl {

// Times are 1024-nanosecond units compared on their signed difference.
inline bool codel_time_after(u32 a, u32 b) { return static_cast<s32>(a - b) > 0; }
inline bool codel_time_after_eq(u32 a, u32 b) { return static_cast<s32>(a - b) >= 0; }
inline bool codel_time_before(u32 a, u32 b) { return static_cast<s32>(a - b) < 0; }
// The monotonic clock in CoDel units. Host tests may set a clock of their
// own; the kernel reads the monotonic clock directly.
#if defined(ZAVIK_TARGET)
__always_inline u32 now_source() { return static_cast<u32>(ktime_get_ns() >> 10); }
#else
extern u32 (*test_clock)();
__always_inline u32 now_source() {
  if (unlikely(test_clock))
    return test_clock();
  return static_cast<u32>(ktime_get_ns() >> 10);
}
#endif

// The control block: the queueing length at 0, then CoDel's state.
struct fq_cb {
  unsigned int pkt_len;
  u32 enqueue_time;
  u32 mem_usage;
};
inline fq_cb *cb_of(skbuff *skb) { return reinterpret_cast<fq_cb *>(skb->cb); }

inline fq_codel_sched *priv(Qdisc *sch) { return static_cast<fq_codel_sched *>(qdisc_priv(sch)); }

__always_inline void flow_add(fq_codel_flow *f, skbuff *skb) {
  skb->next = nullptr;
  if (!f->head)
    f->head = skb;
  else
    f->tail->next = skb;
  f->tail = skb;
}

__always_inline skbuff *dequeue_head(fq_codel_flow *f) {
  skbuff *skb = f->head;
  f->head = skb->next;
  skb->next = nullptr;
  return skb;
}

// Out of line: a packet that filters classify; the batch drop at the
// limits; the control law's dropping state; the report of its drops when a
// flow gave no packet and when one leaves; a CE mark past the threshold.
int enqueue_filtered(skbuff *skb, Qdisc *sch, skbuff **to_free);
int enqueue_over(Qdisc *sch, unsigned int idx, skbuff *skb, skbuff **to_free, bool memory_limited);
skbuff *codel_dequeue_drop(Qdisc *sch, fq_codel_flow *flow, skbuff *skb, u32 now, bool drop);
void report_drops_emptied(Qdisc *sch);
void report_drops(Qdisc *sch);
bool ce_mark(skbuff *skb);

// The packet into flow idx (from 0).
__always_inline int enqueue_flow(skbuff *skb, Qdisc *sch, unsigned int idx, skbuff **to_free) {
  fq_codel_sched *q = priv(sch);
  cb_of(skb)->enqueue_time = now_source();
  fq_codel_flow *flow = &q->flows[idx];
  flow_add(flow, skb);
  q->backlogs[idx] += qdisc_pkt_len(skb);
  sch->qstats.backlog += qdisc_pkt_len(skb);
  if (list_empty(&flow->flowchain)) {
    list_add_tail(&flow->flowchain, &q->new_flows);
    q->new_flow_count++;
    flow->deficit = static_cast<s32>(q->quantum);
    flow->dropped = 0;
  }
  cb_of(skb)->mem_usage = skb->truesize;
  q->memory_usage += skb->truesize;
  bool memory_limited = q->memory_usage > q->memory_limit;
  if (__builtin_expect(++sch->q.qlen <= sch->limit && !memory_limited, 1))
    return XMIT_RESULT_OK;
  return enqueue_over(sch, idx, skb, to_free, memory_limited);
}

// The flow from the packet's priority (handle:N, N from 1 to the flow
// count) or, with no filter attached, from its flow hash. A packet without
// one (forwarded, an unconnected IPv4 datagram, a raw frame) is hashed from
// its headers here and keeps the hash; without that every such packet would
// share the flow of hash 0.
__always_inline int enqueue(skbuff *skb, Qdisc *sch, skbuff **to_free) {
  fq_codel_sched *q = priv(sch);
  const u32 prio = skb->priority;
  unsigned int idx;
  // The minor number first: a packet of priority 0 fails it at once.
  if ((prio & 0xffff) - 1u < q->flows_cnt && (prio & 0xffff0000u) == sch->handle)
    idx = (prio & 0xffff) - 1u;
  else if (!rcu_dereference(q->filter_list))
    idx = static_cast<unsigned int>((static_cast<u64>(skb_get_hash(skb)) * q->flows_cnt) >> 32);
  else
    return enqueue_filtered(skb, sch, to_free);
  return enqueue_flow(skb, sch, idx, to_free);
}

__always_inline skbuff *codel_take(Qdisc *sch, fq_codel_flow *flow) {
  if (!flow->head)
    return nullptr;
  fq_codel_sched *q = priv(sch);
  skbuff *skb = dequeue_head(flow);
  unsigned int idx = static_cast<unsigned int>(flow - q->flows);
  const unsigned int len = qdisc_pkt_len(skb);
  q->backlogs[idx] -= len;
  q->memory_usage -= cb_of(skb)->mem_usage;
  sch->q.qlen--;
  sch->qstats.backlog -= len;
  return skb;
}

__always_inline bool should_drop(Qdisc *sch, fq_codel_flow *flow, skbuff *skb, u32 now) {
  fq_codel_sched *q = priv(sch);
  codel_vars *v = &flow->cvars;
  if (!skb) {
    v->first_above_time = 0;
    return false;
  }
  const unsigned int len = qdisc_pkt_len(skb);
  v->last_sojourn = now - cb_of(skb)->enqueue_time;
  if (len > q->maxpacket)
    q->maxpacket = len;
  if (codel_time_before(v->last_sojourn, q->target) || sch->qstats.backlog <= q->mtu) {
    v->first_above_time = 0;
    return false;
  }
  if (v->first_above_time == 0) {
    v->first_above_time = now + q->interval;
    return false;
  }
  return codel_time_after(now, v->first_above_time);
}

// CoDel on one flow: a flow neither dropping nor due to drop gives its head
// packet here; the dropping state is out of line.
__always_inline skbuff *codel_dequeue(Qdisc *sch, fq_codel_flow *flow) {
  fq_codel_sched *q = priv(sch);
  codel_vars *v = &flow->cvars;
  skbuff *skb = codel_take(sch, flow);
  if (!skb) {
    v->dropping = false;
    return nullptr;
  }
  u32 now = now_source();
  bool drop = should_drop(sch, flow, skb, now);
  if (__builtin_expect(v->dropping | drop, 0))
    return codel_dequeue_drop(sch, flow, skb, now, drop);
  if (__builtin_expect(codel_time_after(v->last_sojourn, q->ce_threshold), 0) && ce_mark(skb))
    q->ce_mark++;
  return skb;
}

// Deficit round robin over the new flows, then the old ones.
__always_inline skbuff *dequeue(Qdisc *sch) {
  fq_codel_sched *q = priv(sch);
  for (;;) {
    list_head *head = &q->new_flows;
    if (list_empty(head)) {
      head = &q->old_flows;
      if (list_empty(head))
        return nullptr;
    }
    fq_codel_flow *flow = list_first_entry(head, fq_codel_flow, flowchain);
    if (flow->deficit <= 0) {
      flow->deficit += static_cast<s32>(q->quantum);
      // A flow alone on the old list (the new one is then empty) stays
      // where the move would put it, and is picked again.
      if (head != &q->old_flows || flow->flowchain.next != head) {
        list_move_tail(&flow->flowchain, &q->old_flows);
        continue;
      }
      if (flow->deficit <= 0)
        continue;
    }
    // The control law counts its drops and marks in the flow as it makes
    // them; the discipline's drops since the last report are told here.
    skbuff *skb = codel_dequeue(sch, flow);
    if (!skb) {
      // The drops are reported; then the flow moves to the old list's tail
      // when it came from the new list and old flows wait (so that they
      // are not starved), or leaves the lists.
      if (__builtin_expect(q->drop_count != 0, 0))
        report_drops_emptied(sch);
      if (head == &q->new_flows && !list_empty(&q->old_flows))
        list_move_tail(&flow->flowchain, &q->old_flows);
      else
        list_del_init(&flow->flowchain);
      continue;
    }
    // drop_len grows only with drop_count: both are zero without drops.
    if (__builtin_expect(q->drop_count != 0, 0))
      report_drops(sch);
    const unsigned int len = qdisc_pkt_len(skb);
    sch->bstats.bytes += len;
    sch->bstats.packets += skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
    flow->deficit -= static_cast<s32>(len);
    return skb;
  }
}

}  // namespace fq_codel_impl

}  // namespace zavik
