// Process creation: the task record's caches and the thread limit,
// copy_process (a copy of the current task with its own stack, pid, signal
// records and address space as the clone flags ask), the fork, clone and
// kernel-thread front ends, and the release of a task record.
#include <asm/thread_info.h>
#include <zavik/oom.h>
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/completion.h>
#include <zavik/err.h>
#include <zavik/fdtable.h>
#include <zavik/fs_struct.h>
#include <zavik/errno.h>
#include <zavik/gfp.h>
#include <zavik/hrtimer.h>
#include <zavik/init.h>
#include <zavik/iocontext.h>
#include <zavik/numa.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/kthread.h>
#include <zavik/mm.h>
#include <zavik/mm_types.h>
#include <zavik/mm_struct.h>
#include <zavik/sched/mm.h>
#include <zavik/mmzone.h>
#include <zavik/nsproxy.h>
#include <zavik/pid.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/posix-timers.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>
#include <zavik/task_work.h>
#include <zavik/timekeeping.h>
#include <zavik/user_namespace.h>
#include <zavik/uaccess.h>
#include <zavik/vmstat.h>
#include <zavik/sys.h>

namespace zavik {

// The thread limit: until fork_init sizes it from memory (the test image
// starts threads before that), no limit.
int max_threads = MAX_THREADS;
int nr_threads;
unsigned long total_forks;
int process_counts;

namespace {

kmem_cache *task_struct_cachep;
kmem_cache *sighand_cachep;
kmem_cache *signal_cachep;

// Kernel stacks are two pages from the page allocator: a block of order 1
// is aligned to its size, which the entry code relies on when it finds the
// thread record by rounding the stack pointer down.
constexpr unsigned THREAD_SIZE_ORDER = 1;
static_assert((PAGE_SIZE << THREAD_SIZE_ORDER) == THREAD_SIZE);

constexpr u32 STACK_END_MAGIC = 0x57ac6e9d;

// Caches that threads the test image starts before fork_init make on first use.
kmem_cache *cache(kmem_cache *&cachep, const char *name, size_t size, slab_flags_t flags, void (*ctor)(void *)) {
  if (unlikely(!cachep))
    cachep = kmem_cache_create(name, size, 0, flags | SLAB_PANIC, ctor);
  return cachep;
}

kmem_cache *task_cache() {
  return cache(task_struct_cachep, "task_struct", sizeof(task_struct), SLAB_HWCACHE_ALIGN, nullptr);
}

void sighand_ctor(void *data) {
  auto *sighand = static_cast<sighand_struct *>(data);
  init_waitqueue_head(&sighand->signalfd_wqh);
}

kmem_cache *sighand_cache() {
  return cache(sighand_cachep, "sighand_cache", sizeof(sighand_struct), SLAB_HWCACHE_ALIGN | SLAB_DESTROY_BY_RCU,
               sighand_ctor);
}

kmem_cache *signal_cache() {
  return cache(signal_cachep, "signal_cache", sizeof(signal_struct), SLAB_HWCACHE_ALIGN, nullptr);
}

// Tasks made by kernel_thread_in live in their owner's storage.
bool in_caller_storage(const task_struct *t) { return t->caller_storage; }

void free_thread_stack(task_struct *t) {
  account_kernel_stack(t, -1);
  __free_pages(virt_to_page(t->stack), THREAD_SIZE_ORDER);
  t->stack = nullptr;
}

void free_task_struct(task_struct *t) {
  if (!in_caller_storage(t))
    kmem_cache_free(task_struct_cachep, t);
}

void free_signal_struct(signal_struct *sig) {
  if (sig->oom_mm)
    mmdrop_async(sig->oom_mm);
  kmem_cache_free(signal_cachep, sig);
}

// The record and its stack: storage given by the caller, or new.
task_struct *dup_task_struct(task_struct *orig, task_struct *tsk, thread_union *stack) {
  page *stack_page = nullptr;
  if (!tsk) {
    tsk = static_cast<task_struct *>(kmem_cache_alloc(task_cache(), GFP_KERNEL));
    if (!tsk)
      return nullptr;
    stack_page = alloc_pages(GFP_KERNEL | __GFP_ZERO, THREAD_SIZE_ORDER);
    if (!stack_page) {
      kmem_cache_free(task_struct_cachep, tsk);
      return nullptr;
    }
    stack = static_cast<thread_union *>(page_address(stack_page));
  }
  arch_dup_task_struct(tsk, orig);
  tsk->caller_storage = !stack_page;
  tsk->stack = stack;
  stack->info = *task_thread_info(orig);
  stack->info.task = tsk;
  clear_tsk_need_resched(tsk);
  set_task_stack_end_magic(tsk);
  tsk->stack_canary = get_random_u32();
  tsk->task_frag.pg = nullptr;  // the parent's page stays the parent's
  // One reference for the task's release, one for the scheduler's last
  // switch away from it.
  atomic_set(&tsk->usage, 2);
  tsk->wake_q.next = nullptr;
  // A call the parent was interrupted in is not the child's to resume.
  tsk->restart_block.fn = do_no_restart_syscall;
  tsk->oom_reaper_list = nullptr;
  tsk->reclaim_state = nullptr;
  if (stack_page)
    account_kernel_stack(tsk, 1);
  return tsk;
}

// The task record without its stack or storage, after a failed copy.
void free_unused_task(task_struct *p) {
  p->state = TASK_DEAD;
  if (!in_caller_storage(p))
    free_thread_stack(p);
  free_task_struct(p);
}

// A CLONE_IO child shares the parent's I/O context; otherwise a priority
// the parent set is copied into a context of the child's own.
int copy_io(unsigned long clone_flags, task_struct *tsk) {
  io_context *ioc = current->io_context;
  if (!ioc)
    return 0;
  if (clone_flags & CLONE_IO) {
    ioc_task_link(ioc);
    tsk->io_context = ioc;
  } else if (ioprio_valid(ioc->ioprio)) {
    io_context *new_ioc = get_task_io_context(tsk, GFP_KERNEL, NUMA_NO_NODE);
    if (!new_ioc)
      return -ENOMEM;
    new_ioc->ioprio = ioc->ioprio;
    put_io_context(new_ioc);
  }
  return 0;
}

int copy_sighand(unsigned long clone_flags, task_struct *tsk) {
  if (clone_flags & CLONE_SIGHAND) {
    atomic_inc(&current->sighand->count);
    return 0;
  }
  auto *sig = static_cast<sighand_struct *>(kmem_cache_alloc(sighand_cache(), GFP_KERNEL));
  rcu_assign_pointer(tsk->sighand, sig);
  if (!sig)
    return -ENOMEM;
  atomic_set(&sig->count, 1);
  irq_save_guard guard;
  memcpy(sig->action, current->sighand->action, sizeof(sig->action));
  return 0;
}

int copy_signal(unsigned long clone_flags, task_struct *tsk) {
  if (clone_flags & CLONE_THREAD)
    return 0;
  auto *sig = static_cast<signal_struct *>(kmem_cache_alloc(signal_cache(), GFP_KERNEL | __GFP_ZERO));
  tsk->signal = sig;
  if (!sig)
    return -ENOMEM;
  sig->nr_threads = 1;
  atomic_set(&sig->live, 1);
  atomic_set(&sig->sigcnt, 1);
  // The child's thread_node is linked here, before it is seen anywhere.
  sig->thread_head.next = sig->thread_head.prev = &tsk->thread_node;
  tsk->thread_node.next = tsk->thread_node.prev = &sig->thread_head;
  init_waitqueue_head(&sig->wait_chldexit);
  sig->curr_target = tsk;
  INIT_LIST_HEAD(&sig->shared_pending.list);
  mutex_init(&sig->cred_guard_mutex);
  hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  sig->real_timer.function = it_real_fn;
  {
    irq_save_guard guard;
    memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
  }
  posix_cpu_timers_init_group(sig);
  sig->oom_score_adj = current->signal->oom_score_adj;
  sig->oom_score_adj_min = current->signal->oom_score_adj_min;
  return 0;
}

int copy_mm(unsigned long clone_flags, task_struct *tsk) {
  tsk->min_flt = tsk->maj_flt = 0;
  tsk->nvcsw = tsk->nivcsw = 0;
  tsk->mm = nullptr;
  tsk->active_mm = nullptr;
  mm_struct *oldmm = current->mm;
  if (!oldmm)  // a kernel thread
    return 0;
  vmacache_flush(tsk);
  mm_struct *mm;
  if (clone_flags & CLONE_VM) {
    mmget(oldmm);
    mm = oldmm;
  } else {
    mm = dup_mm(tsk);
    if (!mm)
      return -ENOMEM;
  }
  tsk->mm = mm;
  tsk->active_mm = mm;
  return 0;
}

// The tracing fields of a new task; a traced parent's child is traced too
// when it asked for it.
void ptrace_init_task(task_struct *child, bool ptrace) {
  INIT_LIST_HEAD(&child->ptrace_entry);
  INIT_LIST_HEAD(&child->ptraced);
  child->jobctl = 0;
  child->ptrace = 0;
  child->parent = child->real_parent;
  child->ptracer_cred = nullptr;
  if (unlikely(ptrace) && current->ptrace) {
    child->ptrace = current->ptrace;
    __ptrace_link(child, current->parent, current->ptracer_cred);
    // The new tracee stops first thing: a seized one in a trap, any other
    // with SIGSTOP.
    if (child->ptrace & PT_SEIZED)
      task_set_jobctl_pending(child, JOBCTL_TRAP_STOP);
    else
      sigaddset(&child->pending.signal, SIGSTOP);
    set_tsk_thread_flag(child, TIF_SIGPENDING);
  }
}

void init_task_pid(task_struct *task, pid_type type, pid *p) { task->pids[type].pid = p; }

// Whether the caller's tracer asked to follow this kind of fork.
bool ptrace_event_enabled(task_struct *task, int event) {
  return task->ptrace & (1u << (event + PTRACE_OPT_SHIFT));
}

}  // namespace

restart_block *current_restart_block() { return &current->restart_block; }

void put_signal_struct(signal_struct *sig) {
  if (atomic_dec_and_test(&sig->sigcnt))
    free_signal_struct(sig);
}

void set_task_stack_end_magic(task_struct *tsk) {
  *reinterpret_cast<u32 *>(task_thread_info(tsk) + 1) = STACK_END_MAGIC;
}

void account_kernel_stack(task_struct *tsk, int account) {
  zone *z = page_zone(virt_to_page(tsk->stack));
  mod_zone_page_state(z, NR_KERNEL_STACK_KB, account * static_cast<long>(THREAD_SIZE / 1024));
}

void free_task(task_struct *tsk) {
  if (!in_caller_storage(tsk)) {
    // The stack of a task that is not dead may still be in use: keep it.
    if (!WARN_ON(tsk->state != TASK_DEAD))
      free_thread_stack(tsk);
  }
  if (tsk->flags & PF_KTHREAD)
    free_kthread_struct(tsk);
  free_task_struct(tsk);
}

void __put_task_struct(task_struct *tsk) {
  if (in_caller_storage(tsk) && !tsk->exit_state) {
    // A test thread that stopped with do_task_dead: its owner let it go.
    release_unexited_task(tsk);
    return;
  }
  WARN_ON(!tsk->exit_state);
  WARN_ON(atomic_read(&tsk->usage));
  WARN_ON(tsk == current);
  exit_creds(tsk);
  put_signal_struct(tsk->signal);
  free_task(tsk);
}

void __cleanup_sighand(sighand_struct *sighand) {
  if (atomic_dec_and_test(&sighand->count)) {
    signalfd_cleanup(sighand);
    kmem_cache_free(sighand_cachep, sighand);
  }
}

sighand_struct *alloc_sighand() { return static_cast<sighand_struct *>(kmem_cache_alloc(sighand_cache(), GFP_KERNEL)); }

char *__get_task_comm(char *buf, size_t buf_size, task_struct *tsk) {
  irq_save_guard guard;
  strlcpy(buf, tsk->comm, buf_size);
  return buf;
}

void __init fork_init() {
  task_cache();
  set_max_threads(MAX_THREADS);
  int limit = max_threads / 2;
  init_task.signal->rlim[RLIMIT_NPROC].rlim_cur = init_task.signal->rlim[RLIMIT_NPROC].rlim_max =
      static_cast<u32>(limit);
  init_task.signal->rlim[RLIMIT_SIGPENDING] = init_task.signal->rlim[RLIMIT_NPROC];
  for (int &max : init_user_ns.ucount_max)
    max = limit;
}

void __init proc_caches_init() {
  sighand_cache();
  signal_cache();
  files_cachep = kmem_cache_create("files_cache", sizeof(files_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  fs_cachep = kmem_cache_create("fs_cache", sizeof(fs_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  // "mm_struct" and "vm_area_struct", then the mapping start-up.
  proc_caches_init_mm();
  mmap_init();
  nsproxy_cache_init();
}

void set_max_threads(unsigned int max_threads_suggested) {
  // Memory divided by eight kernel stacks' worth, within the bounds.
  u64 pages = totalram_pages;
  u64 threads;
  if (fls64(pages) + fls64(PAGE_SIZE) > 64)
    threads = MAX_THREADS;
  else
    threads = pages * PAGE_SIZE / (8ull * THREAD_SIZE);
  if (threads > max_threads_suggested)
    threads = max_threads_suggested;
  if (threads > static_cast<u64>(MAX_THREADS))
    threads = MAX_THREADS;
  if (threads < static_cast<u64>(MIN_THREADS))
    threads = MIN_THREADS;
  max_threads = static_cast<int>(threads);
}

int sysctl_max_threads(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  int threads = max_threads;
  int min = 1, max = MAX_THREADS;
  sysctl_table t = *table;
  t.data = &threads;
  t.extra1 = &min;
  t.extra2 = &max;
  int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
  if (ret || !write)
    return ret;
  max_threads = threads;  // as written: no cap from memory here
  return 0;
}

task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
                          int __user *child_tidptr, pid *p_pid, int trace, unsigned long tls, int node,
                          task_struct *storage, thread_union *stack) {
  (void)node;  // one memory node
  // Flag combinations that cannot work.
  if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
    return ERR_PTR<task_struct>(-EINVAL);
  if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS))
    return ERR_PTR<task_struct>(-EINVAL);
  if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
    return ERR_PTR<task_struct>(-EINVAL);
  if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
    return ERR_PTR<task_struct>(-EINVAL);
  if ((clone_flags & CLONE_PARENT) && (current->signal->flags & SIGNAL_UNKILLABLE))
    return ERR_PTR<task_struct>(-EINVAL);
  if (clone_flags & CLONE_THREAD) {
    if (clone_flags & (CLONE_NEWUSER | CLONE_NEWPID))
      return ERR_PTR<task_struct>(-EINVAL);
    if (task_active_pid_ns(current) != task_pid_ns_for_children(current))
      return ERR_PTR<task_struct>(-EINVAL);
  }

  // 2, 3. The record and its stack.
  task_struct *p = dup_task_struct(current, storage, stack);
  if (!p)
    return ERR_PTR<task_struct>(-ENOMEM);
  pid *new_pid = nullptr;
  int retval;

  // The child's own thread-id pointers and lock state.
  p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? child_tidptr : nullptr;
  p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? child_tidptr : nullptr;
  p->pi_top_task = nullptr;
  p->pi_blocked_on = nullptr;
  p->pi_waiters = RB_ROOT_CACHED;

  // 5, 6. The process-count limit and the credentials.
  retval = -EAGAIN;
  if (static_cast<u32>(atomic_read(&p->real_cred->user->processes)) >= p->signal->rlim[RLIMIT_NPROC].rlim_cur &&
      p->real_cred->user != &root_user && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
    goto bad_fork_free;
  current->flags &= ~PF_NPROC_EXCEEDED;
  retval = copy_creds(p, clone_flags);
  if (retval < 0)
    goto bad_fork_free;

  // The thread limit holds for everyone.
  retval = -EAGAIN;
  if (nr_threads >= max_threads)
    goto bad_fork_cleanup_count;

  // What a child does not inherit.
  p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER | PF_IDLE);
  p->flags |= PF_FORKNOEXEC;
  INIT_LIST_HEAD(&p->children);
  INIT_LIST_HEAD(&p->sibling);
  p->vfork_done = nullptr;
  INIT_LIST_HEAD(&p->pending.list);
  memset(&p->pending.signal, 0, sizeof(p->pending.signal));
  p->utime = p->stime = p->gtime = 0;
  p->prev_cputime = {};
  p->default_timer_slack_ns = current->timer_slack_ns;
  posix_cpu_timers_init(p);
  // A child starts outside any submission and with no plug of its own.
  p->bio_list = nullptr;
  p->plug = nullptr;
  p->io_context = nullptr;

  // Scheduling.
  retval = sched_fork(p);
  if (retval)
    goto bad_fork_cleanup_count;

  // The child's copies or shares of what the parent holds.
  INIT_LIST_HEAD(&p->sysvshm_clist);
  retval = copy_semundo(clone_flags, p);
  if (retval)
    goto bad_fork_cleanup_count;
  retval = copy_files(clone_flags, p);
  if (retval)
    goto bad_fork_cleanup_semundo;
  retval = copy_fs(clone_flags, p);
  if (retval)
    goto bad_fork_cleanup_files;
  retval = copy_sighand(clone_flags, p);
  if (retval)
    goto bad_fork_cleanup_fs;
  retval = copy_signal(clone_flags, p);
  if (retval)
    goto bad_fork_cleanup_sighand;
  retval = copy_mm(clone_flags, p);
  if (retval)
    goto bad_fork_cleanup_signal;
  retval = copy_namespaces(clone_flags, p);
  if (retval)
    goto bad_fork_cleanup_mm;
  retval = copy_io(clone_flags, p);
  if (retval)
    goto bad_fork_cleanup_namespaces;

  // Registers and kernel context.
  retval = copy_thread_tls(clone_flags, stack_start, stack_size, p, tls);
  if (retval)
    goto bad_fork_cleanup_io;

  // The pid.
  if (p_pid != &init_struct_pid) {
    new_pid = alloc_pid(task_pid_ns_for_children(p));
    if (IS_ERR(new_pid)) {
      retval = PTR_ERR(new_pid);
      goto bad_fork_cleanup_thread;
    }
    p_pid = new_pid;
  }

  // 20, 21. A new thread has no robust list, owns no PI futex and starts
  // with its futexes in the OK state.
  p->robust_list = nullptr;
  INIT_LIST_HEAD(&p->pi_state_list);
  p->pi_state_cache = nullptr;
  p->futex_state = 0;
  mutex_init(&p->futex_exit_mutex);
  if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM) {
    p->sas_ss_sp = 0;
    p->sas_ss_size = 0;
    p->sas_ss_flags = SS_DISABLE;
  }
  clear_tsk_thread_flag(p, TIF_SYSCALL_TRACE);

  // A thread joins its parent's group; a process leads its own.
  p->pid = pid_nr(p_pid);
  if (clone_flags & CLONE_THREAD) {
    p->group_leader = current->group_leader;
    p->tgid = current->tgid;
  } else {
    p->group_leader = p;
    p->tgid = p->pid;
  }

  // Per-task state that starts fresh.
  p->nr_dirtied = 0;
  p->splice_pipe = nullptr;
  p->nr_dirtied_pause = 128 >> (PAGE_SHIFT - 10);
  p->dirty_paused_when = 0;
  p->pdeath_signal = 0;
  INIT_LIST_HEAD(&p->thread_group);
  p->task_works = nullptr;

  // Nothing from here to the unlock may wait on user space. The fast
  // readers give the same clocks and also work before timekeeping starts.
  p->start_time = ktime_get_mono_fast_ns();
  p->real_start_time = ktime_get_boot_fast_ns();

  {
    // The task list (interrupts masked).
    irq_save_guard guard;
    if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
      p->real_parent = current->real_parent;
      p->parent_exec_id = current->parent_exec_id;
      p->exit_signal = (clone_flags & CLONE_THREAD) ? -1 : current->group_leader->exit_signal;
    } else {
      p->real_parent = current;
      p->parent_exec_id = current->self_exec_id;
      p->exit_signal = static_cast<int>(clone_flags & CSIGNAL);
    }

    // A signal that arrived during the copy restarts the fork, so that
    // a group signal reaches either the parent before it or both.
    recalc_sigpending();
    if (signal_pending(current)) {
      retval = -ERESTARTNOINTR;
      goto bad_fork_cancel;
    }
    if (unlikely(!(task_pid_ns_for_children(p)->nr_hashed & PIDNS_HASH_ADDING))) {
      retval = -ENOMEM;
      goto bad_fork_cancel;
    }

    // A live task joins its parent's lists and the pid hashes.
    if (likely(p->pid)) {
      ptrace_init_task(p, (clone_flags & CLONE_PTRACE) || trace);
      init_task_pid(p, PIDTYPE_PID, p_pid);
      if (thread_group_leader(p)) {
        init_task_pid(p, PIDTYPE_PGID, task_pgrp(current));
        init_task_pid(p, PIDTYPE_SID, task_session(current));
        if (is_child_reaper(p_pid)) {
          ns_of_pid(p_pid)->child_reaper = p;
          p->signal->flags |= SIGNAL_UNKILLABLE;
        }
        p->signal->leader_pid = p_pid;
        p->signal->tty = tty_kref_get(current->signal->tty);
        p->signal->has_child_subreaper =
            p->real_parent->signal->has_child_subreaper || p->real_parent->signal->is_child_subreaper;
        list_add_tail(&p->sibling, &p->real_parent->children);
        list_add_tail(&p->tasks, &init_task.tasks);
        attach_pid(p, PIDTYPE_PGID);
        attach_pid(p, PIDTYPE_SID);
        process_counts++;
      } else {
        current->signal->nr_threads++;
        atomic_inc(&current->signal->live);
        atomic_inc(&current->signal->sigcnt);
        list_add_tail(&p->thread_group, &p->group_leader->thread_group);
        list_add_tail(&p->thread_node, &p->signal->thread_head);
      }
      attach_pid(p, PIDTYPE_PID);
      nr_threads++;
    }
    total_forks++;
  }

