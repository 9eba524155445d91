// Links between a driver and the module that provides it: "module" in the
// driver's directory, and BUS:DRIVER in the module's "drivers" directory.
#include <zavik/device.h>
#include <zavik/kernel.h>
#include <zavik/kobject.h>
#include <zavik/module.h>
#include <zavik/mutex.h>
#include <zavik/slab.h>
#include <zavik/sysfs.h>

#include "base.h"

namespace zavik {

extern kset *module_kset;

namespace {

char *make_driver_name(device_driver *drv) { return kasprintf(GFP_KERNEL, "%s:%s", drv->bus->name, drv->name); }

void module_create_drivers_dir(module_kobject *mk) {
  static DEFINE_MUTEX(drivers_dir_mutex);
  mutex_guard guard(&drivers_dir_mutex);
  if (!mk->drivers_dir)
    mk->drivers_dir = kobject_create_and_add("drivers", &mk->kobj);
}

}  // namespace

void module_add_driver(module *mod, device_driver *drv) {
  if (!drv)
    return;
  module_kobject *mk = nullptr;
  if (mod) {
    mk = &mod->mkobj;
  } else if (drv->mod_name && module_kset) {
    // A built-in driver: its module's directory exists when the module has
    // parameters; the driver remembers it for the removal.
    if (kobject *mkobj = kset_find_obj(module_kset, drv->mod_name)) {
      mk = container_of(mkobj, module_kobject, kobj);
      drv->p->mkobj = mkobj;
      kobject_put(mkobj);
    }
  }
  if (!mk)
    return;
  // Failures leave the driver working without its links.
  (void)sysfs_create_link(&drv->p->kobj, &mk->kobj, "module");
  char *driver_name = make_driver_name(drv);
  if (!driver_name)
    return;
  module_create_drivers_dir(mk);
  if (mk->drivers_dir)
    (void)sysfs_create_link(mk->drivers_dir, &drv->p->kobj, driver_name);
  kfree(driver_name);
}

void module_remove_driver(device_driver *drv) {
  if (!drv)
    return;
  sysfs_remove_link(&drv->p->kobj, "module");
  module_kobject *mk = nullptr;
  if (drv->owner)
    mk = &drv->owner->mkobj;
  else if (drv->p->mkobj)
    mk = container_of(drv->p->mkobj, module_kobject, kobj);
  if (!mk || !mk->drivers_dir)
    return;
  if (char *driver_name = make_driver_name(drv)) {
    sysfs_remove_link(mk->drivers_dir, driver_name);
    kfree(driver_name);
  }
}

}  // namespace zavik
