// The schedulers: deadline's batches, expiry, merges and tunables, noop's
// order, merge refusals and type registration (block/elevator.cpp,
// block/deadline-iosched.cpp, block/noop-iosched.cpp).
#include "block_fixture.h"

namespace zavik::blk_host {
namespace {

// Deadline's direction choice: reads at 0..700 queued before writes at
// 5000..5300, batches of 2.
TEST_F(Sched, DeadlineLetsWritesInAfterWritesStarvedReadBatches) {
  const std::vector<u64> reads = {0, 100, 200, 300, 400, 500, 600, 700};
  const std::vector<u64> writes = {5000, 5100, 5200, 5300};
  struct {
    const char *writes_starved;
    std::vector<u64> order;
  } cases[] = {
      {"2", {0, 100, 200, 300, 5000, 5100, 400, 500, 600, 700, 5200, 5300}},
      {"0", {5000, 5100, 5200, 5300, 0, 100, 200, 300, 400, 500, 600, 700}},
      // Negative is kept and compares unsigned: reads win every batch start.
      {"-1", {0, 100, 200, 300, 400, 500, 600, 700, 5000, 5100, 5200, 5300}},
  };
  for (auto &c : cases) {
    request_queue *q = passive();
    EXPECT_EQ("2\n", tunable(q, "fifo_batch", "2"));
    EXPECT_EQ(std::string(c.writes_starved) + "\n", tunable(q, "writes_starved", c.writes_starved));
    for (u64 s : reads)
      submit_bio(make_bio(disk, s, 1));
    for (u64 s : writes)
      submit_bio(make_bio(disk, s, 1, REQ_OP_WRITE));
    EXPECT_EQ(c.order, fetch(q)) << c.writes_starved;
  }
}

TEST_F(Sched, DeadlineReadsAloneLeaveAscendingInBatchesOf16) {
  request_queue *q = passive();
  // Arrival order 0, 300, 600, ... (times 3 mod 20); the oldest starts the sweep.
  for (int i = 0; i < 20; i++)
    submit_bio(make_bio(disk, static_cast<u64>((i * 3) % 20) * 100, 1));
  std::vector<u64> first;
  for (u64 s = 0; s < 1600; s += 100)
    first.push_back(s);
  EXPECT_EQ(first, fetch(q, 16));
  // The 17th starts a batch: with the oldest expired it comes from the FIFO
  // (1800 arrived before 1600), and the batch sweeps up from there.
  jiffies = jiffies + 51;
  EXPECT_EQ((std::vector<u64>{1800, 1900, 1600, 1700}), fetch(q));
}

TEST_F(Sched, DeadlineServesAnExpiredReadFirst) {
  request_queue *q = passive();
  tunable(q, "fifo_batch", "1");
  submit_bio(make_bio(disk, 200, 1));
  jiffies = jiffies + 1;
  for (u64 s : {0, 100, 300, 400})
    submit_bio(make_bio(disk, s, 1));
  EXPECT_EQ((std::vector<u64>{200}), fetch(q, 1));
  jiffies = jiffies + 60;  // everything queued is past its 500 ms
  EXPECT_EQ((std::vector<u64>{0, 100, 300, 400}), fetch(q));
}

TEST_F(Sched, DeadlineMergeGivesTheSurvivorTheEarlierExpiry) {
  request_queue *q = passive();
  submit_bio(make_bio(disk, 16, 1));  // expires first
  const unsigned long first = jiffies + 50;
  jiffies = jiffies + 10;
  submit_bio(make_bio(disk, 1000, 1));
  submit_bio(make_bio(disk, 0, 1));
  // Joins the request at 0 and so the one at 16 into it.
  submit_bio(make_bio(disk, 8, 1, REQ_OP_READ, 70));
  EXPECT_EQ(2u, q->nr_sorted);
  queue_lock_irq(q);
  request *survivor = elv_rb_find(&static_cast<rb_root *>(elv_of(q)->elevator_data)[0], 0);
  queue_unlock_irq(q);
  ASSERT_NE(nullptr, survivor);
  EXPECT_EQ(24u, blk_rq_sectors(survivor));
  EXPECT_EQ(first, survivor->fifo_time);
  // It holds the absorbed request's FIFO place, ahead of 1000.
  jiffies = jiffies + 100;
  EXPECT_EQ((std::vector<u64>{0, 1000}), fetch(q));
}

TEST_F(Sched, DeadlineTunablesKeepTheirUnits) {
  request_queue *q = passive();
  struct {
    const char *name, *value, *shown;
  } cases[] = {
      {"read_expire", nullptr, "500\n"}, {"write_expire", nullptr, "5000\n"}, {"read_expire", "15", "20\n"},
      {"read_expire", "-7", "0\n"},      {"write_expire", "x", "0\n"},       {"front_merges", "7", "1\n"},
      {"front_merges", "-3", "0\n"},     {"fifo_batch", "-2", "0\n"},        {"writes_starved", " -4", "-4\n"},
  };
  for (auto &c : cases)
    EXPECT_EQ(c.shown, tunable(q, c.name, c.value)) << c.name << " " << (c.value ? c.value : "");
}

TEST_F(Sched, NoopSortsAroundTheDispatchBoundary) {
  request_queue *q = passive();
  mutex_lock(&q->sysfs_lock);
  queue_flag_set(QUEUE_FLAG_REGISTERED, q);
  EXPECT_EQ(static_cast<ssize_t>(6), elv_iosched_store(q, " noop\n", 6));
  mutex_unlock(&q->sysfs_lock);
  EXPECT_STREQ("noop", elv_of(q)->type->elevator_name);
  q->end_sector = 500;  // as if the last request ended there
  for (u64 s : {600, 100, 800, 300})
    submit_bio(make_bio(disk, s, 1));
  // Drained onto the dispatch list together: ascending from the boundary,
  // then those below it.
  queue_lock_irq(q);
  elv_drain_elevator(q);
  queue_unlock_irq(q);
  EXPECT_EQ((std::vector<u64>{600, 800, 100, 300}), fetch(q));
  // As unregistering the disk does: "iosched" holds a reference on the queue.
  elv_unregister_queue(q);
  queue_flag_clear(QUEUE_FLAG_REGISTERED, q);
}

// A bio marked not to merge stays a request of its own on a queue that
// merges, whether it meets its neighbour on the plug or in the scheduler,
// at the neighbour's back or front.
TEST_F(Sched, ANoMergeBioIsNeverMergedIntoARequest) {
  struct {
    bool plugged;
    u64 first, second;  // sectors: the second touches the first's end or start
    u32 flag;
    size_t requests;
  } cases[] = {
      {false, 0, 8, 0, 1},           {false, 0, 8, REQ_NOMERGE, 2}, {false, 8, 0, REQ_NOMERGE, 2},
      {true, 0, 8, 0, 1},            {true, 0, 8, REQ_NOMERGE, 2},  {true, 8, 0, REQ_NOMERGE, 2},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.plugged ? "plugged " : "") + std::to_string(c.first) + " then " +
                 std::to_string(c.second) + (c.flag ? " marked" : ""));
    request_queue *q = passive();
    EXPECT_FALSE(blk_queue_nomerges(q));
    blk_plug plug;
    if (c.plugged)
      blk_start_plug(&plug);
    submit_bio(make_bio(disk, c.first, 1));
    submit_bio(make_bio(disk, c.second, 1, REQ_OP_READ | c.flag, 65));
    if (c.plugged)
      blk_finish_plug(&plug);
    EXPECT_EQ(c.requests, fetch(q).size());
  }
}

