// Creating kernel threads: a copy of the current task's record with its own
// stack, scheduling state and thread start-up, queued with its first
// wake-up.
//
// FIXME: this is the least that start-up and the scheduler's tests need;
// copy_process (pids, credentials, files, signals, address spaces, the
// thread limit) replaces it when process creation is built.
#include <asm/thread_info.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/kthread.h>
#include <zavik/mm_types.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

s32 last_pid;

}  // namespace

s32 kernel_thread_in(task_struct *p, thread_union *stack, int (*fn)(void *), void *arg, unsigned long flags) {
  task_struct *parent = current;
  arch_dup_task_struct(p, parent);
  p->stack = stack;
  stack->info = *task_thread_info(parent);
  stack->info.task = p;
  clear_ti_thread_flag(&stack->info, TIF_NEED_RESCHED);
  clear_ti_thread_flag(&stack->info, TIF_SIGPENDING);

  // One reference for the task's release, one for the scheduler's last
  // switch away from it.
  atomic_set(&p->usage, 2);
  p->flags = (parent->flags & ~(PF_IDLE | PF_WQ_WORKER)) | PF_KTHREAD;
  p->exit_signal = static_cast<int>(flags & 0xff);
  p->mm = nullptr;
  p->active_mm = nullptr;
  p->real_parent = p->parent = parent;
  p->group_leader = p;
  INIT_LIST_HEAD(&p->children);
  INIT_LIST_HEAD(&p->sibling);
  // FIXME: kernel threads share the parent's signal records until
  // copy_sighand and copy_signal exist; the thread is on no thread list.
  init_sigpending(&p->pending);
  INIT_LIST_HEAD(&p->thread_node);
  p->jobctl = 0;
  p->sas_ss_sp = 0;
  p->sas_ss_size = 0;
  p->set_child_tid = p->clear_child_tid = nullptr;
  p->nvcsw = p->nivcsw = 0;
  p->wake_q.next = nullptr;
  p->pi_top_task = nullptr;
  p->pi_blocked_on = nullptr;
  p->thread.bd_emu_frame = BD_EMUFRAME_NONE;

  int ret = sched_fork(p);
  if (ret)
    return ret;
  ret = copy_thread_tls(flags, reinterpret_cast<unsigned long>(fn), reinterpret_cast<unsigned long>(arg), p, 0);
  if (ret)
    return ret;
  {
    irq_save_guard guard;
    p->pid = p->tgid = ++last_pid;
    list_add_tail(&p->tasks, &init_task.tasks);
    list_add_tail(&p->sibling, &parent->children);
  }
  wake_up_new_task(p);
  return p->pid;
}

// Kernel stacks are two pages from the page allocator: a block of order 1
// is aligned to its size, which the entry code relies on when it finds the
// thread record by rounding the stack pointer down.
constexpr unsigned THREAD_SIZE_ORDER = 1;
static_assert((PAGE_SIZE << THREAD_SIZE_ORDER) == THREAD_SIZE);

s32 kernel_thread(int (*fn)(void *), void *arg, unsigned long flags) {
  auto *p = static_cast<task_struct *>(kmalloc(sizeof(task_struct), GFP_KERNEL));
  if (!p)
    return -ENOMEM;
  page *stack_page = alloc_pages(GFP_KERNEL, THREAD_SIZE_ORDER);
  if (!stack_page) {
    kfree(p);
    return -ENOMEM;
  }
  auto *stack = static_cast<thread_union *>(page_address(stack_page));
  s32 pid = kernel_thread_in(p, stack, fn, arg, flags);
  if (pid < 0) {
    __free_pages(stack_page, THREAD_SIZE_ORDER);
    kfree(p);
  }
  return pid;
}

char *__get_task_comm(char *buf, size_t buf_size, task_struct *tsk) {
  irq_save_guard guard;
  strlcpy(buf, tsk->comm, buf_size);
  return buf;
}

// The last reference is gone: the task is off every list and never runs again.
void __put_task_struct(task_struct *t) {
  {
    irq_save_guard guard;
    list_del(&t->tasks);
    list_del(&t->sibling);
  }
  // A kernel-thread record marks a thread that kthreadd made through
  // kernel_thread: its record and stack were allocated there. FIXME: the
  // other tasks from kernel_thread (kernel_init, kthreadd, which never end)
  // are freed by copy_process's release once it exists. Storage given to
  // kernel_thread_in stays with its owner.
  if ((t->flags & PF_KTHREAD) && t->set_child_tid) {
    free_kthread_struct(t);
    __free_pages(virt_to_page(t->stack), THREAD_SIZE_ORDER);
    kfree(t);
  }
}

}  // namespace zavik
