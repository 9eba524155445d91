// Direct I/O of block-mapped files: the caller's pages are pinned 64 at a
// time, the file's blocks are mapped extent by extent through the file
// system's callback, and pieces contiguous on the device and in the file
// are packed into bios. A synchronous request waits for its bios and reaps
// them; an asynchronous one completes from the last bio's completion, or
// from the super block's "dio/<id>" queue when it must sync or invalidate.
// Requests not aligned to the file system's blocks work in units of the
// device's logical blocks, zeroing the rest of newly allocated blocks.
#include <zavik/bio.h>
#include <zavik/blkdev.h>
#include <zavik/buffer_head.h>
#include <zavik/bug.h>
#include <zavik/dio.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/errseq.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/mm_types.h>
#include <zavik/pagemap.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uio.h>
#include <zavik/wait_bit.h>
#include <zavik/workqueue.h>
#include <zavik/writeback.h>

#include <asm/cacheflush.h>

#include "internal.h"

namespace zavik {

namespace {

constexpr unsigned DIO_PAGES = 64;
constexpr int DIO_READ = 0, DIO_WRITE = 1;

// Submission state, on the submitter's stack.
struct dio_submit {
  bio *b;                     // the bio being built
  unsigned blkbits;           // I/O block bits
  unsigned blkfactor;         // file-system block bits minus blkbits
  bool start_zero_done;       // the head of a new block was zeroed
  int pages_in_io;            // estimate for sizing bios
  u64 block_in_file;          // current I/O block of the file
  unsigned blocks_available;  // mapped I/O blocks left at block_in_file
  int reap_counter;           // new bios since the last reap
  u64 final_block_in_request;
  bool boundary;              // the mapping ends at a metadata boundary
  get_block_t *get_block;
  dio_submit_t *submit_io;
  loff_t logical_offset_in_bio;
  u64 final_block_in_bio;  // device block after the bio's last
  u64 next_block_for_io;
  // The pending piece: part of one page for contiguous device blocks.
  page *cur_page;
  unsigned cur_page_offset, cur_page_len;
  u64 cur_page_block;
  loff_t cur_page_fs_offset;
  iov_iter *iter;
  unsigned head, tail;  // pinned pages queued in dio->pages
  size_t from, to;      // byte offset in the first and end in the last
};

// The request, shared with bio completions.
struct dio {
  int flags;
  int op;
  u32 op_flags;
  gendisk *bio_disk;
  inode *inode;
  loff_t i_size;
  dio_iodone_t *end_io;
  void *private_data;
  int page_errors;
  bool is_async;
  bool defer_completion;
  bool should_dirty;
  int io_error;
  unsigned long refcount;  // the submitter and each bio in flight
  bio *bio_list;           // completed bios to reap, through bi_private
  task_struct *waiter;
  file_io_control *iocb;
  ssize_t result;
  // The pinned pages while submitting; the deferred completion after.
  union {
    page *pages[DIO_PAGES];
    work_struct complete_work;
  };
};

kmem_cache *dio_cache;

page *zero_page() { return virt_to_page(reinterpret_cast<void *>(empty_zero_page)); }

unsigned dio_pages_present(const dio_submit *sdio) { return sdio->tail - sdio->head; }

// Pins the next pages of the iterator. When that fails with mapped blocks
// still to fill for a write, the zero page stands in so that no stale
// data is exposed; the error comes after.
int dio_refill_pages(dio *d, dio_submit *sdio) {
  size_t from = 0;
  ssize_t ret = iov_iter_get_pages(sdio->iter, d->pages, ~0ul >> 1, DIO_PAGES, &from);
  if (ret < 0 && sdio->blocks_available && d->op == DIO_WRITE) {
    if (!d->page_errors)
      d->page_errors = static_cast<int>(ret);
    get_page(zero_page());
    d->pages[0] = zero_page();
    sdio->head = 0;
    sdio->tail = 1;
    sdio->from = 0;
    sdio->to = PAGE_SIZE;
    return 0;
  }
  if (ret < 0)
    return static_cast<int>(ret);
  if (!ret)
    return -EFAULT;
  iov_iter_advance(sdio->iter, static_cast<size_t>(ret));
  size_t end = static_cast<size_t>(ret) + from;
  sdio->head = 0;
  sdio->tail = static_cast<unsigned>((end + PAGE_SIZE - 1) / PAGE_SIZE);
  sdio->from = from;
  sdio->to = ((end - 1) & (PAGE_SIZE - 1)) + 1;
  return 0;
}

page *dio_get_page(dio *d, dio_submit *sdio, int *err) {
  if (!dio_pages_present(sdio)) {
    *err = dio_refill_pages(d, sdio);
    if (*err)
      return nullptr;
    BUG_ON(!dio_pages_present(sdio));
  }
  return d->pages[sdio->head];
}

void dio_cleanup(dio *d, dio_submit *sdio) {
  while (sdio->head < sdio->tail)
    put_page(d->pages[sdio->head++]);
}

// ---- Completion ------------------------------------------------------------------------------

void dio_warn_stale(file *filp);

// Finishes the request with its result; with invalidate, cached pages of
// a written range are dropped so buffered readers see the new data; async:
// completed from its bios, the request's own completion gets the result.
ssize_t dio_complete(dio *d, ssize_t ret, bool invalidate, bool async) {
  file_io_control *iocb = d->iocb;
  loff_t offset = iocb->ki_pos;
  if (ret == -EIOCBQUEUED)
    ret = 0;
  ssize_t transferred = 0;
  if (d->result) {
    transferred = d->result;
    if (d->op == DIO_READ && offset + transferred > d->i_size)
      transferred = d->i_size - offset;
    if (ret == -EFAULT)
      ret = 0;  // something was transferred
  }
  if (!ret)
    ret = d->page_errors;
  if (!ret)
    ret = d->io_error;
  if (!ret)
    ret = transferred;
  if (d->end_io) {
    int err = d->end_io(iocb, offset, ret, d->private_data);
    if (err)
      ret = err;
  }
  address_space *mapping = d->inode->i_mapping;
  if (invalidate && ret > 0 && d->op == DIO_WRITE && mapping->nrpages) {
    int err = invalidate_inode_pages2_range(mapping, static_cast<pgoff_t>(offset >> PAGE_SHIFT),
                                            static_cast<pgoff_t>((offset + ret - 1) >> PAGE_SHIFT));
    if (err)
      dio_warn_stale(iocb->ki_filp);
  }
  if (!(d->flags & DIO_SKIP_DIO_COUNT)) {
    if (!--d->inode->i_dio_count)
      wake_up_bit(&d->inode->i_state, 9);
  }
  if (async) {
    iocb->ki_pos += transferred;
    if (ret > 0 && d->op == DIO_WRITE && (iocb->ki_flags & (IOCB_DSYNC | IOCB_SYNC))) {
      int err = vfs_fsync_range(iocb->ki_filp, offset, offset + ret - 1, !(iocb->ki_flags & IOCB_SYNC));
      if (err)
        ret = err;
    }
    iocb->ki_complete(iocb, ret, 0);
  }
  kmem_cache_free(dio_cache, d);
  return ret;
}

void dio_aio_complete_work(work_struct *work) {
  dio *d = container_of(work, dio, complete_work);
  (void)dio_complete(d, 0, true, true);
}

// Ends one bio's pages: read pages into user memory are marked dirty; all
// are released. The bio's status.
blk_status_t dio_bio_complete(dio *d, bio *b) {
  blk_status_t err = b->bi_status;
  if (err) {
    if (err == BLK_STS_AGAIN && (b->bi_opf & REQ_NOWAIT))
      d->io_error = -EAGAIN;
    else
      d->io_error = -EIO;
  }
  bool dirty = d->op == DIO_READ && d->should_dirty;
  // An asynchronous read had its pages dirtied before submission: this may
  // run where the page lock cannot be taken.
  if (d->is_async)
    dirty = false;
  for (unsigned i = 0; i < b->bi_vcnt; i++) {
    page *p = b->bi_io_vec[i].bv_page;
    if (dirty && !PageCompound(p))
      (void)set_page_dirty_lock(p);
    put_page(p);
  }
  bio_put(b);
  return err;
}

void dio_bio_end_aio(bio *b) {
  dio *d = static_cast<dio *>(b->bi_private);
  (void)dio_bio_complete(d, b);
  unsigned long remaining;
  {
    irq_save_guard guard;
    remaining = --d->refcount;
    if (remaining == 1 && d->waiter)
      wake_up_process(d->waiter);
  }
  if (remaining)
    return;
  bool defer = d->result && (d->defer_completion || (d->op == DIO_WRITE && d->inode->i_mapping->nrpages));
  if (defer) {
    INIT_WORK(&d->complete_work, dio_aio_complete_work);
    (void)queue_work(d->inode->i_sb->s_dio_done_wq, &d->complete_work);
  } else {
    (void)dio_complete(d, 0, false, true);
  }
}

void dio_bio_end_io(bio *b) {
  dio *d = static_cast<dio *>(b->bi_private);
  irq_save_guard guard;
  b->bi_private = d->bio_list;
  d->bio_list = b;
  if (--d->refcount == 1 && d->waiter)
    wake_up_process(d->waiter);
}

// The next completed bio, sleeping while bios are in flight; NULL once
// all are done.
bio *dio_await_one(dio *d) {
  bio *b = nullptr;
  unsigned long flags;
  local_irq_save(flags);
  while (d->refcount > 1 && !d->bio_list) {
    __set_current_state(TASK_UNINTERRUPTIBLE);
    d->waiter = current;
    local_irq_restore(flags);
    io_schedule();
    local_irq_save(flags);
    d->waiter = nullptr;
  }
  if (d->bio_list) {
    b = d->bio_list;
    d->bio_list = static_cast<bio *>(b->bi_private);
  }
  local_irq_restore(flags);
  return b;
}

void dio_await_completion(dio *d) {
  while (bio *b = dio_await_one(d))
    (void)dio_bio_complete(d, b);
}

// Completes the bios already done; the first error.
int dio_bio_reap(dio *d, dio_submit *sdio) {
  int ret = 0;
  if (sdio->reap_counter++ >= 64) {
    for (;;) {
      bio *b;
      {
        irq_save_guard guard;
        if (!d->bio_list)
          break;
        b = d->bio_list;
        d->bio_list = static_cast<bio *>(b->bi_private);
      }
      blk_status_t st = dio_bio_complete(d, b);
      if (!ret)
        ret = blk_status_to_errno(st);
    }
    sdio->reap_counter = 0;
  }
  return ret;
}

// ---- Building bios ------------------------------------------------------------------------------

void dio_bio_alloc(dio *d, dio_submit *sdio, block_device *bdev, u64 first_sector, int nr_vecs) {
  bio *b = bio_alloc(GFP_KERNEL, static_cast<unsigned>(nr_vecs));
  bio_set_dev(b, bdev);
  b->bi_iter.bi_sector = first_sector;
  b->bi_opf = static_cast<u32>(d->op == DIO_WRITE ? REQ_OP_WRITE : REQ_OP_READ) | d->op_flags;
  b->bi_end_io = d->is_async ? dio_bio_end_aio : dio_bio_end_io;
  b->bi_write_hint = static_cast<u16>(d->iocb->ki_hint);
  sdio->b = b;
  sdio->logical_offset_in_bio = sdio->cur_page_fs_offset;
}

void dio_bio_submit(dio *d, dio_submit *sdio) {
  bio *b = sdio->b;
  b->bi_private = d;
  {
    irq_save_guard guard;
    d->refcount++;
  }
  if (d->is_async && d->op == DIO_READ && d->should_dirty) {
    for (unsigned i = 0; i < b->bi_vcnt; i++)
      if (!PageCompound(b->bi_io_vec[i].bv_page))
        (void)set_page_dirty_lock(b->bi_io_vec[i].bv_page);
  }
  d->bio_disk = b->bi_disk;
  if (sdio->submit_io)
    sdio->submit_io(b, d->inode, sdio->logical_offset_in_bio);
  else
    submit_bio(b);
  sdio->b = nullptr;
  sdio->boundary = false;
  sdio->logical_offset_in_bio = 0;
}

int dio_new_bio(dio *d, dio_submit *sdio, u64 start_sector, block_device *bdev) {
  int ret = dio_bio_reap(d, sdio);
  if (ret)
    return ret;
  u64 sector = start_sector << (sdio->blkbits - 9);
  int nr_pages = min(sdio->pages_in_io, static_cast<int>(BIO_MAX_PAGES));
  BUG_ON(nr_pages <= 0);
  dio_bio_alloc(d, sdio, bdev, sector, nr_pages);
  sdio->boundary = false;
  return 0;
}

// Adds the pending piece to the bio: whether it all fitted.
bool dio_bio_add_page(dio_submit *sdio) {
  int ret = bio_add_page(sdio->b, sdio->cur_page, sdio->cur_page_len, sdio->cur_page_offset);
  if (ret != static_cast<int>(sdio->cur_page_len))
    return false;
  if ((sdio->cur_page_len + sdio->cur_page_offset) == PAGE_SIZE)
    sdio->pages_in_io--;
  get_page(sdio->cur_page);
  sdio->final_block_in_bio = sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits);
  return true;
}

// Puts the pending piece into a bio, starting a new one where it does not
// continue the bio on the device or in the file.
int dio_send_cur_page(dio *d, dio_submit *sdio, block_device *bdev) {
  if (sdio->b) {
    loff_t cur_offset = sdio->cur_page_fs_offset;
    loff_t bio_next_offset = sdio->logical_offset_in_bio + sdio->b->bi_iter.bi_size;
    if (sdio->final_block_in_bio != sdio->cur_page_block || cur_offset != bio_next_offset)
      dio_bio_submit(d, sdio);
  }
  if (!sdio->b) {
    int ret = dio_new_bio(d, sdio, sdio->cur_page_block, bdev);
    if (ret)
      return ret;
  }
  if (!dio_bio_add_page(sdio)) {
    dio_bio_submit(d, sdio);
    int ret = dio_new_bio(d, sdio, sdio->cur_page_block, bdev);
    if (ret)
      return ret;
    BUG_ON(!dio_bio_add_page(sdio));
  }
  return 0;
}

// Adds len bytes of page at offset for device block blocknr, joining the
// pending piece where they continue it.
int submit_page_section(dio *d, dio_submit *sdio, page *p, unsigned offset, unsigned len, u64 blocknr,
                        block_device *bdev) {
  int ret = 0;
  if (sdio->cur_page == p && sdio->cur_page_offset + sdio->cur_page_len == offset &&
      sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits) == blocknr) {
    sdio->cur_page_len += len;
    goto out;
  }
  if (sdio->cur_page) {
    ret = dio_send_cur_page(d, sdio, bdev);
    put_page(sdio->cur_page);
    sdio->cur_page = nullptr;
    if (ret)
      return ret;
  }
  get_page(p);
  sdio->cur_page = p;
  sdio->cur_page_offset = offset;
  sdio->cur_page_len = len;
  sdio->cur_page_block = blocknr;
  sdio->cur_page_fs_offset = static_cast<loff_t>(sdio->block_in_file << sdio->blkbits);
out:
  // Before a metadata boundary the I/O goes now, ahead of the file
  // system's next metadata read.
  if (sdio->boundary) {
    ret = dio_send_cur_page(d, sdio, bdev);
    if (sdio->b)
      dio_bio_submit(d, sdio);
    put_page(sdio->cur_page);
    sdio->cur_page = nullptr;
  }
  return ret;
}

