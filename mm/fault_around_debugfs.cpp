// The debugfs file "fault_around_bytes": reads the fault-around size, writes
// set it through fault_around_bytes_set (rounded to a power of two, at least
// a page, at most a page table's worth).
#include <zavik/debugfs.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/mm.h>
#include <zavik/printk.h>

namespace zavik {

namespace {

int fault_around_get(void *, u64 *val) {
  *val = fault_around_bytes;
  return 0;
}

int fault_around_set(void *, u64 val) {
  if (val > 0xffffffffull)
    return -EINVAL;
  return fault_around_bytes_set(static_cast<unsigned long>(val));
}

int fault_around_open(inode *node, file *filp) {
  return simple_attr_open(node, filp, fault_around_get, fault_around_set, "%llu\n");
}

const file_operations fault_around_bytes_fops = {.llseek = no_llseek,
                                                 .read = debugfs_attr_read,
                                                 .write = debugfs_attr_write,
                                                 .open = fault_around_open,
                                                 .release = simple_attr_release};

int __init fault_around_debugfs() {
  if (IS_ERR_OR_NULL(debugfs_create_file_unsafe("fault_around_bytes", 0644, nullptr, nullptr, &fault_around_bytes_fops)))
    pr_warn("Failed to create fault_around_bytes in debugfs");
  return 0;
}

}  // namespace

late_initcall(fault_around_debugfs);

}  // namespace zavik
