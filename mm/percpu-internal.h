// The per-processor allocator's records: chunks with their bitmaps and
// per-page hints, the slot lists, and the start-up allocation description.
#pragma once

#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/types.h>
#include <zavik/workqueue.h>

namespace zavik {

inline constexpr int PCPU_MIN_ALLOC_SIZE = 4;          // one granule
inline constexpr int PCPU_BITMAP_BLOCK_BITS = 1024;    // granules per page
inline constexpr size_t PCPU_MIN_UNIT_SIZE = 32768;
inline constexpr size_t PERCPU_DYNAMIC_EARLY_SIZE = 12288;

// Free-run hints of one page of a chunk, in granules.
struct pcpu_block_md {
  int contig_hint;        // the largest free run
  int contig_hint_start;  // where it starts
  int left_free;          // free granules at the block's start
  int right_free;         // free granules at its end
  int first_free;         // the lowest free granule
};

struct pcpu_chunk {
  list_head list;         // on a slot list
  int free_bytes;
  int contig_bits;        // the largest known free run
  int contig_bits_start;
  void *base_addr;        // byte 0 of the unit
  unsigned long *alloc_map;  // set: allocated granule
  unsigned long *bound_map;  // set: first granule of an area, and the one behind it
  pcpu_block_md *md_blocks;  // one per page
  void *data;             // the pages of a chunk made after start-up
  int first_bit;          // no free granule lies below
  bool immutable;         // the first chunk
  int start_offset;
  int end_offset;
  int nr_pages;
  int nr_populated;
  int nr_empty_pop_pages;
  unsigned long populated[];  // one bit per page
};

struct pcpu_group_info {
  int nr_units;
  unsigned long base_offset;
  unsigned int *cpu_map;  // unit to processor; NR_CPUS: none
};

struct pcpu_alloc_info {
  size_t static_size;
  size_t reserved_size;
  size_t dyn_size;
  size_t unit_size;
  size_t atom_size;
  size_t alloc_size;
  size_t __ai_size;
  int nr_groups;
  pcpu_group_info groups[];
};

extern list_head *pcpu_slot;
extern int pcpu_nr_slots;
extern pcpu_chunk *pcpu_first_chunk;
extern pcpu_chunk *pcpu_reserved_chunk;
extern int pcpu_nr_empty_pop_pages;
extern bool pcpu_atomic_alloc_failed;
extern bool pcpu_async_enabled;
extern int pcpu_unit_size;
extern mutex pcpu_alloc_mutex;
extern work_struct pcpu_balance_work;

// Releases surplus fully free chunks and restocks empty populated pages.
void pcpu_balance_workfn(work_struct *work);

pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units);
void pcpu_free_alloc_info(pcpu_alloc_info *ai);
// 0, or a fatal check naming the failed condition.
int pcpu_setup_first_chunk(const pcpu_alloc_info *ai, void *base_addr);
void pcpu_dump_alloc_info(const char *lvl, const pcpu_alloc_info *ai);

}  // namespace zavik
