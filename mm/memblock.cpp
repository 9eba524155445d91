// Memory blocks: the sorted "memory" and "reserved" tables of physical ranges
// that start-up fills before any allocator exists, their queries, iterators
// and the range search and allocation on top of them. The tables live in
// static arrays of 128 regions; they are never resized on this system, so a
// 129th region is refused with -ENOMEM.
#include <asm/sections.h>
#include <zavik/bootmem.h>
#include <zavik/bug.h>
#include <zavik/crashlog.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/memblock.h>
#include <zavik/mmzone.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "internal.h"

namespace zavik {

namespace {

// An empty table holds one empty region of no node.
memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS] __initdata = {{0, 0, 0, MAX_NUMNODES}};
memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS] __initdata = {{0, 0, 0, MAX_NUMNODES}};

bool memblock_can_resize __initdata;
bool memblock_memory_in_slab __initdata;
bool memblock_reserved_in_slab __initdata;
// Set once a range is marked as mirrored; from then on choose_memblock_flags asks for mirrored
// memory first.
bool system_has_some_mirror __initdata;

// The caller of a table update, for the debug lines.
#define memblock_caller() reinterpret_cast<void *>(__builtin_return_address(0))

#define memblock_dbg(...)          \
  do {                             \
    if (memblock_debug)            \
      pr_info(__VA_ARGS__);        \
  } while (0)

void warn_deprecated_nid() {
  static bool warned;
  if (!warned) {
    warned = true;
    warn_slowpath_fmt(__FILE__, __LINE__, "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n");
  }
}

// Size clipped so that base + size does not pass the top of the address space.
inline phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t *size) {
  // Writes the clipped size back as well as returning it, so callers go on with the new value.
  // With 32-bit addresses, base 0xFFFFF000 and size 0x2000 become size 0xFFF, so that the end is
  // 0xFFFFFFFF and not a wrapped 0x1000.
  return *size = min(*size, PHYS_ADDR_MAX - base);
}

// Ranges are half-open, so neighbours do not overlap: for 0x1000 + 0x1000 and 0x2000 + 0x1000 the
// second test is 0x2000 < 0x2000, which is false.
inline bool memblock_addrs_overlap(phys_addr_t base1, phys_addr_t size1, phys_addr_t base2, phys_addr_t size2) {
  return base1 < base2 + size2 && base2 < base1 + size1;
}

inline bool is_memory_type(const memblock_type *type) { return type == &memblock.memory; }

// Closes the gap by moving the later regions down, so indexes above r change, and a caller that
// removes several must go from the highest down or step back. The table keeps at least one entry:
// removing the last region puts the empty placeholder back, which memblock_add_range recognises by
// its zero size.
void memblock_remove_region(memblock_type *type, unsigned long r) {
  type->total_size -= type->regions[r].size;
  memmove(&type->regions[r], &type->regions[r + 1], (type->cnt - (r + 1)) * sizeof(type->regions[r]));
  type->cnt--;
  if (type->cnt == 0) {
    WARN_ON_ONCE(type->total_size != 0);
    type->cnt = 1;
    type->regions[0].base = 0;
    type->regions[0].size = 0;
    type->regions[0].flags = 0;
    type->regions[0].nid = MAX_NUMNODES;
  }
}

// Doubling is refused: nothing on this system allows resizing.
int memblock_double_array(memblock_type *type, phys_addr_t, phys_addr_t) {
  if (!memblock_can_resize)
    return -1;
  // Resizing (allowed only after memblock_allow_resize) has no caller here.
  pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", type->name,
         static_cast<long>(type->max), static_cast<long>(type->max * 2));
  return -1;
}

// Joins neighbours that touch and agree in node and flags. The joined region is compared with its
// new neighbour before i moves on, so a chain becomes one: [0x1000, 0x2000), [0x2000, 0x3000) and
// [0x3000, 0x4000) end as [0x1000, 0x4000). The total size does not change.
void memblock_merge_regions(memblock_type *type) {
  unsigned long i = 0;
  while (i < type->cnt - 1) {
    memblock_region *cur = &type->regions[i];
    memblock_region *next = &type->regions[i + 1];
    if (cur->base + cur->size != next->base || cur->nid != next->nid || cur->flags != next->flags) {
      BUG_ON(cur->base + cur->size > next->base);
      i++;
      continue;
    }
    cur->size += next->size;
    memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
    type->cnt--;
  }
}

// Opens a slot at idx by moving the regions from there up by one; idx equal to cnt appends and
// moves nothing. The caller has to make sure of a free slot and of an idx that keeps the order.
// The whole size is added to the total, so a caller that splits a region first takes the cut-off
// part away from it.
void memblock_insert_region(memblock_type *type, unsigned long idx, phys_addr_t base, phys_addr_t size,
                            int nid, unsigned long flags) {
  BUG_ON(type->cnt >= type->max);
  memblock_region *rgn = &type->regions[idx];
  memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
  rgn->base = base;
  rgn->size = size;
  rgn->flags = flags;
  rgn->nid = nid;
  type->cnt++;
  type->total_size += size;
  if (is_memory_type(type))
    crashlog_init_memblock(base, size);
}

