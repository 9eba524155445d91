// The test image's RAM disk: each request is copied to or from the disk's
// memory a segment at a time and ended at once, on either request path.
#include "ramdisk.h"

#include <zavik/bio.h>
#include <zavik/blk-mq.h>
#include <zavik/blkdev.h>
#include <zavik/err.h>
#include <zavik/mm_types.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

namespace zavik {

namespace {

// Serves block requests out of vmalloc memory through two front ends that share ramdisk_transfer.
// The single-queue handler fetches requests in a loop, while the multi-queue one is handed them
// one by one. Both find their disk through the queue's queuedata and complete each request before
// taking another or returning. ramdisk_make builds either form and unwinds a partial one, and
// ramdisk_destroy takes a finished one apart.
int ramdisk_major;
const block_device_operations ramdisk_fops = {};

// Walks the request's bios segment by segment, advancing sector as it goes. A request without
// bios, such as an empty flush, copies nothing and succeeds. On failure, segments already copied
// stay copied, though the callers end the whole request with the error.
blk_status_t ramdisk_transfer(test_ramdisk *rd, request *rq) {
  u64 sector = blk_rq_pos(rq);
  const bool write = op_is_write(req_op(rq));
  for (bio *b = rq->bio; b; b = b->bi_next) {
    bio_vec bv;
    bvec_iter iter;
    bio_for_each_segment(bv, b, iter) {
      const u64 nr = bv.bv_len >> 9;
      // With data_sectors 20, a 4096-byte segment at sector 16 has nr 8, and 24 > 20 fails it; at
      // sector 12 it just fits and starts at byte 6144.
      if (sector + nr > rd->data_sectors)
        return BLK_STS_IOERR;
      u8 *mem = rd->data + (sector << 9);
      u8 *buf = static_cast<u8 *>(page_address(bv.bv_page)) + bv.bv_offset;
      if (write)
        memcpy(mem, buf, bv.bv_len);
      else
        memcpy(buf, mem, bv.bv_len);
      sector += nr;
    }
  }
  return BLK_STS_OK;
}

void ramdisk_request(request_queue *q) {
  while (request *rq = blk_fetch_request(q)) {
    auto *rd = static_cast<test_ramdisk *>(q->queuedata);
    if (req_op(rq) == REQ_OP_FLUSH)
      rd->flushes++;
    else if (req_op(rq) == REQ_OP_READ)
      rd->reads++;
    else if (req_op(rq) == REQ_OP_WRITE)
      rd->writes++;
    const blk_status_t st = blk_rq_is_passthrough(rq) ? BLK_STS_IOERR : ramdisk_transfer(rd, rq);
    // The block layer calls a request function with the queue lock held, which this
    // double-underscore form relies on.
    __blk_end_request_all(rq, st);
  }
}

blk_status_t ramdisk_queue_rq(blk_mq_hw_ctx *hctx, const blk_mq_queue_data *bd) {
  request *rq = bd->rq;
  auto *rd = static_cast<test_ramdisk *>(hctx->queue->queuedata);
  blk_mq_start_request(rq);
  if (req_op(rq) == REQ_OP_FLUSH)
    rd->flushes++;
  const blk_status_t st = blk_rq_is_passthrough(rq) ? BLK_STS_IOERR : ramdisk_transfer(rd, rq);
  blk_mq_end_request(rq, st);
  // The transfer's result has already gone to blk_mq_end_request. An error returned here would
  // make the core handle an already ended request again.
  return BLK_STS_OK;
}

const blk_mq_ops ramdisk_mq_ops = {.queue_rq = ramdisk_queue_rq,
                                   .timeout = nullptr,
                                   .poll = nullptr,
                                   .complete = nullptr,
                                   .init_hctx = nullptr,
                                   .exit_hctx = nullptr,
                                   .init_request = nullptr,
                                   .exit_request = nullptr,
                                   .initialize_rq = nullptr,
                                   .map_queues = nullptr};

test_ramdisk *ramdisk_make(const char *name, u64 capacity, u64 data_sectors, int minors, bool mq,
                           const void *image = nullptr, size_t image_len = 0,
                           const block_device_operations *fops = &ramdisk_fops, unsigned int events = 0,
                           unsigned int async_events = 0, badblocks *bb = nullptr) {
  // The major is registered by the first disk and shared by later ones; after a failure it stays
  // 0, so the next call tries again.
  if (!ramdisk_major) {
    const int major = register_blkdev(0, "ramdisk");
    if (major < 0)
      return nullptr;
    ramdisk_major = major;
  }
  auto *rd = static_cast<test_ramdisk *>(kzalloc(sizeof(test_ramdisk), GFP_KERNEL));
  if (!rd)
    return nullptr;
  rd->data_sectors = data_sectors;
  // With data_sectors 0 there is no memory, and the bounds check fails every transfer of a sector
  // or more.
  if (data_sectors) {
    rd->data = static_cast<u8 *>(vzalloc(static_cast<unsigned long>(data_sectors << 9)));
    if (!rd->data)
      goto fail;
    // A longer image is cut to the disk's memory; after a shorter one the rest stays zero from
    // vzalloc.
    if (image)
      memcpy(rd->data, image, min<size_t>(image_len, static_cast<size_t>(data_sectors << 9)));
  }
  if (mq) {
    rd->set = static_cast<blk_mq_tag_set *>(kzalloc(sizeof(blk_mq_tag_set), GFP_KERNEL));
    if (!rd->set)
      goto fail;
    rd->set->ops = &ramdisk_mq_ops;
    rd->set->nr_hw_queues = 1;
    rd->set->queue_depth = 64;
    rd->set->numa_node = -1;
    rd->set->flags = BLK_MQ_F_SHOULD_MERGE;
    if (blk_mq_alloc_tag_set(rd->set)) {
      kfree(rd->set);
      // Cleared so that the fail path does not free the set a second time.
      rd->set = nullptr;
      goto fail;
    }
    rd->queue = blk_mq_init_queue(rd->set);
    if (IS_ERR(rd->queue)) {
      // An error pointer is not null, so the fail path would otherwise pass it to
      // blk_cleanup_queue.
      rd->queue = nullptr;
      goto fail;
    }
  } else {
    rd->queue = blk_init_queue(ramdisk_request, nullptr);
    if (!rd->queue)
      goto fail;
  }
  // Must be set before add_disk, whose partition scan can already send reads to the handlers.
  rd->queue->queuedata = rd;
  rd->disk = alloc_disk(minors);
  if (!rd->disk)
    goto fail;
  {
    // Minors 16 apart, like a driver reserving 16 per disk.
    static int next_minor;
    rd->disk->major = ramdisk_major;
    rd->disk->first_minor = next_minor;
    // Disks start at minors 0, 16, 32 and so on, so a minors value above 16 would overlap the next
    // disk.
    next_minor += 16;
  }
  rd->disk->fops = fops;
  rd->disk->events = events;
  rd->disk->async_events = async_events;
  rd->disk->bb = bb;
  rd->disk->queue = rd->queue;
  rd->disk->private_data = rd;
  strlcpy(rd->disk->disk_name, name, sizeof(rd->disk->disk_name));
  set_capacity(rd->disk, capacity);
  add_disk(rd->disk);
  return rd;

fail:
  // kzalloc left unreached fields null, so each step undoes just what was set up.
  if (rd->queue)
    blk_cleanup_queue(rd->queue);
  if (rd->set) {
    blk_mq_free_tag_set(rd->set);
    kfree(rd->set);
  }
  vfree(rd->data);
  kfree(rd);
  return nullptr;
}

}  // namespace

test_ramdisk *ramdisk_create(const char *name, u64 capacity, u64 data_sectors, int minors) {
  return ramdisk_make(name, capacity, data_sectors, minors, false);
}

test_ramdisk *ramdisk_create_mq(const char *name, u64 capacity, u64 data_sectors, int minors) {
  return ramdisk_make(name, capacity, data_sectors, minors, true);
}

test_ramdisk *ramdisk_create_image(const char *name, u64 capacity, const void *image, size_t len,
                                   const block_device_operations *fops, unsigned int events,
                                   unsigned int async_events, badblocks *bb) {
  return ramdisk_make(name, capacity, capacity, 16, false, image, len, fops, events, async_events, bb);
}

void ramdisk_destroy(test_ramdisk *rd) {
  // The disk is unregistered first, then the queue is drained. Only after that may the tag set and
  // data go, since running requests use both.
  del_gendisk(rd->disk);
  blk_cleanup_queue(rd->queue);
  put_disk(rd->disk);
  if (rd->set) {
    blk_mq_free_tag_set(rd->set);
    kfree(rd->set);
  }
  vfree(rd->data);
  kfree(rd);
}

}  // namespace zavik
