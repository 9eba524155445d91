// Page I/O of block-mapped files: whole-page reads and writes over the
// page's buffer ring, buffered-write preparation and completion, zeroing on
// truncation and page invalidation, and the same for pages kept without
// buffers. Each operation takes the file system's block-mapping callback,
// which maps one file block to a device block.
#include <zavik/bio.h>
#include <zavik/blkdev.h>
#include <zavik/buffer_head.h>
#include <zavik/bug.h>
#include <zavik/cacheflush.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/irqflags.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mpage.h>
#include <zavik/pagemap.h>
#include <zavik/pagevec.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/string.h>
#include <zavik/writeback.h>

namespace zavik {

namespace {

// Block sizes are powers of two, so the trailing zero count is the shift: 1024 gives 10 and 4096
// gives 12. A size of 0 has no defined result.
unsigned block_bits(const buffer_head *bh) { return static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(bh->b_size))); }

// The range must lie within one page. The flush makes the zeroes visible through user mappings on
// machines whose data cache can alias.
void zero_user(page *p, unsigned start, unsigned len) {
  memset(static_cast<char *>(page_address(p)) + start, 0, len);
  flush_dcache_page(p);
}

// Runs once per buffer that block_read_full_page marked. The completion that finds no buffer of
// the ring still in async_read finishes the page: it marks it up to date if the buffers allow it,
// and drops the page lock.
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
  // Cleared before the walk, which starts at bh itself: otherwise this buffer would look pending
  // and the page would stay locked.
  clear_buffer_async_read(bh);
  unlock_buffer(bh);
  bool page_uptodate = true;
  buffer_head *tmp = bh;
  do {
    if (!buffer_uptodate(tmp))
      page_uptodate = false;
    // A read is still pending, so its completion will repeat the walk. The partial page_uptodate
    // result is simply dropped.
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

// Works like the read completion, but the last buffer ends the page's writeback and leaves the
// page lock alone: submit_page_buffers drops that itself.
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
  // Starts after bh, whose flag was just cleared. With one buffer per page the ring points back to
  // bh, the body is skipped and writeback ends here.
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
  // Three passes: collect the buffers that need the disk in arr, lock and mark them, then submit
  // them. The page arrives locked; it is unlocked here when there is nothing to read, otherwise by
  // the last end_buffer_async_read.
  inode *inode = p->mapping->host;
  buffer_head *head = create_page_buffers(p, inode, 0);
  unsigned blocksize = static_cast<unsigned>(head->b_size);
  unsigned bbits = block_bits(head);
  u64 iblock = static_cast<u64>(p->index) << (PAGE_SHIFT - bbits);
  // Rounded up, so it is the first block past the end: a size of 5000 with 1024-byte blocks gives
  // 5, and blocks 0 to 4 are looked up.
  u64 lblock = (static_cast<u64>(i_size_read(inode)) + blocksize - 1) >> bbits;
  buffer_head *arr[PAGE_SIZE / 512];
  int nr = 0, i = 0;
  bool fully_mapped = true;
  buffer_head *bh = head;
  do {
    // In this loop continue jumps to the while condition, which advances i, iblock and bh
    // together, so skipped buffers keep the three in step.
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
        // A hole or a block past the end reads as zeroes without I/O. After a get_block error the
        // bytes are zeroed too, but the buffer is not marked up to date.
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
  // Stays unset if a buffer had to be looked up, even when get_block then mapped it.
  // nobh_write_begin uses the flag to skip mapping the page again.
  if (fully_mapped)
    SetPageMappedToDisk(p);
  if (!nr) {
    if (!PageError(p))
      SetPageUptodate(p);
    unlock_page(p);
    return 0;
  }
  // The whole batch is marked before the first submission. Otherwise an early completion could
  // find no other pending buffer and unlock the page while reads were still to be sent.
  for (i = 0; i < nr; i++) {
    lock_buffer(arr[i]);
    mark_buffer_async_read(arr[i]);
  }
  for (i = 0; i < nr; i++) {
    bh = arr[i];
    // The buffer may have become valid while its lock was awaited. Calling the completion directly
    // keeps the last-buffer logic working without a needless read.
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
  // Must come before the first submission, because a completion may call end_page_writeback at
  // once.
  set_page_writeback(p);
  int nr_underway = 0;
  buffer_head *bh = head;
  do {
    // Fetched before the submission so that bh need not be read again once its I/O is under way.
    buffer_head *next = bh->b_this_page;
    if (buffer_async_write(bh)) {
      // The normal path has already cleared this bit; the recovery path of __block_write_full_page
      // leaves it set and relies on this line.
      clear_buffer_dirty(bh);
      submit_bh_wbc(REQ_OP_WRITE, write_flags, bh, inode->i_write_hint, wbc);
      nr_underway++;
    }
    bh = next;
  } while (bh != head);
  unlock_page(p);
  // No completion will run for this page, so nothing else would end the writeback.
  if (!nr_underway)
    end_page_writeback(p);
}

}  // namespace

// Maps the dirty buffers first, then locks and marks them, and lets submit_page_buffers send them.
// The page must be locked on entry and is unlocked on both the success and the error path. The
// handler runs at the completion of each submitted buffer.
int __block_write_full_page(inode *inode, page *p, get_block_t *get_block, writeback_control *wbc,
                            bh_end_io_t handler) {
  u32 write_flags = wbc->sync_mode == WB_SYNC_ALL ? REQ_SYNC
                    : (wbc->for_periodic || wbc->for_background) ? REQ_BACKGROUND
                                                                 : 0;
  // A page that has no ring yet gets one whose buffers start dirty and up to date, so that the
  // page is written as a whole.
  buffer_head *head = create_page_buffers(p, inode, 1u << BH_Dirty | 1u << BH_Uptodate);
  buffer_head *bh = head;
  unsigned blocksize = static_cast<unsigned>(bh->b_size);
  unsigned bbits = block_bits(bh);
  u64 block = static_cast<u64>(p->index) << (PAGE_SHIFT - bbits);
  // The last block holding file data: with 1024-byte blocks a size of 4096 gives 3 and 4097 gives
  // 4. A size of 0 would wrap to a huge number; block_write_full_page and nobh_writepage stop that
  // case earlier through page_past_eof.
  u64 last_block = (static_cast<u64>(i_size_read(inode)) - 1) >> bbits;
  int err = 0;
  do {
    // Buffers past the end of file are cleaned instead of mapped, so writeback allocates no blocks
    // for them.
    if (block > last_block) {
      clear_buffer_dirty(bh);
      set_buffer_uptodate(bh);
    } else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
      WARN_ON(bh->b_size != blocksize);
      err = get_block(inode, block, bh, 1);
      if (err)
        goto recover;
      clear_buffer_delay(bh);
      // The block device's own cache may still hold an old buffer for a block just allocated.
      // Written back later, it would overwrite the file's data.
      if (test_clear_buffer_new(bh))
        clean_bdev_aliases(bh->b_bdev, bh->b_blocknr, 1);
    }
    bh = bh->b_this_page;
    block++;
  } while (bh != head);
  do {
    if (!buffer_mapped(bh))
      continue;
    // A data integrity write waits for a busy buffer. Other writeback skips it and redirties the
    // page, so that a later pass picks the buffer up.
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
  // Buffers that did get a block are still written, since a block allocated in this call would
  // otherwise keep stale disk contents. The rest are cleaned, and the error is recorded in the
  // mapping as well as returned.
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

namespace {

// A page wholly past the end of file (truncation racing with writeback) is
// unlocked and true returned; the page straddling the end has its tail
// zeroed before it is written.
bool page_past_eof(inode *inode, page *p) {
  loff_t i_size = i_size_read(inode);
  pgoff_t end_index = static_cast<pgoff_t>(i_size >> PAGE_SHIFT);
  if (p->index < end_index)
    return false;
  unsigned offset = static_cast<unsigned>(i_size & (PAGE_SIZE - 1));
  // With 4096-byte pages a size of 8192 gives end_index 2 and offset 0, so page 2 holds no file
  // data. A size of 8292 gives offset 100: page 2 is written with bytes 100 to 4095 zeroed, and
  // page 3 is dropped.
  if (p->index >= end_index + 1 || !offset) {
    unlock_page(p);
    return true;
  }
  // A mapped store may have left bytes past the end of file; they must not reach the disk and show
  // up when the file grows.
  zero_user(p, offset, PAGE_SIZE - offset);
  return false;
}

}  // namespace

int block_write_full_page(page *p, get_block_t *get_block, writeback_control *wbc) {
  inode *inode = p->mapping->host;
  if (page_past_eof(inode, p))
    return 0;
  return __block_write_full_page(inode, p, get_block, wbc, end_buffer_async_write);
}

// ---- Buffered writes ------------------------------------------------------------------------

void page_zero_new_buffers(page *p, unsigned from, unsigned to) {
  // Cleans up after a write that allocated blocks but did not fill them: the part of [from, to)
  // lying in new buffers is zeroed and dirtied, so that old disk contents never become file data.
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
        // Clips the range to this block: block 1024 to 2048 with from 1500 and to 3000 gives start
        // 1500 and size 548. The bytes before from were zeroed when the block was mapped.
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

// Maps the blocks touching the write and makes the bytes around it valid within them. Only the
// in-page offset of pos is used; block numbers come from p->index. Blocks newly allocated for a
// page not yet up to date stay marked new until the commit.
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
  // Two entries suffice, because only the first and last block of the range can be partly covered.
  // With 1024-byte blocks, from 1500 and to 3500, blocks 1 and 3 may need a read while block 2 is
  // overwritten whole.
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
    // A flag left from earlier would make page_zero_new_buffers wipe this block if the write
    // fails.
    if (buffer_new(bh))
      clear_buffer_new(bh);
    if (!buffer_mapped(bh)) {
      WARN_ON(bh->b_size != blocksize);
      err = get_block(inode, block, bh, 1);
      if (err)
        break;
      if (buffer_new(bh)) {
        clean_bdev_aliases(bh->b_bdev, bh->b_blocknr, 1);
        // The page already holds valid data for the whole block, so the block is dirtied now.
        // Clearing new keeps the failure path from handling it again.
        if (PageUptodate(p)) {
          clear_buffer_new(bh);
          set_buffer_uptodate(bh);
          mark_buffer_dirty(bh);
          goto next;
        }
        // The disk block holds nothing of this file, so the bytes on either side of the write are
        // zeroed instead of read. The new flag stays set in case the copy falls short.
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
  // Reached after a get_block failure too, so no read is still filling the page when the error
  // path zeroes it.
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

// Buffers touched by the range become up to date and dirty. The page becomes up to date only if
// the untouched ones already were: after writing blocks 0 and 1 of 4, an invalid block 2 keeps it
// partial. Clearing new ends what __block_write_begin started.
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
    // With start 100, len 1000 and copied 300, a page not up to date falls back to copied 0, and
    // new buffers are zeroed from 100 to 1100.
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
  // The size moves while the page is still locked. Writeback checks it under that lock in
  // page_past_eof and would otherwise zero or drop the bytes just written.
  if (pos + copied > inode->i_size) {
    i_size_write(inode, pos + copied);
    i_size_changed = true;
  }
  unlock_page(p);
  put_page(p);
  // The write began beyond the old end, so the page that held the old end now lies inside the file
  // and its mappings must be made to fault again on the next store.
  if (old_size < pos)
    pagecache_isize_extended(inode, old_size, pos);
  if (i_size_changed)
    __mark_inode_dirty(inode, I_DIRTY);
  return static_cast<int>(copied);
}

// ---- Extending with zeroes and mapped writes -----------------------------------------------

namespace {

// Advances *bytes to the next block boundary when it lies inside a block.
void round_to_block(loff_t *bytes, unsigned blocksize) {
  // With 512-byte blocks 700 becomes 1023 and then 1024; a value already on a boundary is left as
  // it is.
  if (*bytes & (blocksize - 1)) {
    *bytes |= blocksize - 1;
    (*bytes)++;
  }
}

// Writes zeroes over [pos, pos + len) of one page through the mapping's own
// write_begin and write_end, which advance *bytes.
int write_zeroes(file *f, address_space *mapping, loff_t pos, unsigned len) {
  page *p = nullptr;
  void *fsdata = nullptr;
  int err = pagecache_write_begin(f, mapping, pos, len, 0, &p, &fsdata);
  if (err)
    return err;
  zero_user(p, static_cast<unsigned>(pos & (PAGE_SIZE - 1)), len);
  err = pagecache_write_end(f, mapping, pos, len, len, p, fsdata);
  if (err < 0)
    return err;
  // Zeroing kernel memory cannot fall short as a copy from user space can, so write_end must
  // accept the full length.
  BUG_ON(static_cast<unsigned>(err) != len);
  // Filling a large gap can dirty many pages, so the writer is throttled after each one and a
  // fatal signal can stop it.
  balance_dirty_pages_ratelimited(mapping);
  if (fatal_signal_pending(current))
    return -EINTR;
  return 0;
}

// Zero-fills the file from *bytes (the initialised size) up to pos.
int cont_expand_zero(file *f, address_space *mapping, loff_t pos, loff_t *bytes) {
  unsigned blocksize = 1u << mapping->host->i_blkbits;
  const pgoff_t index = static_cast<pgoff_t>(pos >> PAGE_SHIFT);
  pgoff_t curidx;
  unsigned zerofrom;
  // With *bytes 700, pos 9000, 512-byte blocks and 4096-byte pages, the first pass zeroes 700 to
  // 4095 and the second all of page 1. The final step then zeroes 8192 to 8999.
  while (index > (curidx = static_cast<pgoff_t>(*bytes >> PAGE_SHIFT))) {
    zerofrom = static_cast<unsigned>(*bytes & (PAGE_SIZE - 1));
    round_to_block(bytes, blocksize);
    // The position uses curidx and zerofrom, taken before the rounding, so zeroing starts at the
    // old *bytes and not at the block boundary.
    int err = write_zeroes(f, mapping, (static_cast<loff_t>(curidx) << PAGE_SHIFT) + zerofrom, PAGE_SIZE - zerofrom);
    if (err)
      return err;
  }
  if (index == curidx) {
    zerofrom = static_cast<unsigned>(*bytes & (PAGE_SIZE - 1));
    unsigned offset = static_cast<unsigned>(pos & (PAGE_SIZE - 1));
    // Otherwise pos lies inside the initialised part and there is no gap to fill.
    if (offset > zerofrom) {
      round_to_block(bytes, blocksize);
      return write_zeroes(f, mapping, (static_cast<loff_t>(curidx) << PAGE_SHIFT) + zerofrom, offset - zerofrom);
    }
  }
  return 0;
}

}  // namespace

int cont_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                     void **fsdata, get_block_t *get_block, loff_t *bytes) {
  (void)fsdata;
  // The gap is filled before the target page is taken, because write_zeroes locks and releases
  // pages of its own.
  int err = cont_expand_zero(f, mapping, pos, bytes);
  if (err)
    return err;
  if (pos + len > *bytes)
    round_to_block(bytes, 1u << mapping->host->i_blkbits);
  return block_write_begin(mapping, pos, len, flags, pagep, get_block);
}

int generic_cont_expand_simple(inode *inode, loff_t size) {
  address_space *mapping = inode->i_mapping;
  int err = inode_newsize_ok(inode, size);
  if (err)
    return err;
  page *p = nullptr;
  void *fsdata = nullptr;
  // A zero-length write at the new size: a write_begin built on cont_write_begin then zero-fills
  // everything up to size.
  err = pagecache_write_begin(nullptr, mapping, size, 0, WRITE_BEGIN_CONT_EXPAND, &p, &fsdata);
  if (err)
    return err;
  err = pagecache_write_end(nullptr, mapping, size, 0, 0, p, fsdata);
  BUG_ON(err > 0);
  return err;
}

int block_page_mkwrite(vm_area_struct *vma, vm_fault *vmf, get_block_t *get_block) {
  page *p = vmf->page;
  inode *inode = file_inode(vma->vm_file);
  lock_page(p);
  loff_t size = i_size_read(inode);
  // Truncated or moved since the fault found it.
  if (p->mapping != inode->i_mapping || page_offset(p) > size) {
    unlock_page(p);
    return -EFAULT;
  }
  unsigned end = static_cast<unsigned>(PAGE_SIZE);
  // The page holding the end of file is prepared only up to it: a size of 5000 with 4096-byte
  // pages gives 904 for page 1.
  if (((static_cast<loff_t>(p->index) + 1) << PAGE_SHIFT) > size)
    end = static_cast<unsigned>(size & (PAGE_SIZE - 1));
  int err = __block_write_begin(p, 0, end, get_block);
  if (!err)
    err = block_commit_write(p, 0, end);
  if (err < 0) {
    unlock_page(p);
    return err;
  }
  (void)set_page_dirty(p);
  // Waits out writeback on devices that need unchanging data during I/O. On success the page is
  // returned still locked.
  wait_for_stable_page(p);
  return 0;
}

int block_truncate_page(address_space *mapping, loff_t from, get_block_t *get_block) {
  unsigned offset = static_cast<unsigned>(from & (PAGE_SIZE - 1));
  inode *inode = mapping->host;
  unsigned blocksize = 1u << inode->i_blkbits;
  unsigned length = offset & (blocksize - 1);
  if (!length)
    return 0;
  // The bytes left in the block: from 5000 with 1024-byte blocks has 904 bytes in use, leaving
  // 120. A cut on a block boundary has returned already.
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

// ---- Pages without buffers ------------------------------------------------------------------

namespace {

// Makes a temporary NULL-terminated chain the page's ring: the page
// becomes a normal buffer page.
void attach_nobh_buffers(page *p, buffer_head *head) {
  BUG_ON(!PageLocked(p));
  buffer_head *bh = head;
  do {
    // Writeback of a buffer page goes by the buffers' own dirty bits, so the page's dirty state is
    // copied to them before they are attached.
    if (PageDirty(p))
      set_buffer_dirty(bh);
    if (!bh->b_this_page)
      bh->b_this_page = head;
    bh = bh->b_this_page;
  } while (bh != head);
  attach_page_buffers(p, head);
}

}  // namespace

// On success *fsdata is null if the page has buffers or needed no mapping. Otherwise it owns the
// temporary chain, which nobh_write_end must free or attach.
int nobh_write_begin(address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                     void **fsdata, get_block_t *get_block) {
  inode *inode = mapping->host;
  const unsigned blkbits = inode->i_blkbits;
  const unsigned blocksize = 1u << blkbits;
  const unsigned from = static_cast<unsigned>(pos & (PAGE_SIZE - 1));
  const unsigned to = from + len;
  page *p = grab_cache_page_write_begin(mapping, static_cast<pgoff_t>(pos >> PAGE_SHIFT), flags);
  if (!p)
    return -ENOMEM;
  *pagep = p;
  *fsdata = nullptr;
  int err = 0;
  buffer_head *head;
  if (page_has_buffers(p)) {
    err = __block_write_begin(p, pos, len, get_block);
    if (err)
      goto out_release;
    return 0;
  }
  // A page whose read failed stays mapped to disk but not up to date: its
  // blocks must still be read around the write.
  if (PageMappedToDisk(p) && PageUptodate(p))
    return 0;
  // The chain lives for this write only; the page keeps no buffers.
  head = alloc_page_buffers(p, blocksize, false);
  if (!head) {
    err = -ENOMEM;
    goto out_release;
  }
  {
    const u64 block_in_file = static_cast<u64>(p->index) << (PAGE_SHIFT - blkbits);
    bool mapped_to_disk = true;
    int nr_reads = 0;
    unsigned block_start = 0;
    for (buffer_head *bh = head; bh; bh = bh->b_this_page, block_start += blocksize) {
      const unsigned block_end = block_start + blocksize;
      bh->b_state = 0;
      // Blocks starting at or after to are looked up without allocation, just to learn whether the
      // whole page is mapped.
      err = get_block(inode, block_in_file + block_start / blocksize, bh, block_start < to ? 1 : 0);
      if (err)
        goto failed;
      if (!buffer_mapped(bh))
        mapped_to_disk = false;
      if (buffer_new(bh))
        clean_bdev_aliases(bh->b_bdev, bh->b_blocknr, 1);
      if (PageUptodate(p)) {
        set_buffer_uptodate(bh);
        continue;
      }
      if (buffer_new(bh) || !buffer_mapped(bh)) {
        // Nothing on the disk to keep: the bytes outside the write are zero.
        if (block_start < from)
          zero_user(p, block_start, min(from, block_end) - block_start);
        if (block_end > to) {
          // A block wholly after the write is zeroed from its own start, one that straddles the
          // end from to.
          unsigned zs = max(to, block_start);
          zero_user(p, zs, block_end - zs);
        }
        continue;
      }
      if (buffer_uptodate(bh))
        continue;
      if (block_start < from || block_end > to) {
        lock_buffer(bh);
        bh->b_end_io = end_buffer_read_nobh;
        submit_bh(REQ_OP_READ, 0, bh);
        nr_reads++;
      }
    }
    if (nr_reads) {
      for (buffer_head *bh = head; bh; bh = bh->b_this_page) {
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh))
          err = -EIO;
      }
      if (err)
        goto failed;
    }
    if (mapped_to_disk)
      SetPageMappedToDisk(p);
  }
  *fsdata = head;
  return 0;

failed:
  // The page keeps the buffers so that new blocks are zeroed and written
  // like those of any buffer page.
  attach_nobh_buffers(p, head);
  // Needs the ring attached just above, since it returns at once for a page without buffers.
  page_zero_new_buffers(p, from, to);
out_release:
  unlock_page(p);
  put_page(p);
  *pagep = nullptr;
  return err;
}

int nobh_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *p,
                   void *fsdata) {
  inode *inode = p->mapping->host;
  buffer_head *head = static_cast<buffer_head *>(fsdata);
  BUG_ON(head && page_has_buffers(p));
  // A short copy needs the per-buffer new and uptodate state, so the chain becomes the page's ring
  // and generic_write_end completes the write.
  if (copied < len && head)
    attach_nobh_buffers(p, head);
  if (page_has_buffers(p))
    return generic_write_end(f, mapping, pos, len, copied, p, fsdata);
  // Either the page was valid before or nobh_write_begin filled everything around a copy that is
  // now complete.
  SetPageUptodate(p);
  (void)set_page_dirty(p);
  if (pos + copied > inode->i_size) {
    i_size_write(inode, pos + copied);
    __mark_inode_dirty(inode, I_DIRTY);
  }
  unlock_page(p);
  put_page(p);
  while (head) {
    buffer_head *bh = head;
    head = head->b_this_page;
    free_buffer_head(bh);
  }
  return static_cast<int>(copied);
}

int nobh_writepage(page *p, get_block_t *get_block, writeback_control *wbc) {
  inode *inode = p->mapping->host;
  if (page_past_eof(inode, p))
    return 0;
  int ret = mpage_writepage(p, get_block, wbc);
  // Here -EAGAIN means the page was not handled, and it is then written through a buffer ring.
  if (ret == -EAGAIN)
    ret = __block_write_full_page(inode, p, get_block, wbc, end_buffer_async_write);
  return ret;
}

int nobh_truncate_page(address_space *mapping, loff_t from, get_block_t *get_block) {
  inode *inode = mapping->host;
  unsigned blocksize = 1u << inode->i_blkbits;
  unsigned offset = static_cast<unsigned>(from & (PAGE_SIZE - 1));
  unsigned length = offset & (blocksize - 1);
  if (!length)
    return 0;
  length = blocksize - length;
  page *p = find_or_create_page(mapping, static_cast<pgoff_t>(from >> PAGE_SHIFT), mapping_gfp_mask(mapping));
  if (!p)
    return -ENOMEM;
  int err = 0;
  if (!page_has_buffers(p)) {
    buffer_head map{};
    map.b_size = blocksize;
    err = get_block(inode, static_cast<u64>(from) >> inode->i_blkbits, &map, 0);
    // A hole already reads as zeroes, so there is nothing to clear.
    if (err || !buffer_mapped(&map))
      goto unlock;
    if (!PageUptodate(p)) {
      err = mapping->a_ops->readpage(nullptr, p);
      if (err) {
        // The page lock passed to readpage, so only the reference is dropped here. On success
        // lock_page waits for the read to finish.
        put_page(p);
        return err;
      }
      lock_page(p);
      if (!PageUptodate(p)) {
        err = -EIO;
        goto unlock;
      }
    }
  }
  // Tested after the read as well, because readpage may have attached buffers. The page is
  // released first, since block_truncate_page finds and locks it again.
  if (page_has_buffers(p)) {
    unlock_page(p);
    put_page(p);
    return block_truncate_page(mapping, from, get_block);
  }
  zero_user(p, offset, length);
  (void)set_page_dirty(p);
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
  // A hole or a failed lookup that leaves tmp untouched reports 0, from the zeroed buffer head.
  return tmp.b_blocknr;
}

// ---- Invalidation ---------------------------------------------------------------------------

namespace {

void discard_buffer(buffer_head *bh) {
  // Waits for I/O in progress on the buffer before its mapping is taken away. The uptodate bit is
  // not in the mask and survives.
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
  // The second test catches an unsigned wrap of the sum.
  BUG_ON(stop > PAGE_SIZE || stop < length);
  buffer_head *head = page_buffers(p);
  buffer_head *bh = head;
  unsigned curr_off = 0;
  do {
    unsigned next_off = curr_off + static_cast<unsigned>(bh->b_size);
    buffer_head *next = bh->b_this_page;
    // Only buffers wholly inside the range are discarded: offset 1000 and length 3096 with
    // 1024-byte blocks keep the first buffer and drop the other three.
    if (next_off > stop)
      return;
    if (offset <= curr_off)
      discard_buffer(bh);
    curr_off = next_off;
    bh = next;
  } while (bh != head);
  // The loop runs to its end only if the range reaches the end of the page, so with offset 0 the
  // whole ring has been discarded and can be released.
  if (!offset && !PageWriteback(p))
    (void)try_to_release_page(p, 0);
}

int block_is_partially_uptodate(page *p, unsigned long from, unsigned long count) {
  if (!page_has_buffers(p))
    return 0;
  buffer_head *head = page_buffers(p);
  unsigned blocksize = static_cast<unsigned>(head->b_size);
  // Clipped by subtraction, so a huge count cannot overflow the sum.
  unsigned long to = from + min(count, PAGE_SIZE - from);
  // A range touching both the first and the last block spans the whole ring, so the page is not
  // partially valid for it and the walk is skipped.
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
      // A match inside a buffer returns lastoff itself, not the buffer's start, so the answer
      // never lies before the position asked for.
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
  // Index of the page with the last byte, inclusive: offset 0 and length 4096 with 4096-byte pages
  // give page 0.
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
      // The lookup does not lock pages, so truncation may have detached this one meanwhile. Such a
      // page, or one without buffers, is passed over in both kinds of search.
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
    // Drops the references taken by the lookup; the answered case leaves just the inner loop and
    // so passes here too.
    pagevec_release(&pvec);
  }
  if (!answered) {
    if (seek_data)
      return -ENOENT;
    // No gap or hole turned up among the cached pages, so the hole starts where the last one
    // ended, or at offset if there were none.
    found = lastoff;
  }
  // The last page can reach beyond the range, so an answer at or past its end counts as not found.
  return found >= offset + length ? -ENOENT : found;
}

}  // namespace zavik
