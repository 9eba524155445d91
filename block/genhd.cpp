// Block device numbers: the registry of block majors behind /proc/devices,
// dynamic majors, the device-number map with its module-requesting probe,
// and the block class with the extended-number major "blkext".
#include <zavik/bug.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/genhd.h>
#include <zavik/kdev_t.h>
#include <zavik/kmod.h>
#include <zavik/kobj_map.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "blk.h"

namespace zavik {

namespace {

struct blk_major_name {
  blk_major_name *next;
  int major;
  char name[16];
};

constexpr int BLKDEV_MAJOR_HASH_SIZE = 255;
blk_major_name *major_names[BLKDEV_MAJOR_HASH_SIZE];

inline int major_to_index(unsigned int major) { return static_cast<int>(major % BLKDEV_MAJOR_HASH_SIZE); }

}  // namespace

DEFINE_MUTEX(block_class_lock);

void blkdev_show(seq_file *seqf, loff_t offset) {
  mutex_lock(&block_class_lock);
  for (blk_major_name *dp = major_names[major_to_index(static_cast<unsigned int>(offset))]; dp; dp = dp->next) {
    if (dp->major == offset)
      seq_printf(seqf, "%3d %s\n", dp->major, dp->name);
  }
  mutex_unlock(&block_class_lock);
}

int register_blkdev(unsigned int major, const char *name) {
  int ret = 0;
  mutex_lock(&block_class_lock);

  if (major == 0) {
    // The highest free bucket, whatever majors it would hold.
    int index;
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
  disk_part_tbl *ptbl = rcu_dereference(disk->part_tbl);
  if (unlikely(!ptbl || partno < 0 || partno >= ptbl->len))
    return nullptr;
  return rcu_dereference(ptbl->part[partno]);
}

namespace {

inline bool sector_in_part(const hd_struct *part, u64 sector) {
  return part->start_sect <= sector && sector < part->start_sect + part->nr_sects;
}

void disk_free_ptbl_rcu(rcu_head *head) { kfree(container_of(head, disk_part_tbl, rcu)); }

}  // namespace

hd_struct *disk_map_sector_rcu(gendisk *disk, u64 sector) {
  disk_part_tbl *ptbl = rcu_dereference(disk->part_tbl);
  if (!ptbl)
    return &disk->part0;
  hd_struct *part = rcu_dereference(ptbl->last_lookup);
  if (part && sector_in_part(part, sector))
    return part;
  for (int i = 1; i < ptbl->len; i++) {
    part = rcu_dereference(ptbl->part[i]);
    if (part && sector_in_part(part, sector)) {
      rcu_assign_pointer(ptbl->last_lookup, part);
      return part;
    }
  }
  return &disk->part0;
}

int disk_expand_part_tbl(gendisk *disk, int partno) {
  disk_part_tbl *old_ptbl = disk->part_tbl;
  // partno + 1 must not overflow.
  if (partno < -1 || partno == 0x7fffffff)
    return -EINVAL;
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
  rcu_assign_pointer(disk->part_tbl, new_ptbl);
  if (old_ptbl) {
    rcu_assign_pointer(old_ptbl->last_lookup, static_cast<hd_struct *>(nullptr));
    call_rcu(&old_ptbl->rcu, disk_free_ptbl_rcu);
  }
  return 0;
}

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

void part_in_flight(request_queue *, hd_struct *part, unsigned int inflight[2]) {
  inflight[0] = static_cast<unsigned int>(part->in_flight[0] + part->in_flight[1]);
  inflight[1] = 0;
  if (part->partno) {
    hd_struct *whole = &part_to_disk(part)->part0;
    inflight[1] = static_cast<unsigned int>(whole->in_flight[0] + whole->in_flight[1]);
  }
}

void part_in_flight_rw(request_queue *, hd_struct *part, unsigned int inflight[2]) {
  inflight[0] = static_cast<unsigned int>(part->in_flight[0]);
  inflight[1] = static_cast<unsigned int>(part->in_flight[1]);
}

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

const char *__bdevname(u32 dev, char *buffer) {
  snprintf(buffer, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
  return buffer;
}

#if defined(ZAVIK_TARGET)

extern kobject *sysfs_dev_block_kobj;

namespace {

struct kobj_map *bdev_map;

// A number no disk serves: ask for the module that would.
kobject *base_probe(u32 devt, int *, void *) {
  if (__request_module(true, "block-major-%d-%d", MAJOR(devt), MINOR(devt)) > 0)
    (void)__request_module(true, "block-major-%d", MAJOR(devt));
  return nullptr;
}

kobject *block_depr;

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

}  // namespace

class_ block_class = {.name = "block"};

void blk_register_region(u32 devt, unsigned long range, module *owner, kobj_probe_t *probe,
                         int (*lock)(u32, void *), void *data) {
  (void)kobj_map(bdev_map, devt, range, owner, probe, lock, data);
}

void blk_unregister_region(u32 devt, unsigned long range) { kobj_unmap(bdev_map, devt, range); }

blk_subsys_initcall(genhd_device_init, "415");

#endif

}  // namespace zavik
