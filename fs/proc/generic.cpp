// The /proc registry: a tree of named entries, children ordered by name
// length and then bytes, created by path and removed safely while their
// files are still open.
#include <zavik/bug.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/idr.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/stat.h>
#include <zavik/string.h>

#include "internal.h"

namespace zavik {

namespace {

DEFINE_IDA(proc_inum_ida);
constexpr unsigned int PROC_DYNAMIC_FIRST = 0xF0000000u;

int proc_match(const char *name, const proc_dir_entry *de, unsigned int len) {
  if (len < de->namelen)
    return -1;
  if (len > de->namelen)
    return 1;
  return memcmp(name, de->name, len);
}

proc_dir_entry *pde_subdir_first(proc_dir_entry *dir) {
  return rb_entry_safe(rb_first_cached(&dir->subdir), proc_dir_entry, subdir_node);
}

proc_dir_entry *pde_subdir_next(proc_dir_entry *dir) {
  return rb_entry_safe(rb_next(&dir->subdir_node), proc_dir_entry, subdir_node);
}

bool pde_subdir_insert(proc_dir_entry *dir, proc_dir_entry *de) {
  rb_root_cached *root = &dir->subdir;
  rb_node **n = &root->rb_root.rb_node, *parent = nullptr;
  bool leftmost = true;
  while (*n) {
    proc_dir_entry *that = rb_entry(*n, proc_dir_entry, subdir_node);
    int result = proc_match(de->name, that, de->namelen);
    parent = *n;
    if (result < 0) {
      n = &(*n)->rb_left;
    } else if (result > 0) {
      n = &(*n)->rb_right;
      leftmost = false;
    } else {
      return false;
    }
  }
  rb_link_node(&de->subdir_node, parent, n);
  rb_insert_color_cached(&de->subdir_node, root, leftmost);
  return true;
}

// Walks every component of name but the last from *ret (the root when NULL)
// and leaves the last in *residual.
int xlate_proc_name(const char *name, proc_dir_entry **ret, const char **residual) {
  const char *cp = name;
  proc_dir_entry *de = *ret ? *ret : &proc_root;
  const char *next;
  while ((next = strchr(cp, '/')) != nullptr) {
    unsigned int len = static_cast<unsigned int>(next - cp);
    de = pde_subdir_find(de, cp, len);
    if (!de) {
      WARN(1, "name '%s'\n", name);
      return -ENOENT;
    }
    cp = next + 1;
  }
  *residual = cp;
  *ret = de;
  return 0;
}

int proc_register(proc_dir_entry *dir, proc_dir_entry *dp) {
  int ret = proc_alloc_inum(&dp->low_ino);
  if (ret)
    return ret;
  dp->parent = dir;
  if (!pde_subdir_insert(dir, dp)) {
    WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
    proc_free_inum(dp->low_ino);
    return -EEXIST;
  }
  return 0;
}

proc_dir_entry *__proc_create(proc_dir_entry **parent, const char *name, umode_t mode, unsigned nlink) {
  const char *fn;
  if (xlate_proc_name(name, parent, &fn) != 0)
    return nullptr;
  size_t qlen = strlen(fn);
  if (qlen > 255 || qlen == 0) {
    WARN(1, "name len %u\n", static_cast<unsigned>(qlen));
    return nullptr;
  }
  if (*parent == &proc_root && proc_name_is_number(fn, static_cast<unsigned int>(qlen))) {
    WARN(1, "create '/proc/%s' by hand\n", fn);
    return nullptr;
  }
  if (is_empty_pde(*parent)) {
    WARN(1, "attempt to add to permanently empty directory");
    return nullptr;
  }
  auto *ent = static_cast<proc_dir_entry *>(__kmalloc(sizeof(proc_dir_entry) + qlen + 1, GFP_KERNEL | __GFP_ZERO));
  if (!ent)
    return nullptr;
  ent->name = ent->inline_name;
  memcpy(ent->name, fn, qlen + 1);
  ent->namelen = static_cast<u8>(qlen);
  ent->mode = mode;
  ent->nlink = nlink;
  ent->subdir = RB_ROOT_CACHED;
  RB_CLEAR_NODE(&ent->subdir_node);
  atomic_set(&ent->count, 1);
  INIT_LIST_HEAD(&ent->pde_openers);
  ent->uid = (*parent)->uid;
  ent->gid = (*parent)->gid;
  return ent;
}

void pde_free(proc_dir_entry *pde) {
  if (S_ISLNK(pde->mode))
    kfree(pde->data);
  kfree(pde);
}

// Registers a new entry under parent, undoing the directory count of the
// parent on failure. NULL on failure (the entry is freed).
proc_dir_entry *proc_register_or_free(proc_dir_entry *parent, proc_dir_entry *ent) {
  if (proc_register(parent, ent) < 0) {
    if (S_ISDIR(ent->mode))
      parent->nlink--;
    pde_free(ent);
    return nullptr;
  }
  return ent;
}

int proc_getattr(const path *path, stat_info *stat, u32, unsigned int) {
  inode *inode = path->dentry->d_inode;
  proc_dir_entry *de = PDE(inode);
  if (de && de->nlink)
    set_nlink(inode, de->nlink);
  generic_fillattr(inode, stat);
  return 0;
}

// The owner and mode go back into the entry, so they outlive the inode.
int proc_notify_change(dentry *d, iattr *iattr) {
  inode *inode = d->d_inode;
  proc_dir_entry *de = PDE(inode);
  int error = setattr_prepare(d, iattr);
  if (error)
    return error;
  setattr_copy(inode, iattr);
  mark_inode_dirty(inode);
  de->uid = inode->i_uid;
  de->gid = inode->i_gid;
  de->mode = inode->i_mode;
  return 0;
}

const char *proc_get_link(dentry *d, inode *inode, delayed_call *done);

const inode_operations proc_link_inode_operations = {.get_link = proc_get_link};

const inode_operations proc_dir_inode_operations = {
    .lookup = proc_lookup,
    .setattr = proc_notify_change,
    .getattr = proc_getattr,
};

const inode_operations proc_file_inode_operations = {.setattr = proc_notify_change};

const file_operations proc_dir_operations = {
    .llseek = generic_file_llseek,
    .read = nullptr,
    .iterate_shared = proc_readdir,
};

}  // namespace

proc_dir_entry *pde_subdir_find(proc_dir_entry *dir, const char *name, unsigned int len) {
  rb_node *node = dir->subdir.rb_root.rb_node;
  while (node) {
    proc_dir_entry *de = rb_entry(node, proc_dir_entry, subdir_node);
    int result = proc_match(name, de, len);
    if (result < 0)
      node = node->rb_left;
    else if (result > 0)
      node = node->rb_right;
    else
      return de;
  }
  return nullptr;
}

// All decimal digits, no leading zero unless the name is "0", and a value
// kept below 429,496,728 while the digits are taken: such a name is a
// process directory's and cannot be registered under the root.
bool proc_name_is_number(const char *name, unsigned int len) {
  if (len == 0)
    return false;
  if (name[0] == '0')
    return len == 1;
  unsigned int n = 0;
  for (unsigned int i = 0; i < len; i++) {
    unsigned c = static_cast<unsigned char>(name[i]) - '0';
    if (c > 9)
      return false;
    if (n >= (~0u - 9) / 10)
      return false;
    n = n * 10 + c;
  }
  return true;
}

int proc_alloc_inum(unsigned int *inum) {
  int i = ida_simple_get(&proc_inum_ida, 0, 0x10000000, GFP_KERNEL);
  if (i < 0)
    return i;
  *inum = PROC_DYNAMIC_FIRST + static_cast<unsigned int>(i);
  return 0;
}

void proc_free_inum(unsigned int inum) { ida_simple_remove(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST); }

dentry *proc_lookup_de(proc_dir_entry *de, inode *dir, dentry *d) {
  proc_dir_entry *child = pde_subdir_find(de, reinterpret_cast<const char *>(d->d_name.name), name_len(d->d_name));
  if (!child)
    return ERR_PTR<dentry>(-ENOENT);
  pde_get(child);
  inode *inode = proc_get_inode(dir->i_sb, child);
  if (!inode)
    return ERR_PTR<dentry>(-ENOMEM);
  d_set_d_op(d, &simple_dentry_operations);
  d_add(d, inode);
  return nullptr;
}

dentry *proc_lookup(inode *dir, dentry *d, unsigned int) { return proc_lookup_de(PDE(dir), dir, d); }

int proc_readdir_de(proc_dir_entry *de, file *file, dir_context *ctx) {
  if (!dir_emit_dots(file, ctx))
    return 0;
  loff_t i = ctx->pos - 2;
  de = pde_subdir_first(de);
  for (;;) {
    if (!de)
      return 0;
    if (!i)
      break;
    de = pde_subdir_next(de);
    i--;
  }
  do {
    // The reference keeps de alive while the reader copies (and may sleep).
    pde_get(de);
    if (!dir_emit(ctx, de->name, de->namelen, de->low_ino, de->mode >> 12)) {
      pde_put(de);
      return 0;
    }
    ctx->pos++;
    proc_dir_entry *next = pde_subdir_next(de);
    pde_put(de);
    de = next;
  } while (de);
  return 1;
}

int proc_readdir(file *file, dir_context *ctx) { return proc_readdir_de(PDE(file->f_inode), file, ctx); }

namespace {

// The link target; the use taken here ends when the caller is done with it.
void proc_put_link(void *p) {
  auto *pde = static_cast<proc_dir_entry *>(p);
  if (atomic_dec_return(&pde->in_use) == PDE_BIAS && pde->pde_unload_completion)
    complete(pde->pde_unload_completion);
}

const char *proc_get_link(dentry *, inode *inode, delayed_call *done) {
  proc_dir_entry *pde = PDE(inode);
  int v = atomic_read(&pde->in_use);
  for (;;) {
    if (v < 0)
      return ERR_PTR<const char>(-EINVAL);
    int old = atomic_cmpxchg(&pde->in_use, v, v + 1);
    if (old == v)
      break;
    v = old;
  }
  // The entry stays in use until the walk is done with its text.
  if (done)
    set_delayed_call(done, proc_put_link, pde);
  else
    proc_put_link(pde);
  return static_cast<const char *>(pde->data);
}

}  // namespace

proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *dest) {
  proc_dir_entry *ent = __proc_create(&parent, name, S_IFLNK | 0777, 1);
  if (!ent)
    return nullptr;
  ent->data = kstrdup(dest, GFP_KERNEL);
  if (!ent->data) {
    kfree(ent);
    return nullptr;
  }
  ent->size = static_cast<loff_t>(strlen(dest));
  ent->proc_iops = &proc_link_inode_operations;
  return proc_register_or_free(parent, ent);
}

proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, proc_dir_entry *parent, void *data) {
  if (mode == 0)
    mode = 0555;
  proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | mode, 2);
  if (!ent)
    return nullptr;
  ent->data = data;
  ent->proc_fops = &proc_dir_operations;
  ent->proc_iops = &proc_dir_inode_operations;
  parent->nlink++;
  return proc_register_or_free(parent, ent);
}

proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, proc_dir_entry *parent) {
  return proc_mkdir_data(name, mode, parent, nullptr);
}

proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent) { return proc_mkdir_data(name, 0, parent, nullptr); }

proc_dir_entry *proc_create_mount_point(const char *name) {
  proc_dir_entry *parent = nullptr;
  proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | 0555, 2);
  if (!ent)
    return nullptr;
  // No inode or file operations: a permanently empty directory.
  parent->nlink++;
  return proc_register_or_free(parent, ent);
}

proc_dir_entry *proc_create_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                 const file_operations *proc_fops, void *data) {
  if ((mode & S_IFMT) == 0)
    mode |= S_IFREG;
  if (!S_ISREG(mode)) {
    WARN_ON(1);
    return nullptr;
  }
  BUG_ON(!proc_fops);
  if ((mode & 07777) == 0)
    mode |= 0444;
  proc_dir_entry *ent = __proc_create(&parent, name, mode, 1);
  if (!ent)
    return nullptr;
  ent->proc_fops = proc_fops;
  ent->data = data;
  ent->proc_iops = &proc_file_inode_operations;
  return proc_register_or_free(parent, ent);
}

