// The MTD block translation layer: each registered translation driver gets a
// disk per MTD device, with a single-queue request queue whose request
// function only wakes the device's workqueue; the worker hands each segment
// of each request to the driver's sector operations under the device lock.
#include <zavik/mtd/blktrans.h>

#include <zavik/bio.h>
#include <zavik/blkdev.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/genhd.h>
#include <zavik/kernel.h>
#include <zavik/mm_types.h>
#include <zavik/module.h>
#include <zavik/mtd/mtd.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>

namespace zavik {

namespace {

// The block ioctl that writes a device's cached data back.
constexpr unsigned BLKFLSBUF = 0x20001261;

LIST_HEAD(blktrans_majors);
DEFINE_MUTEX(blktrans_ref_mutex);

void blktrans_dev_release(mtd_blktrans_dev *dev) {
  dev->disk->private_data = nullptr;
  blk_cleanup_queue(dev->rq);
  put_disk(dev->disk);
  list_del(&dev->list);
  kfree(dev);
}

mtd_blktrans_dev *blktrans_dev_get(gendisk *disk) {
  mutex_guard g(&blktrans_ref_mutex);
  auto *dev = static_cast<mtd_blktrans_dev *>(disk->private_data);
  if (dev)
    dev->ref++;
  return dev;
}

void blktrans_dev_put(mtd_blktrans_dev *dev) {
  mutex_guard g(&blktrans_ref_mutex);
  if (--dev->ref == 0)
    blktrans_dev_release(dev);
}

// One segment of the current request, with the device lock held.
blk_status_t do_blktrans_request(mtd_blktrans_ops *tr, mtd_blktrans_dev *dev, request *req) {
  const unsigned long block = static_cast<unsigned long>((blk_rq_pos(req) << 9) >> tr->blkshift);
  const unsigned nsect = blk_rq_cur_bytes(req) >> tr->blkshift;
  u8 *buf = nullptr;
  if (req->bio && bio_has_data(req->bio)) {
    const bio_vec bv = bio_iter_iovec(req->bio, req->bio->bi_iter);
    buf = static_cast<u8 *>(page_address(bv.bv_page)) + bv.bv_offset;
  }

  // A flush is served before the range test: it has no range.
  if (req_op(req) == REQ_OP_FLUSH)
    return tr->flush && tr->flush(dev) ? BLK_STS_IOERR : BLK_STS_OK;

  if (blk_rq_pos(req) + blk_rq_cur_sectors(req) > get_capacity(dev->disk))
    return BLK_STS_IOERR;

  switch (req_op(req)) {
    case REQ_OP_DISCARD:
      return !tr->discard || tr->discard(dev, block, nsect) ? BLK_STS_IOERR : BLK_STS_OK;
    case REQ_OP_READ:
      for (unsigned i = 0; i < nsect; i++, buf += tr->blksize)
        if (tr->readsect(dev, block + i, buf))
          return BLK_STS_IOERR;
      rq_flush_dcache_pages(req);
      return BLK_STS_OK;
    case REQ_OP_WRITE:
      if (!tr->writesect)
        return BLK_STS_IOERR;
      rq_flush_dcache_pages(req);
      for (unsigned i = 0; i < nsect; i++, buf += tr->blksize)
        if (tr->writesect(dev, block + i, buf))
          return BLK_STS_IOERR;
      return BLK_STS_OK;
    default:
      return BLK_STS_IOERR;
  }
}

void mtd_blktrans_work(work_struct *work) {
  mtd_blktrans_dev *dev = container_of(work, mtd_blktrans_dev, work);
  mtd_blktrans_ops *tr = dev->tr;
  request_queue *rq = dev->rq;
  request *req = nullptr;
  bool background_done = false;

  queue_lock_irq(rq);
  for (;;) {
    dev->bg_stop = false;
    if (!req && !(req = blk_fetch_request(rq))) {
      if (tr->background && !background_done) {
        queue_unlock_irq(rq);
        mutex_lock(&dev->lock);
        tr->background(dev);
        mutex_unlock(&dev->lock);
        queue_lock_irq(rq);
        // A request that came in meanwhile stops the background work early;
        // it runs again once the queue is empty.
        background_done = !dev->bg_stop;
        continue;
      }
      break;
    }
    queue_unlock_irq(rq);

    mutex_lock(&dev->lock);
    const blk_status_t res = do_blktrans_request(dev->tr, dev, req);
    mutex_unlock(&dev->lock);

    queue_lock_irq(rq);
    if (!__blk_end_request_cur(req, res))
      req = nullptr;
    background_done = false;
  }
  queue_unlock_irq(rq);
}

void mtd_blktrans_request(request_queue *rq) {
  auto *dev = static_cast<mtd_blktrans_dev *>(rq->queuedata);
  if (!dev) {
    while (request *req = blk_fetch_request(rq))
      __blk_end_request_all(req, BLK_STS_IOERR);
  } else {
    queue_work(dev->wq, &dev->work);
  }
}

int blktrans_open(block_device *bdev, unsigned mode) {
  mtd_blktrans_dev *dev = blktrans_dev_get(bdev->bd_disk);
  if (!dev)
    return -ERESTARTSYS;
  int ret = 0;
  mutex_lock(&mtd_table_mutex);
  mutex_lock(&dev->lock);
  if (dev->open)
    goto unlock;

  // The open period holds its own reference and pins the driver.
  {
    mutex_guard g(&blktrans_ref_mutex);
    dev->ref++;
  }
  (void)try_module_get(dev->tr->owner);
  if (!dev->mtd)
    goto unlock;
  if (dev->tr->open && (ret = dev->tr->open(dev)))
    goto error_put;
  ret = __get_mtd_device(dev->mtd);
  if (ret)
    goto error_release;
  dev->file_mode = mode;

unlock:
  dev->open++;
  mutex_unlock(&dev->lock);
  mutex_unlock(&mtd_table_mutex);
  blktrans_dev_put(dev);
  return ret;

error_release:
  if (dev->tr->release)
    dev->tr->release(dev);
error_put:
  module_put(dev->tr->owner);
  mutex_unlock(&dev->lock);
  mutex_unlock(&mtd_table_mutex);
  blktrans_dev_put(dev);  // the open period's reference
  blktrans_dev_put(dev);  // this call's
  return ret;
}

void blktrans_release(gendisk *disk, unsigned) {
  mtd_blktrans_dev *dev = blktrans_dev_get(disk);
  if (!dev)
    return;
  mutex_lock(&mtd_table_mutex);
  mutex_lock(&dev->lock);
  bool last = --dev->open == 0;
  if (last) {
    module_put(dev->tr->owner);
    if (dev->mtd) {
      if (dev->tr->release)
        dev->tr->release(dev);
      __put_mtd_device(dev->mtd);
    }
  }
  mutex_unlock(&dev->lock);
  mutex_unlock(&mtd_table_mutex);
  if (last)
    blktrans_dev_put(dev);  // the open period's reference
  blktrans_dev_put(dev);
}

int blktrans_getgeo(block_device *bdev, hd_geometry *geo) {
  mtd_blktrans_dev *dev = blktrans_dev_get(bdev->bd_disk);
  if (!dev)
    return -ENXIO;
  int ret;
  mutex_lock(&dev->lock);
  if (!dev->mtd)
    ret = -ENXIO;
  else
    ret = dev->tr->getgeo ? dev->tr->getgeo(dev, geo) : -ENOTTY;
  mutex_unlock(&dev->lock);
  blktrans_dev_put(dev);
  return ret;
}

int blktrans_ioctl(block_device *bdev, unsigned, unsigned cmd, unsigned long) {
  mtd_blktrans_dev *dev = blktrans_dev_get(bdev->bd_disk);
  if (!dev)
    return -ENXIO;
  int ret;
  mutex_lock(&dev->lock);
  if (!dev->mtd)
    ret = -ENXIO;
  else if (cmd == BLKFLSBUF)
    ret = dev->tr->flush ? dev->tr->flush(dev) : 0;
  else
    ret = -ENOTTY;
  mutex_unlock(&dev->lock);
  blktrans_dev_put(dev);
  return ret;
}

const block_device_operations mtd_block_ops = {
    .open = blktrans_open,
    .release = blktrans_release,
    .ioctl = blktrans_ioctl,
    .getgeo = blktrans_getgeo,
};

void blktrans_notify_add(mtd_info *mtd) {
  if (mtd->type == MTD_ABSENT)
    return;
  mtd_blktrans_ops *tr;
  list_for_each_entry(tr, &blktrans_majors, list) tr->add_mtd(tr, mtd);
}

void blktrans_notify_remove(mtd_info *mtd) {
  mtd_blktrans_ops *tr;
  list_for_each_entry(tr, &blktrans_majors, list) {
    mtd_blktrans_dev *dev, *next;
    list_for_each_entry_safe(dev, next, &tr->devs, list) if (dev->mtd == mtd) tr->remove_dev(dev);
  }
}

mtd_notifier blktrans_notifier = {.add = blktrans_notify_add, .remove = blktrans_notify_remove, .list = {}};
bool blktrans_notifier_registered;

// The disk's name: "%s%d" without partitions, else letters a..z, aa..zz.
void name_disk(gendisk *gd, const mtd_blktrans_ops *tr, int devnum) {
  if (tr->part_bits) {
    if (devnum < 26)
      snprintf(gd->disk_name, sizeof(gd->disk_name), "%s%c", tr->name, 'a' + devnum);
    else
      snprintf(gd->disk_name, sizeof(gd->disk_name), "%s%c%c", tr->name, 'a' - 1 + devnum / 26, 'a' + devnum % 26);
  } else {
    snprintf(gd->disk_name, sizeof(gd->disk_name), "%s%d", tr->name, devnum);
  }
}

}  // namespace

int add_mtd_blktrans_dev(mtd_blktrans_dev *n) {
  mtd_blktrans_ops *tr = n->tr;
  BUG_ON(!mutex_is_locked(&mtd_table_mutex));

  {
    mutex_guard g(&blktrans_ref_mutex);
    int last_devnum = -1;
    mtd_blktrans_dev *d;
    bool placed = false;
    list_for_each_entry(d, &tr->devs, list) {
      if (n->devnum == -1) {
        if (d->devnum != last_devnum + 1) {
          n->devnum = last_devnum + 1;
          list_add_tail(&n->list, &d->list);
          placed = true;
          break;
        }
      } else if (d->devnum == n->devnum) {
        return -EBUSY;
      } else if (d->devnum > n->devnum) {
        list_add_tail(&n->list, &d->list);
        placed = true;
        break;
      }
      last_devnum = d->devnum;
    }
    if (!placed) {
      if (n->devnum == -1)
        n->devnum = last_devnum + 1;
      if (n->devnum > (1048575 >> tr->part_bits) || (tr->part_bits && n->devnum >= 27 * 26))
        return -EBUSY;
      list_add_tail(&n->list, &tr->devs);
    }
  }

  mutex_init(&n->lock);
  n->ref = 1;
  if (!tr->writesect)
    n->readonly = 1;

  int ret = -ENOMEM;
  gendisk *gd = alloc_disk(1 << tr->part_bits);
  if (!gd)
    goto error1;
  n->disk = gd;
  gd->private_data = n;
  gd->major = tr->major;
  gd->first_minor = n->devnum << tr->part_bits;
  gd->fops = &mtd_block_ops;
  name_disk(gd, tr, n->devnum);
  set_capacity(gd, (static_cast<u64>(n->size) * static_cast<u64>(tr->blksize)) >> 9);

  spin_lock_init(&n->queue_lock);
  n->rq = blk_init_queue(mtd_blktrans_request, &n->queue_lock);
  if (!n->rq)
    goto error2;
  if (tr->flush)
    blk_queue_write_cache(n->rq, true, false);
  n->rq->queuedata = n;
  blk_queue_logical_block_size(n->rq, static_cast<unsigned short>(tr->blksize));
  blk_queue_bounce_limit(n->rq, static_cast<u64>(blk_max_low_pfn) << PAGE_SHIFT);
  queue_flag_set_unlocked(QUEUE_FLAG_NONROT, n->rq);
  queue_flag_clear(QUEUE_FLAG_ADD_RANDOM, n->rq);
  if (tr->discard) {
    queue_flag_set_unlocked(QUEUE_FLAG_DISCARD, n->rq);
    blk_queue_max_discard_sectors(n->rq, 4294967295u);
  }
  gd->queue = n->rq;

  n->wq = alloc_workqueue("%s%d", 0, 0, tr->name, n->mtd->index);
  if (!n->wq)
    goto error3;
  INIT_WORK(&n->work, mtd_blktrans_work);

  if (n->readonly)
    set_disk_ro(gd, 1);
  device_add_disk(&n->mtd->dev, gd);

  if (n->disk_attributes && sysfs_create_group(&disk_to_dev(gd)->kobj, n->disk_attributes))
    pr_warn("%s: cannot add the disk's attributes\n", gd->disk_name);
  return 0;

error3:
  blk_cleanup_queue(n->rq);
error2:
  put_disk(gd);
error1:
  {
    mutex_guard g(&blktrans_ref_mutex);
    list_del(&n->list);
  }
  return ret;
}

int del_mtd_blktrans_dev(mtd_blktrans_dev *old) {
  BUG_ON(!mutex_is_locked(&mtd_table_mutex));
  if (old->disk_attributes)
    sysfs_remove_group(&disk_to_dev(old->disk)->kobj, old->disk_attributes);

  // No new requests; the work pending runs to its end.
  del_gendisk(old->disk);
  destroy_workqueue(old->wq);

  // What is still queued fails in the request function.
  queue_lock_irq(old->rq);
  old->rq->queuedata = nullptr;
  blk_start_queue(old->rq);
  queue_unlock_irq(old->rq);

  mutex_lock(&old->lock);
  if (old->open) {
    if (old->tr->release)
      old->tr->release(old);
    __put_mtd_device(old->mtd);
  }
  old->mtd = nullptr;
  mutex_unlock(&old->lock);

  blktrans_dev_put(old);
  return 0;
}

bool mtd_blktrans_cease_background(mtd_blktrans_dev *dev) { return dev->bg_stop; }

int register_mtd_blktrans(mtd_blktrans_ops *tr) {
  // The notifier replays add for the devices present; no driver is listed yet.
  if (!blktrans_notifier_registered) {
    blktrans_notifier_registered = true;
    register_mtd_user(&blktrans_notifier);
  }

  mutex_lock(&mtd_table_mutex);
  int ret = register_blkdev(static_cast<unsigned>(tr->major), tr->name);
  if (ret < 0) {
    pr_warn("Unable to register %s block device on major %d: %d\n", tr->name, tr->major, ret);
    mutex_unlock(&mtd_table_mutex);
    return ret;
  }
  if (ret)
    tr->major = ret;
  tr->blkshift = ffs(tr->blksize) - 1;
  INIT_LIST_HEAD(&tr->devs);
  list_add(&tr->list, &blktrans_majors);

  for (mtd_info *mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1))
    if (mtd->type != MTD_ABSENT)
      tr->add_mtd(tr, mtd);
  mutex_unlock(&mtd_table_mutex);
  return 0;
}

int deregister_mtd_blktrans(mtd_blktrans_ops *tr) {
  mutex_lock(&mtd_table_mutex);
  list_del(&tr->list);
  mtd_blktrans_dev *dev, *next;
  list_for_each_entry_safe(dev, next, &tr->devs, list) tr->remove_dev(dev);
  unregister_blkdev(static_cast<unsigned>(tr->major), tr->name);
  mutex_unlock(&mtd_table_mutex);
  // A device still open stays listed until its last close.
  WARN_ON(!list_empty(&tr->devs));
  return 0;
}

}  // namespace zavik
