// The inode cache: allocation through the super block, the global hash keyed
// by (super block, hash value), unused inodes kept on their super block's LRU
// for the shrinker, and eviction when the last reference goes.
#include <zavik/bug.h>
#include <zavik/cdev.h>
#include <zavik/dcache.h>
#include <zavik/errno.h>
#include <zavik/filelock.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/mmzone.h>
#include <zavik/pagemap.h>
#include <zavik/pipe_fs_i.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/timekeeping.h>
#include <zavik/wait_bit.h>
#include <zavik/writeback.h>

#include "internal.h"

namespace zavik {

namespace {

// Backs each inode that alloc_inode makes without the super block's own operation. i_callback and
// free_inode_nonrcu give objects back to it.
kmem_cache *inode_cachep;
hlist_head *inode_hashtable;
unsigned i_hash_shift;
unsigned i_hash_mask;
unsigned int last_ino;
// Raised in inode_init_always and lowered in __destroy_inode, so an inode that lost a creation
// race or failed its set callback is taken back out of the count.
long nr_inodes;
// Follows LRU membership, not i_count: a lookup leaves an inode on the LRU, so one in use can
// still be counted here until the shrinker or its eviction takes it off.
long nr_unused;

// The bit of i_state that waiters on a new or dying inode sleep on.
constexpr int ISTATE_NEW_BIT = 3;

// Only spreads the load: hashval is cut to 32 bits, and hashval 0 makes the product 0, so it gives
// the same bucket for every super block. Each search therefore compares i_sb as well as the number
// or the caller's test.
u32 inode_hash(const super_block *sb, unsigned long hashval) {
  u32 h = static_cast<u32>(hashval);
  u32 s = static_cast<u32>(reinterpret_cast<uintptr_t>(sb));
  u32 t = (h * s) ^ ((h + 0x61C88647u) >> 5);
  t = t ^ ((t ^ 0x61C88647u) >> i_hash_shift);
  return t & i_hash_mask;
}

hlist_head *inode_bucket(const super_block *sb, unsigned long hashval) {
  return inode_hashtable + inode_hash(sb, hashval);
}

// Resets the fields for a new life of the object and gives the caller the one reference. i_state
// is left alone: new_inode_pseudo, iget_locked and iget5_locked set it themselves. The list heads
// come from inode_init_once, which a super block with its own alloc_inode has to have run on the
// object.
void inode_init_always(super_block *sb, inode *inode) {
  static const inode_operations empty_iops = {};
  // Until a file system or init_special_inode installs another table, opening the inode fails with
  // -ENXIO.
  static const file_operations no_open_fops = {.open = [](struct inode *, file *) { return -ENXIO; }};
  inode->i_sb = sb;
  inode->i_blkbits = sb->s_blocksize_bits;
  inode->i_flags = 0;
  inode->i_count = 1;
  inode->i_op = &empty_iops;
  inode->i_fop = &no_open_fops;
  inode->i_nlink = 1;
  inode->i_opflags = sb->s_xattr ? OPF_XATTR : 0;
  inode->i_uid = 0;
  inode->i_gid = 0;
  atomic_set(&inode->i_writecount, 0);
  inode->i_size = 0;
  inode->i_blocks = 0;
  inode->i_bytes = 0;
  inode->i_generation = 0;
  inode->i_sequence = 0;
  inode->i_link = nullptr;
  inode->i_rdev = 0;
  inode->dirtied_when = 0;
  inode->i_dio_count = 0;
  // The page cache starts empty and without operations; the file system
  // sets a_ops for the inodes whose data it keeps there.
  address_space *mapping = &inode->i_data;
  mapping->host = inode;
  mapping->a_ops = &empty_aops;
  mapping->flags = 0;
  mapping->wb_err = 0;
  mapping->i_mmap_writable = 0;
  mapping->gfp_mask = GFP_HIGHUSER_MOVABLE;
  mapping->private_data = nullptr;
  mapping->writeback_index = 0;
  inode->i_private = nullptr;
  inode->i_mapping = mapping;
  INIT_HLIST_HEAD(&inode->i_dentry);
  inode->i_fsnotify_mask = 0;
  inode->i_fsnotify_marks = nullptr;
  inode->i_pipe = nullptr;
  inode->i_flctx = nullptr;
  nr_inodes++;
}

// A super block that supplies alloc_inode needs a matching destroy_inode, because without one
// destroy_inode hands the memory to inode_cachep. Returns null when the allocation fails, and
// nothing has been counted then.
inode *alloc_inode(super_block *sb) {
  inode *inode;
  if (sb->s_op && sb->s_op->alloc_inode) {
    inode = sb->s_op->alloc_inode(sb);
  } else {
    inode = static_cast<struct inode *>(kmem_cache_alloc(inode_cachep, GFP_KERNEL));
    if (inode)
      inode_init_once(inode);
  }
  if (inode)
    inode_init_always(sb, inode);
  return inode;
}

// Runs after the RCU grace period, so a reader that reached the inode under RCU does not see its
// memory reused.
void i_callback(rcu_head *head) {
  inode *inode = container_of(head, struct inode, i_rcu);
  kmem_cache_free(inode_cachep, inode);
}

void __destroy_inode(inode *inode) {
  locks_free_lock_context(inode);
  // An inode without links counted among the unlinked ones until now.
  if (!inode->i_nlink) {
    // drop_nlink and clear_nlink raised this count when the last name went; the death of the inode
    // settles it. A freshly made inode has i_nlink 1 and does not come this way.
    WARN_ON(inode->i_sb->s_remove_count == 0);
    inode->i_sb->s_remove_count--;
  }
  nr_inodes--;
}

void destroy_inode(inode *inode) {
  BUG_ON(!list_empty(&inode->i_lru));
  __destroy_inode(inode);
  if (inode->i_sb->s_op && inode->i_sb->s_op->destroy_inode)
    inode->i_sb->s_op->destroy_inode(inode);
  else
    call_rcu(&inode->i_rcu, i_callback);
}

// The add fails when the inode is already on the list, which means it was used again since it was
// put there. That second release marks it ISTATE_REFERENCED, and inode_lru_isolate spares it for
// one pass. An inode released only once carries no mark.
void inode_lru_list_add(inode *inode) {
  if (list_lru_add(&inode->i_sb->s_inode_lru, &inode->i_lru))
    nr_unused++;
  else
    inode->i_state |= ISTATE_REFERENCED;
}

void inode_lru_list_del(inode *inode) {
  if (list_lru_del(&inode->i_sb->s_inode_lru, &inode->i_lru))
    nr_unused--;
}

// An inode from new_inode_pseudo was never put on the list, hence the test.
void inode_sb_list_del(inode *inode) {
  if (!list_empty(&inode->i_sb_list))
    list_del_init(&inode->i_sb_list);
}

}  // namespace

// Tests again after each wait, since a wake only tells that the bit was clear at that moment and
// another writeback may have set it since.
void inode_wait_for_writeback(inode *inode) {
  while (inode->i_state & ISTATE_SYNC)
    (void)wait_on_bit(&inode->i_state, 7, TASK_UNINTERRUPTIBLE);
}

namespace {

// Takes an inode with ISTATE_FREEING set, no longer on any LRU or private list, through to its
// release. It leaves the writeback lists before the wait for writeback, so that a new one is not
// started from them. It stays hashed while its data is torn down, so find_inode and
// find_inode_fast wait instead of building a second copy too early.
void evict(inode *inode) {
  BUG_ON(!(inode->i_state & ISTATE_FREEING));
  BUG_ON(!list_empty(&inode->i_lru));
  inode_io_list_del(inode);
  inode_sb_list_del(inode);
  inode_wait_for_writeback(inode);
  const super_operations *op = inode->i_sb->s_op;
  // A file system's evict_inode has to empty the page cache and call clear_inode itself, as the
  // other branch does: the check before destroy_inode accepts nothing but ISTATE_FREEING with
  // ISTATE_CLEAR.
  if (op && op->evict_inode) {
    op->evict_inode(inode);
  } else {
    // The pages go first because clear_inode stops the kernel if the mapping still holds any.
    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);
  }
  if (S_ISBLK(inode->i_mode) && inode->i_bdev)
    bd_forget(inode);
  if (S_ISCHR(inode->i_mode) && inode->i_cdev)
    cd_forget(inode);
  __remove_inode_hash(inode);
  // Lookups that found it dying look again now that it is gone.
  wake_up_bit(&inode->i_state, ISTATE_NEW_BIT);
  BUG_ON(inode->i_state != (ISTATE_FREEING | ISTATE_CLEAR));
  destroy_inode(inode);
}

// Evicts each inode of a private list (taken off the LRU or the super block).
void dispose_list(list_head *head) {
  while (!list_empty(head)) {
    inode *inode = list_first_entry(head, struct inode, i_lru);
    // Has to come before evict, which insists on an empty i_lru, the same link that strings this
    // private list together.
    list_del_init(&inode->i_lru);
    evict(inode);
    cond_resched();
  }
}

// Sleeps once until the dying inode is unhashed; the caller searches again.
void wait_on_freeing_inode(inode *inode) {
  // The queue is looked up before sleeping, because the inode may be freed by the time the task
  // runs again and is not touched after schedule. Such queues are shared between many words, so a
  // wake may be meant for something else; the new search by the caller covers that.
  wait_queue_head *wq = bit_waitqueue(&inode->i_state, ISTATE_NEW_BIT);
  DEFINE_WAIT(wait);
  // The state is not tested again after queueing, so the caller must not sleep between seeing the
  // inode dying and calling here, or the wake from evict could be missed.
  prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
  schedule();
  finish_wait(wq, &wait);
}

void wait_on_inode(inode *inode) {
  (void)wait_on_bit(&inode->i_state, ISTATE_NEW_BIT, TASK_UNINTERRUPTIBLE);
}

// Returns a match with its count raised, though it may still be ISTATE_NEW; settle_found deals
// with that. The test callback runs in the middle of the bucket walk and must not sleep.
inode *find_inode(super_block *sb, hlist_head *head, int (*test)(inode *, void *), void *data) {
repeat:
  hlist_node *node;
  hlist_for_each(node, head) {
    inode *inode = hlist_entry(node, struct inode, i_hash);
    if (inode->i_sb != sb || !test(inode, data))
      continue;
    if (inode->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE)) {
      wait_on_freeing_inode(inode);
      // The sleep may have changed the bucket and freed the node the walk stood on, so the search
      // restarts from the head.
      goto repeat;
    }
    inode->i_count++;
    return inode;
  }
  return nullptr;
}

