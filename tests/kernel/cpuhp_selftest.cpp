// Processor hot-plug registration on the one processor: dynamic states from
// 158 up until the range is full, start-up callbacks run once at
// registration, a failing one leaves the slot free, a fixed state taken
// twice, and the one-processor cross calls.
#include <zavik/cpuhotplug.h>
#include <zavik/cpumask.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/selftest.h>
#include <zavik/smp.h>

namespace zavik {

namespace {

int startups;
int count_startup(unsigned int cpu) { return cpu == 0 ? (startups++, 0) : -EINVAL; }
int failing_startup(unsigned int) { return -EIO; }

int calls;
bool masked_during_call;
void count_call(void *) {
  calls++;
  masked_during_call = irqs_disabled();
}
bool never(int, void *) { return false; }
int returns_seven(void *) { return 7; }

ZAVIK_SELFTEST(cpuhp_states, selftest_stage::late) {
  // Take every free dynamic online state; they come lowest first.
  int taken[CPUHP_AP_ONLINE_DYN_END - CPUHP_AP_ONLINE_DYN + 1];
  int n = 0, prev = 0;
  for (;;) {
    int st = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "selftest:dyn", nullptr, nullptr);
    if (st < 0) {
      SELFTEST_CHECK_EQ(st, -ENOSPC);
      break;
    }
    SELFTEST_CHECK(st >= CPUHP_AP_ONLINE_DYN && st <= CPUHP_AP_ONLINE_DYN_END && st > prev);
    prev = taken[n++] = st;
  }
  SELFTEST_CHECK(n > 0);
  SELFTEST_CHECK_EQ(prev, CPUHP_AP_ONLINE_DYN_END);
  for (int i = 0; i < n; i++)
    cpuhp_remove_state_nocalls(taken[i]);
  // Freed again: the next request gets the lowest of them.
  int st = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "selftest:count", count_startup, nullptr);
  SELFTEST_CHECK_EQ(st, taken[0]);
  SELFTEST_CHECK_EQ(startups, 1);
  cpuhp_remove_state_nocalls(st);

  // A failing start-up callback leaves the slot free.
  SELFTEST_CHECK_EQ(cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "selftest:fail", failing_startup, nullptr), -EIO);
  st = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "selftest:again", nullptr, nullptr);
  SELFTEST_CHECK_EQ(st, taken[0]);
  cpuhp_remove_state_nocalls(st);

  // A fixed state taken at start-up cannot be taken again.
  SELFTEST_CHECK_EQ(cpuhp_setup_state_nocalls(CPUHP_SLUB_DEAD, "selftest:slub", nullptr, nullptr), -EBUSY);
  SELFTEST_CHECK_EQ(cpuhp_setup_state_nocalls(CPUHP_ONLINE, "selftest:online", nullptr, nullptr), -EINVAL);

  // Cross calls run here with interrupts masked; other processors get none.
  SELFTEST_CHECK_EQ(smp_call_function_single(0, count_call, nullptr, 1), 0);
  SELFTEST_CHECK(masked_during_call);
  SELFTEST_CHECK_EQ(on_each_cpu(count_call, nullptr, 1), 0);
  on_each_cpu_cond(never, count_call, nullptr, true, GFP_KERNEL);
  SELFTEST_CHECK_EQ(calls, 2);
  SELFTEST_CHECK_EQ(smp_call_on_cpu(1, returns_seven, nullptr, false), -ENXIO);
  SELFTEST_CHECK_EQ(smp_call_on_cpu(0, returns_seven, nullptr, false), 7);
  return 0;
}

}  // namespace

}  // namespace zavik
