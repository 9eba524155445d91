// The kernel's exception table (sorted once at start-up if the image asks)
// with the tables of loaded modules behind it, and the address ranges of the
// kernel's code and data.
#include <asm/sections.h>
#include <zavik/bpf.h>
#include <zavik/init.h>
#include <zavik/kernel_extable.h>
#include <zavik/module.h>
#include <zavik/printk.h>

namespace zavik {

// No build step sorts __ex_table yet, so the image asks for the sort at
// start-up; a build-time sort clears this word.
int main_extable_sort_needed = 1;

namespace {

bool in_range(unsigned long addr, const void *start, const void *end) {
  return addr >= reinterpret_cast<unsigned long>(start) && addr < reinterpret_cast<unsigned long>(end);
}

bool init_kernel_text(unsigned long addr) { return in_range(addr, _sinittext, _einittext); }

// The linker's bounds are distinct symbols to the compiler: count through
// their addresses.
size_t main_extable_entries() {
  return (reinterpret_cast<uintptr_t>(__stop___ex_table) - reinterpret_cast<uintptr_t>(__start___ex_table)) /
         sizeof(exception_table_entry);
}

}  // namespace

void sort_main_extable() {
  size_t n = main_extable_entries();
  if (main_extable_sort_needed && n) {
    pr_notice("Sorting __ex_table...\n");
    sort_extable(__start___ex_table, __start___ex_table + n);
  }
}

const exception_table_entry *search_exception_tables(unsigned long addr) {
  const exception_table_entry *e =
      search_extable(__start___ex_table, main_extable_entries(), addr);
  if (!e)
    e = search_module_extables(addr);
  return e;
}

bool core_kernel_text(unsigned long addr) {
  if (in_range(addr, _stext, _etext))
    return true;
  return system_state < SYSTEM_RUNNING && init_kernel_text(addr);
}

bool core_kernel_data(unsigned long addr) { return in_range(addr, __stop___ex_table, _sinittext); }

bool kernel_text_address(unsigned long addr) {
  return core_kernel_text(addr) || is_module_text_address(addr) || is_bpf_text_address(addr);
}

bool __kernel_text_address(unsigned long addr) { return kernel_text_address(addr) || init_kernel_text(addr); }

bool func_ptr_is_kernel_text(const void *ptr) {
  auto addr = reinterpret_cast<unsigned long>(ptr);
  return core_kernel_text(addr) || is_module_text_address(addr);
}

}  // namespace zavik
