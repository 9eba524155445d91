// Partitions of a disk: their devices and files, adding and deleting them,
// and the rescan that replaces them with what the table says.
#if defined(ZAVIK_TARGET)

#include <zavik/ctype.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/genhd.h>
#include <zavik/jiffies.h>
#include <zavik/kobject.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "blk.h"
#include "partitions/check.h"

namespace zavik {

namespace {

// Turns the entries that check_partition returns into block devices with sysfs attributes, and
// takes those devices down again. rescan_partitions drives this: drop_partitions empties the
// disk's table, the parsers run, and add_partition publishes one hd_struct for each usable entry.
// Teardown has stages, because I/O and lockless readers may still hold a partition:
// delete_partition unpublishes it and kills its reference, __delete_partition runs when the last
// I/O reference goes, an RCU callback drops the device reference, and part_release frees the
// memory. The shared state is disk->part_tbl, which is written with rcu_assign_pointer.
ssize_t part_partition_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%d\n", dev_to_part(dev)->partno);
}
ssize_t part_start_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%llu\n", static_cast<unsigned long long>(dev_to_part(dev)->start_sect));
}
ssize_t part_ro_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%d\n", dev_to_part(dev)->policy ? 1 : 0);
}
ssize_t part_alignment_offset_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%llu\n", static_cast<unsigned long long>(dev_to_part(dev)->alignment_offset));
}
ssize_t part_discard_alignment_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%u\n", dev_to_part(dev)->discard_alignment);
}
ssize_t whole_disk_show(device *, device_attribute *, char *) { return 0; }

device_attribute dev_attr_partition = {{"partition", 0444}, part_partition_show, nullptr};
device_attribute dev_attr_start = {{"start", 0444}, part_start_show, nullptr};
device_attribute dev_attr_size = {{"size", 0444}, part_size_show, nullptr};
device_attribute dev_attr_ro = {{"ro", 0444}, part_ro_show, nullptr};
device_attribute dev_attr_alignment_offset = {{"alignment_offset", 0444}, part_alignment_offset_show, nullptr};
device_attribute dev_attr_discard_alignment = {{"discard_alignment", 0444}, part_discard_alignment_show, nullptr};
device_attribute dev_attr_stat = {{"stat", 0444}, part_stat_show, nullptr};
device_attribute dev_attr_inflight = {{"inflight", 0444}, part_inflight_show, nullptr};
// Kept out of part_attrs, so an ordinary partition has no such file; add_partition creates it only
// for ADDPART_FLAG_WHOLEDISK. Its presence is the information, as reading it yields no bytes.
device_attribute dev_attr_whole_disk = {{"whole_disk", 0444}, whole_disk_show, nullptr};

attribute *part_attrs[] = {
    &dev_attr_partition.attr,        &dev_attr_start.attr, &dev_attr_size.attr,     &dev_attr_ro.attr,
    &dev_attr_alignment_offset.attr, &dev_attr_discard_alignment.attr, &dev_attr_stat.attr,
    &dev_attr_inflight.attr,         nullptr,
};
const attribute_group part_attr_group = {.attrs = part_attrs};
const attribute_group *part_attr_groups[] = {&part_attr_group, nullptr};

// Runs when the last device reference is dropped, whether after a deletion or from a failed
// add_partition. It owns the device number, the info copy and the record itself, so once
// device_initialize has run those must not be freed by hand.
void part_release(device *dev) {
  hd_struct *p = dev_to_part(dev);
  blk_free_devt(dev->devt);
  kfree(p->info);
  percpu_ref_exit(&p->ref);
  kfree(p);
}

int part_uevent(device *dev, kobj_uevent_env *env) {
  hd_struct *part = dev_to_part(dev);
  add_uevent_var(env, "PARTN=%u", static_cast<unsigned int>(part->partno));
  // The name is optional: info is null for entries without metadata, and an empty volname, as
  // set_info leaves for DOS partitions, adds no PARTNAME variable.
  if (part->info && part->info->volname[0])
    add_uevent_var(env, "PARTNAME=%s", reinterpret_cast<const char *>(part->info->volname));
  return 0;
}