  // An address space shared with another process is marked, and the
  // child's OOM adjustment follows any write made since the signal copy.
  if (p->mm && (clone_flags & (CLONE_VM | CLONE_THREAD | CLONE_VFORK)) == CLONE_VM) {
    mutex_lock(&oom_adj_mutex);
    set_bit(MMF_MULTIPROCESS, &p->mm->flags);
    p->signal->oom_score_adj = current->signal->oom_score_adj;
    p->signal->oom_score_adj_min = current->signal->oom_score_adj_min;
    mutex_unlock(&oom_adj_mutex);
  }
  return p;

bad_fork_cancel:
  if (new_pid)
    free_pid(new_pid);
  goto bad_fork_cleanup_thread;
bad_fork_cleanup_thread:
  exit_thread(p);
bad_fork_cleanup_io:
  exit_io_context(p);
bad_fork_cleanup_namespaces:
  exit_task_namespaces(p);
bad_fork_cleanup_mm:
  if (p->mm)
    mmput(p->mm);
bad_fork_cleanup_signal:
  if (!(clone_flags & CLONE_THREAD))
    free_signal_struct(p->signal);
bad_fork_cleanup_sighand:
  __cleanup_sighand(p->sighand);
bad_fork_cleanup_fs:
  exit_fs(p);
bad_fork_cleanup_files:
  exit_files(p);
bad_fork_cleanup_semundo:
  exit_sem(p);
bad_fork_cleanup_count:
  atomic_dec(&p->cred->user->processes);
  exit_creds(p);
bad_fork_free:
  free_unused_task(p);
  return ERR_PTR<task_struct>(retval);
}

