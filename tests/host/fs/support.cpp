// Host half of the large hash tables the file-system caches size at start-up:
// the requested bucket count (1,024 when none), rounded up to a power of two.
#include <stdlib.h>

#include <zavik/compiler.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/mmzone.h>
#include <zavik/proc_fs.h>
#include <zavik/slab.h>
#include <zavik/timekeeping.h>

namespace zavik {

void *alloc_large_system_hash(const char *, unsigned long bucketsize, unsigned long numentries, int, int,
                              unsigned *hash_shift, unsigned *hash_mask, unsigned long, unsigned long) {
  unsigned long n = numentries ? numentries : 1024;
  unsigned shift = 0;
  while ((1ul << shift) < n)
    shift++;
  if (hash_shift)
    *hash_shift = shift;
  if (hash_mask)
    *hash_mask = (1u << shift) - 1;
  return calloc(1ul << shift, bucketsize);
}

// The VFS programs carry no /proc registry: entries made at start-up are
// simply not registered.
__weak proc_dir_entry *proc_create(const char *, umode_t, proc_dir_entry *, const file_operations *) {
  return nullptr;
}

// Attribute and permission rules of the superuser, which every host test
// runs as, until the VFS provides them.
__weak int generic_permission(inode *inode, int mask) {
  if ((mask & PERM_EXEC) && !S_ISDIR(inode->i_mode) && !(inode->i_mode & 0111))
    return -EACCES;
  return 0;
}
__weak int setattr_prepare(dentry *, iattr *) { return 0; }
__weak void setattr_copy(inode *inode, const iattr *attr) {
  if (attr->ia_valid & IA_UID)
    inode->i_uid = attr->ia_uid;
  if (attr->ia_valid & IA_GID)
    inode->i_gid = attr->ia_gid;
  if (attr->ia_valid & IA_MODE)
    inode->i_mode = attr->ia_mode;
}
__weak void make_empty_dir_inode(inode *inode) {
  static const inode_operations empty_dir_iops = {};
  static const file_operations empty_dir_fops = {};
  inode->i_mode = S_IFDIR | 0555;
  inode->i_op = &empty_dir_iops;
  inode->i_fop = &empty_dir_fops;
  set_nlink(inode, 2);
}
__weak void kfree_link(void *p) { kfree(p); }

// A wall clock that moves one second per read, so stamps can be told apart.
timespec64 current_kernel_time64() {
  static s64 now = 1000;
  return {now++, 0};
}

}  // namespace zavik
