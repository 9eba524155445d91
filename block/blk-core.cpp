// Request queues and bio submission: queue allocation and single-queue
// set-up, references and usage counting, bypass, draining, dying and clean-
// up, the submission checks, generic_make_request's flattening of stacked
// submissions, the single-queue make-request function, and kblockd.
#include <zavik/backing-dev.h>
#include <zavik/debugfs.h>
#include <zavik/errno.h>
#include <zavik/idr.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/numa.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/timer.h>
#include <zavik/writeback.h>

#include "blk.h"

namespace zavik {

// This and the caches below are set by blk_dev_init, which has to run before the first queue is
// allocated.
workqueue_struct *kblockd_workqueue;
kmem_cache *request_cachep;
kmem_cache *blk_requestq_cachep;
dentry *blk_debugfs_root;
DEFINE_IDA(blk_queue_ida);

namespace {
// The backing device's capability bit for per-group writeback.
constexpr unsigned int BDI_CAP_CGROUP_WRITEBACK = 0x20;
}  // namespace

// Called when the killed usage counter reaches zero. Sleepers in blk_queue_enter share this wait
// queue; they recheck their own condition and go back to sleep if the queue is still frozen.
void blk_queue_usage_counter_release(percpu_ref *ref) {
  request_queue *q = container_of(ref, request_queue, q_usage_counter);
  wake_up_all(&q->mq_freeze_wq);
}

namespace {
void blk_rq_timed_out_timer_fn(unsigned long data) { blk_rq_timed_out_timer(data); }
}  // namespace

// Returns a queue with one reference, dropped through blk_put_queue, or null with everything
// undone. It has no request function yet; blk_init_queue_node or the driver supplies the rest.
request_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node_id) {
  // Zeroing matters: later code tests mq_ops, elevator, fq and root_rl.rq_pool for null to tell
  // how far set-up got.
  auto *q = static_cast<request_queue *>(kmem_cache_alloc(blk_requestq_cachep, gfp_mask | __GFP_ZERO));
  if (!q)
    return nullptr;
  // An end of 0 means the id has no upper limit of its own.
  q->id = ida_simple_get(&blk_queue_ida, 0, 0, gfp_mask);
  if (q->id < 0)
    goto fail_q;
  q->bio_split = bioset_create(BIO_POOL_SIZE, 0, BIOSET_NEED_BVECS);
  if (!q->bio_split)
    goto fail_id;
  q->backing_dev_info = bdi_alloc_node(gfp_mask, node_id);
  if (!q->backing_dev_info)
    goto fail_split;
  q->stats = blk_alloc_queue_stats();
  if (!q->stats)
    goto fail_stats;

  // 128 KiB expressed in pages, which is 32 with 4 KiB pages.
  q->backing_dev_info->ra_pages = (128 * 1024) / PAGE_SIZE;
  q->backing_dev_info->io_pages = (128 * 1024) / PAGE_SIZE;
  q->backing_dev_info->capabilities = BDI_CAP_CGROUP_WRITEBACK;
  q->backing_dev_info->name = "block";
  q->node = node_id;

  setup_timer(&q->backing_dev_info->laptop_mode_wb_timer, laptop_mode_timer_fn,
              reinterpret_cast<unsigned long>(q));
  setup_timer(&q->timeout, blk_rq_timed_out_timer_fn, reinterpret_cast<unsigned long>(q));
  // No handler yet, but the work must be initialized because blk_sync_queue cancels it on every
  // queue. blk_init_allocated_queue sets the real handler.
  INIT_WORK(&q->timeout_work, nullptr);
  INIT_LIST_HEAD(&q->queue_head);
  INIT_LIST_HEAD(&q->timeout_list);
  INIT_LIST_HEAD(&q->icq_list);
  INIT_LIST_HEAD(&q->tag_busy_list);
  INIT_DELAYED_WORK(&q->delay_work, blk_delay_work);

  kobject_init(&q->kobj, &blk_queue_ktype);
  q->poll_nsec = -1;
  mutex_init(&q->sysfs_lock);
  // The built-in lock is the default; blk_init_queue_node replaces it when the driver brings its
  // own.
  q->queue_lock = &q->__queue_lock;

  // Bypass until the queue is registered with its disk, so set-up need not
  // pay for the scheduler.
  q->bypass_depth = 1;
  queue_flag_set_unlocked(QUEUE_FLAG_BYPASS, q);

  init_waitqueue_head(&q->mq_freeze_wq);
  // Starting in atomic mode makes killing the counter cheap for a queue that is torn down early.
  if (percpu_ref_init(&q->q_usage_counter, blk_queue_usage_counter_release, PERCPU_REF_INIT_ATOMIC,
                      GFP_KERNEL))
    goto fail_bdi;
  return q;

// The labels release in reverse order of acquisition and fall through. A new allocation above
// needs its label at the matching place here.
fail_bdi:
  blk_free_queue_stats(q->stats);
fail_stats:
  bdi_put(q->backing_dev_info);
fail_split:
  bioset_free(q->bio_split);
fail_id:
  ida_simple_remove(&blk_queue_ida, static_cast<unsigned int>(q->id));
fail_q:
  kmem_cache_free(blk_requestq_cachep, q);
  return nullptr;
}

