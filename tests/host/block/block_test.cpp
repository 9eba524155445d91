// The block layer on the host: bios and bio sets, submission through a
// bio-based queue and a request-based queue on the stand-in FIFO scheduler,
// the request pool, plugs, limits, splitting and merging, completion,
// accounting and time-outs. The test plays the drivers: the bio-based
// queue records each bio and ends it; the request-based queue's request
// function takes requests off the dispatch list for the test to complete.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <host/alloc.h>
#include <host/printk.h>
#include <host/services.h>
#include <zavik/bio.h>
#include <zavik/backing-dev.h>
#include <zavik/blkdev.h>
#include <zavik/iocontext.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/kdev_t.h>
#include <zavik/mm_types.h>
#include <zavik/moduleparam.h>
#include <zavik/printk.h>
#include <zavik/scatterlist.h>
#include <zavik/slab.h>
#include <zavik/uio.h>
#include <zavik/workqueue.h>
#include <zavik/writeback.h>

#include "blk.h"
#include "block_env.h"
#include <zavik/elevator.h>

using namespace zavik;

namespace {

// ---- Fixtures ------------------------------------------------------------------

void no_release(percpu_ref *) {}

// A disk of `capacity` sectors with partition 1 at 100 (200 sectors) and
// partition 2 at 300 (300 sectors).
struct fake_disk {
  gendisk disk{};
  hd_struct p1{}, p2{};
  // The object points into itself: tbl.part is this array, disk.part_tbl is the table below, and
  // each partition points back at disk. A fake_disk must therefore not be copied or moved, which
  // is why the fixture creates it with new and keeps pointers.
  hd_struct *parts[3];
  disk_part_tbl tbl{};

  fake_disk(const char *name, u64 capacity, request_queue *q) {
    ::snprintf(disk.disk_name, sizeof(disk.disk_name), "%s", name);
    set_capacity(&disk, capacity);
    disk.queue = q;
    // Slot 0 is the whole disk, whose hd_struct is embedded in the gendisk, so the index in this
    // array is also the partition number stored in partno.
    hd_struct *all[3] = {&disk.part0, &p1, &p2};
    for (int i = 0; i < 3; i++) {
      all[i]->partno = i;
      all[i]->disk = &disk;
      EXPECT_EQ(0, percpu_ref_init(&all[i]->ref, no_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL));
      parts[i] = all[i];
    }
    // Partition 1 covers sectors 100 to 299 and partition 2 sectors 300 to 599. Tests rely on
    // these numbers: sector 0 of partition 2 must arrive as 300, and sector 696 of it becomes 996.
    p1.start_sect = 100;
    p1.nr_sects = 200;
    p2.start_sect = 300;
    p2.nr_sects = 300;
    // Three slots, numbered 0 to 2. A bio for partition 5 finds nothing here, which the submission
    // checks use as their missing partition.
    tbl.len = 3;
    tbl.part = parts;
    disk.part_tbl = &tbl;
  }
  ~fake_disk() {
    for (hd_struct *p : parts)
      percpu_ref_exit(&p->ref);
  }
};

// A snapshot taken while the bio is submitted. The values are copied because completion drops the
// bio's reference, and tests read these records after the bio is gone.
struct seen_bio {
  request_queue *q;
  u64 sector;
  int partno;
  unsigned int size;
  u32 opf;
  bio *b;
};
// Filled in the order the driver sees the bios, so its order is itself what several tests check.
// SetUp clears it, and tests with several phases clear it in between.
std::vector<seen_bio> seen;
// Called by the bio-based queue's make-request function before it ends the bio.
void (*make_request_hook)(request_queue *q, bio *b);

// Order matters here: the record comes first, so a hook that submits more bios already finds this
// one in seen, and ending the bio comes last, so a hook can still set bi_status and have the
// submitter receive that error.
u32 null_make_request(request_queue *q, bio *b) {
  seen.push_back({q, b->bi_iter.bi_sector, b->bi_partno, b->bi_iter.bi_size, b->bi_opf, b});
  if (make_request_hook)
    make_request_hook(q, b);
  bio_endio(b);
  return BLK_QC_T_NONE;
}

// The request-based queue's driver: requests are taken off the dispatch
// list in order; the test completes them.
std::vector<request *> dispatched;
// Counts calls of the request function, not requests: a run that finds nothing to fetch counts as
// well. The passive driver further down shares it.
int request_fn_runs;
// Runs with the queue lock held, as the tests that call __blk_run_queue themselves show. It must
// therefore not complete anything through Block::finish, which takes that same lock.
void take_requests(request_queue *q) {
  request_fn_runs++;
  while (request *rq = blk_fetch_request(q))
    dispatched.push_back(rq);
}

// Completions of the test's bios.
struct done_bio {
  bio *b;  // gone once recorded: compared, never read
  blk_status_t status;
  bool quiet;
};
std::vector<done_bio> done;
// Drops the reference that bio_alloc gave the test, so a bio made by make_bio and submitted must
// not be put again. A bio that is not submitted doesn't come through here and has to be put by its
// test. Status and flag are read before the put.
void record_end_io(bio *b) {
  done.push_back({b, b->bi_status, bio_flagged(b, BIO_QUIET)});
  bio_put(b);
}

// A bio of n vectors of len bytes on pages first_pfn, first_pfn + stride, ...
bio *make_bio(gendisk *disk, u64 sector, unsigned int n, u32 opf = REQ_OP_READ, unsigned long first_pfn = 64,
              unsigned long stride = 1, unsigned int len = 4096) {
  // With n = 0 this gives a bio without data, which the flush and discard cases need. A caller
  // that wants a range operation sets bi_size itself.
  bio *b = bio_alloc(GFP_KERNEL, n);
  EXPECT_NE(nullptr, b);
  // May be null for bios that a test only advances, chains, splits or clones and does not submit.
  b->bi_disk = disk;
  b->bi_opf = opf;
  b->bi_iter.bi_sector = sector;
  b->bi_end_io = record_end_io;
  // Each page becomes a vector of its own. With the default first page 64, a second bio built on
  // page 65 continues the first in memory as well as on the disk, so the two can join into one
  // physical segment; another page, such as 90, still allows a merge but not a shared segment.
  for (unsigned int i = 0; i < n; i++)
    EXPECT_EQ(static_cast<int>(len), bio_add_page(b, &mem_map[first_pfn + i * stride], len, 0));
  return b;
}

class Block : public ::testing::Test {
 protected:
  // TheSubmissionChecksEndBadBiosWithTheirStatus also calls this at the start of each row to get
  // empty recorders. It leaves queues and disks alone, so what earlier rows created stays until
  // TearDown.
  void SetUp() override {
    blk_host::block_init_once();
    // Plugs are locals of the tests. If an ASSERT returns between starting and finishing one, the
    // task would keep a pointer into a dead stack frame, so each test starts by dropping it.
    blk_host::task.plug = nullptr;
    blk_host::task.bio_list = nullptr;
    exit_io_context(&blk_host::task);  // a context the block layer made
    host::reset_warnings();
    host::reset_printk();
    // A fixed start makes expiry times reproducible however far earlier tests moved the clock. The
    // time-out test compares against absolute values such as 100200.
    jiffies = 100000;
    seen.clear();
    done.clear();
    dispatched.clear();
    request_fn_runs = 0;
    make_request_hook = nullptr;
    blk_host::softirq_raised = 0;
  }
  void TearDown() override {
    // The context the block layer made for the task goes with the test.
    exit_io_context(&blk_host::task);
    // Whatever a test left dispatched is completed before the queues go.
    for (request *rq : dispatched)
      finish(rq, BLK_STS_OK);
    dispatched.clear();
    for (request_queue *q : queues)
      blk_cleanup_queue(q);
    host::run_work();  // the queues' release
    // The disks go last because requests completed above are still accounted to the partitions
    // embedded in them.
    for (fake_disk *d : disks)
      delete d;
    // Counts live requests over all queues. A test that removes a request from dispatched takes
    // over the duty to finish or put it, or this check fails.
    EXPECT_EQ(0, host::kmem_cache_live(request_cachep)) << "requests leaked";
  }

  // A bio-based queue on a disk of the given capacity.
  fake_disk *bio_based(const char *name = "tdisk", u64 capacity = 1000) {
    request_queue *q = blk_alloc_queue(GFP_KERNEL);
    EXPECT_NE(nullptr, q);
    // Bios go straight to null_make_request and no request is made for them, so tests on such a
    // queue look at seen, while request-based ones look at dispatched.
    blk_queue_make_request(q, null_make_request);
    queues.push_back(q);
    auto *d = new fake_disk(name, capacity, q);
    disks.push_back(d);
    return d;
  }
  // A request-based queue on the default scheduler, out of the bypass mode
  // it starts in (as registering its disk ends it).
  fake_disk *request_based(const char *name = "rdisk", u64 capacity = 100000) {
    // No driver lock is handed over here; CleanupKeepsTheQueuesOwnLock covers a queue that is
    // given one.
    request_queue *q = blk_init_queue(take_requests, nullptr);
    EXPECT_NE(nullptr, q);
    blk_queue_bypass_end(q);
    queues.push_back(q);
    auto *d = new fake_disk(name, capacity, q);
    disks.push_back(d);
    return d;
  }
  // Ends whatever bytes the request still has, so it also suits a partly completed one. It takes
  // the queue lock and must be called without it. Being static, it can be called from the
  // captureless lambdas used as completion handlers and schedule hooks.
  static void finish(request *rq, blk_status_t status) {
    request_queue *q = rq->q;  // the request is gone afterwards
    queue_lock_irq(q);
    __blk_end_request_all(rq, status);
    queue_unlock_irq(q);
  }
  std::vector<request_queue *> queues;
  std::vector<fake_disk *> disks;
};

// Searches everything captured since the last host::reset_printk. A test that expects a message to
// be absent, or expects it again in a later round, has to reset the capture first.
bool logged(const char *text) { return strstr(host::printk_messages.text, text) != nullptr; }

// ---- Bios and bio sets ---------------------------------------------------------

TEST_F(Block, SegmentArraysComeByPoolIndexAndKeepTheAskedCapacity) {
  // Up to 4 vectors live inside the bio and need no array, hence pool value 0. Five take the
  // 16-entry array, 17 the 64-entry one and 129 the 256-entry one. In each case bi_max_vecs stays
  // at the number asked for, so 5 does not silently become 16.
  struct {
    unsigned int nr;
    unsigned int pool_value;  // index + 1; 0: inline
    unsigned int array;
  } cases[] = {{0, 0, 0}, {1, 0, 0}, {4, 0, 0}, {5, 3, 16}, {16, 3, 16}, {17, 4, 64}, {129, 6, 256}, {256, 6, 256}};
  for (auto &c : cases) {
    bio *b = bio_alloc(GFP_KERNEL, c.nr);
    ASSERT_NE(nullptr, b) << c.nr;
    EXPECT_EQ(c.nr, b->bi_max_vecs) << c.nr;
    EXPECT_EQ(c.pool_value, bio_pool_idx(b)) << c.nr;
    if (c.pool_value) {
      EXPECT_EQ(c.array, bvec_nr_vecs(static_cast<unsigned short>(c.pool_value))) << c.nr;
    } else if (c.nr) {
      EXPECT_EQ(b->bi_inline_vecs, b->bi_io_vec) << c.nr;
    }
    bio_put(b);
  }
  // 256 is the largest array a pool holds, so one more is refused. bio_kmalloc has no pool behind
  // it and keeps its vectors directly after the bio, with a bound of 1024 of its own.
  EXPECT_EQ(nullptr, bio_alloc(GFP_KERNEL, 257));
  bio *b = bio_kmalloc(GFP_KERNEL, 1024);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(b->bi_inline_vecs, b->bi_io_vec);
  bio_put(b);
  EXPECT_EQ(nullptr, bio_kmalloc(GFP_KERNEL, 1025));
}

// Flags of 0 leave out BIOSET_NEED_BVECS, so the set has no segment arrays and even a single
// vector is refused. Two refusals give one warning, while a bio without vectors can still be had.
TEST_F(Block, ASetWithoutSegmentPoolRefusesSegmentsOnce) {
  bio_set *bs = bioset_create(2, 0, 0);
  ASSERT_NE(nullptr, bs);
  EXPECT_EQ(nullptr, bio_alloc_bioset(GFP_KERNEL, 1, bs));
  EXPECT_EQ(nullptr, bio_alloc_bioset(GFP_KERNEL, 1, bs));
  EXPECT_EQ(1, host::warnings.count);
  bio *b = bio_alloc_bioset(GFP_KERNEL, 0, bs);
  ASSERT_NE(nullptr, b);
  bio_put(b);
  bioset_free(bs);
}

// The first two sets ask for the same front pad of 96 bytes and so use one slab cache; the third,
// with 32, gets another. Freeing a set gives up its use of the cache, which is destroyed with the
// last user.
TEST_F(Block, SetsOfOneFrontPadShareACacheThatOutlivesTheFirst) {
  bio_set *a = bioset_create(2, 96, BIOSET_NEED_BVECS);
  bio_set *b = bioset_create(2, 96, BIOSET_NEED_BVECS);
  bio_set *c = bioset_create(2, 32, 0);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->bio_slab, b->bio_slab);
  EXPECT_NE(a->bio_slab, c->bio_slab);
  // Remembered here because neither set can be asked once it is freed.
  kmem_cache *shared = a->bio_slab;
  blk_host::last_destroyed_cache = nullptr;
  bioset_free(a);
  EXPECT_EQ(nullptr, blk_host::last_destroyed_cache);
  // The survivor still allocates, with its front pad in front of the bio.
  bio *x = bio_alloc_bioset(GFP_KERNEL, 2, b);
  ASSERT_NE(nullptr, x);
  EXPECT_EQ(b, x->bi_pool);
  bio_put(x);
  bioset_free(b);
  EXPECT_EQ(shared, blk_host::last_destroyed_cache);
  bioset_free(c);
}

TEST_F(Block, AddPageExtendsTheLastSegmentEvenWhenTheBioIsFull) {
  bio *b = bio_alloc(GFP_KERNEL, 1);
  page *p = &mem_map[10];
  EXPECT_EQ(512, bio_add_page(b, p, 512, 0));
  EXPECT_EQ(512, bio_add_page(b, p, 512, 512));  // continues the segment
  EXPECT_EQ(0, bio_add_page(b, p, 512, 2048));   // same page, not contiguous
  EXPECT_EQ(0, bio_add_page(b, &mem_map[11], 512, 0));
  // 512 + 512 bytes form one vector of 1024. The two refused calls must leave the vector count and
  // the size as they were.
  EXPECT_EQ(1, b->bi_vcnt);
  EXPECT_EQ(1024u, b->bi_io_vec[0].bv_len);
  EXPECT_EQ(1024u, b->bi_iter.bi_size);
  bio_put(b);
}

