// The rate estimator: a timer samples a byte and packet counter every
// 250 ms << (interval + 2) and keeps exponentially weighted averages of the
// per-second rates in units of 1/256, with shifts only.
#include <net/gen_stats.h>
#include <zavik/bottom_half.h>
#include <zavik/jiffies.h>
#include <zavik/netlink.h>
#include <zavik/rcupdate.h>
#include <zavik/slab.h>
#include <zavik/timer.h>

namespace zavik {

struct net_rate_estimator {
  gnet_stats_basic *bstats;
  const u32 *running;
  u8 ewma_log;
  u8 intvl_log;
  u32 seq;
  u32 last_packets;
  u64 last_bytes;
  u64 avpps;
  u64 avbps;
  unsigned long next_jiffies;
  timer_list timer;
  rcu_head rcu;
};

namespace {

void est_fetch_counters(const net_rate_estimator *e, gnet_stats_basic *b) {
  __gnet_stats_copy_basic(e->running, b, e->bstats);
}

// Sample = delta * 2^(2 - intvl_log) per second, times 256, weighted by
// 2^-ewma_log. The shifts are split so that none is negative or reaches 64.
u64 est_sample(u64 delta, const net_rate_estimator *e) {
  return (delta << (10 - e->intvl_log)) >> e->ewma_log;
}

void est_timer(unsigned long data) {
  auto *e = reinterpret_cast<net_rate_estimator *>(data);
  gnet_stats_basic b;
  est_fetch_counters(e, &b);
  u64 brate = est_sample(b.bytes - e->last_bytes, e) - (e->avbps >> e->ewma_log);
  u64 rate = est_sample(static_cast<u64>(static_cast<u32>(b.packets - e->last_packets)), e) -
             (e->avpps >> e->ewma_log);
  e->seq++;
  e->avbps += brate;
  e->avpps += rate;
  e->seq++;
  e->last_bytes = b.bytes;
  e->last_packets = b.packets;
  e->next_jiffies += 25ul << e->intvl_log;
  if (time_after_eq(jiffies, e->next_jiffies))
    e->next_jiffies = jiffies + 1;
  mod_timer(&e->timer, e->next_jiffies);
}

void est_free(rcu_head *head) { kfree(container_of(head, net_rate_estimator, rcu)); }

}  // namespace

int gen_new_estimator(gnet_stats_basic *bstats, net_rate_estimator **rate_est, const u32 *running,
                      const nlattr *opt) {
  if (nla_len(opt) < static_cast<int>(sizeof(gnet_estimator)))
    return -EINVAL;
  gnet_estimator parm;
  memcpy(&parm, nla_data(opt), sizeof(parm));
  // A weight of 2^-64 or less cannot be expressed as a defined shift.
  if (parm.interval < -2 || parm.interval > 3 || parm.ewma_log >= 64)
    return -EINVAL;
  auto *est = static_cast<net_rate_estimator *>(kzalloc(sizeof(net_rate_estimator), GFP_KERNEL));
  if (!est)
    return -ENOBUFS;
  est->bstats = bstats;
  est->running = running;
  est->ewma_log = parm.ewma_log;
  est->intvl_log = static_cast<u8>(parm.interval + 2);
  gnet_stats_basic b;
  local_bh_disable();
  est_fetch_counters(est, &b);
  local_bh_enable();
  est->last_bytes = b.bytes;
  est->last_packets = b.packets;
  net_rate_estimator *old = *rate_est;
  if (old) {
    del_timer_sync(&old->timer);
    est->avbps = old->avbps;
    est->avpps = old->avpps;
  }
  est->next_jiffies = jiffies + (25ul << est->intvl_log);
  setup_timer(&est->timer, est_timer, reinterpret_cast<unsigned long>(est));
  mod_timer(&est->timer, est->next_jiffies);
  rcu_assign_pointer(*rate_est, est);
  if (old)
    call_rcu(&old->rcu, est_free);
  return 0;
}

int gen_replace_estimator(gnet_stats_basic *bstats, net_rate_estimator **rate_est, const u32 *running,
                          const nlattr *opt) {
  return gen_new_estimator(bstats, rate_est, running, opt);
}

void gen_kill_estimator(net_rate_estimator **rate_est) {
  net_rate_estimator *est = *rate_est;
  *rate_est = nullptr;
  if (est) {
    del_timer_sync(&est->timer);
    call_rcu(&est->rcu, est_free);
  }
}

bool gen_estimator_active(net_rate_estimator *const *rate_est) { return *rate_est != nullptr; }

bool gen_estimator_read(net_rate_estimator *const *rate_est, gnet_stats_rate_est64 *sample) {
  const net_rate_estimator *est = *rate_est;
  if (!est)
    return false;
  const volatile u32 *seqp = &est->seq;
  u32 seq;
  do {
    seq = *seqp;
    sample->bps = est->avbps >> 8;
    sample->pps = est->avpps >> 8;
  } while ((seq & 1) || seq != *seqp);
  return true;
}

}  // namespace zavik
