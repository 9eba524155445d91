// Host halves for the PCI tests of what /proc, capabilities and mapping the
// PCI files reach: no /proc tree (entries are not made), no process may map
// pages, and sleeping advances the tick counter by one tick.
#include <zavik/capability.h>
#include <zavik/compiler.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/jiffies.h>
#include <zavik/mm.h>
#include <zavik/proc_fs.h>
#include <zavik/seq_file.h>
#include <zavik/timer.h>
#include <zavik/user_namespace.h>

namespace zavik {

__weak user_namespace init_user_ns;
__weak bool file_ns_capable(const file *, user_namespace *, int) { return false; }
__weak void *PDE_DATA(const inode *) { return nullptr; }
__weak loff_t fixed_size_llseek(file *, loff_t, int, loff_t) { return -EINVAL; }
__weak proc_dir_entry *proc_create_data(const char *, umode_t, proc_dir_entry *, const file_operations *, void *) {
  return nullptr;
}
__weak proc_dir_entry *proc_create(const char *, umode_t, proc_dir_entry *, const file_operations *) { return nullptr; }
__weak proc_dir_entry *proc_mkdir(const char *, proc_dir_entry *) { return nullptr; }
__weak void proc_remove(proc_dir_entry *) {}
__weak void proc_set_size(proc_dir_entry *, loff_t) {}
__weak int remap_pfn_range(vm_area_struct *, unsigned long, unsigned long, unsigned long, u32) { return -EINVAL; }
__weak void usleep_range(unsigned long, unsigned long) { jiffies = jiffies + 1; }

}  // namespace zavik
