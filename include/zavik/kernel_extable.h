// The fix-up lookup for faulting kernel instructions across the kernel's own
// exception table and those of loaded modules, and the predicates that tell
// whether an address lies in kernel code or data.
#pragma once

#include <zavik/extable.h>

namespace zavik {

// The entry for a faulting instruction at addr, or NULL (the fault is a bug).
[[nodiscard]] const exception_table_entry *search_exception_tables(unsigned long addr);
// Start-up: sorts the kernel's table when the image says it is not sorted yet.
void sort_main_extable();
// Set in the image while its exception table still needs sorting at start-up.
extern int main_extable_sort_needed;

// Kernel text; the start-up code counts too until the system runs.
bool core_kernel_text(unsigned long addr);
// The kernel's static data.
bool core_kernel_data(unsigned long addr);
// core_kernel_text, module code or generated BPF code.
bool kernel_text_address(unsigned long addr);
// kernel_text_address, or the start-up code at any time (saved backtraces may name it).
bool __kernel_text_address(unsigned long addr);
// Whether a function pointer points into kernel or module code.
bool func_ptr_is_kernel_text(const void *ptr);

}  // namespace zavik
