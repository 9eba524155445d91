// The operations of an opened block-device node and the page-cache
// operations of every device's own mapping: buffered I/O through the
// device's page cache (its blocks map one to one to device blocks), direct
// I/O straight to the device with one bio or a chain of them, fsync with a
// cache flush, fallocate and ioctl.
#include <zavik/bio.h>
#include <zavik/blkdev.h>
#include <zavik/buffer_head.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/mpage.h>
#include <zavik/pagemap.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/splice.h>
#include <zavik/uio.h>
#include <zavik/writeback.h>

namespace zavik {

namespace {

// Serves reads, writes, syncs and range operations on an opened block device. Opening points
// f_mapping at the device's own inode, so later calls reach the device through that mapping and
// not through the inode of the device node. Buffered I/O goes through the generic page-cache
// helpers, which call back here to map page blocks to device blocks. Direct I/O has two paths: a
// synchronous request that fits one bio runs with that bio on the stack, and other requests share
// a blkdev_dio that the last completion finishes. Reads and writes are clipped to the device size
// before the generic code runs.
inode *bdev_file_inode(file *f) { return f->f_mapping->host; }

void iter_truncate(iov_iter *i, size_t count) {
  if (i->count > count)
    i->count = count;
}

// ---- The device mapping ----------------------------------------------------------------

int blkdev_get_block(inode *inode, u64 iblock, buffer_head *bh, int) {
  // Nothing is looked up or allocated, so the last argument goes unused and the call cannot fail;
  // this mapping has no holes.
  bh->b_bdev = I_BDEV(inode);
  bh->b_blocknr = iblock;
  set_buffer_mapped(bh);
  return 0;
}

int blkdev_writepage(page *p, writeback_control *wbc) { return block_write_full_page(p, blkdev_get_block, wbc); }

int blkdev_readpage(file *, page *p) { return block_read_full_page(p, blkdev_get_block); }

int blkdev_readpages(file *, address_space *mapping, list_head *pages, unsigned nr_pages) {
  return mpage_readpages(mapping, pages, nr_pages, blkdev_get_block);
}

int blkdev_write_begin(file *, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                       void **) {
  return block_write_begin(mapping, pos, len, flags, pagep, blkdev_get_block);
}

// The page arrives locked and referenced from block_write_begin. Both are given back here after a
// full and a short copy alike, or the next user of the page would wait on its lock for good.
int blkdev_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *p,
                     void *fsdata) {
  int ret = block_write_end(f, mapping, pos, len, copied, p, fsdata);
  unlock_page(p);
  put_page(p);
  return ret;
}

int blkdev_writepages(address_space *mapping, writeback_control *wbc) {
  // The plug holds the bios of many pages back for a moment, so that neighbouring blocks can merge
  // into larger requests.
  blk_plug plug;
  blk_start_plug(&plug);
  int ret = generic_writepages(mapping, wbc);
  blk_finish_plug(&plug);
  return ret;
}

// A file system on this device may track the page's buffers itself, so its hook decides when there
// is one. Otherwise the buffers are freed if none of them is busy.
int blkdev_releasepage(page *p, gfp_t wait) {
  super_block *super = I_BDEV(p->mapping->host)->bd_super;
  if (super && super->s_op->bdev_try_to_free_page)
    return super->s_op->bdev_try_to_free_page(super, p, wait);
  return try_to_free_buffers(p);
}

// ---- Direct I/O ----------------------------------------------------------------------------

constexpr int DIO_INLINE_BIO_VECS = 4;

u32 dio_bio_write_op(file_io_control *iocb) {
  u32 op = REQ_OP_WRITE | REQ_SYNC | REQ_IDLE;
  // With REQ_FUA the write completes only once its data is on stable media.
  if (iocb->ki_flags & IOCB_DSYNC)
    op |= REQ_FUA;
  return op;
}

// bi_private doubles as the done flag of the simple path. The waiter is read first: once the field
// is null the submitter may return, and the bio lives on its stack.
void blkdev_bio_end_io_simple(bio *b) {
  auto *waiter = static_cast<task_struct *>(b->bi_private);
  __atomic_store_n(&b->bi_private, nullptr, __ATOMIC_RELAXED);
  wake_up_process(waiter);
}

// Drops the page references that bio_iov_iter_get_pages took. A page is dirtied before its
// reference goes, since nothing keeps it in place for us after put_page.
void release_bio_pages(bio *b, bool dirty) {
  for (unsigned i = 0; i < b->bi_vcnt; i++) {
    page *pg = b->bi_io_vec[i].bv_page;
    if (dirty && !PageCompound(pg))
      set_page_dirty_lock(pg);
    put_page(pg);
  }
}

// Sends one synchronous request and sleeps until it ends. nr_pages must not exceed BIO_MAX_PAGES,
// which blkdev_direct_IO checks. Returns the byte count or a negative errno and leaves ki_pos as
// it was.
ssize_t __blkdev_direct_IO_simple(file_io_control *iocb, iov_iter *iter, int nr_pages) {
  file *f = iocb->ki_filp;
  block_device *bdev = I_BDEV(bdev_file_inode(f));
  loff_t pos = iocb->ki_pos;
  unsigned lbs = bdev_logical_block_size(bdev);
  // One OR tests position, buffer addresses and lengths together. With 512-byte blocks the mask is
  // 511: position 1024 with 512-aligned buffers passes, while position 1000 fails.
  if ((pos | static_cast<loff_t>(iov_iter_alignment(iter))) & (lbs - 1))
    return -EINVAL;
  bio_vec inline_vecs[DIO_INLINE_BIO_VECS];
  bio_vec *vecs = inline_vecs;
  if (nr_pages > DIO_INLINE_BIO_VECS) {
    vecs = static_cast<bio_vec *>(kmalloc(sizeof(bio_vec) * static_cast<size_t>(nr_pages), GFP_KERNEL));
    if (!vecs)
      return -ENOMEM;
  }
  bio b;
  bio_init(&b, vecs, static_cast<unsigned short>(nr_pages));
  bio_set_dev(&b, bdev);
  b.bi_iter.bi_sector = static_cast<u64>(pos) >> 9;
  b.bi_write_hint = static_cast<u16>(iocb->ki_hint);
  b.bi_private = current;
  b.bi_end_io = blkdev_bio_end_io_simple;
  ssize_t ret = bio_iov_iter_get_pages(&b, iter);
  if (unlikely(ret))
    goto out;
  // Saved before submission, because the block layer uses up bi_size while it completes the bio.
  ret = b.bi_iter.bi_size;
  bool should_dirty;
  if (iov_iter_rw(iter) == READ) {
    b.bi_opf = REQ_OP_READ;
    // A device fills user pages without going through the page tables, so the pages must be marked
    // dirty by hand or reclaim could drop the data read. Kernel-memory iterators need no marking.
    should_dirty = iter_is_iovec(iter);
  } else {
    b.bi_opf = dio_bio_write_op(iocb);
    should_dirty = false;
  }
  submit_bio(&b);
  for (;;) {
    // The state is set before the flag is tested. The other way round, a completion between test
    // and sleep would wake a task that is still running, which would then sleep with no wakeup to
    // come.
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (!__atomic_load_n(&b.bi_private, __ATOMIC_RELAXED))
      break;
    io_schedule();
  }
  __set_current_state(TASK_RUNNING);
  release_bio_pages(&b, should_dirty);
  if (unlikely(b.bi_status))
    ret = blk_status_to_errno(b.bi_status);
out:
  if (vecs != inline_vecs)
    kfree(vecs);
  bio_uninit(&b);
  return ret;
}

// State shared by all bios of one request. is_sync tells which union member is valid, and ref
// counts bios only once multi_bio is set. bio_ stays last, since the pool reserves extra room in
// front of its bios and none behind them.
struct blkdev_dio {
  union {
    file_io_control *iocb;
    task_struct *waiter;
  };
  size_t size;
  atomic_t ref;
  bool multi_bio;
  bool should_dirty;
  bool is_sync;
  bio bio_;  // the first bio; carries the first error of all
};

bio_set *blkdev_dio_pool;

// Every bio of the request ends here, and the one that finishes the count reports the result:
// through ki_complete for an asynchronous request, by clearing waiter and waking the submitter for
// a synchronous one.
void blkdev_bio_end_io(bio *b) {
  auto *dio = static_cast<blkdev_dio *>(b->bi_private);
  // Copied before the count drops, because after that another completion may finish the request.
  bool should_dirty = dio->should_dirty;
  if (b->bi_status && !dio->bio_.bi_status)
    dio->bio_.bi_status = b->bi_status;
  if (!dio->multi_bio || atomic_dec_and_test(&dio->ref)) {
    if (!dio->is_sync) {
      file_io_control *iocb = dio->iocb;
      long ret;
      if (likely(!dio->bio_.bi_status)) {
        ret = static_cast<long>(dio->size);
        // The position moves only on success, and before ki_complete, as the iocb is not touched
        // after that callback.
        iocb->ki_pos += ret;
      } else {
        ret = blk_status_to_errno(dio->bio_.bi_status);
      }
      iocb->ki_complete(iocb, ret, 0);
      bio_put(&dio->bio_);
    } else {
      task_struct *waiter = dio->waiter;
      __atomic_store_n(&dio->waiter, nullptr, __ATOMIC_RELAXED);
      wake_up_process(waiter);
    }
  }
  // Pages a read filled were dirtied before submission; they are released
  // here (and redirtied if needed) either way.
  release_bio_pages(b, should_dirty);
  if (b != &dio->bio_)
    bio_put(b);
}

// Cuts the iterator into bios of at most BIO_MAX_PAGES pages and submits each once it is filled.
// An asynchronous caller gets -EIOCBQUEUED even when pages could not be gathered; that error
// reaches it through the completion.
ssize_t __blkdev_direct_IO(file_io_control *iocb, iov_iter *iter, int nr_pages) {
  file *f = iocb->ki_filp;
  inode *inode = bdev_file_inode(f);
  block_device *bdev = I_BDEV(inode);
  loff_t pos = iocb->ki_pos;
  unsigned lbs = bdev_logical_block_size(bdev);
  if ((pos | static_cast<loff_t>(iov_iter_alignment(iter))) & (lbs - 1))
    return -EINVAL;
  bool is_read = iov_iter_rw(iter) == READ;
  bool is_sync = !iocb->ki_complete;
  bio *b = bio_alloc_bioset(GFP_KERNEL, static_cast<unsigned>(nr_pages), blkdev_dio_pool);
  auto *dio = container_of(b, blkdev_dio, bio_);
  dio->is_sync = is_sync;
  if (is_sync)
    dio->waiter = current;
  else
    dio->iocb = iocb;
  dio->size = 0;
  dio->multi_bio = false;
  dio->should_dirty = is_read && iter_is_iovec(iter);
  bio_get(b);  // the first bio outlives its completion until we are done
  int ret = 0;
  for (;;) {
    bio_set_dev(b, bdev);
    b->bi_iter.bi_sector = static_cast<u64>(pos) >> 9;
    b->bi_write_hint = static_cast<u16>(iocb->ki_hint);
    b->bi_private = dio;
    b->bi_end_io = blkdev_bio_end_io;
    ret = bio_iov_iter_get_pages(b, iter);
    if (unlikely(ret)) {
      // The bio that got no pages is ended by hand, so that it gives up its share of the count.
      // Otherwise the bios in flight could never bring the count to zero and the request would not
      // finish.
      b->bi_status = BLK_STS_IOERR;
      bio_endio(b);
      break;
    }
    if (is_read) {
      b->bi_opf = REQ_OP_READ;
      if (dio->should_dirty)
        for (unsigned i = 0; i < b->bi_vcnt; i++)
          set_page_dirty_lock(b->bi_io_vec[i].bv_page);
    } else {
      b->bi_opf = dio_bio_write_op(iocb);
    }
    // Added before submission: the last completion may read the total at once, and bi_size changes
    // as soon as the bio is under way.
    dio->size += b->bi_iter.bi_size;
    pos += b->bi_iter.bi_size;
    nr_pages = iov_iter_npages(iter, BIO_MAX_PAGES);
    if (!nr_pages) {
      submit_bio(b);
      break;
    }
    // The next bio is counted before this one is submitted, so an early completion cannot end the
    // request while more is being built. With three bios the count is 2 before the first goes out
    // and 3 before the second, the third adds nothing, and three completions bring it to 0.
    if (!dio->multi_bio) {
      dio->multi_bio = true;
      atomic_set(&dio->ref, 2);
    } else {
      atomic_inc(&dio->ref);
    }
    submit_bio(b);
    b = bio_alloc(GFP_KERNEL, static_cast<unsigned>(nr_pages));
  }
  if (!is_sync)
    return -EIOCBQUEUED;
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (!__atomic_load_n(&dio->waiter, __ATOMIC_RELAXED))
      break;
    io_schedule();
  }
  __set_current_state(TASK_RUNNING);
  // A failure to gather pages comes first, then the recorded bio error; the byte total is returned
  // only without either.
  ssize_t result = ret;
  if (!result)
    result = blk_status_to_errno(dio->bio_.bi_status);
  if (likely(!result))
    result = static_cast<ssize_t>(dio->size);
  bio_put(&dio->bio_);
  return result;
}

}  // namespace

