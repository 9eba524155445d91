// Queue limits: the defaults, the setters drivers call (values below a
// minimum are corrected and logged, not refused), the per-queue driver
// parameters, and stacking one device's limits onto another's.
#include <zavik/backing-dev.h>
#include <zavik/errno.h>
#include <zavik/gcd.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/bootmem.h>
#include <zavik/printk.h>

#include "blk.h"

namespace zavik {

// A queue's limits live in its queue_limits: setters write single fields, and blk_stack_limits
// folds a lower device's limits into an upper one's. Order matters, because blk_queue_make_request
// resets the limits to their defaults and so must run before the setters. The block size setters
// keep logical_block_size <= physical_block_size <= io_min by raising the larger ones, and the
// stacking code relies on those values being non-zero. Sizes ending in "sectors" count 512-byte
// units, hence the shifts by 9. The two frame numbers here are filled once by blk_settings_init,
// and blk_queue_bounce_limit compares against the first.
unsigned long blk_max_low_pfn, blk_max_pfn;

namespace {

// The smaller non-zero value; the non-zero one when one of them is 0.
template <typename T>
T min_not_zero(T a, T b) {
  // Zero means "not set" and must not win as the smaller value: (0, 8) and (8, 0) both give 8, and
  // (0, 0) stays 0.
  if (!a)
    return b;
  if (!b)
    return a;
  return a < b ? a : b;
}

// With one argument 0 the other is returned, so an unset io_opt or a zero offset does not erase
// the other device's value.
u32 lcm_nz(u32 a, u32 b) { return static_cast<u32>(lcm_not_zero(a, b)); }

}  // namespace

// Alignment of the bottom device at a sector, in bytes.
u32 queue_limit_alignment_offset(const queue_limits *lim, u64 sector) {
  // Must be at least 512, since its sector count is the divisor below.
  const u32 granularity = max(lim->physical_block_size, lim->io_min);
  // do_div overwrites its first argument with the quotient and returns the remainder, so it works
  // on a copy.
  u64 s = sector;
  const u32 alignment = do_div(s, granularity >> 9) << 9;
  // Adding the granularity first keeps the unsigned difference from going below zero. With
  // 4096-byte blocks and offset 0, sector 63 is 3584 bytes into a block, giving 512; with offset
  // 3584 the same sector gives 0, which is aligned.
  return (granularity + lim->alignment_offset - alignment) % granularity;
}

u32 queue_limit_discard_alignment(const queue_limits *lim, u64 sector) {
  if (!lim->max_discard_sectors)
    return 0;
  const u32 granularity = lim->discard_granularity >> 9;
  // A granularity below 512 bytes shifts down to 0 sectors, and returning here avoids dividing by
  // it.
  if (!granularity)
    return 0;
  const u32 alignment = lim->discard_alignment >> 9;
  u64 s = sector;
  const u32 offset = do_div(s, granularity);
  // Computed in sectors and turned into bytes last: granularity 2048, alignment 0 and sector 63
  // give 1985 sectors, or 1016320 bytes.
  return ((granularity + alignment - offset) % granularity) << 9;
}

void blk_queue_prep_rq(request_queue *q, prep_rq_fn_t pfn) { q->prep_rq_fn = pfn; }
void blk_queue_unprep_rq(request_queue *q, unprep_rq_fn_t ufn) { q->unprep_rq_fn = ufn; }
void blk_queue_softirq_done(request_queue *q, softirq_done_fn_t fn) { q->softirq_done_fn = fn; }
void blk_queue_rq_timeout(request_queue *q, unsigned int timeout) { q->rq_timeout = timeout; }
void blk_queue_rq_timed_out(request_queue *q, rq_timed_out_fn_t fn) {
  WARN_ON_ONCE(q->mq_ops);
  q->rq_timed_out_fn = fn;
}
void blk_queue_lld_busy(request_queue *q, lld_busy_fn_t fn) { q->lld_busy_fn = fn; }

void blk_set_default_limits(queue_limits *lim) {
  lim->max_segments = BLK_MAX_SEGMENTS;
  lim->max_discard_segments = 1;
  lim->max_integrity_segments = 0;
  lim->seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
  lim->virt_boundary_mask = 0;
  lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
  lim->max_sectors = lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
  // Zero counts as "not set" here, so it does not hold down max_sectors in
  // blk_queue_max_hw_sectors.
  lim->max_dev_sectors = 0;
  lim->chunk_sectors = 0;
  lim->max_write_same_sectors = 0;
  lim->max_write_zeroes_sectors = 0;
  lim->max_discard_sectors = 0;
  lim->max_hw_discard_sectors = 0;
  lim->discard_granularity = 0;
  lim->discard_alignment = 0;
  lim->discard_misaligned = 0;
  lim->logical_block_size = lim->physical_block_size = lim->io_min = 512;
  lim->io_opt = 0;
  // The largest 32-bit value, so that a lower limit from a stacked device wins.
  lim->bounce_pfn = 0xffffffffu;
  lim->alignment_offset = 0;
  lim->misaligned = 0;
  lim->cluster = 1;
  lim->partial_stripes_expensive = 0;
  lim->zoned = BLK_ZONED_NONE;
}

// Meant for a device built on others: the ceilings start at their type's maximum, so the first
// blk_stack_limits call takes over the bottom device's values.
void blk_set_stacking_limits(queue_limits *lim) {
  blk_set_default_limits(lim);
  // Inherit the smallest of the stacked devices' values.
  lim->max_segments = 0xffff;
  lim->max_discard_segments = 0xffff;
  lim->max_hw_sectors = 0xffffffffu;
  lim->max_segment_size = 0xffffffffu;
  lim->max_sectors = 0xffffffffu;
  lim->max_dev_sectors = 0xffffffffu;
  // These two are merged with a plain min, in which 0 wins. Left at the default 0 they could not
  // rise, while one bottom device with 0 still turns the operation off for the whole stack.
  lim->max_write_same_sectors = 0xffffffffu;
  lim->max_write_zeroes_sectors = 0xffffffffu;
}

void blk_queue_make_request(request_queue *q, make_request_fn_t mfn) {
  q->nr_requests = BLKDEV_MAX_RQ;
  q->make_request_fn = mfn;
  blk_queue_dma_alignment(q, 511);
  blk_queue_congestion_threshold(q);
  q->nr_batching = BLK_BATCH_REQ;
  // Overwrites the limits set before this call.
  blk_set_default_limits(&q->limits);
}

void blk_queue_bounce_limit(request_queue *q, u64 max_addr) {
  const unsigned long b_pfn = static_cast<unsigned long>(max_addr >> PAGE_SHIFT);
  // Assigned afresh on each call, so a later, higher limit drops a GFP_DMA added earlier.
  q->bounce_gfp = GFP_NOIO;
  if (b_pfn < blk_max_low_pfn)
    q->bounce_gfp |= GFP_DMA;
  q->limits.bounce_pfn = static_cast<u32>(b_pfn);
}

void blk_queue_max_hw_sectors(request_queue *q, unsigned int max_hw_sectors) {
  queue_limits *limits = &q->limits;
  // A request must be able to hold one page, which is 8 sectors with 4 KiB pages.
  if ((max_hw_sectors << 9) < PAGE_SIZE) {
    max_hw_sectors = 1u << (PAGE_SHIFT - 9);
    printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_hw_sectors", max_hw_sectors);
  }
  limits->max_hw_sectors = max_hw_sectors;
  // max_hw_sectors keeps the hardware's ceiling, while max_sectors is the working value, also held
  // under the device's own limit and the general default. A max_dev_sectors set after this call
  // has no effect on it.
  unsigned int max_sectors = min_not_zero(max_hw_sectors, limits->max_dev_sectors);
  max_sectors = min(max_sectors, BLK_DEF_MAX_SECTORS);
  limits->max_sectors = max_sectors;
  // Sectors to pages: 1024 sectors are 128 pages of 4 KiB.
  q->backing_dev_info->io_pages = max_sectors >> (PAGE_SHIFT - 9);
}

void blk_queue_chunk_sectors(request_queue *q, unsigned int chunk_sectors) {
  // Accepts powers of two only: 256 & 255 is 0 and passes, 384 & 383 is 256 and stops the kernel.
  // Zero, the default for "no chunks", cannot be set through here.
  BUG_ON(!chunk_sectors || (chunk_sectors & (chunk_sectors - 1)));
  q->limits.chunk_sectors = chunk_sectors;
}

void blk_queue_max_discard_sectors(request_queue *q, unsigned int max_discard_sectors) {
  q->limits.max_hw_discard_sectors = max_discard_sectors;
  q->limits.max_discard_sectors = max_discard_sectors;
}

void blk_queue_max_write_same_sectors(request_queue *q, unsigned int n) { q->limits.max_write_same_sectors = n; }
void blk_queue_max_write_zeroes_sectors(request_queue *q, unsigned int n) { q->limits.max_write_zeroes_sectors = n; }

void blk_queue_max_segments(request_queue *q, unsigned short max_segments) {
  if (!max_segments) {
    max_segments = 1;
    printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_segments", max_segments);
  }
  q->limits.max_segments = max_segments;
}

void blk_queue_max_discard_segments(request_queue *q, unsigned short max_segments) {
  q->limits.max_discard_segments = max_segments;
}

void blk_queue_max_segment_size(request_queue *q, unsigned int max_size) {
  if (max_size < PAGE_SIZE) {
    max_size = PAGE_SIZE;
    printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_segment_size", max_size);
  }
  q->limits.max_segment_size = max_size;
}

// Raises the two larger sizes but does not lower them: 4096 on a default queue makes all three
// 4096, and a later 512 changes only the logical size.
void blk_queue_logical_block_size(request_queue *q, unsigned short size) {
  q->limits.logical_block_size = size;
  if (q->limits.physical_block_size < size)
    q->limits.physical_block_size = size;
  if (q->limits.io_min < q->limits.physical_block_size)
    q->limits.io_min = q->limits.physical_block_size;
}

// A size below the logical block size is lifted to it, so asking for 512 on a queue with 4096-byte
// logical blocks stores 4096.
void blk_queue_physical_block_size(request_queue *q, unsigned int size) {
  q->limits.physical_block_size = size;
  if (q->limits.physical_block_size < q->limits.logical_block_size)
    q->limits.physical_block_size = q->limits.logical_block_size;
  if (q->limits.io_min < q->limits.physical_block_size)
    q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_alignment_offset(request_queue *q, unsigned int offset) {
  // Keeps the offset within one physical block, so that size must be a power of two and be set
  // first. With 4096, an offset of 4608 becomes 512.
  q->limits.alignment_offset = offset & (q->limits.physical_block_size - 1);
  q->limits.misaligned = 0;
}

void blk_limits_io_min(queue_limits *limits, unsigned int min) {
  limits->io_min = min;
  if (limits->io_min < limits->logical_block_size)
    limits->io_min = limits->logical_block_size;
  if (limits->io_min < limits->physical_block_size)
    limits->io_min = limits->physical_block_size;
}
void blk_queue_io_min(request_queue *q, unsigned int min) { blk_limits_io_min(&q->limits, min); }
void blk_limits_io_opt(queue_limits *limits, unsigned int opt) { limits->io_opt = opt; }
void blk_queue_io_opt(request_queue *q, unsigned int opt) { blk_limits_io_opt(&q->limits, opt); }

// The bottom queue is taken from its sector 0. The return value is dropped, but a misalignment
// stays recorded in the top's misaligned flag.
void blk_queue_stack_limits(request_queue *t, request_queue *b) { blk_stack_limits(&t->limits, &b->limits, 0); }

// Merges b into t and leaves b unchanged; call it once for each bottom device, with start as the
// first sector used on it. A result of -1 reports a misalignment found in this call, yet the merge
// is still carried through to the end.
int blk_stack_limits(queue_limits *t, queue_limits *b, u64 start) {
  u32 top, bottom, alignment;
  int ret = 0;

  t->max_sectors = min_not_zero(t->max_sectors, b->max_sectors);
  t->max_hw_sectors = min_not_zero(t->max_hw_sectors, b->max_hw_sectors);
  t->max_dev_sectors = min_not_zero(t->max_dev_sectors, b->max_dev_sectors);
  t->max_write_same_sectors = min(t->max_write_same_sectors, b->max_write_same_sectors);
  t->max_write_zeroes_sectors = min(t->max_write_zeroes_sectors, b->max_write_zeroes_sectors);
  t->bounce_pfn = min_not_zero(t->bounce_pfn, b->bounce_pfn);
  t->seg_boundary_mask = min_not_zero(t->seg_boundary_mask, b->seg_boundary_mask);
  t->virt_boundary_mask = min_not_zero(t->virt_boundary_mask, b->virt_boundary_mask);
  t->max_segments = min_not_zero(t->max_segments, b->max_segments);
  t->max_discard_segments = min_not_zero(t->max_discard_segments, b->max_discard_segments);
  t->max_integrity_segments = min_not_zero(t->max_integrity_segments, b->max_integrity_segments);
  t->max_segment_size = min_not_zero(t->max_segment_size, b->max_segment_size);
  // Sticky: one misaligned bottom device marks the top for good, though this alone does not make
  // the result -1.
  t->misaligned |= b->misaligned;

  alignment = queue_limit_alignment_offset(b, start);

  // The top device's alignment must be compatible with the bottom's.
  if (t->alignment_offset != alignment) {
    // Uses the top's sizes from before they are merged below. The larger sum must be a multiple of
    // the smaller: 4096 + 0 against 4096 + 3584 leaves 3584 and is misaligned, while 512 + 0
    // against 7680 leaves 0 and fits.
    top = max(t->physical_block_size, t->io_min) + t->alignment_offset;
    bottom = max(b->physical_block_size, b->io_min) + alignment;
    if (max(top, bottom) % min(top, bottom)) {
      t->misaligned = 1;
      ret = -1;
    }
  }

  // Block sizes take the maximum, as I/O must suit the coarsest device. The optimal size must suit
  // both, so it takes the common multiple: 64 KiB and 96 KiB give 192 KiB.
  t->logical_block_size = max(t->logical_block_size, b->logical_block_size);
  t->physical_block_size = max(t->physical_block_size, b->physical_block_size);
  t->io_min = max(t->io_min, b->io_min);
  t->io_opt = lcm_nz(t->io_opt, b->io_opt);
  t->cluster &= b->cluster;

  if (t->physical_block_size & (t->logical_block_size - 1)) {
    t->physical_block_size = t->logical_block_size;
    t->misaligned = 1;
    ret = -1;
  }
  if (t->io_min & (t->physical_block_size - 1)) {
    t->io_min = t->physical_block_size;
    t->misaligned = 1;
    ret = -1;
  }
  // An optimal size that is no multiple of the physical block is dropped, not rounded: 6144 with
  // 4096-byte blocks becomes 0.
  if (t->io_opt & (t->physical_block_size - 1)) {
    t->io_opt = 0;
    t->misaligned = 1;
    ret = -1;
  }

  t->partial_stripes_expensive = max(t->partial_stripes_expensive, b->partial_stripes_expensive);

  // Needs the merged physical_block_size and io_min, so it follows their corrections. Offsets 0
  // and 3584 with 4096-byte blocks give 3584, which the next test accepts for 512-byte logical
  // blocks and rejects for 4096-byte ones.
  t->alignment_offset = lcm_nz(t->alignment_offset, alignment) % max(t->physical_block_size, t->io_min);
  if (t->alignment_offset & (t->logical_block_size - 1)) {
    t->misaligned = 1;
    ret = -1;
  }

  if (b->discard_granularity) {
    alignment = queue_limit_discard_alignment(b, start);
    // A top without a granularity has taken in no discarding device yet, so there is nothing to
    // compare. A mismatch sets only discard_misaligned and leaves the return value alone.
    if (t->discard_granularity != 0 && t->discard_alignment != alignment) {
      top = t->discard_granularity + t->discard_alignment;
      bottom = b->discard_granularity + alignment;
      // Verify that top and bottom intervals line up.
      if ((max(top, bottom) % min(top, bottom)) != 0)
        t->discard_misaligned = 1;
    }
    t->max_discard_sectors = min_not_zero(t->max_discard_sectors, b->max_discard_sectors);
    t->max_hw_discard_sectors = min_not_zero(t->max_hw_discard_sectors, b->max_hw_discard_sectors);
    // Comes before the modulo below: b's granularity is non-zero here, so the maximum is too.
    t->discard_granularity = max(t->discard_granularity, b->discard_granularity);
    t->discard_alignment = lcm_nz(t->discard_alignment, alignment) % t->discard_granularity;
  }

  if (b->chunk_sectors)
    t->chunk_sectors = min_not_zero(t->chunk_sectors, b->chunk_sectors);
  return ret;
}

int bdev_stack_limits(queue_limits *t, block_device *bdev, u64 start) {
  // start is relative to the partition, while alignment depends on the position on the whole disk:
  // sector 8 of a partition starting at 2048 is checked as 2056.
  return blk_stack_limits(t, &bdev_get_queue(bdev)->limits, start + bdev->bd_part->start_sect);
}

void disk_stack_limits(gendisk *disk, block_device *bdev, u64 offset) {
  request_queue *t = disk->queue;
  // The offset comes in bytes. A misalignment is only logged, and the merged limits stay in force.
  if (bdev_stack_limits(&t->limits, bdev, offset >> 9) < 0) {
    char top[BDEVNAME_SIZE], bottom[BDEVNAME_SIZE];
    disk_name(disk, 0, top);
    disk_name(bdev->bd_disk, bdev->bd_partno, bottom);
    printk(KERN_NOTICE "%s: Warning: Device %s is misaligned\n", top, bottom);
  }
}

void blk_queue_dma_pad(request_queue *q, unsigned int mask) { q->dma_pad_mask = mask; }
// Only widens the mask, whereas blk_queue_dma_pad replaces it.
void blk_queue_update_dma_pad(request_queue *q, unsigned int mask) {
  if (mask > q->dma_pad_mask)
    q->dma_pad_mask = mask;
}

int blk_queue_dma_drain(request_queue *q, dma_drain_needed_fn_t dma_drain_needed, void *buf, unsigned int size) {
  // Data and drain buffer need a segment each. Each successful call takes one away, and a later
  // blk_queue_max_segments would overwrite the reduced count.
  if (queue_max_segments(q) < 2)
    return -EINVAL;
  // One segment is kept for the drain buffer.
  blk_queue_max_segments(q, static_cast<unsigned short>(queue_max_segments(q) - 1));
  q->dma_drain_needed = dma_drain_needed;
  q->dma_drain_buffer = buf;
  q->dma_drain_size = size;
  return 0;
}

void blk_queue_segment_boundary(request_queue *q, unsigned long mask) {
  if (mask < PAGE_SIZE - 1) {
    mask = PAGE_SIZE - 1;
    printk(KERN_INFO "%s: set to minimum %lx\n", "blk_queue_segment_boundary", mask);
  }
  q->limits.seg_boundary_mask = static_cast<u32>(mask);
}

void blk_queue_virt_boundary(request_queue *q, unsigned long mask) {
  q->limits.virt_boundary_mask = static_cast<u32>(mask);
}

void blk_queue_dma_alignment(request_queue *q, int mask) { q->dma_alignment = static_cast<unsigned int>(mask); }

void blk_queue_update_dma_alignment(request_queue *q, int mask) {
  BUG_ON(mask > static_cast<int>(PAGE_SIZE));
  // Keeps the stricter mask: after 511, asking for 3 changes nothing.
  if (static_cast<unsigned int>(mask) > q->dma_alignment)
    q->dma_alignment = static_cast<unsigned int>(mask);
}

void blk_queue_write_cache(request_queue *q, bool wc, bool fua) {
  irq_save_guard guard;  // the queue lock
  if (wc)
    queue_flag_set(QUEUE_FLAG_WC, q);
  else
    queue_flag_clear(QUEUE_FLAG_WC, q);
  if (fua)
    queue_flag_set(QUEUE_FLAG_FUA, q);
  else
    queue_flag_clear(QUEUE_FLAG_FUA, q);
}

void blk_queue_flush_queueable(request_queue *q, bool queueable) {
  irq_save_guard guard;  // the queue lock
  // The flag has the opposite sense: it is set when flushes can not be queued.
  if (queueable)
    queue_flag_clear(QUEUE_FLAG_FLUSH_NQ, q);
  else
    queue_flag_set(QUEUE_FLAG_FLUSH_NQ, q);
}

void blk_set_queue_depth(request_queue *q, unsigned int depth) { q->queue_depth = depth; }

int blk_settings_init() {
  // max_low_pfn is one past the last frame, so this is the last frame's number.
  blk_max_low_pfn = max_low_pfn - 1;
  // All memory of this system is low memory.
  blk_max_pfn = max_low_pfn - 1;
  return 0;
}
blk_subsys_initcall(blk_settings_init, "411");

}  // namespace zavik
