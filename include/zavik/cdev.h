// Character devices: the registry of device-number regions by driver name
// (/proc/devices) and the live devices that serve numbers when a device node
// is opened.
#pragma once

#include <zavik/kobject.h>
#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct device;
struct file;
struct file_operations;
struct inode;
struct module;
struct seq_file;

struct cdev {
  kobject kobj;
  module *owner;
  const file_operations *ops;
  list_head list;  // inodes that cache this device, through inode::i_devices
  u32 dev;
  unsigned count;
};

inline constexpr unsigned CHRDEV_MAJOR_MAX = 512;

void cdev_init(cdev *cdev, const file_operations *fops);
cdev *cdev_alloc();
// Makes the numbers dev .. dev + count - 1 live; 0 or -ENOMEM.
int cdev_add(cdev *p, u32 dev, unsigned count);
void cdev_set_parent(cdev *p, kobject *kobj);
int cdev_device_add(cdev *cdev, device *dev);
void cdev_device_del(cdev *cdev, device *dev);
void cdev_del(cdev *p);
// The final put of a character-device file drops its device reference.
void cdev_put(cdev *p);
// Detaches an evicted inode from its device.
void cd_forget(inode *inode);

int register_chrdev_region(u32 from, unsigned count, const char *name);
int alloc_chrdev_region(u32 *dev, unsigned baseminor, unsigned count, const char *name);
void unregister_chrdev_region(u32 from, unsigned count);
int __register_chrdev(unsigned major, unsigned baseminor, unsigned count, const char *name,
                      const file_operations *fops);
void __unregister_chrdev(unsigned major, unsigned baseminor, unsigned count, const char *name);
inline int register_chrdev(unsigned major, const char *name, const file_operations *fops) {
  return __register_chrdev(major, 0, 256, name, fops);
}
inline void unregister_chrdev(unsigned major, const char *name) { __unregister_chrdev(major, 0, 256, name); }

// Character-device inodes open through this table.
extern const file_operations def_chr_fops;
int chrdev_open(inode *inode, file *filp);

// /proc/devices: the regions of one major.
void chrdev_show(seq_file *f, loff_t offset);

void chrdev_init();

}  // namespace zavik
