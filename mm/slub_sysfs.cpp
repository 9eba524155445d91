// The directories of slab caches under /sys/kernel/slab: geometry and state
// to read, a few tuning values to write. A cache that may be merged lives
// under a generated unique name with a link per cache name that shares it.
// Until slab_sysfs_init makes the "slab" set (slab_state FULL), aliases wait
// on a boot list and a destroyed cache is released at once.
#include "slab.h"

#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/percpu.h>
#include <zavik/string.h>
#include <zavik/init.h>
#include <zavik/kobject.h>
#include <zavik/printk.h>
#include <zavik/sysfs.h>
#include <zavik/workqueue.h>

#include "slub_sysfs.h"

namespace zavik {

namespace {

// Alias names recorded before the directories exist, newest first.
struct saved_alias {
  // Release and slab_saved_aliases match entries by this address, so an entry must not outlive its
  // cache.
  kmem_cache *s;
  // Kept as the caller's pointer, not copied: the string has to stay valid until the entry is
  // linked or dropped.
  const char *name;
  saved_alias *next;
};
// Pushed by sysfs_slab_alias, drained by slab_sysfs_init, and pruned by sysfs_slab_release when a
// cache dies first.
saved_alias *alias_list;

// Like the other show functions, returns what sprintf returns: the number of characters written,
// without the terminator.
ssize_t slab_size_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", s->size); }
ssize_t object_size_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", s->object_size); }
// The object count and the page order are both unpacked from the one field s->oo.
ssize_t objs_per_slab_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", oo_objects(s->oo)); }
ssize_t order_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", oo_order(s->oo)); }

ssize_t order_store(kmem_cache *s, const char *buf, size_t length) {
  unsigned long order;
  int err = kstrtoul(buf, 10, &order);
  if (err)
    return err;
  // Both bounds are allowed values. With a minimum of 0 and a maximum of 3, writing 3 passes and 4
  // gives -EINVAL. The casts keep the comparison unsigned, like the parsed value.
  if (order > static_cast<unsigned long>(slub_max_order) || order < static_cast<unsigned long>(slub_min_order))
    return -EINVAL;
  calculate_sizes(s, static_cast<int>(order));
  // Returning the full length tells sysfs that the whole write was consumed; a shorter count would
  // make the writer send the rest again.
  return static_cast<ssize_t>(length);
}

ssize_t min_partial_show(kmem_cache *s, char *buf) { return sprintf(buf, "%lu\n", s->min_partial); }

ssize_t min_partial_store(kmem_cache *s, const char *buf, size_t length) {
  unsigned long min;
  int err = kstrtoul(buf, 10, &min);
  if (err)
    return err;
  // An out-of-range number is pulled to the nearest bound, not refused: 3 stores 5, 7 stores 7, 50
  // stores 10. The writer sees success each time and has to read the file back to learn the value
  // in force.
  s->min_partial = clamp(min, 5ul, 10ul);
  return static_cast<ssize_t>(length);
}

ssize_t cpu_partial_show(kmem_cache *, char *buf) { return sprintf(buf, "%u\n", 0u); }

ssize_t cpu_partial_store(kmem_cache *s, const char *buf, size_t length) {
  unsigned int objects;
  int err = kstrtouint(buf, 10, &objects);
  if (err)
    return err;
  // Zero is the one value accepted, matching the constant 0 that cpu_partial_show prints. Writing
  // it still has an effect, as it flushes the cache's cpu slab.
  if (objects)
    return -EINVAL;
  flush_cpu_slab(s);
  return static_cast<ssize_t>(length);
}

// The counts over the slabs take a small work buffer, as the per-node totals
// would on a system with several nodes.
enum slabs_count { SO_ALL, SO_PARTIAL_OBJECTS, SO_PARTIAL, SO_CPU };

ssize_t show_slab_objects(kmem_cache *s, char *buf, slabs_count what) {
  // Zeroed on allocation, which SO_ALL relies on: that case stores nothing, so the "objects" file
  // prints 0.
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
    // Either 0 or 1: whether the current processor's cpu_slab holds a page at this moment.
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
  // A cache without a constructor reads as an empty file, not as an error.
  if (!s->ctor)
    return 0;
  // %pS prints the symbol name and offset instead of a raw address.
  return sprintf(buf, "%pS\n", reinterpret_cast<void *>(s->ctor));
}

// The first user of the cache is not an alias, so a refcount of 3 prints 2. A negative refcount
// prints 0.
ssize_t aliases_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", s->refcount < 0 ? 0 : s->refcount - 1); }
ssize_t align_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", s->align); }

ssize_t hwcache_align_show(kmem_cache *s, char *buf) {
  return sprintf(buf, "%d\n", (s->flags & SLAB_HWCACHE_ALIGN) ? 1 : 0);
}

ssize_t reclaim_account_show(kmem_cache *s, char *buf) {
  return sprintf(buf, "%d\n", (s->flags & SLAB_RECLAIM_ACCOUNT) ? 1 : 0);
}

ssize_t reclaim_account_store(kmem_cache *s, const char *buf, size_t length) {
  // Clearing first makes the first character decide alone: "1" sets the flag, while "0", "yes" or
  // anything else leaves it cleared. No input is refused.
  s->flags &= ~SLAB_RECLAIM_ACCOUNT;
  if (buf[0] == '1')
    s->flags |= SLAB_RECLAIM_ACCOUNT;
  return static_cast<ssize_t>(length);
}

ssize_t destroy_by_rcu_show(kmem_cache *s, char *buf) {
  return sprintf(buf, "%d\n", (s->flags & SLAB_DESTROY_BY_RCU) ? 1 : 0);
}

// Reading gives an empty file. Having a show function at all keeps slab_attr_show from answering
// -EIO.
ssize_t shrink_show(kmem_cache *, char *) { return 0; }

ssize_t shrink_store(kmem_cache *s, const char *buf, size_t length) {
  // Only the first character is checked, so the newline that echo appends does no harm.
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

// Each row is name and mode, then show, then store. The RO rows have a null store, which
// slab_attr_store turns into -EIO. The embedded attribute is what sysfs gets to see, so rows must
// stay in place once slab_attr_list points at them.
slab_attribute slab_attrs[] = {
    {{"slab_size", RO}, slab_size_show, nullptr},
    {{"object_size", RO}, object_size_show, nullptr},
    {{"objs_per_slab", RO}, objs_per_slab_show, nullptr},
    {{"order", RW}, order_show, order_store},
    {{"min_partial", RW}, min_partial_show, min_partial_store},
    {{"cpu_partial", RW}, cpu_partial_show, cpu_partial_store},
    {{"objects", RO}, objects_show, nullptr},
    {{"objects_partial", RO}, objects_partial_show, nullptr},
    {{"partial", RO}, partial_show, nullptr},
    {{"cpu_slabs", RO}, cpu_slabs_show, nullptr},
    {{"ctor", RO}, ctor_show, nullptr},
    {{"aliases", RO}, aliases_show, nullptr},
    {{"align", RO}, align_show, nullptr},
    {{"hwcache_align", RO}, hwcache_align_show, nullptr},
    {{"reclaim_account", RW}, reclaim_account_show, reclaim_account_store},
    {{"destroy_by_rcu", RO}, destroy_by_rcu_show, nullptr},
    {{"shrink", RW}, shrink_show, shrink_store},
    {{"reserved", RO}, reserved_show, nullptr},
    {{"slabs_cpu_partial", RO}, slabs_cpu_partial_show, nullptr},
};
// Defined here because the header declares the array without a size, so other files cannot compute
// the count.
const size_t slab_attr_count = ARRAY_SIZE(slab_attrs);

const slab_attribute *slab_attr_find(const char *name) {
  for (const slab_attribute &a : slab_attrs)
    if (!strcmp(a.attr.name, name))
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

// Builds the directory name from the properties that shared caches have in common. Size 192
// without flags gives ":0000192"; with SLAB_RECLAIM_ACCOUNT it gives ":a-0000192".
void create_unique_id(kmem_cache *s, char *name) {
  char *p = name;
  *p++ = ':';
  if (s->flags & SLAB_CACHE_DMA)
    *p++ = 'd';
  if (s->flags & SLAB_RECLAIM_ACCOUNT)
    *p++ = 'a';
  if (s->flags & SLAB_CONSISTENCY_CHECKS)
    *p++ = 'F';
  // The dash separates letters from digits, so it is added only if at least one flag letter
  // followed the colon.
  if (p != name + 1)
    *p++ = '-';
  p += sprintf(p, "%07d", s->size);
  // p stands on the terminating zero, so name + 63 is the last position that fits the 64 bytes
  // sysfs_slab_add allocates.
  BUG_ON(p > name + 63);
}

kset *slab_kset;

namespace {

kmem_cache *kobj_to_cache(kobject *kobj) { return container_of(kobj, kmem_cache, kobj); }

// Sysfs passes only the embedded kobject and attribute; container_of steps back from each to the
// cache and the table row around it.
ssize_t slab_sysfs_show(kobject *kobj, attribute *attr, char *buf) {
  return slab_attr_show(kobj_to_cache(kobj), container_of(attr, slab_attribute, attr), buf);
}

ssize_t slab_sysfs_store(kobject *kobj, attribute *attr, const char *buf, size_t len) {
  return slab_attr_store(kobj_to_cache(kobj), container_of(attr, slab_attribute, attr), buf, len);
}

const sysfs_ops slab_sysfs_ops = {slab_sysfs_show, slab_sysfs_store};

// The last reference to a cache's kobject frees the cache.
void kmem_cache_release(kobject *kobj) { slab_kmem_cache_release(kobj_to_cache(kobj)); }

const kobj_type slab_ktype = {kmem_cache_release, &slab_sysfs_ops, nullptr, nullptr, nullptr};

// Only the caches' own objects send uevents.
int uevent_filter(kset *, kobject *kobj) { return kobj->ktype == &slab_ktype; }
const kset_uevent_ops slab_uevent_ops = {uevent_filter, nullptr, nullptr};

// The extra slot stays null and ends the list for sysfs. The others are filled by slab_sysfs_init
// before any directory is made.
attribute *slab_attr_list[ARRAY_SIZE(slab_attrs) + 1];
const attribute_group slab_attr_group = {nullptr, nullptr, nullptr, slab_attr_list, nullptr};

int make_alias_link(kmem_cache *s, const char *name) {
  // A link of this name may remain from an earlier cache, and creating over an existing name
  // fails, so the old one goes first.
  sysfs_remove_link(&slab_kset->kobj, name);
  return sysfs_create_link(&slab_kset->kobj, &s->kobj, name);
}

// A directory that could not be made leaves the cache to its creator: the
// kobject keeps its creation reference but neither a name nor a place in
// the set, so the creator's own clean-up (or a later destroy) frees it.
void abandon_kobject(kmem_cache *s) {
  // The name may point into read-only data instead of the heap; kfree_const frees it only in the
  // latter case.
  kfree_const(s->kobj.name);
  s->kobj.name = nullptr;
}

}  // namespace

int sysfs_slab_add(kmem_cache *s) {
  INIT_WORK(&s->kobj_remove_work, sysfs_slab_remove_workfn);
  kobject_init(&s->kobj, &slab_ktype);
  // Success without a directory: slab_sysfs_init calls this again for each cache on slab_caches
  // once the set exists.
  if (!slab_kset)
    return 0;
  bool unmergeable = slab_unmergeable(s);
  char *id = nullptr;
  const char *name = s->name;
  if (unmergeable) {
    // An unmergeable cache uses its own name for the directory, so a leftover alias link of that
    // name must make way.
    sysfs_remove_link(&slab_kset->kobj, s->name);
  } else {
    id = static_cast<char *>(kmalloc(64, GFP_KERNEL));
    if (!id)
      return -ENOMEM;
    create_unique_id(s, id);
    name = id;
  }
  // Must precede kobject_add: with a null parent, the kset decides where the directory goes.
  s->kobj.kset = slab_kset;
  int err = kobject_add(&s->kobj, nullptr, "%s", name);
  if (!err) {
    err = sysfs_create_group(&s->kobj, &slab_attr_group);
    // Takes the directory back out, so a cache is never left visible without its files.
    if (err)
      kobject_del(&s->kobj);
  }
  if (err) {
    abandon_kobject(s);
    kfree(id);
    return err;
  }
  // Sent after the attribute group exists, so a listener reacting to the event finds the files.
  kobject_uevent(&s->kobj, KOBJ_ADD);
  if (!unmergeable)
    make_alias_link(s, s->name);  // a missing first link leaves the directory usable
  // The kobject holds its own copy of the generated name, so the buffer can go on success as on
  // failure.
  kfree(id);
  return 0;
}

int sysfs_slab_alias(kmem_cache *s, const char *name) {
  if (slab_state == FULL)
    return make_alias_link(s, name);
  auto *al = static_cast<saved_alias *>(kmalloc(sizeof(saved_alias), GFP_KERNEL));
  if (!al)
    return -ENOMEM;
  al->s = s;
  al->name = name;
  al->next = alias_list;
  alias_list = al;
  return 0;
}

// Takes the directory away but drops no reference, so the cache itself lives on until
// sysfs_slab_release. The state_in_sysfs test skips a cache whose directory could not be made.
void sysfs_slab_unlink(kmem_cache *s) {
  if (slab_state >= FULL && s->kobj.state_in_sysfs)
    kobject_del(&s->kobj);
}

void sysfs_slab_release(kmem_cache *s) {
  if (slab_state >= FULL) {
    // The cache may be freed inside this call, through kmem_cache_release, so s must not be used
    // afterwards.
    kobject_put(&s->kobj);
    return;
  }
  // Without a directory nothing else holds the cache: release it now, with
  // the alias names still waiting for it.
  for (saved_alias **pp = &alias_list; *pp;) {
    saved_alias *al = *pp;
    // On a match pp stays put, because *pp already names the next entry; advancing as well would
    // skip one of two neighbouring matches.
    if (al->s == s) {
      *pp = al->next;
      kfree(al);
    } else {
      pp = &al->next;
    }
  }
  slab_kmem_cache_release(s);
}

void sysfs_slab_remove_workfn(work_struct *work) {
  kmem_cache *s = container_of(work, kmem_cache, kobj_remove_work);
  if (s->kobj.state_in_sysfs)
    kobject_uevent(&s->kobj, KOBJ_REMOVE);
  // This may free the cache and the work item embedded in it, so it has to come last.
  kobject_put(&s->kobj);
}

int slab_sysfs_init() {
  // Held to the end, so the walk over slab_caches and the draining of alias_list form one step for
  // others taking slab_mutex.
  mutex_lock(&slab_mutex);
  for (size_t i = 0; i < ARRAY_SIZE(slab_attrs); i++)
    slab_attr_list[i] = &slab_attrs[i].attr;
  slab_kset = kset_create_and_add("slab", &slab_uevent_ops, kernel_kobj);
  // On failure slab_state stays below FULL, so aliases go on being saved and caches go on being
  // released directly.
  if (!slab_kset) {
    mutex_unlock(&slab_mutex);
    pr_err("Cannot register slab subsystem.\n");
    return -ENOSYS;
  }
  slab_state = FULL;
  kmem_cache *s;
  // Directories come before the saved aliases, since each link needs its cache's kobject in sysfs
  // as a target. A failure is logged and the remaining caches still get their turn.
  list_for_each_entry(s, &slab_caches, list) {
    if (sysfs_slab_add(s))
      pr_err("SLUB: Unable to add boot slab %s to sysfs\n", s->name);
  }
  while (alias_list) {
    saved_alias *al = alias_list;
    alias_list = al->next;
    if (make_alias_link(al->s, al->name))
      pr_err("SLUB: Unable to add boot slab alias %s to sysfs\n", al->name);
    // Freed even if the link failed: the alias is not tried again.
    kfree(al);
  }
  mutex_unlock(&slab_mutex);
  return 0;
}
device_initcall(slab_sysfs_init);

// Walks the list without taking a lock itself. Once slab_sysfs_init has drained the list, the
// result is 0.
size_t slab_saved_aliases(const kmem_cache *s) {
  size_t n = 0;
  for (saved_alias *al = alias_list; al; al = al->next)
    n += al->s == s;
  return n;
}

}  // namespace zavik
