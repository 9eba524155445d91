// The kernel's exception table and text ranges: the start-up sort, the search
// by faulting address, and which addresses count as kernel code or data.
#include <zavik/kernel_extable.h>
#include <zavik/printk.h>

#include <host/printk.h>

#include <gtest/gtest.h>

#include <vector>

// After the host library headers: its parameter names include __init.
#include <asm/sections.h>
#include <zavik/init.h>

using namespace zavik;

namespace {

// A made-up image: entry area, text, exception table, data, start-up code.
struct fake_image {
  alignas(8) char bytes[0x4000];
  char *at(unsigned off) { return bytes + off; }
  unsigned long addr(unsigned off) { return reinterpret_cast<unsigned long>(bytes + off); }
};

class Extable : public ::testing::Test {
 protected:
  void SetUp() override {
    _text = img.at(0);
    _stext = img.at(0x400 + 1024);
    _etext = img.at(0x2000);
    __start___ex_table = table.data();
    __stop___ex_table = table.data() + table.size();
    _sinittext = img.at(0x3000);
    _einittext = img.at(0x3800);
    saved_state = system_state;
    host::reset_printk();
  }
  void TearDown() override {
    _text = _stext = _etext = _sinittext = _einittext = nullptr;
    __start___ex_table = __stop___ex_table = nullptr;
    system_state = saved_state;
    main_extable_sort_needed = 1;
  }
  fake_image img;
  std::vector<exception_table_entry> table = {{0x80001040, 0x80009000}, {0x80000100, 0x80009010},
                                              {0x80004000, 0x80009020}, {0x80000ffc, 0x80009030}};
  system_states saved_state;
};

TEST_F(Extable, SortAtStartUpThenSearch) {
  sort_main_extable();
  EXPECT_STREQ(host::printk_messages.text, KERN_NOTICE "Sorting __ex_table...\n");
  for (size_t i = 1; i < table.size(); i++)
    EXPECT_LT(table[i - 1].insn, table[i].insn);

  const exception_table_entry *e = search_exception_tables(0x80004000);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->fixup, 0x80009020u);
  EXPECT_EQ(search_exception_tables(0x80000ffc)->fixup, 0x80009030u);
  EXPECT_EQ(search_exception_tables(0x80000100)->fixup, 0x80009010u);
  // Only the exact instruction has a fix-up.
  EXPECT_EQ(search_exception_tables(0x80001044), nullptr);
  EXPECT_EQ(search_exception_tables(0x80000000), nullptr);
  EXPECT_EQ(search_exception_tables(0xffffffff), nullptr);
}

TEST_F(Extable, SortOnlyWhenTheImageAsks) {
  main_extable_sort_needed = 0;
  std::vector<exception_table_entry> before = table;
  sort_main_extable();
  EXPECT_EQ(host::printk_messages.count, 0);
  EXPECT_EQ(table[0].insn, before[0].insn);

  // An empty table is left alone too.
  main_extable_sort_needed = 1;
  __stop___ex_table = __start___ex_table;
  sort_main_extable();
  EXPECT_EQ(host::printk_messages.count, 0);
  EXPECT_EQ(search_exception_tables(0x80001040), nullptr);
}

TEST_F(Extable, TextAndDataRanges) {
  system_state = SYSTEM_BOOTING;
  // The entry code and command-line area are not kernel text.
  EXPECT_FALSE(core_kernel_text(img.addr(0x400)));
  EXPECT_FALSE(core_kernel_text(img.addr(0x400 + 1023)));
  EXPECT_TRUE(core_kernel_text(img.addr(0x400 + 1024)));
  EXPECT_TRUE(core_kernel_text(img.addr(0x1fff)));
  EXPECT_FALSE(core_kernel_text(img.addr(0x2000)));

  // Start-up code is text while the system boots.
  EXPECT_TRUE(core_kernel_text(img.addr(0x3000)));
  EXPECT_TRUE(kernel_text_address(img.addr(0x37ff)));
  EXPECT_TRUE(func_ptr_is_kernel_text(img.at(0x3000)));
  EXPECT_FALSE(core_kernel_text(img.addr(0x3800)));

  system_state = SYSTEM_RUNNING;
  EXPECT_FALSE(core_kernel_text(img.addr(0x3000)));
  EXPECT_FALSE(kernel_text_address(img.addr(0x3000)));
  EXPECT_FALSE(func_ptr_is_kernel_text(img.at(0x3000)));
  EXPECT_TRUE(__kernel_text_address(img.addr(0x3000))) << "saved backtraces may still name it";
  EXPECT_TRUE(__kernel_text_address(img.addr(0x1000)));
  EXPECT_FALSE(__kernel_text_address(img.addr(0x2800)));

  // Static data runs from the end of the exception table to the start-up code.
  unsigned long table_end = reinterpret_cast<unsigned long>(__stop___ex_table);
  EXPECT_TRUE(core_kernel_data(table_end));
  EXPECT_FALSE(core_kernel_data(table_end - 1));
  EXPECT_FALSE(core_kernel_data(img.addr(0x3000)));
}

}  // namespace
