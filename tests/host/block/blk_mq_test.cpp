// The multi-queue block path on the host: tag sets and their pools, the tag
// maps with reserved tags and fair sharing, submission with plugging and
// merging, dispatch with a busy driver, requeueing, time-outs, polling,
// freezing and quiescing, and the latency statistics. The test plays the
// driver: queue_rq starts each request and records it; the test ends it.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <host/page_alloc.h>
#include <host/printk.h>
#include <host/services.h>
#include <host/startup.h>
#include <host/timer.h>
#include <zavik/bio.h>
#include <zavik/blk-mq.h>
#include <zavik/blkdev.h>
#include <zavik/iocontext.h>
#include <zavik/device.h>
#include <zavik/elevator.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/mm_types.h>

#include "blk.h"
#include "block_env.h"

using namespace zavik;

namespace {

// The counter in mq_disk sits inside the disk structure itself, so dropping its last reference has
// nothing to free. The callback exists because percpu_ref_init takes one.
void no_release(percpu_ref *) {}

// A whole disk without partitions.
struct mq_disk {
  gendisk disk{};
  hd_struct *parts[1];
  disk_part_tbl tbl{};
  // Ties the disk to the queue and to itself: the partition table has one slot and it points back
  // at part0, so a lookup in the table can give only the whole disk. The capacity of 1 << 20
  // sectors lies well above sector 30000, the highest that the tests submit to.
  explicit mq_disk(request_queue *q) {
    ::snprintf(disk.disk_name, sizeof(disk.disk_name), "mqd");
    set_capacity(&disk, 1u << 20);
    disk.queue = q;
    disk.part0.disk = &disk;
    EXPECT_EQ(0, percpu_ref_init(&disk.part0.ref, no_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL));
    parts[0] = &disk.part0;
    tbl.len = 1;
    tbl.part = parts;
    disk.part_tbl = &tbl;
  }
  // Runs from TearDown after the queues are cleaned up, because requests still in flight may count
  // against this partition.
  ~mq_disk() { percpu_ref_exit(&disk.part0.ref); }
};

// ---- The fake driver --------------------------------------------------------------

std::vector<request *> issued;
std::vector<blk_status_t> answers;  // queue_rq's answers in turn; OK once used up
int timeout_verdict;
int timeouts_asked;
int completions;
bool complete_ends;  // the complete operation ends the request at once
// SetUp leaves these answers alone but sets polls back to 0, so a test that polls has to fill in
// the slots it will reach.
int poll_answers[4];
int polls;
unsigned int pool_limit;  // init_request fails in sets deeper than this (0: never)

// Each call uses up one answer, whether or not it accepts the request. A refused request is
// neither started nor recorded: with answers = {BLK_STS_RESOURCE} the first call refuses, the
// second finds the list empty and accepts, and issued shows the order of acceptance, not of the
// calls.
blk_status_t fake_queue_rq(blk_mq_hw_ctx *, const blk_mq_queue_data *bd) {
  blk_status_t st = BLK_STS_OK;
  if (!answers.empty()) {
    st = answers.front();
    answers.erase(answers.begin());
  }
  if (st == BLK_STS_OK) {
    blk_mq_start_request(bd->rq);
    issued.push_back(bd->rq);
  }
  return st;
}
int fake_timeout(request *, bool) {
  timeouts_asked++;
  return timeout_verdict;
}
// With complete_ends false the request stays started after its completion, and the test has to end
// it. That keeps the moment between completing and ending open for a look.
void fake_complete(request *rq) {
  completions++;
  if (complete_ends)
    blk_mq_end_request(rq, BLK_STS_OK);
}
// The index stops at 3, so the fourth answer repeats for as long as the caller keeps polling,
// while polls goes on counting the real number of calls.
int fake_poll(blk_mq_hw_ctx *, unsigned int) { return poll_answers[min(polls++, 3)]; }
// The verdict depends on the depth of the whole set and not on the single request, so a set that
// is too deep fails at its first request and passes once its depth has been cut to pool_limit or
// below.
int fake_init_request(blk_mq_tag_set *set, request *, unsigned int, unsigned int) {
  return pool_limit && set->queue_depth > pool_limit ? -ENOMEM : 0;
}

const blk_mq_ops fake_ops = {.queue_rq = fake_queue_rq,
                             .timeout = fake_timeout,
                             .poll = fake_poll,
                             .complete = fake_complete,
                             .init_hctx = nullptr,
                             .exit_hctx = nullptr,
                             .init_request = fake_init_request,
                             .exit_request = nullptr,
                             .initialize_rq = nullptr,
                             .map_queues = nullptr};
const blk_mq_ops no_timeout_ops = {.queue_rq = fake_queue_rq,
                                   .timeout = nullptr,
                                   .poll = nullptr,
                                   .complete = fake_complete,
                                   .init_hctx = nullptr,
                                   .exit_hctx = nullptr,
                                   .init_request = nullptr,
                                   .exit_request = nullptr,
                                   .initialize_rq = nullptr,
                                   .map_queues = nullptr};

// The status is copied because record_end_io drops the bio's reference right after storing the
// entry. From then on b may point to freed memory and must not be followed.
struct done_bio {
  bio *b;
  blk_status_t status;
};
std::vector<done_bio> done;
void record_end_io(bio *b) {
  done.push_back({b, b->bi_status});
  bio_put(b);
}

// Runs what kblockd and the system workqueue have queued, until both are idle.
size_t run_work() {
  // Work on one queue may add work to the other, so a single pass over both is not enough. The
  // loop stops after the first pass in which neither queue ran anything; ran starts at 1 just to
  // get into it.
  size_t total = 0;
  for (size_t ran = 1; ran;) {
    ran = host::run_work() + host::run_work(kblockd_workqueue);
    total += ran;
  }
  return total;
}

// A substring search over everything printed since the last host::reset_printk(), so a test that
// checks a second message resets the log first, or an older line could satisfy it.
bool logged(const char *text) { return strstr(host::printk_messages.text, text) != nullptr; }

class BlkMq : public ::testing::Test {
 protected:
  void SetUp() override {
    blk_host::block_init_once();
    blk_host::task.plug = nullptr;
    blk_host::task.bio_list = nullptr;
    exit_io_context(&blk_host::task);  // a context the block layer made
    blk_host::task.state = TASK_RUNNING;
    host::reset_warnings();
    host::reset_printk();
    // A fixed start makes deadlines predictable: time moves only when a test assigns jiffies, so a
    // request started now with the default time-out is due at 103000.
    jiffies = 100000;
    issued.clear();
    answers.clear();
    done.clear();
    timeout_verdict = BLK_EH_NOT_HANDLED;
    timeouts_asked = completions = polls = 0;
    complete_ends = true;
    pool_limit = 0;
    // Taken last, after the one-time initialisation and the release of an old io context, so that
    // pages living longer than one test do not count as leaked in TearDown.
    pages_before = host::pages_live();
  }
  // The order matters. Started requests are ended first, since cleaning up a queue waits for the
  // requests it still holds. Queues go before the tag sets whose tags their contexts point to, and
  // the queued release work and an RCU grace period come between the two. Disks and set structures
  // are deleted once nothing refers to them, and only then are the pages counted.
  void TearDown() override {
    exit_io_context(&blk_host::task);  // the context the block layer made
    // The request memory belongs to the tag set and stays valid until the set is freed, so looking
    // at a request that has already ended is allowed here. Such a request no longer reads as
    // started and is skipped instead of being ended twice.
    for (request *rq : issued)
      if (blk_mq_request_started(rq))
        blk_mq_end_request(rq, BLK_STS_OK);
    run_work();
    for (request_queue *q : queues)
      blk_cleanup_queue(q);
    run_work();  // the queues' release
    host::rcu_grace_period();
    for (blk_mq_tag_set *set : sets)
      blk_mq_free_tag_set(set);
    for (mq_disk *d : disks)
      delete d;
    for (blk_mq_tag_set *set : sets)
      delete set;
    EXPECT_EQ(pages_before, host::pages_live()) << "request pools leaked";
  }

