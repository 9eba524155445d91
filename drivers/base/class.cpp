// Device classes: registration with the /sys/class directory, iteration and
// lookup over a class's devices, and class interfaces.
#include <asm/page.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>

#include "base.h"

namespace zavik {

// Registers classes as ksets under /sys/class and keeps, per class, a klist of devices and a list
// of interfaces in a separately allocated subsys_private reached through cls->p. Lookups and
// interface calls walk the klist with class_dev_iter, whose init, next and exit must run in that
// order. The mutex in subsys_private is held while interfaces are registered or removed, so their
// callbacks see a steady device list. classes_init has to run before any registration, as both
// __class_register and class_compat_register hang their directories on class_kset.
static kset *class_kset;


static ssize_t class_attr_show(kobject *kobj, attribute *attr, char *buf) {
  auto *ca = container_of(attr, class_attribute, attr);
  return ca->show ? ca->show(to_subsys_private(kobj)->cls, ca, buf) : -EIO;
}

static ssize_t class_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count) {
  auto *ca = container_of(attr, class_attribute, attr);
  return ca->store ? ca->store(to_subsys_private(kobj)->cls, ca, buf, count) : -EIO;
}

static const sysfs_ops class_sysfs_ops = {class_attr_show, class_attr_store};

// Runs when the last reference to the class's kset goes. The class pointer is read from cp first,
// because the hook may free the class_, while cp is an allocation of its own that is freed here.
static void class_release(kobject *kobj) {
  subsys_private *cp = to_subsys_private(kobj);
  class_ *cls = cp->cls;
  if (cls->class_release)
    cls->class_release(cls);
  kfree(cp);
}

static const kobj_ns_type_operations *class_child_ns_type(kobject *kobj) {
  return to_subsys_private(kobj)->cls->ns_type;
}

static const kobj_type class_ktype = {class_release, &class_sysfs_ops, nullptr, class_child_ns_type, nullptr};

static device *dev_of_class_node(klist_node *n) { return container_of(n, device, knode_class); }
static void klist_class_dev_get(klist_node *n) { get_device(dev_of_class_node(n)); }
static void klist_class_dev_put(klist_node *n) { put_device(dev_of_class_node(n)); }

int __class_register(class_ *cls, lock_class_key *) {
  auto *cp = static_cast<subsys_private *>(kzalloc(sizeof(subsys_private), GFP_KERNEL));
  if (!cp)
    return -ENOMEM;
  // The get and put hooks make the list hold a reference on a device while it is linked or an
  // iterator stands on it, so a device cannot be freed in the middle of a walk.
  klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
  INIT_LIST_HEAD(&cp->interfaces);
  kset_init(&cp->glue_dirs);
  mutex_init(&cp->mutex_);
  int error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
  if (error) {
    kfree(cp);
    return error;
  }
  if (!cls->dev_kobj)
    cls->dev_kobj = sysfs_dev_char_kobj;
  cp->subsys.kobj.kset = class_kset;
  cp->subsys.kobj.ktype = &class_ktype;
  cp->cls = cls;
  cls->p = cp;
  error = kset_register(&cp->subsys);
  if (error) {
    kfree_const(cp->subsys.kobj.name);
    kfree(cp);
    cls->p = nullptr;
    return error;
  }
  kset_get(&cp->subsys);
  error = sysfs_create_groups(&cp->subsys.kobj, cls->class_groups);
  kset_put(&cp->subsys);
  return error;
}

void class_unregister(class_ *cls) {
  sysfs_remove_groups(&cls->p->subsys.kobj, cls->class_groups);
  kset_unregister(&cls->p->subsys);
}

// Set as class_release by __class_create, so a class made there is freed once its last kset
// reference drops, not by class_destroy directly.
static void class_create_release(class_ *cls) { kfree(cls); }

class_ *__class_create(module *owner, const char *name, lock_class_key *key) {
  auto *cls = static_cast<class_ *>(kzalloc(sizeof(class_), GFP_KERNEL));
  if (!cls)
    return static_cast<class_ *>(ERR_PTR(-ENOMEM));
  // Just the pointer is kept, so the string must outlive the class; glue directories are named
  // from it later.
  cls->name = name;
  cls->owner = owner;
  cls->class_release = class_create_release;
  int retval = __class_register(cls, key);
  if (retval) {
    kfree(cls);
    return static_cast<class_ *>(ERR_PTR(retval));
  }
  return cls;
}

void class_destroy(class_ *cls) {
  if (IS_ERR_OR_NULL(cls))
    return;
  class_unregister(cls);
}

// With start given, the walk resumes behind it: start itself is not returned. A null type lets
// devices of all types through.
void class_dev_iter_init(class_dev_iter *iter, class_ *cls, device *start, const device_type *type) {
  klist_iter_init_node(&cls->p->klist_devices, &iter->ki, start ? &start->knode_class : nullptr);
  iter->type = type;
}

// The iterator's own reference keeps the returned device alive until the next step or
// class_dev_iter_exit; a caller that wants it longer must take its own.
device *class_dev_iter_next(class_dev_iter *iter) {
  for (;;) {
    klist_node *n = klist_next(&iter->ki);
    if (!n)
      return nullptr;
    device *dev = dev_of_class_node(n);
    if (!iter->type || iter->type == dev->type)
      return dev;
  }
}

