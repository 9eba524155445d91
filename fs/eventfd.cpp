// Event counter files: a 64-bit counter that writes add to and reads take
// (all of it, or one at a time in semaphore mode), with kernel-side signalling
// usable from interrupts.
#include <zavik/anon_inodes.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/eventfd.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/irqflags.h>
#include <zavik/kref.h>
#include <zavik/poll.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/uaccess.h>

namespace zavik {

// Keeps a reference-counted counter behind an anonymous file. File reads and writes and the
// in-kernel calls change the same count with interrupts masked, then wake sleepers on wqh, a queue
// shared by readers, blocked writers and pollers. A reader waits for a nonzero count, a writer for
// enough room below the maximum. The file holds one reference until its release; kernel users take
// their own through eventfd_ctx_fileget or eventfd_ctx_fdget, so the counter can outlive its file.
struct eventfd_ctx {
  kref kref;
  // Guards count; interrupts are masked around it (eventfd_signal may run
  // in an interrupt).
  wait_queue_head wqh;
  u64 count;
  unsigned int flags;
};

namespace {

constexpr unsigned EFD_SEMAPHORE = 1;
constexpr unsigned EFD_SHARED_FCNTL_FLAGS = O_CLOEXEC | O_NONBLOCK;
constexpr unsigned EFD_FLAGS_SET = EFD_SHARED_FCNTL_FLAGS | EFD_SEMAPHORE;
// The top value marks overflow: writes stop one below it, and only eventfd_signal can bring the
// count up to it.
constexpr u64 ULLONG_MAX_ = ~0ull;

void eventfd_free(struct kref *kref) { kfree(container_of(kref, eventfd_ctx, kref)); }

int eventfd_release(inode *, file *filp) {
  auto *ctx = static_cast<eventfd_ctx *>(filp->private_data);
  // The wakeup must precede the put, which may free the queue along with the counter.
  wake_up_poll(&ctx->wqh, POLLHUP);
  eventfd_ctx_put(ctx);
  return 0;
}

unsigned eventfd_poll(file *filp, poll_table *wait) {
  auto *ctx = static_cast<eventfd_ctx *>(filp->private_data);
  // Registering before the count is read means a change just after the read still wakes the
  // poller.
  poll_wait(filp, &ctx->wqh, wait);
  u64 count = ctx->count;
  unsigned events = 0;
  if (count > 0)
    events |= POLLIN;
  if (count == ULLONG_MAX_)
    events |= POLLERR;
  // Writable means a write of 1 would fit. At one below the maximum neither POLLOUT nor POLLERR is
  // set, just POLLIN.
  if (ULLONG_MAX_ - 1 > count)
    events |= POLLOUT;
  return events;
}

// With a count of 5, a plain read takes 5 and leaves 0; in semaphore mode it takes 1 and leaves 4.
void eventfd_ctx_do_read(eventfd_ctx *ctx, u64 *cnt) {
  *cnt = (ctx->flags & EFD_SEMAPHORE) ? 1 : ctx->count;
  ctx->count -= *cnt;
}

// Sleeps (queue lock held, interrupts masked) until ready(); -ERESTARTSYS on a signal.
template <typename Ready>
int wait_locked(eventfd_ctx *ctx, Ready ready) {
  wait_queue_entry wait;
  init_wait_entry(&wait, 0);
  // This wake function leaves the entry queued, so the loop can sleep again without re-adding it,
  // and the entry, which lives on this stack, must be removed before returning.
  wait.func = default_wake_function;
  wait.priv = current;
  __add_wait_queue(&ctx->wqh, &wait);
  int res = 0;
  for (;;) {
    // The state is set before the test, so a wakeup arriving between the test and schedule() makes
    // the task runnable again instead of being lost.
    set_current_state(TASK_INTERRUPTIBLE);
    // Tested ahead of signals: a condition already met succeeds even with a signal pending.
    if (ready())
      break;
    if (signal_pending(current)) {
      res = -ERESTARTSYS;
      break;
    }
    // Interrupts are let in while sleeping and masked again before ready() is retested, so the
    // caller can act on the result with the count unchanged.
    local_irq_enable();
    schedule();
    local_irq_disable();
  }
  __remove_wait_queue(&ctx->wqh, &wait);
  __set_current_state(TASK_RUNNING);
  return res;
}

ssize_t eventfd_read(file *filp, char __user *buf, size_t count, loff_t *) {
  auto *ctx = static_cast<eventfd_ctx *>(filp->private_data);
  if (count < sizeof(u64))
    return -EINVAL;
  u64 ucnt = 0;
  ssize_t res = eventfd_ctx_read(ctx, filp->f_flags & O_NONBLOCK, &ucnt);
  if (res < 0)
    return res;
  return copy_to_user(buf, &ucnt, sizeof(ucnt)) ? -EFAULT : static_cast<ssize_t>(sizeof(ucnt));
}

ssize_t eventfd_write(file *filp, const char __user *buf, size_t count, loff_t *) {
  auto *ctx = static_cast<eventfd_ctx *>(filp->private_data);
  if (count < sizeof(u64))
    return -EINVAL;
  u64 ucnt;
  if (copy_from_user(&ucnt, buf, sizeof(ucnt)))
    return -EFAULT;
  // This value could not fit even on a count of zero, so a blocking write of it would never
  // finish.
  if (ucnt == ULLONG_MAX_)
    return -EINVAL;
  irq_save_guard guard;  // the queue lock
  ssize_t res = -EAGAIN;
  // Subtracting avoids overflow in the sum. With the count 3 below the maximum, a write of 2 fits
  // but a write of 3 does not.
  if (ULLONG_MAX_ - ctx->count > ucnt)
    res = sizeof(ucnt);
  else if (!(filp->f_flags & O_NONBLOCK)) {
    res = wait_locked(ctx, [&] { return ULLONG_MAX_ - ctx->count > ucnt; });
    if (!res)
      res = sizeof(ucnt);
  }
  if (res > 0) {
    ctx->count += ucnt;
    if (waitqueue_active(&ctx->wqh))
      __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, reinterpret_cast<void *>(static_cast<unsigned long>(POLLIN)));
  }
  return res;
}

void eventfd_show_fdinfo(seq_file *m, file *f) {
  auto *ctx = static_cast<eventfd_ctx *>(f->private_data);
  u64 count;
  {
    irq_save_guard guard;
    count = ctx->count;
  }
  seq_printf(m, "eventfd-count: %16llx\n", count);
}

const file_operations eventfd_fops = {
    .llseek = noop_llseek,
    .read = eventfd_read,
    .write = eventfd_write,
    .poll = eventfd_poll,
    .release = eventfd_release,
    .show_fdinfo = eventfd_show_fdinfo,
};

int do_eventfd(unsigned int count, int flags) {
  // Flags are checked after the descriptor is reserved, as before.
  int fd = get_unused_fd_flags(static_cast<unsigned>(flags) & EFD_SHARED_FCNTL_FLAGS);
  if (fd < 0)
    return fd;
  file *f = eventfd_file_create(count, flags);
  if (IS_ERR(f)) {
    // Nothing was installed, so the reserved number is just given back.
    put_unused_fd(static_cast<unsigned>(fd));
    return PTR_ERR<int>(f);
  }
  // Comes last because the descriptor becomes usable by other threads here, and no failure could
  // be undone after it.
  fd_install(static_cast<unsigned>(fd), f);
  return fd;
}

}  // namespace

