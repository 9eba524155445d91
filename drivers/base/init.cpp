// Start-up of the device model: the fixed sysfs directories and the built-in
// buses, made once before the first initcall registers a device or driver.
#include <zavik/cpu.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kobject.h>
#include <zavik/panic.h>
#include <zavik/printk.h>

#include "base.h"

namespace zavik {

// /sys/firmware.
kobject *firmware_kobj;

static int firmware_init() {
  firmware_kobj = kobject_create_and_add("firmware", nullptr);
  return firmware_kobj ? 0 : -ENOMEM;
}

static void cpu_dev_init() {
  if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups))
    panic("Failed to register CPU subsystem");
}

static void container_dev_init() {
  int ret = subsys_system_register(&container_subsys, nullptr);
  if (ret)
    printk(KERN_ERR "%s() failed: %d\n", "container_dev_init", ret);
}

void driver_init() {
  // Failures of the directories show up when something registers under them.
  devices_init();
  buses_init();
  classes_init();
  firmware_init();
  platform_bus_init();
  cpu_dev_init();
  container_dev_init();
}

[[maybe_unused]] static int __init deferred_probe_late() { return deferred_probe_initcall(); }
late_initcall(deferred_probe_late);

}  // namespace zavik