// Adds just the parts of the range that the table does not cover yet, in two passes over the same
// loop: one counts them, so that a lack of room is found before anything changes, and one inserts
// them. With [0x2000, 0x3000) present, adding [0x1000, 0x3000) counts one piece, [0x1000, 0x2000),
// and the merge then gives [0x1000, 0x3000) if node and flags agree. Parts already present keep
// their node and flags. An empty or fully covered range returns 0 and changes nothing.
int memblock_add_range(memblock_type *type, phys_addr_t base, phys_addr_t size, int nid,
                       unsigned long flags) {
  phys_addr_t obase = base;
  phys_addr_t end = base + memblock_cap_size(base, &size);
  if (!size)
    return 0;

  // A zero size in the first entry marks an empty table; the entry is filled in place, so cnt
  // stays 1.
  if (type->regions[0].size == 0) {
    WARN_ON(type->cnt != 1 || type->total_size);
    type->regions[0].base = base;
    type->regions[0].size = size;
    type->regions[0].flags = flags;
    type->regions[0].nid = nid;
    type->total_size = size;
    if (is_memory_type(type))
      crashlog_init_memblock(base, size);
    return 0;
  }

  // The first pass counts the pieces, the second inserts them.
  bool insert = false;
  unsigned long nr_new;
repeat:
  base = obase;
  nr_new = 0;
  for (unsigned long idx = 0; idx < type->cnt; idx++) {
    memblock_region *rgn = &type->regions[idx];
    phys_addr_t rbase = rgn->base;
    phys_addr_t rend = rbase + rgn->size;
    if (rbase >= end)
      break;
    if (rend <= base)
      continue;
    if (rbase > base) {
      WARN_ON(nid != rgn->nid || flags != rgn->flags);
      nr_new++;
      // idx++ steps back onto the region just examined, which the insertion moved up by one; rend
      // was read before that and is still right.
      if (insert)
        memblock_insert_region(type, idx++, base, rbase - base, nid, flags);
    }
    base = min(rend, end);
  }
  if (base < end) {
    nr_new++;
    if (insert)
      memblock_insert_region(type, type->cnt, base, end - base, nid, flags);
  }
  if (!nr_new)
    return 0;

  if (!insert) {
    // The check covers all the pieces counted, so the second pass cannot run out of slots midway.
    while (type->cnt + nr_new > type->max)
      if (memblock_double_array(type, obase, size) < 0)
        return -ENOMEM;
    insert = true;
    goto repeat;
  }
  memblock_merge_regions(type);
  return 0;
}

// Splits regions so that [base, base + size) is covered by whole regions
// [*start_rgn, *end_rgn).
int memblock_isolate_range(memblock_type *type, phys_addr_t base, phys_addr_t size, unsigned long *start_rgn,
                           unsigned long *end_rgn) {
  phys_addr_t end = base + memblock_cap_size(base, &size);
  *start_rgn = *end_rgn = 0;
  if (!size)
    return 0;
  // A range cuts at most two regions, one at each end, so two free slots are enough. Without them
  // the call is refused even if no split would be needed.
  while (type->cnt + 2 > type->max)
    if (memblock_double_array(type, base, size) < 0)
      return -ENOMEM;

  // With a region [0x1000, 0x5000) and the range [0x2000, 0x3000), the first step leaves [0x1000,
  // 0x2000) at index 0, the second cuts the rest at 0x3000, and the third finds [0x2000, 0x3000)
  // at index 1: *start_rgn is 1 and *end_rgn 2.
  for (unsigned long idx = 0; idx < type->cnt; idx++) {
    memblock_region *rgn = &type->regions[idx];
    phys_addr_t rbase = rgn->base;
    phys_addr_t rend = rbase + rgn->size;
    if (rbase >= end)
      break;
    if (rend <= base)
      continue;
    if (rbase < base) {
      // The region straddles the start: split off the part below.
      rgn->base = base;
      rgn->size -= base - rbase;
      type->total_size -= base - rbase;
      memblock_insert_region(type, idx, rbase, base - rbase, rgn->nid, rgn->flags);
    } else if (rend > end) {
      rgn->base = end;
      rgn->size -= end - rbase;
      type->total_size -= end - rbase;
      // idx-- makes the loop visit the new lower piece, which now lies wholly inside the range and
      // is recorded by the last branch.
      memblock_insert_region(type, idx--, rbase, end - rbase, rgn->nid, rgn->flags);
    } else {
      // *end_rgn is 0 only before the first hit, since it is stored as index plus one.
      if (!*end_rgn)
        *start_rgn = idx;
      *end_rgn = idx + 1;
    }
  }
  return 0;
}

