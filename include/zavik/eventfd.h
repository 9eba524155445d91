// Event counters as other kernel code holds them: signalled from any
// context, read like the file, looked up from a descriptor.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct eventfd_ctx;
struct file;
struct wait_queue_entry;

// The counter file alone (flags: semaphore 1, O_NONBLOCK, O_CLOEXEC; -EINVAL otherwise).
file *eventfd_file_create(unsigned int count, int flags);
void eventfd_ctx_get(eventfd_ctx *ctx);
void eventfd_ctx_put(eventfd_ctx *ctx);
// Adds min(n, what still fits), wakes readers; the amount added. Never sleeps.
u64 eventfd_signal(eventfd_ctx *ctx, u64 n);
// One read: 0 with *cnt taken, -EAGAIN (no_wait and empty) or -ERESTARTSYS.
ssize_t eventfd_ctx_read(eventfd_ctx *ctx, int no_wait, u64 *cnt);
// One read step and the removal of wait from the counter's queue; -EAGAIN when nothing was taken.
int eventfd_ctx_remove_wait_queue(eventfd_ctx *ctx, wait_queue_entry *wait, u64 *cnt);
// The file (reference held) or ERR_PTR(-EBADF / -EINVAL).
file *eventfd_fget(int fd);
// The context with a new reference, or ERR_PTR(-EBADF / -EINVAL).
eventfd_ctx *eventfd_ctx_fdget(int fd);
eventfd_ctx *eventfd_ctx_fileget(file *file);

}  // namespace zavik
