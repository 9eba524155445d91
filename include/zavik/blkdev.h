// Request queues, requests and their pools, plugs, queue limits, and the
// submission and completion calls of the block layer.
#pragma once

#include <zavik/bio.h>
#include <zavik/blk_types.h>
#include <zavik/fs.h>
#include <zavik/genhd.h>
#include <zavik/kobject.h>
#include <zavik/list.h>
#include <zavik/mempool.h>
#include <zavik/mutex.h>
#include <zavik/percpu-refcount.h>
#include <zavik/rbtree.h>
#include <zavik/sched.h>
#include <zavik/spinlock.h>
#include <zavik/timer.h>
#include <zavik/wait.h>
#include <zavik/workqueue.h>

namespace zavik {

struct backing_dev_info;
struct blk_flush_queue;
struct blk_mq_ctx;
struct blk_mq_hw_ctx;
struct blk_mq_ops;
struct blk_mq_tag_set;
struct blk_queue_stats;
struct blk_queue_tag;
struct blk_stat_callback;
struct elevator_queue;
struct io_cq;
struct request;
struct scatterlist;

using request_fn_proc_t = void (*)(request_queue *q);
using make_request_fn_t = u32 (*)(request_queue *q, bio *b);
using prep_rq_fn_t = int (*)(request_queue *q, request *rq);
using unprep_rq_fn_t = void (*)(request_queue *q, request *rq);
using softirq_done_fn_t = void (*)(request *rq);
using rq_timed_out_fn_t = int (*)(request *rq);
using dma_drain_needed_fn_t = int (*)(request *rq);
using lld_busy_fn_t = int (*)(request_queue *q);
using init_rq_fn_t = int (*)(request_queue *q, request *rq, gfp_t gfp);
using exit_rq_fn_t = void (*)(request_queue *q, request *rq);
using rq_end_io_fn_t = void (*)(request *rq, blk_status_t error);

inline constexpr u32 BLK_QC_T_NONE = 0xffffffffu;

struct queue_limits {
  u32 bounce_pfn;
  u32 seg_boundary_mask;
  u32 virt_boundary_mask;
  u32 max_hw_sectors;
  u32 max_dev_sectors;
  u32 chunk_sectors;
  u32 max_sectors;
  u32 max_segment_size;
  u32 physical_block_size;
  u32 logical_block_size;
  u32 alignment_offset;
  u32 io_min;
  u32 io_opt;
  u32 max_discard_sectors;
  u32 max_hw_discard_sectors;
  u32 max_write_same_sectors;
  u32 max_write_zeroes_sectors;
  u32 discard_granularity;
  u32 discard_alignment;
  u16 max_segments;
  u16 max_integrity_segments;
  u16 max_discard_segments;
  u8 misaligned;
  u8 discard_misaligned;
  u8 cluster;
  u8 partial_stripes_expensive;
  int zoned;  // 0 none, 1 host-aware, 2 host-managed
};

inline constexpr int BLK_ZONED_NONE = 0;
inline constexpr int BLK_ZONED_HA = 1;
inline constexpr int BLK_ZONED_HM = 2;

inline constexpr u32 BLK_SAFE_MAX_SECTORS = 255;
inline constexpr u32 BLK_DEF_MAX_SECTORS = 2560;
inline constexpr u16 BLK_MAX_SEGMENTS = 128;
inline constexpr u32 BLK_MAX_SEGMENT_SIZE = 65536;
inline constexpr u32 BLK_SEG_BOUNDARY_MASK = 0xFFFFFFFFu;
inline constexpr u32 BLK_MAX_DISCARD_CAP = 0x7fffff;  // UINT_MAX >> 9

// Latency figures of one statistics bucket.
struct blk_rq_stat {
  s64 mean;
  u64 min;
  u64 max;
  s32 nr_samples;
  s32 nr_batch;
  u64 batch;
};

// The request pool of a queue.
struct request_list {
  request_queue *q;
  int count[2];        // 0 asynchronous, 1 synchronous
  int starved[2];
  mempool_t *rq_pool;
  wait_queue_head wait[2];
  unsigned int flags;  // BLK_RL_*
};
inline constexpr unsigned int BLK_RL_SYNCFULL = 1u << 0;
inline constexpr unsigned int BLK_RL_ASYNCFULL = 1u << 1;

inline constexpr int BLKDEV_MIN_RQ = 4;
inline constexpr int BLKDEV_MAX_RQ = 128;
inline constexpr int BLK_BATCH_REQ = 32;
inline constexpr unsigned long BLK_BATCH_TIME = 2;
inline constexpr int BLK_MAX_REQUEST_COUNT = 16;
inline constexpr unsigned int BLK_PLUG_FLUSH_SIZE = 128 * 1024;
inline constexpr unsigned long BLK_MAX_TIMEOUT = 500;

// Queue flags.
inline constexpr unsigned int QUEUE_FLAG_QUEUED = 0;
inline constexpr unsigned int QUEUE_FLAG_STOPPED = 1;
inline constexpr unsigned int QUEUE_FLAG_DYING = 2;
inline constexpr unsigned int QUEUE_FLAG_BYPASS = 3;
inline constexpr unsigned int QUEUE_FLAG_NOMERGES = 5;
inline constexpr unsigned int QUEUE_FLAG_SAME_COMP = 6;
inline constexpr unsigned int QUEUE_FLAG_STACKABLE = 8;
inline constexpr unsigned int QUEUE_FLAG_NONROT = 9;
inline constexpr unsigned int QUEUE_FLAG_IO_STAT = 10;
inline constexpr unsigned int QUEUE_FLAG_DISCARD = 11;
inline constexpr unsigned int QUEUE_FLAG_NOXMERGES = 12;
inline constexpr unsigned int QUEUE_FLAG_ADD_RANDOM = 13;
inline constexpr unsigned int QUEUE_FLAG_SECERASE = 14;
inline constexpr unsigned int QUEUE_FLAG_SAME_FORCE = 15;
inline constexpr unsigned int QUEUE_FLAG_DEAD = 16;
inline constexpr unsigned int QUEUE_FLAG_INIT_DONE = 17;
inline constexpr unsigned int QUEUE_FLAG_NO_SG_MERGE = 18;
inline constexpr unsigned int QUEUE_FLAG_POLL = 19;
inline constexpr unsigned int QUEUE_FLAG_WC = 20;
inline constexpr unsigned int QUEUE_FLAG_FUA = 21;
inline constexpr unsigned int QUEUE_FLAG_FLUSH_NQ = 22;
inline constexpr unsigned int QUEUE_FLAG_DAX = 23;
inline constexpr unsigned int QUEUE_FLAG_STATS = 24;
inline constexpr unsigned int QUEUE_FLAG_POLL_STATS = 25;
inline constexpr unsigned int QUEUE_FLAG_REGISTERED = 26;
inline constexpr unsigned int QUEUE_FLAG_QUIESCED = 28;
inline constexpr unsigned long QUEUE_FLAG_DEFAULT = (1ul << QUEUE_FLAG_IO_STAT) | (1ul << QUEUE_FLAG_STACKABLE) |
                                                    (1ul << QUEUE_FLAG_SAME_COMP) | (1ul << QUEUE_FLAG_ADD_RANDOM);
static_assert(QUEUE_FLAG_DEFAULT == 0x2540);

struct request_queue {
  list_head queue_head;  // dispatch list
  request *last_merge;
  elevator_queue *elevator;
  int nr_rqs[2];
  int nr_rqs_elvpriv;
  blk_queue_stats *stats;
  request_list root_rl;
  request_fn_proc_t request_fn;
  make_request_fn_t make_request_fn;
  prep_rq_fn_t prep_rq_fn;
  unprep_rq_fn_t unprep_rq_fn;
  softirq_done_fn_t softirq_done_fn;
  rq_timed_out_fn_t rq_timed_out_fn;
  dma_drain_needed_fn_t dma_drain_needed;
  lld_busy_fn_t lld_busy_fn;
  init_rq_fn_t init_rq_fn;
  exit_rq_fn_t exit_rq_fn;
  void (*initialize_rq_fn)(request *rq);
  const blk_mq_ops *mq_ops;
  u64 end_sector;
  request *boundary_rq;
  delayed_work delay_work;
  struct backing_dev_info *backing_dev_info;
  void *queuedata;
  unsigned long queue_flags;
  int id;
  gfp_t bounce_gfp;
  spinlock_t __queue_lock;
  spinlock_t *queue_lock;
  kobject kobj;
  unsigned long nr_requests;
  unsigned int nr_congestion_on;
  unsigned int nr_congestion_off;
  unsigned int nr_batching;
  unsigned int dma_drain_size;
  void *dma_drain_buffer;
  unsigned int dma_pad_mask;
  unsigned int dma_alignment;
  unsigned int nr_sorted;
  unsigned int in_flight[2];
  blk_queue_tag *queue_tags;  // single-queue tag map, or NULL
  list_head tag_busy_list;    // requests holding a tag
  unsigned int request_fn_active;
  unsigned int rq_timeout;
  unsigned int queue_depth;
  timer_list timeout;
  work_struct timeout_work;
  list_head timeout_list;
  list_head icq_list;
  queue_limits limits;
  unsigned int sg_timeout;
  unsigned int sg_reserved_size;
  int node;
  blk_flush_queue *fq;
  mutex sysfs_lock;
  int bypass_depth;
  atomic_t mq_freeze_depth;
  wait_queue_head mq_freeze_wq;
  percpu_ref q_usage_counter;
  bio_set *bio_split;
  unsigned int cmd_size;
  int poll_nsec;  // -1: classic polling
  work_struct release_work;
  // The multi-queue side.
  unsigned int *mq_map;
  blk_mq_ctx *queue_ctx;  // per processor
  unsigned int nr_queues;
  blk_mq_hw_ctx **queue_hw_ctx;
  unsigned int nr_hw_queues;
  atomic_t shared_hctx_restart;
  blk_stat_callback *poll_cb;
  blk_rq_stat poll_stat[16];
  list_head requeue_list;
  spinlock_t requeue_lock;
  delayed_work requeue_work;
  blk_mq_tag_set *tag_set;
  list_head tag_set_list;
  kobject mq_kobj;
  bool mq_sysfs_init_done;
};

// Request flags.
inline constexpr u32 RQF_SORTED = 1u << 0;
inline constexpr u32 RQF_STARTED = 1u << 1;
inline constexpr u32 RQF_QUEUED = 1u << 2;
inline constexpr u32 RQF_SOFTBARRIER = 1u << 3;
inline constexpr u32 RQF_FLUSH_SEQ = 1u << 4;
inline constexpr u32 RQF_MIXED_MERGE = 1u << 5;
inline constexpr u32 RQF_MQ_INFLIGHT = 1u << 6;
inline constexpr u32 RQF_DONTPREP = 1u << 7;
inline constexpr u32 RQF_COPY_USER = 1u << 9;
inline constexpr u32 RQF_QUIET = 1u << 11;
inline constexpr u32 RQF_ELVPRIV = 1u << 12;
inline constexpr u32 RQF_IO_STAT = 1u << 13;
inline constexpr u32 RQF_ALLOCED = 1u << 14;
inline constexpr u32 RQF_HASHED = 1u << 16;
inline constexpr u32 RQF_STATS = 1u << 17;
inline constexpr u32 RQF_SPECIAL_PAYLOAD = 1u << 18;
inline constexpr u32 RQF_NOMERGE_FLAGS = RQF_STARTED | RQF_SOFTBARRIER | RQF_FLUSH_SEQ | RQF_SPECIAL_PAYLOAD;

// Bits of atomic_flags.
inline constexpr unsigned int REQ_ATOM_COMPLETE = 0;
inline constexpr unsigned int REQ_ATOM_STARTED = 1;
inline constexpr unsigned int REQ_ATOM_POLL_SLEPT = 2;

struct request {
  list_head queuelist;
  u64 fifo_time;
  request_queue *q;
  blk_mq_ctx *mq_ctx;
  int cpu;
  u32 cmd_flags;
  u32 rq_flags;
  int internal_tag;
  unsigned long atomic_flags;
  u32 __data_len;
  int tag;
  u64 __sector;
  struct bio *bio;
  struct bio *biotail;
  union {
    hlist_node hash;
    list_head ipi_list;
  };
  union {
    struct rb_node rb_node;
    bio_vec special_vec;
    void *completion_data;
    int error_count;
  };
  union {
    struct {
      io_cq *icq;
      void *priv[2];
    } elv;
    struct {
      unsigned int seq;
      list_head list;
      rq_end_io_fn_t saved_end_io;
    } flush;
  };
  gendisk *rq_disk;
  hd_struct *part;
  unsigned long start_time;
  u64 issue_stat;
  u16 nr_phys_segments;
  u16 ioprio;
  u32 timeout;
  void *special;
  u32 extra_len;
  u16 write_hint;
  unsigned long deadline;
  list_head timeout_list;
  rq_end_io_fn_t end_io;
  void *end_io_data;
  request *next_rq;
};

// A task's batch of requests not yet queued.
struct blk_plug {
  list_head list;
  list_head mq_list;
  list_head cb_list;
};
struct blk_plug_cb;
using blk_plug_cb_fn_t = void (*)(blk_plug_cb *cb, bool from_schedule);
struct blk_plug_cb {
  list_head list;
  blk_plug_cb_fn_t callback;
  void *data;
};

inline u32 req_op(const request *rq) { return rq->cmd_flags & REQ_OP_MASK; }
inline int rq_data_dir(const request *rq) { return op_is_write(req_op(rq)) ? 1 : 0; }
inline bool blk_rq_is_passthrough(const request *rq) { return req_op(rq) >= REQ_OP_SCSI_IN && req_op(rq) <= REQ_OP_DRV_OUT; }
inline bool rq_is_sync(const request *rq) { return op_is_sync(rq->cmd_flags); }
inline u64 blk_rq_pos(const request *rq) { return rq->__sector; }
inline unsigned int blk_rq_bytes(const request *rq) { return rq->__data_len; }
inline unsigned int blk_rq_sectors(const request *rq) { return rq->__data_len >> 9; }
// Bytes of the current segment (the whole first bio for an operation
// without data).
unsigned int blk_rq_cur_bytes(const request *rq);
inline unsigned int blk_rq_cur_sectors(const request *rq) { return blk_rq_cur_bytes(rq) >> 9; }
inline bool blk_queue_stopped(const request_queue *q) { return q->queue_flags & (1ul << QUEUE_FLAG_STOPPED); }
inline bool blk_queue_dying(const request_queue *q) { return q->queue_flags & (1ul << QUEUE_FLAG_DYING); }
inline bool blk_queue_dead(const request_queue *q) { return q->queue_flags & (1ul << QUEUE_FLAG_DEAD); }
inline bool blk_queue_bypass(const request_queue *q) { return q->queue_flags & (1ul << QUEUE_FLAG_BYPASS); }
inline bool blk_queue_init_done(const request_queue *q) { return q->queue_flags & (1ul << QUEUE_FLAG_INIT_DONE); }
inline bool blk_queue_nomerges(const request_queue *q) { return q->queue_flags & (1ul << QUEUE_FLAG_NOMERGES); }
inline bool blk_queue_io_stat(const request_queue *q) { return q->queue_flags & (1ul << QUEUE_FLAG_IO_STAT); }
inline bool queue_is_rq_based(const request_queue *q) { return q->request_fn || q->mq_ops; }
inline void queue_flag_set(unsigned int flag, request_queue *q) { q->queue_flags |= 1ul << flag; }
inline void queue_flag_clear(unsigned int flag, request_queue *q) { q->queue_flags &= ~(1ul << flag); }
inline bool queue_flag_test(unsigned int flag, const request_queue *q) { return q->queue_flags & (1ul << flag); }
inline void queue_flag_set_unlocked(unsigned int flag, request_queue *q) { queue_flag_set(flag, q); }
inline bool blk_rq_accesses_data(const request *rq) { return rq->bio && bio_has_data(rq->bio); }
inline unsigned short queue_max_segments(const request_queue *q) { return q->limits.max_segments; }
inline unsigned int queue_max_sectors(const request_queue *q) { return q->limits.max_sectors; }
inline unsigned int queue_max_hw_sectors(const request_queue *q) { return q->limits.max_hw_sectors; }
inline unsigned short queue_logical_block_size(const request_queue *q) {
  return static_cast<unsigned short>(q && q->limits.logical_block_size ? q->limits.logical_block_size : 512);
}
inline request_queue *bdev_get_queue_of(gendisk *disk) { return disk ? disk->queue : nullptr; }
// The queue of the block device's disk.
request_queue *bdev_get_queue(block_device *bdev);
// Directs the bio at the block device's disk and partition.
inline void bio_set_dev(bio *b, block_device *bdev) {
  b->bi_disk = bdev->bd_disk;
  b->bi_partno = bdev->bd_partno;
}
// The device's logical block size (512 without a queue or a reported size).
inline unsigned int bdev_logical_block_size(block_device *bdev) { return queue_logical_block_size(bdev->bd_queue); }
// The block layer's ioctl dispatcher for a device opened with mode.
int blkdev_ioctl(block_device *bdev, u32 mode, unsigned cmd, unsigned long arg);
// The disk driver's own ioctl (-ENOTTY without one).
int __blkdev_driver_ioctl(block_device *bdev, u32 mode, unsigned cmd, unsigned long arg);
// Re-reads the partition table of a whole disk (the second form with
// bd_mutex held): -EINVAL for a partition or a disk without partitions,
// -EACCES without CAP_SYS_ADMIN, else the rescan's result.
int blkdev_reread_part(block_device *bdev);
int __blkdev_reread_part(block_device *bdev);
// Zeroing and discarding sector ranges.
inline constexpr unsigned BLKDEV_ZERO_NOUNMAP = 1u << 0;
inline constexpr unsigned BLKDEV_ZERO_NOFALLBACK = 1u << 1;
int blkdev_issue_zeroout(block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp, unsigned flags);
int blkdev_issue_discard(block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp, unsigned long flags);
// Flushes the device's write cache; the failing sector into error_sector.
int blkdev_issue_flush(block_device *bdev, gfp_t gfp_mask, u64 *error_sector);
// A request may take more bios: it is neither started, a flush sequence
// step, a special payload, nor marked no-merge.
inline bool rq_mergeable(const request *rq) {
  if (blk_rq_is_passthrough(rq) || req_op(rq) == REQ_OP_FLUSH || req_op(rq) == REQ_OP_WRITE_ZEROES)
    return false;
  if (rq->cmd_flags & REQ_NOMERGE_FLAGS)
    return false;
  return !(rq->rq_flags & RQF_NOMERGE_FLAGS);
}

// The queue lock masks interrupts on this system.
inline void queue_lock_irq(request_queue *q) { spin_lock_irq(q->queue_lock); }
inline void queue_unlock_irq(request_queue *q) { spin_unlock_irq(q->queue_lock); }

// Queues (blk-core).
[[nodiscard]] request_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node_id);
inline request_queue *blk_alloc_queue(gfp_t gfp_mask) { return blk_alloc_queue_node(gfp_mask, -1); }
[[nodiscard]] request_queue *blk_init_queue_node(request_fn_proc_t rfn, spinlock_t *lock, int node_id);
inline request_queue *blk_init_queue(request_fn_proc_t rfn, spinlock_t *lock) { return blk_init_queue_node(rfn, lock, -1); }
[[nodiscard]] int blk_init_allocated_queue(request_queue *q);
bool blk_get_queue(request_queue *q);
void blk_put_queue(request_queue *q);
int blk_queue_enter(request_queue *q, bool nowait);
void blk_queue_exit(request_queue *q);
void blk_queue_bypass_start(request_queue *q);
void blk_queue_bypass_end(request_queue *q);
void __blk_drain_queue(request_queue *q, bool drain_all);
void blk_drain_queue(request_queue *q);
void blk_set_queue_dying(request_queue *q);
void blk_cleanup_queue(request_queue *q);
void blk_sync_queue(request_queue *q);
u32 submit_bio(bio *b);
u32 generic_make_request(bio *b);
u32 blk_queue_bio(request_queue *q, bio *b);
bool kblockd_schedule_work(work_struct *work);
bool kblockd_schedule_work_on(int cpu, work_struct *work);
bool kblockd_schedule_delayed_work(delayed_work *dwork, unsigned long delay);
bool kblockd_schedule_delayed_work_on(int cpu, delayed_work *dwork, unsigned long delay);
bool kblockd_mod_delayed_work_on(int cpu, delayed_work *dwork, unsigned long delay);
int blk_dev_init();
extern workqueue_struct *kblockd_workqueue;
extern kmem_cache *request_cachep;
extern kmem_cache *blk_requestq_cachep;