  // Fills in the structure without allocating any tags, for tests that expect blk_mq_alloc_tag_set
  // to fail or that change fields first. The caller deletes the set itself; only make_set hands it
  // to TearDown. A numa_node of -1 means no preferred node.
  blk_mq_tag_set *new_set(unsigned int depth, unsigned int reserved = 0, const blk_mq_ops *ops = &fake_ops,
                          unsigned int flags = BLK_MQ_F_SHOULD_MERGE) {
    auto *set = new blk_mq_tag_set{};
    set->ops = ops;
    set->nr_hw_queues = 1;
    set->queue_depth = depth;
    set->reserved_tags = reserved;
    set->numa_node = -1;
    set->flags = flags;
    return set;
  }
  // A set allocated for the test, freed at the end.
  blk_mq_tag_set *make_set(unsigned int depth, unsigned int reserved = 0, const blk_mq_ops *ops = &fake_ops,
                           unsigned int flags = BLK_MQ_F_SHOULD_MERGE) {
    blk_mq_tag_set *set = new_set(depth, reserved, ops, flags);
    EXPECT_EQ(0, blk_mq_alloc_tag_set(set));
    sets.push_back(set);
    return set;
  }
  // Gives each queue a disk of its own, because a bio names a disk and reaches its queue through
  // it. TearDown cleans up both, so a test that cleans up a queue early must also take it out of
  // queues.
  request_queue *make_queue(blk_mq_tag_set *set) {
    request_queue *q = blk_mq_init_queue(set);
    EXPECT_FALSE(IS_ERR(q));
    queues.push_back(q);
    disks.push_back(new mq_disk(q));
    return q;
  }
  gendisk *disk_of(request_queue *q) {
    for (mq_disk *d : disks)
      if (d->disk.queue == q)
        return &d->disk;
    return nullptr;
  }
  // The defaults give a write of one 4096-byte page, which is 8 sectors: a bio at sector 8
  // directly follows one at sector 0. Tests that want a merge pass pfn 65 for the second bio, so
  // the memory is contiguous too. The queue must come from make_queue, or disk_of finds no disk.
  bio *make_bio(request_queue *q, u64 sector, u32 opf = REQ_OP_WRITE, unsigned int len = 4096,
                unsigned long pfn = 64) {
    bio *b = bio_alloc(GFP_KERNEL, 1);
    b->bi_disk = disk_of(q);
    b->bi_opf = opf;
    b->bi_iter.bi_sector = sector;
    b->bi_end_io = record_end_io;
    EXPECT_EQ(static_cast<int>(len), bio_add_page(b, &mem_map[pfn], len, 0));
    return b;
  }
  // Ends what the driver holds and then forgets it, so the next check of issued.size() counts from
  // zero. Requests that a completion has already ended are passed over.
  static void end_all_issued() {
    for (request *rq : issued)
      if (blk_mq_request_started(rq))
        blk_mq_end_request(rq, BLK_STS_OK);
    issued.clear();
  }
  std::vector<blk_mq_tag_set *> sets;
  std::vector<request_queue *> queues;
  std::vector<mq_disk *> disks;
  long pages_before = 0;
};

// ---- Tag sets -------------------------------------------------------------------

TEST_F(BlkMq, TagSetsAreCheckedAndCutToTheLimits) {
  // With 4 tags and 4 reserved none would be left for normal requests, so the set is refused just
  // like one of depth 0. The final columns show that a refused set keeps the values it came with,
  // while an accepted one has them cut in place.
  struct {
    unsigned int depth, reserved, hw_queues;
    bool with_queue_rq;
    int result;
    unsigned int final_depth, final_hw_queues;
    const char *message;
  } cases[] = {
      {20000, 0, 1, true, 0, 10240, 1, "blk-mq: reduced tag depth to 10240\n"},
      {4, 4, 1, true, -EINVAL, 4, 1, nullptr},
      {0, 0, 1, true, -EINVAL, 0, 1, nullptr},
      {8, 0, 0, true, -EINVAL, 8, 0, nullptr},
      {8, 0, 1, false, -EINVAL, 8, 1, nullptr},
      {8, 0, 4, true, 0, 8, 1, nullptr},  // one processor: one hardware queue
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.depth);
    host::reset_printk();
    // A copy for this round, so that queue_rq can be removed without touching fake_ops. The set
    // points at it, which is fine because the set is freed and deleted before the round ends.
    blk_mq_ops ops = fake_ops;
    if (!c.with_queue_rq)
      ops.queue_rq = nullptr;
    blk_mq_tag_set *set = new_set(c.depth, c.reserved, &ops);
    set->nr_hw_queues = c.hw_queues;
    EXPECT_EQ(c.result, blk_mq_alloc_tag_set(set));
    EXPECT_EQ(c.final_depth, set->queue_depth);
    EXPECT_EQ(c.final_hw_queues, set->nr_hw_queues);
    if (c.message) {
      EXPECT_TRUE(logged(c.message)) << host::printk_messages.text;
    }
    if (!c.result) {
      EXPECT_EQ(c.final_depth, set->tags[0]->nr_tags);
      blk_mq_free_tag_set(set);
      EXPECT_EQ(nullptr, set->tags);
    } else {
      EXPECT_EQ(nullptr, set->tags);
    }
    delete set;
  }
  EXPECT_EQ(pages_before, host::pages_live());
}

TEST_F(BlkMq, AFailingPoolHalvesTheDepthUntilItFits) {
  // Has to be set before the set is allocated, as init_request runs during that call. Depths 128
  // and 64 are above 32 and fail; 32 is not above the limit and passes.
  pool_limit = 32;
  blk_mq_tag_set *set = make_set(128);
  EXPECT_EQ(32u, set->queue_depth);
  EXPECT_EQ(32u, set->tags[0]->nr_tags);
  EXPECT_TRUE(logged("blk-mq: reduced tag depth (128 -> 32)\n"));

  // No depth at all fits: the set is refused with nothing left allocated.
  pool_limit = 1;
  host::reset_printk();
  // The reserved tag is what makes this fail for good. Depths 8, 4 and 2 are above the limit of 1,
  // and at depth 1 the reserved tag would leave no normal one. Without it a depth of 1 would be
  // accepted.
  blk_mq_tag_set *none = new_set(8, 1);
  EXPECT_EQ(-ENOMEM, blk_mq_alloc_tag_set(none));
  EXPECT_TRUE(logged("blk-mq: failed to allocate request map\n"));
  EXPECT_EQ(nullptr, none->tags);
  delete none;
}

TEST_F(BlkMq, PoolsAreCarvedFromBlocksOfAtMost64KiB) {
  // Enough requests for several 64 KiB blocks; each slot 32-byte aligned.
  blk_mq_tag_set *set = make_set(512);
  blk_mq_tags *tags = set->tags[0];
  int blocks = 0;
  page *p;
  // The list links the first page of each block, and private_data holds the block's order: 4
  // stands for 16 pages of 4 KiB, which is 64 KiB.
  list_for_each_entry(p, &tags->page_list, lru) {
    EXPECT_LE(p->private_data, 4u);
    blocks++;
  }
  EXPECT_GT(blocks, 1);
  for (unsigned int i = 0; i < 512; i++) {
    ASSERT_NE(nullptr, tags->static_rqs[i]);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(tags->static_rqs[i]) % 32);
  }
}

// ---- Tags -----------------------------------------------------------------------

