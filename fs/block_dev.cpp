// Block-device records: each disk or partition that is opened, mounted or
// named by a node has a record paired with an inode of the internal "bdev"
// file system, whose page cache caches the device's contents. Opening and
// closing with exclusive claims, partitions opening their whole disk, block
// sizes, revalidation, freezing and the emergency thaw.
#include <zavik/backing-dev.h>
#include <zavik/blkdev.h>
#include <zavik/buffer_head.h>
#include <zavik/bug.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/string.h>
#include <zavik/genhd.h>
#include <zavik/kdev_t.h>
#include <zavik/module.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/pagemap.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/slab.h>
#include <zavik/swap.h>
#include <zavik/wait_bit.h>
#include <zavik/workqueue.h>
#include <zavik/writeback.h>

namespace zavik {

// Keeps one record per device number and counts two things about it. References, held on the
// paired inode, keep the record alive; bd_openers, under bd_mutex, counts openings, the first of
// which attaches the disk and the last detaches it after writing back the cache. Opening a
// partition also opens its whole disk, whose mutex is taken inside the partition's. Exclusive
// opens first reserve the whole disk through bd_claiming and then record the holder. Mounting
// builds on such opens and shares bd_fsfreeze_mutex with freezing, so no new mount slips onto a
// frozen device.
super_block *blockdev_superblock;

namespace {

// Both halves live in one allocation, so container_of leads from the inode to the record, and the
// inode's reference count governs both.
struct bdev_inode {
  block_device bdev;
  inode vfs_inode;
};

kmem_cache *bdev_cachep;
list_head all_bdevs = LIST_HEAD_INIT(all_bdevs);

bdev_inode *BDEV_I(inode *inode) { return container_of(inode, bdev_inode, vfs_inode); }

inode *bdev_alloc_inode(super_block *) {
  auto *ei = static_cast<bdev_inode *>(kmem_cache_alloc(bdev_cachep, GFP_KERNEL));
  return ei ? &ei->vfs_inode : nullptr;
}

// Freed only after a grace period, since RCU readers may still be looking at the inode.
void bdev_i_callback(rcu_head *head) {
  inode *inode = container_of(head, struct inode, i_rcu);
  kmem_cache_free(bdev_cachep, BDEV_I(inode));
}

void bdev_destroy_inode(inode *inode) { call_rcu(&inode->i_rcu, bdev_i_callback); }

// The slab constructor: it runs when an object is first made, not at every allocation. A record
// must therefore be back in this state when it is freed, which is why bdev_evict_inode uses
// list_del_init and puts the no-op bd_bdi back.
void init_once(void *obj) {
  auto *ei = static_cast<bdev_inode *>(obj);
  block_device *bdev = &ei->bdev;
  memset(bdev, 0, sizeof(*bdev));
  mutex_init(&bdev->bd_mutex);
  INIT_LIST_HEAD(&bdev->bd_list);
  INIT_LIST_HEAD(&bdev->bd_holder_disks);
  bdev->bd_bdi = &noop_backing_dev_info;
  inode_init_once(&ei->vfs_inode);
  mutex_init(&bdev->bd_fsfreeze_mutex);
}

void bdev_evict_inode(inode *inode) {
  block_device *bdev = &BDEV_I(inode)->bdev;
  // The cached pages go first, since clear_inode expects an inode without any.
  truncate_inode_pages_final(&inode->i_data);
  invalidate_inode_buffers(inode);
  clear_inode(inode);
  list_del_init(&bdev->bd_list);
  if (bdev->bd_bdi != &noop_backing_dev_info) {
    bdi_put(bdev->bd_bdi);
    bdev->bd_bdi = &noop_backing_dev_info;
  }
}

const super_operations bdev_sops = {
    .alloc_inode = bdev_alloc_inode,
    .destroy_inode = bdev_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = bdev_evict_inode,
    .statfs = simple_statfs,
};

constexpr unsigned long BDEVFS_MAGIC = 0x62646576;

dentry *bd_mount(file_system_type *fs_type, int, const char *, void *) {
  return mount_pseudo(fs_type, "bdev:", &bdev_sops, nullptr, BDEVFS_MAGIC);
}

file_system_type bd_type = {
    .name = "bdev",
    .mount = bd_mount,
    .kill_sb = kill_anon_super,
};

// bdev_test and bdev_set are the pair iget5_locked works with: the first recognises a record in a
// hash chain, the second stamps a new inode with its number before others can find it.
int bdev_test(inode *inode, void *data) { return BDEV_I(inode)->bdev.bd_dev == *static_cast<u32 *>(data); }

int bdev_set(inode *inode, void *data) {
  BDEV_I(inode)->bdev.bd_dev = *static_cast<u32 *>(data);
  return 0;
}

// Different devices may collide, as 8:1 and 7:2 both give 9; bdev_test compares the full number,
// so this costs only a longer chain.
unsigned long hash(u32 dev) { return MAJOR(dev) + MINOR(dev); }

}  // namespace

block_device *I_BDEV(inode *inode) { return &BDEV_I(inode)->bdev; }

// Has to run before the first bdget, which looks records up in blockdev_superblock. Failure is
// fatal, as no block device could be opened without it.
void __init bdev_cache_init() {
  bdev_cachep = kmem_cache_create("bdev_cache", sizeof(bdev_inode), 0,
                                  SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_PANIC,
                                  init_once);
  if (register_filesystem(&bd_type))
    panic("Cannot register bdev pseudo-fs");
  vfsmount *mnt = kern_mount_data(&bd_type, nullptr);
  if (IS_ERR(mnt))
    panic("Cannot create bdev pseudo-fs");
  blockdev_superblock = mnt->mnt_sb;
}

// ---- Records ---------------------------------------------------------------------------

block_device *bdget(u32 dev) {
  inode *inode = iget5_locked(blockdev_superblock, hash(dev), bdev_test, bdev_set, &dev);
  if (!inode)
    return nullptr;
  block_device *bdev = &BDEV_I(inode)->bdev;
  // Only the caller that created the inode sees ISTATE_NEW. Others looking for the same number
  // wait until unlock_new_inode, so they never get a half-filled record.
  if (inode->i_state & ISTATE_NEW) {
    bdev->bd_contains = nullptr;
    bdev->bd_super = nullptr;
    bdev->bd_inode = inode;
    bdev->bd_block_size = 1u << inode->i_blkbits;
    bdev->bd_part_count = 0;
    bdev->bd_invalidated = false;
    inode->i_mode = S_IFBLK;
    inode->i_rdev = dev;
    // The record's own inode points to it without taking a reference; a counted one would keep the
    // record alive forever. bd_forget makes the matching exception.
    inode->i_bdev = bdev;
    inode->i_data.a_ops = &def_blk_aops;
    mapping_set_gfp_mask(&inode->i_data, GFP_USER);
    list_add(&bdev->bd_list, &all_bdevs);
    unlock_new_inode(inode);
  }
  return bdev;
}

block_device *bdgrab(block_device *bdev) {
  ihold(bdev->bd_inode);
  return bdev;
}

void bdput(block_device *bdev) { iput(bdev->bd_inode); }

long nr_blockdev_pages() {
  long ret = 0;
  block_device *bdev;
  list_for_each_entry(bdev, &all_bdevs, bd_list) ret += static_cast<long>(bdev->bd_inode->i_mapping->nrpages);
  return ret;
}

block_device *bd_acquire(inode *inode) {
  block_device *bdev = inode->i_bdev;
  // An unhashed record has been retired by bdev_unhash_inode, so a node that still caches it must
  // let go and look the number up again.
  if (bdev && !hlist_unhashed(&bdev->bd_inode->i_hash)) {
    bdgrab(bdev);
    return bdev;
  }
  if (bdev)
    bd_forget(inode);
  bdev = bdget(inode->i_rdev);
  // Two references result: the one from bdget goes to the caller, the extra one belongs to i_bdev
  // until bd_forget. Sharing the mapping makes every node of a device use the same page cache.
  if (bdev && !inode->i_bdev) {
    bdgrab(bdev);
    inode->i_bdev = bdev;
    inode->i_mapping = bdev->bd_inode->i_mapping;
  }
  return bdev;
}

void bd_forget(inode *inode) {
  block_device *bdev = inode->i_bdev;
  if (!bdev)
    return;
  inode->i_bdev = nullptr;
  // The node returns to its own empty mapping before the reference is dropped, as the record may
  // vanish with it.
  inode->i_mapping = &inode->i_data;
  if (!sb_is_blkdev_sb(inode->i_sb))
    bdput(bdev);
}

void bdev_unhash_inode(u32 dev) {
  inode *inode = ilookup5(blockdev_superblock, hash(dev), bdev_test, &dev);
  if (inode) {
    // Current users keep the old record until their references end, while the next bdget for this
    // number creates a new one.
    __remove_inode_hash(inode);
    iput(inode);
  }
}

void iterate_bdevs(void (*func)(block_device *, void *), void *arg) {
  inode *old_inode = nullptr;
  inode *inode;
  list_for_each_entry(inode, &blockdev_superblock->s_inodes, i_sb_list) {
    address_space *mapping = inode->i_mapping;
    if ((inode->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE | ISTATE_NEW)) || !mapping->nrpages)
      continue;
    // The current inode stays referenced so that its list links remain valid while func may sleep.
    // The previous one is released only after the next is held; iput on the initial null does
    // nothing.
    __iget(inode);
    iput(old_inode);
    old_inode = inode;
    block_device *bdev = I_BDEV(inode);
    mutex_lock(&bdev->bd_mutex);
    // Checked under bd_mutex, so the device cannot be closed while func works on it.
    if (bdev->bd_openers)
      func(bdev, arg);
    mutex_unlock(&bdev->bd_mutex);
  }
  iput(old_inode);
}