// Requests and plugs.
void blk_rq_init(request_queue *q, request *rq);
[[nodiscard]] request *blk_get_request(request_queue *q, unsigned int op, gfp_t gfp_mask);
void blk_put_request(request *rq);
void __blk_put_request(request_queue *q, request *rq);
int blk_init_rl(request_list *rl, request_queue *q, gfp_t gfp_mask);
void blk_exit_rl(request_queue *q, request_list *rl);
void blk_queue_congestion_threshold(request_queue *q);
int blk_update_nr_requests(request_queue *q, unsigned long nr);
void blk_init_request_from_bio(request *rq, bio *b);
bool bio_attempt_back_merge(request_queue *q, request *rq, bio *b);
bool bio_attempt_front_merge(request_queue *q, request *rq, bio *b);
bool bio_attempt_discard_merge(request_queue *q, request *rq, bio *b);
bool blk_attempt_plug_merge(request_queue *q, bio *b, unsigned int *request_count, request **same_queue_rq);
unsigned int blk_plug_queued_count(request_queue *q);
void blk_start_plug(blk_plug *plug);
void blk_finish_plug(blk_plug *plug);
void blk_flush_plug_list(blk_plug *plug, bool from_schedule);
blk_plug_cb *blk_check_plugged(blk_plug_cb_fn_t unplug, void *data, int size);
inline bool blk_needs_flush_plug(task_struct *tsk) {
  blk_plug *plug = tsk->plug;
  return plug && (!list_empty(&plug->list) || !list_empty(&plug->mq_list) || !list_empty(&plug->cb_list));
}
// A task about to sleep hands its plugged requests to the queues; their
// runs go through kblockd since the task is leaving the processor.
inline void blk_schedule_flush_plug(task_struct *tsk) {
  if (tsk->plug)
    blk_flush_plug_list(tsk->plug, true);
}
inline void blk_flush_plug(task_struct *tsk) {
  if (tsk->plug)
    blk_flush_plug_list(tsk->plug, false);
}

