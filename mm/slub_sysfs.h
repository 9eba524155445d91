// The attribute files of a slab cache directory, by name, with their mode and
// read and write operations (a missing one reports -EIO).
#pragma once

#include <zavik/sysfs.h>
#include <zavik/types.h>

namespace zavik {

struct kmem_cache;

struct slab_attribute {
  attribute attr;  // name and mode
  ssize_t (*show)(kmem_cache *s, char *buf);
  ssize_t (*store)(kmem_cache *s, const char *buf, size_t length);
};

// In directory order.
extern slab_attribute slab_attrs[];
extern const size_t slab_attr_count;

const slab_attribute *slab_attr_find(const char *name);
// Reads into a page-sized buffer: the length, or a negative error.
ssize_t slab_attr_show(kmem_cache *s, const slab_attribute *attr, char *buf);
// The length written, or a negative error.
ssize_t slab_attr_store(kmem_cache *s, const slab_attribute *attr, const char *buf, size_t len);
// The "slab" set (/sys/kernel/slab) once slab_sysfs_init has made it.
extern kset *slab_kset;
// Makes the set and the directories of the caches and aliases made so far;
// from then on caches get theirs as they are created.
int slab_sysfs_init();
// Alias names of the cache still waiting for its directory.
size_t slab_saved_aliases(const kmem_cache *s);

}  // namespace zavik
