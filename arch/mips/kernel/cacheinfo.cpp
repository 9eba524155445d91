// The cache leaves of the generic cache-information code, from the cache
// descriptors of cpu_data.
#include <asm/cpu-info.h>
#include <zavik/cacheinfo.h>
#include <zavik/errno.h>
#include <zavik/smp.h>

namespace zavik {

namespace {

bool present(const cache_desc &c) { return c.waysize != 0; }

void fill_leaf(cacheinfo *leaf, cache_type type, u32 level, const cache_desc &c) {
  leaf->type = type;
  leaf->level = level;
  leaf->coherency_line_size = c.linesz;
  leaf->number_of_sets = c.sets;
  leaf->ways_of_associativity = c.ways;
  leaf->size = static_cast<u32>(c.linesz) * c.sets * c.ways;
}

// The processors whose core matches this one's (same package, same
// globalnumber apart from the virtual processor), and those of the same package.
u32 siblings_of(unsigned int cpu) {
  u32 map = 0;
  for (unsigned int i = 0; i < NR_CPUS; i++)
    if (cpu_data[i].package == cpu_data[cpu].package &&
        (cpu_data[i].globalnumber & ~0xffu) == (cpu_data[cpu].globalnumber & ~0xffu))
      map |= 1u << i;
  return map;
}

u32 package_of(unsigned int cpu) {
  u32 map = 0;
  for (unsigned int i = 0; i < NR_CPUS; i++)
    if (cpu_data[i].package == cpu_data[cpu].package)
      map |= 1u << i;
  return map;
}

int _init_cache_level(unsigned int cpu) {
  const cpuinfo_mips *c = &cpu_data[cpu];
  cpu_cacheinfo *info = get_cpu_cacheinfo(cpu);
  if (!present(c->dcache))
    return -ENOENT;
  u32 levels = 1, leaves = present(c->icache) ? 2 : 1;
  if (present(c->scache)) {
    levels++;
    leaves++;
  }
  if (present(c->tcache)) {
    levels++;
    leaves++;
  }
  info->num_levels = levels;
  info->num_leaves = leaves;
  return 0;
}

int _populate_cache_leaves(unsigned int cpu) {
  const cpuinfo_mips *c = &cpu_data[cpu];
  cpu_cacheinfo *info = get_cpu_cacheinfo(cpu);
  cacheinfo *leaf = info->info_list;
  if (present(c->icache)) {
    fill_leaf(leaf, CACHE_TYPE_DATA, 1, c->dcache);
    leaf++->shared_cpu_map = siblings_of(cpu);
    fill_leaf(leaf, CACHE_TYPE_INST, 1, c->icache);
    leaf++->shared_cpu_map = siblings_of(cpu);
  } else {
    fill_leaf(leaf++, CACHE_TYPE_UNIFIED, 1, c->dcache);
  }
  if (present(c->scache)) {
    fill_leaf(leaf, CACHE_TYPE_UNIFIED, 2, c->scache);
    leaf++->shared_cpu_map = package_of(cpu);
  }
  if (present(c->tcache))
    fill_leaf(leaf++, CACHE_TYPE_UNIFIED, 3, c->tcache);
  info->cpu_map_populated = true;
  return 0;
}

}  // namespace

// One processor: the workers run here directly (smp_call_function_single
// would run them on the same processor and wait).
int init_cache_level(unsigned int cpu) { return _init_cache_level(cpu); }
int populate_cache_leaves(unsigned int cpu) { return _populate_cache_leaves(cpu); }

}  // namespace zavik