// Cuts the regions at the edges of the range and then drops the whole regions between. Parts of
// the range that are not in the table are ignored. Even a removal can return -ENOMEM, since a cut
// needs free slots.
int memblock_remove_range(memblock_type *type, phys_addr_t base, phys_addr_t size) {
  unsigned long start_rgn, end_rgn;
  int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
  if (ret)
    return ret;
  for (unsigned long i = end_rgn; i-- > start_rgn;)
    memblock_remove_region(type, i);
  return 0;
}

// Isolating the range keeps the flag from spreading to the rest of a region that is only partly
// covered, and the merge joins pieces that end up alike.
int memblock_setclr_flag(phys_addr_t base, phys_addr_t size, bool set, unsigned long flag) {
  memblock_type *type = &memblock.memory;
  unsigned long start_rgn, end_rgn;
  int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
  if (ret)
    return ret;
  for (unsigned long i = start_rgn; i < end_rgn; i++) {
    if (set)
      type->regions[i].flags |= flag;
    else
      type->regions[i].flags &= ~flag;
  }
  memblock_merge_regions(type);
  return 0;
}

// Binary search, so the table must be sorted. *idx is written only on a hit, and the empty
// placeholder does not match any address, as its size is 0.
bool memblock_search(const memblock_type *type, phys_addr_t addr, unsigned long *idx) {
  unsigned long left = 0, right = type->cnt;
  while (left < right) {
    unsigned long mid = (right + left) / 2;
    if (addr < type->regions[mid].base) {
      right = mid;
    } else if (addr >= type->regions[mid].base + type->regions[mid].size) {
      left = mid + 1;
    } else {
      *idx = mid;
      return true;
    }
  }
  return false;
}

// Whether a region is skipped by a walk with these node and flags.
bool skip_region(const memblock_region *m, int nid, unsigned long flags) {
  if (nid != -1 && nid != m->nid)
    return true;
  // A mirror request accepts only mirrored regions, while regions that must not be mapped are left
  // out unless asked for.
  if ((flags & MEMBLOCK_MIRROR) && !(m->flags & MEMBLOCK_MIRROR))
    return true;
  if (!(flags & MEMBLOCK_NOMAP) && (m->flags & MEMBLOCK_NOMAP))
    return true;
  return false;
}

// Takes the lowest fit, or returns 0. Clamping a free range that lies outside [start, end) makes
// it empty, so it fails the test by itself. For [0x1800, 0x5000) with align 0x1000 and size 0x2000
// the candidate is 0x2000, with 0x3000 bytes left above it.
phys_addr_t __memblock_find_range_bottom_up(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                            phys_addr_t align, int nid, unsigned long flags) {
  phys_addr_t this_start, this_end;
  u64 i;
  for_each_free_mem_range(i, nid, flags, &this_start, &this_end, nullptr) {
    this_start = clamp(this_start, start, end);
    this_end = clamp(this_end, start, end);
    phys_addr_t cand = round_up(this_start, align);
    // cand < this_end is tested first because rounding up can pass this_end, and the unsigned
    // difference would then wrap to a huge value.
    if (cand < this_end && this_end - cand >= size)
      return cand;
  }
  return 0;
}

// Takes the highest fit by walking the free ranges from the top. ~0 is both the start value of the
// cursor and its end mark, hence the test right after the call. For a free range [0x1000, 0x5800),
// size 0x1000 and align 0x1000, 0x4800 is rounded down to 0x4000.
phys_addr_t __memblock_find_range_top_down(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                           phys_addr_t align, int nid, unsigned long flags) {
  phys_addr_t this_start, this_end;
  for (u64 i = ~0ull;;) {
    __next_mem_range_rev(&i, nid, flags, &memblock.memory, &memblock.reserved, &this_start, &this_end, nullptr);
    if (i == ~0ull)
      break;
    this_start = clamp(this_start, start, end);
    this_end = clamp(this_end, start, end);
    // Keeps this_end - size from wrapping below zero.
    if (this_end < size)
      continue;
    phys_addr_t cand = round_down(this_end - size, align);
    if (cand >= this_start)
      return cand;
  }
  return 0;
}

// Turns an amount of memory into the address at which that much has been passed, not counting
// holes. With 0x1000 bytes at 0x0 and 0x1000 at 0x8000, a limit of 0x1800 leaves 0x800 for the
// second region and gives 0x8800. A limit above the total gives PHYS_ADDR_MAX, which the callers
// take as nothing to cut.
phys_addr_t __find_max_addr(phys_addr_t limit) {
  for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
    const memblock_region *r = &memblock.memory.regions[i];
    if (limit <= r->size)
      return r->base + limit;
    limit -= r->size;
  }
  return PHYS_ADDR_MAX;
}

// Finds a range and reserves it; only the reservation makes it taken, as the searches look at the
// gaps of the reserved table. 0 stands for no fit as well as for a failed reservation, and the
// memory is not cleared.
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                     int nid, unsigned long flags) {
  if (!align)
    align = 32;  // the cache line
  phys_addr_t found = memblock_find_in_range_node(size, align, start, end, nid, flags);
  if (found && !memblock_reserve(found, size))
    return found;
  return 0;
}

unsigned long choose_memblock_flags() { return system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE; }

