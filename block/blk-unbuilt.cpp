// Stand-ins for the parts of the block layer still to come, named for the
// service each gives: freezing, the multi-queue path, completion
// statistics and tags, disk entropy and disk events. Each is weak; the
// real one replaces it at link time, and its entry here is then deleted.
//
// No block driver exists yet, so nothing here is reachable from user space.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/backing-dev.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "blk.h"
#include "partitions/check.h"

namespace zavik {

// ---- Device ioctls, zeroing and discarding -----------------------------------------
// The dispatcher hands every command to the driver; no driver zeroes or
// discards ranges.

__weak int blkdev_ioctl(block_device *bdev, u32 mode, unsigned cmd, unsigned long arg) {
  gendisk *disk = bdev->bd_disk;
  if (disk->fops->ioctl)
    return disk->fops->ioctl(bdev, mode, cmd, arg);
  return -ENOTTY;
}
__weak int blkdev_issue_zeroout(block_device *, sector_t, sector_t, gfp_t, unsigned) { return -EOPNOTSUPP; }
__weak int blkdev_issue_discard(block_device *, sector_t, sector_t, gfp_t, unsigned long) { return -EOPNOTSUPP; }

// ---- Freezing ------------------------------------------------------------------

__weak void blk_freeze_queue_start(request_queue *q) {
  if (atomic_inc_return(&q->mq_freeze_depth) == 1)
    percpu_ref_kill(&q->q_usage_counter);
}

__weak void blk_freeze_queue(request_queue *q) {
  blk_freeze_queue_start(q);
  if (!q->mq_ops)
    blk_drain_queue(q);
  wait_event(q->mq_freeze_wq, percpu_ref_is_zero(&q->q_usage_counter));
}

__weak void blk_mq_unfreeze_queue(request_queue *q) {
  const int depth = atomic_dec_return(&q->mq_freeze_depth);
  WARN_ON_ONCE(depth < 0);
  if (!depth) {
    percpu_ref_reinit(&q->q_usage_counter);
    wake_up_all(&q->mq_freeze_wq);
  }
}

// ---- The multi-queue path: no multi-queue queue can exist yet ------------------

__weak request *blk_mq_alloc_request(request_queue *, unsigned int, unsigned int) {
  return static_cast<request *>(ERR_PTR(-EOPNOTSUPP));
}
__weak void blk_mq_free_request(request *) {}
__weak void blk_mq_flush_plug_list(blk_plug *plug, bool) { INIT_LIST_HEAD(&plug->mq_list); }
__weak void blk_mq_wake_waiters(request_queue *) {}
__weak void blk_mq_rq_timed_out(request *, bool) {}

// ---- Completion statistics and single-queue tags: none kept -----------------

__weak void blk_stat_add(request *) {}
__weak void blk_queue_end_tag(request_queue *, request *rq) { rq->rq_flags &= ~RQF_QUEUED; }

// ---- Disks ---------------------------------------------------------------------

// The disks' completion timing does not feed the entropy pool yet.
__weak void add_disk_randomness(gendisk *) {}
__weak void rand_initialize_disk(gendisk *) {}

// Disk events: no disk reports media changes yet.
__weak void disk_alloc_events(gendisk *) {}
__weak void disk_add_events(gendisk *) {}
__weak void disk_del_events(gendisk *) {}
__weak void disk_release_events(gendisk *) {}

}  // namespace zavik