// After the grace period readers of the table may still be in: the record
// goes with its device's last reference.
void delete_partition_rcu_cb(rcu_head *head) {
  hd_struct *part = container_of(head, hd_struct, rcu_head_);
  // A zero start and length leave the record describing no sectors for whoever still holds a
  // device reference after this callback.
  part->start_sect = 0;
  part->nr_sects = 0;
  memset(&part->dkstats, 0, sizeof(part->dkstats));
  put_device(part_to_dev(part));
}

}  // namespace

const device_type part_type = {
    .name = "partition", .groups = part_attr_groups, .uevent = part_uevent, .release = part_release};

ssize_t part_size_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%llu\n", static_cast<unsigned long long>(dev_to_part(dev)->nr_sects));
}

ssize_t part_stat_show(device *dev, device_attribute *, char *buf) {
  hd_struct *p = dev_to_part(dev);
  request_queue *q = part_to_disk(p)->queue;
  unsigned int inflight[2];
  // Brings the time counters up to date before they are printed; without it io_ticks and
  // time_in_queue would lag behind the I/O still in progress.
  part_round_stats(q, 0, p);
  part_in_flight(q, p, inflight);
  const disk_stats &st = p->dkstats;
  // The first four columns are reads (index 0), the next four writes (index 1), then come the
  // requests in flight and the two time totals. User space parses these by position, so order and
  // count must stay as they are.
  return sprintf(buf, "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u\n", st.ios[0], st.merges[0],
                 static_cast<unsigned long long>(st.sectors[0]), jiffies_to_msecs(st.ticks[0]), st.ios[1],
                 st.merges[1], static_cast<unsigned long long>(st.sectors[1]), jiffies_to_msecs(st.ticks[1]),
                 inflight[0], jiffies_to_msecs(st.io_ticks), jiffies_to_msecs(st.time_in_queue));
}

ssize_t part_inflight_show(device *dev, device_attribute *, char *buf) {
  hd_struct *p = dev_to_part(dev);
  unsigned int inflight[2];
  part_in_flight_rw(part_to_disk(p)->queue, p, inflight);
  return sprintf(buf, "%8u %8u\n", inflight[0], inflight[1]);
}

// The last reference of I/O mapped to the partition is gone.
void __delete_partition(percpu_ref *ref) {
  hd_struct *part = container_of(ref, hd_struct, ref);
  call_rcu(&part->rcu_head_, delete_partition_rcu_cb);
}

// Starts the removal and returns without waiting for I/O to finish, so the hd_struct may outlive
// this call. A number outside the table or an empty slot is ignored.
void delete_partition(gendisk *disk, int partno) {
  disk_part_tbl *ptbl = disk->part_tbl;
  if (partno >= ptbl->len)
    return;
  hd_struct *part = ptbl->part[partno];
  if (!part)
    return;
  // Clearing the slot comes first, so that new lookups through the table miss the partition before
  // its device and reference are taken apart.
  rcu_assign_pointer(ptbl->part[partno], static_cast<hd_struct *>(nullptr));
  rcu_assign_pointer(ptbl->last_lookup, static_cast<hd_struct *>(nullptr));
  kobject_put(part->holder_dir);
  part->holder_dir = nullptr;
  // Removes the device from sysfs but keeps its memory: the reference from device_initialize is
  // dropped later, in delete_partition_rcu_cb.
  device_del(part_to_dev(part));
  // Drops the initial reference taken by percpu_ref_init. If no I/O holds another,
  // __delete_partition follows at once, otherwise when the last such I/O completes.
  percpu_ref_kill(&part->ref);
}

