// Link-time stand-ins of the frames tests: the sysfs links and groups the
// device core makes (these devices never register), the current task with
// its thread flags, and the real-time clock the receive stamps read.
#include <zavik/irq.h>
#include <zavik/sched.h>
#include <zavik/sysfs.h>
#include <zavik/timekeeping.h>

namespace zavik {

// The device core links against sysfs; these records never register.
int sysfs_create_link(kobject *, kobject *, const char *) { return 0; }
void sysfs_remove_link(kobject *, const char *) {}
void sysfs_delete_link(kobject *, kobject *, const char *) {}
int sysfs_rename_link_ns(kobject *, kobject *, const char *, const char *, const void *) { return 0; }
int sysfs_create_group(kobject *, const attribute_group *) { return 0; }
void sysfs_remove_group(kobject *, const attribute_group *) {}
bool sysfs_remove_file_self(kobject *, const attribute *) { return true; }
int sysfs_create_bin_file(kobject *, const bin_attribute *) { return 0; }
void sysfs_remove_bin_file(kobject *, const bin_attribute *) {}
int sysfs_create_groups(kobject *, const attribute_group **) { return 0; }
void sysfs_remove_groups(kobject *, const attribute_group **) {}
void sysfs_remove_file_ns(kobject *, const attribute *, const void *) {}
irq_data *irq_get_irq_data(unsigned int) { return nullptr; }

// A task record with thread flags, for the run's reschedule check.
namespace {
alignas(16) char task_block[sizeof(task_struct)];
alignas(16) char thread_block[sizeof(thread_info)];
}  // namespace
task_struct *get_current() {
  auto *t = reinterpret_cast<task_struct *>(task_block);
  t->stack = thread_block;
  return t;
}

// The real-time clock the receive stamps read.
ktime_t wall_clock = 1000;
ktime_t ktime_get_with_offset(tk_offsets) { return wall_clock; }

}  // namespace zavik
