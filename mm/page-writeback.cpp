// Dirty pages and their writeback. Page states (clean, dirty, under
// writeback) move together with the mapping's tags and the node, zone and
// device counters; write_cache_pages writes the dirty pages of a mapping
// through its write-page operation. The second half keeps dirty memory
// bounded: the background and hard limits from the vm settings, each
// device's share of them by its recent writeout, the write-bandwidth
// estimate, and the throttle that makes a dirtying task pause so that it
// dirties pages about as fast as its device writes them.
#include <zavik/backing-dev.h>
#include <zavik/bitops.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/cpuhotplug.h>
#include <zavik/errno.h>
#include <zavik/flex_proportions.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/mm_types.h>
#include <zavik/mmzone.h>
#include <zavik/pagemap.h>
#include <zavik/pagevec.h>
#include <zavik/panic.h>
#include <zavik/sched.h>
#include <zavik/timer.h>
#include <zavik/vmstat.h>
#include <zavik/writeback.h>

#include "pagecache_internal.h"

namespace zavik {

// ---- Settings and global state -----------------------------------------------------

int dirty_background_ratio = 10;
// Zero means that the ratio above is in force. Any other value takes precedence in
// domain_dirty_limits, and the setting handlers zero the twin of whichever one was written.
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
unsigned int dirty_writeback_interval = 5 * 100;
unsigned int dirty_expire_interval = 30 * 100;
// Doubles as a switch and a delay: non-zero keeps balance_dirty_pages from starting background
// writeback below its throttle line, and laptop_io_completion adds the value to jiffies as the
// timer delay.
int laptop_mode;
int block_dump;
// How many pages may be dirtied on the processor before a check is forced, whatever the single
// task's own count says. writeback_set_ratelimit recomputes it from the dirty limit.
int dirty_ratelimit_pages = 32;
long exited_dirtied_pages;

namespace {

// Pages dirtied on the processor since the last reset.
long cpu_dirtied_pages;
// Sum of the min_ratio values granted through bdi_set_min_ratio, which keeps it below 100.
// __wb_calc_thresh shares out by recent writeout only what this sum leaves over.
unsigned int total_min_ratio;

// The lower bound of 1 keeps the interval non-zero for a small HZ. The rate code divides by an
// elapsed time that is at least this long.
constexpr unsigned long BANDWIDTH_INTERVAL = max<unsigned long>(HZ / 5, 1);  // 200 ms
constexpr unsigned long MAX_PAUSE = max<unsigned long>(HZ / 5, 1);
// 128 KiB expressed in pages: with 4 KiB pages (PAGE_SHIFT 12) this is 128 >> 2 = 32.
constexpr unsigned long DIRTY_POLL_THRESH = 128 >> (PAGE_SHIFT - 10);
constexpr unsigned long VM_COMPLETIONS_PERIOD_LEN = 3 * HZ;
// Position ratios are fixed-point numbers with this many fraction bits: 1024 stands for 1.0 and
// 2048 for 2.0.
constexpr int RATELIMIT_CALC_SHIFT = 10;

// State shared by all devices. completions counts finished writes, from which each device's share
// follows; period_time is the next ageing time, with 0 meaning that the timer is stopped.
// dirty_limit trails the computed threshold: it rises at once but sinks slowly, paced by
// dirty_limit_tstamp.
struct wb_domain {
  fprop_global completions;
  timer_list period_timer;
  unsigned long period_time;
  unsigned long dirty_limit_tstamp;
  unsigned long dirty_limit;
};

wb_domain global_domain;

// Working record of one limit calculation, living on the caller's stack. The fields are filled in
// order: avail gives thresh and bg_thresh, these with wb_completions give the wb_ limits, and all
// of them with dirty and wb_dirty give pos_ratio. A caller that fills only some fields may use
// only the helpers that need no more.
struct dirty_throttle_control {
  bdi_writeback *wb;
  fprop_local_percpu *wb_completions;
  unsigned long avail;
  unsigned long dirty;
  unsigned long thresh;
  unsigned long bg_thresh;
  unsigned long wb_dirty;
  unsigned long wb_thresh;
  unsigned long wb_bg_thresh;
  unsigned long pos_ratio;
};

constexpr long HZL = HZ;  // signed, for pause arithmetic

// For example, 3 * HZ with HZ at 100 is 300 and gives 512. A power of two lets the bandwidth
// average divide by a shift. Both 0 and 1 give 1.
constexpr unsigned long roundup_pow_of_two_const(unsigned long n) {
  unsigned long r = 1;
  while (r < n)
    r <<= 1;
  return r;
}

// The end of the next completions period (0 is "stopped", so never 0).
unsigned long wp_next_time(unsigned long cur_time) {
  cur_time += VM_COMPLETIONS_PERIOD_LEN;
  return cur_time ? cur_time : 1;
}

template <typename T>
constexpr T min3(T a, T b, T c) {
  return min(min(a, b), c);
}
template <typename T>
constexpr T max3(T a, T b, T c) {
  return max(max(a, b), c);
}

inline long node_state(node_stat_item item) { return global_node_page_state(item); }

// Floor of log2, with -1 for 0.
int ilog2_or_minus1(unsigned long v) { return v ? fls_long(v) - 1 : -1; }

// Such tasks get higher limits in domain_dirty_limits and node_dirty_ok, so they are paused later
// than ordinary writers.
bool task_is_privileged_writer(task_struct *t) { return (t->flags & PF_LESS_THROTTLE) || t->prio < MAX_RT_PRIO; }

}  // namespace

// ---- Dirty limits --------------------------------------------------------------------

namespace {

// Pages that could hold dirty data: free pages beyond the reserve plus the file pages on both
// lists. The min stops the subtraction at zero instead of letting it wrap, and the added 1 lets
// node_dirty_ok divide by the result.
unsigned long global_dirtyable_memory() {
  unsigned long x = nr_free_pages();
  x -= min(x, totalreserve_pages);
  x += static_cast<unsigned long>(node_state(NR_INACTIVE_FILE)) + static_cast<unsigned long>(node_state(NR_ACTIVE_FILE));
  return x + 1;  // never 0
}

// The same sum for one node, with free pages gathered zone by zone. It may be 0, since it is used
// as a factor and not as a divisor.
unsigned long node_dirtyable_memory(pglist_data *pgdat) {
  unsigned long nr_pages = 0;
  for (int z = 0; z < MAX_NR_ZONES; z++) {
    zone *zn = pgdat->node_zones + z;
    if (!populated_zone(zn))
      continue;
    nr_pages += static_cast<unsigned long>(zone_page_state(zn, NR_FREE_PAGES));
  }
  nr_pages -= min(nr_pages, pgdat->totalreserve_pages);
  nr_pages += static_cast<unsigned long>(pgdat->vm_stat[NR_INACTIVE_FILE] + pgdat->vm_stat[NR_ACTIVE_FILE]);
  return nr_pages;
}

// A percentage scaled first to a fraction of a page, as integer arithmetic.
unsigned long ratio_of(unsigned long ratio_pct, unsigned long avail) {
  // With 4096-byte pages, 20 percent becomes 20 * 4096 / 100 = 819, so 1000000 available pages
  // give 819 * 1000000 / 4096 = 199951. The product is taken in 64 bits because it would overflow
  // a 32-bit long.
  return static_cast<unsigned long>(static_cast<u64>(ratio_pct * PAGE_SIZE / 100) * avail / PAGE_SIZE);
}

// Needs avail and fills thresh and bg_thresh. The result depends on the calling task as well as on
// the settings, so two tasks may see different limits at the same moment.
void domain_dirty_limits(dirty_throttle_control *dtc) {
  unsigned long available_memory = dtc->avail;
  unsigned long thresh;
  unsigned long bg_thresh;
  // A byte limit is rounded up, so that even one byte counts as a whole page and not as a limit of
  // zero.
  if (vm_dirty_bytes)
    thresh = DIV_ROUND_UP(vm_dirty_bytes, PAGE_SIZE);
  else
    thresh = ratio_of(static_cast<unsigned long>(vm_dirty_ratio), available_memory);
  if (dirty_background_bytes)
    bg_thresh = DIV_ROUND_UP(dirty_background_bytes, PAGE_SIZE);
  else
    bg_thresh = ratio_of(static_cast<unsigned long>(dirty_background_ratio), available_memory);
  // Background writeback has to start before tasks are stopped. Settings that put the background
  // limit at or above the hard one, say 30 and 20 percent, therefore yield half the hard limit.
  if (bg_thresh >= thresh)
    bg_thresh = thresh / 2;
  // Both limits are raised alike after the correction above, so the background limit stays below
  // the hard one. The extra room is a quarter plus 1/32 of the slowly moving global limit.
  if (task_is_privileged_writer(current)) {
    bg_thresh += bg_thresh / 4 + global_domain.dirty_limit / 32;
    thresh += thresh / 4 + global_domain.dirty_limit / 32;
  }
  dtc->thresh = thresh;
  dtc->bg_thresh = bg_thresh;
}

}  // namespace

void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty) {
  dirty_throttle_control gdtc = {};
  gdtc.avail = global_dirtyable_memory();
  domain_dirty_limits(&gdtc);
  *pbackground = gdtc.bg_thresh;
  *pdirty = gdtc.thresh;
}

