// Disks and block device numbers: the registry of block majors behind
// /proc/devices, dynamic majors, the device-number map with its
// module-requesting probe, the block class with the extended-number major
// "blkext"; disks allocated, registered and removed, their partition table,
// files, /proc/partitions and /proc/diskstats, and the boot listing.
#include <zavik/badblocks.h>
#include <zavik/bug.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/genhd.h>
#include <zavik/kdev_t.h>
#include <zavik/kmod.h>
#include <zavik/kobj_map.h>
#include <zavik/backing-dev.h>
#include <zavik/err.h>
#include <zavik/fs.h>
#include <zavik/jiffies.h>
#include <zavik/module.h>
#include <zavik/proc_fs.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "blk.h"

namespace zavik {

namespace {

// One entry of a hash chain. A name has to fit in 15 characters and the terminator, since
// unregister_blkdev compares this stored copy with the caller's whole string.
struct blk_major_name {
  blk_major_name *next;
  int major;
  char name[16];
};

constexpr int BLKDEV_MAJOR_HASH_SIZE = 255;
blk_major_name *major_names[BLKDEV_MAJOR_HASH_SIZE];

// Majors of 255 and above share buckets with lower ones: 259 % 255 is 4, so 259 sits in the same
// chain as major 4.
inline int major_to_index(unsigned int major) { return static_cast<int>(major % BLKDEV_MAJOR_HASH_SIZE); }

}  // namespace

DEFINE_MUTEX(block_class_lock);

// The offset is the major to print. Its chain may hold other majors as well, hence the comparison;
// an unregistered major prints nothing.
void blkdev_show(seq_file *seqf, loff_t offset) {
  mutex_lock(&block_class_lock);
  for (blk_major_name *dp = major_names[major_to_index(static_cast<unsigned int>(offset))]; dp; dp = dp->next) {
    if (dp->major == offset)
      seq_printf(seqf, "%3d %s\n", dp->major, dp->name);
  }
  mutex_unlock(&block_class_lock);
}

// With a given major the result is 0 on success; with major 0 it is the number that was picked.
// Errors are negative in both cases, so a caller asking for a dynamic major has to keep the
// positive result.
int register_blkdev(unsigned int major, const char *name) {
  int ret = 0;
  mutex_lock(&block_class_lock);

  if (major == 0) {
    // The highest free bucket, whatever majors it would hold.
    int index;
    // Tries 254 down to 1. Index 0 is left out because it stands for "none found". A bucket counts
    // as taken if it holds anything: once 259 is registered, 4 is not handed out here.
    for (index = BLKDEV_MAJOR_HASH_SIZE - 1; index > 0; index--) {
      if (!major_names[index])
        break;
    }
    if (index == 0) {
      printk("register_blkdev: failed to get major for %s\n", name);
      ret = -EBUSY;
      goto out;
    }
    major = static_cast<unsigned int>(index);
    ret = index;
  }

  if (major >= BLKDEV_MAJOR_MAX) {
    printk(KERN_ERR "register_blkdev: major requested (%d) is greater than the maximum (%d) for %s\n",
           static_cast<int>(major), BLKDEV_MAJOR_MAX, name);
    ret = -EINVAL;
    goto out;
  }

  {
    auto *p = static_cast<blk_major_name *>(kmalloc(sizeof(blk_major_name), GFP_KERNEL));
    if (!p) {
      ret = -ENOMEM;
      goto out;
    }
    p->major = static_cast<int>(major);
    (void)strscpy(p->name, name, sizeof(p->name));
    p->next = nullptr;
    blk_major_name **n;
    // n points at the link, not at the entry, so an empty bucket and the end of a chain are filled
    // the same way. The walk covers the whole chain to catch a major that is already registered.
    for (n = &major_names[major_to_index(major)]; *n; n = &(*n)->next) {
      if ((*n)->major == static_cast<int>(major))
        break;
    }
    if (!*n) {
      *n = p;
    } else {
      printk("register_blkdev: cannot get major %d for %s\n", static_cast<int>(major), name);
      kfree(p);
      ret = -EBUSY;
    }
  }
out:
  mutex_unlock(&block_class_lock);
  return ret;
}

void unregister_blkdev(unsigned int major, const char *name) {
  blk_major_name *p = nullptr;
  mutex_lock(&block_class_lock);
  blk_major_name **n;
  for (n = &major_names[major_to_index(major)]; *n; n = &(*n)->next) {
    if ((*n)->major == static_cast<int>(major))
      break;
  }
  // Both number and name must match, so a driver cannot drop another's registration by number
  // alone. On a mismatch the chain is left alone and p stays null, which kfree accepts.
  if (!*n || strcmp((*n)->name, name)) {
    WARN_ON(1);
  } else {
    p = *n;
    *n = p->next;
  }
  mutex_unlock(&block_class_lock);
  kfree(p);
}

// ---- Partition table and names --------------------------------------------------

hd_struct *__disk_get_part(gendisk *disk, int partno) {
  // The caller must be inside an RCU read section, and the result carries no reference.
  // disk_get_part wraps this with both. Numbers outside the table give null, as empty slots do.
  disk_part_tbl *ptbl = rcu_dereference(disk->part_tbl);
  if (unlikely(!ptbl || partno < 0 || partno >= ptbl->len))
    return nullptr;
  return rcu_dereference(ptbl->part[partno]);
}

namespace {

// The end is exclusive: a partition at 2048 with 1000 sectors covers 2048 to 3047. An empty
// partition contains no sector.
inline bool sector_in_part(const hd_struct *part, u64 sector) {
  return part->start_sect <= sector && sector < part->start_sect + part->nr_sects;
}

void disk_free_ptbl_rcu(rcu_head *head) { kfree(container_of(head, disk_part_tbl, rcu)); }

}  // namespace

// Finds the partition a sector lies in, or the whole disk if it lies in none. The last hit is
// tried first, since nearby requests tend to fall into the same partition. To be called under the
// RCU read lock; no reference is taken.
hd_struct *disk_map_sector_rcu(gendisk *disk, u64 sector) {
  disk_part_tbl *ptbl = rcu_dereference(disk->part_tbl);
  if (!ptbl)
    return &disk->part0;
  hd_struct *part = rcu_dereference(ptbl->last_lookup);
  if (part && sector_in_part(part, sector))
    return part;
  // Slot 0 is skipped because the whole disk contains every sector of its partitions and would
  // hide them; it is the fallback below.
  for (int i = 1; i < ptbl->len; i++) {
    part = rcu_dereference(ptbl->part[i]);
    if (part && sector_in_part(part, sector)) {
      rcu_assign_pointer(ptbl->last_lookup, part);
      return part;
    }
  }
  return &disk->part0;
}

// Makes sure slot partno exists, and does nothing if the table is already long enough. The old
// table is read and replaced without a lock, so callers must keep two expansions of one disk from
// running together.
int disk_expand_part_tbl(gendisk *disk, int partno) {
  disk_part_tbl *old_ptbl = disk->part_tbl;
  // partno + 1 must not overflow.
  if (partno < -1 || partno == 0x7fffffff)
    return -EINVAL;
  // The highest slot plus one is the length: partno 4 needs five slots, 0 to 4. A partno of -1
  // asks for none and returns 0.
  const int target = partno + 1;
  const int max = disk_max_parts(disk);
  if (max && target > max)
    return -EINVAL;
  const int len = old_ptbl ? old_ptbl->len : 0;
  if (target <= len)
    return 0;

  // The table and its slots in one allocation.
  const size_t size = sizeof(disk_part_tbl) + static_cast<size_t>(target) * sizeof(hd_struct *);
  auto *new_ptbl = static_cast<disk_part_tbl *>(kzalloc(size, GFP_KERNEL));
  if (!new_ptbl)
    return -ENOMEM;
  new_ptbl->len = target;
  new_ptbl->part = reinterpret_cast<hd_struct **>(new_ptbl + 1);
  for (int i = 0; i < len; i++)
    new_ptbl->part[i] = old_ptbl->part[i];
  // The copy is complete before it is published, so a reader under RCU sees either the old table
  // or a fully filled new one.
  rcu_assign_pointer(disk->part_tbl, new_ptbl);
  if (old_ptbl) {
    // Readers may go on using the old table until their RCU sections end, so it is freed through
    // call_rcu and not right away.
    rcu_assign_pointer(old_ptbl->last_lookup, static_cast<hd_struct *>(nullptr));
    call_rcu(&old_ptbl->rcu, disk_free_ptbl_rcu);
  }
  return 0;
}

// Queues with mq_ops are skipped, as their count comes from blk_mq_in_flight. Otherwise a request
// on a partition is counted on the whole disk too, so part0 covers the entire disk. The decrement
// must use the same part and rw as the increment.
void part_inc_in_flight(request_queue *q, hd_struct *part, int rw) {
  if (q->mq_ops)
    return;
  part->in_flight[rw]++;
  if (part->partno)
    part_to_disk(part)->part0.in_flight[rw]++;
}

void part_dec_in_flight(request_queue *q, hd_struct *part, int rw) {
  if (q->mq_ops)
    return;
  part->in_flight[rw]--;
  if (part->partno)
    part_to_disk(part)->part0.in_flight[rw]--;
}

// Slot 0 is the part's own total over both directions; slot 1 is the whole disk's total, or 0 when
// part is the whole disk. A partition with 2 reads and 1 write on a disk with 5 in flight gives 3
// and 5.
void part_in_flight(request_queue *q, hd_struct *part, unsigned int inflight[2]) {
  if (q && q->mq_ops) {
    blk_mq_in_flight(q, part, inflight);
    return;
  }
  inflight[0] = static_cast<unsigned int>(part->in_flight[0] + part->in_flight[1]);
  inflight[1] = 0;
  if (part->partno) {
    hd_struct *whole = &part_to_disk(part)->part0;
    inflight[1] = static_cast<unsigned int>(whole->in_flight[0] + whole->in_flight[1]);
  }
}

// Here the two slots are the two directions, not part and disk as in part_in_flight, so the
// results cannot be swapped for each other.
void part_in_flight_rw(request_queue *q, hd_struct *part, unsigned int inflight[2]) {
  if (q && q->mq_ops) {
    blk_mq_in_flight_rw(q, part, inflight);
    return;
  }
  inflight[0] = static_cast<unsigned int>(part->in_flight[0]);
  inflight[1] = static_cast<unsigned int>(part->in_flight[1]);
}

// A "p" goes in between when the disk name ends in a digit, as the numbers would otherwise run
// together: "sda" and 1 give "sda1", "nvme0n1" and 2 give "nvme0n1p2". The buffer must hold
// BDEVNAME_SIZE bytes.
char *disk_name(gendisk *hd, int partno, char *buf) {
  if (!partno) {
    snprintf(buf, BDEVNAME_SIZE, "%s", hd->disk_name);
  } else {
    const size_t len = strlen(hd->disk_name);
    if (len && hd->disk_name[len - 1] >= '0' && hd->disk_name[len - 1] <= '9')
      snprintf(buf, BDEVNAME_SIZE, "%sp%d", hd->disk_name, partno);
    else
      snprintf(buf, BDEVNAME_SIZE, "%s%d", hd->disk_name, partno);
  }
  return buf;
}

const char *bio_devname(bio *b, char *buf) {
  if (!b->bi_disk) {
    snprintf(buf, BDEVNAME_SIZE, "?");
    return buf;
  }
  return disk_name(b->bi_disk, b->bi_partno, buf);
}

request_queue *bdev_get_queue(block_device *bdev) { return bdev->bd_disk->queue; }

const char *bdevname(block_device *bdev, char *buf) { return disk_name(bdev->bd_disk, bdev->bd_part->partno, buf); }

const char *__bdevname(u32 dev, char *buffer) {
  snprintf(buffer, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
  return buffer;
}

#if defined(ZAVIK_TARGET)

extern kobject *sysfs_dev_block_kobj;

namespace {

struct kobj_map *bdev_map;

// Extended numbers (major 259) of partitions beyond a disk's own minors.
DEFINE_IDR(ext_devt_idr);
DEFINE_SPINLOCK(ext_devt_lock);
// The IDR index is used as the minor, so the range is exactly what fits into MINORBITS.
constexpr int NR_EXT_DEVT = 1 << MINORBITS;

// A number no disk serves: ask for the module that would.
kobject *base_probe(u32 devt, int *, void *) {
  // The name with major and minor is tried first; the one with the major alone follows if that
  // request returns a positive result.
  if (__request_module(true, "block-major-%d-%d", MAJOR(devt), MINOR(devt)) > 0)
    (void)__request_module(true, "block-major-%d", MAJOR(devt));
  return nullptr;
}

kobject *block_depr;

// The order matters: dev_kobj is set before the class is registered, bdev_map exists before a disk
// can add its range to it, and block_depr is the directory in which register_disk makes a link for
// each disk.
int genhd_device_init() {
  block_class.dev_kobj = sysfs_dev_block_kobj;
  int error = class_register(&block_class);
  if (unlikely(error))
    return error;
  bdev_map = kobj_map_init(base_probe, &block_class_lock);
  blk_dev_init();
  register_blkdev(BLOCK_EXT_MAJOR, "blkext");
  block_depr = kobject_create_and_add("block", nullptr);
  return 0;
}

char *block_devnode(device *dev, umode_t *mode) {
  gendisk *disk = dev_to_disk(dev);
  if (dev->type == &part_type || !disk->devnode)
    return nullptr;
  return disk->devnode(disk, mode);
}

inline void set_uevent_suppress(device *dev, bool on) { dev->kobj.uevent_suppress = on; }

// ---- Disk attributes -------------------------------------------------------------

ssize_t disk_range_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%d\n", dev_to_disk(dev)->minors);
}
ssize_t disk_ext_range_show(device *dev, device_attribute *, char *buf) {
  gendisk *disk = dev_to_disk(dev);
  return sprintf(buf, "%d\n", disk_max_parts(disk));
}
ssize_t disk_removable_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%d\n", dev_to_disk(dev)->flags & GENHD_FL_REMOVABLE ? 1 : 0);
}
ssize_t disk_ro_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%d\n", get_disk_ro(dev_to_disk(dev)) ? 1 : 0);
}
// Reports -1 for a misaligned queue and 0 for a disk without one, so 0 does not tell an aligned
// queue from a missing one.
ssize_t disk_alignment_offset_show(device *dev, device_attribute *, char *buf) {
  request_queue *q = dev_to_disk(dev)->queue;
  const int v = !q ? 0 : q->limits.misaligned ? -1 : static_cast<int>(q->limits.alignment_offset);
  return sprintf(buf, "%d\n", v);
}
ssize_t disk_discard_alignment_show(device *dev, device_attribute *, char *buf) {
  request_queue *q = dev_to_disk(dev)->queue;
  const int v = !q ? 0 : q->limits.discard_misaligned ? -1 : static_cast<int>(q->limits.discard_alignment);
  return sprintf(buf, "%d\n", v);
}
ssize_t disk_capability_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%x\n", static_cast<unsigned int>(dev_to_disk(dev)->flags));
}

