// Submission: bios made by a make-request function, partitions remapped,
// the checks that end bad bios, the block dump, flushes, frozen queues and
// queue cleanup (block/blk-core.cpp).
#include "block_fixture.h"

namespace zavik::blk_host {
namespace {

// Bios submitted from inside a make-request function are put on the task's list and run once it
// returns, so stacked devices do not nest calls. Those for a lower device go first, whatever the
// order of submission: 0, then 32 on the lower disk, then 16.
TEST_F(Block, ABioSubmittedInsideAMakeRequestRunsAfterItLowerDeviceFirst) {
  fake_disk *upper = bio_based("upper");
  fake_disk *lower = bio_based("lower");
  static fake_disk *s_upper, *s_lower;
  s_upper = upper;
  s_lower = lower;
  make_request_hook = [](request_queue *q, bio *b) {
    // The bio at sector 16 comes back to the upper queue too; without the sector test it would
    // submit new bios without end.
    if (q != s_upper->disk.queue || b->bi_iter.bi_sector != 0)
      return;
    generic_make_request(make_bio(&s_upper->disk, 16, 1));  // same device
    generic_make_request(make_bio(&s_lower->disk, 32, 1));  // lower device
    EXPECT_EQ(1u, seen.size()) << "queued, not run";
  };
  submit_bio(make_bio(&upper->disk, 0, 1));
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ(0u, seen[0].sector);
  EXPECT_EQ(lower->disk.queue, seen[1].q);
  EXPECT_EQ(32u, seen[1].sector);
  EXPECT_EQ(16u, seen[2].sector);
  EXPECT_EQ(3u, done.size());
  // The list pointer marks an active submission and must be cleared by the outermost call, or
  // later bios would be queued and not run.
  EXPECT_EQ(nullptr, blk_host::task.bio_list);
}

TEST_F(Block, PartitionSectorsAreRemappedToTheWholeDisk) {
  fake_disk *d = bio_based();
  bio *b = make_bio(&d->disk, 0, 1);
  b->bi_partno = 2;
  submit_bio(b);
  ASSERT_EQ(1u, seen.size());
  // Partition 2 starts at sector 300. The partition number is reset to 0 so that the offset is not
  // added again further down.
  EXPECT_EQ(300u, seen[0].sector);
  EXPECT_EQ(0, seen[0].partno);
}

// Each row: what is wrong with the bio or queue, and the status it ends with
// before the driver sees it.
TEST_F(Block, TheSubmissionChecksEndBadBiosWithTheirStatus) {
  struct row {
    const char *why;
    u64 capacity;
    // Counted from the start of the partition if one is given: 696 in partition 2 is 996 on the
    // disk, and 16 sectors from there end at 1012, past the limit of 1000.
    u64 sector;
    u32 opf;
    int partno;
    unsigned int nr_vecs;
    blk_status_t status;  // BLK_STS_OK with reached: the driver got it
    bool reached;
    // Null where the row checks no log line.
    const char *message;
  } rows[] = {
      {"capacity 0 is never refused", 0, 5000, REQ_OP_READ, 0, 1, BLK_STS_OK, true, nullptr},
      {"last sectors of the disk", 1000, 992, REQ_OP_READ, 0, 1, BLK_STS_OK, true, nullptr},
      {"past the end", 1000, 1000, REQ_OP_READ, 0, 1, BLK_STS_IOERR, false, "tdisk: rw=0, want=1008, limit=1000\n"},
      {"past the end after the remap", 1000, 696, REQ_OP_WRITE, 2, 2, BLK_STS_IOERR, false,
       "tdisk: rw=1, want=1012, limit=1000\n"},
      {"a missing partition", 1000, 0, REQ_OP_READ, 5, 1, BLK_STS_IOERR, false,
       "blk_partition_remap: fail for partition 5\n"},
      {"no-wait on a bio-based queue", 1000, 0, REQ_OP_READ | REQ_NOWAIT, 0, 1, BLK_STS_NOTSUPP, false, nullptr},
      {"discard without support", 1000, 0, REQ_OP_DISCARD, 0, 0, BLK_STS_NOTSUPP, false, nullptr},
      {"write zeroes without support", 1000, 0, REQ_OP_WRITE_ZEROES, 0, 0, BLK_STS_NOTSUPP, false, nullptr},
      {"write same without support", 1000, 0, REQ_OP_WRITE_SAME, 0, 1, BLK_STS_NOTSUPP, false, nullptr},
      {"a data-less flush without a write cache", 1000, 0, REQ_OP_WRITE | REQ_PREFLUSH, 0, 0, BLK_STS_OK, false,
       nullptr},
  };
  for (const row &r : rows) {
    // Starts each row with empty records, since the counts below are for a single bio.
    SetUp();
    fake_disk *d = bio_based("tdisk", r.capacity);
    bio *b = make_bio(&d->disk, r.sector, r.nr_vecs, r.opf);
    // Operations on a range have no pages, so their size is set by hand. The data-less flush is a
    // write and must stay at size 0.
    if (!r.nr_vecs && (r.opf & REQ_OP_MASK) != REQ_OP_WRITE)
      b->bi_iter.bi_size = 8 * 512;
    b->bi_partno = static_cast<u8>(r.partno);
    submit_bio(b);
    // A row may end with BLK_STS_OK without reaching the driver: an empty flush has nothing to do
    // when there is no write cache.
    EXPECT_EQ(r.reached ? 1u : 0u, seen.size()) << r.why;
    ASSERT_EQ(1u, done.size()) << r.why;
    EXPECT_EQ(r.status, done[0].status) << r.why;
    if (r.message) {
      EXPECT_TRUE(logged(r.message)) << r.why << ": " << host::printk_messages.text;
      // A missing partition also ends with an I/O error, but it fails in the remap and logs only
      // its own line.
      if (r.status == BLK_STS_IOERR && r.partno != 5) {
        EXPECT_TRUE(logged("attempt to access beyond end of device\n")) << r.why;
      }
    }
  }
}

TEST_F(Block, BlockDumpLogsEachBioWithData) {
  fake_disk *d = bio_based();
  ::snprintf(blk_host::task.comm, sizeof(blk_host::task.comm), "tester");
  blk_host::task.pid = 42;
  block_dump = 1;
  submit_bio(make_bio(&d->disk, 16, 1, REQ_OP_WRITE));
  bio *empty = bio_alloc(GFP_KERNEL, 0);
  empty->bi_disk = &d->disk;
  empty->bi_opf = REQ_OP_READ;
  empty->bi_end_io = record_end_io;
  submit_bio(empty);  // no data: not logged
  // The switch is global, so it is turned off again for the tests that follow.
  block_dump = 0;
  EXPECT_TRUE(logged("tester(42): WRITE block 16 on tdisk (8 sectors)\n")) << host::printk_messages.text;
  // The count proves that the empty bio left no line of its own.
  EXPECT_EQ(1, host::printk_messages.count);
}

TEST_F(Block, AFlushWithDataKeepsItsFlagsOnlyWithAWriteCache) {
  fake_disk *d = bio_based();
  submit_bio(make_bio(&d->disk, 0, 1, REQ_OP_WRITE | REQ_PREFLUSH | REQ_FUA));
  ASSERT_EQ(1u, seen.size());
  // Without a write cache there is nothing to flush: the flags are stripped, and the data goes on
  // as a plain write.
  EXPECT_EQ(0u, seen[0].opf & (REQ_PREFLUSH | REQ_FUA));
  blk_queue_write_cache(d->disk.queue, true, true);
  // The same kind of empty flush ends early in the table of submission checks; only the write
  // cache makes the difference.
  submit_bio(make_bio(&d->disk, 0, 0, REQ_OP_WRITE | REQ_PREFLUSH));
  ASSERT_EQ(2u, seen.size()) << "with a write cache the flush reaches the driver";
  EXPECT_TRUE(seen[1].opf & REQ_PREFLUSH);
}

TEST_F(Block, EnteringAFrozenQueueFailsOrWaitsUntilItDies) {
  fake_disk *d = bio_based();
  request_queue *q = d->disk.queue;
  // True asks not to wait. A successful entry holds a reference on the queue, which blk_queue_exit
  // gives back.
  ASSERT_EQ(0, blk_queue_enter(q, true));
  blk_queue_exit(q);
  blk_freeze_queue_start(q);
  EXPECT_EQ(-EBUSY, blk_queue_enter(q, true));
  // A waiting caller sleeps until the queue dies under it.
  static request_queue *s_q;
  s_q = q;
  // Called in place of sleeping, so the queue dies exactly while the caller waits.
  host::schedule_hook = [] { blk_set_queue_dying(s_q); };
  EXPECT_EQ(-ENODEV, blk_queue_enter(q, false));
  host::schedule_hook = nullptr;
  // A bio for it ends with an I/O error.
  submit_bio(make_bio(&d->disk, 0, 1));
  ASSERT_EQ(1u, done.size());
  // On a dying queue the failure is final, hence an I/O error; a queue that is merely frozen gives
  // a no-wait bio "again".
  EXPECT_EQ(BLK_STS_IOERR, done[0].status);
}

TEST_F(Block, ANoWaitBioForAFrozenQueueEndsWithAgain) {
  // Request-based on purpose: a bio-based queue refuses no-wait bios as unsupported before the
  // freeze could matter.
  fake_disk *d = request_based();
  blk_freeze_queue_start(d->disk.queue);
  submit_bio(make_bio(&d->disk, 0, 1, REQ_OP_READ | REQ_NOWAIT));
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(BLK_STS_AGAIN, done[0].status);
  // Undoes the freeze, after which an identical bio gets through to the driver.
  blk_mq_unfreeze_queue(d->disk.queue);
  submit_bio(make_bio(&d->disk, 0, 1, REQ_OP_READ | REQ_NOWAIT));
  EXPECT_EQ(1u, dispatched.size());
}

TEST_F(Block, CleanupKeepsTheQueuesOwnLock) {
  static spinlock_t driver_lock;
  request_queue *q = blk_init_queue(take_requests, &driver_lock);
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(&driver_lock, q->queue_lock);
  // An extra reference keeps the queue's memory valid, so that it can be examined after the
  // cleanup.
  EXPECT_TRUE(blk_get_queue(q));
  blk_cleanup_queue(q);
  // The driver may drop its lock once the cleanup returns, so the queue must no longer point to
  // it.
  EXPECT_EQ(&q->__queue_lock, q->queue_lock);
  EXPECT_TRUE(blk_queue_dead(q));
  // A dead queue hands out no new references, though the one already taken stays good.
  EXPECT_FALSE(blk_get_queue(q));
  blk_put_queue(q);  // the reference taken above frees it
}

}  // namespace
}  // namespace zavik::blk_host
