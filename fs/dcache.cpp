// The dentry cache: allocation and naming, the global (parent, name) hash that
// lookups walk without locks, moving and exchanging names on rename, and the
// release of the last reference.
#include <zavik/bug.h>
#include <zavik/cdev.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/fsnotify.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/mmzone.h>
#include <zavik/mount.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/wait.h>

#include "internal.h"

namespace zavik {

// Keeps names in a tree of dentries and finds a child by hashing its name together with its
// parent. A dentry starts unhashed with one reference, gets an inode (or none, for a name known to
// be absent) and is hashed. The last dput leaves it on the super block's LRU or kills it; killing
// an entry releases its parent in turn. Renames run under rename_lock and each dentry's d_seq,
// which is how lock-free readers notice that they must retry. Reference counts, flags and lists
// change by plain operations, which relies on one processor without preemption.
DEFINE_SEQLOCK(rename_lock);

namespace {

kmem_cache *dentry_cache;
// The number of hash bits used as the bucket index, not the shift itself; d_hash shifts by 32
// minus this.
unsigned d_hash_shift;
hlist_head *dentry_hashtable;
// Counts dentries from a successful __d_alloc until __dentry_kill, so a killed one still waiting
// for its memory to be freed is not in it.
long nr_dentry;
// Follows DENTRY_LRU_LIST, not the reference count: a dentry that was looked up again stays
// counted until some walk takes it off its list.
long nr_dentry_unused;

// A name of DNAME_INLINE_LEN bytes or more, shared by dentries through its count.
struct external_name {
  // The count and the RCU head share storage. Queueing the block for freeing overwrites the count,
  // so that may happen only once the count has reached zero and no holder will touch it again.
  union {
    struct {
      u32 count;
      u32 pad;
    } u;
    rcu_head head;
  };
  unsigned char name[];
};

external_name *external_name_from(const unsigned char *name) {
  return reinterpret_cast<external_name *>(const_cast<unsigned char *>(name) - ZAVIK_OFFSETOF(external_name, name));
}

external_name *external_name_of(const dentry *d) { return external_name_from(d->d_name.name); }

bool dname_external(const dentry *d) { return d->d_name.name != d->d_iname; }

// Uses the top bits of the hash, the ones full_name_hash's final multiplication mixes best. With a
// shift of 10 the hash 0xFFC00000 is moved right by 22 and selects bucket 1023, the last one.
hlist_head *d_hash(u32 hash) { return dentry_hashtable + (hash >> (32 - d_hash_shift)); }

void free_external_name(rcu_head *head) { kfree(container_of(head, external_name, head)); }

// Drops one holder of a shared name. The block outlives the last holder by a grace period because
// a lock-free lookup may still be comparing against its bytes.
void put_external_name(external_name *p) {
  if (--p->u.count == 0)
    call_rcu(&p->head, free_external_name);
}

void __d_free(rcu_head *head) {
  dentry *d = container_of(head, dentry, d_u.d_rcu);
  kmem_cache_free(dentry_cache, d);
}

// Frees the name and the dentry from one callback. The name is found through the dentry, so it has
// to go first.
void __d_free_external(rcu_head *head) {
  dentry *d = container_of(head, dentry, d_u.d_rcu);
  kfree(external_name_of(d));
  kmem_cache_free(dentry_cache, d);
}

// Releases the memory of a killed dentry. d_rcu shares storage with d_alias, so the dentry must be
// off its inode's alias list before it is queued. An external name goes along only if this was its
// last holder. A dentry never made visible to RCU walkers, with no such name to free, skips the
// grace period.
void dentry_free(dentry *d) {
  WARN_ON(!hlist_unhashed(&d->d_u.d_alias));
  if (dname_external(d)) {
    external_name *p = external_name_of(d);
    if (--p->u.count == 0) {
      call_rcu(&d->d_u.d_rcu, __d_free_external);
      return;
    }
  }
  if (!(d->d_flags & DENTRY_RCU_VISIBLE))
    __d_free(&d->d_u.d_rcu);
  else
    call_rcu(&d->d_u.d_rcu, __d_free);
}

// Without a compare operation, equal hash_len means equal hash and equal length, so memcmp never
// runs past the shorter name. The parent's operation decides, not the child's, and returns 0 for a
// match.
bool d_same_name(const dentry *d, const dentry *parent, const hashlen_name *name) {
  if (likely(!(parent->d_flags & DENTRY_OP_COMPARE))) {
    if (d->d_name.hash_len != name->hash_len)
      return false;
    return memcmp(d->d_name.name, name->name, name_len(*name)) == 0;
  }
  return parent->d_op->d_compare(d, name_len(d->d_name), reinterpret_cast<const char *>(d->d_name.name),
                                 name) == 0;
}

// Expects an unhashed dentry and does not look for another one of the same name; keeping names
// unique is up to the callers.
void __d_rehash(dentry *d) { hlist_add_head(&d->d_hash, d_hash(name_hash(d->d_name))); }

// An unused dentry sits on its super block's LRU (DENTRY_LRU_LIST) or, once a
// shrinker took it, on that shrinker's private dispose list (both flags).
void d_lru_add(dentry *d) {
  WARN_ON_ONCE(d->d_flags & DENTRY_LRU_LIST);
  d->d_flags |= DENTRY_LRU_LIST;
  nr_dentry_unused++;
  WARN_ON_ONCE(!list_lru_add(&d->d_sb->s_dentry_lru, &d->d_lru));
}

void d_lru_del(dentry *d) {
  WARN_ON_ONCE(!(d->d_flags & DENTRY_LRU_LIST));
  d->d_flags &= ~DENTRY_LRU_LIST;
  nr_dentry_unused--;
  WARN_ON_ONCE(!list_lru_del(&d->d_sb->s_dentry_lru, &d->d_lru));
}

void d_shrink_del(dentry *d) {
  WARN_ON_ONCE(!(d->d_flags & DENTRY_SHRINK_LIST) || !(d->d_flags & DENTRY_LRU_LIST));
  list_del_init(&d->d_lru);
  d->d_flags &= ~(DENTRY_SHRINK_LIST | DENTRY_LRU_LIST);
  nr_dentry_unused--;
}

// For a dentry that is on no list at all. One still on the LRU must pass through d_lru_del first,
// or d_lru would be linked twice.
void d_shrink_add(dentry *d, list_head *list) {
  WARN_ON_ONCE(d->d_flags & (DENTRY_SHRINK_LIST | DENTRY_LRU_LIST));
  list_add(&d->d_lru, list);
  d->d_flags |= DENTRY_SHRINK_LIST | DENTRY_LRU_LIST;
  nr_dentry_unused++;
}

// From inside an LRU walk: off the list, or onto the walker's dispose list.
void d_lru_isolate(list_lru_one *lru, dentry *d) {
  // The counter is adjusted here, unlike in d_lru_shrink_move: there the dentry remains on a list
  // and counted, and d_shrink_del subtracts it later.
  d->d_flags &= ~DENTRY_LRU_LIST;
  nr_dentry_unused--;
  list_lru_isolate(lru, &d->d_lru);
}

void d_lru_shrink_move(list_lru_one *lru, dentry *d, list_head *list) {
  d->d_flags |= DENTRY_SHRINK_LIST;
  list_lru_isolate_move(lru, &d->d_lru, list);
}

// Names: the moving dentry takes the target's; with exchange they swap.
void copy_name(dentry *d, dentry *target) {
  // The old block is remembered now because the assignments below overwrite the pointer to it. It
  // is released last, after the target's count was raised, so a block shared by both dentries
  // cannot drop to zero in between.
  external_name *old_name = dname_external(d) ? external_name_of(d) : nullptr;
  if (unlikely(dname_external(target))) {
    external_name_of(target)->u.count++;
    d->d_name = target->d_name;
  } else {
    memcpy(d->d_iname, target->d_name.name, name_len(target->d_name) + 1);
    d->d_name.name = d->d_iname;
    d->d_name.hash_len = target->d_name.hash_len;
  }
  if (old_name)
    put_external_name(old_name);
}

// Swaps the names by where each is stored. External blocks change owner by pointer, and since each
// keeps as many holders as before, no count changes. An inline name has to be copied, because a
// name pointer must never lead into another dentry's d_iname. The hash and length are swapped at
// the end for all four cases.
void swap_names(dentry *d, dentry *target) {
  if (unlikely(dname_external(target))) {
    if (unlikely(dname_external(d))) {
      const unsigned char *t = target->d_name.name;
      target->d_name.name = d->d_name.name;
      d->d_name.name = t;
    } else {
      // The target's d_iname is free to overwrite while its name is external. The copy must come
      // before d's pointer is replaced, which is the source of the copy.
      memcpy(target->d_iname, d->d_name.name, name_len(d->d_name) + 1);
      d->d_name.name = target->d_name.name;
      target->d_name.name = target->d_iname;
    }
  } else if (unlikely(dname_external(d))) {
    memcpy(d->d_iname, target->d_name.name, name_len(target->d_name) + 1);
    target->d_name.name = d->d_name.name;
    d->d_name.name = d->d_iname;
  } else {
    // Both pointers already lead to their own d_iname, so swapping the contents of the arrays is
    // enough.
    unsigned char tmp[DNAME_INLINE_LEN];
    memcpy(tmp, d->d_iname, DNAME_INLINE_LEN);
    memcpy(d->d_iname, target->d_iname, DNAME_INLINE_LEN);
    memcpy(target->d_iname, tmp, DNAME_INLINE_LEN);
  }
  u64 hl = d->d_name.hash_len;
  d->d_name.hash_len = target->d_name.hash_len;
  target->d_name.hash_len = hl;
}

// True when p1 is p2 or one of its ancestors.
bool is_ancestor_or_self(const dentry *p1, const dentry *p2) {
  for (;;) {
    if (p2 == p1)
      return true;
    if (IS_ROOT(p2))
      return false;
    p2 = p2->d_parent;
  }
}

// Puts d at the target's parent and name; with exchange the target takes d's old place. Callers
// hold rename_lock. No reference count changes: the references held on the parents pass along with
// the d_parent links.
void __d_move(dentry *d, dentry *target, bool exchange) {
  if (!d->d_inode)
    pr_warn("VFS: moving negative dcache entry\n");
  // Moving a dentry below itself would cut a loop off from the tree, and upward walks such as
  // is_ancestor_or_self would never end.
  BUG_ON(d != target && (is_ancestor_or_self(d, target) || is_ancestor_or_self(target, d)));
  // Lookups waiting for the target find the moved dentry in its place.
  if (d_in_lookup(target))
    d_lookup_done(target);
  write_seqcount_begin(&d->d_seq);
  write_seqcount_begin(&target->d_seq);
  // Both leave the hash before their names change, since the bucket depends on the name. Without
  // exchange the target is not hashed again, so lookups find only d under that name.
  __d_drop(d);
  __d_drop(target);
  if (exchange)
    swap_names(d, target);
  else
    copy_name(d, target);
  __d_rehash(d);
  if (exchange)
    __d_rehash(target);
  if (IS_ROOT(d)) {
    // A disconnected tree is attached where the target was.
    d->d_flags |= DENTRY_RCU_VISIBLE;
    d->d_parent = target->d_parent;
    // The target becomes a root of its own and gives its reference on the parent to d, which as a
    // root held none.
    target->d_parent = target;
    list_del_init(&target->d_child);
    list_move(&d->d_child, &d->d_parent->d_subdirs);
  } else {
    dentry *p = d->d_parent;
    d->d_parent = target->d_parent;
    target->d_parent = p;
    list_move(&d->d_child, &d->d_parent->d_subdirs);
    list_move(&target->d_child, &target->d_parent->d_subdirs);
  }
  write_seqcount_end(&target->d_seq);
  write_seqcount_end(&d->d_seq);
  fsnotify_update_flags(d);
  fsnotify_update_flags(target);
}

// Works out the type bits that path walks test instead of looking into the inode. The answers to
// "has a lookup operation" and "has no get_link" are cached in i_opflags, so later dentries of the
// inode skip those tests. No inode gives the type for an absent name.
u32 d_flags_for_inode(inode *inode) {
  if (!inode)
    return DENTRY_MISS_TYPE;
  u32 add_flags = DENTRY_REGULAR_TYPE;
  if (S_ISDIR(inode->i_mode)) {
    add_flags = DENTRY_DIRECTORY_TYPE;
    if (unlikely(!(inode->i_opflags & OPF_HAS_LOOKUP))) {
      if (unlikely(!inode->i_op->lookup))
        add_flags = DENTRY_AUTODIR_TYPE;
      else
        inode->i_opflags |= OPF_HAS_LOOKUP;
    }
    goto type_determined;
  }
  if (unlikely(!(inode->i_opflags & OPF_NO_FOLLOW))) {
    if (unlikely(inode->i_op->get_link)) {
      add_flags = DENTRY_SYMLINK_TYPE;
      goto type_determined;
    }
    inode->i_opflags |= OPF_NO_FOLLOW;
  }
  if (unlikely(!S_ISREG(inode->i_mode)))
    add_flags = DENTRY_SPECIAL_TYPE;
type_determined:
  if (unlikely(inode->i_flags & IFL_AUTOMOUNT))
    add_flags |= DENTRY_NEED_AUTOMOUNT;
  return add_flags;
}

void __d_set_inode_and_type(dentry *d, inode *inode, u32 type_flags) {
  d->d_inode = inode;
  d->d_flags = (d->d_flags & ~(DENTRY_TYPE_MASK | DENTRY_FALLTHRU)) | type_flags;
}

// Makes a negative dentry positive and takes over the caller's inode reference, which
// dentry_unlink_inode later gives back. Inode and type change inside one d_seq section so that a
// lock-free reader does not pair the new inode with the old type.
void __d_instantiate(dentry *d, inode *inode) {
  u32 add_flags = d_flags_for_inode(inode);
  WARN_ON(d->d_flags & DENTRY_IN_LOOKUP);
  hlist_add_head(&d->d_u.d_alias, &inode->i_dentry);
  write_seqcount_begin(&d->d_seq);
  __d_set_inode_and_type(d, inode, add_flags);
  write_seqcount_end(&d->d_seq);
  fsnotify_update_flags(d);
}

// Turns a positive dentry negative. The inode is kept in a local and released last, after the
// dentry has stopped pointing to it, because iput may destroy it. The dentry must have an inode on
// entry.
void dentry_unlink_inode(dentry *d) {
  inode *inode = d->d_inode;
  write_seqcount_begin(&d->d_seq);
  __d_set_inode_and_type(d, nullptr, DENTRY_MISS_TYPE);
  hlist_del_init(&d->d_u.d_alias);
  write_seqcount_end(&d->d_seq);
  if (!inode->i_nlink)
    fsnotify_inoderemove(inode);
  if (d->d_op && d->d_op->d_iput)
    d->d_op->d_iput(d, inode);
  else
    iput(inode);
}

// Takes a dentry out of every structure and frees it or leaves that to a shrinker. The reference
// it held on its parent is not dropped here: the caller must read the parent beforehand and
// release it afterwards.
void __dentry_kill(dentry *d) {
  // This comes first because a lookup in progress uses d_lru for its own list, the same link the
  // LRU code below works on.
  d_lookup_done(d);
  lockref_mark_dead(&d->d_lockref);
  // The prune operation is told while the dentry can still be found by name, so it has to run
  // before __d_drop.
  if ((d->d_flags & DENTRY_OP_PRUNE) && !d_unhashed(d))
    d->d_op->d_prune(d);
  if ((d->d_flags & (DENTRY_LRU_LIST | DENTRY_SHRINK_LIST)) == DENTRY_LRU_LIST)
    d_lru_del(d);
  __d_drop(d);
  d->d_flags |= DENTRY_KILLED;
  if (!list_empty(&d->d_child)) {
    // A walk standing on this dentry goes on with its next live sibling.
    __list_del_entry(&d->d_child);
    // Unlinking leaves the entry's own next pointer in place, and d_walk reads it when it climbs
    // back from a killed directory.
    list_head *next = d->d_child.next;
    while (next != &d->d_parent->d_subdirs && (list_entry(next, dentry, d_child)->d_flags & DENTRY_CURSOR))
      next = next->next;
    d->d_child.next = next;
  }
  if (d->d_inode)
    dentry_unlink_inode(d);
  nr_dentry--;
  if (d->d_op && d->d_op->d_release)
    d->d_op->d_release(d);
  // A shrinker that listed the dentry frees it when it reaches it.
  if (d->d_flags & DENTRY_SHRINK_LIST) {
    d->d_flags |= DENTRY_MAY_FREE;
    return;
  }
  dentry_free(d);
}

// What a tree walk's callback asks for next.
enum class d_walk_ret { CONTINUE, QUIT, NORETRY, SKIP };

// Visits root and its descendants in children-list order, skipping cursors,
// then calls finish (when given) once the walk went all the way. The walk
// never sleeps and changes no tree links, so no rename can come between its
// steps on this one processor and it never has to start again.
void d_walk(dentry *parent, void *data, d_walk_ret (*enter)(void *, dentry *), void (*finish)(void *) = nullptr) {
  dentry *this_parent = parent;
  d_walk_ret ret = enter(data, this_parent);
  if (ret == d_walk_ret::QUIT || ret == d_walk_ret::SKIP)
    return;
  list_head *next = this_parent->d_subdirs.next;
  for (;;) {
    while (next != &this_parent->d_subdirs) {
      dentry *d = list_entry(next, dentry, d_child);
      // Read before the callback runs, so the step to the next sibling does not depend on what the
      // callback does to d.
      next = next->next;
      if (unlikely(d->d_flags & DENTRY_CURSOR))
        continue;
      ret = enter(data, d);
      if (ret == d_walk_ret::QUIT)
        return;
      if (ret == d_walk_ret::SKIP)
        continue;
      // Goes down before going on to the next sibling: for a root P with children A and B, and X
      // below A, the order is P, A, X, B.
      if (!list_empty(&d->d_subdirs)) {
        this_parent = d;
        next = d->d_subdirs.next;
      }
    }
    if (this_parent == parent)
      break;
    // Ascend and go on with the next sibling that is still alive.
    dentry *child = this_parent;
    // The climb uses the links of the directory just finished. If that one was killed, its next
    // sibling may have been killed since as well, hence the skipping.
    this_parent = child->d_parent;
    next = child->d_child.next;
    while (next != &this_parent->d_subdirs && (list_entry(next, dentry, d_child)->d_flags & DENTRY_KILLED))
      next = next->next;
  }
  if (finish)
    finish(data);
}

// The state of one collecting walk. found also counts unused dentries that sit on another
// shrinker's list, so it can be nonzero while dispose is empty; the caller then has to look again.
struct select_data {
  dentry *start;
  list_head dispose;
  int found;
  dentry *mountpoint;  // for invalidation: a dentry with mounts on it
};

// Moves unused descendants of the start dentry to the dispose list. Once it
// holds some, a due reschedule ends the walk so the caller frees the batch
// and yields before it looks again.
d_walk_ret select_collect(void *arg, dentry *d) {
  auto *data = static_cast<select_data *>(arg);
  if (data->start != d) {
    if (d->d_flags & DENTRY_SHRINK_LIST) {
      data->found++;
    } else {
      // Leaves the LRU whether used or not: an unused dentry needs d_lru free for the dispose
      // list, and a used one has no business on the LRU.
      if (d->d_flags & DENTRY_LRU_LIST)
        d_lru_del(d);
      if (!d_count(d)) {
        d_shrink_add(d, &data->dispose);
        data->found++;
      }
    }
  }
  // d_walk treats NORETRY like CONTINUE. QUIT makes it skip the finish callback, so check_and_drop
  // does not act on a walk that was cut short.
  if (!list_empty(&data->dispose))
    return need_resched() ? d_walk_ret::QUIT : d_walk_ret::NORETRY;
  return d_walk_ret::CONTINUE;
}

// As select_collect, but a dentry with mounts on it is taken (with a
// reference) and ends the walk: its mounts must go first.
d_walk_ret detach_and_collect(void *arg, dentry *d) {
  auto *data = static_cast<select_data *>(arg);
  if (d_mountpoint(d)) {
    data->mountpoint = dget(d);
    return d_walk_ret::QUIT;
  }
  return select_collect(arg, d);
}

// Runs only after a complete walk. The start dentry is unhashed once nothing was collected and no
// mount was met below it; otherwise d_invalidate makes another pass first.
void check_and_drop(void *arg) {
  auto *data = static_cast<select_data *>(arg);
  if (!data->mountpoint && list_empty(&data->dispose))
    __d_drop(data->start);
}

// Kills each listed dentry still unused, then the chain of ancestors whose
// only user it was.
void shrink_dentry_list(list_head *list) {
  while (!list_empty(list)) {
    dentry *d = list_last_entry(list, dentry, d_lru);
    // Clears both list flags, so a dentry that turns out to be in use is on no list and its last
    // dput can put it back on the LRU.
    d_shrink_del(d);
    // Used again since it was listed: it stays.
    if (static_cast<int>(d_count(d)) > 0)
      continue;
    if (d->d_flags & DENTRY_KILLED) {
      if (d->d_flags & DENTRY_MAY_FREE)
        dentry_free(d);
      continue;
    }
    // Read before the kill, which may free d.
    dentry *parent = IS_ROOT(d) ? nullptr : d->d_parent;
    __dentry_kill(d);
    // Ancestors whose only user was the killed dentry go in the same pass.
    while (parent) {
      // With c below b below a, c unused, b used only by c and a used twice: c and b are killed
      // here, and a's count drops from 2 to 1.
      if (d_count(parent) != 1) {
        parent->d_lockref.count--;
        break;
      }
      d = parent;
      parent = IS_ROOT(d) ? nullptr : d->d_parent;
      __dentry_kill(d);
    }
  }
}

// The memory-pressure pass: a dentry in use again leaves the LRU, a recently
// used one gets a second pass, any other is taken for freeing.
walk_status dentry_lru_isolate(list_head *item, list_lru_one *lru, spinlock_t *, void *arg) {
  auto *freeable = static_cast<list_head *>(arg);
  dentry *d = list_entry(item, dentry, d_lru);
  if (d_count(d)) {
    d_lru_isolate(lru, d);
    return WALK_REMOVED;
  }
  if (d->d_flags & DENTRY_REFERENCED) {
    // Clearing the mark is what makes the second pass final: unless a dput sets it again, the next
    // visit takes the dentry.
    d->d_flags &= ~DENTRY_REFERENCED;
    return WALK_ROTATE;
  }
  d_lru_shrink_move(lru, d, freeable);
  return WALK_REMOVED;
}

walk_status dentry_lru_isolate_shrink(list_head *item, list_lru_one *lru, spinlock_t *, void *arg) {
  d_lru_shrink_move(lru, list_entry(item, dentry, d_lru), static_cast<list_head *>(arg));
  return WALK_REMOVED;
}

// Reports leaves left after the shrink, which someone must still be holding. A dentry with
// children is passed over because its children account for references on it. The root may have a
// count of 1, the reference do_one_tree itself drops.
d_walk_ret umount_check(void *arg, dentry *d) {
  auto *root = static_cast<dentry *>(arg);
  if (!list_empty(&d->d_subdirs))
    return d_walk_ret::CONTINUE;
  if (d == root && d_count(d) == 1)
    return d_walk_ret::CONTINUE;
  super_block *sb = d->d_sb;
  pr_err("BUG: Dentry %p{i=%lx,n=%s}  still in use (%d) [unmount of %s %s]\n", d,
         d->d_inode ? d->d_inode->i_ino : 0ul, reinterpret_cast<const char *>(d->d_name.name),
         static_cast<int>(d_count(d)), sb && sb->s_type ? sb->s_type->name : "", sb ? sb->s_id : "");
  WARN_ON(1);
  return d_walk_ret::CONTINUE;
}

// Uses up one reference on d. Unused descendants go first so that the check sees just the busy
// ones, and d is unhashed before dput because a hashed dentry could be kept on the LRU instead of
// killed.
void do_one_tree(dentry *d) {
  shrink_dcache_parent(d);
  d_walk(d, d, umount_check);
  d_drop(d);
  dput(d);
}

// Drops the one extra reference that pins each hashed, positive dentry in trees that live only in
// the cache. The flag keeps a second walk from dropping it twice. Nothing is freed here, so the
// links the walk follows stay intact. The root's own reference is left alone.
d_walk_ret d_genocide_kill(void *data, dentry *d) {
  auto *root = static_cast<dentry *>(data);
  if (d != root) {
    if (d_unhashed(d) || !d->d_inode)
      return d_walk_ret::SKIP;
    if (!(d->d_flags & DENTRY_GENOCIDE)) {
      d->d_flags |= DENTRY_GENOCIDE;
      d->d_lockref.count--;
    }
  }
  return d_walk_ret::CONTINUE;
}

}  // namespace

// The salt, a directory's address, gives equal names in different directories different hashes.
// With a null salt, "a" (97) gives (0 + 1552 + 6) * 11 = 17138 before the final multiplication,
// which spreads small values into the high bits that d_hash uses. All arithmetic wraps at 32 bits.
u32 full_name_hash(const void *salt, const char *name, unsigned int len) {
  u32 hash = static_cast<u32>(reinterpret_cast<uintptr_t>(salt));
  while (len--) {
    u32 c = static_cast<unsigned char>(*name++);
    hash = (hash + (c << 4) + (c >> 4)) * 11;
  }
  return hash * 0x61C88647u;
}

u64 hashlen_string(const void *salt, const char *name) {
  u32 len = static_cast<u32>(strlen(name));
  return hashlen_create(full_name_hash(salt, name, len), len);
}

long dentry_count() { return nr_dentry; }
long dentry_unused_count() { return nr_dentry_unused; }

// Mirrors which operations exist into d_flags, so hot paths can test a flag without loading the
// table. Meant to be called once per dentry: flags are added here and never cleared.
void d_set_d_op(dentry *d, const dentry_operations *op) {
  WARN_ON_ONCE(d->d_op);
  WARN_ON_ONCE(d->d_flags & (DENTRY_OP_HASH | DENTRY_OP_COMPARE | DENTRY_OP_REVALIDATE |
                             DENTRY_OP_WEAK_REVALIDATE | DENTRY_OP_DELETE | DENTRY_OP_REAL));
  d->d_op = op;
  if (!op)
    return;
  if (op->d_hash)
    d->d_flags |= DENTRY_OP_HASH;
  if (op->d_compare)
    d->d_flags |= DENTRY_OP_COMPARE;
  if (op->d_revalidate)
    d->d_flags |= DENTRY_OP_REVALIDATE;
  if (op->d_weak_revalidate)
    d->d_flags |= DENTRY_OP_WEAK_REVALIDATE;
  if (op->d_delete)
    d->d_flags |= DENTRY_OP_DELETE;
  if (op->d_prune)
    d->d_flags |= DENTRY_OP_PRUNE;
  if (op->d_real)
    d->d_flags |= DENTRY_OP_REAL;
}

// Returns a negative, unhashed dentry with one reference, or null. It is its own parent, which is
// what IS_ROOT tests, until d_alloc links it to a real one. A null name stands for "/".
dentry *__d_alloc(super_block *sb, const hashlen_name *name) {
  static const hashlen_name slash = {hashlen_create(0, 1), reinterpret_cast<const unsigned char *>("/")};
  auto *d = static_cast<dentry *>(kmem_cache_alloc(dentry_cache, GFP_KERNEL));
  if (!d)
    return nullptr;
  if (!name)
    name = &slash;
  u32 len = name_len(*name);
  unsigned char *dname;
  d->d_iname[DNAME_INLINE_LEN - 1] = 0;
  // A name of DNAME_INLINE_LEN - 1 bytes still fits inline, with its NUL in the last byte; one
  // byte more needs a block of its own.
  if (len >= DNAME_INLINE_LEN) {
    auto *p = static_cast<external_name *>(kmalloc(ZAVIK_OFFSETOF(external_name, name) + len + 1, GFP_KERNEL));
    if (!p) {
      kmem_cache_free(dentry_cache, d);
      return nullptr;
    }
    p->u.count = 1;
    dname = p->name;
  } else {
    dname = d->d_iname;
  }
  memcpy(dname, name->name, len);
  dname[len] = 0;
  d->d_name.name = dname;
  d->d_name.hash_len = name->hash_len;
  d->d_lockref.count = 1;
  d->d_flags = 0;
  seqcount_init(&d->d_seq);
  d->d_inode = nullptr;
  d->d_parent = d;
  d->d_sb = sb;
  d->d_op = nullptr;
  d->d_time = 0;
  d->d_fsdata = nullptr;
  INIT_HLIST_NODE(&d->d_hash);
  INIT_LIST_HEAD(&d->d_lru);
  INIT_LIST_HEAD(&d->d_subdirs);
  INIT_HLIST_NODE(&d->d_u.d_alias);
  INIT_LIST_HEAD(&d->d_child);
  if (sb && sb->s_d_op)
    d_set_d_op(d, sb->s_d_op);
  // A failing d_init is undone by freeing directly, with no grace period, since no one else has
  // seen the dentry. It is also not yet counted in nr_dentry.
  if (d->d_op && d->d_op->d_init && d->d_op->d_init(d)) {
    if (dname_external(d))
      kfree(external_name_of(d));
    kmem_cache_free(dentry_cache, d);
    return nullptr;
  }
  nr_dentry++;
  return d;
}

// The child holds a reference on its parent, so a directory with children never has a count of
// zero and is not taken as unused. The new dentry is on the children list but not hashed, so
// lookups do not find it yet.
dentry *d_alloc(dentry *parent, const hashlen_name *name) {
  dentry *d = __d_alloc(parent->d_sb, name);
  if (!d)
    return nullptr;
  d->d_flags |= DENTRY_RCU_VISIBLE;
  d->d_parent = dget(parent);
  list_add(&d->d_child, &parent->d_subdirs);
  return d;
}

dentry *d_alloc_name(dentry *parent, const char *name) {
  hashlen_name q;
  q.name = reinterpret_cast<const unsigned char *>(name);
  q.hash_len = hashlen_string(parent, name);
  return d_alloc(parent, &q);
}

// Has no parent and lacks DENTRY_RCU_VISIBLE, so with an inline name its memory is freed at once
// when it is killed.
dentry *d_alloc_pseudo(super_block *sb, const hashlen_name *name) { return __d_alloc(sb, name); }

// Takes no reference. The result is only a candidate until the caller has checked d_seq against
// *seqp, because the dentry may be renamed or dropped at any point after the sample.
dentry *__d_lookup_rcu(const dentry *parent, const hashlen_name *name, unsigned *seqp) {
  u64 hashlen = name->hash_len;
  hlist_node *node;
  hlist_for_each(node, d_hash(hashlen_hash(hashlen))) {
    dentry *d = hlist_entry(node, dentry, d_hash);
    unsigned seq;
  seqretry:
    // Clearing the low bit turns a sample taken during a write into one that cannot validate: 7
    // becomes 6, and the later check sees 7 or 8 and fails, without waiting here.
    seq = raw_read_seqcount(&d->d_seq) & ~1u;
    if (d->d_parent != parent || d_unhashed(d))
      continue;
    if (unlikely(parent->d_flags & DENTRY_OP_COMPARE)) {
      if (name_hash(d->d_name) != hashlen_hash(hashlen))
        continue;
      unsigned tlen = name_len(d->d_name);
      const char *tname = reinterpret_cast<const char *>(d->d_name.name);
      // The file system's compare must get a pointer and a length that belong together, so both
      // are validated before the call. The plain branch can leave that to the caller.
      if (read_seqcount_retry(&d->d_seq, seq))
        goto seqretry;
      if (parent->d_op->d_compare(d, tlen, tname, name))
        continue;
    } else {
      if (d->d_name.hash_len != hashlen)
        continue;
      if (memcmp(d->d_name.name, name->name, hashlen_len(hashlen)))
        continue;
    }
    *seqp = seq;
    return d;
  }
  return nullptr;
}

// Takes a reference on the match. An unused dentry is left on the LRU even so; the shrinker or
// select_collect removes it when it meets it in use.
dentry *__d_lookup(const dentry *parent, const hashlen_name *name) {
  hlist_node *node;
  hlist_for_each(node, d_hash(name_hash(*name))) {
    dentry *d = hlist_entry(node, dentry, d_hash);
    if (name_hash(d->d_name) != name_hash(*name))
      continue;
    if (d->d_parent != parent || d_unhashed(d))
      continue;
    if (!d_same_name(d, parent, name))
      continue;
    d->d_lockref.count++;
    return d;
  }
  return nullptr;
}

// Only a miss is retried. A rename can carry the entry being walked to another chain and make an
// existing name look absent, while a match has been fully compared and holds a reference.
dentry *d_lookup(const dentry *parent, const hashlen_name *name) {
  dentry *d;
  unsigned seq;
  do {
    seq = read_seqbegin(&rename_lock);
    d = __d_lookup(parent, name);
    if (d)
      break;
  } while (read_seqretry(&rename_lock, seq));
  return d;
}

namespace {

// Dentries being looked up (on their d_lru, unused meanwhile), and the
// lookups of the same names that wait for them.
LIST_HEAD(in_lookup_list);
// One queue serves all names, so d_lookup_done wakes everybody and each waiter checks its own
// dentry again.
DECLARE_WAIT_QUEUE_HEAD(in_lookup_wait);

}  // namespace

// Makes sure one task looks up a given name at a time. Returns a cached dentry, or a new one
// marked DENTRY_IN_LOOKUP that the caller must finish through d_add or d_lookup_done, or else the
// waiters sleep on. Callers tell the two apart with d_in_lookup.
dentry *d_alloc_parallel(dentry *parent, const hashlen_name *name) {
  // Allocated before searching because allocation may sleep. Afterwards nothing waits between the
  // final search and joining the list, so two tasks cannot both list the same name.
  dentry *n = d_alloc(parent, name);
  if (unlikely(!n))
    return ERR_PTR<dentry>(-ENOMEM);
  for (;;) {
    dentry *d = d_lookup(parent, name);
    if (d) {
      dput(n);
      return d;
    }
    dentry *busy = nullptr;
    dentry *p;
    list_for_each_entry(p, &in_lookup_list, d_lru) {
      if (p->d_parent == parent && d_same_name(p, parent, name)) {
        busy = p;
        break;
      }
    }
    if (!busy)
      break;
    // Someone else is looking the name up: wait for the result and look again.
    dget(busy);
    wait_event(in_lookup_wait, !d_in_lookup(busy));
    dput(busy);
  }
  n->d_flags |= DENTRY_IN_LOOKUP;
  list_add(&n->d_lru, &in_lookup_list);
  return n;
}

// Does nothing for a dentry that is not in lookup, so calling it twice is harmless. The flag is
// cleared before the wake-up because it is the condition the waiters test.
void d_lookup_done(dentry *d) {
  if (!d_in_lookup(d))
    return;
  d->d_flags &= ~DENTRY_IN_LOOKUP;
  list_del_init(&d->d_lru);
  wake_up_all(&in_lookup_wait);
}

// Unhashes a dentry after emptying what can be emptied below it. Each round frees a batch or
// detaches the mounts of one dentry; the loop ends with the walk that finds neither, whose finish
// callback drops the dentry. Descendants in use stay below the unhashed one.
void d_invalidate(dentry *d) {
  if (d_unhashed(d))
    return;
  if (!d->d_inode) {
    __d_drop(d);
    return;
  }
  for (;;) {
    select_data data;
    data.start = d;
    INIT_LIST_HEAD(&data.dispose);
    data.found = 0;
    data.mountpoint = nullptr;
    d_walk(d, &data, detach_and_collect, check_and_drop);
    if (!list_empty(&data.dispose))
      shrink_dentry_list(&data.dispose);
    else if (!data.mountpoint)
      return;
    if (data.mountpoint) {
      // Tested again because freeing the batch may have let others run and remove the mounts. The
      // reference from detach_and_collect kept the dentry itself alive.
      if (d_mountpoint(data.mountpoint))
        __detach_mounts(data.mountpoint);
      dput(data.mountpoint);
    }
    cond_resched();
  }
}

// Fills in name->hash_len for the caller as well. The directory's own d_hash may replace the plain
// hash, for instance so that names differing in case share a bucket, and its error comes back as
// an error pointer. A plain miss gives null.
dentry *d_hash_and_lookup(dentry *dir, hashlen_name *name) {
  name->hash_len = hashlen_create(full_name_hash(dir, reinterpret_cast<const char *>(name->name), name_len(*name)),
                                  name_len(*name));
  if (unlikely(dir->d_flags & DENTRY_OP_HASH)) {
    int err = dir->d_op->d_hash(dir, name);
    if (unlikely(err < 0))
      return ERR_PTR<dentry>(err);
  }
  return d_lookup(dir, name);
}

void __d_drop(dentry *d) {
  if (!d_unhashed(d)) {
    __hlist_del(&d->d_hash);
    // A null pprev is what marks the dentry unhashed. The next pointer stays, so a lock-free
    // walker standing here can still finish the chain. Adding 2 below keeps the sequence's parity,
    // which works both inside and outside a write section.
    d->d_hash.pprev = nullptr;
    // Lock-free walkers that sampled the dentry fail their check.
    d->d_seq.sequence += 2;
  }
}

void d_drop(dentry *d) { __d_drop(d); }

void d_rehash(dentry *d) { __d_rehash(d); }

// Ends a pending lookup and hashes the dentry without sleeping in between, so woken waiters that
// search again find the name. A null inode caches the fact that the name does not exist.
void d_add(dentry *d, inode *inode) {
  if (d_in_lookup(d))
    d_lookup_done(d);
  if (inode) {
    u32 add_flags = d_flags_for_inode(inode);
    hlist_add_head(&d->d_u.d_alias, &inode->i_dentry);
    write_seqcount_begin(&d->d_seq);
    __d_set_inode_and_type(d, inode, add_flags);
    write_seqcount_end(&d->d_seq);
  }
  __d_rehash(d);
}

void d_instantiate(dentry *d, inode *inode) {
  BUG_ON(!hlist_unhashed(&d->d_u.d_alias));
  if (inode)
    __d_instantiate(d, inode);
}

// Uses up the inode reference on failure too, so callers must not release it again.
dentry *d_make_root(inode *root_inode) {
  if (!root_inode)
    return nullptr;
  dentry *res = __d_alloc(root_inode->i_sb, nullptr);
  if (!res) {
    iput(root_inode);
    return nullptr;
  }
  res->d_flags |= DENTRY_RCU_VISIBLE;
  d_instantiate(res, root_inode);
  return res;
}

// With a single user the dentry turns negative and stays hashed, which answers later lookups of
// the removed name. With other users it is only unhashed, since they still need its inode. The
// type is read first because unlinking the inode clears it.
void d_delete(dentry *d) {
  bool isdir = d_is_dir(d);
  if (d_count(d) == 1 && d->d_inode) {
    d->d_flags &= ~DENTRY_CANT_MOUNT;
    dentry_unlink_inode(d);
  } else {
    __d_drop(d);
  }
  fsnotify_nameremove(d, isdir);
}

void d_move(dentry *d, dentry *target) {
  write_seqlock(&rename_lock);
  __d_move(d, target, false);
  write_sequnlock(&rename_lock);
}

void d_exchange(dentry *d1, dentry *d2) {
  write_seqlock(&rename_lock);
  WARN_ON(!d1->d_inode);
  WARN_ON(!d2->d_inode);
  WARN_ON(IS_ROOT(d1));
  WARN_ON(IS_ROOT(d2));
  __d_move(d1, d2, true);
  write_sequnlock(&rename_lock);
}

// Returns the child of p1 on the way down to p2, not p1 itself: in a/b/c, the call with a and c
// gives b. Equal arguments give null, a case is_subdir tests separately.
dentry *d_ancestor(dentry *p1, dentry *p2) {
  for (dentry *p = p2; !IS_ROOT(p); p = p->d_parent) {
    if (p->d_parent == p1)
      return p;
  }
  return nullptr;
}

// Refuses with -ENOENT if d or a directory above it below the root has been unhashed, so nothing
// is mounted in a tree that d_invalidate has dropped. rename_lock keeps the chain still during the
// check. An already marked dentry gives -EBUSY.
int d_set_mounted(dentry *d) {
  int ret = -ENOENT;
  write_seqlock(&rename_lock);
  for (dentry *p = d->d_parent; !IS_ROOT(p); p = p->d_parent) {
    if (d_unhashed(p))
      goto out;
  }
  if (!d_unhashed(d) || IS_ROOT(d)) {
    ret = -EBUSY;
    if (!(d->d_flags & DENTRY_MOUNTED)) {
      d->d_flags |= DENTRY_MOUNTED;
      ret = 0;
    }
  }
out:
  write_sequnlock(&rename_lock);
  return ret;
}

// Repeats because a walk may stop early for a reschedule, and because dentries on another
// shrinker's list are counted but have to be freed there.
void shrink_dcache_parent(dentry *parent) {
  for (;;) {
    select_data data;
    data.start = parent;
    INIT_LIST_HEAD(&data.dispose);
    data.found = 0;
    data.mountpoint = nullptr;
    d_walk(parent, &data, select_collect);
    if (!data.found)
      break;
    shrink_dentry_list(&data.dispose);
    cond_resched();
  }
}

long prune_dcache_sb(super_block *sb, shrink_control *sc) {
  LIST_HEAD(dispose);
  unsigned long freed =
      list_lru_walk_one(&sb->s_dentry_lru, sc->nid, nullptr, dentry_lru_isolate, &dispose, &sc->nr_to_scan);
  shrink_dentry_list(&dispose);
  return static_cast<long>(freed);
}

// Empties the LRU in batches of 1024, ignoring DENTRY_REFERENCED. Dentries in use are dropped from
// the list by shrink_dentry_list without being killed, so the loop still comes to an end.
void shrink_dcache_sb(super_block *sb) {
  do {
    LIST_HEAD(dispose);
    (void)list_lru_walk(&sb->s_dentry_lru, dentry_lru_isolate_shrink, &dispose, 1024);
    shrink_dentry_list(&dispose);
    cond_resched();
  } while (list_lru_count(&sb->s_dentry_lru) > 0);
}

void shrink_dcache_for_umount(super_block *sb) {
  // If the trylock succeeds, no writer held the lock: it is released again and the comma
  // expression yields true, which triggers the warning.
  WARN(down_read_trylock(&sb->s_umount) && (up_read(&sb->s_umount), true), "s_umount should've been locked");
  dentry *d = sb->s_root;
  sb->s_root = nullptr;
  do_one_tree(d);
  while (!hlist_empty(&sb->s_roots)) {
    // do_one_tree uses up a reference, so one is taken first. Its d_drop also takes the root off
    // s_roots, which links through d_hash, and so moves this loop forward.
    d = dget(hlist_entry(sb->s_roots.first, dentry, d_hash));
    do_one_tree(d);
  }
}

void d_genocide(dentry *root) { d_walk(root, root, d_genocide_kill); }

// Releases one reference and climbs in a loop rather than by recursion, since killing a dentry
// releases its parent in turn and the chain can be deep. Null is accepted.
void dput(dentry *d) {
  while (d) {
    if (d_count(d) > 1) {
      d->d_lockref.count--;
      return;
    }
    WARN_ON(d_in_lookup(d));
    // An unhashed dentry can no longer be found by name, so keeping it would gain nothing.
    // Disconnected ones are not kept either, and the file system can ask for the same through
    // d_delete.
    bool kill = d_unhashed(d) || (d->d_flags & DENTRY_DISCONNECTED) ||
                ((d->d_flags & DENTRY_OP_DELETE) && d->d_op->d_delete(d));
    if (!kill) {
      // Kept for later lookups: unused at the LRU's tail, or, when already
      // listed, marked for a second pass of the shrinker.
      if (!(d->d_flags & DENTRY_LRU_LIST)) {
        WARN_ON_ONCE(d->d_flags & DENTRY_SHRINK_LIST);
        d_lru_add(d);
      } else {
        d->d_flags |= DENTRY_REFERENCED;
      }
      d->d_lockref.count = 0;
      return;
    }
    // Saved before the kill frees d. The next round drops the reference d held on this parent.
    dentry *parent = IS_ROOT(d) ? nullptr : d->d_parent;
    __dentry_kill(d);
    if (parent)
      cond_resched();
    d = parent;
  }
}

namespace {

dentry *__d_find_any_alias(inode *inode) {
  if (hlist_empty(&inode->i_dentry))
    return nullptr;
  return dget(hlist_entry(inode->i_dentry.first, dentry, d_u.d_alias));
}

// A hashed alias (any alias of a directory) that is not a disconnected root,
// else a disconnected root.
dentry *__d_find_alias(inode *inode) {
  dentry *discon_alias = nullptr;
  hlist_node *node;
  hlist_for_each(node, &inode->i_dentry) {
    dentry *alias = hlist_entry(node, dentry, d_u.d_alias);
    if (S_ISDIR(inode->i_mode) || !d_unhashed(alias)) {
      if (IS_ROOT(alias) && (alias->d_flags & DENTRY_DISCONNECTED))
        discon_alias = alias;
      else
        return dget(alias);
    }
  }
  return discon_alias ? dget(discon_alias) : nullptr;
}

// Uses up the inode reference on every path: a new dentry keeps it, while an existing alias has
// its own and the extra one is put. Error pointers pass through, and a null inode becomes -ESTALE.
dentry *__d_obtain_alias(inode *inode, bool disconnected) {
  if (!inode)
    return ERR_PTR<dentry>(-ESTALE);
  if (IS_ERR(inode))
    return ERR_CAST<dentry>(inode);
  dentry *res = __d_find_any_alias(inode);
  if (res)
    goto out_iput;
  {
    dentry *tmp = __d_alloc(inode->i_sb, nullptr);
    if (!tmp) {
      res = ERR_PTR<dentry>(-ENOMEM);
      goto out_iput;
    }
    // The allocation may have slept while someone else made one.
    res = __d_find_any_alias(inode);
    if (res) {
      dput(tmp);
      goto out_iput;
    }
    u32 add_flags = d_flags_for_inode(inode);
    if (disconnected)
      add_flags |= DENTRY_DISCONNECTED;
    // No d_seq section is needed, as no name lookup can reach this dentry yet.
    hlist_add_head(&tmp->d_u.d_alias, &inode->i_dentry);
    __d_set_inode_and_type(tmp, inode, add_flags);
    // A root of its own, kept on the super block's list of such roots.
    hlist_add_head(&tmp->d_hash, &inode->i_sb->s_roots);
    return tmp;
  }
out_iput:
  iput(inode);
  return res;
}

}  // namespace

dentry *d_find_any_alias(inode *inode) { return __d_find_any_alias(inode); }
dentry *d_find_alias(inode *inode) {
  if (hlist_empty(&inode->i_dentry))
    return nullptr;
  return __d_find_alias(inode);
}

dentry *d_obtain_alias(inode *inode) { return __d_obtain_alias(inode, true); }
dentry *d_obtain_root(inode *inode) { return __d_obtain_alias(inode, false); }

// Kills the inode's unused aliases. After each kill the scan starts over, because the current
// entry is gone and dput may have changed the list further.
void d_prune_aliases(inode *inode) {
restart:
  hlist_node *node;
  hlist_for_each(node, &inode->i_dentry) {
    dentry *d = hlist_entry(node, dentry, d_u.d_alias);
    if (!d_count(d)) {
      dentry *parent = IS_ROOT(d) ? nullptr : d->d_parent;
      __dentry_kill(d);
      // The reference the killed alias held on its parent.
      dput(parent);
      goto restart;
    }
  }
}

// Nothing renames between the read and the reference on one processor
// without preemption, so the parent is simply taken.
dentry *dget_parent(dentry *d) {
  dentry *parent = d->d_parent;
  BUG_ON(!d_count(parent));
  return dget(parent);
}

bool is_subdir(dentry *new_dentry, dentry *old_dentry) {
  if (new_dentry == old_dentry)
    return true;
  return d_ancestor(old_dentry, new_dentry) != nullptr;
}

// Attaches the inode before clearing its new state, so tasks waiting for it to be ready find it
// already joined to its dentry.
void d_instantiate_new(dentry *d, inode *inode) {
  BUG_ON(!hlist_unhashed(&d->d_u.d_alias));
  BUG_ON(!inode);
  __d_instantiate(d, inode);
  WARN_ON(!(inode->i_state & ISTATE_NEW));
  unlock_new_inode(inode);
}

// A directory may have only one dentry. If it already has an alias the inode reference is released
// here, so the caller must not put it after -EBUSY.
int d_instantiate_no_diralias(dentry *d, inode *inode) {
  BUG_ON(!hlist_unhashed(&d->d_u.d_alias));
  if (S_ISDIR(inode->i_mode) && !hlist_empty(&inode->i_dentry)) {
    iput(inode);
    return -EBUSY;
  }
  __d_instantiate(d, inode);
  return 0;
}

// Gives an unnamed file a printable name made from its inode number: inode 42 becomes "#42" with
// length 3. The old hash value is kept, which does no harm since the dentry must be unhashed. The
// name must be inline because it is rewritten in place.
void d_tmpfile(dentry *d, inode *inode) {
  drop_nlink(inode);
  mark_inode_dirty(inode);
  BUG_ON(d->d_name.name != d->d_iname || !hlist_unhashed(&d->d_u.d_alias) || !d_unlinked(d));
  write_seqcount_begin(&d->d_seq);
  int len = snprintf(reinterpret_cast<char *>(d->d_iname), DNAME_INLINE_LEN, "#%llu",
                     static_cast<unsigned long long>(inode->i_ino));
  d->d_name.hash_len = hashlen_create(name_hash(d->d_name), static_cast<u32>(len));
  write_seqcount_end(&d->d_seq);
  d_instantiate(d, inode);
}

// Overwrites the name without moving the dentry to another bucket or updating its hash, so it
// suits only changes the directory's hash function ignores. The length must stay the same because
// the buffer is not resized.
void dentry_update_name_case(dentry *d, const hashlen_name *name) {
  BUG_ON(!rwsem_is_locked(&d->d_parent->d_inode->i_rwsem));
  BUG_ON(name_len(*name) != name_len(d->d_name));
  write_seqcount_begin(&d->d_seq);
  memcpy(const_cast<unsigned char *>(d->d_name.name), name->name, name_len(*name));
  write_seqcount_end(&d->d_seq);
}

// Looks among the inode's aliases for an unhashed one with entry's parent and name, and revives it
// with a reference. If the match is already hashed the result is null, as when there is none.
dentry *d_exact_alias(dentry *entry, inode *inode) {
  u32 hash = name_hash(entry->d_name);
  dentry *parent = entry->d_parent;
  hlist_node *node;
  hlist_for_each(node, &inode->i_dentry) {
    dentry *alias = hlist_entry(node, dentry, d_u.d_alias);
    if (name_hash(alias->d_name) != hash || alias->d_parent != parent)
      continue;
    bool same;
    if (parent->d_flags & DENTRY_OP_COMPARE)
      same = parent->d_op->d_compare(alias, name_len(alias->d_name),
                                     reinterpret_cast<const char *>(alias->d_name.name), &entry->d_name) == 0;
    else
      same = name_len(alias->d_name) == name_len(entry->d_name) &&
             memcmp(alias->d_name.name, entry->d_name.name, name_len(entry->d_name)) == 0;
    if (!same)
      continue;
    if (!d_unhashed(alias))
      return nullptr;
    __d_rehash(alias);
    return dget(alias);
  }
  return nullptr;
}

// Joins inode to the unhashed d and returns null, or returns another dentry to use instead, with a
// reference. Files may have many aliases, so they and absent names simply go through d_add. The
// inode reference is used up in each case, errors included.
dentry *d_splice_alias(inode *inode, dentry *d) {
  if (IS_ERR(inode))
    return ERR_CAST<dentry>(inode);
  BUG_ON(!d_unhashed(d));
  if (!inode)
    goto out;
  if (S_ISDIR(inode->i_mode)) {
    dentry *new_dentry = __d_find_any_alias(inode);
    if (unlikely(new_dentry)) {
      // A directory has one name: the cached one moves into this place.
      write_seqlock(&rename_lock);
      // If d lies below the directory's existing dentry, the move would make the directory its own
      // descendant.
      if (unlikely(d_ancestor(new_dentry, d))) {
        write_sequnlock(&rename_lock);
        dput(new_dentry);
        new_dentry = ERR_PTR<dentry>(-ELOOP);
        pr_warn_ratelimited("VFS: Lookup of '%s' in %s %s would have caused loop\n",
                            reinterpret_cast<const char *>(d->d_name.name), inode->i_sb->s_type->name,
                            inode->i_sb->s_id);
      } else if (!IS_ROOT(new_dentry) && new_dentry->d_parent != d->d_parent) {
        // Moved behind the cache's back: only if nothing else is renaming.
        dentry *old_parent = new_dentry->d_parent;
        // Moving between directories needs the locks a rename takes. rename_lock is already held
        // and must not be slept under, so they are only tried, and a busy lock gives -ESTALE. The
        // references are put after rename_lock is released, because dput may kill and sleep.
        mutex *m = &d->d_sb->s_vfs_rename_mutex;
        if (!mutex_trylock(m)) {
          write_sequnlock(&rename_lock);
          dput(new_dentry);
          new_dentry = ERR_PTR<dentry>(-ESTALE);
        } else if (!down_read_trylock(&old_parent->d_inode->i_rwsem)) {
          mutex_unlock(m);
          write_sequnlock(&rename_lock);
          dput(new_dentry);
          new_dentry = ERR_PTR<dentry>(-ESTALE);
        } else {
          __d_move(new_dentry, d, false);
          write_sequnlock(&rename_lock);
          up_read(&old_parent->d_inode->i_rwsem);
          mutex_unlock(m);
        }
      } else {
        __d_move(new_dentry, d, false);
        write_sequnlock(&rename_lock);
      }
      // The existing alias holds its own inode reference, so the caller's is surplus, both after a
      // move and after an error.
      iput(inode);
      return new_dentry;
    }
  }
out:
  d_add(d, inode);
  return nullptr;
}

// Enters the inode under the name as the directory spells it, when d was looked up in another
// case. An existing dentry of that spelling wins. The inode reference is used up on all paths,
// while d stays with the caller.
dentry *d_add_ci(dentry *d, inode *inode, hashlen_name *name) {
  dentry *found = d_hash_and_lookup(d->d_parent, name);
  if (found) {
    iput(inode);
    return found;
  }
  // If d is part of a parallel lookup, the exact name must join that scheme too, or two tasks
  // could add it at once. A result no longer in lookup was finished by someone else.
  if (d_in_lookup(d)) {
    found = d_alloc_parallel(d->d_parent, name);
    if (IS_ERR(found) || !d_in_lookup(found)) {
      iput(inode);
      return found;
    }
  } else {
    found = d_alloc(d->d_parent, name);
    if (!found) {
      iput(inode);
      return ERR_PTR<dentry>(-ENOMEM);
    }
  }
  dentry *res = d_splice_alias(inode, found);
  if (res) {
    dput(found);
    return res;
  }
  return found;
}

// Keeps a name readable across later renames: an external block is pinned by its count, an inline
// name is copied. In the inline case the pointer leads into the snapshot itself, so the structure
// must not be copied by value. Each snapshot needs a release.
void take_dentry_name_snapshot(name_snapshot *name, dentry *d) {
  if (unlikely(dname_external(d))) {
    external_name *p = external_name_of(d);
    p->u.count++;
    name->name = d->d_name.name;
  } else {
    memcpy(name->inline_name, d->d_iname, DNAME_INLINE_LEN);
    name->name = name->inline_name;
  }
}

void release_dentry_name_snapshot(name_snapshot *name) {
  if (unlikely(name->name != name->inline_name))
    put_external_name(external_name_from(name->name));
}

int sysctl_vfs_cache_pressure = 100;

// Sets both the table and d_hash_shift, which d_hash needs, so it must run before the first
// lookup. Zeroed buckets are empty lists.
void __init dcache_init_early() {
  dentry_hashtable = static_cast<hlist_head *>(alloc_large_system_hash(
      "Dentry cache", sizeof(hlist_head), dhash_entries, 13, HASH_EARLY | HASH_ZERO, &d_hash_shift, nullptr, 0, 0));
}

void __init dcache_init() {
  dentry_cache = kmem_cache_create("dentry", sizeof(dentry), 8,
                                   SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD, nullptr);
}

kmem_cache *names_cachep;

// The in-lookup list is a static empty list, so nothing of it needs clearing.
void __init vfs_caches_init_early() {
  dcache_init_early();
  inode_init_early();
}

// Creates the path buffers that sys_getcwd borrows, then the dentry and inode caches, and only
// then sets up mounts, whose roots need both. SLAB_PANIC stops the boot on failure, so the results
// go unchecked.
void __init vfs_caches_init() {
  names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                   nullptr);
  dcache_init();
  inode_init();
  files_init();
  files_maxfiles_init();
  mnt_init();
  bdev_cache_init();
  chrdev_init();
}

}  // namespace zavik
