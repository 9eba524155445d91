// The dentry cache: one record per name looked up in a directory, hashed by
// (parent, name) in one global table that lookups search without locks.
#pragma once

#include <zavik/list.h>
#include <zavik/lockref.h>
#include <zavik/rcupdate.h>
#include <zavik/seqlock.h>
#include <zavik/types.h>

namespace zavik {

struct inode;
struct super_block;
struct dentry_operations;
struct vfsmount;
struct path;

// A name with its 32-bit hash and 32-bit length in one 64-bit value, the
// length in the high half.
struct hashlen_name {
  u64 hash_len;
  const unsigned char *name;
};

constexpr u64 hashlen_create(u32 hash, u32 len) { return (static_cast<u64>(len) << 32) | hash; }
constexpr u32 hashlen_hash(u64 hashlen) { return static_cast<u32>(hashlen); }
constexpr u32 hashlen_len(u64 hashlen) { return static_cast<u32>(hashlen >> 32); }
inline u32 name_hash(const hashlen_name &n) { return hashlen_hash(n.hash_len); }
inline u32 name_len(const hashlen_name &n) { return hashlen_len(n.hash_len); }

// The salted byte-wise name hash; salt is the parent dentry's address.
u32 full_name_hash(const void *salt, const char *name, unsigned int len);
// Hash and length of a NUL-terminated name.
u64 hashlen_string(const void *salt, const char *name);

inline constexpr unsigned DNAME_INLINE_LEN = 40;

// Dentry flags.
inline constexpr u32 DENTRY_OP_HASH = 0x1;
inline constexpr u32 DENTRY_OP_COMPARE = 0x2;
inline constexpr u32 DENTRY_OP_REVALIDATE = 0x4;
inline constexpr u32 DENTRY_OP_DELETE = 0x8;
inline constexpr u32 DENTRY_OP_PRUNE = 0x10;
inline constexpr u32 DENTRY_DISCONNECTED = 0x20;
inline constexpr u32 DENTRY_REFERENCED = 0x40;
inline constexpr u32 DENTRY_RCU_VISIBLE = 0x80;
inline constexpr u32 DENTRY_CANT_MOUNT = 0x100;
inline constexpr u32 DENTRY_GENOCIDE = 0x200;
inline constexpr u32 DENTRY_SHRINK_LIST = 0x400;
inline constexpr u32 DENTRY_OP_WEAK_REVALIDATE = 0x800;
inline constexpr u32 DENTRY_REMOTE_RENAMED = 0x1000;
inline constexpr u32 DENTRY_PARENT_WATCHED = 0x4000;
inline constexpr u32 DENTRY_KILLED = 0x8000;
inline constexpr u32 DENTRY_MOUNTED = 0x10000;
inline constexpr u32 DENTRY_NEED_AUTOMOUNT = 0x20000;
inline constexpr u32 DENTRY_MANAGE_TRANSIT = 0x40000;
inline constexpr u32 DENTRY_LRU_LIST = 0x80000;
inline constexpr u32 DENTRY_TYPE_MASK = 0x700000;
inline constexpr u32 DENTRY_MAY_FREE = 0x800000;
inline constexpr u32 DENTRY_FALLTHRU = 0x1000000;
inline constexpr u32 DENTRY_OP_REAL = 0x4000000;
inline constexpr u32 DENTRY_IN_LOOKUP = 0x10000000;
inline constexpr u32 DENTRY_CURSOR = 0x20000000;

// Type field values (bits 20 to 22).
inline constexpr u32 DENTRY_MISS_TYPE = 0x000000;
inline constexpr u32 DENTRY_DIRECTORY_TYPE = 0x200000;
inline constexpr u32 DENTRY_AUTODIR_TYPE = 0x300000;
inline constexpr u32 DENTRY_REGULAR_TYPE = 0x400000;
inline constexpr u32 DENTRY_SPECIAL_TYPE = 0x500000;
inline constexpr u32 DENTRY_SYMLINK_TYPE = 0x600000;

struct dentry {
  u32 d_flags;
  seqcount_t d_seq;
  hlist_node d_hash;
  dentry *d_parent;
  hashlen_name d_name;
  inode *d_inode;
  unsigned char d_iname[DNAME_INLINE_LEN];
  lockref d_lockref;
  const dentry_operations *d_op;
  super_block *d_sb;
  unsigned long d_time;
  void *d_fsdata;
  list_head d_lru;
  list_head d_child;
  list_head d_subdirs;
  union {
    hlist_node d_alias;
    rcu_head d_rcu;
  } d_u;
};

struct dentry_operations {
  int (*d_revalidate)(dentry *d, unsigned int flags);
  int (*d_weak_revalidate)(dentry *d, unsigned int flags);
  int (*d_hash)(const dentry *parent, hashlen_name *name);
  int (*d_compare)(const dentry *d, unsigned int len, const char *str, const hashlen_name *name);
  int (*d_delete)(const dentry *d);
  int (*d_init)(dentry *d);
  void (*d_release)(dentry *d);
  void (*d_prune)(dentry *d);
  void (*d_iput)(dentry *d, inode *inode);
  // Names a dentry that has no path of its own (pipes, sockets, anonymous files).
  char *(*d_dname)(dentry *d, char *buffer, int buflen) = nullptr;
  // Makes the mount that belongs on an automount point (NULL: someone else
  // mounted meanwhile; an error pointer: the walk fails with it).
  vfsmount *(*d_automount)(path *p) = nullptr;
  // The dentry of a stacked file system's layer that holds the object: for an
  // open (inode NULL, open_flags of the open) or for a given layer inode.
  dentry *(*d_real)(dentry *d, const inode *inode, unsigned int open_flags, unsigned int flags) = nullptr;
};

// The layer dentry behind d (d itself unless its file system stacks on others).
inline dentry *d_real(dentry *d, const inode *inode, unsigned int open_flags, unsigned int flags) {
  if (unlikely(d->d_flags & DENTRY_OP_REAL))
    return d->d_op->d_real(d, inode, open_flags, flags);
  return d;
}

inline bool d_unhashed(const dentry *d) { return hlist_unhashed(&d->d_hash); }
inline bool IS_ROOT(const dentry *d) { return d == d->d_parent; }
inline bool d_is_negative(const dentry *d) { return (d->d_flags & DENTRY_TYPE_MASK) == DENTRY_MISS_TYPE; }
inline bool d_really_is_negative(const dentry *d) { return !d->d_inode; }
inline bool d_really_is_positive(const dentry *d) { return d->d_inode != nullptr; }
inline u32 __d_entry_type(const dentry *d) { return d->d_flags & DENTRY_TYPE_MASK; }
inline bool d_can_lookup(const dentry *d) { return __d_entry_type(d) == DENTRY_DIRECTORY_TYPE; }
inline bool d_is_autodir(const dentry *d) { return __d_entry_type(d) == DENTRY_AUTODIR_TYPE; }
inline bool d_is_dir(const dentry *d) { return d_can_lookup(d) || d_is_autodir(d); }
inline bool d_is_symlink(const dentry *d) { return __d_entry_type(d) == DENTRY_SYMLINK_TYPE; }
inline bool d_is_reg(const dentry *d) { return __d_entry_type(d) == DENTRY_REGULAR_TYPE; }
inline bool d_is_special(const dentry *d) { return __d_entry_type(d) == DENTRY_SPECIAL_TYPE; }
inline bool d_is_positive(const dentry *d) { return !d_is_negative(d); }
inline bool d_mountpoint(const dentry *d) { return d->d_flags & DENTRY_MOUNTED; }
inline bool d_unlinked(const dentry *d) { return d_unhashed(d) && !IS_ROOT(d); }
inline inode *d_backing_inode(const dentry *d) { return d->d_inode; }
inline unsigned d_count(const dentry *d) { return d->d_lockref.count; }

inline dentry *dget(dentry *d) {
  if (d)
    d->d_lockref.count++;
  return d;
}

extern seqlock_t rename_lock;

dentry *__d_alloc(super_block *sb, const hashlen_name *name);
dentry *d_alloc(dentry *parent, const hashlen_name *name);
dentry *d_alloc_name(dentry *parent, const char *name);
dentry *d_alloc_pseudo(super_block *sb, const hashlen_name *name);
void d_set_d_op(dentry *d, const dentry_operations *op);

dentry *__d_lookup_rcu(const dentry *parent, const hashlen_name *name, unsigned *seqp);
dentry *__d_lookup(const dentry *parent, const hashlen_name *name);
dentry *d_lookup(const dentry *parent, const hashlen_name *name);
dentry *d_hash_and_lookup(dentry *dir, hashlen_name *name);
// The cached child of that name, or a new one in the in-lookup state for the
// caller to look up (other lookups of the name wait for it); ERR_PTR(-ENOMEM).
dentry *d_alloc_parallel(dentry *parent, const hashlen_name *name);
inline bool d_in_lookup(const dentry *d) { return d->d_flags & DENTRY_IN_LOOKUP; }
// Ends the in-lookup state (d_add does it too) and wakes the waiters.
void d_lookup_done(dentry *d);
// Unhashes a dentry the file system says is stale, with its unused children.
void d_invalidate(dentry *d);

void __d_drop(dentry *d);
void d_drop(dentry *d);
void d_rehash(dentry *d);
void d_add(dentry *d, inode *inode);
void d_delete(dentry *d);
void d_instantiate(dentry *d, inode *inode);
// For an inode still ISTATE_NEW: instantiates, then unlocks it.
void d_instantiate_new(dentry *d, inode *inode);
// -EBUSY (the inode reference dropped) for a directory that has a name already.
int d_instantiate_no_diralias(dentry *d, inode *inode);
// The result helper of lookups: NULL when d was hashed with inode (or
// negative), the directory's existing alias moved into d's place, or an
// error (-ELOOP, -ESTALE); the inode reference is always consumed.
dentry *d_splice_alias(inode *inode, dentry *d);
// A case-insensitive lookup's result under the true name.
dentry *d_add_ci(dentry *d, inode *inode, hashlen_name *name);
// An unhashed alias with d's parent and name, rehashed, or NULL.
dentry *d_exact_alias(dentry *d, inode *inode);
// A dentry for an inode found without a path (file handles): an existing
// alias or a new root; -ESTALE for NULL, -ENOMEM. Consumes the reference.
dentry *d_obtain_alias(inode *inode);
dentry *d_obtain_root(inode *inode);
// A connected alias with a reference (a disconnected one as a last resort).
dentry *d_find_alias(inode *inode);
dentry *d_find_any_alias(inode *inode);
// Kills every unused alias of the inode.
void d_prune_aliases(inode *inode);
dentry *dget_parent(dentry *d);
// True when new_dentry is old_dentry or below it.
bool is_subdir(dentry *new_dentry, dentry *old_dentry);
// Names an unnamed temporary file "#<inode number>" and attaches it.
void d_tmpfile(dentry *d, inode *inode);
// Same-length name change (case only); the parent's inode lock is held.
void dentry_update_name_case(dentry *d, const hashlen_name *name);

// A stable copy of a dentry's name that a rename cannot change under it.
struct name_snapshot {
  const unsigned char *name;
  unsigned char inline_name[DNAME_INLINE_LEN];
};
void take_dentry_name_snapshot(name_snapshot *name, dentry *d);
void release_dentry_name_snapshot(name_snapshot *name);
dentry *d_make_root(inode *root_inode);
void d_move(dentry *d, dentry *target);
void d_exchange(dentry *d1, dentry *d2);
dentry *d_ancestor(dentry *p1, dentry *p2);
int d_set_mounted(dentry *d);
void dput(dentry *d);
// Kills every unused dentry below parent.
void shrink_dcache_parent(dentry *parent);
// Kills every unused dentry on the super block's LRU, a batch at a time.
void shrink_dcache_sb(super_block *sb);
// The shrinker's dentry pass: frees up to sc->nr_to_scan LRU entries.
struct shrink_control;
long prune_dcache_sb(super_block *sb, shrink_control *sc);
// Tears the super block's tree down at unmount, reporting dentries still in use.
void shrink_dcache_for_umount(super_block *sb);
// Drops the pinning reference of every positive hashed dentry below root.
void d_genocide(dentry *root);

// Dentries in existence, and those of them unused (on LRU or dispose lists).
long dentry_count();
long dentry_unused_count();
// The weight of dentries and inodes in the super-block shrinker (percent).
extern int sysctl_vfs_cache_pressure;

// Boot option "dhash_entries=": the bucket count of the hash table.
int set_dhash_entries(char *str);
void dcache_init_early();
void dcache_init();

}  // namespace zavik