// Compares the node's dirty, unstable and under-writeback pages with its part of the limit. A byte
// limit is split by dirtyable memory, so a node holding half of it gets half of the pages; a ratio
// is simply applied to the node's own memory.
bool node_dirty_ok(pglist_data *pgdat) {
  unsigned long node_memory = node_dirtyable_memory(pgdat);
  unsigned long limit;
  if (vm_dirty_bytes)
    limit = static_cast<unsigned long>(div_u64(static_cast<u64>(DIV_ROUND_UP(vm_dirty_bytes, PAGE_SIZE)) * node_memory,
                                               static_cast<u32>(global_dirtyable_memory())));
  else
    limit = static_cast<unsigned long>(div_u64(static_cast<u64>(vm_dirty_ratio) * node_memory, 100));
  if (task_is_privileged_writer(current))
    limit += limit / 4;
  unsigned long nr_pages = static_cast<unsigned long>(pgdat->vm_stat[NR_FILE_DIRTY] + pgdat->vm_stat[NR_UNSTABLE_NFS] +
                                                      pgdat->vm_stat[NR_WRITEBACK]);
  return nr_pages <= limit;
}

namespace {

// Needs wb, wb_completions and thresh. With thresh 1000, a total_min_ratio of 10, half of the
// recent completions and a min_ratio of 10, the share is 1000 * 90 / 100 = 900, halved to 450,
// plus the guaranteed 100, so 550. A max_ratio of 40 would then cap it at 400.
unsigned long __wb_calc_thresh(dirty_throttle_control *dtc) {
  unsigned long thresh = dtc->thresh;
  unsigned long numerator, denominator;
  fprop_fraction_percpu(&global_domain.completions, dtc->wb_completions, &numerator, &denominator);
  backing_dev_info *bdi = dtc->wb->bdi;
  u64 share = div_u64(static_cast<u64>(thresh) * (100 - total_min_ratio), 100);
  share = div_u64(share * numerator, static_cast<u32>(denominator));
  unsigned long wb_thresh = static_cast<unsigned long>(share);
  wb_thresh += thresh * bdi->min_ratio / 100;
  if (wb_thresh > thresh * bdi->max_ratio / 100)
    wb_thresh = thresh * bdi->max_ratio / 100;
  return wb_thresh;
}

}  // namespace

// Share of an arbitrary threshold. wb_over_bg_thresh passes the background limit here to learn the
// device's part of it.
unsigned long wb_calc_thresh(bdi_writeback *wb, unsigned long thresh) {
  dirty_throttle_control gdtc = {};
  gdtc.wb = wb;
  gdtc.wb_completions = &wb->completions;
  gdtc.thresh = thresh;
  return __wb_calc_thresh(&gdtc);
}

// Computes 1 + ((setpoint - dirty) / (limit - setpoint))^3 in fixed point: 1.0 at the setpoint,
// near 0 at the limit, flat around the setpoint and steep away from it. With setpoint 1000, limit
// 2000 and dirty 500, x is 511, the cube 127 and the result 1151, about 1.12. The clamp keeps it
// between 0 and 2.0, and the | 1 avoids a division by zero when limit equals setpoint.
long long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty, unsigned long limit) {
  s64 x = div64_s64((static_cast<s64>(setpoint) - static_cast<s64>(dirty)) << RATELIMIT_CALC_SHIFT,
                    static_cast<s64>((limit - setpoint) | 1));
  s64 pos_ratio = x;
  pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
  pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
  pos_ratio += 1 << RATELIMIT_CALC_SHIFT;
  return clamp<s64>(pos_ratio, 0, 2 << RATELIMIT_CALC_SHIFT);
}

