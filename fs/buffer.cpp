// The buffer cache: buffer heads describe blocks of a block device held in
// page-cache pages, either pages of the device's own inode (device blocks
// read by number) or file pages of block-mapped file systems. This file
// keeps the records, the small most-recently-used lookup cache, single-buffer
// I/O with its completions, dirtying and the buffers associated with an
// inode for fsync.
#include <zavik/bio.h>
#include <zavik/blkdev.h>
#include <zavik/buffer_head.h>
#include <zavik/bug.h>
#include <zavik/cacheflush.h>
#include <zavik/capability.h>
#include <zavik/cpuhotplug.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/genhd.h>
#include <zavik/irqflags.h>
#include <zavik/mmzone.h>
#include <zavik/pagevec.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/sched.h>
#include <zavik/sched/task.h>
#include <zavik/slab.h>
#include <zavik/smp.h>
#include <zavik/string.h>
#include <zavik/swap.h>
#include <zavik/wait_bit.h>
#include <zavik/writeback.h>

#include "internal.h"

namespace zavik {

// Finds, creates, reads and writes single blocks through buffer heads. A lookup tries a small
// array of recent buffers, then the device's page cache; if both miss, the page gets a ring of
// buffers and the lookup runs again. Buffer I/O follows one pattern: lock the buffer, take a
// reference, set b_end_io, submit. The completion settles the uptodate bit, unlocks and drops the
// reference, and whoever waited for the lock reads the result from that bit. Dirtying goes up from
// buffer to page to inode, and sync_mapping_buffers writes the buffers linked to a file's mapping.
bool buffer_heads_over_limit;

namespace {

kmem_cache *bh_cachep;
unsigned long max_buffer_heads;
unsigned long bh_live;
unsigned long bh_ratelimit;

constexpr int BH_LRU_SIZE = 16;
buffer_head *bh_lru[BH_LRU_SIZE];

// The comparison runs on one call in 4097: calls that see 0 to 4095 return, and the one that sees
// 4096 resets the counter. The flag can therefore lag behind the real count.
void recalc_bh_state() {
  if (bh_ratelimit++ <= 4095)
    return;
  bh_ratelimit = 0;
  buffer_heads_over_limit = bh_live > max_buffer_heads;
}

void bh_count(long delta) {
  bh_live += delta;
  recalc_bh_state();
}

}  // namespace

unsigned long nr_buffer_heads() { return bh_live; }

// ---- Records and attachment -------------------------------------------------------

buffer_head *alloc_buffer_head(gfp_t gfp) {
  auto *bh = static_cast<buffer_head *>(kmem_cache_zalloc(bh_cachep, gfp));
  if (!bh)
    return nullptr;
  INIT_LIST_HEAD(&bh->b_assoc_buffers);
  bh_count(1);
  return bh;
}

void free_buffer_head(buffer_head *bh) {
  // The association list holds no reference, so freeing a linked buffer would leave a dangling
  // entry in some inode's list.
  BUG_ON(!list_empty(&bh->b_assoc_buffers));
  kmem_cache_free(bh_cachep, bh);
  bh_count(-1);
}

void set_bh_page(buffer_head *bh, page *p, unsigned long offset) {
  BUG_ON(offset >= PAGE_SIZE);
  bh->b_page = p;
  bh->b_data = static_cast<char *>(page_address(p)) + offset;
}

void init_buffer(buffer_head *bh, bh_end_io_t end_io, void *priv) {
  bh->b_end_io = end_io;
  bh->b_private = priv;
}

void touch_buffer(buffer_head *bh) { mark_page_accessed(bh->b_page); }

// The extra page reference keeps the page while buffers hang on it; detach_page_buffers gives it
// back. The head must already be part of a ring, because users follow b_this_page until they meet
// the head again.
void attach_page_buffers(page *p, buffer_head *head) {
  get_page(p);
  SetPagePrivate(p);
  p->private_data = reinterpret_cast<unsigned long>(head);
}

namespace {

void detach_page_buffers(page *p) {
  ClearPagePrivate(p);
  p->private_data = 0;
  put_page(p);
}

// Frees more memory for a buffer allocation that must not fail: writeback
// of some pages everywhere, then a pass of direct reclaim.
void free_more_memory() {
  wakeup_flusher_threads(1024, WB_REASON_FREE_MORE_MEM);
  yield();
  zonelist *zl = &NODE_DATA(0)->node_zonelists[0];
  // GFP_NOFS keeps reclaim from entering a file system whose locks the caller may hold.
  if (zl->_zonerefs[0].zone)
    try_to_free_pages(zl, 0, GFP_NOFS, nullptr);
}

}  // namespace

// Builds the chain from the end of the page backwards, so that the head is the buffer at offset 0.
// With 4096-byte pages and size 1024 the offsets are 3072, 2048, 1024 and 0. The chain ends in
// null until link_ring closes it. With retry set, a failed round frees memory and starts over;
// without it the result is null.
buffer_head *alloc_page_buffers(page *p, unsigned long size, bool retry) {
  for (;;) {
    buffer_head *head = nullptr;
    long offset = PAGE_SIZE;
    bool failed = false;
    while ((offset -= static_cast<long>(size)) >= 0) {
      buffer_head *bh = alloc_buffer_head(GFP_NOFS);
      if (!bh) {
        failed = true;
        break;
      }
      bh->b_this_page = head;
      bh->b_blocknr = ~0ull;
      head = bh;
      bh->b_size = size;
      set_bh_page(bh, p, static_cast<unsigned long>(offset));
    }
    if (!failed)
      return head;
    while (head) {
      buffer_head *bh = head;
      head = head->b_this_page;
      free_buffer_head(bh);
    }
    if (!retry)
      return nullptr;
    free_more_memory();
  }
}

namespace {

// Needs a non-empty chain that ends in null; on a closed ring the walk would not stop.
buffer_head *link_ring(buffer_head *head) {
  buffer_head *tail = head;
  while (tail->b_this_page)
    tail = tail->b_this_page;
  tail->b_this_page = head;
  return tail;
}

}  // namespace

void create_empty_buffers(page *p, unsigned long blocksize, unsigned long b_state) {
  buffer_head *head = alloc_page_buffers(p, blocksize, true);
  for (buffer_head *bh = head; bh; bh = bh->b_this_page)
    bh->b_state |= b_state;
  link_ring(head);
  buffer_head *bh = head;
  // The page's state is copied to the buffers before they are attached, so that a dirty page is
  // not found with clean buffers, which writeback would skip.
  do {
    if (PageDirty(p))
      set_buffer_dirty(bh);
    if (PageUptodate(p))
      set_buffer_uptodate(bh);
    bh = bh->b_this_page;
  } while (bh != head);
  attach_page_buffers(p, head);
}

// The page lock keeps two callers from attaching buffers at once. b_state is applied only to
// buffers created here; existing ones keep their state.
buffer_head *create_page_buffers(page *p, inode *inode, unsigned int b_state) {
  BUG_ON(!PageLocked(p));
  if (!page_has_buffers(p))
    create_empty_buffers(p, 1ul << inode->i_blkbits, b_state);
  return page_buffers(p);
}

// ---- References and the buffer lock ----------------------------------------------------

void __brelse(buffer_head *bh) {
  // A count of zero is reported and left alone, since going below it would make the buffer look
  // referenced from then on.
  if (atomic_read(&bh->b_count)) {
    put_bh(bh);
    return;
  }
  WARN(true, "VFS: brelse: Trying to free free buffer\n");
}

namespace {

void __remove_assoc_queue(buffer_head *bh) {
  list_del_init(&bh->b_assoc_buffers);
  WARN_ON(!bh->b_assoc_map);
  bh->b_assoc_map = nullptr;
}

}  // namespace

// For a buffer whose contents no longer matter: a write that has not started is cancelled and the
// link to an inode is cut. One under way is not waited for. The caller's reference is used up, as
// by __brelse.
void __bforget(buffer_head *bh) {
  clear_buffer_dirty(bh);
  if (!list_empty(&bh->b_assoc_buffers)) {
    list_del_init(&bh->b_assoc_buffers);
    bh->b_assoc_map = nullptr;
  }
  __brelse(bh);
}

void __lock_buffer(buffer_head *bh) {
  (void)out_of_line_wait_on_bit_lock(&bh->b_state, BH_Lock, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

void unlock_buffer(buffer_head *bh) {
  // The bit is cleared before the wakeup; a waiter woken earlier would find it still set and sleep
  // again.
  clear_bit(BH_Lock, &bh->b_state);
  wake_up_bit(&bh->b_state, BH_Lock);
}

void __wait_on_buffer(buffer_head *bh) {
  (void)out_of_line_wait_on_bit(&bh->b_state, BH_Lock, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

// ---- Errors and completions --------------------------------------------------------------

void buffer_io_error(buffer_head *bh, const char *suffix) {
  static DEFINE_RATELIMIT_STATE(rs, 500, 10);
  // The quiet test comes first, so that silenced buffers do not use up the message allowance of
  // others.
  if (buffer_quiet(bh) || !__ratelimit(&rs))
    return;
  pr_err("Buffer I/O error on dev %pg, logical block %llu%s\n", bh->b_bdev,
         static_cast<unsigned long long>(bh->b_blocknr), suffix);
}

// The error goes to the page's mapping and to that of the inode the buffer is linked to. For
// metadata these differ, and an fsync of the file would otherwise miss a failure on the device's
// page.
void mark_buffer_write_io_error(buffer_head *bh) {
  set_buffer_write_io_error(bh);
  if (bh->b_page && bh->b_page->mapping)
    mapping_set_error(bh->b_page->mapping, -EIO);
  if (bh->b_assoc_map)
    mapping_set_error(bh->b_assoc_map, -EIO);
}

// The uptodate bit is settled before the unlock, because waiters read it as soon as the lock
// drops. No reference is dropped here; end_buffer_read_sync adds that.
void end_buffer_read_nobh(buffer_head *bh, int uptodate) {
  if (uptodate)
    set_buffer_uptodate(bh);
  else
    clear_buffer_uptodate(bh);
  unlock_buffer(bh);
}

void end_buffer_read_sync(buffer_head *bh, int uptodate) {
  end_buffer_read_nobh(bh, uptodate);
  put_bh(bh);
}

// Clearing the uptodate bit is how a failed write reaches __sync_dirty_buffer and
// fsync_buffers_list, which test that bit after their wait. put_bh comes last, as the buffer may
// be freed after it.
void end_buffer_write_sync(buffer_head *bh, int uptodate) {
  if (uptodate) {
    set_buffer_uptodate(bh);
  } else {
    buffer_io_error(bh, ", lost sync page write");
    mark_buffer_write_io_error(bh);
    clear_buffer_uptodate(bh);
  }
  unlock_buffer(bh);
  put_bh(bh);
}

// ---- Submission ------------------------------------------------------------------------------

namespace {

void end_bio_bh_io_sync(bio *b) {
  auto *bh = static_cast<buffer_head *>(b->bi_private);
  if (bio_flagged(b, BIO_QUIET))
    set_buffer_quiet(bh);
  // b_end_io may give up the last reference to the buffer, so only the bio is touched afterwards.
  bh->b_end_io(bh, b->bi_status == BLK_STS_OK);
  bio_put(b);
}

}  // namespace

// Shortens a bio that runs past the end of its device; the cut-off part of
// a read is zeroed.
void guard_bio_eod(u32 op, bio *b) {
  gendisk *disk = b->bi_disk;
  u64 maxsector;
  if (b->bi_partno) {
    hd_struct *part = __disk_get_part(disk, b->bi_partno);
    if (!part)
      return;
    maxsector = part->nr_sects;
  } else {
    maxsector = get_capacity(disk);
  }
  if (!maxsector)
    return;
  // Nothing of such a bio could be kept, so it goes on unchanged and the block layer deals with
  // it.
  if (b->bi_iter.bi_sector >= maxsector)
    return;
  // From here on maxsector is the room left. For a device of 1001 sectors and a 4096-byte bio at
  // sector 1000, one sector remains: truncated is 4096 - 512 = 3584, the segment shrinks to 512
  // bytes, and a read has the 3584 bytes behind it zeroed.
  maxsector -= b->bi_iter.bi_sector;
  if (static_cast<u64>(bio_sectors(b)) <= maxsector)
    return;
  unsigned int truncated = b->bi_iter.bi_size - static_cast<unsigned int>(maxsector << 9);
  bio_vec *bvec = &b->bi_io_vec[b->bi_vcnt - 1];
  b->bi_iter.bi_size -= truncated;
  bvec->bv_len -= truncated;
  if (op == REQ_OP_READ) {
    memset(static_cast<char *>(page_address(bvec->bv_page)) + bvec->bv_offset + bvec->bv_len, 0, truncated);
    flush_dcache_page(bvec->bv_page);
  }
}

// Wraps one locked, mapped buffer in a one-segment bio and returns without waiting. The 0 says
// nothing about the I/O, whose outcome goes to b_end_io. Callers set b_end_io and take the
// completion's reference beforehand.
int submit_bh_wbc(u32 op, u32 op_flags, buffer_head *bh, int write_hint, writeback_control *) {
  BUG_ON(!buffer_locked(bh));
  BUG_ON(!buffer_mapped(bh));
  BUG_ON(!bh->b_end_io);
  BUG_ON(buffer_delay(bh));
  BUG_ON(buffer_unwritten(bh));
  // If the buffer was submitted before, a new write clears the old error mark, so that the mark
  // speaks of the latest write.
  if (test_set_buffer_req(bh) && op == REQ_OP_WRITE)
    clear_buffer_write_io_error(bh);
  bio *b = bio_alloc(GFP_NOIO, 1);
  // Blocks count in units of b_size and sectors in 512 bytes: block 10 of size 4096 starts at
  // sector 10 * 8 = 80.
  b->bi_iter.bi_sector = bh->b_blocknr * (bh->b_size >> 9);
  bio_set_dev(b, bh->b_bdev);
  b->bi_write_hint = static_cast<u16>(write_hint);
  (void)bio_add_page(b, bh->b_page, static_cast<unsigned int>(bh->b_size), offset_in_page(bh->b_data));
  BUG_ON(b->bi_iter.bi_size != bh->b_size);
  b->bi_end_io = end_bio_bh_io_sync;
  b->bi_private = bh;
  // Must follow bio_add_page, as it works on the final size. It takes op as an argument because
  // bi_opf is not set until later.
  guard_bio_eod(op, b);
  if (buffer_meta(bh))
    op_flags |= REQ_META;
  if (buffer_prio(bh))
    op_flags |= REQ_PRIO;
  b->bi_opf = op | op_flags;
  submit_bio(b);
  return 0;
}

int submit_bh(u32 op, u32 op_flags, buffer_head *bh) { return submit_bh_wbc(op, op_flags, bh, 0, nullptr); }

// Starts I/O where it is needed and waits for none of it. A buffer that someone else has locked is
// skipped even when dirty, so callers that need the data written use write_dirty_buffer or
// __sync_dirty_buffer.
void ll_rw_block(u32 op, u32 op_flags, int nr, buffer_head *bhs[]) {
  for (int i = 0; i < nr; i++) {
    buffer_head *bh = bhs[i];
    if (!trylock_buffer(bh))
      continue;
    if (op == REQ_OP_WRITE) {
      if (test_clear_buffer_dirty(bh)) {
        bh->b_end_io = end_buffer_write_sync;
        get_bh(bh);
        submit_bh(op, op_flags, bh);
        continue;
      }
    } else if (!buffer_uptodate(bh)) {
      bh->b_end_io = end_buffer_read_sync;
      get_bh(bh);
      submit_bh(op, op_flags, bh);
      continue;
    }
    unlock_buffer(bh);
  }
}

// Sleeping for the lock lets a write in flight end first, so that changes made since then go out
// in a new one. The write started here is not waited for.
void write_dirty_buffer(buffer_head *bh, u32 op_flags) {
  lock_buffer(bh);
  if (!test_clear_buffer_dirty(bh)) {
    unlock_buffer(bh);
    return;
  }
  bh->b_end_io = end_buffer_write_sync;
  get_bh(bh);
  submit_bh(REQ_OP_WRITE, op_flags, bh);
}

// Writes the buffer and waits for the result; a clean one returns 0 without I/O. The caller must
// hold a reference, or the buffer could vanish before its state is read.
int __sync_dirty_buffer(buffer_head *bh, u32 op_flags) {
  WARN_ON(atomic_read(&bh->b_count) < 1);
  lock_buffer(bh);
  if (!test_clear_buffer_dirty(bh)) {
    unlock_buffer(bh);
    return 0;
  }
  if (!buffer_mapped(bh)) {
    unlock_buffer(bh);
    return -EIO;
  }
  get_bh(bh);
  bh->b_end_io = end_buffer_write_sync;
  submit_bh(REQ_OP_WRITE, op_flags, bh);
  wait_on_buffer(bh);
  return buffer_uptodate(bh) ? 0 : -EIO;
}

int sync_dirty_buffer(buffer_head *bh) { return __sync_dirty_buffer(bh, REQ_SYNC); }

// Looks at the block after bblock, so 99 means block 100, and starts its write only if it is
// cached and dirty. It neither reads the block nor waits.
void write_boundary_block(block_device *bdev, u64 bblock, unsigned blocksize) {
  buffer_head *bh = __find_get_block(bdev, bblock + 1, blocksize);
  if (!bh)
    return;
  if (buffer_dirty(bh))
    ll_rw_block(REQ_OP_WRITE, 0, 1, &bh);
  put_bh(bh);
}

// Takes over a locked buffer and hands it back unlocked, either directly or through the
// completion.
int bh_submit_read(buffer_head *bh) {
  BUG_ON(!buffer_locked(bh));
  if (buffer_uptodate(bh)) {
    unlock_buffer(bh);
    return 0;
  }
  get_bh(bh);
  bh->b_end_io = end_buffer_read_sync;
  submit_bh(REQ_OP_READ, 0, bh);
  wait_on_buffer(bh);
  return buffer_uptodate(bh) ? 0 : -EIO;
}

// Returns 1 with the buffer uptodate and not locked by us, or 0 with it locked and ready for
// bh_submit_read. The second test catches a read that finished while we slept on the lock.
int bh_uptodate_or_lock(buffer_head *bh) {
  if (buffer_uptodate(bh))
    return 1;
  lock_buffer(bh);
  if (buffer_uptodate(bh)) {
    unlock_buffer(bh);
    return 1;
  }
  return 0;
}

// ---- The lookup cache and device-block lookup --------------------------------------------

namespace {

// Puts bh first and pushes the others down until its old slot or the end is reached. Installing B
// into A, B, C gives B, A, C: slot 0 hands on A, slot 1 hands on B, and the walk stops there with
// no change of references.
void bh_lru_install(buffer_head *bh) {
  buffer_head *evictee = bh;
  for (int i = 0; i < BH_LRU_SIZE; i++) {
    buffer_head *old = bh_lru[i];
    bh_lru[i] = evictee;
    evictee = old;
    if (evictee == bh)
      return;  // it was cached already and is first now
  }
  // Each slot owns a reference, so a new entry gets one and the entry pushed out of the last slot
  // loses its own.
  get_bh(bh);
  brelse(evictee);
}

// Size is part of the key, since the same number in another size names other bytes. A hit moves to
// the front, and the caller gets a reference of its own beside the slot's.
buffer_head *lookup_bh_lru(block_device *bdev, u64 block, unsigned size) {
  for (int i = 0; i < BH_LRU_SIZE; i++) {
    buffer_head *bh = bh_lru[i];
    if (bh && bh->b_blocknr == block && bh->b_bdev == bdev && bh->b_size == size) {
      for (; i > 0; i--)
        bh_lru[i] = bh_lru[i - 1];
      bh_lru[0] = bh;
      get_bh(bh);
      return bh;
    }
  }
  return nullptr;
}

// The page is picked by the requested size, as creation picks it, and only
// a buffer of that size matches: a lookup with another size than the
// device's block size then finds what getblk of that size made, instead of
// looking in a page that creation never fills.
buffer_head *__find_get_block_slow(block_device *bdev, u64 block, unsigned size) {
  inode *bd_inode = bdev->bd_inode;
  address_space *mapping = bd_inode->i_mapping;
  // With 4096-byte pages and size 1024 the shift is 12 - 10 = 2, so block 10 is looked for in page
  // 2, which holds blocks 8 to 11.
  pgoff_t index = static_cast<pgoff_t>(block >> (PAGE_SHIFT - __builtin_ctz(size)));
  page *p = pagecache_get_page(mapping, index, FIND_ACCESSED, 0);
  if (!p)
    return nullptr;
  buffer_head *ret = nullptr;
  if (page_has_buffers(p)) {
    buffer_head *head = page_buffers(p);
    buffer_head *bh = head;
    bool all_mapped = true;
    do {
      if (!buffer_mapped(bh))
        all_mapped = false;
      else if (bh->b_blocknr == block && bh->b_size == size) {
        ret = bh;
        get_bh(bh);
        break;
      }
      bh = bh->b_this_page;
    } while (bh != head);
    // An unmapped buffer makes this an ordinary miss. If all are mapped and none matches, the
    // page's buffers were set up for another size, which is worth a rate-limited message.
    if (!ret && all_mapped) {
      static ratelimit_state last_warned = {100, 1, 0, 0, 0, RATELIMIT_MSG_ON_RELEASE};
      if (__ratelimit(&last_warned))
        printk("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu, b_state=0x%08lx, b_size=%zu, "
               "device %pg blocksize: %d\n",
               static_cast<unsigned long long>(block), static_cast<unsigned long long>(bh->b_blocknr),
               bh->b_state, bh->b_size, bdev, 1 << bd_inode->i_blkbits);
    }
  }
  put_page(p);
  return ret;
}

}  // namespace

// Returns a referenced buffer or null and starts no I/O, so the buffer found may hold no valid
// data yet. A hit in the page cache also enters the array, which takes a second reference.
buffer_head *__find_get_block(block_device *bdev, u64 block, unsigned size) {
  BUG_ON(irqs_disabled());
  buffer_head *bh = lookup_bh_lru(bdev, block, size);
  if (!bh) {
    bh = __find_get_block_slow(bdev, block, size);
    if (bh)
      bh_lru_install(bh);
  }
  if (bh)
    touch_buffer(bh);
  return bh;
}

namespace {

u64 blkdev_max_block(block_device *bdev, unsigned int size) {
  loff_t sz = i_size_read(bdev->bd_inode);
  // A size of zero is taken as no limit. Otherwise a partial last block is left out: 10240 bytes
  // in blocks of 4096 give 2.
  if (!sz)
    return ~0ull;
  return static_cast<u64>(sz) >> __builtin_ctz(size);
}

// Numbers the ring from block upwards and leaves mapped buffers alone. Blocks at or past the
// device end get a number but stay unmapped, so that lookups do not return them.
u64 init_page_buffers(page *p, block_device *bdev, u64 block, unsigned size) {
  buffer_head *head = page_buffers(p);
  buffer_head *bh = head;
  bool uptodate = PageUptodate(p);
  u64 end_block = blkdev_max_block(bdev, size);
  do {
    if (!buffer_mapped(bh)) {
      init_buffer(bh, nullptr, nullptr);
      bh->b_bdev = bdev;
      bh->b_blocknr = block;
      if (uptodate)
        set_buffer_uptodate(bh);
      if (block < end_block)
        set_buffer_mapped(bh);
    }
    block++;
    bh = bh->b_this_page;
  } while (bh != head);
  return end_block;
}

// Gives the page of block (in units of size) buffers of that size: 1 when
// they are there, 0 when memory ran out, -ENXIO past the device end.
int grow_dev_page(block_device *bdev, u64 block, pgoff_t index, unsigned size, int sizebits, gfp_t gfp) {
  inode *bd_inode = bdev->bd_inode;
  gfp_t gfp_mask = (mapping_gfp_mask(bd_inode->i_mapping) & ~__GFP_FS) | gfp | __GFP_NOFAIL;
  page *p = pagecache_get_page(bd_inode->i_mapping, index, FIND_LOCK | FIND_ACCESSED | FIND_CREATE, gfp_mask);
  if (!p)
    return 0;
  int ret = 0;
  // Buffers of the right size are initialised again, because some may have stayed unmapped while
  // the device was smaller. Buffers of another size are replaced; if they cannot be freed now, 0
  // makes the caller try again.
  if (page_has_buffers(p)) {
    if (page_buffers(p)->b_size == size)
      goto init;
    if (!try_to_free_buffers(p))
      goto out;
  }
  {
    // Called without retry because the page is locked here: __getblk_gfp frees memory only after
    // the lock is gone.
    buffer_head *head = alloc_page_buffers(p, size, false);
    if (!head)
      goto out;
    link_ring(head);
    attach_page_buffers(p, head);
  }
init: {
  u64 first = static_cast<u64>(index) << sizebits;
  u64 end_block = init_page_buffers(p, bdev, first, size);
  ret = block < end_block ? 1 : -ENXIO;
}
out:
  unlock_page(p);
  put_page(p);
  return ret;
}

int grow_buffers(block_device *bdev, u64 block, unsigned size, gfp_t gfp) {
  int sizebits = -1;
  // Finds the shift between blocks and pages. With 4096-byte pages and size 512 it is 3, so block
  // 21 lies in page 2, whose first block is 16.
  do
    sizebits++;
  while ((size << sizebits) < PAGE_SIZE);
  u64 index = block >> sizebits;
  // pgoff_t can be narrower than 64 bits, and a cut-off index would name the wrong page.
  if (index != static_cast<pgoff_t>(index)) {
    pr_err("%s: requested out-of-range block %llu for device %pg\n", "grow_buffers",
           static_cast<unsigned long long>(block), bdev);
    return -EIO;
  }
  return grow_dev_page(bdev, block, static_cast<pgoff_t>(index), size, sizebits, gfp);
}

}  // namespace

// Returns a referenced buffer, creating it if needed, whose contents may not have been read. Null
// means an invalid size or a block out of range; a shortage of memory is not reported but retried.
buffer_head *__getblk_gfp(block_device *bdev, u64 block, unsigned size, gfp_t gfp) {
  buffer_head *bh = __find_get_block(bdev, block, size);
  if (bh)
    return bh;
  unsigned lbs = bdev_logical_block_size(bdev);
  if ((size & (lbs - 1)) || size < 512 || size > PAGE_SIZE) {
    pr_err("getblk(): invalid block size %d requested\n", size);
    pr_err("logical block size: %d\n", lbs);
    dump_stack();
    return nullptr;
  }
  // grow_buffers only prepares the page, and the next turn looks the buffer up. If the page was
  // reclaimed in between, it is simply grown again.
  for (;;) {
    bh = __find_get_block(bdev, block, size);
    if (bh)
      return bh;
    int ret = grow_buffers(bdev, block, size, gfp);
    if (ret < 0)
      return nullptr;
    if (ret == 0)
      free_more_memory();
  }
}

buffer_head *__bread_gfp(block_device *bdev, u64 block, unsigned size, gfp_t gfp) {
  buffer_head *bh = __getblk_gfp(bdev, block, size, gfp);
  if (!bh || buffer_uptodate(bh))
    return bh;
  lock_buffer(bh);
  // Another task may have read the block while we waited for the lock.
  if (buffer_uptodate(bh)) {
    unlock_buffer(bh);
    return bh;
  }
  // This second reference belongs to the completion, which drops it. The first one goes to the
  // caller, or is dropped below when the read fails.
  get_bh(bh);
  bh->b_end_io = end_buffer_read_sync;
  submit_bh(REQ_OP_READ, 0, bh);
  wait_on_buffer(bh);
  if (buffer_uptodate(bh))
    return bh;
  brelse(bh);
  return nullptr;
}

void __breadahead_gfp(block_device *bdev, u64 block, unsigned size, gfp_t gfp) {
  buffer_head *bh = __getblk_gfp(bdev, block, size, gfp);
  if (bh) {
    ll_rw_block(REQ_OP_READ, REQ_RAHEAD, 1, &bh);
    // Can be dropped with the read still running, since ll_rw_block took a reference for the I/O.
    brelse(bh);
  }
}

void __breadahead(block_device *bdev, u64 block, unsigned size) {
  __breadahead_gfp(bdev, block, size, __GFP_MOVABLE);
}

namespace {

bool has_bh_in_lru(int, void *) {
  for (buffer_head *bh : bh_lru)
    if (bh)
      return true;
  return false;
}

// References held by the array make buffers busy, and try_to_free_buffers then refuses their
// pages. Emptying the array lets those pages go.
void invalidate_bh_lru(void *) {
  for (buffer_head *&bh : bh_lru) {
    brelse(bh);
    bh = nullptr;
  }
}

}  // namespace

void invalidate_bh_lrus() { on_each_cpu_cond(has_bh_in_lru, invalidate_bh_lru, nullptr, true, GFP_KERNEL); }

int buffer_exit_cpu_dead(unsigned int) {
  invalidate_bh_lru(nullptr);
  unsigned long flags;
  local_irq_save(flags);
  bh_live = 0;
  local_irq_restore(flags);
  return 0;
}

// ---- Dirtying --------------------------------------------------------------------------------

void __set_page_dirty(page *p, address_space *mapping, int warn) {
  unsigned long flags;
  local_irq_save(flags);
  // A page without a mapping has been truncated and needs no write. For the others the tree tag
  // matters, because writeback searches for TAG_DIRTY and would not find a page by its flag alone.
  if (p->mapping) {
    WARN_ON_ONCE(warn && !PageUptodate(p));
    account_page_dirtied(p, mapping);
    radix_tree_tag_set(&mapping->page_tree, p->index, TAG_DIRTY);
  }
  local_irq_restore(flags);
}

// Marks this buffer alone, so that writing the page can leave its clean neighbours out. Page and
// inode are touched only when the page was clean. The plain test up front saves the atomic
// operation for a buffer already dirty.
void mark_buffer_dirty(buffer_head *bh) {
  WARN_ON_ONCE(!buffer_uptodate(bh));
  if (buffer_dirty(bh))
    return;
  if (!test_set_buffer_dirty(bh)) {
    page *p = bh->b_page;
    if (!TestSetPageDirty(p)) {
      address_space *mapping = page_mapping(p);
      if (mapping) {
        __set_page_dirty(p, mapping, 0);
        __mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
      }
    }
  }
}

int __set_page_dirty_buffers(page *p) {
  address_space *mapping = page_mapping(p);
  if (!mapping)
    return !TestSetPageDirty(p);
  // The buffers are dirtied before the page. In the other order, writeback could meet a dirty page
  // with clean buffers, write nothing and mark the page clean.
  if (page_has_buffers(p)) {
    buffer_head *head = page_buffers(p);
    buffer_head *bh = head;
    do {
      set_buffer_dirty(bh);
      bh = bh->b_this_page;
    } while (bh != head);
  }
  bool newly_dirty = !TestSetPageDirty(p);
  if (newly_dirty) {
    __set_page_dirty(p, mapping, 1);
    __mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
  }
  return newly_dirty;
}

// ---- Buffers associated with an inode ------------------------------------------------------

int inode_has_buffers(inode *inode) { return !list_empty(&inode->i_data.private_list); }

void mark_buffer_dirty_inode(buffer_head *bh, inode *inode) {
  address_space *mapping = inode->i_mapping;
  address_space *buffer_mapping = bh->b_page->mapping;
  mark_buffer_dirty(bh);
  // private_data remembers the device mapping that holds this file's metadata buffers; buffers of
  // a second one are a bug.
  if (!mapping->private_data)
    mapping->private_data = buffer_mapping;
  else
    BUG_ON(mapping->private_data != buffer_mapping);
  // A buffer that is linked already stays where it is, also while fsync_buffers_list has it on its
  // temporary list.
  if (!bh->b_assoc_map) {
    list_move_tail(&bh->b_assoc_buffers, &mapping->private_list);
    bh->b_assoc_map = mapping;
  }
}

namespace {

buffer_head *bh_entry(list_head *l) { return list_entry(l, buffer_head, b_assoc_buffers); }

// Works in three passes: start writes and move the busy buffers to tmp, wait for those, then wait
// for buffers still locked on the original list. Moving them bounds the work, since buffers
// dirtied meanwhile cannot prolong the first wait.
int fsync_buffers_list(list_head *list) {
  list_head tmp;
  INIT_LIST_HEAD(&tmp);
  blk_plug plug;
  blk_start_plug(&plug);
  while (!list_empty(list)) {
    buffer_head *bh = bh_entry(list->next);
    address_space *mapping = bh->b_assoc_map;
    __remove_assoc_queue(bh);
    if (buffer_dirty(bh) || buffer_locked(bh)) {
      list_add(&bh->b_assoc_buffers, &tmp);
      // Restored so that mark_buffer_dirty_inode does not move the buffer off tmp during the wait,
      // and so that a failed write is still recorded against the file.
      bh->b_assoc_map = mapping;
      if (buffer_dirty(bh)) {
        get_bh(bh);
        write_dirty_buffer(bh, REQ_SYNC);
        brelse(bh);
      }
    }
  }
  blk_finish_plug(&plug);
  int err = 0;
  while (!list_empty(&tmp)) {
    buffer_head *bh = bh_entry(tmp.prev);
    get_bh(bh);
    address_space *mapping = bh->b_assoc_map;
    __remove_assoc_queue(bh);
    // Dirtied again since its write began, so it returns to the file's list for the next sync. The
    // wait below still covers the write in flight.
    if (buffer_dirty(bh)) {
      list_add(&bh->b_assoc_buffers, &mapping->private_list);
      bh->b_assoc_map = mapping;
    }
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh))
      err = -EIO;
    brelse(bh);
  }
  int err2 = 0;
  for (;;) {
    buffer_head *locked = nullptr;
    // The list may change during each wait, so the scan starts over from the tail every time.
    for (list_head *l = list->prev; l != list; l = l->prev)
      if (buffer_locked(bh_entry(l))) {
        locked = bh_entry(l);
        break;
      }
    if (!locked)
      break;
    get_bh(locked);
    wait_on_buffer(locked);
    if (!buffer_uptodate(locked))
      err2 = -EIO;
    brelse(locked);
  }
  return err ? err : err2;
}

}  // namespace

int sync_mapping_buffers(address_space *mapping) {
  auto *buffer_mapping = static_cast<address_space *>(mapping->private_data);
  if (!buffer_mapping || list_empty(&mapping->private_list))
    return 0;
  return fsync_buffers_list(&mapping->private_list);
}

// Cuts the links only: nothing is written, and dirty buffers stay dirty.
void invalidate_inode_buffers(inode *inode) {
  list_head *list = &inode->i_data.private_list;
  while (!list_empty(list))
    __remove_assoc_queue(bh_entry(list->next));
}

// Stops with 0 at the first dirty buffer, by which time the clean ones before it are unlinked
// already. 1 means the list is empty.
int remove_inode_buffers(inode *inode) {
  list_head *list = &inode->i_data.private_list;
  while (!list_empty(list)) {
    buffer_head *bh = bh_entry(list->next);
    if (buffer_dirty(bh))
      return 0;
    __remove_assoc_queue(bh);
  }
  return 1;
}

// ---- Releasing and scanning -----------------------------------------------------------------

int try_to_free_buffers(page *p) {
  // The first loop refuses if a single buffer is busy, before anything is changed, so the page
  // keeps either all of its buffers or none.
  BUG_ON(!PageLocked(p));
  if (PageWriteback(p))
    return 0;
  buffer_head *head = page_buffers(p);
  buffer_head *bh = head;
  do {
    if (buffer_busy(bh))
      return 0;
    bh = bh->b_this_page;
  } while (bh != head);
  do {
    if (bh->b_assoc_map)
      __remove_assoc_queue(bh);
    bh = bh->b_this_page;
  } while (bh != head);
  detach_page_buffers(p);
  // Buffers written one by one can leave a dirty page with only clean buffers. Once they are gone,
  // the page flag alone would cause a needless write of the whole page.
  if (p->mapping)
    cancel_dirty_page(p);
  do {
    buffer_head *next = bh->b_this_page;
    free_buffer_head(bh);
    bh = next;
  } while (bh != head);
  return 1;
}

// A locked buffer counts as writeback, because buffers submitted singly do not set the page's
// writeback flag. The page must be locked, so that its ring stays in place during the walk.
void buffer_check_dirty_writeback(page *p, bool *dirty, bool *writeback) {
  BUG_ON(!PageLocked(p));
  *dirty = false;
  *writeback = false;
  if (!page_has_buffers(p))
    return;
  if (PageWriteback(p))
    *writeback = true;
  buffer_head *head = page_buffers(p);
  buffer_head *bh = head;
  do {
    if (buffer_locked(bh))
      *writeback = true;
    if (buffer_dirty(bh))
      *dirty = true;
    bh = bh->b_this_page;
  } while (bh != head);
}

// Keeps old copies in the device's page cache from being written over blocks that now receive data
// through another mapping. The buffers stay cached and lose only their dirty and request marks.
void clean_bdev_aliases(block_device *bdev, u64 block, u64 len) {
  inode *bd_inode = bdev->bd_inode;
  address_space *bd_mapping = bd_inode->i_mapping;
  unsigned shift = PAGE_SHIFT - bd_inode->i_blkbits;
  // With 4096-byte pages and 1024-byte blocks the shift is 2: block 10 with len 4 covers blocks 10
  // to 13, so pages 2 and 3 are searched.
  pgoff_t index = static_cast<pgoff_t>(block >> shift);
  pgoff_t end = static_cast<pgoff_t>((block + len - 1) >> shift);
  pagevec pvec;
  pagevec_init(&pvec, 0);
  while (pagevec_lookup_range(&pvec, bd_mapping, &index, end)) {
    for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
      page *p = pvec.pages[i];
      if (!page_has_buffers(p))
        continue;
      lock_page(p);
      // Tested again because the buffers may have been freed before the page lock was taken.
      if (page_has_buffers(p)) {
        buffer_head *head = page_buffers(p);
        buffer_head *bh = head;
        do {
          if (buffer_mapped(bh) && bh->b_blocknr >= block) {
            if (bh->b_blocknr >= block + len)
              break;
            // The dirty bit goes first so that no new write starts, and then a write in flight is
            // waited for.
            clear_buffer_dirty(bh);
            wait_on_buffer(bh);
            clear_buffer_req(bh);
          }
          bh = bh->b_this_page;
        } while (bh != head);
      }
      unlock_page(p);
    }
    pagevec_release(&pvec);
    cond_resched();
    // An index of zero after a lookup means that it wrapped past the last possible page.
    if (index > end || !index)
      break;
  }
}

// ---- Start-up and the obsolete call --------------------------------------------------------

void buffer_init() {
  bh_cachep = kmem_cache_create("buffer_head", sizeof(buffer_head), 0,
                                SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD, nullptr);
  // Buffer heads may fill a tenth of these pages: with 100000 pages, the limit is the number of
  // heads that fit into 10000.
  unsigned long nrpages = nr_free_buffer_pages() * 10 / 100;
  max_buffer_heads = nrpages * (PAGE_SIZE / sizeof(buffer_head));
  int ret = cpuhp_setup_state_nocalls(CPUHP_FS_BUFF_DEAD, "fs/buffer:dead", nullptr, buffer_exit_cpu_dead);
  WARN_ON(ret < 0);
}

ZAVIK_ASM_LINKAGE long sys_bdflush(int func, long) {
  static int msg_count;
  if (!capable(CAP_SYS_ADMIN))
    return -EPERM;
  // The warning is printed for the first five calls only. func 1 then ends the calling task, and
  // every other value returns 0.
  if (msg_count < 5) {
    msg_count++;
    pr_info("warning: process `%s' used the obsolete bdflush system call\n", current->comm);
    pr_info("Fix your initscripts?\n");
  }
  if (func == 1)
    do_exit(0);
  return 0;
}

}  // namespace zavik