void eventfd_ctx_get(eventfd_ctx *ctx) { kref_get(&ctx->kref); }
void eventfd_ctx_put(eventfd_ctx *ctx) { kref_put(&ctx->kref, eventfd_free); }

u64 eventfd_signal(eventfd_ctx *ctx, u64 n) {
  irq_save_guard guard;
  // Clamps instead of sleeping: with room for 2, a signal of 5 adds 2 and returns 2.
  if (ULLONG_MAX_ - ctx->count < n)
    n = ULLONG_MAX_ - ctx->count;
  ctx->count += n;
  if (waitqueue_active(&ctx->wqh))
    __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, reinterpret_cast<void *>(static_cast<unsigned long>(POLLIN)));
  return n;
}

ssize_t eventfd_ctx_read(eventfd_ctx *ctx, int no_wait, u64 *cnt) {
  irq_save_guard guard;  // the queue lock
  *cnt = 0;
  ssize_t res = -EAGAIN;
  if (ctx->count > 0)
    res = 0;
  else if (!no_wait)
    res = wait_locked(ctx, [&] { return ctx->count > 0; });
  if (likely(res == 0)) {
    eventfd_ctx_do_read(ctx, cnt);
    if (waitqueue_active(&ctx->wqh))
      __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, reinterpret_cast<void *>(static_cast<unsigned long>(POLLOUT)));
  }
  return res;
}

