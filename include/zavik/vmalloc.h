// Virtually contiguous kernel memory: areas of the mapped kernel range
// (0xc0000000 up to 0xfffcd000) with a guard page behind each, the pages
// behind vmalloc blocks, caller pages mapped with vmap, and the lazy unmapping
// that batches TLB flushes.
#pragma once

#include <zavik/gfp.h>
#include <zavik/types.h>

namespace zavik {

struct page;
struct vm_area_struct;

// Area flags.
inline constexpr unsigned long VM_IOREMAP = 0x1;        // device mapping, aligned by size
inline constexpr unsigned long VM_ALLOC = 0x2;          // pages owned, from vmalloc
inline constexpr unsigned long VM_MAP = 0x4;            // caller pages, from vmap
inline constexpr unsigned long VM_USERMAP = 0x8;        // may be mapped into user space
inline constexpr unsigned long VM_UNINITIALIZED = 0x20;  // a vmalloc still being filled
inline constexpr unsigned long VM_NO_GUARD = 0x40;      // no guard page

// An area of the mapped kernel space handed to a caller.
struct vm_struct {
  vm_struct *next;  // only on the boot-time list of early areas
  void *addr;
  unsigned long size;  // with the guard page
  unsigned long flags;
  page **pages;
  unsigned int nr_pages;
  phys_addr_t phys_addr;
  const void *caller;
};

// size bytes of virtually contiguous memory, or NULL. Process context.
[[nodiscard]] void *vmalloc(unsigned long size);
[[nodiscard]] void *vzalloc(unsigned long size);
[[nodiscard]] void *vmalloc_node(unsigned long size, int node);
[[nodiscard]] void *vzalloc_node(unsigned long size, int node);
[[nodiscard]] void *vmalloc_user(unsigned long size);
[[nodiscard]] void *vmalloc_32(unsigned long size);
[[nodiscard]] void *vmalloc_32_user(unsigned long size);
[[nodiscard]] void *vmalloc_exec(unsigned long size);
[[nodiscard]] void *__vmalloc(unsigned long size, gfp_t gfp_mask, u32 prot);
[[nodiscard]] void *__vmalloc_node_flags_caller(unsigned long size, int node, gfp_t flags, const void *caller);
[[nodiscard]] void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
                                         unsigned long end, gfp_t gfp_mask, u32 prot, unsigned long vm_flags,
                                         int node, const void *caller);
// Frees a vmalloc block; NULL is ignored. From an interrupt the free is
// deferred to a work item.
void vfree(const void *addr);
void vfree_atomic(const void *addr);

// Maps count caller pages into a new area; NULL on failure.
[[nodiscard]] void *vmap(page **pages, unsigned int count, unsigned long flags, u32 prot);
// Unmaps and releases the area at addr; the pages stay the caller's.
void vunmap(const void *addr);
[[nodiscard]] void *vm_map_ram(page **pages, unsigned int count, int node, u32 prot);
void vm_unmap_ram(const void *addr, unsigned int count);
// Purges every lazily freed range now.
void vm_unmap_aliases();

// An unmapped area of size bytes (plus a guard page), or NULL.
[[nodiscard]] vm_struct *get_vm_area(unsigned long size, unsigned long flags);
[[nodiscard]] vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
[[nodiscard]] vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
                                       unsigned long end);
[[nodiscard]] vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
                                              unsigned long end, const void *caller);
// The owned area whose range contains addr, or NULL.
vm_struct *find_vm_area(const void *addr);
// Unmaps and detaches the area at addr; returns its record (the caller
// frees it) or NULL when no area starts there.
vm_struct *remove_vm_area(const void *addr);

// Installs the mappings of pages over the area: 0 or -ENOMEM.
[[nodiscard]] int map_vm_area(vm_struct *area, u32 prot, page **pages);
[[nodiscard]] int map_kernel_range_noflush(unsigned long addr, unsigned long size, u32 prot, page **pages);
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
void unmap_kernel_range(unsigned long addr, unsigned long size);

// An I/O area of size bytes whose kernel page tables exist; when ptes is
// given, the address of each page's entry is stored there. NULL on failure.
[[nodiscard]] vm_struct *alloc_vm_area(size_t size, u32 **ptes);
// Detaches and frees an area from alloc_vm_area (its pages stay the caller's).
void free_vm_area(vm_struct *area);

// Copy count bytes from or to the range at addr. Bytes outside every area
// and in I/O areas read as zeros and are not written; unmapped pages alike.
// The count, or 0 when no area was reached.
long vread(char *buf, char *addr, unsigned long count);
long vwrite(char *buf, char *addr, unsigned long count);

// The page behind a mapped address of the range, or NULL.
page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
bool is_vmalloc_or_module_addr(const void *addr);
inline bool is_vmalloc_addr(const void *addr) { return is_vmalloc_or_module_addr(addr); }

struct notifier_block;
// Called when the range is exhausted, before an allocation fails: a callback
// that frees areas adds their count to the unsigned long its data points at.
int register_vmap_purge_notifier(notifier_block *nb);
int unregister_vmap_purge_notifier(notifier_block *nb);

// The next lazy free purges at once.
void set_iounmap_nonlazy();

// Maps the pages of a VM_USERMAP area into a user area: 0 or -EINVAL (or the
// page insertion's error).
[[nodiscard]] int remap_vmalloc_range_partial(vm_area_struct *vma, unsigned long uaddr, void *kaddr,
                                              unsigned long pgoff, unsigned long size);
[[nodiscard]] int remap_vmalloc_range(vm_area_struct *vma, void *addr, unsigned long pgoff);

// Nothing to do: every directory copies the kernel half on its fault.
inline void vmalloc_sync_mappings() {}
inline void vmalloc_sync_unmappings() {}

// Boot: areas placed before vmalloc_init, and the set-up itself.
void vm_area_add_early(vm_struct *vm);
void vm_area_register_early(vm_struct *vm, size_t align);
void vmalloc_init();

}  // namespace zavik
