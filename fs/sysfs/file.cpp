// sysfs attribute files: the kernfs operation tables that call a kobject
// type's show and store (with the one-page buffer), bin files with their
// size bounds, and the file calls kobjects and drivers use.
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kallsyms.h>
#include <zavik/kernfs.h>
#include <zavik/kobject.h>
#include <zavik/printk.h>
#include <zavik/seq_file.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>

#include <asm/page.h>

#include "sysfs.h"

namespace zavik {

namespace {

// Reads and writes of attribute files are turned into calls on the owning kobject. When a file is
// added, sysfs_add_file_mode_ns picks one of the constant kernfs tables according to the callbacks
// present and stores the attribute as the node's private data. The handlers in those tables later
// get the attribute back from the node and the kobject from the parent directory's private data,
// so both must outlive the file. Lookups by name take a node reference, which each path hands on
// or drops when done.
kobject *sysfs_file_kobj(kernfs_node *kn) { return static_cast<kobject *>(kn->parent->priv); }

const sysfs_ops *sysfs_file_ops(kernfs_node *kn) {
  kobject *kobj = sysfs_file_kobj(kn);
  return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

// Reads a plain attribute: show fills one page of the seq_file buffer.
int sysfs_kf_seq_show(seq_file *sf, void *) {
  auto *of = static_cast<kernfs_open_file *>(sf->private_data);
  kobject *kobj = sysfs_file_kobj(of->kn);
  const sysfs_ops *ops = sysfs_file_ops(of->kn);
  char *buf;
  size_t count = 0;
  // Less than a page free: the read retries with a larger buffer.
  if (sf->size - sf->count < PAGE_SIZE) {
    sf->count = sf->size;
    return 0;
  }
  buf = sf->buf + sf->count;
  // The page is cleared so that bytes show doesn't write can't expose old buffer contents.
  memset(buf, 0, PAGE_SIZE);
  if (ops->show) {
    ssize_t n = ops->show(kobj, static_cast<attribute *>(of->kn->priv), buf);
    if (n < 0)
      return static_cast<int>(n);
    count = static_cast<size_t>(n);
  }
  // A valid result leaves room for a terminating byte, so PAGE_SIZE itself is already too much.
  // The count is cut to PAGE_SIZE - 1 and the show function is named in the log.
  if (count >= PAGE_SIZE) {
    char sym[128];
    (void)sprint_symbol(sym, reinterpret_cast<unsigned long>(ops->show));
    printk("fill_read_buffer: %s returned bad count\n", sym);
    count = PAGE_SIZE - 1;
  }
  sf->count += count;
  return 0;
}

ssize_t sysfs_kf_bin_read(kernfs_open_file *of, char *buf, size_t count, loff_t pos) {
  auto *battr = static_cast<bin_attribute *>(of->kn->priv);
  kobject *kobj = sysfs_file_kobj(of->kn);
  loff_t size = of->kn->attr.size;
  if (!count)
    return 0;
  // Size 0 means no bound is applied. With size 256, a read of 16 bytes at 250 is cut to 6, and a
  // read at 256 returns 0 as end of file.
  if (size) {
    if (pos >= size)
      return 0;
    if (pos + static_cast<loff_t>(count) > size)
      count = static_cast<size_t>(size - pos);
  }
  // The mmap table installs this handler even for an attribute that has no read callback, so the
  // pointer is tested here.
  if (!battr->read)
    return -EIO;
  return battr->read(of->file, kobj, battr, buf, pos, count);
}

// Reads a preallocated attribute: show is called into the open file's own
// buffer on every read.
ssize_t sysfs_kf_read(kernfs_open_file *of, char *buf, size_t count, loff_t pos) {
  const sysfs_ops *ops = sysfs_file_ops(of->kn);
  kobject *kobj = sysfs_file_kobj(of->kn);
  // show gets no length and expects a whole page, so only the preallocated buffer will do.
  if (WARN_ON_ONCE(buf != of->prealloc_buf))
    return 0;
  ssize_t len = ops->show(kobj, static_cast<attribute *>(of->kn->priv), buf);
  if (len < 0)
    return len;
  // show always produces the value from its start, so the part before pos is shifted out. For a
  // 6-byte value read at 4, the last 2 bytes move to the front; at 6 the result is 0.
  if (pos) {
    if (len <= pos)
      return 0;
    len -= pos;
    memmove(buf, buf + pos, static_cast<size_t>(len));
  }
  return len < static_cast<ssize_t>(count) ? len : static_cast<ssize_t>(count);
}

// Every write is a whole new value: the position is ignored.
ssize_t sysfs_kf_write(kernfs_open_file *of, char *buf, size_t count, loff_t) {
  const sysfs_ops *ops = sysfs_file_ops(of->kn);
  kobject *kobj = sysfs_file_kobj(of->kn);
  if (!count)
    return 0;
  return ops->store(kobj, static_cast<attribute *>(of->kn->priv), buf, count);
}

ssize_t sysfs_kf_bin_write(kernfs_open_file *of, char *buf, size_t count, loff_t pos) {
  auto *battr = static_cast<bin_attribute *>(of->kn->priv);
  kobject *kobj = sysfs_file_kobj(of->kn);
  loff_t size = of->kn->attr.size;
  // A write at or past the bound fails with -EFBIG, where a read there returns 0. With size 256,
  // 16 bytes at 250 become a short write of 6, and the next write at 256 fails.
  if (size) {
    if (size <= pos)
      return -EFBIG;
    if (pos + static_cast<loff_t>(count) > size)
      count = static_cast<size_t>(size - pos);
  }
  if (!count)
    return 0;
  if (!battr->write)
    return -EIO;
  return battr->write(of->file, kobj, battr, buf, pos, count);
}

int sysfs_kf_bin_mmap(kernfs_open_file *of, vm_area_struct *vma) {
  auto *battr = static_cast<bin_attribute *>(of->kn->priv);
  // No null test is needed, because this handler is only in the table chosen when the attribute
  // has an mmap callback.
  return battr->mmap(of->file, sysfs_file_kobj(of->kn), battr, vma);
}

const kernfs_ops sysfs_file_kfops_empty = {};
const kernfs_ops sysfs_file_kfops_ro = {.seq_show = sysfs_kf_seq_show};
const kernfs_ops sysfs_file_kfops_wo = {.write = sysfs_kf_write};
const kernfs_ops sysfs_file_kfops_rw = {.seq_show = sysfs_kf_seq_show, .write = sysfs_kf_write};
const kernfs_ops sysfs_prealloc_kfops_ro = {.read = sysfs_kf_read, .prealloc = true};
const kernfs_ops sysfs_prealloc_kfops_wo = {.prealloc = true, .write = sysfs_kf_write};
const kernfs_ops sysfs_prealloc_kfops_rw = {.read = sysfs_kf_read, .prealloc = true, .write = sysfs_kf_write};
const kernfs_ops sysfs_bin_kfops_ro = {.read = sysfs_kf_bin_read};
const kernfs_ops sysfs_bin_kfops_wo = {.write = sysfs_kf_bin_write};
const kernfs_ops sysfs_bin_kfops_rw = {.read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write};
const kernfs_ops sysfs_bin_kfops_mmap = {
    .read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write, .mmap = sysfs_kf_bin_mmap};

}  // namespace

// Permissions come from the mode argument and not from attr->mode, so that a group can override
// them. With is_bin set, attr must be the member embedded in a bin_attribute.
int sysfs_add_file_mode_ns(kernfs_node *parent, const attribute *attr, bool is_bin, umode_t mode, const void *ns) {
  const kernfs_ops *ops;
  loff_t size;
  if (!is_bin) {
    // The directory's private data must be a kobject. That holds for named group directories too,
    // since they are created with their owner's kobject.
    auto *kobj = static_cast<kobject *>(parent->priv);
    const sysfs_ops *sysfs_ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
    if (!sysfs_ops) {
      pr_err("missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj));
      return -EINVAL;
    }
    // SYSFS_PREALLOC only selects the table here; the 0777 mask below keeps it out of the node's
    // mode.
    if (mode & SYSFS_PREALLOC) {
      if (sysfs_ops->show && sysfs_ops->store)
        ops = &sysfs_prealloc_kfops_rw;
      else if (sysfs_ops->show)
        ops = &sysfs_prealloc_kfops_ro;
      else if (sysfs_ops->store)
        ops = &sysfs_prealloc_kfops_wo;
      else
        ops = &sysfs_file_kfops_empty;
    } else {
      if (sysfs_ops->show && sysfs_ops->store)
        ops = &sysfs_file_kfops_rw;
      else if (sysfs_ops->show)
        ops = &sysfs_file_kfops_ro;
      else if (sysfs_ops->store)
        ops = &sysfs_file_kfops_wo;
      else
        ops = &sysfs_file_kfops_empty;
    }
    size = PAGE_SIZE;
  } else {
    auto *battr = reinterpret_cast<const bin_attribute *>(attr);
    if (battr->mmap)
      ops = &sysfs_bin_kfops_mmap;
    else if (battr->read && battr->write)
      ops = &sysfs_bin_kfops_rw;
    else if (battr->read)
      ops = &sysfs_bin_kfops_ro;
    else if (battr->write)
      ops = &sysfs_bin_kfops_wo;
    else
      ops = &sysfs_file_kfops_empty;
    // This size becomes the node's attr.size, the bound that the bin read and write handlers
    // apply.
    size = static_cast<loff_t>(battr->size);
  }
  kernfs_node *kn = __kernfs_create_file(parent, attr->name, static_cast<umode_t>(mode & 0777), size, ops,
                                         const_cast<attribute *>(attr), ns, nullptr);
  if (IS_ERR(kn)) {
    if (PTR_ERR(kn) == -EEXIST)
      sysfs_warn_dup(parent, attr->name);
    return PTR_ERR<int>(kn);
  }
  return 0;
}

int sysfs_create_file_ns(kobject *kobj, const attribute *attr, const void *ns) {
  BUG_ON(!kobj || !kobj->sd || !attr);
  return sysfs_add_file_mode_ns(kobj->sd, attr, false, attr->mode, ns);
}

int sysfs_create_files(kobject *kobj, const attribute *const *ptr) {
  int err = 0;
  int i;
  // The array ends with a null entry, and the first error stops the loop before another file is
  // added.
  for (i = 0; ptr[i] && !err; i++)
    err = sysfs_create_file(kobj, ptr[i]);
  if (err)
    while (--i >= 0)
      sysfs_remove_file(kobj, ptr[i]);
  return err;
}

int sysfs_add_file_to_group(kobject *kobj, const attribute *attr, const char *group) {
  kernfs_node *parent;
  // Both branches end with a reference held on parent, so a single kernfs_put serves for either.
  if (group) {
    parent = kernfs_find_and_get(kobj->sd, group);
  } else {
    parent = kobj->sd;
    kernfs_get(parent);
  }
  if (!parent)
    return -ENOENT;
  int error = sysfs_add_file_mode_ns(parent, attr, false, attr->mode, nullptr);
  kernfs_put(parent);
  return error;
}

int sysfs_chmod_file(kobject *kobj, const attribute *attr, umode_t mode) {
  kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
  if (!kn)
    return -ENOENT;
  iattr newattrs{};
  // The low 12 bits come from the caller and the file type bits from the node: 0600 applied to
  // 0100644 gives 0100600.
  newattrs.ia_mode = static_cast<umode_t>((mode & 0xfff) | (kn->mode & ~0xfff));
  newattrs.ia_valid = IA_MODE | IA_CTIME;
  int rc = kernfs_setattr(kn, &newattrs);
  kernfs_put(kn);
  return rc;
}

kernfs_node *sysfs_break_active_protection(kobject *kobj, const attribute *attr) {
  // The kobject reference keeps the object alive while protection is off, when its files may be
  // removed. sysfs_unbreak_active_protection drops it together with the node reference returned
  // here.
  kobject_get(kobj);
  kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
  if (kn)
    kernfs_break_active_protection(kn);
  return kn;
}

void sysfs_unbreak_active_protection(kernfs_node *kn) {
  // The kobject is read out first because kernfs_put may free the node. Its own reference goes
  // last, after the node is finished with.
  auto *kobj = static_cast<kobject *>(kn->parent->priv);
  kernfs_unbreak_active_protection(kn);
  kernfs_put(kn);
  kobject_put(kobj);
}

void sysfs_remove_file_ns(kobject *kobj, const attribute *attr, const void *ns) {
  (void)kernfs_remove_by_name_ns(kobj->sd, attr->name, ns);
}

bool sysfs_remove_file_self(kobject *kobj, const attribute *attr) {
  kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
  if (WARN_ON_ONCE(!kn))
    return false;
  // An attribute's own callback can remove its file this way, where an ordinary removal would wait
  // for that very callback to end. The reference keeps the node valid throughout.
  bool ret = kernfs_remove_self(kn);
  kernfs_put(kn);
  return ret;
}

void sysfs_remove_files(kobject *kobj, const attribute *const *ptr) {
  for (int i = 0; ptr[i]; i++)
    sysfs_remove_file(kobj, ptr[i]);
}

void sysfs_remove_file_from_group(kobject *kobj, const attribute *attr, const char *group) {
  kernfs_node *parent;
  if (group) {
    parent = kernfs_find_and_get(kobj->sd, group);
  } else {
    parent = kobj->sd;
    kernfs_get(parent);
  }
  // A missing group is ignored here, whereas sysfs_add_file_to_group reports -ENOENT.
  if (parent) {
    (void)kernfs_remove_by_name(parent, attr->name);
    kernfs_put(parent);
  }
}

int sysfs_create_bin_file(kobject *kobj, const bin_attribute *attr) {
  BUG_ON(!kobj || !kobj->sd || !attr);
  return sysfs_add_file_mode_ns(kobj->sd, &attr->attr, true, attr->attr.mode, nullptr);
}

void sysfs_remove_bin_file(kobject *kobj, const bin_attribute *attr) {
  (void)kernfs_remove_by_name(kobj->sd, attr->attr.name);
}

void sysfs_notify(kobject *kobj, const char *dir, const char *attr) {
  kernfs_node *kn = kobj->sd, *tmp;
  if (kn && dir)
    kn = kernfs_find_and_get(kn, dir);
  else
    kernfs_get(kn);
  // The child is looked up before the directory's reference is dropped, since the lookup needs the
  // directory. With attr null, the directory itself is notified.
  if (kn && attr) {
    tmp = kernfs_find_and_get(kn, attr);
    kernfs_put(kn);
    kn = tmp;
  }
  if (kn) {
    kernfs_notify(kn);
    kernfs_put(kn);
  }
}

}  // namespace zavik