device_attribute dev_attr_range = {{"range", 0444}, disk_range_show, nullptr};
device_attribute dev_attr_ext_range = {{"ext_range", 0444}, disk_ext_range_show, nullptr};
device_attribute dev_attr_removable = {{"removable", 0444}, disk_removable_show, nullptr};
device_attribute dev_attr_ro = {{"ro", 0444}, disk_ro_show, nullptr};
device_attribute dev_attr_size = {{"size", 0444}, part_size_show, nullptr};
device_attribute dev_attr_alignment_offset = {{"alignment_offset", 0444}, disk_alignment_offset_show, nullptr};
device_attribute dev_attr_discard_alignment = {{"discard_alignment", 0444}, disk_discard_alignment_show, nullptr};
device_attribute dev_attr_capability = {{"capability", 0444}, disk_capability_show, nullptr};
device_attribute dev_attr_stat = {{"stat", 0444}, part_stat_show, nullptr};
device_attribute dev_attr_inflight = {{"inflight", 0444}, part_inflight_show, nullptr};

ssize_t disk_badblocks_show(device *dev, device_attribute *, char *page) {
  gendisk *disk = dev_to_disk(dev);
  if (!disk->bb)
    return sprintf(page, "\n");
  return badblocks_show(disk->bb, page, 0);
}

