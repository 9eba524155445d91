// Multi-page I/O of block-mapped files: whole pages whose blocks lie
// contiguously on the device go straight into one bio, page after page,
// without buffer rings. A page that does not fit the pattern (a hole
// before mapped blocks, scattered blocks, buffers in a mixed state, no bio)
// goes through the buffer-ring page I/O instead.
#include <zavik/bio.h>
#include <zavik/blkdev.h>
#include <zavik/buffer_head.h>
#include <zavik/bug.h>
#include <zavik/cacheflush.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/mpage.h>
#include <zavik/pagemap.h>
#include <zavik/sched.h>
#include <zavik/string.h>
#include <zavik/writeback.h>

#include "internal.h"

namespace zavik {

namespace {

// Builds large requests out of page-cache pages. For a page, the read or write function works out
// its device blocks, tests whether they continue the previous page, and adds the page to a bio
// that stays open between pages. mpage_read_state and mpage_data carry that bio and its last block
// from page to page, so the entry points submit what is left once the pages are done. A page that
// does not fit leaves through the confused label, where the open bio is submitted first.
// mpage_end_io later finishes the pages of a completed bio and drops it.
constexpr unsigned MAX_BUF_PER_PAGE = PAGE_SIZE / 512;

// from has to be at most PAGE_SIZE, because the length is an unsigned difference and would wrap.
// Both uses stay below it: a first hole at block 3 with 1024-byte blocks clears bytes 3072 to 4095
// of a 4096-byte page.
void zero_page_tail(page *p, unsigned from) {
  memset(static_cast<char *>(page_address(p)) + from, 0, PAGE_SIZE - from);
  flush_dcache_page(p);
}

// One status covers the whole bio, so a single failed sector reports the error on each page in it.
// The put comes after the loop because the loop still reads the bio's segment table.
void mpage_end_io(bio *b) {
  bool is_write = op_is_write(bio_op(b));
  int err = blk_status_to_errno(b->bi_status);
  for (unsigned i = 0; i < b->bi_vcnt; i++)
    page_endio(b->bi_io_vec[i].bv_page, is_write, err);
  bio_put(b);
}

// After submit_bio the completion may already have released the bio. The null return lets the
// caller overwrite its pointer in the same statement and start afresh with the next page.
bio *mpage_bio_submit(u32 op, u32 op_flags, bio *b) {
  b->bi_end_io = mpage_end_io;
  b->bi_opf = op | op_flags;
  guard_bio_eod(op, b);
  submit_bio(b);
  return nullptr;
}

// A bio for up to nr_vecs pages from first_sector; a reclaiming task that
// cannot get one tries with fewer segments.
bio *mpage_alloc(block_device *bdev, sector_t first_sector, unsigned nr_vecs, gfp_t gfp) {
  gfp &= GFP_KERNEL;
  bio *b = bio_alloc(gfp, nr_vecs);
  if (!b && (current->flags & PF_MEMALLOC)) {
    // The division sits in the condition, so the loop stops before asking for zero segments: a
    // first request for 16 is followed by tries with 8, 4, 2 and 1, and then null is returned.
    // Callers must cope with a bio smaller than requested, which they do by testing what
    // bio_add_page accepted.
    while (!b && (nr_vecs /= 2))
      b = bio_alloc(gfp, nr_vecs);
  }
  if (b) {
    bio_set_dev(b, bdev);
    b->bi_iter.bi_sector = first_sector;
  }
  return b;
}

// What one get_block call mapped, kept across the pages of a batch.
struct mpage_read_state {
  bio *b = nullptr;
  // Device block that ends the bio's last full page. The next page may join when its first block
  // is this number plus one.
  sector_t last_block_in_bio = 0;
  // The latest mapping. Its mapped bit is cleared once the last of its blocks has been handed out,
  // so a set bit also means that blocks remain for a following page.
  buffer_head map_bh = {};
  unsigned long first_logical_block = 0;
};

// Copies a mapping the callback also filled with data into the page's
// buffers; a page of one block is simply up to date.
void map_buffer_to_page(page *p, buffer_head *bh, int page_block) {
  inode *inode = p->mapping->host;
  if (!page_has_buffers(p)) {
    if (inode->i_blkbits == PAGE_SHIFT && buffer_uptodate(bh)) {
      SetPageUptodate(p);
      return;
    }
    create_empty_buffers(p, 1ul << inode->i_blkbits, 0);
  }
  buffer_head *head = page_buffers(p);
  buffer_head *pbh = head;
  int block = 0;
  // Finds the buffer at position page_block and gives it the callback's state, device and block
  // number, so that the buffer-ring read that follows sees this block as mapped and already up to
  // date.
  do {
    if (block == page_block) {
      pbh->b_state = bh->b_state;
      pbh->b_bdev = bh->b_bdev;
      pbh->b_blocknr = bh->b_blocknr;
      break;
    }
    pbh = pbh->b_this_page;
    block++;
  } while (pbh != head);
}

// Adds one page to the read bio, submitting what cannot grow; a confused
// page is read through its buffers.
void do_mpage_readpage(mpage_read_state *st, page *p, unsigned nr_pages, get_block_t *get_block, gfp_t gfp) {
  inode *inode = p->mapping->host;
  const unsigned blkbits = inode->i_blkbits;
  const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
  const unsigned long blocksize = 1ul << blkbits;
  buffer_head *map_bh = &st->map_bh;
  sector_t blocks[MAX_BUF_PER_PAGE];
  unsigned page_block = 0, first_hole = blocks_per_page, nblocks, relative_block;
  bool fully_mapped = true;
  u64 block_in_file, last_block, last_block_in_file;
  block_device *bdev = nullptr;
  bool boundary = false;

  if (page_has_buffers(p))
    goto confused;

  block_in_file = static_cast<u64>(p->index) << (PAGE_SHIFT - blkbits);
  // Mapping may run ahead over the rest of the batch but stops at the end of the file. With
  // 4096-byte pages, 1024-byte blocks, index 2, three pages left and a size of 9000, the start is
  // block 8, the batch limit 20 and the file limit 10023 >> 10 = 9. So block 8 is mapped, and
  // blocks 9 to 11 count as a hole.
  last_block = block_in_file + static_cast<u64>(nr_pages) * blocks_per_page;
  last_block_in_file = (static_cast<u64>(i_size_read(inode)) + blocksize - 1) >> blkbits;
  if (last_block > last_block_in_file)
    last_block = last_block_in_file;

  // The leading blocks from the previous call's mapping.
  nblocks = static_cast<unsigned>(map_bh->b_size >> blkbits);
  if (buffer_mapped(map_bh) && block_in_file > st->first_logical_block &&
      block_in_file < st->first_logical_block + nblocks) {
    // Suppose the mapping starts at file block 8 and covers 10 blocks, and this page of four
    // blocks starts at 12. Then map_offset is 4 and last is 6: four blocks are taken from
    // b_blocknr + 4 on, and two stay for the next page.
    unsigned map_offset = static_cast<unsigned>(block_in_file - st->first_logical_block);
    unsigned last = nblocks - map_offset;
    for (relative_block = 0;; relative_block++) {
      if (relative_block == last) {
        // This test precedes the page-full test, so a mapping that ends exactly with the page is
        // also marked used up and the next page asks get_block again.
        clear_buffer_mapped(map_bh);
        break;
      }
      if (page_block == blocks_per_page)
        break;
      blocks[page_block] = map_bh->b_blocknr + map_offset + relative_block;
      page_block++;
      block_in_file++;
    }
    bdev = map_bh->b_bdev;
  }

  map_bh->b_page = p;
  while (page_block < blocks_per_page) {
    map_bh->b_state = 0;
    map_bh->b_size = 0;
    if (block_in_file < last_block) {
      map_bh->b_size = static_cast<size_t>(last_block - block_in_file) << blkbits;
      if (get_block(inode, block_in_file, map_bh, 0))
        goto confused;
      st->first_logical_block = static_cast<unsigned long>(block_in_file);
    }
    // Blocks at or beyond last_block arrive here without a get_block call, since b_state was just
    // cleared. The area behind the end of the file is therefore zeroed like a hole.
    if (!buffer_mapped(map_bh)) {
      fully_mapped = false;
      if (first_hole == blocks_per_page)
        first_hole = page_block;
      page_block++;
      block_in_file++;
      continue;
    }
    // The callback read the block itself: the buffers take over.
    if (buffer_uptodate(map_bh)) {
      map_buffer_to_page(p, map_bh, static_cast<int>(page_block));
      goto confused;
    }
    if (first_hole != blocks_per_page)
      goto confused;  // a mapped block after a hole
    if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1)
      goto confused;  // not contiguous on the device
    nblocks = static_cast<unsigned>(map_bh->b_size >> blkbits);
    for (relative_block = 0;; relative_block++) {
      if (relative_block == nblocks) {
        clear_buffer_mapped(map_bh);
        break;
      }
      if (page_block == blocks_per_page)
        break;
      blocks[page_block] = map_bh->b_blocknr + relative_block;
      page_block++;
      block_in_file++;
    }
    bdev = map_bh->b_bdev;
  }

