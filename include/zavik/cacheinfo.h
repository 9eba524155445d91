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

// Attribute bits of a leaf.
inline constexpr u32 CACHE_WRITE_THROUGH = 1u << 0;
inline constexpr u32 CACHE_WRITE_BACK = 1u << 1;
inline constexpr u32 CACHE_READ_ALLOCATE = 1u << 2;
inline constexpr u32 CACHE_WRITE_ALLOCATE = 1u << 3;
inline constexpr u32 CACHE_ID = 1u << 4;  // the id field is valid

struct cacheinfo {
  u32 id;
  cache_type type;
  u32 level;
  u32 coherency_line_size;
  u32 number_of_sets;
  u32 ways_of_associativity;  // 0: fully associative
  u32 physical_line_partition;
  u32 size;
  u32 shared_cpu_map;  // bit n: processor n shares this cache
  u32 attributes;
  bool disable_sysfs;  // no index directory for this leaf
  void *priv;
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