// The same search as find_inode for file systems whose inode number alone is the key, without an
// indirect call per entry.
inode *find_inode_fast(super_block *sb, hlist_head *head, unsigned long ino) {
repeat:
  hlist_node *node;
  hlist_for_each(node, head) {
    inode *inode = hlist_entry(node, struct inode, i_hash);
    if (inode->i_ino != ino || inode->i_sb != sb)
      continue;
    if (inode->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE)) {
      wait_on_freeing_inode(inode);
      goto repeat;
    }
    inode->i_count++;
    return inode;
  }
  return nullptr;
}

// A found inode once its creator is done with it: NULL when the creator gave
// up (it is unhashed now), so the caller looks again.
inode *settle_found(inode *inode) {
  // The reference taken by the search keeps the inode alive during this wait. On failure it is
  // dropped here, so the caller has nothing to release.
  wait_on_inode(inode);
  if (unlikely(hlist_unhashed(&inode->i_hash))) {
    iput(inode);
    return nullptr;
  }
  return inode;
}

int test_ino(inode *inode, void *data) { return inode->i_ino == *static_cast<unsigned long *>(data); }

bool test_inode_iunique(super_block *sb, unsigned long ino) {
  hlist_node *node;
  hlist_for_each(node, inode_bucket(sb, ino)) {
    inode *inode = hlist_entry(node, struct inode, i_hash);
    if (inode->i_ino == ino && inode->i_sb == sb)
      return false;
  }
  return true;
}

}  // namespace