// ---- Cache maintenance --------------------------------------------------------------------

void kill_bdev(block_device *bdev) {
  address_space *mapping = bdev->bd_inode->i_mapping;
  if (mapping_empty(mapping))
    return;
  invalidate_bh_lrus();
  truncate_inode_pages(mapping, 0);
}

// Gentler than kill_bdev: dirty, locked or otherwise used pages stay. Pages waiting in per-CPU LRU
// batches carry an extra reference, so the batches are drained first to make them droppable.
void invalidate_bdev(block_device *bdev) {
  address_space *mapping = bdev->bd_inode->i_mapping;
  if (!mapping->nrpages)
    return;
  invalidate_bh_lrus();
  lru_add_drain_all();
  invalidate_mapping_pages(mapping, 0, ~0ul);
}

// Without wait, writing is only started and its errors may show up later; with wait, the result
// covers the finished writes. A null device counts as success.
int __sync_blockdev(block_device *bdev, int wait) {
  if (!bdev)
    return 0;
  if (!wait)
    return filemap_flush(bdev->bd_inode->i_mapping);
  return filemap_write_and_wait(bdev->bd_inode->i_mapping);
}

int sync_blockdev(block_device *bdev) { return __sync_blockdev(bdev, 1); }

int fsync_bdev(block_device *bdev) {
  // With a file system mounted, its own dirty inodes and metadata must reach the device too;
  // syncing the device cache alone would miss them.
  super_block *sb = get_super(bdev);
  if (sb) {
    int res = sync_filesystem(sb);
    drop_super(sb);
    return res;
  }
  return sync_blockdev(bdev);
}