// A null lock keeps the queue's own one. The request function and lock are set before
// blk_init_allocated_queue, so the scheduler never starts with the wrong lock.
request_queue *blk_init_queue_node(request_fn_proc_t rfn, spinlock_t *lock, int node_id) {
  request_queue *q = blk_alloc_queue_node(GFP_KERNEL, node_id);
  if (!q)
    return nullptr;
  q->request_fn = rfn;
  if (lock)
    q->queue_lock = lock;
  if (blk_init_allocated_queue(q) < 0) {
    // The failed call has released its own pieces; the clean-up drops the reference from the
    // allocation, so the caller has nothing to free.
    blk_cleanup_queue(q);
    return nullptr;
  }
  return q;
}

// Turns a bare queue into a single-queue one. Any failure is reported as -ENOMEM, whatever the
// driver's hook or the scheduler returned.
int blk_init_allocated_queue(request_queue *q) {
  WARN_ON_ONCE(q->mq_ops);
  q->fq = blk_alloc_flush_queue(q, NUMA_NO_NODE, q->cmd_size);
  if (!q->fq)
    return -ENOMEM;
  // The flush request is allocated with the flush queue and not from root_rl, so the driver's
  // per-request set-up is run for it separately, and exit_rq_fn undoes it on failure.
  if (q->init_rq_fn && q->init_rq_fn(q, q->fq->flush_rq, GFP_KERNEL))
    goto out_free_flush_queue;
  if (blk_init_rl(&q->root_rl, q, GFP_KERNEL))
    goto out_exit_flush_rq;

  INIT_WORK(&q->timeout_work, blk_timeout_work);
  q->queue_flags |= QUEUE_FLAG_DEFAULT;
  blk_queue_make_request(q, blk_queue_bio);
  q->sg_reserved_size = 0x7fffffff;

  // Held so that no other holder of sysfs_lock can change q->elevator meanwhile. It must be
  // released on the failing path too, before the jump.
  mutex_lock(&q->sysfs_lock);
  if (elevator_init(q, nullptr)) {
    mutex_unlock(&q->sysfs_lock);
    goto out_exit_flush_rq;
  }
  mutex_unlock(&q->sysfs_lock);
  return 0;

out_exit_flush_rq:
  if (q->exit_rq_fn)
    q->exit_rq_fn(q, q->fq->flush_rq);
out_free_flush_queue:
  blk_free_flush_queue(q->fq);
  // Cleared so that later clean-up does not see a freed flush queue; __blk_drain_queue tests it.
  q->fq = nullptr;
  return -ENOMEM;
}

// Takes a reference only while the queue is not dying. On false the caller holds nothing and must
// not call blk_put_queue.
bool blk_get_queue(request_queue *q) {
  if (likely(!blk_queue_dying(q))) {
    kobject_get(&q->kobj);
    return true;
  }
  return false;
}

void blk_put_queue(request_queue *q) { kobject_put(&q->kobj); }

