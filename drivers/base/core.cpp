// The device core: the device record's life cycle (initialise, add, delete,
// release), names, the parent directory of class devices (the "virtual"
// directory and the class glue directories), the "dev" file and number links,
// children, attribute files, class devices in one call, root devices, device
// messages and the shutdown walk.
#include <zavik/module.h>
#include <asm/page.h>
#include <zavik/device.h>
#include <zavik/netdevice.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/property.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>
#include <zavik/timer.h>
#include <zavik/uidgid.h>

#include "base.h"

namespace zavik {

// Builds and tears down the sysfs presence of a device around its embedded kobject. device_add
// works through name, parent directory, files, links, bus, number entries, events, probing and
// list membership, and its error labels undo the early steps backwards; device_del takes an added
// device apart again. References decide lifetime: once device_initialize has run, memory is given
// up through put_device and ends in device_release. Glue directories are guarded by gdp_mutex, and
// the order of devices_kset's list, under its list_lock, is the order of shutdown. devices_init
// must run before devices are added.
kset *devices_kset;
kobject *sysfs_dev_char_kobj;
static kobject *dev_kobj;
kobject *sysfs_dev_block_kobj;  // /sys/dev/block, for the block class
static kobject *virtual_dir;
static DEFINE_MUTEX(gdp_mutex);

// ---- Attribute files ---------------------------------------------------------

static ssize_t dev_attr_show(kobject *kobj, attribute *attr, char *buf) {
  auto *da = container_of(attr, device_attribute, attr);
  if (!da->show)
    return -EIO;
  ssize_t ret = da->show(kobj_to_dev(kobj), da, buf);
  if (ret >= static_cast<ssize_t>(PAGE_SIZE))
    printk(KERN_ERR "dev_attr_show: %ps returned bad count\n", reinterpret_cast<void *>(da->show));
  return ret;
}

static ssize_t dev_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count) {
  auto *da = container_of(attr, device_attribute, attr);
  if (!da->store)
    return -EIO;
  return da->store(kobj_to_dev(kobj), da, buf, count);
}

static const sysfs_ops dev_sysfs_ops = {dev_attr_show, dev_attr_store};

// ---- Release ------------------------------------------------------------------

static void device_release(kobject *kobj) {
  device *dev = kobj_to_dev(kobj);
  // Read now because the release hook may free dev itself, as device_create_release does, after
  // which dev->p is out of reach.
  device_private *p = dev->p;
  // Resources a driver left behind go first, while the device still exists.
  devres_release_all(dev);
  // The first hook found wins: the device's own, then its type's, then its class's. With none, dev
  // itself is not freed here and a warning is given.
  if (dev->release)
    dev->release(dev);
  else if (dev->type && dev->type->release)
    dev->type->release(dev);
  else if (dev->cls && dev->cls->dev_release)
    dev->cls->dev_release(dev);
  else
    WARN(1, KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed.\n",
         dev_name(dev));
  kfree(p);
}

// Tells sysfs which namespace the device belongs to; null means none. The class must supply both
// ns_type and the namespace_ hook for a tag to be used.
static const void *device_namespace(kobject *kobj) {
  device *dev = kobj_to_dev(kobj);
  if (dev->cls && dev->cls->ns_type && dev->cls->namespace_)
    return dev->cls->namespace_(dev);
  return nullptr;
}

static const kobj_type device_ktype = {device_release, &dev_sysfs_ops, nullptr, nullptr, device_namespace};

// ---- Names and references -------------------------------------------------------

device *get_device(device *dev) { return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr; }

void put_device(device *dev) {
  if (dev)
    kobject_put(&dev->kobj);
}

int dev_set_name(device *dev, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int err = kobject_set_name_vargs(&dev->kobj, fmt, ap);
  va_end(ap);
  return err;
}

const char *dev_driver_string(const device *dev) {
  // The pointer is read once into a local, as unbinding may clear dev->driver between a test and a
  // second read.
  device_driver *drv = dev->driver;
  if (drv)
    return drv->name;
  if (dev->bus)
    return dev->bus->name;
  if (dev->cls)
    return dev->cls->name;
  return "";
}

// ---- Files ----------------------------------------------------------------------

