// What every map and program shares outside the system call: storage for
// maps, and the charge of their pages against the user's locked-memory limit.
#include <zavik/bpf.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/gfp.h>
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

void *bpf_map_area_alloc(size_t size, int numa_node) {
  if (size <= AREA_SLAB_MAX) {
    void *area = kmalloc(size, GFP_USER | __GFP_ZERO | __GFP_NOWARN | __GFP_NORETRY);
    if (area)
      return area;
  }
  // The map's geometry is the caller's: a failure is its ENOMEM, not a report.
  return __vmalloc_node_flags_caller(size, numa_node, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN,
                                     __builtin_return_address(0));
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