TEST_F(BlkMq, ReservedTagsComeFirstAndNormalTagsFollow) {
  // This test works on a bare tag map with no queue behind it, so the context and the allocation
  // data are filled in by hand with only what tag allocation needs. BLK_MQ_REQ_NOWAIT makes an
  // empty map return BLK_MQ_TAG_FAIL at once instead of sleeping.
  blk_mq_tags *tags = blk_mq_init_tags(64, 2, -1, BLK_TAG_ALLOC_RR);
  ASSERT_NE(nullptr, tags);
  blk_mq_hw_ctx hctx{};
  hctx.tags = tags;
  blk_mq_ctx ctx{};
  blk_mq_alloc_data normal = {nullptr, BLK_MQ_REQ_NOWAIT, 0, &ctx, &hctx};
  blk_mq_alloc_data reserved = {nullptr, BLK_MQ_REQ_NOWAIT | BLK_MQ_REQ_RESERVED, 0, &ctx, &hctx};

  // Both kinds of tag share one number range: 0 and 1 are reserved, so the first normal tag is 2
  // and the 62 normal ones run up to 63. When one kind runs out it does not borrow from the other,
  // as the failing third reserved allocation shows.
  EXPECT_EQ(2u, blk_mq_get_tag(&normal));
  EXPECT_EQ(0u, blk_mq_get_tag(&reserved));
  EXPECT_EQ(1u, blk_mq_get_tag(&reserved));
  EXPECT_EQ(BLK_MQ_TAG_FAIL, blk_mq_get_tag(&reserved));
  for (unsigned int t = 3; t < 64; t++)
    EXPECT_EQ(t, blk_mq_get_tag(&normal));
  EXPECT_EQ(BLK_MQ_TAG_FAIL, blk_mq_get_tag(&normal));
  EXPECT_FALSE(blk_mq_has_free_tags(tags));

  // Rotation goes on after the last tag and wraps to the freed ones.
  blk_mq_put_tag(&hctx, tags, &ctx, 5);
  blk_mq_put_tag(&hctx, tags, &ctx, 2);
  // Tag 5 was freed first, yet 2 comes back first: the last tag handed out was 63, so the search
  // starts again at the low end and takes free tags by position, not by the order in which they
  // were freed.
  EXPECT_EQ(2u, blk_mq_get_tag(&normal));
  EXPECT_EQ(5u, blk_mq_get_tag(&normal));
  // The same call frees reserved and normal tags. The number alone decides which map it goes back
  // to, so tag 0 becomes available to the reserved allocation.
  blk_mq_put_tag(&hctx, tags, &ctx, 0);
  EXPECT_EQ(0u, blk_mq_get_tag(&reserved));
  blk_mq_free_tags(tags);

  host::reset_printk();
  // Tag numbers and the failure value share one type, so a map this large is refused instead of
  // risking a valid tag that looks like a failure.
  EXPECT_EQ(nullptr, blk_mq_init_tags(BLK_MQ_TAG_FAIL, 0, -1, 0));
  EXPECT_TRUE(logged("blk-mq: tag depth too large\n"));

  // A reserved allocation from a map without reserved tags fails.
  tags = blk_mq_init_tags(8, 0, -1, 0);
  // The reserved allocation data points to hctx and not to its tags, so replacing the map here is
  // enough for the next call to use the new one.
  hctx.tags = tags;
  EXPECT_EQ(BLK_MQ_TAG_FAIL, blk_mq_get_tag(&reserved));
  EXPECT_EQ(1, host::warnings.count);
  blk_mq_free_tags(tags);
}

TEST_F(BlkMq, SharedTagsGiveEachBusyContextItsShare) {
  blk_mq_tag_set *set = make_set(64);
  request_queue *a = make_queue(set);
  blk_mq_hw_ctx *ha = a->queue_hw_ctx[0];
  EXPECT_FALSE(ha->flags & BLK_MQ_F_TAG_SHARED);
  request_queue *b = make_queue(set);
  EXPECT_TRUE(set->flags & BLK_MQ_F_TAG_SHARED);
  EXPECT_TRUE(ha->flags & BLK_MQ_F_TAG_SHARED);
  EXPECT_TRUE(b->queue_hw_ctx[0]->flags & BLK_MQ_F_TAG_SHARED);

  // The share is the depth divided by the number of users, rounded up: 64 tags among 3 users give
  // 22 each, and among 20 users give 4. The allocation loop has to stop at that number even though
  // most tags are still free.
  for (int users : {3, 20}) {
    SCOPED_TRACE(users);
    std::vector<request *> held;
    request *rq = blk_mq_alloc_request(a, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
    ASSERT_FALSE(IS_ERR(rq));
    held.push_back(rq);
    EXPECT_TRUE(test_bit(BLK_MQ_S_TAG_ACTIVE, &ha->state));
    // Pretends that this many contexts are busy. It must follow the first allocation, because that
    // one marks the context active and adds it to the counter; set earlier, the number would be
    // off by one.
    atomic_set(&set->tags[0]->active_queues, users);
    while (!IS_ERR(rq = blk_mq_alloc_request(a, REQ_OP_READ, BLK_MQ_REQ_NOWAIT)))
      held.push_back(rq);
    EXPECT_EQ(-EWOULDBLOCK, PTR_ERR(rq));
    EXPECT_EQ(users == 3 ? 22u : 4u, held.size());
    EXPECT_EQ(static_cast<int>(held.size()), atomic_read(&ha->nr_active));
    for (request *r : held)
      blk_mq_free_request(r);
    EXPECT_EQ(0, atomic_read(&ha->nr_active));
    // The context keeps its active mark between the rounds, so the counter goes back to the one
    // real user. It then agrees with the mark when the context is later taken off the count.
    atomic_set(&set->tags[0]->active_queues, 1);
  }

  // With one of the queues gone the other has the tags to itself.
  blk_cleanup_queue(b);
  // This queue is already cleaned up, so it must leave the list or TearDown would clean it a
  // second time. Its disk stays in disks and is deleted there.
  queues.pop_back();
  EXPECT_FALSE(set->flags & BLK_MQ_F_TAG_SHARED);
  EXPECT_FALSE(ha->flags & BLK_MQ_F_TAG_SHARED);
}

TEST_F(BlkMq, DepthChangesResizeWithinThePoolOnly) {
  blk_mq_tag_set *set = make_set(64);
  request_queue *q = make_queue(set);
  blk_mq_hw_ctx *hctx = q->queue_hw_ctx[0];
  blk_mq_tags *tags = hctx->tags;

  // The last argument says whether the map may grow beyond its pool. Shrinking to 32 and going
  // back to 64 needs no new requests, so both work with false and keep the same tags object.
  EXPECT_EQ(0, blk_mq_tag_update_depth(hctx, &hctx->tags, 32, false));
  std::vector<request *> held;
  request *rq;
  while (!IS_ERR(rq = blk_mq_alloc_request(q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT)))
    held.push_back(rq);
  EXPECT_EQ(32u, held.size());
  for (request *r : held) {
    EXPECT_LT(r->tag, 32);
    blk_mq_free_request(r);
  }
  EXPECT_EQ(0, blk_mq_tag_update_depth(hctx, &hctx->tags, 64, false));
  EXPECT_EQ(tags, hctx->tags);  // no new pool
  // A depth of 3000 is refused even when growing is allowed, 128 because it exceeds the pool of 64
  // while growing is not allowed, and 0 in either case. A refused change leaves the old map in
  // place.
  EXPECT_EQ(-EINVAL, blk_mq_tag_update_depth(hctx, &hctx->tags, 3000, true));
  EXPECT_EQ(-EINVAL, blk_mq_tag_update_depth(hctx, &hctx->tags, 128, false));
  EXPECT_EQ(-EINVAL, blk_mq_tag_update_depth(hctx, &hctx->tags, 0, true));
  EXPECT_EQ(tags, hctx->tags);

  // nr_requests above the set's depth is stored, the depth stays.
  EXPECT_EQ(0, blk_mq_update_nr_requests(q, 128));
  EXPECT_EQ(128u, q->nr_requests);
  EXPECT_EQ(64u, hctx->tags->bitmap_tags.sb.depth);
  // The update freezes the queue while it changes the depth. A count of zero shows that the freeze
  // was undone; otherwise later submissions would block.
  EXPECT_EQ(0, atomic_read(&q->mq_freeze_depth));
}

// ---- Submission and dispatch -----------------------------------------------------

TEST_F(BlkMq, AQueueStartsWithTheSetsDefaultsAndNoScheduler) {
  blk_mq_tag_set *set = make_set(64);
  request_queue *q = make_queue(set);
  EXPECT_EQ(nullptr, q->elevator);
  EXPECT_EQ(64u, q->nr_requests);
  // With 3000 ticks for 30 seconds the tests run at 100 ticks a second, which is where the 3000 in
  // the deadline checks comes from.
  EXPECT_EQ(3000u, q->rq_timeout);  // 30 s
  EXPECT_TRUE(queue_flag_test(QUEUE_FLAG_POLL, q));
  EXPECT_TRUE(queue_flag_test(QUEUE_FLAG_NO_SG_MERGE, q));
  EXPECT_EQ(-1, q->poll_nsec);
  char page[64];
  const ssize_t n = elv_iosched_show(q, page);
  EXPECT_EQ("[none] \n", std::string(page, static_cast<size_t>(n)));  // no multi-queue scheduler exists

  const u32 cookie = submit_bio(make_bio(q, 0, REQ_OP_READ));
  EXPECT_EQ(0u, issued.size());  // queued, run from kblockd
  run_work();
  ASSERT_EQ(1u, issued.size());
  // The cookie that submit_bio returns carries the tag and the hardware queue number, here 0, and
  // blk_mq_poll later finds the request through it. It is compared only now because the tag can be
  // read from the request once the driver has it.
  EXPECT_EQ(blk_tag_to_qc_t(static_cast<unsigned int>(issued[0]->tag), 0, false), cookie);
  EXPECT_EQ(jiffies + 3000, issued[0]->deadline);
  end_all_issued();
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(BLK_STS_OK, done[0].status);
}

// The scheduler attribute of a multi-queue queue: its set may take no
// scheduler at all, and then any choice is accepted and ignored, even before
// the queue is registered; otherwise only "none" exists.
TEST_F(BlkMq, ASetWithoutSchedulersIgnoresTheChoice) {
  struct {
    unsigned int flags;
    bool registered;
    const char *value;
    ssize_t result;
  } cases[] = {
      {BLK_MQ_F_SHOULD_MERGE, true, "deadline", -EINVAL},
      {BLK_MQ_F_SHOULD_MERGE, true, "none\n", 5},
      {BLK_MQ_F_SHOULD_MERGE, false, "deadline", -ENOENT},
      {BLK_MQ_F_SHOULD_MERGE | BLK_MQ_F_NO_SCHED, true, "deadline", 8},
      {BLK_MQ_F_NO_SCHED, false, "noop", 4},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.value) + (c.flags & BLK_MQ_F_NO_SCHED ? " without schedulers" : ""));
    request_queue *q = make_queue(make_set(8, 0, &fake_ops, c.flags));
    // The flag is set by hand with no sysfs directory behind it. It is cleared again at the end of
    // the round, before TearDown cleans up the queue.
    if (c.registered)
      queue_flag_set(QUEUE_FLAG_REGISTERED, q);
    mutex_lock(&q->sysfs_lock);
    // On success a store returns the number of bytes it took, so "none\n" gives 5 and an ignored
    // "deadline" gives 8. The lock is held around the call as it is for a write to the attribute.
    EXPECT_EQ(c.result, elv_iosched_store(q, c.value, strlen(c.value)));
    mutex_unlock(&q->sysfs_lock);
    EXPECT_EQ(nullptr, q->elevator);
    queue_flag_clear(QUEUE_FLAG_REGISTERED, q);
  }
}

