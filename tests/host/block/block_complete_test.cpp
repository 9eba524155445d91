// Completion, accounting and time-outs: partial completion, logged errors,
// status codes, waiting submission, the in-flight time, the softirq and the
// timeout timer (block/blk-complete.cpp, block/blk-softirq.cpp,
// block/blk-timeout.cpp).
#include "block_fixture.h"

namespace zavik::blk_host {
namespace {

// Two adjacent bios of 4096 bytes make one request of 8192. It is completed in three steps of 512,
// 4608 and 3072 bytes, which cut across the border between the bios.
TEST_F(Block, PartialCompletionAdvancesTheFirstBio) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  // Stopped, the queue keeps the request where the next bio merges into it.
  queue_flag_set(QUEUE_FLAG_STOPPED, q);
  submit_bio(make_bio(&d->disk, 40, 1));
  submit_bio(make_bio(&d->disk, 48, 1, REQ_OP_READ, 65));
  // Clearing the flag does not start the queue, so it is run by hand, with its lock held.
  queue_flag_clear(QUEUE_FLAG_STOPPED, q);
  queue_lock_irq(q);
  __blk_run_queue(q);
  queue_unlock_irq(q);
  ASSERT_EQ(1u, dispatched.size()) << "the second bio merged into the queued request";
  request *rq = dispatched[0];
  // True means that bytes are left. One sector is done: the request starts at 41, and its first
  // bio keeps 3584 bytes.
  EXPECT_TRUE(blk_update_request(rq, BLK_STS_OK, 512));
  EXPECT_TRUE(done.empty());
  EXPECT_EQ(41u, blk_rq_pos(rq));
  EXPECT_EQ(3584u, rq->bio->bi_iter.bi_size);
  // 3584 bytes finish the first bio and 1024 go into the second, which leaves 3072.
  EXPECT_TRUE(blk_update_request(rq, BLK_STS_OK, 3584 + 1024));
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(3072u, blk_rq_bytes(rq));
  EXPECT_EQ(3072u, rq->bio->bi_iter.bi_size);
  dispatched.clear();
  queue_lock_irq(q);
  // This variant expects the queue lock to be held; false says that the request is complete.
  EXPECT_FALSE(__blk_end_request(rq, BLK_STS_OK, 3072));
  queue_unlock_irq(q);
  EXPECT_EQ(2u, done.size());
  // Two bios count as one I/O because they were merged, while the sectors add up over the partial
  // completions to 16.
  EXPECT_EQ(1u, d->disk.part0.dkstats.ios[0]);
  EXPECT_EQ(16u, d->disk.part0.dkstats.sectors[0]);
}

TEST_F(Block, ErrorsAreLoggedUnlessTheRequestIsQuiet) {
  fake_disk *d = request_based();
  jiffies = 50000000;  // a fresh interval of the error line's rate limit
  for (bool quiet : {false, true}) {
    // Cleared in each round, or the line logged in the first would still be found in the quiet
    // one.
    host::reset_printk();
    submit_bio(make_bio(&d->disk, 80, 1));
    request *rq = dispatched.back();
    dispatched.pop_back();
    if (quiet)
      rq->rq_flags |= RQF_QUIET;
    finish(rq, BLK_STS_IOERR);
    EXPECT_EQ(!quiet, logged("print_req_error: I/O error, dev rdisk, sector 80\n")) << quiet;
    // The request's quiet flag is handed on to the bio, where the end handler can see it.
    EXPECT_EQ(quiet, done.back().quiet) << quiet;
    EXPECT_EQ(BLK_STS_IOERR, done.back().status);
  }
}

TEST_F(Block, StatusesAndErrorNumbersMapBothWays) {
  // The index is the status code, so the loop can check both directions with one table.
  const int errnos[] = {0, -EOPNOTSUPP, -ETIMEDOUT, -ENOSPC, -ENOLINK, -EREMOTEIO, -EBADE,
                        -ENODATA, -EILSEQ, -ENOMEM, -EIO, -EREMCHG, -EAGAIN};
  for (int i = 0; i <= 12; i++) {
    EXPECT_EQ(errnos[i], blk_status_to_errno(static_cast<blk_status_t>(i))) << i;
    EXPECT_EQ(i, errno_to_blk_status(errnos[i])) << i;
  }
  // Checked against a plain number, as the table only compares constants by name.
  EXPECT_EQ(-122, blk_status_to_errno(BLK_STS_NOTSUPP));
  // An error number without an entry becomes a general I/O error.
  EXPECT_EQ(BLK_STS_IOERR, errno_to_blk_status(-1));
  // 13 is the first code past the table. Both unknown codes give -EIO, but they share one warning.
  EXPECT_EQ(-EIO, blk_status_to_errno(13));
  EXPECT_EQ(-EIO, blk_status_to_errno(200));
  EXPECT_EQ(1, host::warnings.count);
}

TEST_F(Block, SubmitAndWaitReturnsTheErrorNumber) {
  fake_disk *d = request_based();
  // Runs when the waiting task would sleep. Nothing else completes the request, so without it the
  // wait would not end.
  host::schedule_hook = [] {
    request *rq = dispatched.back();
    dispatched.pop_back();
    finish(rq, BLK_STS_MEDIUM);
  };
  bio *b = make_bio(&d->disk, 0, 1);
  b->bi_end_io = nullptr;
  EXPECT_EQ(-ENODATA, submit_bio_wait(b));
  host::schedule_hook = nullptr;
  EXPECT_TRUE(b->bi_opf & REQ_SYNC);
  // Waiting for the bio does not consume it; the caller still holds its reference.
  bio_put(b);
}

TEST_F(Block, RoundingAddsTimeWeightedByTheRequestsInFlight) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  bio *b1 = make_bio(&d->disk, 120, 1);
  // This bio names its partition, whereas the write below gives a sector of the whole disk, and
  // the partition is found from that.
  b1->bi_partno = 1;
  submit_bio(b1);
  submit_bio(make_bio(&d->disk, 150, 1, REQ_OP_WRITE));
  ASSERT_EQ(2u, dispatched.size());
  EXPECT_EQ(&d->p1, dispatched[0]->part) << "the partition holding the sector";
  // One read and one write, counted by direction, so the sum covers both.
  EXPECT_EQ(2, d->p1.in_flight[0] + d->p1.in_flight[1]);
  const disk_stats before = d->p1.dkstats;
  jiffies = jiffies + 10;
  part_round_stats(q, 0, &d->p1);
  // Ten ticks with two requests in flight add 10 * 2 = 20 to the queue time, but the busy time
  // grows by the 10 ticks alone.
  EXPECT_EQ(before.time_in_queue + 20, d->p1.dkstats.time_in_queue);
  EXPECT_EQ(before.io_ticks + 10, d->p1.dkstats.io_ticks);
  EXPECT_EQ(jiffies, d->p1.stamp);
  // Rounding a partition also rounds the whole disk.
  EXPECT_EQ(jiffies, d->disk.part0.stamp);
}

