// Queue limits: the defaults, the setters' corrections and stacking
// (block/blk-settings.cpp).
#include "block_fixture.h"

namespace zavik::blk_host {
namespace {

// Reads back queue limits after they are created, set and stacked. The first test fixes the
// defaults that the others start from; the second feeds values below the minimum to the setters
// and checks both the corrected value and the message. The last combines two queue_limits
// directly, with no queue involved. In the setter test the order matters, since later calls see
// the limits left by earlier ones.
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
  blk_queue_max_hw_sectors(q, 4);
  // The minimum is one 4 KiB page, which is 8 sectors.
  EXPECT_EQ(8u, q->limits.max_hw_sectors);
  EXPECT_TRUE(logged("blk_queue_max_hw_sectors: set to minimum 8\n"));
  blk_queue_max_hw_sectors(q, 8192);
  EXPECT_EQ(8192u, q->limits.max_hw_sectors);
  // The hardware limit goes up to 8192, but the limit for ordinary I/O stops at 2560 sectors,
  // which is 2560 / 8 = 320 pages.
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
  // The earlier call left a single segment, and a drain buffer would need one of its own, so the
  // call is refused and the limit stays.
  EXPECT_EQ(-EINVAL, blk_queue_dma_drain(q, nullptr, nullptr, 64));
  EXPECT_EQ(1, q->limits.max_segments);
  blk_queue_logical_block_size(q, 4096);
  EXPECT_EQ(4096u, q->limits.physical_block_size);
  EXPECT_EQ(4096u, q->limits.io_min);
}

// Sector 1 starts 512 bytes into the bottom device, so with 4096-byte physical blocks the next
// boundary is 4096 - 512 = 3584 bytes on. That is 7 logical blocks of 512, which is acceptable,
// but not a multiple of 4096, which makes the first case misaligned. With 512-byte blocks the
// offset is 0.
TEST_F(Block, StackingAtAnOddSectorFindsMisalignment) {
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
  // Stacking limits start out permissive, so the values of the first device below come through.
  blk_set_stacking_limits(&stack);
  blk_set_default_limits(&one);
  one.max_sectors = 64;
  EXPECT_EQ(0, blk_stack_limits(&stack, &one, 0));
  EXPECT_EQ(64u, stack.max_sectors);
  EXPECT_EQ(128, stack.max_segments);
}

}  // namespace
}  // namespace zavik::blk_host
