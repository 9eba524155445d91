// Host halves of the services that the log, console, parameter, notifier and
// exception-table code calls. Weak, so that a fuller host half elsewhere
// takes precedence.
#include <stdio.h>
#include <stdlib.h>

#include <asm/sections.h>
#include <host/kservices.h>
#include <zavik/bootmem.h>
#include <zavik/init.h>
#include <zavik/irq_work.h>
#include <zavik/panic.h>
#include <zavik/rwsem.h>
#include <zavik/sched_clock.h>
#include <zavik/semaphore.h>
#include <zavik/srcu.h>
#include <zavik/tty.h>
#include <zavik/umh.h>
#include <zavik/timer.h>
#include <zavik/async.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

u64 host::sched_clock_ns;
bool host::lazy_irq_work_at_once = true;
int host::rwsem_ops;
int host::srcu_read_sections;
int host::srcu_grace_periods;
bool host::srcu_init_fails;
int host::umh_execs;
char host::umh_last_path[256];
char host::umh_last_env[4096];
unsigned long host::taint_mask;
int host::n_tty_init_calls;
int host::console_sysfs_notify_calls;
bool host::slab_available = true;

__weak u64 sched_clock() { return host::sched_clock_ns; }

// ---- Interrupt work ---------------------------------------------------------------

namespace {
llist_node *work_head;
llist_node **work_tail = &work_head;
bool work_running;

// Runs queued records in order (those queued meanwhile too); with lazy_only
// only the lazy ones, leaving the others queued.
size_t run_queue(bool lazy_only) {
  if (work_running)
    return 0;
  work_running = true;
  size_t ran = 0;
  for (bool again = true; again;) {
    again = false;
    for (llist_node **link = &work_head; *link;) {
      irq_work *w = llist_entry(*link, irq_work, llnode);
      if (lazy_only && !(w->flags & IRQ_WORK_LAZY)) {
        link = &w->llnode.next;
        continue;
      }
      *link = w->llnode.next;
      if (!*link)
        work_tail = link;
      w->llnode.next = nullptr;
      w->flags = (w->flags & ~IRQ_WORK_PENDING) | IRQ_WORK_BUSY;
      w->func(w);
      w->flags &= ~IRQ_WORK_BUSY;
      ran++;
      again = true;
      break;
    }
  }
  work_running = false;
  return ran;
}
}  // namespace

__weak bool irq_work_queue(irq_work *work) {
  if (work->flags & IRQ_WORK_PENDING)
    return false;
  work->flags |= IRQ_WORK_PENDING;
  work->llnode.next = nullptr;
  *work_tail = &work->llnode;
  work_tail = &work->llnode.next;
  if ((work->flags & IRQ_WORK_LAZY) && host::lazy_irq_work_at_once)
    run_queue(true);
  return true;
}

size_t host::run_irq_work() { return run_queue(false); }

size_t host::irq_work_queued() {
  size_t n = 0;
  for (llist_node *w = work_head; w; w = w->next)
    n++;
  return n;
}

// ---- Sleeping locks: one task, so a lock that is taken can never be freed ----------

[[noreturn]] static void deadlock(const char *what) {
  fprintf(stderr, "%s: the only task would sleep forever\n", what);
  abort();
}

__weak void down(semaphore *sem) {
  if (!sem->count)
    deadlock("down on a taken semaphore");
  sem->count--;
}

__weak int down_trylock(semaphore *sem) {
  if (!sem->count)
    return 1;
  sem->count--;
  return 0;
}

__weak void up(semaphore *sem) { sem->count++; }

__weak void __init_rwsem(rw_semaphore *sem, const char *, lock_class_key *) {
  sem->count = 0;
  INIT_LIST_HEAD(&sem->wait_list);
}

__weak void down_read(rw_semaphore *sem) {
  host::rwsem_ops++;
  if (sem->count < 0)
    deadlock("down_read on a semaphore held for writing");
  sem->count++;
}

__weak int down_read_trylock(rw_semaphore *sem) {
  if (sem->count < 0)
    return 0;
  host::rwsem_ops++;
  sem->count++;
  return 1;
}

__weak void up_read(rw_semaphore *sem) {
  host::rwsem_ops++;
  sem->count--;
}

__weak void down_write(rw_semaphore *sem) {
  host::rwsem_ops++;
  if (sem->count != 0)
    deadlock("down_write on a held semaphore");
  sem->count = -1;
}

__weak int down_write_killable(rw_semaphore *sem) {
  down_write(sem);
  return 0;
}

__weak int down_write_trylock(rw_semaphore *sem) {
  if (sem->count != 0)
    return 0;
  host::rwsem_ops++;
  sem->count = -1;
  return 1;
}

__weak void up_write(rw_semaphore *sem) {
  host::rwsem_ops++;
  sem->count = 0;
}

// ---- Sleepable RCU ------------------------------------------------------------------

__weak int init_srcu_struct(srcu_struct *sp) {
  if (host::srcu_init_fails)
    return -12;  // -ENOMEM
  sp->srcu_idx = 0;
  sp->srcu_lock_nesting[0] = sp->srcu_lock_nesting[1] = 0;
  return 0;
}

