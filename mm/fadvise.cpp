// fadvise64_64: advice on how a byte range of an open file will be read.
// It sets this open file's readahead mode and window, reads the range into
// the page cache ahead of use, or writes it back and drops its clean whole
// pages.
#include <zavik/backing-dev.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/pagemap.h>
#include <zavik/swap.h>
#include <zavik/writeback.h>

namespace zavik {

namespace {

enum : int {
  POSIX_FADV_NORMAL = 0, POSIX_FADV_RANDOM = 1, POSIX_FADV_SEQUENTIAL = 2, POSIX_FADV_WILLNEED = 3,
  POSIX_FADV_DONTNEED = 4, POSIX_FADV_NOREUSE = 5,
};

int do_fadvise(file *f, loff_t offset, loff_t len, int advice) {
  inode *ino = file_inode(f);
  if ((ino->i_mode & S_IFMT) == S_IFIFO)
    return -ESPIPE;
  address_space *mapping = f->f_mapping;
  if (!mapping || len < 0)
    return -EINVAL;
  backing_dev_info *bdi = mapping_bdi(mapping);
  if (bdi == &noop_backing_dev_info)
    return advice >= POSIX_FADV_NORMAL && advice <= POSIX_FADV_NOREUSE ? 0 : -EINVAL;

  // The last byte, inclusive: everything from offset when len is 0 or the
  // end wraps.
  u64 endbyte = static_cast<u64>(offset) + static_cast<u64>(len);
  if (!len || endbyte < static_cast<u64>(len))
    endbyte = ~0ull;
  else
    endbyte--;

  switch (advice) {
  case POSIX_FADV_NORMAL:
    f->f_ra.ra_pages = static_cast<unsigned int>(bdi->ra_pages);
    f->f_mode &= ~FMODE_RANDOM;
    break;
  case POSIX_FADV_RANDOM:
    f->f_mode |= FMODE_RANDOM;
    break;
  case POSIX_FADV_SEQUENTIAL:
    f->f_ra.ra_pages = static_cast<unsigned int>(bdi->ra_pages * 2);
    f->f_mode &= ~FMODE_RANDOM;
    break;
  case POSIX_FADV_WILLNEED: {
    pgoff_t start_index = static_cast<pgoff_t>(static_cast<u64>(offset) >> PAGE_SHIFT);
    pgoff_t end_index = static_cast<pgoff_t>(endbyte >> PAGE_SHIFT);
    unsigned long nrpages = end_index - start_index + 1;
    if (!nrpages)
      nrpages = ~0ul;
    (void)force_page_cache_readahead(mapping, f, start_index, nrpages);
    break;
  }
  case POSIX_FADV_NOREUSE:
    break;
  case POSIX_FADV_DONTNEED: {
    if (!bdi_write_congested(bdi))
      (void)__filemap_fdatawrite_range(mapping, offset, static_cast<loff_t>(endbyte), WB_SYNC_NONE);
    // Only whole pages go: a partial first page is kept, and so is a
    // partial last one unless it ends the file.
    pgoff_t start_index = static_cast<pgoff_t>((static_cast<u64>(offset) + (PAGE_SIZE - 1)) >> PAGE_SHIFT);
    pgoff_t end_index = static_cast<pgoff_t>(endbyte >> PAGE_SHIFT);
    if ((endbyte & ~PAGE_MASK) != ~PAGE_MASK && endbyte != static_cast<u64>(i_size_read(ino)) - 1) {
      if (end_index == 0)
        break;
      end_index--;
    }
    if (end_index >= start_index) {
      lru_add_drain();
      unsigned long count = invalidate_mapping_pages(mapping, start_index, end_index);
      // Pages still in another processor's batch are not on a list yet.
      if (count < end_index - start_index + 1) {
        lru_add_drain_all();
        invalidate_mapping_pages(mapping, start_index, end_index);
      }
    }
    break;
  }
  default:
    return -EINVAL;
  }
  return 0;
}

}  // namespace

// 64-bit values arrive in aligned register pairs, high word first.
long sys_fadvise64_64(int fd, unsigned long, unsigned long offset_high, unsigned long offset_low,
                      unsigned long len_high, unsigned long len_low, int advice) {
  fd_ref f(fdget(static_cast<unsigned int>(fd)));
  if (!f)
    return -EBADF;
  loff_t offset = static_cast<loff_t>(static_cast<u64>(offset_high) << 32 | offset_low);
  loff_t len = static_cast<loff_t>(static_cast<u64>(len_high) << 32 | len_low);
  int ret = do_fadvise(f.get(), offset, len, advice);
  return ret;
}

}  // namespace zavik