namespace {

long do_fork_in(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
                int __user *parent_tidptr, int __user *child_tidptr, unsigned long tls, task_struct *storage,
                thread_union *stack) {
  // The tracer follows the kinds of fork it asked for.
  int trace = 0;
  if (!(clone_flags & CLONE_UNTRACED)) {
    if (clone_flags & CLONE_VFORK)
      trace = PTRACE_EVENT_VFORK;
    else if ((clone_flags & CSIGNAL) != SIGCHLD)
      trace = PTRACE_EVENT_CLONE;
    else
      trace = PTRACE_EVENT_FORK;
    if (likely(!ptrace_event_enabled(current, trace)))
      trace = 0;
  }

  task_struct *p = copy_process(clone_flags, stack_start, stack_size, child_tidptr, nullptr, trace, tls, -1,
                                storage, stack);
  if (IS_ERR(p))
    return PTR_ERR(p);

  pid *child_pid = get_task_pid(p, PIDTYPE_PID);
  long nr = pid_vnr(child_pid);
  if (clone_flags & CLONE_PARENT_SETTID) {
    int value = static_cast<int>(nr);
    (void)copy_to_user(parent_tidptr, &value, sizeof(value));  // a bad address is the caller's loss
  }

  completion vfork;
  if (clone_flags & CLONE_VFORK) {
    p->vfork_done = &vfork;
    init_completion(&vfork);
    get_task_struct(p);
  }

  wake_up_new_task(p);

  if (unlikely(trace)) {
    current->ptrace_message = static_cast<unsigned long>(pid_nr_ns(child_pid, task_active_pid_ns(current->parent)));
    ptrace_notify((trace << 8) | SIGTRAP);
  }

  if (clone_flags & CLONE_VFORK) {
    bool killed = wait_for_completion_killable(&vfork) != 0;
    if (killed) {
      // The child must not complete a completion that is gone.
      irq_save_guard guard;
      p->vfork_done = nullptr;
    }
    put_task_struct(p);
    if (!killed && ptrace_event_enabled(current, PTRACE_EVENT_VFORK_DONE)) {
      current->ptrace_message = static_cast<unsigned long>(nr);
      ptrace_notify((PTRACE_EVENT_VFORK_DONE << 8) | SIGTRAP);
    }
  }
  put_pid(child_pid);
  return nr;
}

}  // namespace