__weak void cleanup_srcu_struct(srcu_struct *) {}

__weak int __srcu_read_lock(srcu_struct *sp) {
  host::srcu_read_sections++;
  int idx = sp->srcu_idx & 1;
  sp->srcu_lock_nesting[idx]++;
  return idx;
}

__weak void __srcu_read_unlock(srcu_struct *sp, int idx) { sp->srcu_lock_nesting[idx]--; }

__weak void synchronize_srcu(srcu_struct *sp) {
  host::srcu_grace_periods++;
  if (sp->srcu_lock_nesting[0] || sp->srcu_lock_nesting[1])
    deadlock("synchronize_srcu inside a read section");
  sp->srcu_idx = static_cast<s16>(sp->srcu_idx + 1);
}

// Callbacks run at once: the host tests hold no read section across them.
__weak void call_srcu(srcu_struct *, rcu_head *head, rcu_callback_t func) { func(head); }

// Sleeps take no time on the host.
__weak void msleep(unsigned int) {}

// ---- Asynchronous calls -----------------------------------------------------------------

// Each call runs at once in the caller, as the service does when it has no
// record to queue; nothing is ever outstanding.
__weak async_cookie async_schedule(async_func_t func, void *data) {
  static async_cookie next = 1;
  async_cookie c = next++;
  func(data, c);
  return c;
}
__weak void async_synchronize_full() {}

// ---- User-mode helpers ---------------------------------------------------------------

__weak subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
                                                  int (*init)(subprocess_info *, cred *),
                                                  void (*cleanup)(subprocess_info *), void *data) {
  auto *info = static_cast<subprocess_info *>(kzalloc(sizeof(subprocess_info), gfp_mask));
  if (!info)
    return nullptr;
  info->path = path;
  info->argv = argv;
  info->envp = envp;
  info->init = init;
  info->cleanup = cleanup;
  info->data = data;
  return info;
}

__weak int call_usermodehelper_exec(subprocess_info *info, int) {
  host::umh_execs++;
  snprintf(host::umh_last_path, sizeof host::umh_last_path, "%s", info->path ? info->path : "");
  size_t n = 0;
  host::umh_last_env[0] = 0;
  for (char **e = info->envp; e && *e; e++)
    n += snprintf(host::umh_last_env + n, sizeof host::umh_last_env - n, "%s\n", *e);
  if (info->cleanup)
    info->cleanup(info);
  kfree(info);
  return 0;
}

// ---- Taint and oops state ------------------------------------------------------------

__weak int oops_in_progress;

__weak void add_taint(unsigned flag, lockdep_ok) { host::taint_mask |= 1ul << flag; }
__weak int test_taint(unsigned flag) { return (host::taint_mask >> flag) & 1; }

// ---- Start-up state ---------------------------------------------------------------------

__weak system_states system_state = SYSTEM_RUNNING;
__weak bool initcall_debug;

// Empty sections until a test points them at memory of its own.
char *_text;
char *_stext, *_etext;
exception_table_entry *__start___ex_table, *__stop___ex_table;
char *__start_rodata, *__end_rodata;
char *_sdata, *_edata;
char *__init_begin, *__init_end;
char *_sinittext, *_einittext;
char *__bss_start, *__bss_stop, *_end;
initcall_t *__con_initcall_start, *__con_initcall_end;

// ---- Boot memory ----------------------------------------------------------------------------

namespace {
int bootmem_fail_countdown;

// Boot memory is never freed; keeping every block on a list keeps it reachable,
// so the leak checker of a sanitizer build does not report it.
struct bootmem_block {
  bootmem_block *next;
};
bootmem_block *bootmem_blocks;
}

void host::bootmem_fail_nth(int n) { bootmem_fail_countdown = n; }

__weak void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long) {
  if (bootmem_fail_countdown > 0 && --bootmem_fail_countdown == 0)
    return nullptr;
  if (align < sizeof(void *))
    align = sizeof(void *);
  // The list link sits in front of the block, one alignment unit before it.
  unsigned long head = align > sizeof(bootmem_block) ? align : sizeof(bootmem_block);
  void *p = nullptr;
  if (posix_memalign(&p, align, head + size))
    return nullptr;
  auto *block = static_cast<bootmem_block *>(p);
  block->next = bootmem_blocks;
  bootmem_blocks = block;
  return static_cast<char *>(p) + head;
}

__weak void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal) {
  void *p = __alloc_bootmem_nopanic(size, align, goal);
  if (!p)
    panic("Out of memory in __alloc_bootmem");
  return p;
}

// ---- Terminal hooks and the allocator ------------------------------------------------------

__weak void n_tty_init() { host::n_tty_init_calls++; }
__weak void console_sysfs_notify() { host::console_sysfs_notify_calls++; }
// Host tasks have no controlling terminal: there is nothing to hang up.
__weak void tty_vhangup_self() {}

__weak bool slab_is_available() { return host::slab_available; }

}  // namespace zavik
