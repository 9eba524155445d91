// Page I/O of block-mapped files: whole-page reads and writes over the
// page's buffer ring, buffered-write preparation and completion, zeroing on
// truncation and page invalidation. Each operation takes the file system's
// block-mapping callback, which maps one file block to a device block.
#include <zavik/bio.h>
#include <zavik/blkdev.h>
#include <zavik/buffer_head.h>
#include <zavik/bug.h>
#include <zavik/cacheflush.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/irqflags.h>
#include <zavik/pagemap.h>
#include <zavik/pagevec.h>
#include <zavik/string.h>
#include <zavik/writeback.h>

namespace zavik {

namespace {

unsigned block_bits(const buffer_head *bh) { return static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(bh->b_size))); }

void zero_user(page *p, unsigned start, unsigned len) {
  memset(static_cast<char *>(page_address(p)) + start, 0, len);
  flush_dcache_page(p);
}

void end_buffer_async_read(buffer_head *bh, int uptodate) {
  BUG_ON(!buffer_async_read(bh));
  page *p = bh->b_page;
  if (uptodate) {
    set_buffer_uptodate(bh);
  } else {
    clear_buffer_uptodate(bh);
    buffer_io_error(bh, ", async page read");
    SetPageError(p);
  }
  unsigned long flags;
  local_irq_save(flags);
  clear_buffer_async_read(bh);
  unlock_buffer(bh);
  bool page_uptodate = true;
  buffer_head *tmp = bh;
  do {
    if (!buffer_uptodate(tmp))
      page_uptodate = false;
    if (buffer_async_read(tmp)) {
      BUG_ON(!buffer_locked(tmp));
      local_irq_restore(flags);
      return;
    }
    tmp = tmp->b_this_page;
  } while (tmp != bh);
  local_irq_restore(flags);
  if (page_uptodate && !PageError(p))
    SetPageUptodate(p);
  unlock_page(p);
}

void mark_buffer_async_read(buffer_head *bh) {
  bh->b_end_io = end_buffer_async_read;
  set_buffer_async_read(bh);
}

}  // namespace

void end_buffer_async_write(buffer_head *bh, int uptodate) {
  BUG_ON(!buffer_async_write(bh));
  page *p = bh->b_page;
  if (uptodate) {
    set_buffer_uptodate(bh);
  } else {
    buffer_io_error(bh, ", lost async page write");
    mark_buffer_write_io_error(bh);
    clear_buffer_uptodate(bh);
    SetPageError(p);
  }
  unsigned long flags;
  local_irq_save(flags);
  clear_buffer_async_write(bh);
  unlock_buffer(bh);
  for (buffer_head *tmp = bh->b_this_page; tmp != bh; tmp = tmp->b_this_page) {
    if (buffer_async_write(tmp)) {
      BUG_ON(!buffer_locked(tmp));
      local_irq_restore(flags);
      return;
    }
  }
  local_irq_restore(flags);
  end_page_writeback(p);
}

void mark_buffer_async_write(buffer_head *bh) {
  bh->b_end_io = end_buffer_async_write;
  set_buffer_async_write(bh);
}

// ---- Reading a page -------------------------------------------------------------------------

int block_read_full_page(page *p, get_block_t *get_block) {
  inode *inode = p->mapping->host;
  buffer_head *head = create_page_buffers(p, inode, 0);
  unsigned blocksize = static_cast<unsigned>(head->b_size);
  unsigned bbits = block_bits(head);
  u64 iblock = static_cast<u64>(p->index) << (PAGE_SHIFT - bbits);
  u64 lblock = (static_cast<u64>(i_size_read(inode)) + blocksize - 1) >> bbits;
  buffer_head *arr[PAGE_SIZE / 512];
  int nr = 0, i = 0;
  bool fully_mapped = true;
  buffer_head *bh = head;
  do {
    if (buffer_uptodate(bh))
      continue;
    if (!buffer_mapped(bh)) {
      int err = 0;
      fully_mapped = false;
      if (iblock < lblock) {
        WARN_ON(bh->b_size != blocksize);
        err = get_block(inode, iblock, bh, 0);
        if (err)
          SetPageError(p);
      }
      if (!buffer_mapped(bh)) {
        zero_user(p, static_cast<unsigned>(i) * blocksize, blocksize);
        if (!err)
          set_buffer_uptodate(bh);
        continue;
      }
      // get_block may have filled the block itself.
      if (buffer_uptodate(bh))
        continue;
    }
    arr[nr++] = bh;
  } while (i++, iblock++, (bh = bh->b_this_page) != head);
  if (fully_mapped)
    SetPageMappedToDisk(p);
  if (!nr) {
    if (!PageError(p))
      SetPageUptodate(p);
    unlock_page(p);
    return 0;
  }
  for (i = 0; i < nr; i++) {
    lock_buffer(arr[i]);
    mark_buffer_async_read(arr[i]);
  }
  for (i = 0; i < nr; i++) {
    bh = arr[i];
    if (buffer_uptodate(bh))
      end_buffer_async_read(bh, 1);
    else
      submit_bh(REQ_OP_READ, 0, bh);
  }
  return 0;
}