int device_create_file(device *dev, const device_attribute *attr) {
  if (!dev)
    return 0;
  // The write bits are 0222 and the read bits 0444, so mode 0644 without a store hook leaves 0200
  // and warns. The file is created all the same, and dev_attr_store then answers writes with -EIO.
  WARN(((attr->attr.mode & 0222) && !attr->store), "Attribute %s: write permission without 'store'\n",
       attr->attr.name);
  WARN(((attr->attr.mode & 0444) && !attr->show), "Attribute %s: read permission without 'show'\n",
       attr->attr.name);
  return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(device *dev, const device_attribute *attr) {
  if (dev)
    sysfs_remove_file(&dev->kobj, &attr->attr);
}

// Lets a file's own callback remove that file: a plain device_remove_file from there would wait
// for the running callback and hang. True tells the caller that it was the one to remove it.
bool device_remove_file_self(device *dev, const device_attribute *attr) {
  return dev ? sysfs_remove_file_self(&dev->kobj, &attr->attr) : false;
}

int device_create_bin_file(device *dev, const bin_attribute *attr) {
  return dev ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}

void device_remove_bin_file(device *dev, const bin_attribute *attr) {
  if (dev)
    sysfs_remove_bin_file(&dev->kobj, attr);
}

int device_add_groups(device *dev, const attribute_group **groups) { return sysfs_create_groups(&dev->kobj, groups); }

// ---- Managed groups -----------------------------------------------------------

namespace {

// Payload of a managed resource. Both members are pointers in the same storage, which is why
// devm_attr_group_match can serve single groups and arrays alike by comparing through group.
union devres_group_ref {
  const attribute_group *group;
  const attribute_group **groups;
};

int devm_attr_group_match(device *, void *res, void *data) {
  return static_cast<devres_group_ref *>(res)->group == data;
}

void devm_attr_group_remove(device *dev, void *res) {
  sysfs_remove_group(&dev->kobj, static_cast<devres_group_ref *>(res)->group);
}

void devm_attr_groups_remove(device *dev, void *res) {
  sysfs_remove_groups(&dev->kobj, static_cast<devres_group_ref *>(res)->groups);
}

}  // namespace

int devm_device_add_group(device *dev, const attribute_group *grp) {
  // The record is allocated before the sysfs call so that nothing can fail once the files exist.
  auto *ref = static_cast<devres_group_ref *>(devres_alloc(devm_attr_group_remove, sizeof(devres_group_ref), GFP_KERNEL));
  if (!ref)
    return -ENOMEM;
  int error = sysfs_create_group(&dev->kobj, grp);
  if (error) {
    devres_free(ref);
    return error;
  }
  ref->group = grp;
  devres_add(dev, ref);
  return 0;
}

void devm_device_remove_group(device *dev, const attribute_group *grp) {
  // Finds the record by its release routine and group pointer and runs that routine. A non-zero
  // result means that no record matched, hence the warning.
  WARN_ON(devres_release(dev, devm_attr_group_remove, devm_attr_group_match, const_cast<attribute_group *>(grp)));
}

int devm_device_add_groups(device *dev, const attribute_group **groups) {
  auto *ref =
      static_cast<devres_group_ref *>(devres_alloc(devm_attr_groups_remove, sizeof(devres_group_ref), GFP_KERNEL));
  if (!ref)
    return -ENOMEM;
  int error = sysfs_create_groups(&dev->kobj, groups);
  if (error) {
    devres_free(ref);
    return error;
  }
  ref->groups = groups;
  devres_add(dev, ref);
  return 0;
}

void devm_device_remove_groups(device *dev, const attribute_group **groups) {
  WARN_ON(devres_release(dev, devm_attr_groups_remove, devm_attr_group_match, groups));
}

// ---- Ready-made attribute routines ----------------------------------------------

ssize_t device_store_ulong(device *, device_attribute *attr, const char *buf, size_t size) {
  auto *ea = container_of(attr, dev_ext_attribute, attr);
  char *end;
  // Base 0 takes the radix from the prefix: 16, 0x10 and 020 all store 16. Parsing stops at the
  // first character that does not fit, and end still at buf means there was no digit at all.
  unsigned long new_value = simple_strtoul(buf, &end, 0);
  if (end == buf)
    return -EINVAL;
  *static_cast<unsigned long *>(ea->var) = new_value;
  return static_cast<ssize_t>(size);  // the whole buffer counts as used
}

ssize_t device_show_ulong(device *, device_attribute *attr, char *buf) {
  auto *ea = container_of(attr, dev_ext_attribute, attr);
  return snprintf(buf, PAGE_SIZE, "%lx\n", *static_cast<unsigned long *>(ea->var));
}

ssize_t device_store_int(device *, device_attribute *attr, const char *buf, size_t size) {
  auto *ea = container_of(attr, dev_ext_attribute, attr);
  char *end;
  long new_value = simple_strtol(buf, &end, 0);
  if (end == buf)
    return -EINVAL;
  *static_cast<int *>(ea->var) = static_cast<int>(new_value);
  return static_cast<ssize_t>(size);
}

ssize_t device_show_int(device *, device_attribute *attr, char *buf) {
  auto *ea = container_of(attr, dev_ext_attribute, attr);
  return snprintf(buf, PAGE_SIZE, "%d\n", *static_cast<int *>(ea->var));
}

ssize_t device_store_bool(device *, device_attribute *attr, const char *buf, size_t size) {
  auto *ea = container_of(attr, dev_ext_attribute, attr);
  // The parser writes straight through ea->var, which must therefore point to a bool, and does so
  // on success alone, so bad input leaves the old value.
  if (kstrtobool(buf, static_cast<bool *>(ea->var)) < 0)
    return -EINVAL;
  return static_cast<ssize_t>(size);
}

ssize_t device_show_bool(device *, device_attribute *attr, char *buf) {
  auto *ea = container_of(attr, dev_ext_attribute, attr);
  return snprintf(buf, PAGE_SIZE, "%d\n", *static_cast<bool *>(ea->var));
}

void device_remove_groups(device *dev, const attribute_group **groups) { sysfs_remove_groups(&dev->kobj, groups); }

// ---- Uevents ------------------------------------------------------------------------

// Only devices on a bus or in a class announce themselves.
static int dev_uevent_filter(kset *, kobject *kobj) {
  // kobj_to_dev is valid just for kobjects of this type, so others are turned away before the
  // conversion.
  if (kobj->ktype != &device_ktype)
    return 0;
  device *dev = kobj_to_dev(kobj);
  return dev->bus || dev->cls;
}

static const char *dev_uevent_name(kset *, kobject *kobj) {
  device *dev = kobj_to_dev(kobj);
  if (dev->bus)
    return dev->bus->name;
  if (dev->cls)
    return dev->cls->name;
  return nullptr;
}

static int dev_uevent(kset *, kobject *kobj, kobj_uevent_env *env) {
  device *dev = kobj_to_dev(kobj);
  int retval = 0;
  // Errors of the variables are left to the limits' warnings.
  if (MAJOR(dev->devt)) {
    (void)add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
    (void)add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
    // Zero and the root ids stand for "not set": the mode and owner variables below are sent just
    // for values that a devnode hook changed.
    umode_t mode = 0;
    kuid_t uid = GLOBAL_ROOT_UID;
    kgid_t gid = GLOBAL_ROOT_GID;
    const char *tmp;
    const char *name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
    if (name) {
      (void)add_uevent_var(env, "DEVNAME=%s", name);
      if (mode)
        (void)add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
      if (!uid_eq(uid, GLOBAL_ROOT_UID))
        (void)add_uevent_var(env, "DEVUID=%u", uid);
      if (!gid_eq(gid, GLOBAL_ROOT_GID))
        (void)add_uevent_var(env, "DEVGID=%u", gid);
      kfree(tmp);
    }
  }
  if (dev->type && dev->type->name)
    (void)add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
  if (dev->driver)
    (void)add_uevent_var(env, "DRIVER=%s", dev->driver->name);
  if (dev->bus && dev->bus->uevent)
    retval = dev->bus->uevent(dev, env);
  if (dev->cls && dev->cls->dev_uevent)
    retval = dev->cls->dev_uevent(dev, env);
  if (dev->type && dev->type->uevent)
    retval = dev->type->uevent(dev, env);
  return retval;
}

static const kset_uevent_ops device_uevent_ops = {dev_uevent_filter, dev_uevent_name, dev_uevent};

// Asks the type's hook for a node name, then the class's, and falls back to the device name. *tmp
// owns any allocated string and is what the caller frees; the returned pointer may be the device's
// own name and must not be freed. Null means that the copy could not be allocated.
const char *device_get_devnode(device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid, const char **tmp) {
  *tmp = nullptr;
  if (dev->type && dev->type->devnode)
    *tmp = dev->type->devnode(dev, mode, uid, gid);
  if (*tmp)
    return *tmp;
  if (dev->cls && dev->cls->devnode)
    *tmp = dev->cls->devnode(dev, mode);
  if (*tmp)
    return *tmp;
  // A '!' in the name stands for a '/' of the node's path.
  if (!strchr(dev_name(dev), '!'))
    return dev_name(dev);
  char *s = kstrdup(dev_name(dev), GFP_KERNEL);
  if (!s)
    return nullptr;
  // The search goes on from the character just replaced, so a!b!c becomes a/b/c.
  for (char *c = s; (c = strchr(c, '!'));)
    *c = '/';
  return *tmp = s;
}

static ssize_t uevent_show(device *dev, device_attribute *, char *buf) {
  // Climb to the nearest object that has a kset, beginning with the device itself; the uevent
  // hooks of that kset describe the device.
  kobject *top = &dev->kobj;
  while (!top->kset && top->parent)
    top = top->parent;
  if (!top->kset)
    return 0;
  kset *ks = top->kset;
  if (!ks->uevent_ops || !ks->uevent_ops->uevent)
    return 0;
  if (ks->uevent_ops->filter && !ks->uevent_ops->filter(ks, &dev->kobj))
    return 0;
  auto *env = static_cast<kobj_uevent_env *>(kzalloc(sizeof(kobj_uevent_env), GFP_KERNEL));
  if (!env)
    return -ENOMEM;
  size_t count = 0;
  // Fills a scratch environment through the hook and prints its variables one to a line; no event
  // is sent.
  if (!ks->uevent_ops->uevent(ks, &dev->kobj, env))
    for (int i = 0; i < env->envp_idx; i++)
      count += sprintf(&buf[count], "%s\n", env->envp[i]);
  kfree(env);
  return static_cast<ssize_t>(count);
}

static ssize_t uevent_store(device *dev, device_attribute *, const char *buf, size_t count) {
  int rc = kobject_synth_uevent(&dev->kobj, buf, count);
  if (rc) {
    dev_err(dev, "uevent: failed to send synthetic uevent\n");
    return rc;
  }
  return static_cast<ssize_t>(count);
}

static const device_attribute dev_attr_uevent = {{"uevent", 0644}, uevent_show, uevent_store};

static ssize_t dev_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%u:%u\n", dev_major(dev->devt), dev_minor(dev->devt));
}
static const device_attribute dev_attr_dev = {{"dev", 0444}, dev_show, nullptr};