TEST_F(BlkMq, APlugMergesSequentialWritesAndFlushesAtSixteen) {
  blk_mq_tag_set *set = make_set(64);
  request_queue *q = make_queue(set);
  blk_plug plug;
  blk_start_plug(&plug);
  submit_bio(make_bio(q, 0));
  // Starts at sector 8, where the 8 sectors of the first bio end, so the two become one request of
  // 8192 bytes. Each bio still completes by itself, hence two entries in done.
  submit_bio(make_bio(q, 8, REQ_OP_WRITE, 4096, 65));
  blk_finish_plug(&plug);
  ASSERT_EQ(1u, issued.size());
  EXPECT_EQ(8192u, blk_rq_bytes(issued[0]));
  end_all_issued();
  EXPECT_EQ(2u, done.size());

  // Sixteen separate requests fill the plug; the seventeenth sends them out.
  blk_start_plug(&plug);
  // The bios are 100 sectors apart and 8 long, so none can merge and each takes its own place in
  // the plug.
  for (u64 i = 0; i < 16; i++)
    submit_bio(make_bio(q, 1000 + i * 100));
  EXPECT_EQ(0u, issued.size());
  // The full plug is sent out before this request is added, so 16 are issued and this one waits
  // for blk_finish_plug. No run_work is needed: flushing a plug here dispatches directly.
  submit_bio(make_bio(q, 5000));
  EXPECT_EQ(16u, issued.size());
  blk_finish_plug(&plug);
  ASSERT_EQ(17u, issued.size());
  for (size_t i = 1; i < 16; i++)
    EXPECT_LT(blk_rq_pos(issued[i - 1]), blk_rq_pos(issued[i]));  // sorted by sector
  EXPECT_EQ(5000u, blk_rq_pos(issued[16]));
  end_all_issued();

  // A plugged request of 128 KiB sends the plug out before the next one.
  blk_queue_max_hw_sectors(q, 1024);
  blk_start_plug(&plug);
  // 32 pages of 4096 bytes make exactly 128 KiB, or 256 sectors. The queue limit was raised to
  // 1024 sectors first so that the bio stays in one request instead of being split.
  bio *big = bio_alloc(GFP_KERNEL, 32);
  big->bi_disk = disk_of(q);
  big->bi_opf = REQ_OP_WRITE;
  big->bi_iter.bi_sector = 20000;
  big->bi_end_io = record_end_io;
  for (unsigned long pfn = 100; pfn < 132; pfn++)
    ASSERT_EQ(4096, bio_add_page(big, &mem_map[pfn], 4096, 0));
  submit_bio(big);
  EXPECT_EQ(0u, issued.size());
  submit_bio(make_bio(q, 30000));
  ASSERT_EQ(1u, issued.size());
  EXPECT_EQ(128u * 1024, blk_rq_bytes(issued[0]));
  blk_finish_plug(&plug);
  EXPECT_EQ(2u, issued.size());
}

TEST_F(BlkMq, ABusyDriverGetsTheSameRequestFirstOnTheNextRun) {
  blk_mq_tag_set *set = make_set(64);
  request_queue *q = make_queue(set);
  // A single refusal: the request at sector 0 is turned down once and offered again on the rerun,
  // when the driver takes it. If it had gone to the back of the queue, the request at 100 would
  // have been issued first.
  answers = {BLK_STS_RESOURCE};
  submit_bio(make_bio(q, 0));
  submit_bio(make_bio(q, 100));
  run_work();
  ASSERT_EQ(2u, issued.size());
  EXPECT_EQ(0u, blk_rq_pos(issued[0]));
  EXPECT_EQ(100u, blk_rq_pos(issued[1]));

  // A driver error ends that request with an I/O error; the next goes on.
  end_all_issued();
  done.clear();
  // Any answer other than OK or a shortage of resources is final. The request at 200 never starts
  // and its bio gets BLK_STS_IOERR, not the driver's own code, while the request at 300 meets an
  // empty list of answers and is accepted.
  answers = {BLK_STS_NOTSUPP};
  submit_bio(make_bio(q, 200));
  submit_bio(make_bio(q, 300));
  run_work();
  ASSERT_EQ(1u, issued.size());
  EXPECT_EQ(300u, blk_rq_pos(issued[0]));
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(BLK_STS_IOERR, done[0].status);
}