const address_space_operations empty_aops = {};

// Device, FIFO and socket inodes: the open table of their kind and the
// device number.
void init_special_inode(inode *inode, umode_t mode, dev_t rdev) {
  // Sockets, and modes of no special kind, keep whatever i_fop they had. After inode_init_always
  // that is the table whose open returns -ENXIO.
  inode->i_mode = mode;
  if (S_ISCHR(mode)) {
    inode->i_fop = &def_chr_fops;
    inode->i_rdev = rdev;
  } else if (S_ISBLK(mode)) {
    inode->i_fop = &def_blk_fops;
    inode->i_rdev = rdev;
  } else if (S_ISFIFO(mode)) {
    inode->i_fop = &pipefifo_fops;
  } else if (!S_ISSOCK(mode)) {
    pr_debug("init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode, inode->i_sb->s_id,
             inode->i_ino);
  }
}

// Wipes the whole object, so it is only for memory that is not in use as an inode. It makes the
// list heads valid empty lists, on which the list_empty tests and list_del_init calls elsewhere
// rely.
void inode_init_once(inode *inode) {
  memset(inode, 0, sizeof(*inode));
  INIT_HLIST_NODE(&inode->i_hash);
  INIT_LIST_HEAD(&inode->i_sb_list);
  INIT_LIST_HEAD(&inode->i_lru);
  INIT_HLIST_HEAD(&inode->i_dentry);
  INIT_LIST_HEAD(&inode->i_devices);
  init_rwsem(&inode->i_rwsem);
  address_space_init_once(&inode->i_data);
  INIT_LIST_HEAD(&inode->i_io_list);
  INIT_LIST_HEAD(&inode->i_wb_list);
}

void free_inode_nonrcu(inode *inode) { kmem_cache_free(inode_cachep, inode); }