// ---- Writing a page -------------------------------------------------------------------------

namespace {

// Puts the page under writeback, submits its async_write buffers (made
// clean) and unlocks it; with nothing submitted the writeback ends at once.
void submit_page_buffers(inode *inode, page *p, buffer_head *head, u32 write_flags, writeback_control *wbc) {
  BUG_ON(PageWriteback(p));
  set_page_writeback(p);
  int nr_underway = 0;
  buffer_head *bh = head;
  do {
    buffer_head *next = bh->b_this_page;
    if (buffer_async_write(bh)) {
      clear_buffer_dirty(bh);
      submit_bh_wbc(REQ_OP_WRITE, write_flags, bh, inode->i_write_hint, wbc);
      nr_underway++;
    }
    bh = next;
  } while (bh != head);
  unlock_page(p);
  if (!nr_underway)
    end_page_writeback(p);
}

}  // namespace

int __block_write_full_page(inode *inode, page *p, get_block_t *get_block, writeback_control *wbc,
                            bh_end_io_t handler) {
  u32 write_flags = wbc->sync_mode == WB_SYNC_ALL ? REQ_SYNC
                    : (wbc->for_periodic || wbc->for_background) ? REQ_BACKGROUND
                                                                 : 0;
  buffer_head *head = create_page_buffers(p, inode, 1u << BH_Dirty | 1u << BH_Uptodate);
  buffer_head *bh = head;
  unsigned blocksize = static_cast<unsigned>(bh->b_size);
  unsigned bbits = block_bits(bh);
  u64 block = static_cast<u64>(p->index) << (PAGE_SHIFT - bbits);
  u64 last_block = (static_cast<u64>(i_size_read(inode)) - 1) >> bbits;
  int err = 0;
  do {
    if (block > last_block) {
      clear_buffer_dirty(bh);
      set_buffer_uptodate(bh);
    } else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
      WARN_ON(bh->b_size != blocksize);
      err = get_block(inode, block, bh, 1);
      if (err)
        goto recover;
      clear_buffer_delay(bh);
      if (test_clear_buffer_new(bh))
        clean_bdev_aliases(bh->b_bdev, bh->b_blocknr, 1);
    }
    bh = bh->b_this_page;
    block++;
  } while (bh != head);
  do {
    if (!buffer_mapped(bh))
      continue;
    if (wbc->sync_mode != WB_SYNC_NONE) {
      lock_buffer(bh);
    } else if (!trylock_buffer(bh)) {
      redirty_page_for_writepage(wbc, p);
      continue;
    }
    if (test_clear_buffer_dirty(bh))
      mark_buffer_async_write_endio(bh, handler);
    else
      unlock_buffer(bh);
  } while ((bh = bh->b_this_page) != head);
  submit_page_buffers(inode, p, head, write_flags, wbc);
  return 0;

recover:
  bh = head;
  do {
    if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delay(bh)) {
      lock_buffer(bh);
      mark_buffer_async_write_endio(bh, handler);
    } else {
      clear_buffer_dirty(bh);
    }
  } while ((bh = bh->b_this_page) != head);
  SetPageError(p);
  mapping_set_error(p->mapping, err);
  submit_page_buffers(inode, p, head, write_flags, wbc);
  return err;
}

void mark_buffer_async_write_endio(buffer_head *bh, bh_end_io_t handler) {
  bh->b_end_io = handler;
  set_buffer_async_write(bh);
}