// On 0 the caller holds a usage reference and must call blk_queue_exit. A nowait caller gets
// -EBUSY even from a dying queue, so it has to test for dying itself, as generic_make_request
// does.
int blk_queue_enter(request_queue *q, bool nowait) {
  for (;;) {
    if (percpu_ref_tryget_live(&q->q_usage_counter))
      return 0;
    if (nowait)
      return -EBUSY;
    // After waking, the loop tries the counter again, because another freeze may have begun in
    // between.
    wait_event(q->mq_freeze_wq, !atomic_read(&q->mq_freeze_depth) || blk_queue_dying(q));
    if (blk_queue_dying(q))
      return -ENODEV;
  }
}

void blk_queue_exit(request_queue *q) { percpu_ref_put(&q->q_usage_counter); }

// Calls nest through bypass_depth, and each needs its own blk_queue_bypass_end. This can sleep, so
// the caller must not hold the queue lock.
void blk_queue_bypass_start(request_queue *q) {
  WARN_ON_ONCE(q->mq_ops);
  queue_lock_irq(q);
  q->bypass_depth++;
  queue_flag_set(QUEUE_FLAG_BYPASS, q);
  queue_unlock_irq(q);
  // Until the queue is registered nothing can be inside the scheduler, and
  // draining then would only cost start-up time.
  if (blk_queue_init_done(q)) {
    queue_lock_irq(q);
    // Without drain_all, this waits for requests with scheduler data and for a running request
    // function, but not for requests the driver still has in flight.
    __blk_drain_queue(q, false);
    queue_unlock_irq(q);
    synchronize_sched();
  }
}

void blk_queue_bypass_end(request_queue *q) {
  queue_lock_irq(q);
  // Only the outermost end clears the flag. A fresh queue has depth 1; a start makes it 2, and the
  // matching end brings it back to 1 with the queue still bypassed.
  if (!--q->bypass_depth)
    queue_flag_clear(QUEUE_FLAG_BYPASS, q);
  WARN_ON_ONCE(q->bypass_depth < 0);
  queue_unlock_irq(q);
}

// Entered and left with the queue lock held, but the lock is dropped while sleeping, so the caller
// must recheck whatever it read before the call.
void __blk_drain_queue(request_queue *q, bool drain_all) {
  WARN_ON_ONCE(q->mq_ops);
  for (;;) {
    bool drain = false;
    if (q->elevator)
      elv_drain_elevator(q);
    if (!list_empty(&q->queue_head) && q->request_fn)
      __blk_run_queue(q);
    // Each counter is folded into a bool, so any nonzero value means another round.
    drain |= q->nr_rqs_elvpriv;
    drain |= q->request_fn_active;
    if (drain_all) {
      blk_flush_queue *fq = q->fq;
      drain |= !list_empty(&q->queue_head);
      for (int i = 0; i < 2; i++) {
        drain |= q->nr_rqs[i];
        drain |= q->in_flight[i];
        if (fq)
          drain |= !list_empty(&fq->flush_queue[i]);
      }
    }
    if (!drain)
      break;
    // Completions need the lock to lower these counters, and sleeping under a spinlock is not
    // allowed.
    queue_unlock_irq(q);
    msleep(10);
    queue_lock_irq(q);
  }
  // Dying or bypassing: wake the allocators so they see it and give up or
  // retry.
  if (q->request_fn) {
    request_list *rl = &q->root_rl;
    for (int i = 0; i < 2; i++)
      wake_up_all(&rl->wait[i]);
  }
}

void blk_drain_queue(request_queue *q) {
  queue_lock_irq(q);
  __blk_drain_queue(q, true);
  queue_unlock_irq(q);
}

// The flag is set before any wake-up, so a woken task sees it and gives up instead of going back
// to sleep.
void blk_set_queue_dying(request_queue *q) {
  queue_lock_irq(q);
  queue_flag_set(QUEUE_FLAG_DYING, q);
  queue_unlock_irq(q);
  // New usage must fail rather than sleep on a queue that never unfreezes.
  blk_freeze_queue_start(q);
  if (q->mq_ops) {
    blk_mq_wake_waiters(q);
  } else if (q->root_rl.rq_pool) {
    for (int i = 0; i < 2; i++)
      wake_up_all(&q->root_rl.wait[i]);
  }
  // Sleepers in blk_queue_enter wait for a thaw or for dying; this makes them look again and
  // return -ENODEV.
  wake_up_all(&q->mq_freeze_wq);
}