int eventfd_ctx_remove_wait_queue(eventfd_ctx *ctx, wait_queue_entry *wait, u64 *cnt) {
  // One masked section covers both the take and the removal, so no signal lands between them. The
  // entry is removed even when the result is -EAGAIN.
  irq_save_guard guard;
  eventfd_ctx_do_read(ctx, cnt);
  __remove_wait_queue(&ctx->wqh, wait);
  if (*cnt != 0 && waitqueue_active(&ctx->wqh))
    __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, reinterpret_cast<void *>(static_cast<unsigned long>(POLLOUT)));
  return *cnt != 0 ? 0 : -EAGAIN;
}

file *eventfd_fget(int fd) {
  file *f = fget(static_cast<unsigned>(fd));
  if (!f)
    return ERR_PTR<file>(-EBADF);
  // The operations table identifies an eventfd file, which is what makes casting its private_data
  // valid elsewhere.
  if (f->f_op != &eventfd_fops) {
    fput(f);
    return ERR_PTR<file>(-EINVAL);
  }
  return f;
}

eventfd_ctx *eventfd_ctx_fileget(file *f) {
  if (f->f_op != &eventfd_fops)
    return ERR_PTR<eventfd_ctx>(-EINVAL);
  auto *ctx = static_cast<eventfd_ctx *>(f->private_data);
  // The caller owns this reference and ends it with eventfd_ctx_put.
  eventfd_ctx_get(ctx);
  return ctx;
}

eventfd_ctx *eventfd_ctx_fdget(int fd) {
  fd_ref f(fdget(static_cast<unsigned>(fd)));
  if (!f)
    return ERR_PTR<eventfd_ctx>(-EBADF);
  eventfd_ctx *ctx = eventfd_ctx_fileget(f.get());
  return ctx;
}

file *eventfd_file_create(unsigned int count, int flags) {
  if (static_cast<unsigned>(flags) & ~EFD_FLAGS_SET)
    return ERR_PTR<file>(-EINVAL);
  auto *ctx = static_cast<eventfd_ctx *>(kmalloc(sizeof(eventfd_ctx), GFP_KERNEL));
  if (!ctx)
    return ERR_PTR<file>(-ENOMEM);
  // This first reference passes to the file and is dropped by eventfd_release.
  kref_init(&ctx->kref);
  init_waitqueue_head(&ctx->wqh);
  ctx->count = count;
  ctx->flags = static_cast<unsigned>(flags);
  file *f = anon_inode_getfile("[eventfd]", &eventfd_fops, ctx,
                               O_RDWR | (flags & static_cast<int>(EFD_SHARED_FCNTL_FLAGS)));
  // No file took over the counter, so it is freed directly.
  if (IS_ERR(f))
    eventfd_free(&ctx->kref);
  return f;
}

ZAVIK_ASM_LINKAGE long sys_eventfd2(unsigned int count, int flags) { return do_eventfd(count, flags); }
ZAVIK_ASM_LINKAGE long sys_eventfd(unsigned int count) { return do_eventfd(count, 0); }

}  // namespace zavik
