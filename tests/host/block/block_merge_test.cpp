// Segments, splitting and merging of bios and requests, and mapping a
// request to a scatterlist (block/blk-merge.cpp).
#include "block_fixture.h"

namespace zavik::blk_host {
namespace {

// Follows bios as they are split, joined into requests and mapped to a scatterlist. Most tests
// submit a bio to a request-based fake disk and inspect what lands in dispatched; others build
// requests directly with request_from and call the merge functions themselves, holding the queue
// lock. Page numbers passed to make_bio decide whether vectors are physically contiguous, while
// sectors decide whether requests touch. Each request is ended with finish or left to the fixture,
// and bios that were never submitted are dropped with bio_put.
TEST_F(Block, A300SectorReadSplitsAt255WithTheNoMergePieceFirst) {
  fake_disk *d = request_based();
  bio *b = make_bio(&d->disk, 1000, 38, REQ_OP_READ, 200);
  // The 38 pages hold 304 sectors; the size is cut to 300, which the limit of 255 divides into 255
  // and 45.
  b->bi_iter.bi_size = 300 * 512;
  submit_bio(b);
  ASSERT_EQ(2u, dispatched.size());
  EXPECT_EQ(255u, blk_rq_sectors(dispatched[0]));
  EXPECT_EQ(1000u, blk_rq_pos(dispatched[0]));
  // Without this flag the front piece could be joined with its remainder again, undoing the split.
  EXPECT_TRUE(dispatched[0]->bio->bi_opf & REQ_NOMERGE);
  EXPECT_EQ(45u, blk_rq_sectors(dispatched[1]));
  EXPECT_EQ(1255u, blk_rq_pos(dispatched[1]));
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
  ASSERT_EQ(2u, dispatched.size());
  // The queue allows 128 segments, and here each vector is one segment of one sector, so 130
  // vectors become 128 and 2.
  EXPECT_EQ(128u, blk_rq_sectors(dispatched[0]));
  EXPECT_EQ(128, dispatched[0]->nr_phys_segments);
  EXPECT_EQ(2u, blk_rq_sectors(dispatched[1]));
}

TEST_F(Block, ContiguousPagesInOneWindowCountAsOneSegment) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  bio *b = make_bio(&d->disk, 0, 16, REQ_OP_READ, 512);  // 64 KiB from a 64 KiB boundary
  blk_recount_segments(q, b);
  // The 16 pages make exactly 65536 bytes, which is also the default maximum segment size, so they
  // just fit in one segment.
  EXPECT_EQ(1u, b->bi_phys_segments);
  EXPECT_EQ(65536u, b->bi_seg_front_size);
  EXPECT_EQ(65536u, b->bi_seg_back_size);
  bio_put(b);
  // The same 64 KiB across a boundary of 32 KiB windows: two segments.
  blk_queue_segment_boundary(q, 0x7fff);
  // Page 520 is a multiple of 8 pages, or 32 KiB, so the 16 pages fill two windows exactly and
  // cross one boundary.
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
  request *rq = blk_get_request(q, b->bi_opf, GFP_KERNEL);
  EXPECT_FALSE(IS_ERR(rq));
  blk_init_request_from_bio(rq, b);
  // Counting the start puts the request into in_flight, so that a merge or a completion has
  // something to take out again.
  blk_account_io_start(rq, true);
  return rq;
}

TEST_F(Block, AdjacentRequestsJoinAndDifferingFailFastMakesMixedMerges) {
  fake_disk *d = request_based();
  request_queue *q = d->disk.queue;
  for (bool failfast : {false, true}) {
    request *a = request_from(q, make_bio(&d->disk, 0, 1, failfast ? REQ_OP_READ | REQ_FAILFAST_DEV : REQ_OP_READ));
    request *b = request_from(q, make_bio(&d->disk, 8, 1, REQ_OP_READ, 65));
    queue_lock_irq(q);
    EXPECT_EQ(ELEVATOR_BACK_MERGE, blk_try_req_merge(a, b));
    // On success a takes over b's bio and b must not be used any more; finishing a alone completes
    // both bios, which gives the four completions after two rounds.
    ASSERT_EQ(1, blk_attempt_req_merge(q, a, b));
    queue_unlock_irq(q);
    EXPECT_EQ(16u, blk_rq_sectors(a));
    EXPECT_EQ(1, a->nr_phys_segments) << "contiguous pages join";
    EXPECT_EQ(failfast, (a->rq_flags & RQF_MIXED_MERGE) != 0);
    // Only the first bio of 4096 bytes carries the fail-fast flag, so an error covers that part
    // and not the whole 8192 bytes.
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
  // Request a ends at sector 8. The gap request starts at 16 and does not touch it; the write
  // starts right at 8 but goes in the other direction.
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
  // Pages 500 and 501 are neighbours and become one entry of 8192 bytes, and page 700 gets its
  // own. The stale end mark in the first entry must be cleared, or a walk of the list would stop
  // before the second.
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
  // The two discards are adjacent, 0 to 7 and 8 to 15, so the refusal comes from the number of
  // ranges and not from their position.
  b2->bi_iter.bi_sector = 8;
  request *rq = request_from(q, b1);
  // Making the request the queue's merge hint shows that the refusal also drops the hint.
  q->last_merge = rq;
  queue_lock_irq(q);
  EXPECT_FALSE(bio_attempt_discard_merge(q, rq, b2)) << "one range per discard by default";
  queue_unlock_irq(q);
  EXPECT_TRUE(rq->cmd_flags & REQ_NOMERGE);
  EXPECT_EQ(nullptr, q->last_merge);
  EXPECT_FALSE(blk_rq_merge_ok(rq, b2));
  // This bio was neither merged nor submitted, so the test still owns it and drops it without a
  // completion.
  b2->bi_end_io = nullptr;
  bio_put(b2);
  finish(rq, BLK_STS_OK);
}

}  // namespace
}  // namespace zavik::blk_host