ssize_t disk_badblocks_store(device *dev, device_attribute *, const char *page, size_t len) {
  gendisk *disk = dev_to_disk(dev);
  if (!disk->bb)
    return -ENXIO;
  return badblocks_store(disk->bb, page, len, 0);
}

device_attribute dev_attr_badblocks = {{"badblocks", 0644}, disk_badblocks_show, disk_badblocks_store};

attribute *disk_attrs[] = {
    &dev_attr_range.attr,     &dev_attr_ext_range.attr,        &dev_attr_removable.attr,
    &dev_attr_ro.attr,        &dev_attr_size.attr,             &dev_attr_alignment_offset.attr,
    &dev_attr_discard_alignment.attr, &dev_attr_capability.attr, &dev_attr_stat.attr,
    &dev_attr_inflight.attr,  &dev_attr_badblocks.attr,        nullptr,
};

// "badblocks" shows only on a disk with a bad-block list.
umode_t disk_visible(kobject *kobj, attribute *a, int) {
  // sysfs asks this when the group is created, so a driver has to set disk->bb before the disk is
  // added for the file to appear.
  gendisk *disk = dev_to_disk(container_of(kobj, device, kobj));
  if (a == &dev_attr_badblocks.attr && !disk->bb)
    return 0;
  return a->mode;
}
const attribute_group disk_attr_group = {.is_visible = disk_visible, .attrs = disk_attrs};
const attribute_group *disk_attr_groups[] = {&disk_attr_group, nullptr};