// Gives zeroed memory by virtual address, loosening the request step by step: any node instead of
// nid, then no lower bound, then no mirroring. Each of the last two steps starts the round again
// with the wanted node first. max_addr is not loosened, and null is returned when all of that
// fails.
void *memblock_virt_alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                   phys_addr_t max_addr, int nid) {
  unsigned long flags = choose_memblock_flags();
  if (nid == MAX_NUMNODES) {
    warn_deprecated_nid();
    nid = -1;
  }
  if (slab_is_available()) {
    WARN_ON_ONCE(true);
    return kzalloc(size, GFP_NOWAIT);
  }
  if (!align)
    align = 32;
  if (max_addr > memblock.current_limit)
    max_addr = memblock.current_limit;

  for (;;) {
    phys_addr_t alloc = memblock_find_in_range_node(size, align, min_addr, max_addr, nid, flags);
    if (alloc && !memblock_reserve(alloc, size))
      goto done;
    if (nid != -1) {
      alloc = memblock_find_in_range_node(size, align, min_addr, max_addr, -1, flags);
      if (alloc && !memblock_reserve(alloc, size))
        goto done;
    }
    if (min_addr) {
      min_addr = 0;
      continue;
    }
    if (flags & MEMBLOCK_MIRROR) {
      flags &= ~MEMBLOCK_MIRROR;
      pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
      continue;
    }
    return nullptr;
  done:
    void *ptr = __va(alloc);
    memset(ptr, 0, size);
    return ptr;
  }
}

}  // namespace

// cnt starts at 1 for the empty placeholder region, and max is the size of the static arrays.
// current_limit starts open, so it bounds nothing until memblock_set_current_limit lowers it.
memblock_t memblock __initdata = {
    .bottom_up = false,
    .current_limit = PHYS_ADDR_MAX,
    .memory = {.cnt = 1, .max = INIT_MEMBLOCK_REGIONS, .total_size = 0,
               .regions = memblock_memory_init_regions, .name = "memory"},
    .reserved = {.cnt = 1, .max = INIT_MEMBLOCK_REGIONS, .total_size = 0,
                 .regions = memblock_reserved_init_regions, .name = "reserved"},
};
__init int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid) {
  return memblock_add_range(&memblock.memory, base, size, nid, 0);
}

__init int memblock_add(phys_addr_t base, phys_addr_t size) {
  phys_addr_t end = base + size - 1;
  memblock_dbg("memblock_add: [%pa-%pa] %pF\n", &base, &end, memblock_caller());
  // MAX_NUMNODES marks the region as having no node yet; memblock_set_node can give it one.
  return memblock_add_range(&memblock.memory, base, size, MAX_NUMNODES, 0);
}

__init int memblock_reserve(phys_addr_t base, phys_addr_t size) {
  phys_addr_t end = base + size - 1;
  memblock_dbg("memblock_reserve: [%pa-%pa] %pF\n", &base, &end, memblock_caller());
  return memblock_add_range(&memblock.reserved, base, size, MAX_NUMNODES, 0);
}

__init int memblock_remove(phys_addr_t base, phys_addr_t size) {
  return memblock_remove_range(&memblock.memory, base, size);
}

// Gives a range back by taking it out of the reserved table. The memory table is untouched, so
// searches can find the range again.
__init int memblock_free(phys_addr_t base, phys_addr_t size) {
  phys_addr_t end = base + size - 1;
  memblock_dbg("   memblock_free: [%pa-%pa] %pF\n", &base, &end, memblock_caller());
  return memblock_remove_range(&memblock.reserved, base, size);
}

__init void __memblock_free_early(phys_addr_t base, phys_addr_t size) {
  memblock_dbg("%s: [%#016llx-%#016llx] %pF\n", __func__, static_cast<unsigned long long>(base),
               static_cast<unsigned long long>(base + size - 1), memblock_caller());
  memblock_remove_range(&memblock.reserved, base, size);
}

__init int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size) {
  return memblock_setclr_flag(base, size, true, MEMBLOCK_HOTPLUG);
}
__init int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size) {
  return memblock_setclr_flag(base, size, false, MEMBLOCK_HOTPLUG);
}
__init int memblock_mark_mirror(phys_addr_t base, phys_addr_t size) {
  system_has_some_mirror = true;
  return memblock_setclr_flag(base, size, true, MEMBLOCK_MIRROR);
}
__init int memblock_mark_nomap(phys_addr_t base, phys_addr_t size) {
  return memblock_setclr_flag(base, size, true, MEMBLOCK_NOMAP);
}
__init int memblock_clear_nomap(phys_addr_t base, phys_addr_t size) {
  return memblock_setclr_flag(base, size, false, MEMBLOCK_NOMAP);
}

// Regions are cut at the edges so that only the range changes node; neighbours with equal node and
// flags then grow together again.
__init int memblock_set_node(phys_addr_t base, phys_addr_t size, memblock_type *type, int nid) {
  unsigned long start_rgn, end_rgn;
  int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
  if (ret)
    return ret;
  for (unsigned long i = start_rgn; i < end_rgn; i++)
    type->regions[i].nid = nid;
  memblock_merge_regions(type);
  return 0;
}