int block_write_full_page(page *p, get_block_t *get_block, writeback_control *wbc) {
  inode *inode = p->mapping->host;
  loff_t i_size = i_size_read(inode);
  pgoff_t end_index = static_cast<pgoff_t>(i_size >> PAGE_SHIFT);
  if (p->index < end_index)
    return __block_write_full_page(inode, p, get_block, wbc, end_buffer_async_write);
  unsigned offset = static_cast<unsigned>(i_size & (PAGE_SIZE - 1));
  if (p->index >= end_index + 1 || !offset) {
    unlock_page(p);
    return 0;
  }
  zero_user(p, offset, PAGE_SIZE - offset);
  return __block_write_full_page(inode, p, get_block, wbc, end_buffer_async_write);
}

// ---- Buffered writes ------------------------------------------------------------------------

void page_zero_new_buffers(page *p, unsigned from, unsigned to) {
  BUG_ON(!PageLocked(p));
  if (!page_has_buffers(p))
    return;
  buffer_head *head = page_buffers(p);
  buffer_head *bh = head;
  unsigned block_start = 0;
  do {
    unsigned block_end = block_start + static_cast<unsigned>(bh->b_size);
    if (buffer_new(bh) && block_end > from && block_start < to) {
      if (!PageUptodate(p)) {
        unsigned start = max(block_start, from);
        unsigned size = min(to, block_end) - start;
        zero_user(p, start, size);
        set_buffer_uptodate(bh);
      }
      clear_buffer_new(bh);
      mark_buffer_dirty(bh);
    }
    block_start = block_end;
    bh = bh->b_this_page;
  } while (bh != head);
}

int __block_write_begin(page *p, loff_t pos, unsigned len, get_block_t *get_block) {
  unsigned from = static_cast<unsigned>(pos & (PAGE_SIZE - 1));
  unsigned to = from + len;
  inode *inode = p->mapping->host;
  BUG_ON(!PageLocked(p));
  BUG_ON(from > PAGE_SIZE || to > PAGE_SIZE || from > to);
  buffer_head *head = create_page_buffers(p, inode, 0);
  unsigned blocksize = static_cast<unsigned>(head->b_size);
  unsigned bbits = block_bits(head);
  u64 block = static_cast<u64>(p->index) << (PAGE_SHIFT - bbits);
  buffer_head *wait[2];
  int nr_wait = 0;
  int err = 0;
  unsigned block_start = 0;
  buffer_head *bh = head;
  do {
    unsigned block_end = block_start + blocksize;
    if (block_end <= from || block_start >= to) {
      if (PageUptodate(p) && !buffer_uptodate(bh))
        set_buffer_uptodate(bh);
      goto next;
    }
    if (buffer_new(bh))
      clear_buffer_new(bh);
    if (!buffer_mapped(bh)) {
      WARN_ON(bh->b_size != blocksize);
      err = get_block(inode, block, bh, 1);
      if (err)
        break;
      if (buffer_new(bh)) {
        clean_bdev_aliases(bh->b_bdev, bh->b_blocknr, 1);
        if (PageUptodate(p)) {
          clear_buffer_new(bh);
          set_buffer_uptodate(bh);
          mark_buffer_dirty(bh);
          goto next;
        }
        if (block_end > to)
          zero_user(p, to, block_end - to);
        if (block_start < from)
          zero_user(p, block_start, from - block_start);
        goto next;
      }
    }
    if (PageUptodate(p)) {
      if (!buffer_uptodate(bh))
        set_buffer_uptodate(bh);
      goto next;
    }
    if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
        (block_start < from || block_end > to)) {
      ll_rw_block(REQ_OP_READ, 0, 1, &bh);
      wait[nr_wait++] = bh;
    }
  next:
    block++;
    block_start = block_end;
    bh = bh->b_this_page;
  } while (bh != head);
  while (nr_wait--) {
    wait_on_buffer(wait[nr_wait]);
    if (!buffer_uptodate(wait[nr_wait]))
      err = -EIO;
  }
  if (err)
    page_zero_new_buffers(p, from, to);
  return err;
}

int block_write_begin(address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                      get_block_t *get_block) {
  page *p = grab_cache_page_write_begin(mapping, static_cast<pgoff_t>(pos >> PAGE_SHIFT), flags);
  if (!p)
    return -ENOMEM;
  int status = __block_write_begin(p, pos, len, get_block);
  if (status) {
    unlock_page(p);
    put_page(p);
    p = nullptr;
  }
  *pagep = p;
  return status;
}