TEST_F(BlkMq, AFreedRequestRestartsAContextWithWorkPending) {
  blk_mq_tag_set *set = make_set(64);
  request_queue *q = make_queue(set);
  blk_mq_hw_ctx *hctx = q->queue_hw_ctx[0];
  request *held = blk_mq_alloc_request(q, REQ_OP_READ, 0);
  request *waiting = blk_mq_alloc_request(q, REQ_OP_READ, 0);
  ASSERT_FALSE(IS_ERR(held));
  ASSERT_FALSE(IS_ERR(waiting));
  // Marks the context as waiting for a request to finish, as dispatch does when it cannot go on.
  // The insertion below asks for no run, so only freeing the held request can get the waiting one
  // moving; without that restart it would stay queued.
  set_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state);
  blk_mq_sched_insert_request(waiting, false, false, false, false);
  run_work();
  EXPECT_EQ(0u, issued.size());

  blk_mq_free_request(held);
  EXPECT_FALSE(test_bit(BLK_MQ_S_SCHED_RESTART, &hctx->state));
  EXPECT_EQ(0u, issued.size());  // the rerun comes from kblockd
  run_work();
  ASSERT_EQ(1u, issued.size());
  EXPECT_EQ(waiting, issued[0]);
}

TEST_F(BlkMq, InFlightCountsTakeStartedRequestsOfThePartition) {
  blk_mq_tag_set *set = make_set(64);
  request_queue *q = make_queue(set);
  submit_bio(make_bio(q, 0, REQ_OP_READ));
  submit_bio(make_bio(q, 100));
  host::run_work();  // the system queue only: both wait for kblockd
  hd_struct *whole = &disk_of(q)->part0;
  // Both counters start at 9 so that the zeros checked below must have been written by the call.
  unsigned int inflight[2] = {9, 9};
  blk_mq_in_flight(q, whole, inflight);
  EXPECT_EQ(0u, inflight[0]);  // none started yet
  EXPECT_EQ(0u, inflight[1]);
  // This variant splits by direction, reads in slot 0 and writes in slot 1, and also counts
  // requests that hold a tag but have not started. That is why it sees both while blk_mq_in_flight
  // sees none.
  blk_mq_in_flight_rw(q, whole, inflight);
  EXPECT_EQ(1u, inflight[0]);
  EXPECT_EQ(1u, inflight[1]);
  run_work();
  ASSERT_EQ(2u, issued.size());
  blk_mq_in_flight(q, whole, inflight);
  EXPECT_EQ(2u, inflight[0]);
  EXPECT_EQ(0u, inflight[1]);  // the whole disk: no second count
  // A unique tag holds the hardware queue number in its upper half and the tag in the lower. On
  // queue 0 the upper half is zero and the two values are equal.
  EXPECT_EQ(static_cast<u32>(issued[0]->tag), blk_mq_unique_tag(issued[0]));
}

TEST_F(BlkMq, ANoWaitBioWithoutATagEndsWithAgain) {
  blk_mq_tag_set *set = make_set(2);
  request_queue *q = make_queue(set);
  request *a = blk_mq_alloc_request(q, REQ_OP_READ, 0);
  request *b = blk_mq_alloc_request(q, REQ_OP_READ, 0);
  ASSERT_FALSE(IS_ERR(a));
  ASSERT_FALSE(IS_ERR(b));
  // Both tags are taken, so the bio cannot get one without sleeping. It completes inside
  // submit_bio, and since no request was made there is no cookie to poll for.
  EXPECT_EQ(BLK_QC_T_NONE, submit_bio(make_bio(q, 0, REQ_OP_WRITE | REQ_NOWAIT)));
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(BLK_STS_AGAIN, done[0].status);
  // These requests were never given to the driver, so they are not in issued and TearDown would
  // not end them. Left allocated, they would keep the queue's cleanup waiting.
  blk_mq_free_request(a);
  blk_mq_free_request(b);
}

// A global, so that the schedule hook, a lambda without captures, can reach the request it has to
// free.
request *tag_holder;

TEST_F(BlkMq, AnAllocationWithoutAFreeTagSleepsUntilOneIsFreed) {
  blk_mq_tag_set *set = make_set(2);
  request_queue *q = make_queue(set);
  tag_holder = blk_mq_alloc_request(q, REQ_OP_READ, 0);
  request *other = blk_mq_alloc_request(q, REQ_OP_READ, 0);
  ASSERT_FALSE(IS_ERR(tag_holder));
  ASSERT_FALSE(IS_ERR(other));
  const int freed_tag = tag_holder->tag;
  // The hook runs in place of the sleep and plays the other side that gives back a tag. It is
  // removed right after the allocation, since running again it would free the same request twice.
  host::schedule_hook = [] { blk_mq_free_request(tag_holder); };
  const int sleeps = host::schedule_calls;
  request *rq = blk_mq_alloc_request(q, REQ_OP_READ, 0);
  host::schedule_hook = nullptr;
  ASSERT_FALSE(IS_ERR(rq));
  EXPECT_EQ(sleeps + 1, host::schedule_calls);
  // Only one tag had been given back, so the woken allocation must have received that one.
  EXPECT_EQ(freed_tag, rq->tag);
  EXPECT_EQ(TASK_RUNNING, blk_host::task.state);
  blk_mq_free_request(rq);
  blk_mq_free_request(other);
}

TEST_F(BlkMq, ABioMergesOnlyIntoTheEightNewestRequests) {
  blk_mq_tag_set *set = make_set(64);
  request_queue *q = make_queue(set);
  for (u64 i = 0; i < 9; i++)
    submit_bio(make_bio(q, i * 100));
  // The request at sector 0 ends where this bio starts, but eight newer ones lie in front of it
  // and the search does not reach it. The bio becomes a tenth request, which leaves the one at 800
  // still well within reach of the next bio.
  submit_bio(make_bio(q, 8));    // would continue the ninth newest
  submit_bio(make_bio(q, 808));  // continues the newest
  run_work();
  ASSERT_EQ(10u, issued.size());
  EXPECT_EQ(8192u, blk_rq_bytes(issued[8]));
  EXPECT_EQ(8u, blk_rq_pos(issued[9]));
  EXPECT_EQ(1u, q->queue_ctx->rq_merged);
}

// Neither the plug nor the software queue merges a bio marked not to merge.
TEST_F(BlkMq, ANoMergeBioIsNeverMerged) {
  struct {
    bool plugged;
    u32 flag;
    size_t requests;
  } cases[] = {{false, 0, 1}, {false, REQ_NOMERGE, 2}, {true, 0, 1}, {true, REQ_NOMERGE, 2}};
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.plugged ? "plugged" : "queued") + (c.flag ? " marked" : ""));
    // A fresh queue for each case, so that a request or merge state from the previous case cannot
    // take part.
    request_queue *q = make_queue(make_set(64));
    blk_plug plug;
    if (c.plugged)
      blk_start_plug(&plug);
    submit_bio(make_bio(q, 0));
    submit_bio(make_bio(q, 8, REQ_OP_WRITE | c.flag, 4096, 65));
    if (c.plugged)
      blk_finish_plug(&plug);
    run_work();
    EXPECT_EQ(c.requests, issued.size());
    end_all_issued();
  }
}

TEST_F(BlkMq, AQuiescedQueueTakesBiosAndDispatchesNone) {
  blk_mq_tag_set *set = make_set(64);
  request_queue *q = make_queue(set);
  // Quiescing stops dispatch but not entry: the bio gets its request and waits. Even the direct
  // run below passes nothing to the driver, and unquiescing starts the queue again by itself.
  blk_mq_quiesce_queue(q);
  submit_bio(make_bio(q, 0));
  run_work();
  blk_mq_run_hw_queues(q, false);
  EXPECT_EQ(0u, issued.size());
  blk_mq_unquiesce_queue(q);
  run_work();
  EXPECT_EQ(1u, issued.size());
}

