// Extended attributes: named values on inodes. The generic layer checks the
// name-space rules and dispatches by name prefix to the file system's handler
// table; `simple_xattrs` is the in-memory list RAM file systems keep.
#pragma once

#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct dentry;
struct inode;

inline constexpr char XATTR_SECURITY_PREFIX[] = "security.";
inline constexpr size_t XATTR_SECURITY_PREFIX_LEN = sizeof(XATTR_SECURITY_PREFIX) - 1;
inline constexpr char XATTR_SYSTEM_PREFIX[] = "system.";
inline constexpr size_t XATTR_SYSTEM_PREFIX_LEN = sizeof(XATTR_SYSTEM_PREFIX) - 1;
inline constexpr char XATTR_TRUSTED_PREFIX[] = "trusted.";
inline constexpr size_t XATTR_TRUSTED_PREFIX_LEN = sizeof(XATTR_TRUSTED_PREFIX) - 1;
inline constexpr char XATTR_USER_PREFIX[] = "user.";
inline constexpr size_t XATTR_USER_PREFIX_LEN = sizeof(XATTR_USER_PREFIX) - 1;
inline constexpr char XATTR_NAME_CAPS[] = "security.capability";
inline constexpr char XATTR_NAME_POSIX_ACL_ACCESS[] = "system.posix_acl_access";
inline constexpr char XATTR_NAME_POSIX_ACL_DEFAULT[] = "system.posix_acl_default";

inline constexpr size_t XATTR_NAME_LIMIT = 255;
inline constexpr size_t XATTR_SIZE_LIMIT = 65536;
inline constexpr size_t XATTR_LIST_LIMIT = 65536;

inline constexpr int XATTR_CREATE = 0x1;
inline constexpr int XATTR_REPLACE = 0x2;

// One name space (prefix) or one attribute (name) of a file system.
struct xattr_handler {
  const char *name;
  const char *prefix;
  int flags;
  bool (*list)(dentry *d);
  int (*get)(const xattr_handler *h, dentry *d, inode *inode, const char *name, void *buffer, size_t size);
  // A NULL value removes the attribute.
  int (*set)(const xattr_handler *h, dentry *d, inode *inode, const char *name, const void *value, size_t size,
             int flags);
};

inline const char *xattr_prefix(const xattr_handler *h) { return h->prefix ? h->prefix : h->name; }
// The full name a handler was given the suffix of.
const char *xattr_full_name(const xattr_handler *h, const char *name);

// The operations with permission checks: 0, a length, or a negative error.
int vfs_setxattr(dentry *d, const char *name, const void *value, size_t size, int flags);
ssize_t vfs_getxattr(dentry *d, const char *name, void *value, size_t size);
ssize_t vfs_listxattr(dentry *d, char *list, size_t size);
int vfs_removexattr(dentry *d, const char *name);
// The bare dispatch to the handlers.
int __vfs_setxattr(dentry *d, inode *inode, const char *name, const void *value, size_t size, int flags);
// The attribute's value copied into value (size 0: only its length): the
// length, or -ENODATA, -ERANGE, -EOPNOTSUPP (no handler) and the like.
ssize_t __vfs_getxattr(dentry *d, inode *inode, const char *name, void *value, size_t size);
// Removes the attribute: 0 or a negative error.
int __vfs_removexattr(dentry *d, const char *name);
// Dispatch and change notification without permission checks.
int __vfs_setxattr_noperm(dentry *d, const char *name, const void *value, size_t size, int flags);
// Reads an attribute into *xattr_value, growing it as needed: the length.
ssize_t vfs_getxattr_alloc(dentry *d, const char *name, char **xattr_value, size_t size, gfp_t flags);
// The names of the super block's single-attribute handlers.
ssize_t generic_listxattr(dentry *d, char *buffer, size_t buffer_size);

// The in-memory list of RAM file systems (kept under the inode lock).
struct simple_xattrs {
  list_head head;
};
struct simple_xattr {
  list_head list;
  char *name;
  size_t size;
  char value[];
};

inline void simple_xattrs_init(simple_xattrs *xattrs) { INIT_LIST_HEAD(&xattrs->head); }
// Frees every entry.
void simple_xattrs_free(simple_xattrs *xattrs);
simple_xattr *simple_xattr_alloc(const void *value, size_t size);
int simple_xattr_get(simple_xattrs *xattrs, const char *name, void *buffer, size_t size);
int simple_xattr_set(simple_xattrs *xattrs, const char *name, const void *value, size_t size, int flags);
// Names in list order, "trusted." ones only for CAP_SYS_ADMIN.
ssize_t simple_xattr_list(inode *inode, simple_xattrs *xattrs, char *buffer, size_t size);
void simple_xattr_list_add(simple_xattrs *xattrs, simple_xattr *new_xattr);

}  // namespace zavik