namespace {

// The midpoint of the two limits, up to which tasks dirty pages without any pause. With 500 and
// 1000 it is 750.
unsigned long dirty_freerun_ceiling(unsigned long thresh, unsigned long bg_thresh) { return (thresh + bg_thresh) / 2; }

// When the threshold drops suddenly, the smoothed limit is still the larger one. Using it spares
// tasks a full stop merely because the setting or the available memory changed.
unsigned long hard_dirty_limit(unsigned long thresh) { return max(thresh, global_domain.dirty_limit); }

void wb_position_ratio(dirty_throttle_control *dtc) {
  bdi_writeback *wb = dtc->wb;
  unsigned long write_bw = wb->avg_write_bandwidth;
  unsigned long freerun = dirty_freerun_ceiling(dtc->thresh, dtc->bg_thresh);
  unsigned long limit = hard_dirty_limit(dtc->thresh);
  unsigned long wb_thresh = dtc->wb_thresh;
  dtc->pos_ratio = 0;
  if (unlikely(dtc->dirty >= limit))
    return;
  // Halfway between the free-run line and the limit. A threshold of 1000 with a background limit
  // of 500 and a smoothed limit of at most 1000 gives 750 and then 875.
  unsigned long setpoint = (freerun + limit) / 2;
  long long pos_ratio = pos_ratio_polynom(setpoint, dtc->dirty, limit);

  // A device with a strict limit is held to its own share even while the system as a whole has few
  // dirty pages.
  if (unlikely(wb->bdi->capabilities & BDI_STRICT_LIMIT)) {
    // With so few pages the device's curve would be too coarse to steer by, so the global ratio is
    // doubled instead, up to 2.0, to get the device going.
    if (dtc->wb_dirty < 8) {
      dtc->pos_ratio = static_cast<unsigned long>(min<long long>(pos_ratio * 2, 2 << RATELIMIT_CALC_SHIFT));
      return;
    }
    if (dtc->wb_dirty >= wb_thresh)
      return;
    unsigned long wb_setpoint = dirty_freerun_ceiling(wb_thresh, dtc->wb_bg_thresh);
    // At these values the curve has no width between setpoint and limit to work with, so pos_ratio
    // stays 0.
    if (wb_setpoint == 0 || wb_setpoint == wb_thresh)
      return;
    long long wb_pos_ratio = pos_ratio_polynom(wb_setpoint, dtc->wb_dirty, wb_thresh);
    // The smaller ratio wins, so neither the global nor the device limit is overrun to satisfy the
    // other.
    dtc->pos_ratio = static_cast<unsigned long>(min(pos_ratio, wb_pos_ratio));
    return;
  }

  // The device's own control line: steep near its setpoint, so that the
  // device's dirty pages settle at its share.
  if (unlikely(wb_thresh > dtc->thresh))
    wb_thresh = dtc->thresh;
  // A device that has written little lately has a tiny share and could hardly start. It is granted
  // an eighth of the remaining global room: with limit 10000 and 2000 dirty pages, at least 1000.
  wb_thresh = max(wb_thresh, (limit - dtc->dirty) / 8);
  // The device's part of the threshold as a fraction with 16 fraction bits. It scales both the
  // global setpoint and the width of the control line down to the device.
  u64 x = div_u64(static_cast<u64>(wb_thresh) << 16, static_cast<u32>(dtc->thresh | 1));
  unsigned long wb_setpoint = static_cast<unsigned long>(setpoint * x >> 16);
  unsigned long span = static_cast<unsigned long>((dtc->thresh - wb_thresh + 8 * write_bw) * x >> 16);
  unsigned long x_intercept = wb_setpoint + span;
  // The factor falls in a straight line from 1 at wb_setpoint towards 0 at x_intercept. Where a
  // quarter of the span is left the line has reached 1/4, and from there on the factor stays at
  // that value, so the two branches meet without a jump and the device alone never forces a
  // complete stop.
  if (dtc->wb_dirty < x_intercept - span / 4) {
    pos_ratio = static_cast<long long>(div64_u64(static_cast<u64>(pos_ratio) * (x_intercept - dtc->wb_dirty),
                                                 (x_intercept - wb_setpoint) | 1));
  } else {
    pos_ratio /= 4;
  }
  // A device with few dirty pages is let through faster: its queue would
  // otherwise run dry.
  x_intercept = wb_thresh / 2;
  if (dtc->wb_dirty < x_intercept) {
    // The boost grows as the queue shrinks: with x_intercept 800, 200 dirty pages give a factor of
    // 4, and 100 or fewer give the maximum of 8. The test also keeps a wb_dirty of zero out of the
    // division.
    if (dtc->wb_dirty > x_intercept / 8)
      pos_ratio = static_cast<long long>(div_u64(static_cast<u64>(pos_ratio) * x_intercept, static_cast<u32>(dtc->wb_dirty)));
    else
      pos_ratio *= 8;
  }
  dtc->pos_ratio = static_cast<unsigned long>(pos_ratio);
}

// Blends the pages written since the last stamp with the old estimate, weighted by time over one
// period. With HZ 100 the period is 512 jiffies: 40 pages in 20 jiffies and an old estimate of 100
// pages per second give (40 * 100 + 100 * 492) / 512 = 103. The stamps must still hold the
// previous sample here.
void wb_update_write_bandwidth(bdi_writeback *wb, unsigned long elapsed, unsigned long written) {
  constexpr unsigned long period = roundup_pow_of_two_const(3 * HZ);
  unsigned long avg = wb->avg_write_bandwidth;
  unsigned long old = wb->write_bandwidth;
  // A count below its stamp is taken as no progress; the plain unsigned difference would be
  // enormous.
  u64 bw = static_cast<u64>(written - min(written, wb->written_stamp)) * HZ;
  // After more than a whole period the old estimate has no weight left, and period - elapsed below
  // would wrap. The plain average over the gap replaces both values.
  if (unlikely(elapsed > period)) {
    bw = div64_u64(bw, elapsed);
    avg = static_cast<unsigned long>(bw);
    goto out;
  }
  bw += static_cast<u64>(wb->write_bandwidth) * (period - elapsed);
  bw >>= ilog2_or_minus1(period);
  // The smoothed value moves only when it, the old estimate and the new one lie in one falling or
  // rising order, so a single spike leaves it alone. With 200, 160 and 150 it drops by 40 >> 3 to
  // 195.
  if (avg > old && old >= static_cast<unsigned long>(bw))
    avg -= (avg - old) >> 3;
  if (avg < old && old <= static_cast<unsigned long>(bw))
    avg += (old - avg) >> 3;
out:
  // The average stays at 1 or more, so a device with dirty inodes does not add zero to the total
  // below. laptop_mode_timer_fn reads a zero total as nothing to flush.
  avg = max(avg, 1ul);
  // The device's total takes part only while there is dirty work, and it is corrected by the
  // change. The difference has to be taken before the new average is stored.
  if (wb_has_dirty_io(wb)) {
    long delta = static_cast<long>(avg - wb->avg_write_bandwidth);
    wb->bdi->tot_write_bandwidth += delta;
    WARN_ON_ONCE(wb->bdi->tot_write_bandwidth <= 0);
  }
  wb->write_bandwidth = static_cast<unsigned long>(bw);
  wb->avg_write_bandwidth = avg;
}

// Raises the smoothed limit to the threshold at once but lowers it by 1/32 of the gap per call.
void update_dirty_limit(dirty_throttle_control *dtc) {
  wb_domain *dom = &global_domain;
  unsigned long thresh = dtc->thresh;
  unsigned long limit = dom->dirty_limit;
  if (limit < thresh) {
    limit = thresh;
    goto update;
  }
  // Follow the threshold down slowly, never below the dirty pages.
  thresh = max(thresh, dtc->dirty);
  if (limit > thresh) {
    // From 3200 towards 1600 the first step is 1600 >> 5 = 50, giving 3150. A gap of less than 32
    // pages gives a step of zero and remains.
    limit -= (limit - thresh) >> 5;
    goto update;
  }
  return;
update:
  dom->dirty_limit = limit;
}

void domain_update_bandwidth(dirty_throttle_control *dtc, unsigned long now) {
  wb_domain *dom = &global_domain;
  // Throttled tasks of every device arrive here. The shared time stamp makes the limit sink once
  // per interval, however many devices are busy.
  if (time_before(now, dom->dirty_limit_tstamp + BANDWIDTH_INTERVAL))
    return;
  update_dirty_limit(dtc);
  dom->dirty_limit_tstamp = now;
}

// Steers the device's base rate to the point where its dirtiers together match its write speed.
// Four tasks held to 100 pages per second are measured as 400; with a write speed of 200 the
// balanced rate is 100 * 200 / 400, about 50 each. No count of tasks is needed. elapsed must not
// be zero, which the interval test in __wb_update_bandwidth ensures.
void wb_update_dirty_ratelimit(dirty_throttle_control *dtc, unsigned long dirtied, unsigned long elapsed) {
  bdi_writeback *wb = dtc->wb;
  unsigned long dirty = dtc->dirty;
  unsigned long freerun = dirty_freerun_ceiling(dtc->thresh, dtc->bg_thresh);
  unsigned long limit = hard_dirty_limit(dtc->thresh);
  unsigned long setpoint = (freerun + limit) / 2;
  unsigned long write_bw = wb->avg_write_bandwidth;
  unsigned long dirty_ratelimit = wb->dirty_ratelimit;
  unsigned long dirty_rate = (dirtied - wb->dirtied_stamp) * HZ / elapsed;
  unsigned long task_ratelimit =
      static_cast<unsigned long>(static_cast<u64>(dirty_ratelimit) * dtc->pos_ratio >> RATELIMIT_CALC_SHIFT) + 1;
  unsigned long balanced_dirty_ratelimit =
      static_cast<unsigned long>(div_u64(static_cast<u64>(task_ratelimit) * write_bw, static_cast<u32>(dirty_rate | 1)));
  // Even a single task cannot keep dirtying faster than the device writes, so a low measured dirty
  // rate must not push the result beyond that.
  if (unlikely(balanced_dirty_ratelimit > write_bw))
    balanced_dirty_ratelimit = write_bw;

  // Such a device is steered by its own pages. Below 8 pages the setpoint is put just above the
  // current count, which selects the first branch below and so permits the rate to rise but not to
  // fall.
  if (unlikely(wb->bdi->capabilities & BDI_STRICT_LIMIT)) {
    dirty = dtc->wb_dirty;
    if (dtc->wb_dirty < 8)
      setpoint = dtc->wb_dirty + 1;
    else
      setpoint = (dtc->wb_thresh + dtc->wb_bg_thresh) / 2;
  }
  unsigned long step = 0;
  // The rate changes only if the last balanced rate, the new one and the task rate all lie on the
  // same side of it and the dirty count asks for that direction too. Taking the nearest of the
  // three bounds the step, so one noisy sample does little.
  if (dirty < setpoint) {
    unsigned long x = min3(wb->balanced_dirty_ratelimit, balanced_dirty_ratelimit, task_ratelimit);
    if (dirty_ratelimit < x)
      step = x - dirty_ratelimit;
  } else {
    unsigned long x = max3(wb->balanced_dirty_ratelimit, balanced_dirty_ratelimit, task_ratelimit);
    if (dirty_ratelimit > x)
      step = dirty_ratelimit - x;
  }
  // Small steps near the goal, so the rate does not oscillate around it.
  unsigned long shift = dirty_ratelimit / (2 * step + 1);
  // With a rate of 1000, a step of 500 gives shift 0 and becomes 63, while a step of 100 gives
  // shift 4 and becomes 1. A tiny step gives a shift as wide as the word or wider, which C++
  // leaves undefined, so the step is dropped instead.
  if (shift < BITS_PER_LONG)
    step = DIV_ROUND_UP(step >> shift, 8);
  else
    step = 0;
  // The step is non-zero only if the new balanced rate lies on the side chosen above, so this test
  // picks the matching sign, and the subtraction cannot pass below zero.
  if (dirty_ratelimit < balanced_dirty_ratelimit)
    dirty_ratelimit += step;
  else
    dirty_ratelimit -= step;
  // At least 1, because a task rate of zero is read by balance_dirty_pages as an order to stop.
  wb->dirty_ratelimit = max(dirty_ratelimit, 1ul);
  wb->balanced_dirty_ratelimit = balanced_dirty_ratelimit;
}

// Takes one sample of the device's counters and updates the estimates from it. Both rate functions
// read the old stamps, so these are replaced last.
void __wb_update_bandwidth(dirty_throttle_control *gdtc, unsigned long start_time, bool update_ratelimit) {
  bdi_writeback *wb = gdtc->wb;
  unsigned long now = jiffies;
  unsigned long elapsed = now - wb->bandwidth_stamp;
  // Too early for a sample. The stamps stay as they are, so the next successful call measures the
  // whole span.
  if (elapsed < BANDWIDTH_INTERVAL)
    return;
  unsigned long dirtied = static_cast<unsigned long>(wb_stat(wb, WB_DIRTIED));
  unsigned long written = static_cast<unsigned long>(wb_stat(wb, WB_WRITTEN));
  // An idle device: restart the estimate from now.
  if (elapsed > HZ && time_before(wb->bandwidth_stamp, start_time))
    goto snapshot;
  // Only the throttle path has filled in the limits and pos_ratio that these two steps read.
  // wb_update_bandwidth supplies just the device and refreshes the write speed alone.
  if (update_ratelimit) {
    domain_update_bandwidth(gdtc, now);
    wb_update_dirty_ratelimit(gdtc, dirtied, elapsed);
  }
  wb_update_write_bandwidth(wb, elapsed, written);
snapshot:
  wb->dirtied_stamp = dirtied;
  wb->written_stamp = written;
  wb->bandwidth_stamp = now;
}

// How long a device's dirty pages take to write, capped at MAX_PAUSE.
long wb_max_pause(bdi_writeback *wb, unsigned long wb_dirty) {
  unsigned long bw = wb->avg_write_bandwidth;
  // With HZ 100 the inner divisor is 16. At 1600 pages per second, 1000 dirty pages give 1000 /
  // 101 = 9 and then 10 jiffies, well below the 62 it takes to write them, so the queue does not
  // run dry during the pause. The increment keeps the pause at one jiffy or more.
  unsigned long t = wb_dirty / (1 + bw / roundup_pow_of_two_const(1 + HZ / 8));
  t++;
  return static_cast<long>(min(t, MAX_PAUSE));
}

// Chooses the shortest pause worth sleeping for and, through nr_dirtied_pause, how many pages the
// task may dirty before its next check. The two belong together: more pages per check mean fewer
// but longer pauses.
long wb_min_pause(bdi_writeback *wb, long max_pause, unsigned long task_ratelimit, unsigned long dirty_ratelimit,
                  int *nr_dirtied_pause) {
  long hi = ilog2_or_minus1(wb->avg_write_bandwidth);
  long lo = ilog2_or_minus1(wb->dirty_ratelimit);
  long t = max(1l, HZL / 100);  // 10 ms
  // The write speed divided by the rate per task approximates the number of dirtiers. Each
  // doubling adds about 10 ms, so that many tasks do not all wake for tiny amounts.
  if (hi > lo)
    t += (hi - lo) * (10 * HZL) / 1024;
  t = min(t, 1 + max_pause / 2);
  constexpr long HZ_ROUNDED = static_cast<long>(roundup_pow_of_two_const(HZ));
  long pages = static_cast<long>(dirty_ratelimit) * t / HZ_ROUNDED;
  // For a slow task the target time covers too few pages to make efficient writes. The longest
  // pause is tried instead; if that overshoots, the page count is set to DIRTY_POLL_THRESH and the
  // time to what those pages take.
  if (pages < static_cast<long>(DIRTY_POLL_THRESH)) {
    t = max_pause;
    pages = static_cast<long>(dirty_ratelimit) * t / HZ_ROUNDED;
    if (pages > static_cast<long>(DIRTY_POLL_THRESH)) {
      pages = static_cast<long>(DIRTY_POLL_THRESH);
      t = HZL * static_cast<long>(DIRTY_POLL_THRESH) / static_cast<long>(dirty_ratelimit);
    }
  }
  // The base rate chose the page count, but the task sleeps according to its own limit. If that
  // would exceed max_pause, the page count is cut to fit. The added 1 covers a task limit of zero.
  long pause = static_cast<long>(HZ * static_cast<unsigned long>(pages) / (task_ratelimit + 1));
  if (pause > max_pause) {
    t = max_pause;
    pages = static_cast<long>(task_ratelimit) * t / HZ_ROUNDED;
  }
  *nr_dirtied_pause = static_cast<int>(pages);
  // With enough pages per check about half the target is accepted as a minimum, leaving room for
  // pauses to vary around the target without being put off.
  return pages >= static_cast<long>(DIRTY_POLL_THRESH) ? 1 + t / 2 : t;
}

// Needs thresh and bg_thresh. The device's background limit keeps the global proportion: 500 of
// 1000 turns a share of 200 into 100. A zero threshold is answered with zero, not divided by.
void wb_dirty_limits(dirty_throttle_control *dtc) {
  bdi_writeback *wb = dtc->wb;
  dtc->wb_thresh = __wb_calc_thresh(dtc);
  dtc->wb_bg_thresh = dtc->thresh ? static_cast<unsigned long>(div_u64(static_cast<u64>(dtc->wb_thresh) * dtc->bg_thresh,
                                                                       static_cast<u32>(dtc->thresh)))
                                  : 0;
  dtc->wb_dirty = static_cast<unsigned long>(wb_stat(wb, WB_RECLAIMABLE) + wb_stat(wb, WB_WRITEBACK));
}

// The next check after 2^(floor(log2(thresh - dirty)) / 2) pages below the line.
int dirty_poll_interval(unsigned long dirty, unsigned long thresh) {
  // With 1024 pages of room the exponent is 10 >> 1 = 5, so the next check comes after 32 pages.
  // Even 32 tasks doing the same then use up no more than the room.
  if (thresh > dirty)
    return 1 << (ilog2_or_minus1(thresh - dirty) >> 1);
  return 1;
}

// Holds the current task back once dirty memory passes the free-run line. Each round samples the
// counts afresh, derives the task's rate and turns the pages it dirtied into a sleep. Normally one
// pause ends the call; further rounds follow only while the allowed rate is zero.
void balance_dirty_pages(bdi_writeback *wb, unsigned long pages_dirtied) {
  dirty_throttle_control gdtc = {};
  gdtc.wb = wb;
  gdtc.wb_completions = &wb->completions;
  task_struct *tsk = current;
  long period;
  long pause;
  long max_pause;
  long min_pause;
  int nr_dirtied_pause;
  bool dirty_exceeded = false;
  unsigned long task_ratelimit;
  unsigned long dirty_ratelimit;
  backing_dev_info *bdi = wb->bdi;
  bool strictlimit = bdi->capabilities & BDI_STRICT_LIMIT;
  unsigned long start_time = jiffies;
  unsigned long nr_reclaimable;

  for (;;) {
    unsigned long now = jiffies;
    unsigned long dirty, thresh, bg_thresh;
    nr_reclaimable = static_cast<unsigned long>(node_state(NR_FILE_DIRTY) + node_state(NR_UNSTABLE_NFS));
    gdtc.avail = global_dirtyable_memory();
    gdtc.dirty = nr_reclaimable + static_cast<unsigned long>(node_state(NR_WRITEBACK));
    domain_dirty_limits(&gdtc);
    // A strict device is judged by its own count and share from the start, so its tasks can be
    // throttled while global memory is still plentiful.
    if (unlikely(strictlimit)) {
      wb_dirty_limits(&gdtc);
      dirty = gdtc.wb_dirty;
      thresh = gdtc.wb_thresh;
      bg_thresh = gdtc.wb_bg_thresh;
    } else {
      dirty = gdtc.dirty;
      thresh = gdtc.thresh;
      bg_thresh = gdtc.bg_thresh;
    }
    // Below the free-run line nobody is throttled.
    if (dirty <= dirty_freerun_ceiling(thresh, bg_thresh)) {
      tsk->dirty_paused_when = now;
      tsk->nr_dirtied = 0;
      tsk->nr_dirtied_pause = dirty_poll_interval(dirty, thresh);
      break;
    }
    // The throttled task writes nothing itself. Without a running flusher the dirty count would
    // not fall and the pauses would lead nowhere.
    if (unlikely(!test_bit(WB_writeback_running, &wb->state)))
      wb_start_background_writeback(wb);
    if (!strictlimit)
      wb_dirty_limits(&gdtc);
    // Being over the device's share counts only when the global threshold is passed too, unless
    // the device is strict. While the flag is set on the device, balance_dirty_pages_ratelimited
    // checks its writers more often.
    dirty_exceeded = (gdtc.wb_dirty > gdtc.wb_thresh) && ((gdtc.dirty > gdtc.thresh) || strictlimit);
    wb_position_ratio(&gdtc);
    if (dirty_exceeded && !wb->dirty_exceeded)
      wb->dirty_exceeded = 1;
    if (time_is_before_jiffies(wb->bandwidth_stamp + BANDWIDTH_INTERVAL))
      __wb_update_bandwidth(&gdtc, start_time, true);

    dirty_ratelimit = wb->dirty_ratelimit;
    task_ratelimit = static_cast<unsigned long>(static_cast<u64>(dirty_ratelimit) * gdtc.pos_ratio >> RATELIMIT_CALC_SHIFT);
    max_pause = wb_max_pause(wb, gdtc.wb_dirty);
    min_pause = wb_min_pause(wb, max_pause, task_ratelimit, dirty_ratelimit, &nr_dirtied_pause);

    // The allowed rate is zero, so the division below is impossible and the task sleeps for as
    // long as one pause may last.
    if (unlikely(task_ratelimit == 0)) {
      period = max_pause;
      pause = max_pause;
      goto pause;
    }
    // The time the dirtied pages should have taken: 32 pages at 320 per second with HZ 100 are 10
    // jiffies. Time already spent since the last pause is taken off, so a task that computes
    // between its writes sleeps less.
    period = static_cast<long>(HZ * pages_dirtied / task_ratelimit);
    pause = period;
    if (tsk->dirty_paused_when)
      pause -= static_cast<long>(now - tsk->dirty_paused_when);
    // Too short to be worth a sleep, so the task goes on. Its account is kept in
    // dirty_paused_when.
    if (pause < min_pause) {
      if (pause < -HZL) {
        // Not dirtied for a long time: no burst allowance is saved up.
        tsk->dirty_paused_when = now;
        tsk->nr_dirtied = 0;
      } else if (period) {
        // Moving the start forward by the period carries the unslept time over: it is added to the
        // next pause.
        tsk->dirty_paused_when += static_cast<unsigned long>(period);
        tsk->nr_dirtied = 0;
      } else if (tsk->nr_dirtied_pause <= static_cast<int>(pages_dirtied)) {
        // The pages are worth less than a jiffy, so the checks come too often. The task may dirty
        // more before the next one, and its count is kept.
        tsk->nr_dirtied_pause += static_cast<int>(pages_dirtied);
      }
      break;
    }
    // The excess, up to one more max_pause, is put on the clock. With a maximum of 20 and a pause
    // of 30, dirty_paused_when ends 10 jiffies ahead, and the next pause is that much longer.
    if (unlikely(pause > max_pause)) {
      now += min(pause - max_pause, max_pause);
      pause = max_pause;
    }
  pause:
    wb->dirty_sleep = now;
    // Set before the timeout call, so that the task really sleeps; a fatal signal can still wake
    // it.
    __set_current_state(TASK_KILLABLE);
    io_schedule_timeout(pause);
    tsk->dirty_paused_when = now + static_cast<unsigned long>(pause);
    tsk->nr_dirtied = 0;
    tsk->nr_dirtied_pause = nr_dirtied_pause;
    if (task_ratelimit)
      break;
    // A device that writes nothing: keep pausing until it has almost no
    // dirty pages left, but never ignore a kill.
    if (gdtc.wb_dirty <= 1)
      break;
    if (fatal_signal_pending_current())
      break;
  }

  // The flag is shared by all writers of the device, so any task that finds the limits kept again
  // takes it down.
  if (!dirty_exceeded && wb->dirty_exceeded)
    wb->dirty_exceeded = 0;
  if (test_bit(WB_writeback_running, &wb->state))
    return;
  // In laptop mode the disk spins up only for a flush of everything.
  if (laptop_mode)
    return;
  // The loop may have ended below the free-run line with the background limit already passed.
  // Starting the flusher now may spare later writers a pause.
  if (nr_reclaimable > gdtc.bg_thresh)
    wb_start_background_writeback(wb);
}

}  // namespace