// Limits and settings (blk-settings).
void blk_set_default_limits(queue_limits *lim);
void blk_set_stacking_limits(queue_limits *lim);
void blk_queue_make_request(request_queue *q, make_request_fn_t mfn);
void blk_queue_bounce_limit(request_queue *q, u64 max_addr);
void blk_queue_max_hw_sectors(request_queue *q, unsigned int max_hw_sectors);
void blk_queue_chunk_sectors(request_queue *q, unsigned int chunk_sectors);
void blk_queue_max_discard_sectors(request_queue *q, unsigned int max_discard_sectors);
void blk_queue_max_write_same_sectors(request_queue *q, unsigned int max_write_same_sectors);
void blk_queue_max_write_zeroes_sectors(request_queue *q, unsigned int max_write_zeroes_sectors);
void blk_queue_max_segments(request_queue *q, unsigned short max_segments);
void blk_queue_max_discard_segments(request_queue *q, unsigned short max_segments);
void blk_queue_max_segment_size(request_queue *q, unsigned int max_size);
void blk_queue_logical_block_size(request_queue *q, unsigned short size);
void blk_queue_physical_block_size(request_queue *q, unsigned int size);
void blk_queue_alignment_offset(request_queue *q, unsigned int offset);
void blk_limits_io_min(queue_limits *limits, unsigned int min);
void blk_queue_io_min(request_queue *q, unsigned int min);
void blk_limits_io_opt(queue_limits *limits, unsigned int opt);
void blk_queue_io_opt(request_queue *q, unsigned int opt);
void blk_queue_stack_limits(request_queue *t, request_queue *b);
int blk_stack_limits(queue_limits *t, queue_limits *b, u64 start);
void disk_stack_limits(gendisk *disk, block_device *bdev, u64 offset);
int bdev_stack_limits(queue_limits *t, block_device *bdev, u64 start);
void blk_queue_dma_pad(request_queue *q, unsigned int mask);
void blk_queue_update_dma_pad(request_queue *q, unsigned int mask);
int blk_queue_dma_drain(request_queue *q, dma_drain_needed_fn_t dma_drain_needed, void *buf, unsigned int size);
void blk_queue_segment_boundary(request_queue *q, unsigned long mask);
void blk_queue_virt_boundary(request_queue *q, unsigned long mask);
void blk_queue_dma_alignment(request_queue *q, int mask);
void blk_queue_update_dma_alignment(request_queue *q, int mask);
void blk_queue_write_cache(request_queue *q, bool enabled, bool fua);
void blk_queue_flush_queueable(request_queue *q, bool queueable);
void blk_set_queue_depth(request_queue *q, unsigned int depth);
void blk_queue_prep_rq(request_queue *q, prep_rq_fn_t pfn);
void blk_queue_unprep_rq(request_queue *q, unprep_rq_fn_t ufn);
void blk_queue_softirq_done(request_queue *q, softirq_done_fn_t fn);
void blk_queue_rq_timeout(request_queue *q, unsigned int timeout);
void blk_queue_rq_timed_out(request_queue *q, rq_timed_out_fn_t fn);
void blk_queue_lld_busy(request_queue *q, lld_busy_fn_t fn);
extern unsigned long blk_max_low_pfn, blk_max_pfn;

