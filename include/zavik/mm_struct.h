// The address-space and mapping records as far as the processor's memory
// management reads and writes them (page directory, address-space number,
// the loaded mark, the mapping rights). The user address-space code owns
// their life cycle and adds its own fields.
#pragma once

#include <zavik/rwsem.h>
#include <zavik/types.h>

namespace zavik {

struct vm_area_struct;

// The processor context of an address space.
struct mm_context_t {
  u64 asid;  // 0: none yet; else the asid_cache value when it was handed out
};

struct mm_struct {
  vm_area_struct *mmap;  // mappings in address order
  unsigned long *pgd;    // the page directory (kernel address)
  mm_context_t context;
  unsigned long cpu_vm_mask;  // bit 0: loaded on the processor
  rw_semaphore mmap_sem;
  unsigned long mmap_base;
  unsigned long brk;
  unsigned long total_vm;  // pages mapped
  unsigned long (*get_unmapped_area)(void *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags);
};

// Rights of a mapping (vm_flags).
inline constexpr unsigned long VM_READ = 0x1;
inline constexpr unsigned long VM_WRITE = 0x2;
inline constexpr unsigned long VM_EXEC = 0x4;
inline constexpr unsigned long VM_SHARED = 0x8;
inline constexpr unsigned long VM_GROWSDOWN = 0x100;
inline constexpr unsigned long VM_DONTEXPAND = 0x40000;  // mremap may not grow it
inline constexpr unsigned long VM_DONTDUMP = 0x4000000;  // left out of core dumps

struct vm_area_struct {
  unsigned long vm_start, vm_end;
  vm_area_struct *vm_next;
  mm_struct *vm_mm;
  u32 vm_page_prot;
  unsigned long vm_flags;
  unsigned long vm_pgoff;
};

}  // namespace zavik
