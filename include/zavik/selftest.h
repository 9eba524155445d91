// Self-tests of the test image: kernel code that needs the real processor, its
// traps or the boot itself. They are compiled only into zavik-test.elf and the
// benchmark image zavik-bench.elf (from tests/kernel/), selected by the boot
// option "zavik.selftest=a,b,...", and run when start-up reaches each test's
// stage. The shipped image has the stage hooks only, and they do nothing there.
#pragma once

#include <zavik/compiler.h>
#include <zavik/scope_exit.h>

namespace zavik {

enum class selftest_stage : int {
  early,    // start_kernel, interrupts masked, once the traps and allocators are set up
  interrupts,  // start_kernel, interrupts masked, once the interrupt controllers and softirqs are set up
  irqs_on,  // start_kernel, once interrupts are enabled and the consoles run
  late,     // the init thread, after the initcalls, before the init program
};

// A test returns 0 when it passed; otherwise it reports why with selftest_fail
// (or the SELFTEST_CHECK macros) and returns non-zero.
struct selftest {
  const char *name;
  selftest_stage stage;
  int (*fn)();
};

// Start-up calls this at each stage.
void selftest_run_stage(selftest_stage stage);

// Prints the reason a test failed ("selftest NAME: FAILED: <text>").
__printf(1, 2) void selftest_fail(const char *fmt, ...);

}  // namespace zavik

// Defines a self-test; the body follows as a function returning int:
//   ZAVIK_SELFTEST(extable_sorted, ::zavik::selftest_stage::early) { ...; return 0; }
#define ZAVIK_SELFTEST(name, stage)                                                            \
  static int selftest_fn_##name();                                                             \
  [[gnu::used, gnu::section(".zavik.selftests")]] static constinit const ::zavik::selftest \
      selftest_rec_##name = {#name, stage, selftest_fn_##name};                                \
  static int selftest_fn_##name()

// Fails the test with the condition's text and line when cond is false.
#define SELFTEST_CHECK(cond)                                                     \
  do {                                                                           \
    if (!(cond)) {                                                               \
      ::zavik::selftest_fail("%s:%d: %s", __FILE__, __LINE__, #cond);            \
      return 1;                                                                  \
    }                                                                            \
  } while (0)

// Fails the test when two integer values differ, printing both in hex.
#define SELFTEST_CHECK_EQ(a, b)                                                              \
  do {                                                                                       \
    unsigned long long selftest_a_ = static_cast<unsigned long long>(a);                     \
    unsigned long long selftest_b_ = static_cast<unsigned long long>(b);                     \
    if (selftest_a_ != selftest_b_) {                                                        \
      ::zavik::selftest_fail("%s:%d: %s == %s: 0x%llx != 0x%llx", __FILE__, __LINE__, #a, #b, \
                             selftest_a_, selftest_b_);                                      \
      return 1;                                                                              \
    }                                                                                        \
  } while (0)
