// Self-tests of warnings, taint and panic on the processor. The panic test
// never returns: the boot test checks the restart (or the halt) that follows.
#include <zavik/bug.h>
#include <zavik/console.h>
#include <zavik/debug_locks.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/workqueue.h>

namespace zavik {

namespace {

ZAVIK_SELFTEST(warn_taints, selftest_stage::early) {
  SELFTEST_CHECK(!test_taint(TAINT_WARN));
  SELFTEST_CHECK(!strcmp(print_tainted(), "Not tainted"));
  SELFTEST_CHECK(WARN(true, "selftest warning %d\n", 7));
  SELFTEST_CHECK_EQ(get_taint(), 512);
  SELFTEST_CHECK(!strcmp(print_tainted(), "Tainted: G        W      "));
  // Taint is never cleared; a second warning leaves the mask as it is.
  SELFTEST_CHECK(WARN_ON(true));
  SELFTEST_CHECK_EQ(get_taint(), 512);
  return 0;
}

void banner_work(work_struct *) {
  pr_info("dump_stack_banner: a stack dump from a work item\n");
  dump_stack();
}

// A stack dump's banner: processor, task, taint, release and build number,
// the board's name once set, and the work item a worker runs.
ZAVIK_SELFTEST(dump_stack_banner, selftest_stage::late) {
  dump_stack_set_arch_desc("selftest board %d", 3);
  static work_struct work;
  INIT_WORK(&work, banner_work);
  SELFTEST_CHECK(schedule_work(&work));
  flush_work(&work);
  dump_stack_arch_desc_str[0] = '\0';
  return 0;
}

// Lock debugging goes off once: only the first call reports it was on, and
// it makes the console louder unless the console was silenced.
ZAVIK_SELFTEST(debug_locks_once, selftest_stage::late) {
  int saved = console_loglevel;
  console_loglevel = 4;
  SELFTEST_CHECK_EQ(debug_locks, 1);
  SELFTEST_CHECK_EQ(debug_locks_off(), 1);
  SELFTEST_CHECK_EQ(console_loglevel, 15);
  SELFTEST_CHECK_EQ(debug_locks, 0);
  console_loglevel = 4;
  SELFTEST_CHECK_EQ(debug_locks_off(), 0);
  SELFTEST_CHECK_EQ(console_loglevel, 4);
  console_loglevel = saved;
  return 0;
}

ZAVIK_SELFTEST(panic_reboot, selftest_stage::late) { panic("selftest panic"); }

// Writes n bytes into a 16-byte array of its own frame.
noinline void overrun(size_t n) {
  char buf[16];
  volatile char *p = buf;
  for (size_t i = 0; i < n; i++)
    p[i] = 'x';
  __asm__ __volatile__("" : : "r"(buf) : "memory");
}

// Eight bytes past the array reach the frame's guard: the return stops the
// system in the stack protector's panic instead of going on.
ZAVIK_SELFTEST(stack_overrun, selftest_stage::late) {
  overrun(16);  // within: returns
  overrun(24);
  return 1;
}

}  // namespace

}  // namespace zavik