// ---- Online and offline ---------------------------------------------------------------

static DEFINE_MUTEX(device_hotplug_lock);

void lock_device_hotplug() { mutex_lock(&device_hotplug_lock); }
void unlock_device_hotplug() { mutex_unlock(&device_hotplug_lock); }

// Holding the lock elsewhere makes the system call restart after a short sleep.
int lock_device_hotplug_sysfs() {
  // A holder of this lock may be removing the very file being written, and removal waits for
  // running callbacks. Trying and restarting, instead of blocking, avoids that deadlock.
  if (mutex_trylock(&device_hotplug_lock))
    return 0;
  msleep(5);
  // The restart code is acted on when the task returns through signal handling, so the pending
  // flag is set without a signal to get it there.
  set_tsk_thread_flag(current, TIF_SIGPENDING);
  return -ERESTARTNOINTR;
}

static bool device_supports_offline(device *dev) { return dev->bus && dev->bus->online && dev->bus->offline; }

// Checks the whole subtree, descendants before dev itself. The first device that can go offline
// but is still online stops the walk with -EBUSY.
static int device_check_offline(device *dev, void *) {
  int ret = device_for_each_child(dev, nullptr, device_check_offline);
  if (ret)
    return ret;
  return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

// Returns 0 when the device went offline or does not support it, 1 when it was offline already,
// and a negative error otherwise. Descendants that support it must be offline first.
int device_offline(device *dev) {
  if (dev->offline_disabled)
    return -EPERM;
  int ret = device_for_each_child(dev, nullptr, device_check_offline);
  if (ret)
    return ret;
  device_lock(dev);
  if (device_supports_offline(dev)) {
    if (dev->offline) {
      ret = 1;
    } else {
      ret = dev->bus->offline(dev);
      // Event and flag follow the bus hook's success, so a refused call leaves the device recorded
      // as online.
      if (!ret) {
        kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
        dev->offline = true;
      }
    }
  }
  device_unlock(dev);
  return ret;
}

int device_online(device *dev) {
  int ret = 0;
  device_lock(dev);
  if (device_supports_offline(dev)) {
    if (dev->offline) {
      ret = dev->bus->online(dev);
      if (!ret) {
        kobject_uevent(&dev->kobj, KOBJ_ONLINE);
        dev->offline = false;
      }
    } else {
      ret = 1;
    }
  }
  device_unlock(dev);
  return ret;
}

static ssize_t online_show(device *dev, device_attribute *, char *buf) {
  device_lock(dev);
  bool val = !dev->offline;
  device_unlock(dev);
  return sprintf(buf, "%u\n", val);
}

static ssize_t online_store(device *dev, device_attribute *, const char *buf, size_t count) {
  bool val;
  int ret = kstrtobool(buf, &val);
  if (ret < 0)
    return ret;
  ret = lock_device_hotplug_sysfs();
  if (ret)
    return ret;
  ret = val ? device_online(dev) : device_offline(dev);
  unlock_device_hotplug();
  // The two calls return 1 for a device already in the wanted state, which counts as a successful
  // write.
  return ret < 0 ? ret : static_cast<ssize_t>(count);
}

static const device_attribute dev_attr_online = {{"online", 0644}, online_show, online_store};

// Creates the files of the class, the type and the device, then "online". On failure the labels
// fall through and remove what was made earlier, in reverse; the jump goes past the step that
// failed, which is relied on to leave nothing behind.
static int device_add_attrs(device *dev) {
  class_ *cls = dev->cls;
  const device_type *type = dev->type;
  int error;
  if (cls && (error = device_add_groups(dev, cls->dev_groups)))
    return error;
  if (type && (error = device_add_groups(dev, type->groups)))
    goto err_class;
  if ((error = device_add_groups(dev, dev->groups)))
    goto err_type;
  if (device_supports_offline(dev) && !dev->offline_disabled) {
    error = device_create_file(dev, &dev_attr_online);
    if (error)
      goto err_groups;
  }
  return 0;
err_groups:
  device_remove_groups(dev, dev->groups);
err_type:
  if (type)
    device_remove_groups(dev, type->groups);
err_class:
  if (cls)
    device_remove_groups(dev, cls->dev_groups);
  return error;
}

static void device_remove_attrs(device *dev) {
  device_remove_file(dev, &dev_attr_online);
  device_remove_groups(dev, dev->groups);
  if (dev->type)
    device_remove_groups(dev, dev->type->groups);
  if (dev->cls)
    device_remove_groups(dev, dev->cls->dev_groups);
}

// ---- Parent directory ---------------------------------------------------------------

kobject *virtual_device_parent(device *) {
  // Made at first use and kept. If creation fails, get_device_parent turns the null into -ENOMEM,
  // and the next call tries again.
  if (!virtual_dir)
    virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
  return virtual_dir;
}

// A directory named after a class, placed between a parent and its class devices. It keeps the
// class so that sysfs can learn the namespace type through class_dir_child_ns_type.
struct class_dir {
  kobject kobj;
  class_ *cls;
};

static void class_dir_release(kobject *kobj) { kfree(container_of(kobj, class_dir, kobj)); }

static const kobj_ns_type_operations *class_dir_child_ns_type(kobject *kobj) {
  return container_of(kobj, class_dir, kobj)->cls->ns_type;
}

static const kobj_type class_dir_ktype = {class_dir_release, &kobj_sysfs_ops, nullptr, class_dir_child_ns_type,
                                          nullptr};

static kobject *class_dir_create_and_add(class_ *cls, kobject *parent_kobj) {
  auto *dir = static_cast<class_dir *>(kzalloc(sizeof(class_dir), GFP_KERNEL));
  if (!dir)
    return static_cast<kobject *>(ERR_PTR(-ENOMEM));
  dir->cls = cls;
  kobject_init(&dir->kobj, &class_dir_ktype);
  // Membership of glue_dirs is what lets get_device_parent find this directory again and
  // live_in_glue_dir recognise it, so it is set before kobject_add.
  dir->kobj.kset = &cls->p->glue_dirs;
  int retval = kobject_add(&dir->kobj, parent_kobj, "%s", cls->name);
  if (retval < 0) {
    kobject_put(&dir->kobj);
    return static_cast<kobject *>(ERR_PTR(retval));
  }
  return &dir->kobj;
}

// Chooses the sysfs directory for dev. A device of class net below a bus device lands in the
// parent's net directory, and without a parent in virtual/net. A glue directory comes with a
// reference for dev to keep, the other results without one; cleanup_glue_dir tells them apart by
// kset. Null means that no directory was chosen, and failure is an ERR_PTR.
static kobject *get_device_parent(device *dev, device *parent) {
  if (dev->cls) {
    kobject *parent_kobj;
    // Class devices of a class device's child sit right in the parent.
    if (parent == nullptr)
      parent_kobj = virtual_device_parent(dev);
    else if (parent->cls && !dev->cls->ns_type)
      return &parent->kobj;
    else
      parent_kobj = &parent->kobj;
    if (!parent_kobj)
      return static_cast<kobject *>(ERR_PTR(-ENOMEM));

    // Held across search and creation, so two devices arriving together cannot both create the
    // directory, and cleanup_glue_dir cannot delete it before the reference is taken.
    mutex_lock(&gdp_mutex);
    kobject *k = nullptr;
    kset *glue = &dev->cls->p->glue_dirs;
    spin_lock(&glue->list_lock);
    list_head *pos;
    list_for_each(pos, &glue->list) {
      kobject *c = list_entry(pos, kobject, entry);
      if (c->parent == parent_kobj) {
        k = kobject_get(c);
        break;
      }
    }
    spin_unlock(&glue->list_lock);
    if (!k)
      k = class_dir_create_and_add(dev->cls, parent_kobj);
    mutex_unlock(&gdp_mutex);
    return k;
  }
  if (parent)
    return &parent->kobj;
  if (dev->bus && dev->bus->dev_root)
    return &dev->bus->dev_root->kobj;
  return nullptr;
}

static bool live_in_glue_dir(kobject *kobj, device *dev) {
  return kobj && dev->cls && dev->cls->p && kobj->kset == &dev->cls->p->glue_dirs;
}

// To be called before kobject_del, which clears the parent pointer.
static kobject *get_glue_dir(device *dev) { return dev->kobj.parent; }

// Drops the device's reference on its glue directory, deleting the
// directory when no other device is left in it.
static void cleanup_glue_dir(device *dev, kobject *glue_dir) {
  if (!live_in_glue_dir(glue_dir, dev))
    return;
  mutex_lock(&gdp_mutex);
  // A device accounts for two references: one from get_device_parent and one that kobject_add
  // takes on the parent. With two devices the count is 4. Removing the first leaves 3 after
  // kobject_del and 2 after the put below; removing the second leaves 1 here, so the directory is
  // deleted, and the put frees it.
  if (kref_read(&glue_dir->kref) == 1)
    kobject_del(glue_dir);
  kobject_put(glue_dir);
  mutex_unlock(&gdp_mutex);
}

// ---- Class links -----------------------------------------------------------------------

static int device_add_class_symlinks(device *dev) {
  if (!dev->cls)
    return 0;
  int error = sysfs_create_link(&dev->kobj, &dev->cls->p->subsys.kobj, "subsystem");
  if (error)
    return error;
  if (dev->parent) {
    error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
    if (error)
      goto out_subsys;
  }
  // This link makes the device visible under /sys/class, so it comes after the links inside the
  // device's own directory.
  error = sysfs_create_link(&dev->cls->p->subsys.kobj, &dev->kobj, dev_name(dev));
  if (error)
    goto out_device;
  return 0;
out_device:
  if (dev->parent)
    sysfs_remove_link(&dev->kobj, "device");
out_subsys:
  sysfs_remove_link(&dev->kobj, "subsystem");
  return error;
}

static void device_remove_class_symlinks(device *dev) {
  if (!dev->cls)
    return;
  if (dev->parent)
    sysfs_remove_link(&dev->kobj, "device");
  sysfs_remove_link(&dev->kobj, "subsystem");
  // Unlike sysfs_remove_link, this call takes the target too, so that the link is looked up in the
  // device's namespace.
  sysfs_delete_link(&dev->cls->p->subsys.kobj, &dev->kobj, dev_name(dev));
}

static kobject *device_to_dev_kobj(device *dev) {
  return dev->cls && dev->cls->dev_kobj ? dev->cls->dev_kobj : sysfs_dev_char_kobj;
}

static void format_devt(char *buf, size_t len, u32 devt) {
  snprintf(buf, len, "%u:%u", dev_major(devt), dev_minor(devt));
}

// Links the device by its number, such as 8:1, in the class's number directory or else in
// /sys/dev/char. The removal routine formats the name anew, so devt must not change while the
// device is added.
static int device_create_sys_dev_entry(device *dev) {
  kobject *kobj = device_to_dev_kobj(dev);
  if (!kobj)
    return 0;
  char devt_str[15];
  format_devt(devt_str, sizeof(devt_str), dev->devt);
  return sysfs_create_link(kobj, &dev->kobj, devt_str);
}

static void device_remove_sys_dev_entry(device *dev) {
  kobject *kobj = device_to_dev_kobj(dev);
  if (!kobj)
    return;
  char devt_str[15];
  format_devt(devt_str, sizeof(devt_str), dev->devt);
  sysfs_remove_link(kobj, devt_str);
}

// ---- Life cycle -------------------------------------------------------------------------

void device_initialize(device *dev) {
  // Once kobject_init has run, the count is 1 and the memory has to be given up with put_device,
  // not kfree. A name set before the call survives, which __root_device_register relies on.
  dev->kobj.kset = devices_kset;
  kobject_init(&dev->kobj, &device_ktype);
  INIT_LIST_HEAD(&dev->dma_pools);
  mutex_init(&dev->mutex_);
  spin_lock_init(&dev->devres_lock);
  INIT_LIST_HEAD(&dev->devres_head);
  INIT_LIST_HEAD(&dev->links.suppliers);
  INIT_LIST_HEAD(&dev->links.consumers);
  dev->links.status = DL_DEV_NO_DRIVER;
}

static void klist_children_get(klist_node *n) { get_device(dev_of_parent_node(n)); }
static void klist_children_put(klist_node *n) { put_device(dev_of_parent_node(n)); }

static int device_private_init(device *dev) {
  dev->p = static_cast<device_private *>(kzalloc(sizeof(device_private), GFP_KERNEL));
  if (!dev->p)
    return -ENOMEM;
  dev->p->device_ = dev;
  klist_init(&dev->p->klist_children, klist_children_get, klist_children_put);
  INIT_LIST_HEAD(&dev->p->deferred_probe);
  return 0;
}

int device_add(device *dev) {
  // Held for the whole function and dropped at done, on success as on failure, so the caller's own
  // reference is untouched either way.
  dev = get_device(dev);
  if (!dev)
    return -EINVAL;
  int error;
  kobject *kobj, *glue_dir = nullptr;
  device *parent;
  class_interface *intf;

  if (!dev->p && (error = device_private_init(dev)))
    goto done;

  if (dev->init_name) {
    error = dev_set_name(dev, "%s", dev->init_name);
    // The name now lives in the kobject; clearing the field keeps a later device_add from setting
    // it again.
    dev->init_name = nullptr;
    if (error)
      goto name_error;
  }
  // A bus may have its unnamed devices numbered: the prefix cpu and id 3 give cpu3.
  if (!dev_name(dev) && dev->bus && dev->bus->dev_name) {
    error = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
    if (error)
      goto name_error;
  }
  if (!dev_name(dev)) {
    error = -EINVAL;
    goto name_error;
  }

  // On success this reference on the parent is kept for as long as the device is added; device_del
  // gives it back.
  parent = get_device(dev->parent);
  kobj = get_device_parent(dev, parent);
  if (IS_ERR(kobj)) {
    error = PTR_ERR<int>(kobj);
    goto parent_error;
  }
  // Without a chosen directory a parent object set by the caller stays.
  if (kobj)
    dev->kobj.parent = kobj;
  glue_dir = kobj;

  error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
  if (error) {
    cleanup_glue_dir(dev, glue_dir);
    goto parent_error;
  }

  error = device_create_file(dev, &dev_attr_uevent);
  if (error)
    goto attr_error;
  error = device_add_class_symlinks(dev);
  if (error)
    goto symlink_error;
  error = device_add_attrs(dev);
  if (error)
    goto attrs_error;
  error = bus_add_device(dev);
  if (error)
    goto bus_error;
  // Major 0 means that the device has no number, so it gets neither a "dev" file nor a number
  // link.
  if (dev_major(dev->devt)) {
    error = device_create_file(dev, &dev_attr_dev);
    if (error)
      goto devattr_error;
    error = device_create_sys_dev_entry(dev);
    if (error)
      goto devtattr_error;
  }

  if (dev->bus)
    blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_ADD_DEVICE, dev);
  // Sent once files and links are in place, so that user space reacting to it finds them.
  kobject_uevent(&dev->kobj, KOBJ_ADD);
  bus_probe_device(dev);
  // Reads parent->p, so a parent has to be added before its children.
  if (parent)
    klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);

  if (dev->cls) {
    // Linking the device and telling the interfaces form one step, so an interface registering
    // meanwhile waits and then finds the device in its own walk.
    mutex_lock(&dev->cls->p->mutex_);
    klist_add_tail(&dev->knode_class, &dev->cls->p->klist_devices);
    list_for_each_entry(intf, &dev->cls->p->interfaces, node) if (intf->add_dev) intf->add_dev(dev, intf);
    mutex_unlock(&dev->cls->p->mutex_);
  }