TEST_F(BlkMq, AStoppedContextWaitsForItsDelayedRestart) {
  blk_mq_tag_set *set = make_set(64);
  request_queue *q = make_queue(set);
  blk_mq_hw_ctx *hctx = q->queue_hw_ctx[0];
  blk_mq_stop_hw_queue(hctx);
  EXPECT_TRUE(blk_mq_queue_stopped(q));
  submit_bio(make_bio(q, 0));
  run_work();
  blk_mq_run_hw_queue(hctx, false);
  EXPECT_EQ(0u, issued.size());
  // The delayed work clears the stopped state and then runs the queue. run_work executes it
  // although jiffies has not moved, so the test need not wait out the 100 ms.
  blk_mq_delay_queue(hctx, 100);
  run_work();
  EXPECT_EQ(1u, issued.size());
  EXPECT_FALSE(blk_mq_queue_stopped(q));
}

TEST_F(BlkMq, FreezesNestAndTheLastUnfreezeWakesTheQueue) {
  blk_mq_tag_set *set = make_set(64);
  request_queue *q = make_queue(set);
  blk_mq_freeze_queue(q);
  blk_mq_freeze_queue(q);
  blk_mq_unfreeze_queue(q);
  // After two freezes and one unfreeze the depth is still 1, so entry is refused. Passing true
  // asks for an answer at once; a waiting entry would block here, as nobody else could thaw the
  // queue.
  EXPECT_EQ(-EBUSY, blk_queue_enter(q, true));
  blk_mq_unfreeze_queue(q);
  EXPECT_EQ(0, blk_queue_enter(q, true));
  // Gives back the reference that the successful entry took; a later freeze or cleanup would
  // otherwise wait for it.
  blk_queue_exit(q);
}

TEST_F(BlkMq, FlushesRunAroundTheDataOnAWriteBackCache) {
  blk_mq_tag_set *set = make_set(64);
  request_queue *q = make_queue(set);

  // Without a write-back cache an empty flush is done at once and a FUA
  // write goes out as a plain write.
  submit_bio(make_bio(q, 0, REQ_OP_WRITE | REQ_PREFLUSH, 0));
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(BLK_STS_OK, done[0].status);
  submit_bio(make_bio(q, 8, REQ_OP_WRITE | REQ_FUA));
  run_work();
  ASSERT_EQ(1u, issued.size());
  EXPECT_FALSE(issued[0]->cmd_flags & REQ_FUA);
  end_all_issued();
  done.clear();

  // With one (and no FUA): flush, data, flush, then the bio completes.
  blk_queue_write_cache(q, true, false);
  submit_bio(make_bio(q, 16, REQ_OP_WRITE | REQ_PREFLUSH | REQ_FUA));
  const u32 steps[] = {REQ_OP_FLUSH, REQ_OP_WRITE, REQ_OP_FLUSH};
  // Each round ends the single request in the driver's hands, and that completion queues the next
  // step. The bio must not complete in between, because its data is not durable before the last
  // flush is done.
  for (u32 op : steps) {
    SCOPED_TRACE(op);
    run_work();
    ASSERT_EQ(1u, issued.size());
    EXPECT_EQ(op, req_op(issued[0]));
    EXPECT_EQ(0u, done.size());
    end_all_issued();
  }
  run_work();
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(BLK_STS_OK, done[0].status);
  EXPECT_EQ(0u, issued.size());
  // The flush borrowed the data request's tag and gave it back.
  blk_mq_tags *tags = q->queue_hw_ctx[0]->tags;
  // All tags are free again. A flush that kept the borrowed tag, or freed it in addition to the
  // data request, would show up in this count or in the next allocations.
  EXPECT_EQ(0u, sbitmap_weight(&tags->bitmap_tags.sb));
}

// ---- Completion, requeue, time-outs and polling -----------------------------------

TEST_F(BlkMq, RequestsRequeuedAtTheHeadGoBackFirst) {
  blk_mq_tag_set *set = make_set(64);
  request_queue *q = make_queue(set);
  for (u64 i = 0; i < 4; i++)
    submit_bio(make_bio(q, i * 100));
  run_work();
  ASSERT_EQ(4u, issued.size());
  // The requests keep their tags and addresses through the requeue, so the saved pointers can be
  // compared with what the driver receives the second time.
  std::vector<request *> first = issued;
  issued.clear();
  const bool at_head[] = {false, true, false, true};
  for (int i = 0; i < 4; i++) {
    // The request has to leave the started state before it goes on the requeue list, since it will
    // be started again. Adding it does not run the queue; the kick below moves the whole list at
    // once.
    __blk_mq_requeue_request(first[i]);
    EXPECT_FALSE(blk_mq_request_started(first[i]));
    blk_mq_add_to_requeue_list(first[i], at_head[i], false);
  }
  blk_mq_kick_requeue_list(q);
  run_work();
  ASSERT_EQ(4u, issued.size());
  // Requests 1 and 3 were both put at the head and the test leaves their mutual order open.
  // Requests 0 and 2 went to the tail and must follow in the order they were added.
  EXPECT_TRUE(issued[0] == first[1] || issued[0] == first[3]);
  EXPECT_TRUE(issued[1] == first[1] || issued[1] == first[3]);
  EXPECT_EQ(first[0], issued[2]);
  EXPECT_EQ(first[2], issued[3]);
}

TEST_F(BlkMq, TimeOutVerdictsDecideTheLateRequest) {
  struct {
    int verdict;
    int completions;
    bool still_started;
    bool rearmed;
    const char *message;
  } cases[] = {
      {BLK_EH_HANDLED, 1, false, false, nullptr},
      {BLK_EH_NOT_HANDLED, 0, true, false, nullptr},
      {BLK_EH_RESET_TIMER, 0, true, true, nullptr},
      {7, 0, true, false, "block: bad eh return: 7\n"},
  };
  blk_mq_tag_set *set = make_set(64);
  request_queue *q = make_queue(set);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.verdict);
    host::reset_printk();
    completions = 0;
    timeout_verdict = c.verdict;
    submit_bio(make_bio(q, 0));
    run_work();
    ASSERT_EQ(1u, issued.size());
    request *rq = issued[0];
    issued.clear();
    const unsigned long deadline = rq->deadline;
    // A request counts as late from the tick of its deadline on, so no extra tick is added. The
    // scan is called directly instead of through its timer.
    jiffies = deadline;
    blk_mq_timeout_work(&q->timeout_work);
    EXPECT_EQ(c.completions, completions);
    EXPECT_EQ(c.still_started, blk_mq_request_started(rq));
    if (c.message) {
      EXPECT_TRUE(logged(c.message)) << host::printk_messages.text;
    }
    if (c.rearmed) {
      EXPECT_EQ(jiffies + 3000, rq->deadline);
      EXPECT_FALSE(test_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags));
    }
    // The driver's own completion: ignored once the time-out claimed it.
    blk_mq_complete_request(rq);
    // The time-out claims a request by marking it complete, which makes the driver's own
    // completion do nothing. A timer reset drops the claim, so for that verdict the completion
    // counts and takes completions from 0 to 1.
    const bool claimed = c.verdict != BLK_EH_RESET_TIMER;
    EXPECT_EQ(c.completions + (claimed ? 0 : 1), completions);
    // For an unhandled or unknown verdict the request stays started with its completion claimed.
    // The test must end it here, because issued was cleared above and TearDown would not find it.
    if (blk_mq_request_started(rq) && claimed)
      blk_mq_end_request(rq, BLK_STS_OK);  // the driver finishes it itself
    EXPECT_EQ(1u, done.size());
    done.clear();
  }
}

