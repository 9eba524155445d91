// Program execution: the exec request and the format search, the argument
// strings, the point of no return and the new program's stack; reading whole
// files for the module loader.
#include <zavik/posix-timers.h>
#include <zavik/binfmts.h>
#include <zavik/cred.h>
#include <zavik/security.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/fsnotify.h>
#include <zavik/fs_struct.h>
#include <zavik/init.h>
#include <zavik/kmod.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/mm_types.h>
#include <zavik/mm_struct.h>
#include <zavik/module.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/pid.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/irqflags.h>
#include <zavik/numa.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/uaccess.h>
#include <zavik/vmalloc.h>

#include <asm/cacheflush.h>
#include <asm/mmu_context.h>
#include <asm/ptrace.h>
#include <asm/page.h>
#include <asm/thread_info.h>

#include "internal.h"

namespace zavik {

int suid_dumpable;
constexpr unsigned READ_IMPLIES_EXEC = 0x0400000;
// The stack limit of a program run in secure mode, at most.
constexpr u32 SECURE_STACK_LIMIT = 0x800000;
constexpr int PTRACE_EVENT_EXEC = 4;

namespace {

LIST_HEAD(formats);

}  // namespace

void __register_binfmt(binfmt *fmt, int insert) {
  if (WARN_ON(!fmt->load_binary))
    return;
  if (insert)
    list_add(&fmt->lh, &formats);
  else
    list_add_tail(&fmt->lh, &formats);
}

void unregister_binfmt(binfmt *fmt) { list_del(&fmt->lh); }

void set_binfmt(binfmt *new_fmt) {
  mm_struct *mm = current->mm;
  if (mm->binfmt)
    module_put(mm->binfmt->module);
  mm->binfmt = new_fmt;
  if (new_fmt)
    (void)try_module_get(new_fmt->module);
}

namespace {

file *do_open_execat(int fd, filename *name, int flags) {
  open_request op = {.open_flag = O_LARGEFILE | O_RDONLY | __FMODE_EXEC,
                     .create_mode = 0,
                     .acc_mode = PERM_EXEC,
                     .intent = WALK_OPEN,
                     .lookup_flags = WALK_FOLLOW};
  if ((flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0)
    return ERR_PTR<file>(-EINVAL);
  if (flags & AT_SYMLINK_NOFOLLOW)
    op.lookup_flags &= ~static_cast<int>(WALK_FOLLOW);
  if (flags & AT_EMPTY_PATH)
    op.lookup_flags |= WALK_EMPTY;
  file *f = do_filp_open(fd, name, &op);
  if (IS_ERR(f))
    return f;
  int err = -EACCES;
  if (!S_ISREG(file_inode(f)->i_mode) || path_noexec(&f->f_path))
    goto exit;
  // Nobody may write the program while it runs.
  err = deny_write_access(f);
  if (err)
    goto exit;
  fsnotify_open(f);
  return f;
exit:
  fput(f);
  return ERR_PTR<file>(err);
}

}  // namespace

file *open_exec(const char *name) {
  filename *fname = getname_kernel(name);
  if (IS_ERR(fname))
    return ERR_CAST<file>(fname);
  file *f = do_open_execat(AT_FDCWD, fname, 0);
  putname(fname);
  return f;
}

ssize_t read_code(file *f, unsigned long addr, loff_t pos, size_t len) {
  ssize_t res = vfs_read(f, reinterpret_cast<char __user *>(addr), len, &pos);
  if (res > 0)
    flush_icache_range(addr, addr + len);
  return res;
}

// Argument strings.

namespace {

// The user pointer at index nr of a vector.
int get_user_arg_ptr(const char __user *const __user *argv, int nr, const char __user **result) {
  const char __user *p;
  if (copy_from_user(&p, argv + nr, sizeof(p)))
    return -EFAULT;
  *result = p;
  return 0;
}

int count(const char __user *const __user *argv, int max) {
  int i = 0;
  if (!argv)
    return 0;
  for (;;) {
    const char __user *p;
    if (get_user_arg_ptr(argv, i, &p))
      return -EFAULT;
    if (!p)
      break;
    if (i >= max)
      return -E2BIG;
    ++i;
    if (fatal_signal_pending(current))
      return -ERESTARTNOHAND;
    cond_resched();
  }
  return i;
}

// Charges pages of the argument area to the caller's address space while
// the exec is prepared, so that its memory use shows there.
void acct_arg_size(binprm *bprm, unsigned long pages) {
  mm_struct *mm = current->mm;
  long diff = static_cast<long>(pages) - static_cast<long>(bprm->vma_pages);
  if (!mm || !diff)
    return;
  bprm->vma_pages = pages;
  add_mm_counter(mm, MM_ANONPAGES, diff);
}

// Makes [p - len, p) part of the staging area, within the argument limit.
int stage_reserve(binprm *bprm, unsigned long len) {
  unsigned long need = STACK_TOP - (bprm->p - len);
  unsigned long in_use = PAGE_ALIGN(need) + 4ul * static_cast<unsigned long>(bprm->argc + bprm->envc);
  acct_arg_size(bprm, PAGE_ALIGN(need) >> PAGE_SHIFT);
  if (in_use > ARG_MIN && in_use > bprm->arg_limit)
    return -E2BIG;
  if (need <= bprm->stage_size)
    return 0;
  unsigned long size = bprm->stage_size ? bprm->stage_size : PAGE_SIZE;
  while (size < need)
    size *= 2;
  // Slab memory for the usual few pages: a virtually contiguous area would
  // leave its range record behind until the lazy purge, one per exec. The
  // caller sets the size: a failure is its ENOMEM, not a report.
  auto *stage = static_cast<char *>(kvmalloc_node(size, GFP_KERNEL | __GFP_NOWARN, NUMA_NO_NODE));
  if (!stage)
    return -ENOMEM;
  if (bprm->stage) {
    memcpy(stage + size - bprm->stage_size, bprm->stage, bprm->stage_size);
    kvfree(bprm->stage);
  }
  bprm->stage = stage;
  bprm->stage_size = size;
  return 0;
}

char *stage_at(binprm *bprm, unsigned long addr) { return bprm->stage + (addr - (STACK_TOP - bprm->stage_size)); }

// Pushes the strings of a vector below the top, the last one first.
int copy_strings(int argc, const char __user *const __user *argv, binprm *bprm) {
  while (argc-- > 0) {
    const char __user *str;
    if (get_user_arg_ptr(argv, argc, &str))
      return -EFAULT;
    long len = __strnlen_user_asm(str, MAX_ARG_STRLEN);
    if (!len)
      return -EFAULT;
    if (len > static_cast<long>(MAX_ARG_STRLEN))
      return -E2BIG;
    if (fatal_signal_pending(current))
      return -ERESTARTNOHAND;
    int err = stage_reserve(bprm, static_cast<unsigned long>(len));
    if (err)
      return err;
    bprm->p -= static_cast<unsigned long>(len);
    if (copy_from_user(stage_at(bprm, bprm->p), str, static_cast<unsigned long>(len)))
      return -EFAULT;
    cond_resched();
  }
  return 0;
}

}  // namespace

int copy_strings_kernel(int argc, const char *const *argv, binprm *bprm) {
  return with_kernel_ds(
      [&] { return copy_strings(argc, reinterpret_cast<const char __user *const __user *>(argv), bprm); });
}

int remove_arg_zero(binprm *bprm) {
  if (!bprm->argc)
    return 0;
  const char *s = stage_at(bprm, bprm->p);
  bprm->p += strlen(s) + 1;
  bprm->argc--;
  return 0;
}

int bprm_change_interp(const char *interp, binprm *bprm) {
  if (bprm->interp != bprm->filename)
    kfree(const_cast<char *>(bprm->interp));
  bprm->interp = kstrdup(interp, GFP_KERNEL);
  if (!bprm->interp)
    return -ENOMEM;
  return 0;
}

void would_dump(binprm *bprm, file *f) {
  if (inode_permission(file_inode(f), PERM_READ) < 0)
    bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
}

namespace {

// A set-user-id or set-group-id file makes its owner or group the new
// effective identity, where its mount honours set-id bits.
void bprm_fill_uid(binprm *bprm) {
  bprm->cred->euid = current_euid();
  bprm->cred->egid = current_egid();
  // Neither a no-set-id mount nor a task that may gain no privileges honours the bits.
  if ((bprm->file->f_path.mnt->mnt_flags & MNTF_NOSUID) || task_no_new_privs(current))
    return;
  inode *inode = file_inode(bprm->file);
  if (!(inode->i_mode & (S_ISUID | S_ISGID)))
    return;
  // Mode, owner and group are read together.
  inode_lock(inode);
  umode_t mode = inode->i_mode;
  u32 uid = inode->i_uid, gid = inode->i_gid;
  inode_unlock(inode);
  if (uid == INVALID_ID || gid == INVALID_ID)
    return;
  if (mode & S_ISUID) {
    bprm->per_clear |= PER_CLEAR_ON_SETID;
    bprm->cred->euid = uid;
  }
  // Set-group-id without group execute marks mandatory locking instead.
  if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
    bprm->per_clear |= PER_CLEAR_ON_SETID;
    bprm->cred->egid = gid;
  }
}

}  // namespace

int prepare_binprm(binprm *bprm) {
  bprm_fill_uid(bprm);
  int retval = cap_bprm_set_creds(bprm);
  if (retval)
    return retval;
  bprm->called_set_creds = 1;
  memset(bprm->buf, 0, BINPRM_BUF_SIZE);
  loff_t pos = 0;
  return static_cast<int>(kernel_read(bprm->file, bprm->buf, BINPRM_BUF_SIZE, &pos));
}

int search_binary_handler(binprm *bprm) {
  bool need_retry = true;
  if (bprm->recursion_depth > 5)
    return -ELOOP;
  int retval;
retry:
  retval = -ENOENT;
  binfmt *fmt;
  list_for_each_entry(fmt, &formats, lh) {
    if (!try_module_get(fmt->module))
      continue;
    bprm->recursion_depth++;
    retval = fmt->load_binary(bprm);
    bprm->recursion_depth--;
    module_put(fmt->module);
    if (retval < 0 && !bprm->mm) {
      // Past the point of no return: the old program is gone.
      force_sigsegv(SIGSEGV, current);
      return retval;
    }
    if (retval != -ENOEXEC || !bprm->file)
      return retval;
  }
  if (need_retry) {
    auto printable = [](u8 c) { return c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7e); };
    const u8 *b = reinterpret_cast<const u8 *>(bprm->buf);
    if (printable(b[0]) && printable(b[1]) && printable(b[2]) && printable(b[3]))
      return retval;
    if (__request_module(true, "binfmt-%04x", (b[2] << 8) | b[3]) < 0)
      return retval;
    need_retry = false;
    goto retry;
  }
  return retval;
}