// The stages depend on their order: refuse new users, drain, mark dead, stop timers and work, then
// free. Several of them sleep. The memory goes away with the last reference, which may be held
// elsewhere.
void blk_cleanup_queue(request_queue *q) {
  mutex_lock(&q->sysfs_lock);
  blk_set_queue_dying(q);
  queue_lock_irq(q);
  // This count is not given back here, so a later blk_queue_bypass_end from an earlier start
  // cannot take the queue out of bypass.
  q->bypass_depth++;
  queue_flag_set(QUEUE_FLAG_BYPASS, q);
  queue_flag_set(QUEUE_FLAG_NOMERGES, q);
  queue_flag_set(QUEUE_FLAG_NOXMERGES, q);
  queue_flag_set(QUEUE_FLAG_DYING, q);
  queue_unlock_irq(q);
  mutex_unlock(&q->sysfs_lock);

  // Drain every request; afterwards the request function is never called.
  blk_freeze_queue(q);
  queue_lock_irq(q);
  queue_flag_set(QUEUE_FLAG_DEAD, q);
  queue_unlock_irq(q);

  // Stopped only after the drain, because blk_finish_request can arm this timer through
  // laptop_io_completion.
  del_timer_sync(&q->backing_dev_info->laptop_mode_wb_timer);
  blk_sync_queue(q);
  if (q->mq_ops)
    blk_mq_free_queue(q);
  // By now the queue is frozen and no user holds a usage reference, so the counter's per-cpu
  // memory can go.
  percpu_ref_exit(&q->q_usage_counter);

  // A driver's lock may go away with the driver; the queue may outlive it.
  queue_lock_irq(q);
  q->queue_lock = &q->__queue_lock;
  queue_unlock_irq(q);

  blk_put_queue(q);
}

// Waits for running handlers as well as cancelling pending ones, so it may sleep. The timer is
// stopped before the work so that a late expiry cannot follow the cancellation. It does not keep
// new work from being queued afterwards.
void blk_sync_queue(request_queue *q) {
  del_timer_sync(&q->timeout);
  cancel_work_sync(&q->timeout_work);
  if (q->mq_ops) {
    cancel_delayed_work_sync(&q->requeue_work);
    unsigned int i;
    blk_mq_hw_ctx *hctx;
    queue_for_each_hw_ctx(q, hctx, i) cancel_delayed_work_sync(&hctx->run_work);
  } else {
    cancel_delayed_work_sync(&q->delay_work);
  }
}

// ---- Submission ---------------------------------------------------------

namespace {

void handle_bad_sector(bio *b, u64 maxsector) {
  char buf[BDEVNAME_SIZE];
  printk(KERN_INFO "attempt to access beyond end of device\n");
  printk(KERN_INFO "%s: rw=%d, want=%llu, limit=%llu\n", bio_devname(b, buf), static_cast<int>(b->bi_opf),
         static_cast<unsigned long long>(bio_end_sector(b)), static_cast<unsigned long long>(maxsector));
}

// Whether the bio runs past the end of the disk; a disk or bio of size 0
// is never refused here.
bool bio_check_eod(bio *b, unsigned int nr_sectors) {
  if (!nr_sectors || !b->bi_disk)
    return false;
  const u64 maxsector = get_capacity(b->bi_disk);
  // Written as a subtraction so that a huge start sector cannot overflow a sum. On a disk of 100
  // sectors, a bio of 8 passes at sector 92, since 92 < 92 is false, and is refused at 93.
  if (maxsector && (maxsector < nr_sectors || maxsector - nr_sectors < b->bi_iter.bi_sector)) {
    handle_bad_sector(b, maxsector);
    return true;
  }
  return false;
}

int blk_partition_remap(bio *b) {
  if (!b->bi_partno)
    return 0;
  // Only bios that carry sectors (or a zone reset) are remapped.
  if (!bio_sectors(b) && bio_op(b) != REQ_OP_ZONE_RESET)
    return 0;
  hd_struct *p = __disk_get_part(b->bi_disk, b->bi_partno);
  if (unlikely(!p)) {
    printk("%s: fail for partition %d\n", "blk_partition_remap", b->bi_partno);
    return -EIO;
  }
  // Turns the partition-relative sector into a whole-disk one. Clearing bi_partno keeps a
  // resubmitted bio from being shifted twice.
  b->bi_iter.bi_sector += p->start_sect;
  b->bi_partno = 0;
  return 0;
}

bool blk_queue_is_zoned(request_queue *q) {
  return q->limits.zoned == BLK_ZONED_HA || q->limits.zoned == BLK_ZONED_HM;
}

// The checks every bio passes before its queue sees it; a failing bio is
// completed here with its status.
bool generic_make_request_checks(bio *b) {
  char buf[BDEVNAME_SIZE];
  blk_status_t status = BLK_STS_IOERR;
  request_queue *q;
  const unsigned int nr_sectors = bio_sectors(b);

  // For a partition this still compares a partition-relative sector with the size of the whole
  // disk, so it is only a first sieve.
  if (bio_check_eod(b, nr_sectors))
    goto end_io;
  q = b->bi_disk ? b->bi_disk->queue : nullptr;
  if (unlikely(!q)) {
    printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %s (%llu)\n",
           bio_devname(b, buf), static_cast<unsigned long long>(b->bi_iter.bi_sector));
    goto end_io;
  }
  // Only a request-based queue can honour the promise not to block.
  if ((b->bi_opf & REQ_NOWAIT) && !queue_is_rq_based(q))
    goto not_supported;
  // The end test again with the whole-disk sector (only a remap moves it).
  if (b->bi_partno) {
    if (blk_partition_remap(b))
      goto end_io;
    if (bio_check_eod(b, nr_sectors))
      goto end_io;
  }

