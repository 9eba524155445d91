// Flushes: preflushes waiting together share one, and a flush waits for
// data in flight (block/blk-flush.cpp).
#include "block_fixture.h"

namespace zavik::blk_host {
namespace {

// Submitting runs the driver at once, but the step that follows a completion is left to kblockd.
// That is why run_kblockd comes between a finish and the next look at dispatched.
TEST_F(Sched, TwoPreflushWritesWaitingTogetherShareOneFlush) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  // The queue has to report a write cache, or the preflush flag would be dropped and the writes
  // would go straight to the driver.
  blk_queue_write_cache(q, true, false);
  auto flushes = [] {
    int n = 0;
    for (request *rq : dispatched)
      n += req_op(rq) == REQ_OP_FLUSH;
    return n;
  };
  submit_bio(make_bio(&d->disk, 0, 1, REQ_OP_WRITE | REQ_PREFLUSH));
  ASSERT_EQ(1u, dispatched.size());
  request *flush = dispatched[0];
  EXPECT_EQ(REQ_OP_FLUSH, req_op(flush));
  submit_bio(make_bio(&d->disk, 64, 1, REQ_OP_WRITE | REQ_PREFLUSH));
  submit_bio(make_bio(&d->disk, 128, 1, REQ_OP_WRITE | REQ_PREFLUSH));
  EXPECT_EQ(1u, dispatched.size()) << "the later two wait for the next flush";
  // Emptied before the flush is finished: TearDown completes whatever is still listed, and this
  // request would be ended twice.
  dispatched.clear();

  // The flush lets the first write's data go; the next flush waits for it.
  finish(flush, BLK_STS_OK);
  run_kblockd(q);
  ASSERT_EQ(1u, dispatched.size());
  EXPECT_EQ(0u, blk_rq_pos(dispatched[0]));
  request *first = dispatched[0];
  dispatched.clear();
  finish(first, BLK_STS_OK);
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(BLK_STS_OK, done[0].status);

  run_kblockd(q);
  ASSERT_EQ(1, flushes());
  flush = dispatched[0];
  dispatched.clear();
  finish(flush, BLK_STS_OK);
  run_kblockd(q);
  ASSERT_EQ(2u, dispatched.size()) << "both writes after the one shared flush";
  EXPECT_EQ(0, flushes());
  // Finishing does not run the driver here, so dispatched cannot grow while the loop walks it.
  for (request *rq : dispatched)
    finish(rq, BLK_STS_OK);
  dispatched.clear();
  run_kblockd(q);
  EXPECT_EQ(0, flushes()) << "no post-flush without FUA";
  EXPECT_EQ(3u, done.size());
}

TEST_F(Sched, AFlushWaitsForDataInFlightAtMostFiveSeconds) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  blk_queue_write_cache(q, true, false);
  submit_bio(make_bio(&d->disk, 0, 1, REQ_OP_WRITE | REQ_PREFLUSH));
  request *flush = dispatched[0];
  dispatched.clear();
  finish(flush, BLK_STS_OK);
  run_kblockd(q);
  ASSERT_EQ(1u, dispatched.size());  // the data step, held by the driver
  request *data = dispatched[0];
  dispatched.clear();
  submit_bio(make_bio(&d->disk, 64, 1, REQ_OP_WRITE | REQ_PREFLUSH));
  EXPECT_TRUE(dispatched.empty());
  // 500 jiffies are 5 s, counted from when the write at 64 began to wait. No timer notices that
  // the time is up; submitting the write at 128 does.
  jiffies = jiffies + 500;
  submit_bio(make_bio(&d->disk, 128, 1, REQ_OP_WRITE | REQ_PREFLUSH));
  ASSERT_EQ(1u, dispatched.size()) << "issued anyway after 5 s";
  EXPECT_EQ(REQ_OP_FLUSH, req_op(dispatched[0]));
  flush = dispatched[0];
  dispatched.clear();
  finish(data, BLK_STS_OK);
  finish(flush, BLK_STS_OK);
  run_kblockd(q);
  // The write at 128 joined the waiting one before the flush was issued, so that flush releases
  // both. They stay in dispatched for TearDown to complete.
  EXPECT_EQ(2u, dispatched.size());
}

}  // namespace
}  // namespace zavik::blk_host