// Zeroes the part of a newly allocated file-system block the request does
// not write: its head (end false) or its tail (end true).
void dio_zero_block(dio *d, dio_submit *sdio, bool end, buffer_head *map_bh) {
  sdio->start_zero_done = true;
  if (!sdio->blkfactor || !buffer_new(map_bh))
    return;
  unsigned dio_blocks_per_fs_block = 1u << sdio->blkfactor;
  unsigned this_chunk_blocks = static_cast<unsigned>(sdio->block_in_file & (dio_blocks_per_fs_block - 1));
  if (!this_chunk_blocks)
    return;
  if (end)
    this_chunk_blocks = dio_blocks_per_fs_block - this_chunk_blocks;
  unsigned this_chunk_bytes = this_chunk_blocks << sdio->blkbits;
  if (submit_page_section(d, sdio, zero_page(), 0, this_chunk_bytes, sdio->next_block_for_io, map_bh->b_bdev))
    return;
  sdio->next_block_for_io += this_chunk_blocks;
}

// Maps the blocks from block_in_file on, as many as the request needs.
int get_more_blocks(dio *d, dio_submit *sdio, buffer_head *map_bh) {
  int ret = d->page_errors;
  if (ret)
    return ret;
  u64 fs_startblk = sdio->block_in_file >> sdio->blkfactor;
  u64 fs_endblk = (sdio->final_block_in_request - 1) >> sdio->blkfactor;
  u64 fs_count = fs_endblk - fs_startblk + 1;
  map_bh->b_state = 0;
  map_bh->b_size = static_cast<size_t>(fs_count << d->inode->i_blkbits);
  int create = d->op == DIO_WRITE;
  if (d->flags & DIO_SKIP_HOLES) {
    loff_t i_size = i_size_read(d->inode);
    u64 i_size_blocks = static_cast<u64>(i_size + (1 << d->inode->i_blkbits) - 1) >> d->inode->i_blkbits;
    if (i_size && fs_startblk <= i_size_blocks - 1)
      create = 0;
  }
  ret = sdio->get_block(d->inode, fs_startblk, map_bh, create);
  d->private_data = map_bh->b_private;
  if (!ret && buffer_defer_completion(map_bh)) {
    d->defer_completion = true;
    if (!d->inode->i_sb->s_dio_done_wq)
      ret = sb_init_dio_done_wq(d->inode->i_sb);
  }
  return ret;
}