done:
  put_device(dev);
  return error;

devtattr_error:
  device_remove_file(dev, &dev_attr_dev);
devattr_error:
  bus_remove_device(dev);
bus_error:
  device_remove_attrs(dev);
attrs_error:
  device_remove_class_symlinks(dev);
symlink_error:
  device_remove_file(dev, &dev_attr_uevent);
attr_error:
  kobject_uevent(&dev->kobj, KOBJ_REMOVE);
  glue_dir = get_glue_dir(dev);
  kobject_del(&dev->kobj);
  cleanup_glue_dir(dev, glue_dir);
parent_error:
  put_device(parent);
name_error:
  // p exists on all paths to this label. Clearing the pointer lets a later device_add allocate it
  // anew and keeps device_release from freeing it a second time.
  kfree(dev->p);
  dev->p = nullptr;
  goto done;
}

// After a failure the kobject is still initialised, so the caller must drop it with put_device and
// not free the memory directly.
int device_register(device *dev) {
  device_initialize(dev);
  return device_add(dev);
}

void device_del(device *dev) {
  device *parent = dev->parent;
  class_interface *intf;

  if (dev->bus)
    blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_DEL_DEVICE, dev);
  if (parent)
    klist_del(&dev->p->knode_parent);
  if (dev_major(dev->devt)) {
    device_remove_sys_dev_entry(dev);
    device_remove_file(dev, &dev_attr_dev);
  }
  if (dev->cls) {
    device_remove_class_symlinks(dev);
    mutex_lock(&dev->cls->p->mutex_);
    // Interfaces are told while the device is still on the class list, and under the mutex, so
    // none can register between the calls and the unlinking.
    list_for_each_entry(intf, &dev->cls->p->interfaces, node) if (intf->remove_dev) intf->remove_dev(dev, intf);
    klist_del(&dev->knode_class);
    mutex_unlock(&dev->cls->p->mutex_);
  }
  device_remove_file(dev, &dev_attr_uevent);
  device_remove_attrs(dev);
  bus_remove_device(dev);
  driver_deferred_probe_del(dev);
  device_remove_properties(dev);
  device_links_purge(dev);
  if (dev->bus)
    blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_REMOVED_DEVICE, dev);
  kobject_uevent(&dev->kobj, KOBJ_REMOVE);
  kobject *glue_dir = get_glue_dir(dev);
  kobject_del(&dev->kobj);
  cleanup_glue_dir(dev, glue_dir);
  put_device(parent);
}

