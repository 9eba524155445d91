// Maps of maps: array and hash maps whose values are inner maps. Every inner
// map must match the template taken from the map named at creation; user
// space stores a descriptor and reads back the inner map's identifier.
#include <zavik/bpf.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/gfp.h>
#include <zavik/rcupdate.h>
#include <zavik/slab.h>

#include "map_types.h"

namespace zavik {

// Lets a map hold other maps: each slot of an outer array or hash stores a counted pointer to an
// inner map. Creation copies the shape of a sample inner map into a template that the outer map
// keeps. An update turns the user's descriptor into a map pointer, compares that map with the
// template and takes a reference, which the put hook later gives back. Programs looking up a key
// receive the inner map itself, while user space receives its identifier.
bpf_map *bpf_map_meta_alloc(int inner_map_ufd) {
  fd_ref f(fdget(static_cast<unsigned>(inner_map_ufd)));
  bpf_map *inner_map = __bpf_map_get(f.get());
  if (IS_ERR(inner_map))
    return inner_map;
  // A program array's owner binding cannot be shared through a template.
  if (inner_map->map_type == BPF_MAP_TYPE_PROG_ARRAY)
    return ERR_PTR<bpf_map>(-ENOTSUPP);
  // One level of nesting only.
  if (inner_map->inner_map_meta)
    return ERR_PTR<bpf_map>(-EINVAL);
  // Only a plain array needs the larger record, because index_mask lies in bpf_array, outside the
  // embedded bpf_map.
  bool is_array = inner_map->map_type == BPF_MAP_TYPE_ARRAY;
  size_t meta_size = is_array ? sizeof(bpf_array) : sizeof(bpf_map);
  // Zeroed memory leaves the template with no references, identifier or user. It is never counted,
  // so bpf_map_meta_free releases it with a bare kfree.
  auto *meta = static_cast<bpf_map *>(kzalloc(meta_size, GFP_BPF_MAP));
  if (!meta)
    return ERR_PTR<bpf_map>(-ENOMEM);
  meta->map_type = inner_map->map_type;
  meta->key_size = inner_map->key_size;
  meta->value_size = inner_map->value_size;
  meta->map_flags = inner_map->map_flags;
  meta->max_entries = inner_map->max_entries;
  meta->ops = inner_map->ops;
  if (is_array) {
    meta->unpriv_array = inner_map->unpriv_array;
    container_of(meta, bpf_array, map)->index_mask = container_of(inner_map, bpf_array, map)->index_mask;
  }
  return meta;
}

void bpf_map_meta_free(bpf_map *map_meta) { kfree(map_meta); }

namespace {

// ops needs no comparison, since map_create picks it from map_type. With a template of 16 entries,
// an inner map of 32 is refused even if all else agrees.
bool bpf_map_meta_equal(const bpf_map *meta0, const bpf_map *meta1) {
  return meta0->map_type == meta1->map_type && meta0->key_size == meta1->key_size &&
         meta0->value_size == meta1->value_size && meta0->map_flags == meta1->map_flags &&
         meta0->max_entries == meta1->max_entries;
}

}  // namespace

// The held file keeps inner_map alive until bpf_map_inc has taken the slot's own reference.
// Passing false leaves usercnt alone, so a slot does not count as a user-space holder. The result
// is an error pointer on failure, never null.
void *bpf_map_fd_get_ptr(bpf_map *map, file *, int ufd) {
  fd_ref f(fdget(static_cast<unsigned>(ufd)));
  bpf_map *inner_map = __bpf_map_get(f.get());
  if (IS_ERR(inner_map))
    return inner_map;
  if (!bpf_map_meta_equal(map->inner_map_meta, inner_map))
    return ERR_PTR<void>(-EINVAL);
  return bpf_map_inc(inner_map, false);
}

void bpf_map_fd_put_ptr(void *ptr) { bpf_map_put(static_cast<bpf_map *>(ptr)); }

// Only the identifier goes out, and user space can turn it into a descriptor with
// BPF_MAP_GET_FD_BY_ID.
u32 bpf_map_fd_sys_lookup_elem(void *ptr) { return static_cast<bpf_map *>(ptr)->id; }

namespace {

// A map of maps: the template of the inner map named by the attribute
// first (its errors come first), then the outer map alloc makes; a failure
// of either frees what was made.
bpf_map *map_of_maps_alloc(const bpf_attr *attr, bpf_map *(*alloc)(const bpf_attr *attr)) {
  bpf_map *meta = bpf_map_meta_alloc(static_cast<int>(attr->create.inner_map_fd));
  if (IS_ERR(meta))
    return meta;
  bpf_map *map = alloc(attr);
  if (IS_ERR(map)) {
    bpf_map_meta_free(meta);
    return map;
  }
  // The outer map owns the template from here. No other task can reach the map yet, because
  // map_create gives it an identifier and a descriptor only after this returns.
  map->inner_map_meta = meta;
  return map;
}

bpf_map *array_of_map_alloc(const bpf_attr *attr) { return map_of_maps_alloc(attr, fd_array_map_alloc); }

// The slots must be emptied before the storage goes, since the pointers to the inner maps live in
// it.
void array_of_map_free(bpf_map *map) {
  bpf_map_meta_free(map->inner_map_meta);
  map->inner_map_meta = nullptr;
  // Every slot drops its inner map.
  for (u32 i = 0; i < map->max_entries; i++)
    (void)fd_array_map_delete_elem(map, &i);
  fd_array_map_free(map);
}

// Returns the inner map stored in the slot, not the slot's address. Both an index out of range and
// an empty slot give null.
void *array_of_map_lookup_elem(bpf_map *map, void *key) {
  bpf_array *array = container_of(map, bpf_array, map);
  u32 index = *static_cast<u32 *>(key);
  if (index >= map->max_entries)
    return nullptr;
  return __atomic_load_n(&array->ptrs[index & array->index_mask], __ATOMIC_ACQUIRE);
}

// The outer hash holds a descriptor per key: a u32 value.
bpf_map *htab_of_map_outer_alloc(const bpf_attr *attr) {
  if (attr->create.value_size != sizeof(u32))
    return ERR_PTR<bpf_map>(-EINVAL);
  return htab_map_alloc(attr);
}

bpf_map *htab_of_map_alloc(const bpf_attr *attr) { return map_of_maps_alloc(attr, htab_of_map_outer_alloc); }

// value is the address of the stored pointer, hence the extra dereference.
void put_inner_map(bpf_map *, void *value) { bpf_map_put(*static_cast<bpf_map **>(value)); }

void htab_of_map_free(bpf_map *map) {
  bpf_map_meta_free(map->inner_map_meta);
  map->inner_map_meta = nullptr;
  htab_for_each_value(map, put_inner_map);
  htab_map_free(map);
}

// The table returns the address of the element's value, and the second load fetches the inner map
// from it.
void *htab_of_map_lookup_elem(bpf_map *map, void *key) {
  auto *inner_map = static_cast<bpf_map **>(htab_map_lookup_elem(map, key));
  return inner_map ? __atomic_load_n(inner_map, __ATOMIC_ACQUIRE) : nullptr;
}

}  // namespace

int bpf_fd_htab_map_lookup_elem(bpf_map *map, void *key, u32 *value) {
  if (!map->ops->map_fd_sys_lookup_elem)
    return -ENOTSUPP;
  // Held across both the lookup and the hook, which reads the identifier out of the inner map.
  rcu_read_guard rcu;
  auto *ptr = static_cast<void **>(htab_map_lookup_elem(map, key));
  int ret = -ENOENT;
  if (ptr) {
    *value = map->ops->map_fd_sys_lookup_elem(__atomic_load_n(ptr, __ATOMIC_ACQUIRE));
    ret = 0;
  }
  return ret;
}

int bpf_fd_htab_map_update_elem(bpf_map *map, file *map_file, void *key, void *value, u64 map_flags) {
  int ufd = *static_cast<int *>(value);
  void *ptr = map->ops->map_fd_get_ptr(map, map_file, ufd);
  if (IS_ERR(ptr))
    return PTR_ERR<int>(ptr);
  // The table is handed the address of ptr, so the element stores the map pointer and not the
  // user's descriptor. On success the element owns the reference taken above; on failure it is
  // dropped here.
  int ret = htab_map_update_elem(map, key, &ptr, map_flags);
  if (ret)
    map->ops->map_fd_put_ptr(ptr);
  return ret;
}

// There is no map_update_elem entry: the system call sends updates of this type to
// bpf_fd_array_map_update_elem.
const bpf_map_ops array_of_maps_map_ops = {
    .map_alloc = array_of_map_alloc,
    .map_free = array_of_map_free,
    .map_get_next_key = array_map_get_next_key,
    .map_lookup_elem = array_of_map_lookup_elem,
    .map_delete_elem = fd_array_map_delete_elem,
    .map_fd_get_ptr = bpf_map_fd_get_ptr,
    .map_fd_put_ptr = bpf_map_fd_put_ptr,
    .map_fd_sys_lookup_elem = bpf_map_fd_sys_lookup_elem,
};

// Updates likewise bypass this table and go through bpf_fd_htab_map_update_elem, which calls the
// get and put hooks below.
const bpf_map_ops htab_of_maps_map_ops = {
    .map_alloc = htab_of_map_alloc,
    .map_free = htab_of_map_free,
    .map_get_next_key = htab_map_get_next_key,
    .map_lookup_elem = htab_of_map_lookup_elem,
    .map_delete_elem = htab_map_delete_elem,
    .map_fd_get_ptr = bpf_map_fd_get_ptr,
    .map_fd_put_ptr = bpf_map_fd_put_ptr,
    .map_fd_sys_lookup_elem = bpf_map_fd_sys_lookup_elem,
};

}  // namespace zavik