int __invalidate_device(block_device *bdev, bool kill_dirty) {
  super_block *sb = get_super(bdev);
  int res = 0;
  if (sb) {
    // Unused dentries pin inodes, so they go first; inodes that are still busy make the result
    // nonzero. The device cache is invalidated last, once the file system has released what it
    // could.
    shrink_dcache_sb(sb);
    res = invalidate_inodes(sb, kill_dirty);
    drop_super(sb);
  }
  invalidate_bdev(bdev);
  return res;
}

// ---- Block size and size ------------------------------------------------------------------

int set_blocksize(block_device *bdev, int size) {
  // A power of two shares no bit with the number below it: 1024 & 1023 is 0, but 1536 & 1535 is
  // 1024 and is rejected.
  if (size > static_cast<int>(PAGE_SIZE) || size < 512 || (size & (size - 1)))
    return -EINVAL;
  if (size < static_cast<int>(bdev_logical_block_size(bdev)))
    return -EINVAL;
  // Cached buffers are cut to the old size. Dirty ones are written while that size still holds,
  // and the cache is emptied after the change so that no page keeps old buffers.
  if (bdev->bd_block_size != static_cast<unsigned>(size)) {
    (void)sync_blockdev(bdev);
    bdev->bd_block_size = static_cast<unsigned>(size);
    bdev->bd_inode->i_blkbits = static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(size)));
    kill_bdev(bdev);
  }
  return 0;
}

// The result is the reverse of set_blocksize: 0 means failure and the size means success, so
// callers must not test it like an errno.
int sb_set_blocksize(super_block *sb, int size) {
  if (set_blocksize(sb->s_bdev, size))
    return 0;
  sb->s_blocksize = static_cast<unsigned long>(size);
  sb->s_blocksize_bits = static_cast<unsigned char>(__builtin_ctz(static_cast<unsigned>(size)));
  return sb->s_blocksize;
}

// Raises a size below the device's logical block size, so a file system asking for 1024 on a
// device with 4096-byte blocks gets 4096, or 0 if that cannot be set.
int sb_min_blocksize(super_block *sb, int size) {
  int minsize = static_cast<int>(bdev_logical_block_size(sb->s_bdev));
  if (size < minsize)
    size = minsize;
  return sb_set_blocksize(sb, size);
}

void bd_set_size(block_device *bdev, loff_t size) {
  inode_lock(bdev->bd_inode);
  i_size_write(bdev->bd_inode, size);
  inode_unlock(bdev->bd_inode);
}

void set_init_blocksize(block_device *bdev) {
  unsigned bsize = bdev_logical_block_size(bdev);
  u32 size = static_cast<u32>(i_size_read(bdev->bd_inode));
  // Finds the largest block size up to a page that divides the device size. For 10 MiB + 1024
  // bytes and 512-byte sectors, bit 512 is clear, so it doubles to 1024, whose bit is set, and
  // stops there. Only low bits are tested, so cutting the size to 32 bits does no harm.
  while (bsize < PAGE_SIZE) {
    if (size & bsize)
      break;
    bsize <<= 1;
  }
  bdev->bd_block_size = bsize;
  bdev->bd_inode->i_blkbits = static_cast<unsigned>(__builtin_ctz(bsize));
}