// Samples the write speed without any throttling. start_time lets an idle gap before the caller's
// work be recognized and left out of the estimate.
void wb_update_bandwidth(bdi_writeback *wb, unsigned long start_time) {
  dirty_throttle_control gdtc = {};
  gdtc.wb = wb;
  gdtc.wb_completions = &wb->completions;
  __wb_update_bandwidth(&gdtc, start_time, false);
}

// The cheap check on the path of a task that dirties pages. It compares counters and enters
// balance_dirty_pages only when the task's allowance or the processor's is used up.
void balance_dirty_pages_ratelimited(address_space *mapping) {
  backing_dev_info *bdi = mapping_bdi(mapping);
  bdi_writeback *wb = &bdi->wb;
  if (!bdi_cap_account_dirty(bdi))
    return;
  task_struct *t = current;
  int ratelimit = t->nr_dirtied_pause;
  // On a device over its limit the allowance shrinks to 32 KiB, which is 8 pages of 4 KiB.
  if (wb->dirty_exceeded)
    ratelimit = min(ratelimit, 32 >> (PAGE_SHIFT - 10));
  // This processor dirtied many pages through tasks that never reached their
  // own limit: check now anyway.
  if (unlikely(t->nr_dirtied >= ratelimit))
    cpu_dirtied_pages = 0;
  else if (unlikely(cpu_dirtied_pages >= dirty_ratelimit_pages)) {
    // An allowance of 0 makes the last test true whatever the task's own count is.
    cpu_dirtied_pages = 0;
    ratelimit = 0;
  }
  // Pages dirtied by tasks that have exited are charged to whoever comes next.
  if (exited_dirtied_pages > 0 && t->nr_dirtied < ratelimit) {
    // Takes no more than the task has room for: with an allowance of 32, 20 pages dirtied and 50
    // left over, 12 are charged and 38 remain. The task then stands at its allowance and is
    // checked at once.
    long nr_pages_dirtied = min(exited_dirtied_pages, static_cast<long>(ratelimit - t->nr_dirtied));
    exited_dirtied_pages -= nr_pages_dirtied;
    t->nr_dirtied += static_cast<int>(nr_pages_dirtied);
  }
  if (unlikely(t->nr_dirtied >= ratelimit))
    balance_dirty_pages(wb, static_cast<unsigned long>(t->nr_dirtied));
}

