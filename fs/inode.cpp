// The inode cache: allocation through the super block, the global hash keyed
// by (super block, number) and the release of the last reference.
#include <zavik/bug.h>
#include <zavik/cdev.h>
#include <zavik/dcache.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/mmzone.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/timekeeping.h>

#include "internal.h"

namespace zavik {

namespace {

kmem_cache *inode_cachep;
hlist_head *inode_hashtable;
unsigned i_hash_shift;
unsigned i_hash_mask;
unsigned int last_ino;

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

void inode_init_always(super_block *sb, inode *inode) {
  static const inode_operations empty_iops = {};
  static const file_operations no_open_fops = {};
  inode->i_sb = sb;
  inode->i_flags = 0;
  inode->i_count = 1;
  inode->i_op = &empty_iops;
  inode->i_fop = &no_open_fops;
  inode->i_nlink = 1;
  inode->i_opflags = 0;
  inode->i_size = 0;
  inode->i_rdev = 0;
  inode->i_private = nullptr;
  inode->i_link = nullptr;
  inode->i_uid = 0;
  inode->i_gid = 0;
  inode->i_blkbits = sb->s_blocksize_bits;
  inode->i_blocks = 0;
  inode->i_bytes = 0;
  inode->i_generation = 0;
  atomic_set(&inode->i_writecount, 0);
  // The page cache starts empty and without operations; the file system
  // sets a_ops for the inodes whose data it keeps there.
  static const address_space_operations empty_aops = {};
  address_space *mapping = &inode->i_data;
  mapping->host = inode;
  mapping->a_ops = &empty_aops;
  mapping->flags = 0;
  mapping->gfp_mask = GFP_HIGHUSER_MOVABLE;
  mapping->private_data = nullptr;
  mapping->writeback_index = 0;
  mapping->wb_err = 0;
  inode->i_mapping = mapping;
}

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

void destroy_inode(inode *inode) {
  BUG_ON(!list_empty(&inode->i_sb_list));
  if (inode->i_sb->s_op && inode->i_sb->s_op->destroy_inode)
    inode->i_sb->s_op->destroy_inode(inode);
  else
    kmem_cache_free(inode_cachep, inode);
}

void evict(inode *inode) {
  inode->i_state |= ISTATE_FREEING;
  if (!list_empty(&inode->i_sb_list))
    list_del_init(&inode->i_sb_list);
  if (inode->i_sb->s_op && inode->i_sb->s_op->evict_inode)
    inode->i_sb->s_op->evict_inode(inode);
  if (S_ISCHR(inode->i_mode) && inode->i_cdev)
    cd_forget(inode);
  __remove_inode_hash(inode);
  inode->i_state = ISTATE_FREEING | ISTATE_CLEAR;
  destroy_inode(inode);
}

inode *find_inode_fast(super_block *sb, hlist_head *head, unsigned long ino) {
  hlist_node *node;
  hlist_for_each(node, head) {
    inode *inode = hlist_entry(node, struct inode, i_hash);
    if (inode->i_ino != ino || inode->i_sb != sb)
      continue;
    // FIXME: a match being freed is waited for once evictions can sleep.
    if (inode->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE))
      continue;
    inode->i_count++;
    return inode;
  }
  return nullptr;
}

}  // namespace

// Device, FIFO and socket inodes: the open table of their kind and the
// device number.
void init_special_inode(inode *inode, umode_t mode, dev_t rdev) {
  inode->i_mode = mode;
  if (S_ISCHR(mode)) {
    inode->i_fop = &def_chr_fops;
    inode->i_rdev = rdev;
  } else if (S_ISBLK(mode)) {
    // FIXME: the block-device file table once block devices exist.
    inode->i_rdev = rdev;
  } else if (S_ISFIFO(mode)) {
    // FIXME: the FIFO table once pipes exist.
  } else if (!S_ISSOCK(mode)) {
    pr_debug("init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode, inode->i_sb->s_id,
             inode->i_ino);
  }
}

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

inode *new_inode_pseudo(super_block *sb) {
  inode *inode = alloc_inode(sb);
  if (inode)
    inode->i_state = 0;
  return inode;
}

