// Path names: copying them in, permission checks on inodes, the path walk in
// lock-free and reference modes, and opening by path (the last component with
// creation, truncation and the write-access bookkeeping).
#include <zavik/bug.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/filelock.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/filelock.h>
#include <zavik/fs.h>
#include <zavik/fsnotify.h>
#include <zavik/fs_struct.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

#include "internal.h"

namespace zavik {

// Turns path names into pinned paths, open files, or dentries under a locked parent. A walk_state
// carries the position: path_init sets the start, link_path_walk handles the leading components, a
// separate routine takes the last one, and trailing_symlink feeds a final link back into the loop.
// three_tries first runs a walk without references, relying on sequence counts; -ECHILD repeats it
// with references and -ESTALE with revalidation. set_walk_state and restore_walk_state must
// enclose a walk, because nested walks find it through current->walk. Opening adds creation,
// truncation and write access in do_last.
int sysctl_protected_symlinks;
int sysctl_protected_hardlinks;
// At 0, may_create_in_sticky ignores FIFOs. A nonzero value covers sticky directories that are
// world-writable, and 2 or more adds group-writable ones.
int sysctl_protected_fifos;
// The same levels as for FIFOs, applied to regular files.
int sysctl_protected_regular;

void path_get(const path *p) {
  mntget(p->mnt);
  dget(p->dentry);
}

void path_put(const path *p) {
  dput(p->dentry);
  mntput(p->mnt);
}

namespace {

// One class of bits decides, even when another would grant more. With mode 0604, a member of the
// file's group is judged by 0604 >> 3 = 060, whose low three bits are 0, so reading fails although
// others may read.
int acl_permission_check(inode *inode, int mask) {
  unsigned mode = inode->i_mode;
  if (likely(current_fsuid() == inode->i_uid))
    mode >>= 6;
  else if (in_group_p(inode->i_gid))
    mode >>= 3;
  if ((mask & ~mode & (PERM_READ | PERM_WRITE | PERM_EXEC)) == 0)
    return 0;
  return -EACCES;
}

}  // namespace

int generic_permission(inode *inode, int mask) {
  if (acl_permission_check(inode, mask) == 0)
    return 0;
  if (S_ISDIR(inode->i_mode)) {
    // Reading and searching a directory need the weaker capability, changing it needs
    // CAP_DAC_OVERRIDE. No execute bit is asked for here, unlike for files below.
    if (!(mask & PERM_WRITE) && capable_wrt_inode_uidgid(inode, CAP_DAC_READ_SEARCH))
      return 0;
    if (capable_wrt_inode_uidgid(inode, CAP_DAC_OVERRIDE))
      return 0;
    return -EACCES;
  }
  // Extra request bits such as PERM_OPEN are stripped, otherwise the comparison with plain
  // PERM_READ would fail for an ordinary open.
  mask &= PERM_READ | PERM_WRITE | PERM_EXEC;
  if (mask == PERM_READ && capable_wrt_inode_uidgid(inode, CAP_DAC_READ_SEARCH))
    return 0;
  // Execution needs at least one execute bit, whatever the capabilities.
  if (!(mask & PERM_EXEC) || (inode->i_mode & S_IXUGO))
    if (capable_wrt_inode_uidgid(inode, CAP_DAC_OVERRIDE))
      return 0;
  return -EACCES;
}

int __inode_permission(inode *inode, int mask) {
  if (unlikely(mask & PERM_WRITE)) {
    if (inode->i_flags & IFL_IMMUTABLE)
      return -EPERM;
    if (inode->i_uid == INVALID_ID || inode->i_gid == INVALID_ID)
      return -EACCES;
  }
  if (likely(inode->i_opflags & OPF_FAST_PERMISSION))
    return generic_permission(inode, mask);
  if (inode->i_op->permission)
    return inode->i_op->permission(inode, mask);
  // Remembers that this inode's operations have no permission method, so later checks go straight
  // to generic_permission. This relies on i_op not gaining such a method afterwards.
  inode->i_opflags |= OPF_FAST_PERMISSION;
  return generic_permission(inode, mask);
}

int inode_permission(inode *inode, int mask) {
  if (unlikely(mask & PERM_WRITE)) {
    umode_t mode = inode->i_mode;
    // Devices, FIFOs and sockets are left out on purpose: writing to them does not change the file
    // system they are named in.
    if ((inode->i_sb->s_flags & SBF_RDONLY) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
      return -EROFS;
  }
  return __inode_permission(inode, mask);
}

bool inode_owner_or_capable(const inode *inode) {
  return current_fsuid() == inode->i_uid || capable_wrt_inode_uidgid(inode, CAP_FOWNER);
}

// True means the change must be refused: the caller owns neither the entry nor the directory and
// lacks CAP_FOWNER over the entry.
bool __check_sticky(inode *dir, inode *inode) {
  u32 fsuid = current_fsuid();
  if (inode->i_uid == fsuid || dir->i_uid == fsuid)
    return false;
  return !capable_wrt_inode_uidgid(inode, CAP_FOWNER);
}


// Rules of directory changes and link following.

int may_create(inode *dir, dentry *child) {
  // The directory has to stay locked by the caller from this check to the creation, or the name
  // could appear or the directory be removed in between.
  if (d_really_is_positive(child))
    return -EEXIST;
  if (dir->i_flags & IFL_DEAD)
    return -ENOENT;
  // The new inode would take its owner and group from these ids, and an invalid one cannot be
  // stored.
  if (current_fsuid() == INVALID_ID || current_fsgid() == INVALID_ID)
    return -EOVERFLOW;
  return inode_permission(dir, PERM_WRITE | PERM_EXEC);
}

// Several conditions can hold at once and the order decides which error is reported: a missing
// victim first, then permission on the directory, then sticky and inode flags, and the file type
// after those. isdir tells whether the caller wants to remove a directory.
int may_delete(inode *dir, dentry *victim, bool isdir) {
  if (d_is_negative(victim))
    return -ENOENT;
  inode *inode = d_backing_inode(victim);
  BUG_ON(victim->d_parent->d_inode != dir);
  int error = inode_permission(dir, PERM_WRITE | PERM_EXEC);
  if (error)
    return error;
  // An append-only directory takes new names but gives none up.
  if (dir->i_flags & IFL_APPEND)
    return -EPERM;
  if ((dir->i_mode & S_ISVTX) && __check_sticky(dir, inode))
    return -EPERM;
  if ((inode->i_flags & (IFL_APPEND | IFL_IMMUTABLE | IFL_SWAPFILE)) || inode->i_uid == INVALID_ID ||
      inode->i_gid == INVALID_ID)
    return -EPERM;
  if (isdir) {
    if (!d_is_dir(victim))
      return -ENOTDIR;
    if (IS_ROOT(victim))
      return -EBUSY;
  } else if (d_is_dir(victim)) {
    return -EISDIR;
  }
  if (dir->i_flags & IFL_DEAD)
    return -ENOENT;
  if (victim->d_flags & DENTRY_REMOTE_RENAMED)
    return -EBUSY;
  return 0;
}

namespace {

// A hard link's source is safe when the caller could read and write it and
// it grants no privilege.
bool safe_hardlink_source(inode *inode) {
  umode_t mode = inode->i_mode;
  if (!S_ISREG(mode))
    return false;
  if (mode & S_ISUID)
    return false;
  // Set-group-ID counts as a privilege together with group execute: mode 02755 is refused here,
  // while 02644 passes on to the permission check.
  if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
    return false;
  return inode_permission(inode, PERM_READ | PERM_WRITE) == 0;
}

}  // namespace

int may_linkat(const path *link) {
  if (!sysctl_protected_hardlinks)
    return 0;
  inode *inode = link->dentry->d_inode;
  if (safe_hardlink_source(inode) || inode_owner_or_capable(inode))
    return 0;
  return -EPERM;
}

bool may_open_dev(const path *p) { return !(p->mnt->mnt_flags & MNTF_NODEV); }

// Path names copied into the kernel.

extern kmem_cache *names_cachep;

namespace {

// Room for a name, terminator included, behind the header when both share one object of PATH_MAX
// bytes.
constexpr size_t NAME_INLINE = PATH_MAX - offsetof(filename, iname);

filename *alloc_names_object() { return static_cast<filename *>(kmem_cache_alloc(names_cachep, GFP_KERNEL)); }

}  // namespace

// Returns a name holding one reference, or an ERR_PTR. *empty is written for an empty name and
// otherwise left as it was, so the caller has to initialise it.
filename *getname_flags(const char __user *filename_user, unsigned flags, int *empty) {
  filename *result = alloc_names_object();
  if (unlikely(!result))
    return ERR_PTR<filename>(-ENOMEM);
  char *kname = result->iname;
  result->name = kname;
  long len = __strncpy_from_user_asm(kname, filename_user, NAME_INLINE);
  if (unlikely(len < 0)) {
    kmem_cache_free(names_cachep, result);
    return ERR_PTR<filename>(len);
  }
  // Too long for the inline part: a separate header, the whole object for the name.
  if (unlikely(static_cast<size_t>(len) == NAME_INLINE)) {
    // The first copy sits behind the header, so the name is read again from its start into the
    // whole object. putname recognises this layout by name differing from iname and frees the two
    // parts separately.
    kname = reinterpret_cast<char *>(result);
    result = static_cast<filename *>(kzalloc(sizeof(*result), GFP_KERNEL));
    if (unlikely(!result)) {
      kmem_cache_free(names_cachep, kname);
      return ERR_PTR<filename>(-ENOMEM);
    }
    result->name = kname;
    len = __strncpy_from_user_asm(kname, filename_user, PATH_MAX);
    // A length of PATH_MAX means no terminator was found, so the longest accepted name has
    // PATH_MAX - 1 characters.
    if (unlikely(len < 0 || len == PATH_MAX)) {
      kmem_cache_free(names_cachep, kname);
      kfree(result);
      return ERR_PTR<filename>(len < 0 ? len : -ENAMETOOLONG);
    }
  }
  result->refcnt = 1;
  result->uptr = filename_user;
  result->aname = nullptr;
  if (unlikely(!len)) {
    if (empty)
      *empty = 1;
    if (!(flags & WALK_EMPTY)) {
      putname(result);
      return ERR_PTR<filename>(-ENOENT);
    }
  }
  return result;
}

filename *getname(const char __user *name) { return getname_flags(name, 0, nullptr); }

filename *getname_kernel(const char *name) {
  // The terminator is counted here, so a length equal to either limit still fits, whereas the copy
  // from user space treats equality as too long.
  size_t len = strlen(name) + 1;
  filename *result = alloc_names_object();
  if (unlikely(!result))
    return ERR_PTR<filename>(-ENOMEM);
  if (len <= NAME_INLINE) {
    result->name = result->iname;
  } else if (len <= PATH_MAX) {
    auto *tmp = static_cast<filename *>(kzalloc(sizeof(filename), GFP_KERNEL));
    if (unlikely(!tmp)) {
      kmem_cache_free(names_cachep, result);
      return ERR_PTR<filename>(-ENOMEM);
    }
    tmp->name = reinterpret_cast<char *>(result);
    result = tmp;
  } else {
    kmem_cache_free(names_cachep, result);
    return ERR_PTR<filename>(-ENAMETOOLONG);
  }
  memcpy(const_cast<char *>(result->name), name, len);
  result->uptr = nullptr;
  result->aname = nullptr;
  result->refcnt = 1;
  return result;
}

void putname(filename *name) {
  BUG_ON(name->refcnt <= 0);
  if (--name->refcnt > 0)
    return;
  if (name->name != name->iname) {
    kmem_cache_free(names_cachep, const_cast<char *>(name->name));
    kfree(name);
  } else {
    kmem_cache_free(names_cachep, name);
  }
}

// The path walk.

namespace {

struct saved_link {
  path link;
  // Run when the walk is done with the link's body, which may need releasing.
  delayed_call done;
  const char *name;  // the rest of the outer name after the link; NULL for a final link
  // The link dentry's sequence when it was sampled; legitimize_links compares it when leaving
  // lock-free mode.
  unsigned seq;
};

}  // namespace

// One path walk in progress. current->walk points at the innermost one, so
// a walk nested in a link's resolution counts against the same link limit.
struct walk_state {
  struct path path;           // where the walk stands; referenced unless WALK_RCU
  hashlen_name last;          // the component last looked at (points into name)
  struct path root;           // the root the walk may not climb above
  struct inode *inode;        // path.dentry's inode, as read under seq in RCU mode
  unsigned flags;             // WALK_* flags: the caller's and the walk's own
  unsigned seq, m_seq;        // path.dentry's and the mount lock's sequence in RCU mode
  walk_kind last_type;        // what the last component was
  unsigned depth;             // links being followed now: the entries used in stack
  int total_link_count;       // links followed so far, nested walks included
  saved_link *stack;          // the links being followed: internal, or a larger allocation
  saved_link internal[2];     // room for the first two links without an allocation
  filename *name;             // the name walked; the walk owns it
  walk_state *saved;          // the walk this one is nested in (current->walk before)
  struct inode *link_inode;   // the inode of the link about to be followed
  unsigned root_seq;          // root.dentry's sequence in RCU mode
  int dfd;                    // the directory a relative name starts from
};

namespace {

// Step flags of walk_component: follow a link here; more components follow.
enum walk_step : int {
  STEP_FOLLOW = 1,
  STEP_MORE = 2,
};

// root is deliberately not touched, since filename_lookup fills it before this call. The state
// usually lives on the caller's stack, so restore_walk_state has to run before that function
// returns.
void set_walk_state(walk_state *p, int dfd, filename *name) {
  walk_state *old = current->walk;
  p->stack = p->internal;
  p->dfd = dfd;
  p->name = name;
  p->total_link_count = old ? old->total_link_count : 0;
  p->saved = old;
  p->depth = 0;
  p->path = {};
  current->walk = p;
}

// Passing the count back charges the outer walk for links followed inside. A larger link stack is
// kept across the tries of one walk and freed here.
void restore_walk_state() {
  walk_state *now = current->walk;
  walk_state *old = now->saved;
  current->walk = old;
  if (old)
    old->total_link_count = now->total_link_count;
  if (now->stack != now->internal)
    kfree(now->stack);
}

// The third nested link needs the full stack of MAXSYMLINKS entries.
int alloc_link_stack(walk_state *nd) {
  // An allocation is due when both internal entries are taken and no larger array exists yet. The
  // larger one cannot overflow, because pick_link refuses to follow more than MAXSYMLINKS links.
  if (likely(nd->depth != ARRAY_SIZE(nd->internal)) || nd->stack != nd->internal)
    return 0;
  // Sleeping is not allowed in lock-free mode. A failed atomic allocation gives -ECHILD, and
  // pick_link then leaves that mode and asks again with GFP_KERNEL.
  gfp_t gfp = (nd->flags & WALK_RCU) ? GFP_ATOMIC : GFP_KERNEL;
  auto *p = static_cast<saved_link *>(kmalloc(MAXSYMLINKS * sizeof(saved_link), gfp));
  if (unlikely(!p))
    return (nd->flags & WALK_RCU) ? -ECHILD : -ENOMEM;
  memcpy(p, nd->internal, sizeof(nd->internal));
  nd->stack = p;
  return 0;
}

void drop_links(walk_state *nd) {
  for (unsigned i = nd->depth; i-- > 0;)
    do_delayed_call(&nd->stack[i].done);
}

// In reference mode the position, the stacked links and a root set by the walk itself are put; a
// WALK_ROOT root belongs to the caller. In lock-free mode they hold no references, so ending the
// RCU section is enough. A caller that keeps nd->path must blank it first, or its references would
// be dropped here.
void terminate_walk(walk_state *nd) {
  drop_links(nd);
  if (!(nd->flags & WALK_RCU)) {
    path_put(&nd->path);
    for (unsigned i = 0; i < nd->depth; i++)
      path_put(&nd->stack[i].link);
    if (nd->root.mnt && !(nd->flags & WALK_ROOT)) {
      path_put(&nd->root);
      nd->root.mnt = nullptr;
    }
  } else {
    nd->flags &= ~WALK_RCU;
    if (!(nd->flags & WALK_ROOT))
      nd->root.mnt = nullptr;
    rcu_read_unlock();
  }
  nd->depth = 0;
  nd->path = {};
}

// Takes references on a path sampled lock-free; false (with the pointers that
// could not be pinned cleared) when it changed meanwhile.
bool legitimize_path(walk_state *nd, path *p, unsigned seq) {
  if (unlikely(!legitimize_mnt(p->mnt, nd->m_seq))) {
    p->mnt = nullptr;
    p->dentry = nullptr;
    return false;
  }
  if (unlikely(!lockref_get_not_dead(&p->dentry->d_lockref))) {
    p->dentry = nullptr;
    return false;
  }
  // The sequence is compared after both pins, which proves that the pinned dentry is still the one
  // sampled. On a mismatch the pointers stay set, so that whoever cleans up puts the references
  // just taken.
  return !read_seqcount_retry(&p->dentry->d_seq, seq);
}

bool legitimize_links(walk_state *nd) {
  for (unsigned i = 0; i < nd->depth; i++) {
    saved_link *last = nd->stack + i;
    if (unlikely(!legitimize_path(nd, &last->link, last->seq))) {
      drop_links(nd);
      // Entries after i were not pinned, so the stack is cut to those that were tried: a failure
      // at i = 1 with depth 4 leaves depth 2, and terminate_walk puts just these two.
      nd->depth = i + 1;
      return false;
    }
  }
  return true;
}

// Leaves lock-free mode keeping what the walk stands on; -ECHILD when that
// changed (the walk is then repeated with references).
int unlazy_walk(walk_state *nd) {
  BUG_ON(!(nd->flags & WALK_RCU));
  // Once this flag is gone, terminate_walk will put whatever nd still points at. Each failure exit
  // below therefore clears the pointers for which no reference was obtained.
  nd->flags &= ~WALK_RCU;
  if (unlikely(!legitimize_links(nd))) {
    nd->path = {};
    goto drop_root;
  }
  if (unlikely(!legitimize_path(nd, &nd->path, nd->seq)))
    goto drop_root;
  if (nd->root.mnt && !(nd->flags & WALK_ROOT)) {
    // A failure may leave part of the root pinned, so this exit keeps root.mnt for terminate_walk
    // to see, whereas drop_root clears a root that was not tried.
    if (unlikely(!legitimize_path(nd, &nd->root, nd->root_seq)))
      goto out;
  }
  rcu_read_unlock();
  BUG_ON(nd->inode != nd->path.dentry->d_inode);
  return 0;
drop_root:
  if (!(nd->flags & WALK_ROOT))
    nd->root.mnt = nullptr;
out:
  rcu_read_unlock();
  return -ECHILD;
}

// The same, also pinning the child the lock-free lookup found.
int unlazy_child(walk_state *nd, dentry *d, unsigned seq) {
  BUG_ON(!(nd->flags & WALK_RCU));
  nd->flags &= ~WALK_RCU;
  if (unlikely(!legitimize_links(nd)) || unlikely(!legitimize_mnt(nd->path.mnt, nd->m_seq))) {
    nd->path = {};
    goto drop_root;
  }
  // The parent's sequence is not compared here: lookup_fast did so after sampling the child's, so
  // an unchanged child also vouches for the parent.
  if (unlikely(!lockref_get_not_dead(&nd->path.dentry->d_lockref))) {
    nd->path.dentry = nullptr;
    goto drop_root;
  }
  if (unlikely(!lockref_get_not_dead(&d->d_lockref)))
    goto drop_root;
  if (unlikely(read_seqcount_retry(&d->d_seq, seq))) {
    dput(d);
    goto drop_root;
  }
  if (nd->root.mnt && !(nd->flags & WALK_ROOT)) {
    if (unlikely(!legitimize_path(nd, &nd->root, nd->root_seq))) {
      // What of the root was pinned is dropped with the walk.
      dput(d);
      rcu_read_unlock();
      return -ECHILD;
    }
  }
  rcu_read_unlock();
  return 0;
drop_root:
  if (!(nd->flags & WALK_ROOT))
    nd->root.mnt = nullptr;
  rcu_read_unlock();
  return -ECHILD;
}

int d_revalidate(dentry *d, unsigned flags) {
  if (unlikely(d->d_flags & DENTRY_OP_REVALIDATE))
    return d->d_op->d_revalidate(d, flags);
  return 1;
}

// Ends a walk: leaves lock-free mode and, after a jump, asks the file system
// whether the final dentry is still good.
int complete_walk(walk_state *nd) {
  dentry *d = nd->path.dentry;
  if (nd->flags & WALK_RCU) {
    // The finished walk needs no root any more, and clearing it spares unlazy_walk from pinning
    // it. A caller's root stays.
    if (!(nd->flags & WALK_ROOT))
      nd->root.mnt = nullptr;
    if (unlikely(unlazy_walk(nd)))
      return -ECHILD;
  }
  if (likely(!(nd->flags & WALK_JUMPED)))
    return 0;
  if (likely(!(d->d_flags & DENTRY_OP_WEAK_REVALIDATE)))
    return 0;
  int status = d->d_op->d_weak_revalidate(d, nd->flags);
  if (status > 0)
    return 0;
  // A status of 0 means the dentry is no longer good. It becomes -ESTALE, which makes three_tries
  // walk again with WALK_REVAL.
  return status ? status : -ESTALE;
}

void set_root(walk_state *nd) {
  fs_struct *fs = current->fs;
  if (nd->flags & WALK_RCU) {
    unsigned seq;
    // Repeats until root and its dentry's sequence were read without a change of fs->seq, so that
    // the two belong together.
    do {
      seq = read_seqcount_begin(&fs->seq);
      nd->root = fs->root;
      nd->root_seq = read_seqcount_begin(&nd->root.dentry->d_seq);
    } while (read_seqcount_retry(&fs->seq, seq));
  } else {
    get_fs_root(fs, &nd->root);
  }
}

void path_put_conditional(path *p, walk_state *nd) {
  dput(p->dentry);
  // While p is on the walk's own mount it borrows the mount reference of nd->path, and putting it
  // here would drop that reference twice. path_to_walk follows the same convention.
  if (p->mnt != nd->path.mnt)
    mntput(p->mnt);
}

// Takes over the references in p; nothing may put p afterwards. In lock-free mode there are none
// to exchange and the pointers are just replaced.
void path_to_walk(const path *p, walk_state *nd) {
  if (!(nd->flags & WALK_RCU)) {
    dput(nd->path.dentry);
    if (nd->path.mnt != p->mnt)
      mntput(nd->path.mnt);
  }
  nd->path.mnt = p->mnt;
  nd->path.dentry = p->dentry;
}

int nd_jump_root(walk_state *nd) {
  if (nd->flags & WALK_RCU) {
    nd->path = nd->root;
    dentry *d = nd->path.dentry;
    nd->inode = d->d_inode;
    nd->seq = nd->root_seq;
    // root_seq dates from when the root was sampled, so a change since then is caught before the
    // walk goes on from here.
    if (unlikely(read_seqcount_retry(&d->d_seq, nd->seq)))
      return -ECHILD;
  } else {
    path_put(&nd->path);
    nd->path = nd->root;
    path_get(&nd->path);
    nd->inode = nd->path.dentry->d_inode;
  }
  nd->flags |= WALK_JUMPED;
  return 0;
}

void put_link(walk_state *nd) {
  saved_link *last = nd->stack + --nd->depth;
  do_delayed_call(&last->done);
  if (!(nd->flags & WALK_RCU))
    path_put(&last->link);
}

// The protected-symlinks rule: in a sticky world-writable directory only
// links owned by the follower or by the directory's owner are followed.
int may_follow_link(walk_state *nd) {
  if (!sysctl_protected_symlinks)
    return 0;
  inode *link = nd->link_inode;
  if (current_fsuid() == link->i_uid)
    return 0;
  // step_into does not move the walk when it pushes a link, so nd->inode is still the directory in
  // which the link was found.
  inode *parent = nd->inode;
  if ((parent->i_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
    return 0;
  if (parent->i_uid != INVALID_ID && parent->i_uid == link->i_uid)
    return 0;
  // A refusal in lock-free mode is not final; the walk is repeated with references and decides
  // then.
  if (nd->flags & WALK_RCU)
    return -ECHILD;
  return -EACCES;
}

// The body of the link on top of the stack; NULL when nothing is left to walk.
const char *get_link(walk_state *nd) {
  saved_link *last = nd->stack + nd->depth - 1;
  dentry *d = last->link.dentry;
  inode *inode = nd->link_inode;
  if (!(nd->flags & WALK_RCU)) {
    touch_atime(&last->link);
    cond_resched();
  } else if (atime_needs_update(&last->link, inode)) {
    if (unlikely(unlazy_walk(nd)))
      return ERR_PTR<const char>(-ECHILD);
    touch_atime(&last->link);
  }
  // This kind stays in force if no further component is parsed, as with a body that is just "/" or
  // a link that moved the walk itself. handle_dots then leaves the position alone.
  nd->last_type = KIND_BIND;
  const char *res = inode->i_link;
  if (!res) {
    auto get = inode->i_op->get_link;
    if (nd->flags & WALK_RCU) {
      // The null dentry tells the method that it may not block. If it answers -ECHILD, the walk
      // takes its references and asks again with the real dentry.
      res = get(nullptr, inode, &last->done);
      if (res == ERR_PTR<const char>(-ECHILD)) {
        if (unlikely(unlazy_walk(nd)))
          return ERR_PTR<const char>(-ECHILD);
        res = get(d, inode, &last->done);
      }
    } else {
      res = get(d, inode, &last->done);
    }
    if (IS_ERR_OR_NULL(res))
      return res;
  }
  if (*res == '/') {
    // An absolute body restarts at the root and loses its leading slashes: "//usr/lib" goes on as
    // "usr/lib", while "/" has nothing left and gives null.
    if (!nd->root.mnt)
      set_root(nd);
    if (unlikely(nd_jump_root(nd)))
      return ERR_PTR<const char>(-ECHILD);
    while (unlikely(*++res == '/'))
      ;
  }
  if (!*res)
    res = nullptr;
  return res;
}

// Pushes a link to follow; 1 when pushed.
int pick_link(walk_state *nd, path *link, inode *inode, unsigned seq) {
  // The count covers the whole walk, not the nesting depth, so a long chain of links fails as well
  // as a loop. The link's path is moved into nd, where terminate_walk puts it.
  if (unlikely(nd->total_link_count++ >= MAXSYMLINKS)) {
    path_to_walk(link, nd);
    return -ELOOP;
  }
  if (!(nd->flags & WALK_RCU)) {
    // A link on the walk's own mount has borrowed that mount's reference. Its stack entry needs
    // one of its own, because put_link puts both mount and dentry.
    if (link->mnt == nd->path.mnt)
      mntget(link->mnt);
  }
  int error = alloc_link_stack(nd);
  if (unlikely(error)) {
    if (error == -ECHILD) {
      // The link is not yet on the stack, so it is pinned separately before the rest of the walk.
      // If that fails the walk is taken apart here: depth 0 and an empty path leave terminate_walk
      // nothing to put, and what was pinned of the link is put below.
      if (unlikely(!legitimize_path(nd, link, seq))) {
        drop_links(nd);
        nd->depth = 0;
        nd->flags &= ~WALK_RCU;
        nd->path = {};
        if (!(nd->flags & WALK_ROOT))
          nd->root.mnt = nullptr;
        rcu_read_unlock();
      } else if (likely(unlazy_walk(nd) == 0)) {
        error = alloc_link_stack(nd);
      }
    }
    if (error) {
      if (!(nd->flags & WALK_RCU))
        path_put(link);
      return error;
    }
  }
  saved_link *last = nd->stack + nd->depth++;
  last->link = *link;
  last->done = {nullptr, nullptr};
  last->seq = seq;
  nd->link_inode = inode;
  return 1;
}

// An automount point on the walk: its file system's routine makes the mount,
// which is added there; the walk moves onto it. 0 when the walk goes on (on
// the new mount, or on a mount someone else made meanwhile); -EISDIR when
// the point is not to be mounted and the walk ends on it; else an error.
int follow_automount(path *p, walk_state *nd, bool *need_mntput) {
  const dentry_operations *op = p->dentry->d_op;
  if (!op || !op->d_automount)
    return -EREMOTE;
  // A walk that only looks at the point itself (stat, say) does not mount.
  constexpr unsigned TRIGGERS = WALK_PARENT | WALK_DIRECTORY | WALK_OPEN | WALK_CREATE | WALK_AUTOMOUNT;
  if (!(nd->flags & TRIGGERS) && p->dentry->d_inode)
    return -EISDIR;
  // Automounts share the counter with links, so a file system that keeps producing mounts cannot
  // hold the walk forever.
  if (++nd->total_link_count >= 40)
    return -ELOOP;
  vfsmount *m = op->d_automount(p);
  if (IS_ERR(m)) {
    // Not a mount point after all: the walk ends here, unless it wanted the
    // parent of something below.
    if (PTR_ERR<int>(m) == -EISDIR && !(nd->flags & WALK_PARENT))
      return -EISDIR;
    return PTR_ERR<int>(m) == -EISDIR ? -EREMOTE : PTR_ERR<int>(m);
  }
  if (!m)
    return 0;  // mounted by someone else: the loop crosses it
  if (!*need_mntput) {
    // Adding the mount may drop the path's mount: hold it.
    mntget(p->mnt);
    *need_mntput = true;
  }
  int err = finish_automount(m, p);
  if (err == -EBUSY)
    return 0;  // mounted concurrently: the loop crosses that one
  if (err)
    return err;
  path_put(p);
  p->mnt = m;
  p->dentry = dget(m->mnt_root);
  return 0;
}

int follow_managed(path *p, walk_state *nd) {
  // On entry p borrows the mount reference of nd->path. need_mntput records that p->mnt now has a
  // reference of its own, so that crossing several stacked mounts puts just the references taken
  // here.
  vfsmount *mnt = p->mnt;
  bool need_mntput = false;
  int ret = 0;
  for (;;) {
    u32 managed = p->dentry->d_flags & (DENTRY_MOUNTED | DENTRY_NEED_AUTOMOUNT);
    if (!managed)
      break;
    if (managed & DENTRY_MOUNTED) {
      vfsmount *mounted = lookup_mnt(p);
      if (mounted) {
        dput(p->dentry);
        if (need_mntput)
          mntput(p->mnt);
        p->mnt = mounted;
        p->dentry = dget(mounted->mnt_root);
        need_mntput = true;
        continue;
      }
    }
    if (managed & DENTRY_NEED_AUTOMOUNT) {
      ret = follow_automount(p, nd, &need_mntput);
      if (ret < 0)
        break;
      continue;
    }
    break;
  }
  // The path is still on the mount it came in on but has gained an extra reference. It is dropped,
  // since the callers treat an equal mount as borrowed.
  if (need_mntput && p->mnt == mnt)
    mntput(p->mnt);
  // Both an unmanaged dentry and an automount point left unmounted end the loop successfully,
  // reported as 1 to match lookup_fast.
  if (ret == -EISDIR || !ret)
    ret = 1;
  if (need_mntput)
    nd->flags |= WALK_JUMPED;
  if (unlikely(ret < 0))
    path_put_conditional(p, nd);
  return ret;
}

// The same without references; false asks for the walk with references.
bool __follow_mount_rcu(walk_state *nd, path *p, inode **inode, unsigned *seqp) {
  for (;;) {
    if (!d_mountpoint(p->dentry))
      return !(p->dentry->d_flags & DENTRY_NEED_AUTOMOUNT);
    mount *mounted = __lookup_mnt(p->mnt, p->dentry);
    if (!mounted)
      break;
    p->mnt = &mounted->mnt;
    p->dentry = mounted->mnt.mnt_root;
    nd->flags |= WALK_JUMPED;
    *seqp = read_seqcount_begin(&p->dentry->d_seq);
    *inode = p->dentry->d_inode;
  }
  // Finding no mount proves something only if the mount table did not change during the search,
  // which the mount_lock sequence tells.
  return !read_seqretry(&mount_lock, nd->m_seq) && !(p->dentry->d_flags & DENTRY_NEED_AUTOMOUNT);
}

}  // namespace

void follow_mount(path *p) {
  // Mounts can be stacked on each other's roots, hence the loop. The reference returned by
  // lookup_mnt passes to p.
  while (d_mountpoint(p->dentry)) {
    vfsmount *mounted = lookup_mnt(p);
    if (!mounted)
      break;
    dput(p->dentry);
    mntput(p->mnt);
    p->mnt = mounted;
    p->dentry = dget(mounted->mnt_root);
  }
}

int path_parent_directory(path *p) {
  dentry *old = p->dentry;
  p->dentry = dget(old->d_parent);
  dput(old);
  // A rename can move a directory out of the subtree that a bind mount shows. Going further up
  // from there would climb past the mount's root, so the walk ends with -ENOENT.
  if (unlikely(!path_connected(p)))
    return -ENOENT;
  return 0;
}

namespace {

int follow_dotdot_rcu(walk_state *nd) {
  inode *inode = nd->inode;
  for (;;) {
    if (path_equal(&nd->path, &nd->root))
      break;
    if (nd->path.dentry != nd->path.mnt->mnt_root) {
      dentry *old = nd->path.dentry;
      dentry *parent = old->d_parent;
      inode = parent->d_inode;
      // The parent's sequence is sampled before the child's is compared, so an unchanged child
      // shows that this was still its parent when sampling began.
      unsigned seq = read_seqcount_begin(&parent->d_seq);
      if (unlikely(read_seqcount_retry(&old->d_seq, nd->seq)))
        return -ECHILD;
      nd->path.dentry = parent;
      nd->seq = seq;
      // The lock-free version does not judge this case itself; -ECHILD leaves the answer to
      // follow_dotdot.
      if (unlikely(!path_connected(&nd->path)))
        return -ECHILD;
      break;
    }
    mount *mnt = real_mount(nd->path.mnt);
    mount *mparent = mnt->mnt_parent;
    dentry *mountpoint = mnt->mnt_mountpoint;
    struct inode *inode2 = mountpoint->d_inode;
    unsigned seq = read_seqcount_begin(&mountpoint->d_seq);
    if (unlikely(read_seqretry(&mount_lock, nd->m_seq)))
      return -ECHILD;
    // A mount that is its own parent is the top of the tree, so ".." stays where it is.
    if (&mparent->mnt == nd->path.mnt)
      break;
    // Moving to the mount point is not yet the step up. The loop runs again, since that dentry may
    // be the walk's root or the root of yet another mount.
    nd->path.dentry = mountpoint;
    nd->path.mnt = &mparent->mnt;
    inode = inode2;
    nd->seq = seq;
  }
  // The directory reached may itself be covered by a mount, and a path refers to what is mounted
  // on top.
  while (unlikely(d_mountpoint(nd->path.dentry))) {
    mount *mounted = __lookup_mnt(nd->path.mnt, nd->path.dentry);
    if (unlikely(read_seqretry(&mount_lock, nd->m_seq)))
      return -ECHILD;
    if (!mounted)
      break;
    nd->path.mnt = &mounted->mnt;
    nd->path.dentry = mounted->mnt.mnt_root;
    inode = nd->path.dentry->d_inode;
    nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
  }
  nd->inode = inode;
  return 0;
}

int follow_dotdot(walk_state *nd) {
  for (;;) {
    if (path_equal(&nd->path, &nd->root))
      break;
    if (nd->path.dentry != nd->path.mnt->mnt_root) {
      int ret = path_parent_directory(&nd->path);
      if (ret)
        return ret;
      break;
    }
    if (!follow_up(&nd->path))
      break;
  }
  follow_mount(&nd->path);
  nd->inode = nd->path.dentry->d_inode;
  return 0;
}

int handle_dots(walk_state *nd, walk_kind type) {
  if (type == KIND_DOTDOT) {
    // The root is fetched at first need, here or for an absolute link; a relative name without
    // either does not touch it.
    if (!nd->root.mnt)
      set_root(nd);
    if (nd->flags & WALK_RCU)
      return follow_dotdot_rcu(nd);
    return follow_dotdot(nd);
  }
  return 0;
}

}  // namespace

// Meant for a link method that jumps straight to an object, during a walk in current->walk. It
// puts the old position, so the walk must hold references, and it takes over those in p.
void nd_jump_link(path *p) {
  walk_state *nd = current->walk;
  path_put(&nd->path);
  nd->path = *p;
  nd->inode = nd->path.dentry->d_inode;
  nd->flags |= WALK_JUMPED;
}

int follow_up(path *p) {
  mount *mnt = real_mount(p->mnt);
  mount *parent = mnt->mnt_parent;
  // At the top nothing changes and 0 is returned. Otherwise the references on the new place are
  // taken before the old ones go, because both new pointers were read through the old mount.
  if (parent == mnt)
    return 0;
  mntget(&parent->mnt);
  dentry *mountpoint = dget(mnt->mnt_mountpoint);
  dput(p->dentry);
  p->dentry = mountpoint;
  mntput(p->mnt);
  p->mnt = &parent->mnt;
  return 1;
}

int follow_down_one(path *p) {
  vfsmount *mounted = lookup_mnt(p);
  if (!mounted)
    return 0;
  mntput(p->mnt);
  dput(p->dentry);
  p->mnt = mounted;
  p->dentry = dget(mounted->mnt_root);
  return 1;
}

int follow_down(path *p) {
  while (d_mountpoint(p->dentry)) {
    if (!follow_down_one(p))
      break;
  }
  return 0;
}

bool path_connected(const path *p) {
  vfsmount *mnt = p->mnt;
  // A mount that shows the whole file system cannot have a directory moved out of it. For a mount
  // of a subtree, the dentry has to be its root or lie below it.
  if (mnt->mnt_root == mnt->mnt_sb->s_root)
    return true;
  return d_ancestor(mnt->mnt_root, p->dentry) != nullptr || mnt->mnt_root == p->dentry;
}

namespace {

// A dentry found in the cache: 1 with the result in *p, 0 on a miss (the
// walk is then in reference mode), or an error.
int lookup_fast(walk_state *nd, path *p, inode **inodep, unsigned *seqp) {
  vfsmount *mnt = nd->path.mnt;
  dentry *parent = nd->path.dentry;
  dentry *d;
  int status = 1;
  if (nd->flags & WALK_RCU) {
    unsigned seq;
    d = __d_lookup_rcu(parent, &nd->last, &seq);
    if (unlikely(!d)) {
      // A miss has to be settled by lookup_slow, which takes a lock and may sleep, so lock-free
      // mode ends before 0 is returned.
      if (unlazy_walk(nd))
        return -ECHILD;
      return 0;
    }
    *inodep = d->d_inode;
    bool negative = d_is_negative(d);
    // The inode and the negative flag were read without a lock and count only if the dentry has
    // not changed since seq was sampled.
    if (unlikely(read_seqcount_retry(&d->d_seq, seq)))
      return -ECHILD;
    // The parent must not have moved while its child was looked up.
    if (unlikely(read_seqcount_retry(&parent->d_seq, nd->seq)))
      return -ECHILD;
    *seqp = seq;
    status = d_revalidate(d, nd->flags);
    if (likely(status > 0)) {
      if (unlikely(negative))
        return -ENOENT;
      p->mnt = mnt;
      p->dentry = d;
      if (likely(__follow_mount_rcu(nd, p, inodep, seqp)))
        return 1;
    }
    // Reached when revalidation was not satisfied, or when a mount could not be crossed lock-free.
    // The child is pinned along with the walk and handled below with references.
    if (unlazy_child(nd, d, seq))
      return -ECHILD;
    // The file system could not answer without blocking, so it is asked again now that blocking is
    // allowed.
    if (unlikely(status == -ECHILD))
      status = d_revalidate(d, nd->flags);
  } else {
    d = __d_lookup(parent, &nd->last);
    if (unlikely(!d))
      return 0;
    status = d_revalidate(d, nd->flags);
  }
  if (unlikely(status <= 0)) {
    // A status of 0 marks a stale entry. It is invalidated and the same 0 goes back as a miss, so
    // the caller looks the name up afresh; a negative status ends the walk.
    if (!status)
      d_invalidate(d);
    dput(d);
    return status;
  }
  if (unlikely(d_is_negative(d))) {
    dput(d);
    return -ENOENT;
  }
  p->mnt = mnt;
  p->dentry = d;
  int err = follow_managed(p, nd);
  if (likely(err > 0))
    *inodep = d_backing_inode(p->dentry);
  return err;
}

dentry *lookup_slow(const hashlen_name *name, dentry *dir, unsigned flags) {
  inode *inode = dir->d_inode;
  inode_lock_shared(inode);
  dentry *d;
  if (unlikely(inode->i_flags & IFL_DEAD)) {
    d = ERR_PTR<dentry>(-ENOENT);
    goto out;
  }
again:
  // The directory lock is just shared, so several tasks may want the same name. The one that
  // receives a dentry still in lookup calls the file system; the others receive the finished
  // dentry and merely revalidate it.
  d = d_alloc_parallel(dir, name);
  if (IS_ERR(d))
    goto out;
  if (unlikely(!d_in_lookup(d))) {
    if (!(flags & WALK_NO_REVAL)) {
      int error = d_revalidate(d, flags);
      if (unlikely(error <= 0)) {
        if (!error) {
          d_invalidate(d);
          dput(d);
          goto again;
        }
        dput(d);
        d = ERR_PTR<dentry>(error);
      }
    }
  } else {
    dentry *old = inode->i_op->lookup(inode, d, flags);
    d_lookup_done(d);
    // The file system may hand back a different dentry or an error pointer. Either replaces the
    // one allocated here, and the caller tests for an error.
    if (unlikely(old)) {
      dput(d);
      d = old;
    }
  }
out:
  inode_unlock_shared(inode);
  return d;
}

// Search permission on the directory being walked through.
int may_lookup(walk_state *nd) {
  if (nd->flags & WALK_RCU) {
    // The lock-free check must not block. If it cannot decide it says -ECHILD, and the question is
    // put again with references; other answers are final.
    int err = inode_permission(nd->inode, PERM_EXEC | PERM_NOT_BLOCK);
    if (err != -ECHILD)
      return err;
    if (unlazy_walk(nd))
      return -ECHILD;
  }
  return inode_permission(nd->inode, PERM_EXEC);
}

// Moves onto the result, or pushes it when it is a link to follow (1).
int step_into(walk_state *nd, path *p, int flags, inode *inode, unsigned seq) {
  // Without STEP_MORE this was the last component of the current link body, so that link is popped
  // before another is pushed. A chain of links that each end in a link thus does not deepen the
  // stack.
  if (!(flags & STEP_MORE) && nd->depth)
    put_link(nd);
  if (likely(!d_is_symlink(p->dentry)) || !((flags & STEP_FOLLOW) || (nd->flags & WALK_FOLLOW))) {
    path_to_walk(p, nd);
    nd->inode = inode;
    nd->seq = seq;
    return 0;
  }
  // The link's inode must be the one that was sampled.
  if (nd->flags & WALK_RCU) {
    if (read_seqcount_retry(&p->dentry->d_seq, seq))
      return -ECHILD;
  }
  return pick_link(nd, p, inode, seq);
}

// Returns 0 after moving onto the component, 1 when a link was pushed and get_link must supply its
// body, or a negative error.
int walk_component(walk_state *nd, int flags) {
  if (unlikely(nd->last_type != KIND_NORMAL)) {
    int err = handle_dots(nd, nd->last_type);
    if (!(flags & STEP_MORE) && nd->depth)
      put_link(nd);
    return err;
  }
  path p;
  inode *inode;
  unsigned seq = 0;
  int err = lookup_fast(nd, &p, &inode, &seq);
  if (unlikely(err <= 0)) {
    if (err < 0)
      return err;
    p.dentry = lookup_slow(&nd->last, nd->path.dentry, nd->flags);
    if (IS_ERR(p.dentry))
      return PTR_ERR<int>(p.dentry);
    p.mnt = nd->path.mnt;
    err = follow_managed(&p, nd);
    if (unlikely(err < 0))
      return err;
    if (unlikely(d_is_negative(p.dentry))) {
      path_to_walk(&p, nd);
      return -ENOENT;
    }
    seq = 0;
    inode = d_backing_inode(p.dentry);
  }
  return step_into(nd, &p, flags, inode, seq);
}

// Hash and length of the component at name (up to '/' or the end), salted
// with the directory it is looked up in, in one pass.
u64 hash_name(const void *salt, const char *name) {
  u32 hash = static_cast<u32>(reinterpret_cast<uintptr_t>(salt));
  u32 len = 0;
  for (;;) {
    u32 c = static_cast<unsigned char>(name[len]);
    if (!c || c == '/')
      break;
    hash = (hash + (c << 4) + (c >> 4)) * 11;
    len++;
  }
  return hashlen_create(hash * 0x61C88647u, len);
}

// Walks every component but the last; the last is left in nd->last.
int link_path_walk(const char *name, walk_state *nd) {
  while (*name == '/')
    name++;
  if (!*name)
    return 0;
  for (;;) {
    int err = may_lookup(nd);
    if (err)
      return err;
    u64 hash_len = hash_name(nd->path.dentry, name);
    walk_kind type = KIND_NORMAL;
    if (name[0] == '.') {
      switch (hashlen_len(hash_len)) {
        case 2:
          if (name[1] == '.') {
            type = KIND_DOTDOT;
            nd->flags |= WALK_JUMPED;
          }
          break;
        case 1:
          type = KIND_DOT;
      }
    }
    if (likely(type == KIND_NORMAL)) {
      dentry *parent = nd->path.dentry;
      // A normal name is checked by its own lookup, so complete_walk need not ask about it again.
      // After ".." the flag stays set, because the parent was reached without a lookup.
      nd->flags &= ~WALK_JUMPED;
      if (unlikely(parent->d_flags & DENTRY_OP_HASH)) {
        hashlen_name self = {hash_len, reinterpret_cast<const unsigned char *>(name)};
        err = parent->d_op->d_hash(parent, &self);
        if (err < 0)
          return err;
        hash_len = self.hash_len;
        name = reinterpret_cast<const char *>(self.name);
      }
    }
    nd->last.hash_len = hash_len;
    nd->last.name = reinterpret_cast<const unsigned char *>(name);
    nd->last_type = type;
    name += hashlen_len(hash_len);
    if (!*name)
      goto last_of_body;
    do {
      name++;
    } while (unlikely(*name == '/'));
    if (unlikely(!*name)) {
    last_of_body:
      // The end of the name, or of a link body.
      if (!nd->depth)
        return 0;
      name = nd->stack[nd->depth - 1].name;
      if (!name)
        return 0;
      // The last component of a link in the middle of the path.
      err = walk_component(nd, STEP_FOLLOW);
    } else {
      err = walk_component(nd, STEP_FOLLOW | STEP_MORE);
    }
    if (err < 0)
      return err;
    if (err) {
      const char *s = get_link(nd);
      if (IS_ERR(s))
        return PTR_ERR<int>(s);
      // The body led to the root or the link moved the walk itself. There is nothing to parse, so
      // the link is popped at once and the place reached is tested below.
      if (unlikely(!s)) {
        put_link(nd);
      } else {
        nd->stack[nd->depth - 1].name = name;
        name = s;
        continue;
      }
    }
    // More components follow, so this must be a directory. In lock-free mode the finding is
    // confirmed by pinning first, since a changing dentry could mislead.
    if (unlikely(!d_can_lookup(nd->path.dentry))) {
      if (nd->flags & WALK_RCU) {
        if (unlazy_walk(nd))
          return -ECHILD;
      }
      return -ENOTDIR;
    }
  }
}

// Where the walk starts; the name to walk or an error.
const char *path_init(walk_state *nd, unsigned flags) {
  const char *s = nd->name->name;
  // An empty name has no component to look up and starts with references at once.
  if (!*s)
    flags &= ~WALK_RCU;
  nd->last_type = KIND_ROOT;
  nd->flags = flags | WALK_JUMPED | WALK_PARENT;
  nd->depth = 0;
  nd->path = {};
  if (flags & WALK_ROOT) {
    dentry *root = nd->root.dentry;
    if (*s && unlikely(!d_can_lookup(root)))
      return ERR_PTR<const char>(-ENOTDIR);
    nd->inode = root->d_inode;
    if (flags & WALK_RCU) {
      rcu_read_lock();
      nd->path = nd->root;
      nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
      nd->root_seq = nd->seq;
      nd->m_seq = read_seqbegin(&mount_lock);
    } else {
      nd->path = nd->root;
      path_get(&nd->path);
    }
    return s;
  }
  nd->root.mnt = nullptr;
  nd->root.dentry = nullptr;
  // Sampled before the starting mount is read, since legitimize_mnt later compares against it to
  // detect any change of mounts during the walk.
  nd->m_seq = read_seqbegin(&mount_lock);
  if (*s == '/') {
    if (flags & WALK_RCU)
      rcu_read_lock();
    set_root(nd);
    if (likely(!nd_jump_root(nd)))
      return s;
    nd->root.mnt = nullptr;
    nd->path = {};
    return ERR_PTR<const char>(-ECHILD);
  }
  if (nd->dfd == AT_FDCWD) {
    fs_struct *fs = current->fs;
    if (flags & WALK_RCU) {
      rcu_read_lock();
      unsigned seq;
      // Directory, inode and sequence are read again until fs->seq shows that no chdir came
      // between them.
      do {
        seq = read_seqcount_begin(&fs->seq);
        nd->path = fs->pwd;
        nd->inode = nd->path.dentry->d_inode;
        nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
      } while (read_seqcount_retry(&fs->seq, seq));
    } else {
      get_fs_pwd(fs, &nd->path);
      nd->inode = nd->path.dentry->d_inode;
    }
    return s;
  }
  fd_ref f(fdget_raw(nd->dfd));
  if (!f)
    return ERR_PTR<const char>(-EBADF);
  dentry *d = f->f_path.dentry;
  if (*s && !d_can_lookup(d))
    return ERR_PTR<const char>(-ENOTDIR);
  nd->path = f->f_path;
  if (flags & WALK_RCU) {
    rcu_read_lock();
    nd->inode = nd->path.dentry->d_inode;
    nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
  } else {
    path_get(&nd->path);
    nd->inode = nd->path.dentry->d_inode;
  }
  return s;
}

// A final link to follow: the next name to walk.
const char *trailing_symlink(walk_state *nd) {
  int error = may_follow_link(nd);
  if (unlikely(error))
    return ERR_PTR<const char>(error);
  // The body has a last component of its own, so the walk is looking for a parent again. The null
  // name in the bottom entry makes link_path_walk stop at that component instead of resuming an
  // outer name.
  nd->flags |= WALK_PARENT;
  nd->stack[0].name = nullptr;
  const char *s = get_link(nd);
  // An empty string makes link_path_walk return 0 at once, and the last-component routine then
  // stays where get_link left the walk.
  return s ? s : "";
}

int lookup_last(walk_state *nd) {
  // nd->last points into the full name, so a nonzero character behind the component is a slash.
  // "dir/link/" therefore follows the link and insists on a directory even if the caller asked for
  // neither.
  if (nd->last_type == KIND_NORMAL && nd->last.name[name_len(nd->last)])
    nd->flags |= WALK_FOLLOW | WALK_DIRECTORY;
  nd->flags &= ~WALK_PARENT;
  return walk_component(nd, 0);
}

// Crosses what is mounted on the starting point first (WALK_DOWN).
int handle_lookup_down(walk_state *nd) {
  path p = nd->path;
  inode *inode = nd->inode;
  unsigned seq = nd->seq;
  if (nd->flags & WALK_RCU) {
    if (unlikely(!__follow_mount_rcu(nd, &p, &inode, &seq)))
      return -ECHILD;
  } else {
    // follow_managed expects a dentry reference of its own beside a borrowed mount. path_to_walk
    // afterwards puts the one nd held.
    dget(p.dentry);
    int err = follow_managed(&p, nd);
    if (unlikely(err < 0))
      return err;
    inode = d_backing_inode(p.dentry);
    seq = 0;
  }
  path_to_walk(&p, nd);
  nd->inode = inode;
  nd->seq = seq;
  return 0;
}

int path_lookupat(walk_state *nd, unsigned flags, path *result) {
  const char *s = path_init(nd, flags);
  int err;
  if (IS_ERR(s)) {
    err = PTR_ERR<int>(s);
    goto out;
  }
  if (unlikely(flags & WALK_DOWN)) {
    err = handle_lookup_down(nd);
    if (unlikely(err < 0))
      goto out;
  }
  // A result of 1 means that the last component is a link to follow: its body becomes the next
  // name and both steps run again. 0 means arrival.
  while (!(err = link_path_walk(s, nd)) && (err = lookup_last(nd)) > 0) {
    s = trailing_symlink(nd);
    if (IS_ERR(s)) {
      err = PTR_ERR<int>(s);
      break;
    }
  }
  if (!err)
    err = complete_walk(nd);
  if (!err && (nd->flags & WALK_DIRECTORY))
    if (!d_can_lookup(nd->path.dentry))
      err = -ENOTDIR;
  if (!err) {
    *result = nd->path;
    // The references now belong to result; blanking nd->path keeps terminate_walk from putting
    // them.
    nd->path = {};
  }
out:
  terminate_walk(nd);
  return err;
}

int path_parentat(walk_state *nd, unsigned flags, path *parent) {
  const char *s = path_init(nd, flags);
  int err;
  if (IS_ERR(s)) {
    err = PTR_ERR<int>(s);
  } else {
    // There is no step for the last component, so the result is the directory that would contain
    // it, and its name and kind stay in nd->last and nd->last_type.
    err = link_path_walk(s, nd);
    if (!err)
      err = complete_walk(nd);
    if (!err) {
      *parent = nd->path;
      nd->path = {};
    }
  }
  terminate_walk(nd);
  return err;
}

int mountpoint_last(walk_state *nd) {
  if (nd->flags & WALK_RCU) {
    if (unlazy_walk(nd))
      return -ECHILD;
  }
  nd->flags &= ~WALK_PARENT;
  dentry *d;
  if (unlikely(nd->last_type != KIND_NORMAL)) {
    int error = handle_dots(nd, nd->last_type);
    if (error)
      return error;
    d = dget(nd->path.dentry);
  } else {
    // The cached dentry is taken without asking the file system whether it is still good, and what
    // is mounted on it is not crossed here; path_mountpoint does that at the end.
    d = d_lookup(nd->path.dentry, &nd->last);
    if (!d) {
      d = lookup_slow(&nd->last, nd->path.dentry, nd->flags | WALK_NO_REVAL);
      if (IS_ERR(d))
        return PTR_ERR<int>(d);
    }
  }
  if (d_is_negative(d)) {
    dput(d);
    return -ENOENT;
  }
  // Pops the link whose body has just ended. step_into makes the same test and then finds depth 0.
  if (nd->depth)
    put_link(nd);
  // Same mount: the walk's reference carries over.
  path p = {nd->path.mnt, d};
  return step_into(nd, &p, 0, d_backing_inode(d), nd->seq);
}

int path_mountpoint(walk_state *nd, unsigned flags, path *result) {
  const char *s = path_init(nd, flags);
  int err;
  if (IS_ERR(s)) {
    err = PTR_ERR<int>(s);
  } else {
    while (!(err = link_path_walk(s, nd)) && (err = mountpoint_last(nd)) > 0) {
      s = trailing_symlink(nd);
      if (IS_ERR(s)) {
        err = PTR_ERR<int>(s);
        break;
      }
    }
    if (!err) {
      *result = nd->path;
      nd->path = {};
      follow_mount(result);
    }
  }
  terminate_walk(nd);
  return err;
}

// The two overloads let three_tries serve walks that return an int and opens that return a file
// pointer.
bool walk_failed(int ret, int err) { return ret == err; }
bool walk_failed(file *f, int err) { return f == ERR_PTR<file>(err); }

// The three tries of every walk: lock-free, then with references, then with
// forced revalidation.
template <typename Fn>
auto three_tries(unsigned flags, Fn &&fn) {
  // The same walk_state serves all tries, since path_init sets its position and flags anew.
  // -ESTALE from either of the first two leads to the last one, which goes straight to reference
  // mode.
  auto retval = fn(flags | WALK_RCU);
  if (unlikely(walk_failed(retval, -ECHILD)))
    retval = fn(flags);
  if (unlikely(walk_failed(retval, -ESTALE)))
    retval = fn(flags | WALK_REVAL);
  return retval;
}

}  // namespace

int filename_lookup(int dfd, filename *name, unsigned flags, path *result, path *root) {
  if (IS_ERR(name))
    return PTR_ERR<int>(name);
  walk_state nd;
  if (unlikely(root)) {
    // The caller's root is borrowed: with WALK_ROOT set, the walk neither pins it nor puts it.
    nd.root = *root;
    flags |= WALK_ROOT;
  }
  set_walk_state(&nd, dfd, name);
  int retval = three_tries(flags, [&](unsigned f) { return path_lookupat(&nd, f, result); });
  restore_walk_state();
  // The name is released on success and on failure alike, so callers can pass a fresh getname
  // result without keeping it.
  putname(name);
  return retval;
}

int kern_path(const char *name, unsigned flags, path *result) {
  return filename_lookup(AT_FDCWD, getname_kernel(name), flags, result, nullptr);
}

int vfs_path_lookup(dentry *d, vfsmount *mnt, const char *name, unsigned flags, path *result) {
  path root = {mnt, d};
  return filename_lookup(AT_FDCWD, getname_kernel(name), flags, result, &root);
}

int user_path_at_empty(int dfd, const char __user *name, unsigned flags, path *result, int *empty) {
  return filename_lookup(dfd, getname_flags(name, flags, empty), flags, result, nullptr);
}

// On success the name is returned still held, because last points into its string; the caller must
// putname it after using last. On failure it has already been released.
filename *filename_parentat(int dfd, filename *name, unsigned flags, path *parent, hashlen_name *last,
                            walk_kind *type) {
  if (IS_ERR(name))
    return name;
  walk_state nd;
  set_walk_state(&nd, dfd, name);
  int retval = three_tries(flags, [&](unsigned f) { return path_parentat(&nd, f, parent); });
  if (likely(!retval)) {
    *last = nd.last;
    *type = nd.last_type;
  } else {
    putname(name);
    name = ERR_PTR<filename>(retval);
  }
  restore_walk_state();
  return name;
}

namespace {

int filename_mountpoint(int dfd, filename *name, path *result, unsigned flags) {
  if (IS_ERR(name))
    return PTR_ERR<int>(name);
  walk_state nd;
  set_walk_state(&nd, dfd, name);
  int error = three_tries(flags, [&](unsigned f) { return path_mountpoint(&nd, f, result); });
  restore_walk_state();
  putname(name);
  return error;
}

}  // namespace

int user_path_mountpoint_at(int dfd, const char __user *name, unsigned flags, path *result) {
  return filename_mountpoint(dfd, getname(name), result, flags);
}

int kern_path_mountpoint(int dfd, const char *name, path *result, unsigned flags) {
  return filename_mountpoint(dfd, getname_kernel(name), result, flags);
}

// Lookups under a locked directory.

namespace {

dentry *lookup_dcache(const hashlen_name *name, dentry *dir, unsigned flags) {
  dentry *d = d_lookup(dir, name);
  if (d) {
    int error = d_revalidate(d, flags);
    if (unlikely(error <= 0)) {
      if (!error)
        d_invalidate(d);
      dput(d);
      // A stale entry is reported like a missing one, so the caller makes a new dentry, while an
      // error from revalidation is passed on.
      return error ? ERR_PTR<dentry>(error) : nullptr;
    }
  }
  return d;
}

}  // namespace

// base has to be locked by the caller, since nothing here stops two tasks from allocating a dentry
// for the same name. The result can be negative.
dentry *__lookup_hash(const hashlen_name *name, dentry *base, unsigned flags) {
  dentry *d = lookup_dcache(name, base, flags);
  if (d)
    return d;
  d = d_alloc(base, name);
  if (unlikely(!d))
    return ERR_PTR<dentry>(-ENOMEM);
  inode *dir = base->d_inode;
  if (unlikely(dir->i_flags & IFL_DEAD)) {
    dput(d);
    return ERR_PTR<dentry>(-ENOENT);
  }
  // A non-null result, which may be an error pointer, takes the place of the dentry passed in.
  dentry *old = dir->i_op->lookup(dir, d, flags);
  if (unlikely(old)) {
    dput(d);
    d = old;
  }
  return d;
}

namespace {

// Checks a single name for lookup_one_len and hashes it.
int lookup_one_len_common(const char *name, dentry *base, int len, hashlen_name *self) {
  self->name = reinterpret_cast<const unsigned char *>(name);
  self->hash_len = hashlen_create(full_name_hash(base, name, static_cast<unsigned>(len)), static_cast<u32>(len));
  if (!len)
    return -EACCES;
  if (unlikely(name[0] == '.')) {
    // Refuses "." and ".." but lets names such as ".a" or "..." through.
    if (len < 2 || (len == 2 && name[1] == '.'))
      return -EACCES;
  }
  for (int i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\0')
      return -EACCES;
  }
  if (base->d_flags & DENTRY_OP_HASH) {
    int err = base->d_op->d_hash(base, self);
    if (err < 0)
      return err;
  }
  return inode_permission(base->d_inode, PERM_EXEC);
}

}  // namespace

dentry *lookup_one_len(const char *name, dentry *base, int len) {
  // The caller holds the directory lock in this variant. The unlocked one below must be called
  // without it, because lookup_slow takes it.
  WARN_ON_ONCE(!rwsem_is_locked(&base->d_inode->i_rwsem));
  hashlen_name self;
  int err = lookup_one_len_common(name, base, len, &self);
  if (err)
    return ERR_PTR<dentry>(err);
  return __lookup_hash(&self, base, 0);
}

dentry *lookup_one_len_unlocked(const char *name, dentry *base, int len) {
  hashlen_name self;
  int err = lookup_one_len_common(name, base, len, &self);
  if (err)
    return ERR_PTR<dentry>(err);
  dentry *ret = lookup_dcache(&self, base, 0);
  if (!ret)
    ret = lookup_slow(&self, base, 0);
  return ret;
}

// On success the parent is pinned and locked, write access to its mount is held, and a negative
// dentry is returned. done_path_create has to be called to undo this; on an error nothing remains
// held.
dentry *filename_create(int dfd, filename *name, path *result, unsigned lookup_flags) {
  bool is_dir = lookup_flags & WALK_DIRECTORY;
  // Just the revalidation flag goes into the walk for the parent; WALK_DIRECTORY describes the
  // entry to be made.
  unsigned reval_flag = lookup_flags & WALK_REVAL;
  hashlen_name last;
  walk_kind type;
  dentry *d = ERR_PTR<dentry>(-EEXIST);
  name = filename_parentat(dfd, name, reval_flag, result, &last, &type);
  if (IS_ERR(name))
    return ERR_CAST<dentry>(name);
  int err2;
  // ".", ".." and "/" name something that exists.
  if (unlikely(type != KIND_NORMAL))
    goto out;
  // The write-access error counts only when the name is free.
  err2 = mnt_want_write(result->mnt);
  inode_lock(result->dentry->d_inode);
  d = __lookup_hash(&last, result->dentry, reval_flag | WALK_CREATE | WALK_EXCL);
  if (IS_ERR(d))
    goto unlock;
  {
    int error = -EEXIST;
    if (d_is_positive(d))
      goto fail;
    // A trailing slash names a directory: only mkdir may create one there.
    if (unlikely(!is_dir && last.name[name_len(last)])) {
      error = -ENOENT;
      goto fail;
    }
    if (unlikely(err2)) {
      error = err2;
      goto fail;
    }
    putname(name);
    return d;
  fail:
    dput(d);
    d = ERR_PTR<dentry>(error);
  }
unlock:
  inode_unlock(result->dentry->d_inode);
  if (!err2)
    mnt_drop_write(result->mnt);
out:
  path_put(result);
  putname(name);
  return d;
}

dentry *kern_path_create(int dfd, const char *name, path *result, unsigned flags) {
  return filename_create(dfd, getname_kernel(name), result, flags);
}

dentry *user_path_create(int dfd, const char __user *name, path *result, unsigned flags) {
  return filename_create(dfd, getname(name), result, flags);
}

void done_path_create(path *p, dentry *d) {
  dput(d);
  inode_unlock(p->dentry->d_inode);
  mnt_drop_write(p->mnt);
  path_put(p);
}

// On success the parent is left locked and pinned for the caller to release. The dentry may be
// negative, since a missing name is not an error here.
dentry *kern_path_locked(const char *name, path *result) {
  hashlen_name last;
  walk_kind type;
  filename *fname = filename_parentat(AT_FDCWD, getname_kernel(name), 0, result, &last, &type);
  if (IS_ERR(fname))
    return ERR_CAST<dentry>(fname);
  if (unlikely(type != KIND_NORMAL)) {
    path_put(result);
    putname(fname);
    return ERR_PTR<dentry>(-EINVAL);
  }
  inode_lock(result->dentry->d_inode);
  dentry *d = __lookup_hash(&last, result->dentry, 0);
  if (IS_ERR(d)) {
    inode_unlock(result->dentry->d_inode);
    path_put(result);
  }
  putname(fname);
  return d;
}

// Opening by path.

int may_open(const path *p, int acc_mode, int flag) {
  dentry *d = p->dentry;
  inode *inode = d->d_inode;
  if (!inode)
    return -ENOENT;
  switch (inode->i_mode & S_IFMT) {
    case S_IFLNK:
      // A link gets this far when the walk was told not to follow the last one, so opening it is
      // refused.
      return -ELOOP;
    case S_IFDIR:
      if (acc_mode & PERM_WRITE)
        return -EISDIR;
      break;
    case S_IFBLK:
    case S_IFCHR:
      if (!may_open_dev(p))
        return -EACCES;
      [[fallthrough]];
    case S_IFIFO:
    case S_IFSOCK:
      // Truncation means nothing for these types. Dropping the flag also keeps the append-only
      // test below from refusing the open because of it.
      flag &= ~O_TRUNC;
      break;
  }
  int error = inode_permission(inode, acc_mode | PERM_OPEN);
  if (error)
    return error;
  // An append-only file is opened for writing only to append, never truncated.
  if (inode->i_flags & IFL_APPEND) {
    if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
      return -EPERM;
    if (flag & O_TRUNC)
      return -EPERM;
  }
  if ((flag & O_NOATIME) && !inode_owner_or_capable(inode))
    return -EPERM;
  return 0;
}

dentry *vfs_tmpfile(dentry *d, umode_t mode, int open_flag) {
  inode *dir = d->d_inode;
  int error = inode_permission(dir, PERM_WRITE | PERM_EXEC);
  if (error)
    return ERR_PTR<dentry>(error);
  if (!dir->i_op->tmpfile)
    return ERR_PTR<dentry>(-EOPNOTSUPP);
  // A slash cannot occur in a path component, so this placeholder cannot be found by looking up a
  // real name.
  static const hashlen_name slash = {hashlen_create(0, 1), reinterpret_cast<const unsigned char *>("/")};
  dentry *child = d_alloc(d, &slash);
  if (unlikely(!child))
    return ERR_PTR<dentry>(-ENOMEM);
  error = dir->i_op->tmpfile(dir, child, mode);
  if (error)
    goto out_err;
  error = -ENOENT;
  if (unlikely(!child->d_inode))
    goto out_err;
  // Without O_EXCL the file may be given a name later.
  if (!(open_flag & O_EXCL))
    child->d_inode->i_state |= ISTATE_LINKABLE;
  return child;
out_err:
  dput(child);
  return ERR_PTR<dentry>(error);
}

namespace {

// Bits of the *opened* word of one open.
enum open_state : int {
  FILE_CREATED = 0x1,  // this open made the file
  FILE_OPENED = 0x2,   // the file is open (and must be released on failure)
};

int handle_truncate(file *filp) {
  const path *p = &filp->f_path;
  inode *inode = p->dentry->d_inode;
  // Write access is held across the lease break and the truncation, and is given back whether or
  // not they succeed.
  int error = get_write_access(inode);
  if (error)
    return error;
  error = break_lease(inode, O_WRONLY);
  if (!error)
    error = do_truncate(p->dentry, 0, IA_MTIME | IA_CTIME | IA_OPEN, filp);
  put_write_access(inode);
  return error;
}

// An existing file opened with O_CREAT in a sticky directory it does not own
// (the protected_fifos and protected_regular settings).
int may_create_in_sticky(umode_t dir_mode, u32 dir_uid, inode *inode) {
  // Take a FIFO of user 1000 in a directory of user 0 with mode 01777, opened by user 1001: with
  // protected_fifos at 1 this is refused. In a directory of mode 01770 the group bit decides, and
  // the refusal needs a value of 2.
  if ((!sysctl_protected_fifos && S_ISFIFO(inode->i_mode)) ||
      (!sysctl_protected_regular && S_ISREG(inode->i_mode)) || likely(!(dir_mode & S_ISVTX)) ||
      inode->i_uid == dir_uid || inode->i_uid == current_fsuid())
    return 0;
  if (likely(dir_mode & 0002) ||
      ((dir_mode & 0020) && ((sysctl_protected_fifos >= 2 && S_ISFIFO(inode->i_mode)) ||
                             (sysctl_protected_regular >= 2 && S_ISREG(inode->i_mode)))))
    return -EACCES;
  return 0;
}

// The file's dentry before a file system's atomic open has set it.
dentry *const DENTRY_NOT_SET = reinterpret_cast<dentry *>(~0ul);

// Consumes the reference on d: it is put on the way out unless 1 is returned, when result takes
// the dentry over.
int atomic_open(walk_state *nd, dentry *d, path *result, file *f, const open_request *op, int open_flag,
                umode_t mode, int *opened) {
  inode *dir = nd->path.dentry->d_inode;
  if (((open_flag & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)))
    open_flag &= ~O_TRUNC;
  if (nd->flags & WALK_DIRECTORY)
    open_flag |= O_DIRECTORY;
  f->f_path.dentry = DENTRY_NOT_SET;
  f->f_path.mnt = nd->path.mnt;
  int acc_mode = op->acc_mode;
  // Access mode 3 (ioctl only) reaches the file system as read-write.
  unsigned flags = static_cast<unsigned>(open_flag);
  if ((flags & O_ACCMODE) == 3)
    flags = (flags & ~O_ACCMODE) | O_RDWR;
  int error = dir->i_op->atomic_open(dir, d, f, flags, mode, opened);
  d_lookup_done(d);
  if (!error) {
    if (*opened & FILE_CREATED) {
      WARN_ON(!(open_flag & O_CREAT));
      fsnotify_create(dir, d);
      // The creator may open a new file in ways its mode would forbid, for example for writing
      // with mode 0444, so the requested access is not checked.
      acc_mode = 0;
    }
    error = may_open(&f->f_path, acc_mode, open_flag);
    if (WARN_ON(error > 0))
      error = -EINVAL;
  } else if (error > 0) {
    if (WARN_ON(f->f_path.dentry == DENTRY_NOT_SET)) {
      error = -EIO;
    } else {
      // The file system may have settled on another dentry; its reference then replaces the one on
      // d. A null means that d still stands.
      if (f->f_path.dentry) {
        dput(d);
        d = f->f_path.dentry;
      }
      if (d_is_negative(d)) {
        error = -ENOENT;
      } else {
        result->dentry = d;
        result->mnt = nd->path.mnt;
        return 1;
      }
    }
  }
  dput(d);
  return error;
}

// Looks the last name up and, with O_CREAT, creates it: 1 with the path to
// open in *result, 0 when the file system opened the file itself, or an error.
int lookup_open(walk_state *nd, path *result, file *f, const open_request *op, bool got_write, int *opened) {
  dentry *dir = nd->path.dentry;
  inode *dir_inode = dir->d_inode;
  int open_flag = op->open_flag;
  int error, create_error = 0;
  umode_t mode = op->create_mode;
  if (unlikely(dir_inode->i_flags & IFL_DEAD))
    return -ENOENT;
  *opened &= ~FILE_CREATED;
  dentry *d = d_lookup(dir, &nd->last);
  for (;;) {
    if (!d) {
      d = d_alloc_parallel(dir, &nd->last);
      if (IS_ERR(d))
        return PTR_ERR<int>(d);
    }
    if (d_in_lookup(d))
      break;
    error = d_revalidate(d, nd->flags);
    if (likely(error > 0))
      break;
    if (error)
      goto out_dput;
    d_invalidate(d);
    dput(d);
    d = nullptr;
  }
  if (d->d_inode)
    goto out_no_open;
  if (open_flag & O_CREAT) {
    if (!(dir->d_sb->s_flags & SBF_POSIXACL))
      mode &= ~current_umask();
    if (unlikely(!got_write)) {
      // Without write access the name may still exist, so O_CREAT is dropped and the reason is
      // kept for the case that it does not. O_EXCL and O_TRUNC go through a plain lookup instead
      // of the file system's atomic open.
      create_error = -EROFS;
      open_flag &= ~O_CREAT;
      if (open_flag & (O_EXCL | O_TRUNC))
        goto no_open;
    } else {
      create_error = may_create(dir_inode, d);
      if (create_error) {
        open_flag &= ~O_CREAT;
        if (open_flag & O_EXCL)
          goto no_open;
      }
    }
  } else if ((open_flag & (O_TRUNC | O_WRONLY | O_RDWR)) && unlikely(!got_write)) {
    goto no_open;
  }
  if (dir_inode->i_op->atomic_open) {
    error = atomic_open(nd, d, result, f, op, open_flag, mode, opened);
    // The file system was asked without O_CREAT and so reports a missing file; the caller needs to
    // hear why it could not be created.
    if (unlikely(error == -ENOENT) && create_error)
      error = create_error;
    return error;
  }
no_open:
  // Still true if no one has asked the file system about this name yet. d_lookup_done then wakes
  // tasks waiting for the same dentry.
  if (d_in_lookup(d)) {
    dentry *res = dir_inode->i_op->lookup(dir_inode, d, nd->flags);
    d_lookup_done(d);
    if (unlikely(res)) {
      if (IS_ERR(res)) {
        error = PTR_ERR<int>(res);
        goto out_dput;
      }
      dput(d);
      d = res;
    }
  }
  if (!d->d_inode && (open_flag & O_CREAT)) {
    *opened |= FILE_CREATED;
    if (!dir_inode->i_op->create) {
      error = -EACCES;
      goto out_dput;
    }
    error = dir_inode->i_op->create(dir_inode, d, mode, open_flag & O_EXCL);
    if (error)
      goto out_dput;
    fsnotify_create(dir_inode, d);
  }
  // The lookup found nothing and creation was ruled out earlier, so the remembered error is due
  // now. An existing file goes on to be opened.
  if (unlikely(create_error) && !d->d_inode) {
    error = create_error;
    goto out_dput;
  }
out_no_open:
  result->dentry = d;
  result->mnt = nd->path.mnt;
  return 1;
out_dput:
  dput(d);
  return error;
}

// The last component of an open: 1 when a link is to be followed, else 0
// (the file opened) or an error.
int do_last(walk_state *nd, file *f, const open_request *op, int *opened) {
  dentry *dir = nd->path.dentry;
  // Owner and mode are copied now because step_into moves nd off this directory, while
  // may_create_in_sticky needs them later.
  u32 dir_uid = nd->inode->i_uid;
  umode_t dir_mode = nd->inode->i_mode;
  int open_flag = op->open_flag;
  bool will_truncate = (open_flag & O_TRUNC) != 0;
  bool got_write = false;
  int acc_mode = op->acc_mode;
  unsigned seq = 0;
  inode *inode;
  path p;
  int error;

  nd->flags &= ~WALK_PARENT;
  nd->flags |= op->intent;

  // For ".", ".." or "/" there is no name to look up or create. With O_CREAT the directory test
  // after finish_open then gives -EISDIR.
  if (nd->last_type != KIND_NORMAL) {
    error = handle_dots(nd, nd->last_type);
    if (unlikely(error))
      return error;
    goto finish_open;
  }

  if (!(open_flag & O_CREAT)) {
    if (nd->last.name[name_len(nd->last)])
      nd->flags |= WALK_FOLLOW | WALK_DIRECTORY;
    error = lookup_fast(nd, &p, &inode, &seq);
    if (likely(error > 0))
      goto finish_lookup;
    // A result of 0 is a plain cache miss with the walk already in reference mode, which the two
    // checks below confirm.
    if (error < 0)
      return error;
    BUG_ON(nd->inode != dir->d_inode);
    BUG_ON(nd->flags & WALK_RCU);
  } else {
    // Creating needs locks and may sleep, so lock-free mode ends before the parent is locked.
    error = complete_walk(nd);
    if (error)
      return error;
    // A name with a trailing slash cannot be created as a file.
    if (unlikely(nd->last.name[name_len(nd->last)]))
      return -EISDIR;
  }

  if (open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) {
    // Its failure counts only if a change is really needed.
    error = mnt_want_write(nd->path.mnt);
    if (!error)
      got_write = true;
  }
  // Creation needs the directory exclusively. A lookup alone shares it, so that parallel opens in
  // one directory do not wait for each other.
  if (open_flag & O_CREAT)
    inode_lock(dir->d_inode);
  else
    inode_lock_shared(dir->d_inode);
  error = lookup_open(nd, &p, f, op, got_write, opened);
  if (open_flag & O_CREAT)
    inode_unlock(dir->d_inode);
  else
    inode_unlock_shared(dir->d_inode);

  if (error <= 0) {
    if (error)
      goto out;
    // The file system has opened the file itself. A new file has nothing to truncate, and
    // truncation applies to regular files alone.
    if ((*opened & FILE_CREATED) || !S_ISREG(file_inode(f)->i_mode))
      will_truncate = false;
    goto opened;
  }

  if (*opened & FILE_CREATED) {
    // Nothing to truncate or check in a file this open made.
    open_flag &= ~O_TRUNC;
    will_truncate = false;
    acc_mode = 0;
    path_to_walk(&p, nd);
    goto finish_open_created;
  }

  if (got_write) {
    // The file exists, and the steps below may cross onto another mount or reach a link. Write
    // access is therefore returned and, if truncation needs it, taken again on the final mount.
    mnt_drop_write(nd->path.mnt);
    got_write = false;
  }

  error = follow_managed(&p, nd);
  if (unlikely(error < 0))
    return error;
  if (unlikely(d_is_negative(p.dentry))) {
    path_to_walk(&p, nd);
    return -ENOENT;
  }
  seq = 0;
  inode = d_backing_inode(p.dentry);

  if (unlikely((open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT))) {
    path_to_walk(&p, nd);
    return -EEXIST;
  }

finish_lookup:
  // A link to follow gives 1 here, which takes path_openat round its loop with the link's body.
  error = step_into(nd, &p, 0, inode, seq);
  if (unlikely(error))
    return error;
finish_open:
  error = complete_walk(nd);
  if (error)
    return error;
  error = -EISDIR;
  if ((open_flag & O_CREAT) && d_is_dir(nd->path.dentry))
    goto out;
  if (open_flag & O_CREAT) {
    error = may_create_in_sticky(dir_mode, dir_uid, d_backing_inode(nd->path.dentry));
    if (unlikely(error))
      goto out;
  }
  error = -ENOTDIR;
  if ((nd->flags & WALK_DIRECTORY) && !d_can_lookup(nd->path.dentry))
    goto out;
  if (!d_is_reg(nd->path.dentry))
    will_truncate = false;
  if (will_truncate) {
    // Taken on the mount where the walk ended, so that a read-only mount refuses the truncation
    // before the file is opened.
    error = mnt_want_write(nd->path.mnt);
    if (error)
      goto out;
    got_write = true;
  }
finish_open_created:
  // A file just created arrives here directly, with acc_mode 0 and O_TRUNC removed, so its own
  // mode cannot block the open that made it.
  error = may_open(&nd->path, acc_mode, open_flag);
  if (error)
    goto out;
  BUG_ON(*opened & FILE_OPENED);
  error = vfs_open(&nd->path, f);
  if (error)
    goto out;
  *opened |= FILE_OPENED;
opened:
  error = open_check_o_direct(f);
  if (!error && will_truncate)
    error = handle_truncate(f);
out:
  // The file was fully opened before something later failed, so it is closed the normal way.
  // FILE_OPENED stays set and tells path_openat not to free it again.
  if (unlikely(error) && (*opened & FILE_OPENED))
    fput(f);
  if (unlikely(error > 0)) {
    WARN_ON(1);
    error = -EINVAL;
  }
  if (got_write)
    mnt_drop_write(nd->path.mnt);
  return error;
}

int do_tmpfile(walk_state *nd, unsigned flags, const open_request *op, file *f, int *opened) {
  path p;
  int error = path_lookupat(nd, flags | WALK_DIRECTORY, &p);
  if (unlikely(error))
    return error;
  error = mnt_want_write(p.mnt);
  if (unlikely(error))
    goto out;
  {
    dentry *child = vfs_tmpfile(p.dentry, op->create_mode, op->open_flag);
    error = PTR_ERR_OR_ZERO(child);
    if (unlikely(error))
      goto out2;
    // The child replaces the directory in p, so the single path_put at the end covers both
    // outcomes.
    dput(p.dentry);
    p.dentry = child;
  }
  f->f_path.mnt = p.mnt;
  error = may_open(&p, 0, op->open_flag);
  if (error)
    goto out2;
  error = finish_open(f, p.dentry, nullptr, opened);
  if (error)
    goto out2;
  error = open_check_o_direct(f);
  if (error)
    fput(f);
out2:
  mnt_drop_write(p.mnt);
out:
  path_put(&p);
  return error;
}

int do_o_path(walk_state *nd, unsigned flags, file *f) {
  path p;
  int error = path_lookupat(nd, flags, &p);
  if (!error) {
    // may_open is not called on this route, so the file's own permission bits are not checked; the
    // walk has checked search permission on the directories.
    error = vfs_open(&p, f);
    path_put(&p);
  }
  return error;
}

file *path_openat(walk_state *nd, const open_request *op, unsigned flags) {
  int opened = 0;
  int error;
  file *f = get_empty_filp();
  if (IS_ERR(f))
    return f;
  f->f_flags = static_cast<u32>(op->open_flag);
  if (unlikely(f->f_flags & __O_TMPFILE)) {
    error = do_tmpfile(nd, flags, op, f, &opened);
  } else if (unlikely(f->f_flags & O_PATH)) {
    error = do_o_path(nd, flags, f);
    if (!error)
      opened |= FILE_OPENED;
  } else {
    const char *s = path_init(nd, flags);
    if (IS_ERR(s)) {
      error = PTR_ERR<int>(s);
    } else {
      while (!(error = link_path_walk(s, nd)) && (error = do_last(nd, f, op, &opened)) > 0) {
        // Intent flags describe the last component. The link's body starts with ordinary
        // directories again, and do_last sets the flags anew when it gets to the end.
        nd->flags &= ~(WALK_OPEN | WALK_CREATE | WALK_EXCL);
        s = trailing_symlink(nd);
        if (IS_ERR(s)) {
          error = PTR_ERR<int>(s);
          break;
        }
      }
    }
    terminate_walk(nd);
  }
  // A file that was not opened is just given back. One that was opened and then failed has already
  // been released with fput.
  if (!(opened & FILE_OPENED)) {
    BUG_ON(!error);
    put_filp(f);
  }
  if (unlikely(error)) {
    if (error == -EOPENSTALE)
      error = (flags & WALK_RCU) ? -ECHILD : -ESTALE;
    f = ERR_PTR<file>(error);
  }
  return f;
}

}  // namespace

// Completes an open for a file system's atomic open or for do_tmpfile. FILE_OPENED is set after
// success only, since it decides between fput and put_filp on a later failure.
int finish_open(file *f, dentry *d, int (*open)(inode *, file *), int *opened) {
  BUG_ON(*opened & FILE_OPENED);
  f->f_path.dentry = d;
  int error = do_dentry_open(f, d_backing_inode(d), open);
  if (!error)
    *opened |= FILE_OPENED;
  return error;
}

// The return of 1 tells atomic_open that the name was looked up but not opened, so do_last opens
// the path in the usual way.
int finish_no_open(file *f, dentry *d) {
  f->f_path.dentry = d;
  return 1;
}

// pathname remains the caller's and is not released here, unlike in do_file_open_root, which makes
// its own copy.
file *do_filp_open(int dfd, filename *pathname, const open_request *op) {
  walk_state nd;
  unsigned flags = static_cast<unsigned>(op->lookup_flags);
  set_walk_state(&nd, dfd, pathname);
  file *filp = three_tries(flags, [&](unsigned f) { return path_openat(&nd, op, f); });
  restore_walk_state();
  return filp;
}

file *do_file_open_root(dentry *d, vfsmount *mnt, const char *name, const open_request *op) {
  if (d_is_symlink(d) && (op->intent & WALK_OPEN))
    return ERR_PTR<file>(-ELOOP);
  filename *fname = getname_kernel(name);
  if (IS_ERR(fname))
    return ERR_CAST<file>(fname);
  walk_state nd;
  unsigned flags = static_cast<unsigned>(op->lookup_flags) | WALK_ROOT;
  // The -1 is not used as a descriptor: with WALK_ROOT, path_init starts at nd.root, which is
  // filled in below before the first try.
  set_walk_state(&nd, -1, fname);
  nd.root.mnt = mnt;
  nd.root.dentry = d;
  file *f = three_tries(flags, [&](unsigned fl) { return path_openat(&nd, op, fl); });
  restore_walk_state();
  putname(fname);
  return f;
}

}  // namespace zavik
