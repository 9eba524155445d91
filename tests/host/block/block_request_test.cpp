// Requests: the pool's congestion and batching, its thresholds, and plugs
// (block/blk-request.cpp).
#include "block_fixture.h"

namespace zavik::blk_host {
namespace {

// Exercises the request pool and the plugs that hold requests back. The pool tests take requests
// with GFP_NOWAIT until a threshold is crossed, then free them and watch the congested and full
// marks clear; reads count in the synchronous half and writes in the asynchronous one. The plug
// tests submit bios between blk_start_plug and blk_finish_plug and compare what reaches
// dispatched, and how often the request function ran. Where a task has to sleep, schedule_hook
// plays the other side that frees a request or raises the limit.
TEST_F(Block, ThePoolMarksCongestionFullAndBatchersUpToHalfAgain) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  io_context ioc{};
  // The batch count is kept in the task's io_context, so the test supplies one it can read.
  blk_host::task.io_context = &ioc;
  q->nr_batching = 128;  // room for the batcher to reach the hard cap
  EXPECT_EQ(113u, q->nr_congestion_on);
  EXPECT_EQ(103u, q->nr_congestion_off);
  std::vector<request *> rqs;
  auto get = [&] { return blk_get_request(q, REQ_OP_READ, GFP_NOWAIT); };
  // The hard cap is half again the limit of 128, which is 192. Request 128 makes the task a
  // batcher with 128 to spend and uses one of them, leaving 127; the 64 requests that follow fit
  // within that.
  for (int i = 1; i <= 192; i++) {
    request *rq = get();
    ASSERT_FALSE(IS_ERR(rq)) << i;
    rqs.push_back(rq);
    // The mark goes up exactly at the on threshold: 112 requests are not yet congestion, 113 are.
    if (i == 112) {
      EXPECT_FALSE(blk_host::congested(q, 1));
    }
    if (i == 113) {
      EXPECT_TRUE(blk_host::congested(q, 1));
    }
    if (i == 127) {
      EXPECT_FALSE(q->root_rl.flags & BLK_RL_SYNCFULL);
    }
    if (i == 128) {
      EXPECT_TRUE(q->root_rl.flags & BLK_RL_SYNCFULL);
      EXPECT_EQ(127, ioc.nr_batch_requests) << "the filling task became a batcher";
    }
  }
  EXPECT_EQ(-ENOMEM, PTR_ERR(get())) << "even a batcher stops at 192";
  EXPECT_FALSE(blk_host::congested(q, 0)) << "the other direction";
  // Freeing: the full mark clears at 127, congestion below 103.
  while (rqs.size() > 102) {
    blk_put_request(rqs.back());
    rqs.pop_back();
    if (rqs.size() == 128) {
      EXPECT_TRUE(q->root_rl.flags & BLK_RL_SYNCFULL);
    }
    if (rqs.size() == 127) {
      EXPECT_FALSE(q->root_rl.flags & BLK_RL_SYNCFULL);
    }
    if (rqs.size() == 103) {
      EXPECT_TRUE(blk_host::congested(q, 1));
    }
  }
  EXPECT_FALSE(blk_host::congested(q, 1));
  for (request *rq : rqs)
    blk_put_request(rq);
  EXPECT_EQ(0, q->root_rl.count[1]);
  blk_host::task.io_context = nullptr;  // the test's own context goes with its frame
}

TEST_F(Block, AFullPoolRefusesATaskThatIsNotBatching) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  std::vector<request *> rqs;
  for (int i = 0; i < 128; i++)
    rqs.push_back(blk_get_request(q, REQ_OP_WRITE, GFP_NOWAIT));
  // Reaching the limit made the task a batcher; once its batch time is
  // over it is refused like any other.
  jiffies = jiffies + BLK_BATCH_TIME + 1;
  EXPECT_EQ(-ENOMEM, PTR_ERR(blk_get_request(q, REQ_OP_WRITE, GFP_NOWAIT)));
  // A bio flagged REQ_NOWAIT gets -EAGAIN at once although GFP_KERNEL would allow sleeping.
  EXPECT_EQ(-EAGAIN, PTR_ERR(blk_get_request(q, REQ_OP_WRITE | REQ_NOWAIT, GFP_KERNEL)));
  // A sleeping caller waits for a free and then gets its request.
  static request *s_free;
  // The hook captures nothing, so the request to free reaches it through a static. It leaves the
  // list first, or the loop at the end would put it a second time.
  s_free = rqs.back();
  rqs.pop_back();
  host::schedule_hook = [] { blk_put_request(s_free); };
  request *rq = blk_get_request(q, REQ_OP_WRITE, GFP_KERNEL);
  host::schedule_hook = nullptr;
  ASSERT_FALSE(IS_ERR(rq));
  rqs.push_back(rq);
  for (request *r : rqs)
    blk_put_request(r);
}

