// Stand-ins for the parts of the block layer still to come, named for the
// service each gives: I/O contexts, single-queue tags, disk entropy, disk
// events and the partition table parsers. Each is weak; the real one
// replaces it at link time, and its entry here is then deleted.
//
// No block driver exists yet, so nothing here is reachable from user space.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/backing-dev.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "blk.h"
#include "partitions/check.h"

namespace zavik {

// ---- Device ioctls, zeroing and discarding -----------------------------------------
// The dispatcher hands every command to the driver; no driver zeroes or
// discards ranges.

__weak int blkdev_ioctl(block_device *bdev, u32 mode, unsigned cmd, unsigned long arg) {
  gendisk *disk = bdev->bd_disk;
  if (disk->fops->ioctl)
    return disk->fops->ioctl(bdev, mode, cmd, arg);
  return -ENOTTY;
}
__weak int blkdev_issue_zeroout(block_device *, sector_t, sector_t, gfp_t, unsigned) { return -EOPNOTSUPP; }
__weak int blkdev_issue_discard(block_device *, sector_t, sector_t, gfp_t, unsigned long) { return -EOPNOTSUPP; }

// ---- I/O contexts: a task keeps the context it was given -----------------------

__weak io_context *create_io_context(gfp_t, int) { return current->io_context; }
__weak void get_io_context(io_context *ioc) { atomic_inc(&ioc->refcount); }
__weak void put_io_context(io_context *ioc) { atomic_dec(&ioc->refcount); }
__weak io_cq *ioc_lookup_icq(io_context *, request_queue *) { return nullptr; }
__weak io_cq *ioc_create_icq(io_context *, request_queue *, gfp_t) { return nullptr; }
__weak io_context *io_context_of_icq(io_cq *) { return nullptr; }

__weak u16 ioprio_best(u16 aprio, u16 bprio) {
  // A priority without a class counts as the default best-effort one.
  if (!IOPRIO_PRIO_CLASS(aprio))
    aprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, IOPRIO_NORM);
  if (!IOPRIO_PRIO_CLASS(bprio))
    bprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, IOPRIO_NORM);
  return aprio < bprio ? aprio : bprio;
}

// ---- Single-queue tags: none kept ----------------------------------------------

__weak void blk_queue_end_tag(request_queue *, request *rq) { rq->rq_flags &= ~RQF_QUEUED; }

// ---- Disks ---------------------------------------------------------------------

// The disks' completion timing does not feed the entropy pool yet.
__weak void add_disk_randomness(gendisk *) {}
__weak void rand_initialize_disk(gendisk *) {}

// Disk events: no disk reports media changes yet.
__weak void disk_alloc_events(gendisk *) {}
__weak void disk_add_events(gendisk *) {}
__weak void disk_del_events(gendisk *) {}
__weak void disk_release_events(gendisk *) {}

// Partition tables: no parser recognises a disk yet.
__weak int efi_partition(parsed_partitions *) { return 0; }
__weak int msdos_partition(parsed_partitions *) { return 0; }

}  // namespace zavik