// The last step of tearing down contents: pages, private buffers and writeback links must be gone
// already, and it may run only once per inode.
void clear_inode(inode *inode) {
  BUG_ON(inode->i_data.nrpages);
  BUG_ON(inode->i_data.nrexceptional);
  BUG_ON(!list_empty(&inode->i_data.private_list));
  BUG_ON(!(inode->i_state & ISTATE_FREEING));
  BUG_ON(inode->i_state & ISTATE_CLEAR);
  BUG_ON(!list_empty(&inode->i_wb_list));
  // A plain assignment, so leftover dirty or referenced bits vanish and evict can compare the
  // state exactly.
  inode->i_state = ISTATE_FREEING | ISTATE_CLEAR;
}

void inode_sb_list_add(inode *inode) { list_add(&inode->i_sb_list, &inode->i_sb->s_inodes); }

// The inode is not on s_inodes, so evict_inodes and invalidate_inodes do not see it; new_inode
// adds that link.
inode *new_inode_pseudo(super_block *sb) {
  inode *inode = alloc_inode(sb);
  if (inode)
    inode->i_state = 0;
  return inode;
}

inode *new_inode(super_block *sb) {
  inode *inode = new_inode_pseudo(sb);
  if (inode)
    inode_sb_list_add(inode);
  return inode;
}

// One counter serves all callers and nothing checks whether a number is still in use. After
// 0xffffffff the increment gives 0, which is skipped, and 1 is returned.
unsigned int get_next_ino() {
  unsigned int res = ++last_ino;
  // 0 is never a valid inode number.
  if (unlikely(!res))
    res = ++last_ino;
  return res;
}

// Hands out numbers above max_reserved that no hashed inode of this super block has. With
// max_reserved 1 the first call moves the counter from 0 to 2 and returns 2, the next tries 3.
// When the 32-bit counter wraps, it jumps over the reserved range again. Unhashed inodes are not
// noticed.
unsigned long iunique(super_block *sb, unsigned long max_reserved) {
  static unsigned int counter;
  unsigned long res;
  do {
    if (counter <= max_reserved)
      counter = static_cast<unsigned int>(max_reserved + 1);
    res = counter++;
  } while (!test_inode_iunique(sb, res));
  return res;
}

void __insert_inode_hash(inode *inode, unsigned long hashval) {
  hlist_add_head(&inode->i_hash, inode_bucket(inode->i_sb, hashval));
}

void __remove_inode_hash(inode *inode) { hlist_del_init(&inode->i_hash); }

// Returns a referenced inode or null when memory is short. If ISTATE_NEW is set, the caller is its
// creator and must fill it and call unlock_new_inode; until then others who look it up sleep in
// settle_found. Otherwise the inode is ready for use.
inode *iget_locked(super_block *sb, unsigned long ino) {
  hlist_head *head = inode_bucket(sb, ino);
  for (;;) {
    inode *inode = find_inode_fast(sb, head, ino);
    if (inode) {
      inode = settle_found(inode);
      if (inode)
        return inode;
      continue;
    }
    inode = alloc_inode(sb);
    if (!inode)
      return nullptr;
    // The allocation may have slept: someone may have made it meanwhile.
    struct inode *old = find_inode_fast(sb, head, ino);
    if (old) {
      destroy_inode(inode);
      old = settle_found(old);
      if (old)
        return old;
      continue;
    }
    inode->i_ino = ino;
    inode->i_state = ISTATE_NEW;
    // Nothing sleeps between the search that found no match and this insertion, which is what
    // keeps two inodes with the same number out of the bucket.
    hlist_add_head(&inode->i_hash, head);
    inode_sb_list_add(inode);
    return inode;
  }
}

// As iget_locked, but for keys that do not fit one number: test recognises an inode and set stores
// the key in a new one. Both have to agree with hashval, since only that bucket is searched.
inode *iget5_locked(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
                    int (*set)(inode *, void *), void *data) {
  hlist_head *head = inode_bucket(sb, hashval);
  for (;;) {
    inode *inode = find_inode(sb, head, test, data);
    if (inode) {
      inode = settle_found(inode);
      if (inode)
        return inode;
      continue;
    }
    inode = alloc_inode(sb);
    if (!inode)
      return nullptr;
    struct inode *old = find_inode(sb, head, test, data);
    if (old) {
      destroy_inode(inode);
      old = settle_found(old);
      if (old)
        return old;
      continue;
    }
    // Runs between the second search and the insertion, so set must not sleep or a duplicate could
    // slip in. A nonzero result gives the caller null, just as a failed allocation does.
    if (set(inode, data)) {
      destroy_inode(inode);
      return nullptr;
    }
    inode->i_state = ISTATE_NEW;
    hlist_add_head(&inode->i_hash, head);
    inode_sb_list_add(inode);
    return inode;
  }
}