// The on threshold is n - n/8 + 1, but at most n; the off threshold is n - n/8 - n/16 - 1, but at
// least 1. For 64 that gives 64 - 8 + 1 = 57 and 64 - 8 - 4 - 1 = 51. For 4 the divisions give 0,
// so on would be 5 and is held to 4, and off is 3.
TEST_F(Block, ThresholdsFollowTheRequestCount) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  struct {
    unsigned int n, on, off;
  } cases[] = {{128, 113, 103}, {4, 4, 3}, {1, 1, 1}, {64, 57, 51}};
  for (auto &c : cases) {
    EXPECT_EQ(0, blk_update_nr_requests(q, c.n));
    EXPECT_EQ(c.on, q->nr_congestion_on) << c.n;
    EXPECT_EQ(c.off, q->nr_congestion_off) << c.n;
  }
}

// The counts lie at and above the largest signed int, where a threshold or comparison done in
// signed arithmetic would turn negative and make an empty pool look full. For 4294967295 the on
// threshold is 4294967295 - 536870911 + 1 = 3758096385.
TEST_F(Block, AnyRequestCountLeavesThePoolOpenAndWakesWhatSleeps) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  struct {
    unsigned long n, on, off;
  } cases[] = {{4294967295ul, 3758096385u, 3489660928u},
               {3000000000ul, 2625000001u, 2437499999u},
               {2147483648ul, 1879048193u, 1744830463u},
               {2147483647ul, 1879048193u, 1744830464u}};
  std::vector<request *> rqs;
  for (auto &c : cases) {
    EXPECT_EQ(0, blk_update_nr_requests(q, c.n));
    EXPECT_EQ(c.n, q->nr_requests);
    EXPECT_EQ(c.on, q->nr_congestion_on) << c.n;
    EXPECT_EQ(c.off, q->nr_congestion_off) << c.n;
    // Well past the default limit: neither full nor congested, nobody refused.
    for (int i = 0; i < 300; i++) {
      request *rq = blk_get_request(q, REQ_OP_READ, GFP_NOWAIT);
      ASSERT_FALSE(IS_ERR(rq)) << c.n << " " << i;
      rqs.push_back(rq);
    }
    EXPECT_FALSE(q->root_rl.flags & BLK_RL_SYNCFULL) << c.n;
    EXPECT_FALSE(blk_host::congested(q, 1)) << c.n;
    for (request *rq : rqs)
      blk_put_request(rq);
    rqs.clear();
  }

  // A task asleep at 4 is woken by the largest count, and gets its request.
  EXPECT_EQ(0, blk_update_nr_requests(q, 4));
  for (int i = 0; i < 4; i++)
    rqs.push_back(blk_get_request(q, REQ_OP_WRITE, GFP_NOWAIT));
  // Filling the pool made this task a batcher, so its batch time must pass before it can be
  // refused.
  jiffies = jiffies + BLK_BATCH_TIME + 1;
  EXPECT_EQ(-ENOMEM, PTR_ERR(blk_get_request(q, REQ_OP_WRITE, GFP_NOWAIT)));
  static request_queue *s_q;
  s_q = q;
  host::schedule_hook = [] {
    host::schedule_hook = nullptr;  // a second sleep would be for good
    // Raising the count is the only wake-up here; no request is freed while the task sleeps.
    EXPECT_EQ(0, blk_update_nr_requests(s_q, 4294967295ul));
  };
  request *rq = blk_get_request(q, REQ_OP_WRITE, GFP_KERNEL);
  ASSERT_FALSE(IS_ERR(rq));
  rqs.push_back(rq);
  EXPECT_FALSE(q->root_rl.flags & BLK_RL_ASYNCFULL);
  // And back at 4 with five out, the frees clear the full mark at three.
  EXPECT_EQ(0, blk_update_nr_requests(q, 4));
  EXPECT_TRUE(q->root_rl.flags & BLK_RL_ASYNCFULL);
  while (!rqs.empty()) {
    blk_put_request(rqs.back());
    rqs.pop_back();
    // With four left the pool is still at its limit, and with three the mark goes away.
    EXPECT_EQ(rqs.size() >= 4, bool(q->root_rl.flags & BLK_RL_ASYNCFULL)) << rqs.size();
  }
}

TEST_F(Block, ANestedPlugDoesNotFlush) {
  fake_disk *d = request_based();
  blk_plug outer, inner;
  blk_start_plug(&outer);
  submit_bio(make_bio(&d->disk, 0, 1));
  // With a plug already active, starting another leaves the outer one in place. Finishing the
  // inner plug therefore flushes nothing, and both requests wait for the outer one.
  blk_start_plug(&inner);
  EXPECT_EQ(&outer, blk_host::task.plug);
  submit_bio(make_bio(&d->disk, 64, 1));
  blk_finish_plug(&inner);
  EXPECT_EQ(0, request_fn_runs);
  EXPECT_EQ(&outer, blk_host::task.plug);
  blk_finish_plug(&outer);
  EXPECT_EQ(1, request_fn_runs);
  EXPECT_EQ(2u, dispatched.size());
  EXPECT_EQ(nullptr, blk_host::task.plug);
}

