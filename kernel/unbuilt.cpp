// Stand-ins for services whose subsystems are not built yet.
//
// Each is a weak definition: the real one, when its subsystem lands, replaces it
// at link time (and this entry should then be deleted). Where a single-threaded
// early boot can call a service, the stand-in does exactly what the real service
// does in that state (an uncontended semaphore, an empty wait queue, no symbol
// table). Anything that would need the missing subsystem stops the system with a
// message naming the service, so a boot never runs on past what exists.
#include <zavik/irqflags.h>
#include <zavik/kallsyms.h>
#include <zavik/kernel.h>
#include <zavik/mutex.h>
#include <zavik/panic.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/semaphore.h>
#include <zavik/slab.h>
#include <zavik/wait.h>
#include <zavik/irq_work.h>
#include <zavik/bug.h>
#include <zavik/tty.h>

namespace zavik {

namespace {

__noreturn void stop_here() {
  local_irq_disable();
  for (;;)
    __asm__ __volatile__("wait");
}

// FIXME: every caller of this names a subsystem still to be built.
__noreturn noinline void unbuilt(const char *service) {
  printk(KERN_EMERG "zavik: %s needs a subsystem that is not built yet; stopping.\n", service);
  stop_here();
}

// The boot context is the only context until tasks exist; `current` is then
// good for identity comparisons only.
char boot_context;

unsigned long tainted_mask;

}  // namespace

// Tasks and scheduling.
__weak task_struct *get_current() { return reinterpret_cast<task_struct *>(&boot_context); }
__weak void schedule() { unbuilt("schedule"); }
__weak int _cond_resched() { return 0; }  // no other task can be waiting to run
__weak u32 preempt_count() { return 0; }   // no interrupt or softirq entry exists yet

__weak int down_trylock(semaphore *sem) {
  irq_save_guard guard;
  if (sem->count > 0) {
    sem->count--;
    return 0;
  }
  return 1;
}

__weak void down(semaphore *sem) {
  if (down_trylock(sem))
    unbuilt("down (sleeping on a semaphore)");
}

__weak void up(semaphore *sem) {
  irq_save_guard guard;
  if (!list_empty(&sem->wait_list))
    unbuilt("up (waking a semaphore waiter)");
  sem->count++;
}

__weak void mutex_lock(mutex *lock) {
  irq_save_guard guard;
  if (lock->count != 1)
    unbuilt("mutex_lock (sleeping on a mutex)");
  lock->count = 0;
  lock->owner = get_current();
}

__weak void mutex_unlock(mutex *lock) {
  irq_save_guard guard;
  if (!list_empty(&lock->wait_list))
    unbuilt("mutex_unlock (waking a mutex waiter)");
  lock->owner = nullptr;
  lock->count = 1;
}

__weak void __wake_up(wait_queue_head *wq_head, unsigned int, int, void *) {
  if (waitqueue_active(wq_head))
    unbuilt("__wake_up (waking a waiting task)");
}

// Interrupts and time.
__weak bool irq_work_queue(irq_work *) { unbuilt("irq_work_queue"); }
__weak u64 sched_clock() { return 0; }  // the jiffies clock before the first tick

// Memory.
__weak bool slab_is_available() { return false; }
__weak void *__kmalloc(size_t, gfp_t) { unbuilt("kmalloc"); }
__weak void kfree(const void *p) {
  if (p)
    unbuilt("kfree");
}

// Kernel services.
__weak void panic(const char *fmt, ...) {
  static char buf[1024];
  va_list args;
  va_start(args, fmt);
  vscnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
  // FIXME: the reboot after the panic timeout needs timers; the system stops here.
  stop_here();
}

__weak void add_taint(unsigned flag, lockdep_ok) { tainted_mask |= 1UL << flag; }

__weak void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...) {
  printk(KERN_WARNING "WARNING: CPU: 0 PID: 0 at %s:%d\n", file, line);
  va_list args;
  va_start(args, fmt);
  vprintk(fmt, args);
  va_end(args);
  // FIXME: the stack trace needs the unwinder.
  add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

__weak void warn_slowpath_null(const char *file, int line) {
  printk(KERN_WARNING "WARNING: CPU: 0 PID: 0 at %s:%d\n", file, line);
  add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

// Terminals: no sysfs yet, so there is nothing to notify.
__weak void console_sysfs_notify() {}

// Without a symbol table no symbol contains any address.
__weak int sprint_symbol(char *buffer, unsigned long address) {
  return sprintf(buffer, "0x%lx", address);
}
__weak int sprint_symbol_no_offset(char *buffer, unsigned long address) {
  return sprintf(buffer, "0x%lx", address);
}
__weak int sprint_backtrace(char *buffer, unsigned long address) {
  return sprintf(buffer, "0x%lx", address);
}

}  // namespace zavik