namespace {

void flush_disk(block_device *bdev, bool kill_dirty) {
  // Nonzero means that some inodes were in use and could not be dropped; that is only reported,
  // and the flush goes on.
  if (__invalidate_device(bdev, kill_dirty))
    pr_warn("VFS: busy inodes on changed media or resized disk %s\n",
            bdev->bd_disk ? bdev->bd_disk->disk_name : "");
  if (!bdev->bd_disk)
    return;
  // Partitions are not read again here: the flag makes the next opening of the whole disk do it.
  if (disk_part_scan_enabled(bdev->bd_disk))
    bdev->bd_invalidated = true;
}

}  // namespace

void check_disk_size_change(gendisk *disk, block_device *bdev) {
  // Capacity counts 512-byte sectors: 2048 of them are 1048576 bytes.
  loff_t disk_size = static_cast<loff_t>(get_capacity(disk) << 9);
  loff_t bdev_size = i_size_read(bdev->bd_inode);
  if (disk_size != bdev_size) {
    pr_info("%s: detected capacity change from %lld to %lld\n", disk->disk_name,
            static_cast<long long>(bdev_size), static_cast<long long>(disk_size));
    i_size_write(bdev->bd_inode, disk_size);
    flush_disk(bdev, false);
  }
}

int revalidate_disk(gendisk *disk) {
  int ret = 0;
  // The driver goes first, so that get_capacity below already returns the new size. Its result is
  // returned even if no record can be had for the disk.
  if (disk->fops->revalidate_disk)
    ret = disk->fops->revalidate_disk(disk);
  block_device *bdev = bdget_disk(disk, 0);
  if (!bdev)
    return ret;
  mutex_lock(&bdev->bd_mutex);
  check_disk_size_change(disk, bdev);
  // Cleared after the size check, because flush_disk may have just set it.
  bdev->bd_invalidated = false;
  mutex_unlock(&bdev->bd_mutex);
  bdput(bdev);
  return ret;
}

// Clears the disk's events; after a media change the device's cache is
// dropped (dirty data included: it belonged to the old medium) and the
// driver revalidates. 1 when the medium changed.
int check_disk_change(block_device *bdev) {
  gendisk *disk = bdev->bd_disk;
  const unsigned int events = disk_clear_events(disk, DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST);
  if (!(events & DISK_EVENT_MEDIA_CHANGE))
    return 0;
  flush_disk(bdev, true);
  if (disk->fops->revalidate_disk)
    disk->fops->revalidate_disk(disk);
  return 1;
}

// ---- Opening and closing --------------------------------------------------------------------

