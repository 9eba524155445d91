// The /sys/kernel/mm directory that memory-management settings live under.
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kobject.h>

namespace zavik {

kobject *mm_kobj;

int __init mm_sysfs_init() {
  mm_kobj = kobject_create_and_add("mm", kernel_kobj);
  if (!mm_kobj)
    return -ENOMEM;
  return 0;
}
postcore_initcall(mm_sysfs_init);

}  // namespace zavik