// Submits the request's blocks, page by page of the caller's memory.
int do_direct_IO(dio *d, dio_submit *sdio, buffer_head *map_bh) {
  const unsigned blkbits = sdio->blkbits;
  const unsigned i_blkbits = blkbits + sdio->blkfactor;
  int ret = 0;
  while (sdio->block_in_file < sdio->final_block_in_request) {
    page *p = dio_get_page(d, sdio, &ret);
    if (!p)
      break;
    unsigned from = sdio->head ? 0 : static_cast<unsigned>(sdio->from);
    unsigned to = (sdio->head == sdio->tail - 1) ? static_cast<unsigned>(sdio->to) : PAGE_SIZE;
    sdio->head++;
    while (from < to) {
      if (!sdio->blocks_available) {
        ret = get_more_blocks(d, sdio, map_bh);
        if (ret) {
          put_page(p);
          goto out;
        }
        if (buffer_mapped(map_bh)) {
          sdio->blocks_available = static_cast<unsigned>(map_bh->b_size >> blkbits);
          sdio->next_block_for_io = map_bh->b_blocknr << sdio->blkfactor;
          if (buffer_new(map_bh))
            clean_bdev_aliases(map_bh->b_bdev, map_bh->b_blocknr, map_bh->b_size >> i_blkbits);
          if (sdio->blkfactor) {
            // Inside a file-system block: a new one is zeroed from its
            // start instead.
            unsigned blkmask = (1u << sdio->blkfactor) - 1;
            unsigned dio_remainder = static_cast<unsigned>(sdio->block_in_file & blkmask);
            if (!buffer_new(map_bh))
              sdio->next_block_for_io += dio_remainder;
            sdio->blocks_available -= dio_remainder;
          }
        }
      }
      if (!buffer_mapped(map_bh)) {
        // A hole: a write leaves the rest to buffered I/O.
        if (d->op == DIO_WRITE) {
          put_page(p);
          return -ENOTBLK;
        }
        loff_t i_size_aligned = (i_size_read(d->inode) + (1 << blkbits) - 1) & ~((1ll << blkbits) - 1);
        if (sdio->block_in_file >= static_cast<u64>(i_size_aligned >> blkbits)) {
          put_page(p);
          goto out;  // end of file
        }
        memset(static_cast<char *>(page_address(p)) + from, 0, 1u << blkbits);
        sdio->block_in_file++;
        from += 1u << blkbits;
        d->result += 1 << blkbits;
        goto next_block;
      }
      if (sdio->blkfactor && !sdio->start_zero_done)
        dio_zero_block(d, sdio, false, map_bh);
      {
        unsigned this_chunk_blocks = sdio->blocks_available;
        u32 u = (to - from) >> blkbits;
        if (this_chunk_blocks > u)
          this_chunk_blocks = u;
        u64 left = sdio->final_block_in_request - sdio->block_in_file;
        if (this_chunk_blocks > left)
          this_chunk_blocks = static_cast<unsigned>(left);
        unsigned this_chunk_bytes = this_chunk_blocks << blkbits;
        BUG_ON(!this_chunk_bytes);
        if (this_chunk_blocks == sdio->blocks_available)
          sdio->boundary = buffer_boundary(map_bh);
        ret = submit_page_section(d, sdio, p, from, this_chunk_bytes, sdio->next_block_for_io, map_bh->b_bdev);
        if (ret) {
          put_page(p);
          goto out;
        }
        sdio->next_block_for_io += this_chunk_blocks;
        sdio->block_in_file += this_chunk_blocks;
        from += this_chunk_bytes;
        d->result += this_chunk_bytes;
        sdio->blocks_available -= this_chunk_blocks;
      }
    next_block:
      BUG_ON(sdio->block_in_file > sdio->final_block_in_request);
      if (sdio->block_in_file == sdio->final_block_in_request)
        break;
    }
    put_page(p);
  }
out:
  return ret;
}

