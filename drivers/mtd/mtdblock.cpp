// The MTD block device: /dev/mtdblockN (major 31, minor N) with 512-byte
// blocks over every MTD device. Reads go to the flash; writes gather in a
// one-erase-block cache that is written back by erasing the block and
// programming it whole.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/mtd/blktrans.h>
#include <zavik/mtd/mtd.h>
#include <zavik/mtd/partitions.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>
#include <zavik/wait.h>

namespace zavik {

namespace {

enum cache_state_t { STATE_EMPTY = 0, STATE_CLEAN = 1, STATE_DIRTY = 2 };

struct mtdblk_dev {
  mtd_blktrans_dev mbd;  // first: the translation layer's record is this one
  int count;
  mutex cache_mutex;
  u8 *cache_data;
  unsigned long cache_offset;
  unsigned int cache_size;  // 0: no caching
  cache_state_t cache_state;
};

mtdblk_dev *mtdblk_of(mtd_blktrans_dev *dev) { return container_of(dev, mtdblk_dev, mbd); }

// A read result as the block device sees it: corrected bit flips leave valid
// data, so they count as a good read.
int read_result(int ret) { return ret == -EUCLEAN ? 0 : ret; }

struct erase_wait {
  erase_info erase;
  wait_queue_head wq;
};

void erase_callback(erase_info *done) {
  erase_wait *w = container_of(done, erase_wait, erase);
  wake_up(&w->wq);
}

// Erase [pos, pos + len) and program buf over it.
int erase_write(mtd_info *mtd, unsigned long pos, unsigned int len, const u8 *buf) {
  erase_wait w{};
  init_waitqueue_head(&w.wq);
  w.erase.mtd = mtd;
  w.erase.addr = pos;
  w.erase.len = len;
  w.erase.callback = erase_callback;

  int ret = mtd_erase(mtd, &w.erase);
  if (ret) {
    pr_warn("mtdblock: erase of region [0x%lx, 0x%x] on \"%s\" failed\n", pos, len, mtd->name);
    return ret;
  }
  // The flash drivers complete an erase before mtd_erase returns, so this
  // wait ends at once.
  wait_event(w.wq, w.erase.state == MTD_ERASE_DONE || w.erase.state == MTD_ERASE_FAILED);
  if (w.erase.state == MTD_ERASE_FAILED) {
    pr_warn("mtdblock: erase of region [0x%lx, 0x%x] on \"%s\" failed\n", pos, len, mtd->name);
    return -EIO;
  }

  size_t retlen;
  ret = mtd_write(mtd, pos, len, &retlen, buf);
  if (ret)
    return ret;
  if (retlen != len)
    return -EIO;
  return 0;
}

int write_cached_data(mtdblk_dev *mtdblk) {
  if (mtdblk->cache_state != STATE_DIRTY)
    return 0;
  int ret = erase_write(mtdblk->mbd.mtd, mtdblk->cache_offset, mtdblk->cache_size, mtdblk->cache_data);
  if (ret)
    return ret;  // the cache stays dirty: the data is written back at the next chance
  mtdblk->cache_state = STATE_EMPTY;
  return 0;
}

int do_cached_write(mtdblk_dev *mtdblk, unsigned long pos, unsigned int len, const u8 *buf) {
  mtd_info *mtd = mtdblk->mbd.mtd;
  const unsigned int sect_size = mtdblk->cache_size;
  size_t retlen;

  if (!sect_size)
    return mtd_write(mtd, pos, len, &retlen, buf);

  while (len > 0) {
    const unsigned long sect_start = (pos / sect_size) * sect_size;
    const unsigned int offset = static_cast<unsigned int>(pos - sect_start);
    const unsigned int size = min(sect_size - offset, len);

    if (size == sect_size) {
      // A whole erase block goes straight to the flash.
      int ret = erase_write(mtd, pos, size, buf);
      if (ret)
        return ret;
    } else {
      if (mtdblk->cache_state == STATE_DIRTY && mtdblk->cache_offset != sect_start) {
        int ret = write_cached_data(mtdblk);
        if (ret)
          return ret;
      }
      if (mtdblk->cache_state == STATE_EMPTY || mtdblk->cache_offset != sect_start) {
        mtdblk->cache_state = STATE_EMPTY;
        int ret = read_result(mtd_read(mtd, sect_start, sect_size, &retlen, mtdblk->cache_data));
        if (ret)
          return ret;
        if (retlen != sect_size)
          return -EIO;
        mtdblk->cache_offset = sect_start;
        mtdblk->cache_size = sect_size;
        mtdblk->cache_state = STATE_CLEAN;
      }
      memcpy(mtdblk->cache_data + offset, buf, size);
      mtdblk->cache_state = STATE_DIRTY;
    }
    buf += size;
    pos += size;
    len -= size;
  }
  return 0;
}

int do_cached_read(mtdblk_dev *mtdblk, unsigned long pos, unsigned int len, u8 *buf) {
  mtd_info *mtd = mtdblk->mbd.mtd;
  const unsigned int sect_size = mtdblk->cache_size;
  size_t retlen;

  if (!sect_size)
    return read_result(mtd_read(mtd, pos, len, &retlen, buf));

  while (len > 0) {
    const unsigned long sect_start = (pos / sect_size) * sect_size;
    const unsigned int offset = static_cast<unsigned int>(pos - sect_start);
    const unsigned int size = min(sect_size - offset, len);

    if (mtdblk->cache_state != STATE_EMPTY && mtdblk->cache_offset == sect_start) {
      memcpy(buf, mtdblk->cache_data + offset, size);
    } else {
      int ret = read_result(mtd_read(mtd, pos, size, &retlen, buf));
      if (ret)
        return ret;
      if (retlen != size)
        return -EIO;
    }
    buf += size;
    pos += size;
    len -= size;
  }
  return 0;
}

int mtdblock_readsect(mtd_blktrans_dev *dev, unsigned long block, u8 *buf) {
  return do_cached_read(mtdblk_of(dev), block << 9, 512, buf);
}

int mtdblock_writesect(mtd_blktrans_dev *dev, unsigned long block, u8 *buf) {
  mtdblk_dev *mtdblk = mtdblk_of(dev);
  if (mtdblk->cache_size && !mtdblk->cache_data) {
    mtdblk->cache_data = static_cast<u8 *>(vmalloc(mtdblk->mbd.mtd->erasesize));
    if (!mtdblk->cache_data)
      return -EINTR;
    // The cache may be read before it is filled: nothing is cached yet.
  }
  return do_cached_write(mtdblk, block << 9, 512, buf);
}

int mtdblock_open(mtd_blktrans_dev *mbd) {
  mtdblk_dev *mtdblk = mtdblk_of(mbd);
  if (mtdblk->count) {
    mtdblk->count++;
    return 0;
  }
  mtdblk->count = 1;
  mutex_init(&mtdblk->cache_mutex);
  mtdblk->cache_state = STATE_EMPTY;
  if (!(mbd->mtd->flags & MTD_NO_ERASE) && mbd->mtd->erasesize) {
    mtdblk->cache_size = mbd->mtd->erasesize;
    mtdblk->cache_data = nullptr;
  }
  return 0;
}

void mtdblock_release(mtd_blktrans_dev *mbd) {
  mtdblk_dev *mtdblk = mtdblk_of(mbd);
  mutex_lock(&mtdblk->cache_mutex);
  (void)write_cached_data(mtdblk);
  mutex_unlock(&mtdblk->cache_mutex);
  if (!--mtdblk->count) {
    // Only a device opened for writing has anything to sync.
    if ((mbd->file_mode & FMODE_WRITE) && mbd->mtd->_sync)
      mbd->mtd->_sync(mbd->mtd);
    vfree(mtdblk->cache_data);
    mtdblk->cache_data = nullptr;
  }
}

// A failed write-back is reported: the caller must not take unwritten data
// for written. The data stays cached for the next chance.
int mtdblock_flush(mtd_blktrans_dev *dev) {
  mtdblk_dev *mtdblk = mtdblk_of(dev);
  mutex_lock(&mtdblk->cache_mutex);
  int ret = write_cached_data(mtdblk);
  mutex_unlock(&mtdblk->cache_mutex);
  if (dev->mtd->_sync)
    dev->mtd->_sync(dev->mtd);
  return ret;
}

void mtdblock_add_mtd(mtd_blktrans_ops *tr, mtd_info *mtd) {
  // Byte positions are 32-bit: a device of 4 GiB or more cannot be served.
  if (mtd->size >> 32) {
    pr_notice("mtdblock: MTD device %d (%s) is 4 GiB or larger, no block device\n", mtd->index, mtd->name);
    return;
  }
  auto *dev = static_cast<mtdblk_dev *>(kzalloc(sizeof(mtdblk_dev), GFP_KERNEL));
  if (!dev)
    return;
  dev->mbd.mtd = mtd;
  dev->mbd.devnum = mtd->index;
  dev->mbd.size = static_cast<unsigned long>(mtd->size >> 9);
  dev->mbd.tr = tr;
  if (!(mtd->flags & MTD_WRITEABLE))
    dev->mbd.readonly = 1;
  if (add_mtd_blktrans_dev(&dev->mbd))
    kfree(dev);
}

void mtdblock_remove_dev(mtd_blktrans_dev *dev) { (void)del_mtd_blktrans_dev(dev); }

mtd_blktrans_ops mtdblock_tr = {
    .name = "mtdblock",
    .major = static_cast<int>(MTD_BLOCK_MAJOR),
    .part_bits = 0,
    .blksize = 512,
    .blkshift = 0,
    .readsect = mtdblock_readsect,
    .writesect = mtdblock_writesect,
    .discard = nullptr,
    .background = nullptr,
    .getgeo = nullptr,
    .flush = mtdblock_flush,
    .open = mtdblock_open,
    .release = mtdblock_release,
    .add_mtd = mtdblock_add_mtd,
    .remove_dev = mtdblock_remove_dev,
    .devs = {},
    .list = {},
    .owner = nullptr,
};

}  // namespace

// The host tests register the driver themselves.
int init_mtdblock() { return register_mtd_blktrans(&mtdblock_tr); }

#if defined(ZAVIK_TARGET)
// After the MTD core, before the flash drivers: their devices get a block
// device as they register.
__define_initcall_ordered(init_mtdblock, 6, "4225");
#endif

}  // namespace zavik
