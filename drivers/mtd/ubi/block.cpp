// Read-only block devices over UBI volumes: /dev/ubiblockX_Y serves volume Y
// of UBI device X, so that a read-only file system image kept in a volume
// can be mounted. Devices come from "ubi.block=" at start-up, from a volume
// named "rootfs" that does not hold UBIFS, and from the volume ioctls; the
// volume notifier resizes and removes them. Each device is a multi-queue disk
// with one hardware queue whose reads run in the device's own workqueue.
#include "ubi.h"

#include <zavik/bio.h>
#include <zavik/blk-mq.h>
#include <zavik/blkdev.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/genhd.h>
#include <zavik/hdreg.h>
#include <zavik/idr.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/list.h>
#include <zavik/math64.h>
#include <zavik/mount_root.h>
#include <zavik/mtd/ubi.h>
#include <zavik/mutex.h>
#include <zavik/notifier.h>
#include <zavik/printk.h>
#include <zavik/scatterlist.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/workqueue.h>

namespace zavik {

namespace {

// Up to 64 requests of a device can be in flight. Each tag carries a whole ubiblock_pdu with its
// scatter table, so a deeper queue costs memory even on an idle device.
constexpr int UBIBLOCK_QUEUE_DEPTH = 64;
// The first four bytes of a UBIFS node, its magic stored little-endian.
constexpr u8 UBIFS_NODE_MAGIC_LE[4] = {0x31, 0x18, 0x10, 0x06};

// Driver data that blk-mq places behind each request, because tag_set.cmd_size asks for its size.
// The request can be found from it and the other way round, so the work item alone is enough to
// get back to the request.
struct ubiblock_pdu {
  work_struct work;
  ubi_sgl usgl;
};

// One block device. dev_mutex covers desc and refcnt in open, release and remove; where both locks
// are taken, devices_mutex comes first. Whoever unlinks the record runs ubiblock_cleanup and then
// frees it.
struct ubiblock {
  // Held while refcnt is above zero and null otherwise; ubiblock_remove_all reads it to see
  // whether the device is in use.
  ubi_volume_desc *desc;
  int ubi_num;
  int vol_id;
  int refcnt;
  // Usable bytes per LEB; ubiblock_read divides by it, so it must not be zero.
  int leb_size;
  gendisk *gd;
  request_queue *rq;
  workqueue *wq;
  mutex dev_mutex;
  list_head list;
  // The queue and the pdus depend on it, so it is freed after the queue.
  blk_mq_tag_set tag_set;
};

LIST_HEAD(ubiblock_devices);
// Gives each disk its first_minor. The number returns in ubiblock_cleanup, or when creation fails,
// and may then be used again.
DEFINE_IDR(ubiblock_minor_idr);
// Guards the list and is held across whole create and remove calls, so no other caller can slip in
// between the search for a device and its insertion or removal.
DEFINE_MUTEX(devices_mutex);
// Chosen by register_blkdev and copied into each disk, so registration has to come before
// ubiblock_create.
int ubiblock_major;

// Called with devices_mutex held.
ubiblock *find_dev_nolock(int ubi_num, int vol_id) {
  ubiblock *dev;
  list_for_each_entry(dev, &ubiblock_devices, list) {
    if (dev->ubi_num == ubi_num && dev->vol_id == vol_id)
      return dev;
  }
  return nullptr;
}

// The first open takes the volume and later ones share its handle, so a device nobody uses holds
// no claim on the volume. A failed first open leaves refcnt at zero and desc null, and the next
// open starts afresh.
int ubiblock_open(block_device *bdev, unsigned int mode) {
  auto *dev = static_cast<ubiblock *>(bdev->bd_disk->private_data);
  int ret = 0;
  mutex_lock(&dev->dev_mutex);
  if (dev->refcnt > 0) {
    // The volume is open already: only count this one.
    dev->refcnt++;
    goto out;
  }
  // The device is read-only, whatever the volume allows.
  if (mode & FMODE_WRITE) {
    ret = -EROFS;
    goto out;
  }
  dev->desc = ubi_open_volume(dev->ubi_num, dev->vol_id, UBI_READONLY);
  if (IS_ERR(dev->desc)) {
    dev_err(disk_to_dev(dev->gd), "failed to open ubi volume %d_%d", dev->ubi_num, dev->vol_id);
    // The error is read out before desc is cleared; an error pointer left there would look like an
    // open volume to ubiblock_remove_all.
    ret = PTR_ERR<int>(dev->desc);
    dev->desc = nullptr;
    goto out;
  }
  dev->refcnt++;
out:
  mutex_unlock(&dev->dev_mutex);
  return ret;
}

// Undoes one successful open. After the last one the volume is closed and ubiblock_remove stops
// answering -EBUSY.
void ubiblock_release(gendisk *gd, unsigned int) {
  auto *dev = static_cast<ubiblock *>(gd->private_data);
  mutex_lock(&dev->dev_mutex);
  dev->refcnt--;
  if (dev->refcnt == 0) {
    ubi_close_volume(dev->desc);
    dev->desc = nullptr;
  }
  mutex_unlock(&dev->dev_mutex);
}

int ubiblock_getgeo(block_device *bdev, hd_geometry *geo) {
  // One head, one cylinder; the sector count keeps only what the field holds.
  geo->heads = 1;
  geo->cylinders = 1;
  // The cast keeps the low eight bits, so a disk of 1000 sectors reports 232.
  geo->sectors = static_cast<u8>(get_capacity(bdev->bd_disk));
  geo->start = 0;
  return 0;
}

const block_device_operations ubiblock_ops = {
    .open = ubiblock_open,
    .release = ubiblock_release,
    .rw_page = nullptr,
    .ioctl = nullptr,
    .compat_ioctl = nullptr,
    .check_events = nullptr,
    .media_changed = nullptr,
    .unlock_native_capacity = nullptr,
    .revalidate_disk = nullptr,
    .getgeo = ubiblock_getgeo,
    .swap_slot_free_notify = nullptr,
    .owner = nullptr,
    .pr_ops = nullptr,
};

// Reads the request's sectors into its pages, one UBI read per LEB it
// covers.
int ubiblock_read(ubiblock_pdu *pdu) {
  request *req = blk_mq_rq_from_pdu(pdu);
  auto *dev = static_cast<ubiblock *>(req->q->queuedata);
  int bytes = static_cast<int>(blk_rq_bytes(req));
  // Positions count 512-byte sectors. With a leb_size of 126976, sector 250 is byte 128000, which
  // gives leb 1 and offset 1024.
  const u64 pos = blk_rq_pos(req) << 9;
  u32 rem;
  int leb = static_cast<int>(div_u64_rem(pos, static_cast<u32>(dev->leb_size), &rem));
  int offset = static_cast<int>(rem);
  int ret = 0;
  while (bytes) {
    // Cuts the read at the end of the LEB. With 126976-byte LEBs, 4096 bytes at offset 124928
    // become 2048 bytes here and 2048 at offset 0 of the next LEB.
    const int take = min(bytes, dev->leb_size - offset);
    // The scatter position in usgl carries over between rounds, so it is not reset here. A
    // negative result fails the whole request, even if earlier LEBs were read.
    ret = ubi_leb_read_sg(dev->desc, leb, &pdu->usgl, offset, take, 0);
    if (ret < 0)
      break;
    bytes -= take;
    leb++;
    offset = 0;
  }
  return ret;
}

void ubiblock_do_work(work_struct *work) {
  auto *pdu = container_of(work, ubiblock_pdu, work);
  request *req = blk_mq_rq_from_pdu(pdu);
  blk_mq_start_request(req);
  // The queue limit keeps a request within the scatter table.
  blk_rq_map_sg(req->q, req, pdu->usgl.sg);
  const int ret = ubiblock_read(pdu);
  // The data was written through the kernel's own mapping, so on CPUs with aliasing caches the
  // pages must be flushed before completion lets readers look at them.
  rq_flush_dcache_pages(req);
  blk_mq_end_request(req, errno_to_blk_status(ret));
}

blk_status_t ubiblock_queue_rq(blk_mq_hw_ctx *hctx, const blk_mq_queue_data *bd) {
  request *req = bd->rq;
  auto *dev = static_cast<ubiblock *>(hctx->queue->queuedata);
  auto *pdu = static_cast<ubiblock_pdu *>(blk_mq_rq_to_pdu(req));
  if (req_op(req) != REQ_OP_READ)
    return BLK_STS_IOERR;
  // The pdu is reused along with its tag and still holds the position where the last request
  // ended; without the reset, data would go to the wrong place in the table.
  pdu->usgl.list_pos = 0;
  pdu->usgl.page_pos = 0;
  // UBI reads can sleep, which is not allowed here, so the work item does the reading and
  // completes the request.
  queue_work(dev->wq, &pdu->work);
  return BLK_STS_OK;
}

// blk-mq calls this when it allocates the tag set's requests, not for each read, so the table and
// the work item are set up once and then reused.
int ubiblock_init_request(blk_mq_tag_set *, request *req, unsigned int, unsigned int) {
  auto *pdu = static_cast<ubiblock_pdu *>(blk_mq_rq_to_pdu(req));
  sg_init_table(pdu->usgl.sg, UBI_MAX_SG_COUNT);
  INIT_WORK(&pdu->work, ubiblock_do_work);
  return 0;
}

const blk_mq_ops ubiblock_mq_ops = {
    .queue_rq = ubiblock_queue_rq,
    .timeout = nullptr,
    .poll = nullptr,
    .complete = nullptr,
    .init_hctx = nullptr,
    .exit_hctx = nullptr,
    .init_request = ubiblock_init_request,
    .exit_request = nullptr,
    .initialize_rq = nullptr,
    .map_queues = nullptr,
};

// Stops requests, lets pending reads finish and releases what the device
// holds; the record itself is the caller's.
void ubiblock_cleanup(ubiblock *dev) {
  // The order matters: first no new I/O arrives, then destroying the workqueue waits for queued
  // reads, which still need the queue and the pdus. The disk goes last because the log line and
  // idr_remove read it.
  del_gendisk(dev->gd);
  destroy_workqueue(dev->wq);
  blk_cleanup_queue(dev->rq);
  blk_mq_free_tag_set(&dev->tag_set);
  _dev_info(disk_to_dev(dev->gd), "released");
  idr_remove(&ubiblock_minor_idr, dev->gd->first_minor);
  put_disk(dev->gd);
}

// Returns -ENODEV for a volume without a block device, a normal case that the notifier ignores.
int ubiblock_resize(ubi_volume_info *vi) {
  mutex_lock(&devices_mutex);
  ubiblock *dev = find_dev_nolock(vi->ubi_num, vi->vol_id);
  if (!dev) {
    mutex_unlock(&devices_mutex);
    return -ENODEV;
  }
  // Whole sectors only: 1000000 bytes give 1953 sectors, and the last 64 bytes cannot be reached.
  const u64 disk_capacity = static_cast<u64>(vi->used_bytes) >> 9;
  mutex_lock(&dev->dev_mutex);
  if (get_capacity(dev->gd) != disk_capacity) {
    set_capacity(dev->gd, disk_capacity);
    _dev_info(disk_to_dev(dev->gd), "resized to %lld bytes", static_cast<long long>(vi->used_bytes));
  }
  mutex_unlock(&dev->dev_mutex);
  mutex_unlock(&devices_mutex);
  return 0;
}

// Results are dropped and NOTIFY_OK is returned, so a busy or missing block device does not stop
// the other listeners. An added volume falls to the default case and gets no block device from
// here.
int ubiblock_notify(notifier_block *, unsigned long notification_type, void *ns_ptr) {
  auto *nt = static_cast<ubi_notification *>(ns_ptr);
  switch (notification_type) {
  case UBI_VOLUME_REMOVED:
    // The volume's device goes with it; one still open keeps its record
    // until the volume ioctl or a later event removes it.
    (void)ubiblock_remove(&nt->vi);
    break;
  case UBI_VOLUME_RESIZED:
    (void)ubiblock_resize(&nt->vi);
    break;
  case UBI_VOLUME_UPDATED:
    // Only a static volume's used size follows its contents.
    if (nt->vi.vol_type == UBI_STATIC_VOLUME)
      (void)ubiblock_resize(&nt->vi);
    break;
  default:
    break;
  }
  return NOTIFY_OK;
}

notifier_block ubiblock_notifier = {.notifier_call = ubiblock_notify, .next = nullptr, .priority = 0};

// A number of -1 means it was not given. Without a device number the name is a path; without a
// volume number it is a volume name on that device; with both numbers the name is not used.
ubi_volume_desc *open_volume_desc(const char *name, int ubi_num, int vol_id) {
  if (ubi_num == -1)
    return ubi_open_volume_path(name, UBI_READONLY);
  if (vol_id == -1)
    return ubi_open_volume_nm(ubi_num, name, UBI_READONLY);
  return ubi_open_volume(ubi_num, vol_id, UBI_READONLY);
}

// The volume is opened just long enough to read its description, and is opened again when the
// block device is. A parameter that fails is logged and the next one is tried.
void ubiblock_create_from_param() {
  for (int i = 0; i < ubiblock_devs; i++) {
    const ubiblock_param *p = &ubiblock_params[i];
    ubi_volume_desc *desc = open_volume_desc(p->name, p->ubi_num, p->vol_id);
    if (IS_ERR(desc)) {
      pr_err("UBI: block: can't open volume on ubi%d_%d, err=%ld\n", p->ubi_num, p->vol_id, PTR_ERR(desc));
      continue;
    }
    ubi_volume_info vi;
    ubi_get_volume_info(desc, &vi);
    ubi_close_volume(desc);
    const int ret = ubiblock_create(&vi);
    if (ret)
      pr_err("UBI: block: can't add '%s' volume on ubi%d_%d, err=%d\n", vi.name, p->ubi_num, p->vol_id, ret);
  }
}

// The first UBI device with a volume "rootfs" gets a block device for it,
// unless the volume holds UBIFS.
void ubiblock_create_rootfs() {
  for (int ubi_num = 0; ubi_num < UBI_MAX_DEVICES; ubi_num++) {
    ubi_volume_desc *desc = ubi_open_volume_nm(ubi_num, "rootfs", UBI_READONLY);
    if (IS_ERR(desc))
      continue;
    ubi_volume_info vi;
    ubi_get_volume_info(desc, &vi);
    u8 magic[4];
    const int ret = ubi_leb_read(desc, 0, reinterpret_cast<char *>(magic), 0, sizeof(magic), 0);
    ubi_close_volume(desc);
    // A failed read counts as "not UBIFS" and still gets a block device; magic is not compared
    // then, as it may not have been filled.
    if (ret < 0 || memcmp(magic, UBIFS_NODE_MAGIC_LE, sizeof(magic))) {
      const int err = ubiblock_create(&vi);
      if (err)
        pr_err("UBI error: block: can't add '%s' volume, err=%d\n", vi.name, err);
    }
    // The search ends at the first device that has the volume, whether or not a block device came
    // of it.
    break;
  }
}

// The caller holds devices_mutex. The walk keeps the next entry in hand because the current one is
// freed in the loop.
void ubiblock_remove_all() {
  ubiblock *dev, *next;
  list_for_each_entry_safe(dev, next, &ubiblock_devices, list) {
    // The module is going: a device still open is torn down all the same.
    if (dev->desc)
      pr_warn("UBI: block: %s still open while removing\n", dev->gd->disk_name);
    list_del(&dev->list);
    ubiblock_cleanup(dev);
    kfree(dev);
  }
}

}  // namespace

// Holds devices_mutex throughout and returns -EEXIST when the volume already has a device. On
// failure the labels at the end undo the finished steps in reverse order, so a new step needs its
// label in the matching place.
int ubiblock_create(ubi_volume_info *vi) {
  int ret;
  mutex_lock(&devices_mutex);
  if (find_dev_nolock(vi->ubi_num, vi->vol_id)) {
    mutex_unlock(&devices_mutex);
    return -EEXIST;
  }
  // Zeroed memory gives the closed state: refcnt zero and desc null.
  auto *dev = static_cast<ubiblock *>(kzalloc(sizeof(ubiblock), GFP_KERNEL));
  if (!dev) {
    mutex_unlock(&devices_mutex);
    return -ENOMEM;
  }
  mutex_init(&dev->dev_mutex);
  dev->ubi_num = vi->ubi_num;
  dev->vol_id = vi->vol_id;
  dev->leb_size = vi->usable_leb_size;

  gendisk *gd = alloc_disk(1);
  if (!gd) {
    pr_err("UBI: block: alloc_disk failed\n");
    ret = -ENODEV;
    goto out_free_dev;
  }
  gd->fops = &ubiblock_ops;
  gd->major = ubiblock_major;
  // An end of 0 sets no upper limit; a failure comes back as a negative number, tested below.
  gd->first_minor = idr_alloc(&ubiblock_minor_idr, dev, 0, 0, GFP_KERNEL);
  if (gd->first_minor < 0) {
    dev_err(disk_to_dev(gd), "block: dynamic minor allocation failed");
    ret = -ENODEV;
    goto out_put_disk;
  }
  gd->private_data = dev;
  snprintf(gd->disk_name, sizeof(gd->disk_name), "ubiblock%d_%d", dev->ubi_num, dev->vol_id);
  set_capacity(gd, static_cast<u64>(vi->used_bytes) >> 9);
  dev->gd = gd;

  dev->tag_set.ops = &ubiblock_mq_ops;
  dev->tag_set.queue_depth = UBIBLOCK_QUEUE_DEPTH;
  dev->tag_set.numa_node = -1;
  dev->tag_set.flags = BLK_MQ_F_SHOULD_MERGE;
  dev->tag_set.cmd_size = sizeof(ubiblock_pdu);
  dev->tag_set.driver_data = dev;
  dev->tag_set.nr_hw_queues = 1;
  ret = blk_mq_alloc_tag_set(&dev->tag_set);
  if (ret) {
    dev_err(disk_to_dev(gd), "blk_mq_alloc_tag_set failed");
    goto out_remove_minor;
  }
  dev->rq = blk_mq_init_queue(&dev->tag_set);
  if (IS_ERR(dev->rq)) {
    dev_err(disk_to_dev(gd), "blk_mq_init_queue failed");
    ret = PTR_ERR<int>(dev->rq);
    goto out_free_tags;
  }
  blk_queue_max_segments(dev->rq, UBI_MAX_SG_COUNT);
  dev->rq->queuedata = dev;
  gd->queue = dev->rq;

  dev->wq = alloc_workqueue("%s", 0, 0, gd->disk_name);
  if (!dev->wq) {
    ret = -ENOMEM;
    goto out_free_queue;
  }
  list_add_tail(&dev->list, &ubiblock_devices);
  // The disk can be opened and read from this call on, so the queue, the workqueue and
  // private_data have to be in place by now.
  device_add_disk(nullptr, gd);
  _dev_info(disk_to_dev(gd), "created from ubi%d:%d(%s)", dev->ubi_num, dev->vol_id, vi->name);

  // A root device that has been chosen already wins; the volume becomes root only while the number
  // is still zero.
  if (vi->name && !strcmp(vi->name, "rootfs") && root_device_number == 0) {
    pr_notice("ubiblock: device ubiblock%d_%d (%s) set to be root filesystem\n", dev->ubi_num, dev->vol_id,
              vi->name);
    root_device_number = MKDEV(static_cast<u32>(ubiblock_major), static_cast<u32>(gd->first_minor));
  }
  mutex_unlock(&devices_mutex);
  return 0;

out_free_queue:
  blk_cleanup_queue(dev->rq);
out_free_tags:
  blk_mq_free_tag_set(&dev->tag_set);
out_remove_minor:
  idr_remove(&ubiblock_minor_idr, gd->first_minor);
out_put_disk:
  put_disk(gd);
out_free_dev:
  kfree(dev);
  mutex_unlock(&devices_mutex);
  return ret;
}

// Refuses with -EBUSY while the device is open. Keeping devices_mutex through the cleanup means
// that a new device for the same volume cannot be created until the old disk and minor are gone.
int ubiblock_remove(ubi_volume_info *vi) {
  mutex_lock(&devices_mutex);
  ubiblock *dev = find_dev_nolock(vi->ubi_num, vi->vol_id);
  if (!dev) {
    mutex_unlock(&devices_mutex);
    return -ENODEV;
  }
  mutex_lock(&dev->dev_mutex);
  if (dev->refcnt > 0) {
    mutex_unlock(&dev->dev_mutex);
    mutex_unlock(&devices_mutex);
    return -EBUSY;
  }
  list_del(&dev->list);
  mutex_unlock(&dev->dev_mutex);
  ubiblock_cleanup(dev);
  mutex_unlock(&devices_mutex);
  kfree(dev);
  return 0;
}

// Devices asked for by parameter are created before the "rootfs" one, and the notifier comes last.
// A device that cannot be created is just logged, but a failed notifier registration takes down
// what was built.
int ubiblock_init() {
  ubiblock_major = register_blkdev(0, "ubiblock");
  if (ubiblock_major < 0)
    return ubiblock_major;
  ubiblock_create_from_param();
  ubiblock_create_rootfs();
  const int ret = ubi_register_volume_notifier(&ubiblock_notifier, 1);
  if (ret) {
    unregister_blkdev(static_cast<unsigned>(ubiblock_major), "ubiblock");
    mutex_lock(&devices_mutex);
    ubiblock_remove_all();
    mutex_unlock(&devices_mutex);
    return ret;
  }
  return 0;
}

}  // namespace zavik
