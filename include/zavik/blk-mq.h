// The multi-queue block layer: tag sets that drivers describe themselves
// with, the software (per-processor) and hardware contexts of a queue, the
// tag maps that index the preallocated requests, submission, dispatch,
// completion, requeueing, time-outs and polling, and the request latency
// statistics that drive hybrid polling.
#pragma once

#include <zavik/blkdev.h>
#include <zavik/cpumask.h>
#include <zavik/kobject.h>
#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/percpu.h>
#include <zavik/rcupdate.h>
#include <zavik/sbitmap.h>
#include <zavik/smp.h>
#include <zavik/spinlock.h>
#include <zavik/timer.h>
#include <zavik/wait.h>
#include <zavik/workqueue.h>

namespace zavik {

struct blk_mq_tag_set;
struct blk_mq_hw_ctx;
struct pci_dev;
struct blk_mq_tags;
struct srcu_struct;

// The argument of queue_rq: the request, and whether it ends this batch.
struct blk_mq_queue_data {
  request *rq;
  bool last;
};

// The driver's operation table.
struct blk_mq_ops {
  blk_status_t (*queue_rq)(blk_mq_hw_ctx *hctx, const blk_mq_queue_data *bd);
  int (*timeout)(request *rq, bool reserved);
  int (*poll)(blk_mq_hw_ctx *hctx, unsigned int tag);
  void (*complete)(request *rq);
  int (*init_hctx)(blk_mq_hw_ctx *hctx, void *data, unsigned int hctx_idx);
  void (*exit_hctx)(blk_mq_hw_ctx *hctx, unsigned int hctx_idx);
  int (*init_request)(blk_mq_tag_set *set, request *rq, unsigned int hctx_idx, unsigned int numa_node);
  void (*exit_request)(blk_mq_tag_set *set, request *rq, unsigned int hctx_idx);
  void (*initialize_rq)(request *rq);
  int (*map_queues)(blk_mq_tag_set *set);
};

// Tag-set flags.
inline constexpr unsigned int BLK_MQ_F_SHOULD_MERGE = 1u << 0;
inline constexpr unsigned int BLK_MQ_F_TAG_SHARED = 1u << 1;
inline constexpr unsigned int BLK_MQ_F_SG_MERGE = 1u << 2;
inline constexpr unsigned int BLK_MQ_F_BLOCKING = 1u << 5;
inline constexpr unsigned int BLK_MQ_F_NO_SCHED = 1u << 6;
inline constexpr unsigned int BLK_MQ_F_ALLOC_POLICY_START_BIT = 8;
inline constexpr unsigned int BLK_TAG_ALLOC_FIFO = 0;  // lowest free first
inline constexpr unsigned int BLK_TAG_ALLOC_RR = 1;    // rotate through the tags
inline constexpr unsigned int BLK_MQ_FLAG_TO_ALLOC_POLICY(unsigned int flags) {
  return (flags >> BLK_MQ_F_ALLOC_POLICY_START_BIT) & 1;
}
inline constexpr unsigned int BLK_ALLOC_POLICY_TO_MQ_FLAG(unsigned int policy) {
  return (policy & 1) << BLK_MQ_F_ALLOC_POLICY_START_BIT;
}

inline constexpr unsigned int BLK_MQ_MAX_DEPTH = 10240;
inline constexpr unsigned int BLK_MQ_TAG_MIN = 1;
inline constexpr unsigned int BLK_MQ_TAG_FAIL = ~0u;
inline constexpr unsigned int BLK_MQ_TAG_MAX = BLK_MQ_TAG_FAIL - 1;
inline constexpr int BLK_MQ_CPU_WORK_BATCH = 8;
inline constexpr unsigned int BLK_MQ_MAX_DISPATCH_ORDER = 7;
inline constexpr unsigned int BLK_MQ_POLL_STATS_BKTS = 16;
inline constexpr unsigned int BLK_MQ_MERGE_WINDOW = 8;  // newest requests a bio may merge into

// Hardware context state bits.
inline constexpr unsigned int BLK_MQ_S_STOPPED = 0;
inline constexpr unsigned int BLK_MQ_S_TAG_ACTIVE = 1;
inline constexpr unsigned int BLK_MQ_S_SCHED_RESTART = 2;
inline constexpr unsigned int BLK_MQ_S_TAG_WAITING = 3;
inline constexpr unsigned int BLK_MQ_S_START_ON_RUN = 4;

// Allocation flags.
inline constexpr unsigned int BLK_MQ_REQ_NOWAIT = 1u << 0;
inline constexpr unsigned int BLK_MQ_REQ_RESERVED = 1u << 1;
inline constexpr unsigned int BLK_MQ_REQ_INTERNAL = 1u << 2;

// The poll cookie: tag in bits 0-15, hardware queue in 16-30, bit 31 for a
// scheduler tag.
inline constexpr unsigned int BLK_QC_T_SHIFT = 16;
inline constexpr u32 BLK_QC_T_INTERNAL = 1u << 31;
inline bool blk_qc_t_valid(u32 cookie) { return cookie != BLK_QC_T_NONE; }
inline u32 blk_tag_to_qc_t(unsigned int tag, unsigned int queue_num, bool internal) {
  u32 ret = tag | (queue_num << BLK_QC_T_SHIFT);
  if (internal)
    ret |= BLK_QC_T_INTERNAL;
  return ret;
}
inline unsigned int blk_qc_t_to_queue_num(u32 cookie) { return (cookie & ~BLK_QC_T_INTERNAL) >> BLK_QC_T_SHIFT; }
inline unsigned int blk_qc_t_to_tag(u32 cookie) { return cookie & ((1u << BLK_QC_T_SHIFT) - 1); }
inline bool blk_qc_t_is_internal(u32 cookie) { return cookie & BLK_QC_T_INTERNAL; }

struct blk_mq_tag_set {
  unsigned int *mq_map;
  const blk_mq_ops *ops;
  unsigned int nr_hw_queues;
  unsigned int queue_depth;
  unsigned int reserved_tags;
  unsigned int cmd_size;
  int numa_node;
  unsigned int timeout;
  unsigned int flags;
  void *driver_data;
  blk_mq_tags **tags;
  mutex tag_list_lock;
  list_head tag_list;
};

// The tag map of one hardware queue, with its request pool.
struct blk_mq_tags {
  unsigned int nr_tags;
  unsigned int nr_reserved_tags;
  atomic_t active_queues;
  sbitmap_queue bitmap_tags;
  sbitmap_queue breserved_tags;
  request **rqs;
  request **static_rqs;
  list_head page_list;
};

struct blk_mq_hw_ctx {
  spinlock_t lock;
  list_head dispatch;
  unsigned long state;
  delayed_work run_work;
  cpumask cpumask_;
  int next_cpu;
  int next_cpu_batch;
  unsigned long flags;
  void *sched_data;
  request_queue *queue;
  blk_flush_queue *fq;
  void *driver_data;
  sbitmap ctx_map;
  struct blk_mq_ctx **ctxs;
  unsigned int nr_ctx;
  wait_queue_entry dispatch_wait;
  atomic_t wait_index;
  blk_mq_tags *tags;
  blk_mq_tags *sched_tags;
  unsigned long queued;
  unsigned long run;
  unsigned long dispatched[BLK_MQ_MAX_DISPATCH_ORDER];
  unsigned int numa_node;
  unsigned int queue_num;
  atomic_t nr_active;
  hlist_node cpuhp_dead;  // instance of the processor-dead hot-plug state
  kobject kobj;
  unsigned long poll_considered;
  unsigned long poll_invoked;
  unsigned long poll_success;
  srcu_struct *srcu;  // blocking sets: the read side of dispatch
};

// The software context: one per processor per queue.
struct blk_mq_ctx {
  spinlock_t lock;
  list_head rq_list;
  unsigned int cpu;
  unsigned int index_hw;
  unsigned long rq_dispatched[2];
  unsigned long rq_merged;
  unsigned long rq_completed[2];
  request_queue *queue;
  kobject kobj;
};

// Allocation parameters of a request.
struct blk_mq_alloc_data {
  request_queue *q;
  unsigned int flags;
  unsigned int shallow_depth;
  blk_mq_ctx *ctx;
  blk_mq_hw_ctx *hctx;
};

// Latency statistics.
struct blk_stat_callback {
  list_head list;
  timer_list timer;
  blk_rq_stat *cpu_stat;
  int (*bucket_fn)(const request *rq);
  unsigned int buckets;
  blk_rq_stat *stat;
  void (*timer_fn)(blk_stat_callback *cb);
  void *data;
  rcu_head rcu;
};

struct blk_queue_stats {
  list_head callbacks;
  bool enable_accounting;
};

inline constexpr int BLK_RQ_STAT_BATCH = 64;
// The issue stamp: time in bits 0-48, size in sectors in bits 49-60.
inline constexpr unsigned int BLK_STAT_RES_SHIFT = 61;
inline constexpr unsigned int BLK_STAT_SIZE_SHIFT = 49;
inline constexpr u64 BLK_STAT_TIME_MASK = (1ull << BLK_STAT_SIZE_SHIFT) - 1;
inline constexpr u64 BLK_STAT_SIZE_MASK = ((1ull << (BLK_STAT_RES_SHIFT - BLK_STAT_SIZE_SHIFT)) - 1)
                                          << BLK_STAT_SIZE_SHIFT;
inline constexpr u64 BLK_STAT_RES_MASK = ~((1ull << BLK_STAT_RES_SHIFT) - 1);

// ---- Set-up (blk-mq.cpp) ----
[[nodiscard]] int blk_mq_alloc_tag_set(blk_mq_tag_set *set);
void blk_mq_free_tag_set(blk_mq_tag_set *set);
request_queue *blk_mq_init_queue(blk_mq_tag_set *set);
request_queue *blk_mq_init_allocated_queue(blk_mq_tag_set *set, request_queue *q);
void blk_mq_free_queue(request_queue *q);
void blk_mq_release(request_queue *q);
void blk_mq_update_nr_hw_queues(blk_mq_tag_set *set, int nr_hw_queues);
void blk_mq_freeze_queue(request_queue *q);
void blk_mq_freeze_queue_wait(request_queue *q);
int blk_mq_freeze_queue_wait_timeout(request_queue *q, unsigned long timeout);
void blk_mq_quiesce_queue_nowait(request_queue *q);
void blk_mq_quiesce_queue(request_queue *q);
void blk_mq_unquiesce_queue(request_queue *q);
inline bool blk_queue_quiesced(const request_queue *q) { return queue_flag_test(QUEUE_FLAG_QUIESCED, q); }

// ---- Submission and dispatch ----
u32 blk_mq_make_request(request_queue *q, bio *b);
request *blk_mq_alloc_request_hctx(request_queue *q, unsigned int op, unsigned int flags, unsigned int hctx_idx);
void blk_mq_start_request(request *rq);
bool blk_mq_request_started(request *rq);
request *blk_mq_tag_to_rq(blk_mq_tags *tags, unsigned int tag);
void blk_mq_run_hw_queue(blk_mq_hw_ctx *hctx, bool async);
void blk_mq_delay_run_hw_queue(blk_mq_hw_ctx *hctx, unsigned long msecs);
void blk_mq_run_hw_queues(request_queue *q, bool async);
void blk_mq_stop_hw_queue(blk_mq_hw_ctx *hctx);
void blk_mq_stop_hw_queues(request_queue *q);
void blk_mq_start_hw_queue(blk_mq_hw_ctx *hctx);
void blk_mq_start_hw_queues(request_queue *q);
void blk_mq_start_stopped_hw_queue(blk_mq_hw_ctx *hctx, bool async);
void blk_mq_start_stopped_hw_queues(request_queue *q, bool async);
bool blk_mq_queue_stopped(request_queue *q);
void blk_mq_delay_queue(blk_mq_hw_ctx *hctx, unsigned long msecs);
bool blk_mq_can_queue(blk_mq_hw_ctx *hctx);
void blk_mq_request_bypass_insert(request *rq);
void blk_mq_flush_busy_ctxs(blk_mq_hw_ctx *hctx, list_head *list);
bool blk_mq_dispatch_rq_list(request_queue *q, list_head *list);
bool blk_mq_hctx_has_pending(blk_mq_hw_ctx *hctx);
bool blk_mq_get_driver_tag(request *rq, blk_mq_hw_ctx **hctx, bool wait);
void __blk_mq_insert_request(blk_mq_hw_ctx *hctx, request *rq, bool at_head);
void blk_mq_insert_requests(blk_mq_hw_ctx *hctx, blk_mq_ctx *ctx, list_head *list);
void __blk_mq_run_hw_queue(blk_mq_hw_ctx *hctx);
request *blk_mq_get_request(request_queue *q, bio *b, unsigned int op, blk_mq_alloc_data *data);

// ---- Completion, requeue, time-outs, polling ----
void blk_mq_end_request(request *rq, blk_status_t error);
void __blk_mq_end_request(request *rq, blk_status_t error);
void blk_mq_complete_request(request *rq);
void __blk_mq_complete_request(request *rq);
void blk_mq_requeue_request(request *rq, bool kick_requeue_list);
void __blk_mq_requeue_request(request *rq);
void blk_mq_add_to_requeue_list(request *rq, bool at_head, bool kick_requeue_list);
void blk_mq_kick_requeue_list(request_queue *q);
void blk_mq_delay_kick_requeue_list(request_queue *q, unsigned long msecs);
bool blk_mq_poll(request_queue *q, u32 cookie);
void blk_mq_timeout_work(work_struct *work);

// ---- Tags (blk-mq-tag.cpp) ----
blk_mq_tags *blk_mq_init_tags(unsigned int total_tags, unsigned int reserved_tags, int node, int alloc_policy);
void blk_mq_free_tags(blk_mq_tags *tags);
unsigned int blk_mq_get_tag(blk_mq_alloc_data *data);
void blk_mq_put_tag(blk_mq_hw_ctx *hctx, blk_mq_tags *tags, blk_mq_ctx *ctx, unsigned int tag);
bool __blk_mq_tag_busy(blk_mq_hw_ctx *hctx);
void __blk_mq_tag_idle(blk_mq_hw_ctx *hctx);
void blk_mq_tag_wakeup_all(blk_mq_tags *tags, bool include_reserve);
bool blk_mq_has_free_tags(blk_mq_tags *tags);
using busy_iter_fn = void (*)(blk_mq_hw_ctx *hctx, request *rq, void *data, bool reserved);
using busy_tag_iter_fn = void (*)(request *rq, void *data, bool reserved);
void blk_mq_queue_tag_busy_iter(request_queue *q, busy_iter_fn fn, void *priv);
void blk_mq_tagset_busy_iter(blk_mq_tag_set *set, busy_tag_iter_fn fn, void *priv);
int blk_mq_reinit_tagset(blk_mq_tag_set *set, int (*reinit_request)(void *data, request *rq));
u32 blk_mq_unique_tag(request *rq);
int blk_mq_tag_update_depth(blk_mq_hw_ctx *hctx, blk_mq_tags **tagsptr, unsigned int depth, bool can_grow);
int blk_mq_update_nr_requests(request_queue *q, unsigned int nr);
void blk_mq_in_flight(request_queue *q, hd_struct *part, unsigned int inflight[2]);
void blk_mq_in_flight_rw(request_queue *q, hd_struct *part, unsigned int inflight[2]);
inline bool blk_mq_tag_is_reserved(blk_mq_tags *tags, unsigned int tag) { return tag < tags->nr_reserved_tags; }
inline bool blk_mq_tag_busy(blk_mq_hw_ctx *hctx) {
  if (!(hctx->flags & BLK_MQ_F_TAG_SHARED))
    return false;
  return __blk_mq_tag_busy(hctx);
}
inline void blk_mq_tag_idle(blk_mq_hw_ctx *hctx) {
  if (hctx->flags & BLK_MQ_F_TAG_SHARED)
    __blk_mq_tag_idle(hctx);
}
// Tag maps and request pools of a tag set slot (blk-mq.cpp).
blk_mq_tags *blk_mq_alloc_rq_map(blk_mq_tag_set *set, unsigned int hctx_idx, unsigned int nr_tags,
                                 unsigned int reserved_tags);
int blk_mq_alloc_rqs(blk_mq_tag_set *set, blk_mq_tags *tags, unsigned int hctx_idx, unsigned int depth);
void blk_mq_free_rqs(blk_mq_tag_set *set, blk_mq_tags *tags, unsigned int hctx_idx);
void blk_mq_free_rq_map(blk_mq_tags *tags);

// ---- Scheduler glue (blk-mq-sched.cpp) ----
int blk_mq_sched_init(request_queue *q);
bool __blk_mq_sched_bio_merge(request_queue *q, bio *b);
void blk_mq_sched_insert_request(request *rq, bool at_head, bool run_queue, bool async, bool can_block);
void blk_mq_sched_insert_requests(request_queue *q, blk_mq_ctx *ctx, list_head *list, bool run_queue_async);
void blk_mq_sched_dispatch_requests(blk_mq_hw_ctx *hctx);
void blk_mq_sched_restart(blk_mq_hw_ctx *hctx);
void blk_mq_sched_mark_restart_hctx(blk_mq_hw_ctx *hctx);

// ---- Statistics (blk-stat.cpp) ----
blk_queue_stats *blk_alloc_queue_stats();
void blk_free_queue_stats(blk_queue_stats *stats);
blk_stat_callback *blk_stat_alloc_callback(void (*timer_fn)(blk_stat_callback *), int (*bucket_fn)(const request *),
                                           unsigned int buckets, void *data);
void blk_stat_add_callback(request_queue *q, blk_stat_callback *cb);
void blk_stat_remove_callback(request_queue *q, blk_stat_callback *cb);
void blk_stat_free_callback(blk_stat_callback *cb);
void blk_stat_enable_accounting(request_queue *q);
void blk_stat_add(request *rq);
void blk_stat_flush_batch(blk_rq_stat *stat);
void blk_stat_timer_fn(unsigned long data);
inline bool blk_stat_is_active(blk_stat_callback *cb) { return timer_pending(&cb->timer); }
void blk_stat_activate_msecs(blk_stat_callback *cb, unsigned int msecs);
void blk_stat_set_issue(u64 *stat, u64 size_sectors);
inline u64 blk_stat_time(u64 issue_stat) { return issue_stat & BLK_STAT_TIME_MASK; }
inline u64 blk_capped_size(u64 size) { return size & ((1ull << (BLK_STAT_RES_SHIFT - BLK_STAT_SIZE_SHIFT)) - 1); }
inline u64 blk_stat_size(u64 issue_stat) { return (issue_stat & BLK_STAT_SIZE_MASK) >> BLK_STAT_SIZE_SHIFT; }
void blk_mq_poll_stats_fn(blk_stat_callback *cb);
int blk_mq_poll_stats_bkt(const request *rq);

// ---- sysfs and the processor map (blk-mq-sysfs.cpp, blk-mq-cpumap.cpp) ----
void blk_mq_sysfs_init(request_queue *q);
void blk_mq_sysfs_deinit(request_queue *q);
void blk_mq_hctx_kobj_init(blk_mq_hw_ctx *hctx);
int blk_mq_register_dev(device *dev, request_queue *q);
int __blk_mq_register_dev(device *dev, request_queue *q);
void blk_mq_unregister_dev(device *dev, request_queue *q);
int blk_mq_sysfs_register(request_queue *q);
void blk_mq_sysfs_unregister(request_queue *q);
int blk_mq_map_queues(blk_mq_tag_set *set);
int blk_mq_pci_map_queues(blk_mq_tag_set *set, pci_dev *pdev);
int blk_mq_hw_queue_to_node(const unsigned int *mq_map, unsigned int index);
int blk_mq_init();

// ---- Helpers ----
inline blk_mq_hw_ctx *blk_mq_map_queue(request_queue *q, unsigned int cpu) {
  return q->queue_hw_ctx[q->mq_map[cpu]];
}
inline blk_mq_ctx *__blk_mq_get_ctx(request_queue *q, unsigned int cpu) { return per_cpu_ptr(q->queue_ctx, cpu); }
inline blk_mq_ctx *blk_mq_get_ctx(request_queue *q) { return __blk_mq_get_ctx(q, smp_processor_id()); }
inline bool blk_mq_hw_queue_mapped(const blk_mq_hw_ctx *hctx) { return hctx->nr_ctx && hctx->tags; }
inline bool blk_mq_hctx_stopped(const blk_mq_hw_ctx *hctx) { return test_bit(BLK_MQ_S_STOPPED, &hctx->state); }
inline void blk_mq_tag_set_rq(blk_mq_hw_ctx *hctx, int tag, request *rq) { hctx->tags->rqs[tag] = rq; }
inline void *blk_mq_rq_to_pdu(request *rq) { return rq + 1; }
inline request *blk_mq_rq_from_pdu(void *pdu) { return static_cast<request *>(pdu) - 1; }
#define queue_for_each_hw_ctx(q, hctx, i) \
  for ((i) = 0; (i) < (q)->nr_hw_queues && ({ hctx = (q)->queue_hw_ctx[i]; 1; }); (i)++)
#define hctx_for_each_ctx(hctx, ctx, i) \
  for ((i) = 0; (i) < (hctx)->nr_ctx && ({ ctx = (hctx)->ctxs[(i)]; 1; }); (i)++)

}  // namespace zavik
