// Range operations on a block device: discard (or secure erase), write same
// and zero-out, each cut into bios that respect the queue limits, chained
// so that waiting for the last waits for all, and sent under a plug.
#include <zavik/bio.h>
#include <zavik/blkdev.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/genhd.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/mm_types.h>
#include <zavik/sched.h>

#include <asm/cacheflush.h>

#include "blk.h"

namespace zavik {

namespace {

// No bio may cover more sectors than a 32-bit byte count holds.
constexpr sector_t MAX_BIO_SECTORS = 0x7fffff;

page *zero_page() { return virt_to_page(reinterpret_cast<void *>(empty_zero_page)); }

// A new bio of nr vectors; the previous one, if any, is chained to it and
// submitted, so the chain completes with the last bio.
bio *next_bio(bio *b, unsigned int nr_pages, gfp_t gfp) {
  bio *n = bio_alloc(gfp, nr_pages);
  if (b) {
    bio_chain(b, n);
    submit_bio(b);
  }
  return n;
}

// Discard alignment of the device in bytes: the queue's for a whole disk,
// the partition's own for a partition.
unsigned int bdev_discard_alignment(block_device *bdev) {
  request_queue *q = bdev_get_queue(bdev);
  if (bdev != bdev->bd_contains && bdev->bd_part)
    return bdev->bd_part->discard_alignment;
  return q->limits.discard_alignment;
}

bool misaligned(block_device *bdev, sector_t sector, sector_t nr_sects) {
  const sector_t bs_mask = (bdev_logical_block_size(bdev) >> 9) - 1;
  return (sector | nr_sects) & bs_mask;
}

int __blkdev_issue_write_zeroes(block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp, bio **biop,
                                unsigned flags) {
  request_queue *q = bdev_get_queue(bdev);
  if (!q)
    return -ENXIO;
  const sector_t max = q->limits.max_write_zeroes_sectors;
  if (!max)
    return -EOPNOTSUPP;
  bio *b = *biop;
  while (nr_sects) {
    b = next_bio(b, 0, gfp);
    b->bi_iter.bi_sector = sector;
    bio_set_dev(b, bdev);
    b->bi_opf = REQ_OP_WRITE_ZEROES;
    if (flags & BLKDEV_ZERO_NOUNMAP)
      b->bi_opf |= REQ_NOUNMAP;
    const sector_t n = min(nr_sects, max);
    b->bi_iter.bi_size = static_cast<unsigned>(n << 9);
    nr_sects -= n;
    sector += n;
    cond_resched();
  }
  *biop = b;
  return 0;
}

int __blkdev_issue_zero_pages(block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp, bio **biop) {
  if (!bdev_get_queue(bdev))
    return -ENXIO;
  bio *b = *biop;
  while (nr_sects) {
    const sector_t vecs = min<sector_t>((nr_sects + (PAGE_SIZE >> 9) - 1) / (PAGE_SIZE >> 9), BIO_MAX_PAGES);
    b = next_bio(b, static_cast<unsigned>(vecs), gfp);
    b->bi_iter.bi_sector = sector;
    bio_set_dev(b, bdev);
    b->bi_opf = REQ_OP_WRITE;
    while (nr_sects) {
      const unsigned sz = static_cast<unsigned>(min<sector_t>(PAGE_SIZE, nr_sects << 9));
      const unsigned added = static_cast<unsigned>(bio_add_page(b, zero_page(), sz, 0));
      nr_sects -= added >> 9;
      sector += added >> 9;
      if (added < sz)
        break;
    }
    cond_resched();
  }
  *biop = b;
  return 0;
}

}  // namespace

int __blkdev_issue_discard(block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp, int flags,
                           bio **biop) {
  request_queue *q = bdev_get_queue(bdev);
  if (!q)
    return -ENXIO;
  u32 op;
  if (flags & BLKDEV_DISCARD_SECURE) {
    if (!queue_flag_test(QUEUE_FLAG_SECERASE, q))
      return -EOPNOTSUPP;
    op = REQ_OP_SECURE_ERASE;
  } else {
    if (!queue_flag_test(QUEUE_FLAG_DISCARD, q))
      return -EOPNOTSUPP;
    op = REQ_OP_DISCARD;
  }
  if (q->limits.logical_block_size && misaligned(bdev, sector, nr_sects))
    return -EINVAL;

  const u32 granularity = max<u32>(q->limits.discard_granularity >> 9, 1);
  const u32 alignment = (bdev_discard_alignment(bdev) >> 9) % granularity;
  bio *b = *biop;
  while (nr_sects) {
    sector_t req_sects = min<sector_t>(nr_sects, q->limits.max_discard_sectors);
    if (!req_sects) {
      // The queue lost its discard support under us.
      if (b) {
        (void)submit_bio_wait(b);
        bio_put(b);
      }
      *biop = nullptr;
      return -EOPNOTSUPP;
    }
    req_sects = min(req_sects, MAX_BIO_SECTORS);
    sector_t end_sect = sector + req_sects;
    // A piece that stops short of the end ends on a granularity boundary
    // when one lies inside it.
    u32 rem;
    div_u64_rem(end_sect, granularity, &rem);
    if (req_sects < nr_sects && rem != alignment) {
      const sector_t aligned = end_sect - (rem > alignment ? rem - alignment : rem + granularity - alignment);
      if (aligned > sector && aligned < end_sect) {
        end_sect = aligned;
        req_sects = end_sect - sector;
      }
    }
    b = next_bio(b, 0, gfp);
    b->bi_iter.bi_sector = sector;
    bio_set_dev(b, bdev);
    b->bi_opf = op;
    b->bi_iter.bi_size = static_cast<unsigned>(req_sects << 9);
    nr_sects -= req_sects;
    sector = end_sect;
    cond_resched();
  }
  *biop = b;
  return 0;
}

int blkdev_issue_discard(block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp, unsigned long flags) {
  bio *b = nullptr;
  blk_plug plug;
  blk_start_plug(&plug);
  int ret = __blkdev_issue_discard(bdev, sector, nr_sects, gfp, static_cast<int>(flags), &b);
  if (!ret && b) {
    ret = submit_bio_wait(b);
    if (ret == -EOPNOTSUPP)
      ret = 0;
    bio_put(b);
  }
  blk_finish_plug(&plug);
  return ret;
}

int blkdev_issue_write_same(block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp, page *pg) {
  request_queue *q = bdev_get_queue(bdev);
  if (!q)
    return -ENXIO;
  if (misaligned(bdev, sector, nr_sects))
    return -EINVAL;
  if (!q->limits.max_write_same_sectors)
    return -EOPNOTSUPP;
  bio *b = nullptr;
  blk_plug plug;
  blk_start_plug(&plug);
  while (nr_sects) {
    b = next_bio(b, 1, gfp);
    b->bi_iter.bi_sector = sector;
    bio_set_dev(b, bdev);
    b->bi_vcnt = 1;
    b->bi_io_vec->bv_page = pg;
    b->bi_io_vec->bv_offset = 0;
    b->bi_io_vec->bv_len = bdev_logical_block_size(bdev);
    b->bi_opf = REQ_OP_WRITE_SAME;
    const sector_t n = min(nr_sects, MAX_BIO_SECTORS);
    b->bi_iter.bi_size = static_cast<unsigned>(n << 9);
    nr_sects -= n;
    sector += n;
    cond_resched();
  }
  int ret = 0;
  if (b) {
    ret = submit_bio_wait(b);
    bio_put(b);
  }
  blk_finish_plug(&plug);
  return ret;
}

int __blkdev_issue_zeroout(block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp, bio **biop,
                           unsigned flags) {
  if (misaligned(bdev, sector, nr_sects))
    return -EINVAL;
  int ret = __blkdev_issue_write_zeroes(bdev, sector, nr_sects, gfp, biop, flags);
  if (ret != -EOPNOTSUPP || (flags & BLKDEV_ZERO_NOFALLBACK))
    return ret;
  return __blkdev_issue_zero_pages(bdev, sector, nr_sects, gfp, biop);
}

int blkdev_issue_zeroout(block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp, unsigned flags) {
  request_queue *q = bdev_get_queue(bdev);
  bool try_write_zeroes = q && q->limits.max_write_zeroes_sectors;
  if (misaligned(bdev, sector, nr_sects))
    return -EINVAL;
  for (;;) {
    int ret = 0;
    bio *b = nullptr;
    blk_plug plug;
    blk_start_plug(&plug);
    if (try_write_zeroes)
      ret = __blkdev_issue_write_zeroes(bdev, sector, nr_sects, gfp, &b, flags);
    else if (!(flags & BLKDEV_ZERO_NOFALLBACK))
      ret = __blkdev_issue_zero_pages(bdev, sector, nr_sects, gfp, &b);
    else
      ret = -EOPNOTSUPP;  // no write zeroes and no fallback: no I/O
    if (ret == 0 && b) {
      ret = submit_bio_wait(b);
      bio_put(b);
    }
    blk_finish_plug(&plug);
    if (ret && try_write_zeroes) {
      if (!(flags & BLKDEV_ZERO_NOFALLBACK)) {
        try_write_zeroes = false;
        continue;
      }
      // A device that stopped reporting support says so; any other error
      // stands.
      if (!bdev_get_queue(bdev)->limits.max_write_zeroes_sectors)
        return -EOPNOTSUPP;
    }
    return ret;
  }
}

}  // namespace zavik
