// The files of a slab cache's directory under /sys/kernel/slab: geometry and
// state to read, a few tuning values to write; directory names of mergeable
// caches and the aliases recorded before the directories can be made.
//
// FIXME: the directories themselves (the "slab" kset `slab_kset`, a kobject
// per cache, uevents and alias links, made FULL by `slab_sysfs_init`). Until
// they exist slab_state never reaches FULL: aliases wait on the boot list,
// sysfs_slab_add makes nothing, and a destroyed cache is released at once.
#include "slab.h"

#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/percpu.h>
#include <zavik/string.h>

#include "slub_sysfs.h"

namespace zavik {

namespace {

// Alias names recorded before the directories exist, newest first.
struct saved_alias {
  kmem_cache *s;
  const char *name;
  saved_alias *next;
};
saved_alias *alias_list;

ssize_t slab_size_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", s->size); }
ssize_t object_size_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", s->object_size); }
ssize_t objs_per_slab_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", oo_objects(s->oo)); }
ssize_t order_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", oo_order(s->oo)); }

ssize_t order_store(kmem_cache *s, const char *buf, size_t length) {
  unsigned long order;
  int err = kstrtoul(buf, 10, &order);
  if (err)
    return err;
  if (order > static_cast<unsigned long>(slub_max_order) || order < static_cast<unsigned long>(slub_min_order))
    return -EINVAL;
  calculate_sizes(s, static_cast<int>(order));
  return static_cast<ssize_t>(length);
}

ssize_t min_partial_show(kmem_cache *s, char *buf) { return sprintf(buf, "%lu\n", s->min_partial); }

ssize_t min_partial_store(kmem_cache *s, const char *buf, size_t length) {
  unsigned long min;
  int err = kstrtoul(buf, 10, &min);
  if (err)
    return err;
  s->min_partial = clamp(min, 5ul, 10ul);
  return static_cast<ssize_t>(length);
}

ssize_t cpu_partial_show(kmem_cache *, char *buf) { return sprintf(buf, "%u\n", 0u); }

ssize_t cpu_partial_store(kmem_cache *s, const char *buf, size_t length) {
  unsigned int objects;
  int err = kstrtouint(buf, 10, &objects);
  if (err)
    return err;
  if (objects)
    return -EINVAL;
  flush_cpu_slab(s);
  return static_cast<ssize_t>(length);
}

// The counts over the slabs take a small work buffer, as the per-node totals
// would on a system with several nodes.
enum slabs_count { SO_ALL, SO_PARTIAL_OBJECTS, SO_PARTIAL, SO_CPU };

ssize_t show_slab_objects(kmem_cache *s, char *buf, slabs_count what) {
  auto *total = static_cast<unsigned long *>(kzalloc(sizeof(unsigned long), GFP_KERNEL));
  if (!total)
    return -ENOMEM;
  kmem_cache_node *n = s->node[0];
  switch (what) {
    case SO_ALL:
      break;  // full slabs are on no list, so there is nothing to count them by
    case SO_PARTIAL_OBJECTS:
      *total = count_partial(n, count_inuse);
      break;
    case SO_PARTIAL:
      *total = n->nr_partial;
      break;
    case SO_CPU:
      *total = this_cpu_ptr(s->cpu_slab)->page ? 1 : 0;
      break;
  }
  ssize_t ret = sprintf(buf, "%lu\n", *total);
  kfree(total);
  return ret;
}

ssize_t objects_show(kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_ALL); }
ssize_t objects_partial_show(kmem_cache *s, char *buf) {
  return show_slab_objects(s, buf, SO_PARTIAL_OBJECTS);
}
ssize_t partial_show(kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_PARTIAL); }
ssize_t cpu_slabs_show(kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_CPU); }

ssize_t ctor_show(kmem_cache *s, char *buf) {
  if (!s->ctor)
    return 0;
  return sprintf(buf, "%pS\n", reinterpret_cast<void *>(s->ctor));
}

ssize_t aliases_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", s->refcount < 0 ? 0 : s->refcount - 1); }
ssize_t align_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", s->align); }

ssize_t hwcache_align_show(kmem_cache *s, char *buf) {
  return sprintf(buf, "%d\n", (s->flags & SLAB_HWCACHE_ALIGN) ? 1 : 0);
}

ssize_t reclaim_account_show(kmem_cache *s, char *buf) {
  return sprintf(buf, "%d\n", (s->flags & SLAB_RECLAIM_ACCOUNT) ? 1 : 0);
}

ssize_t reclaim_account_store(kmem_cache *s, const char *buf, size_t length) {
  s->flags &= ~SLAB_RECLAIM_ACCOUNT;
  if (buf[0] == '1')
    s->flags |= SLAB_RECLAIM_ACCOUNT;
  return static_cast<ssize_t>(length);
}