  if (first_hole != blocks_per_page) {
    zero_page_tail(p, first_hole << blkbits);
    // A mapped block after a hole has already left for confused, so a hole at block 0 means that
    // the page has no mapped block and is complete once zeroed.
    if (first_hole == 0) {
      SetPageUptodate(p);
      unlock_page(p);
      return;
    }
  } else if (fully_mapped) {
    SetPageMappedToDisk(p);
  }

  if (st->b && st->last_block_in_bio != blocks[0] - 1)
    st->b = mpage_bio_submit(REQ_OP_READ, 0, st->b);

alloc_new:
  if (!st->b) {
    // A return of 0 means the device took the whole page, and neither a bio nor an unlock is
    // needed here. The shift turns blocks into 512-byte sectors: with 4096-byte blocks, blkbits is
    // 12 and block 100 becomes sector 800.
    if (first_hole == blocks_per_page && !bdev_read_page(bdev, blocks[0] << (blkbits - 9), p))
      return;
    st->b = mpage_alloc(bdev, blocks[0] << (blkbits - 9), min(nr_pages, static_cast<unsigned>(BIO_MAX_PAGES)), gfp);
    if (!st->b)
      goto confused;
  }
  {
    unsigned length = first_hole << blkbits;
    // Adding less than asked means the bio is full. It is submitted, and the page goes round again
    // to open a new one.
    if (static_cast<unsigned>(bio_add_page(st->b, p, length, 0)) < length) {
      st->b = mpage_bio_submit(REQ_OP_READ, 0, st->b);
      goto alloc_new;
    }
  }
  relative_block = static_cast<unsigned>(block_in_file - st->first_logical_block);
  nblocks = static_cast<unsigned>(map_bh->b_size >> blkbits);
  // block_in_file now stands one past the page, so equality says that the mapping ended with this
  // page. A boundary then closes the bio, and so does a partly mapped page, whose missing tail
  // would break the contiguous run.
  boundary = buffer_boundary(map_bh) && relative_block == nblocks;
  if (boundary || first_hole != blocks_per_page)
    st->b = mpage_bio_submit(REQ_OP_READ, 0, st->b);
  else
    st->last_block_in_bio = blocks[blocks_per_page - 1];
  return;

confused:
  if (st->b)
    st->b = mpage_bio_submit(REQ_OP_READ, 0, st->b);
  // map_buffer_to_page can have made a one-block page up to date already; then nothing is left to
  // read and the lock is simply released.
  if (!PageUptodate(p))
    (void)block_read_full_page(p, get_block);
  else
    unlock_page(p);
}

// Clears the dirty bit of the page's buffers before first_unmapped, and
// frees the ring when there are too many buffer records about.
void clean_buffers(page *p, unsigned first_unmapped) {
  if (!page_has_buffers(p))
    return;
  buffer_head *head = page_buffers(p);
  buffer_head *bh = head;
  unsigned buffer_counter = 0;
  do {
    if (buffer_counter++ == first_unmapped)
      break;
    clear_buffer_dirty(bh);
    bh = bh->b_this_page;
  } while (bh != head);
  // The page is about to go under writeback: its buffers are not needed
  // to write it.
  if (buffer_heads_over_limit && PageUptodate(p))
    (void)try_to_free_buffers(p);
}

struct mpage_data {
  bio *b;
  sector_t last_block_in_bio;
  get_block_t *get_block;
  bool use_writepage;  // a confused page goes through ->writepage (else -EAGAIN)
};

int __mpage_writepage(page *p, writeback_control *wbc, void *data) {
  auto *mpd = static_cast<mpage_data *>(data);
  address_space *mapping = p->mapping;
  inode *inode = p->mapping->host;
  const unsigned blkbits = inode->i_blkbits;
  const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
  u32 op_flags = wbc->sync_mode == WB_SYNC_ALL                       ? REQ_SYNC
                 : (wbc->for_periodic || wbc->for_background) ? REQ_BACKGROUND
                                                                     : 0;
  loff_t i_size = i_size_read(inode);
  sector_t blocks[MAX_BUF_PER_PAGE];
  unsigned page_block, first_unmapped = blocks_per_page;
  block_device *bdev = nullptr;
  bool boundary = false;
  sector_t boundary_block = 0;
  block_device *boundary_bdev = nullptr;
  u64 block_in_file, last_block;
  pgoff_t end_index;
  int ret = 0;

  if (page_has_buffers(p)) {
    buffer_head *head = page_buffers(p);
    buffer_head *bh = head;
    page_block = 0;
    do {
      BUG_ON(buffer_locked(bh));
      if (!buffer_mapped(bh)) {
        // An unmapped dirty buffer needs an allocation ->writepage makes.
        if (buffer_dirty(bh))
          goto confused;
        if (first_unmapped == blocks_per_page)
          first_unmapped = page_block;
        // In a do-while loop, continue still evaluates the condition, so bh advances. page_block
        // does not, and so counts the mapped buffers before the hole.
        continue;
      }
      if (first_unmapped != blocks_per_page)
        goto confused;  // hole followed by data
      if (!buffer_dirty(bh) || !buffer_uptodate(bh))
        goto confused;
      if (page_block && bh->b_blocknr != blocks[page_block - 1] + 1)
        goto confused;
      blocks[page_block++] = bh->b_blocknr;
      boundary = buffer_boundary(bh);
      if (boundary) {
        boundary_block = bh->b_blocknr;
        boundary_bdev = bh->b_bdev;
      }
      bdev = bh->b_bdev;
    } while ((bh = bh->b_this_page) != head);
    if (first_unmapped)
      goto page_is_mapped;
    // All buffers unmapped: the buffer path allocates them.
    goto confused;
  }

  // A page without buffers: map its blocks here.
  BUG_ON(!PageUptodate(p));
  block_in_file = static_cast<u64>(p->index) << (PAGE_SHIFT - blkbits);
  // For a size of 9000 and 1024-byte blocks this is block 8, the first block of page 2 when pages
  // have 4096 bytes. The loop then maps one block, first_unmapped becomes 1, and 1024 bytes are
  // written, zeroed from offset 808 on.
  last_block = (static_cast<u64>(i_size) - 1) >> blkbits;
  {
    buffer_head map_bh = {};
    map_bh.b_page = p;
    for (page_block = 0; page_block < blocks_per_page;) {
      map_bh.b_state = 0;
      map_bh.b_size = 1ul << blkbits;
      if (mpd->get_block(inode, block_in_file, &map_bh, 1))
        goto confused;
      // A newly allocated block may still have an old buffer in the device's own cache. It is
      // cleaned out so that its later write-back cannot overwrite the data written here.
      if (buffer_new(&map_bh))
        clean_bdev_aliases(map_bh.b_bdev, map_bh.b_blocknr, 1);
      if (buffer_boundary(&map_bh)) {
        boundary_block = map_bh.b_blocknr;
        boundary_bdev = map_bh.b_bdev;
      }
      if (page_block && map_bh.b_blocknr != blocks[page_block - 1] + 1)
        goto confused;
      blocks[page_block++] = map_bh.b_blocknr;
      boundary = buffer_boundary(&map_bh);
      bdev = map_bh.b_bdev;
      if (block_in_file == last_block)
        break;
      block_in_file++;
    }
    BUG_ON(page_block == 0);
    first_unmapped = page_block;
  }

page_is_mapped:
  end_index = static_cast<pgoff_t>(i_size >> PAGE_SHIFT);
  if (p->index >= end_index) {
    // The page straddling the end has its tail zeroed: mmap may have
    // written beyond the size. Wholly beyond it, the buffer path decides.
    unsigned offset = static_cast<unsigned>(i_size & (PAGE_SIZE - 1));
    if (p->index > end_index || !offset)
      goto confused;
    zero_page_tail(p, offset);
  }

  if (mpd->b && mpd->last_block_in_bio != blocks[0] - 1)
    mpd->b = mpage_bio_submit(REQ_OP_WRITE, op_flags, mpd->b);

alloc_new:
  if (!mpd->b) {
    if (first_unmapped == blocks_per_page && !bdev_write_page(bdev, blocks[0] << (blkbits - 9), p, wbc))
      goto out;
    mpd->b = mpage_alloc(bdev, blocks[0] << (blkbits - 9), BIO_MAX_PAGES, GFP_NOFS | __GFP_HIGH);
    if (!mpd->b)
      goto confused;
    mpd->b->bi_write_hint = static_cast<u16>(inode->i_write_hint);
  }
  {
    unsigned length = first_unmapped << blkbits;
    if (static_cast<unsigned>(bio_add_page(mpd->b, p, length, 0)) < length) {
      mpd->b = mpage_bio_submit(REQ_OP_WRITE, op_flags, mpd->b);
      goto alloc_new;
    }
  }
  // Buffers are cleaned and the page is put under writeback while its lock is still held, and
  // before the bio that holds it can be submitted: completion ends the writeback, and after the
  // unlock another task may dirty the page again.
  clean_buffers(p, first_unmapped);
  BUG_ON(PageWriteback(p));
  set_page_writeback(p);
  unlock_page(p);
  if (boundary || first_unmapped != blocks_per_page) {
    mpd->b = mpage_bio_submit(REQ_OP_WRITE, op_flags, mpd->b);
    if (boundary_block)
      write_boundary_block(boundary_bdev, boundary_block, 1u << blkbits);
  } else {
    mpd->last_block_in_bio = blocks[blocks_per_page - 1];
  }
  goto out;

confused:
  if (mpd->b)
    mpd->b = mpage_bio_submit(REQ_OP_WRITE, op_flags, mpd->b);
  if (mpd->use_writepage) {
    ret = mapping->a_ops->writepage(p, wbc);
    mapping_set_error(mapping, ret);
  } else {
    // Nothing has been submitted for this page and it is still locked; the caller of
    // mpage_writepage has to deal with it.
    ret = -EAGAIN;
  }
out:
  return ret;
}

void mpage_submit_last(mpage_data *mpd, writeback_control *wbc) {
  if (mpd->b)
    (void)mpage_bio_submit(REQ_OP_WRITE, wbc->sync_mode == WB_SYNC_ALL ? REQ_SYNC : 0, mpd->b);
}

}  // namespace