TEST_F(Block, PassThroughPagesStayWithinTheQueuesLimits) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  // 16 sectors are 8192 bytes. The first two pages bring the bio to 4096 + 2048 = 6144 bytes in
  // one segment; 4096 more would make 10240 and is refused, while 1024 more makes 7168 and fits.
  blk_queue_max_hw_sectors(q, 16);
  blk_queue_max_segments(q, 1);
  bio *b = bio_kmalloc(GFP_KERNEL, 4);
  EXPECT_EQ(4096, bio_add_pc_page(q, b, &mem_map[40], 4096, 0));
  EXPECT_EQ(2048, bio_add_pc_page(q, b, &mem_map[41], 2048, 0)) << "contiguous: one segment";
  EXPECT_EQ(1u, b->bi_phys_segments);
  EXPECT_EQ(0, bio_add_pc_page(q, b, &mem_map[60], 1024, 0)) << "a second segment is one too many";
  // A refused page has to be taken out again completely: vector count, size and segment count all
  // read as before the attempt, so the bio stays usable for the calls that follow.
  EXPECT_EQ(2, b->bi_vcnt);
  EXPECT_EQ(6144u, b->bi_iter.bi_size);
  EXPECT_EQ(1u, b->bi_phys_segments);
  EXPECT_EQ(0, bio_add_pc_page(q, b, &mem_map[41], 4096, 2048)) << "past max_hw_sectors";
  EXPECT_EQ(1024, bio_add_pc_page(q, b, &mem_map[41], 1024, 2048));
  bio_put(b);
  // With a virtual boundary a new segment must not leave a gap.
  blk_queue_max_segments(q, 8);
  // The segment limit was raised to 8 so that the boundary alone can cause a refusal. The first
  // piece ends 2048 bytes into its page, not on a 4096-byte boundary, so a piece from another page
  // would leave a hole.
  blk_queue_virt_boundary(q, 4095);
  b = bio_kmalloc(GFP_KERNEL, 4);
  EXPECT_EQ(2048, bio_add_pc_page(q, b, &mem_map[40], 2048, 0));
  EXPECT_EQ(0, bio_add_pc_page(q, b, &mem_map[60], 2048, 0));
  bio_put(b);
}

TEST_F(Block, AdvancingPastTheEndWarnsOnceAndEmptiesTheBio) {
  bio *b = make_bio(nullptr, 0, 2);
  // 4608 bytes are the whole first vector plus 512 bytes of the second: index 1, 512 done inside
  // it, and 9 sectors further on the disk.
  bio_advance(b, 4096 + 512);
  EXPECT_EQ(1u, b->bi_iter.bi_idx);
  EXPECT_EQ(512u, b->bi_iter.bi_bvec_done);
  EXPECT_EQ(4608u, b->bi_iter.bi_done);
  EXPECT_EQ(9u, b->bi_iter.bi_sector);
  // Only 8192 - 4608 = 3584 bytes are left, so this asks for more than the bio has. The size must
  // end at zero rather than wrap below it.
  bio_advance(b, 8192);
  EXPECT_EQ(0u, b->bi_iter.bi_size);
  EXPECT_EQ(1, host::warnings.count);
  EXPECT_STREQ("Attempted to advance past end of bvec iter\n", host::warnings.message);
  bio *c = make_bio(nullptr, 0, 1);
  bio_advance(c, 8192);
  EXPECT_EQ(1, host::warnings.count);  // once
  bio_put(b);
  bio_put(c);

  // A range operation only counts its size down.
  bio *d = bio_alloc(GFP_KERNEL, 0);
  // A discard has a size but no vectors, so there is nothing to step through: index and offset
  // stay 0 while 4096 bytes come off the size and the sector moves by 8.
  d->bi_opf = REQ_OP_DISCARD;
  d->bi_iter.bi_size = 8 * 512;
  bio_advance(d, 8 * 512);
  EXPECT_EQ(0u, d->bi_iter.bi_size);
  EXPECT_EQ(0u, d->bi_iter.bi_idx);
  EXPECT_EQ(0u, d->bi_iter.bi_bvec_done);
  EXPECT_EQ(8u, d->bi_iter.bi_sector);
  bio_put(d);
}

TEST_F(Block, AChainedParentCompletesOnceWithTheFirstError) {
  bio *parent = make_bio(nullptr, 0, 1);
  bio *c1 = bio_alloc(GFP_KERNEL, 0);
  bio *c2 = bio_alloc(GFP_KERNEL, 0);
  // Chaining makes the parent wait for the child as well as for its own end, so three calls of
  // bio_endio are needed here before its callback runs, in whatever order they come. The children
  // are not put by the test; their completion disposes of them.
  bio_chain(c1, parent);
  bio_chain(c2, parent);
  c1->bi_status = BLK_STS_MEDIUM;
  bio_endio(c1);
  bio_endio(parent);
  EXPECT_TRUE(done.empty());
  // The parent already holds the medium error from the first child, and this later error must not
  // replace it.
  c2->bi_status = BLK_STS_IOERR;
  bio_endio(c2);
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(parent, done[0].b);
  EXPECT_EQ(BLK_STS_MEDIUM, done[0].status);
}

TEST_F(Block, ALongChainCompletesWithoutRecursion) {
  bio *top = make_bio(nullptr, 0, 1);
  bio *parent = top;
  // Builds a chain of 100000 links in which each bio has had its own end and waits for the next
  // one. Ending the last child then completes them all, back to the top; a nested call per link
  // would need a stack 100000 frames deep.
  for (int i = 0; i < 100000; i++) {
    bio *child = bio_alloc(GFP_KERNEL, 0);
    bio_chain(child, parent);
    bio_endio(parent);  // each parent now waits only for its child
    parent = child;
  }
  bio_endio(parent);
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(top, done[0].b);
}

TEST_F(Block, SplitGivesTheFrontAndMovesTheRest) {
  bio *b = make_bio(nullptr, 40, 2);
  bio_set_flag(b, BIO_TRACE_COMPLETION);
  // Takes 1 sector off a bio of 16: the front covers sector 40, the original goes on at 41 with
  // 7680 bytes. The front shares the original's vector array instead of copying it, which
  // BIO_CLONED marks, so the original must outlive it.
  bio *front = bio_split(b, 1, GFP_KERNEL, fs_bio_set);
  ASSERT_NE(nullptr, front);
  EXPECT_EQ(512u, front->bi_iter.bi_size);
  EXPECT_EQ(40u, front->bi_iter.bi_sector);
  EXPECT_TRUE(bio_flagged(front, BIO_CLONED));
  EXPECT_TRUE(bio_flagged(front, BIO_TRACE_COMPLETION));
  EXPECT_EQ(b->bi_io_vec, front->bi_io_vec);
  EXPECT_EQ(41u, b->bi_iter.bi_sector);
  EXPECT_EQ(8192u - 512, b->bi_iter.bi_size);
  EXPECT_EQ(0u, b->bi_iter.bi_done);
  bio_put(front);
  // 15 sectors are left, and a split has to leave something behind, so asking for all 15 is fatal.
  // The death test runs the call in a child process, and the bio here is untouched and can still
  // be put.
  EXPECT_DEATH((void)bio_split(b, 15, GFP_KERNEL, fs_bio_set), "BUG");
  bio_put(b);
}

TEST_F(Block, ADeepCloneCopiesTheSegmentsAsIterated) {
  bio *b = make_bio(nullptr, 8, 3);
  // Advancing by 5120 bytes uses up page 64 and 1024 bytes of page 65. The clone therefore has two
  // vectors, the first with the 3072 bytes left in page 65, and owns its array, so BIO_CLONED is
  // not set.
  bio_advance(b, 4096 + 1024);
  b->bi_partno = 2;
  bio *c = bio_clone_bioset(b, GFP_KERNEL, fs_bio_set);
  ASSERT_NE(nullptr, c);
  ASSERT_EQ(2, c->bi_vcnt);
  EXPECT_EQ(&mem_map[65], c->bi_io_vec[0].bv_page);
  EXPECT_EQ(1024u, c->bi_io_vec[0].bv_offset);
  EXPECT_EQ(3072u, c->bi_io_vec[0].bv_len);
  EXPECT_EQ(b->bi_iter.bi_size, c->bi_iter.bi_size);
  // The source's partition number 2 is not carried over to this kind of clone.
  EXPECT_EQ(0, c->bi_partno);
  EXPECT_FALSE(bio_flagged(c, BIO_CLONED));
  bio_put(c);
  bio_put(b);
}

TEST_F(Block, UserPagesFillSegmentsTrimmedToTheData) {
  page *p0 = alloc_page(GFP_KERNEL), *p1 = alloc_page(GFP_KERNEL);
  ASSERT_TRUE(p0 && p1);
  // The first piece starts 100 bytes into its page and runs to the end, 100 + 3996 = 4096; the
  // second gives the remaining 1004 of the 5000 bytes. The bio has to keep that offset and the
  // short last length.
  bio_vec src[2] = {{p0, 3996, 100}, {p1, 1004, 0}};
  iov_iter it;
  iov_iter_bvec(&it, ITER_BVEC | READ, src, 2, 5000);
  bio *b = bio_alloc(GFP_KERNEL, 4);
  ASSERT_EQ(0, bio_iov_iter_get_pages(b, &it));
  ASSERT_EQ(2, b->bi_vcnt);
  EXPECT_EQ(p0, b->bi_io_vec[0].bv_page);
  EXPECT_EQ(100u, b->bi_io_vec[0].bv_offset);
  EXPECT_EQ(3996u, b->bi_io_vec[0].bv_len);
  EXPECT_EQ(p1, b->bi_io_vec[1].bv_page);
  EXPECT_EQ(1004u, b->bi_io_vec[1].bv_len);
  EXPECT_EQ(5000u, b->bi_iter.bi_size);
  EXPECT_EQ(0u, iov_iter_count(&it));
  // Filling the bio took a reference on each page, and putting the bio does not return it. The
  // pages are freed below only because these are dropped as well as the test's own.
  for (int i = 0; i < 2; i++)
    put_page(b->bi_io_vec[i].bv_page);  // the pins
  bio_put(b);
  __free_page(p0);
  __free_page(p1);
}

TEST_F(Block, ASetShortOfBiosHandsTheTasksQueuedBiosToItsRescuer) {
  fake_disk *d = bio_based();
  // The hook is a plain function pointer and its lambda can capture nothing, so what it shares
  // with the test body has to be static. The same pattern recurs in later tests.
  static bio_set *bs;
  static fake_disk *s_d;
  static bio *mine[3], *other;
  // The reserve of two bios is what the scenario depends on: the hook takes both and queues them,
  // and the third allocation then finds the reserve empty.
  bs = bioset_create(2, 0, BIOSET_NEED_RESCUER);
  ASSERT_NE(nullptr, bs);
  s_d = d;
  make_request_hook = [](request_queue *, bio *b) {
    if (b->bi_iter.bi_sector != 0)
      return;
    // Inside a make-request function: the set's bios that this task queued
    // cannot complete while it waits, so the set's reserve runs dry.
    host::kmem_cache_fail_nonblocking(true);
    // A nested generic_make_request only queues the bio on the task's list, so neither of these
    // two can complete and return to the reserve while the hook runs. Without a rescuer the third
    // allocation would wait for them forever.
    for (int i = 0; i < 2; i++) {
      mine[i] = bio_alloc_bioset(GFP_NOIO, 0, bs);
      ASSERT_NE(nullptr, mine[i]);
      mine[i]->bi_disk = &s_d->disk;
      mine[i]->bi_iter.bi_sector = 128 + 8 * static_cast<unsigned>(i);
      mine[i]->bi_end_io = record_end_io;
      generic_make_request(mine[i]);
    }
    other = make_bio(&s_d->disk, 64, 1);
    generic_make_request(other);
    // With the reserve empty, this call moves the set's own bios from the task's list to
    // rescue_list, in their order, and schedules the rescuer. The bio called other belongs to
    // fs_bio_set and stays where it was.
    mine[2] = bio_alloc_bioset(GFP_NOIO, 0, bs);
    host::kmem_cache_fail_nonblocking(false);
    EXPECT_NE(nullptr, mine[2]);
    EXPECT_EQ(mine[0], bs->rescue_list.head);
    EXPECT_EQ(mine[1], bs->rescue_list.tail);
    EXPECT_TRUE(work_pending(&bs->rescue_work));
    EXPECT_EQ(other, blk_host::task.bio_list[0].head) << "another set's bio stays";
    EXPECT_EQ(other, blk_host::task.bio_list[0].tail);
  };
  submit_bio(make_bio(&d->disk, 0, 1));
  make_request_hook = nullptr;
  // When submit_bio returns, the driver has seen the outer bio and the one left on the task's
  // list. The two rescued ones reach it once the rescuer's work is run below.
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(64u, seen[1].sector);
  EXPECT_TRUE(flush_work(&bs->rescue_work));
  ASSERT_EQ(4u, seen.size()) << "the rescuer submitted them";
  EXPECT_EQ(128u, seen[2].sector);
  EXPECT_EQ(136u, seen[3].sector);
  // The third bio was allocated but not submitted, so no callback puts it. It has to go back
  // before the set is freed.
  bio_put(mine[2]);
  bioset_free(bs);
}

// ---- Submission ----------------------------------------------------------------

TEST_F(Block, ABioSubmittedInsideAMakeRequestRunsAfterItLowerDeviceFirst) {
  fake_disk *upper = bio_based("upper");
  fake_disk *lower = bio_based("lower");
  static fake_disk *s_upper, *s_lower;
  s_upper = upper;
  s_lower = lower;
  // Acts on the bio at sector 0 of the upper disk and no other. The bios it submits come through
  // the same hook later and must not submit more.
  make_request_hook = [](request_queue *q, bio *b) {
    if (q != s_upper->disk.queue || b->bi_iter.bi_sector != 0)
      return;
    generic_make_request(make_bio(&s_upper->disk, 16, 1));  // same device
    generic_make_request(make_bio(&s_lower->disk, 32, 1));  // lower device
    EXPECT_EQ(1u, seen.size()) << "queued, not run";
  };
  submit_bio(make_bio(&upper->disk, 0, 1));
  ASSERT_EQ(3u, seen.size());
  // The bio for the lower device overtakes the one for the same device although it was submitted
  // second: the sectors arrive as 0, 32, 16. A stacked device's work below it is thus done before
  // its next bio starts.
  EXPECT_EQ(0u, seen[0].sector);
  EXPECT_EQ(lower->disk.queue, seen[1].q);
  EXPECT_EQ(32u, seen[1].sector);
  EXPECT_EQ(16u, seen[2].sector);
  EXPECT_EQ(3u, done.size());
  // The list exists while the outermost submission runs. If the pointer stayed set, the next
  // submission would be taken for a nested one and merely be queued.
  EXPECT_EQ(nullptr, blk_host::task.bio_list);
}

TEST_F(Block, PartitionSectorsAreRemappedToTheWholeDisk) {
  fake_disk *d = bio_based();
  bio *b = make_bio(&d->disk, 0, 1);
  b->bi_partno = 2;
  submit_bio(b);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(300u, seen[0].sector);
  // The partition number is cleared together with the move by 300 sectors, so a second pass
  // through the remap would not shift the bio again.
  EXPECT_EQ(0, seen[0].partno);
}