void disk_replace_part_tbl_free(rcu_head *head) { kfree(container_of(head, disk_part_tbl, rcu)); }

// The last reference to the disk is gone.
void disk_release(device *dev) {
  gendisk *disk = dev_to_disk(dev);
  // The number is given back here and not in del_gendisk, so an extended minor is not reused while
  // someone still holds the disk.
  blk_free_devt(dev->devt);
  disk_release_events(disk);
  kfree(disk->random);
  if (disk_part_tbl *ptbl = disk->part_tbl) {
    // RCU readers may still be walking the table, so it is freed after a grace period.
    disk->part_tbl = nullptr;
    call_rcu(&ptbl->rcu, disk_replace_part_tbl_free);
  }
  kfree(disk->part0.info);
  percpu_ref_exit(&disk->part0.ref);
  if (disk->queue)
    blk_put_queue(disk->queue);
  kfree(disk);
}

const device_type disk_type = {.name = "disk", .groups = disk_attr_groups, .release = disk_release};

// ---- The device-number map --------------------------------------------------------

kobject *exact_match(u32, int *, void *data) { return &disk_to_dev(static_cast<gendisk *>(data))->kobj; }
// Takes the references while the map is being searched; -1 tells the lookup that the disk can no
// longer be had.
int exact_lock(u32, void *data) { return get_disk(static_cast<gendisk *>(data)) ? 0 : -1; }

// Device number as four hex digits padded to nine, or major:minor in hex.
char *bdevt_str(u32 devt, char *buf) {
  // Both forms fill nine characters, which with the terminator is the ten bytes a caller must
  // provide. 8:1 becomes "0801" and five spaces; 259:3 becomes "103:00003".
  if (MAJOR(devt) <= 0xff && MINOR(devt) <= 0xff) {
    char tbuf[10];
    snprintf(tbuf, sizeof(tbuf), "%02x%02x", MAJOR(devt), MINOR(devt));
    snprintf(buf, 10, "%-9s", tbuf);
  } else {
    snprintf(buf, 10, "%03x:%05x", MAJOR(devt), MINOR(devt));
  }
  return buf;
}

// Adds the disk's device, its /sys/block link and "holders" and "slaves",
// then announces it and its partitions.
void register_disk(device *parent, gendisk *disk) {
  device *ddev = disk_to_dev(disk);
  ddev->parent = parent;
  dev_set_name(ddev, "%s", disk->disk_name);
  // Events are held back until the links, the directories and the partitions are there, so that a
  // user space handler for the disk's add event finds them. The disk is announced before its
  // partitions.
  set_uevent_suppress(ddev, true);
  if (device_add(ddev))
    return;
  // If the link fails, the device is taken out again. Registration then goes on without sysfs
  // entries, which is why later steps test state_in_sysfs.
  if (sysfs_create_link(block_depr, &ddev->kobj, kobject_name(&ddev->kobj))) {
    device_del(ddev);
    return;
  }
  disk->part0.holder_dir = kobject_create_and_add("holders", &ddev->kobj);
  disk->slave_dir = kobject_create_and_add("slaves", &ddev->kobj);

  // Opening the whole disk once reads its partition table; a failing open
  // is ignored.
  if (disk_part_scan_enabled(disk) && get_capacity(disk)) {
    if (block_device *bdev = bdget_disk(disk, 0)) {
      bdev->bd_invalidated = true;
      if (!blkdev_get(bdev, FMODE_READ, nullptr))
        blkdev_put(bdev, FMODE_READ);
    }
  }

  set_uevent_suppress(ddev, false);
  kobject_uevent(&ddev->kobj, KOBJ_ADD);
  disk_part_iter piter;
  disk_part_iter_init(&piter, disk, 0);
  while (hd_struct *part = disk_part_iter_next(&piter))
    kobject_uevent(&part_to_dev(part)->kobj, KOBJ_ADD);
  disk_part_iter_exit(&piter);
}

// ---- /proc/partitions and /proc/diskstats -------------------------------------------

