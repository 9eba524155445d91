// Request allocation and plugging: the request pool with its congestion and
// full marks, batching and waits; requests built from bios and bios merged
// into requests; task plugs with their callbacks and the sorted flush.
#include <zavik/backing-dev.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/list_sort.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "blk.h"

namespace zavik {

namespace {

// Used as the mempool element constructor when the queue has no cmd_size. The unnamed second
// parameter is the pool data, the queue, which a plain request does not need.
void *alloc_request_simple(gfp_t gfp_mask, void *) { return kmem_cache_alloc(request_cachep, gfp_mask); }
void free_request_simple(void *element, void *) { kmem_cache_free(request_cachep, element); }

// Requests with driver data behind them.
void *alloc_request_size(gfp_t gfp_mask, void *data) {
  auto *q = static_cast<request_queue *>(data);
  // The driver's cmd_size bytes lie directly behind the request in the same allocation, so one
  // kfree releases both.
  auto *rq = static_cast<request *>(kmalloc(sizeof(request) + q->cmd_size, gfp_mask));
  // A negative result from the driver's init hook is turned into a null element, so the mempool
  // sees it as an ordinary failed allocation.
  if (rq && q->init_rq_fn && q->init_rq_fn(q, rq, gfp_mask) < 0) {
    kfree(rq);
    rq = nullptr;
  }
  return rq;
}
void free_request_size(void *element, void *data) {
  auto *q = static_cast<request_queue *>(data);
  // The exit hook has to run before kfree, because it is handed the request that is about to be
  // released.
  if (q->exit_rq_fn)
    q->exit_rq_fn(q, static_cast<request *>(element));
  kfree(element);
}

inline unsigned int rl_full_flag(bool sync) { return sync ? BLK_RL_SYNCFULL : BLK_RL_ASYNCFULL; }
inline bool blk_rl_full(request_list *rl, bool sync) { return rl->flags & rl_full_flag(sync); }
inline void blk_set_rl_full(request_list *rl, bool sync) { rl->flags |= rl_full_flag(sync); }
inline void blk_clear_rl_full(request_list *rl, bool sync) { rl->flags &= ~rl_full_flag(sync); }

// A task that had to wait may take a batch of requests without waiting.
bool ioc_batching(request_queue *q, io_context *ioc) {
  if (!ioc)
    return false;
  return ioc->nr_batch_requests == static_cast<int>(q->nr_batching) ||
         (ioc->nr_batch_requests > 0 && time_before(jiffies, ioc->last_waited + BLK_BATCH_TIME));
}

// A direction's count in the type of the limits it is held against, so
// that any nr_requests (up to the largest unsigned long) compares as written.
inline unsigned long rl_count(const request_list *rl, int sync) { return static_cast<unsigned long>(rl->count[sync]); }

// Runs after a count in this direction dropped, or when the other direction gave a request back
// while this one was starved. It undoes congestion and full marks according to the current count,
// and wakes waiters only if there is room below nr_requests.
void __freed_request(request_list *rl, int sync) {
  request_queue *q = rl->q;
  if (rl == &q->root_rl && rl_count(rl, sync) < q->nr_congestion_off)
    clear_wb_congested(q->backing_dev_info->wb.congested, sync);
  if (rl_count(rl, sync) < q->nr_requests) {
    if (waitqueue_active(&rl->wait[sync]))
      wake_up(&rl->wait[sync]);
    // The full mark is cleared even when nobody waits; otherwise later non-batching tasks would
    // still be refused although the pool has room.
    blk_clear_rl_full(rl, sync);
  }
}

// Limits the scheduler data warning below to ten messages in five seconds.
DEFINE_RATELIMIT_STATE(aux_ratelimit, 5 * HZ, 10);

// One allocation attempt, with the queue lock held: the request with the
// lock released, or an error pointer with the lock held.
request *__get_request(request_list *rl, unsigned int op, bio *b, gfp_t gfp_mask) {
  request_queue *q = rl->q;
  request *rq;
  io_cq *icq = nullptr;
  io_context *ioc = current->io_context;
  const bool is_sync = op_is_sync(op);
  const int sync = is_sync ? 1 : 0;
  u32 rq_flags = RQF_ALLOCED;
  int may_queue;

  if (unlikely(blk_queue_dying(q)))
    return static_cast<request *>(ERR_PTR(-ENODEV));
  may_queue = elv_may_queue(q, op);
  if (may_queue == ELV_MQUEUE_NO)
    goto rq_starved;

  // The + 1 stands for the request being asked for. With nr_requests 128 the congestion mark is
  // 113, so it is set when 112 are already in use, and the full branch is entered at 127.
  if (rl_count(rl, sync) + 1 >= q->nr_congestion_on) {
    if (rl_count(rl, sync) + 1 >= q->nr_requests) {
      // The request that fills the pool makes its task a batcher; after
      // that only batchers and forced requests get one.
      if (!blk_rl_full(rl, is_sync)) {
        ioc_set_batching(q, ioc);
        blk_set_rl_full(rl, is_sync);
      } else if (may_queue != ELV_MQUEUE_MUST && !ioc_batching(q, ioc)) {
        return static_cast<request *>(ERR_PTR(-ENOMEM));
      }
    }
    if (rl == &q->root_rl)
      set_wb_congested(q->backing_dev_info->wb.congested, sync);
  }

  // Even batchers stop at half as many again as the limit (n + n/2 is
  // 3n/2 rounded down, compared without forming it).
  if (rl_count(rl, sync) >= q->nr_requests && rl_count(rl, sync) - q->nr_requests >= q->nr_requests / 2)
    return static_cast<request *>(ERR_PTR(-ENOMEM));

  // The slot is charged while the lock is still held, so other allocators see it as taken during
  // the unlocked allocation below. The fail_alloc path gives it back through freed_request.
  q->nr_rqs[sync]++;
  rl->count[sync]++;
  rl->starved[sync] = 0;

  // Flush requests, and all requests on a bypassed queue, go without scheduler data. RQF_ELVPRIV
  // records the choice, so that freeing undoes exactly what was set up here.
  if (!op_is_flush(op) && !blk_queue_bypass(q)) {
    rq_flags |= RQF_ELVPRIV;
    q->nr_rqs_elvpriv++;
    if (elv_has_icq_cache(q) && ioc)
      icq = ioc_lookup_icq(ioc, q);
  }
  if (blk_queue_io_stat(q))
    rq_flags |= RQF_IO_STAT;
  // The allocations from here on may sleep if gfp_mask allows it, so they cannot run under the
  // queue lock.
  queue_unlock_irq(q);

  rq = static_cast<request *>(mempool_alloc(rl->rq_pool, gfp_mask));
  if (!rq)
    goto fail_alloc;

  // blk_rq_init zeroes the whole request, so the flags gathered above can only be stored after it.
  blk_rq_init(q, rq);
  rq->cmd_flags = op;
  rq->rq_flags = rq_flags;

  if (rq_flags & RQF_ELVPRIV) {
    // The lookup under the lock found nothing, so the icq is created now that the lock is dropped.
    if (elv_has_icq_cache(q) && !icq) {
      if (ioc)
        icq = ioc_create_icq(ioc, q, gfp_mask);
      if (!icq)
        goto fail_elvpriv;
    }
    rq->elv.icq = icq;
    if (unlikely(elv_set_request(q, rq, b, gfp_mask)))
      goto fail_elvpriv;
    if (icq)
      get_io_context(io_context_of_icq(icq));
  }

out:
  // Each request handed out while batching uses up one from the task's batch.
  if (ioc_batching(q, ioc))
    ioc->nr_batch_requests--;
  return rq;

fail_elvpriv:
  // Scheduler data is an optimisation: the request goes on without it.
  if (___ratelimit(&aux_ratelimit, "__get_request"))
    printk(KERN_WARNING "%s: dev %s: request aux data allocation failed, iosched may be disturbed\n",
           "__get_request", q->backing_dev_info->name ? q->backing_dev_info->name : "?");
  // With the flag cleared, __blk_put_request skips elv_put_request and freed_request leaves
  // nr_rqs_elvpriv alone, so that counter has to be lowered here, under the lock.
  rq->rq_flags &= ~RQF_ELVPRIV;
  rq->elv.icq = nullptr;
  queue_lock_irq(q);
  q->nr_rqs_elvpriv--;
  queue_unlock_irq(q);
  goto out;

fail_alloc:
  // Callers expect an error to come back with the lock held, and freed_request changes counts
  // which that lock protects.
  queue_lock_irq(q);
  freed_request(rl, is_sync, rq_flags);
rq_starved:
  // With no request of this direction in use, none will be freed to wake its waiters. The starved
  // mark makes freed_request check this direction when the opposite one frees a request.
  if (unlikely(rl->count[sync] == 0))
    rl->starved[sync] = 1;
  return static_cast<request *>(ERR_PTR(-ENOMEM));
}

// Orders by queue address first and start sector second. It returns 0 when a belongs before b and
// 1 otherwise, which list_sort takes as a need to swap.
int plug_rq_cmp(void *, list_head *a, list_head *b) {
  request *rqa = container_of(a, request, queuelist);
  request *rqb = container_of(b, request, queuelist);
  return !(rqa->q < rqb->q || (rqa->q == rqb->q && blk_rq_pos(rqa) < blk_rq_pos(rqb)));
}

// Runs the queue the plug flush leaves, and drops its lock.
void queue_unplugged(request_queue *q, bool from_schedule) {
  if (from_schedule)
    blk_run_queue_async(q);
  else
    __blk_run_queue(q);
  queue_unlock_irq(q);
}

// A callback may register further callbacks on the same plug. Each round therefore moves the
// current ones to a private list, and the outer loop repeats until no new ones have appeared.
void flush_plug_callbacks(blk_plug *plug, bool from_schedule) {
  LIST_HEAD(callbacks);
  while (!list_empty(&plug->cb_list)) {
    list_splice_init(&plug->cb_list, &callbacks);
    while (!list_empty(&callbacks)) {
      blk_plug_cb *cb = list_first_entry(&callbacks, blk_plug_cb, list);
      // The entry is unlinked before its callback runs, so the loop does not touch it afterwards.
      list_del(&cb->list);
      cb->callback(cb, from_schedule);
    }
  }
}

}  // namespace

// Setting the mark higher than the clearing point keeps the congested state from flipping on every
// request. For nr_requests 128, on is 128 - 16 + 1 = 113 and off is 128 - (16 + 8 + 1) = 103. For
// 4, on would be 5 and is capped at 4, while off is 3.
void blk_queue_congestion_threshold(request_queue *q) {
  const unsigned long n = q->nr_requests;
  // n + 1 can only wrap when n / 8 is at least 1, so n - n/8 + 1 never does.
  unsigned long on = n - n / 8 + 1;
  if (on > n)
    on = n;
  const unsigned long below = n / 8 + n / 16 + 1;
  const unsigned long off = n > below ? n - below : 1;
  // The thresholds are unsigned int; past that (64-bit hosts only) they
  // stay at its largest value.
  constexpr unsigned long threshold_max = ~0u;
  q->nr_congestion_on = static_cast<unsigned int>(on > threshold_max ? threshold_max : on);
  q->nr_congestion_off = static_cast<unsigned int>(off > threshold_max ? threshold_max : off);
}

// Clears only the request itself; driver data placed behind it is left as it was. Fields for which
// zero would look like a real value, such as cpu, the tags and the sector, get an all-ones value
// instead.
void blk_rq_init(request_queue *q, request *rq) {
  memset(rq, 0, sizeof(*rq));
  INIT_LIST_HEAD(&rq->queuelist);
  INIT_LIST_HEAD(&rq->timeout_list);
  rq->cpu = -1;
  rq->q = q;
  rq->__sector = ~0ull;
  INIT_HLIST_NODE(&rq->hash);
  RB_CLEAR_NODE(&rq->rb_node);
  rq->tag = -1;
  rq->internal_tag = -1;
  rq->start_time = jiffies;
  rq->part = nullptr;
}

int blk_init_rl(request_list *rl, request_queue *q, gfp_t gfp_mask) {
  // An existing pool means the list is already set up, so a repeated call succeeds without
  // resetting counts that may be in use.
  if (unlikely(rl->rq_pool))
    return 0;
  rl->q = q;
  rl->count[0] = rl->count[1] = 0;
  rl->starved[0] = rl->starved[1] = 0;
  init_waitqueue_head(&rl->wait[0]);
  init_waitqueue_head(&rl->wait[1]);
  if (q->cmd_size)
    rl->rq_pool = mempool_create_node(BLKDEV_MIN_RQ, alloc_request_size, free_request_size, q, gfp_mask, q->node);
  else
    rl->rq_pool = mempool_create_node(BLKDEV_MIN_RQ, alloc_request_simple, free_request_simple, q, gfp_mask, q->node);
  if (!rl->rq_pool)
    return -ENOMEM;
  // A list other than the queue's own root_rl holds a reference on the queue, which blk_exit_rl
  // drops. The root list takes none, as it is part of the queue and would keep it alive forever.
  if (rl != &q->root_rl)
    WARN_ON_ONCE(!blk_get_queue(q));
  return 0;
}

void blk_exit_rl(request_queue *q, request_list *rl) {
  if (rl->rq_pool) {
    mempool_destroy(rl->rq_pool);
    rl->rq_pool = nullptr;
    if (rl != &q->root_rl)
      blk_put_queue(q);
  }
}

// A batch still in progress is left alone, so calling this again neither refills the count nor
// extends the time.
void ioc_set_batching(request_queue *q, io_context *ioc) {
  if (!ioc || ioc_batching(q, ioc))
    return;
  ioc->nr_batch_requests = static_cast<int>(q->nr_batching);
  ioc->last_waited = jiffies;
}

// Needs the queue lock. rq_flags must be those the request was allocated with, less RQF_ELVPRIV if
// that was withdrawn, or nr_rqs_elvpriv goes out of balance.
void freed_request(request_list *rl, bool sync, u32 rq_flags) {
  request_queue *q = rl->q;
  const int s = sync ? 1 : 0;
  q->nr_rqs[s]--;
  rl->count[s]--;
  if (rq_flags & RQF_ELVPRIV)
    q->nr_rqs_elvpriv--;
  __freed_request(rl, s);
  if (unlikely(rl->starved[s ^ 1]))
    __freed_request(rl, s ^ 1);
}

// Changes the limit on a live queue and brings the marks in line with requests already out. Going
// from 128 to 256 with 130 in use, the off point becomes 207, so congestion and full marks are
// cleared and a waiter is woken. A count between the two thresholds leaves the congestion state as
// it was.
int blk_update_nr_requests(request_queue *q, unsigned long nr) {
  request_list *rl = &q->root_rl;
  WARN_ON_ONCE(q->mq_ops);
  queue_lock_irq(q);
  q->nr_requests = nr;
  blk_queue_congestion_threshold(q);
  for (int sync = 0; sync < 2; sync++) {
    if (rl_count(rl, sync) >= q->nr_congestion_on)
      set_wb_congested(q->backing_dev_info->wb.congested, sync);
    else if (rl_count(rl, sync) < q->nr_congestion_off)
      clear_wb_congested(q->backing_dev_info->wb.congested, sync);
    if (rl_count(rl, sync) >= q->nr_requests) {
      blk_set_rl_full(rl, sync);
    } else {
      blk_clear_rl_full(rl, sync);
      wake_up(&rl->wait[sync]);
    }
  }
  queue_unlock_irq(q);
  return 0;
}

// Called with the queue lock held. On success the lock has been released, while on error it is
// still held, and callers depend on this difference. It sleeps only if gfp_mask allows direct
// reclaim and the queue is not dying.
request *get_request(request_queue *q, unsigned int op, bio *b, gfp_t gfp_mask) {
  const int sync = op_is_sync(op) ? 1 : 0;
  request_list *rl = &q->root_rl;
  request *rq;
  DEFINE_WAIT(wait);

  WARN_ON_ONCE(q->mq_ops);
retry:
  rq = __get_request(rl, op, b, gfp_mask);
  if (!IS_ERR(rq))
    return rq;
  if (op & REQ_NOWAIT)
    return static_cast<request *>(ERR_PTR(-EAGAIN));
  if (!(gfp_mask & __GFP_DIRECT_RECLAIM) || unlikely(blk_queue_dying(q)))
    return rq;

  // The task joins the wait queue before the lock is dropped, so a request freed in between still
  // wakes it. Waiting is exclusive, so one wakeup does not rouse every waiter for a single free
  // slot.
  prepare_to_wait_exclusive(&rl->wait[sync], &wait, TASK_UNINTERRUPTIBLE);
  queue_unlock_irq(q);
  io_schedule();
  // A task that waited may take a batch without waiting again.
  ioc_set_batching(q, current->io_context);
  queue_lock_irq(q);
  finish_wait(&rl->wait[sync], &wait);
  // Being woken reserves nothing; the task has to compete again, now helped by its batch.
  goto retry;
}

// On failure this finishes the bio and drops the lock itself, so the lock is released on return
// either way, and a null result means there is nothing left to do for b.
request *get_request_locked_or_fail(request_queue *q, bio *b) {
  request *req = get_request(q, b->bi_opf, b, GFP_NOIO);
  if (IS_ERR(req)) {
    b->bi_status = PTR_ERR(req) == -ENOMEM ? BLK_STS_RESOURCE : BLK_STS_IOERR;
    queue_unlock_irq(q);
    bio_endio(b);
    return nullptr;
  }
  return req;
}

request *blk_get_request(request_queue *q, unsigned int op, gfp_t gfp_mask) {
  request *req;
  if (q->mq_ops)
    return blk_mq_alloc_request(q, op, (gfp_mask & __GFP_DIRECT_RECLAIM) ? 0u : BLK_MQ_REQ_NOWAIT);
  WARN_ON_ONCE(q->mq_ops);
  // Done before taking the lock, since the allocation may sleep. Its result is not checked,
  // because the allocation path copes with a task that has no io_context.
  create_io_context(gfp_mask, q->node);
  queue_lock_irq(q);
  req = get_request(q, op, nullptr, gfp_mask);
  if (IS_ERR(req)) {
    queue_unlock_irq(q);
    return req;
  }
  req->__data_len = 0;
  req->__sector = ~0ull;
  req->bio = req->biotail = nullptr;
  if (q->initialize_rq_fn)
    q->initialize_rq_fn(req);
  return req;
}

// For a queue without mq_ops the caller must hold the queue lock; blk_put_request is the variant
// that takes it.
void __blk_put_request(request_queue *q, request *req) {
  const u32 rq_flags = req->rq_flags;
  if (unlikely(!q))
    return;
  if (q->mq_ops) {
    blk_mq_free_request(req);
    return;
  }
  elv_completed_request(q, req);
  WARN_ON(req->bio != nullptr);

  // Only requests from the pool go back to it.
  if (rq_flags & RQF_ALLOCED) {
    request_list *rl = &q->root_rl;
    // The direction, like rq_flags, is read before mempool_free, after which the request may no
    // longer be touched.
    const bool sync = op_is_sync(req->cmd_flags);
    // A request still linked in a list or in the merge hash would leave a dangling entry there
    // once freed.
    BUG_ON(!list_empty(&req->queuelist));
    BUG_ON(rq_flags & RQF_HASHED);
    if (rq_flags & RQF_ELVPRIV) {
      elv_put_request(q, req);
      // Drops the io_context reference that __get_request took after elv_set_request succeeded.
      if (req->elv.icq)
        put_io_context(io_context_of_icq(req->elv.icq));
    }
    // The element goes back to the pool before freed_request wakes a waiter, so the woken task can
    // find it there.
    mempool_free(req, rl->rq_pool);
    freed_request(rl, sync, rq_flags);
  }
}

void blk_put_request(request *req) {
  request_queue *q = req->q;
  if (q->mq_ops) {
    blk_mq_free_request(req);
    return;
  }
  queue_lock_irq(q);
  __blk_put_request(q, req);
  queue_unlock_irq(q);
}

// Makes b the only bio of the request, so both head and tail point to it. A discard carries no
// data pages but counts as one segment, which bio_attempt_discard_merge builds on.
void blk_rq_bio_prep(request_queue *q, request *rq, bio *b) {
  if (bio_has_data(b))
    rq->nr_phys_segments = static_cast<u16>(bio_phys_segments(q, b));
  else if (bio_op(b) == REQ_OP_DISCARD)
    rq->nr_phys_segments = 1;
  rq->__data_len = b->bi_iter.bi_size;
  rq->bio = rq->biotail = b;
  if (b->bi_disk)
    rq->rq_disk = b->bi_disk;
}

void blk_init_request_from_bio(request *req, bio *b) {
  io_context *ioc = current->io_context;
  if (b->bi_opf & REQ_RAHEAD)
    req->cmd_flags |= REQ_FAILFAST_MASK;
  req->__sector = b->bi_iter.bi_sector;
  // The bio's own priority wins if it has a class; otherwise the task's io_context priority is
  // used, and 0 without one.
  if (IOPRIO_PRIO_CLASS(b->bi_ioprio))
    req->ioprio = b->bi_ioprio;
  else if (ioc)
    req->ioprio = ioc->ioprio;
  else
    req->ioprio = 0;
  req->write_hint = b->bi_write_hint;
  blk_rq_bio_prep(req->q, req, b);
}

bool bio_attempt_back_merge(request_queue *q, request *req, bio *b) {
  const u32 ff = b->bi_opf & REQ_FAILFAST_MASK;
  // The limit check comes before any change, so a refused merge leaves the bio chain and the
  // length as they were.
  if (!ll_back_merge_fn(q, req, b))
    return false;
  // Called before b is linked in, so it sees only the bios the request already held with their
  // shared failfast flags.
  if ((req->cmd_flags & REQ_FAILFAST_MASK) != ff)
    blk_rq_set_mixed_merge(req);
  req->biotail->bi_next = b;
  req->biotail = b;
  req->__data_len += b->bi_iter.bi_size;
  req->ioprio = ioprio_best(req->ioprio, b->bi_ioprio);
  blk_account_io_start(req, false);
  return true;
}

bool bio_attempt_front_merge(request_queue *q, request *req, bio *b) {
  const u32 ff = b->bi_opf & REQ_FAILFAST_MASK;
  if (!ll_front_merge_fn(q, req, b))
    return false;
  if ((req->cmd_flags & REQ_FAILFAST_MASK) != ff)
    blk_rq_set_mixed_merge(req);
  b->bi_next = req->bio;
  req->bio = b;
  // The request now starts where the bio does. An 8-sector bio at 100 put before a request at 108
  // moves the start to 100 and adds 4096 bytes.
  req->__sector = b->bi_iter.bi_sector;
  req->__data_len += b->bi_iter.bi_size;
  req->ioprio = ioprio_best(req->ioprio, b->bi_ioprio);
  blk_account_io_start(req, false);
  return true;
}

bool bio_attempt_discard_merge(request_queue *q, request *req, bio *b) {
  // Each discarded range counts as a segment, and a count of 0 is taken as 1. The first merge thus
  // stores 2, and a limit of 1 allows no merge.
  const unsigned short segments = req->nr_phys_segments ? req->nr_phys_segments : 1;
  if (segments >= q->limits.max_discard_segments)
    goto no_merge;
  if (blk_rq_sectors(req) + bio_sectors(b) > blk_rq_get_max_sectors(req, blk_rq_pos(req)))
    goto no_merge;
  req->biotail->bi_next = b;
  req->biotail = b;
  req->__data_len += b->bi_iter.bi_size;
  req->ioprio = ioprio_best(req->ioprio, b->bi_ioprio);
  req->nr_phys_segments = static_cast<u16>(segments + 1);
  blk_account_io_start(req, false);
  return true;
no_merge:
  // A request that hit a limit is marked so that it is not tried again, and it is also dropped as
  // the queue's merge hint.
  req->cmd_flags |= REQ_NOMERGE;
  if (req == q->last_merge)
    q->last_merge = nullptr;
  return false;
}

// Works on the current task's own plug, so no queue lock is taken. The count covers the plugged
// requests of q seen so far, including the one merged into, so it is complete only when false is
// returned. Without a plug, neither output is written.
bool blk_attempt_plug_merge(request_queue *q, bio *b, unsigned int *request_count, request **same_queue_rq) {
  blk_plug *plug = current->plug;
  if (!plug)
    return false;
  *request_count = 0;
  list_head *plug_list = q->mq_ops ? &plug->mq_list : &plug->list;
  request *rq;
  // Walks from the newest request back, as sequential I/O most likely continues the last one.
  // same_queue_rq is overwritten at each match and ends up as the oldest one visited.
  list_for_each_entry_reverse(rq, plug_list, queuelist) {
    if (rq->q == q) {
      (*request_count)++;
      if (same_queue_rq)
        *same_queue_rq = rq;
    }
    if (rq->q != q || !blk_rq_merge_ok(rq, b))
      continue;
    bool merged = false;
    switch (blk_try_merge(rq, b)) {
      case ELEVATOR_BACK_MERGE: merged = bio_attempt_back_merge(q, rq, b); break;
      case ELEVATOR_FRONT_MERGE: merged = bio_attempt_front_merge(q, rq, b); break;
      case ELEVATOR_DISCARD_MERGE: merged = bio_attempt_discard_merge(q, rq, b); break;
      default: break;
    }
    if (merged)
      return true;
  }
  return false;
}

unsigned int blk_plug_queued_count(request_queue *q) {
  blk_plug *plug = current->plug;
  unsigned int ret = 0;
  if (!plug)
    return 0;
  list_head *plug_list = q->mq_ops ? &plug->mq_list : &plug->list;
  request *rq;
  list_for_each_entry(rq, plug_list, queuelist) {
    if (rq->q == q)
      ret++;
  }
  return ret;
}

void blk_start_plug(blk_plug *plug) {
  task_struct *tsk = current;
  // Nested plugs fold into the outermost one.
  if (tsk->plug)
    return;
  INIT_LIST_HEAD(&plug->list);
  INIT_LIST_HEAD(&plug->mq_list);
  INIT_LIST_HEAD(&plug->cb_list);
  tsk->plug = plug;
}

// A nested plug was never installed as current->plug, so finishing it does nothing and the
// outermost one keeps collecting.
void blk_finish_plug(blk_plug *plug) {
  if (plug != current->plug)
    return;
  // The plug stays installed during the flush, so callbacks that call blk_check_plugged still find
  // it.
  blk_flush_plug_list(plug, false);
  current->plug = nullptr;
}

// Returns one entry for each pair of callback and data, creating it on first use. size covers the
// caller's structure with blk_plug_cb at its start, and the rest is zeroed. Null means either no
// plug or no memory, so callers must handle it.
blk_plug_cb *blk_check_plugged(blk_plug_cb_fn_t unplug, void *data, int size) {
  blk_plug *plug = current->plug;
  if (!plug)
    return nullptr;
  blk_plug_cb *cb;
  list_for_each_entry(cb, &plug->cb_list, list) {
    if (cb->callback == unplug && cb->data == data)
      return cb;
  }
  BUG_ON(size < static_cast<int>(sizeof(*cb)));
  cb = static_cast<blk_plug_cb *>(kzalloc(static_cast<size_t>(size), GFP_ATOMIC));
  if (cb) {
    cb->data = data;
    cb->callback = unplug;
    list_add(&cb->list, &plug->cb_list);
  }
  return cb;
}

void blk_flush_plug_list(blk_plug *plug, bool from_schedule) {
  request_queue *q = nullptr;
  LIST_HEAD(list);

  // Callbacks go first, because I/O they submit may land in this plug and is then sent by the
  // steps below.
  flush_plug_callbacks(plug, from_schedule);
  if (!list_empty(&plug->mq_list))
    blk_mq_flush_plug_list(plug, from_schedule);
  if (list_empty(&plug->list))
    return;

  // Moving the requests to a local list empties the plug before any queue is run.
  list_splice_init(&plug->list, &list);
  // Sorted by queue and sector: each queue's lock is taken once and its
  // scheduler sees the requests in order.
  list_sort(nullptr, &list, plug_rq_cmp);

  while (!list_empty(&list)) {
    request *rq = list_entry_rq(list.next);
    list_del_init(&rq->queuelist);
    BUG_ON(!rq->q);
    // On a change of queue the previous one is run and unlocked before the next is locked, so two
    // queue locks are not held at once. For queues A, A, B, A is locked once for both its
    // requests.
    if (rq->q != q) {
      if (q)
        queue_unplugged(q, from_schedule);
      q = rq->q;
      queue_lock_irq(q);
    }
    // A queue that died meanwhile fails what was plugged for it.
    if (unlikely(blk_queue_dying(q))) {
      __blk_end_request_all(rq, BLK_STS_IOERR);
      continue;
    }
    if (op_is_flush(rq->cmd_flags))
      __elv_add_request(q, rq, ELEVATOR_INSERT_FLUSH);
    else
      __elv_add_request(q, rq, ELEVATOR_INSERT_SORT_MERGE);
  }
  // The loop leaves the last queue locked and not yet run.
  if (q)
    queue_unplugged(q, from_schedule);
}

}  // namespace zavik
