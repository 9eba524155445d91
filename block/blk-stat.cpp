// Request latency statistics: callbacks with their own buckets, summed per
// processor in batches of 64 samples and folded together when a window
// ends. The multi-queue poll statistics are one such callback: 16 buckets
// by direction and size, copied into the queue's poll_stat.
#include <zavik/bug.h>
#include <zavik/jiffies.h>
#include <zavik/math64.h>
#include <zavik/rculist.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/timekeeping.h>

#include "blk.h"

namespace zavik {

namespace {

// Turns request latencies into count, minimum, maximum and mean per bucket. blk_stat_set_issue
// stamps a request, and blk_stat_add later puts the elapsed time into a bucket of the current
// processor for each active callback. When a callback's timer fires, blk_stat_timer_fn sums the
// processors' buckets into cb->stat, empties them and calls the callback's timer_fn. A callback is
// allocated, added to a queue and activated for each window, then removed before it is freed. An
// empty bucket has its minimum at the largest value, so the first sample replaces it.
void blk_stat_init(blk_rq_stat *stat) {
  stat->min = ~u64{0};
  stat->max = 0;
  stat->nr_samples = 0;
  stat->mean = 0;
  stat->batch = 0;
  stat->nr_batch = 0;
}

void blk_stat_sum(blk_rq_stat *dst, blk_rq_stat *src) {
  // Samples still in the batch are missing from the mean and count until flushed.
  blk_stat_flush_batch(src);
  if (!src->nr_samples)
    return;
  dst->min = min(dst->min, src->min);
  dst->max = max(dst->max, src->max);
  if (!dst->nr_samples)
    dst->mean = src->mean;
  else
    dst->mean = div64_s64(src->mean * src->nr_samples + dst->mean * dst->nr_samples,
                          static_cast<s64>(dst->nr_samples) + src->nr_samples);
  dst->nr_samples += src->nr_samples;
}

void __blk_stat_add(blk_rq_stat *stat, u64 value) {
  stat->min = min(stat->min, value);
  stat->max = max(stat->max, value);
  // Flushes before adding, either when the sum would wrap around 64 bits or when the batch is one
  // short of BLK_RQ_STAT_BATCH.
  if (stat->batch + value < stat->batch || stat->nr_batch + 1 == BLK_RQ_STAT_BATCH)
    blk_stat_flush_batch(stat);
  stat->batch += value;
  stat->nr_batch++;
}

// Runs after the RCU grace period, when no blk_stat_add can still be walking over this callback.
void blk_stat_free_callback_rcu(rcu_head *head) {
  blk_stat_callback *cb = container_of(head, blk_stat_callback, rcu);
  free_percpu(cb->cpu_stat);
  kfree(cb->stat);
  kfree(cb);
}

}  // namespace

// Folds the pending sum into the mean with one division per batch instead of one per sample. Mean
// 100 over 4 samples plus a batch of 60 over 2 gives 460 / 6 = 76, rounded down.
void blk_stat_flush_batch(blk_rq_stat *stat) {
  if (!stat->nr_batch)
    return;
  const s32 nr_batch = stat->nr_batch;
  const s32 nr_samples = stat->nr_samples;
  if (!nr_samples)
    stat->mean = div64_s64(static_cast<s64>(stat->batch), nr_batch);
  else
    stat->mean = div64_s64(stat->mean * nr_samples + static_cast<s64>(stat->batch),
                           static_cast<s64>(nr_batch) + nr_samples);
  stat->nr_samples += nr_batch;
  stat->nr_batch = 0;
  stat->batch = 0;
}

// Packs the time and the capped size into one word, keeping the reserved bits already there.
void blk_stat_set_issue(u64 *stat, u64 size_sectors) {
  *stat = (*stat & BLK_STAT_RES_MASK) | (ktime_get_ns() & BLK_STAT_TIME_MASK) |
          (blk_capped_size(size_sectors) << BLK_STAT_SIZE_SHIFT);
}

void blk_stat_add(request *rq) {
  request_queue *q = rq->q;
  const u64 now = ktime_get_ns() & BLK_STAT_TIME_MASK;
  // The 49-bit clock wrapped since the stamp: no usable sample.
  if (now < blk_stat_time(rq->issue_stat))
    return;
  const u64 value = now - blk_stat_time(rq->issue_stat);
  if (!q->stats)
    return;
  rcu_read_lock();
  blk_stat_callback *cb;
  list_for_each_entry(cb, &q->stats->callbacks, list) {
    if (!blk_stat_is_active(cb))
      continue;
    // A negative bucket skips the request for this callback. Other results index the array
    // directly, so they must be below cb->buckets.
    const int bucket = cb->bucket_fn(rq);
    if (bucket < 0)
      continue;
    blk_rq_stat *stat = &this_cpu_ptr(cb->cpu_stat)[bucket];
    __blk_stat_add(stat, value);
  }
  rcu_read_unlock();
}

void blk_stat_timer_fn(unsigned long data) {
  auto *cb = reinterpret_cast<blk_stat_callback *>(data);
  for (unsigned int bucket = 0; bucket < cb->buckets; bucket++)
    blk_stat_init(&cb->stat[bucket]);
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    if (!cpu_online(cpu))
      continue;
    blk_rq_stat *cpu_stat = per_cpu_ptr(cb->cpu_stat, cpu);
    for (unsigned int bucket = 0; bucket < cb->buckets; bucket++) {
      blk_stat_sum(&cb->stat[bucket], &cpu_stat[bucket]);
      // Emptied once summed, so the next window does not count these samples again.
      blk_stat_init(&cpu_stat[bucket]);
    }
  }
  cb->timer_fn(cb);
}