// The point of no return.

namespace {

int exec_mmap(mm_struct *mm) {
  task_struct *tsk = current;
  mm_struct *old_mm = current->mm;
  exec_mm_release(tsk, old_mm);
  if (old_mm) {
    down_read(&old_mm->mmap_sem);
    // A core dump in progress still reads the old space.
    if (unlikely(old_mm->core_state)) {
      up_read(&old_mm->mmap_sem);
      return -EINTR;
    }
  }
  mm_struct *active_mm = tsk->active_mm;
  {
    irq_save_guard guard;
    tsk->mm = mm;
    tsk->active_mm = mm;
    activate_mm(active_mm, mm);
  }
  vmacache_flush(tsk);
  if (old_mm) {
    up_read(&old_mm->mmap_sem);
    unsigned long hiwater = old_mm->hiwater_rss > get_mm_rss(old_mm) ? old_mm->hiwater_rss : get_mm_rss(old_mm);
    if (tsk->signal->maxrss < hiwater)
      tsk->signal->maxrss = hiwater;
    mmput(old_mm);
    return 0;
  }
  // A kernel thread borrowed the space it ran on, if any was loaded.
  if (active_mm)
    mmdrop(active_mm);
  return 0;
}

// Makes the caller the only thread of its process: the others are killed
// and waited for, and a caller that is not the leader takes the leader's
// place and process id.
int de_thread(task_struct *tsk) {
  signal_struct *sig = tsk->signal;
  if (thread_group_empty(tsk))
    goto no_thread_group;
  {
    irq_save_guard guard;
    if (signal_group_exit(sig))
      return -EAGAIN;  // the process is exiting, or another thread execs
    sig->group_exit_task = tsk;
    sig->notify_count = zap_other_threads(tsk);
    // The old leader stays a zombie until it is replaced below.
    if (!thread_group_leader(tsk))
      sig->notify_count--;
  }
  for (;;) {
    {
      irq_save_guard guard;
      if (!sig->notify_count)
        break;
      __set_current_state(TASK_KILLABLE);
    }
    schedule();
    if (fatal_signal_pending(tsk))
      goto killed;
  }

  if (!thread_group_leader(tsk)) {
    task_struct *leader = tsk->group_leader;
    for (;;) {
      local_irq_disable();
      sig->notify_count = -1;  // exit_notify wakes us when the leader is a zombie
      if (likely(leader->exit_state))
        break;
      __set_current_state(TASK_KILLABLE);
      local_irq_enable();
      schedule();
      if (fatal_signal_pending(tsk))
        goto killed;
    }
    // Interrupts stay masked while the task lists change.
    tsk->start_time = leader->start_time;
    tsk->real_start_time = leader->real_start_time;
    BUG_ON(!same_thread_group(leader, tsk));
    tsk->pid = leader->pid;
    change_pid(tsk, PIDTYPE_PID, task_pid(leader));
    transfer_pid(leader, tsk, PIDTYPE_PGID);
    transfer_pid(leader, tsk, PIDTYPE_SID);
    list_replace(&leader->tasks, &tsk->tasks);
    list_replace_init(&leader->sibling, &tsk->sibling);
    tsk->group_leader = tsk;
    leader->group_leader = tsk;
    tsk->exit_signal = SIGCHLD;
    leader->exit_signal = -1;
    BUG_ON(leader->exit_state != EXIT_ZOMBIE);
    leader->exit_state = EXIT_DEAD;
    // A tracer waiting for the leader is told that it is gone.
    if (unlikely(leader->ptrace))
      __wake_up_parent(leader, leader->parent);
    local_irq_enable();
    release_task(leader);
  }
  sig->group_exit_task = nullptr;
  sig->notify_count = 0;

no_thread_group:
  tsk->exit_signal = SIGCHLD;
  exit_itimers(sig);
  flush_itimer_signals();
  return 0;

killed:
  {
    irq_save_guard guard;
    sig->group_exit_task = nullptr;
    sig->notify_count = 0;
  }
  return -EAGAIN;
}

// Gives the task a handler table of its own when it shares one.
int unshare_sighand(task_struct *tsk) {
  sighand_struct *oldsighand = tsk->sighand;
  if (atomic_read(&oldsighand->count) == 1)
    return 0;
  sighand_struct *newsighand = alloc_sighand();
  if (!newsighand)
    return -ENOMEM;
  atomic_set(&newsighand->count, 1);
  memcpy(newsighand->action, oldsighand->action, sizeof(newsighand->action));
  {
    irq_save_guard guard;
    tsk->sighand = newsighand;
  }
  __cleanup_sighand(oldsighand);
  return 0;
}

}  // namespace