inode *new_inode(super_block *sb) {
  inode *inode = new_inode_pseudo(sb);
  if (inode)
    list_add(&inode->i_sb_list, &sb->s_inodes);
  return inode;
}

unsigned int get_next_ino() {
  unsigned int res = ++last_ino;
  // 0 is never a valid inode number.
  if (unlikely(!res))
    res = ++last_ino;
  return res;
}

void __insert_inode_hash(inode *inode, unsigned long hashval) {
  hlist_add_head(&inode->i_hash, inode_bucket(inode->i_sb, hashval));
}

void __remove_inode_hash(inode *inode) { hlist_del_init(&inode->i_hash); }

inode *iget_locked(super_block *sb, unsigned long ino) {
  hlist_head *head = inode_bucket(sb, ino);
  inode *inode = find_inode_fast(sb, head, ino);
  if (inode)
    return inode;
  inode = alloc_inode(sb);
  if (!inode)
    return nullptr;
  inode->i_ino = ino;
  inode->i_state = ISTATE_NEW;
  hlist_add_head(&inode->i_hash, head);
  list_add(&inode->i_sb_list, &sb->s_inodes);
  return inode;
}

void unlock_new_inode(inode *inode) {
  WARN_ON(!(inode->i_state & ISTATE_NEW));
  // FIXME: waiters on the new state are woken once bit waits on inodes exist.
  inode->i_state &= ~ISTATE_NEW;
}

inode *igrab(inode *inode) {
  if (inode->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE))
    return nullptr;
  inode->i_count++;
  return inode;
}

void ihold(inode *inode) {
  WARN_ON(inode->i_count < 1);
  inode->i_count++;
}

void iput(inode *inode) {
  if (!inode)
    return;
  BUG_ON(inode->i_state & ISTATE_CLEAR);
  if (--inode->i_count)
    return;
  bool drop;
  if (inode->i_sb->s_op && inode->i_sb->s_op->drop_inode)
    drop = inode->i_sb->s_op->drop_inode(inode);
  else
    drop = !inode->i_nlink || hlist_unhashed(&inode->i_hash);
  // FIXME: inodes kept cached go on their super block's LRU once it exists;
  // until then they stay hashed with no users.
  if (drop)
    evict(inode);
}

timespec64 current_time(inode *inode) {
  timespec64 now = current_kernel_time64();
  u32 gran = inode->i_sb ? inode->i_sb->s_time_gran : 1;
  if (gran >= 1000000000u)
    now.tv_nsec = 0;
  else if (gran > 1)
    now.tv_nsec -= now.tv_nsec % gran;
  return now;
}

// FIXME: the inode goes on its backing device's dirty list once writeback exists.
void mark_inode_dirty(inode *inode) {
  if (inode->i_sb->s_op && inode->i_sb->s_op->dirty_inode)
    inode->i_sb->s_op->dirty_inode(inode, static_cast<int>(ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC));
  inode->i_state |= ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC;
}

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

void allow_write_access(file *file) {
  if (file)
    atomic_inc(&file_inode(file)->i_writecount);
}

// Evicts every unused inode of the super block (at unmount).
void evict_inodes(super_block *sb) {
  list_head *pos, *n;
  list_for_each_safe(pos, n, &sb->s_inodes) {
    inode *inode = list_entry(pos, struct inode, i_sb_list);
    if (inode->i_count)
      continue;
    evict(inode);
  }
}

void set_nlink(inode *inode, unsigned nlink) { inode->i_nlink = nlink; }
void inc_nlink(inode *inode) { inode->i_nlink++; }
void drop_nlink(inode *inode) {
  WARN_ON(inode->i_nlink == 0);
  inode->i_nlink--;
}
void clear_nlink(inode *inode) { inode->i_nlink = 0; }

void __init inode_init_early() {
  inode_hashtable = static_cast<hlist_head *>(alloc_large_system_hash(
      "Inode-cache", sizeof(hlist_head), ihash_entries, 14, HASH_EARLY | HASH_ZERO, &i_hash_shift, &i_hash_mask,
      0, 0));
}

void __init inode_init() {
  inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), 0,
                                   SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD, nullptr);
}

}  // namespace zavik