// Tells whether background writeback still has work: either the whole system is over the
// background limit or this device is over its share of it. Pages already under writeback are not
// counted, as starting more writes would not help them.
bool wb_over_bg_thresh(bdi_writeback *wb) {
  dirty_throttle_control gdtc = {};
  gdtc.avail = global_dirtyable_memory();
  gdtc.dirty = static_cast<unsigned long>(node_state(NR_FILE_DIRTY) + node_state(NR_UNSTABLE_NFS));
  domain_dirty_limits(&gdtc);
  if (gdtc.dirty > gdtc.bg_thresh)
    return true;
  return static_cast<unsigned long>(wb_stat(wb, WB_RECLAIMABLE)) > wb_calc_thresh(wb, gdtc.bg_thresh);
}

// ---- Writeout completions and device shares ------------------------------------------

namespace {

// Timer function that ages the completion counts, so that a device's share reflects recent writes.
// If the timer ran two whole periods late, three periods are aged at once, and the next time is
// computed from the old schedule so that it does not drift.
void writeout_period(unsigned long) {
  wb_domain *dom = &global_domain;
  int miss_periods = static_cast<int>((jiffies - dom->period_time) / VM_COMPLETIONS_PERIOD_LEN);
  if (fprop_new_period(&dom->completions, miss_periods + 1)) {
    dom->period_time = wp_next_time(dom->period_time + static_cast<unsigned long>(miss_periods) * VM_COMPLETIONS_PERIOD_LEN);
    mod_timer(&dom->period_timer, dom->period_time);
  } else {
    // Ageing stops while nothing happens; the next completion restarts it.
    dom->period_time = 0;
  }
}

// Must run with interrupts off, since it changes counters that interrupts update as well.
// wb_writeout_inc provides this for outside callers; test_clear_page_writeback already has its own
// guard.
void __wb_writeout_inc(bdi_writeback *wb) {
  __add_wb_stat(wb, WB_WRITTEN, 1);
  wb_domain *dom = &global_domain;
  // The cap taken from max_ratio stops a fast device from collecting a larger proportion of
  // completions than it may use.
  __fprop_inc_percpu_max(&dom->completions, &wb->completions, static_cast<int>(wb->bdi->max_prop_frac));
  if (unlikely(!dom->period_time)) {
    dom->period_time = wp_next_time(jiffies);
    mod_timer(&dom->period_timer, dom->period_time);
  }
}

}  // namespace