// A type that keeps per-task links must make them at least as large as the
// common link (the scheduler's fields follow it) and align them to 4.
TEST_F(Sched, RegistrationRefusesLinkObjectsSmallerThanTheCommonLink) {
  struct {
    size_t size, align;
    int result;
  } cases[] = {
      {sizeof(io_cq) - 8, 8, -EINVAL},
      {sizeof(io_cq), 2, -EINVAL},
      {sizeof(io_cq), 8, 0},
      {sizeof(io_cq) + 16, 4, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.size);
    host::reset_warnings();
    elevator_type t{};
    ::snprintf(t.elevator_name, sizeof(t.elevator_name), "linked");
    INIT_LIST_HEAD(&t.list);
    t.icq_size = c.size;
    t.icq_align = c.align;
    ASSERT_EQ(c.result, elv_register(&t));
    EXPECT_EQ(c.result ? 1 : 0, host::warnings.count);
    if (c.result) {
      EXPECT_EQ(nullptr, t.icq_cache);
      continue;
    }
    EXPECT_NE(nullptr, t.icq_cache);
    EXPECT_STREQ("linked_io_cq", t.icq_cache_name);
    elv_unregister(&t);
    EXPECT_EQ(nullptr, t.icq_cache);
  }
}

TEST_F(Sched, DeadlineFrontMergesOnlyWhileTheyAreOn) {
  for (const char *on : {"1", "0"}) {
    request_queue *q = passive();
    tunable(q, "front_merges", on);
    submit_bio(make_bio(disk, 100, 1));  // the merge hint, which fits neither
    submit_bio(make_bio(disk, 8, 1));
    submit_bio(make_bio(disk, 0, 1, REQ_OP_READ, 70));  // ends where the one at 8 starts
    EXPECT_EQ(*on == '1' ? 2u : 3u, q->nr_sorted) << on;
    jiffies = jiffies + 100;  // all expired: they leave in arrival order
    const std::vector<u64> want = *on == '1' ? std::vector<u64>{100, 0} : std::vector<u64>{100, 8, 0};
    EXPECT_EQ(want, fetch(q)) << on;
  }
}

}  // namespace
}  // namespace zavik::blk_host
