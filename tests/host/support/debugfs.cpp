// Host half of debugfs for the programs that register clocks without the file
// systems: nothing can be created, so no debug file is ever opened, and
// removal has nothing to do. The debugfs and file-system tests link the real
// ones (strong).
#include <zavik/compiler.h>
#include <zavik/debugfs.h>
#include <zavik/errno.h>
#include <zavik/seq_file.h>

namespace zavik {

__weak dentry *debugfs_create_dir(const char *, dentry *) { return nullptr; }
__weak dentry *debugfs_create_file(const char *, umode_t, dentry *, void *, const file_operations *) {
  return nullptr;
}
__weak dentry *debugfs_create_u32(const char *, umode_t, dentry *, u32 *) { return nullptr; }
__weak dentry *debugfs_create_x32(const char *, umode_t, dentry *, u32 *) { return nullptr; }
__weak void debugfs_remove(dentry *) {}
__weak void debugfs_remove_recursive(dentry *) {}

// The sequential-file entry points the debug files' tables name.
__weak int single_open(file *, int (*)(seq_file *, void *), void *) { return -ENODEV; }
__weak int single_release(inode *, file *) { return 0; }
__weak ssize_t seq_read(file *, char __user *, size_t, loff_t *) { return -ENODEV; }
__weak loff_t seq_lseek(file *, loff_t, int) { return -ENODEV; }

}  // namespace zavik
