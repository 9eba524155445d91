// Signal reader files: reads dequeue pending signals of the reader's mask
// from the calling task and return them as 128-byte records.
#include <zavik/anon_inodes.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/irqflags.h>
#include <zavik/poll.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/seq_file.h>
#include <zavik/siginfo.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {

// Delivers pending signals to user space through a file descriptor. do_signalfd4 stores the
// complement of the requested set, since dequeue_signal and has_pending take the signals to leave
// alone. signalfd_read removes one signal at a time and signalfd_copyinfo turns it into a record,
// while signalfd_poll only looks. Readers and pollers wait on signalfd_wqh of the current task's
// handler table, so what a file yields depends on the task using it, not on the one that created
// it.
struct signalfd_ctx {
  sigset_t sigmask;  // complemented: the signals this reader does not take
};

// The user record, big-endian words as the processor stores them.
struct signalfd_siginfo {
  u32 ssi_signo;
  s32 ssi_errno;
  s32 ssi_code;
  u32 ssi_pid;
  u32 ssi_uid;
  s32 ssi_fd;
  u32 ssi_tid;
  u32 ssi_band;
  u32 ssi_overrun;
  u32 ssi_trapno;
  s32 ssi_status;
  s32 ssi_int;
  u64 ssi_ptr;
  u64 ssi_utime;
  u64 ssi_stime;
  u64 ssi_addr;
  u16 ssi_addr_lsb;
  // Fills the record from byte 82 to 128. The members before it leave no gaps: twelve words end at
  // 48 and four double words at 80.
  u8 pad[46];
};
static_assert(sizeof(signalfd_siginfo) == 128, "signal records are 128 bytes");
static_assert(__builtin_offsetof(signalfd_siginfo, ssi_pid) == 12 && __builtin_offsetof(signalfd_siginfo, ssi_uid) == 16 &&
                  __builtin_offsetof(signalfd_siginfo, ssi_status) == 40 &&
                  __builtin_offsetof(signalfd_siginfo, ssi_ptr) == 48 &&
                  __builtin_offsetof(signalfd_siginfo, ssi_addr_lsb) == 80,
              "fixed record offsets");

// Equal to the open flags, so do_signalfd4 can hand them to anon_inode_getfd without translation.
constexpr int SFD_CLOEXEC = O_CLOEXEC, SFD_NONBLOCK = O_NONBLOCK;
constexpr int BUS_MCEERR_AR = 4, BUS_MCEERR_AO = 5;

// Widens with the sign, so 0x80001000 becomes 0xffffffff80001000.
u64 sext(s32 v) { return static_cast<u64>(static_cast<s64>(v)); }

int signalfd_release(inode *, file *filp) {
  kfree(filp->private_data);
  return 0;
}

// Looks at the task's own signals and those shared by its thread group, and removes nothing.
// Inverting the stored complement gives back the wanted set.
bool has_pending(task_struct *t, const sigset_t *blocked) {
  for (int i = 0; i < _NSIG_WORDS; i++)
    if ((t->pending.signal.sig[i] | t->signal->shared_pending.signal.sig[i]) & ~blocked->sig[i])
      return true;
  return false;
}

unsigned signalfd_poll(file *filp, poll_table *wait) {
  auto *ctx = static_cast<signalfd_ctx *>(filp->private_data);
  // Registering comes before the check, so a signal arriving between the two still wakes the
  // poller.
  poll_wait(filp, &current->sighand->signalfd_wqh, wait);
  irq_save_guard guard;  // the signal lock
  return has_pending(current, &ctx->sigmask) ? POLLIN : 0;
}