void *disk_seqf_start(seq_file *seqf, loff_t *pos) {
  // The iterator lives from start to stop and is allocated anew for each pass; private_data
  // carries it between the calls.
  auto *iter = static_cast<class_dev_iter *>(kmalloc(sizeof(class_dev_iter), GFP_KERNEL));
  if (!iter)
    return ERR_PTR(-ENOMEM);
  seqf->private_data = iter;
  class_dev_iter_init(iter, &block_class, nullptr, &disk_type);
  // Steps over the disks already shown: *pos 0 takes the first disk, and *pos 2 calls the iterator
  // three times and takes the third. Running out of disks ends the listing.
  loff_t skip = *pos;
  device *dev;
  do {
    dev = class_dev_iter_next(iter);
    if (!dev)
      return nullptr;
  } while (skip--);
  return dev_to_disk(dev);
}

void *disk_seqf_next(seq_file *seqf, void *, loff_t *pos) {
  ++*pos;
  device *dev = class_dev_iter_next(static_cast<class_dev_iter *>(seqf->private_data));
  return dev ? dev_to_disk(dev) : nullptr;
}

void disk_seqf_stop(seq_file *seqf, void *) {
  // seq_file calls stop after a failed start too, and then there may be no iterator to release.
  if (auto *iter = static_cast<class_dev_iter *>(seqf->private_data)) {
    class_dev_iter_exit(iter);
    kfree(iter);
    seqf->private_data = nullptr;
  }
}

void *show_partition_start(seq_file *seqf, loff_t *pos) {
  void *p = disk_seqf_start(seqf, pos);
  // The header belongs to position 0, so a read that resumes further on does not repeat it. With
  // no disk at all the file stays empty.
  if (!IS_ERR_OR_NULL(p) && !*pos)
    seq_puts(seqf, "major minor  #blocks  name\n\n");
  return p;
}

int show_partition(seq_file *seqf, void *v) {
  auto *sgp = static_cast<gendisk *>(v);
  // Leaves out disks without capacity, removable disks that cannot have partitions and those that
  // ask not to be listed. Returning 0 without printing skips the entry but not the ones after it.
  if (!get_capacity(sgp) || (!disk_max_parts(sgp) && (sgp->flags & GENHD_FL_REMOVABLE)) ||
      (sgp->flags & GENHD_FL_SUPPRESS_PARTITION_INFO))
    return 0;
  disk_part_iter piter;
  disk_part_iter_init(&piter, sgp, DISK_PITER_INCL_PART0);
  char buf[BDEVNAME_SIZE];
  while (hd_struct *part = disk_part_iter_next(&piter))
    seq_printf(seqf, "%4d  %7d %10llu %s\n", MAJOR(part_devt(part)), MINOR(part_devt(part)),
               static_cast<unsigned long long>(part->nr_sects >> 1), disk_name(sgp, part->partno, buf));
  disk_part_iter_exit(&piter);
  return 0;
}

const seq_operations partitions_op = {
    .start = show_partition_start, .stop = disk_seqf_stop, .next = disk_seqf_next, .show = show_partition};

int diskstats_show(seq_file *seqf, void *v) {
  auto *gp = static_cast<gendisk *>(v);
  disk_part_iter piter;
  // This flag lists the whole disk even at zero capacity, while partitions without sectors are
  // left out.
  disk_part_iter_init(&piter, gp, DISK_PITER_INCL_EMPTY_PART0);
  char buf[BDEVNAME_SIZE];
  while (hd_struct *hd = disk_part_iter_next(&piter)) {
    unsigned int inflight[2];
    // Brings the time counters up to the present before they are read; they would otherwise lag
    // behind for requests still in flight.
    part_round_stats(gp->queue, 0, hd);
    part_in_flight(gp->queue, hd, inflight);
    const disk_stats &st = hd->dkstats;
    seq_printf(seqf, "%4d %7d %s %lu %lu %lu %u %lu %lu %lu %u %u %u %u\n", MAJOR(part_devt(hd)),
               MINOR(part_devt(hd)), disk_name(gp, hd->partno, buf), st.ios[0], st.merges[0], st.sectors[0],
               jiffies_to_msecs(st.ticks[0]), st.ios[1], st.merges[1], st.sectors[1], jiffies_to_msecs(st.ticks[1]),
               inflight[0], jiffies_to_msecs(st.io_ticks), jiffies_to_msecs(st.time_in_queue));
  }
  disk_part_iter_exit(&piter);
  return 0;
}

const seq_operations diskstats_op = {
    .start = disk_seqf_start, .stop = disk_seqf_stop, .next = disk_seqf_next, .show = diskstats_show};

int partitions_open(inode *, file *f) { return seq_open(f, &partitions_op); }
int diskstats_open(inode *, file *f) { return seq_open(f, &diskstats_op); }

const file_operations proc_partitions_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = partitions_open, .release = seq_release};
const file_operations proc_diskstats_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = diskstats_open, .release = seq_release};

int proc_genhd_init() {
  proc_create("diskstats", 0444, nullptr, &proc_diskstats_operations);
  proc_create("partitions", 0444, nullptr, &proc_partitions_operations);
  return 0;
}

}  // namespace

class_ block_class = {.name = "block", .devnode = block_devnode};

void blk_register_region(u32 devt, unsigned long range, module *owner, kobj_probe_t *probe,
                         int (*lock)(u32, void *), void *data) {
  (void)kobj_map(bdev_map, devt, range, owner, probe, lock, data);
}

void blk_unregister_region(u32 devt, unsigned long range) { kobj_unmap(bdev_map, devt, range); }