proc_dir_entry *proc_create(const char *name, umode_t mode, proc_dir_entry *parent, const file_operations *proc_fops) {
  return proc_create_data(name, mode, parent, proc_fops, nullptr);
}

void proc_set_size(proc_dir_entry *de, loff_t size) { de->size = size; }

void proc_set_user(proc_dir_entry *de, u32 uid, u32 gid) {
  de->uid = uid;
  de->gid = gid;
}

void pde_put(proc_dir_entry *pde) {
  if (atomic_dec_and_test(&pde->count)) {
    proc_free_inum(pde->low_ino);
    pde_free(pde);
  }
}

void remove_proc_entry(const char *name, proc_dir_entry *parent) {
  const char *fn = name;
  if (xlate_proc_name(name, &parent, &fn) != 0)
    return;
  unsigned int len = static_cast<unsigned int>(strlen(fn));
  proc_dir_entry *de = pde_subdir_find(parent, fn, len);
  if (de)
    rb_erase_cached(&de->subdir_node, &parent->subdir);
  if (!de) {
    WARN(1, "name '%s'\n", name);
    return;
  }
  proc_entry_rundown(de);
  if (S_ISDIR(de->mode))
    parent->nlink--;
  de->nlink = 0;
  proc_dir_entry *first = pde_subdir_first(de);
  WARN(first, "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", "remove_proc_entry",
       de->parent->name, de->name, first ? first->name : "");
  pde_put(de);
}

int remove_proc_subtree(const char *name, proc_dir_entry *parent) {
  const char *fn = name;
  if (xlate_proc_name(name, &parent, &fn) != 0)
    return -ENOENT;
  unsigned int len = static_cast<unsigned int>(strlen(fn));
  proc_dir_entry *root = pde_subdir_find(parent, fn, len);
  if (!root)
    return -ENOENT;
  rb_erase_cached(&root->subdir_node, &root->parent->subdir);
  proc_dir_entry *de = root;
  for (;;) {
    proc_dir_entry *next = pde_subdir_first(de);
    if (next) {
      rb_erase_cached(&next->subdir_node, &de->subdir);
      de = next;
      continue;
    }
    next = de->parent;
    proc_entry_rundown(de);
    if (S_ISDIR(de->mode))
      next->nlink--;
    de->nlink = 0;
    if (de == root)
      break;
    pde_put(de);
    de = next;
  }
  pde_put(root);
  return 0;
}

void proc_remove(proc_dir_entry *de) {
  if (de)
    (void)remove_proc_subtree(de->name, de->parent);
}

void *PDE_DATA(const inode *inode) { return PDE(inode)->data; }

void *proc_get_parent_data(const inode *inode) { return PDE(inode)->parent->data; }

// Gives an entry made outside the registry the directory operations.
void proc_set_dir_ops(proc_dir_entry *pde) {
  pde->proc_iops = &proc_dir_inode_operations;
  pde->proc_fops = &proc_dir_operations;
}

}  // namespace zavik
