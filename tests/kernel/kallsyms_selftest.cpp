// The kernel's symbol table on the target: lookups by address and name
// against the linker's symbols, and the figures of kallsyms_lookup for the
// worst-placed address and of loading and unloading a small module (the
// test image's /tests/modules runs the rounds in a child process).
#include <asm/sections.h>
#include <zavik/binfmts.h>
#include <zavik/kallsyms.h>
#include <zavik/kernel.h>
#include <zavik/kobject.h>
#include <zavik/mm_types.h>
#include <zavik/mmzone.h>
#include <zavik/module.h>
#include <zavik/moduleloader.h>
#include <zavik/namei.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>

#include "user_program.h"

ZAVIK_ASM_LINKAGE const zavik::u32 kallsyms_num_syms, kallsyms_offsets[], kallsyms_relative_base;
ZAVIK_ASM_LINKAGE const zavik::u32 kallsyms_markers[];
ZAVIK_ASM_LINKAGE const zavik::u8 kallsyms_names[];

namespace zavik {

namespace {

noinline int sample_function(int v) { return v * 7 + 1; }

}  // namespace

ZAVIK_SELFTEST(kallsyms_lookups, selftest_stage::late) {
  char buf[KSYM_SYMBOL_LEN], name[KSYM_NAME_LEN];
  auto fn = reinterpret_cast<unsigned long>(&kallsyms_lookup_name);
  unsigned long size = 0, offset = 1;
  SELFTEST_CHECK(kallsyms_lookup_size_offset(fn + 8, &size, &offset));
  SELFTEST_CHECK_EQ(offset, 8ul);
  SELFTEST_CHECK(size > 8);
  sprint_symbol(buf, fn + 8);
  char want[KSYM_SYMBOL_LEN];
  // Messages show the readable name; lookups by name take the linker's.
  snprintf(want, sizeof want, "kallsyms_lookup_name+0x8/%#lx", size);
  SELFTEST_CHECK(!strcmp(buf, want));
  sprint_symbol_no_offset(buf, fn);
  SELFTEST_CHECK(!strcmp(buf, "kallsyms_lookup_name"));
  snprintf(buf, sizeof buf, "%pS", reinterpret_cast<void *>(reinterpret_cast<unsigned long>(&sample_function) + 4));
  SELFTEST_CHECK(!strncmp(buf, "sample_function+0x4/0x", 22));
  // By name, local symbols too; the first of the names at _stext.
  SELFTEST_CHECK_EQ(kallsyms_lookup_name("_ZN5zavik20kallsyms_lookup_nameEPKc"), fn);
  SELFTEST_CHECK_EQ(kallsyms_lookup_name("_ZN5zavik12_GLOBAL__N_115sample_functionEi"),
                    reinterpret_cast<unsigned long>(&sample_function));
  SELFTEST_CHECK_EQ(kallsyms_lookup_name("no_such_symbol"), 0ul);
  SELFTEST_CHECK_EQ(lookup_symbol_name(reinterpret_cast<unsigned long>(_stext), name), 0);
  SELFTEST_CHECK_EQ(kallsyms_lookup_name(name), reinterpret_cast<unsigned long>(_stext));
  // Data is in no symbol's range.
  static int data_word;
  sprint_symbol(buf, reinterpret_cast<unsigned long>(&data_word));
  snprintf(want, sizeof want, "0x%lx", reinterpret_cast<unsigned long>(&data_word));
  SELFTEST_CHECK(!strcmp(buf, want));
  SELFTEST_CHECK_EQ(lookup_symbol_name(reinterpret_cast<unsigned long>(&data_word), name), -ERANGE);
  return 0;
}

// kallsyms_lookup for the worst-placed address: the first symbol of an
// address whose entry is the last of its marker's block, with the longest
// name among those.
ZAVIK_SELFTEST(kallsyms_bench, selftest_stage::late) {
  unsigned int worst = 0, worst_len = 0;
  for (unsigned int i = 255; i < kallsyms_num_syms; i += 256) {
    if (kallsyms_offsets[i - 1] == kallsyms_offsets[i])
      continue;
    unsigned int off = kallsyms_markers[i >> 8];
    for (unsigned int n = 0; n < 255; n++)
      off += kallsyms_names[off] + 1u;
    if (kallsyms_names[off] > worst_len) {
      worst_len = kallsyms_names[off];
      worst = i;
    }
  }
  SELFTEST_CHECK(worst_len > 0);
  unsigned long addr = kallsyms_relative_base + kallsyms_offsets[worst];
  char name[KSYM_NAME_LEN], *modname;
  unsigned long size, offset;
  constexpr u32 rounds = 100;
  perf_start();
  (void)kallsyms_lookup(addr, &size, &offset, &modname, name);
  u32 t0 = perf_read();
  for (u32 i = 0; i < rounds; i++)
    (void)kallsyms_lookup(addr, &size, &offset, &modname, name);
  u32 per_call = (perf_read() - t0) / rounds;
  pr_info("kallsyms bench: kallsyms_lookup of the worst-placed address %u instructions (budget 2500)\n", per_call);
  SELFTEST_CHECK(strlen(name) == worst_len - 1u);
  SELFTEST_CHECK(per_call <= 2500);
  return 0;
}

// Module memory of 4097 bytes: an order-1 block in KSEG0 whose first page
// carries the "more pages follow" mark and whose second does not; freeing it
// gives back exactly the two pages.
ZAVIK_SELFTEST(module_alloc_pages, selftest_stage::late) {
  drain_local_pages(nullptr);
  unsigned long before = nr_free_pages();
  void *p = module_alloc(4097);
  SELFTEST_CHECK(p);
  auto a = reinterpret_cast<unsigned long>(p);
  SELFTEST_CHECK(a >= 0x80000000ul && a < 0xa0000000ul && !(a & (PAGE_SIZE - 1)));
  page *pg = virt_to_page(p);
  SELFTEST_CHECK(test_bit(PG_owner_priv_1, &pg[0].flags));
  SELFTEST_CHECK(!test_bit(PG_owner_priv_1, &pg[1].flags));
  drain_local_pages(nullptr);
  SELFTEST_CHECK_EQ(before - nr_free_pages(), 2ul);
  module_memfree(p);
  drain_local_pages(nullptr);
  SELFTEST_CHECK_EQ(nr_free_pages(), before);
  SELFTEST_CHECK(!test_bit(PG_owner_priv_1, &pg[0].flags));
  SELFTEST_CHECK(module_alloc(0) == nullptr);
  return 0;
}

namespace {

constexpr const char *PROGRAM = "/tests/modules";
constexpr u32 ROUNDS = 16;

int run(const char *rounds) {
  const char *argv[] = {PROGRAM, "bench", rounds, nullptr};
  return run_user_program(argv);
}

}  // namespace

// init_module and delete_module of a small module (zmod_small on zmod_a),
// without a uevent helper started for the directory's events.
ZAVIK_SELFTEST(module_bench, selftest_stage::late) {
  char helper[UEVENT_HELPER_PATH_LEN];
  (void)strscpy(helper, uevent_helper, sizeof helper);
  uevent_helper[0] = '\0';
  perf_start();
  SELFTEST_CHECK_EQ(run("0"), 0);
  u32 start = perf_read();
  SELFTEST_CHECK_EQ(run("0"), 0);
  u32 base = perf_read() - start;
  start = perf_read();
  SELFTEST_CHECK_EQ(run("16"), 0);
  u32 total = perf_read() - start;
  (void)strscpy(uevent_helper, helper, UEVENT_HELPER_PATH_LEN);
  SELFTEST_CHECK(total > base);
  pr_info("module bench: load and unload of a small module %u instructions (report)\n", (total - base) / ROUNDS);
  return 0;
}

}  // namespace zavik
