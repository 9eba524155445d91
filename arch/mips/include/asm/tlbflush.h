// TLB maintenance: invalidating entries when mappings change, preloading the
// entry of a handled fault, wired and temporary entries, and the TLB set-up
// at boot. Every operation masks interrupts for its whole run, because the
// refill handlers use the same coprocessor-0 registers.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct mm_struct;
struct vm_area_struct;

// Every non-wired entry.
void local_flush_tlb_all();
// The address space's entries (by giving it a fresh ASID).
void local_flush_tlb_mm(mm_struct *mm);
void local_flush_tlb_range(vm_area_struct *vma, unsigned long start, unsigned long end);
void local_flush_tlb_kernel_range(unsigned long start, unsigned long end);
void local_flush_tlb_page(vm_area_struct *vma, unsigned long page);
void local_flush_tlb_one(unsigned long vaddr);
// Loads the entry pair of address from the page tables when vma's address
// space is the current one.
void __update_tlb(vm_area_struct *vma, unsigned long address, u32 pte);

void add_wired_entry(unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi, unsigned long pagemask);
// 0, or -ENOSPC when no non-wired entry is left.
[[nodiscard]] int add_temporary_entry(unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi,
                                      unsigned long pagemask);

// Boot: PageMask 0, every entry unique and invalid, the handlers generated.
void tlb_init();

// Boot options.
int set_ntlb(char *str);
int cca_setup(char *str);
int xpa_disable(char *str);

inline void flush_tlb_all() { local_flush_tlb_all(); }
inline void flush_tlb_mm(mm_struct *mm) { local_flush_tlb_mm(mm); }
inline void flush_tlb_range(vm_area_struct *vma, unsigned long start, unsigned long end) {
  local_flush_tlb_range(vma, start, end);
}
inline void flush_tlb_kernel_range(unsigned long start, unsigned long end) { local_flush_tlb_kernel_range(start, end); }
inline void flush_tlb_page(vm_area_struct *vma, unsigned long page) { local_flush_tlb_page(vma, page); }
inline void flush_tlb_one(unsigned long vaddr) { local_flush_tlb_one(vaddr); }

}  // namespace zavik