// Each row: what is wrong with the bio or queue, and the status it ends with
// before the driver sees it.
TEST_F(Block, TheSubmissionChecksEndBadBiosWithTheirStatus) {
  // The want value in the messages is the first sector after the bio: 1000 + 8 = 1008, and for
  // partition 2, 696 + 300 + 16 = 1012. Ending exactly at the limit is allowed, as 992 + 8 = 1000
  // shows. The limit reported for the partition bio is the disk's 1000, so this check follows the
  // remap.
  struct row {
    const char *why;
    u64 capacity;
    u64 sector;
    u32 opf;
    int partno;
    unsigned int nr_vecs;
    blk_status_t status;  // BLK_STS_OK with reached: the driver got it
    bool reached;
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
    SetUp();
    fake_disk *d = bio_based("tdisk", r.capacity);
    bio *b = make_bio(&d->disk, r.sector, r.nr_vecs, r.opf);
    // Discard and write zeroes carry a length but no vectors, so the length is set by hand. The
    // flush row is a write and stays at size zero, which is what makes it data-less.
    if (!r.nr_vecs && (r.opf & REQ_OP_MASK) != REQ_OP_WRITE)
      b->bi_iter.bi_size = 8 * 512;
    b->bi_partno = static_cast<u8>(r.partno);
    submit_bio(b);
    EXPECT_EQ(r.reached ? 1u : 0u, seen.size()) << r.why;
    ASSERT_EQ(1u, done.size()) << r.why;
    EXPECT_EQ(r.status, done[0].status) << r.why;
    if (r.message) {
      EXPECT_TRUE(logged(r.message)) << r.why << ": " << host::printk_messages.text;
      // A bio for a missing partition fails in the remap, before the size of the disk is looked
      // at, and logs the remap message instead.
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
  // A global switch, so it has to be cleared again before the test ends; otherwise later tests
  // that count messages would see these lines too.
  block_dump = 1;
  submit_bio(make_bio(&d->disk, 16, 1, REQ_OP_WRITE));
  bio *empty = bio_alloc(GFP_KERNEL, 0);
  empty->bi_disk = &d->disk;
  empty->bi_opf = REQ_OP_READ;
  empty->bi_end_io = record_end_io;
  submit_bio(empty);  // no data: not logged
  block_dump = 0;
  EXPECT_TRUE(logged("tester(42): WRITE block 16 on tdisk (8 sectors)\n")) << host::printk_messages.text;
  // The count shows that the bio without data left no line at all, which a search for one message
  // could not.
  EXPECT_EQ(1, host::printk_messages.count);
}

TEST_F(Block, AFlushWithDataKeepsItsFlagsOnlyWithAWriteCache) {
  fake_disk *d = bio_based();
  // Without a write cache there is nothing to flush, so both flags are removed and the bio goes on
  // as a plain write. With the cache declared, the data-less flush below reaches the driver, while
  // in the table of checks the same bio ends at once.
  submit_bio(make_bio(&d->disk, 0, 1, REQ_OP_WRITE | REQ_PREFLUSH | REQ_FUA));
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(0u, seen[0].opf & (REQ_PREFLUSH | REQ_FUA));
  blk_queue_write_cache(d->disk.queue, true, true);
  submit_bio(make_bio(&d->disk, 0, 0, REQ_OP_WRITE | REQ_PREFLUSH));
  ASSERT_EQ(2u, seen.size()) << "with a write cache the flush reaches the driver";
  EXPECT_TRUE(seen[1].opf & REQ_PREFLUSH);
}

TEST_F(Block, EnteringAFrozenQueueFailsOrWaitsUntilItDies) {
  fake_disk *d = bio_based();
  request_queue *q = d->disk.queue;
  // A successful enter holds the queue in use until blk_queue_exit; a missing exit would keep a
  // later freeze from completing.
  ASSERT_EQ(0, blk_queue_enter(q, true));
  blk_queue_exit(q);
  blk_freeze_queue_start(q);
  EXPECT_EQ(-EBUSY, blk_queue_enter(q, true));
  // A waiting caller sleeps until the queue dies under it.
  static request_queue *s_q;
  s_q = q;
  // The hook runs at the point where the waiting task would sleep and plays the other task that
  // changes the state. Dying is reported as -ENODEV, which sets it apart from the -EBUSY a caller
  // gets who would not wait.
  host::schedule_hook = [] { blk_set_queue_dying(s_q); };
  EXPECT_EQ(-ENODEV, blk_queue_enter(q, false));
  host::schedule_hook = nullptr;
  // A bio for it ends with an I/O error.
  submit_bio(make_bio(&d->disk, 0, 1));
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(BLK_STS_IOERR, done[0].status);
}

// On a request-based queue REQ_NOWAIT is accepted, unlike on a bio-based one, so the frozen queue
// is what ends the bio. After unfreezing, the same kind of bio reaches the driver.
TEST_F(Block, ANoWaitBioForAFrozenQueueEndsWithAgain) {
  fake_disk *d = request_based();
  blk_freeze_queue_start(d->disk.queue);
  submit_bio(make_bio(&d->disk, 0, 1, REQ_OP_READ | REQ_NOWAIT));
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(BLK_STS_AGAIN, done[0].status);
  blk_mq_unfreeze_queue(d->disk.queue);
  submit_bio(make_bio(&d->disk, 0, 1, REQ_OP_READ | REQ_NOWAIT));
  EXPECT_EQ(1u, dispatched.size());
}

TEST_F(Block, CleanupKeepsTheQueuesOwnLock) {
  static spinlock_t driver_lock;
  // This queue is not added to the fixture's list, since the test cleans it up and drops the last
  // reference itself.
  request_queue *q = blk_init_queue(take_requests, &driver_lock);
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(&driver_lock, q->queue_lock);
  // The extra reference keeps the queue's memory in place after blk_cleanup_queue, so its lock
  // pointer and flags can still be read. Once the queue is dead, no new reference is given out.
  EXPECT_TRUE(blk_get_queue(q));
  blk_cleanup_queue(q);
  // The driver's lock may go away with the driver, so cleanup has to point the queue back at the
  // lock embedded in it.
  EXPECT_EQ(&q->__queue_lock, q->queue_lock);
  EXPECT_TRUE(blk_queue_dead(q));
  EXPECT_FALSE(blk_get_queue(q));
  blk_put_queue(q);  // the reference taken above frees it
}

// ---- Requests, the pool and plugs ----------------------------------------------

TEST_F(Block, ThePoolMarksCongestionFullAndBatchersUpToHalfAgain) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  // The test supplies its own context so that it can read the batch count. It lives on this stack
  // frame, so the task's pointer must be cleared before the function returns.
  io_context ioc{};
  blk_host::task.io_context = &ioc;
  q->nr_batching = 128;  // room for the batcher to reach the hard cap
  EXPECT_EQ(113u, q->nr_congestion_on);
  EXPECT_EQ(103u, q->nr_congestion_off);
  std::vector<request *> rqs;
  // GFP_NOWAIT makes an exhausted pool return an error pointer at once instead of sleeping until a
  // request is freed.
  auto get = [&] { return blk_get_request(q, REQ_OP_READ, GFP_NOWAIT); };
  // 192 is the nominal 128 requests plus half again. Request 113 turns congestion on, 128 marks
  // the pool full, and from there on the task goes on because it has become a batcher.
  for (int i = 1; i <= 192; i++) {
    request *rq = get();
    ASSERT_FALSE(IS_ERR(rq)) << i;
    rqs.push_back(rq);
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
      // Becoming a batcher grants 128 requests, and the one being handed out already counts
      // against it, hence 127.
      EXPECT_EQ(127, ioc.nr_batch_requests) << "the filling task became a batcher";
    }
  }
  EXPECT_EQ(-ENOMEM, PTR_ERR(get())) << "even a batcher stops at 192";
  EXPECT_FALSE(blk_host::congested(q, 0)) << "the other direction";
  // Freeing: the full mark clears at 127, congestion below 103.
  while (rqs.size() > 102) {
    blk_put_request(rqs.back());
    rqs.pop_back();
    // The marks are tested on the way down too, because they go off at other points than they came
    // on: congestion starts at 113 but lasts down to 103 and ends at 102. The gap keeps it from
    // flickering around one value.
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
  // The two failures differ: a caller whose allocation may not sleep gets -ENOMEM, while
  // REQ_NOWAIT on an otherwise sleeping allocation gives -EAGAIN.
  EXPECT_EQ(-ENOMEM, PTR_ERR(blk_get_request(q, REQ_OP_WRITE, GFP_NOWAIT)));
  EXPECT_EQ(-EAGAIN, PTR_ERR(blk_get_request(q, REQ_OP_WRITE | REQ_NOWAIT, GFP_KERNEL)));
  // A sleeping caller waits for a free and then gets its request.
  static request *s_free;
  s_free = rqs.back();
  rqs.pop_back();
  // Frees one request at the point where the caller would sleep, which is what it waits for. The
  // freed one was taken out of rqs beforehand, so the final loop doesn't put it twice.
  host::schedule_hook = [] { blk_put_request(s_free); };
  request *rq = blk_get_request(q, REQ_OP_WRITE, GFP_KERNEL);
  host::schedule_hook = nullptr;
  ASSERT_FALSE(IS_ERR(rq));
  rqs.push_back(rq);
  for (request *r : rqs)
    blk_put_request(r);
}

TEST_F(Block, ThresholdsFollowTheRequestCount) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  // The values fit on = n - n/8 + 1, at most n, and off = n - n/8 - n/16 - 1, at least 1, in whole
  // numbers. For 64 that is 64 - 8 + 1 = 57 and 64 - 8 - 4 - 1 = 51; for 4 the on value would be 5
  // and is capped at 4.
  struct {
    unsigned int n, on, off;
  } cases[] = {{128, 113, 103}, {4, 4, 3}, {1, 1, 1}, {64, 57, 51}};
  for (auto &c : cases) {
    EXPECT_EQ(0, blk_update_nr_requests(q, c.n));
    EXPECT_EQ(c.on, q->nr_congestion_on) << c.n;
    EXPECT_EQ(c.off, q->nr_congestion_off) << c.n;
  }
}

TEST_F(Block, ANestedPlugDoesNotFlush) {
  fake_disk *d = request_based();
  blk_plug outer, inner;
  blk_start_plug(&outer);
  submit_bio(make_bio(&d->disk, 0, 1));
  // A plug started while another is active does not become the task's plug, so finishing it leaves
  // the outer one and its requests alone. Both bios go out together, in one run, when the outer
  // plug ends.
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
  // Odd and even entries go to different queues and the sectors fall, so arrival order is wrong in
  // both respects. The flush has to group by queue, which gives one run each, and sort by sector
  // within the group.
  const u64 sectors[] = {400, 350, 300, 250, 200, 150};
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
  // The reads end up as two requests, sectors 0 to 15 and 72 to 87. The write at 16 begins exactly
  // where the first one ends, so only its direction keeps it apart.
  submit_bio(make_bio(&d->disk, 0, 1));
  submit_bio(make_bio(&d->disk, 80, 1));
  submit_bio(make_bio(&d->disk, 8, 1, REQ_OP_READ, 65));   // back onto the older one
  submit_bio(make_bio(&d->disk, 72, 1, REQ_OP_READ, 90));  // front of the newest
  submit_bio(make_bio(&d->disk, 16, 1, REQ_OP_WRITE));     // another direction
  blk_finish_plug(&plug);
  // The scheduler serves the reads' batch before the write.
  ASSERT_EQ(3u, dispatched.size());
  EXPECT_EQ(0u, blk_rq_pos(dispatched[0]));
  EXPECT_EQ(16u, blk_rq_sectors(dispatched[0]));
  EXPECT_EQ(72u, blk_rq_pos(dispatched[1]));
  EXPECT_EQ(16u, blk_rq_sectors(dispatched[1]));
  EXPECT_EQ(REQ_OP_WRITE, req_op(dispatched[2]));
  // Counts the two reads that were merged, the one at a request's back and the one at its front.
  EXPECT_EQ(2u, d->disk.part0.dkstats.merges[0]);
}

TEST_F(Block, PlugCallbacksRunOnceAtTheFlush) {
  blk_plug plug;
  // Without a plug there is nothing to hang the callback on. The null result tells the caller to
  // do its work right away.
  EXPECT_EQ(nullptr, blk_check_plugged([](blk_plug_cb *, bool) {}, nullptr, sizeof(blk_plug_cb)));
  blk_start_plug(&plug);
  static int calls;
  static bool from_sched;
  calls = 0;
  auto cb = [](blk_plug_cb *c, bool from_schedule) {
    calls++;
    from_sched = from_schedule;
    // The callback owns its record and has to free it; nothing else in the test does.
    kfree(c);
  };
  int data;
  // The size covers the common part plus 16 bytes of the caller's own. A second call with the same
  // function and data finds the existing record, so a driver can ask for each bio and still be
  // called once per flush.
  blk_plug_cb *c1 = blk_check_plugged(cb, &data, sizeof(blk_plug_cb) + 16);
  ASSERT_NE(nullptr, c1);
  EXPECT_EQ(c1, blk_check_plugged(cb, &data, sizeof(blk_plug_cb) + 16));
  blk_schedule_flush_plug(&blk_host::task);
  EXPECT_EQ(1, calls);
  EXPECT_TRUE(from_sched);
  // The flush on schedule already emptied the callback list, so finishing the plug finds nothing
  // to call and the count stays at 1.
  blk_finish_plug(&plug);
  EXPECT_EQ(1, calls);
}

TEST_F(Block, AQueueDyingWhilePluggedFailsItsRequests) {
  fake_disk *d = request_based();
  blk_plug plug;
  blk_start_plug(&plug);
  submit_bio(make_bio(&d->disk, 0, 1));
  // The queue dies between plugging and flushing, after the request has passed the checks at
  // submission. The flush must notice it and fail the request instead of handing it to the driver.
  queue_flag_set(QUEUE_FLAG_DYING, d->disk.queue);
  blk_finish_plug(&plug);
  EXPECT_TRUE(dispatched.empty());
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(BLK_STS_IOERR, done[0].status);
  queue_flag_clear(QUEUE_FLAG_DYING, d->disk.queue);
}

// ---- Limits --------------------------------------------------------------------

TEST_F(Block, ANewQueueHasTheDefaultLimits) {
  fake_disk *d = request_based();
  const queue_limits &l = d->disk.queue->limits;
  EXPECT_EQ(255u, l.max_sectors);
  EXPECT_EQ(255u, l.max_hw_sectors);
  EXPECT_EQ(128, l.max_segments);
  EXPECT_EQ(65536u, l.max_segment_size);
  EXPECT_EQ(512u, l.logical_block_size);
  EXPECT_EQ(512u, l.physical_block_size);
  EXPECT_EQ(0xFFFFFFFFu, l.seg_boundary_mask);
  EXPECT_EQ(1, l.cluster);
  EXPECT_EQ(QUEUE_FLAG_DEFAULT, d->disk.queue->queue_flags & QUEUE_FLAG_DEFAULT);
  EXPECT_EQ(128u, d->disk.queue->nr_requests);
  EXPECT_EQ(511u, d->disk.queue->dma_alignment);
}