// Returns the new partition or an ERR_PTR, never null, so callers must test with IS_ERR. start and
// len are in 512-byte sectors, and info is copied, which lets the caller free its parse result
// afterwards.
hd_struct *add_partition(gendisk *disk, int partno, u64 start, u64 len, int flags, partition_meta_info *info) {
  int err = disk_expand_part_tbl(disk, partno);
  if (err)
    return static_cast<hd_struct *>(ERR_PTR(err));
  // Read only after the expansion, because growing the table may replace the one that
  // disk->part_tbl points to.
  disk_part_tbl *ptbl = disk->part_tbl;
  if (ptbl->part[partno])
    return static_cast<hd_struct *>(ERR_PTR(-EBUSY));

  auto *p = static_cast<hd_struct *>(kzalloc(sizeof(hd_struct), GFP_KERNEL));
  if (!p)
    return static_cast<hd_struct *>(ERR_PTR(-ENOMEM));
  p->start_sect = start;
  if (request_queue *q = disk->queue) {
    p->alignment_offset = queue_limit_alignment_offset(&q->limits, start);
    p->discard_alignment = queue_limit_discard_alignment(&q->limits, start);
  }
  p->nr_sects = len;
  p->partno = partno;
  p->policy = get_disk_ro(disk);
  p->disk = disk;
  if (info) {
    p->info = static_cast<partition_meta_info *>(kmalloc(sizeof(*info), GFP_KERNEL));
    if (!p->info) {
      // A plain kfree is right only up to here, while the embedded device is not yet initialized.
      // Later failures go through put_device and part_release.
      kfree(p);
      return static_cast<hd_struct *>(ERR_PTR(-ENOMEM));
    }
    memcpy(p->info, info, sizeof(*info));
  }

  device *ddev = disk_to_dev(disk);
  device *pdev = part_to_dev(p);
  device_initialize(pdev);
  const char *dname = dev_name(ddev);
  const size_t dlen = strlen(dname);
  // A disk name ending in a digit needs a separator to keep the partition number readable: "sda"
  // with partition 1 becomes "sda1", but "mmcblk0" becomes "mmcblk0p1".
  if (dlen && isdigit(dname[dlen - 1]))
    dev_set_name(pdev, "%sp%d", dname, partno);
  else
    dev_set_name(pdev, "%s%d", dname, partno);
  pdev->cls = &block_class;
  pdev->type = &part_type;
  pdev->parent = ddev;

  u32 devt;
  err = blk_alloc_devt(p, &devt);
  if (err) {
    // The release must not free a number that was never taken.
    put_device(pdev);
    return static_cast<hd_struct *>(ERR_PTR(err));
  }
  pdev->devt = devt;

  // Holds back the event that device_add would send, so that user space does not see the partition
  // before its "holders" directory exists. The KOBJ_ADD below is sent in its place.
  pdev->kobj.uevent_suppress = 1;
  err = device_add(pdev);
  if (err) {
    put_device(pdev);
    return static_cast<hd_struct *>(ERR_PTR(err));
  }
  err = -ENOMEM;
  p->holder_dir = kobject_create_and_add("holders", &pdev->kobj);
  if (!p->holder_dir)
    goto out_del;
  pdev->kobj.uevent_suppress = 0;
  if (flags & ADDPART_FLAG_WHOLEDISK) {
    err = device_create_file(pdev, &dev_attr_whole_disk);
    if (err)
      goto out_del;
  }
  err = percpu_ref_init(&p->ref, __delete_partition, 0, GFP_KERNEL);
  if (err)
    goto out_del;

  // Publication comes last: from here on lookups can find the partition and take references, so
  // every field and the percpu reference must already be set up.
  rcu_assign_pointer(ptbl->part[partno], p);
  // A disk that suppresses its own events suppresses those of its partitions too.
  if (!ddev->kobj.uevent_suppress)
    kobject_uevent(&pdev->kobj, KOBJ_ADD);
  return p;

out_del:
  // Also reached with holder_dir null, which kobject_put accepts. device_del undoes device_add,
  // and put_device then hands the record to part_release.
  kobject_put(p->holder_dir);
  device_del(pdev);
  put_device(pdev);
  return static_cast<hd_struct *>(ERR_PTR(err));
}

namespace {

// Drops every partition unless one is open or a file system is mounted.
int drop_partitions(gendisk *disk, block_device *bdev) {
  if (bdev->bd_part_count || bdev->bd_super)
    return -EBUSY;
  // Deals with the cached data of the whole disk before any partition goes; a failure here leaves
  // all partitions in place.
  const int res = invalidate_partition(disk, 0);
  if (res)
    return res;
  disk_part_iter piter;
  // Empty partitions are included, because a record of zero length still occupies a slot and has a
  // device to remove.
  disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
  while (hd_struct *part = disk_part_iter_next(&piter))
    delete_partition(disk, part->partno);
  disk_part_iter_exit(&piter);
  return 0;
}

}  // namespace