// Numbers below disk->minors follow from the disk's own range: with 8:16 and 16 minors, partition
// 3 is 8:19. Partition 16 no longer fits and gets an extended number, whose IDR entry points at
// the part so that get_gendisk can find it.
int blk_alloc_devt(hd_struct *part, u32 *devt) {
  gendisk *disk = part_to_disk(part);
  if (part->partno < disk->minors) {
    *devt = MKDEV(static_cast<u32>(disk->major), static_cast<u32>(disk->first_minor + part->partno));
    return 0;
  }
  // Memory is set aside here, where sleeping is allowed, because the allocation itself runs under
  // a spinlock and must not wait. The matching idr_preload_end follows once the lock is dropped.
  idr_preload(GFP_KERNEL);
  unsigned long flags;
  spin_lock_irqsave(&ext_devt_lock, flags);
  const int idx = idr_alloc(&ext_devt_idr, part, 0, NR_EXT_DEVT, GFP_NOWAIT);
  spin_unlock_irqrestore(&ext_devt_lock, flags);
  idr_preload_end();
  if (idx < 0)
    return idx == -ENOSPC ? -EBUSY : idx;
  *devt = MKDEV(BLOCK_EXT_MAJOR, static_cast<u32>(idx));
  return 0;
}

// Ordinary numbers need no release. Zero is accepted, so disk_release can call this for a disk
// that was allocated but not given a number.
void blk_free_devt(u32 devt) {
  if (devt && MAJOR(devt) == BLOCK_EXT_MAJOR) {
    unsigned long flags;
    spin_lock_irqsave(&ext_devt_lock, flags);
    idr_remove(&ext_devt_idr, static_cast<int>(MINOR(devt)));
    spin_unlock_irqrestore(&ext_devt_lock, flags);
  }
}

// ---- Disks ------------------------------------------------------------------------

gendisk *alloc_disk(int minors) { return alloc_disk_node(minors, -1); }

gendisk *alloc_disk_node(int minors, int node_id) {
  if (minors > DISK_MAX_PARTS) {
    printk(KERN_ERR "block: can't allocated more than %d partitions\n", DISK_MAX_PARTS);
    minors = DISK_MAX_PARTS;
  }
  auto *disk = static_cast<gendisk *>(kzalloc(sizeof(gendisk), GFP_KERNEL));
  if (!disk)
    return nullptr;
  // Until device_initialize the disk has no reference count, so the error paths here undo each
  // step by hand. After it, the disk must be given up with put_disk, which ends in disk_release.
  if (percpu_ref_init(&disk->part0.ref, __delete_partition, 0, GFP_KERNEL)) {
    kfree(disk);
    return nullptr;
  }
  disk->node_id = node_id;
  disk->part0.disk = disk;
  // Slot 0 of the one-slot table is the whole disk.
  if (disk_expand_part_tbl(disk, 0)) {
    percpu_ref_exit(&disk->part0.ref);
    kfree(disk);
    return nullptr;
  }
  // From here on the table is present and slot 0 is filled. The partition iterator relies on this,
  // as it reads the table's length without a null test.
  disk->part_tbl->part[0] = &disk->part0;
  disk->minors = minors;
  rand_initialize_disk(disk);
  device *ddev = disk_to_dev(disk);
  device_initialize(ddev);
  ddev->cls = &block_class;
  ddev->type = &disk_type;
  return disk;
}

// Takes a reference on the driver's module, then one on the disk. put_disk returns just the
// second, so the caller has to release the module separately. Null means that the disk has no
// operations, its module is going away or its last reference is gone.
kobject *get_disk(gendisk *disk) {
  if (!disk->fops)
    return nullptr;
  module *owner = disk->fops->owner;
  if (owner && !try_module_get(owner))
    return nullptr;
  kobject *kobj = kobject_get_unless_zero(&disk_to_dev(disk)->kobj);
  if (!kobj) {
    module_put(owner);
    return nullptr;
  }
  return kobj;
}

void put_disk(gendisk *disk) {
  if (disk)
    kobject_put(&disk_to_dev(disk)->kobj);
}

void device_add_disk(device *parent, gendisk *disk) {
  // A disk with minors of its own needs a major or a first minor to go with them; one without has
  // to allow extended numbers.
  WARN_ON(disk->minors && !(disk->major || disk->first_minor));
  WARN_ON(!disk->minors && !(disk->flags & GENHD_FL_EXT_DEVT));
  disk->flags |= GENHD_FL_UP;

  u32 devt;
  if (blk_alloc_devt(&disk->part0, &devt)) {
    WARN_ON(1);
    return;
  }
  disk_to_dev(disk)->devt = devt;
  // Written back because the number may have come from the extended range: a disk with no minors
  // of its own ends up with BLOCK_EXT_MAJOR and the allocated index.
  disk->major = static_cast<int>(MAJOR(devt));
  disk->first_minor = static_cast<int>(MINOR(devt));

  // Done before register_disk, which may open the disk: the event record then exists but is still
  // blocked.
  disk_alloc_events(disk);
  request_queue *q = disk->queue;
  if (q)
    WARN_ON(bdi_register_owner(q->backing_dev_info, disk_to_dev(disk)));
  // The range is in the map before register_disk, so that the disk can be found by its number when
  // it is opened to read the partition table.
  blk_register_region(disk_devt(disk), static_cast<unsigned long>(disk->minors), nullptr, exact_match, exact_lock, disk);
  register_disk(parent, disk);
  blk_register_queue(disk);
  if (q) {
    // Dropped when the disk is released.
    WARN_ON_ONCE(!blk_get_queue(q));
    backing_dev_info *bdi = q->backing_dev_info;
    if (disk_to_dev(disk)->kobj.state_in_sysfs && bdi->dev)
      WARN_ON(sysfs_create_link(&disk_to_dev(disk)->kobj, &bdi->dev->kobj, "bdi"));
  }
  // Last, because it lifts the block and starts the first check, which can send a change event; by
  // now the add event is out.
  disk_add_events(disk);
}

