// What the map-type files share among themselves: the hash and array
// operations that maps of maps build on, and the template checks.
#pragma once

#include <zavik/bpf.h>

namespace zavik {

// Hash tables (hashtab.cpp).
bpf_map *htab_map_alloc(const bpf_attr *attr);
void htab_map_free(bpf_map *map);
int htab_map_get_next_key(bpf_map *map, void *key, void *next_key);
int htab_map_update_elem(bpf_map *map, void *key, void *value, u64 map_flags);
int htab_map_delete_elem(bpf_map *map, void *key);
// The value of key's element, or NULL; under RCU.
void *htab_map_lookup_elem(bpf_map *map, void *key);
// Calls fn with every element's value (the table no longer changes).
void htab_for_each_value(bpf_map *map, void (*fn)(bpf_map *map, void *value));

// Arrays (arraymap.cpp).
bpf_map *array_map_alloc(const bpf_attr *attr);
void array_map_free(bpf_map *map);
// The key after key in a map indexed by a u32 below max_entries (the
// first for none or one out of range); -ENOENT after the last.
int array_map_get_next_key(bpf_map *map, void *key, void *next_key);
// Whether an update of index with map_flags may go ahead in such a map,
// where every element exists: -EINVAL for unknown flags, -E2BIG for an
// index out of range, -EEXIST for an insert-only update.
[[nodiscard]] int index_map_update_check(const bpf_map *map, u32 index, u64 map_flags);
void *array_map_lookup_elem(bpf_map *map, void *key);
bpf_map *fd_array_map_alloc(const bpf_attr *attr);
void fd_array_map_free(bpf_map *map);
int fd_array_map_delete_elem(bpf_map *map, void *key);
void *fd_array_map_lookup_elem(bpf_map *map, void *key);

// Maps of maps (map_in_map.cpp).
bpf_map *bpf_map_meta_alloc(int inner_map_ufd);
void bpf_map_meta_free(bpf_map *map_meta);
void *bpf_map_fd_get_ptr(bpf_map *map, file *map_file, int ufd);
void bpf_map_fd_put_ptr(void *ptr);
u32 bpf_map_fd_sys_lookup_elem(void *ptr);

}  // namespace zavik