ssize_t destroy_by_rcu_show(kmem_cache *s, char *buf) {
  return sprintf(buf, "%d\n", (s->flags & SLAB_DESTROY_BY_RCU) ? 1 : 0);
}

ssize_t shrink_show(kmem_cache *, char *) { return 0; }

ssize_t shrink_store(kmem_cache *s, const char *buf, size_t length) {
  if (buf[0] != '1')
    return -EINVAL;
  kmem_cache_shrink(s);
  return static_cast<ssize_t>(length);
}

ssize_t reserved_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", s->reserved); }
ssize_t slabs_cpu_partial_show(kmem_cache *, char *buf) { return sprintf(buf, "0(0)\n"); }

constexpr u16 RO = 0400;
constexpr u16 RW = 0600;

}  // namespace

const slab_attribute slab_attrs[] = {
    {"slab_size", RO, slab_size_show, nullptr},
    {"object_size", RO, object_size_show, nullptr},
    {"objs_per_slab", RO, objs_per_slab_show, nullptr},
    {"order", RW, order_show, order_store},
    {"min_partial", RW, min_partial_show, min_partial_store},
    {"cpu_partial", RW, cpu_partial_show, cpu_partial_store},
    {"objects", RO, objects_show, nullptr},
    {"objects_partial", RO, objects_partial_show, nullptr},
    {"partial", RO, partial_show, nullptr},
    {"cpu_slabs", RO, cpu_slabs_show, nullptr},
    {"ctor", RO, ctor_show, nullptr},
    {"aliases", RO, aliases_show, nullptr},
    {"align", RO, align_show, nullptr},
    {"hwcache_align", RO, hwcache_align_show, nullptr},
    {"reclaim_account", RW, reclaim_account_show, reclaim_account_store},
    {"destroy_by_rcu", RO, destroy_by_rcu_show, nullptr},
    {"shrink", RW, shrink_show, shrink_store},
    {"reserved", RO, reserved_show, nullptr},
    {"slabs_cpu_partial", RO, slabs_cpu_partial_show, nullptr},
};
const size_t slab_attr_count = ARRAY_SIZE(slab_attrs);

const slab_attribute *slab_attr_find(const char *name) {
  for (const slab_attribute &a : slab_attrs)
    if (!strcmp(a.name, name))
      return &a;
  return nullptr;
}

ssize_t slab_attr_show(kmem_cache *s, const slab_attribute *attr, char *buf) {
  if (!attr->show)
    return -EIO;
  return attr->show(s, buf);
}

ssize_t slab_attr_store(kmem_cache *s, const slab_attribute *attr, const char *buf, size_t len) {
  if (!attr->store)
    return -EIO;
  return attr->store(s, buf, len);
}

void create_unique_id(kmem_cache *s, char *name) {
  char *p = name;
  *p++ = ':';
  if (s->flags & SLAB_CACHE_DMA)
    *p++ = 'd';
  if (s->flags & SLAB_RECLAIM_ACCOUNT)
    *p++ = 'a';
  if (s->flags & SLAB_CONSISTENCY_CHECKS)
    *p++ = 'F';
  if (p != name + 1)
    *p++ = '-';
  p += sprintf(p, "%07d", s->size);
  BUG_ON(p > name + 63);
}

int sysfs_slab_add(kmem_cache *s) {
  INIT_WORK(&s->kobj_remove_work, sysfs_slab_remove_workfn);
  // FIXME: with the "slab" kset (`slab_kset`): the directory (the cache name
  // for an unmergeable cache, create_unique_id otherwise), the attribute
  // group, the "add" uevent and the first alias link.
  return 0;
}

int sysfs_slab_alias(kmem_cache *s, const char *name) {
  // FIXME: once slab_state is FULL (`slab_sysfs_init`) the link is made here at once.
  auto *al = static_cast<saved_alias *>(kmalloc(sizeof(saved_alias), GFP_KERNEL));
  if (!al)
    return -ENOMEM;
  al->s = s;
  al->name = name;
  al->next = alias_list;
  alias_list = al;
  return 0;
}

void sysfs_slab_unlink(kmem_cache *) {
  // FIXME: removes the directory once there is one (`slab_kset`).
}

void sysfs_slab_release(kmem_cache *s) {
  // Without a directory nothing else holds the cache: release it now, with
  // the alias names still waiting for it.
  for (saved_alias **pp = &alias_list; *pp;) {
    saved_alias *al = *pp;
    if (al->s == s) {
      *pp = al->next;
      kfree(al);
    } else {
      pp = &al->next;
    }
  }
  slab_kmem_cache_release(s);
}

void sysfs_slab_remove_workfn(work_struct *) {
  // FIXME: sends the "remove" uevent and drops the kobject reference taken
  // at shutdown (`slab_kset`).
}

size_t slab_saved_aliases(const kmem_cache *s) {
  size_t n = 0;
  for (saved_alias *al = alias_list; al; al = al->next)
    n += al->s == s;
  return n;
}

}  // namespace zavik
