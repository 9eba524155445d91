// /sys/kernel and its attributes: the uevent sequence number, the uevent
// helper's path, whether exec honours file capabilities, and the image's
// notes (its build identifier) as raw bytes.
#include <asm/sections.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/init.h>
#include <zavik/kobject.h>
#include <zavik/printk.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>

namespace zavik {

kobject *kernel_kobj;

namespace {

ssize_t uevent_seqnum_show(kobject *, kobj_attribute *, char *buf) {
  return sprintf(buf, "%llu\n", static_cast<unsigned long long>(uevent_seqnum));
}

ssize_t uevent_helper_show(kobject *, kobj_attribute *, char *buf) { return sprintf(buf, "%s\n", uevent_helper); }

ssize_t uevent_helper_store(kobject *, kobj_attribute *, const char *buf, size_t count) {
  if (count + 1 > UEVENT_HELPER_PATH_LEN)
    return -ENOENT;
  memcpy(uevent_helper, buf, count);
  uevent_helper[count] = '\0';
  if (count && uevent_helper[count - 1] == '\n')
    uevent_helper[count - 1] = '\0';
  return static_cast<ssize_t>(count);
}

ssize_t fscaps_show(kobject *, kobj_attribute *, char *buf) { return sprintf(buf, "%d\n", file_caps_enabled); }

ssize_t notes_read(file *, kobject *, bin_attribute *attr, char *buf, loff_t off, size_t count) {
  if (off < 0 || static_cast<u64>(off) >= attr->size)
    return 0;
  count = min(count, attr->size - static_cast<size_t>(off));
  memcpy(buf, __start_notes + off, count);
  return static_cast<ssize_t>(count);
}

bin_attribute notes_attr = {{"notes", 0444}, 0, nullptr, notes_read, nullptr, nullptr};
bin_attribute *kernel_bin_attrs[] = {&notes_attr, nullptr};

kobj_attribute uevent_seqnum_attr = {{"uevent_seqnum", 0444}, uevent_seqnum_show, nullptr};
kobj_attribute uevent_helper_attr = {{"uevent_helper", 0644}, uevent_helper_show, uevent_helper_store};
kobj_attribute fscaps_attr = {{"fscaps", 0444}, fscaps_show, nullptr};

attribute *kernel_attrs[] = {&fscaps_attr.attr, &uevent_seqnum_attr.attr, &uevent_helper_attr.attr, nullptr};
const attribute_group kernel_attr_group = {.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
                                           .attrs = kernel_attrs, .bin_attrs = kernel_bin_attrs};

// At the core level, before debugfs adds its mount point "debug" here
// (initcalls of a level run in the order of their keys).
__init int ksysfs_init() {
  notes_attr.size = static_cast<size_t>(__stop_notes - __start_notes);
  kernel_kobj = kobject_create_and_add("kernel", nullptr);
  if (!kernel_kobj)
    return -ENOMEM;
  int error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
  if (error) {
    kobject_put(kernel_kobj);
    kernel_kobj = nullptr;
    return error;
  }
  return 0;
}
__define_initcall_ordered(ksysfs_init, 1, "400");

}  // namespace

}  // namespace zavik