ssize_t signalfd_copyinfo(signalfd_siginfo __user *uinfo, const siginfo *kinfo) {
  signalfd_siginfo new_info;
  // Clears the whole record first: each layout sets only some members, and the full 128 bytes are
  // copied out, which must not carry old stack contents.
  memset(&new_info, 0, sizeof(new_info));
  new_info.ssi_signo = static_cast<u32>(kinfo->si_signo);
  new_info.ssi_errno = kinfo->si_errno;
  new_info.ssi_code = kinfo->si_code;
  // The siginfo members overlap in a union, so the layout decides which of them may be read.
  switch (siginfo_layout(kinfo->si_signo, kinfo->si_code)) {
    case SIL_KILL:
      new_info.ssi_pid = static_cast<u32>(kinfo->si_pid);
      new_info.ssi_uid = kinfo->si_uid;
      break;
    case SIL_TIMER:
      new_info.ssi_tid = static_cast<u32>(kinfo->si_tid);
      new_info.ssi_overrun = static_cast<u32>(kinfo->si_overrun);
      new_info.ssi_ptr = sext(static_cast<s32>(kinfo->si_timer_value.sival_ptr));
      new_info.ssi_int = kinfo->si_timer_value.sival_int;
      break;
    case SIL_POLL:
      new_info.ssi_band = static_cast<u32>(kinfo->si_band);
      new_info.ssi_fd = kinfo->si_fd;
      break;
    case SIL_FAULT:
      new_info.ssi_addr = sext(static_cast<s32>(reinterpret_cast<unsigned long>(kinfo->si_addr)));
      // The address granularity is filled in only for these two memory error codes; otherwise the
      // field stays 0.
      if (kinfo->si_signo == SIGBUS && (kinfo->si_code == BUS_MCEERR_AR || kinfo->si_code == BUS_MCEERR_AO))
        new_info.ssi_addr_lsb = static_cast<u16>(kinfo->si_addr_lsb);
      break;
    case SIL_CHLD:
      new_info.ssi_pid = static_cast<u32>(kinfo->si_pid);
      new_info.ssi_uid = kinfo->si_uid;
      new_info.ssi_status = kinfo->si_status;
      new_info.ssi_utime = sext(kinfo->si_utime);
      new_info.ssi_stime = sext(kinfo->si_stime);
      break;
    default:  // queued real-time and system-call signals
      new_info.ssi_pid = static_cast<u32>(kinfo->si_pid);
      new_info.ssi_uid = kinfo->si_uid;
      new_info.ssi_ptr = sext(static_cast<s32>(kinfo->si_value.sival_ptr));
      new_info.ssi_int = kinfo->si_value.sival_int;
      break;
  }
  if (copy_to_user(uinfo, &new_info, sizeof(new_info)))
    return -EFAULT;
  return sizeof(*uinfo);
}

// One signal of the reader's set; 0 with nothing pending and nowait.
ssize_t signalfd_dequeue(signalfd_ctx *ctx, siginfo *info, int nowait) {
  irq_save_guard guard;  // the signal lock
  // The first try comes before any queueing, so a signal already pending is returned without
  // sleeping. Non-zero results, errors included, go straight back.
  ssize_t ret = dequeue_signal(current, &ctx->sigmask, info);
  switch (ret) {
    case 0:
      if (!nowait)
        break;
      ret = -EAGAIN;
      [[fallthrough]];
    default:
      return ret;
  }
  wait_queue_entry wait;
  init_wait_entry(&wait, 0);
  wait.func = default_wake_function;
  wait.priv = current;
  add_wait_queue(&current->sighand->signalfd_wqh, &wait);
  for (;;) {
    // The state is set before the queue is checked. A wake-up after the check makes the task
    // runnable again, so schedule does not sleep through it.
    set_current_state(TASK_INTERRUPTIBLE);
    ret = dequeue_signal(current, &ctx->sigmask, info);
    if (ret != 0)
      break;
    // Tested after the dequeue, so a signal this reader wants is taken first. Any other one ends
    // the wait so that it can be handled.
    if (signal_pending(current)) {
      ret = -ERESTARTSYS;
      break;
    }
    // Interrupts must be on while other tasks run, and off again before the signal queues are next
    // examined.
    local_irq_enable();
    schedule();
    local_irq_disable();
  }
  remove_wait_queue(&current->sighand->signalfd_wqh, &wait);
  __set_current_state(TASK_RUNNING);
  return ret;
}

ssize_t signalfd_read(file *filp, char __user *buf, size_t count, loff_t *) {
  auto *ctx = static_cast<signalfd_ctx *>(filp->private_data);
  auto *siginfo_ptr = reinterpret_cast<signalfd_siginfo __user *>(buf);
  // Only whole records are delivered: a 300-byte buffer takes 2, and fewer than 128 bytes give
  // -EINVAL.
  count /= sizeof(signalfd_siginfo);
  if (!count)
    return -EINVAL;
  int nonblock = filp->f_flags & O_NONBLOCK;
  ssize_t ret, total = 0;
  siginfo info;
  do {
    ret = signalfd_dequeue(ctx, &info, nonblock);
    if (unlikely(ret <= 0))
      break;
    ret = signalfd_copyinfo(siginfo_ptr, &info);
    if (ret < 0)
      break;
    siginfo_ptr++;
    total += ret;
    // Only the first record may wait. Once one is delivered, the loop takes what is already
    // pending and returns.
    nonblock = 1;
  } while (--count);
  // Records already copied take precedence over a later error or an empty queue.
  return total ? total : ret;
}