// A limit of ~0u lies beyond the buffer positions of a page, so the loop in clean_buffers goes
// round the whole ring.
void clean_page_buffers(page *p) { clean_buffers(p, ~0u); }

int mpage_readpages(address_space *mapping, list_head *pages, unsigned nr_pages, get_block_t *get_block) {
  mpage_read_state st;
  gfp_t gfp = mapping_gfp_mask(mapping) | __GFP_COLD | __GFP_NORETRY | __GFP_NOWARN;
  for (unsigned page_idx = 0; page_idx < nr_pages; page_idx++) {
    // Pages are taken from the tail, and nr_pages must equal the length of the list, as the check
    // after the loop insists. A page that cannot enter the cache is skipped; put_page drops the
    // list's reference in both cases.
    page *p = list_entry(pages->prev, page, lru);
    list_del(&p->lru);
    if (!add_to_page_cache_lru(p, mapping, p->index, gfp))
      do_mpage_readpage(&st, p, nr_pages - page_idx, get_block, gfp);
    put_page(p);
  }
  BUG_ON(!list_empty(pages));
  if (st.b)
    (void)mpage_bio_submit(REQ_OP_READ, 0, st.b);
  return 0;
}

int mpage_readpage(page *p, get_block_t *get_block) {
  mpage_read_state st;
  do_mpage_readpage(&st, p, 1, get_block, mapping_gfp_constraint(p->mapping, GFP_KERNEL));
  if (st.b)
    (void)mpage_bio_submit(REQ_OP_READ, 0, st.b);
  return 0;
}

int mpage_writepages(address_space *mapping, writeback_control *wbc, get_block_t *get_block) {
  if (!get_block)
    return generic_writepages(mapping, wbc);
  blk_plug plug;
  blk_start_plug(&plug);
  mpage_data mpd = {nullptr, 0, get_block, true};
  int ret = write_cache_pages(mapping, wbc, __mpage_writepage, &mpd);
  // The leftover bio is submitted inside the plug, so that it can still be merged with the
  // requests before it.
  mpage_submit_last(&mpd, wbc);
  blk_finish_plug(&plug);
  return ret;
}

int mpage_writepage(page *p, get_block_t *get_block, writeback_control *wbc) {
  mpage_data mpd = {nullptr, 0, get_block, false};
  int ret = __mpage_writepage(p, wbc, &mpd);
  mpage_submit_last(&mpd, wbc);
  return ret;
}

}  // namespace zavik
