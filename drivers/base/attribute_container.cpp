// Attribute containers: for each registered container whose match accepts a
// device, a class device named like it, with the container's files.
#include <zavik/attribute_container.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/sysfs.h>

namespace zavik {

namespace {

// One class device made by a container.
struct internal_container {
  // Membership in cont->containers; being on that list holds a reference on classdev through the
  // get and put hooks.
  klist_node node;
  attribute_container *cont;
  // Embedded, so the structure lives until the last reference on this device is dropped.
  device classdev;
};

// Held while match and the fn callbacks run, so these must not call back into a function here that
// takes it, such as register or add_device.
DEFINE_MUTEX(attribute_container_mutex);
LIST_HEAD(attribute_container_list);

internal_container *ic_of(device *classdev) { return container_of(classdev, internal_container, classdev); }
internal_container *ic_of_node(klist_node *n) { return container_of(n, internal_container, node); }

// The klist calls this when a node is added and its counterpart when the node is finally released,
// so a list member cannot be freed while an iterator stands on it.
void internal_container_klist_get(klist_node *n) { get_device(&ic_of_node(n)->classdev); }
void internal_container_klist_put(klist_node *n) { put_device(&ic_of_node(n)->classdev); }

bool no_classdevs(const attribute_container *cont) { return cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS; }

void attribute_container_release(device *classdev) {
  internal_container *ic = ic_of(classdev);
  // The parent is read before the kfree, since classdev is part of the freed memory. The put
  // matches the get_device in attribute_container_add_device.
  device *dev = classdev->parent;
  kfree(ic);
  put_device(dev);
}

}  // namespace

attribute_container *attribute_container_classdev_to_container(device *classdev) { return ic_of(classdev)->cont; }

int attribute_container_register(attribute_container *cont) {
  // Both lists are set up before the container joins the global one, where other callers can reach
  // it.
  INIT_LIST_HEAD(&cont->node);
  klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
  mutex_guard guard(&attribute_container_mutex);
  list_add_tail(&cont->node, &attribute_container_list);
  return 0;
}

int attribute_container_unregister(attribute_container *cont) {
  mutex_guard guard(&attribute_container_mutex);
  {
    irq_save_guard lock;  // the klist's lock
    // Refused while class devices remain, because they point back at the container;
    // attribute_container_remove_device has to take them off first.
    if (!list_empty(&cont->containers.k_list))
      return -EBUSY;
  }
  list_del(&cont->node);
  return 0;
}

void attribute_container_add_device(device *dev, attribute_container_fn fn) {
  mutex_guard guard(&attribute_container_mutex);
  attribute_container *cont;
  list_for_each_entry(cont, &attribute_container_list, node) {
    if (no_classdevs(cont) || !cont->match(cont, dev))
      continue;
    auto *ic = static_cast<internal_container *>(kzalloc(sizeof(internal_container), GFP_KERNEL));
    if (!ic) {
      dev_err(dev, "failed to allocate class container\n");
      // One failed allocation costs the device this container only; the others are still tried,
      // and the caller is not told.
      continue;
    }
    ic->cont = cont;
    device_initialize(&ic->classdev);
    ic->classdev.parent = get_device(dev);
    ic->classdev.cls = cont->cls;
    cont->cls->dev_release = attribute_container_release;
    (void)dev_set_name(&ic->classdev, "%s", dev_name(dev));
    // With fn given, the class device has been initialised but not added, and making it visible is
    // up to fn. Without it, the device and its files are added here.
    if (fn)
      fn(cont, dev, &ic->classdev);
    else
      attribute_container_add_class_device(&ic->classdev);
    // Joins the list last, so triggers and lookups do not meet a class device that is still being
    // set up.
    klist_add_tail(&ic->node, &cont->containers);
  }
}

namespace {

// Calls fn for each class device of cont whose parent is dev, holding a
// reference on it meanwhile.
template <typename Fn>
void for_each_classdev_of(attribute_container *cont, device *dev, Fn fn) {
  klist_iter iter;
  klist_iter_init(&cont->containers, &iter);
  // The iterator keeps a reference on the current node until it moves on, so fn may take that node
  // off the list.
  while (klist_node *n = klist_next(&iter)) {
    internal_container *ic = ic_of_node(n);
    if (ic->classdev.parent == dev)
      fn(ic);
  }
  klist_iter_exit(&iter);
}

}  // namespace

void attribute_container_remove_device(device *dev, void (*fn)(attribute_container *, device *, device *)) {
  mutex_guard guard(&attribute_container_mutex);
  attribute_container *cont;
  list_for_each_entry(cont, &attribute_container_list, node) {
    // match is asked again here and has to answer as it did when the device was added; otherwise
    // the class device stays on the list.
    if (no_classdevs(cont) || !cont->match(cont, dev))
      continue;
    for_each_classdev_of(cont, dev, [&](internal_container *ic) {
      klist_del(&ic->node);
      if (fn) {
        // With fn given, removing the files and the device is left to it; the node is already off
        // the list.
        fn(cont, dev, &ic->classdev);
      } else {
        attribute_container_remove_attrs(&ic->classdev);
        device_unregister(&ic->classdev);
      }
    });
  }
}

void attribute_container_device_trigger(device *dev, attribute_container_fn fn) {
  mutex_guard guard(&attribute_container_mutex);
  attribute_container *cont;
  list_for_each_entry(cont, &attribute_container_list, node) {
    if (!cont->match(cont, dev))
      continue;
    // These containers have no class devices to visit, so fn runs once with a null one and must be
    // able to handle it.
    if (no_classdevs(cont)) {
      fn(cont, dev, nullptr);
      continue;
    }
    for_each_classdev_of(cont, dev, [&](internal_container *ic) { fn(cont, dev, &ic->classdev); });
  }
}

// Runs once per matching container, however many class devices it has, and ignores what fn
// returns.
void attribute_container_trigger(device *dev, int (*fn)(attribute_container *, device *)) {
  mutex_guard guard(&attribute_container_mutex);
  attribute_container *cont;
  list_for_each_entry(cont, &attribute_container_list, node) if (cont->match(cont, dev)) fn(cont, dev);
}

int attribute_container_add_attrs(device *classdev) {
  attribute_container *cont = attribute_container_classdev_to_container(classdev);
  device_attribute **attrs = cont->attrs;
  // A container describes its files either as an array or as a group, not both. With neither,
  // nothing is created and the result is 0.
  BUG_ON(attrs && cont->grp);
  if (cont->grp)
    return sysfs_create_group(&classdev->kobj, cont->grp);
  // The array ends with a null entry.
  for (int i = 0; attrs && attrs[i]; i++)
    if (int error = device_create_file(classdev, attrs[i]))
      return error;
  return 0;
}

int attribute_container_add_class_device(device *classdev) {
  // The device goes first, because its files are created in the sysfs directory that this step
  // makes.
  int error = device_add(classdev);
  if (error)
    return error;
  return attribute_container_add_attrs(classdev);
}

// Has the parameters of an attribute_container_fn, so the default action can be passed where a
// callback is expected.
int attribute_container_add_class_device_adapter(attribute_container *, device *, device *classdev) {
  return attribute_container_add_class_device(classdev);
}

void attribute_container_remove_attrs(device *classdev) {
  attribute_container *cont = attribute_container_classdev_to_container(classdev);
  device_attribute **attrs = cont->attrs;
  if (cont->grp) {
    sysfs_remove_group(&classdev->kobj, cont->grp);
    return;
  }
  for (int i = 0; attrs && attrs[i]; i++)
    device_remove_file(classdev, attrs[i]);
}

void attribute_container_class_device_del(device *classdev) {
  attribute_container_remove_attrs(classdev);
  // Unlike device_unregister, this does not drop the reference from device_initialize, so the
  // class device stays allocated until its holder puts it.
  device_del(classdev);
}

// Returns the first class device whose parent is dev, or null. It relies on the klist's lock
// instead of the mutex and takes no reference for the caller.
device *attribute_container_find_class_device(attribute_container *cont, device *dev) {
  irq_save_guard lock;  // the klist's lock
  klist_node *n;
  list_for_each_entry(n, &cont->containers.k_list, n_node) {
    internal_container *ic = ic_of_node(n);
    if (ic->classdev.parent == dev)
      return &ic->classdev;
  }
  return nullptr;
}

}  // namespace zavik
