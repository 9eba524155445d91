// Extended attributes: the names the kernel itself looks at, and the bare
// dispatch to a file system's attribute handlers.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct dentry;
struct inode;

inline constexpr char XATTR_SECURITY_PREFIX[] = "security.";
inline constexpr size_t XATTR_SECURITY_PREFIX_LEN = sizeof(XATTR_SECURITY_PREFIX) - 1;
inline constexpr char XATTR_NAME_CAPS[] = "security.capability";

// The attribute's value copied into value (size 0: only its length): the
// length, or -ENODATA, -ERANGE, -EOPNOTSUPP (no handler) and the like.
ssize_t __vfs_getxattr(dentry *d, inode *inode, const char *name, void *value, size_t size);
// Removes the attribute: 0 or a negative error.
int __vfs_removexattr(dentry *d, const char *name);

}  // namespace zavik