namespace {

// The marker a whole disk carries as holder while one of its partitions is
// claimed.
int bd_may_claim(block_device *bdev, block_device *whole, void *holder);
// The address of a function serves as a value that no real holder will pass by accident.
void *const partition_marker = reinterpret_cast<void *>(&bd_may_claim);

// The same holder may claim again, and a second holder is refused. If A holds partition 1, the
// whole disk carries the marker: B may still take partition 2, but not the whole disk, since the
// marker is a holder different from B.
int bd_may_claim(block_device *bdev, block_device *whole, void *holder) {
  if (bdev->bd_holder == holder)
    return 1;
  if (bdev->bd_holder)
    return 0;
  if (bdev == whole)
    return 1;
  if (whole->bd_holder == partition_marker || !whole->bd_holder)
    return 1;
  return 0;
}

void put_disk_and_module(gendisk *disk) {
  if (!disk)
    return;
  // Read before put_disk, which may free the disk. The module goes last because the disk's
  // operations live in it.
  module *owner = disk->fops ? disk->fops->owner : nullptr;
  put_disk(disk);
  module_put(owner);
}

void __blkdev_put(block_device *bdev, u32 mode, int for_part);

// Attaches the disk on the first opening and only counts later ones. for_part is set when a
// partition opens its whole disk, so that bd_part_count tells how many openings come from
// partitions. On failure the caller still owns its reference on bdev.
int __blkdev_get(block_device *bdev, u32 mode, int for_part) {
restart: {
  int partno;
  gendisk *disk = get_gendisk(bdev->bd_dev, &partno);
  if (!disk)
    return -ENXIO;
  int ret = 0;
  mutex_lock(&bdev->bd_mutex);
  if (!bdev->bd_openers) {
    bdev->bd_disk = disk;
    bdev->bd_queue = disk->queue;
    // Set to the record itself for now; until a whole disk takes its place, out_clear has nothing
    // further to close.
    bdev->bd_contains = bdev;
    bdev->bd_partno = static_cast<u8>(partno);
    if (!partno) {
      ret = -ENXIO;
      bdev->bd_part = disk_get_part(disk, partno);
      if (!bdev->bd_part)
        goto out_clear;
      ret = 0;
      if (disk->fops->open) {
        ret = disk->fops->open(bdev, mode);
        if (ret == -ERESTARTSYS) {
          // The disk is going away: look it up again.
          disk_put_part(bdev->bd_part);
          bdev->bd_part = nullptr;
          bdev->bd_disk = nullptr;
          bdev->bd_queue = nullptr;
          mutex_unlock(&bdev->bd_mutex);
          put_disk_and_module(disk);
          goto restart;
        }
      }
      // The capacity is read after the driver's open, which may be what determines it.
      if (!ret) {
        bd_set_size(bdev, static_cast<loff_t>(get_capacity(disk) << 9));
        set_init_blocksize(bdev);
      }
      // Also looked at when the open failed: without a medium the partitions of the old one must
      // disappear, though the open still returns the error.
      if (bdev->bd_invalidated) {
        if (!ret)
          (void)rescan_partitions(disk, bdev);
        else if (ret == -ENOMEDIUM)
          (void)invalidate_partitions(disk, bdev);
      }
      if (ret)
        goto out_clear;
    } else {
      // Only a whole disk is ever opened on behalf of a partition, so the recursion below goes one
      // level deep.
      BUG_ON(for_part);
      block_device *whole = bdget_disk(disk, 0);
      ret = -ENOMEM;
      if (!whole)
        goto out_clear;
      ret = __blkdev_get(whole, mode, 1);
      if (ret) {
        bdput(whole);
        goto out_clear;
      }
      // From here on a failure must close the whole disk again, which out_clear does because
      // bd_contains now differs from bdev.
      bdev->bd_contains = whole;
      bdev->bd_part = disk_get_part(disk, partno);
      // The partition may have been deleted or emptied, or the disk taken down, since the lookup.
      if (!(disk->flags & GENHD_FL_UP) || !bdev->bd_part || !bdev->bd_part->nr_sects) {
        ret = -ENXIO;
        goto out_clear;
      }
      bd_set_size(bdev, static_cast<loff_t>(bdev->bd_part->nr_sects << 9));
      set_init_blocksize(bdev);
    }
    if (bdev->bd_bdi == &noop_backing_dev_info && disk->queue)
      bdev->bd_bdi = bdi_get(disk->queue->backing_dev_info);
  } else {
    // The driver sees every opening of a whole disk, but for a partition only the first, through
    // the whole disk's recursion.
    if (bdev->bd_contains == bdev) {
      ret = 0;
      if (bdev->bd_disk->fops->open)
        ret = bdev->bd_disk->fops->open(bdev, mode);
      if (bdev->bd_invalidated) {
        if (!ret)
          (void)rescan_partitions(bdev->bd_disk, bdev);
        else if (ret == -ENOMEDIUM)
          (void)invalidate_partitions(bdev->bd_disk, bdev);
      }
      if (ret) {
        mutex_unlock(&bdev->bd_mutex);
        put_disk_and_module(disk);
        return ret;
      }
    }
    // Only the first opener keeps the lookup's references.
    put_disk_and_module(disk);
  }
  bdev->bd_openers++;
  if (for_part)
    bdev->bd_part_count++;
  mutex_unlock(&bdev->bd_mutex);
  return 0;

out_clear:
  // Undoes a first opening. bd_openers has not been raised yet, so the next attempt starts from
  // the beginning.
  disk_put_part(bdev->bd_part);
  bdev->bd_disk = nullptr;
  bdev->bd_part = nullptr;
  bdev->bd_queue = nullptr;
  if (bdev != bdev->bd_contains && bdev->bd_contains)
    __blkdev_put(bdev->bd_contains, mode, 1);
  bdev->bd_contains = nullptr;
  mutex_unlock(&bdev->bd_mutex);
  put_disk_and_module(disk);
  return ret;
}
}

void __blkdev_put(block_device *bdev, u32 mode, int for_part) {
  gendisk *disk = bdev->bd_disk;
  block_device *victim = nullptr;
  // A first pass without the mutex writes most of the data while others can still open the device.
  // The count is only a hint here; the pass under the mutex below is the one that matters.
  if (bdev->bd_openers == 1)
    (void)sync_blockdev(bdev);
  mutex_lock(&bdev->bd_mutex);
  if (for_part)
    bdev->bd_part_count--;
  if (!--bdev->bd_openers) {
    WARN_ON_ONCE(bdev->bd_holders);
    (void)sync_blockdev(bdev);
    kill_bdev(bdev);
    // A dirty device inode is written before the record lets go of its disk.
    static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
    // Tested again after each successful write, as the inode may have become dirty in the
    // meantime; an error ends the loop instead of retrying forever.
    while (bdev->bd_inode->i_state & ISTATE_DIRTY) {
      int err = write_inode_now(bdev->bd_inode, 1);
      if (!err)
        continue;
      if (__ratelimit(&rs)) {
        char name[BDEVNAME_SIZE];
        pr_warn("VFS: Dirty inode writeback failed for block device %s (err=%d).\n", bdevname(bdev, name), err);
      }
      break;
    }
  }
  if (bdev->bd_contains == bdev && disk->fops->release)
    disk->fops->release(disk, mode);
  if (!bdev->bd_openers) {
    disk_put_part(bdev->bd_part);
    bdev->bd_part = nullptr;
    bdev->bd_disk = nullptr;
    // The whole disk is only noted here and closed at the end, after this record's mutex is
    // released.
    if (bdev != bdev->bd_contains)
      victim = bdev->bd_contains;
    bdev->bd_contains = nullptr;
    put_disk_and_module(disk);
  }
  mutex_unlock(&bdev->bd_mutex);
  // Drops the reference that the opening held, so bdev must not be touched afterwards. The
  // victim's call likewise drops the one that bdget_disk took for it.
  bdput(bdev);
  if (victim)
    __blkdev_put(victim, mode, 1);
}

}  // namespace

