// Queue runs: stopped, delayed and asynchronous runs, a killed preparation,
// requeued requests and cloned requests (block/blk-dispatch.cpp).
#include "block_fixture.h"

namespace zavik::blk_host {
namespace {

// This driver only counts its runs and takes nothing, so the submitted read stays in the scheduler
// until fetch collects it at the end.
TEST_F(Sched, AStoppedQueueIsNotRunAndStartingRunsItOnce) {
  request_queue *q = passive();
  queue_lock_irq(q);
  blk_stop_queue(q);
  queue_unlock_irq(q);
  submit_bio(make_bio(disk, 0, 1));
  blk_run_queue(q);
  EXPECT_EQ(0, request_fn_runs);
  queue_lock_irq(q);
  // Starting calls the driver directly under the lock held here, so the count is already 1 without
  // a run_kblockd in between.
  blk_start_queue(q);
  queue_unlock_irq(q);
  EXPECT_EQ(1, request_fn_runs);
  EXPECT_EQ(0, host::warnings.count) << "started with interrupts masked";
  EXPECT_EQ((std::vector<u64>{0}), fetch(q));
}

TEST_F(Sched, ASecondDelayKeepsTheFirstExpiryAndAnAsyncRunReplacesIt) {
  request_queue *q = passive();
  queue_lock_irq(q);
  // 100 ms is 10 jiffies at the host's 100 per second. The 3000 ms call finds the work pending and
  // leaves its time alone; had it replaced it, expires would read jiffies + 300.
  blk_delay_queue(q, 100);
  blk_delay_queue(q, 3000);
  queue_unlock_irq(q);
  EXPECT_EQ(jiffies + 10, q->delay_work.timer.expires);
  blk_run_queue_async(q);
  EXPECT_EQ(jiffies, q->delay_work.timer.expires);
  // The host's delayed work runs when flushed, whatever its expiry, so jiffies need not advance.
  // The delays and the async run share one work item, hence a single run.
  run_kblockd(q);
  EXPECT_EQ(1, request_fn_runs) << "one deferred run";
  // A stopped queue drops its pending run.
  queue_lock_irq(q);
  blk_delay_queue(q, 100);
  blk_stop_queue(q);
  queue_unlock_irq(q);
  run_kblockd(q);
  EXPECT_EQ(1, request_fn_runs);
}

TEST_F(Sched, AKilledPreparationEndsQuietlyAndTheNextRequestComes) {
  request_queue *q = passive();
  // Static so that the lambda can read it without a capture: only a captureless lambda converts to
  // a plain function pointer.
  static int verdict;
  blk_queue_prep_rq(q, [](request_queue *, request *rq) { return blk_rq_pos(rq) == 0 ? verdict : BLKPREP_OK; });
  struct {
    int verdict;
    blk_status_t status;
  } cases[] = {{BLKPREP_KILL, BLK_STS_IOERR}, {BLKPREP_INVALID, BLK_STS_TARGET}};
  for (auto &c : cases) {
    verdict = c.verdict;
    done.clear();
    host::reset_printk();
    submit_bio(make_bio(disk, 0, 1));
    submit_bio(make_bio(disk, 64, 1));
    // The rejected request is ended inside the fetch, which then goes on to sector 64. That one
    // stays unfinished until TearDown, so done holds just the rejected bio.
    EXPECT_EQ((std::vector<u64>{64}), fetch(q)) << c.verdict;
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(c.status, done[0].status);
    EXPECT_FALSE(logged("error")) << host::printk_messages.text;
  }
  // A deferred request stays first and comes once the driver is ready.
  verdict = BLKPREP_DEFER;
  submit_bio(make_bio(disk, 0, 1));
  EXPECT_TRUE(fetch(q).empty());
  verdict = BLKPREP_OK;
  EXPECT_EQ((std::vector<u64>{0}), fetch(q));
}

TEST_F(Sched, ARequeuedRequestComesBackFirst) {
  request_queue *q = passive();
  submit_bio(make_bio(disk, 0, 1));
  submit_bio(make_bio(disk, 64, 1));
  ASSERT_EQ((std::vector<u64>{0}), fetch(q, 1));
  request *rq = fetched.back();
  // The fetch after the requeue records this request again; listed twice, it would be completed
  // twice by TearDown.
  fetched.pop_back();
  // Index 1 counts synchronous requests, and reads are synchronous.
  EXPECT_EQ(1u, q->in_flight[1]);
  queue_lock_irq(q);
  blk_requeue_request(q, rq);
  queue_unlock_irq(q);
  EXPECT_EQ(0u, q->in_flight[1]);
  EXPECT_EQ((std::vector<u64>{0, 64}), fetch(q));
}

TEST_F(Sched, AClonedRequestOverTheLowerQueuesLimitIsRefused) {
  request_queue *lower = passive("lower");
  blk_queue_max_hw_sectors(lower, 8);
  // passive() points disk at the disk it made last, so the upper queue has to be created second
  // for upper_disk to belong to it.
  request_queue *upper = passive("upper");
  gendisk *upper_disk = disk;
  submit_bio(make_bio(upper_disk, 0, 2));
  ASSERT_EQ(1u, fetch(upper).size());
  request *src = fetched.back();
  request *clone = blk_get_request(lower, REQ_OP_READ, GFP_KERNEL);
  ASSERT_FALSE(IS_ERR(clone));
  ASSERT_EQ(0, blk_rq_prep_clone(clone, src, nullptr, GFP_KERNEL, nullptr, nullptr));
  // Two pages of 4096 bytes are 16 sectors of 512, twice the lower queue's limit of 8.
  EXPECT_EQ(16u, blk_rq_sectors(clone));
  host::reset_printk();
  EXPECT_EQ(BLK_STS_IOERR, blk_insert_cloned_request(lower, clone));
  EXPECT_TRUE(logged("blk_cloned_rq_check_limits: over max size limit.\n"));
  // A refused clone still belongs to the test. Its bios are released first and then the request,
  // which TearDown would otherwise count as leaked.
  blk_rq_unprep_clone(clone);
  EXPECT_EQ(nullptr, clone->bio);
  blk_put_request(clone);
}

}  // namespace
}  // namespace zavik::blk_host
