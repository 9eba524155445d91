// Bios and bio sets: segment arrays and their pools, adding pages, advancing,
// chains, splits, clones, user pages and the rescuers of a bio set short of
// bios (block/bio.cpp, block/bio-map.cpp).
#include "block_fixture.h"

namespace zavik::blk_host {
namespace {

TEST_F(Block, SegmentArraysComeByPoolIndexAndKeepTheAskedCapacity) {
  struct {
    // The asked number of segments; 257 is tried apart from the table, since it has no array.
    unsigned int nr;
    unsigned int pool_value;  // index + 1; 0: inline
    // Size of the pooled array that serves the request: 5 segments get the 16-entry array, 17 no
    // longer fit there and get 64.
    unsigned int array;
  } cases[] = {{0, 0, 0}, {1, 0, 0}, {4, 0, 0}, {5, 3, 16}, {16, 3, 16}, {17, 4, 64}, {129, 6, 256}, {256, 6, 256}};
  for (auto &c : cases) {
    bio *b = bio_alloc(GFP_KERNEL, c.nr);
    ASSERT_NE(nullptr, b) << c.nr;
    // The limit stays at the asked number even when the array is larger: a bio for 5 segments has
    // room for 16 but accepts 5.
    EXPECT_EQ(c.nr, b->bi_max_vecs) << c.nr;
    EXPECT_EQ(c.pool_value, bio_pool_idx(b)) << c.nr;
    if (c.pool_value) {
      EXPECT_EQ(c.array, bvec_nr_vecs(static_cast<unsigned short>(c.pool_value))) << c.nr;
    } else if (c.nr) {
      EXPECT_EQ(b->bi_inline_vecs, b->bi_io_vec) << c.nr;
    }
    bio_put(b);
  }
  // The largest pooled array has 256 entries, so one more segment cannot be served.
  EXPECT_EQ(nullptr, bio_alloc(GFP_KERNEL, 257));
  // bio_kmalloc takes no bio set: the segments lie in the same allocation as the bio, so its limit
  // is 1024 rather than the pools' 256.
  bio *b = bio_kmalloc(GFP_KERNEL, 1024);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(b->bi_inline_vecs, b->bi_io_vec);
  bio_put(b);
  EXPECT_EQ(nullptr, bio_kmalloc(GFP_KERNEL, 1025));
}

TEST_F(Block, ASetWithoutSegmentPoolRefusesSegmentsOnce) {
  // Flags of 0 leave out BIOSET_NEED_BVECS, so this set has no pool to take segment arrays from.
  bio_set *bs = bioset_create(2, 0, 0);
  ASSERT_NE(nullptr, bs);
  EXPECT_EQ(nullptr, bio_alloc_bioset(GFP_KERNEL, 1, bs));
  EXPECT_EQ(nullptr, bio_alloc_bioset(GFP_KERNEL, 1, bs));
  // Both refusals return null, but only the first one warns.
  EXPECT_EQ(1, host::warnings.count);
  // Without segments the missing pool does not matter, and the set serves the bio.
  bio *b = bio_alloc_bioset(GFP_KERNEL, 0, bs);
  ASSERT_NE(nullptr, b);
  bio_put(b);
  bioset_free(bs);
}

// Caches are shared by element size: a and b ask for the same front pad and use one cache, c has a
// smaller pad and needs another.
TEST_F(Block, SetsOfOneFrontPadShareACacheThatOutlivesTheFirst) {
  bio_set *a = bioset_create(2, 96, BIOSET_NEED_BVECS);
  bio_set *b = bioset_create(2, 96, BIOSET_NEED_BVECS);
  bio_set *c = bioset_create(2, 32, 0);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->bio_slab, b->bio_slab);
  EXPECT_NE(a->bio_slab, c->bio_slab);
  // Kept in a local because a is gone by the time the destroyed cache is compared.
  kmem_cache *shared = a->bio_slab;
  // Cleared so that a later value can only come from the frees below.
  blk_host::last_destroyed_cache = nullptr;
  bioset_free(a);
  // Freeing a drops one user of the cache; b still holds it, so it must not be destroyed yet.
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

// The single segment is used up by the first page. Data that starts where it ends in the same page
// (0 + 512 = 512) only lengthens it and needs no new entry; anything else needs a second entry and
// adds 0 bytes.
TEST_F(Block, AddPageExtendsTheLastSegmentEvenWhenTheBioIsFull) {
  bio *b = bio_alloc(GFP_KERNEL, 1);
  page *p = &mem_map[10];
  EXPECT_EQ(512, bio_add_page(b, p, 512, 0));
  EXPECT_EQ(512, bio_add_page(b, p, 512, 512));  // continues the segment
  EXPECT_EQ(0, bio_add_page(b, p, 512, 2048));   // same page, not contiguous
  EXPECT_EQ(0, bio_add_page(b, &mem_map[11], 512, 0));
  EXPECT_EQ(1, b->bi_vcnt);
  EXPECT_EQ(1024u, b->bi_io_vec[0].bv_len);
  EXPECT_EQ(1024u, b->bi_iter.bi_size);
  bio_put(b);
}

TEST_F(Block, PassThroughPagesStayWithinTheQueuesLimits) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  // 16 sectors are 8192 bytes, the total that the adds below are measured against.
  blk_queue_max_hw_sectors(q, 16);
  blk_queue_max_segments(q, 1);
  bio *b = bio_kmalloc(GFP_KERNEL, 4);
  EXPECT_EQ(4096, bio_add_pc_page(q, b, &mem_map[40], 4096, 0));
  // Page 41 follows page 40 in memory, so two entries in the array still make one physical
  // segment.
  EXPECT_EQ(2048, bio_add_pc_page(q, b, &mem_map[41], 2048, 0)) << "contiguous: one segment";
  EXPECT_EQ(1u, b->bi_phys_segments);
  // 6144 + 1024 bytes would fit the size limit; the refusal comes from the segment count alone, as
  // page 60 is not adjacent. The entry tried must be taken back, which the unchanged count of 2
  // shows.
  EXPECT_EQ(0, bio_add_pc_page(q, b, &mem_map[60], 1024, 0)) << "a second segment is one too many";
  EXPECT_EQ(2, b->bi_vcnt);
  EXPECT_EQ(6144u, b->bi_iter.bi_size);
  EXPECT_EQ(1u, b->bi_phys_segments);
  // 6144 + 4096 = 10240 bytes exceed 8192, while the 1024 bytes tried next make 7168 and fit.
  EXPECT_EQ(0, bio_add_pc_page(q, b, &mem_map[41], 4096, 2048)) << "past max_hw_sectors";
  EXPECT_EQ(1024, bio_add_pc_page(q, b, &mem_map[41], 1024, 2048));
  bio_put(b);
  // With a virtual boundary a new segment must not leave a gap.
  blk_queue_max_segments(q, 8);
  blk_queue_virt_boundary(q, 4095);
  b = bio_kmalloc(GFP_KERNEL, 4);
  EXPECT_EQ(2048, bio_add_pc_page(q, b, &mem_map[40], 2048, 0));
  // The first segment ends at offset 2048, in the middle of a 4096-byte boundary unit, so no
  // separate segment may follow it.
  EXPECT_EQ(0, bio_add_pc_page(q, b, &mem_map[60], 2048, 0));
  bio_put(b);
}

TEST_F(Block, AdvancingPastTheEndWarnsOnceAndEmptiesTheBio) {
  bio *b = make_bio(nullptr, 0, 2);
  // 4608 bytes pass the first 4096-byte page and 512 bytes of the second: index 1, 512 done in it,
  // and 4608 / 512 = 9 sectors.
  bio_advance(b, 4096 + 512);
  EXPECT_EQ(1u, b->bi_iter.bi_idx);
  EXPECT_EQ(512u, b->bi_iter.bi_bvec_done);
  EXPECT_EQ(4608u, b->bi_iter.bi_done);
  EXPECT_EQ(9u, b->bi_iter.bi_sector);
  // Only 8192 - 4608 = 3584 bytes are left, so this runs past the end.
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
  d->bi_opf = REQ_OP_DISCARD;
  d->bi_iter.bi_size = 8 * 512;
  bio_advance(d, 8 * 512);
  EXPECT_EQ(0u, d->bi_iter.bi_size);
  EXPECT_EQ(0u, d->bi_iter.bi_idx);
  EXPECT_EQ(0u, d->bi_iter.bi_bvec_done);
  EXPECT_EQ(8u, d->bi_iter.bi_sector);
  bio_put(d);
}

// Each bio_chain adds one completion that the parent has to wait for, and the parent's own
// bio_endio is one more. With two children the third call ends it, here the one for c2. The parent
// keeps the first error it was given, so c2's does not replace c1's.
TEST_F(Block, AChainedParentCompletesOnceWithTheFirstError) {
  bio *parent = make_bio(nullptr, 0, 1);
  bio *c1 = bio_alloc(GFP_KERNEL, 0);
  bio *c2 = bio_alloc(GFP_KERNEL, 0);
  bio_chain(c1, parent);
  bio_chain(c2, parent);
  c1->bi_status = BLK_STS_MEDIUM;
  bio_endio(c1);
  bio_endio(parent);
  EXPECT_TRUE(done.empty());
  c2->bi_status = BLK_STS_IOERR;
  bio_endio(c2);
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(parent, done[0].b);
  EXPECT_EQ(BLK_STS_MEDIUM, done[0].status);
}

// Nothing completes until the last child ends; then that one call must finish all 100001 bios up
// to top. A nested call for each link would exhaust the stack.
TEST_F(Block, ALongChainCompletesWithoutRecursion) {
  bio *top = make_bio(nullptr, 0, 1);
  bio *parent = top;
  for (int i = 0; i < 100000; i++) {
    bio *child = bio_alloc(GFP_KERNEL, 0);
    // The chaining has to come before bio_endio(parent), or the parent would complete at once
    // instead of waiting.
    bio_chain(child, parent);
    bio_endio(parent);  // each parent now waits only for its child
    parent = child;
  }
  bio_endio(parent);
  // Only top was given the recording handler; the children end through the chain.
  ASSERT_EQ(1u, done.size());
  EXPECT_EQ(top, done[0].b);
}

TEST_F(Block, SplitGivesTheFrontAndMovesTheRest) {
  bio *b = make_bio(nullptr, 40, 2);
  bio_set_flag(b, BIO_TRACE_COMPLETION);
  bio *front = bio_split(b, 1, GFP_KERNEL, fs_bio_set);
  ASSERT_NE(nullptr, front);
  EXPECT_EQ(512u, front->bi_iter.bi_size);
  EXPECT_EQ(40u, front->bi_iter.bi_sector);
  EXPECT_TRUE(bio_flagged(front, BIO_CLONED));
  EXPECT_TRUE(bio_flagged(front, BIO_TRACE_COMPLETION));
  // Front borrows the segment array of b, which is why it is marked as cloned and b has to outlive
  // it.
  EXPECT_EQ(b->bi_io_vec, front->bi_io_vec);
  EXPECT_EQ(41u, b->bi_iter.bi_sector);
  EXPECT_EQ(8192u - 512, b->bi_iter.bi_size);
  // The split advances b by 512 bytes but then starts the count of bytes done afresh.
  EXPECT_EQ(0u, b->bi_iter.bi_done);
  bio_put(front);
  // b has 7680 bytes left, exactly 15 sectors. A split must leave something behind, so taking all
  // 15 is a BUG. The death test runs in a child process, so b is still valid here afterwards.
  EXPECT_DEATH((void)bio_split(b, 15, GFP_KERNEL, fs_bio_set), "BUG");
  bio_put(b);
}

TEST_F(Block, ADeepCloneCopiesTheSegmentsAsIterated) {
  bio *b = make_bio(nullptr, 8, 3);
  // 5120 bytes skip the first page and 1024 bytes of the second. The clone therefore gets two
  // segments, 3072 + 4096 bytes, instead of a copy of all three.
  bio_advance(b, 4096 + 1024);
  b->bi_partno = 2;
  bio *c = bio_clone_bioset(b, GFP_KERNEL, fs_bio_set);
  ASSERT_NE(nullptr, c);
  ASSERT_EQ(2, c->bi_vcnt);
  EXPECT_EQ(&mem_map[65], c->bi_io_vec[0].bv_page);
  EXPECT_EQ(1024u, c->bi_io_vec[0].bv_offset);
  EXPECT_EQ(3072u, c->bi_io_vec[0].bv_len);
  EXPECT_EQ(b->bi_iter.bi_size, c->bi_iter.bi_size);
  EXPECT_EQ(0, c->bi_partno);
  // The clone has a segment array of its own, unlike the front of a split.
  EXPECT_FALSE(bio_flagged(c, BIO_CLONED));
  bio_put(c);
  bio_put(b);
}

TEST_F(Block, UserPagesFillSegmentsTrimmedToTheData) {
  page *p0 = alloc_page(GFP_KERNEL), *p1 = alloc_page(GFP_KERNEL);
  ASSERT_TRUE(p0 && p1);
  // The first piece runs from offset 100 to the end of its page, and 3996 + 1004 gives the 5000
  // bytes of the iterator.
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
  // Adding the pages took a reference on each. They are dropped while the bio still exists,
  // because the loop reads its segment array; the allocations' own references go last.
  for (int i = 0; i < 2; i++)
    put_page(b->bi_io_vec[i].bv_page);  // the pins
  bio_put(b);
  __free_page(p0);
  __free_page(p1);
}

TEST_F(Block, ASetShortOfBiosHandsTheTasksQueuedBiosToItsRescuer) {
  fake_disk *d = bio_based();
  // The hook captures nothing, so what it shares with the test is static.
  static bio_set *bs;
  static fake_disk *s_d;
  static bio *mine[3], *other;
  // Two bios in reserve, which the first two allocations in the hook use up.
  bs = bioset_create(2, 0, BIOSET_NEED_RESCUER);
  ASSERT_NE(nullptr, bs);
  s_d = d;
  make_request_hook = [](request_queue *, bio *b) {
    // The hook runs for each bio that reaches the driver; only the outer one at sector 0 may start
    // the scenario.
    if (b->bi_iter.bi_sector != 0)
      return;
    // Inside a make-request function: the set's bios that this task queued
    // cannot complete while it waits, so the set's reserve runs dry.
    host::kmem_cache_fail_nonblocking(true);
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
    // The reserve is empty, so the first, non-blocking attempt fails. The allocator then moves
    // this set's queued bios to the rescue list and tries again with blocking allowed, which
    // succeeds.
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
  // Only the outer bio and the other set's bio have run; the rescued two wait for the work item.
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(64u, seen[1].sector);
  EXPECT_TRUE(flush_work(&bs->rescue_work));
  ASSERT_EQ(4u, seen.size()) << "the rescuer submitted them";
  EXPECT_EQ(128u, seen[2].sector);
  EXPECT_EQ(136u, seen[3].sector);
  // This bio was never submitted, so no completion releases it, and it has to go back before its
  // set is freed.
  bio_put(mine[2]);
  bioset_free(bs);
}

}  // namespace
}  // namespace zavik::blk_host