// Segments and merging (blk-merge).
void blk_queue_split(request_queue *q, bio **bio);
void blk_recount_segments(request_queue *q, bio *b);
void blk_recalc_rq_segments(request *rq);
int ll_back_merge_fn(request_queue *q, request *req, bio *b);
int ll_front_merge_fn(request_queue *q, request *req, bio *b);
bool blk_rq_merge_ok(request *rq, bio *b);
int blk_try_merge(request *rq, bio *b);
request *attempt_back_merge(request_queue *q, request *rq);
request *attempt_front_merge(request_queue *q, request *rq);
int blk_attempt_req_merge(request_queue *q, request *rq, request *next);
int blk_try_req_merge(request *req, request *next);
void blk_rq_set_mixed_merge(request *rq);
int blk_rq_map_sg(request_queue *q, request *rq, scatterlist *sglist);
// Merge answers.
inline constexpr int ELEVATOR_NO_MERGE = 0;
inline constexpr int ELEVATOR_FRONT_MERGE = 1;
inline constexpr int ELEVATOR_BACK_MERGE = 2;
inline constexpr int ELEVATOR_DISCARD_MERGE = 3;
// Largest sectors of a request of this operation at a sector.
unsigned int blk_rq_get_max_sectors(request *rq, u64 offset);