namespace {

int __block_commit_write(page *p, unsigned from, unsigned to) {
  bool partial = false;
  buffer_head *head = page_buffers(p);
  buffer_head *bh = head;
  unsigned block_start = 0;
  do {
    unsigned block_end = block_start + static_cast<unsigned>(bh->b_size);
    if (block_end <= from || block_start >= to) {
      if (!buffer_uptodate(bh))
        partial = true;
    } else {
      set_buffer_uptodate(bh);
      mark_buffer_dirty(bh);
    }
    clear_buffer_new(bh);
    block_start = block_end;
    bh = bh->b_this_page;
  } while (bh != head);
  if (!partial)
    SetPageUptodate(p);
  return 0;
}

}  // namespace

int block_commit_write(page *p, unsigned from, unsigned to) { return __block_commit_write(p, from, to); }

int block_write_end(file *, address_space *, loff_t pos, unsigned len, unsigned copied, page *p, void *) {
  unsigned start = static_cast<unsigned>(pos & (PAGE_SIZE - 1));
  if (copied < len) {
    // A short copy into a partly valid page cannot be committed: the
    // caller repeats the write.
    if (!PageUptodate(p))
      copied = 0;
    page_zero_new_buffers(p, start + copied, start + len);
  }
  flush_dcache_page(p);
  __block_commit_write(p, start, start + copied);
  return static_cast<int>(copied);
}

int generic_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *p,
                      void *fsdata) {
  inode *inode = mapping->host;
  loff_t old_size = inode->i_size;
  bool i_size_changed = false;
  copied = static_cast<unsigned>(block_write_end(f, mapping, pos, len, copied, p, fsdata));
  if (pos + copied > inode->i_size) {
    i_size_write(inode, pos + copied);
    i_size_changed = true;
  }
  unlock_page(p);
  put_page(p);
  if (old_size < pos)
    pagecache_isize_extended(inode, old_size, pos);
  if (i_size_changed)
    __mark_inode_dirty(inode, I_DIRTY);
  return static_cast<int>(copied);
}

int block_truncate_page(address_space *mapping, loff_t from, get_block_t *get_block) {
  unsigned offset = static_cast<unsigned>(from & (PAGE_SIZE - 1));
  inode *inode = mapping->host;
  unsigned blocksize = 1u << inode->i_blkbits;
  unsigned length = offset & (blocksize - 1);
  if (!length)
    return 0;
  length = blocksize - length;
  u64 iblock = static_cast<u64>(from) >> inode->i_blkbits;
  page *p = find_or_create_page(mapping, static_cast<pgoff_t>(from >> PAGE_SHIFT), mapping_gfp_mask(mapping));
  if (!p)
    return -ENOMEM;
  int err = 0;
  if (!page_has_buffers(p))
    create_empty_buffers(p, blocksize, 0);
  buffer_head *bh = page_buffers(p);
  for (unsigned pos = blocksize; offset >= pos; pos += blocksize) {
    bh = bh->b_this_page;
    iblock++;
  }
  if (!buffer_mapped(bh)) {
    WARN_ON(bh->b_size != blocksize);
    err = get_block(inode, iblock, bh, 0);
    if (err || !buffer_mapped(bh))
      goto unlock;
  }
  if (PageUptodate(p))
    set_buffer_uptodate(bh);
  if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
    ll_rw_block(REQ_OP_READ, 0, 1, &bh);
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh)) {
      err = -EIO;
      goto unlock;
    }
  }
  zero_user(p, offset, length);
  mark_buffer_dirty(bh);
unlock:
  unlock_page(p);
  put_page(p);
  return err;
}

sector_t generic_block_bmap(address_space *mapping, sector_t block, get_block_t *get_block) {
  inode *inode = mapping->host;
  buffer_head tmp{};
  tmp.b_size = 1u << inode->i_blkbits;
  (void)get_block(inode, block, &tmp, 0);
  return tmp.b_blocknr;
}

// ---- Invalidation ---------------------------------------------------------------------------

namespace {

void discard_buffer(buffer_head *bh) {
  lock_buffer(bh);
  clear_buffer_dirty(bh);
  bh->b_bdev = nullptr;
  bh->b_state &= ~(1ul << BH_Mapped | 1ul << BH_New | 1ul << BH_Req | 1ul << BH_Delay | 1ul << BH_Unwritten);
  unlock_buffer(bh);
}

}  // namespace

