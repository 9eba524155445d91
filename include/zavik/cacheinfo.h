// The processor cache description the generic cache-information code
// publishes in sysfs, and the architecture hooks that fill it.
#pragma once

#include <zavik/types.h>

namespace zavik {

enum cache_type : u8 {
  CACHE_TYPE_NOCACHE = 0,
  CACHE_TYPE_INST = 1,
  CACHE_TYPE_DATA = 2,
  CACHE_TYPE_UNIFIED = 4,
};

inline constexpr unsigned MAX_CACHE_LEAVES = 4;

struct cacheinfo {
  cache_type type;
  u32 level;
  u32 coherency_line_size;
  u32 number_of_sets;
  u32 ways_of_associativity;
  u32 size;
  u32 shared_cpu_map;  // bit n: processor n shares this cache
};

struct cpu_cacheinfo {
  u32 num_levels;
  u32 num_leaves;
  cacheinfo info_list[MAX_CACHE_LEAVES];
  bool cpu_map_populated;
};

// The record of processor cpu.
cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu);

// Architecture hooks: count the levels and leaves, then fill the leaves.
// -ENOENT when the processor's caches are not described.
int init_cache_level(unsigned int cpu);
int populate_cache_leaves(unsigned int cpu);

}  // namespace zavik
