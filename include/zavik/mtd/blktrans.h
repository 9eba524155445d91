// The translation layer that gives every MTD device a block device through a
// translation driver: the driver's record, the translated device and the
// calls a driver makes to add and remove its devices.
#pragma once

#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/spinlock.h>
#include <zavik/types.h>
#include <zavik/workqueue.h>

namespace zavik {

struct mtd_info;
struct gendisk;
struct request_queue;
struct hd_geometry;
struct attribute_group;
struct module;
struct mtd_blktrans_dev;

// One translation driver.
struct mtd_blktrans_ops {
  const char *name;  // block device name prefix and the name of the major
  int major;         // 0 asks for a dynamic major, replaced by the one obtained
  int part_bits;     // minors per device = 1 << part_bits
  int blksize;       // bytes per translated block
  int blkshift;      // log2 of blksize, set at registration

  int (*readsect)(mtd_blktrans_dev *dev, unsigned long block, u8 *buffer);
  int (*writesect)(mtd_blktrans_dev *dev, unsigned long block, u8 *buffer);  // absent: read-only
  int (*discard)(mtd_blktrans_dev *dev, unsigned long block, unsigned nr_blocks);
  void (*background)(mtd_blktrans_dev *dev);
  int (*getgeo)(mtd_blktrans_dev *dev, hd_geometry *geo);
  int (*flush)(mtd_blktrans_dev *dev);  // present: the queue announces a volatile write cache
  int (*open)(mtd_blktrans_dev *dev);   // first open only
  void (*release)(mtd_blktrans_dev *dev);  // last close only

  // Called with mtd_table_mutex held.
  void (*add_mtd)(mtd_blktrans_ops *tr, mtd_info *mtd);
  void (*remove_dev)(mtd_blktrans_dev *dev);

  list_head devs;  // this driver's devices, sorted by devnum
  list_head list;  // link in the registered drivers, newest first
  module *owner;
};

// One translated device; a driver embeds it at the start of its own record.
struct mtd_blktrans_dev {
  mtd_blktrans_ops *tr;
  list_head list;
  mtd_info *mtd;  // NULL once removal has started
  mutex lock;     // serialises all work on the device
  int devnum;     // -1 asks for the first free number
  bool bg_stop;
  unsigned long size;  // in blksize units
  int readonly;
  int open;
  int ref;
  gendisk *disk;
  const attribute_group *disk_attributes;
  workqueue *wq;
  work_struct work;
  request_queue *rq;
  spinlock_t queue_lock;
  void *priv;
  u32 file_mode;
};

// Register a driver: its major, then add_mtd for every present MTD device.
int register_mtd_blktrans(mtd_blktrans_ops *tr);
int deregister_mtd_blktrans(mtd_blktrans_ops *tr);

// Both need mtd_table_mutex held. add fails with -EBUSY for a taken or
// out-of-range number and -ENOMEM when the disk, queue or workqueue cannot
// be had; the caller frees its record then.
int add_mtd_blktrans_dev(mtd_blktrans_dev *dev);
int del_mtd_blktrans_dev(mtd_blktrans_dev *dev);

// True when background work should stop early.
bool mtd_blktrans_cease_background(mtd_blktrans_dev *dev);

}  // namespace zavik

namespace zavik {
// Registers the MTD block device driver (a device initcall on the target).
int init_mtdblock();
}  // namespace zavik
