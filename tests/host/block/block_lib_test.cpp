// Range operations (discard and zero-out) and pass-through requests
// (block/blk-lib.cpp, block/blk-map.cpp).
#include "block_fixture.h"

namespace zavik::blk_host {
namespace {

// Runs discards, zero-outs and pass-through requests against fake disks and compares what reaches
// the driver side. The range tests use a bio-based disk: whole() points the fixture's single
// block_device at it, the blkdev_issue_* call cuts the range into bios, and these are read back
// from seen. The pass-through tests use a request-based disk, where a request goes through
// blk_execute_rq_nowait, shows up in dispatched and is completed by finish. Because whole()
// refills the same bdev, an earlier pointer follows the disk passed last.
class RangeOps : public Block {
 protected:
  // A whole-disk device of a bio-based disk whose queue discards.
  block_device *whole(fake_disk *d) {
    bdev.bd_disk = &d->disk;
    bdev.bd_queue = d->disk.queue;
    bdev.bd_contains = &bdev;
    bdev.bd_part = &d->disk.part0;
    bdev.bd_partno = 0;
    return &bdev;
  }
  block_device bdev{};
};

// With 4096-byte granularity a boundary falls on each multiple of 8 sectors. From sector 3 a cut
// of 10 would end at 13, so it is pulled back to 8 and gives 5 sectors; the next would end at 18
// and is pulled back to 16; the last 5 end the range at 21. From sector 1 a cut of 4 ends at 5,
// and pulling it back to 0 would leave nothing, so it stays at 4.
TEST_F(RangeOps, DiscardPiecesFollowTheLimitAndTheGranularity) {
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
    // The list grows across cases, so it must be emptied before each one.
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
  EXPECT_EQ(-EOPNOTSUPP, blkdev_issue_discard(b, 0, 8, GFP_KERNEL, BLKDEV_DISCARD_SECURE));
  // With a non-zero limit the request gets as far as the alignment check: a 4096-byte block is 8
  // sectors, and a start at sector 4 lies in the middle of one.
  q->limits.max_discard_sectors = 100;
  q->limits.logical_block_size = 4096;
  EXPECT_EQ(-EINVAL, blkdev_issue_discard(b, 4, 8, GFP_KERNEL, 0));
  EXPECT_TRUE(seen.empty());
}

TEST_F(RangeOps, ZeroOutWritesZeroPagesWithoutWriteZeroes) {
  fake_disk *d = bio_based("zdisk", 4096);
  block_device *b = whole(d);
  EXPECT_EQ(-EOPNOTSUPP, blkdev_issue_zeroout(b, 0, 16, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK));
  EXPECT_TRUE(seen.empty());
  // The 16 sectors are 16 * 512 = 8192 bytes and travel in one ordinary write.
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
  // A limit of 8 cuts 20 sectors into 8, 8 and 4, so the third piece starts at 16.
  ASSERT_EQ(0, blkdev_issue_zeroout(b, 0, 20, GFP_KERNEL, BLKDEV_ZERO_NOUNMAP));
  ASSERT_EQ(3u, seen.size());
  for (const seen_bio &s : seen)
    EXPECT_EQ(REQ_OP_WRITE_ZEROES | REQ_NOUNMAP, s.opf & (REQ_OP_MASK | REQ_NOUNMAP));
  EXPECT_EQ(16u, seen[2].sector);
  EXPECT_EQ(4u * 512, seen[2].size);

  // The device refuses write zeroes: the range is written with zero pages.
  seen.clear();
  make_request_hook = [](request_queue *, bio *bb) {
    if (bio_op(bb) == REQ_OP_WRITE_ZEROES)
      bb->bi_status = BLK_STS_NOTSUPP;
  };
  ASSERT_EQ(0, blkdev_issue_zeroout(b, 0, 8, GFP_KERNEL, 0));
  // The first bio is the refused write-zeroes, the second the plain write that replaces it.
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(REQ_OP_WRITE, seen[1].opf & REQ_OP_MASK);
  // Without the fallback the error stands while the queue still claims support.
  EXPECT_EQ(-EOPNOTSUPP, blkdev_issue_zeroout(b, 0, 8, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK));
  q->limits.logical_block_size = 4096;
  EXPECT_EQ(-EINVAL, blkdev_issue_zeroout(b, 1, 8, GFP_KERNEL, 0));
}

// The offset of 1000 tells a request that ended with status 0 from one that never ended, whose
// counter is still 0. The end_io_data must point to an int that outlives the request.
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
  // The request is already in hand when the queue is marked, so the refusal comes from executing
  // it. The end callback has run by the time blk_execute_rq_nowait returns.
  queue_flag_set(QUEUE_FLAG_DYING, q);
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
  static char buf[2 * 4096] __attribute__((aligned(4096)));
  // Offset 0 meets the queue's DMA alignment and the buffer is mapped directly; offset 1 does not,
  // so the data goes through a separate page and RQF_COPY_USER is set.
  for (int misalign : {0, 1}) {
    request *rq = blk_get_request(q, REQ_OP_DRV_IN, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR_OR_NULL(rq));
    memset(buf, 0, sizeof(buf));
    ASSERT_EQ(0, blk_rq_map_kern(q, rq, buf + misalign, 1024, GFP_KERNEL));
    EXPECT_EQ(misalign != 0, (rq->rq_flags & RQF_COPY_USER) != 0);
    EXPECT_EQ(1024u, blk_rq_bytes(rq));
    // The "device" fills the request's pages.
    bio_vec &bv = rq->bio->bi_io_vec[0];
    // The 1024 bytes lie within one page, so the first vector covers them. In the copied case this
    // fills the separate page, and buf receives the data when the request completes.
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
    // The byte after the transfer must stay zero, which shows the copy back stops at 1024.
    EXPECT_EQ(0, buf[misalign + 1024]);
    blk_put_request(rq);
  }
  request *rq = blk_get_request(q, REQ_OP_DRV_IN, GFP_KERNEL);
  EXPECT_EQ(-EINVAL, blk_rq_map_kern(q, rq, buf, 0, GFP_KERNEL));
  EXPECT_EQ(-EINVAL, blk_rq_map_kern(q, rq, nullptr, 512, GFP_KERNEL));
  // The length is one sector above the hardware limit.
  EXPECT_EQ(-EINVAL, blk_rq_map_kern(q, rq, buf, (queue_max_hw_sectors(q) << 9) + 512, GFP_KERNEL));
  blk_put_request(rq);
}

}  // namespace
}  // namespace zavik::blk_host