// A request can be claimed once, either by its completion or by the time-out. The loser does
// nothing, so r2 never reaches the softirq handler.
TEST_F(Block, SoftirqCompletionIsRaisedOnceAndLosesToAClaimedTimeout) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  static std::vector<request *> completed;
  // Static, as the handlers capture nothing, and therefore emptied before use.
  completed.clear();
  blk_queue_softirq_done(q, [](request *rq) {
    completed.push_back(rq);
    Block::finish(rq, BLK_STS_OK);
  });
  static int timeouts;
  timeouts = 0;
  blk_queue_rq_timed_out(q, [](request *) {
    timeouts++;
    return BLK_EH_NOT_HANDLED;
  });
  // The sectors lie far enough apart that nothing merges and three requests result.
  for (u64 s : {0, 64, 128})
    submit_bio(make_bio(&d->disk, s, 1));
  ASSERT_EQ(3u, dispatched.size());
  request *r0 = dispatched[0], *r1 = dispatched[1], *r2 = dispatched[2];
  dispatched.clear();
  blk_abort_request(r2);  // the time-out path claims it first
  EXPECT_EQ(1, timeouts);
  blk_complete_request(r0);
  blk_complete_request(r1);
  blk_complete_request(r2);
  // The first completion raises the softirq; the second finds the list in use and only joins it.
  EXPECT_EQ(1, blk_host::softirq_raised);
  blk_host::run_block_softirq();
  EXPECT_EQ((std::vector<request *>{r0, r1}), completed);
  // The driver that owns the timed-out request finishes it itself.
  finish(r2, BLK_STS_TIMEOUT);
  EXPECT_EQ(BLK_STS_TIMEOUT, done.back().status);
}

TEST_F(Block, TheTimeoutTimerIsCappedAndTheScanRearmsIt) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  static int verdicts;
  verdicts = 0;
  blk_queue_rq_timed_out(q, [](request *) {
    verdicts++;
    return BLK_EH_HANDLED;
  });
  blk_queue_softirq_done(q, [](request *rq) { Block::finish(rq, BLK_STS_TIMEOUT); });
  jiffies = 100050;
  submit_bio(make_bio(&d->disk, 0, 1));
  submit_bio(make_bio(&d->disk, 64, 1));
  request *r60 = dispatched[0], *r1 = dispatched[1];
  dispatched.clear();
  // Fetching started their timers with the default; start them again.
  blk_delete_timer(r60);
  blk_delete_timer(r1);
  // A timer still pending would be moved only to an earlier time, so the 60-second request could
  // not set it.
  del_timer(&q->timeout);
  r60->timeout = 60 * HZ;
  r1->timeout = HZ;
  blk_add_timer(r60);
  EXPECT_TRUE(timer_pending(&q->timeout));
  // The cap applies to the timer alone; the request keeps its own deadline of 60 seconds.
  EXPECT_EQ(round_jiffies_up(jiffies + BLK_MAX_TIMEOUT), q->timeout.expires) << "at most 5 s ahead";
  blk_add_timer(r1);
  // 100050 plus one second, rounded up to a full second. The shorter time-out pulls the pending
  // timer forward.
  EXPECT_EQ(100200u, q->timeout.expires) << "the earlier second";
  // The scan handles the expired request and re-arms for the other.
  jiffies = 100200;
  blk_timeout_work(&q->timeout_work);
  EXPECT_EQ(1, verdicts);
  // The verdict "handled" sends the request through the softirq completion, so its bio ends only
  // when that runs.
  blk_host::run_block_softirq();
  EXPECT_EQ(BLK_STS_TIMEOUT, done.back().status);
  // The scan re-arms for the remaining request's real deadline, without the cap used when a timer
  // is added.
  EXPECT_EQ(round_jiffies_up(100050 + 60 * HZ), q->timeout.expires);
  blk_delete_timer(r60);
  finish(r60, BLK_STS_OK);
  EXPECT_EQ(2u, done.size());
}

}  // namespace
}  // namespace zavik::blk_host