  // A device without a volatile write cache has nothing to flush.
  if (op_is_flush(b->bi_opf) && !queue_flag_test(QUEUE_FLAG_WC, q)) {
    // A write with data goes on as a plain write. An empty flush has nothing left to do and
    // completes successfully here.
    b->bi_opf &= ~(REQ_PREFLUSH | REQ_FUA);
    if (!nr_sectors) {
      status = BLK_STS_OK;
      goto end_io;
    }
  }

  switch (bio_op(b)) {
    case REQ_OP_DISCARD:
      if (!queue_flag_test(QUEUE_FLAG_DISCARD, q))
        goto not_supported;
      break;
    case REQ_OP_SECURE_ERASE:
      if (!queue_flag_test(QUEUE_FLAG_SECERASE, q))
        goto not_supported;
      break;
    case REQ_OP_WRITE_SAME:
      if (!q->limits.max_write_same_sectors)
        goto not_supported;
      break;
    case REQ_OP_ZONE_REPORT:
    case REQ_OP_ZONE_RESET:
      if (!blk_queue_is_zoned(q))
        goto not_supported;
      break;
    case REQ_OP_WRITE_ZEROES:
      if (!q->limits.max_write_zeroes_sectors)
        goto not_supported;
      break;
    default:
      break;
  }

  if (!current->io_context) {
    WARN_ON_ONCE(irqs_disabled());
    // The result is not checked: an atomic allocation can fail, and the bio then goes on without
    // an I/O context.
    create_io_context(GFP_ATOMIC, q->node);
  }

  if (!bio_flagged(b, BIO_TRACE_COMPLETION))
    bio_set_flag(b, BIO_TRACE_COMPLETION);
  return true;

not_supported:
  status = BLK_STS_NOTSUPP;
end_io:
  // The bio is completed before false is returned, so the caller must not touch it again.
  b->bi_status = status;
  bio_endio(b);
  return false;
}

}  // namespace

