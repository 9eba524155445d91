// The block layer's host tests: the one task they run as, the services of
// other subsystems the block layer calls (backing devices, the block
// softirq, cache destruction), and the fixtures' disks and queues.
#pragma once

#include <zavik/backing-dev.h>
#include <zavik/blkdev.h>
#include <zavik/completion.h>
#include <zavik/iocontext.h>

namespace zavik {
struct hrtimer_sleeper;
}

namespace zavik::blk_host {

// The task every test runs as: a full record, so its plug, submission
// lists and I/O context are real fields.
extern task_struct task;
// Backing-device congestion bits as set_wb_congested leaves them.
inline bool congested(request_queue *q, int sync) {
  return q->backing_dev_info->wb.congested->state & (1ul << sync);
}
// The block softirq: how often it was raised, and running it.
extern int softirq_raised;
void run_block_softirq();
// Caches destroyed so far (the last one).
extern kmem_cache *last_destroyed_cache;
// The latest hybrid poll sleeper (its timer never fires by itself).
extern hrtimer_sleeper *poll_sleeper;
// Sets the block layer up once per program (bio caches, kblockd, softirq).
void block_init_once();

}  // namespace zavik::blk_host
