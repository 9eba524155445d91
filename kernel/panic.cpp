// Stopping the system when it cannot go on (panic), the bracket around an
// oops report, warnings with their cut-here block, and the taint mask that
// records events after which reports are less trustworthy.
#include <asm/cpu-info.h>
#include <asm/ptrace.h>
#include <zavik/module.h>
#include <zavik/bug.h>
#include <zavik/debug_locks.h>
#include <zavik/delay.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kallsyms.h>
#include <zavik/kernel.h>
#include <zavik/kmsg_dump.h>
#include <zavik/notifier.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/console.h>
#include <zavik/random.h>
#include <zavik/reboot.h>
#include <zavik/sched.h>
#include <zavik/string.h>

namespace zavik {


int oops_in_progress;
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);
long (*panic_blink)(int state);

namespace {

unsigned long tainted_mask;
int panicking_processor = -1;
u64 oops_id;

// One entry per taint bit: the letter when set, when clear.
struct taint_flag {
  char c_true, c_false;
  bool module;
};
constexpr taint_flag taint_flags[16] = {
    {'G', 'G', true},  {'F', ' ', true},  {'S', ' ', false}, {'R', ' ', false},
    {'M', ' ', false}, {'B', ' ', false}, {'U', ' ', false}, {'D', ' ', false},
    {'A', ' ', false}, {'W', ' ', false}, {'C', ' ', true},  {'I', ' ', false},
    {'O', ' ', true},  {' ', ' ', false}, {'L', ' ', false}, {'K', ' ', true},
};

long no_blink(int) { return 0; }

}  // namespace

void mdelay(unsigned long ms) {
  const unsigned long loops = udelay_loops(1000, current_cpu_data.udelay_val);
  while (ms--)
    __delay(loops);
}

void add_taint(unsigned flag, lockdep_ok lockdep_ok) {
  if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
    pr_warn("Disabling lock debugging due to kernel taint\n");
  tainted_mask |= 1UL << flag;
}

int test_taint(unsigned flag) { return (tainted_mask >> flag) & 1; }
unsigned long get_taint() { return tainted_mask; }

const char *print_tainted() {
  static char buf[26];
  if (!tainted_mask) {
    strlcpy(buf, "Not tainted", sizeof(buf));
    return buf;
  }
  char *s = buf + sprintf(buf, "Tainted: ");
  for (unsigned i = 0; i < ARRAY_SIZE(taint_flags); i++)
    *s++ = i == 0 ? 'G' : test_taint(i) ? taint_flags[i].c_true : taint_flags[i].c_false;
  *s = 0;
  return buf;
}

void panic(const char *fmt, ...) {
  static char buf[1024];
  local_irq_disable();
  // One processor: a panic running already is this processor's (a notifier
  // or console driver panicking again), which runs it again.
  panicking_processor = 0;
  console_verbose();
  // Counted as an oops in progress: the consoles print whatever locks they hold.
  oops_in_progress++;
  va_list args;
  va_start(args, fmt);
  vscnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  pr_emerg("Kernel panic - not syncing: %s\n", buf);
  if (!crash_kexec_post_notifiers)
    printk_safe_flush_on_panic();
  atomic_notifier_call_chain(&panic_notifier_list, 0, buf);
  printk_safe_flush_on_panic();
  kmsg_dump(KMSG_DUMP_PANIC);
  console_unblank();
  console_flush_on_panic();

  if (!panic_blink)
    panic_blink = no_blink;
  long i, i_next = 0;
  int state = 0;
  if (panic_timeout > 0) {
    pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
    for (i = 0; i < panic_timeout * 1000L; i += 100) {
      if (i >= i_next) {
        state ^= 1;
        i += panic_blink(state);
        i_next = i + 200;
      }
      mdelay(100);
    }
  }
  if (panic_timeout != 0) {
    // A panic raised by the restart itself (a board without a working reset)
    // would restart again for ever: that one stops here instead.
    static bool restarting;
    if (restarting) {
      local_irq_disable();
      for (;;)
        __asm__ __volatile__("wait");
    }
    restarting = true;
    emergency_restart();
  }
  pr_emerg("---[ end Kernel panic - not syncing: %s\n", buf);
  local_irq_enable();
  for (i = 0;; i += 100) {
    if (i >= i_next) {
      state ^= 1;
      i += panic_blink(state);
      i_next = i + 200;
    }
    mdelay(100);
  }
}

void nmi_panic(pt_regs *, const char *msg) {
  if (panicking_processor == -1)
    panic("%s", msg);
  // This processor panics already: let it go on.
}

// ---- Oops bracket --------------------------------------------------------------

namespace {

bool pause_on_oops_flag;
int pause_on_oops_countdown;

void do_oops_enter_exit() {
  if (!pause_on_oops)
    return;
  irq_save_guard guard;
  if (!pause_on_oops_flag) {
    pause_on_oops_flag = true;
  } else if (!pause_on_oops_countdown) {
    // The first oops of a pair stalls the system for pause_on_oops seconds.
    pause_on_oops_countdown = pause_on_oops;
    while (pause_on_oops_countdown--)
      mdelay(1000);
    pause_on_oops_countdown = 0;
    pause_on_oops_flag = false;
  } else {
    while (pause_on_oops_countdown)
      mdelay(1);
  }
}

}  // namespace

bool oops_may_print() { return pause_on_oops_countdown == 0; }

void print_oops_end_marker() {
  if (!oops_id)
    get_random_bytes(&oops_id, sizeof(oops_id));
  else
    oops_id++;
  pr_warn("---[ end trace %016llx ]---\n", static_cast<unsigned long long>(oops_id));
}

void oops_enter() {
  (void)debug_locks_off();
  do_oops_enter_exit();
}

void oops_exit() {
  do_oops_enter_exit();
  print_oops_end_marker();
  kmsg_dump(KMSG_DUMP_OOPS);
}

// ---- Warnings ------------------------------------------------------------------

void __warn(const char *file, int line, void *caller, unsigned taint, pt_regs *regs, const char *fmt,
            va_list *args) {
  pr_warn("------------[ cut here ]------------\n");
  if (file)
    pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", 0, current->pid, file, line, caller);
  else
    pr_warn("WARNING: CPU: %d PID: %d at %pS\n", 0, current->pid, caller);
  if (fmt)
    vprintk(fmt, *args);
  if (panic_on_warn) {
    // Cleared first, so a warning during the panic does not recurse.
    panic_on_warn = 0;
    panic("panic_on_warn set ...\n");
  }
  print_modules();
  if (regs)
    show_regs(regs);
  else
    dump_stack();
  print_oops_end_marker();
  add_taint(taint, LOCKDEP_STILL_OK);
}

void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  __warn(file, line, __builtin_return_address(0), TAINT_WARN, nullptr, fmt, &args);
  va_end(args);
}

void warn_slowpath_fmt_taint(const char *file, int line, unsigned taint, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  __warn(file, line, __builtin_return_address(0), taint, nullptr, fmt, &args);
  va_end(args);
}

void warn_slowpath_null(const char *file, int line) {
  __warn(file, line, __builtin_return_address(0), TAINT_WARN, nullptr, nullptr, nullptr);
}

// The guard word the compiler's stack protector places under every protected
// frame and checks on return: the running task's canary (start-up seeds the
// first task's, the switch loads the next task's).
ZAVIK_ASM_LINKAGE unsigned long __stack_chk_guard = 0;

ZAVIK_ASM_LINKAGE __noreturn void __stack_chk_fail() {
  panic("stack-protector: Kernel stack is corrupted in: %p\n", __builtin_return_address(0));
}

}  // namespace zavik
