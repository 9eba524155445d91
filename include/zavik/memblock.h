// Memory blocks: the first record of physical memory, kept before any
// allocator exists. Two sorted tables of physical ranges, "memory" (RAM that
// exists) and "reserved" (ranges in use), of at most 128 regions each (they
// are never resized on this system). Start-up only; discarded by
// page_alloc_init_late.
#pragma once

#include <zavik/types.h>

namespace zavik {

inline constexpr phys_addr_t PHYS_ADDR_MAX = ~static_cast<phys_addr_t>(0);
inline constexpr int INIT_MEMBLOCK_REGIONS = 128;
// The node count: a region of this node was given none.
inline constexpr int MAX_NUMNODES = 1;

enum memblock_flags : unsigned long {
  MEMBLOCK_NONE = 0x0,
  MEMBLOCK_HOTPLUG = 0x1,
  MEMBLOCK_MIRROR = 0x2,
  MEMBLOCK_NOMAP = 0x4,
};

struct memblock_region {
  phys_addr_t base;
  phys_addr_t size;
  unsigned long flags;
  int nid;
};

struct memblock_type {
  unsigned long cnt;  // regions in use; an empty table holds one empty region
  unsigned long max;
  phys_addr_t total_size;
  memblock_region *regions;
  const char *name;
};

struct memblock_t {
  bool bottom_up;  // direction of range searches
  phys_addr_t current_limit;
  memblock_type memory;
  memblock_type reserved;
};

extern memblock_t memblock;
extern int memblock_debug;
// Boot option "memblock": "debug" anywhere in the value traces the tables.
int early_memblock(char *p);

// Table updates: 0 or a negative error (-ENOMEM when a table is full).
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid);
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
void __memblock_free_early(phys_addr_t base, phys_addr_t size);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size);
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);
int memblock_clear_nomap(phys_addr_t base, phys_addr_t size);
int memblock_set_node(phys_addr_t base, phys_addr_t size, memblock_type *type, int nid);
void memblock_enforce_memory_limit(phys_addr_t limit);
void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size);
void memblock_mem_limit_remove_map(phys_addr_t limit);
void memblock_trim_memory(phys_addr_t align);
void memblock_set_current_limit(phys_addr_t limit);
phys_addr_t memblock_get_current_limit();
void memblock_allow_resize();

// Queries.
phys_addr_t memblock_phys_mem_size();
phys_addr_t memblock_reserved_size();
phys_addr_t memblock_mem_size(unsigned long limit_pfn);
phys_addr_t memblock_start_of_DRAM();
phys_addr_t memblock_end_of_DRAM();
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_map_memory(phys_addr_t addr);
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_reserved(phys_addr_t addr);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
bool memblock_overlaps_region(memblock_type *type, phys_addr_t base, phys_addr_t size);
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);
phys_addr_t memblock_reserved_memory_within(phys_addr_t start, phys_addr_t end);

// Iterators over a 64-bit cursor (both halves -1 at the start and at the end).
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn, unsigned long *out_end_pfn,
                          int *out_nid);
void __next_mem_range(u64 *idx, int nid, unsigned long flags, memblock_type *type_a, memblock_type *type_b,
                      phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid);
void __next_mem_range_rev(u64 *idx, int nid, unsigned long flags, memblock_type *type_a,
                          memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid);
void __next_reserved_mem_region(u64 *idx, phys_addr_t *out_start, phys_addr_t *out_end);

#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)               \
  for (i = -1, ::zavik::__next_mem_pfn_range(&i, nid, p_start, p_end, p_nid); \
       i >= 0; ::zavik::__next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))
#define for_each_free_mem_range(i, nid, flags, p_start, p_end, p_nid)                                  \
  for (i = 0, ::zavik::__next_mem_range(&i, nid, flags, &::zavik::memblock.memory,                \
                                            &::zavik::memblock.reserved, p_start, p_end, p_nid);      \
       i != ~0ull; ::zavik::__next_mem_range(&i, nid, flags, &::zavik::memblock.memory,              \
                                             &::zavik::memblock.reserved, p_start, p_end, p_nid))
#define for_each_reserved_mem_region(i, p_start, p_end)                              \
  for (i = 0, ::zavik::__next_reserved_mem_region(&i, p_start, p_end); i != ~0ull; \
       ::zavik::__next_reserved_mem_region(&i, p_start, p_end))

// Allocation: a physical address, 0 when nothing was found.
phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                        phys_addr_t end, int nid, unsigned long flags);
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                 unsigned long flags);
phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
// Panics when nothing was found.
phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid);
phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);
// Cleared memory as a kernel address: NULL, or a panic, when nothing was found.
void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                          phys_addr_t max_addr, int nid);
void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                  phys_addr_t max_addr, int nid);

// End of life.
void memblock_discard();
void __memblock_free_late(phys_addr_t base, phys_addr_t size);
void __memblock_dump_all();

}  // namespace zavik
