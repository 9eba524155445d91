// Statistics dumps (the nested form and the legacy flat record) and the
// rate estimator over a counter.
#pragma once

#include <net/sch_generic.h>

namespace zavik {

enum : int {
  TC_STATS_ATTR_UNSPEC,
  TC_STATS_ATTR_BASIC,
  TC_STATS_ATTR_RATE_EST,
  TC_STATS_ATTR_QUEUE,
  TC_STATS_ATTR_APP,
  TC_STATS_ATTR_RATE_EST64,
  TC_STATS_ATTR_PAD,
};

struct gnet_stats_basic_wire {
  u64 bytes;
  u32 packets;
  u32 pad;
};
struct gnet_stats_rate_est {
  u32 bps, pps;
};
struct gnet_stats_rate_est64 {
  u64 bps, pps;
};
struct gnet_estimator {
  s8 interval;
  u8 ewma_log;
};
struct tc_flat_stats {
  u64 bytes;
  u32 packets, drops, overlimits, bps, pps, qlen, backlog, pad;
};
static_assert(sizeof(tc_flat_stats) == 40);

struct net_rate_estimator;

struct gnet_dump {
  skbuff *skb;
  nlattr *tail;
  int compat_tc_stats;
  int compat_xstats;
  int padattr;
  void *xstats;
  int xstats_len;
  tc_flat_stats tc_stats;
};

int gnet_stats_start_copy_compat(skbuff *skb, int type, int tc_stats_type, int xstats_type, gnet_dump *d,
                                 int padattr);
int gnet_stats_start_copy(skbuff *skb, int type, gnet_dump *d, int padattr);
void __gnet_stats_copy_basic(const u32 *running, gnet_stats_basic *out, const gnet_stats_basic *b);
int gnet_stats_copy_basic(const u32 *running, gnet_dump *d, const gnet_stats_basic *b);
int gnet_stats_copy_rate_est(gnet_dump *d, net_rate_estimator *const *rate_est);
int gnet_stats_copy_queue(gnet_dump *d, const gnet_stats_queue *q, u32 qlen);
int gnet_stats_copy_app(gnet_dump *d, const void *st, int len);
int gnet_stats_finish_copy(gnet_dump *d);

int gen_new_estimator(gnet_stats_basic *bstats, net_rate_estimator **rate_est, const u32 *running,
                      const nlattr *opt);
int gen_replace_estimator(gnet_stats_basic *bstats, net_rate_estimator **rate_est, const u32 *running,
                          const nlattr *opt);
void gen_kill_estimator(net_rate_estimator **rate_est);
bool gen_estimator_active(net_rate_estimator *const *rate_est);
bool gen_estimator_read(net_rate_estimator *const *rate_est, gnet_stats_rate_est64 *sample);

}  // namespace zavik