TEST_F(BlkMq, ACompletionAheadOfItsTimeOutIsNotTimedOut) {
  blk_mq_tag_set *set = make_set(64);
  request_queue *q = make_queue(set);
  complete_ends = false;  // the driver completes now, ends later
  timeout_verdict = BLK_EH_HANDLED;
  submit_bio(make_bio(q, 0));
  run_work();
  ASSERT_EQ(1u, issued.size());
  request *rq = issued[0];
  blk_mq_complete_request(rq);
  // One tick past the deadline, with the request started but already completed. The scan must
  // leave it alone: asking the driver now could end it a second time.
  jiffies = rq->deadline + 1;
  blk_mq_timeout_work(&q->timeout_work);
  EXPECT_EQ(0, timeouts_asked);
  EXPECT_EQ(1, completions);
  blk_mq_end_request(rq, BLK_STS_OK);
  issued.clear();
  EXPECT_EQ(1u, done.size());

  // With no started request left the scan rearms nothing.
  const timer_list *before = host::last_mod_timer();
  blk_mq_timeout_work(&q->timeout_work);
  EXPECT_EQ(before, host::last_mod_timer());
}

TEST_F(BlkMq, WithoutATimeoutOperationALateRequestIsRearmed) {
  blk_mq_tag_set *set = make_set(64, 0, &no_timeout_ops);
  request_queue *q = make_queue(set);
  submit_bio(make_bio(q, 0));
  run_work();
  ASSERT_EQ(1u, issued.size());
  jiffies = issued[0]->deadline;
  blk_mq_timeout_work(&q->timeout_work);
  // Without a driver operation to ask, the request gets another full period counted from the
  // present jiffies, not from its old deadline.
  EXPECT_EQ(jiffies + 3000, issued[0]->deadline);
  EXPECT_TRUE(blk_mq_request_started(issued[0]));
}

TEST_F(BlkMq, PollingAsksTheDriverUntilItFindsTheCompletion) {
  blk_mq_tag_set *set = make_set(64);
  request_queue *q = make_queue(set);
  EXPECT_FALSE(blk_mq_poll(q, BLK_QC_T_NONE));
  EXPECT_EQ(0, polls);

  const u32 cookie = submit_bio(make_bio(q, 0, REQ_OP_READ));
  run_work();
  poll_answers[0] = poll_answers[1] = 0;
  // The answers 0, 0, 1 make one poll call the driver three times: two find nothing and the third
  // finds the completion. The counters below therefore show one poll considered, three calls and
  // one success.
  poll_answers[2] = poll_answers[3] = 1;
  blk_host::task.state = TASK_UNINTERRUPTIBLE;  // as a waiter sets it
  EXPECT_TRUE(blk_mq_poll(q, cookie));
  EXPECT_EQ(TASK_RUNNING, blk_host::task.state);
  blk_mq_hw_ctx *hctx = q->queue_hw_ctx[0];
  EXPECT_EQ(1u, hctx->poll_considered);
  EXPECT_EQ(3u, hctx->poll_invoked);
  EXPECT_EQ(1u, hctx->poll_success);
  EXPECT_FALSE(test_bit(REQ_ATOM_POLL_SLEPT, &issued[0]->atomic_flags));  // poll_nsec -1: no sleep

  // A give-up answer ends the busy poll; a cookie of no request finds none.
  polls = 0;
  poll_answers[0] = -1;
  blk_host::task.state = TASK_UNINTERRUPTIBLE;
  EXPECT_FALSE(blk_mq_poll(q, cookie));
  // Tag 63 was never handed out, and the next cookie names hardware queue 5 on a queue that has
  // just one. Both must be rejected without following a pointer to a request.
  EXPECT_FALSE(blk_mq_poll(q, blk_tag_to_qc_t(63, 0, false)));
  EXPECT_FALSE(blk_mq_poll(q, blk_tag_to_qc_t(0, 5, false)));
  blk_host::task.state = TASK_RUNNING;
}

// ---- The mq directory ---------------------------------------------------------------

void no_kobj_release(kobject *) {}
// The device below lives on the test's stack, so its release has nothing to free. The kobject code
// still expects a release function and complains about a type without one.
const kobj_type plain_ktype = {.release = no_kobj_release};

TEST_F(BlkMq, TheMqDirectoryShowsEachContextReadOnly) {
  blk_mq_tag_set *set = make_set(64);
  request_queue *q = make_queue(set);
  blk_mq_hw_ctx *hctx = q->queue_hw_ctx[0];
  device dev{};
  kobject_init(&dev.kobj, &plain_ktype);
  ASSERT_EQ(0, kobject_add(&dev.kobj, nullptr, "mqd"));
  q->kobj.parent = &dev.kobj;  // as the queue directory under its disk

  ASSERT_EQ(0, blk_mq_register_dev(&dev, q));
  EXPECT_TRUE(q->mq_sysfs_init_done);
  EXPECT_STREQ("mq", kobject_name(&q->mq_kobj));
  EXPECT_EQ(&dev.kobj, q->mq_kobj.parent);
  EXPECT_STREQ("0", kobject_name(&hctx->kobj));
  EXPECT_EQ(&q->mq_kobj, hctx->kobj.parent);
  EXPECT_STREQ("cpu0", kobject_name(&q->queue_ctx->kobj));
  EXPECT_EQ(&hctx->kobj, q->queue_ctx->kobj.parent);

  const sysfs_ops *ops = hctx->kobj.ktype->sysfs_ops;
  attribute **attrs = hctx->kobj.ktype->default_attrs;
  const char *names[] = {"nr_tags", "nr_reserved_tags", "cpu_list"};
  const char *values[] = {"64\n", "0\n", "0\n"};
  char page[PAGE_SIZE];
  for (int i = 0; i < 3; i++) {
    ASSERT_NE(nullptr, attrs[i]);
    // Checks names, modes and values by position, so the order of the attributes matters here, as
    // does the null pointer that ends the array.
    EXPECT_STREQ(names[i], attrs[i]->name);
    EXPECT_EQ(0444, attrs[i]->mode);
    const ssize_t n = ops->show(&hctx->kobj, attrs[i], page);
    ASSERT_GT(n, 0);
    EXPECT_EQ(values[i], std::string(page, static_cast<size_t>(n)));
    EXPECT_EQ(-EIO, ops->store(&hctx->kobj, attrs[i], "1\n", 2));
  }
  EXPECT_EQ(nullptr, attrs[3]);
  // Once the queue is dying the attribute must not read its tags any more and returns an error.
  // The flag is cleared again so that the rest of the test and the cleanup meet a normal queue.
  queue_flag_set(QUEUE_FLAG_DYING, q);
  EXPECT_EQ(-ENOENT, ops->show(&hctx->kobj, attrs[0], page));
  queue_flag_clear(QUEUE_FLAG_DYING, q);

  blk_mq_unregister_dev(&dev, q);
  EXPECT_FALSE(q->mq_sysfs_init_done);
  EXPECT_FALSE(q->mq_kobj.state_in_sysfs);
  EXPECT_FALSE(hctx->kobj.state_in_sysfs);
  EXPECT_FALSE(q->queue_ctx->kobj.state_in_sysfs);
  // Context changes re-add nothing while the directory is gone.
  EXPECT_EQ(0, blk_mq_sysfs_register(q));
  EXPECT_FALSE(hctx->kobj.state_in_sysfs);
  // The device goes out of scope at the end of this test, while the queue lives on until TearDown.
  // The pointer is dropped so that the queue is not left with a dead parent.
  q->kobj.parent = nullptr;
  kobject_del(&dev.kobj);
  kobject_put(&dev.kobj);
  EXPECT_EQ(0, host::warnings.count);
}

