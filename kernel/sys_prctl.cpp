// Process control: per-task and per-process settings without a call of
// their own, and the address-space bookkeeping that checkpoint tools set.
// The capability options are the capability rules' to answer.
#include <zavik/binfmts.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/dumpable.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/rwsem.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/security.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/sys.h>
#include <zavik/uaccess.h>
#include <asm/processor.h>

namespace zavik {

namespace {

// Answers requests from user space that are chosen by an option number. sys_prctl first offers
// each call to cap_task_prctl and enters its own switch if that returns -ENOSYS; the cases then
// work on current, its signal structure or its address space. PR_SET_MM goes on to prctl_set_mm,
// which hands the executable file and the auxiliary vector to helpers. For a single address it
// changes a copy of eleven fields, has validate_mm_fields judge the whole set and stores it back,
// holding mmap_sem for writing from the read to the store.
enum : int {
  PR_SET_PDEATHSIG = 1,
  PR_GET_PDEATHSIG = 2,
  PR_GET_DUMPABLE = 3,
  PR_SET_DUMPABLE = 4,
  PR_GET_TIMING = 13,
  PR_SET_TIMING = 14,
  PR_SET_NAME = 15,
  PR_GET_NAME = 16,
  PR_SET_TIMERSLACK = 29,
  PR_GET_TIMERSLACK = 30,
  PR_MCE_KILL = 33,
  PR_MCE_KILL_GET = 34,
  PR_SET_MM = 35,
  PR_SET_CHILD_SUBREAPER = 36,
  PR_GET_CHILD_SUBREAPER = 37,
  PR_SET_NO_NEW_PRIVS = 38,
  PR_GET_NO_NEW_PRIVS = 39,
  PR_SET_THP_DISABLE = 41,
  PR_GET_THP_DISABLE = 42,
  PR_SET_FP_MODE = 45,
  PR_GET_FP_MODE = 46,
  PR_GET_SPECULATION_CTRL = 52,
  PR_SET_SPECULATION_CTRL = 53,
};

// The one timing mode known here: PR_GET_TIMING reports it without looking at the task, and
// PR_SET_TIMING accepts it and stores nothing.
constexpr unsigned long PR_TIMING_STATISTICAL = 0;
// These two arrive in arg2 of PR_MCE_KILL and the policies on the next line in arg3, so the
// repeated values 0 and 1 do not clash.
constexpr unsigned long PR_MCE_KILL_CLEAR = 0, PR_MCE_KILL_SET = 1;
constexpr unsigned long PR_MCE_KILL_LATE = 0, PR_MCE_KILL_EARLY = 1, PR_MCE_KILL_DEFAULT = 2;

// PR_SET_MM sub-options.
enum : unsigned long {
  PR_SET_MM_START_CODE = 1,
  PR_SET_MM_END_CODE = 2,
  PR_SET_MM_START_DATA = 3,
  PR_SET_MM_END_DATA = 4,
  PR_SET_MM_START_STACK = 5,
  PR_SET_MM_START_BRK = 6,
  PR_SET_MM_BRK = 7,
  PR_SET_MM_ARG_START = 8,
  PR_SET_MM_ARG_END = 9,
  PR_SET_MM_ENV_START = 10,
  PR_SET_MM_ENV_END = 11,
  PR_SET_MM_AUXV = 12,
  PR_SET_MM_EXE_FILE = 13,
  PR_SET_MM_MAP = 14,
  PR_SET_MM_MAP_SIZE = 15,
};

// A bit number, not a mask: it is shifted before use, and 1ul << 24 gives 0x1000000. The same
// flags word holds the dumpable value in its two lowest bits.
constexpr unsigned MMF_DISABLE_THP = 24;  // the address space opts out of huge pages
// Covers bits 0 and 1, so a flags word of 0x1000001 reads as 1 through PR_GET_DUMPABLE, whatever
// the huge page bit says.
constexpr unsigned long MMF_DUMPABLE_MASK = 3;
constexpr int MAX_SIGNAL = 128;

// copy_to_user returns the number of bytes it could not copy, so any non-zero result becomes
// -EFAULT.
int put_int(unsigned long addr, int value) {
  return copy_to_user(reinterpret_cast<void __user *>(addr), &value, sizeof(value)) ? -EFAULT : 0;
}

// The eleven bookkeeping addresses of an address space.
struct mm_fields {
  // The order matters: prctl_set_mm fills this structure by position, so a member moved here has
  // to move in that initializer too.
  unsigned long start_code, end_code, start_data, end_data, start_brk, brk, start_stack, arg_start, arg_end,
      env_start, env_end;
};

// The lower bound is included and the upper one is not: mmap_min_addr itself passes, TASK_SIZE
// itself fails.
bool user_address_ok(unsigned long addr) { return addr < TASK_SIZE && addr >= mmap_min_addr; }

// Judges the eleven addresses as a set, without knowing which one was just changed. A caller that
// moves several of them, one call each, must pick an order in which every intermediate set passes.
bool validate_mm_fields(const mm_fields *f) {
  const unsigned long addrs[] = {f->start_code, f->end_code, f->start_data, f->end_data,
                                 f->start_brk,  f->brk,      f->start_stack, f->arg_start,
                                 f->arg_end,    f->env_start, f->env_end};
  for (unsigned long a : addrs)
    if (!user_address_ok(a))
      return false;
  // Code and data may not be empty, so equal ends fail here. Heap, arguments and environment may
  // be, which is why the next test lets equal ends through.
  if (f->start_code >= f->end_code || f->start_data >= f->end_data)
    return false;
  if (f->start_brk > f->brk || f->arg_start > f->arg_end || f->env_start > f->env_end)
    return false;
  // The heap has to lie strictly above the data: with end_data at 0x412000, a start_brk of
  // 0x412000 fails and 0x413000 passes.
  if (f->start_brk <= f->end_data || f->brk <= f->end_data)
    return false;
  unsigned long data_limit = rlimit(RLIMIT_DATA);
  // RLIMIT_DATA covers heap and data together: 0x3000 of heap and 0x2000 of data count as 0x5000,
  // and a limit of exactly 0x5000 still passes. The order tests above keep both differences from
  // wrapping below zero.
  if (data_limit != RLIM_INFINITY && (f->brk - f->start_brk) + (f->end_data - f->start_data) > data_limit)
    return false;
  return true;
}

// The executable file of the address space, from descriptor fd.
int prctl_set_mm_exe_file(mm_struct *mm, unsigned int fd) {
  fd_ref exe(fdget(fd));
  if (!exe)
    return -EBADF;
  inode *ino = file_inode(exe.get());
  // The file must be a regular one on a path that allows execution. The PERM_EXEC check that
  // follows is about the caller's own right to run it.
  if (!S_ISREG(ino->i_mode) || path_noexec(&exe->f_path))
    return -EACCES;
  int err = inode_permission(ino, PERM_EXEC);
  if (err)
    return err;
  // Refused while the current executable file is still mapped anywhere.
  if (file *old_exe = get_mm_exe_file(mm)) {
    err = 0;
    down_read(&mm->mmap_sem);
    // Mount and dentry are compared instead of the file pointer, because one file opened twice has
    // two file objects but the same path.
    for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
      if (vma->vm_file && vma->vm_file->f_path.mnt == old_exe->f_path.mnt &&
          vma->vm_file->f_path.dentry == old_exe->f_path.dentry) {
        err = -EBUSY;
        break;
      }
    }
    up_read(&mm->mmap_sem);
    // Gives back the reference from get_mm_exe_file. It comes after the walk, which still reads
    // old_exe, and before the error return, so both outcomes release it.
    fput(old_exe);
    if (err)
      return err;
  }
  set_mm_exe_file(mm, exe.get());
  return 0;
}

int prctl_set_auxv(mm_struct *mm, unsigned long addr, unsigned long len) {
  unsigned long user_auxv[AT_VECTOR_SIZE];
  if (len > sizeof(user_auxv))
    return -EINVAL;
  memset(user_auxv, 0, sizeof(user_auxv));
  // Copied to the stack before mmap_sem is taken: the copy can fault, and handling a fault may
  // need that same semaphore.
  if (copy_from_user(user_auxv, reinterpret_cast<const void __user *>(addr), len))
    return -EFAULT;
  down_write(&mm->mmap_sem);
  memcpy(mm->saved_auxv, user_auxv, len);
  up_write(&mm->mmap_sem);
  return 0;
}

int prctl_set_mm(unsigned long opt, unsigned long addr, unsigned long arg4, unsigned long arg5) {
  // arg4 has a use only with the vector and map options, so a non-zero value with another option
  // is an error, as is a non-zero arg5 with any option.
  if (arg5 || (arg4 && opt != PR_SET_MM_AUXV && opt != PR_SET_MM_MAP && opt != PR_SET_MM_MAP_SIZE))
    return -EINVAL;
  if (!capable(CAP_SYS_RESOURCE))
    return -EPERM;
  mm_struct *mm = current->mm;
  if (!mm)
    return -EINVAL;
  // addr is a file descriptor here, so this has to branch off before the range check below, which
  // would refuse a small number such as 3 once mmap_min_addr lies above it.
  if (opt == PR_SET_MM_EXE_FILE)
    return prctl_set_mm_exe_file(mm, static_cast<unsigned int>(addr));
  if (opt == PR_SET_MM_AUXV)
    return prctl_set_auxv(mm, addr, arg4);
  if (!user_address_ok(addr))
    return -EINVAL;

  // Held from the lookup to the last store, so the mapping found stays valid and nobody else
  // holding the semaphore sees a half-changed set.
  down_write(&mm->mmap_sem);
  // A null result means that nothing is mapped at addr or above it; it is looked at further down,
  // and only for some options.
  vm_area_struct *vma = find_vma(mm, addr);
  mm_fields f = {mm->start_code, mm->end_code, mm->start_data, mm->end_data, mm->start_brk, mm->brk,
                 mm->start_stack, mm->arg_start, mm->arg_end, mm->env_start, mm->env_end};
  // Serves both an unknown option and a set that fails validation; the test for a missing mapping
  // replaces it with -EFAULT.
  int error = -EINVAL;
  // Only the copy changes here, so a refused request leaves the address space as it was.
  switch (opt) {
    case PR_SET_MM_START_CODE: f.start_code = addr; break;
    case PR_SET_MM_END_CODE: f.end_code = addr; break;
    case PR_SET_MM_START_DATA: f.start_data = addr; break;
    case PR_SET_MM_END_DATA: f.end_data = addr; break;
    case PR_SET_MM_START_STACK: f.start_stack = addr; break;
    case PR_SET_MM_START_BRK: f.start_brk = addr; break;
    case PR_SET_MM_BRK: f.brk = addr; break;
    case PR_SET_MM_ARG_START: f.arg_start = addr; break;
    case PR_SET_MM_ARG_END: f.arg_end = addr; break;
    case PR_SET_MM_ENV_START: f.env_start = addr; break;
    case PR_SET_MM_ENV_END: f.env_end = addr; break;
    default: goto out;  // the map options, and anything unknown
  }
  if (!validate_mm_fields(&f))
    goto out;
  // The stack, argument and environment addresses must lie in a mapping.
  switch (opt) {
    case PR_SET_MM_START_STACK:
    case PR_SET_MM_ARG_START:
    case PR_SET_MM_ARG_END:
    case PR_SET_MM_ENV_START:
    case PR_SET_MM_ENV_END:
      if (!vma) {
        error = -EFAULT;
        goto out;
      }
      break;
    default: break;
  }
  // All eleven are stored although one was set: the lock has been held since they were read, so
  // the other ten go back unchanged.
  mm->start_code = f.start_code;
  mm->end_code = f.end_code;
  mm->start_data = f.start_data;
  mm->end_data = f.end_data;
  mm->start_brk = f.start_brk;
  mm->brk = f.brk;
  mm->start_stack = f.start_stack;
  mm->arg_start = f.arg_start;
  mm->arg_end = f.arg_end;
  mm->env_start = f.env_start;
  mm->env_end = f.env_end;
  error = 0;
out:
  up_write(&mm->mmap_sem);
  return error;
}

// Marks every descendant process with has-child-subreaper, not descending
// below one already marked or one that reaps its own namespace.
int propagate_has_child_subreaper(task_struct *p, void *) {
  // The return value steers walk_process_tree: 0 leaves out everything below p, 1 goes on to its
  // children.
  if (p->signal->has_child_subreaper || is_child_reaper(task_pid(p)))
    return 0;
  p->signal->has_child_subreaper = 1;
  return 1;
}

}  // namespace

