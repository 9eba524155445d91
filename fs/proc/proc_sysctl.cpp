// /proc/sys: the tree of registered sysctl tables shown as directories and
// files, with its own permission rules.
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>

#include "internal.h"

namespace zavik {

// FIXME: the sysctl tree (registration, lookup, reads and writes through the
// entries' handlers, permissions, poll) joins with the sysctl tables.
void proc_sys_evict_inode(inode *, ctl_table_header *) {}

int __init proc_sys_init() {
  proc_dir_entry *proc_sys_root = proc_mkdir("sys", nullptr);
  if (!proc_sys_root)
    return -ENOMEM;
  proc_sys_root->nlink = 0;
  return 0;
}

}  // namespace zavik