// Completion, accounting and time-outs.
int blk_status_to_errno(blk_status_t status);
blk_status_t errno_to_blk_status(int errno_val);
bool blk_update_request(request *rq, blk_status_t error, unsigned int nr_bytes);
void blk_finish_request(request *rq, blk_status_t error);
bool blk_end_request(request *rq, blk_status_t error, unsigned int nr_bytes);
void blk_end_request_all(request *rq, blk_status_t error);
bool __blk_end_request(request *rq, blk_status_t error, unsigned int nr_bytes);
void __blk_end_request_all(request *rq, blk_status_t error);
bool __blk_end_request_cur(request *rq, blk_status_t error);
unsigned int blk_rq_err_bytes(const request *rq);
void blk_dump_rq_flags(request *rq, const char *msg);
void blk_account_io_start(request *rq, bool new_io);
void blk_account_io_completion(request *rq, unsigned int bytes);
void blk_account_io_done(request *rq);
void part_round_stats(request_queue *q, int cpu, hd_struct *part);
void generic_start_io_acct(request_queue *q, int rw, unsigned long sectors, hd_struct *part);
void generic_end_io_acct(request_queue *q, int rw, hd_struct *part, unsigned long start_time);
void blk_complete_request(request *rq);
void __blk_complete_request(request *rq);
void blk_add_timer(request *rq);
void blk_delete_timer(request *rq);
unsigned long blk_rq_timeout(unsigned long timeout);
void blk_abort_request(request *rq);
void blk_rq_timed_out_timer(unsigned long data);
void blk_timeout_work(work_struct *work);
int blk_softirq_init();
int blk_settings_init();
// Time-out verdicts.
inline constexpr int BLK_EH_NOT_HANDLED = 0;
inline constexpr int BLK_EH_HANDLED = 1;
inline constexpr int BLK_EH_RESET_TIMER = 2;

