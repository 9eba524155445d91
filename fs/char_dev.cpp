// Character device numbers: regions of numbers registered by driver name,
// and the map from a number to the live cdev that serves it.
#include <zavik/cdev.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/kdev_t.h>
#include <zavik/kmod.h>
#include <zavik/kobj_map.h>
#include <zavik/module.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Keeps two records of character device numbers: hash chains of reserved ranges, and a map from
// numbers to the cdev objects that serve them. A driver reserves a range, then makes a cdev live
// with cdev_add; __register_chrdev does both. Opening a device node enters through chrdev_open,
// which finds the cdev, caches it in the inode and swaps the file's operations for the driver's.
// Reserving alone makes nothing openable, since opens consult the map and not the chains. Each
// cdev is reference counted, and its memory or its parent is let go only from the kobject release
// callbacks.
constexpr unsigned CHRDEV_HASH = 255;
// Dynamic majors: first 254 down to 235, then 511 down to 385.
constexpr unsigned DYN_HIGH_START = 254, DYN_HIGH_END = 234;
constexpr unsigned DYN_EXT_START = 511, DYN_EXT_END = 384;

// One reserved range of minors within a single major. The cdev field is set only by
// __register_chrdev; for other regions it stays null from kzalloc.
struct chrdev_region {
  chrdev_region *next;
  unsigned major;
  unsigned baseminor;
  int minorct;
  char name[64];
  struct cdev *cdev;
};

// Each chain is sorted by major, then by minor. Majors 255 apart share a chain, so 1, 256 and 511
// all sit in chain 1. The chains are changed and walked under chrdevs_lock.
chrdev_region *chrdevs[CHRDEV_HASH];
DEFINE_MUTEX(chrdevs_lock);
struct kobj_map *cdev_map;

unsigned major_to_index(unsigned major) { return major % CHRDEV_HASH; }

// Call with chrdevs_lock held, so that the major found is still free when the region is linked in.
int find_dynamic_major() {
  for (unsigned i = DYN_HIGH_START; i > DYN_HIGH_END; i--) {
    // Here i is below CHRDEV_HASH, so it is its own index. The whole chain must be empty: a region
    // on major 509 also rules out 254.
    if (!chrdevs[i])
      return static_cast<int>(i);
  }
  for (unsigned i = DYN_EXT_START; i > DYN_EXT_END; i--) {
    chrdev_region *cd = chrdevs[major_to_index(i)];
    while (cd && cd->major != i)
      cd = cd->next;
    if (!cd)
      return static_cast<int>(i);
  }
  return -EBUSY;
}

// Major 0 asks for a dynamic major. Returns the linked region or an error pointer, never null, so
// callers test with IS_ERR.
chrdev_region *__register_chrdev_region(unsigned major, unsigned baseminor, int minorct,
                                        const char *name) {
  chrdev_region *cd = static_cast<chrdev_region *>(kzalloc(sizeof(chrdev_region), GFP_KERNEL));
  if (!cd)
    return static_cast<chrdev_region *>(ERR_PTR(-ENOMEM));
  int ret = 0;
  mutex_lock(&chrdevs_lock);
  if (major == 0) {
    ret = find_dynamic_major();
    if (ret < 0) {
      pr_err("CHRDEV \"%s\" dynamic allocation region is full\n", name);
      goto out;
    }
    major = static_cast<unsigned>(ret);
  }
  if (major >= CHRDEV_MAJOR_MAX) {
    pr_err("CHRDEV \"%s\" major requested (%u) is greater than the maximum (%u)\n", name, major,
           CHRDEV_MAJOR_MAX - 1);
    ret = -EINVAL;
    goto out;
  }
  cd->major = major;
  cd->baseminor = baseminor;
  cd->minorct = minorct;
  strlcpy(cd->name, name, sizeof(cd->name));

  {
    unsigned i = major_to_index(major);
    chrdev_region **cp;
    // Stops at the first region that sorts after the new one or reaches into it, which is both the
    // insertion point and the only neighbour that needs the overlap test. With minors 0-15 taken,
    // a new range at 8 stops there because 0 + 16 > 8, while one at 16 moves past.
    for (cp = &chrdevs[i]; *cp; cp = &(*cp)->next) {
      if ((*cp)->major > major || ((*cp)->major == major &&
                                    ((*cp)->baseminor >= baseminor ||
                                     (*cp)->baseminor + (*cp)->minorct > baseminor)))
        break;
    }
    // A range that overlaps its neighbour of the same major is refused.
    if (*cp && (*cp)->major == major) {
      unsigned old_min = (*cp)->baseminor;
      unsigned old_max = (*cp)->baseminor + (*cp)->minorct - 1;
      unsigned new_min = baseminor;
      unsigned new_max = baseminor + minorct - 1;
      // The three cases are: new end inside the old range, new start inside it, and new range
      // enclosing it. With old 0-15 and new 8-23, the second case gives -EBUSY.
      if ((new_max >= old_min && new_max <= old_max) || (new_min <= old_max && new_min >= old_min) ||
          (new_min < old_min && new_max > old_max)) {
        ret = -EBUSY;
        goto out;
      }
    }
    cd->next = *cp;
    *cp = cd;
  }
  mutex_unlock(&chrdevs_lock);
  return cd;
out:
  mutex_unlock(&chrdevs_lock);
  kfree(cd);
  return static_cast<chrdev_region *>(ERR_PTR(ret));
}