void wb_writeout_inc(bdi_writeback *wb) {
  irq_save_guard guard;
  __wb_writeout_inc(wb);
}

int bdi_set_min_ratio(backing_dev_info *bdi, unsigned int min_ratio) {
  if (min_ratio > bdi->max_ratio)
    return -EINVAL;
  bh_guard guard;
  int ret = 0;
  // Unsigned wrap-around makes a decrease a large delta that still adds up.
  unsigned int delta = min_ratio - bdi->min_ratio;
  // The guarantees must add up to less than 100 percent, otherwise __wb_calc_thresh would have
  // nothing left to share by writeout. A refusal leaves both the sum and the device unchanged.
  if (total_min_ratio + delta < 100) {
    total_min_ratio += delta;
    bdi->min_ratio = min_ratio;
  } else {
    ret = -EINVAL;
  }
  return ret;
}

// Refuses more than 100 and anything below the device's guaranteed minimum. The fraction used when
// completions are counted has to change together with the ratio.
int bdi_set_max_ratio(backing_dev_info *bdi, unsigned int max_ratio) {
  if (max_ratio > 100)
    return -EINVAL;
  bh_guard guard;
  if (bdi->min_ratio > max_ratio)
    return -EINVAL;
  bdi->max_ratio = max_ratio;
  bdi->max_prop_frac = (FPROP_FRAC_BASE * max_ratio) / 100;
  return 0;
}

// Sets the smoothed limit straight to the new threshold, without the slow descent of
// update_dirty_limit. A threshold of 200000 pages allows 6250 per check; for tiny memories the
// floor of 16 keeps the checks from running on almost every page.
void writeback_set_ratelimit() {
  unsigned long background_thresh, dirty_thresh;
  global_dirty_limits(&background_thresh, &dirty_thresh);
  global_domain.dirty_limit = dirty_thresh;
  dirty_ratelimit_pages = static_cast<int>(dirty_thresh / 32);
  if (dirty_ratelimit_pages < 16)
    dirty_ratelimit_pages = 16;
}

int page_writeback_cpu_online(unsigned int) {
  writeback_set_ratelimit();
  return 0;
}

// ---- Laptop mode ---------------------------------------------------------------------------

void laptop_mode_timer_fn(unsigned long data) {
  // The timer carries the device's address as its argument, so the device must outlive the armed
  // timer.
  auto *bdi = reinterpret_cast<backing_dev_info *>(data);
  long nr_pages = node_state(NR_FILE_DIRTY) + node_state(NR_UNSTABLE_NFS);
  // Only a device with dirty inodes has anything to flush.
  if (!bdi->tot_write_bandwidth)
    return;
  if (wb_has_dirty_io(&bdi->wb))
    wb_start_writeback(&bdi->wb, nr_pages, true, WB_REASON_LAPTOP_TIMER);
}

// Each call pushes the timer further back, so it fires only after the device has been quiet for
// the whole delay.
void laptop_io_completion(backing_dev_info *info) { mod_timer(&info->laptop_mode_wb_timer, jiffies + static_cast<unsigned long>(laptop_mode)); }

// Disarms the timer of every device on the list, so that no delayed flush wakes a disk afterwards.
void laptop_sync_completion() {
  backing_dev_info *bdi;
  list_for_each_entry(bdi, &bdi_list, bdi_list) del_timer(&bdi->laptop_mode_wb_timer);
}

// ---- Settings -------------------------------------------------------------------------------

// The settings' handlers: the generic bounded parsers store a value or
// refuse it (then nothing changes); a stored ratio clears its byte twin
// and the other way round.
int dirty_background_ratio_handler(sysctl_table *table, int write, void __user *buffer, size_t *lenp,
                                   loff_t *ppos) {
  int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  if (ret == 0 && write)
    dirty_background_bytes = 0;
  return ret;
}

int dirty_background_bytes_handler(sysctl_table *table, int write, void __user *buffer, size_t *lenp,
                                   loff_t *ppos) {
  int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
  if (ret == 0 && write)
    dirty_background_ratio = 0;
  return ret;
}

int dirty_ratio_handler(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  // dirty_bytes_handler sets the ratio to 0 when the byte limit changes, so a non-zero ratio
  // written after that differs from the old one and takes effect. Writing the current ratio again
  // changes nothing.
  int old_ratio = vm_dirty_ratio;
  int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  // The byte limit goes first: while it is set it overrides the ratio, and
  // the new rate limit must come from the ratio just stored.
  if (ret == 0 && write && vm_dirty_ratio != old_ratio) {
    vm_dirty_bytes = 0;
    writeback_set_ratelimit();
  }
  return ret;
}

int dirty_bytes_handler(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  unsigned long old_bytes = vm_dirty_bytes;
  int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
  // With the ratio cleared, reading it shows that the byte limit governs. The rate limit is then
  // recomputed from the new threshold.
  if (ret == 0 && write && vm_dirty_bytes != old_bytes) {
    vm_dirty_ratio = 0;
    writeback_set_ratelimit();
  }
  return ret;
}

int dirty_writeback_centisecs_handler(sysctl_table *table, int write, void __user *buffer, size_t *lenp,
                                      loff_t *ppos) {
  // Parsed into a copy first: a negative interval would read as a delay of
  // years, silently stopping periodic writeback, so it is refused.
  int value = static_cast<int>(dirty_writeback_interval);
  // The copied table entry points the parser at the local integer, so the live interval is
  // untouched until the value has passed the test. A read goes through the same copy and shows the
  // current value.
  sysctl_table copy = *table;
  copy.data = &value;
  copy.maxlen = sizeof(value);
  int ret = proc_dointvec(&copy, write, buffer, lenp, ppos);
  if (ret || !write)
    return ret;
  if (value < 0)
    return -EINVAL;
  dirty_writeback_interval = static_cast<unsigned int>(value);
  return 0;
}

// ---- Start-up ------------------------------------------------------------------------------

void __init page_writeback_init() {
  wb_domain *dom = &global_domain;
  *dom = wb_domain{};
  // The timer is only prepared here; the first completed write arms it. Being deferrable, it does
  // not wake an idle processor just to age counters.
  setup_timer(&dom->period_timer, writeout_period, 0, TIMER_DEFERRABLE);
  dom->dirty_limit_tstamp = jiffies;
  // Without the completion counter no device share can be computed, so start-up does not continue.
  if (fprop_global_init(&dom->completions, GFP_KERNEL))
    panic("page_writeback_init: completions counter");
  (void)__cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "mm/writeback:online", true, page_writeback_cpu_online, nullptr,
                            false);
  (void)__cpuhp_setup_state(CPUHP_MM_WRITEBACK_DEAD, "mm/writeback:dead", false, nullptr, page_writeback_cpu_online,
                            false);
}

// ---- Page states ---------------------------------------------------------------------------

void account_page_dirtied(page *p, address_space *mapping) {
  // Runs with interrupts off, as in __set_page_dirty_nobuffers. Two kinds of counters move: the
  // amounts of dirty pages now, and the running totals from which the dirty rate is measured. The
  // task and processor counts at the end drive balance_dirty_pages_ratelimited.
  if (!mapping_cap_account_dirty(mapping))
    return;
  bdi_writeback *wb = &mapping_bdi(mapping)->wb;
  __mod_node_page_state(&contig_page_data, NR_FILE_DIRTY, 1);
  __mod_zone_page_state(page_zone(p), NR_ZONE_WRITE_PENDING, 1);
  __mod_node_page_state(&contig_page_data, NR_DIRTIED, 1);
  __add_wb_stat(wb, WB_RECLAIMABLE, 1);
  __add_wb_stat(wb, WB_DIRTIED, 1);
  current->nr_dirtied++;
  cpu_dirtied_pages++;
}

// Takes back only the current amounts. The running totals stay, because the page was in fact
// dirtied.
void account_page_cleaned(page *p, address_space *mapping, bdi_writeback *wb) {
  if (!mapping_cap_account_dirty(mapping))
    return;
  __mod_node_page_state(&contig_page_data, NR_FILE_DIRTY, -1);
  __mod_zone_page_state(page_zone(p), NR_ZONE_WRITE_PENDING, -1);
  __add_wb_stat(wb, WB_RECLAIMABLE, -1);
}