// Returns true if the caller should scan again. The flag lets this succeed once per disk, which
// keeps the rescan loop in rescan_partitions finite. Both messages complete a line that the caller
// began without a newline.
bool disk_unlock_native_capacity(gendisk *disk) {
  const block_device_operations *bdops = disk->fops;
  if (bdops && bdops->unlock_native_capacity && !(disk->flags & GENHD_FL_NATIVE_CAPACITY)) {
    printk(KERN_CONT "enabling native capacity\n");
    bdops->unlock_native_capacity(disk);
    disk->flags |= GENHD_FL_NATIVE_CAPACITY;
    return true;
  }
  printk(KERN_CONT "truncated\n");
  return false;
}

int rescan_partitions(gendisk *disk, block_device *bdev) {
  parsed_partitions *state = nullptr;
rescan:
  // A repeated pass still owns the previous result and must free it; an error pointer or null owns
  // nothing.
  if (!IS_ERR_OR_NULL(state)) {
    free_partitions(state);
    state = nullptr;
  }
  // On a repeated pass this also deletes the partitions that the earlier pass had already added,
  // so the new scan starts from an empty table.
  int res = drop_partitions(disk, bdev);
  if (res)
    return res;
  if (disk->fops && disk->fops->revalidate_disk)
    disk->fops->revalidate_disk(disk);
  check_disk_size_change(disk, bdev);
  bdev->bd_invalidated = false;
  // A disk without capacity or without a recognised table counts as success and simply has no
  // partitions.
  if (!get_capacity(disk) || !(state = check_partition(disk, bdev)))
    return 0;
  if (IS_ERR(state)) {
    // A table past the end may fit once the native capacity is unlocked.
    if (PTR_ERR(state) == -ENOSPC) {
      printk(KERN_WARNING "%s: partition table beyond EOD, ", disk->disk_name);
      if (disk_unlock_native_capacity(disk))
        goto rescan;
    }
    return -EIO;
  }
  if (state->access_beyond_eod) {
    printk(KERN_WARNING "%s: partition table partially beyond EOD, ", disk->disk_name);
    if (disk_unlock_native_capacity(disk))
      goto rescan;
  }

  kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);

  int highest = 0;
  for (int p = 1; p < state->limit; p++) {
    if (state->parts[p].size)
      highest = p;
  }
  // Grows the table once to the highest number in use instead of step by step. The result can be
  // ignored, as add_partition expands the table itself and reports failure.
  disk_expand_part_tbl(disk, highest);

  for (int p = 1; p < state->limit; p++) {
    u64 size = state->parts[p].size;
    const u64 from = state->parts[p].from;
    if (!size)
      continue;
    if (from >= get_capacity(disk)) {
      printk(KERN_WARNING "%s: p%d start %llu is beyond EOD, ", disk->disk_name, p,
             static_cast<unsigned long long>(from));
      if (disk_unlock_native_capacity(disk))
        goto rescan;
      continue;
    }
    // With a capacity of 1000 sectors, an entry from 900 of size 200 ends at 1100. If no further
    // capacity can be unlocked, it is cut to 1000 - 900 = 100 sectors.
    if (from + size > get_capacity(disk)) {
      printk(KERN_WARNING "%s: p%d size %llu extends beyond EOD, ", disk->disk_name, p,
             static_cast<unsigned long long>(size));
      if (disk_unlock_native_capacity(disk))
        goto rescan;
      // Only the part inside the disk is served.
      size = get_capacity(disk) - from;
    }
    hd_struct *part = add_partition(disk, p, from, size, state->parts[p].flags,
                                    state->parts[p].has_info ? &state->parts[p].info : nullptr);
    // A partition that fails to be added is only logged, so the remaining entries still get their
    // devices.
    if (IS_ERR(part))
      printk(KERN_ERR " %s: p%d could not be added: %ld\n", disk->disk_name, p, -PTR_ERR(part));
  }
  free_partitions(state);
  return 0;
}

// Acts only when bd_invalidated is set. The partitions must go before the capacity is set to zero,
// and if they are busy the capacity and the flag stay unchanged.
int invalidate_partitions(gendisk *disk, block_device *bdev) {
  if (!bdev->bd_invalidated)
    return 0;
  const int res = drop_partitions(disk, bdev);
  if (res)
    return res;
  set_capacity(disk, 0);
  check_disk_size_change(disk, bdev);
  bdev->bd_invalidated = false;
  kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
  return 0;
}

}  // namespace zavik

#endif