void device_unregister(device *dev) {
  device_del(dev);
  put_device(dev);
}

// ---- Renaming ------------------------------------------------------------------------------

int device_rename(device *dev, const char *new_name) {
  dev = get_device(dev);
  if (!dev)
    return -EINVAL;
  kobject *kobj = &dev->kobj;
  int error;
  char *old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
  if (!old_device_name) {
    error = -ENOMEM;
    goto out;
  }
  if (dev->cls) {
    // The link in the class directory carries the device's name as well, so it is found by the old
    // name and renamed along with the device.
    error = sysfs_rename_link_ns(&dev->cls->p->subsys.kobj, kobj, old_device_name, new_name,
                                 kobject_namespace(kobj));
    if (error)
      goto out;
  }
  error = kobject_rename(kobj, new_name);
out:
  put_device(dev);
  kfree(old_device_name);
  return error;
}

// ---- Moving ----------------------------------------------------------------------------------

static void devices_kset_move_before(device *deva, device *devb) {
  spin_lock(&devices_kset->list_lock);
  // With devb in the place of a list head, the tail position is the one right before devb.
  // device_shutdown works from the end of the list, so deva is then shut down after devb.
  list_move_tail(&deva->kobj.entry, &devb->kobj.entry);
  spin_unlock(&devices_kset->list_lock);
}