TEST_F(Block, SettersCorrectValuesBelowTheirMinimumAndSaySo) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  // 8 sectors are one page of 4096 bytes, below which a queue could not take a single full page.
  // The same page size is the lower bound for the segment size and the boundary mask further down.
  blk_queue_max_hw_sectors(q, 4);
  EXPECT_EQ(8u, q->limits.max_hw_sectors);
  EXPECT_TRUE(logged("blk_queue_max_hw_sectors: set to minimum 8\n"));
  // The hardware limit is taken as given, but the limit used for ordinary requests stops at 2560
  // sectors. The read size in pages follows the smaller one: 2560 / 8 = 320.
  blk_queue_max_hw_sectors(q, 8192);
  EXPECT_EQ(8192u, q->limits.max_hw_sectors);
  EXPECT_EQ(2560u, q->limits.max_sectors);
  EXPECT_EQ(320u, q->backing_dev_info->io_pages);
  blk_queue_max_segments(q, 0);
  EXPECT_EQ(1, q->limits.max_segments);
  EXPECT_TRUE(logged("blk_queue_max_segments: set to minimum 1\n"));
  blk_queue_max_segment_size(q, 1000);
  EXPECT_EQ(4096u, q->limits.max_segment_size);
  blk_queue_segment_boundary(q, 0x7f);
  EXPECT_EQ(0xfffu, q->limits.seg_boundary_mask);
  EXPECT_TRUE(logged("blk_queue_segment_boundary: set to minimum fff\n"));
  // A drain buffer takes one segment of each request for itself. With a limit of 1 nothing would
  // be left for data, so the call fails and the limit stays as it was.
  EXPECT_EQ(-EINVAL, blk_queue_dma_drain(q, nullptr, nullptr, 64));
  EXPECT_EQ(1, q->limits.max_segments);
  // The physical block and the minimum I/O size may not be smaller than the logical block, so both
  // rise with it.
  blk_queue_logical_block_size(q, 4096);
  EXPECT_EQ(4096u, q->limits.physical_block_size);
  EXPECT_EQ(4096u, q->limits.io_min);
}

TEST_F(Block, StackingAtAnOddSectorFindsMisalignment) {
  // The lower device starts at sector 1, 512 bytes into a 4096-byte physical block, so the next
  // boundary is 4096 - 512 = 3584 bytes away. That is a whole number of 512-byte logical blocks,
  // so the stack can use it, but not of 4096-byte ones, hence -1 and the misaligned mark.
  struct {
    unsigned int logical, physical;
    int result;
    unsigned int alignment_offset;
    bool misaligned;
  } cases[] = {{4096, 4096, -1, 3584, true}, {512, 4096, 0, 3584, false}, {512, 512, 0, 0, false}};
  for (auto &c : cases) {
    queue_limits top, bottom;
    blk_set_default_limits(&top);
    blk_set_default_limits(&bottom);
    bottom.logical_block_size = c.logical;
    bottom.physical_block_size = c.physical;
    bottom.io_min = c.physical;
    EXPECT_EQ(c.result, blk_stack_limits(&top, &bottom, 1)) << c.logical << "/" << c.physical;
    EXPECT_EQ(c.alignment_offset, top.alignment_offset) << c.logical << "/" << c.physical;
    EXPECT_EQ(c.misaligned, top.misaligned != 0) << c.logical << "/" << c.physical;
  }
  queue_limits stack, one;
  // Stacking limits start wide open and the device below narrows them: 64 sectors and 128 segments
  // both come from it. Starting from the defaults would hold max_sectors at 255 even over a more
  // capable device.
  blk_set_stacking_limits(&stack);
  blk_set_default_limits(&one);
  one.max_sectors = 64;
  EXPECT_EQ(0, blk_stack_limits(&stack, &one, 0));
  EXPECT_EQ(64u, stack.max_sectors);
  EXPECT_EQ(128, stack.max_segments);
}

// ---- Segments, splitting and merging ---------------------------------------------

TEST_F(Block, A300SectorReadSplitsAt255WithTheNoMergePieceFirst) {
  fake_disk *d = request_based();
  // 38 pages hold 304 sectors; cutting the size to 300 leaves the last vector half used. The
  // queue's limit of 255 then gives pieces of 255 and 45 sectors, the second starting at 1000 +
  // 255 = 1255.
  bio *b = make_bio(&d->disk, 1000, 38, REQ_OP_READ, 200);
  b->bi_iter.bi_size = 300 * 512;
  submit_bio(b);
  ASSERT_EQ(2u, dispatched.size());
  EXPECT_EQ(255u, blk_rq_sectors(dispatched[0]));
  EXPECT_EQ(1000u, blk_rq_pos(dispatched[0]));
  EXPECT_TRUE(dispatched[0]->bio->bi_opf & REQ_NOMERGE);
  EXPECT_EQ(45u, blk_rq_sectors(dispatched[1]));
  EXPECT_EQ(1255u, blk_rq_pos(dispatched[1]));
  // Both are copied out and the list is emptied before they are finished, since TearDown would
  // otherwise finish them again. The original bio carries the remainder and waits for the front
  // piece, so the submitter gets one completion for the two requests.
  request *front = dispatched[0], *rest = dispatched[1];
  dispatched.clear();
  finish(front, BLK_STS_OK);
  EXPECT_TRUE(done.empty()) << "the parent waits for its remainder";
  finish(rest, BLK_STS_OK);
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(b, done[0].b);
}

TEST_F(Block, ScatteredPagesSplitAfterTheSegmentLimit) {
  fake_disk *d = request_based();
  // 130 single-sector vectors on every other page: no two join.
  submit_bio(make_bio(&d->disk, 0, 130, REQ_OP_READ, 300, 2, 512));
  // Both the sector and the segment count would be 130; 130 sectors are within the 255 allowed, so
  // the cut after 128 comes from the segment limit.
  ASSERT_EQ(2u, dispatched.size());
  EXPECT_EQ(128u, blk_rq_sectors(dispatched[0]));
  EXPECT_EQ(128, dispatched[0]->nr_phys_segments);
  EXPECT_EQ(2u, blk_rq_sectors(dispatched[1]));
}

TEST_F(Block, ContiguousPagesInOneWindowCountAsOneSegment) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  // 16 pages are exactly the 65536 bytes a segment may have by default, and page 512 starts on a
  // multiple of that, so size and boundary both just fit.
  bio *b = make_bio(&d->disk, 0, 16, REQ_OP_READ, 512);  // 64 KiB from a 64 KiB boundary
  blk_recount_segments(q, b);
  EXPECT_EQ(1u, b->bi_phys_segments);
  EXPECT_EQ(65536u, b->bi_seg_front_size);
  EXPECT_EQ(65536u, b->bi_seg_back_size);
  bio_put(b);
  // The same 64 KiB across a boundary of 32 KiB windows: two segments.
  blk_queue_segment_boundary(q, 0x7fff);
  // Page 520 starts a 32 KiB window of 8 pages, so the 16 pages fill two windows exactly and give
  // two segments although the memory is contiguous.
  b = make_bio(&d->disk, 0, 16, REQ_OP_READ, 520);
  blk_recount_segments(q, b);
  EXPECT_EQ(2u, b->bi_phys_segments);
  bio_put(b);
  // Without clustering every vector is a segment.
  q->limits.cluster = 0;
  b = make_bio(&d->disk, 0, 4, REQ_OP_READ, 512);
  blk_recount_segments(q, b);
  EXPECT_EQ(4u, b->bi_phys_segments);
  bio_put(b);
}

// Two requests made from bios, accounted as the make-request path does.
request *request_from(request_queue *q, bio *b) {
  // Goes round submit_bio, so the request sits in no plug or scheduler and belongs to the test,
  // which has to finish it. Accounting its start here balances the accounting that finish does at
  // the end.
  request *rq = blk_get_request(q, b->bi_opf, GFP_KERNEL);
  EXPECT_FALSE(IS_ERR(rq));
  blk_init_request_from_bio(rq, b);
  blk_account_io_start(rq, true);
  return rq;
}

TEST_F(Block, AdjacentRequestsJoinAndDifferingFailFastMakesMixedMerges) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  for (bool failfast : {false, true}) {
    // The two requests cover sectors 0 to 7 and 8 to 15 on pages 64 and 65, so they touch on the
    // disk and in memory. In the second round only the first carries the fail-fast flag.
    request *a = request_from(q, make_bio(&d->disk, 0, 1, failfast ? REQ_OP_READ | REQ_FAILFAST_DEV : REQ_OP_READ));
    request *b = request_from(q, make_bio(&d->disk, 8, 1, REQ_OP_READ, 65));
    queue_lock_irq(q);
    EXPECT_EQ(ELEVATOR_BACK_MERGE, blk_try_req_merge(a, b));
    ASSERT_EQ(1, blk_attempt_req_merge(q, a, b));
    queue_unlock_irq(q);
    EXPECT_EQ(16u, blk_rq_sectors(a));
    EXPECT_EQ(1, a->nr_phys_segments) << "contiguous pages join";
    // Differing fail-fast flags don't prevent the merge. The request is marked as mixed instead,
    // so that an error can be limited to the leading bios that share the request's flag: 4096 of
    // its 8192 bytes.
    EXPECT_EQ(failfast, (a->rq_flags & RQF_MIXED_MERGE) != 0);
    if (failfast) {
      // The bio that lacks the request's fail-fast bit is not failed with it.
      EXPECT_EQ(4096u, blk_rq_err_bytes(a));
    }
    EXPECT_EQ(1, d->disk.part0.in_flight[0]) << "the absorbed request left the statistics";
    finish(a, BLK_STS_OK);
  }
  EXPECT_EQ(4u, done.size());
}

TEST_F(Block, RequestsThatDoNotTouchOrDifferStaySeparate) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  // Covers sectors 0 to 7. The request at 16 leaves a gap; the write at 8 touches it, so only the
  // direction can be what refuses that merge.
  request *a = request_from(q, make_bio(&d->disk, 0, 1));
  request *gap = request_from(q, make_bio(&d->disk, 16, 1));
  request *write = request_from(q, make_bio(&d->disk, 8, 1, REQ_OP_WRITE));
  queue_lock_irq(q);
  EXPECT_EQ(0, blk_attempt_req_merge(q, a, gap));
  EXPECT_EQ(0, blk_attempt_req_merge(q, a, write));
  queue_unlock_irq(q);
  for (request *rq : {a, gap, write})
    finish(rq, BLK_STS_OK);
}

TEST_F(Block, MappingJoinsContiguousVectorsAndMarksTheEnd) {
  fake_disk *d = request_based();
  bio *b = bio_alloc(GFP_KERNEL, 3);
  b->bi_disk = &d->disk;
  b->bi_end_io = record_end_io;
  bio_add_page(b, &mem_map[500], 4096, 0);
  bio_add_page(b, &mem_map[501], 4096, 0);
  bio_add_page(b, &mem_map[700], 1024, 0);
  submit_bio(b);
  ASSERT_EQ(1u, dispatched.size());
  EXPECT_EQ(2, dispatched[0]->nr_phys_segments);
  scatterlist sg[4];
  memset(sg, 0, sizeof(sg));
  sg[0].page_link = SG_END;  // left from an earlier, shorter mapping
  // The first two pages join into 8192 bytes and the third stands alone, so two entries are
  // filled. The stale end mark in the first has to be cleared, or a reader of the list would stop
  // there and miss the second.
  EXPECT_EQ(2, blk_rq_map_sg(d->disk.queue, dispatched[0], sg));
  EXPECT_EQ(8192u, sg[0].length);
  EXPECT_EQ(&mem_map[700], sg_page(&sg[1]));
  EXPECT_TRUE(sg_is_last(&sg[1]));
  EXPECT_FALSE(sg_is_last(&sg[0]));
  EXPECT_EQ(0, host::warnings.count);
}

TEST_F(Block, ARefusedDiscardMergeMarksTheRequestNoMerge) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  bio *b1 = bio_alloc(GFP_KERNEL, 0), *b2 = bio_alloc(GFP_KERNEL, 0);
  for (bio *b : {b1, b2}) {
    b->bi_disk = &d->disk;
    b->bi_opf = REQ_OP_DISCARD;
    b->bi_iter.bi_size = 8 * 512;
    b->bi_end_io = record_end_io;
  }
  // Sector 8 follows directly on the first discard, so position is not what stops the merge; the
  // limit on ranges is.
  b2->bi_iter.bi_sector = 8;
  request *rq = request_from(q, b1);
  // Set by hand to see it dropped: a request that was just marked as not mergeable must not stay
  // the queue's first candidate for the next bio.
  q->last_merge = rq;
  queue_lock_irq(q);
  EXPECT_FALSE(bio_attempt_discard_merge(q, rq, b2)) << "one range per discard by default";
  queue_unlock_irq(q);
  EXPECT_TRUE(rq->cmd_flags & REQ_NOMERGE);
  EXPECT_EQ(nullptr, q->last_merge);
  EXPECT_FALSE(blk_rq_merge_ok(rq, b2));
  b2->bi_end_io = nullptr;
  bio_put(b2);
  finish(rq, BLK_STS_OK);
}

// ---- Completion, accounting and time-outs -------------------------------------

TEST_F(Block, PartialCompletionAdvancesTheFirstBio) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  // Stopped, the queue keeps the request where the next bio merges into it.
  queue_flag_set(QUEUE_FLAG_STOPPED, q);
  submit_bio(make_bio(&d->disk, 40, 1));
  submit_bio(make_bio(&d->disk, 48, 1, REQ_OP_READ, 65));
  queue_flag_clear(QUEUE_FLAG_STOPPED, q);
  queue_lock_irq(q);
  __blk_run_queue(q);
  queue_unlock_irq(q);
  ASSERT_EQ(1u, dispatched.size()) << "the second bio merged into the queued request";
  request *rq = dispatched[0];
  // True means bytes remain. The request moves to sector 41 and its first bio keeps 4096 - 512 =
  // 3584 bytes, without being completed yet.
  EXPECT_TRUE(blk_update_request(rq, BLK_STS_OK, 512));
  EXPECT_TRUE(done.empty());
  EXPECT_EQ(41u, blk_rq_pos(rq));
  EXPECT_EQ(3584u, rq->bio->bi_iter.bi_size);
  // Finishes the first bio with 3584 bytes and takes 1024 from the second, which leaves 8192 - 512
  // - 4608 = 3072. One call can thus end one bio and advance the next.
  EXPECT_TRUE(blk_update_request(rq, BLK_STS_OK, 3584 + 1024));
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(3072u, blk_rq_bytes(rq));
  EXPECT_EQ(3072u, rq->bio->bi_iter.bi_size);
  dispatched.clear();
  queue_lock_irq(q);
  // False means that nothing is left and the request has been given back, which is why it was
  // removed from dispatched beforehand.
  EXPECT_FALSE(__blk_end_request(rq, BLK_STS_OK, 3072));
  queue_unlock_irq(q);
  EXPECT_EQ(2u, done.size());
  // Three partial completions of a request merged from two bios count as one I/O, but with all 16
  // sectors.
  EXPECT_EQ(1u, d->disk.part0.dkstats.ios[0]);
  EXPECT_EQ(16u, d->disk.part0.dkstats.sectors[0]);
}

TEST_F(Block, ErrorsAreLoggedUnlessTheRequestIsQuiet) {
  fake_disk *d = request_based();
  jiffies = 50000000;  // a fresh interval of the error line's rate limit
  for (bool quiet : {false, true}) {
    host::reset_printk();
    submit_bio(make_bio(&d->disk, 80, 1));
    request *rq = dispatched.back();
    dispatched.pop_back();
    if (quiet)
      rq->rq_flags |= RQF_QUIET;
    finish(rq, BLK_STS_IOERR);
    EXPECT_EQ(!quiet, logged("print_req_error: I/O error, dev rdisk, sector 80\n")) << quiet;
    // The request's quiet mark is handed on to its bios, so whoever submitted them can keep silent
    // as well. The status is reported either way.
    EXPECT_EQ(quiet, done.back().quiet) << quiet;
    EXPECT_EQ(BLK_STS_IOERR, done.back().status);
  }
}