// Does not wait for the creator: the inode comes back referenced but possibly still ISTATE_NEW. It
// can still sleep when it meets a dying match.
inode *ilookup5_nowait(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data) {
  return find_inode(sb, inode_bucket(sb, hashval), test, data);
}

inode *ilookup5(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data) {
  for (;;) {
    inode *inode = ilookup5_nowait(sb, hashval, test, data);
    if (!inode)
      return nullptr;
    inode = settle_found(inode);
    if (inode)
      return inode;
  }
}

inode *ilookup(super_block *sb, unsigned long ino) {
  hlist_head *head = inode_bucket(sb, ino);
  for (;;) {
    inode *inode = find_inode_fast(sb, head, ino);
    if (!inode)
      return nullptr;
    inode = settle_found(inode);
    if (inode)
      return inode;
  }
}

// Leaves every decision to match: 0 goes on, 1 returns this inode, and any other value ends the
// search with null. Neither dying nor new inodes are filtered and no reference is taken, so match
// has to do both if the caller needs it.
inode *find_inode_nowait(super_block *sb, unsigned long hashval, int (*match)(inode *, unsigned long, void *),
                         void *data) {
  hlist_node *node;
  hlist_for_each(node, inode_bucket(sb, hashval)) {
    inode *inode = hlist_entry(node, struct inode, i_hash);
    if (inode->i_sb != sb)
      continue;
    int mval = match(inode, hashval, data);
    if (mval == 0)
      continue;
    return mval == 1 ? inode : nullptr;
  }
  return nullptr;
}

// Hashes an inode the caller already has, marked ISTATE_NEW. A live match gives -EBUSY, and the
// caller keeps its reference to the unhashed inode. Dying matches are passed over instead of
// waited for, so an old and a new inode with one key may share the bucket for a while.
int insert_inode_locked4(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *),
                         void *data) {
  super_block *sb = inode->i_sb;
  hlist_head *head = inode_bucket(sb, hashval);
  for (;;) {
    struct inode *old = nullptr;
    hlist_node *node;
    hlist_for_each(node, head) {
      struct inode *p = hlist_entry(node, struct inode, i_hash);
      if (p->i_sb != sb || !test(p, data))
        continue;
      if (p->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE))
        continue;
      old = p;
      break;
    }
    if (!old) {
      inode->i_state |= ISTATE_NEW;
      hlist_add_head(&inode->i_hash, head);
      return 0;
    }
    // The reference keeps old valid through the wait. If it is unhashed afterwards, its creator
    // gave up and the key may be free, so the search runs again.
    old->i_count++;
    wait_on_inode(old);
    if (unlikely(!hlist_unhashed(&old->i_hash))) {
      iput(old);
      return -EBUSY;
    }
    iput(old);
  }
}

int insert_inode_locked(inode *inode) {
  unsigned long ino = inode->i_ino;
  return insert_inode_locked4(inode, ino, test_ino, &ino);
}

void unlock_new_inode(inode *inode) {
  WARN_ON(!(inode->i_state & ISTATE_NEW));
  inode->i_state &= ~ISTATE_NEW;
  // The bit is cleared before the wake, since the sleepers test it when they run.
  wake_up_bit(&inode->i_state, ISTATE_NEW_BIT);
}

// For callers without a reference of their own: null means the inode is already on its way out and
// must not be used.
inode *igrab(inode *inode) {
  if (inode->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE))
    return nullptr;
  inode->i_count++;
  return inode;
}

// Only for callers that already hold a reference, which is why a count below 1 draws a warning.
void ihold(inode *inode) {
  WARN_ON(inode->i_count < 1);
  inode->i_count++;
}

// Unlike ihold it may raise the count from 0; the caller has to know that the inode is not being
// freed, as inode_lru_isolate does.
void __iget(inode *inode) { inode->i_count++; }

int generic_delete_inode(inode *) { return 1; }

// Only clean, unreferenced inodes of an active super block qualify, so the shrinker seldom meets
// one it cannot take.
void inode_add_lru(inode *inode) {
  if (!(inode->i_state & (ISTATE_DIRTY | ISTATE_SYNC | ISTATE_FREEING | ISTATE_WILL_FREE)) && !inode->i_count &&
      (inode->i_sb->s_flags & SBF_ACTIVE))
    inode_lru_list_add(inode);
}

