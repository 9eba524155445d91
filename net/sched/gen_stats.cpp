// Statistics dumps: counters written as nested attributes and, for older
// readers, as one flat record under a legacy attribute type.
#include <net/gen_stats.h>
#include <zavik/netlink.h>
#include <zavik/slab.h>

namespace zavik {

namespace {

int copy_failed(gnet_dump *d) {
  kfree(d->xstats);
  d->xstats = nullptr;
  d->xstats_len = 0;
  return -1;
}

int put_stats(gnet_dump *d, int type, const void *buf, int size, int padattr) {
  if (nla_put_64bit(d->skb, type, size, buf, padattr))
    return copy_failed(d);
  return 0;
}

}  // namespace

int gnet_stats_start_copy_compat(skbuff *skb, int type, int tc_stats_type, int xstats_type, gnet_dump *d,
                                 int padattr) {
  memset(d, 0, sizeof(*d));
  d->skb = skb;
  d->compat_tc_stats = tc_stats_type;
  d->compat_xstats = xstats_type;
  d->padattr = padattr;
  if (type) {
    // The empty nested attribute, 64-bit aligned; a padding attribute may
    // come first, so remember where the real one starts.
    nlattr *nest = nla_reserve_64bit(skb, type, 0, padattr);
    if (!nest)
      return copy_failed(d);
    d->tail = nest;
  }
  return 0;
}

int gnet_stats_start_copy(skbuff *skb, int type, gnet_dump *d, int padattr) {
  return gnet_stats_start_copy_compat(skb, type, 0, 0, d, padattr);
}

// A transmit run holds `running` odd while it updates the counters.
void __gnet_stats_copy_basic(const u32 *running, gnet_stats_basic *out, const gnet_stats_basic *b) {
  const volatile u32 *r = running;
  u32 seq;
  do {
    seq = r ? *r : 0;
    out->bytes = b->bytes;
    out->packets = b->packets;
  } while (r && ((seq & 1) || seq != *r));
}

int gnet_stats_copy_basic(const u32 *running, gnet_dump *d, const gnet_stats_basic *b) {
  gnet_stats_basic bstats;
  __gnet_stats_copy_basic(running, &bstats, b);
  if (d->compat_tc_stats) {
    d->tc_stats.bytes = bstats.bytes;
    d->tc_stats.packets = bstats.packets;
  }
  if (d->tail) {
    gnet_stats_basic_wire w = {.bytes = bstats.bytes, .packets = bstats.packets, .pad = 0};
    return put_stats(d, TC_STATS_ATTR_BASIC, &w, sizeof(w), TC_STATS_ATTR_PAD);
  }
  return 0;
}

int gnet_stats_copy_rate_est(gnet_dump *d, net_rate_estimator *const *rate_est) {
  gnet_stats_rate_est64 sample;
  if (!gen_estimator_read(rate_est, &sample))
    return 0;
  gnet_stats_rate_est est;
  est.bps = sample.bps > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(sample.bps);
  est.pps = static_cast<u32>(sample.pps);
  if (d->compat_tc_stats) {
    d->tc_stats.bps = est.bps;
    d->tc_stats.pps = est.pps;
  }
  if (d->tail) {
    int res = put_stats(d, TC_STATS_ATTR_RATE_EST, &est, sizeof(est), TC_STATS_ATTR_PAD);
    if (res < 0 || est.bps == sample.bps)
      return res;
    return put_stats(d, TC_STATS_ATTR_RATE_EST64, &sample, sizeof(sample), TC_STATS_ATTR_PAD);
  }
  return 0;
}

int gnet_stats_copy_queue(gnet_dump *d, const gnet_stats_queue *q, u32 qlen) {
  gnet_stats_queue qstats = *q;
  qstats.qlen = qlen;
  if (d->compat_tc_stats) {
    d->tc_stats.drops = qstats.drops;
    d->tc_stats.qlen = qstats.qlen;
    d->tc_stats.backlog = qstats.backlog;
    d->tc_stats.overlimits = qstats.overlimits;
  }
  if (d->tail)
    return put_stats(d, TC_STATS_ATTR_QUEUE, &qstats, sizeof(qstats), TC_STATS_ATTR_PAD);
  return 0;
}

int gnet_stats_copy_app(gnet_dump *d, const void *st, int len) {
  if (d->compat_xstats) {
    d->xstats = kmemdup(st, static_cast<size_t>(len), GFP_ATOMIC);
    if (!d->xstats)
      return copy_failed(d);
    d->xstats_len = len;
  }
  if (d->tail)
    return put_stats(d, TC_STATS_ATTR_APP, st, len, TC_STATS_ATTR_PAD);
  return 0;
}

int gnet_stats_finish_copy(gnet_dump *d) {
  if (d->tail)
    d->tail->nla_len = static_cast<u16>(skb_tail_pointer(d->skb) - reinterpret_cast<unsigned char *>(d->tail));
  if (d->compat_tc_stats && put_stats(d, d->compat_tc_stats, &d->tc_stats, sizeof(d->tc_stats), d->padattr) < 0)
    return -1;
  if (d->compat_xstats && d->xstats && put_stats(d, d->compat_xstats, d->xstats, d->xstats_len, d->padattr) < 0)
    return -1;
  kfree(d->xstats);
  d->xstats = nullptr;
  d->xstats_len = 0;
  return 0;
}

}  // namespace zavik