static void devices_kset_move_after(device *deva, device *devb) {
  spin_lock(&devices_kset->list_lock);
  list_move(&deva->kobj.entry, &devb->kobj.entry);
  spin_unlock(&devices_kset->list_lock);
}

// Gives dev a new parent and, depending on order, a new place in the shutdown list. The reference
// on the new parent is kept like the one from device_add, and the old parent's is dropped at the
// end.
int device_move(device *dev, device *new_parent, dpm_order order) {
  dev = get_device(dev);
  if (!dev)
    return -EINVAL;
  new_parent = get_device(new_parent);
  int error = 0;
  device *old_parent;
  kobject *new_parent_kobj = get_device_parent(dev, new_parent);
  if (IS_ERR(new_parent_kobj)) {
    error = PTR_ERR<int>(new_parent_kobj);
    put_device(new_parent);
    goto out;
  }
  error = kobject_move(&dev->kobj, new_parent_kobj);
  if (error) {
    cleanup_glue_dir(dev, new_parent_kobj);
    put_device(new_parent);
    goto out;
  }
  old_parent = dev->parent;
  dev->parent = new_parent;
  // klist_remove, unlike klist_del, waits until no iterator holds the node; this matters because
  // the same node is linked into another list right after.
  if (old_parent)
    klist_remove(&dev->p->knode_parent);
  if (new_parent)
    klist_add_tail(&dev->p->knode_parent, &new_parent->p->klist_children);

  if (dev->cls) {
    if (old_parent)
      sysfs_remove_link(&dev->kobj, "device");
    if (new_parent)
      error = sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
    if (error) {
      // Put everything back as it was.
      if (old_parent)
        (void)sysfs_create_link(&dev->kobj, &old_parent->kobj, "device");
      if (!kobject_move(&dev->kobj, old_parent ? &old_parent->kobj : &devices_kset->kobj)) {
        if (new_parent)
          klist_remove(&dev->p->knode_parent);
        dev->parent = old_parent;
        if (old_parent)
          klist_add_tail(&dev->p->knode_parent, &old_parent->p->klist_children);
      }
      cleanup_glue_dir(dev, new_parent_kobj);
      put_device(new_parent);
      goto out;
    }
  }
  switch (order) {
    case DPM_ORDER_NONE:
      break;
    // This case moves dev and the next one moves the parent. Both leave the child later in the
    // list than its parent, hence shut down earlier.
    case DPM_ORDER_DEV_AFTER_PARENT:
      if (new_parent)
        devices_kset_move_after(dev, new_parent);
      break;
    case DPM_ORDER_PARENT_BEFORE_DEV:
      if (new_parent)
        devices_kset_move_before(new_parent, dev);
      break;
    case DPM_ORDER_DEV_LAST:
      devices_kset_move_last(dev);
      break;
  }
  put_device(old_parent);
out:
  put_device(dev);
  return error;
}