// Only an exact match of major, first minor and count is unlinked, so part of a region can't be
// given back. The caller frees the result, which is null when nothing matched.
chrdev_region *__unregister_chrdev_region(unsigned major, unsigned baseminor, int minorct) {
  chrdev_region *cd = nullptr;
  mutex_lock(&chrdevs_lock);
  for (chrdev_region **cp = &chrdevs[major_to_index(major)]; *cp; cp = &(*cp)->next) {
    if ((*cp)->major == major && (*cp)->baseminor == baseminor && (*cp)->minorct == minorct) {
      cd = *cp;
      *cp = cd->next;
      break;
    }
  }
  mutex_unlock(&chrdevs_lock);
  return cd;
}

// The end of the piece of [n, to) that lies in n's major.
u32 piece_end(u32 n, u32 to) {
  u32 next = MKDEV(MAJOR(n) + 1, 0);
  // MKDEV gives 0 when the following major no longer fits the number; returning that would send
  // the callers' loops back to the start.
  return next > to || next == 0 ? to : next;
}

// Takes two references, on the owning module and on the object, and cdev_put drops both. An object
// whose count has already reached zero is refused, and the module reference is given back.
cdev *cdev_get(cdev *p) {
  module *owner = p->owner;
  if (!try_module_get(owner))
    return nullptr;
  kobject *kobj = kobject_get_unless_zero(&p->kobj);
  if (!kobj) {
    module_put(owner);
    return nullptr;
  }
  return p;
}

kobject *exact_match(u32, int *, void *data) { return &static_cast<cdev *>(data)->kobj; }
int exact_lock(u32, void *data) { return cdev_get(static_cast<cdev *>(data)) ? 0 : -1; }

void cdev_purge(cdev *cdev) {
  while (!list_empty(&cdev->list)) {
    inode *in = list_entry(cdev->list.next, inode, i_devices);
    list_del_init(&in->i_devices);
    in->i_cdev = nullptr;
  }
}

// For a cdev whose memory belongs to someone else, as set up by cdev_init, so nothing is freed
// here.
void cdev_default_release(kobject *kobj) {
  cdev *p = container_of(kobj, cdev, kobj);
  kobject *parent = kobj->parent;
  cdev_purge(p);
  kobject_put(parent);
}

void cdev_dynamic_release(kobject *kobj) {
  cdev *p = container_of(kobj, cdev, kobj);
  // Read the parent before kfree, because kobj lies inside p.
  kobject *parent = kobj->parent;
  cdev_purge(p);
  kfree(p);
  kobject_put(parent);
}

const kobj_type ktype_cdev_default = {.release = cdev_default_release,
                                      .sysfs_ops = nullptr,
                                      .default_attrs = nullptr,
                                      .child_ns_type = nullptr,
                                      .namespace_ = nullptr};