// A limit of 0 means no limit. PHYS_ADDR_MAX as a size is clipped to what lies above max_addr, so
// both tables lose everything from there up.
__init void memblock_enforce_memory_limit(phys_addr_t limit) {
  if (!limit)
    return;
  phys_addr_t max_addr = __find_max_addr(limit);
  if (max_addr == PHYS_ADDR_MAX)
    return;
  memblock_remove_range(&memblock.memory, max_addr, PHYS_ADDR_MAX);
  memblock_remove_range(&memblock.reserved, max_addr, PHYS_ADDR_MAX);
}

__init void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size) {
  if (!size)
    return;
  unsigned long start_rgn, end_rgn;
  // If no memory lies in the range, both indexes are 0 and the first loop goes over the whole
  // table.
  if (memblock_isolate_range(&memblock.memory, base, size, &start_rgn, &end_rgn))
    return;
  // Everything outside the range goes, except regions that must not be mapped.
  for (unsigned long i = memblock.memory.cnt; i-- > end_rgn;)
    if (!(memblock.memory.regions[i].flags & MEMBLOCK_NOMAP))
      memblock_remove_region(&memblock.memory, i);
  for (unsigned long i = start_rgn; i-- > 0;)
    if (!(memblock.memory.regions[i].flags & MEMBLOCK_NOMAP))
      memblock_remove_region(&memblock.memory, i);
  memblock_remove_range(&memblock.reserved, 0, base);
  memblock_remove_range(&memblock.reserved, base + size, PHYS_ADDR_MAX);
}

__init void memblock_mem_limit_remove_map(phys_addr_t limit) {
  if (!limit)
    return;
  phys_addr_t max_addr = __find_max_addr(limit);
  if (max_addr == PHYS_ADDR_MAX)
    return;
  memblock_cap_memory_range(0, max_addr);
}

// Shrinks each region inwards to multiples of align and drops those with nothing left: with align
// 0x1000, [0x1800, 0x4800) becomes [0x2000, 0x4000), and [0x1200, 0x1E00) goes.
__init void memblock_trim_memory(phys_addr_t align) {
  for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
    memblock_region *r = &memblock.memory.regions[i];
    phys_addr_t orig_start = r->base, orig_end = r->base + r->size;
    phys_addr_t start = round_up(orig_start, align);
    phys_addr_t end = round_down(orig_end, align);
    if (start == orig_start && end == orig_end)
      continue;
    if (start < end) {
      r->base = start;
      r->size = end - start;
      memblock.memory.total_size -= (orig_end - orig_start) - (end - start);
    } else {
      memblock_remove_region(&memblock.memory, i);
      // The next region has moved into slot i. At i = 0 the unsigned index wraps, and the loop's
      // i++ brings it back to 0.
      i--;
    }
  }
}

void memblock_set_current_limit(phys_addr_t limit) { memblock.current_limit = limit; }
phys_addr_t memblock_get_current_limit() { return memblock.current_limit; }
__init void memblock_allow_resize() { memblock_can_resize = true; }

// ---- Queries ------------------------------------------------------------------------

phys_addr_t memblock_phys_mem_size() { return memblock.memory.total_size; }
phys_addr_t memblock_reserved_size() { return memblock.reserved.total_size; }

// Counts whole pages below limit_pfn. A region above the limit has both ends clamped to it and
// adds 0.
phys_addr_t memblock_mem_size(unsigned long limit_pfn) {
  unsigned long pages = 0, start_pfn, end_pfn;
  int i;
  for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr) {
    start_pfn = min(start_pfn, limit_pfn);
    end_pfn = min(end_pfn, limit_pfn);
    pages += end_pfn - start_pfn;
  }
  return static_cast<phys_addr_t>(pages << PAGE_SHIFT);
}

// Both ends rely on the sorted table, lowest region first and highest last. On an empty table both
// give 0.
phys_addr_t memblock_start_of_DRAM() { return memblock.memory.regions[0].base; }
phys_addr_t memblock_end_of_DRAM() {
  const memblock_region *r = &memblock.memory.regions[memblock.memory.cnt - 1];
  return r->base + r->size;
}

bool memblock_is_memory(phys_addr_t addr) {
  unsigned long idx;
  return memblock_search(&memblock.memory, addr, &idx);
}

bool memblock_is_map_memory(phys_addr_t addr) {
  unsigned long idx;
  return memblock_search(&memblock.memory, addr, &idx) && !(memblock.memory.regions[idx].flags & MEMBLOCK_NOMAP);
}

// The whole range has to lie in a single region. One that runs across two adjoining regions, kept
// apart by node or flags, gives false.
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size) {
  unsigned long idx;
  phys_addr_t end = base + memblock_cap_size(base, &size);
  if (!memblock_search(&memblock.memory, base, &idx))
    return false;
  const memblock_region *r = &memblock.memory.regions[idx];
  return r->base <= base && r->base + r->size >= end;
}