// Single-queue dispatch: running, stopping and delaying the queue, and the
// driver's next request (blk-dispatch). All but blk_run_queue and
// blk_unprep_request run with the queue lock held.
inline constexpr int BLKPREP_OK = 0;
inline constexpr int BLKPREP_KILL = 1;
inline constexpr int BLKPREP_DEFER = 2;
inline constexpr int BLKPREP_INVALID = 3;
void __blk_run_queue_uncond(request_queue *q);
void __blk_run_queue(request_queue *q);
void blk_run_queue(request_queue *q);
void blk_run_queue_async(request_queue *q);
void blk_delay_queue(request_queue *q, unsigned long msecs);
void blk_stop_queue(request_queue *q);
void blk_start_queue(request_queue *q);
void blk_start_queue_async(request_queue *q);
request *blk_peek_request(request_queue *q);
void blk_start_request(request *rq);
request *blk_fetch_request(request_queue *q);
void blk_requeue_request(request_queue *q, request *rq);
void blk_unprep_request(request *rq);
int blk_lld_busy(request_queue *q);
void rq_flush_dcache_pages(request *rq);
// Request stacking: a clone of a request for a lower queue.
int blk_rq_prep_clone(request *rq, request *rq_src, bio_set *bs, gfp_t gfp_mask,
                      int (*bio_ctr)(bio *, bio *, void *), void *data);