// ---- Class devices in one call ------------------------------------------------------------

static void device_create_release(device *dev) { kfree(dev); }

static device *device_create_groups_vargs(class_ *cls, device *parent, u32 devt, void *drvdata,
                                          const attribute_group **groups, const char *fmt, va_list args) {
  if (IS_ERR_OR_NULL(cls))
    return static_cast<device *>(ERR_PTR(-ENODEV));
  auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
  if (!dev)
    return static_cast<device *>(ERR_PTR(-ENOMEM));
  device_initialize(dev);
  dev->devt = devt;
  dev->cls = cls;
  dev->parent = parent;
  dev->groups = groups;
  // The device is the whole allocation, so a plain kfree serves as its release.
  dev->release = device_create_release;
  dev_set_drvdata(dev, drvdata);
  int retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
  if (!retval)
    retval = device_add(dev);
  if (retval) {
    // Dropping the first reference runs device_create_release, which frees dev; a kfree here would
    // bypass the kobject's own cleanup.
    put_device(dev);
    return static_cast<device *>(ERR_PTR(retval));
  }
  return dev;
}

device *device_create_vargs(class_ *cls, device *parent, u32 devt, void *drvdata, const char *fmt, va_list args) {
  return device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, args);
}

device *device_create(class_ *cls, device *parent, u32 devt, void *drvdata, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  device *dev = device_create_vargs(cls, parent, devt, drvdata, fmt, ap);
  va_end(ap);
  return dev;
}

device *device_create_with_groups(class_ *cls, device *parent, u32 devt, void *drvdata,
                                  const attribute_group **groups, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, ap);
  va_end(ap);
  return dev;
}

static int match_devt(device *dev, const void *data) { return dev->devt == *static_cast<const u32 *>(data); }

void device_destroy(class_ *cls, u32 devt) {
  device *dev = class_find_device(cls, nullptr, &devt, match_devt);
  if (dev) {
    // Drops the reference from class_find_device; the one left from device_create holds the device
    // until device_unregister gives it up.
    put_device(dev);
    device_unregister(dev);
  }
}

// ---- Root devices ----------------------------------------------------------------------------

struct root_device {
  device dev;
  module *owner;
};

static void root_device_release(device *dev) { kfree(container_of(dev, root_device, dev)); }

device *__root_device_register(const char *name, module *owner) {
  auto *root = static_cast<root_device *>(kzalloc(sizeof(root_device), GFP_KERNEL));
  if (!root)
    return static_cast<device *>(ERR_PTR(-ENOMEM));
  int err = dev_set_name(&root->dev, "%s", name);
  if (err) {
    // The kobject is not initialised yet, so the memory is freed directly; after device_register
    // that is left to put_device.
    kfree(root);
    return static_cast<device *>(ERR_PTR(err));
  }
  root->dev.release = root_device_release;
  err = device_register(&root->dev);
  if (err) {
    put_device(&root->dev);
    return static_cast<device *>(ERR_PTR(err));
  }
  // A root device of a module links to the module's directory.
  if (owner) {
    err = sysfs_create_link(&root->dev.kobj, &owner->mkobj.kobj, "module");
    if (err) {
      device_unregister(&root->dev);
      return static_cast<device *>(ERR_PTR(err));
    }
    root->owner = owner;
  }
  return &root->dev;
}

void root_device_unregister(device *dev) {
  root_device *root = container_of(dev, root_device, dev);
  if (root->owner)
    sysfs_remove_link(&root->dev.kobj, "module");
  device_unregister(dev);
}

// ---- Children ----------------------------------------------------------------------------------

static device *next_child(klist_iter *i, bool reverse) {
  klist_node *n = reverse ? klist_prev(i) : klist_next(i);
  return n ? dev_of_parent_node(n) : nullptr;
}

// A parent without p has no child list, which counts as having no children. The iterator holds the
// current child, so fn may unregister it; a non-zero result from fn stops the walk and is
// returned.
static int for_each_child(device *parent, void *data, int (*fn)(device *, void *), bool reverse) {
  if (!parent->p)
    return 0;
  klist_iter i;
  klist_iter_init(&parent->p->klist_children, &i);
  device *child;
  int error = 0;
  while (!error && (child = next_child(&i, reverse)))
    error = fn(child, data);
  klist_iter_exit(&i);
  return error;
}

int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data)) {
  return for_each_child(parent, data, fn, false);
}

int device_for_each_child_reverse(device *parent, void *data, int (*fn)(device *dev, void *data)) {
  return for_each_child(parent, data, fn, true);
}

device *device_find_child(device *parent, void *data, int (*match)(device *dev, void *data)) {
  if (!parent || !parent->p)
    return nullptr;
  klist_iter i;
  klist_iter_init(&parent->p->klist_children, &i);
  device *child;
  // The reference is taken before klist_iter_exit lets go of the child, and the caller must drop
  // it. If nothing matches, child ends up null.
  while ((child = next_child(&i, false)))
    if (match(child, data) && get_device(child))
      break;
  klist_iter_exit(&i);
  return child;
}

// ---- Start-up, ordering and shutdown -----------------------------------------------------------

int devices_init() {
  if (device_links_init())
    return -ENOMEM;
  devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
  if (!devices_kset)
    return -ENOMEM;
  dev_kobj = kobject_create_and_add("dev", nullptr);
  if (!dev_kobj)
    goto dev_kobj_err;
  sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
  if (!sysfs_dev_block_kobj)
    goto block_kobj_err;
  sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
  if (!sysfs_dev_char_kobj)
    goto char_kobj_err;
  return 0;
char_kobj_err:
  kobject_put(sysfs_dev_block_kobj);
block_kobj_err:
  kobject_put(dev_kobj);
dev_kobj_err:
  kset_unregister(devices_kset);
  return -ENOMEM;
}

// Puts dev at the end of the list, which makes it the first to be shut down of the devices now on
// it.
void devices_kset_move_last(device *dev) {
  if (!devices_kset)
    return;
  spin_lock(&devices_kset->list_lock);
  list_move_tail(&dev->kobj.entry, &devices_kset->list);
  spin_unlock(&devices_kset->list_lock);
}

