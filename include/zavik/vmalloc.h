// Virtually contiguous kernel allocations, for blocks too large for kmalloc.
#pragma once

#include <zavik/types.h>

namespace zavik {

// size bytes of virtually contiguous memory, or NULL.
[[nodiscard]] void *vmalloc(unsigned long size);
// Frees a vmalloc block; NULL is ignored.
void vfree(const void *addr);

struct page;

// An area of the mapped kernel space.
struct vm_struct {
  vm_struct *next;
  void *addr;
  unsigned long size;  // with the guard page
  unsigned long flags;
  page **pages;
  unsigned int nr_pages;
  phys_addr_t phys_addr;
  const void *caller;
};

// An unmapped area of size bytes (plus a guard page), or NULL.
[[nodiscard]] vm_struct *get_vm_area(unsigned long size, unsigned long flags);
// Unmaps and unlinks the area at addr; returns its record (the caller frees
// it) or NULL when no area starts there.
vm_struct *remove_vm_area(const void *addr);
// Unmaps and releases the area at addr.
void vunmap(const void *addr);

}  // namespace zavik
