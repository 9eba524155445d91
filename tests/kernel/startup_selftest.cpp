// Self-tests of what start-up leaves behind on the target: the exception table
// as the linker laid it out and start-up sorted it, and the kernel text ranges
// that the fault and symbol code rely on.
#include <asm/sections.h>
#include <zavik/kernel_extable.h>
#include <zavik/selftest.h>

namespace zavik {

ZAVIK_ASM_LINKAGE void start_kernel();

namespace {

// The user-copy routines put entries into the table; after start-up's sort each
// one is found by its own instruction address, in ascending order.
ZAVIK_SELFTEST(extable_sorted, selftest_stage::early) {
  const exception_table_entry *first = __start___ex_table, *end = __stop___ex_table;
  SELFTEST_CHECK(end - first > 0);
  for (const exception_table_entry *e = first; e < end; e++) {
    if (e > first)
      SELFTEST_CHECK(e[-1].insn <= e->insn);
    SELFTEST_CHECK(core_kernel_text(e->insn));
    const exception_table_entry *found = search_exception_tables(e->insn);
    SELFTEST_CHECK(found && found->insn == e->insn);
  }
  SELFTEST_CHECK(!search_exception_tables(reinterpret_cast<unsigned long>(&start_kernel) + 2));
  return 0;
}

int some_data = 1;  // initialised, so it lives in .data

ZAVIK_SELFTEST(kernel_text_ranges, selftest_stage::early) {
  SELFTEST_CHECK(core_kernel_text(reinterpret_cast<unsigned long>(&start_kernel)));
  SELFTEST_CHECK(!core_kernel_text(reinterpret_cast<unsigned long>(&some_data)));
  SELFTEST_CHECK(core_kernel_data(reinterpret_cast<unsigned long>(&some_data)));
  return 0;
}

// Stands at the last stage, in the init thread after the initcalls: the
// runner reaches it and reports it with the tests of the earlier stages.
ZAVIK_SELFTEST(selftest_late_stage, selftest_stage::late) { return 0; }

}  // namespace
}  // namespace zavik