// Only the outermost call runs the loop; nested calls append to its list and return BLK_QC_T_NONE
// at once. The outermost call returns the cookie of the last make-request function that ran, which
// need not belong to the bio passed in.
u32 generic_make_request(bio *b) {
  // bio_list_on_stack[0] holds bios submitted by the make-request function
  // now running; [1] holds those submitted earlier and not yet processed.
  bio_list bio_list_on_stack[2];
  u32 ret = BLK_QC_T_NONE;

  if (!generic_make_request_checks(b))
    return ret;
  // A make-request function of this task is running: queue the bio, so the
  // stack does not grow with each stacked device.
  if (current->bio_list) {
    bio_list_add(&current->bio_list[0], b);
    return ret;
  }

  // The bio is about to be linked on lists through bi_next, so it must not already be part of a
  // chain.
  BUG_ON(b->bi_next);
  bio_list_init(&bio_list_on_stack[0]);
  current->bio_list = bio_list_on_stack;
  do {
    request_queue *q = b->bi_disk->queue;
    const bool nowait = b->bi_opf & REQ_NOWAIT;
    if (likely(blk_queue_enter(q, nowait) == 0)) {
      bio_list lower, same;
      // The older bios are set aside so that list [0] collects only what the next call submits.
      bio_list_on_stack[1] = bio_list_on_stack[0];
      bio_list_init(&bio_list_on_stack[0]);
      ret = q->make_request_fn(q, b);
      blk_queue_exit(q);

      // Lower devices' bios first, then this queue's, then the older ones.
      bio_list_init(&lower);
      bio_list_init(&same);
      // If the call submitted S for this queue and L1 and L2 for lower ones while O was waiting,
      // the new order is L1, L2, S, O. A lower device thus finishes its share before more work
      // enters the stack above it.
      while (bio *nb = bio_list_pop(&bio_list_on_stack[0]))
        bio_list_add(nb->bi_disk->queue == q ? &same : &lower, nb);
      bio_list_merge(&bio_list_on_stack[0], &lower);
      bio_list_merge(&bio_list_on_stack[0], &same);
      bio_list_merge(&bio_list_on_stack[0], &bio_list_on_stack[1]);
    } else {
      // BLK_STS_AGAIN tells a nowait submitter to retry. A dying queue gives an I/O error instead,
      // since a retry could not succeed.
      if (unlikely(!blk_queue_dying(q) && nowait))
        b->bi_status = BLK_STS_AGAIN;
      else
        b->bi_status = BLK_STS_IOERR;
      bio_endio(b);
    }
    b = bio_list_pop(&bio_list_on_stack[0]);
  } while (b);
  // The list lives on this stack frame; leaving the pointer set would make the task's next
  // submission append to dead memory.
  current->bio_list = nullptr;
  return ret;
}

u32 submit_bio(bio *b) {
  if (unlikely(block_dump) && bio_has_data(b)) {
    char buf[BDEVNAME_SIZE];
    unsigned int count;
    if (unlikely(bio_op(b) == REQ_OP_WRITE_SAME)) {
      request_queue *q = b->bi_disk ? b->bi_disk->queue : nullptr;
      // A write-same bio carries one logical block of data whatever range it covers, so that block
      // is reported: 4096 bytes give 8 sectors. Without a known size the count is 1.
      count = q && q->limits.logical_block_size ? q->limits.logical_block_size >> 9 : 1;
    } else {
      count = bio_sectors(b);
    }
    printk(KERN_DEBUG "%s(%d): %s block %llu on %s (%u sectors)\n", current->comm, task_pid_nr(current),
           op_is_write(bio_op(b)) ? "WRITE" : "READ", static_cast<unsigned long long>(b->bi_iter.bi_sector),
           bio_devname(b, buf), count);
  }
  return generic_make_request(b);
}