int flush_old_exec(binprm *bprm) {
  int retval = de_thread(current);
  if (retval)
    return retval;
  retval = unshare_sighand(current);
  if (retval)
    return retval;
  set_mm_exe_file(bprm->mm, bprm->file);
  would_dump(bprm, bprm->file);
  // The argument pages now belong to the new space alone.
  acct_arg_size(bprm, 0);
  retval = exec_mmap(bprm->mm);
  if (retval)
    return retval;
  bprm->mm = nullptr;
  current_thread_info()->addr_limit = USER_ADDR_LIMIT;
  current->flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC | PF_KTHREAD | PF_NOFREEZE | PF_NO_SETAFFINITY);
  current->personality &= ~bprm->per_clear;
  do_close_on_exec(current->files);
  return 0;
}

void set_dumpable(mm_struct *mm, int value) {
  if (WARN_ON(static_cast<unsigned>(value) > 2))
    return;
  mm->flags = (mm->flags & ~3ul) | static_cast<unsigned long>(value);
}

void __set_task_comm(task_struct *tsk, const char *from, bool) {
  (void)strscpy(tsk->comm, from, sizeof(tsk->comm));
}

void setup_new_exec(binprm *bprm) {
  bprm->secureexec |= bprm->cap_elevated;
  if (bprm->secureexec) {
    // A privileged program is not signalled by its parent's death, and its
    // stack limit is capped so that its layout stays predictable.
    current->pdeath_signal = 0;
    irq_save_guard guard;
    rlimit *stack = &current->signal->rlim[RLIMIT_STACK];
    if (stack->rlim_cur > SECURE_STACK_LIMIT)
      stack->rlim_cur = SECURE_STACK_LIMIT;
  }
  arch_pick_mmap_layout(current->mm);
  current->sas_ss_sp = current->sas_ss_size = 0;
  // A program that runs with other ids than its caller's real ones dumps
  // only as fs.suid_dumpable allows.
  const cred *c = bprm->cred ? bprm->cred : current_cred();
  if ((bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP) || c->euid != c->uid || c->egid != c->gid)
    set_dumpable(current->mm, suid_dumpable);
  else
    set_dumpable(current->mm, 1);
  const char *name = bprm->filename;
  const char *slash = strrchr(name, '/');
  __set_task_comm(current, slash ? slash + 1 : name, true);
  current->mm->task_size = TASK_SIZE;
  current->self_exec_id++;
  flush_signal_handlers(current, 0);
}

