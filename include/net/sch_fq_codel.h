// fq_codel's records, configuration attributes and type table.
#pragma once

#include <net/sch_generic.h>
#include <zavik/list.h>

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

}  // namespace zavik