const kobj_type ktype_cdev_dynamic = {.release = cdev_dynamic_release,
                                      .sysfs_ops = nullptr,
                                      .default_attrs = nullptr,
                                      .child_ns_type = nullptr,
                                      .namespace_ = nullptr};

// Numbers nobody serves: ask the module loader, then let the lookup retry.
kobject *base_probe(u32 dev, int *, void *) {
  // A positive result means the specific alias failed, so the major alone is tried: for 10:200,
  // char-major-10-200 and then char-major-10.
  if (__request_module(true, "char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
    (void)__request_module(true, "char-major-%d", MAJOR(dev));
  return nullptr;
}

}  // namespace

int register_chrdev_region(u32 from, unsigned count, const char *name) {
  u32 to = from + count;
  u32 n, next;
  for (n = from; n < to; n = next) {
    next = piece_end(n, to);
    chrdev_region *cd = __register_chrdev_region(MAJOR(n), MINOR(n), static_cast<int>(next - n), name);
    if (IS_ERR(cd)) {
      // Undo the pieces before the failed one. Splitting again with the same end gives the same
      // sizes, which the exact match in __unregister_chrdev_region needs.
      for (u32 m = from; m < n; m = next) {
        next = piece_end(m, to);
        kfree(__unregister_chrdev_region(MAJOR(m), MINOR(m), static_cast<int>(next - m)));
      }
      return PTR_ERR<int>(cd);
    }
  }
  return 0;
}

int alloc_chrdev_region(u32 *dev, unsigned baseminor, unsigned count, const char *name) {
  chrdev_region *cd = __register_chrdev_region(0, baseminor, static_cast<int>(count), name);
  if (IS_ERR(cd))
    return PTR_ERR<int>(cd);
  *dev = MKDEV(cd->major, cd->baseminor);
  return 0;
}

void unregister_chrdev_region(u32 from, unsigned count) {
  u32 to = from + count;
  u32 next;
  for (u32 n = from; n < to; n = next) {
    next = piece_end(n, to);
    kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), static_cast<int>(next - n)));
  }
}

int __register_chrdev(unsigned major, unsigned baseminor, unsigned count, const char *name,
                      const file_operations *fops) {
  chrdev_region *cd = __register_chrdev_region(major, baseminor, static_cast<int>(count), name);
  if (IS_ERR(cd))
    return PTR_ERR<int>(cd);
  int err = -ENOMEM;
  cdev *p = cdev_alloc();
  if (!p)
    goto out2;
  p->owner = fops->owner;
  p->ops = fops;
  err = kobject_set_name(&p->kobj, "%s", name);
  // The owner and operations are filled in first, because the device can be opened as soon as
  // cdev_add maps it.
  if (!err)
    err = cdev_add(p, MKDEV(cd->major, baseminor), count);
  if (err)
    goto out;
  cd->cdev = p;
  // A caller that passed 0 learns its major from the return value, for example 254; a caller that
  // named a major gets 0.
  return major ? 0 : static_cast<int>(cd->major);
out:
  // Dropping the only reference runs cdev_dynamic_release, which frees p.
  kobject_put(&p->kobj);
out2:
  kfree(__unregister_chrdev_region(cd->major, baseminor, static_cast<int>(count)));
  return err;
}

void __unregister_chrdev(unsigned major, unsigned baseminor, unsigned count, const char *) {
  chrdev_region *cd = __unregister_chrdev_region(major, baseminor, static_cast<int>(count));
  if (cd && cd->cdev)
    cdev_del(cd->cdev);
  kfree(cd);
}

void cdev_put(cdev *p) {
  if (p) {
    // Fetch the owner first, since the put may free p. The module goes last, as the cdev may live
    // in its memory.
    module *owner = p->owner;
    kobject_put(&p->kobj);
    module_put(owner);
  }
}