// Takes over the caller's reference: a successful open keeps it until blkdev_put, and every
// failure drops it, so the caller must not call bdput after an error.
int blkdev_get(block_device *bdev, u32 mode, void *holder) {
  block_device *whole = nullptr;
  WARN_ON_ONCE((mode & FMODE_EXCL) && !holder);
  if ((mode & FMODE_EXCL) && holder) {
    int partno;
    gendisk *disk = get_gendisk(bdev->bd_dev, &partno);
    if (!disk) {
      bdput(bdev);
      return -ENXIO;
    }
    // Either way whole carries a reference of its own, released at the end even when it is the
    // same record as bdev.
    whole = partno ? bdget_disk(disk, 0) : bdgrab(bdev);
    put_disk_and_module(disk);
    if (!whole) {
      bdput(bdev);
      return -ENOMEM;
    }
    for (;;) {
      // Asked again after every sleep, since the claim that was waited for may have succeeded and
      // now exclude this holder.
      if (!bd_may_claim(bdev, whole, holder)) {
        bdput(whole);
        bdput(bdev);
        return -EBUSY;
      }
      if (!whole->bd_claiming)
        break;
      // Another holder is claiming: sleep until it finishes, then look again.
      wait_queue_head *wq = bit_waitqueue(&whole->bd_claiming, 0);
      DEFINE_WAIT(wait);
      prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
      schedule();
      finish_wait(wq, &wait);
    }
    // Reserves the disk while __blkdev_get may sleep. It stands for the whole disk, so claims on
    // two of its partitions also take turns.
    whole->bd_claiming = holder;
  }
  int res = __blkdev_get(bdev, mode, 0);
  if (whole) {
    mutex_lock(&bdev->bd_mutex);
    if (!res) {
      BUG_ON(!bd_may_claim(bdev, whole, holder));
      // For a whole disk both names mean one record: its count rises by 2, and the marker is
      // written first so that the real holder replaces it.
      whole->bd_holders++;
      whole->bd_holder = partition_marker;
      bdev->bd_holders++;
      bdev->bd_holder = holder;
    }
    BUG_ON(whole->bd_claiming != holder);
    whole->bd_claiming = nullptr;
    wake_up_bit(&whole->bd_claiming, 0);
    // A disk that asks for it polls no events while an exclusive writer
    // holds it.
    if (!res && (mode & FMODE_WRITE) && !bdev->bd_write_holder &&
        (whole->bd_disk->flags & GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE)) {
      bdev->bd_write_holder = true;
      disk_block_events(whole->bd_disk);
    }
    mutex_unlock(&bdev->bd_mutex);
    bdput(whole);
  }
  if (res)
    bdput(bdev);
  return res;
}

void blkdev_put(block_device *bdev, u32 mode) {
  mutex_lock(&bdev->bd_mutex);
  if (mode & FMODE_EXCL) {
    int bdev_free = !--bdev->bd_holders;
    int whole_free = !--bdev->bd_contains->bd_holders;
    WARN_ON_ONCE(bdev->bd_holders < 0);
    WARN_ON_ONCE(bdev->bd_contains->bd_holders < 0);
    if (bdev_free)
      bdev->bd_holder = nullptr;
    if (whole_free)
      bdev->bd_contains->bd_holder = nullptr;
    if (bdev_free && bdev->bd_write_holder) {
      disk_unblock_events(bdev->bd_disk);
      bdev->bd_write_holder = false;
    }
  }
  mutex_unlock(&bdev->bd_mutex);
  __blkdev_put(bdev, mode, 0);
}

