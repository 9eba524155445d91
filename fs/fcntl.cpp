// File control: fcntl and fcntl64 (descriptor and status flags, the owner and
// signal of asynchronous notification, locks, leases, write hints), and the
// notification lists through which drivers deliver SIGIO and SIGURG.
#include <zavik/bug.h>
#include <zavik/byteorder.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/pid.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/siginfo.h>
#include <zavik/slab.h>
#include <zavik/uaccess.h>

#include "internal.h"

namespace zavik {

namespace {

// fcntl commands of this processor.
constexpr unsigned F_DUPFD = 0, F_GETFD = 1, F_SETFD = 2, F_GETFL = 3, F_SETFL = 4;
constexpr unsigned F_SETLK = 6, F_SETLKW = 7, F_SETSIG = 10, F_GETSIG = 11, F_GETLK = 14;
constexpr unsigned F_SETOWN_EX = 15, F_GETOWN_EX = 16, F_GETOWN = 23, F_SETOWN = 24;
constexpr unsigned F_GETLK64 = 33, F_SETLK64 = 34, F_SETLKW64 = 35;
constexpr unsigned F_OFD_GETLK = 36, F_OFD_SETLK = 37, F_OFD_SETLKW = 38;
constexpr unsigned F_SETLEASE = 1024, F_GETLEASE = 1025, F_DUPFD_CLOEXEC = 1030;
constexpr unsigned F_SETPIPE_SZ = 1031, F_GETPIPE_SZ = 1032, F_ADD_SEALS = 1033, F_GET_SEALS = 1034;
constexpr unsigned F_GET_RW_HINT = 1035, F_SET_RW_HINT = 1036, F_GET_FILE_RW_HINT = 1037,
                   F_SET_FILE_RW_HINT = 1038;

constexpr int F_OWNER_TID = 0, F_OWNER_PID = 1, F_OWNER_PGRP = 2;
// The owner's pid_type for "that thread only".
constexpr int OWNER_THREAD = PIDTYPE_MAX;

// The status flags F_SETFL takes from its argument.
constexpr unsigned SETFL_MASK = O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME;
static_assert(SETFL_MASK == 0x48088);

// Size of the user lock records.
constexpr unsigned long FLOCK_SIZE = 36;
// Shorter than FLOCK_SIZE, so with_lock_record's FLOCK_SIZE buffer holds either record.
constexpr unsigned long FLOCK64_SIZE = 32;

constexpr int FASYNC_MAGIC = 0x4601;

kmem_cache *fasync_cache;

// The user records are big-endian whatever the host running this code.

int setfl(int fd, file *filp, unsigned long arg) {
  inode *ino = file_inode(filp);
  unsigned flags = static_cast<unsigned>(arg);
  // The XOR finds a change in either direction: on an append-only inode O_APPEND can be neither
  // added nor dropped.
  if (((flags ^ filp->f_flags) & O_APPEND) && (ino->i_flags & IFL_APPEND))
    return -EPERM;
  // Turning O_NOATIME on needs ownership or the capability; keeping or clearing it doesn't.
  if ((flags & O_NOATIME) && !(filp->f_flags & O_NOATIME) && !inode_owner_or_capable(ino))
    return -EPERM;
  if ((flags & O_DIRECT) && !S_ISFIFO(ino->i_mode)) {
    if (!filp->f_mapping || !filp->f_mapping->a_ops || !filp->f_mapping->a_ops->direct_IO)
      return -EINVAL;
  }
  if (filp->f_op->check_flags) {
    int error = filp->f_op->check_flags(static_cast<int>(flags));
    if (error)
      return error;
  }
  // O_ASYNC follows only through the fasync slot, which calls fasync_helper.
  if (((flags ^ filp->f_flags) & FASYNC) && filp->f_op->fasync) {
    // fasync_helper returns 1 when it changes the list, so a positive result is success here.
    int error = filp->f_op->fasync(fd, filp, (flags & FASYNC) != 0);
    if (error < 0)
      return error;
  }
  // Computed after the fasync call, since fasync_helper may have changed FASYNC in f_flags and
  // that bit must survive. Old flags 0xA with argument 0x80 give 0x80 | 0x2 = 0x82: bit 0x8 is in
  // the mask and is dropped, bit 0x2 isn't and stays.
  filp->f_flags = (static_cast<unsigned>(flags) & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK);
  return 0;
}

// Runs with interrupts off, so an interrupt's kill_fasync can't see one owner's pid with another's
// type or ids. Without force an existing owner stays. The file holds its own reference on the pid,
// and the setter's uid and euid are kept for sigio_perm to test at delivery. A null pid leaves the
// old ids behind, but for_each_owner_task stops at the missing pid before they are read.
void f_modown(file *filp, pid *p, int type, bool force) {
  irq_save_guard guard;
  if (force || !filp->f_owner.pid) {
    put_pid(filp->f_owner.pid);
    filp->f_owner.pid = get_pid(p);
    filp->f_owner.pid_type = type;
    if (p) {
      const cred *c = current_cred();
      filp->f_owner.uid = c->uid;
      filp->f_owner.euid = c->euid;
    }
  }
}

// The record is the owner type, then the id, both big-endian words. The type word singles out a
// group, so its id isn't negated as in F_SETOWN.
int f_setown_ex(file *filp, unsigned long arg) {
  u8 rec[8];
  if (copy_from_user(rec, reinterpret_cast<const void __user *>(arg), sizeof(rec)))
    return -EFAULT;
  s32 owner[2] = {static_cast<s32>(get_be32(rec)), static_cast<s32>(get_be32(rec + 4))};
  int type;
  switch (owner[0]) {
    case F_OWNER_TID:
      type = OWNER_THREAD;
      break;
    case F_OWNER_PID:
      type = PIDTYPE_PID;
      break;
    case F_OWNER_PGRP:
      type = PIDTYPE_PGID;
      break;
    default:
      return -EINVAL;
  }
  // The pid found here is protected only by this RCU section, so f_modown must take its reference
  // before the unlock.
  rcu_read_lock();
  pid *p = find_vpid(owner[1]);
  int ret = 0;
  if (owner[1] && !p)
    ret = -ESRCH;
  else
    __f_setown(filp, p, type, true);
  rcu_read_unlock();
  return ret;
}

int f_getown_ex(file *filp, unsigned long arg) {
  s32 owner[2] = {};
  int ret = 0;
  {
    // Id and type are read as a pair with interrupts off. The guard's block ends before
    // copy_to_user, which can fault and sleep.
    irq_save_guard guard;
    owner[1] = pid_vnr(filp->f_owner.pid);
    switch (filp->f_owner.pid_type) {
      case OWNER_THREAD:
        owner[0] = F_OWNER_TID;
        break;
      case PIDTYPE_PID:
        owner[0] = F_OWNER_PID;
        break;
      case PIDTYPE_PGID:
        owner[0] = F_OWNER_PGRP;
        break;
      default:
        WARN(1, "fs/fcntl:222: unknown owner type %d\n", filp->f_owner.pid_type);
        ret = -EINVAL;
        break;
    }
  }
  u8 rec[8];
  put_be32(static_cast<u32>(owner[0]), rec);
  put_be32(static_cast<u32>(owner[1]), rec + 4);
  if (!ret && copy_to_user(reinterpret_cast<void __user *>(arg), rec, sizeof(rec)))
    ret = -EFAULT;
  return ret;
}

// Write hints travel as 8 bytes, high word first.
long get_rw_hint(unsigned long arg, u64 *hint) {
  u8 b[8];
  if (copy_from_user(b, reinterpret_cast<const void __user *>(arg), sizeof(b)))
    return -EFAULT;
  *hint = (static_cast<u64>(get_be32(b)) << 32) | get_be32(b + 4);
  // The low word is checked, and it is the part the setters store. Bytes 0,0,0,0,0,0,0,3 give hint
  // 3 and pass; a last byte of 6 gives -EINVAL. *hint is written either way, so callers test the
  // result first.
  return static_cast<u32>(*hint) <= 5 ? 0 : -EINVAL;
}

long put_rw_hint(unsigned long arg, u64 hint) {
  u8 b[8];
  put_be32(static_cast<u32>(hint >> 32), b);
  put_be32(static_cast<u32>(hint), b + 4);
  return copy_to_user(reinterpret_cast<void __user *>(arg), b, sizeof(b)) ? -EFAULT : 0;
}

long fcntl_rw_hint(file *filp, unsigned cmd, unsigned long arg) {
  inode *ino = file_inode(filp);
  u64 hint;
  long ret;
  switch (cmd) {
    case F_GET_FILE_RW_HINT:
      // A file hint of 0 counts as unset, so the inode's hint is reported in its place.
      return put_rw_hint(arg, static_cast<u64>(filp->f_write_hint ? filp->f_write_hint : ino->i_write_hint));
    case F_SET_FILE_RW_HINT:
      ret = get_rw_hint(arg, &hint);
      if (!ret)
        filp->f_write_hint = static_cast<int>(static_cast<u32>(hint));
      return ret;
    case F_GET_RW_HINT:
      return put_rw_hint(arg, static_cast<u64>(ino->i_write_hint));
    default:  // F_SET_RW_HINT
      ret = get_rw_hint(arg, &hint);
      if (!ret) {
        inode_lock(ino);
        ino->i_write_hint = static_cast<int>(static_cast<u32>(hint));
        inode_unlock(ino);
      }
      return ret;
  }
}

// Copies a lock record in, runs the lock code, and for a query copies it back.
template <typename Fn>
long with_lock_record(unsigned long arg, unsigned long size, bool copy_back, Fn &&fn) {
  u8 rec[FLOCK_SIZE];
  if (copy_from_user(rec, reinterpret_cast<const void __user *>(arg), size))
    return -EFAULT;
  // When the lock code fails, the copy back is skipped and the user's record stays as it was.
  long err = fn(rec);
  if (!err && copy_back && copy_to_user(reinterpret_cast<void __user *>(arg), rec, size))
    err = -EFAULT;
  return err;
}

// fcntl_common has already looked up the file and admitted the command. wide is true for
// sys_fcntl64 and opens the 64-bit and OFD lock commands, which sys_fcntl answers with -EINVAL;
// the other commands ignore it.
long do_fcntl(int fd, unsigned cmd, unsigned long arg, file *filp, bool wide) {
  switch (cmd) {
    case F_DUPFD:
      return f_dupfd(static_cast<unsigned>(arg), filp, 0);
    case F_DUPFD_CLOEXEC:
      return f_dupfd(static_cast<unsigned>(arg), filp, O_CLOEXEC);
    case F_GETFD:
      return get_close_on_exec(static_cast<unsigned>(fd)) ? 1 : 0;
    case F_SETFD:
      set_close_on_exec(static_cast<unsigned>(fd), static_cast<int>(arg & 1));
      return 0;
    case F_GETFL:
      return filp->f_flags;
    case F_SETFL:
      return setfl(fd, filp, arg);
    case F_GETLK:
      return with_lock_record(arg, FLOCK_SIZE, true, [&](void *rec) { return fcntl_getlk(filp, cmd, rec); });
    case F_SETLK:
    case F_SETLKW:
      return with_lock_record(arg, FLOCK_SIZE, false,
                              [&](void *rec) { return fcntl_setlk(static_cast<unsigned>(fd), filp, cmd, rec); });
    case F_GETLK64:
    case F_OFD_GETLK:
      if (!wide)
        return -EINVAL;
      return with_lock_record(arg, FLOCK64_SIZE, true, [&](void *rec) { return fcntl_getlk64(filp, cmd, rec); });
    case F_SETLK64:
    case F_SETLKW64:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
      if (!wide)
        return -EINVAL;
      return with_lock_record(arg, FLOCK64_SIZE, false,
                              [&](void *rec) { return fcntl_setlk64(static_cast<unsigned>(fd), filp, cmd, rec); });
    case F_GETOWN: {
      // A process group is reported negated.
      irq_save_guard guard;
      long nr = pid_vnr(filp->f_owner.pid);
      return filp->f_owner.pid_type == PIDTYPE_PGID ? -nr : nr;
    }
    case F_SETOWN:
      // The cast to int restores the sign of a 32-bit argument: 0xfffffed4 becomes -300, which
      // f_setown takes as process group 300. The 1 lets it replace an existing owner.
      return f_setown(filp, static_cast<long>(static_cast<int>(arg)), 1);
    case F_GETOWN_EX:
      return f_getown_ex(filp, arg);
    case F_SETOWN_EX:
      return f_setown_ex(filp, arg);
    case F_GETSIG:
      return filp->f_owner.signum;
    case F_SETSIG:
      // arg is unsigned, so a negative number lands far above 128 and is refused too. 0 is
      // accepted and brings back plain SIGIO.
      if (arg > 128)
        return -EINVAL;
      filp->f_owner.signum = static_cast<int>(arg);
      return 0;
    case F_GETLEASE:
      return fcntl_getlease(filp);
    case F_SETLEASE:
      return fcntl_setlease(static_cast<unsigned>(fd), filp, static_cast<long>(arg));
    case F_SETPIPE_SZ:
    case F_GETPIPE_SZ:
      return pipe_fcntl(filp, cmd, arg);
    case F_ADD_SEALS:
    case F_GET_SEALS:
      return shmem_fcntl(filp, cmd, arg);
    case F_GET_RW_HINT:
    case F_SET_RW_HINT:
    case F_GET_FILE_RW_HINT:
    case F_SET_FILE_RW_HINT:
      return fcntl_rw_hint(filp, cmd, arg);
    default:
      return -EINVAL;
  }
}

// What a path-only descriptor still answers.
bool check_fcntl_cmd(unsigned cmd) {
  return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC || cmd == F_GETFD || cmd == F_SETFD || cmd == F_GETFL;
}

long fcntl_common(unsigned int fd, unsigned int cmd, unsigned long arg, bool wide) {
  fd_ref f(fdget_raw(fd));
  if (!f)
    return -EBADF;
  // The raw lookup also finds path-only descriptors. For those, a command that check_fcntl_cmd
  // doesn't list leaves this starting value as the result.
  long err = -EBADF;
  if (!(f->f_mode & FMODE_PATH) || check_fcntl_cmd(cmd))
    err = do_fcntl(static_cast<int>(fd), cmd, arg, f.get(), wide);
  return err;
}

// Signalling a task is allowed when the owner's recorded ids match it.
bool sigio_perm(task_struct *p, const file_owner *fown, int sig) {
  rcu_read_lock();
  const cred *c = __task_cred(p);
  // Unless the owner's euid is root, its uid or euid must equal the target's uid or saved uid; the
  // target's euid isn't consulted. An owner with both ids 1000 reaches a task of uid 1000, but not
  // one with uid 1001 and suid 0.
  bool ok = (fown->euid == GLOBAL_ROOT_UID || fown->euid == c->suid || fown->euid == c->uid ||
             fown->uid == c->suid || fown->uid == c->uid);
  (void)sig;
  rcu_read_unlock();
  return ok;
}

// The band of each POLL_* code (1 to 6).
constexpr s32 band_table[6] = {0x41, 0x104, 0x441, 0x8, 0x82, 0x18};

// Signals whose codes have their own meaning get SI_SIGIO instead of the band code.
bool sig_specific_code(int sig) {
  switch (sig) {
    case 4:
    case 5:
    case 7:
    case 8:
    case 10:
    case 11:
    case 12:
    case 18:
      return true;
    default:
      return false;
  }
}

// With signum 0 the task gets plain SIGPOLL without details. Otherwise a siginfo with descriptor
// and band is queued under the chosen signal, and SIGPOLL is sent if that fails, so the task can
// still learn of the event.
void send_sigio_to_task(task_struct *p, file_owner *fown, int fd, int reason, bool group) {
  int signum = fown->signum;
  if (!sigio_perm(p, fown, signum))
    return;
  if (signum) {
    siginfo si = {};
    si.si_signo = signum;
    si.si_errno = 0;
    // reason - 1 indexes the six entries of band_table, so a value outside 1 to 6 would read
    // beyond it. Reason 1 gives band 0x41, reason 6 gives 0x18.
    BUG_ON(reason < 1 || reason > 6);
    si.si_code = sig_specific_code(signum) ? SI_SIGIO : reason;
    si.si_band = band_table[reason - 1];
    si.si_fd = fd;
    if (!do_send_sig_info(signum, &si, p, group))
      return;
    // The queue was full: plain SIGIO instead.
  }
  do_send_sig_info(SIGPOLL, SEND_SIG_PRIV, p, group);
}

void send_sigurg_to_task(task_struct *p, file_owner *fown, bool group) {
  if (sigio_perm(p, fown, SIGURG))
    do_send_sig_info(SIGURG, SEND_SIG_PRIV, p, group);
}

// Walks the owner's tasks: one thread, or every task of the pid or group.
template <typename Fn>
int for_each_owner_task(file_owner *fown, Fn &&fn) {
  irq_save_guard guard;
  pid *p = fown->pid;
  // send_sigurg hands this result to its caller: 0 means no owner is set, 1 that there is one,
  // even if sigio_perm turned its tasks down.
  if (!p)
    return 0;
  rcu_read_lock();
  int type = fown->pid_type;
  // OWNER_THREAD equals PIDTYPE_MAX, which isn't a usable list index, so the thread is looked up
  // as PIDTYPE_PID. The false passed to fn limits the signal to this thread; the walk below passes
  // true to signal the process.
  if (type == OWNER_THREAD) {
    task_struct *t = pid_task(p, PIDTYPE_PID);
    if (t)
      fn(t, false);
  } else {
    task_struct *t;
    do_each_pid_task(p, static_cast<pid_type>(type), t) { fn(t, true); }
    while_each_pid_task(p, static_cast<pid_type>(type), t);
  }
  rcu_read_unlock();
  return 1;
}

// Runs after a grace period, because a kill_fasync walk may still stand on the unlinked entry and
// read its magic and fa_next.
void fasync_free_rcu(rcu_head *head) {
  kmem_cache_free(fasync_cache, container_of(head, fasync_struct, fa_rcu));
}

// Allocates before inserting, since the allocation may sleep and the insertion runs with
// interrupts off. If the file already has an entry, the unused new one was never published and can
// be freed at once. Returns 1 for a new entry, 0 for an updated one.
int fasync_add_entry(int fd, file *filp, fasync_struct **fapp) {
  fasync_struct *n = fasync_alloc();
  if (!n)
    return -ENOMEM;
  if (fasync_insert_entry(fd, filp, fapp, n)) {
    fasync_free(n);
    return 0;
  }
  return 1;
}

}  // namespace

void __f_setown(file *filp, pid *p, int type, int force) { f_modown(filp, p, type, force != 0); }

// The sign of arg selects the owner: 300 is process 300, -300 is process group 300, and 0 clears
// it. A number without a pid gives -ESRCH and changes nothing. With force 0 an existing owner is
// kept, yet the result is still 0.
int f_setown(file *filp, long arg, int force) {
  int type = PIDTYPE_PID;
  long who = arg;
  if (who < 0) {
    // The most negative int has no positive group number.
    if (who == -2147483647l - 1)
      return -EINVAL;
    type = PIDTYPE_PGID;
    who = -who;
  }
  int ret = 0;
  rcu_read_lock();
  pid *p = nullptr;
  if (who) {
    p = find_vpid(static_cast<int>(who));
    if (!p)
      ret = -ESRCH;
  }
  if (!ret)
    __f_setown(filp, p, type, force);
  rcu_read_unlock();
  return ret;
}

void f_delown(file *filp) { f_modown(filp, nullptr, PIDTYPE_PID, true); }

int f_getown(file *filp) {
  irq_save_guard guard;
  int nr = pid_vnr(filp->f_owner.pid);
  return filp->f_owner.pid_type == PIDTYPE_PGID ? -nr : nr;
}

// band is a POLL_* code from 1 to 6, not a poll mask; send_sigio_to_task turns it into the mask.
void send_sigio(file_owner *fown, int fd, int band) {
  for_each_owner_task(fown, [&](task_struct *t, bool group) { send_sigio_to_task(t, fown, fd, band, group); });
}

int send_sigurg(file_owner *fown) {
  return for_each_owner_task(fown, [&](task_struct *t, bool group) { send_sigurg_to_task(t, fown, group); });
}

fasync_struct *fasync_alloc() { return static_cast<fasync_struct *>(kmem_cache_alloc(fasync_cache, GFP_KERNEL)); }

void fasync_free(fasync_struct *n) { kmem_cache_free(fasync_cache, n); }

int fasync_remove_entry(file *filp, fasync_struct **fapp) {
  int result = 0;
  // fp points at the link that leads to fa, so unlinking the head and a later entry is the same
  // store. The removed entry keeps its fa_next, which lets a walk standing on it go on. Stopping
  // at the first match suffices, as fasync_insert_entry keeps one entry per file.
  for (fasync_struct **fp = fapp; fasync_struct *fa = *fp; fp = &fa->fa_next) {
    if (fa->fa_file != filp)
      continue;
    {
      // An interrupt's kill_fasync must never signal through a removed entry.
      irq_save_guard guard;
      fa->fa_file = nullptr;
    }
    *fp = fa->fa_next;
    call_rcu(&fa->fa_rcu, fasync_free_rcu);
    filp->f_flags &= ~FASYNC;
    result = 1;
    break;
  }
  return result;
}

// Returns the file's existing entry with its descriptor updated, in which case n still belongs to
// the caller, or null once n is linked in.
fasync_struct *fasync_insert_entry(int fd, file *filp, fasync_struct **fapp, fasync_struct *n) {
  for (fasync_struct *fa = *fapp; fa; fa = fa->fa_next) {
    if (fa->fa_file != filp)
      continue;
    irq_save_guard guard;
    fa->fa_fd = fd;
    return fa;
  }
  irq_save_guard guard;
  n->magic = FASYNC_MAGIC;
  n->fa_file = filp;
  n->fa_fd = fd;
  n->fa_next = *fapp;
  // Publishes n last, after its fields are filled, so a concurrent kill_fasync finds a complete
  // entry.
  rcu_assign_pointer(*fapp, n);
  filp->f_flags |= FASYNC;
  return nullptr;
}

// Drivers call this from their fasync operation. The result is negative on failure, 1 if an entry
// was added or removed, and 0 if the list kept its length.
int fasync_helper(int fd, file *filp, int on, fasync_struct **fapp) {
  if (!on)
    return fasync_remove_entry(filp, fapp);
  return fasync_add_entry(fd, filp, fapp);
}

void kill_fasync(fasync_struct **fp, int sig, int band) {
  if (!*fp)
    return;
  rcu_read_lock();
  for (fasync_struct *fa = rcu_dereference(*fp); fa; fa = rcu_dereference(fa->fa_next)) {
    // An entry without the magic can't be relied on for its fa_next either, so the walk ends.
    if (fa->magic != FASYNC_MAGIC) {
      printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
      break;
    }
    // Covers both the test of fa_file and its use. With interrupts on between them,
    // fasync_remove_entry could clear the pointer and the file could go away.
    irq_save_guard guard;
    if (fa->fa_file) {
      file_owner *fown = &fa->fa_file->f_owner;
      // SIGURG goes through only to owners that chose their own signal.
      if (!(sig == SIGURG && fown->signum == 0))
        send_sigio(fown, fa->fa_fd, band);
    }
  }
  rcu_read_unlock();
}

int __init fcntl_init() {
  // SLAB_PANIC halts the boot on failure, so the result needs no check.
  fasync_cache = kmem_cache_create("fasync_cache", sizeof(fasync_struct), 0, SLAB_PANIC, nullptr);
  return 0;
}
fs_initcall(fcntl_init);

ZAVIK_ASM_LINKAGE long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg) {
  return fcntl_common(fd, cmd, arg, false);
}

ZAVIK_ASM_LINKAGE long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg) {
  return fcntl_common(fd, cmd, arg, true);
}

}  // namespace zavik