void install_exec_creds(binprm *bprm) {
  commit_creds(bprm->cred);
  bprm->cred = nullptr;
  mutex_unlock(&current->signal->cred_guard_mutex);
}

int setup_arg_pages(binprm *bprm, unsigned long stack_top, int executable_stack) {
  mm_struct *mm = current->mm;
  stack_top = PAGE_ALIGN(arch_align_stack(stack_top));
  unsigned long used = STACK_TOP - bprm->p;
  unsigned long base = (stack_top - used) & PAGE_MASK;
  if (stack_top < mmap_min_addr || stack_top - mmap_min_addr <= stack_top - base)
    return -ENOMEM;
  // The region covers the strings and the room the stack is expected to
  // need, within the stack limit.
  unsigned long limit = task_rlimit(current, RLIMIT_STACK) & PAGE_MASK;
  unsigned long start = base - STACK_EXPAND_RESERVE;
  if (stack_top - base + STACK_EXPAND_RESERVE > limit)
    start = stack_top - limit < base ? stack_top - limit : base;
  if (start < mmap_min_addr || start > base)
    return -EFAULT;
  unsigned long shift = STACK_TOP - stack_top;
  bprm->p -= shift;
  mm->arg_start = bprm->p;
  if (bprm->loader)
    bprm->loader -= shift;
  bprm->exec -= shift;

  unsigned long vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_GROWSDOWN | VM_ACCOUNT;
  if (executable_stack == EXSTACK_ENABLE_X ||
      (executable_stack == EXSTACK_DEFAULT && (current->personality & READ_IMPLIES_EXEC)))
    vm_flags |= VM_EXEC;
  vm_flags |= mm->def_flags;

  if (down_write_killable(&mm->mmap_sem))
    return -EINTR;
  vm_area_struct *vma = vm_area_alloc(mm);
  int err = -ENOMEM;
  if (vma) {
    vma->vm_start = start;
    vma->vm_end = stack_top;
    vma->vm_flags = vm_flags;
    vma->vm_page_prot = vm_get_page_prot(vm_flags);
    err = insert_vm_struct(mm, vma);
    if (err) {
      vm_area_free(vma);
    } else {
      bprm->vma = vma;
      unsigned long pages = (stack_top - start) >> PAGE_SHIFT;
      mm->stack_vm = mm->total_vm = pages;
    }
  }
  up_write(&mm->mmap_sem);
  if (err)
    return err;
  mm->start_stack = bprm->p;
  // The strings move from the staging area to their place on the new stack.
  if (copy_to_user(reinterpret_cast<void __user *>(bprm->p), stage_at(bprm, bprm->p + shift), used))
    return -EFAULT;
  return 0;
}