int chrdev_open(inode *inode, file *filp) {
  cdev *p = inode->i_cdev;
  cdev *new_dev = nullptr;
  if (!p) {
    int idx;
    // A successful lookup returns with the references that exact_lock took through cdev_get. They
    // either pass to p, with new_dev cleared, or are dropped by cdev_put below.
    kobject *kobj = kobj_lookup(cdev_map, inode->i_rdev, &idx);
    if (!kobj)
      return -ENXIO;
    new_dev = container_of(kobj, cdev, kobj);
    // Another opener may have cached one meanwhile.
    p = inode->i_cdev;
    if (!p) {
      inode->i_cdev = p = new_dev;
      list_add(&inode->i_devices, &p->list);
      new_dev = nullptr;
    } else if (!cdev_get(p)) {
      cdev_put(new_dev);
      return -ENXIO;
    }
  } else if (!cdev_get(p)) {
    return -ENXIO;
  }
  cdev_put(new_dev);

  const file_operations *fops = p->ops;
  // The operations table gets a module reference of its own, apart from the one held through the
  // cdev.
  if (!fops || !try_module_get(fops->owner)) {
    cdev_put(p);
    return -ENXIO;
  }
  if (filp->f_op)
    module_put(filp->f_op->owner);
  filp->f_op = fops;
  if (filp->f_op->open) {
    int ret = filp->f_op->open(inode, filp);
    // Only the cdev references are dropped here; filp->f_op keeps the driver's table and its
    // module reference. On success the cdev references stay held too.
    if (ret) {
      cdev_put(p);
      return ret;
    }
  }
  return 0;
}

void cd_forget(inode *inode) {
  list_del_init(&inode->i_devices);
  inode->i_cdev = nullptr;
  inode->i_mapping = &inode->i_data;
}

const file_operations def_chr_fops = {
    .llseek = noop_llseek,
    .open = chrdev_open,
};

void chrdev_show(seq_file *f, loff_t offset) {
  // The offset is a major, not a chain index, so the walk skips other majors in the same chain. A
  // major with several regions prints one line for each.
  if (offset < CHRDEV_MAJOR_MAX) {
    mutex_lock(&chrdevs_lock);
    for (chrdev_region *cd = chrdevs[major_to_index(static_cast<unsigned>(offset))]; cd; cd = cd->next) {
      if (cd->major == offset)
        seq_printf(f, "%3d %s\n", cd->major, cd->name);
    }
    mutex_unlock(&chrdevs_lock);
  }
}

int cdev_add(cdev *p, u32 dev, unsigned count) {
  // Kept so that cdev_del can unmap the same range.
  p->dev = dev;
  p->count = count;
  int error = kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
  if (error)
    return error;
  // Taken only once mapping has succeeded; the release callback drops it.
  kobject_get(p->kobj.parent);
  return 0;
}

// Call before cdev_add, which takes the reference on whatever parent is set at that time.
void cdev_set_parent(cdev *p, kobject *kobj) {
  WARN_ON(!kobj->state_initialized);
  p->kobj.parent = kobj;
}

// Unmapping stops new lookups, but an inode that has the cdev cached can still open it while other
// references keep it alive.
void cdev_del(cdev *p) {
  kobj_unmap(cdev_map, p->dev, p->count);
  kobject_put(&p->kobj);
}

// The memset wipes every field, so set the owner after this call, not before.
void cdev_init(cdev *cdev, const file_operations *fops) {
  memset(cdev, 0, sizeof *cdev);
  INIT_LIST_HEAD(&cdev->list);
  kobject_init(&cdev->kobj, &ktype_cdev_default);
  cdev->ops = fops;
}

// Returns null when memory runs out. The caller must set ops, because chrdev_open answers -ENXIO
// without them.
cdev *cdev_alloc() {
  cdev *p = static_cast<cdev *>(kzalloc(sizeof(cdev), GFP_KERNEL));
  if (p) {
    INIT_LIST_HEAD(&p->list);
    kobject_init(&p->kobj, &ktype_cdev_dynamic);
  }
  return p;
}

// Must run before the first cdev_add or open, as both use cdev_map. The map is given the same
// mutex that guards the region chains.
void __init chrdev_init() { cdev_map = kobj_map_init(base_probe, &chrdevs_lock); }

}  // namespace zavik
