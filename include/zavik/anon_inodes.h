// Anonymous-inode files: descriptor objects (epoll instances, event
// counters, signal readers, timers) that share one inode of an internal file
// system and differ only in their operations and private data.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct file;
struct file_operations;

// A file named "anon_inode:NAME" over the shared inode; flags give the access
// mode, O_NONBLOCK and the no-notify mode bit. ERR_PTR(-ENODEV, -ENOENT, -ENOMEM).
file *anon_inode_getfile(const char *name, const file_operations *fops, void *priv, int flags);
// The same installed in a new descriptor (O_CLOEXEC from flags); the
// descriptor or an error.
int anon_inode_getfd(const char *name, const file_operations *fops, void *priv, int flags);

}  // namespace zavik