void iput(inode *inode) {
  if (!inode)
    return;
  // A cleared inode is past the end of its life, so a put that arrives now means the count was
  // wrong.
  BUG_ON(inode->i_state & ISTATE_CLEAR);
  for (;;) {
    if (--inode->i_count)
      return;
    // Lazily dirtied time stamps reach the file system before the inode can go.
    if (inode->i_nlink && (inode->i_state & ISTATE_DIRTY_TIME)) {
      // Marking the inode dirty needs a live reference, so the last one is put back and dropped
      // again on the next turn. A count of 1 goes to 0, back to 1, then to 0 with
      // ISTATE_DIRTY_TIME clear, and the loop ends. If someone took a reference meanwhile, the
      // second drop just returns.
      inode->i_count = 1;
      inode->i_state &= ~ISTATE_DIRTY_TIME;
      __mark_inode_dirty(inode, static_cast<int>(ISTATE_DIRTY_SYNC));
      continue;
    }
    break;
  }
  WARN_ON(inode->i_state & ISTATE_NEW);
  super_block *sb = inode->i_sb;
  // Without an operation of its own, a super block drops inodes that have no name left and
  // unhashed ones, which no lookup could find again.
  bool drop;
  if (sb->s_op && sb->s_op->drop_inode)
    drop = sb->s_op->drop_inode(inode);
  else
    drop = !inode->i_nlink || hlist_unhashed(&inode->i_hash);
  if (!drop && (sb->s_flags & SBF_ACTIVE)) {
    inode_add_lru(inode);
    return;
  }
  if (!drop) {
    // Unmounting: whatever is dirty is written before the inode goes.
    inode->i_state |= ISTATE_WILL_FREE;
    (void)write_inode_now(inode, 1);
    // While the write slept, this flag made find_inode wait and igrab refuse, so neither could
    // revive the inode. Nothing sleeps before ISTATE_FREEING takes over, so lookups see no gap
    // between the two.
    inode->i_state &= ~ISTATE_WILL_FREE;
    WARN_ON(inode->i_state & ISTATE_NEW);
  }
  inode->i_state |= ISTATE_FREEING;
  if (!list_empty(&inode->i_lru))
    inode_lru_list_del(inode);
  evict(inode);
}

namespace {

// The shrinker's pass over the inode LRU: inodes in use or dirty leave it,
// recently used ones get a second pass, ones with cached pages lose the clean
// pages first, and the rest are taken for eviction.
walk_status inode_lru_isolate(list_head *item, list_lru_one *lru, spinlock_t *, void *arg) {
  auto *freeable = static_cast<list_head *>(arg);
  inode *inode = container_of(item, struct inode, i_lru);
  // Any state bit other than ISTATE_REFERENCED disqualifies the inode. Taking it off loses nothing
  // for one in use, because its last iput can add it again.
  if (inode->i_count || (inode->i_state & ~ISTATE_REFERENCED)) {
    list_lru_isolate(lru, &inode->i_lru);
    // list_lru_isolate goes round inode_lru_list_del, so the count is adjusted by hand here and
    // again below.
    nr_unused--;
    return WALK_REMOVED;
  }
  if (inode->i_state & ISTATE_REFERENCED) {
    inode->i_state &= ~ISTATE_REFERENCED;
    return WALK_ROTATE;
  }
  if (inode->i_data.nrpages) {
    // No buffer heads are kept for RAM and pseudo files, so only pages remain.
    __iget(inode);
    (void)invalidate_mapping_pages(&inode->i_data, 0, ~static_cast<pgoff_t>(0));
    // The temporary reference kept the inode alive while its pages were dropped. This put normally
    // finds it still on the LRU and marks it referenced, so the retry rotates it and a later pass
    // takes it.
    iput(inode);
    return WALK_RETRY;
  }
  WARN_ON(inode->i_state & ISTATE_NEW);
  // Set before the inode joins the private list, so lookups wait for the eviction instead of
  // reviving it.
  inode->i_state |= ISTATE_FREEING;
  list_lru_isolate_move(lru, &inode->i_lru, freeable);
  nr_unused--;
  return WALK_REMOVED;
}

}  // namespace

// Works in two steps: the walk only marks and collects victims, and dispose_list evicts them once
// the walk is over, because eviction can sleep and changes the lists.
long prune_icache_sb(super_block *sb, shrink_control *sc) {
  LIST_HEAD(freeable);
  unsigned long freed =
      list_lru_walk_one(&sb->s_inode_lru, sc->nid, nullptr, inode_lru_isolate, &freeable, &sc->nr_to_scan);
  dispose_list(&freeable);
  return static_cast<long>(freed);
}