bool memblock_is_reserved(phys_addr_t addr) {
  unsigned long idx;
  return memblock_search(&memblock.reserved, addr, &idx);
}

bool memblock_overlaps_region(memblock_type *type, phys_addr_t base, phys_addr_t size) {
  for (unsigned long i = 0; i < type->cnt; i++)
    if (memblock_addrs_overlap(base, size, type->regions[i].base, type->regions[i].size))
      return true;
  return false;
}

bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size) {
  memblock_cap_size(base, &size);
  return memblock_overlaps_region(&memblock.reserved, base, size);
}

// Returns -1 on a miss and leaves the outputs alone. The bounds are those of the whole region, so
// a caller can keep them and skip the search for other frames in it.
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn) {
  unsigned long idx;
  if (!memblock_search(&memblock.memory, static_cast<phys_addr_t>(pfn << PAGE_SHIFT), &idx))
    return -1;
  const memblock_region *r = &memblock.memory.regions[idx];
  *start_pfn = r->base >> PAGE_SHIFT;
  *end_pfn = (static_cast<u64>(r->base) + r->size) >> PAGE_SHIFT;
  return r->nid;
}

phys_addr_t memblock_reserved_memory_within(phys_addr_t start, phys_addr_t end) {
  phys_addr_t size = 0;
  for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
    const memblock_region *r = &memblock.reserved.regions[i];
    if (r->base + r->size < start || r->base > end)
      continue;
    size += r->size;
  }
  return size;
}

// ---- Iterators ------------------------------------------------------------------------