TEST_F(Block, StatusesAndErrorNumbersMapBothWays) {
  // The index is the status value, so this order has to follow that of the BLK_STS codes from 0 to
  // 12.
  const int errnos[] = {0, -EOPNOTSUPP, -ETIMEDOUT, -ENOSPC, -ENOLINK, -EREMOTEIO, -EBADE,
                        -ENODATA, -EILSEQ, -ENOMEM, -EIO, -EREMCHG, -EAGAIN};
  for (int i = 0; i <= 12; i++) {
    EXPECT_EQ(errnos[i], blk_status_to_errno(static_cast<blk_status_t>(i))) << i;
    EXPECT_EQ(i, errno_to_blk_status(errnos[i])) << i;
  }
  // Pins the number itself. The table compares through the constant's name and would not notice if
  // its value changed.
  EXPECT_EQ(-122, blk_status_to_errno(BLK_STS_NOTSUPP));
  EXPECT_EQ(BLK_STS_IOERR, errno_to_blk_status(-1));
  // 13 is the first value past the table and 200 is far outside it; both have to be caught by a
  // range check and become -EIO. Two bad values give one warning.
  EXPECT_EQ(-EIO, blk_status_to_errno(13));
  EXPECT_EQ(-EIO, blk_status_to_errno(200));
  EXPECT_EQ(1, host::warnings.count);
}

TEST_F(Block, SubmitAndWaitReturnsTheErrorNumber) {
  fake_disk *d = request_based();
  // submit_bio_wait sleeps until its bio ends. The hook completes the request at that point, so
  // the call can return in a single thread; without it nothing would end the wait.
  host::schedule_hook = [] {
    request *rq = dispatched.back();
    dispatched.pop_back();
    finish(rq, BLK_STS_MEDIUM);
  };
  bio *b = make_bio(&d->disk, 0, 1);
  // submit_bio_wait puts in a callback of its own, and it leaves the reference with the caller, so
  // the bio can still be read afterwards and is put here.
  b->bi_end_io = nullptr;
  EXPECT_EQ(-ENODATA, submit_bio_wait(b));
  host::schedule_hook = nullptr;
  EXPECT_TRUE(b->bi_opf & REQ_SYNC);
  bio_put(b);
}

TEST_F(Block, RoundingAddsTimeWeightedByTheRequestsInFlight) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  // Sector 120 of partition 1 is sector 220 of the disk. The write goes to the whole disk at 150,
  // which also lies within partition 1 (100 to 299), so both requests are counted there.
  bio *b1 = make_bio(&d->disk, 120, 1);
  b1->bi_partno = 1;
  submit_bio(b1);
  submit_bio(make_bio(&d->disk, 150, 1, REQ_OP_WRITE));
  ASSERT_EQ(2u, dispatched.size());
  EXPECT_EQ(&d->p1, dispatched[0]->part) << "the partition holding the sector";
  EXPECT_EQ(2, d->p1.in_flight[0] + d->p1.in_flight[1]);
  const disk_stats before = d->p1.dkstats;
  jiffies = jiffies + 10;
  part_round_stats(q, 0, &d->p1);
  // Ten jiffies with two requests in flight add 2 * 10 = 20 to the queue time but 10 to the busy
  // time, which runs once however many requests are open.
  EXPECT_EQ(before.time_in_queue + 20, d->p1.dkstats.time_in_queue);
  EXPECT_EQ(before.io_ticks + 10, d->p1.dkstats.io_ticks);
  // Rounding stamps the partition and the whole disk alike, so the next rounding starts from now
  // for both.
  EXPECT_EQ(jiffies, d->p1.stamp);
  EXPECT_EQ(jiffies, d->disk.part0.stamp);
}

TEST_F(Block, SoftirqCompletionIsRaisedOnceAndLosesToAClaimedTimeout) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  static std::vector<request *> completed;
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
  for (u64 s : {0, 64, 128})
    submit_bio(make_bio(&d->disk, s, 1));
  ASSERT_EQ(3u, dispatched.size());
  request *r0 = dispatched[0], *r1 = dispatched[1], *r2 = dispatched[2];
  dispatched.clear();
  // Completion and time-out compete for a request, and whoever claims it first has it. The handler
  // answers that it did not handle it, so the later blk_complete_request does nothing and the
  // request waits for its driver.
  blk_abort_request(r2);  // the time-out path claims it first
  EXPECT_EQ(1, timeouts);
  blk_complete_request(r0);
  blk_complete_request(r1);
  blk_complete_request(r2);
  // Requests completed before the softirq runs are collected on one list, so it has to be raised
  // for the first and not again for the second.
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
  // Half a second past a full second, so that the rounding of expiry times to whole seconds
  // becomes visible.
  jiffies = 100050;
  submit_bio(make_bio(&d->disk, 0, 1));
  submit_bio(make_bio(&d->disk, 64, 1));
  request *r60 = dispatched[0], *r1 = dispatched[1];
  dispatched.clear();
  // Fetching started their timers with the default; start them again.
  blk_delete_timer(r60);
  blk_delete_timer(r1);
  // Removing the requests' timers does not stop the queue's own one. Left pending, it would decide
  // the expiry that the next blk_add_timer is tested for.
  del_timer(&q->timeout);
  r60->timeout = 60 * HZ;
  r1->timeout = HZ;
  blk_add_timer(r60);
  EXPECT_TRUE(timer_pending(&q->timeout));
  EXPECT_EQ(round_jiffies_up(jiffies + BLK_MAX_TIMEOUT), q->timeout.expires) << "at most 5 s ahead";
  blk_add_timer(r1);
  // One second from 100050 is 100150, rounded up to 100200. A request that expires earlier pulls
  // the pending timer forward.
  EXPECT_EQ(100200u, q->timeout.expires) << "the earlier second";
  // The scan handles the expired request and re-arms for the other.
  jiffies = 100200;
  blk_timeout_work(&q->timeout_work);
  // The request with 60 seconds has not expired and must not be passed to the handler.
  EXPECT_EQ(1, verdicts);
  blk_host::run_block_softirq();
  EXPECT_EQ(BLK_STS_TIMEOUT, done.back().status);
  // The scan sets the timer to the remaining request's own deadline, 100050 + 6000 rounded up. The
  // cap of 5 seconds was applied when the timer was started, not here.
  EXPECT_EQ(round_jiffies_up(100050 + 60 * HZ), q->timeout.expires);
  blk_delete_timer(r60);
  finish(r60, BLK_STS_OK);
  EXPECT_EQ(2u, done.size());
}

}  // namespace

// ---- Queue runs, the scheduler and flushes -------------------------------------

namespace {

// A queue whose driver leaves everything in the scheduler: the test fetches.
void passive_requests(request_queue *) { request_fn_runs++; }

// Looked up at each use, since switching the scheduler gives the queue another elevator object.
elevator_queue *elv_of(request_queue *q) { return q->elevator; }

// Runs the queue's deferred run (kblockd) if one is pending.
void run_kblockd(request_queue *q) { flush_work(&q->delay_work.work); }

// Writes a scheduler tunable through its attribute entry; the shown value.
std::string tunable(request_queue *q, const char *name, const char *value = nullptr) {
  // The table ends with an entry without a name. Writing comes before showing, so the result is
  // what the scheduler made of the value, clamped or rounded, and not the text written.
  for (elv_fs_entry *a = elv_of(q)->type->elevator_attrs; a->attr.name; a++) {
    if (strcmp(a->attr.name, name))
      continue;
    if (value) {
      EXPECT_EQ(static_cast<ssize_t>(strlen(value)), a->store(elv_of(q), value, strlen(value)));
    }
    char page[64];
    const ssize_t n = a->show(elv_of(q), page);
    return std::string(page, n > 0 ? static_cast<size_t>(n) : 0);
  }
  ADD_FAILURE() << name;
  return "";
}

}  // namespace

// Keeps requests in the scheduler until the test asks for them, so the order it chooses can be
// observed. Fetched requests are held in fetched and finished in TearDown, before the base class
// cleans up the queues and looks for leaks.
class Sched : public Block {
 protected:
  request_queue *passive(const char *name = "sdisk") {
    request_queue *q = blk_init_queue(passive_requests, nullptr);
    EXPECT_NE(nullptr, q);
    blk_queue_bypass_end(q);
    queues.push_back(q);
    auto *d = new fake_disk(name, 100000, q);
    disks.push_back(d);
    // Refers to the newest queue's disk. A test with two queues has to save the first one's or,
    // like the clone test, pick the order so that it keeps the one it needs.
    disk = &d->disk;
    return q;
  }
  // Sectors of the requests the scheduler hands out, fetching n (all: 0).
  std::vector<u64> fetch(request_queue *q, size_t n = 0) {
    // Fetching starts the request, which then counts as in flight and belongs to fetched. The loop
    // ends early when the scheduler has nothing to give, so a shorter result means an empty,
    // stopped or deferring queue and not an error.
    std::vector<u64> order;
    queue_lock_irq(q);
    while (!n || order.size() < n) {
      request *rq = blk_fetch_request(q);
      if (!rq)
        break;
      order.push_back(blk_rq_pos(rq));
      fetched.push_back(rq);
    }
    queue_unlock_irq(q);
    return order;
  }
  void TearDown() override {
    for (request *rq : fetched)
      finish(rq, BLK_STS_OK);
    fetched.clear();
    Block::TearDown();
  }
  gendisk *disk = nullptr;
  std::vector<request *> fetched;
};

TEST_F(Sched, AStoppedQueueIsNotRunAndStartingRunsItOnce) {
  request_queue *q = passive();
  queue_lock_irq(q);
  // Stopping and starting need the queue lock held. Submitting and blk_run_queue both reach the
  // stopped queue without calling the driver, and the request is still there once it starts again.
  blk_stop_queue(q);
  queue_unlock_irq(q);
  submit_bio(make_bio(disk, 0, 1));
  blk_run_queue(q);
  EXPECT_EQ(0, request_fn_runs);
  queue_lock_irq(q);
  blk_start_queue(q);
  queue_unlock_irq(q);
  EXPECT_EQ(1, request_fn_runs);
  EXPECT_EQ(0, host::warnings.count) << "started with interrupts masked";
  EXPECT_EQ((std::vector<u64>{0}), fetch(q));
}

TEST_F(Sched, ASecondDelayKeepsTheFirstExpiryAndAnAsyncRunReplacesIt) {
  request_queue *q = passive();
  queue_lock_irq(q);
  // 100 ms are 10 jiffies. The second call finds the run already pending and leaves it, so the
  // queue runs no later than first promised.
  blk_delay_queue(q, 100);
  blk_delay_queue(q, 3000);
  queue_unlock_irq(q);
  EXPECT_EQ(jiffies + 10, q->delay_work.timer.expires);
  blk_run_queue_async(q);
  EXPECT_EQ(jiffies, q->delay_work.timer.expires);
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
  static int verdict;
  // Called when a request is about to be handed to the driver. The verdict applies to sector 0
  // alone, so the request at 64 shows whether fetching goes on past the one that was ended.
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
    EXPECT_EQ((std::vector<u64>{64}), fetch(q)) << c.verdict;
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(c.status, done[0].status);
    EXPECT_FALSE(logged("error")) << host::printk_messages.text;
  }
  // A deferred request stays first and comes once the driver is ready.
  verdict = BLKPREP_DEFER;
  // A deferral gives the driver nothing, not even a later request, and the same request is offered
  // again on the next fetch.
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
  // Requeueing hands the request back to the queue, so it must leave fetched, or TearDown would
  // finish it a second time.
  fetched.pop_back();
  EXPECT_EQ(1u, q->in_flight[1]);
  queue_lock_irq(q);
  blk_requeue_request(q, rq);
  queue_unlock_irq(q);
  EXPECT_EQ(0u, q->in_flight[1]);
  EXPECT_EQ((std::vector<u64>{0, 64}), fetch(q));
}

// Deadline's direction choice: reads at 0..700 queued before writes at
// 5000..5300, batches of 2.
TEST_F(Sched, DeadlineLetsWritesInAfterWritesStarvedReadBatches) {
  const std::vector<u64> reads = {0, 100, 200, 300, 400, 500, 600, 700};
  const std::vector<u64> writes = {5000, 5100, 5200, 5300};
  // With 2 and batches of two, reads run 0, 100 and 200, 300; then writes have been passed over
  // twice and get 5000, 5100. Once the reads are used up the remaining writes follow. With 0,
  // writes go first from the start.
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
    // Each case gets a queue of its own, so position, batch and starvation counts start afresh.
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
  // Nothing lies above 1900, so the sweep ends there and the choice starts over with the oldest of
  // the rest: 1600 arrived before 1700.
  EXPECT_EQ((std::vector<u64>{1800, 1900, 1600, 1700}), fetch(q));
}

TEST_F(Sched, DeadlineServesAnExpiredReadFirst) {
  request_queue *q = passive();
  // Batches of one make each fetch a new decision, so the expiry is looked at every time instead
  // of after a sweep.
  tunable(q, "fifo_batch", "1");
  submit_bio(make_bio(disk, 200, 1));
  jiffies = jiffies + 1;
  for (u64 s : {0, 100, 300, 400})
    submit_bio(make_bio(disk, s, 1));
  EXPECT_EQ((std::vector<u64>{200}), fetch(q, 1));
  jiffies = jiffies + 60;  // everything queued is past its 500 ms
  // Without the expiry the sweep would go on upwards from 200 with 300. Since the oldest read is
  // overdue, it goes back to 0 instead.
  EXPECT_EQ((std::vector<u64>{0, 100, 300, 400}), fetch(q));
}

TEST_F(Sched, DeadlineMergeGivesTheSurvivorTheEarlierExpiry) {
  request_queue *q = passive();
  submit_bio(make_bio(disk, 16, 1));  // expires first
  // The read expiry of 500 ms is 50 jiffies. Taken before the clock moves, this is the deadline of
  // the request at 16, earlier by 10 than those of the other two.
  const unsigned long first = jiffies + 50;
  jiffies = jiffies + 10;
  submit_bio(make_bio(disk, 1000, 1));
  submit_bio(make_bio(disk, 0, 1));
  // Joins the request at 0 and so the one at 16 into it.
  submit_bio(make_bio(disk, 8, 1, REQ_OP_READ, 70));
  EXPECT_EQ(2u, q->nr_sorted);
  queue_lock_irq(q);
  // Relies on the scheduler's private data starting with its array of sorted trees, index 0 being
  // the reads. Moving that member would break this lookup without a compile error.
  request *survivor = elv_rb_find(&static_cast<rb_root *>(elv_of(q)->elevator_data)[0], 0);
  queue_unlock_irq(q);
  ASSERT_NE(nullptr, survivor);
  // The bio at 8 fills the gap between 0 to 7 and 16 to 23, so one submission causes two merges
  // and leaves a single request of 24 sectors.
  EXPECT_EQ(24u, blk_rq_sectors(survivor));
  EXPECT_EQ(first, survivor->fifo_time);
  // It holds the absorbed request's FIFO place, ahead of 1000.
  jiffies = jiffies + 100;
  EXPECT_EQ((std::vector<u64>{0, 1000}), fetch(q));
}