void blk_rq_unprep_clone(request *rq);
blk_status_t blk_insert_cloned_request(request_queue *q, request *rq);

// Single-queue tags (blk-tag): a map numbering a driver's requests in flight,
// shareable by several queues. Start, end, find and invalidate run with the
// queue lock held; set-up and release without it.
struct blk_queue_tag {
  request **tag_index;    // the request holding each tag, or NULL
  unsigned long *tag_map;  // busy tags
  int max_depth;           // tags handed out
  int real_max_depth;      // entries the arrays hold
  atomic_t refcnt;         // queues sharing the map
  int alloc_policy;        // BLK_TAG_ALLOC_FIFO or BLK_TAG_ALLOC_RR
  int next_tag;            // where a round-robin search starts
};
// A map not bound to a queue, of depth tags; NULL when memory is short.
blk_queue_tag *blk_init_tags(int depth, int alloc_policy);
// Gives the queue tags: a new map, the shared map (one more reference) or its
// own map resized to depth. 0, -ENOMEM or a resize error.
[[nodiscard]] int blk_queue_init_tags(request_queue *q, int depth, blk_queue_tag *tags, int alloc_policy);
// 0, -ENXIO without a map, -EBUSY to grow a shared map, -ENOMEM. The arrays
// never shrink: tags above a lowered depth may still be in flight.
[[nodiscard]] int blk_queue_resize_tags(request_queue *q, int new_depth);
// Tags and starts a request the driver peeked at: 0, or 1 when no tag is
// free now (the request stays on the queue).
int blk_queue_start_tag(request_queue *q, request *rq);
void blk_queue_end_tag(request_queue *q, request *rq);
request *blk_queue_find_tag(request_queue *q, int tag);
// Requeues every tagged request, which gives its tag back.
void blk_queue_invalidate_tags(request_queue *q);
// Stops tagging; the map stays until the queue is released.
void blk_queue_free_tags(request_queue *q);
// At queue release: drops the queue's reference on its map.
void __blk_queue_free_tags(request_queue *q);
void blk_free_tags(blk_queue_tag *bqt);