void dio_warn_stale(file *filp) { dio_warn_stale_pagecache(filp); }

int __init dio_init() {
  dio_cache = kmem_cache_create("dio", sizeof(dio), 0, SLAB_PANIC, nullptr);
  return 0;
}
device_initcall(dio_init);

}  // namespace

void dio_end_io(bio *b) {
  dio *d = static_cast<dio *>(b->bi_private);
  if (d->is_async)
    dio_bio_end_aio(b);
  else
    dio_bio_end_io(b);
}

int sb_init_dio_done_wq(super_block *sb) {
  workqueue *wq = alloc_workqueue("dio/%s", WQ_MEM_RECLAIM, 0, sb->s_id);
  if (!wq)
    return -ENOMEM;
  // Another request may have installed one meanwhile.
  workqueue *old = nullptr;
  if (!__atomic_compare_exchange_n(&sb->s_dio_done_wq, &old, wq, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    destroy_workqueue(wq);
  return 0;
}

void dio_warn_stale_pagecache(file *filp) {
  static DEFINE_RATELIMIT_STATE(rs, 86400 * HZ, 10);
  errseq_set(&filp->f_mapping->wb_err, -EIO);
  if (__ratelimit(&rs)) {
    char pathname[128];
    char *path = file_path(filp, pathname, sizeof(pathname));
    if (IS_ERR(path))
      path = const_cast<char *>("(unknown)");
    pr_crit("Page cache invalidation failure on direct I/O.  Possible data corruption due to collision with buffered I/O!\n");
    pr_crit("File: %s PID: %d Comm: %.20s\n", path, task_pid_nr(current), current->comm);
  }
}

ssize_t __blockdev_direct_IO(file_io_control *iocb, inode *inode, block_device *bdev, iov_iter *iter,
                             get_block_t *get_block, dio_iodone_t *end_io, dio_submit_t *submit_io, int flags) {
  unsigned i_blkbits = inode->i_blkbits;
  unsigned blkbits = i_blkbits;
  unsigned blocksize_mask = (1u << blkbits) - 1;
  loff_t offset = iocb->ki_pos;
  size_t count = iov_iter_count(iter);
  loff_t end = offset + static_cast<loff_t>(count);
  unsigned long align = static_cast<unsigned long>(offset) | iov_iter_alignment(iter);
  if (align & blocksize_mask) {
    if (!bdev)
      return -EINVAL;
    blkbits = static_cast<unsigned>(__builtin_ctz(bdev_logical_block_size(bdev)));
    blocksize_mask = (1u << blkbits) - 1;
    if (align & blocksize_mask)
      return -EINVAL;
  }
  if (iov_iter_rw(iter) == READ && !count)
    return 0;

  auto *d = static_cast<dio *>(kmem_cache_alloc(dio_cache, GFP_KERNEL));
  if (!d)
    return -ENOMEM;
  memset(d, 0, sizeof(*d));
  d->flags = flags;
  if ((d->flags & DIO_LOCKING) && iov_iter_rw(iter) == READ) {
    inode_lock(inode);
    int err = filemap_write_and_wait_range(inode->i_mapping, offset, end - 1);
    if (err) {
      inode_unlock(inode);
      kmem_cache_free(dio_cache, d);
      return err;
    }
  }
  d->i_size = i_size_read(inode);
  if (iov_iter_rw(iter) == READ && offset >= d->i_size) {
    if (d->flags & DIO_LOCKING)
      inode_unlock(inode);
    kmem_cache_free(dio_cache, d);
    return 0;
  }
  // A write extending the file completes in the caller unless the file
  // system can extend it asynchronously.
  if (!iocb->ki_complete)
    d->is_async = false;
  else if (iov_iter_rw(iter) == WRITE && end > i_size_read(inode) && !(flags & DIO_ASYNC_EXTEND))
    d->is_async = false;
  else
    d->is_async = true;
  d->inode = inode;
  if (iov_iter_rw(iter) == WRITE) {
    d->op = DIO_WRITE;
    d->op_flags = REQ_SYNC | REQ_IDLE;
    if (iocb->ki_flags & IOCB_NOWAIT)
      d->op_flags |= REQ_NOWAIT;
  } else {
    d->op = DIO_READ;
  }
  // An asynchronous write may have to sync or invalidate, which the bio
  // completion cannot: the queue for that must exist.
  int retval = 0;
  if (d->is_async && iov_iter_rw(iter) == WRITE) {
    if (iocb->ki_flags & (IOCB_DSYNC | IOCB_SYNC))
      d->defer_completion = true;
    if (!inode->i_sb->s_dio_done_wq)
      retval = sb_init_dio_done_wq(inode->i_sb);
  }
  if (retval) {
    kmem_cache_free(dio_cache, d);
    return retval;
  }
  if (!(d->flags & DIO_SKIP_DIO_COUNT))
    inode->i_dio_count++;

  dio_submit sdio = {};
  buffer_head map_bh = {};
  sdio.blkbits = blkbits;
  sdio.blkfactor = i_blkbits - blkbits;
  sdio.block_in_file = static_cast<u64>(offset) >> blkbits;
  sdio.get_block = get_block;
  d->end_io = end_io;
  sdio.submit_io = submit_io;
  sdio.final_block_in_bio = ~0ull;
  sdio.next_block_for_io = ~0ull;
  d->iocb = iocb;
  d->refcount = 1;
  d->should_dirty = iter_is_iovec(iter) && iov_iter_rw(iter) == READ;
  sdio.iter = iter;
  sdio.final_block_in_request = static_cast<u64>(end) >> blkbits;
  if (sdio.blkfactor)
    sdio.pages_in_io = 2;
  sdio.pages_in_io += iov_iter_npages(iter, 0x7fffffff);

  blk_plug plug;
  blk_start_plug(&plug);
  retval = do_direct_IO(d, &sdio, &map_bh);
  if (retval)
    dio_cleanup(d, &sdio);
  if (retval == -ENOTBLK)
    retval = 0;  // the caller writes the rest through the page cache
  dio_zero_block(d, &sdio, true, &map_bh);
  if (sdio.cur_page) {
    int ret2 = dio_send_cur_page(d, &sdio, map_bh.b_bdev);
    if (!retval)
      retval = ret2;
    put_page(sdio.cur_page);
    sdio.cur_page = nullptr;
  }
  if (sdio.b)
    dio_bio_submit(d, &sdio);
  blk_finish_plug(&plug);
  dio_cleanup(d, &sdio);

  if (iov_iter_rw(iter) == READ && (d->flags & DIO_LOCKING))
    inode_unlock(inode);

  // A queued asynchronous request completes from its bios.
  if (d->is_async && retval == 0 && d->result &&
      (iov_iter_rw(iter) == READ || d->result == static_cast<ssize_t>(count)))
    retval = -EIOCBQUEUED;
  else
    dio_await_completion(d);

  unsigned long remaining;
  {
    irq_save_guard guard;
    remaining = --d->refcount;
  }
  if (!remaining)
    return dio_complete(d, retval, true, false);
  BUG_ON(retval != -EIOCBQUEUED);
  return retval;
}

}  // namespace zavik