void blk_stat_activate_msecs(blk_stat_callback *cb, unsigned int msecs) {
  // Starts a single window; the timer is not rearmed after it fires, so each further window needs
  // another call.
  mod_timer(&cb->timer, jiffies + msecs_to_jiffies(msecs));
}

blk_stat_callback *blk_stat_alloc_callback(void (*timer_fn)(blk_stat_callback *), int (*bucket_fn)(const request *),
                                           unsigned int buckets, void *data) {
  auto *cb = static_cast<blk_stat_callback *>(kmalloc(sizeof(blk_stat_callback), GFP_KERNEL));
  if (!cb)
    return nullptr;
  memset(cb, 0, sizeof(*cb));
  // Refuses a count whose array size would overflow size_t, using a division that cannot overflow
  // itself.
  if (buckets && sizeof(blk_rq_stat) > ~size_t{0} / buckets) {
    kfree(cb);
    return nullptr;
  }
  cb->stat = static_cast<blk_rq_stat *>(kmalloc(buckets * sizeof(blk_rq_stat), GFP_KERNEL));
  if (!cb->stat) {
    kfree(cb);
    return nullptr;
  }
  cb->cpu_stat = static_cast<blk_rq_stat *>(__alloc_percpu(buckets * sizeof(blk_rq_stat), 8));
  if (!cb->cpu_stat) {
    kfree(cb->stat);
    kfree(cb);
    return nullptr;
  }
  INIT_LIST_HEAD(&cb->list);
  cb->timer_fn = timer_fn;
  cb->bucket_fn = bucket_fn;
  cb->data = data;
  cb->buckets = buckets;
  setup_timer(&cb->timer, blk_stat_timer_fn, reinterpret_cast<unsigned long>(cb));
  return cb;
}

void blk_stat_add_callback(request_queue *q, blk_stat_callback *cb) {
  // The buckets are initialised before the callback goes on the list, since blk_stat_add may use
  // it from then on.
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    blk_rq_stat *cpu_stat = per_cpu_ptr(cb->cpu_stat, cpu);
    for (unsigned int bucket = 0; bucket < cb->buckets; bucket++)
      blk_stat_init(&cpu_stat[bucket]);
  }
  list_add_tail_rcu(&cb->list, &q->stats->callbacks);
  queue_flag_set(QUEUE_FLAG_STATS, q);
}

void blk_stat_remove_callback(request_queue *q, blk_stat_callback *cb) {
  list_del_rcu(&cb->list);
  // The flag stays while another callback or enabled accounting still needs it.
  if (list_empty(&q->stats->callbacks) && !q->stats->enable_accounting)
    queue_flag_clear(QUEUE_FLAG_STATS, q);
  // Waits for a running timer function, so after this call no window is being summed and the
  // callback can go to blk_stat_free_callback.
  del_timer_sync(&cb->timer);
}

void blk_stat_free_callback(blk_stat_callback *cb) {
  if (cb)
    call_rcu(&cb->rcu, blk_stat_free_callback_rcu);
}

void blk_stat_enable_accounting(request_queue *q) {
  q->stats->enable_accounting = true;
  queue_flag_set(QUEUE_FLAG_STATS, q);
}

blk_queue_stats *blk_alloc_queue_stats() {
  auto *stats = static_cast<blk_queue_stats *>(kmalloc(sizeof(blk_queue_stats), GFP_KERNEL));
  if (!stats)
    return nullptr;
  INIT_LIST_HEAD(&stats->callbacks);
  stats->enable_accounting = false;
  return stats;
}

void blk_free_queue_stats(blk_queue_stats *stats) {
  if (!stats)
    return;
  WARN_ON(!list_empty(&stats->callbacks));
  kfree(stats);
}

// ---- The poll statistics --------------------------------------------------------

int blk_mq_poll_stats_bkt(const request *rq) {
  const int ddir = rq_data_dir(rq);
  const unsigned int bytes = blk_rq_bytes(rq);
  if (!bytes)
    return -1;
  // One pair of buckets per power of two from 512 bytes up, reads even and writes odd: a 4096-byte
  // write gives 1 + 2 * (13 - 1 - 9) = 7. Below 512 bytes the result is negative and the sample is
  // dropped.
  const int bucket = ddir + 2 * (fls(bytes) - 1 - 9);
  if (bucket < 0)
    return -1;
  // Larger requests share the last pair: with 16 buckets, a 128 KiB read computes 16 and lands in
  // 14.
  if (bucket >= static_cast<int>(BLK_MQ_POLL_STATS_BKTS))
    return ddir + static_cast<int>(BLK_MQ_POLL_STATS_BKTS) - 2;
  return bucket;
}

void blk_mq_poll_stats_fn(blk_stat_callback *cb) {
  auto *q = static_cast<request_queue *>(cb->data);
  for (unsigned int bucket = 0; bucket < BLK_MQ_POLL_STATS_BKTS; bucket++) {
    // A bucket without samples in this window keeps its earlier figures.
    if (cb->stat[bucket].nr_samples)
      q->poll_stat[bucket] = cb->stat[bucket];
  }
}

}  // namespace zavik