// ---- Pass-through buffers and range operations ----------------------------

// Caller-supplied pages for copying a user buffer: each entry the first of
// 2^page_order pages.
struct rq_map_data {
  page **pages;
  int page_order;
  int nr_entries;
  unsigned long offset;  // bytes into the supplied pages
  int null_mapped;       // copy nothing in, and nothing back
  int from_user;         // copy in even for reads
};
inline unsigned int queue_dma_alignment(const request_queue *q) { return q ? q->dma_alignment : 511; }

// Attach a user or kernel buffer to a pass-through request: 0 or a negative
// error, with nothing attached on failure. A buffer the queue cannot take
// directly (alignment, caller pages, or a kernel stack) is copied.
[[nodiscard]] int blk_rq_map_user(request_queue *q, request *rq, rq_map_data *map_data, void __user *ubuf,
                                  unsigned long len, gfp_t gfp_mask);
[[nodiscard]] int blk_rq_map_user_iov(request_queue *q, request *rq, rq_map_data *map_data, const iov_iter *iter,
                                      gfp_t gfp_mask);
[[nodiscard]] int blk_rq_map_kern(request_queue *q, request *rq, void *kbuf, unsigned int len, gfp_t gfp_mask);
// Appends the bio to the request's chain: 0, or -EINVAL when it cannot merge.
[[nodiscard]] int blk_rq_append_bio(request *rq, bio **b);
// Releases a user mapping after completion (copies reads back): 0 or the
// first error.
int blk_rq_unmap_user(bio *b);
// Queues a pass-through request past the scheduler's sorting; done runs at
// completion. blk_execute_rq waits for it.
void blk_execute_rq_nowait(request_queue *q, gendisk *bd_disk, request *rq, int at_head, rq_end_io_fn_t done);
void blk_execute_rq(request_queue *q, gendisk *bd_disk, request *rq, int at_head);

// Discard flag: secure erase instead of discard.
inline constexpr unsigned long BLKDEV_DISCARD_SECURE = 1u << 0;
// Build the bios of the range into *biop (the last one left unsubmitted).
[[nodiscard]] int __blkdev_issue_discard(block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp,
                                         int flags, bio **biop);
[[nodiscard]] int __blkdev_issue_zeroout(block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp,
                                         bio **biop, unsigned flags);
int blkdev_issue_write_same(block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp, page *pg);

}  // namespace zavik
