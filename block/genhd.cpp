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