block_device *lookup_bdev(const char *pathname) {
  if (!pathname || !*pathname)
    return static_cast<block_device *>(ERR_PTR(-EINVAL));
  path p;
  int error = kern_path(pathname, WALK_FOLLOW, &p);
  if (error)
    return static_cast<block_device *>(ERR_PTR(error));
  inode *inode = d_backing_inode(p.dentry);
  block_device *bdev;
  // The checks run while the path is held. Only a block node on a mount that permits devices
  // yields a record, with a reference for the caller.
  if (!S_ISBLK(inode->i_mode))
    bdev = static_cast<block_device *>(ERR_PTR(-ENOTBLK));
  else if (!may_open_dev(&p))
    bdev = static_cast<block_device *>(ERR_PTR(-EACCES));
  else if (!(bdev = bd_acquire(inode)))
    bdev = static_cast<block_device *>(ERR_PTR(-ENOMEM));
  path_put(&p);
  return bdev;
}

block_device *blkdev_get_by_path(const char *path, u32 mode, void *holder) {
  block_device *bdev = lookup_bdev(path);
  if (IS_ERR(bdev))
    return bdev;
  int err = blkdev_get(bdev, mode, holder);
  if (err)
    return static_cast<block_device *>(ERR_PTR(err));
  // Read-only state is checked after the open, since the driver may only learn it then; the
  // finished opening is closed again with the same mode.
  if ((mode & FMODE_WRITE) && bdev_read_only(bdev)) {
    blkdev_put(bdev, mode);
    return static_cast<block_device *>(ERR_PTR(-EACCES));
  }
  return bdev;
}

block_device *blkdev_get_by_dev(u32 dev, u32 mode, void *holder) {
  block_device *bdev = bdget(dev);
  if (!bdev)
    return static_cast<block_device *>(ERR_PTR(-ENOMEM));
  int err = blkdev_get(bdev, mode, holder);
  if (err)
    return static_cast<block_device *>(ERR_PTR(err));
  return bdev;
}

// ---- Freezing ------------------------------------------------------------------------------

super_block *freeze_bdev(block_device *bdev) {
  mutex_lock(&bdev->bd_fsfreeze_mutex);
  // Freezes nest: only the first does the work, and later ones return the super block merely as a
  // sign that one exists, with no reference held.
  if (++bdev->bd_fsfreeze_count > 1) {
    super_block *sb = get_super(bdev);
    if (sb)
      drop_super(sb);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return sb;
  }
  // The active reference keeps the file system from being unmounted during the freeze; it is
  // dropped again as soon as the freeze returns.
  super_block *sb = get_active_super(bdev);
  if (sb) {
    int error = sb->s_op->freeze_super ? sb->s_op->freeze_super(sb) : freeze_super(sb);
    deactivate_super(sb);
    if (error) {
      // A failed freeze must not count, or a later freeze would take the device for frozen
      // already.
      bdev->bd_fsfreeze_count--;
      mutex_unlock(&bdev->bd_fsfreeze_mutex);
      return static_cast<super_block *>(ERR_PTR(error));
    }
  }
  (void)sync_blockdev(bdev);
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  return sb;
}

int thaw_bdev(block_device *bdev, super_block *sb) {
  int error = -EINVAL;
  mutex_lock(&bdev->bd_fsfreeze_mutex);
  if (!bdev->bd_fsfreeze_count)
    goto out;
  error = 0;
  // Only the last thaw acts. A null sb means the device was frozen without a file system, so the
  // count is all there is to undo.
  if (--bdev->bd_fsfreeze_count > 0 || !sb)
    goto out;
  error = sb->s_op->thaw_super ? sb->s_op->thaw_super(sb) : thaw_super(sb);
  // The file system is still frozen, so the count goes back up and the thaw can be tried again.
  if (error)
    bdev->bd_fsfreeze_count++;
out:
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  return error;
}

namespace {

void do_thaw_one(super_block *sb, void *) {
  // Each round undoes one nested freeze. At a count of 0 thaw_bdev returns -EINVAL, which ends the
  // loop.
  while (sb->s_bdev && !thaw_bdev(sb->s_bdev, sb))
    pr_warn("Emergency Thaw on %pg\n", sb->s_bdev);
}

void do_thaw_all(work_struct *work) {
  iterate_supers(do_thaw_one, nullptr);
  kfree(work);
  pr_warn("Emergency Thaw complete\n");
}

}  // namespace

void emergency_thaw_all() {
  // GFP_ATOMIC does not sleep, so this can be called from interrupt context; the thaw itself
  // sleeps and therefore runs from a work item, which frees itself at the end.
  auto *work = static_cast<work_struct *>(kmalloc(sizeof(work_struct), GFP_ATOMIC));
  if (work) {
    INIT_WORK(work, do_thaw_all);
    schedule_work(work);
  }
}

// ---- File systems on block devices ---------------------------------------------------------

namespace {

int set_bdev_super(super_block *s, void *data) {
  s->s_bdev = static_cast<block_device *>(data);
  s->s_dev = s->s_bdev->bd_dev;
  // The super block takes its own reference on the backing device info.
  s->s_bdi = bdi_get(s->s_bdev->bd_bdi);
  return 0;
}

int test_bdev_super(super_block *s, void *data) { return s->s_bdev == data; }

}  // namespace