// Undoes the dirtying event but not the dirty state. A page put back unwritten would otherwise be
// counted twice, which would inflate the measured dirty rate and charge the task for pages it did
// not dirty.
void account_page_redirty(page *p) {
  address_space *mapping = p->mapping;
  if (mapping && mapping_cap_account_dirty(mapping)) {
    bdi_writeback *wb = &mapping_bdi(mapping)->wb;
    irq_save_guard guard;
    current->nr_dirtied--;
    __mod_node_page_state(&contig_page_data, NR_DIRTIED, -1);
    __add_wb_stat(wb, WB_DIRTIED, -1);
  }
}

// Sets just the flag, with no tag or counter, and returns 1 if this call made the page dirty. The
// first test avoids an atomic write when the page is dirty already.
int __set_page_dirty_no_writeback(page *p) {
  if (!PageDirty(p))
    return !TestSetPageDirty(p);
  return 0;
}

int __set_page_dirty_nobuffers(page *p) {
  // Of several callers racing here, one finds the flag clear and does the accounting; the others
  // return 0.
  if (!TestSetPageDirty(p)) {
    address_space *mapping = page_mapping(p);
    if (!mapping)
      return 1;
    WARN_ON_ONCE(!PagePrivate(p) && !PageUptodate(p));
    {
      // Counters and tag change in one stretch with interrupts off, so that an interrupt on this
      // processor does not find one without the other.
      irq_save_guard guard;
      account_page_dirtied(p, mapping);
      radix_tree_tag_set(&mapping->page_tree, static_cast<u32>(page_index(p)), TAG_DIRTY);
    }
    if (mapping->host)
      __mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
    return 1;
  }
  return 0;
}

int redirty_page_for_writepage(writeback_control *wbc, page *p) {
  // Counted as skipped, then made dirty as usual. account_page_redirty follows to cancel the event
  // that the second call has just recorded.
  wbc->pages_skipped++;
  int ret = __set_page_dirty_nobuffers(p);
  account_page_redirty(p);
  return ret;
}

int set_page_dirty(page *p) {
  // The mapping is looked up through the page that was passed in; from here on the head of a
  // compound page stands for the whole, since the flags are kept there.
  address_space *mapping = page_mapping(p);
  p = compound_head(p);
  if (likely(mapping)) {
    int (*spd)(page *) = mapping->a_ops ? mapping->a_ops->set_page_dirty : nullptr;
    // A page redirtied after reclaim chose it must not be rotated as clean.
    if (PageReclaim(p))
      ClearPageReclaim(p);
    if (!spd)
      spd = __set_page_dirty_buffers;
    return spd(p);
  }
  // Without a mapping there is nothing to tag or account, so the flag is all that changes.
  if (!PageDirty(p)) {
    if (!TestSetPageDirty(p))
      return 1;
  }
  return 0;
}

// The page lock keeps truncation from detaching the page from its mapping meanwhile. The caller
// must not hold the lock already.
int set_page_dirty_lock(page *p) {
  lock_page(p);
  int ret = set_page_dirty(p);
  unlock_page(p);
  return ret;
}

// Drops the dirty state without writing, for data that is no longer wanted. The counters are
// reduced only if the flag was really set. The dirty tag may remain, which write_cache_pages
// tolerates because it tests the flag again.
void cancel_dirty_page(page *p) {
  address_space *mapping = page_mapping(p);
  if (mapping && mapping_cap_account_dirty(mapping)) {
    if (TestClearPageDirty(p)) {
      irq_save_guard guard;
      account_page_cleaned(p, mapping, &mapping_bdi(mapping)->wb);
    }
  } else {
    ClearPageDirty(p);
  }
}

// Returns non-zero if the page was dirty and the caller must now write it. The page lock is
// required, so that two writers do not both take the same page.
int clear_page_dirty_for_io(page *p) {
  address_space *mapping = page_mapping(p);
  BUG_ON(!PageLocked(p));
  if (mapping && mapping_cap_account_dirty(mapping)) {
    // Write-protect user mappings first: a store through one after this
    // point faults and dirties the page again.
    if (page_mkclean(p))
      set_page_dirty(p);
    // The tag in the tree still says dirty after this. __test_set_page_writeback removes it once
    // the write begins, so the page can be found by tag in between.
    if (TestClearPageDirty(p)) {
      bdi_writeback *wb = &mapping_bdi(mapping)->wb;
      irq_save_guard guard;
      __mod_node_page_state(&contig_page_data, NR_FILE_DIRTY, -1);
      __mod_zone_page_state(page_zone(p), NR_ZONE_WRITE_PENDING, -1);
      __add_wb_stat(wb, WB_RECLAIMABLE, -1);
      return 1;
    }
    return 0;
  }
  return TestClearPageDirty(p);
}

// Ends a page's writeback and returns whether it was under writeback. Flag, tag and device
// counters change with interrupts off, since completions may arrive in an interrupt.
int test_clear_page_writeback(page *p) {
  address_space *mapping = page_mapping(p);
  int ret;
  if (mapping && mapping_use_writeback_tags(mapping)) {
    inode *inode = mapping->host;
    backing_dev_info *bdi = mapping_bdi(mapping);
    irq_save_guard guard;
    ret = TestClearPageWriteback(p);
    if (ret) {
      radix_tree_tag_clear(&mapping->page_tree, static_cast<u32>(page_index(p)), TAG_WRITEBACK);
      if (bdi_cap_account_writeback(bdi)) {
        __add_wb_stat(&bdi->wb, WB_WRITEBACK, -1);
        // Every finished page raises the device's part of the recent completions, and with it the
        // share that __wb_calc_thresh grants.
        __wb_writeout_inc(&bdi->wb);
      }
    }
    // This was the last page of the mapping under writeback, so the superblock no longer needs to
    // keep the inode for waiting syncs.
    if (inode && !mapping_tagged(mapping, TAG_WRITEBACK))
      sb_clear_inode_writeback(inode);
  } else {
    ret = TestClearPageWriteback(p);
  }
  // Only the caller that cleared the flag moves the counters, so a repeated call cannot drive them
  // negative.
  if (ret) {
    irq_save_guard guard;
    __mod_node_page_state(&contig_page_data, NR_WRITEBACK, -1);
    __mod_zone_page_state(page_zone(p), NR_ZONE_WRITE_PENDING, -1);
    __mod_node_page_state(&contig_page_data, NR_WRITTEN, 1);
  }
  return ret;
}

// Starts writeback and returns the old flag, so 0 means that this call started it. Expected
// between clear_page_dirty_for_io and the submission of the write.
int __test_set_page_writeback(page *p, bool keep_write) {
  address_space *mapping = page_mapping(p);
  int ret;
  if (mapping && mapping_use_writeback_tags(mapping)) {
    inode *inode = mapping->host;
    backing_dev_info *bdi = mapping_bdi(mapping);
    irq_save_guard guard;
    ret = TestSetPageWriteback(p);
    if (!ret) {
      // Has to be read before the tag is set, since afterwards it would be true in any case and
      // the inode would not be announced to the superblock.
      bool on_wblist = mapping_tagged(mapping, TAG_WRITEBACK);
      radix_tree_tag_set(&mapping->page_tree, static_cast<u32>(page_index(p)), TAG_WRITEBACK);
      if (bdi_cap_account_writeback(bdi))
        __add_wb_stat(&bdi->wb, WB_WRITEBACK, 1);
      if (inode && !on_wblist)
        sb_mark_inode_writeback(inode);
    }
    // Redirtied meanwhile: the dirty tag stays for the next pass.
    if (!PageDirty(p))
      radix_tree_tag_clear(&mapping->page_tree, static_cast<u32>(page_index(p)), TAG_DIRTY);
    // With keep_write the page keeps its mark, so a sync that is under way visits it again, for
    // instance when only part of it is being written.
    if (!keep_write)
      radix_tree_tag_clear(&mapping->page_tree, static_cast<u32>(page_index(p)), TAG_TOWRITE);
  } else {
    ret = TestSetPageWriteback(p);
  }
  if (!ret) {
    irq_save_guard guard;
    __mod_node_page_state(&contig_page_data, NR_WRITEBACK, 1);
    __mod_zone_page_state(page_zone(p), NR_ZONE_WRITE_PENDING, 1);
  }
  return ret;
}

void wait_for_stable_page(page *p) {
  address_space *mapping = page_mapping(p);
  // Some devices need the data to stay unchanged while it is written, for example because a
  // checksum covers it. For others the page may be modified at once.
  if (mapping && (mapping_bdi(mapping)->capabilities & BDI_STABLE_WRITES))
    wait_on_page_writeback(p);
}