// Tries the cheapest outcome first: merge into the task's plug list, then into a queued request,
// and only then allocate a new one. A new request goes to the plug if the task has one, otherwise
// to the scheduler.
u32 blk_queue_bio(request_queue *q, bio *b) {
  blk_plug *plug;
  int where = ELEVATOR_INSERT_SORT;
  request *req, *free;
  unsigned int request_count = 0;
  int el_ret;

  // Takes the address of b because an oversized bio may be replaced by its first part; everything
  // below must use the updated b.
  blk_queue_split(q, &b);

  // Flushes skip merging and join at get_rq, which expects the queue lock to be held.
  if (op_is_flush(b->bi_opf)) {
    queue_lock_irq(q);
    where = ELEVATOR_INSERT_FLUSH;
    goto get_rq;
  }

  // Merging into a plugged request needs no queue lock.
  if (!blk_queue_nomerges(q)) {
    if (blk_attempt_plug_merge(q, b, &request_count, nullptr))
      return BLK_QC_T_NONE;
  } else {
    request_count = blk_plug_queued_count(q);
  }

  queue_lock_irq(q);
  switch (el_ret = elv_merge(q, &req, b)) {
    case ELEVATOR_BACK_MERGE:
      if (bio_attempt_back_merge(q, req, b)) {
        elv_bio_merged(q, req, b);
        // The grown request may now touch its neighbour. If the two were joined, the absorbed
        // request is returned and must be freed; otherwise the scheduler is told that req has
        // changed.
        free = attempt_back_merge(q, req);
        if (free)
          __blk_put_request(q, free);
        else
          elv_merged_request(q, req, el_ret);
        goto out_unlock;
      }
      break;
    case ELEVATOR_FRONT_MERGE:
      if (bio_attempt_front_merge(q, req, b)) {
        elv_bio_merged(q, req, b);
        free = attempt_front_merge(q, req);
        if (free)
          __blk_put_request(q, free);
        else
          elv_merged_request(q, req, el_ret);
        goto out_unlock;
      }
      break;
    default:
      break;
  }

get_rq:
  // Entered with the queue lock held. The null return does not unlock and the insertion below
  // locks again, so the lock has to be released inside this call in both cases.
  req = get_request_locked_or_fail(q, b);
  if (!req)
    return BLK_QC_T_NONE;

  blk_init_request_from_bio(req, b);
  if (queue_flag_test(QUEUE_FLAG_SAME_COMP, q))
    req->cpu = 0;

  plug = current->plug;
  if (plug) {
    // A long plug list or a large last request is handed on early.
    if (!request_count || list_empty(&plug->list)) {
      // nothing plugged for this queue yet
    } else {
      request *last = list_entry(plug->list.prev, request, queuelist);
      if (request_count >= BLK_MAX_REQUEST_COUNT || blk_rq_bytes(last) >= BLK_PLUG_FLUSH_SIZE)
        blk_flush_plug_list(plug, false);
    }
    // Added after any flush, so the new request starts the next batch. The where value is not used
    // on this path.
    list_add_tail(&req->queuelist, &plug->list);
    blk_account_io_start(req, true);
  } else {
    queue_lock_irq(q);
    blk_account_io_start(req, true);
    __elv_add_request(q, req, where);
    // Without a plug nothing else is about to start the queue, so it is run at once.
    __blk_run_queue(q);
// The merge paths jump into this branch with the lock held, skipping the insertion and the run.
out_unlock:
    queue_unlock_irq(q);
  }
  return BLK_QC_T_NONE;
}

// ---- kblockd --------------------------------------------------------------

bool kblockd_schedule_work(work_struct *work) { return queue_work(kblockd_workqueue, work); }
bool kblockd_schedule_work_on(int cpu, work_struct *work) { return queue_work_on(cpu, kblockd_workqueue, work); }
// If dwork is already pending, this returns false and the earlier expiry stands.
bool kblockd_schedule_delayed_work(delayed_work *dwork, unsigned long delay) {
  return queue_delayed_work(kblockd_workqueue, dwork, delay);
}
bool kblockd_schedule_delayed_work_on(int cpu, delayed_work *dwork, unsigned long delay) {
  return queue_delayed_work_on(cpu, kblockd_workqueue, dwork, delay);
}
// Unlike the queueing variants, this moves the expiry of work that is already pending.
bool kblockd_mod_delayed_work_on(int cpu, delayed_work *dwork, unsigned long delay) {
  return mod_delayed_work_on(cpu, kblockd_workqueue, dwork, delay);
}

int blk_dev_init() {
  // WQ_MEM_RECLAIM guarantees a rescuer thread, so block work can progress when no new worker can
  // be created for lack of memory, the very time when writeback has to run.
  kblockd_workqueue = alloc_workqueue("kblockd", WQ_MEM_RECLAIM | WQ_HIGHPRI, 0);
  if (!kblockd_workqueue)
    panic("Failed to create kblockd\n");
  // SLAB_PANIC stops the boot on failure, which is why neither cache pointer is checked.
  request_cachep = kmem_cache_create("blkdev_requests", sizeof(request), 0, SLAB_PANIC, nullptr);
  blk_requestq_cachep = kmem_cache_create("request_queue", sizeof(request_queue), 0, SLAB_PANIC, nullptr);
  blk_debugfs_root = debugfs_create_dir("block", nullptr);
  return 0;
}

}  // namespace zavik