TEST_F(Sched, DeadlineTunablesKeepTheirUnits) {
  request_queue *q = passive();
  // Times are kept in jiffies of 10 ms, so 15 ms round up to 2 jiffies and read back as 20.
  // Negative times and batches become 0, front_merges is held to 0 or 1, and writes_starved alone
  // keeps its sign. Text that is no number counts as 0.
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
  // Taken because the store is called directly here, without the queue attribute code that would
  // hold it. The registered flag is needed as well for the switch to take place.
  mutex_lock(&q->sysfs_lock);
  queue_flag_set(QUEUE_FLAG_REGISTERED, q);
  // The name is accepted with surrounding blanks and the newline, while the result is the full
  // length written, 6, so the writer does not try again with a rest.
  EXPECT_EQ(static_cast<ssize_t>(6), elv_iosched_store(q, " noop\n", 6));
  mutex_unlock(&q->sysfs_lock);
  EXPECT_STREQ("noop", elv_of(q)->type->elevator_name);
  // 600 and 800 lie beyond the boundary and go first, 100 and 300 after them: one sweep upwards
  // and then a new one from the bottom, instead of a plain sort.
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
  // The rows without the flag are the controls: the same two bios must merge into one request
  // there, otherwise two requests in the marked rows would prove nothing.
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
    // Rules out that the queue itself has merging switched off, so a missing merge can be put down
    // to the bio's flag.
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
    // Lives on this stack frame and is linked into the list of schedulers when registration
    // succeeds, so it has to be unregistered before the round ends. A refused type is not linked
    // and must not be.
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

TEST_F(Sched, TwoPreflushWritesWaitingTogetherShareOneFlush) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  // A write cache without FUA support, so a write with a pre-flush takes two steps: the flush,
  // then the data.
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
  // A flush already at the device cannot vouch for writes that arrive later, so these two have to
  // wait for one that starts after them.
  submit_bio(make_bio(&d->disk, 64, 1, REQ_OP_WRITE | REQ_PREFLUSH));
  submit_bio(make_bio(&d->disk, 128, 1, REQ_OP_WRITE | REQ_PREFLUSH));
  EXPECT_EQ(1u, dispatched.size()) << "the later two wait for the next flush";
  dispatched.clear();

  // The flush lets the first write's data go; the next flush waits for it.
  finish(flush, BLK_STS_OK);
  // The end of a flush does not call the driver directly but leaves the queue run to kblockd, so
  // the next step shows up only after this call.
  run_kblockd(q);
  ASSERT_EQ(1u, dispatched.size());
  EXPECT_EQ(0u, blk_rq_pos(dispatched[0]));
  request *first = dispatched[0];
  dispatched.clear();
  finish(first, BLK_STS_OK);
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(BLK_STS_OK, done[0].status);

  run_kblockd(q);
  // Both waiting writes are served by this one flush, which could not start while the first
  // write's data was still in flight.
  ASSERT_EQ(1, flushes());
  flush = dispatched[0];
  dispatched.clear();
  finish(flush, BLK_STS_OK);
  run_kblockd(q);
  ASSERT_EQ(2u, dispatched.size()) << "both writes after the one shared flush";
  EXPECT_EQ(0, flushes());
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
  // 500 jiffies are 5 seconds. The limit is noticed at the next submission here: the write at 128
  // is what gets the flush issued, for itself and for the one waiting at 64.
  jiffies = jiffies + 500;
  submit_bio(make_bio(&d->disk, 128, 1, REQ_OP_WRITE | REQ_PREFLUSH));
  ASSERT_EQ(1u, dispatched.size()) << "issued anyway after 5 s";
  EXPECT_EQ(REQ_OP_FLUSH, req_op(dispatched[0]));
  flush = dispatched[0];
  dispatched.clear();
  // The two may end in either order as far as the waiting writes are concerned; they need the
  // flush, not the earlier data. Both then reach the driver and are finished by TearDown.
  finish(data, BLK_STS_OK);
  finish(flush, BLK_STS_OK);
  run_kblockd(q);
  EXPECT_EQ(2u, dispatched.size());
}

// ---- Block majors ---------------------------------------------------------------

TEST_F(Block, BlockMajorsRegisterOnceAndDynamicOnesComeFromTheTop) {
  struct {
    unsigned int major;
    const char *name;
    int result;
    const char *message;
  } cases[] = {
      {511, "top", 0, nullptr},
      {512, "over", -EINVAL, "register_blkdev: major requested (512) is greater than the maximum (512) for over\n"},
      {511, "again", -EBUSY, "register_blkdev: cannot get major 511 for again\n"},
      {259, "blkext", 0, nullptr},
  };
  for (auto &c : cases) {
    host::reset_printk();
    EXPECT_EQ(c.result, register_blkdev(c.major, c.name)) << c.major << " " << c.name;
    if (c.message) {
      EXPECT_TRUE(logged(c.message)) << host::printk_messages.text;
    }
  }
  // Dynamic majors take the highest empty bucket: 511 and 259 fill buckets 1
  // and 4, so those are never handed out.
  std::vector<int> got;
  for (;;) {
    const int m = register_blkdev(0, "dyn");
    if (m < 0) {
      EXPECT_EQ(-EBUSY, m);
      break;
    }
    got.push_back(m);
  }
  // Majors are hashed by their remainder modulo 255: 511 falls in bucket 1 and 259 in bucket 4.
  // Buckets 254 down to 1 without those two make 252, and 0 is not handed out, since it is the
  // value that asks for a dynamic major.
  ASSERT_EQ(252u, got.size());
  EXPECT_EQ(254, got.front());
  EXPECT_EQ(2, got.back());
  EXPECT_TRUE(std::find(got.begin(), got.end(), 4) == got.end());
  EXPECT_TRUE(logged("register_blkdev: failed to get major for dyn\n"));
  for (int m : got)
    unregister_blkdev(static_cast<unsigned int>(m), "dyn");

  // A wrong name warns and keeps the registration.
  host::reset_warnings();
  // Both number and name have to match for a registration to be removed, so one driver cannot take
  // away another's major. The next call shows 511 still taken.
  unregister_blkdev(511, "again");
  EXPECT_EQ(1, host::warnings.count);
  EXPECT_EQ(-EBUSY, register_blkdev(511, "x"));
  unregister_blkdev(511, "top");
  unregister_blkdev(259, "blkext");
  EXPECT_EQ(0, register_blkdev(511, "x"));
  unregister_blkdev(511, "x");

  char buf[BDEVNAME_SIZE];
  EXPECT_STREQ("unknown-block(31,2)", __bdevname(MKDEV(31, 2), buf));
}

// ---- The queue directory's attributes ------------------------------------------

namespace {

// The attribute array ends with a null pointer, which both this search and the count in the next
// test depend on.
attribute *queue_attr(const char *name) {
  for (attribute **a = blk_queue_ktype.default_attrs; *a; a++) {
    if (!strcmp((*a)->name, name))
      return *a;
  }
  ADD_FAILURE() << name;
  return nullptr;
}

}  // namespace

TEST_F(Sched, QueueAttributesCheckAndConvertWhatIsWritten) {
  request_queue *q = passive();
  blk_queue_max_hw_sectors(q, 256);  // 128 KiB
  int n = 0;
  for (attribute **a = blk_queue_ktype.default_attrs; *a; a++)
    n++;
  // Adding or removing a queue attribute has to be matched here.
  EXPECT_EQ(32, n);

  // The rows run in order on one queue, so a refused value is followed by the one left before it:
  // 3 and 129 KiB both leave 128. The first is less than a page, the second more than the hardware
  // limit. A queue size of 2 is raised to 4, and max_hw_sectors_kb cannot be written at all.
  struct {
    const char *name, *value;
    ssize_t result;  // of the store; 0: the whole length
    const char *shown;  // afterwards, or nullptr
  } cases[] = {
      {"nr_requests", "2", 0, "4\n"},
      {"max_sectors_kb", "3", -EINVAL, "128\n"},
      {"max_sectors_kb", "129", -EINVAL, "128\n"},
      {"max_sectors_kb", "4", 0, "4\n"},
      {"max_sectors_kb", "128", 0, "128\n"},
      {"max_sectors_kb", "x", -EINVAL, "128\n"},
      {"max_hw_sectors_kb", "64", -EIO, "128\n"},
      {"write_cache", "writeback", -EINVAL, "write through\n"},
      {"write_cache", "write back\n", 0, "write back\n"},
      {"write_cache", "none", 0, "write through\n"},
      {"nomerges", "1", 0, "1\n"},
      {"nomerges", "2", 0, "2\n"},
      {"nomerges", "5", 0, "1\n"},
      {"nomerges", "0", 0, "0\n"},
      {"rotational", "0", 0, "0\n"},
      {"rq_affinity", "1", -EINVAL, "1\n"},
      {"io_poll", "1", -EINVAL, "0\n"},
      {"io_poll_delay", "0", -EINVAL, "-1\n"},
      {"discard_max_bytes", "512", -EINVAL, "0\n"},  // granularity 0: only 0
      {"discard_max_bytes", "0", 0, "0\n"},
      {"read_ahead_kb", "64", 0, "64\n"},
      {"iostats", "0", 0, "0\n"},
      {"wbt_lat_usec", "-2", -EINVAL, nullptr},
      {"wbt_lat_usec", "abc", -EINVAL, nullptr},
      {"scheduler", "bogus", -ENOENT, "noop [deadline] \n"},  // not registered yet
  };
  for (auto &c : cases) {
    attribute *a = queue_attr(c.name);
    ASSERT_NE(nullptr, a);
    const size_t len = strlen(c.value);
    EXPECT_EQ(c.result ? c.result : static_cast<ssize_t>(len), queue_attr_store(&q->kobj, a, c.value, len))
        << c.name << " " << c.value;
    if (c.shown) {
      char page[64] = {};
      EXPECT_LT(0, queue_attr_show(&q->kobj, a, page)) << c.name;
      EXPECT_STREQ(c.shown, page) << c.name << " " << c.value;
    }
  }
  EXPECT_EQ(4ul, q->nr_requests);
  EXPECT_EQ(32ul, q->backing_dev_info->io_pages) << "128 KiB in 4 KiB pages";
  char page[64];
  EXPECT_EQ(-EINVAL, queue_attr_show(&q->kobj, queue_attr("wbt_lat_usec"), page));
  // A dying queue refuses access to its attributes, even to one that could be read a moment ago.
  queue_flag_set(QUEUE_FLAG_DYING, q);
  EXPECT_EQ(-ENOENT, queue_attr_show(&q->kobj, queue_attr("nr_requests"), page));
  queue_flag_clear(QUEUE_FLAG_DYING, q);
}

TEST_F(Sched, DeadlineFrontMergesOnlyWhileTheyAreOn) {
  for (const char *on : {"1", "0"}) {
    request_queue *q = passive();
    tunable(q, "front_merges", on);
    submit_bio(make_bio(disk, 100, 1));  // the merge hint, which fits neither
    submit_bio(make_bio(disk, 8, 1));
    submit_bio(make_bio(disk, 0, 1, REQ_OP_READ, 70));  // ends where the one at 8 starts
    // With front merges on, the bio at 0 joins the request at 8, which then starts at 0, so two
    // requests remain; with them off there are three.
    EXPECT_EQ(*on == '1' ? 2u : 3u, q->nr_sorted) << on;
    jiffies = jiffies + 100;  // all expired: they leave in arrival order
    const std::vector<u64> want = *on == '1' ? std::vector<u64>{100, 0} : std::vector<u64>{100, 8, 0};
    EXPECT_EQ(want, fetch(q)) << on;
  }
}

TEST_F(Sched, AClonedRequestOverTheLowerQueuesLimitIsRefused) {
  request_queue *lower = passive("lower");
  // The limit is 8 sectors, half of the 16 the upper queue's request will have. The upper queue
  // accepts it under its own limits, so the check at insertion is what protects the lower driver.
  blk_queue_max_hw_sectors(lower, 8);
  request_queue *upper = passive("upper");
  gendisk *upper_disk = disk;
  submit_bio(make_bio(upper_disk, 0, 2));
  ASSERT_EQ(1u, fetch(upper).size());
  request *src = fetched.back();
  request *clone = blk_get_request(lower, REQ_OP_READ, GFP_KERNEL);
  ASSERT_FALSE(IS_ERR(clone));
  // The clone gets its own bios for the source's data. A refused clone stays with the caller, who
  // first drops those bios and then the request; the source remains in fetched and is finished
  // there.
  ASSERT_EQ(0, blk_rq_prep_clone(clone, src, nullptr, GFP_KERNEL, nullptr, nullptr));
  EXPECT_EQ(16u, blk_rq_sectors(clone));
  host::reset_printk();
  EXPECT_EQ(BLK_STS_IOERR, blk_insert_cloned_request(lower, clone));
  EXPECT_TRUE(logged("blk_cloned_rq_check_limits: over max size limit.\n"));
  blk_rq_unprep_clone(clone);
  EXPECT_EQ(nullptr, clone->bio);
  blk_put_request(clone);
}

// ---- The partition table ----------------------------------------------------------

TEST_F(Block, ThePartitionTableGrowsWithinTheDisksLimitAndNamesFollowTheDiskName) {
  gendisk disk{};
  disk.minors = 4;
  // The table needs one slot more than the partition number, and adding 1 here would overflow an
  // int, so this must be refused before the sum is used.
  EXPECT_EQ(-EINVAL, disk_expand_part_tbl(&disk, 0x7fffffff));
  EXPECT_EQ(-EINVAL, disk_expand_part_tbl(&disk, 4)) << "minors 4: slots 0..3";
  ASSERT_EQ(0, disk_expand_part_tbl(&disk, 1));
  // Expanding gives empty slots and doesn't enter the whole disk by itself.
  disk.part_tbl->part[0] = &disk.part0;
  disk_part_tbl *first = disk.part_tbl;
  EXPECT_EQ(0, disk_expand_part_tbl(&disk, 0)) << "already large enough";
  EXPECT_EQ(first, disk.part_tbl);
  // With extended device numbers the limit is no longer the 4 minors but 256 slots: partition 255
  // fits and 256 does not.
  disk.flags |= GENHD_FL_EXT_DEVT;
  ASSERT_EQ(0, disk_expand_part_tbl(&disk, 255));
  EXPECT_EQ(256, disk.part_tbl->len);
  EXPECT_EQ(&disk.part0, disk.part_tbl->part[0]) << "slots carried over";
  EXPECT_EQ(-EINVAL, disk_expand_part_tbl(&disk, 256));

  // Sector lookups remember the last partition they hit.
  hd_struct p2{};
  p2.partno = 2;
  p2.start_sect = 100;
  p2.nr_sects = 50;
  p2.disk = &disk;
  disk.part_tbl->part[2] = &p2;
  // Partition 2 covers 100 to 149, so 149 is its last sector and 150 belongs to no partition and
  // falls back to the whole disk.
  EXPECT_EQ(&p2, disk_map_sector_rcu(&disk, 149));
  EXPECT_EQ(&p2, disk.part_tbl->last_lookup);
  EXPECT_EQ(&disk.part0, disk_map_sector_rcu(&disk, 150));

  char buf[BDEVNAME_SIZE];
  ::snprintf(disk.disk_name, sizeof(disk.disk_name), "disk0");
  // A p goes between name and number when the name ends in a digit, so that partition 2 of disk0
  // cannot be read as disk02. Partition 0 gives the bare name.
  EXPECT_STREQ("disk0p2", disk_name(&disk, 2, buf));
  ::snprintf(disk.disk_name, sizeof(disk.disk_name), "disk");
  EXPECT_STREQ("disk2", disk_name(&disk, 2, buf));
  EXPECT_STREQ("disk", disk_name(&disk, 0, buf));

  EXPECT_EQ(1u, host::rcu_pending()) << "the replaced table waits for readers";
  host::rcu_grace_period();
  // The grace period releases the replaced table; the current one has no other owner here, as this
  // disk is a local and not a fake_disk.
  kfree(disk.part_tbl);
}