void block_invalidatepage(page *p, unsigned int offset, unsigned int length) {
  BUG_ON(!PageLocked(p));
  if (!page_has_buffers(p))
    return;
  unsigned stop = length + offset;
  BUG_ON(stop > PAGE_SIZE || stop < length);
  buffer_head *head = page_buffers(p);
  buffer_head *bh = head;
  unsigned curr_off = 0;
  do {
    unsigned next_off = curr_off + static_cast<unsigned>(bh->b_size);
    buffer_head *next = bh->b_this_page;
    if (next_off > stop)
      return;
    if (offset <= curr_off)
      discard_buffer(bh);
    curr_off = next_off;
    bh = next;
  } while (bh != head);
  if (!offset && !PageWriteback(p))
    (void)try_to_release_page(p, 0);
}

int block_is_partially_uptodate(page *p, unsigned long from, unsigned long count) {
  if (!page_has_buffers(p))
    return 0;
  buffer_head *head = page_buffers(p);
  unsigned blocksize = static_cast<unsigned>(head->b_size);
  unsigned long to = from + min(count, PAGE_SIZE - from);
  if (from < blocksize && to > PAGE_SIZE - blocksize)
    return 0;
  unsigned block_start = 0;
  buffer_head *bh = head;
  do {
    unsigned block_end = block_start + blocksize;
    if (block_end > from && block_start < to) {
      if (!buffer_uptodate(bh))
        return 0;
      if (block_end >= to)
        break;
    }
    block_start = block_end;
    bh = bh->b_this_page;
  } while (bh != head);
  return 1;
}

// ---- Seeking holes and data in the cache -------------------------------------------------

namespace {

// The first position from lastoff in the page whose buffers have data
// (uptodate or unwritten) as wanted, or -ENOENT.
loff_t page_seek_hole_data(page *p, loff_t lastoff, bool seek_data) {
  loff_t offset = static_cast<loff_t>(p->index) << PAGE_SHIFT;
  if (lastoff < offset)
    lastoff = offset;
  buffer_head *head = page_buffers(p);
  buffer_head *bh = head;
  do {
    loff_t end = offset + static_cast<loff_t>(bh->b_size);
    if (end > lastoff) {
      if ((buffer_unwritten(bh) || buffer_uptodate(bh)) == seek_data)
        return lastoff;
      lastoff = end;
    }
    offset = end;
    bh = bh->b_this_page;
  } while (bh != head);
  return -ENOENT;
}

}  // namespace

loff_t page_cache_seek_hole_data(inode *inode, loff_t offset, loff_t length, int whence) {
  if (length <= 0)
    return -ENOENT;
  address_space *mapping = inode->i_mapping;
  const bool seek_data = whence == SEEK_DATA;
  pgoff_t index = static_cast<pgoff_t>(offset >> PAGE_SHIFT);
  const pgoff_t end = static_cast<pgoff_t>((offset + length - 1) >> PAGE_SHIFT);
  loff_t lastoff = offset;
  loff_t found = -ENOENT;
  pagevec pvec;
  pagevec_init(&pvec, 0);
  bool answered = false;
  while (!answered && pagevec_lookup_range(&pvec, mapping, &index, end)) {
    for (unsigned i = 0; i < pagevec_count(&pvec) && !answered; i++) {
      page *p = pvec.pages[i];
      loff_t start = static_cast<loff_t>(p->index) << PAGE_SHIFT;
      // A gap in the cache is a hole.
      if (!seek_data && lastoff < start) {
        found = lastoff;
        answered = true;
        break;
      }
      lock_page(p);
      if (p->mapping == mapping && page_has_buffers(p)) {
        loff_t at = page_seek_hole_data(p, lastoff, seek_data);
        if (at >= 0) {
          found = at;
          answered = true;
        }
      }
      unlock_page(p);
      if (!answered)
        lastoff = start + static_cast<loff_t>(PAGE_SIZE);
    }
    pagevec_release(&pvec);
  }
  if (!answered) {
    if (seek_data)
      return -ENOENT;
    found = lastoff;
  }
  return found >= offset + length ? -ENOENT : found;
}

}  // namespace zavik
