// What every map and program shares outside the system call: storage for
// maps, and the charge of their pages against the user's locked-memory limit.
#include <zavik/bpf.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/gfp.h>
#include <zavik/mm_types.h>
#include <zavik/mmzone.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/slab.h>
#include <zavik/vmalloc.h>
#include <asm/page.h>

namespace zavik {

namespace {

// The slab is tried up to eight pages; beyond, or when it has no block at
// hand, the vmalloc area serves.
constexpr size_t AREA_SLAB_MAX = 32768;

unsigned long memlock_limit_pages() { return task_rlimit(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT; }

}  // namespace

// Map memory is never reclaimed. Were maps to take the last free pages,
// the next allocation of any task would wake the out-of-memory killer,
// which cannot free a map: so whatever the user's locked-memory limit, a
// sixteenth of the memory stays free beyond the allocator's reserves. Page
// cache is not counted as room: much of it here is RAM file systems'
// pages, which no reclaim gives back.
bool bpf_map_memory_fits(u64 bytes) {
  unsigned long free = nr_free_pages(), keep = totalreserve_pages + totalram_pages / 16;
  return free > keep && bytes <= static_cast<u64>(free - keep) << PAGE_SHIFT;
}

void *bpf_map_area_alloc(size_t size, int numa_node) {
  if (!bpf_map_memory_fits(size))
    return nullptr;
  if (size <= AREA_SLAB_MAX) {
    void *area = kmalloc(size, GFP_BPF_MAP | __GFP_ZERO);
    if (area)
      return area;
  }
  // The map's geometry is the caller's: a failure is its ENOMEM, not a report.
  return __vmalloc_node_flags_caller(size, numa_node, GFP_BPF_MAP | __GFP_ZERO, __builtin_return_address(0));
}

void bpf_map_area_free(void *area) {
  if (is_vmalloc_addr(area))
    vfree(area);
  else
    kfree(area);
}

int bpf_map_precharge_memlock(u32 pages) {
  user_struct *user = current_user();
  if (static_cast<unsigned long>(atomic_read(&user->locked_vm)) + pages > memlock_limit_pages())
    return -EPERM;
  return 0;
}

void bpf_map_init_from_attr(bpf_map *map, const bpf_attr *attr) {
  map->map_type = attr->create.map_type;
  map->key_size = attr->create.key_size;
  map->value_size = attr->create.value_size;
  map->max_entries = attr->create.max_entries;
  map->map_flags = attr->create.map_flags;
  map->numa_node = bpf_map_attr_numa_node(attr);
}

int __bpf_prog_charge(user_struct *user, u32 pages) {
  if (!user)
    return 0;
  unsigned long user_bufs = static_cast<unsigned long>(atomic_add_return(static_cast<int>(pages), &user->locked_vm));
  if (user_bufs > memlock_limit_pages()) {
    atomic_sub(static_cast<int>(pages), &user->locked_vm);
    return -EPERM;
  }
  return 0;
}

void __bpf_prog_uncharge(user_struct *user, u32 pages) {
  if (user)
    atomic_sub(static_cast<int>(pages), &user->locked_vm);
}

}  // namespace zavik