// ---- Single-queue tags ---------------------------------------------------------

class Tags : public Sched {
 protected:
  request_queue *tagged(int depth, int policy) {
    request_queue *q = passive();
    EXPECT_EQ(0, blk_queue_init_tags(q, depth, nullptr, policy));
    EXPECT_TRUE(queue_flag_test(QUEUE_FLAG_QUEUED, q));
    return q;
  }
  void submit(u64 sector, u32 op) { submit_bio(make_bio(disk, sector, 1, op)); }
  // As a tagging driver's request function: starts what the queue hands out
  // until a request gets no tag (it stays first). The tags given.
  std::vector<int> start_tagged(request_queue *q) {
    // Peeking leaves the request at the head of the queue. A tag takes it off; without one the
    // loop stops and the request is the first to be tried the next time.
    std::vector<int> tags;
    queue_lock_irq(q);
    while (request *rq = blk_peek_request(q)) {
      if (blk_queue_start_tag(q, rq))
        break;
      tags.push_back(rq->tag);
      fetched.push_back(rq);
    }
    queue_unlock_irq(q);
    return tags;
  }
  // Finishing the request is what returns its tag. It is found through the tag map and removed
  // from fetched first, so that TearDown does not finish it again.
  void end(request_queue *q, int tag) {
    request *rq = blk_queue_find_tag(q, tag);
    ASSERT_NE(nullptr, rq) << tag;
    fetched.erase(std::find(fetched.begin(), fetched.end(), rq));
    finish(rq, BLK_STS_OK);
  }
  // Requests still in the scheduler would be counted as leaked, so they are fetched before the
  // base class finishes everything.
  void TearDown() override {
    // What no tag was left for is started untagged, and ended with the rest.
    for (request_queue *q : queues)
      fetch(q);
    Sched::TearDown();
  }
};

// The upper end is excluded, so tag_range(0, depth) is the full set of tags of a map.
std::vector<int> tag_range(int from, int to) {
  std::vector<int> v;
  for (int t = from; t < to; t++)
    v.push_back(t);
  return v;
}

TEST_F(Tags, AsyncRequestsLeaveTheTopTagsToSyncOnes) {
  struct {
    int depth;
    int async_tags;
  } cases[] = {{1, 1}, {2, 1}, {3, 2}, {8, 6}};
  for (auto &c : cases) {
    request_queue *writes = tagged(c.depth, BLK_TAG_ALLOC_FIFO);
    // One more request than there are tags, so the result shows the limit and not merely the
    // number submitted.
    for (int i = 0; i <= c.depth; i++)
      submit(1000 * i, REQ_OP_WRITE);
    EXPECT_EQ(tag_range(0, c.async_tags), start_tagged(writes)) << c.depth;
    request_queue *reads = tagged(c.depth, BLK_TAG_ALLOC_FIFO);
    for (int i = 0; i <= c.depth; i++)
      submit(1000 * i, REQ_OP_READ);
    EXPECT_EQ(tag_range(0, c.depth), start_tagged(reads)) << c.depth;
  }
}

TEST_F(Tags, OfEightTagsAnAsyncRequestGetsNoneWhileSevenAreInFlightAndAReadDoes) {
  // The asynchronous limit for 8 tags is 6, and a request is refused when more than 6 are in
  // flight. The seventh still sees 6 and passes; the eighth sees 7 and is refused.
  request_queue *q = tagged(8, BLK_TAG_ALLOC_RR);
  for (int i = 0; i < 7; i++)
    submit(1000 * i, REQ_OP_WRITE);
  EXPECT_EQ(tag_range(0, 7), start_tagged(q)) << "rotation reaches past the asynchronous limit";
  EXPECT_EQ(7u, q->in_flight[0]);
  submit(9000, REQ_OP_WRITE);
  EXPECT_TRUE(start_tagged(q).empty()) << "tag 7 is free, but 7 asynchronous requests are in flight";
  // Leaves 6 in flight, so one more write may start. Rotation goes on after the last tag given, 6,
  // and picks 7, not the tag 0 that was just freed.
  end(q, 0);
  EXPECT_EQ(std::vector<int>{7}, start_tagged(q));
  EXPECT_EQ(7u, q->in_flight[0]);
  submit(20000, REQ_OP_READ);
  EXPECT_EQ(std::vector<int>{0}, start_tagged(q)) << "after tag 7 the rotation wraps to 0";
  EXPECT_EQ(&q->tag_busy_list, fetched.back()->queuelist.prev) << "busy list, newest first";
}

TEST_F(Tags, RoundRobinStartsAfterTheLastTagWhereFifoTakesTheLowest) {
  struct {
    int policy;
    std::vector<int> after_end;  // tags of three reads once tag 1 is free again
  } cases[] = {{BLK_TAG_ALLOC_FIFO, {1, 6, 7}}, {BLK_TAG_ALLOC_RR, {6, 7, 1}}};
  for (auto &c : cases) {
    request_queue *q = tagged(8, c.policy);
    for (int i = 0; i < 6; i++)
      submit(1000 * i, REQ_OP_READ);
    ASSERT_EQ(tag_range(0, 6), start_tagged(q));
    // Of tags 0 to 7, this leaves 1, 6 and 7 free, so the lowest free tag and the one after the
    // last given differ.
    end(q, 1);
    std::vector<int> got;
    for (int i = 0; i < 3; i++) {
      submit(10000 + 1000 * i, REQ_OP_READ);
      for (int t : start_tagged(q))
        got.push_back(t);
    }
    EXPECT_EQ(c.after_end, got) << c.policy;
  }
}

TEST_F(Tags, RoundRobinBelowALoweredDepthHandsOutNoTagAboveIt) {
  request_queue *q = tagged(8, BLK_TAG_ALLOC_RR);
  for (int i = 0; i < 6; i++)
    submit(1000 * i, REQ_OP_READ);
  ASSERT_EQ(tag_range(0, 6), start_tagged(q));
  // Lowering the depth does not take back tags already out: 4 and 5 are still in flight above it
  // and can be ended as usual.
  ASSERT_EQ(0, blk_queue_resize_tags(q, 4));
  end(q, 5);
  submit(9000, REQ_OP_READ);
  EXPECT_TRUE(start_tagged(q).empty()) << "tags 0-3 busy; 5 is free but above the depth";
  end(q, 2);
  EXPECT_EQ(std::vector<int>{2}, start_tagged(q));
}

TEST_F(Tags, DepthIsCappedAtTwiceTheRequestCount) {
  request_queue *q = passive();
  ASSERT_EQ(128u, q->nr_requests);
  // The queue has 128 requests, so more than 256 tags would be of no use to it, and 1000 is cut to
  // that.
  ASSERT_EQ(0, blk_queue_init_tags(q, 1000, nullptr, BLK_TAG_ALLOC_FIFO));
  EXPECT_EQ(256, q->queue_tags->max_depth);
  EXPECT_EQ(256, q->queue_tags->real_max_depth);
  EXPECT_TRUE(logged(KERN_ERR "init_tag_map: adjusted depth to 256\n")) << host::printk_messages.text;

  // A map made for no queue is not capped.
  host::reset_printk();
  blk_queue_tag *free_standing = blk_init_tags(1000, BLK_TAG_ALLOC_RR);
  ASSERT_NE(nullptr, free_standing);
  EXPECT_EQ(1000, free_standing->real_max_depth);
  EXPECT_EQ(0, host::printk_messages.count);
  blk_free_tags(free_standing);
}

TEST_F(Tags, ResizingKeepsTheArraysWhenLowerAndTheTagsInFlightWhenHigher) {
  request_queue *q = tagged(16, BLK_TAG_ALLOC_FIFO);
  for (int i = 0; i < 2; i++)
    submit(1000 * i, REQ_OP_READ);
  ASSERT_EQ(tag_range(0, 2), start_tagged(q));
  request *first = blk_queue_find_tag(q, 0);
  blk_queue_tag *bqt = q->queue_tags;

  // Kept to show that lowering the depth only changes max_depth and goes on using the same arrays,
  // which real_max_depth still describes as 16.
  request **index = bqt->tag_index;
  ASSERT_EQ(0, blk_queue_resize_tags(q, 4));
  EXPECT_EQ(4, bqt->max_depth);
  EXPECT_EQ(16, bqt->real_max_depth);
  EXPECT_EQ(index, bqt->tag_index);

  ASSERT_EQ(0, blk_queue_init_tags(q, 64, nullptr, BLK_TAG_ALLOC_FIFO)) << "a second set-up resizes";
  EXPECT_EQ(64, bqt->real_max_depth);
  EXPECT_EQ(first, blk_queue_find_tag(q, 0));
  submit(5000, REQ_OP_READ);
  EXPECT_EQ(std::vector<int>{2}, start_tagged(q)) << "busy bits carried over";

  // The request count fell below half the arrays: growing past them is
  // capped below them, and the arrays stay.
  ASSERT_EQ(0, blk_update_nr_requests(q, 4));
  // 100 is more than the 64 entries, so this starts as growth, but twice the 4 requests caps it at
  // 8. The existing arrays are large enough for that and must not be replaced by smaller ones,
  // since tags are in flight.
  ASSERT_EQ(0, blk_queue_resize_tags(q, 100));
  EXPECT_EQ(8, bqt->max_depth);
  EXPECT_EQ(64, bqt->real_max_depth);
  EXPECT_EQ(first, blk_queue_find_tag(q, 0));

  // A failed allocation leaves the map as it was.
  ASSERT_EQ(0, blk_update_nr_requests(q, 128));
  // Lets the first of the allocations succeed and the second fail. The old arrays must still be in
  // use afterwards, so they may not be given up until all new ones exist.
  host::kmalloc_fail_nth(2);
  EXPECT_EQ(-ENOMEM, blk_queue_resize_tags(q, 200));
  host::kmalloc_fail_nth(0);
  EXPECT_EQ(64, bqt->real_max_depth);
  EXPECT_EQ(first, blk_queue_find_tag(q, 0));

  EXPECT_EQ(-ENXIO, blk_queue_resize_tags(passive(), 8));
}

TEST_F(Tags, ASharedMapLivesUntilItsLastQueueAndCannotGrow) {
  blk_queue_tag *map = blk_init_tags(4, BLK_TAG_ALLOC_FIFO);
  ASSERT_NE(nullptr, map);
  request_queue *q1 = passive("tag1");
  request_queue *q2 = passive("tag2");
  ASSERT_EQ(0, blk_queue_init_tags(q1, 4, map, BLK_TAG_ALLOC_FIFO));
  ASSERT_EQ(0, blk_queue_init_tags(q2, 4, map, BLK_TAG_ALLOC_FIFO));
  // One reference for the map's creator and one for each queue.
  EXPECT_EQ(3, atomic_read(&map->refcnt));
  // Growing would replace arrays that the other queue is using as well. Lowering leaves them in
  // place, but the new depth is stored in the map and so holds for both.
  EXPECT_EQ(-EBUSY, blk_queue_resize_tags(q1, 8));
  EXPECT_EQ(0, blk_queue_resize_tags(q1, 2));
  EXPECT_EQ(2, map->max_depth);

  // Stopping tagging keeps the map; releasing the queue drops it.
  blk_queue_free_tags(q2);
  EXPECT_FALSE(queue_flag_test(QUEUE_FLAG_QUEUED, q2));
  EXPECT_EQ(map, q2->queue_tags);
  // This queue is cleaned up here, in the middle of the test, to see its reference on the map go.
  queues.erase(std::find(queues.begin(), queues.end(), q2));
  blk_cleanup_queue(q2);
  host::run_work();
  EXPECT_EQ(2, atomic_read(&map->refcnt));
  __blk_queue_free_tags(q1);
  EXPECT_EQ(nullptr, q1->queue_tags);
  EXPECT_FALSE(queue_flag_test(QUEUE_FLAG_QUEUED, q1));
  const long live = host::kmalloc_live();
  blk_free_tags(map);
  EXPECT_EQ(live - 3, host::kmalloc_live()) << "the record and both arrays freed";

  // Each allocation failing gives nothing and leaks nothing.
  for (int nth = 1; nth <= 3; nth++) {
    host::kmalloc_fail_nth(nth);
    EXPECT_EQ(nullptr, blk_init_tags(8, BLK_TAG_ALLOC_FIFO)) << nth;
    host::kmalloc_fail_nth(0);
    EXPECT_EQ(live - 3, host::kmalloc_live()) << nth;
  }
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(-ENOMEM, blk_queue_init_tags(q1, 8, nullptr, BLK_TAG_ALLOC_FIFO));
  host::kmalloc_fail_nth(0);
  // A failed set-up must not leave a half-made map behind on the queue.
  EXPECT_EQ(nullptr, q1->queue_tags);
}

TEST_F(Tags, InvalidationRequeuesEveryTaggedRequest) {
  request_queue *q = tagged(4, BLK_TAG_ALLOC_FIFO);
  for (int i = 0; i < 3; i++)
    submit(1000 * i, REQ_OP_READ);
  ASSERT_EQ(tag_range(0, 3), start_tagged(q));
  queue_lock_irq(q);
  blk_queue_invalidate_tags(q);
  queue_unlock_irq(q);
  EXPECT_TRUE(list_empty(&q->tag_busy_list));
  for (request *rq : fetched) {
    EXPECT_FALSE(rq->rq_flags & RQF_QUEUED);
    EXPECT_EQ(-1, rq->tag);
  }
  EXPECT_EQ(0u, q->in_flight[1]);
  // The requests went back to the queue and are no longer the test's to finish; they come out
  // again, tagged anew, in the next step.
  fetched.clear();
  EXPECT_EQ(tag_range(0, 3), start_tagged(q)) << "back on the queue, each tag free again";

  // Tag 3 is within the depth but idle. 4, -1 and 1 << 20 lie outside the map and have to be
  // refused before the index is used.
  struct {
    int tag;
    bool found;
  } lookups[] = {{0, true}, {2, true}, {3, false}, {4, false}, {-1, false}, {1 << 20, false}};
  for (auto &l : lookups)
    EXPECT_EQ(l.found, blk_queue_find_tag(q, l.tag) != nullptr) << l.tag;
  EXPECT_EQ(nullptr, blk_queue_find_tag(passive(), 0)) << "no map";
}