void device_shutdown() {
  if (!devices_kset)
    return;  // stopped before the device model started
  // Probes under way are waited for and new ones then blocked, so that no driver binds to a device
  // while it is being shut down.
  wait_for_device_probe();
  device_block_probing();
  spin_lock(&devices_kset->list_lock);
  // Newest first: children and consumers go before their parents.
  while (!list_empty(&devices_kset->list)) {
    device *dev = kobj_to_dev(list_last_entry(&devices_kset->list, kobject, entry));
    // Both references are taken under the spinlock, since dev or its parent might otherwise be
    // freed once the lock is dropped.
    get_device(dev);
    device *parent = get_device(dev->parent);
    // Taking the entry off is what moves the loop on. list_del_init leaves it valid, so a later
    // removal of the kobject from its kset does no damage.
    list_del_init(&dev->kobj.entry);
    // The device locks and the hooks may sleep, so the spinlock cannot be held over them. The list
    // may change meanwhile, which is why the loop reads its tail afresh each time.
    spin_unlock(&devices_kset->list_lock);

    if (parent)
      device_lock(parent);
    device_lock(dev);
    if (dev->cls && dev->cls->shutdown_pre)
      dev->cls->shutdown_pre(dev);
    if (dev->bus && dev->bus->shutdown)
      dev->bus->shutdown(dev);
    else if (dev->driver && dev->driver->shutdown)
      dev->driver->shutdown(dev);
    device_unlock(dev);
    if (parent)
      device_unlock(parent);
    put_device(dev);
    put_device(parent);
    spin_lock(&devices_kset->list_lock);
  }
  spin_unlock(&devices_kset->list_lock);
}

// ---- Messages --------------------------------------------------------------------------------------

// The message's dictionary: "SUBSYSTEM=..." and "DEVICE=..." separated by a
// NUL; its length without the final NUL, or 0 for none.
static size_t create_syslog_header(const device *dev, char *hdr, size_t hdrlen) {
  const char *subsys;
  if (dev->cls)
    subsys = dev->cls->name;
  else if (dev->bus)
    subsys = dev->bus->name;
  else
    return 0;
  // For class tty and number 4:64, SUBSYSTEM=tty gives 13, the NUL makes it 14, and DEVICE=c4:64
  // adds 12 for a result of 26.
  size_t pos = static_cast<size_t>(snprintf(hdr, hdrlen, "SUBSYSTEM=%s", subsys));
  if (pos >= hdrlen)
    goto overflow;
  pos++;  // past the separating NUL
  if (MAJOR(dev->devt)) {
    // The letter tells the kind: b for numbers of the block subsystem and c for other numbers.
    // Without a number, net devices give n and their interface index, and the rest give + with
    // subsystem and name.
    char c = strcmp(subsys, "block") ? 'c' : 'b';
    pos += static_cast<size_t>(snprintf(hdr + pos, hdrlen - pos, "DEVICE=%c%u:%u", c, MAJOR(dev->devt),
                                        MINOR(dev->devt)));
  } else if (!strcmp(subsys, "net")) {
    pos += static_cast<size_t>(snprintf(hdr + pos, hdrlen - pos, "DEVICE=n%d", to_net_dev(const_cast<device *>(dev))->ifindex));
  } else {
    pos += static_cast<size_t>(snprintf(hdr + pos, hdrlen - pos, "DEVICE=+%s:%s", subsys, dev_name(dev)));
  }
  // snprintf returns the length it wanted, so a total at or above hdrlen means that text was cut.
  // If the first part took 127 of 128 bytes, pos was 128, the second call had size 0 and wrote
  // nothing, and this test catches it.
  if (pos >= hdrlen)
    goto overflow;
  return pos;
overflow:
  WARN(1, "%s %s: device/subsystem name too long", dev_driver_string(dev), dev_name(dev));
  return 0;
}

int dev_vprintk_emit(int level, const device *dev, const char *fmt, va_list args) {
  va_list ap;
  va_copy(ap, args);
  // Format and arguments travel as one %pV item, so prefix and message go out in a single record.
  // They are read through a pointer to the copy, which leaves args to the caller.
  va_format vaf = {fmt, &ap};
  int r;
  if (dev) {
    char hdr[128];
    size_t hdrlen = create_syslog_header(dev, hdr, sizeof(hdr));
    r = printk_emit(0, level, hdrlen ? hdr : nullptr, hdrlen, "%s %s: %pV", dev_driver_string(dev), dev_name(dev),
                    &vaf);
  }
  else {
    r = printk_emit(0, level, nullptr, 0, "(NULL device *): %pV", &vaf);
  }
  va_end(ap);
  return r;
}

int dev_printk_emit(int level, const device *dev, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = dev_vprintk_emit(level, dev, fmt, ap);
  va_end(ap);
  return r;
}

int dev_printk(const char *level, const device *dev, const char *fmt, ...) {
  // A prefix such as KERN_ERR carries the digit 3, which gives level 3; without a prefix, -1 asks
  // printk for its default level.
  int lvl = printk_get_level(level) ? printk_get_level(level) - '0' : -1;
  va_list ap;
  va_start(ap, fmt);
  int r = dev_vprintk_emit(lvl, dev, fmt, ap);
  va_end(ap);
  return r;
}

// Generates one function per severity. Variadic arguments cannot be handed to another variadic
// function as they are, so they go to dev_vprintk_emit as a va_list.
#define DEFINE_DEV_LEVEL(func, lvl)                   \
  int func(const device *dev, const char *fmt, ...) { \
    va_list ap;                                       \
    va_start(ap, fmt);                                \
    int r = dev_vprintk_emit(lvl, dev, fmt, ap);      \
    va_end(ap);                                       \
    return r;                                         \
  }

// The number is the kernel log level, with 0 the most urgent, so lower ones are more likely to
// reach the console.
DEFINE_DEV_LEVEL(dev_emerg, 0)
DEFINE_DEV_LEVEL(dev_alert, 1)
DEFINE_DEV_LEVEL(dev_crit, 2)
DEFINE_DEV_LEVEL(dev_err, 3)
DEFINE_DEV_LEVEL(dev_warn, 4)
DEFINE_DEV_LEVEL(dev_notice, 5)
DEFINE_DEV_LEVEL(_dev_info, 6)

}  // namespace zavik
