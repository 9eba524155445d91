// Internal interfaces between the files of the block layer: physical
// contiguity of segments, the scheduler and dispatch calls the request path
// makes, queue freezing, and the start-up order of the block initcalls.
#pragma once

#include <zavik/bitops.h>
#include <zavik/blk-mq.h>
#include <zavik/blkdev.h>
#include <zavik/idr.h>
#include <zavik/init.h>
#include <zavik/iocontext.h>
#include <zavik/mm_types.h>
#include <zavik/mutex.h>
#include <zavik/spinlock.h>
#include <zavik/workqueue.h>

namespace zavik {

// The block initcalls run in a fixed order at the subsystem level.
#if defined(ZAVIK_TARGET)
#define blk_subsys_initcall(fn, ord) __define_initcall_ordered(fn, 4, ord)
#define blk_device_initcall(fn, ord) __define_initcall_ordered(fn, 6, ord)
#else
#define blk_subsys_initcall(fn, ord)
#define blk_device_initcall(fn, ord)
#endif

inline u64 bvec_to_phys(const bio_vec *bv) {
  return (static_cast<u64>(page_to_pfn(bv->bv_page)) << PAGE_SHIFT) + bv->bv_offset;
}
inline bool blk_bvec_phys_contig(const bio_vec *a, const bio_vec *b) {
  return bvec_to_phys(a) + a->bv_len == bvec_to_phys(b);
}
// Both vectors lie in one window of the queue's segment boundary.
inline bool blk_bvec_seg_boundary(const request_queue *q, const bio_vec *a, const bio_vec *b) {
  const u64 mask = q->limits.seg_boundary_mask;
  return (bvec_to_phys(a) | mask) == ((bvec_to_phys(b) + b->bv_len - 1) | mask);
}

// Flush sequencing state of a single-queue queue or of one hardware
// context of a multi-queue queue.
struct blk_flush_queue {
  unsigned int flush_queue_delayed : 1;
  unsigned int flush_pending_idx : 1;
  unsigned int flush_running_idx : 1;
  unsigned long flush_pending_since;
  list_head flush_queue[2];
  list_head flush_data_in_flight;
  request *flush_rq;
  request *orig_rq;          // multi-queue: whose tag the flush request borrowed
  spinlock_t mq_flush_lock;  // multi-queue: taken with interrupts masked
};
blk_flush_queue *blk_alloc_flush_queue(request_queue *q, int node, unsigned int cmd_size);
void blk_free_flush_queue(blk_flush_queue *fq);
// A request carrying REQ_PREFLUSH or REQ_FUA enters the flush sequence
// (single-queue: queue lock held; multi-queue: with its driver tag).
void blk_insert_flush(request *rq);
// A flush waiting this long is issued even while data steps are in flight.
inline constexpr unsigned long FLUSH_PENDING_TIMEOUT = 5 * 100;

// Insertion points of __elv_add_request.
inline constexpr int ELEVATOR_INSERT_FRONT = 1;
inline constexpr int ELEVATOR_INSERT_BACK = 2;
inline constexpr int ELEVATOR_INSERT_SORT = 3;
inline constexpr int ELEVATOR_INSERT_REQUEUE = 4;
inline constexpr int ELEVATOR_INSERT_FLUSH = 5;
inline constexpr int ELEVATOR_INSERT_SORT_MERGE = 6;
// Answers of elv_may_queue.
inline constexpr int ELV_MQUEUE_MAY = 0;
inline constexpr int ELV_MQUEUE_NO = 1;
inline constexpr int ELV_MQUEUE_MUST = 2;

// The two scheduler types' registration (device initcalls).
int noop_init();
int deadline_init();

// The scheduler's side of the request path.
int elevator_init(request_queue *q, const char *name);
int elv_merge(request_queue *q, request **req, bio *b);
void elv_merged_request(request_queue *q, request *rq, int type);
void elv_bio_merged(request_queue *q, request *rq, bio *b);
void elv_merge_requests(request_queue *q, request *rq, request *next);
request *elv_latter_request(request_queue *q, request *rq);
request *elv_former_request(request_queue *q, request *rq);
void __elv_add_request(request_queue *q, request *rq, int where);
void elv_drain_elevator(request_queue *q);
int elv_may_queue(request_queue *q, unsigned int op);
int elv_set_request(request_queue *q, request *rq, bio *b, gfp_t gfp_mask);
void elv_put_request(request_queue *q, request *rq);
void elv_completed_request(request_queue *q, request *rq);
bool elv_has_icq_cache(request_queue *q);
// Whether the scheduler allows joining two requests (1) or not (0).
int elv_allow_rq_merge(request_queue *q, request *rq, request *next);

// Queue runs and driver hooks.
void __blk_run_queue(request_queue *q);
void blk_run_queue_async(request_queue *q);
void blk_delay_work(work_struct *work);
void blk_unprep_request(request *rq);

// Freezing: new usage waits (or fails with no-wait) until unfrozen.
void blk_freeze_queue_start(request_queue *q);
void blk_freeze_queue(request_queue *q);
void blk_mq_unfreeze_queue(request_queue *q);
void blk_queue_usage_counter_release(percpu_ref *ref);

// The queue's sysfs object type; its release frees the queue. The show and
// store of its attributes.
ssize_t queue_attr_show(kobject *kobj, attribute *attr, char *page);
ssize_t queue_attr_store(kobject *kobj, attribute *attr, const char *page, size_t length);
extern kobj_type blk_queue_ktype;
extern ida blk_queue_ida;

// The I/O context and scheduler link of a task on a queue.
// Creates the "blkdev_ioc" cache.
int blk_ioc_init();
io_cq *ioc_lookup_icq(io_context *ioc, request_queue *q);
io_cq *ioc_create_icq(io_context *ioc, request_queue *q, gfp_t gfp_mask);
io_context *io_context_of_icq(io_cq *icq);

// The multi-queue side of the calls shared with single-queue queues.
request *blk_mq_alloc_request(request_queue *q, unsigned int op, unsigned int flags);
void blk_mq_free_request(request *rq);
void blk_mq_flush_plug_list(blk_plug *plug, bool from_schedule);
void blk_mq_wake_waiters(request_queue *q);
void blk_mq_rq_timed_out(request *rq, bool reserved);

inline request *list_entry_rq(list_head *ptr) { return list_entry(ptr, request, queuelist); }

// Completion statistics.
void blk_stat_add(request *rq);

// Alignment in bytes of a partition starting at the sector.
u32 queue_limit_alignment_offset(const queue_limits *lim, u64 sector);
u32 queue_limit_discard_alignment(const queue_limits *lim, u64 sector);

// Registration of the queue directory under a disk's device.
int blk_register_queue(gendisk *disk);
void blk_unregister_queue(gendisk *disk);

// Disk events (media change): set up at registration, removed with the disk.
// The record of a disk whose driver has check_events.
struct disk_events {
  list_head node;        // on disk_events_list
  gendisk *disk;
  spinlock_t lock;       // guards the fields below, with interrupts masked
  mutex block_mutex;     // serialises blocking
  int block;             // blocking depth; polling runs only at 0
  unsigned int pending;  // events reported and not yet cleared
  unsigned int clearing; // events whose clearing was asked for
  long poll_msecs;       // -1: the default interval
  delayed_work dwork;
};
void disk_alloc_events(gendisk *disk);
void disk_add_events(gendisk *disk);
void disk_del_events(gendisk *disk);
void disk_release_events(gendisk *disk);

// Disk naming for messages.
const char *bio_devname(bio *b, char *buf);

// The completion claim decides between a driver completion and a time-out.
inline bool blk_mark_rq_complete(request *rq) { return test_and_set_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags); }
inline void blk_clear_rq_complete(request *rq) { clear_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags); }
void blk_rq_timed_out(request *rq);
void blk_rq_bio_prep(request_queue *q, request *rq, bio *b);
void freed_request(request_list *rl, bool sync, u32 rq_flags);
// A request for the operation, entered with the queue lock held: returned
// with the lock released, or an error pointer with the lock held.
request *get_request(request_queue *q, unsigned int op, bio *b, gfp_t gfp_mask);
// The single-queue make-request path's allocation: a request with the lock
// released, or NULL after completing the bio with the failure.
request *get_request_locked_or_fail(request_queue *q, bio *b);
void ioc_set_batching(request_queue *q, io_context *ioc);

// User buffers of pass-through requests, mapped or copied (error pointers);
// undone after completion.
struct rq_map_data;
struct iov_iter;
bio *bio_map_user_iov(request_queue *q, const iov_iter *iter, gfp_t gfp_mask);
void bio_unmap_user(bio *b);
bio *bio_copy_user_iov(request_queue *q, const rq_map_data *map_data, const iov_iter *iter, gfp_t gfp_mask);
int bio_uncopy_user(bio *b);

}  // namespace zavik