ssize_t blkdev_direct_IO(file_io_control *iocb, iov_iter *iter) {
  // Asks for one page more than a bio can hold, so that a request too large for a single bio shows
  // up as BIO_MAX_PAGES + 1 and misses the simple path.
  int nr_pages = iov_iter_npages(iter, BIO_MAX_PAGES + 1);
  if (!nr_pages)
    return 0;
  if (!iocb->ki_complete && nr_pages <= BIO_MAX_PAGES)
    return __blkdev_direct_IO_simple(iocb, iter, nr_pages);
  return __blkdev_direct_IO(iocb, iter, min(nr_pages, BIO_MAX_PAGES));
}

const address_space_operations def_blk_aops = {
    .writepage = blkdev_writepage,
    .readpage = blkdev_readpage,
    .writepages = blkdev_writepages,
    .readpages = blkdev_readpages,
    .write_begin = blkdev_write_begin,
    .write_end = blkdev_write_end,
    .releasepage = blkdev_releasepage,
    .direct_IO = blkdev_direct_IO,
    .is_dirty_writeback = buffer_check_dirty_writeback,
};

// ---- The file operations -----------------------------------------------------------------

namespace {

int blkdev_open(inode *inode, file *filp) {
  filp->f_flags |= O_LARGEFILE;
  filp->f_mode |= FMODE_NOWAIT;
  if (filp->f_flags & O_NONBLOCK)
    filp->f_mode |= FMODE_NDELAY;
  if (filp->f_flags & O_EXCL)
    filp->f_mode |= FMODE_EXCL;
  // Access mode 3 is neither read-only (0), write-only (1) nor read-write (2), so it gets a mode
  // flag of its own.
  if ((filp->f_flags & O_ACCMODE) == 3)
    filp->f_mode |= FMODE_WRITE_IOCTL;
  block_device *bdev = bd_acquire(inode);
  if (!bdev)
    return -ENOMEM;
  filp->f_mapping = bdev->bd_inode->i_mapping;
  // Sampled at open, so that a later fsync through this file can tell new writeback errors from
  // those already seen.
  filp->f_wb_err = errseq_sample(&filp->f_mapping->wb_err);
  return blkdev_get(bdev, filp->f_mode, filp);
}

int blkdev_close(inode *, file *filp) {
  blkdev_put(I_BDEV(bdev_file_inode(filp)), filp->f_mode);
  return 0;
}

loff_t block_llseek(file *f, loff_t offset, int whence) {
  inode *bd_inode = bdev_file_inode(f);
  inode_lock(bd_inode);
  loff_t retval = fixed_size_llseek(f, offset, whence, i_size_read(bd_inode));
  inode_unlock(bd_inode);
  return retval;
}

ssize_t blkdev_read_iter(file_io_control *iocb, iov_iter *to) {
  inode *bd_inode = bdev_file_inode(iocb->ki_filp);
  loff_t size = i_size_read(bd_inode);
  loff_t pos = iocb->ki_pos;
  if (pos >= size)
    return 0;
  // On a 10240-byte device, a read of 4096 bytes at 8192 is cut to 2048. At or past the end the
  // result was 0 already, which readers take as end of file.
  size -= pos;
  iter_truncate(to, static_cast<size_t>(size));
  return generic_file_read_iter(iocb, to);
}

ssize_t blkdev_write_iter(file_io_control *iocb, iov_iter *from) {
  file *f = iocb->ki_filp;
  inode *bd_inode = bdev_file_inode(f);
  loff_t size = i_size_read(bd_inode);
  if (bdev_read_only(I_BDEV(bd_inode)))
    return -EPERM;
  // This test comes before the one for the end, so an empty write at the end of the device returns
  // 0 and not -ENOSPC.
  if (!iov_iter_count(from))
    return 0;
  if (iocb->ki_pos >= size)
    return -ENOSPC;
  // A buffered write may have to wait for pages, so IOCB_NOWAIT is accepted only together with
  // IOCB_DIRECT.
  if ((iocb->ki_flags & (IOCB_NOWAIT | IOCB_DIRECT)) == IOCB_NOWAIT)
    return -EOPNOTSUPP;
  iter_truncate(from, static_cast<size_t>(size - iocb->ki_pos));
  blk_plug plug;
  blk_start_plug(&plug);
  ssize_t ret = __generic_file_write_iter(iocb, from);
  if (ret > 0 && (iocb->ki_flags & (IOCB_DSYNC | IOCB_SYNC))) {
    // ki_pos has moved past the data by now. After 4096 bytes written at 8192 it is 12288, and the
    // range synced is 8192 to 12287, both inclusive. The last argument is 1 for a data-only sync.
    int err = vfs_fsync_range(f, iocb->ki_pos - ret, iocb->ki_pos - 1, (iocb->ki_flags & IOCB_SYNC) ? 0 : 1);
    if (err < 0)
      ret = err;
  }
  blk_finish_plug(&plug);
  return ret;
}

int blkdev_fsync(file *filp, loff_t start, loff_t end, int) {
  block_device *bdev = I_BDEV(bdev_file_inode(filp));
  // The data must have reached the device before the flush is sent, as a flush does not cover
  // writes still in flight.
  int error = file_write_and_wait_range(filp, start, end);
  if (error)
    return error;
  error = blkdev_issue_flush(bdev, GFP_KERNEL, nullptr);
  // A device without a flush operation counts as synced.
  if (error == -EOPNOTSUPP)
    error = 0;
  return error;
}

constexpr int FALLOC_FL_KEEP_SIZE = 0x01;
constexpr int FALLOC_FL_PUNCH_HOLE = 0x02;
constexpr int FALLOC_FL_NO_HIDE_STALE = 0x04;
constexpr int FALLOC_FL_ZERO_RANGE = 0x10;
constexpr int BLKDEV_FALLOC_FL_SUPPORTED =
    FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE | FALLOC_FL_NO_HIDE_STALE;

long blkdev_fallocate(file *f, int mode, loff_t start, loff_t len) {
  block_device *bdev = I_BDEV(bdev_file_inode(f));
  // A coarse filter. The first switch below accepts just four combinations, so mode 0 and
  // FALLOC_FL_KEEP_SIZE alone pass here and still end in -EOPNOTSUPP.
  if (mode & ~BLKDEV_FALLOC_FL_SUPPORTED)
    return -EOPNOTSUPP;
  loff_t isize = i_size_read(bdev->bd_inode);
  if (start >= isize)
    return -EINVAL;
  loff_t end = start + len - 1;
  if (end >= isize) {
    // end is inclusive. On a 1048576-byte device, start 1044480 with len 8192 is cut to len 4096
    // and end 1048575; without the keep-size flag the same range is refused.
    if (mode & FALLOC_FL_KEEP_SIZE) {
      len = isize - start;
      end = start + len - 1;
    } else {
      return -EINVAL;
    }
  }
  if ((start | len) & (bdev_logical_block_size(bdev) - 1))
    return -EINVAL;
  int error;
  switch (mode) {
    case FALLOC_FL_ZERO_RANGE:
    case FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE:
    case FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE:
    case FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE | FALLOC_FL_NO_HIDE_STALE:
      break;
    default:
      return -EOPNOTSUPP;
  }
  address_space *mapping = bdev->bd_inode->i_mapping;
  // The cached pages go first, so that old dirty data is not written back over the range after it
  // was cleared.
  truncate_inode_pages_range(mapping, start, end);
  // Zeroing a range keeps its blocks provisioned. Punching a hole may unmap them, but fails if the
  // device cannot do it without zeroes being written out. The remaining mode is a plain discard,
  // after which reads need not return zeroes.
  switch (mode) {
    case FALLOC_FL_ZERO_RANGE:
    case FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE:
      error = blkdev_issue_zeroout(bdev, static_cast<u64>(start) >> 9, static_cast<u64>(len) >> 9, GFP_KERNEL,
                                   BLKDEV_ZERO_NOUNMAP);
      break;
    case FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE:
      error = blkdev_issue_zeroout(bdev, static_cast<u64>(start) >> 9, static_cast<u64>(len) >> 9, GFP_KERNEL,
                                   BLKDEV_ZERO_NOFALLBACK);
      break;
    default:
      error = blkdev_issue_discard(bdev, static_cast<u64>(start) >> 9, static_cast<u64>(len) >> 9, GFP_KERNEL, 0);
      break;
  }
  if (error)
    return error;
  // A reader may have cached pages of the range while the device worked on it, so they are dropped
  // once more; a page that cannot be dropped makes the call fail.
  return invalidate_inode_pages2_range(mapping, static_cast<pgoff_t>(start >> PAGE_SHIFT),
                                       static_cast<pgoff_t>(end >> PAGE_SHIFT));
}

long block_ioctl(file *f, unsigned cmd, unsigned long arg) {
  block_device *bdev = I_BDEV(bdev_file_inode(f));
  u32 mode = f->f_mode;
  // O_NONBLOCK can change after open, so the flag is worked out anew on each call, in a copy of
  // the mode.
  if (f->f_flags & O_NONBLOCK)
    mode |= FMODE_NDELAY;
  else
    mode &= ~FMODE_NDELAY;
  return blkdev_ioctl(bdev, mode, cmd, arg);
}

}  // namespace

const file_operations def_blk_fops = {
    .llseek = block_llseek,
    .read_iter = blkdev_read_iter,
    .write_iter = blkdev_write_iter,
    .unlocked_ioctl = block_ioctl,
    .mmap = generic_file_mmap,
    .open = blkdev_open,
    .release = blkdev_close,
    .fsync = blkdev_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
    .fallocate = blkdev_fallocate,
};

int ioctl_by_bdev(block_device *bdev, unsigned cmd, unsigned long arg) { return blkdev_ioctl(bdev, 0, cmd, arg); }

int __init blkdev_init() {
  // The padding in front of each bio is exactly the offset of bio_, so container_of on a bio from
  // this pool yields the blkdev_dio around it.
  blkdev_dio_pool = bioset_create(4, offsetof(blkdev_dio, bio_), BIOSET_NEED_BVECS);
  return blkdev_dio_pool ? 0 : -ENOMEM;
}
device_initcall(blkdev_init);

}  // namespace zavik
