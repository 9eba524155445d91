// The test image's RAM disk: each request is copied to or from the disk's
// memory a segment at a time and ended at once.
#include "ramdisk.h"

#include <zavik/bio.h>
#include <zavik/blkdev.h>
#include <zavik/mm_types.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/vmalloc.h>

namespace zavik {

namespace {

int ramdisk_major;
const block_device_operations ramdisk_fops = {};

blk_status_t ramdisk_transfer(test_ramdisk *rd, request *rq) {
  u64 sector = blk_rq_pos(rq);
  const bool write = op_is_write(req_op(rq));
  for (bio *b = rq->bio; b; b = b->bi_next) {
    bio_vec bv;
    bvec_iter iter;
    bio_for_each_segment(bv, b, iter) {
      const u64 nr = bv.bv_len >> 9;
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
    __blk_end_request_all(rq, st);
  }
}

}  // namespace

test_ramdisk *ramdisk_create(const char *name, u64 capacity, u64 data_sectors, int minors) {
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
  if (data_sectors) {
    rd->data = static_cast<u8 *>(vzalloc(static_cast<unsigned long>(data_sectors << 9)));
    if (!rd->data)
      goto fail;
  }
  rd->queue = blk_init_queue(ramdisk_request, nullptr);
  if (!rd->queue)
    goto fail;
  rd->queue->queuedata = rd;
  rd->disk = alloc_disk(minors);
  if (!rd->disk)
    goto fail;
  {
    // Minors 16 apart, like a driver reserving 16 per disk.
    static int next_minor;
    rd->disk->major = ramdisk_major;
    rd->disk->first_minor = next_minor;
    next_minor += 16;
  }
  rd->disk->fops = &ramdisk_fops;
  rd->disk->queue = rd->queue;
  rd->disk->private_data = rd;
  strlcpy(rd->disk->disk_name, name, sizeof(rd->disk->disk_name));
  set_capacity(rd->disk, capacity);
  add_disk(rd->disk);
  return rd;

fail:
  if (rd->queue)
    blk_cleanup_queue(rd->queue);
  vfree(rd->data);
  kfree(rd);
  return nullptr;
}

void ramdisk_destroy(test_ramdisk *rd) {
  del_gendisk(rd->disk);
  blk_cleanup_queue(rd->queue);
  put_disk(rd->disk);
  vfree(rd->data);
  kfree(rd);
}

}  // namespace zavik
