// Array maps: fixed tables indexed by a u32 key, allocated whole at creation.
// Plain and per-CPU arrays hold values; the program array and the perf
// event array hold objects named by descriptors, exchanged atomically.
#include <zavik/bpf.h>
#include <zavik/bitops.h>
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/gfp.h>
#include <zavik/kernel.h>
#include <zavik/percpu.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <asm/page.h>

#include "map_types.h"

namespace zavik {

namespace {

// What a map's header is charged as, whatever its real size.
constexpr u64 ARRAY_HEADER_COST = 128;
// The largest value the slab could hand out in one piece.
constexpr u32 KMALLOC_MAX_SIZE = 1u << 22;

bpf_array *array_of(bpf_map *map) { return container_of(map, bpf_array, map); }
bool is_percpu(const bpf_map *map) { return map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY; }

char *value_slot(bpf_array *array, u32 index) {
  return bpf_array_value(array) + static_cast<size_t>(array->elem_size) * (index & array->index_mask);
}
// Per-CPU value pointers and descriptor objects: one pointer per slot, as
// the tail call reads them.
void **ptr_slot(bpf_array *array, u32 index) { return &array->ptrs[index & array->index_mask]; }

void bpf_array_free_percpu(bpf_array *array) {
  for (u32 i = 0; i < array->map.max_entries; i++) {
    free_percpu(array->ptrs[i]);
    cond_resched();
  }
}

int bpf_array_alloc_percpu(bpf_array *array) {
  if (!bpf_map_memory_fits(static_cast<u64>(array->map.max_entries) * array->elem_size))
    return -ENOMEM;
  for (u32 i = 0; i < array->map.max_entries; i++) {
    void *ptr = __alloc_percpu_gfp(array->elem_size, 8, GFP_BPF_MAP | __GFP_ZERO);
    if (!ptr) {
      bpf_array_free_percpu(array);
      return -ENOMEM;
    }
    array->ptrs[i] = ptr;
    cond_resched();
  }
  return 0;
}

int array_map_alloc_check(const bpf_attr *attr) {
  bool percpu = attr->create.map_type == BPF_MAP_TYPE_PERCPU_ARRAY;
  int numa_node = bpf_map_attr_numa_node(attr);
  if (attr->create.max_entries == 0 || attr->create.key_size != 4 || attr->create.value_size == 0 ||
      attr->create.map_flags & ~BPF_F_NUMA_NODE || (percpu && numa_node != -1))
    return -EINVAL;
  if (attr->create.value_size > KMALLOC_MAX_SIZE)
    return -E2BIG;
  return 0;
}

void *percpu_array_map_lookup_elem(bpf_map *map, void *key) {
  bpf_array *array = array_of(map);
  u32 index = *static_cast<u32 *>(key);
  if (index >= map->max_entries)
    return nullptr;
  return this_cpu_ptr(static_cast<char *>(*ptr_slot(array, index)));
}

}  // namespace

int index_map_update_check(const bpf_map *map, u32 index, u64 map_flags) {
  if (map_flags > BPF_EXIST)
    return -EINVAL;
  if (index >= map->max_entries)
    return -E2BIG;
  // Every element exists already.
  if (map_flags == BPF_NOEXIST)
    return -EEXIST;
  return 0;
}

namespace {

// Writes value into key's element (a per-CPU array's copy of this processor).
int array_map_update_elem(bpf_map *map, void *key, void *value, u64 map_flags) {
  bpf_array *array = array_of(map);
  u32 index = *static_cast<u32 *>(key);
  int err = index_map_update_check(map, index, map_flags);
  if (err)
    return err;
  // No lock: a reader may see a value half written.
  if (is_percpu(map))
    memcpy(this_cpu_ptr(static_cast<char *>(*ptr_slot(array, index))), value, map->value_size);
  else
    memcpy(value_slot(array, index), value, map->value_size);
  return 0;
}

int array_map_delete_elem(bpf_map *, void *) { return -EINVAL; }

int fd_array_map_alloc_check(const bpf_attr *attr) {
  if (attr->create.value_size != sizeof(u32))
    return -EINVAL;
  return array_map_alloc_check(attr);
}

void *prog_fd_array_get_ptr(bpf_map *map, file *, int fd) {
  bpf_prog *prog = bpf_prog_get(static_cast<u32>(fd));
  if (IS_ERR(prog))
    return prog;
  if (!bpf_prog_array_compatible(array_of(map), prog)) {
    bpf_prog_put(prog);
    return ERR_PTR<void>(-EINVAL);
  }
  return prog;
}

void prog_fd_array_put_ptr(void *ptr) { bpf_prog_put(static_cast<bpf_prog *>(ptr)); }
u32 prog_fd_array_sys_lookup_elem(void *ptr) { return static_cast<bpf_prog *>(ptr)->aux->id; }

// The last user reference of a program array empties it, so that programs
// tail-calling each other through it cannot keep one another alive.
void bpf_fd_array_map_clear(bpf_map *map) {
  for (u32 i = 0; i < map->max_entries; i++)
    (void)fd_array_map_delete_elem(map, &i);
}

// A perf event array's entry: the event's file and the map file it was
// stored through. This system has no performance events, so none is made.
struct bpf_event_entry {
  file *map_file;
  rcu_head rcu;
};

void *perf_event_fd_array_get_ptr(bpf_map *, file *, int) { return ERR_PTR<void>(-EINVAL); }

void free_event_entry_rcu(rcu_head *head) { kfree(container_of(head, bpf_event_entry, rcu)); }

void perf_event_fd_array_put_ptr(void *ptr) {
  call_rcu(&static_cast<bpf_event_entry *>(ptr)->rcu, free_event_entry_rcu);
}

// Closing a descriptor of the map deletes the entries stored through it.
void perf_event_fd_array_release(bpf_map *map, file *map_file) {
  bpf_array *array = array_of(map);
  rcu_read_guard rcu;
  for (u32 i = 0; i < map->max_entries; i++) {
    auto *ee = static_cast<bpf_event_entry *>(__atomic_load_n(ptr_slot(array, i), __ATOMIC_ACQUIRE));
    if (ee && ee->map_file == map_file)
      (void)fd_array_map_delete_elem(map, &i);
  }
}

}  // namespace

bpf_map *array_map_alloc(const bpf_attr *attr) {
  int err = array_map_alloc_check(attr);
  if (err)
    return ERR_PTR<bpf_map>(err);
  bool percpu = attr->create.map_type == BPF_MAP_TYPE_PERCPU_ARRAY;
  bool unpriv = !capable(CAP_SYS_ADMIN);
  u32 elem_size = round_up(attr->create.value_size, 8u);
  u32 max_entries = attr->create.max_entries;
  u64 mask64 = (1ull << fls(max_entries - 1)) - 1;
  u32 index_mask = static_cast<u32>(mask64);
  // Without privilege every index is masked as well, so the table holds a
  // whole power of two.
  if (unpriv) {
    max_entries = index_mask + 1;
    if (max_entries < attr->create.max_entries)
      return ERR_PTR<bpf_map>(-E2BIG);
  }
  u64 slots = percpu ? static_cast<u64>(max_entries) * sizeof(void *) : static_cast<u64>(max_entries) * elem_size;
  // Descriptor types keep a pointer in each slot, of elem_size (8) bytes.
  static_assert(sizeof(void *) <= 8, "an object pointer fits a descriptor slot");
  u64 cost = ARRAY_HEADER_COST + slots;
  if (cost >= BPF_MAP_SIZE_LIMIT)
    return ERR_PTR<bpf_map>(-ENOMEM);
  if (percpu)
    cost += static_cast<u64>(attr->create.max_entries) * elem_size * NR_CPUS;
  if (cost >= BPF_MAP_SIZE_LIMIT)
    return ERR_PTR<bpf_map>(-ENOMEM);
  u32 pages = static_cast<u32>(round_up(cost, static_cast<u64>(PAGE_SIZE)) / PAGE_SIZE);
  err = bpf_map_precharge_memlock(pages);
  if (err)
    return ERR_PTR<bpf_map>(err);

  auto *array = static_cast<bpf_array *>(bpf_map_area_alloc(sizeof(bpf_array) + slots, bpf_map_attr_numa_node(attr)));
  if (!array)
    return ERR_PTR<bpf_map>(-ENOMEM);
  bpf_map_init_from_attr(&array->map, attr);
  array->index_mask = index_mask;
  array->map.unpriv_array = unpriv;
  array->map.pages = pages;
  array->elem_size = elem_size;
  if (percpu && bpf_array_alloc_percpu(array)) {
    bpf_map_area_free(array);
    return ERR_PTR<bpf_map>(-ENOMEM);
  }
  return &array->map;
}

void array_map_free(bpf_map *map) {
  bpf_array *array = array_of(map);
  // No program can still be running on the map.
  synchronize_sched();
  if (is_percpu(map))
    bpf_array_free_percpu(array);
  bpf_map_area_free(array);
}

void *array_map_lookup_elem(bpf_map *map, void *key) {
  bpf_array *array = array_of(map);
  u32 index = *static_cast<u32 *>(key);
  if (index >= map->max_entries)
    return nullptr;
  return value_slot(array, index);
}

int array_map_get_next_key(bpf_map *map, void *key, void *next_key) {
  u32 index = key ? *static_cast<u32 *>(key) : 0xffffffffu;
  auto *next = static_cast<u32 *>(next_key);
  if (index >= map->max_entries) {
    *next = 0;
    return 0;
  }
  if (index == map->max_entries - 1)
    return -ENOENT;
  *next = index + 1;
  return 0;
}

int bpf_percpu_array_copy(bpf_map *map, void *key, void *value) {
  bpf_array *array = array_of(map);
  u32 index = *static_cast<u32 *>(key);
  if (index >= map->max_entries)
    return -ENOENT;
  rcu_read_guard rcu;
  void *pptr = *ptr_slot(array, index);
  u32 off = 0;
  unsigned cpu;
  for_each_possible_cpu(cpu) {
    memcpy(static_cast<char *>(value) + off, per_cpu_ptr(static_cast<char *>(pptr), cpu), array->elem_size);
    off += array->elem_size;
  }
  return 0;
}

// Writes every processor's copy of key's element from consecutive
// rounded-up values, as the call passes them.
int bpf_percpu_array_update(bpf_map *map, void *key, void *value, u64 map_flags) {
  bpf_array *array = array_of(map);
  u32 index = *static_cast<u32 *>(key);
  int err = index_map_update_check(map, index, map_flags);
  if (err)
    return err;
  rcu_read_guard rcu;
  void *pptr = *ptr_slot(array, index);
  u32 off = 0;
  unsigned cpu;
  for_each_possible_cpu(cpu) {
    memcpy(per_cpu_ptr(static_cast<char *>(pptr), cpu), static_cast<char *>(value) + off, array->elem_size);
    off += array->elem_size;
  }
  return 0;
}

bpf_map *fd_array_map_alloc(const bpf_attr *attr) {
  int err = fd_array_map_alloc_check(attr);
  if (err)
    return ERR_PTR<bpf_map>(err);
  return array_map_alloc(attr);
}

void fd_array_map_free(bpf_map *map) {
  bpf_array *array = array_of(map);
  synchronize_sched();
  // The last user reference, the per-file release or the maps-of-maps
  // release emptied every slot.
  for (u32 i = 0; i < map->max_entries; i++)
    WARN_ON_ONCE(*ptr_slot(array, i) != nullptr);
  bpf_map_area_free(array);
}

void *fd_array_map_lookup_elem(bpf_map *, void *) { return nullptr; }

int fd_array_map_delete_elem(bpf_map *map, void *key) {
  bpf_array *array = array_of(map);
  u32 index = *static_cast<u32 *>(key);
  if (index >= map->max_entries)
    return -E2BIG;
  void *old_ptr = __atomic_exchange_n(ptr_slot(array, index), nullptr, __ATOMIC_ACQ_REL);
  if (!old_ptr)
    return -ENOENT;
  map->ops->map_fd_put_ptr(old_ptr);
  return 0;
}

int bpf_fd_array_map_lookup_elem(bpf_map *map, void *key, u32 *value) {
  if (!map->ops->map_fd_sys_lookup_elem)
    return -ENOTSUPP;
  u32 index = *static_cast<u32 *>(key);
  if (index >= map->max_entries)
    return -ENOENT;
  int ret = -ENOENT;
  rcu_read_guard rcu;
  void *ptr = __atomic_load_n(ptr_slot(array_of(map), index), __ATOMIC_ACQUIRE);
  if (ptr) {
    *value = map->ops->map_fd_sys_lookup_elem(ptr);
    ret = 0;
  }
  return ret;
}

int bpf_fd_array_map_update_elem(bpf_map *map, file *map_file, void *key, void *value, u64 map_flags) {
  bpf_array *array = array_of(map);
  u32 index = *static_cast<u32 *>(key);
  if (map_flags != BPF_ANY)
    return -EINVAL;
  if (index >= map->max_entries)
    return -E2BIG;
  int ufd = *static_cast<int *>(value);
  void *new_ptr = map->ops->map_fd_get_ptr(map, map_file, ufd);
  if (IS_ERR(new_ptr))
    return PTR_ERR<int>(new_ptr);
  void *old_ptr = __atomic_exchange_n(ptr_slot(array, index), new_ptr, __ATOMIC_ACQ_REL);
  if (old_ptr)
    map->ops->map_fd_put_ptr(old_ptr);
  return 0;
}

const bpf_map_ops array_ops = {
    .map_alloc = array_map_alloc,
    .map_free = array_map_free,
    .map_get_next_key = array_map_get_next_key,
    .map_lookup_elem = array_map_lookup_elem,
    .map_update_elem = array_map_update_elem,
    .map_delete_elem = array_map_delete_elem,
};

const bpf_map_ops percpu_array_ops = {
    .map_alloc = array_map_alloc,
    .map_free = array_map_free,
    .map_get_next_key = array_map_get_next_key,
    .map_lookup_elem = percpu_array_map_lookup_elem,
    .map_update_elem = array_map_update_elem,
    .map_delete_elem = array_map_delete_elem,
};

const bpf_map_ops prog_array_ops = {
    .map_alloc = fd_array_map_alloc,
    .map_free = fd_array_map_free,
    .map_get_next_key = array_map_get_next_key,
    .map_release_uref = bpf_fd_array_map_clear,
    .map_lookup_elem = fd_array_map_lookup_elem,
    .map_delete_elem = fd_array_map_delete_elem,
    .map_fd_get_ptr = prog_fd_array_get_ptr,
    .map_fd_put_ptr = prog_fd_array_put_ptr,
    .map_fd_sys_lookup_elem = prog_fd_array_sys_lookup_elem,
};

const bpf_map_ops perf_event_array_ops = {
    .map_alloc = fd_array_map_alloc,
    .map_release = perf_event_fd_array_release,
    .map_free = fd_array_map_free,
    .map_get_next_key = array_map_get_next_key,
    .map_lookup_elem = fd_array_map_lookup_elem,
    .map_delete_elem = fd_array_map_delete_elem,
    .map_fd_get_ptr = perf_event_fd_array_get_ptr,
    .map_fd_put_ptr = perf_event_fd_array_put_ptr,
};

}  // namespace zavik
