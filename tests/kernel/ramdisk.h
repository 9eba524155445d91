// The test image's RAM disk: a request-based block driver over kernel memory
// (single-queue or multi-queue), for self-tests that need registered disks.
#pragma once

#include <zavik/genhd.h>

namespace zavik {

struct blk_mq_tag_set;
struct badblocks;

struct test_ramdisk {
  gendisk *disk;
  request_queue *queue;
  blk_mq_tag_set *set;  // the multi-queue form's tag set, else NULL
  u8 *data;     // the first data_sectors sectors; requests past them fail
  u64 data_sectors;
  unsigned int flushes;  // cache flushes the driver was asked for
  unsigned int reads, writes;  // read and write requests served
};

// A disk named name of the given capacity (sectors) with minors numbers,
// backed by memory for its first data_sectors; registered on the "ramdisk"
// major. NULL on failure.
test_ramdisk *ramdisk_create(const char *name, u64 capacity, u64 data_sectors, int minors);
// The same on the multi-queue path: one hardware queue of 64 tags, each
// request copied and ended in queue_rq.
test_ramdisk *ramdisk_create_mq(const char *name, u64 capacity, u64 data_sectors, int minors);
// A single-queue disk of 16 minors whose memory starts as a copy of image
// (len bytes, at most capacity sectors), with the driver operations fops and
// the events the disk reports and its bad-block list bb (or NULL); its
// partitions are scanned from the image.
test_ramdisk *ramdisk_create_image(const char *name, u64 capacity, const void *image, size_t len,
                                   const block_device_operations *fops, unsigned int events,
                                   unsigned int async_events, badblocks *bb);
// Removes the disk and frees it.
void ramdisk_destroy(test_ramdisk *rd);

}  // namespace zavik