void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn, unsigned long *out_end_pfn,
                          int *out_nid) {
  memblock_type *type = &memblock.memory;
  // *idx is the last index handed out, so a walk starts with -1 and also ends with -1.
  while (++*idx < static_cast<int>(type->cnt)) {
    const memblock_region *r = &type->regions[*idx];
    // The start is rounded up and the end down, so only whole pages count: with 4 KiB pages,
    // [0x1800, 0x4800) gives start 2 and end 4. A region without a whole page is passed over.
    unsigned long start = (static_cast<u64>(r->base) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long end = (static_cast<u64>(r->base) + r->size) >> PAGE_SHIFT;
    if (start >= end)
      continue;
    if (nid == MAX_NUMNODES || nid == r->nid) {
      if (out_start_pfn)
        *out_start_pfn = start;
      if (out_end_pfn)
        *out_end_pfn = end;
      if (out_nid)
        *out_nid = r->nid;
      return;
    }
  }
  *idx = -1;
}

namespace {

constexpr u64 TOP_OF_SPACE = 0x100000000ull;

// The gap of b before its region i: from the end of region i - 1 (0 for the
// first) to the start of region i (the top of the address space after the last).
inline void gap_bounds(const memblock_type *b, int i, u64 *start, u64 *end) {
  *start = i ? static_cast<u64>(b->regions[i - 1].base) + b->regions[i - 1].size : 0;
  *end = i < static_cast<int>(b->cnt) ? b->regions[i].base : TOP_OF_SPACE;
}

// Hands out [start, end) of node nid and stores the cursor.
inline void found_range(u64 *idx, int idx_a, int idx_b, u64 start, u64 end, int nid, phys_addr_t *out_start,
                        phys_addr_t *out_end, int *out_nid) {
  if (out_start)
    *out_start = static_cast<phys_addr_t>(start);
  // An end at the very top would turn into 0 when narrowed to 32 bits, so the highest address
  // stands in for it.
  if (out_end)
    *out_end = end == TOP_OF_SPACE ? PHYS_ADDR_MAX : static_cast<phys_addr_t>(end);
  if (out_nid)
    *out_nid = nid;
  *idx = static_cast<u32>(idx_a) | static_cast<u64>(static_cast<u32>(idx_b)) << 32;
}

}  // namespace

// The cursor holds the index into type_a in its low half and the index of
// the gap of type_b in its high half.
void __next_mem_range(u64 *idx, int nid, unsigned long flags, memblock_type *type_a, memblock_type *type_b,
                      phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid) {
  int idx_a = static_cast<int>(*idx & 0xffffffff);
  int idx_b = static_cast<int>(*idx >> 32);
  if (nid == MAX_NUMNODES) {
    warn_deprecated_nid();
    nid = -1;
  }
  for (; idx_a < static_cast<int>(type_a->cnt); idx_a++) {
    const memblock_region *m = &type_a->regions[idx_a];
    u64 m_start = m->base, m_end = static_cast<u64>(m->base) + m->size;
    if (skip_region(m, nid, flags))
      continue;
    if (!type_b) {
      found_range(idx, idx_a + 1, idx_b, m_start, m_end, m->nid, out_start, out_end, out_nid);
      return;
    }
    // The gaps of type_b: below its first region, between regions, above the last.
    for (; idx_b < static_cast<int>(type_b->cnt) + 1; idx_b++) {
      u64 r_start, r_end;
      gap_bounds(type_b, idx_b, &r_start, &r_end);
      // The gap lies above this region. idx_b is kept, as the same gap may hold the start of the
      // next region.
      if (r_start >= m_end)
        break;
      if (m_start < r_end) {
        // Whichever ends first is used up and its index moves on; the other may overlap more.
        // Memory [0x0, 0x8000) with [0x2000, 0x3000) reserved gives [0x0, 0x2000), moving idx_b to
        // 1, and then [0x3000, 0x8000), moving idx_a.
        bool region_done = m_end <= r_end;
        found_range(idx, idx_a + region_done, idx_b + !region_done, max(m_start, r_start), min(m_end, r_end),
                    m->nid, out_start, out_end, out_nid);
        return;
      }
    }
  }
  *idx = ~0ull;
}

// Hands out the same ranges as __next_mem_range, from the highest down. A cursor of ~0 starts the
// walk at the last region and at the gap above the last entry of type_b. An index that has gone
// down to -1 is stored as 0xffffffff in its half and reads back as -1, which ends its loop.
void __next_mem_range_rev(u64 *idx, int nid, unsigned long flags, memblock_type *type_a,
                          memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid) {
  int idx_a = static_cast<int>(*idx & 0xffffffff);
  int idx_b = static_cast<int>(*idx >> 32);
  if (nid == MAX_NUMNODES) {
    warn_deprecated_nid();
    nid = -1;
  }
  if (*idx == ~0ull) {
    idx_a = static_cast<int>(type_a->cnt) - 1;
    idx_b = type_b ? static_cast<int>(type_b->cnt) : 0;
  }
  for (; idx_a >= 0; idx_a--) {
    const memblock_region *m = &type_a->regions[idx_a];
    u64 m_start = m->base, m_end = static_cast<u64>(m->base) + m->size;
    if (skip_region(m, nid, flags))
      continue;
    if (!type_b) {
      found_range(idx, idx_a - 1, idx_b, m_start, m_end, m->nid, out_start, out_end, out_nid);
      return;
    }
    for (; idx_b >= 0; idx_b--) {
      u64 r_start, r_end;
      gap_bounds(type_b, idx_b, &r_start, &r_end);
      if (r_end <= m_start)
        break;
      if (m_end > r_start) {
        bool region_done = m_start >= r_start;
        found_range(idx, idx_a - region_done, idx_b - !region_done, max(m_start, r_start), min(m_end, r_end),
                    m->nid, out_start, out_end, out_nid);
        return;
      }
    }
  }
  *idx = ~0ull;
}

// The cursor is a plain index that starts at 0. Unlike in the walks above, *out_end is the last
// byte and not one past it.
void __next_reserved_mem_region(u64 *idx, phys_addr_t *out_start, phys_addr_t *out_end) {
  memblock_type *type = &memblock.reserved;
  if (*idx < type->cnt) {
    const memblock_region *r = &type->regions[*idx];
    if (out_start)
      *out_start = r->base;
    if (out_end)
      *out_end = r->base + r->size - 1;
    *idx += 1;
    return;
  }
  *idx = ~0ull;
}

// ---- Allocation ------------------------------------------------------------------------

phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                        phys_addr_t end, int nid, unsigned long flags) {
  if (end == 0)
    end = memblock.current_limit;
  // The first frame is never handed out.
  start = max(start, static_cast<phys_addr_t>(PAGE_SIZE));
  // An end below start makes the range empty instead of inverted, as clamp needs ordered bounds.
  // With start at least one page up, a result of 0 can only mean failure.
  end = max(start, end);
  phys_addr_t kernel_end = static_cast<phys_addr_t>(__pa(_end));

  // The bottom-up search stays above the kernel image; if nothing fits there, the top-down search
  // still covers the full range.
  if (memblock.bottom_up && end > kernel_end) {
    phys_addr_t bottom_up_start = max(start, kernel_end);
    phys_addr_t ret = __memblock_find_range_bottom_up(bottom_up_start, end, size, align, nid, flags);
    if (ret)
      return ret;
    static bool warned;
    if (!warned) {
      warned = true;
      warn_slowpath_fmt(__FILE__, __LINE__, "memblock: bottom-up allocation failed, memory hotunplug may be affected\n");
    }
  }
  return __memblock_find_range_top_down(start, end, size, align, nid, flags);
}

// Only searches: the range is not reserved, so the next search can return it again unless the
// caller reserves it.
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align) {
  unsigned long flags = choose_memblock_flags();
  for (;;) {
    phys_addr_t ret = memblock_find_in_range_node(size, align, start, end, -1, flags);
    if (ret || !(flags & MEMBLOCK_MIRROR))
      return ret;
    pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
    flags &= ~MEMBLOCK_MIRROR;
  }
}

phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                 unsigned long flags) {
  return memblock_alloc_range_nid(size, align, start, end, -1, flags);
}

phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr) {
  if (max_addr == 0)
    max_addr = memblock.current_limit;
  return memblock_alloc_range_nid(size, align, 0, max_addr, -1, MEMBLOCK_NONE);
}