long _do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
              int __user *parent_tidptr, int __user *child_tidptr, unsigned long tls) {
  return do_fork_in(clone_flags, stack_start, stack_size, parent_tidptr, child_tidptr, tls, nullptr, nullptr);
}

s32 kernel_thread(int (*fn)(void *), void *arg, unsigned long flags) {
  return static_cast<s32>(_do_fork(flags | CLONE_VM | CLONE_UNTRACED, reinterpret_cast<unsigned long>(fn),
                                   reinterpret_cast<unsigned long>(arg), nullptr, nullptr, 0));
}

s32 kernel_thread_in(task_struct *p, thread_union *stack, int (*fn)(void *), void *arg, unsigned long flags) {
  // The storage may still hold a thread that stopped with do_task_dead.
  if (p->state == TASK_DEAD)
    release_unexited_task(p);
  return static_cast<s32>(do_fork_in(flags | CLONE_VM | CLONE_UNTRACED, reinterpret_cast<unsigned long>(fn),
                                     reinterpret_cast<unsigned long>(arg), nullptr, nullptr, 0, p, stack));
}

ZAVIK_ASM_LINKAGE long sys_fork() { return _do_fork(SIGCHLD, 0, 0, nullptr, nullptr, 0); }

ZAVIK_ASM_LINKAGE long sys_clone(unsigned long clone_flags, unsigned long newsp, int __user *parent_tidptr,
                                 unsigned long tls, int __user *child_tidptr) {
  return _do_fork(clone_flags, newsp, 0, parent_tidptr, child_tidptr, tls);
}

ZAVIK_ASM_LINKAGE long sys_set_tid_address(int __user *tidptr) {
  current->clear_child_tid = tidptr;
  return task_pid_vnr(current);
}

unsigned int task_personality(task_struct *tsk) { return tsk->personality; }

ZAVIK_ASM_LINKAGE long sys_personality(unsigned int personality) {
  unsigned int old = current->personality;
  if (personality != 0xffffffff)
    current->personality = personality;
  return static_cast<long>(old);
}

unsigned int nr_processes() { return static_cast<unsigned int>(process_counts); }

void walk_process_tree(task_struct *top, proc_visitor visitor, void *data) {
  irq_save_guard guard;  // the task list, for reading
  task_struct *leader, *parent, *child;
  int res;
  leader = top = top->group_leader;
down:
  for_each_thread(leader, parent) {
    list_for_each_entry(child, &parent->children, sibling) {
      res = visitor(child, data);
      if (res) {
        if (res < 0)
          return;
        leader = child;
        goto down;
      }
    up:;
    }
  }
  if (leader != top) {
    // Back in the parent's group, after the child just finished.
    child = leader;
    parent = child->real_parent;
    leader = parent->group_leader;
    goto up;
  }
}

}  // namespace zavik
