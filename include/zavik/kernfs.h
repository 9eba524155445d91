// kernfs: an in-memory tree of named nodes (directories, files, links) kept
// apart from the VFS caches, whose owners add and remove nodes at any time.
// Every call into an owner runs inside an active reference; removal refuses
// new ones and waits for those held before it unlinks a node.
#pragma once

#include <zavik/atomic.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/idr.h>
#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/rbtree.h>
#include <zavik/types.h>
#include <zavik/wait.h>

namespace zavik {

struct kernfs_iattrs;
struct kernfs_open_file;
struct kernfs_open_node;
struct kernfs_root;
struct seq_file;
struct vm_area_struct;

// Node flags.
inline constexpr u16 KERNFS_DIR = 0x0001;
inline constexpr u16 KERNFS_FILE = 0x0002;
inline constexpr u16 KERNFS_LINK = 0x0004;
inline constexpr u16 KERNFS_TYPE_MASK = 0x000f;
inline constexpr u16 KERNFS_ACTIVATED = 0x0010;
inline constexpr u16 KERNFS_NS = 0x0020;
inline constexpr u16 KERNFS_HAS_SEQ_SHOW = 0x0040;
inline constexpr u16 KERNFS_HAS_MMAP = 0x0080;
inline constexpr u16 KERNFS_SUICIDAL = 0x0400;
inline constexpr u16 KERNFS_SUICIDED = 0x0800;
inline constexpr u16 KERNFS_EMPTY_DIR = 0x1000;
inline constexpr u16 KERNFS_HAS_RELEASE = 0x2000;

// Root flags.
inline constexpr u32 KERNFS_ROOT_CREATE_DEACTIVATED = 0x1;
inline constexpr u32 KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK = 0x2;
inline constexpr u32 KERNFS_ROOT_SUPPORT_EXPORTOP = 0x4;

struct kernfs_elem_dir {
  unsigned long subdirs;
  rb_root children;
  kernfs_root *root;
};

struct kernfs_elem_symlink {
  struct kernfs_node *target_kn;
};

struct kernfs_elem_attr {
  const struct kernfs_ops *ops;
  kernfs_open_node *open;
  loff_t size;
  struct kernfs_node *notify_next;  // NULL while not queued for notification
};

// Node identity: the node number (the inode number) and its generation.
union kernfs_node_id {
  struct {
    u32 ino;
    u32 generation;
  };
  u64 id;
};

struct kernfs_node {
  atomic_t count;
  atomic_t active;
  struct kernfs_node *parent;
  const char *name;
  rb_node rb;
  const void *ns;
  unsigned int hash;
  union {
    kernfs_elem_dir dir;
    kernfs_elem_symlink symlink;
    kernfs_elem_attr attr;
  };
  void *priv;
  kernfs_node_id id;
  u16 flags;
  umode_t mode;
  kernfs_iattrs *iattr;
};

struct kernfs_syscall_ops {
  int (*remount_fs)(kernfs_root *root, int *flags, char *data) = nullptr;
  int (*show_options)(seq_file *sf, kernfs_root *root) = nullptr;
  int (*mkdir)(kernfs_node *parent, const char *name, umode_t mode) = nullptr;
  int (*rmdir)(kernfs_node *kn) = nullptr;
  int (*rename)(kernfs_node *kn, kernfs_node *new_parent, const char *new_name) = nullptr;
  int (*show_path)(seq_file *sf, kernfs_node *kn, kernfs_root *root) = nullptr;
};

struct kernfs_root {
  kernfs_node *kn;
  unsigned int flags;
  idr ino_idr;
  u32 last_ino;
  u32 next_generation;
  kernfs_syscall_ops *syscall_ops;
  list_head supers;
  wait_queue_head deactivate_waitq;
};

struct kernfs_open_file {
  kernfs_node *kn;
  struct file *file;
  struct seq_file *seq_file;
  void *priv;
  struct mutex mutex;
  struct mutex prealloc_mutex;
  int event;
  list_head list;
  char *prealloc_buf;
  size_t atomic_write_len;
  bool mmapped : 1;
  bool released : 1;
  const void *vm_ops;
};

struct kernfs_ops {
  int (*open)(kernfs_open_file *of) = nullptr;
  void (*release)(kernfs_open_file *of) = nullptr;
  int (*seq_show)(seq_file *sf, void *v) = nullptr;
  void *(*seq_start)(seq_file *sf, loff_t *ppos) = nullptr;
  void *(*seq_next)(seq_file *sf, void *v, loff_t *ppos) = nullptr;
  void (*seq_stop)(seq_file *sf, void *v) = nullptr;
  ssize_t (*read)(kernfs_open_file *of, char *buf, size_t bytes, loff_t off) = nullptr;
  size_t atomic_write_len = 0;
  bool prealloc = false;
  ssize_t (*write)(kernfs_open_file *of, char *buf, size_t bytes, loff_t off) = nullptr;
  int (*mmap)(kernfs_open_file *of, vm_area_struct *vma) = nullptr;
};

inline unsigned kernfs_type(const kernfs_node *kn) { return kn->flags & KERNFS_TYPE_MASK; }

// The root of the node's hierarchy (a file or link reaches it through its parent).
inline kernfs_root *kernfs_root_of(const kernfs_node *kn) {
  if (kn->parent)
    kn = kn->parent;
  return kn->dir.root;
}

// Switches tag filtering on for a directory's children (set once, by its owner).
inline void kernfs_enable_ns(kernfs_node *kn) { kn->flags |= KERNFS_NS; }
inline bool kernfs_ns_enabled(const kernfs_node *kn) { return kn->flags & KERNFS_NS; }

// References: NULL is ignored; the last put frees the node.
void kernfs_get(kernfs_node *kn);
void kernfs_put(kernfs_node *kn);
// True when an active reference was taken (false for NULL or a node being removed).
bool kernfs_get_active(kernfs_node *kn);
void kernfs_put_active(kernfs_node *kn);
// Lets a callback wait for its own node's removal: drops, then restores,
// the caller's active reference.
void kernfs_break_active_protection(kernfs_node *kn);
void kernfs_unbreak_active_protection(kernfs_node *kn);

kernfs_root *kernfs_create_root(kernfs_syscall_ops *scops, unsigned int flags, void *priv);
void kernfs_destroy_root(kernfs_root *root);

// Creation: the new node holding the tree's base reference, or an error pointer.
kernfs_node *kernfs_create_dir_ns(kernfs_node *parent, const char *name, umode_t mode, void *priv, const void *ns);
kernfs_node *kernfs_create_empty_dir(kernfs_node *parent, const char *name);
kernfs_node *__kernfs_create_file(kernfs_node *parent, const char *name, umode_t mode, loff_t size,
                                  const kernfs_ops *ops, void *priv, const void *ns, void *key);
kernfs_node *kernfs_create_link(kernfs_node *parent, const char *name, kernfs_node *target);
void kernfs_activate(kernfs_node *kn);

// Lookup. find_ns takes no reference (call under the tree mutex); the
// others return the node with a reference, or NULL.
kernfs_node *kernfs_find_ns(kernfs_node *parent, const char *name, const void *ns);
kernfs_node *kernfs_find_and_get_ns(kernfs_node *parent, const char *name, const void *ns);
inline kernfs_node *kernfs_find_and_get(kernfs_node *kn, const char *name) {
  return kernfs_find_and_get_ns(kn, name, nullptr);
}
kernfs_node *kernfs_walk_and_get_ns(kernfs_node *parent, const char *path, const void *ns);
kernfs_node *kernfs_find_and_get_node_by_ino(kernfs_root *root, unsigned int ino);
kernfs_node *kernfs_get_parent(kernfs_node *kn);
kernfs_node *kernfs_node_from_dentry(dentry *d);

// Removal of a node and everything below it; may sleep.
void kernfs_remove(kernfs_node *kn);
// 0, or -ENOENT when there is no such node.
int kernfs_remove_by_name_ns(kernfs_node *parent, const char *name, const void *ns);
inline int kernfs_remove_by_name(kernfs_node *parent, const char *name) {
  return kernfs_remove_by_name_ns(parent, name, nullptr);
}
// For a callback removing its own node: true for the one caller that removed it.
bool kernfs_remove_self(kernfs_node *kn);
int kernfs_rename_ns(kernfs_node *kn, kernfs_node *new_parent, const char *new_name, const void *new_ns);

// Names and paths; the result is the length the whole text needs (a
// truncated copy is still terminated).
int kernfs_name(kernfs_node *kn, char *buf, size_t buflen);
int kernfs_path_from_node(kernfs_node *to, kernfs_node *from, char *buf, size_t buflen);
inline int kernfs_path(kernfs_node *kn, char *buf, size_t buflen) {
  return kernfs_path_from_node(kn, nullptr, buf, buflen);
}
void pr_cont_kernfs_name(kernfs_node *kn);
void pr_cont_kernfs_path(kernfs_node *kn);
unsigned int kernfs_name_hash(const char *name, const void *ns);

// Change notification; callable from any context.
void kernfs_notify(kernfs_node *kn);

// Attributes: the valid bits of attr set on the node (mode, owner, times).
int kernfs_setattr(kernfs_node *kn, const iattr *iattr);

// Mounts.
dentry *kernfs_mount_ns(file_system_type *fs_type, int flags, kernfs_root *root, unsigned long magic,
                        bool *new_sb_created, const void *ns);
void kernfs_kill_sb(super_block *sb);
const void *kernfs_super_ns(super_block *sb);
kernfs_root *kernfs_root_from_sb(super_block *sb);

// Start-up: the node cache.
void kernfs_init();

}  // namespace zavik