// Does not return 0: a failure ends in panic, so callers need no check.
phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr) {
  phys_addr_t alloc = __memblock_alloc_base(size, align, max_addr);
  if (alloc == 0)
    panic("ERROR: Failed to allocate %pa bytes below %pa.\n", &size, &max_addr);
  return alloc;
}

phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align) { return memblock_alloc_base(size, align, 0); }

phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid) {
  unsigned long flags = choose_memblock_flags();
  for (;;) {
    phys_addr_t ret = memblock_alloc_range_nid(size, align, 0, memblock.current_limit, nid, flags);
    if (ret || !(flags & MEMBLOCK_MIRROR))
      return ret;
    pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
    flags &= ~MEMBLOCK_MIRROR;
  }
}

// Tries the wanted node first; the fallback takes any node and panics if that fails as well.
phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid) {
  phys_addr_t res = memblock_alloc_nid(size, align, nid);
  return res ? res : memblock_alloc_base(size, align, 0);
}

void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                          phys_addr_t max_addr, int nid) {
  memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n", __func__,
               static_cast<unsigned long long>(size), static_cast<unsigned long long>(align), nid,
               static_cast<unsigned long long>(min_addr), static_cast<unsigned long long>(max_addr),
               memblock_caller());
  return memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid);
}

void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                  phys_addr_t max_addr, int nid) {
  memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n", __func__,
               static_cast<unsigned long long>(size), static_cast<unsigned long long>(align), nid,
               static_cast<unsigned long long>(min_addr), static_cast<unsigned long long>(max_addr),
               memblock_caller());
  void *ptr = memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid);
  if (!ptr)
    panic("%s: Failed to allocate %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx\n", __func__,
          static_cast<unsigned long long>(size), static_cast<unsigned long long>(align), nid,
          static_cast<unsigned long long>(min_addr), static_cast<unsigned long long>(max_addr));
  return ptr;
}

// ---- End of life --------------------------------------------------------------------------

void __memblock_free_late(phys_addr_t base, phys_addr_t size) {
  memblock_dbg("%s: [%#016llx-%#016llx] %pF\n", __func__, static_cast<unsigned long long>(base),
               static_cast<unsigned long long>(base + size - 1), memblock_caller());
  // Rounds inwards, so a page only partly in the range is not freed: with 4 KiB pages, [0x1800,
  // 0x4000) frees frames 2 and 3.
  unsigned long cursor = (static_cast<u64>(base) + PAGE_SIZE - 1) >> PAGE_SHIFT;
  unsigned long end = (static_cast<u64>(base) + size) >> PAGE_SHIFT;
  for (; cursor < end; cursor++) {
    __free_pages_bootmem(pfn_to_page(cursor), cursor, 0);
    totalram_pages++;
  }
}

void memblock_discard() {
  // The arrays are the static ones unless they were ever resized.
  if (memblock.reserved.regions != memblock_reserved_init_regions) {
    phys_addr_t addr = static_cast<phys_addr_t>(__pa(memblock.reserved.regions));
    phys_addr_t size = static_cast<phys_addr_t>(PAGE_ALIGN(sizeof(memblock_region) * memblock.reserved.max));
    __memblock_free_late(addr, size);
  }
  if (memblock.memory.regions != memblock_memory_init_regions) {
    phys_addr_t addr = static_cast<phys_addr_t>(__pa(memblock.memory.regions));
    phys_addr_t size = static_cast<phys_addr_t>(PAGE_ALIGN(sizeof(memblock_region) * memblock.memory.max));
    __memblock_free_late(addr, size);
  }
  (void)memblock_memory_in_slab;
  (void)memblock_reserved_in_slab;
}

namespace {
__init void memblock_dump(const memblock_type *type) {
  pr_info(" %s.cnt  = 0x%lx\n", type->name, type->cnt);
  for (unsigned long idx = 0; idx < type->cnt; idx++) {
    const memblock_region *rgn = &type->regions[idx];
    // Copied to locals because %pa takes the address of its value. For the empty placeholder, end
    // wraps to the highest address.
    phys_addr_t base = rgn->base, size = rgn->size, end = base + size - 1;
    char nid_buf[32] = "";
    if (rgn->nid != MAX_NUMNODES)
      snprintf(nid_buf, sizeof(nid_buf), " on node %d", rgn->nid);
    pr_info(" %s[%#x]\t[%pa-%pa], %pa bytes%s flags: %#lx\n", type->name, static_cast<unsigned>(idx), &base,
            &end, &size, nid_buf, rgn->flags);
  }
}
}  // namespace

__init void __memblock_dump_all() {
  pr_info("MEMBLOCK configuration:\n");
  pr_info(" memory size = %pa reserved size = %pa\n", &memblock.memory.total_size, &memblock.reserved.total_size);
  memblock_dump(&memblock.memory);
  memblock_dump(&memblock.reserved);
}

}  // namespace zavik
