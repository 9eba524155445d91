// Self-test helper: a directory's child as a path walk leaves it.
#pragma once

#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/fs.h>

namespace zavik {

// The dentry of name in dir (negative when absent), or NULL on failure.
inline dentry *lookup_child(dentry *dir, const char *name) {
  dentry *d = d_alloc_name(dir, name);
  if (!d)
    return nullptr;
  dentry *res = dir->d_inode->i_op->lookup(dir->d_inode, d, 0);
  if (IS_ERR(res)) {
    dput(d);
    return nullptr;
  }
  return d;
}

}  // namespace zavik