void del_gendisk(gendisk *disk) {
  // Comes first, so no event check calls the driver while the disk is being taken apart.
  disk_del_events(disk);

  disk_part_iter piter;
  // Includes partitions without sectors, since they have to go as well. The walk runs from the
  // highest number down and stops before slot 0; the whole disk is dealt with after the loop.
  disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY | DISK_PITER_REVERSE);
  while (hd_struct *part = disk_part_iter_next(&piter)) {
    invalidate_partition(disk, part->partno);
    bdev_unhash_inode(part_devt(part));
    delete_partition(disk, part->partno);
  }
  disk_part_iter_exit(&piter);

  invalidate_partition(disk, 0);
  bdev_unhash_inode(disk_devt(disk));
  // Set to zero after the invalidations above, which still write dirty data to the disk.
  set_capacity(disk, 0);
  disk->flags &= ~GENHD_FL_UP;

  device *ddev = disk_to_dev(disk);
  // Remembered now because device_del at the end must run exactly when the device was added.
  const bool in_sysfs = ddev->kobj.state_in_sysfs;
  if (in_sysfs)
    sysfs_remove_link(&ddev->kobj, "bdi");
  if (disk->queue) {
    bdi_unregister(disk->queue->backing_dev_info);
    blk_unregister_queue(disk);
  } else {
    WARN_ON(1);
  }
  blk_unregister_region(disk_devt(disk), static_cast<unsigned long>(disk->minors));

  memset(&disk->part0.dkstats, 0, sizeof(disk->part0.dkstats));
  disk->part0.stamp = 0;
  kobject_put(disk->part0.holder_dir);
  kobject_put(disk->slave_dir);
  disk->part0.holder_dir = nullptr;
  disk->slave_dir = nullptr;
  // A disk whose device could not be added has nothing more in sysfs.
  if (in_sysfs) {
    sysfs_remove_link(block_depr, dev_name(ddev));
    // Takes the device out of sysfs but does not free the disk; that waits for the last reference.
    device_del(ddev);
  }
}

// Finds a disk by number, through the map for ordinary majors and through the IDR for the extended
// one, and stores the partition number in *partno. The result carries the references of get_disk;
// on null there is nothing to give back.
gendisk *get_gendisk(u32 devt, int *partno) {
  gendisk *disk = nullptr;
  if (MAJOR(devt) != BLOCK_EXT_MAJOR) {
    if (kobject *kobj = kobj_lookup(bdev_map, devt, partno))
      disk = dev_to_disk(kobj_to_dev(kobj));
  } else {
    unsigned long flags;
    // Held until get_disk has its references, so blk_free_devt cannot remove the entry between the
    // lookup and the reference.
    spin_lock_irqsave(&ext_devt_lock, flags);
    auto *part = static_cast<hd_struct *>(idr_find(&ext_devt_idr, static_cast<int>(MINOR(devt))));
    if (part && get_disk(part_to_disk(part))) {
      *partno = part->partno;
      disk = part_to_disk(part);
    }
    spin_unlock_irqrestore(&ext_devt_lock, flags);
  }
  return disk;
}

hd_struct *disk_get_part(gendisk *disk, int partno) {
  // The reference is taken inside the read section, because outside it the partition could be
  // freed before it is counted. Each non-null result needs a disk_put_part.
  rcu_read_lock();
  hd_struct *part = __disk_get_part(disk, partno);
  if (part)
    get_device(part_to_dev(part));
  rcu_read_unlock();
  return part;
}

void disk_put_part(hd_struct *part) {
  if (part)
    put_device(part_to_dev(part));
}

block_device *bdget_disk(gendisk *disk, int partno) {
  block_device *bdev = nullptr;
  if (hd_struct *part = disk_get_part(disk, partno)) {
    // The part is needed for its number alone, so its reference is dropped at once. The caller
    // owes a bdput for a non-null result.
    bdev = bdget(part_devt(part));
    disk_put_part(part);
  }
  return bdev;
}

int invalidate_partition(gendisk *disk, int partno) {
  int res = 0;
  if (block_device *bdev = bdget_disk(disk, partno)) {
    // Dirty data is written out first, since the invalidation that follows throws away what is
    // left in the cache. A missing partition counts as success and returns 0.
    fsync_bdev(bdev);
    res = __invalidate_device(bdev, true);
    bdput(bdev);
  }
  return res;
}

namespace {

void set_disk_ro_uevent(gendisk *gd, int ro) {
  // A writable array and not a pointer to a literal, because index 8, the digit after "DISK_RO=",
  // is overwritten when the disk becomes writable.
  char event[] = "DISK_RO=1";
  char *envp[] = {event, nullptr};
  if (!ro)
    event[8] = '0';
  kobject_uevent_env(&disk_to_dev(gd)->kobj, KOBJ_CHANGE, envp);
}

}  // namespace

void set_disk_ro(gendisk *disk, int flag) {
  // User space is told just when the whole disk's state changes. The partitions are set either
  // way, so a partition changed on its own with set_device_ro is brought back in line.
  if (disk->part0.policy != flag) {
    set_disk_ro_uevent(disk, flag);
    disk->part0.policy = flag;
  }
  disk_part_iter piter;
  disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
  while (hd_struct *part = disk_part_iter_next(&piter))
    part->policy = flag;
  disk_part_iter_exit(&piter);
}