// Results come back in two ways. Some options, such as the dumpable value or the timer slack, use
// the return value; others, such as the death signal and the subreaper flag, write through the
// user pointer in arg2 and return 0.
long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5) {
  long error = cap_task_prctl(option, arg2, arg3, arg4, arg5);
  // -ENOSYS means that the hook does not know the option. Any other value, 0 included, is the
  // final answer.
  if (error != -ENOSYS)
    return error;
  task_struct *me = current;
  error = 0;
  switch (option) {
    case PR_SET_PDEATHSIG:
      // arg2 is unsigned, so a negative number from the caller shows up as a huge one and fails
      // this single test. Zero passes and clears the signal.
      if (arg2 > static_cast<unsigned long>(MAX_SIGNAL))
        return -EINVAL;
      me->pdeath_signal = static_cast<int>(arg2);
      return 0;
    case PR_GET_PDEATHSIG: return put_int(arg2, me->pdeath_signal);
    case PR_GET_DUMPABLE:
      if (!me->mm)
        return -EINVAL;
      return static_cast<long>(me->mm->flags & MMF_DUMPABLE_MASK);
    case PR_SET_DUMPABLE:
      // PR_GET_DUMPABLE can report other values of the two-bit field, but a caller may ask for
      // these two alone.
      if (arg2 != SUID_DUMP_DISABLE && arg2 != SUID_DUMP_USER)
        return -EINVAL;
      if (!me->mm)
        return -EINVAL;
      set_dumpable(me->mm, static_cast<int>(arg2));
      return 0;
    case PR_GET_TIMING: return static_cast<long>(PR_TIMING_STATISTICAL);
    case PR_SET_TIMING: return arg2 != PR_TIMING_STATISTICAL ? -EINVAL : 0;
    case PR_SET_NAME: {
      char comm[TASK_COMM_LEN] = {};
      if (__strncpy_from_user_asm(comm, reinterpret_cast<const char __user *>(arg2), TASK_COMM_LEN - 1) < 0)
        return -EFAULT;
      __set_task_comm(me, comm, false);
      return 0;
    }
    case PR_GET_NAME: {
      char comm[TASK_COMM_LEN];
      __get_task_comm(comm, sizeof(comm), me);
      return copy_to_user(reinterpret_cast<void __user *>(arg2), comm, sizeof(comm)) ? -EFAULT : 0;
    }
    case PR_SET_TIMERSLACK:
      // Zero is no slack of its own: it puts the task back on its default.
      me->timer_slack_ns = arg2 ? arg2 : me->default_timer_slack_ns;
      return 0;
    case PR_GET_TIMERSLACK:
      // A slack beyond 32 bits reads as all ones (which looks like an error).
      return me->timer_slack_ns > 0xffffffffull ? static_cast<long>(0xffffffffu)
                                                : static_cast<long>(me->timer_slack_ns);
    case PR_MCE_KILL:
      if (arg4 | arg5)
        return -EINVAL;
      switch (arg2) {
        case PR_MCE_KILL_CLEAR:
          if (arg3)
            return -EINVAL;
          me->flags &= ~PF_MCE_PROCESS;
          return 0;
        case PR_MCE_KILL_SET:
          me->flags |= PF_MCE_PROCESS;
          if (arg3 == PR_MCE_KILL_EARLY)
            me->flags |= PF_MCE_EARLY;
          else if (arg3 == PR_MCE_KILL_LATE)
            me->flags &= ~PF_MCE_EARLY;
          else if (arg3 == PR_MCE_KILL_DEFAULT)
            me->flags &= ~(PF_MCE_EARLY | PF_MCE_PROCESS);
          else
            return -EINVAL;
          return 0;
        default: return -EINVAL;
      }
    case PR_MCE_KILL_GET:
      if (arg2 | arg3 | arg4 | arg5)
        return -EINVAL;
      // PF_MCE_EARLY counts only together with PF_MCE_PROCESS. Without the latter the task has no
      // policy of its own and reads as default, even if the early flag was left behind by
      // PR_MCE_KILL_CLEAR.
      if (me->flags & PF_MCE_PROCESS)
        return (me->flags & PF_MCE_EARLY) ? static_cast<long>(PR_MCE_KILL_EARLY) : static_cast<long>(PR_MCE_KILL_LATE);
      return static_cast<long>(PR_MCE_KILL_DEFAULT);
    case PR_SET_MM: return prctl_set_mm(arg2, arg3, arg4, arg5);
    case PR_SET_CHILD_SUBREAPER:
      // Any non-zero arg2 is stored as 1. Clearing the flag later does not take back the marks
      // that the walk below has put on descendants.
      me->signal->is_child_subreaper = !!arg2;
      if (arg2)
        walk_process_tree(me, propagate_has_child_subreaper, nullptr);
      return 0;
    case PR_GET_CHILD_SUBREAPER: return put_int(arg2, me->signal->is_child_subreaper);
    case PR_SET_NO_NEW_PRIVS:
      // Works in one direction: 1 is the sole accepted value, so this option cannot switch the
      // setting off again.
      if (arg2 != 1 || arg3 || arg4 || arg5)
        return -EINVAL;
      task_set_no_new_privs(me);
      return 0;
    case PR_GET_NO_NEW_PRIVS:
      if (arg2 || arg3 || arg4 || arg5)
        return -EINVAL;
      return task_no_new_privs(me) ? 1 : 0;
    case PR_SET_THP_DISABLE: {
      if (arg3 || arg4 || arg5)
        return -EINVAL;
      if (!me->mm)
        return -EINVAL;
      // The lock covers the read and write of the flags word below. A fatal signal can end the
      // wait, and then nothing has been changed.
      if (down_write_killable(&me->mm->mmap_sem))
        return -EINTR;
      if (arg2)
        me->mm->flags |= 1ul << MMF_DISABLE_THP;
      else
        me->mm->flags &= ~(1ul << MMF_DISABLE_THP);
      up_write(&me->mm->mmap_sem);
      return 0;
    }
    case PR_GET_THP_DISABLE:
      if (arg2 || arg3 || arg4 || arg5)
        return -EINVAL;
      if (!me->mm)
        return -EINVAL;
      return (me->mm->flags >> MMF_DISABLE_THP) & 1;
    case PR_SET_FP_MODE: return mips_set_process_fp_mode(me, static_cast<unsigned int>(arg2));
    case PR_GET_FP_MODE: return mips_get_process_fp_mode(me);
    case PR_GET_SPECULATION_CTRL:
      if (arg3 || arg4 || arg5)
        return -EINVAL;
      return -EINVAL;  // no speculation controls on this processor
    case PR_SET_SPECULATION_CTRL:
      if (arg4 || arg5)
        return -EINVAL;
      return -EINVAL;
    default: return -EINVAL;
  }
}

}  // namespace zavik
