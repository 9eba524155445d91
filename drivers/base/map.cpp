// The device-number map: 255 chains by major, each sorted by range so the
// most specific registration is met first, all ending at the base entry.
#include <zavik/errno.h>
#include <zavik/kdev_t.h>
#include <zavik/kobj_map.h>
#include <zavik/module.h>
#include <zavik/mutex.h>
#include <zavik/slab.h>

namespace zavik {

namespace {

constexpr unsigned CHAINS = 255;

struct probe {
  probe *next;
  u32 dev;
  u32 range;
  module *owner;
  kobj_probe_t *get;
  int (*lock)(u32 dev, void *data);
  void *data;
};

// The number of chains a range starting at dev spans, at most all of them.
unsigned chains_spanned(u32 dev, u32 range) {
  u32 n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
  return n > CHAINS ? CHAINS : static_cast<unsigned>(n);
}

}  // namespace

struct kobj_map {
  probe *probes[CHAINS];
  mutex *lock;
};

int kobj_map(struct kobj_map *domain, u32 dev, unsigned long range_arg, module *owner, kobj_probe_t *get,
             int (*lock)(u32, void *), void *data) {
  u32 range = static_cast<u32>(range_arg);
  unsigned n = chains_spanned(dev, range);
  unsigned index = MAJOR(dev);
  probe *p = static_cast<probe *>(kmalloc_array(n, sizeof(probe), GFP_KERNEL));
  if (!p)
    return -ENOMEM;
  for (unsigned i = 0; i < n; i++) {
    p[i].owner = owner;
    p[i].get = get;
    p[i].lock = lock;
    p[i].dev = dev;
    p[i].range = range;
    p[i].data = data;
  }
  mutex_lock(domain->lock);
  for (unsigned i = 0; i < n; i++, p++) {
    probe **s = &domain->probes[(index + i) % CHAINS];
    while (*s && (*s)->range < range)
      s = &(*s)->next;
    p->next = *s;
    *s = p;
  }
  mutex_unlock(domain->lock);
  return 0;
}

void kobj_unmap(struct kobj_map *domain, u32 dev, unsigned long range_arg) {
  u32 range = static_cast<u32>(range_arg);
  unsigned n = chains_spanned(dev, range);
  unsigned index = MAJOR(dev);
  probe *found = nullptr;
  mutex_lock(domain->lock);
  for (unsigned i = 0; i < n; i++) {
    for (probe **s = &domain->probes[(index + i) % CHAINS]; *s; s = &(*s)->next) {
      probe *p = *s;
      if (p->dev == dev && p->range == range) {
        *s = p->next;
        if (!found)
          found = p;
        break;
      }
    }
  }
  mutex_unlock(domain->lock);
  kfree(found);
}

kobject *kobj_lookup(struct kobj_map *domain, u32 dev, int *index) {
  u32 best = ~0u;
retry:
  mutex_lock(domain->lock);
  for (probe *p = domain->probes[MAJOR(dev) % CHAINS]; p; p = p->next) {
    if (p->dev > dev || static_cast<u32>(p->dev + p->range - 1) < dev)
      continue;
    if (p->range - 1 >= best)
      break;
    if (!try_module_get(p->owner))
      continue;
    module *owner = p->owner;
    void *data = p->data;
    kobj_probe_t *get = p->get;
    best = p->range - 1;
    *index = static_cast<int>(dev - p->dev);
    if (p->lock && p->lock(dev, data) < 0) {
      module_put(owner);
      continue;
    }
    mutex_unlock(domain->lock);
    kobject *kobj = get(dev, index, data);
    // The probe's own module reference is no longer needed.
    module_put(owner);
    if (kobj)
      return kobj;
    goto retry;
  }
  mutex_unlock(domain->lock);
  return nullptr;
}

struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, mutex *lock) {
  struct kobj_map *p = static_cast<struct kobj_map *>(kmalloc(sizeof(struct kobj_map), GFP_KERNEL));
  probe *base = static_cast<probe *>(kzalloc(sizeof(probe), GFP_KERNEL));
  if (!p || !base) {
    kfree(p);
    kfree(base);
    return nullptr;
  }
  base->dev = 1;
  base->range = ~0u;
  base->get = base_probe;
  for (unsigned i = 0; i < CHAINS; i++)
    p->probes[i] = base;
  p->lock = lock;
  return p;
}

}  // namespace zavik
