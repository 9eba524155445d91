// The "topology" group of each processor device: one processor in one core
// of no known package.
#include <zavik/bitmap.h>
#include <zavik/cpu.h>
#include <zavik/cpuhotplug.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/sysfs.h>

namespace zavik {

namespace {

// Prints a map with just this processor's bit set: for dev->id 2 the map is 1 << 2 = 4, and the
// list form names processor 2. A single word holds the map, so the id and nr_cpu_ids must fit in
// the bits of one unsigned long.
ssize_t own_map(device *dev, char *buf, bool list) {
  unsigned long map = 1ul << dev->id;
  return bitmap_print_to_pagebuf(list, buf, &map, static_cast<int>(nr_cpu_ids));
}

ssize_t physical_package_id_show(device *, device_attribute *, char *buf) { return sprintf(buf, "%d\n", -1); }
ssize_t core_id_show(device *, device_attribute *, char *buf) { return sprintf(buf, "%d\n", 0); }
// Serves both the thread and the core sibling files, since a processor that is alone in its core
// and package has the same map for both.
ssize_t siblings_show(device *dev, device_attribute *, char *buf) { return own_map(dev, buf, false); }
ssize_t siblings_list_show(device *dev, device_attribute *, char *buf) { return own_map(dev, buf, true); }

device_attribute dev_attr_physical_package_id = {{"physical_package_id", 0444}, physical_package_id_show, nullptr};
device_attribute dev_attr_core_id = {{"core_id", 0444}, core_id_show, nullptr};
device_attribute dev_attr_thread_siblings = {{"thread_siblings", 0444}, siblings_show, nullptr};
device_attribute dev_attr_thread_siblings_list = {{"thread_siblings_list", 0444}, siblings_list_show, nullptr};
device_attribute dev_attr_core_siblings = {{"core_siblings", 0444}, siblings_show, nullptr};
device_attribute dev_attr_core_siblings_list = {{"core_siblings_list", 0444}, siblings_list_show, nullptr};

// The NULL at the end closes the list; a new attribute goes before it.
attribute *default_attrs[] = {&dev_attr_physical_package_id.attr, &dev_attr_core_id.attr,
                              &dev_attr_thread_siblings.attr,     &dev_attr_thread_siblings_list.attr,
                              &dev_attr_core_siblings.attr,       &dev_attr_core_siblings_list.attr,
                              nullptr};
const attribute_group topology_attr_group = {"topology", nullptr, nullptr, default_attrs, nullptr};

// The group hangs on the processor's device, so that device must already exist; otherwise the
// callback fails with -ENODEV.
int topology_add_dev(unsigned int cpu) {
  device *dev = get_cpu_device(cpu);
  return dev ? sysfs_create_group(&dev->kobj, &topology_attr_group) : -ENODEV;
}

// Returns 0 even without a device, so a missing device does not block the teardown.
int topology_remove_dev(unsigned int cpu) {
  if (device *dev = get_cpu_device(cpu))
    sysfs_remove_group(&dev->kobj, &topology_attr_group);
  return 0;
}

[[maybe_unused]] int __init topology_sysfs_init() {
  return cpuhp_setup_state(CPUHP_TOPOLOGY_PREPARE, "base/topology:prepare", topology_add_dev, topology_remove_dev);
}
device_initcall(topology_sysfs_init);

}  // namespace

}  // namespace zavik