TEST_F(Block, APlugFlushSortsEachQueuesRequestsAndRunsItOnce) {
  fake_disk *a = request_based("ra");
  fake_disk *b = request_based("rb");
  blk_plug plug;
  blk_start_plug(&plug);
  const u64 sectors[] = {400, 350, 300, 250, 200, 150};
  // Even turns go to the first disk, with 400, 300 and 200, and odd turns to the second, with 350,
  // 250 and 150. The submissions alternate between queues, yet each queue is run once.
  for (int i = 0; i < 6; i++)
    submit_bio(make_bio(i % 2 ? &b->disk : &a->disk, sectors[i], 1));
  EXPECT_TRUE(dispatched.empty());
  blk_finish_plug(&plug);
  EXPECT_EQ(2, request_fn_runs);
  ASSERT_EQ(6u, dispatched.size());
  std::vector<u64> order_a, order_b;
  for (request *rq : dispatched)
    (rq->q == a->disk.queue ? order_a : order_b).push_back(blk_rq_pos(rq));
  EXPECT_EQ((std::vector<u64>{200, 300, 400}), order_a);
  EXPECT_EQ((std::vector<u64>{150, 250, 350}), order_b);
}

TEST_F(Block, BiosMergeIntoPluggedRequestsOfTheirQueue) {
  fake_disk *d = request_based();
  blk_plug plug;
  blk_start_plug(&plug);
  submit_bio(make_bio(&d->disk, 0, 1));
  submit_bio(make_bio(&d->disk, 80, 1));
  submit_bio(make_bio(&d->disk, 8, 1, REQ_OP_READ, 65));   // back onto the older one
  submit_bio(make_bio(&d->disk, 72, 1, REQ_OP_READ, 90));  // front of the newest
  // The older request now ends at sector 16, where this write begins, so only the direction keeps
  // them apart.
  submit_bio(make_bio(&d->disk, 16, 1, REQ_OP_WRITE));     // another direction
  blk_finish_plug(&plug);
  // The scheduler serves the reads' batch before the write.
  ASSERT_EQ(3u, dispatched.size());
  // The five bios end up in three requests: sectors 0 to 15 and 72 to 87 as reads, and the write.
  // The two joins are what the merge statistics count.
  EXPECT_EQ(0u, blk_rq_pos(dispatched[0]));
  EXPECT_EQ(16u, blk_rq_sectors(dispatched[0]));
  EXPECT_EQ(72u, blk_rq_pos(dispatched[1]));
  EXPECT_EQ(16u, blk_rq_sectors(dispatched[1]));
  EXPECT_EQ(REQ_OP_WRITE, req_op(dispatched[2]));
  EXPECT_EQ(2u, d->disk.part0.dkstats.merges[0]);
}

TEST_F(Block, PlugCallbacksRunOnceAtTheFlush) {
  blk_plug plug;
  EXPECT_EQ(nullptr, blk_check_plugged([](blk_plug_cb *, bool) {}, nullptr, sizeof(blk_plug_cb)));
  blk_start_plug(&plug);
  static int calls;
  static bool from_sched;
  calls = 0;
  auto cb = [](blk_plug_cb *c, bool from_schedule) {
    calls++;
    from_sched = from_schedule;
    // The callback owns its block and must free it, so c1 is no longer valid after the flush.
    kfree(c);
  };
  int data;
  blk_plug_cb *c1 = blk_check_plugged(cb, &data, sizeof(blk_plug_cb) + 16);
  ASSERT_NE(nullptr, c1);
  // The same callback and data return the entry already queued, so it runs once however often it
  // is asked for.
  EXPECT_EQ(c1, blk_check_plugged(cb, &data, sizeof(blk_plug_cb) + 16));
  // Flushing on behalf of the scheduler passes true to the callback and empties the list, which
  // leaves nothing for blk_finish_plug to run.
  blk_schedule_flush_plug(&blk_host::task);
  EXPECT_EQ(1, calls);
  EXPECT_TRUE(from_sched);
  blk_finish_plug(&plug);
  EXPECT_EQ(1, calls);
}

TEST_F(Block, AQueueDyingWhilePluggedFailsItsRequests) {
  fake_disk *d = request_based();
  blk_plug plug;
  blk_start_plug(&plug);
  submit_bio(make_bio(&d->disk, 0, 1));
  // The request is already in the plug when the queue is marked, so it is failed during the flush
  // and never dispatched.
  queue_flag_set(QUEUE_FLAG_DYING, d->disk.queue);
  blk_finish_plug(&plug);
  EXPECT_TRUE(dispatched.empty());
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(BLK_STS_IOERR, done[0].status);
  queue_flag_clear(QUEUE_FLAG_DYING, d->disk.queue);
}

}  // namespace
}  // namespace zavik::blk_host