namespace {

// Ends a request: releases the credential guard unless the new credentials
// were committed, re-allows writers to the file, frees the names that are
// the request's own (not the caller's name record).
void free_bprm(binprm *bprm, filename *name) {
  if (bprm->cred) {
    mutex_unlock(&current->signal->cred_guard_mutex);
    abort_creds(bprm->cred);
  }
  if (bprm->file) {
    allow_write_access(bprm->file);
    fput(bprm->file);
  }
  if (bprm->interp != bprm->filename)
    kfree(const_cast<char *>(bprm->interp));
  if (bprm->filename && bprm->filename != name->name)
    kfree(const_cast<char *>(bprm->filename));
  kvfree(bprm->stage);
  kfree(bprm);
}

int bprm_mm_init(binprm *bprm) {
  mm_struct *mm = bprm->mm = mm_alloc();
  if (!mm)
    return -ENOMEM;
  // The strings and their pointers may use a quarter of the stack limit, up
  // to a fixed cap, and always at least the minimum.
  unsigned long limit = task_rlimit(current, RLIMIT_STACK) / 4;
  if (limit > ARG_MAX_CAP)
    limit = ARG_MAX_CAP;
  bprm->arg_limit = limit;
  bprm->p = STACK_TOP - sizeof(void *);
  bprm->stage_size = 0;
  return stage_reserve(bprm, 0);
}

// The tasks of the group that share tsk's file-system context, tsk included.
int fs_users_in_group(task_struct *tsk) {
  int n = 0;
  task_struct *t = tsk;
  do {
    if (t->fs == tsk->fs)
      n++;
    t = next_thread(t);
  } while (t != tsk);
  return n;
}

// Tells a tracer of the caller that it runs a new program.
void ptrace_exec_event(s32 old_vpid) {
  unsigned ptrace = current->ptrace;
  if (ptrace & (1u << (PTRACE_EVENT_EXEC + PTRACE_OPT_SHIFT))) {
    current->ptrace_message = static_cast<unsigned long>(old_vpid);
    ptrace_notify((PTRACE_EVENT_EXEC << 8) | SIGTRAP);
  } else if ((ptrace & (PT_PTRACED | PT_SEIZED)) == PT_PTRACED) {
    (void)send_sig_info(SIGTRAP, SEND_SIG_NOINFO, current);
  }
}

int do_execveat_common(int fd, filename *name, const char __user *const __user *argv,
                       const char __user *const __user *envp, int flags) {
  if (IS_ERR(name))
    return PTR_ERR<int>(name);
  // A fork that took the user over its process limit is refused its exec
  // while the user stays over it.
  if ((current->flags & PF_NPROC_EXCEEDED) &&
      static_cast<unsigned long>(atomic_read(&current_user()->processes)) > task_rlimit(current, RLIMIT_NPROC)) {
    putname(name);
    return -EAGAIN;
  }
  current->flags &= ~PF_NPROC_EXCEEDED;
  files_struct *displaced;
  int retval = unshare_files(&displaced);
  if (retval) {
    putname(name);
    return retval;
  }
  auto *bprm = static_cast<binprm *>(kzalloc(sizeof(binprm), GFP_KERNEL));
  retval = -ENOMEM;
  if (!bprm)
    goto out_files;
  // The credential guard keeps tracers from attaching while the new
  // credentials are decided; install_exec_creds or free_bprm releases it.
  if (mutex_lock_interruptible(&current->signal->cred_guard_mutex)) {
    kfree(bprm);
    retval = -ERESTARTNOINTR;
    goto out_files;
  }
  bprm->cred = prepare_exec_creds();
  if (!bprm->cred) {
    mutex_unlock(&current->signal->cred_guard_mutex);
    kfree(bprm);
    retval = -ENOMEM;
    goto out_files;
  }
  {
    if (current->ptrace)
      bprm->unsafe |= EXEC_UNSAFE_PTRACE;
    if (task_no_new_privs(current))
      bprm->unsafe |= EXEC_UNSAFE_NO_NEW_PRIVS;
    fs_struct *fs = current->fs;
    // A context shared with tasks outside this process makes the exec unsafe.
    if (fs->users > fs_users_in_group(current))
      bprm->unsafe |= EXEC_UNSAFE_SHARE;
    else
      fs->in_exec = 1;
    current->in_execve = 1;

    file *f = do_open_execat(fd, name, flags);
    retval = PTR_ERR<int>(f);
    if (IS_ERR(f))
      goto out_unmark;
    bprm->file = f;
    if (fd == AT_FDCWD || name->name[0] == '/') {
      bprm->filename = name->name;
    } else {
      char *pathbuf = name->name[0] ? kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", fd, name->name)
                                    : kasprintf(GFP_KERNEL, "/dev/fd/%d", fd);
      retval = -ENOMEM;
      if (!pathbuf)
        goto out_unmark;
      // A close-on-exec descriptor is gone once the program runs.
      if (get_close_on_exec(static_cast<unsigned>(fd)))
        bprm->interp_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;
      bprm->filename = pathbuf;
    }
    bprm->interp = bprm->filename;

    retval = bprm_mm_init(bprm);
    if (retval)
      goto out;
    retval = bprm->argc = count(argv, MAX_ARG_STRINGS);
    if (retval < 0)
      goto out;
    retval = bprm->envc = count(envp, MAX_ARG_STRINGS);
    if (retval < 0)
      goto out;
    retval = prepare_binprm(bprm);
    if (retval < 0)
      goto out;
    retval = copy_strings_kernel(1, &bprm->filename, bprm);
    if (retval < 0)
      goto out;
    bprm->exec = bprm->p;
    retval = copy_strings(bprm->envc, envp, bprm);
    if (retval < 0)
      goto out;
    retval = copy_strings(bprm->argc, argv, bprm);
    if (retval < 0)
      goto out;
    would_dump(bprm, bprm->file);

    s32 old_vpid;
    rcu_read_lock();
    old_vpid = __task_pid_nr_ns(current, PIDTYPE_PID, task_active_pid_ns(rcu_dereference(current->parent)));
    rcu_read_unlock();
    retval = search_binary_handler(bprm);
    if (retval < 0)
      goto out;
    // Done: the new program runs.
    ptrace_exec_event(old_vpid);
    current->fs->in_exec = 0;
    current->in_execve = 0;
    atomic_set(&current->mm->membarrier_state, 0);
    free_bprm(bprm, name);
    putname(name);
    if (displaced)
      put_files_struct(displaced);
    return retval;
  out:
    if (bprm->mm) {
      acct_arg_size(bprm, 0);
      mmput(bprm->mm);
    }
  out_unmark:
    current->fs->in_exec = 0;
    current->in_execve = 0;
    free_bprm(bprm, name);
  }
out_files:
  if (displaced)
    reset_files_struct(displaced);
  putname(name);
  return retval;
}

}  // namespace

