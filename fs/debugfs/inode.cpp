// debugfs: the file system type with its one shared super block and mount
// options, the internal mount every entry pins, creation, lookup, removal
// that waits for the removal domain's readers, rename, and start-up.
#include <zavik/bug.h>
#include <zavik/ctype.h>
#include <zavik/dcache.h>
#include <zavik/debugfs.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/kobject.h>
#include <zavik/mount.h>
#include <zavik/mutex.h>
#include <zavik/rcupdate.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/srcu.h>
#include <zavik/string.h>
#include <zavik/sysfs.h>

#include "internal.h"

namespace zavik {

srcu_struct debugfs_srcu;

namespace {

constexpr unsigned long DEBUGFS_MAGIC = 0x64626720;
constexpr umode_t DEBUGFS_DEFAULT_MODE = 0700;

vfsmount *debugfs_mount;
int debugfs_mount_count;
bool debugfs_registered;

// Serialises creation, removal and rename (every directory's changes): the
// inodes of this VFS carry no lock of their own yet.
DEFINE_MUTEX(debugfs_tree_lock);

struct debugfs_mount_opts {
  u32 uid;
  u32 gid;
  umode_t mode;
};

struct debugfs_fs_info {
  debugfs_mount_opts mount_opts;
};

// A symbolic link's inode keeps its target copy here.
struct debugfs_inode_info {
  char *link;
  rcu_head rcu;
  inode vfs_inode;
};

debugfs_inode_info *DEBUGFS_I(inode *node) { return container_of(node, debugfs_inode_info, vfs_inode); }

inode *debugfs_alloc_inode(super_block *) {
  auto *di = static_cast<debugfs_inode_info *>(kzalloc(sizeof(debugfs_inode_info), GFP_KERNEL));
  if (!di)
    return nullptr;
  inode_init_once(&di->vfs_inode);
  return &di->vfs_inode;
}

void debugfs_i_callback(rcu_head *head) {
  auto *di = container_of(head, debugfs_inode_info, rcu);
  kfree(di->link);
  kfree(di);
}

// Freed after an RCU grace period, a link's target with it.
void debugfs_destroy_inode(inode *node) {
  debugfs_inode_info *di = DEBUGFS_I(node);
  call_rcu(&di->rcu, debugfs_i_callback);
}

// ---- Mount options ----

// Reads "uid=%u"/"gid=%u": digits (in decimal, hexadecimal after 0x or octal
// after 0) must follow, no sign; the value is a 32-bit id, all-ones invalid.
// Returns 1 when the item is not of this token, 0 or -EINVAL otherwise.
int parse_id(const char *item, const char *token, u32 *out) {
  size_t len = strlen(token);
  if (strncmp(item, token, len))
    return 1;
  const char *digits = item + len;
  if (!isdigit(static_cast<unsigned char>(digits[0])))
    return 1;
  unsigned long long v;
  if (kstrtoull(digits, 0, &v) || v > 0xffffffffull)
    return 1;
  if (v == 0xffffffffull)
    return -EINVAL;
  *out = static_cast<u32>(v);
  return 0;
}

int debugfs_parse_options(char *data, debugfs_mount_opts *opts) {
  opts->mode = DEBUGFS_DEFAULT_MODE;
  char *p;
  while ((p = strsep(&data, ",")) != nullptr) {
    if (!*p)
      continue;
    int r = parse_id(p, "uid=", &opts->uid);
    if (r == 1)
      r = parse_id(p, "gid=", &opts->gid);
    if (r < 0)
      return r;
    if (r == 1 && !strncmp(p, "mode=", 5)) {
      unsigned int mode;
      if (!kstrtouint(p + 5, 8, &mode))
        opts->mode = static_cast<umode_t>(mode & 07777);
    }
    // Items that match no token are ignored.
  }
  return 0;
}

void debugfs_apply_options(super_block *sb) {
  auto *fsi = static_cast<debugfs_fs_info *>(sb->s_fs_info);
  inode *node = sb->s_root->d_inode;
  debugfs_mount_opts *opts = &fsi->mount_opts;
  node->i_mode = static_cast<umode_t>((node->i_mode & ~07777) | opts->mode);
  node->i_uid = opts->uid;
  node->i_gid = opts->gid;
}

}  // namespace

int debugfs_remount(super_block *sb, int *, char *data) {
  auto *fsi = static_cast<debugfs_fs_info *>(sb->s_fs_info);
  // Parsing writes straight into the record; the root changes only on success.
  int err = debugfs_parse_options(data, &fsi->mount_opts);
  if (err)
    return err;
  debugfs_apply_options(sb);
  return 0;
}

int debugfs_show_options(seq_file *m, dentry *root) {
  auto *fsi = static_cast<debugfs_fs_info *>(root->d_sb->s_fs_info);
  debugfs_mount_opts *opts = &fsi->mount_opts;
  if (opts->uid != 0)
    seq_printf(m, ",uid=%u", opts->uid);
  if (opts->gid != 0)
    seq_printf(m, ",gid=%u", opts->gid);
  if (opts->mode != DEBUGFS_DEFAULT_MODE)
    seq_printf(m, ",mode=%o", opts->mode);
  return 0;
}

namespace {

const super_operations debugfs_super_operations = {
    .alloc_inode = debugfs_alloc_inode,
    .destroy_inode = debugfs_destroy_inode,
    .statfs = simple_statfs,
    .remount_fs = debugfs_remount,
    .show_options = debugfs_show_options,
};

// An automount point's routine (kept in the dentry) makes the mount from the
// data kept in the inode.
vfsmount *debugfs_automount(path *p) {
  auto f = reinterpret_cast<debugfs_automount_t>(p->dentry->d_fsdata);
  return f(p->dentry, p->dentry->d_inode->i_private);
}

const dentry_operations debugfs_dops = {
    .d_revalidate = nullptr,
    .d_weak_revalidate = nullptr,
    .d_hash = nullptr,
    .d_compare = nullptr,
    .d_delete = always_delete_dentry,
    .d_init = nullptr,
    .d_release = nullptr,
    .d_prune = nullptr,
    .d_iput = nullptr,
    .d_automount = debugfs_automount,
};

inode *debugfs_get_inode(super_block *sb) {
  inode *node = new_inode(sb);
  if (node) {
    node->i_ino = get_next_ino();
    node->i_atime = node->i_mtime = node->i_ctime = current_time(node);
  }
  return node;
}

const inode_operations debugfs_dir_inode_operations = {.lookup = simple_lookup};

const char *debugfs_get_link(dentry *, inode *node, delayed_call *) { return DEBUGFS_I(node)->link; }
const inode_operations debugfs_symlink_inode_operations = {.get_link = debugfs_get_link};

int debugfs_fill_super(super_block *sb, void *data, int) {
  auto *fsi = static_cast<debugfs_fs_info *>(kzalloc(sizeof(debugfs_fs_info), GFP_KERNEL));
  if (!fsi)
    return -ENOMEM;
  sb->s_fs_info = fsi;
  int err = debugfs_parse_options(static_cast<char *>(data), &fsi->mount_opts);
  if (err)
    goto fail;
  sb->s_magic = DEBUGFS_MAGIC;
  sb->s_blocksize = 4096;
  sb->s_blocksize_bits = 12;
  sb->s_op = &debugfs_super_operations;
  sb->s_d_op = &debugfs_dops;
  sb->s_time_gran = 1;
  {
    inode *root = debugfs_get_inode(sb);
    if (!root) {
      err = -ENOMEM;
      goto fail;
    }
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0755;
    root->i_op = &debugfs_dir_inode_operations;
    root->i_fop = &simple_dir_operations;
    set_nlink(root, 2);
    sb->s_root = d_make_root(root);
    if (!sb->s_root) {
      err = -ENOMEM;
      goto fail;
    }
  }
  debugfs_apply_options(sb);
  return 0;
fail:
  kfree(fsi);
  sb->s_fs_info = nullptr;
  return err;
}

int compare_single(super_block *, void *) { return 1; }

// One super block for every mount; a later mount's options apply to it as a
// remount's would.
dentry *debug_mount(file_system_type *type, int flags, const char *, void *data) {
  super_block *s = sget(type, compare_single, set_anon_super, flags, nullptr);
  if (IS_ERR(s))
    return ERR_CAST<dentry>(s);
  if (!s->s_root) {
    int err = debugfs_fill_super(s, data, 0);
    if (err) {
      deactivate_locked_super(s);
      return ERR_PTR<dentry>(err);
    }
    s->s_flags |= SBF_ACTIVE;
  } else if (data) {
    int flags_now = static_cast<int>(s->s_flags);
    int err = debugfs_remount(s, &flags_now, static_cast<char *>(data));
    if (err) {
      deactivate_locked_super(s);
      return ERR_PTR<dentry>(err);
    }
  }
  return dget(s->s_root);
}

void debugfs_kill_sb(super_block *sb) {
  void *fsi = sb->s_fs_info;
  kill_litter_super(sb);
  kfree(fsi);
}

file_system_type debug_fs_type = {
    .name = "debugfs",
    .fs_flags = 0,
    .mount = debug_mount,
    .kill_sb = debugfs_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

// ---- The internal mount ----

int pin_fs() { return simple_pin_fs(&debug_fs_type, &debugfs_mount, &debugfs_mount_count); }

void release_fs() { simple_release_fs(&debugfs_mount, &debugfs_mount_count); }

// The cached entry of that name under parent, or a new negative one.
dentry *lookup_one(const char *name, dentry *parent) {
  size_t len = strlen(name);
  if (!len || len > 255 || strchr(name, '/'))
    return ERR_PTR<dentry>(-EINVAL);
  hashlen_name q = {hashlen_string(parent, name), reinterpret_cast<const unsigned char *>(name)};
  dentry *d = d_lookup(parent, &q);
  if (d)
    return d;
  d = d_alloc(parent, &q);
  if (!d)
    return ERR_PTR<dentry>(-ENOMEM);
  dentry *res = parent->d_inode->i_op->lookup(parent->d_inode, d, 0);
  if (IS_ERR(res)) {
    dput(d);
    return res;
  }
  return d;
}

// Pins the mount, locks the parent and finds the (absent) name; the parent
// stays locked on success.
dentry *start_creating(const char *name, dentry *parent) {
  if (IS_ERR(parent))
    return parent;
  int error = pin_fs();
  if (error)
    return ERR_PTR<dentry>(error);
  if (!parent)
    parent = debugfs_mount->mnt_root;
  mutex_lock(&debugfs_tree_lock);
  dentry *d = lookup_one(name, parent);
  if (!IS_ERR(d) && d->d_inode) {
    dput(d);
    d = ERR_PTR<dentry>(-EEXIST);
  }
  if (IS_ERR(d)) {
    mutex_unlock(&debugfs_tree_lock);
    release_fs();
  }
  return d;
}

dentry *failed_creating(dentry *d) {
  mutex_unlock(&debugfs_tree_lock);
  dput(d);
  release_fs();
  return nullptr;
}

dentry *end_creating(dentry *d) {
  mutex_unlock(&debugfs_tree_lock);
  return d;
}

dentry *__debugfs_create_file(const char *name, umode_t mode, dentry *parent, void *data,
                              const file_operations *proxy_fops, const file_operations *real_fops) {
  if (!(mode & S_IFMT))
    mode |= S_IFREG;
  BUG_ON(!S_ISREG(mode));
  dentry *d = start_creating(name, parent);
  if (IS_ERR(d))
    return nullptr;
  inode *node = debugfs_get_inode(d->d_sb);
  if (unlikely(!node))
    return failed_creating(d);
  node->i_mode = mode;
  node->i_private = data;
  node->i_fop = proxy_fops;
  d->d_fsdata = const_cast<file_operations *>(real_fops);
  d_instantiate(d, node);
  return end_creating(d);
}

// Unlinks a present entry from its locked parent; true when it was removed.
bool __debugfs_remove(dentry *d, dentry *parent) {
  if (!simple_positive(d))
    return false;
  dget(d);
  int ret;
  if (S_ISDIR(d->d_inode->i_mode))
    ret = simple_rmdir(parent->d_inode, d);
  else
    ret = simple_unlink(parent->d_inode, d);
  if (!ret)
    d_delete(d);
  dput(d);
  return !ret;
}

}  // namespace

const file_operations debugfs_noop_file_operations = {
    .llseek = noop_llseek,
    .read = debugfs_default_read_file,
    .write = debugfs_default_write_file,
    .open = simple_open,
};

// ---- Creation ----

dentry *debugfs_create_file(const char *name, umode_t mode, dentry *parent, void *data, const file_operations *fops) {
  return __debugfs_create_file(name, mode, parent, data, fops ? &debugfs_full_proxy_file_operations
                                                              : &debugfs_noop_file_operations,
                               fops);
}

dentry *debugfs_create_file_unsafe(const char *name, umode_t mode, dentry *parent, void *data,
                                   const file_operations *fops) {
  return __debugfs_create_file(name, mode, parent, data, fops ? &debugfs_open_proxy_file_operations
                                                              : &debugfs_noop_file_operations,
                               fops);
}

dentry *debugfs_create_file_size(const char *name, umode_t mode, dentry *parent, void *data,
                                 const file_operations *fops, loff_t file_size) {
  dentry *d = debugfs_create_file(name, mode, parent, data, fops);
  if (d)
    d->d_inode->i_size = file_size;
  return d;
}

dentry *debugfs_create_dir(const char *name, dentry *parent) {
  dentry *d = start_creating(name, parent);
  if (IS_ERR(d))
    return nullptr;
  inode *node = debugfs_get_inode(d->d_sb);
  if (unlikely(!node))
    return failed_creating(d);
  node->i_mode = S_IFDIR | 0755;
  node->i_op = &debugfs_dir_inode_operations;
  node->i_fop = &simple_dir_operations;
  // The directory's "." and its parent's entry for it.
  inc_nlink(node);
  d_instantiate(d, node);
  inc_nlink(d->d_parent->d_inode);
  return end_creating(d);
}

dentry *debugfs_create_automount(const char *name, dentry *parent, debugfs_automount_t f, void *data) {
  dentry *d = start_creating(name, parent);
  if (IS_ERR(d))
    return nullptr;
  inode *node = debugfs_get_inode(d->d_sb);
  if (unlikely(!node))
    return failed_creating(d);
  make_empty_dir_inode(node);
  node->i_mode = S_IFDIR | 0555;
  node->i_flags |= IFL_AUTOMOUNT;
  node->i_private = data;
  // The path walk calls the routine through debugfs_automount.
  d->d_fsdata = reinterpret_cast<void *>(f);
  inc_nlink(node);
  d_instantiate(d, node);
  inc_nlink(d->d_parent->d_inode);
  return end_creating(d);
}

dentry *debugfs_create_symlink(const char *name, dentry *parent, const char *target) {
  char *link = kstrdup(target, GFP_KERNEL);
  if (!link)
    return nullptr;
  dentry *d = start_creating(name, parent);
  if (IS_ERR(d)) {
    kfree(link);
    return nullptr;
  }
  inode *node = debugfs_get_inode(d->d_sb);
  if (unlikely(!node)) {
    kfree(link);
    return failed_creating(d);
  }
  node->i_mode = S_IFLNK | 0777;
  node->i_op = &debugfs_symlink_inode_operations;
  DEBUGFS_I(node)->link = link;
  d_instantiate(d, node);
  return end_creating(d);
}

// ---- Lookup, removal and rename ----

dentry *debugfs_lookup(const char *name, dentry *parent) {
  if (IS_ERR(parent))
    return nullptr;
  if (!parent) {
    if (!debugfs_mount)
      return nullptr;
    parent = debugfs_mount->mnt_root;
  }
  size_t len = strlen(name);
  if (!len || len > 255)
    return nullptr;
  hashlen_name q = {hashlen_string(parent, name), reinterpret_cast<const unsigned char *>(name)};
  mutex_lock(&debugfs_tree_lock);
  dentry *d = d_lookup(parent, &q);
  mutex_unlock(&debugfs_tree_lock);
  if (d && !d->d_inode) {
    dput(d);
    return nullptr;
  }
  return d;
}

void debugfs_remove(dentry *d) {
  if (IS_ERR_OR_NULL(d))
    return;
  dentry *parent = d->d_parent;
  mutex_lock(&debugfs_tree_lock);
  bool removed = __debugfs_remove(d, parent);
  mutex_unlock(&debugfs_tree_lock);
  if (removed)
    release_fs();
  synchronize_srcu(&debugfs_srcu);
}

namespace {

dentry *first_present_child(dentry *parent) {
  list_head *p;
  list_for_each(p, &parent->d_subdirs) {
    dentry *c = list_entry(p, dentry, d_child);
    if (simple_positive(c))
      return c;
  }
  return nullptr;
}

}  // namespace

// Depth first, deepest entries first; each removal restarts the scan of its
// directory, whose list it changed.
void debugfs_remove_recursive(dentry *d) {
  if (IS_ERR_OR_NULL(d))
    return;
  mutex_lock(&debugfs_tree_lock);
  dentry *dir = d;
  for (;;) {
    dentry *child = first_present_child(dir);
    if (child) {
      if (first_present_child(child)) {
        dir = child;
        continue;
      }
      if (__debugfs_remove(child, dir))
        release_fs();
      continue;
    }
    bool last = dir == d;
    dentry *up = dir->d_parent;
    if (__debugfs_remove(dir, up))
      release_fs();
    if (last)
      break;
    dir = up;
  }
  mutex_unlock(&debugfs_tree_lock);
  synchronize_srcu(&debugfs_srcu);
}

dentry *debugfs_rename(dentry *old_dir, dentry *old_dentry, dentry *new_dir, const char *new_name) {
  if (IS_ERR(old_dir))
    return old_dir;
  if (IS_ERR(new_dir))
    return new_dir;
  if (IS_ERR_OR_NULL(old_dentry))
    return old_dentry;
  // A null directory is the root, as for creation.
  if (!old_dir)
    old_dir = old_dentry->d_sb->s_root;
  if (!new_dir)
    new_dir = old_dentry->d_sb->s_root;
  mutex_lock(&debugfs_tree_lock);
  dentry *result = nullptr;
  dentry *d = nullptr;
  // The trap: an entry below one directory that holds the other; moving it
  // there, or onto it, would cut it off the tree.
  dentry *trap = nullptr;
  if (old_dir != new_dir) {
    trap = d_ancestor(old_dir, new_dir);
    if (!trap)
      trap = d_ancestor(new_dir, old_dir);
  }
  if (!old_dir->d_inode || !new_dir->d_inode || !old_dentry->d_inode || old_dentry == trap ||
      (old_dentry->d_flags & DENTRY_MOUNTED))
    goto out;
  d = lookup_one(new_name, new_dir);
  if (IS_ERR(d)) {
    d = nullptr;
    goto out;
  }
  if (d == trap || d->d_inode)
    goto out;
  if (simple_rename(old_dir->d_inode, old_dentry, new_dir->d_inode, d, 0))
    goto out;
  d_move(old_dentry, d);
  result = old_dentry;
out:
  if (d)
    dput(d);
  mutex_unlock(&debugfs_tree_lock);
  return result;
}

// ---- Removal protection ----

int debugfs_use_file_start(const dentry *d, int *srcu_idx) {
  *srcu_idx = srcu_read_lock(&debugfs_srcu);
  barrier();
  if (d_unhashed(d))
    return -EIO;
  return 0;
}

void debugfs_use_file_finish(int srcu_idx) { srcu_read_unlock(&debugfs_srcu, srcu_idx); }

// ---- Start-up ----

bool debugfs_initialized() { return debugfs_registered; }

int __init debugfs_init() {
  int retval = init_srcu_struct(&debugfs_srcu);
  if (retval)
    return retval;
  retval = sysfs_create_mount_point(kernel_kobj, "debug");
  if (retval)
    return retval;
  retval = register_filesystem(&debug_fs_type);
  if (retval)
    sysfs_remove_mount_point(kernel_kobj, "debug");
  else
    debugfs_registered = true;
  return retval;
}
core_initcall(debugfs_init);

}  // namespace zavik