dentry *mount_bdev(file_system_type *fs_type, int flags, const char *dev_name, void *data,
                   int (*fill_super)(super_block *, void *, int)) {
  u32 mode = FMODE_READ | FMODE_EXCL;
  if (!(flags & static_cast<int>(SBF_RDONLY)))
    mode |= FMODE_WRITE;
  // The file system type is the holder, so a second mount of the same type passes the claim and
  // reaches the existing super block, while another type gets -EBUSY.
  block_device *bdev = blkdev_get_by_path(dev_name, mode, fs_type);
  if (IS_ERR(bdev))
    return ERR_PTR<dentry>(PTR_ERR(bdev));
  // Held until sget has set up or found the super block, so a freeze either comes first and
  // refuses the mount, or comes later and finds the super block.
  mutex_lock(&bdev->bd_fsfreeze_mutex);
  if (bdev->bd_fsfreeze_count > 0) {
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    blkdev_put(bdev, mode);
    return ERR_PTR<dentry>(-EBUSY);
  }
  super_block *s = sget(fs_type, test_bdev_super, set_bdev_super, flags | static_cast<int>(SBF_NOSEC), bdev);
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  if (IS_ERR(s)) {
    blkdev_put(bdev, mode);
    return ERR_PTR<dentry>(PTR_ERR(s));
  }
  // A root means that sget found a mounted super block. It can be shared only if both mounts agree
  // on read-only or writable; the XOR leaves exactly the differing flag bits.
  if (s->s_root) {
    if ((flags ^ static_cast<int>(s->s_flags)) & static_cast<int>(SBF_RDONLY)) {
      deactivate_locked_super(s);
      blkdev_put(bdev, mode);
      return ERR_PTR<dentry>(-EBUSY);
    }
    // The super block keeps its own opening of the device.
    up_write(&s->s_umount);
    blkdev_put(bdev, mode);
    down_write(&s->s_umount);
  } else {
    // kill_block_super closes the device with this mode, so it is set before fill_super can fail.
    // After such a failure deactivate_locked_super does the closing, and no blkdev_put follows
    // here.
    s->s_mode = mode;
    snprintf(s->s_id, sizeof(s->s_id), "%pg", bdev);
    sb_set_blocksize(s, static_cast<int>(bdev->bd_block_size));
    int error = fill_super(s, data, flags & static_cast<int>(SBF_SILENT) ? 1 : 0);
    if (error) {
      deactivate_locked_super(s);
      return ERR_PTR<dentry>(error);
    }
    s->s_flags |= SBF_ACTIVE;
    bdev->bd_super = s;
  }
  return dget(s->s_root);
}

void kill_block_super(super_block *sb) {
  block_device *bdev = sb->s_bdev;
  u32 mode = sb->s_mode;
  bdev->bd_super = nullptr;
  // Shutting down still writes through the device, so the sync and the close come after it.
  generic_shutdown_super(sb);
  (void)sync_blockdev(bdev);
  WARN_ON_ONCE(!(mode & FMODE_EXCL));
  blkdev_put(bdev, mode | FMODE_EXCL);
}

// ---- Direct page access ------------------------------------------------------------------

int bdev_read_page(block_device *bdev, u64 sector, page *p) {
  const block_device_operations *ops = bdev->bd_disk->fops;
  if (!ops->rw_page)
    return -EOPNOTSUPP;
  // Keeps the request queue usable for the length of the call; each successful entry is paired
  // with blk_queue_exit.
  int result = blk_queue_enter(bdev->bd_queue, false);
  if (result)
    return result;
  // The driver counts sectors from the start of the disk: sector 8 of a partition starting at 2048
  // is 2056.
  result = ops->rw_page(bdev, sector + bdev->bd_part->start_sect, p, false);
  blk_queue_exit(bdev->bd_queue);
  return result;
}

int bdev_write_page(block_device *bdev, u64 sector, page *p, writeback_control *) {
  const block_device_operations *ops = bdev->bd_disk->fops;
  if (!ops->rw_page)
    return -EOPNOTSUPP;
  int result = blk_queue_enter(bdev->bd_queue, false);
  if (result)
    return result;
  (void)test_set_page_writeback(p);
  // The page is marked as under writeback before the driver sees it, because the driver may finish
  // the write before this call returns.
  result = ops->rw_page(bdev, sector + bdev->bd_part->start_sect, p, true);
  // On failure the writeback mark is taken back and the page stays locked, so the caller can write
  // it another way; on success it is unlocked here.
  if (result) {
    end_page_writeback(p);
  } else {
    clean_page_buffers(p);
    unlock_page(p);
  }
  blk_queue_exit(bdev->bd_queue);
  return result;
}

}  // namespace zavik