TEST_F(Tags, EndingATagWithoutItsEntryOrBitIsLoggedOnly) {
  request_queue *q = tagged(4, BLK_TAG_ALLOC_FIFO);
  for (int i = 0; i < 2; i++)
    submit(1000 * i, REQ_OP_READ);
  ASSERT_EQ(tag_range(0, 2), start_tagged(q));
  // Breaks the map by hand. The request can then no longer be found by its tag, so it is finished
  // directly instead of through end().
  q->queue_tags->tag_index[0] = nullptr;
  request *rq0 = fetched[0];
  fetched.erase(fetched.begin());
  finish(rq0, BLK_STS_OK);
  EXPECT_TRUE(logged(KERN_ERR "blk_queue_end_tag: tag 0 is missing\n")) << host::printk_messages.text;
  EXPECT_FALSE(logged("non-busy"));
  EXPECT_FALSE(test_bit(0, q->queue_tags->tag_map));

  host::reset_printk();
  // Now the entry is intact and the busy bit is missing, so end() still finds the request. In both
  // cases the request completes, and the inconsistency is only reported.
  clear_bit(1, q->queue_tags->tag_map);
  end(q, 1);
  EXPECT_TRUE(logged(KERN_ERR "blk_queue_end_tag: attempt to clear non-busy tag (1)\n")) << host::printk_messages.text;
  EXPECT_EQ(nullptr, blk_queue_find_tag(q, 1));
  EXPECT_EQ(2u, done.size()) << "both requests completed";
}

TEST_F(Tags, TaggingARequestTwiceIsFatal) {
  request_queue *q = tagged(4, BLK_TAG_ALLOC_FIFO);
  submit(0, REQ_OP_READ);
  ASSERT_EQ(std::vector<int>{0}, start_tagged(q));
  request *rq = fetched[0];
  // Runs in a child process, so the request here keeps its tag and is finished as usual by
  // TearDown.
  EXPECT_DEATH(blk_queue_start_tag(q, rq), "");
}

// ---- Range operations and pass-through requests --------------------------------

namespace {

class RangeOps : public Block {
 protected:
  // A whole-disk device of a bio-based disk whose queue discards.
  block_device *whole(fake_disk *d) {
    // The fixture has this one device, so calling whole() for another disk redirects the pointer
    // returned earlier.
    bdev.bd_disk = &d->disk;
    bdev.bd_queue = d->disk.queue;
    // Containing itself marks the device as the whole disk and not a partition of one.
    bdev.bd_contains = &bdev;
    bdev.bd_part = &d->disk.part0;
    bdev.bd_partno = 0;
    return &bdev;
  }
  block_device bdev{};
};

TEST_F(RangeOps, DiscardPiecesFollowTheLimitAndTheGranularity) {
  // The range 3 to 20 with at most 10 sectors would be cut at 13, which is pulled back to 8; from
  // 8 the cut at 18 goes back to 16, and 5 sectors remain. From 1 with at most 4, the boundary
  // below 5 is 0, before the piece's start, so it keeps its 4 sectors.
  struct {
    u32 max_discard, granularity_bytes;
    u64 sector, count;
    std::vector<std::pair<u64, u32>> pieces;  // start, sectors
  } cases[] = {
      // A million sectors within the limit and no granularity: one bio.
      {8388607, 0, 0, 1000000, {{0, 1000000}}},
      // Cut at 10 sectors, every piece but the last ends on an 8-sector boundary.
      {10, 4096, 3, 18, {{3, 5}, {8, 8}, {16, 5}}},
      // A piece too short to hold a boundary keeps its length.
      {4, 4096, 1, 6, {{1, 4}, {5, 2}}},
  };
  for (const auto &c : cases) {
    fake_disk *d = bio_based("ddisk", 2000000);
    request_queue *q = d->disk.queue;
    queue_flag_set(QUEUE_FLAG_DISCARD, q);
    q->limits.max_discard_sectors = c.max_discard;
    q->limits.discard_granularity = c.granularity_bytes;
    seen.clear();
    ASSERT_EQ(0, blkdev_issue_discard(whole(d), c.sector, c.count, GFP_KERNEL, 0));
    std::vector<std::pair<u64, u32>> got;
    for (const seen_bio &s : seen) {
      EXPECT_EQ(REQ_OP_DISCARD, s.opf & REQ_OP_MASK);
      got.push_back({s.sector, s.size >> 9});
    }
    EXPECT_EQ(c.pieces, got) << "max " << c.max_discard << " granularity " << c.granularity_bytes;
  }
}

TEST_F(RangeOps, DiscardRefusalsSendNoIo) {
  fake_disk *d = bio_based("ddisk", 4096);
  request_queue *q = d->disk.queue;
  block_device *b = whole(d);
  EXPECT_EQ(-EOPNOTSUPP, blkdev_issue_discard(b, 0, 8, GFP_KERNEL, 0));  // no discard support
  queue_flag_set(QUEUE_FLAG_DISCARD, q);
  q->limits.max_discard_sectors = 0;
  EXPECT_EQ(-EOPNOTSUPP, blkdev_issue_discard(b, 0, 8, GFP_KERNEL, 0));
  // Asking for a secure discard needs support of its own; ordinary discard being switched on does
  // not provide it.
  EXPECT_EQ(-EOPNOTSUPP, blkdev_issue_discard(b, 0, 8, GFP_KERNEL, BLKDEV_DISCARD_SECURE));
  // The limit is restored so that nothing but the alignment can cause the refusal: with 4096-byte
  // blocks a range has to start on a multiple of 8 sectors, and 4 is none.
  q->limits.max_discard_sectors = 100;
  q->limits.logical_block_size = 4096;
  EXPECT_EQ(-EINVAL, blkdev_issue_discard(b, 4, 8, GFP_KERNEL, 0));
  EXPECT_TRUE(seen.empty());
}

TEST_F(RangeOps, ZeroOutWritesZeroPagesWithoutWriteZeroes) {
  fake_disk *d = bio_based("zdisk", 4096);
  block_device *b = whole(d);
  // With the fallback ruled out and no write zeroes on this queue, the call fails without sending
  // anything. Allowed to fall back, it writes 16 sectors, 8192 bytes, of zeroes in one bio.
  EXPECT_EQ(-EOPNOTSUPP, blkdev_issue_zeroout(b, 0, 16, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK));
  EXPECT_TRUE(seen.empty());
  ASSERT_EQ(0, blkdev_issue_zeroout(b, 32, 16, GFP_KERNEL, BLKDEV_ZERO_NOUNMAP));
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(REQ_OP_WRITE, seen[0].opf & REQ_OP_MASK);
  EXPECT_EQ(32u, seen[0].sector);
  EXPECT_EQ(8192u, seen[0].size);
}

TEST_F(RangeOps, ZeroOutUsesWriteZeroesInPiecesAndFallsBackWhenTheyFail) {
  fake_disk *d = bio_based("zdisk", 4096);
  request_queue *q = d->disk.queue;
  q->limits.max_write_zeroes_sectors = 8;
  block_device *b = whole(d);
  ASSERT_EQ(0, blkdev_issue_zeroout(b, 0, 20, GFP_KERNEL, BLKDEV_ZERO_NOUNMAP));
  // 20 sectors in pieces of at most 8 give 8, 8 and 4, the last starting at 16.
  ASSERT_EQ(3u, seen.size());
  for (const seen_bio &s : seen)
    EXPECT_EQ(REQ_OP_WRITE_ZEROES | REQ_NOUNMAP, s.opf & (REQ_OP_MASK | REQ_NOUNMAP));
  EXPECT_EQ(16u, seen[2].sector);
  EXPECT_EQ(4u * 512, seen[2].size);

  // The device refuses write zeroes: the range is written with zero pages.
  seen.clear();
  // Sets the status before null_make_request ends the bio, so the operation fails as if the device
  // had refused it, although the queue's limit says it is supported.
  make_request_hook = [](request_queue *, bio *bb) {
    if (bio_op(bb) == REQ_OP_WRITE_ZEROES)
      bb->bi_status = BLK_STS_NOTSUPP;
  };
  ASSERT_EQ(0, blkdev_issue_zeroout(b, 0, 8, GFP_KERNEL, 0));
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(REQ_OP_WRITE, seen[1].opf & REQ_OP_MASK);
  // Without the fallback the error stands while the queue still claims support.
  EXPECT_EQ(-EOPNOTSUPP, blkdev_issue_zeroout(b, 0, 8, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK));
  q->limits.logical_block_size = 4096;
  EXPECT_EQ(-EINVAL, blkdev_issue_zeroout(b, 1, 8, GFP_KERNEL, 0));
}

// Adding 1000 makes a call with status 0 differ from no call at all, which leaves the test's
// variable at 0. It does not put the request; the tests do that after reading the result.
void record_rq_end(request *rq, blk_status_t status) {
  *static_cast<int *>(rq->end_io_data) = 1000 + status;
}

TEST_F(RangeOps, PassThroughOnADyingQueueEndsAtOnceQuietly) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  request *rq = blk_get_request(q, REQ_OP_DRV_IN, GFP_KERNEL);
  ASSERT_FALSE(IS_ERR_OR_NULL(rq));
  int ended = 0;
  rq->end_io_data = &ended;
  queue_flag_set(QUEUE_FLAG_DYING, q);
  // The queue is already dying, so the end callback runs within this call and the driver does not
  // see the request.
  blk_execute_rq_nowait(q, &d->disk, rq, 0, record_rq_end);
  EXPECT_EQ(1000 + BLK_STS_IOERR, ended);
  EXPECT_TRUE(dispatched.empty());
  EXPECT_STREQ("", host::printk_messages.text);
  queue_flag_clear(QUEUE_FLAG_DYING, q);
  blk_put_request(rq);
}

TEST_F(RangeOps, AKernelBufferIsMappedWhenAlignedAndCopiedBackWhenNot) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  // Aligned to a page, so an offset of 0 satisfies the queue's alignment mask of 511 and an offset
  // of 1 does not. The first case maps the buffer itself, the second goes through a copy.
  static char buf[2 * 4096] __attribute__((aligned(4096)));
  for (int misalign : {0, 1}) {
    request *rq = blk_get_request(q, REQ_OP_DRV_IN, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR_OR_NULL(rq));
    memset(buf, 0, sizeof(buf));
    ASSERT_EQ(0, blk_rq_map_kern(q, rq, buf + misalign, 1024, GFP_KERNEL));
    EXPECT_EQ(misalign != 0, (rq->rq_flags & RQF_COPY_USER) != 0);
    EXPECT_EQ(1024u, blk_rq_bytes(rq));
    // The "device" fills the request's pages.
    bio_vec &bv = rq->bio->bi_io_vec[0];
    // Writes to the pages the request really uses: the buffer in the mapped case, the copy
    // otherwise. In that case the data reaches the buffer when the request completes.
    memset(static_cast<char *>(page_address(bv.bv_page)) + bv.bv_offset, 'x', bv.bv_len);
    int ended = 0;
    rq->end_io_data = &ended;
    blk_execute_rq_nowait(q, &d->disk, rq, 1, record_rq_end);
    ASSERT_EQ(1u, dispatched.size());
    request *got = dispatched[0];
    dispatched.clear();
    finish(got, BLK_STS_OK);
    EXPECT_EQ(1000, ended);
    EXPECT_EQ('x', buf[misalign]);
    EXPECT_EQ('x', buf[misalign + 1023]);
    // The byte after the 1024 asked for must stay as it was, which shows that the copy back is
    // limited to the request's length.
    EXPECT_EQ(0, buf[misalign + 1024]);
    blk_put_request(rq);
  }
  request *rq = blk_get_request(q, REQ_OP_DRV_IN, GFP_KERNEL);
  EXPECT_EQ(-EINVAL, blk_rq_map_kern(q, rq, buf, 0, GFP_KERNEL));
  EXPECT_EQ(-EINVAL, blk_rq_map_kern(q, rq, nullptr, 512, GFP_KERNEL));
  // One sector more than the hardware limit, which is kept in sectors and shifted by 9 to give
  // bytes.
  EXPECT_EQ(-EINVAL, blk_rq_map_kern(q, rq, buf, (queue_max_hw_sectors(q) << 9) + 512, GFP_KERNEL));
  blk_put_request(rq);
}

}  // namespace

// ---- Disk events ---------------------------------------------------------------

namespace {

unsigned int reported_events;  // what the "driver" sees on its medium
// Counts calls of the driver's check, which tells a check that ran from a pending event that was
// merely handed out.
int checks;
unsigned int check_events_fn(gendisk *, unsigned int) {
  checks++;
  return reported_events;
}
const block_device_operations events_fops = {.check_events = check_events_fn};

TEST_F(Block, AnEventStaysPendingUntilClearedAndPollsAtTheDefaultOnlyWhenItMust) {
  fake_disk *d = bio_based("edisk");
  gendisk *disk = &d->disk;
  disk->fops = &events_fops;
  disk->events = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
  disk->async_events = DISK_EVENT_MEDIA_CHANGE;
  // A global default for disks without an interval of their own. It is set back to 0 at the end so
  // that other tests do not poll.
  disk_events_dfl_poll_msecs = 2000;
  reported_events = 0;
  checks = 0;
  disk_alloc_events(disk);
  ASSERT_NE(nullptr, disk->ev);
  work_struct *check = &disk->ev->dwork.work;
  disk_add_events(disk);
  // Registration checks at once; the eject request cannot be reported
  // without polling, so the next check is due after the default interval.
  ASSERT_TRUE(flush_work(check));
  EXPECT_EQ(1, checks);
  EXPECT_TRUE(work_pending(check));
  EXPECT_EQ(jiffies + msecs_to_jiffies(2000), disk->ev->dwork.timer.expires);
  // With only asynchronous events nothing is polled.
  disk->async_events = disk->events;
  // This second check finds that each event can now be reported without polling and does not
  // schedule another.
  ASSERT_TRUE(flush_work(check));
  EXPECT_FALSE(work_pending(check));
  disk->async_events = DISK_EVENT_MEDIA_CHANGE;

  // A reported change stays pending: a clear returns it once.
  reported_events = DISK_EVENT_MEDIA_CHANGE;
  EXPECT_EQ(DISK_EVENT_MEDIA_CHANGE, disk_clear_events(disk, DISK_EVENT_MEDIA_CHANGE));
  reported_events = 0;
  EXPECT_EQ(0u, disk_clear_events(disk, DISK_EVENT_MEDIA_CHANGE));
  // Two checks came from the work item and one from each of the two clears, so clearing asks the
  // driver anew instead of trusting what was seen before.
  EXPECT_EQ(4, checks);

  // Blocked (blocking nests), nothing runs the driver's check.
  (void)cancel_work_sync(check);
  // Each block needs its own unblock. After the first unblock the work is still held back, and
  // only the second starts the polling again.
  disk_block_events(disk);
  disk_block_events(disk);
  disk_flush_events(disk, 0);
  EXPECT_FALSE(work_pending(check));
  disk_unblock_events(disk);
  EXPECT_FALSE(work_pending(check));
  disk_unblock_events(disk);
  EXPECT_TRUE(work_pending(check));  // polling again after the interval
  disk_del_events(disk);
  EXPECT_FALSE(work_pending(check));
  disk_release_events(disk);
  EXPECT_EQ(nullptr, disk->ev);
  disk_events_dfl_poll_msecs = 0;
  // Nothing since the last clear has run the driver's check: neither the flush while blocked nor
  // the removal of the disk's events.
  EXPECT_EQ(4, checks);
}

}  // namespace