// Evicts every unused inode of the super block (at unmount).
void evict_inodes(super_block *sb) {
  LIST_HEAD(dispose);
again:
  list_head *pos, *n;
  list_for_each_safe(pos, n, &sb->s_inodes) {
    inode *inode = list_entry(pos, struct inode, i_sb_list);
    if (inode->i_count)
      continue;
    // These belong to someone else: a creator still filling the inode, or another path already
    // evicting it.
    if (inode->i_state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE))
      continue;
    inode->i_state |= ISTATE_FREEING;
    inode_lru_list_del(inode);
    // i_lru is free for linking the private list once the inode is off the LRU. The inode stays on
    // s_inodes until evict removes it.
    list_add(&inode->i_lru, &dispose);
    // A long list lets others run; the walk starts over afterwards.
    if (need_resched()) {
      cond_resched();
      dispose_list(&dispose);
      goto again;
    }
  }
  dispose_list(&dispose);
}

// Returns 1 if an inode had to stay, either because it is referenced or because it is dirty and
// kill_dirty is false. With kill_dirty the unreferenced dirty ones are evicted too, without being
// written here.
int invalidate_inodes(super_block *sb, bool kill_dirty) {
  int busy = 0;
  LIST_HEAD(dispose);
  list_head *pos, *n;
  list_for_each_safe(pos, n, &sb->s_inodes) {
    inode *inode = list_entry(pos, struct inode, i_sb_list);
    if (inode->i_state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE))
      continue;
    if ((inode->i_state & ISTATE_DIRTY) && !kill_dirty) {
      busy = 1;
      continue;
    }
    if (inode->i_count) {
      busy = 1;
      continue;
    }
    inode->i_state |= ISTATE_FREEING;
    inode_lru_list_del(inode);
    list_add(&inode->i_lru, &dispose);
  }
  dispose_list(&dispose);
  return busy;
}

// An upper estimate, since each inode off the LRU counts as possibly dirty: 100 inodes with 70
// unused give 30, even if many of those are clean and merely in use.
long get_nr_dirty_inodes() {
  long n = nr_inodes - nr_unused;
  return n > 0 ? n : 0;
}

long inode_count() { return nr_inodes; }
long inode_unused_count() { return nr_unused; }

timespec64 current_time(inode *inode) {
  timespec64 now = current_kernel_time64();
  if (unlikely(!inode->i_sb)) {
    WARN(1, "current_time() called with uninitialized super_block in the inode");
    return now;
  }
  // Time stamps are cut down to what the file system can store, so that a value does not change
  // when the inode is read back. With a granularity of 1000000, 123456789 ns becomes 123000000;
  // from one second upwards the nanoseconds are dropped, and 0 or 1 leaves them as they are.
  u32 gran = inode->i_sb->s_time_gran;
  if (gran >= 1000000000u)
    now.tv_nsec = 0;
  else if (gran > 1)
    now.tv_nsec -= now.tv_nsec % gran;
  return now;
}

// result_mask and attributes have to be set up by the caller, as only single bits are cleared or
// added in them here.
void generic_fillattr(inode *inode, stat_info *stat) {
  stat->dev = inode->i_sb->s_dev;
  stat->ino = inode->i_ino;
  stat->mode = inode->i_mode;
  stat->nlink = inode->i_nlink;
  stat->uid = inode->i_uid;
  stat->gid = inode->i_gid;
  stat->rdev = inode->i_rdev;
  stat->size = inode->i_size;
  stat->atime = to_stat_time(inode->i_atime);
  stat->mtime = to_stat_time(inode->i_mtime);
  stat->ctime = to_stat_time(inode->i_ctime);
  stat->blksize = 1u << inode->i_blkbits;
  stat->blocks = inode->i_blocks;
  // No access time is kept where the file system is read-only or noatime.
  if (inode->i_sb->s_flags & (SBF_RDONLY | SBF_NOATIME))
    stat->result_mask &= ~0x20u;
  if (inode->i_flags & IFL_AUTOMOUNT)
    stat->attributes |= 0x1000;
}

void inode_init_owner(inode *inode, const struct inode *dir, umode_t mode) {
  inode->i_uid = current_fsuid();
  // In a set-group-id directory of group 50, a new file with mode 0644 gets group 50, and a new
  // directory with 0755 becomes 02755. A file asked for as 02755 by a non-member without
  // CAP_FSETID ends up as 0755.
  if (dir && (dir->i_mode & S_ISGID)) {
    inode->i_gid = dir->i_gid;
    // Directories inherit set-group-id; files keep it only for members.
    if (S_ISDIR(mode))
      mode |= S_ISGID;
    else if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP) && !in_group_p(inode->i_gid) &&
             !capable_wrt_inode_uidgid(dir, CAP_FSETID))
      mode &= ~S_ISGID;
  } else {
    inode->i_gid = current_fsgid();
  }
  inode->i_mode = mode;
}

// Writers count up from 0, deniers (running programs) down: each side fails
// with ETXTBSY while the other holds the inode.
int get_write_access(inode *inode) {
  // With two writers the value is 2 and deny_write_access fails; with one running program it is -1
  // and this fails. Each success has to be undone by one step back towards 0.
  int v = atomic_read(&inode->i_writecount);
  if (v < 0)
    return -ETXTBSY;
  atomic_set(&inode->i_writecount, v + 1);
  return 0;
}