int do_execve(filename *name, const char __user *const __user *argv, const char __user *const __user *envp) {
  return do_execveat_common(AT_FDCWD, name, argv, envp, 0);
}

int do_execveat(int fd, filename *name, const char __user *const __user *argv,
                const char __user *const __user *envp, int flags) {
  return do_execveat_common(fd, name, argv, envp, flags);
}

ZAVIK_ASM_LINKAGE long sys_execve(const char __user *filename, const char __user *const __user *argv,
                                  const char __user *const __user *envp) {
  return do_execve(getname(filename), argv, envp);
}

ZAVIK_ASM_LINKAGE long sys_execveat(int fd, const char __user *filename, const char __user *const __user *argv,
                                    const char __user *const __user *envp, int flags) {
  int lookup_flags = (flags & AT_EMPTY_PATH) ? WALK_EMPTY : 0;
  return do_execveat(fd, getname_flags(filename, static_cast<unsigned>(lookup_flags), nullptr), argv, envp, flags);
}

// Whole files for the module loader.

int kernel_read_file(file *f, void **buf, loff_t *size, loff_t max_size, kernel_read_file_id id) {
  if (!S_ISREG(file_inode(f)->i_mode) || max_size < 0)
    return -EINVAL;
  int ret = deny_write_access(f);
  if (ret)
    return ret;
  loff_t i_size = i_size_read(file_inode(f));
  loff_t pos = 0;
  if (max_size > 0 && i_size > max_size) {
    ret = -EFBIG;
    goto out;
  }
  if (i_size <= 0) {
    ret = -EINVAL;
    goto out;
  }
  if (id != READING_FIRMWARE_PREALLOC_BUFFER)
    *buf = __vmalloc_node_flags_caller(static_cast<unsigned long>(i_size), NUMA_NO_NODE, GFP_KERNEL | __GFP_NOWARN,
                                       __builtin_return_address(0));
  if (!*buf) {
    ret = -ENOMEM;
    goto out;
  }
  while (pos < i_size) {
    ssize_t bytes = kernel_read(f, static_cast<char *>(*buf) + pos, static_cast<size_t>(i_size - pos), &pos);
    if (bytes < 0) {
      ret = static_cast<int>(bytes);
      goto out_free;
    }
    if (bytes == 0)
      break;
  }
  if (pos != i_size) {
    ret = -EIO;
    goto out_free;
  }
  *size = pos;
out_free:
  if (ret < 0 && id != READING_FIRMWARE_PREALLOC_BUFFER) {
    vfree(*buf);
    *buf = nullptr;
  }
out:
  allow_write_access(f);
  return ret;
}

int kernel_read_file_from_path(const char *path, void **buf, loff_t *size, loff_t max_size,
                               kernel_read_file_id id) {
  if (!path || !*path)
    return -EINVAL;
  file *f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f))
    return PTR_ERR<int>(f);
  int ret = kernel_read_file(f, buf, size, max_size, id);
  fput(f);
  return ret;
}

int kernel_read_file_from_fd(int fd, void **buf, loff_t *size, loff_t max_size, kernel_read_file_id id) {
  fd_ref f(fdget(static_cast<unsigned>(fd)));
  if (!f)
    return -EBADF;
  int ret = kernel_read_file(f.get(), buf, size, max_size, id);
  return ret;
}

}  // namespace zavik
