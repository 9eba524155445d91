// Boot-time memory: a bitmap with one bit per frame of low memory (set: in
// use or not RAM) that serves allocations before the page allocator runs,
// and the hand-over of every free frame to the page allocator at the end of
// memory set-up. Single-threaded start-up only.
#pragma once

#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct pglist_data;
struct page;

struct bootmem_data {
  unsigned long node_min_pfn;  // first frame covered
  unsigned long node_low_pfn;  // one past the last frame covered
  void *node_bootmem_map;      // the bitmap; NULL once handed over
  unsigned long last_end_off;  // byte offset just past the last allocation
  unsigned long hint_idx;      // bit index where the next search starts
  list_head list;              // on the list of records, by node_min_pfn
};

// Reserve flags.
inline constexpr int BOOTMEM_DEFAULT = 0;
inline constexpr int BOOTMEM_EXCLUSIVE = 1;  // fail on a range already reserved

extern bool bootmem_debug;
// Boot option "bootmem_debug": trace every bitmap operation.
int bootmem_debug_setup(char *p);
// First frame and one past the last frame of low memory.
extern unsigned long min_low_pfn;
extern unsigned long max_low_pfn;

// Bitmap bytes (whole 32-bit words) and frames for n frames.
unsigned long bootmap_bytes(unsigned long pages);
unsigned long bootmem_bootmap_pages(unsigned long pages);

// Makes the bitmap at mapstart cover [startpfn, endpfn), all in use;
// returns its size in bytes.
unsigned long init_bootmem_node(pglist_data *pgdat, unsigned long mapstart, unsigned long startpfn,
                                unsigned long endpfn);
unsigned long init_bootmem(unsigned long start, unsigned long pages);

// Frees the whole frames inside [addr, addr + size).
void free_bootmem(unsigned long addr, unsigned long size);
void free_bootmem_node(pglist_data *pgdat, unsigned long addr, unsigned long size);
// Reserves every frame the range touches; 0 or -EBUSY (BOOTMEM_EXCLUSIVE).
int reserve_bootmem(unsigned long addr, unsigned long size, int flags);
int reserve_bootmem_node(pglist_data *pgdat, unsigned long addr, unsigned long size, int flags);
// After the hand-over: gives the whole frames of a range to the page allocator.
void free_bootmem_late(unsigned long addr, unsigned long size);

// Cleared memory of size bytes aligned to align, at or above goal when
// possible (0: anywhere), as a kernel address. The _nopanic forms return NULL
// when memory ran out; the others print "bootmem alloc of %lu bytes failed!"
// and panic with "Out of memory".
[[nodiscard]] void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal);
[[nodiscard]] void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
[[nodiscard]] void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal);
[[nodiscard]] void *__alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal);
[[nodiscard]] void *__alloc_bootmem_node_nopanic(pglist_data *pgdat, unsigned long size, unsigned long align,
                                                 unsigned long goal);
[[nodiscard]] void *__alloc_bootmem_node(pglist_data *pgdat, unsigned long size, unsigned long align,
                                         unsigned long goal);
[[nodiscard]] void *___alloc_bootmem_node(pglist_data *pgdat, unsigned long size, unsigned long align,
                                          unsigned long goal, unsigned long limit);
[[nodiscard]] void *__alloc_bootmem_low_node(pglist_data *pgdat, unsigned long size, unsigned long align,
                                             unsigned long goal);
[[nodiscard]] void *__alloc_bootmem_node_high(pglist_data *pgdat, unsigned long size, unsigned long align,
                                              unsigned long goal);

// Hands every free frame, and the bitmap's own frames, to the page
// allocator; returns the number of frames released.
unsigned long free_all_bootmem();
// Gives a block of 2^order frames held back at boot to the page allocator.
void __free_pages_bootmem(page *p, unsigned long pfn, unsigned int order);
void reset_all_zones_managed_pages();
// Marks the descriptors of [start, end) (physical) reserved.
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end);

}  // namespace zavik