// ---- Writing a mapping ----------------------------------------------------------------------

void tag_pages_for_writeback(address_space *mapping, pgoff_t start, pgoff_t end) {
  // Interrupts are switched back on after this many tagged pages, so that a huge file does not
  // block them for long.
  constexpr unsigned WRITEBACK_TAG_BATCH = 4096;
  unsigned tagged = 0;
  radix_tree_iter iter;
  void **slot;
  unsigned long flags = arch_local_irq_save();
  radix_tree_for_each_tagged(slot, &mapping->page_tree, &iter, static_cast<u32>(start), TAG_DIRTY) {
    if (iter.index > end)
      break;
    radix_tree_iter_tag_set(&mapping->page_tree, &iter, TAG_TOWRITE);
    tagged++;
    if ((tagged % WRITEBACK_TAG_BATCH) != 0)
      continue;
    // The tree may change while interrupts are on, so the iterator must let go of its cached slots
    // and look up its position anew.
    slot = radix_tree_iter_resume(slot, &iter);
    arch_local_irq_restore(flags);
    cond_resched();
    flags = arch_local_irq_save();
  }
  arch_local_irq_restore(flags);
}

// Walks the tagged pages in index order, locking each one and passing it to writepage, which takes
// over the unlocking. Returns the first error; only a sync goes on after one.
int write_cache_pages(address_space *mapping, writeback_control *wbc, writepage_t writepage, void *data) {
  int ret = 0;
  int done = 0;
  pagevec pvec;
  pgoff_t index, end, done_index;
  bool range_whole = false;
  unsigned tag;

  pagevec_init(&pvec, false);
  // A cyclic walk ignores the given range and goes from where the last one stopped to the end of
  // the file, so every part gets its turn.
  if (wbc->range_cyclic) {
    index = mapping->writeback_index;
    end = ~0ul;
  } else {
    // A byte offset beyond the largest page index (16 TiB with 32-bit
    // indices) would wrap when narrowed: a range starting there holds no
    // page, and one ending there runs to the last index.
    constexpr loff_t MAX_INDEX =
        sizeof(pgoff_t) < sizeof(loff_t) ? static_cast<loff_t>(static_cast<pgoff_t>(~0ul)) : LLONG_MAX_OFFSET;
    if ((wbc->range_start >> PAGE_SHIFT) > MAX_INDEX)
      return 0;
    index = static_cast<pgoff_t>(wbc->range_start >> PAGE_SHIFT);
    end = static_cast<pgoff_t>(min(wbc->range_end >> PAGE_SHIFT, MAX_INDEX));
    if (wbc->range_start == 0 && wbc->range_end == LLONG_MAX_OFFSET)
      range_whole = true;
  }
  if (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages)
    tag = TAG_TOWRITE;
  else
    tag = TAG_DIRTY;
  // Tag first, so that pages dirtied during the walk are left for later
  // instead of keeping a sync busy forever.
  if (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages)
    tag_pages_for_writeback(mapping, index, end);
  done_index = index;
  while (!done && index <= end) {
    // Asks for no more pages than the range still holds. Adding the 1 after the min matters: with
    // index 0 and end at the largest value, end - index + 1 would wrap to 0. The lookup moves
    // index past the pages it returns.
    unsigned nr_pages = pagevec_lookup_tag(&pvec, mapping, &index, tag,
                                           static_cast<unsigned>(min<pgoff_t>(end - index, PAGEVEC_SIZE - 1) + 1));
    if (nr_pages == 0)
      break;
    for (unsigned i = 0; i < nr_pages; i++) {
      page *p = pvec.pages[i];
      if (p->index > end) {
        done = 1;
        break;
      }
      done_index = p->index;
      lock_page(p);
      // The lookup took no page lock, so the page may have been truncated or moved to another
      // mapping before it was locked.
      if (unlikely(p->mapping != mapping)) {
      continue_unlock:
        unlock_page(p);
        continue;
      }
      if (!PageDirty(p))
        goto continue_unlock;  // written meanwhile by someone else
      // A sync must wait, as the write in flight may carry older data than the page holds now.
      // Ordinary writeback leaves the page dirty for a later pass.
      if (PageWriteback(p)) {
        if (wbc->sync_mode != WB_SYNC_NONE)
          wait_on_page_writeback(p);
        else
          goto continue_unlock;
      }
      BUG_ON(PageWriteback(p));
      if (!clear_page_dirty_for_io(p))
        goto continue_unlock;
      int error = writepage(p, wbc, data);
      if (unlikely(error)) {
        // The page was not written and is still locked, unlike after success, so it is unlocked
        // here. This does not count as an error.
        if (error == WRITEPAGE_ACTIVATE) {
          unlock_page(p);
          error = 0;
        } else if (wbc->sync_mode != WB_SYNC_ALL) {
          ret = error;
          // Resume after the bad page: background writeback of the rest of
          // the file must not stop at it.
          done_index = p->index + 1;
          done = 1;
          break;
        }
        // A sync carries on to write as much as it can but reports the first failure.
        if (!ret)
          ret = error;
      }
      // The budget ends only ordinary writeback. A sync has to write every tagged page, however
      // many there are.
      if (--wbc->nr_to_write <= 0 && wbc->sync_mode == WB_SYNC_NONE) {
        done = 1;
        break;
      }
    }
    pagevec_release(&pvec);
    cond_resched();
  }
  // A cyclic pass that reached the end starts from the beginning next time.
  if (wbc->range_cyclic && !done)
    done_index = 0;
  // A partial range does not move the shared position, and neither does a whole-file walk that
  // used up its budget; otherwise it would disturb the rotation of the cyclic walks.
  if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0))
    mapping->writeback_index = done_index;
  return ret;
}

namespace {

int __writepage(page *p, writeback_control *wbc, void *data) {
  // The data pointer is the mapping that generic_writepages passed on. A failure is also recorded
  // there, so that a later filemap_check_errors can report it.
  auto *mapping = static_cast<address_space *>(data);
  int ret = mapping->a_ops->writepage(p, wbc);
  // WRITEPAGE_ACTIVATE is positive and no error: the page was kept, not lost.
  if (ret < 0)
    mapping_set_error(mapping, ret);
  return ret;
}

}  // namespace

int generic_writepages(address_space *mapping, writeback_control *wbc) {
  // A mapping without this operation has nothing to write to, which counts as success.
  if (!mapping->a_ops->writepage)
    return 0;
  // FIXME: the batch goes through a block plug (`blk_start_plug`).
  return write_cache_pages(mapping, wbc, __writepage, mapping);
}

// Entry point for writing a mapping: its own writepages if it has one, else the page-by-page walk.
// An exhausted budget returns 0 without calling either.
int do_writepages(address_space *mapping, writeback_control *wbc) {
  if (wbc->nr_to_write <= 0)
    return 0;
  for (;;) {
    int ret;
    if (mapping->a_ops->writepages)
      ret = mapping->a_ops->writepages(mapping, wbc);
    else
      ret = generic_writepages(mapping, wbc);
    if (ret != -ENOMEM || wbc->sync_mode != WB_SYNC_ALL)
      return ret;
    // An integrity write must not fail for want of memory: wait and retry.
    cond_resched();
    congestion_wait(BLK_RW_ASYNC, HZ / 50);
  }
}

// Writes a single page and waits for it. The caller passes the page locked and gets it back
// unlocked: writepage unlocks it, or the else branch does if it was clean.
int write_one_page(page *p) {
  address_space *mapping = p->mapping;
  int ret = 0;
  writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_ALL;
  wbc.nr_to_write = 1;
  BUG_ON(!PageLocked(p));
  // An earlier write may still be running with older data. It has to finish before the page is
  // submitted again.
  wait_on_page_writeback(p);
  if (clear_page_dirty_for_io(p)) {
    // Once writepage has unlocked the page, it could be removed from the cache and freed. The
    // extra reference keeps it valid for the wait.
    get_page(p);
    ret = mapping->a_ops->writepage(p, &wbc);
    if (ret == 0)
      wait_on_page_writeback(p);
    put_page(p);
  } else {
    unlock_page(p);
  }
  // The submission may succeed and the write still fail later. Such an error is left on the
  // mapping and collected here.
  if (!ret)
    ret = filemap_check_errors(mapping);
  return ret;
}

}  // namespace zavik