void set_device_ro(block_device *bdev, int flag) { bdev->bd_part->policy = flag; }
int bdev_read_only(block_device *bdev) { return bdev ? bdev->bd_part->policy : 0; }

// ---- Partition iteration -------------------------------------------------------------

void disk_part_iter_init(disk_part_iter *piter, gendisk *disk, unsigned int flags) {
  // With part set to null, the first call of disk_part_iter_next has no reference to drop. For a
  // table of length 5, a reverse walk starts at slot 4 and a forward one at 0 or 1, depending on
  // whether the whole disk is wanted.
  piter->disk = disk;
  piter->part = nullptr;
  if (flags & DISK_PITER_REVERSE)
    piter->idx = disk->part_tbl->len - 1;
  else if (flags & (DISK_PITER_INCL_PART0 | DISK_PITER_INCL_EMPTY_PART0))
    piter->idx = 0;
  else
    piter->idx = 1;
  piter->flags = flags;
}

hd_struct *disk_part_iter_next(disk_part_iter *piter) {
  // The iterator holds a single reference, so the part it returned last may go away with this
  // call. A caller that wants to keep one longer must take its own reference.
  disk_put_part(piter->part);
  piter->part = nullptr;
  rcu_read_lock();
  // Fetched again on each call, because the read lock is not held between calls and the table may
  // have been replaced by a longer one. The position is an index, so it stays valid.
  disk_part_tbl *ptbl = rcu_dereference(piter->disk->part_tbl);
  int inc, end;
  if (piter->flags & DISK_PITER_REVERSE) {
    inc = -1;
    // The end is one past the last slot visited: -1 lets a reverse walk include slot 0, and 0
    // stops it after slot 1.
    end = (piter->flags & (DISK_PITER_INCL_PART0 | DISK_PITER_INCL_EMPTY_PART0)) ? -1 : 0;
  } else {
    inc = 1;
    end = ptbl->len;
  }
  for (; piter->idx != end; piter->idx += inc) {
    hd_struct *part = rcu_dereference(ptbl->part[piter->idx]);
    if (!part)
      continue;
    // Parts without sectors are skipped unless the caller asked for empty ones, or for an empty
    // whole disk and this is slot 0.
    if (!part->nr_sects && !(piter->flags & DISK_PITER_INCL_EMPTY) &&
        !(piter->flags & DISK_PITER_INCL_EMPTY_PART0 && piter->idx == 0))
      continue;
    get_device(part_to_dev(part));
    piter->part = part;
    // The break skips the loop's own step, so the index is moved on here; otherwise the next call
    // would return the same part again.
    piter->idx += inc;
    break;
  }
  rcu_read_unlock();
  return piter->part;
}

// Needed when a loop is left early, as the last part is still referenced then. After a full walk
// there is nothing to drop and the call does no harm.
void disk_part_iter_exit(disk_part_iter *piter) {
  disk_put_part(piter->part);
  piter->part = nullptr;
}

// ---- Finding disks by name, and the boot listing ---------------------------------------

u32 blk_lookup_devt(const char *name, int partno) {
  u32 devt = 0;
  class_dev_iter iter;
  class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
  while (device *dev = class_dev_iter_next(&iter)) {
    gendisk *disk = dev_to_disk(dev);
    if (strcmp(dev_name(dev), name))
      continue;
    // A disk at 8:16 with 16 minors gives 8:19 for partition 3, whether or not it exists.
    if (partno < disk->minors) {
      // The disk may not have this partition yet: its number is reserved.
      devt = MKDEV(MAJOR(dev->devt), MINOR(dev->devt) + static_cast<u32>(partno));
      break;
    }
    // Beyond the disk's minors the number cannot be worked out, so the partition has to exist. If
    // it does not, the search goes on and the result stays 0.
    if (hd_struct *part = disk_get_part(disk, partno)) {
      devt = part_devt(part);
      disk_put_part(part);
      break;
    }
  }
  class_dev_iter_exit(&iter);
  return devt;
}

void printk_all_partitions() {
  class_dev_iter iter;
  class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
  while (device *dev = class_dev_iter_next(&iter)) {
    gendisk *disk = dev_to_disk(dev);
    if (get_capacity(disk) == 0 || (disk->flags & GENHD_FL_SUPPRESS_PARTITION_INFO))
      continue;
    disk_part_iter piter;
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_PART0);
    while (hd_struct *part = disk_part_iter_next(&piter)) {
      const bool is_part0 = part == &disk->part0;
      // The tail carries the line's newline. For the whole disk it also names the parent device's
      // driver, or says that none is known.
      char devt_buf[10], name_buf[BDEVNAME_SIZE], tail[48];
      if (!is_part0)
        snprintf(tail, sizeof(tail), "\n");
      else if (dev->parent && dev->parent->driver)
        snprintf(tail, sizeof(tail), " driver: %s\n", dev->parent->driver->name);
      else
        snprintf(tail, sizeof(tail), " (driver?)\n");
      // Sectors of 512 bytes are halved to give KiB: 2048 sectors print as 1024. Partitions are
      // indented by two spaces under their disk.
      printk("%s%s %10llu %s %s%s", is_part0 ? "" : "  ", bdevt_str(part_devt(part), devt_buf),
             static_cast<unsigned long long>(part->nr_sects >> 1), disk_name(disk, part->partno, name_buf),
             part->info ? part->info->uuid : "", tail);
    }
    disk_part_iter_exit(&piter);
  }
  class_dev_iter_exit(&iter);
}

blk_subsys_initcall(genhd_device_init, "415");
blk_device_initcall(proc_genhd_init, "410");

#endif

}  // namespace zavik