int deny_write_access(file *file) {
  inode *inode = file_inode(file);
  int v = atomic_read(&inode->i_writecount);
  if (v > 0)
    return -ETXTBSY;
  atomic_set(&inode->i_writecount, v - 1);
  return 0;
}

// Undoes one successful deny_write_access; a null file is accepted and ignored.
void allow_write_access(file *file) {
  if (file)
    atomic_inc(&file_inode(file)->i_writecount);
}

// Link counts keep the super block's count of inodes that have no name left
// but are still alive, which a read-only remount must wait for.
void set_nlink(inode *inode, unsigned nlink) {
  if (!nlink) {
    clear_nlink(inode);
  } else {
    // Going from 0 to 2 brings the inode back among the named ones, so s_remove_count falls by
    // one; going from 2 to 1 leaves it alone.
    if (inode->i_nlink == 0)
      inode->i_sb->s_remove_count--;
    inode->i_nlink = nlink;
  }
}

void inc_nlink(inode *inode) {
  if (unlikely(inode->i_nlink == 0)) {
    // A name for an inode that has none is expected only where ISTATE_LINKABLE announces it.
    WARN_ON(!(inode->i_state & ISTATE_LINKABLE));
    inode->i_sb->s_remove_count--;
  }
  inode->i_nlink++;
}

void drop_nlink(inode *inode) {
  WARN_ON(inode->i_nlink == 0);
  inode->i_nlink--;
  if (!inode->i_nlink)
    inode->i_sb->s_remove_count++;
}

void clear_nlink(inode *inode) {
  // The test keeps a second call from counting the same inode twice.
  if (inode->i_nlink) {
    inode->i_nlink = 0;
    inode->i_sb->s_remove_count++;
  }
}

// The DIRSYNC flags matter for directories only; the SYNC ones hold for every kind of inode.
bool inode_needs_sync(const inode *inode) {
  if ((inode->i_sb->s_flags & SBF_SYNCHRONOUS) || (inode->i_flags & IFL_SYNC))
    return true;
  if (S_ISDIR(inode->i_mode) &&
      ((inode->i_sb->s_flags & (SBF_SYNCHRONOUS | SBF_DIRSYNC)) || (inode->i_flags & (IFL_SYNC | IFL_DIRSYNC))))
    return true;
  return false;
}

// For inodes whose page contents the kernel reaches by direct address; the default mask from
// inode_init_always allows high memory. It has to be set before pages are allocated.
void inode_nohighmem(inode *inode) { inode->i_mapping->gfp_mask = GFP_USER; }

// 0 also stands for a mapping without the operation, so callers cannot tell that case from an
// operation that returned 0.
sector_t bmap(inode *inode, sector_t block) {
  if (inode->i_mapping->a_ops->bmap)
    return inode->i_mapping->a_ops->bmap(inode->i_mapping, block);
  return 0;
}

// Changes only the bits in mask: i_flags 5 with mask 3 and flags 2 becomes 6, as bit 2 survives.
// Bits of flags outside mask draw a warning but are still set.
void inode_set_flags(inode *inode, unsigned flags, unsigned mask) {
  WARN_ON_ONCE(flags & ~mask);
  inode->i_flags = (inode->i_flags & ~mask) | flags;
}

void inode_dio_wait(inode *inode) {
  // Direct I/O completions lower the count and wake bit 9 of the state word.
  while (inode->i_dio_count) {
    wait_queue_head *wq = bit_waitqueue(&inode->i_state, 9);
    DEFINE_WAIT(wait);
    prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
    // Tested again once the task is queued, so a completion that came in just before does not
    // leave it sleeping with no wake to follow. The outer loop absorbs wakes meant for others on
    // the shared queue.
    if (inode->i_dio_count)
      schedule();
    finish_wait(wq, &wait);
  }
}

// Must run before any lookup or insertion, as they index the table unchecked. HASH_ZERO is enough
// to set it up because a zeroed hlist_head is an empty list.
void __init inode_init_early() {
  inode_hashtable = static_cast<hlist_head *>(alloc_large_system_hash(
      "Inode-cache", sizeof(hlist_head), ihash_entries, 14, HASH_EARLY | HASH_ZERO, &i_hash_shift, &i_hash_mask,
      0, 0));
}

void __init inode_init() {
  // No constructor is given, which is why alloc_inode runs inode_init_once on every object from
  // this cache. SLAB_PANIC makes a check of the result needless.
  inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), 0,
                                   SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD, nullptr);
}

}  // namespace zavik
