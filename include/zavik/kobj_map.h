// The device-number map: for a device number, the object serving it. Each
// registered range carries a probe that returns the serving kobject; a base
// probe answers for numbers no registration covers.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct kobject;
struct module;
struct mutex;
struct kobj_map;

using kobj_probe_t = kobject *(u32 dev, int *index, void *data);

// A map whose every chain ends at the base probe; NULL when out of memory.
struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, mutex *lock);
// Maps the range of numbers from dev; 0 or -ENOMEM.
int kobj_map(struct kobj_map *domain, u32 dev, unsigned long range, module *owner, kobj_probe_t *probe,
             int (*lock)(u32 dev, void *data), void *data);
// Removes the registration with exactly this first number and range.
void kobj_unmap(struct kobj_map *domain, u32 dev, unsigned long range);
// The object for dev (index: dev less the range's first number), or NULL.
kobject *kobj_lookup(struct kobj_map *domain, u32 dev, int *index);

}  // namespace zavik