void class_dev_iter_exit(class_dev_iter *iter) { klist_iter_exit(&iter->ki); }

int class_for_each_device(class_ *cls, device *start, void *data, int (*fn)(device *dev, void *data)) {
  if (!cls)
    return -EINVAL;
  if (!cls->p) {
    WARN(1, "%s called for class '%s' before it was initialized", "class_for_each_device", cls->name);
    return -EINVAL;
  }
  class_dev_iter iter;
  class_dev_iter_init(&iter, cls, start, nullptr);
  device *dev;
  int error = 0;
  // A non-zero result from fn ends the walk and becomes the return value; an empty class gives 0.
  while ((dev = class_dev_iter_next(&iter)) && !(error = fn(dev, data))) {
  }
  class_dev_iter_exit(&iter);
  return error;
}

device *class_find_device(class_ *cls, device *start, const void *data,
                          int (*match)(device *dev, const void *data)) {
  if (!cls)
    return nullptr;
  if (!cls->p) {
    WARN(1, "%s called for class '%s' before it was initialized", "class_find_device", cls->name);
    return nullptr;
  }
  class_dev_iter iter;
  class_dev_iter_init(&iter, cls, start, nullptr);
  device *dev;
  while ((dev = class_dev_iter_next(&iter)))
    if (match(dev, data)) {
      // Taken before class_dev_iter_exit drops the iterator's reference, so the device survives
      // the return. The caller owes a put_device, as device_destroy shows.
      get_device(dev);
      break;
    }
  class_dev_iter_exit(&iter);
  return dev;
}

int class_interface_register(class_interface *intf) {
  if (!intf || !intf->cls)
    return -ENODEV;
  class_ *parent = intf->cls;
  if (!parent->p || !kset_get(&parent->p->subsys))
    return -EINVAL;
  // device_add links a device and calls add_dev under this same mutex, so a device is reported
  // either by the loop below or by device_add, not by both. An add_dev hook must not add or remove
  // a device of this class itself, since that would take the mutex again.
  mutex_lock(&parent->p->mutex_);
  list_add_tail(&intf->node, &parent->p->interfaces);
  if (intf->add_dev) {
    class_dev_iter iter;
    class_dev_iter_init(&iter, parent, nullptr, nullptr);
    device *dev;
    while ((dev = class_dev_iter_next(&iter)))
      intf->add_dev(dev, intf);
    class_dev_iter_exit(&iter);
  }
  mutex_unlock(&parent->p->mutex_);
  return 0;
}

void class_interface_unregister(class_interface *intf) {
  class_ *parent = intf->cls;
  if (!parent)
    return;
  mutex_lock(&parent->p->mutex_);
  list_del_init(&intf->node);
  if (intf->remove_dev) {
    class_dev_iter iter;
    class_dev_iter_init(&iter, parent, nullptr, nullptr);
    device *dev;
    while ((dev = class_dev_iter_next(&iter)))
      intf->remove_dev(dev, intf);
    class_dev_iter_exit(&iter);
  }
  mutex_unlock(&parent->p->mutex_);
  // Gives back the reference taken at registration, and does so last, because it may free
  // parent->p with the mutex in it.
  kset_put(&parent->p->subsys);
}

// ---- Files and compatibility directories -------------------------------------------------

int class_create_file_ns(class_ *cls, const class_attribute *attr, const void *ns) {
  if (!cls)
    return -EINVAL;
  return sysfs_create_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

void class_remove_file_ns(class_ *cls, const class_attribute *attr, const void *ns) {
  if (cls)
    sysfs_remove_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

ssize_t show_class_attr_string(class_ *, class_attribute *attr, char *buf) {
  auto *cs = container_of(attr, class_attribute_string, attr);
  return snprintf(buf, PAGE_SIZE, "%s\n", cs->str);
}

// Makes a bare directory under /sys/class with no class_ behind it. Failure is a null pointer, not
// an ERR_PTR as from __class_create.
class_compat *class_compat_register(const char *name) {
  auto *cls = static_cast<class_compat *>(kmalloc(sizeof(class_compat), GFP_KERNEL));
  if (!cls)
    return nullptr;
  cls->kobj = kobject_create_and_add(name, &class_kset->kobj);
  if (!cls->kobj) {
    kfree(cls);
    return nullptr;
  }
  return cls;
}

void class_compat_unregister(class_compat *cls) {
  kobject_put(cls->kobj);
  kfree(cls);
}

int class_compat_create_link(class_compat *cls, device *dev, device *device_link) {
  int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
  if (error)
    return error;
  // The device's own "device" link leads to the device it stands for.
  if (device_link) {
    error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
    // Undo the first link so that a failure leaves neither.
    if (error)
      sysfs_remove_link(cls->kobj, dev_name(dev));
  }
  return error;
}

void class_compat_remove_link(class_compat *cls, device *dev, device *device_link) {
  if (device_link)
    sysfs_remove_link(&dev->kobj, "device");
  sysfs_remove_link(cls->kobj, dev_name(dev));
}

int classes_init() {
  class_kset = kset_create_and_add("class", nullptr, nullptr);
  return class_kset ? 0 : -ENOMEM;
}

}  // namespace zavik