void signalfd_show_fdinfo(seq_file *m, file *f) {
  auto *ctx = static_cast<signalfd_ctx *>(f->private_data);
  sigset_t sigmask = ctx->sigmask;
  // Undoes the complement on a copy, so the output lists the signals the reader accepts and the
  // live mask is unchanged.
  signotset(&sigmask);
  // As the /proc status lines print sets: hex digits, highest signal first.
  seq_puts(m, "sigmask:\t");
  for (int i = _NSIG_WORDS - 1; i >= 0; i--)
    seq_printf(m, "%08x", sigmask.sig[i]);
  seq_puts(m, "\n");
}

const file_operations signalfd_fops = {
    .llseek = noop_llseek,
    .read = signalfd_read,
    .poll = signalfd_poll,
    .release = signalfd_release,
    .show_fdinfo = signalfd_show_fdinfo,
};

long do_signalfd4(int ufd, sigset_t *mask, int flags) {
  if (flags & ~(SFD_CLOEXEC | SFD_NONBLOCK))
    return -EINVAL;
  // SIGKILL and SIGSTOP are dropped before the inversion, so their bits end up set in the stored
  // mask and no reader takes them.
  sigdelsetmask(mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
  signotset(mask);
  if (ufd == -1) {
    auto *ctx = static_cast<signalfd_ctx *>(kmalloc(sizeof(signalfd_ctx), GFP_KERNEL));
    if (!ctx)
      return -ENOMEM;
    ctx->sigmask = *mask;
    ufd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx, O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
    // Without a descriptor no file owns ctx, so it is freed here; afterwards signalfd_release does
    // it.
    if (ufd < 0)
      kfree(ctx);
    return ufd;
  }
  fd_ref f(fdget(static_cast<unsigned>(ufd)));
  if (!f)
    return -EBADF;
  // private_data is a signalfd_ctx only for files with these operations, so this test must come
  // before the cast.
  if (f->f_op != &signalfd_fops)
    return -EINVAL;
  auto *ctx = static_cast<signalfd_ctx *>(f->private_data);
  {
    irq_save_guard guard;  // the signal lock
    ctx->sigmask = *mask;
  }
  // Sleeping readers check again with the new mask, which may include a signal that was already
  // pending.
  wake_up(&current->sighand->signalfd_wqh);
  return ufd;
}

}  // namespace

// Tells pollers that the queue head, which lives inside sighand, is about to disappear.
void signalfd_cleanup(sighand_struct *sighand) {
  wait_queue_head *wqh = &sighand->signalfd_wqh;
  // Pollers of a handler table that goes away detach themselves on POLLFREE.
  if (likely(!waitqueue_active(wqh)))
    return;
  wake_up_poll(wqh, POLLHUP | POLLFREE);
}

ZAVIK_ASM_LINKAGE long sys_signalfd4(int ufd, const sigset_t __user *user_mask, size_t sizemask, int flags) {
  if (flags & ~(SFD_CLOEXEC | SFD_NONBLOCK))
    return -EINVAL;
  if (sizemask != sizeof(sigset_t))
    return -EINVAL;
  sigset_t mask;
  // The mask is copied to the stack because do_signalfd4 changes it in place. An unreadable one
  // gives -EINVAL, as a wrong size does.
  if (copy_from_user(&mask, user_mask, sizeof(mask)))
    return -EINVAL;
  return do_signalfd4(ufd, &mask, flags);
}

// The older form without flags: the new descriptor blocks and stays open across exec.
ZAVIK_ASM_LINKAGE long sys_signalfd(int ufd, const sigset_t __user *user_mask, size_t sizemask) {
  if (sizemask != sizeof(sigset_t))
    return -EINVAL;
  sigset_t mask;
  if (copy_from_user(&mask, user_mask, sizeof(mask)))
    return -EINVAL;
  return do_signalfd4(ufd, &mask, 0);
}

}  // namespace zavik