TEST_F(BlkMq, AdaptivePollingSleepsHalfTheMeanOnceStatisticsExist) {
  blk_mq_tag_set *set = make_set(64);
  request_queue *q = make_queue(set);
  // Zero selects adaptive polling, where the sleep is worked out from past latencies; the default
  // of -1 never sleeps.
  q->poll_nsec = 0;
  const u32 cookie = submit_bio(make_bio(q, 0, REQ_OP_READ));
  run_work();
  ASSERT_EQ(1u, issued.size());
  request *rq = issued[0];
  poll_answers[0] = 1;

  // The first poll switches the statistics on and does not sleep.
  EXPECT_TRUE(blk_mq_poll(q, cookie));
  EXPECT_TRUE(queue_flag_test(QUEUE_FLAG_POLL_STATS, q));
  EXPECT_TRUE(queue_flag_test(QUEUE_FLAG_STATS, q));
  EXPECT_FALSE(test_bit(REQ_ATOM_POLL_SLEPT, &rq->atomic_flags));
  EXPECT_EQ(1, polls);

  // With figures for 4 KiB reads it sleeps once, without asking the driver,
  // until its timer fires.
  q->poll_stat[6].nr_samples = 3;
  // Bucket 6 holds reads of 4 KiB, the size of the bio above. Half of this mean gives a sleep of
  // 1000 ns.
  q->poll_stat[6].mean = 2000;
  polls = 0;
  // Stands in for the sleep timer: clearing the sleeper's task tells the waiting loop that the
  // timer has fired, and the running state ends the sleep. If task stayed set, the loop would go
  // back to sleep.
  host::schedule_hook = [] {
    blk_host::poll_sleeper->task = nullptr;
    blk_host::task.state = TASK_RUNNING;
  };
  const int sleeps = host::schedule_calls;
  EXPECT_TRUE(blk_mq_poll(q, cookie));
  host::schedule_hook = nullptr;
  EXPECT_EQ(sleeps + 1, host::schedule_calls);
  EXPECT_TRUE(test_bit(REQ_ATOM_POLL_SLEPT, &rq->atomic_flags));
  EXPECT_EQ(0, polls);
  EXPECT_TRUE(blk_mq_poll(q, cookie));  // slept already: busy polling now
  EXPECT_EQ(1, polls);

  // A request started while statistics are on opens a window when it
  // completes; one started before does not.
  blk_mq_complete_request(rq);
  // This request started before the first poll switched the statistics on, so it carries no issue
  // stamp to measure from and its completion must not open a window.
  EXPECT_FALSE(host::timer_pending(&q->poll_cb->timer));
  submit_bio(make_bio(q, 100, REQ_OP_READ));
  run_work();
  ASSERT_EQ(2u, issued.size());
  EXPECT_TRUE(issued[1]->rq_flags & RQF_STATS);
  blk_mq_complete_request(issued[1]);
  EXPECT_TRUE(host::timer_pending(&q->poll_cb->timer));
  issued.clear();
}

TEST_F(BlkMq, TheProcessorMapSendsTheOnlyProcessorToOneQueue) {
  // The map is indexed by processor and holds a queue number. It starts with 7, which is no valid
  // queue here, so the 0 checked below must come from the call.
  unsigned int map[1] = {7};
  blk_mq_tag_set set{};
  set.mq_map = map;
  set.nr_hw_queues = 3;
  EXPECT_EQ(0, blk_mq_map_queues(&set));
  EXPECT_EQ(0u, map[0]);
  EXPECT_EQ(0, blk_mq_hw_queue_to_node(map, 0));
  // Queues 1 and 2 have no processor mapped to them, and the lookup answers -1, no preferred node.
  EXPECT_EQ(-1, blk_mq_hw_queue_to_node(map, 1));
  EXPECT_EQ(0, blk_mq_pci_map_queues(&set, nullptr));
  EXPECT_EQ(2u, map[0]);  // every vector's affinity holds it: the last queue wins
}

// ---- Latency statistics ------------------------------------------------------------

TEST_F(BlkMq, PollBucketsGoByDirectionAndSize) {
  // The bucket is twice the whole part of log2(bytes) minus 9, plus 1 for a write. A read of 4096
  // gives 2 * (12 - 9) = 6, and a write of 1023 gives 2 * 0 + 1 = 1. Below 512 bytes there is no
  // bucket, and a write of 1 MiB would give 23 but is held to the last write bucket, 15.
  struct {
    u32 op;
    unsigned int bytes;
    int bucket;
  } cases[] = {
      {REQ_OP_READ, 4096, 6},    {REQ_OP_WRITE, 4096, 7},  {REQ_OP_WRITE, 1u << 20, 15},
      {REQ_OP_READ, 256, -1},    {REQ_OP_READ, 0, -1},     {REQ_OP_READ, 512, 0},
      {REQ_OP_WRITE, 1023, 1},   {REQ_OP_READ, 65536, 14},
  };
  for (const auto &c : cases) {
    request rq{};
    rq.cmd_flags = c.op;
    rq.__data_len = c.bytes;
    EXPECT_EQ(c.bucket, blk_mq_poll_stats_bkt(&rq)) << c.op << " " << c.bytes;
  }
}

TEST_F(BlkMq, SamplesFoldInBatchesOf64AndWindowsKeepEmptyBuckets) {
  blk_mq_tag_set *set = make_set(64);
  request_queue *q = make_queue(set);
  blk_stat_callback *cb = q->poll_cb;
  blk_stat_add_callback(q, cb);
  EXPECT_TRUE(queue_flag_test(QUEUE_FLAG_STATS, q));
  blk_stat_activate_msecs(cb, 100);

  request rq{};
  rq.q = q;
  rq.cmd_flags = REQ_OP_READ;
  rq.__data_len = 4096;
  // The clock is set by hand: the stamp is taken at 5000000 and the samples come 1000 ns later, so
  // each has the same latency and the mean must be exactly 1000.
  host::ktime_now = 5000000;
  blk_stat_set_issue(&rq.issue_stat, 8);
  EXPECT_EQ(8u, blk_stat_size(rq.issue_stat));
  host::ktime_now += 1000;
  for (int i = 0; i < 63; i++)
    blk_stat_add(&rq);
  blk_rq_stat *s = &cb->cpu_stat[6];
  EXPECT_EQ(63, s->nr_batch);
  EXPECT_EQ(0, s->nr_samples);
  // A full batch is folded before the new sample is added, so the 64th call moves 63 samples into
  // the mean and starts the next batch with 1.
  blk_stat_add(&rq);
  EXPECT_EQ(1000, s->mean);
  EXPECT_EQ(63, s->nr_samples);
  EXPECT_EQ(1, s->nr_batch);

  // A clock that wrapped below the stamp gives no sample.
  host::ktime_now = 4000000;
  blk_stat_add(&rq);
  EXPECT_EQ(1, s->nr_batch);

  // Gives the write bucket older figures. No write is sampled in this window, so they must survive
  // when the window closes.
  q->poll_stat[7].nr_samples = 5;
  q->poll_stat[7].mean = 777;
  ASSERT_TRUE(host::run_timer(&cb->timer));
  // The timer's handler also folds the unfinished batch: 63 samples already in the mean plus 1
  // waiting give 64. The sample taken with the clock set back is not among them.
  EXPECT_EQ(64, q->poll_stat[6].nr_samples);
  EXPECT_EQ(1000, q->poll_stat[6].mean);
  EXPECT_EQ(1000u, q->poll_stat[6].min);
  EXPECT_EQ(777, q->poll_stat[7].mean);  // no sample this window: kept
  EXPECT_EQ(0, cb->cpu_stat[6].nr_samples);

  // The window is over: further samples are not recorded.
  host::ktime_now = 5001000;
  blk_stat_add(&rq);
  EXPECT_EQ(0, cb->cpu_stat[6].nr_batch);
  blk_stat_remove_callback(q, cb);
  // The flag drops when the last callback is gone, so later requests skip the time stamp and the
  // sampling.
  EXPECT_FALSE(queue_flag_test(QUEUE_FLAG_STATS, q));
}

}  // namespace
