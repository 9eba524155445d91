// Super blocks: one per mounted file-system instance, found through its type,
// created by sget, reclaimed from by its shrinker, frozen level by level, and
// torn down when the last active reference goes.
#include <zavik/backing-dev.h>
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/genhd.h>
#include <zavik/fs_pin.h>
#include <zavik/fsnotify_backend.h>
#include <zavik/idr.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/mount.h>
#include <zavik/printk.h>
#include <zavik/rwsem.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/user_namespace.h>
#include <zavik/workqueue.h>

#include "internal.h"

namespace zavik {

namespace {

// Super blocks are linked here from sget_userns until the last passive reference goes, so the list
// also holds ones already shut down. Walkers have to skip those with sb_dead.
LIST_HEAD(super_blocks);
DEFINE_IDA(unnamed_dev_ida);
// A search hint: the ids below it are in use. get_anon_bdev moves it up past each id handed out,
// and free_anon_bdev pulls it down to a lower one that becomes free.
int unnamed_dev_start;

constexpr int MAX_ANON_MINOR = 1 << 20;

void free_super_rcu(rcu_head *head) { kfree(container_of(head, super_block, rcu)); }

// The record goes a grace period after the last passive reference, since
// lock-free walkers may still read it.
void destroy_super(super_block *s) {
  list_lru_destroy(&s->s_dentry_lru);
  list_lru_destroy(&s->s_inode_lru);
  WARN_ON(!list_empty(&s->s_mounts));
  kfree(s->s_subtype);
  s->s_subtype = nullptr;
  call_rcu(&s->rcu, free_super_rcu);
}

// s_count holds passive references, which keep the record allocated, while s_active keeps the file
// system itself running. The active ones share a single passive reference, taken in alloc_super
// and dropped by deactivate_locked_super.
void put_super(super_block *s) {
  if (--s->s_count == 0) {
    list_del_init(&s->s_list);
    destroy_super(s);
  }
}

// Reclaims n objects' worth, weighted by vm.vfs_cache_pressure.
unsigned long vfs_pressure_ratio(unsigned long n) {
  unsigned long p = static_cast<unsigned long>(sysctl_vfs_cache_pressure);
  // Splitting off the hundreds keeps the product small. With n = 250 and pressure 50 this is 2 *
  // 50 + 50 * 50 / 100 = 125, and with pressure 100 the result is n itself.
  return (n / 100) * p + ((n % 100) * p) / 100;
}

// x * n / d without overflowing the product.
unsigned long mult_frac(unsigned long x, unsigned long n, unsigned long d) {
  unsigned long q = x / d;
  unsigned long r = x % d;
  // Only the remainder, which is below d, is multiplied before the division. For x = 1024, n =
  // 300, d = 401 this gives 2 * 300 + 222 * 300 / 401 = 766. The divisor is passed as 32 bits, so
  // d has to fit in them.
  return q * n + static_cast<unsigned long>(div_u64(static_cast<u64>(r) * n, static_cast<u32>(d)));
}

unsigned long super_cache_count(shrinker *shrink, shrink_control *sc) {
  super_block *sb = container_of(shrink, super_block, s_shrink);
  // The shrinker is registered before the file system has finished mounting. Until mount_fs sets
  // SBF_BORN, the super block reports nothing to reclaim.
  if (!(sb->s_flags & SBF_BORN))
    return 0;
  unsigned long total = 0;
  if (sb->s_op && sb->s_op->nr_cached_objects)
    total = static_cast<unsigned long>(sb->s_op->nr_cached_objects(sb, sc));
  total += list_lru_count_one(&sb->s_dentry_lru, sc->nid, nullptr);
  total += list_lru_count_one(&sb->s_inode_lru, sc->nid, nullptr);
  return vfs_pressure_ratio(total);
}

// Divides the scan target among dentries, inodes and the file system's private objects in
// proportion to their numbers. It holds s_umount for reading throughout, so the super block cannot
// be shut down under it.
unsigned long super_cache_scan(shrinker *shrink, shrink_control *sc) {
  super_block *sb = container_of(shrink, super_block, s_shrink);
  // Freeing inodes may enter the file system, which this allocation forbids.
  if (!(sc->gfp_mask & __GFP_FS))
    return SHRINK_STOP;
  // Reclaim must not wait for s_umount, because the task that entered it may hold that lock
  // itself. A busy super block is passed over.
  if (!trylock_super(sb))
    return SHRINK_STOP;
  unsigned long fs_objects = 0;
  if (sb->s_op && sb->s_op->nr_cached_objects)
    fs_objects = static_cast<unsigned long>(sb->s_op->nr_cached_objects(sb, sc));
  unsigned long inodes = list_lru_count_one(&sb->s_inode_lru, sc->nid, nullptr);
  unsigned long dentries = list_lru_count_one(&sb->s_dentry_lru, sc->nid, nullptr);
  // The extra one keeps the divisor from being zero when the caches are empty.
  unsigned long total = dentries + inodes + fs_objects + 1;
  unsigned long nr = sc->nr_to_scan;
  // With 128 to scan, 300 dentries, 100 inodes and no private objects, total is 401 and the shares
  // are 95 and 31. The increments below make them 96 and 32, so a share rounded down to zero still
  // scans one object.
  dentries = mult_frac(nr, dentries, total);
  inodes = mult_frac(nr, inodes, total);
  fs_objects = mult_frac(nr, fs_objects, total);
  // Dentries first: they pin the inodes.
  sc->nr_to_scan = dentries + 1;
  long freed = prune_dcache_sb(sb, sc);
  sc->nr_to_scan = inodes + 1;
  freed += prune_icache_sb(sb, sc);
  if (fs_objects) {
    sc->nr_to_scan = fs_objects + 1;
    freed += sb->s_op->free_cached_objects(sb, sc);
  }
  up_read(&sb->s_umount);
  return static_cast<unsigned long>(freed);
}

// Returns a super block with s_umount held exclusively and one reference of each kind, or null
// when memory runs out. It is not on any list yet, so until sget_userns links it, destroy_super is
// enough to get rid of it.
super_block *alloc_super(file_system_type *, int flags) {
  auto *s = static_cast<super_block *>(kzalloc(sizeof(super_block), GFP_USER));
  if (!s)
    return nullptr;
  INIT_LIST_HEAD(&s->s_mounts);
  INIT_LIST_HEAD(&s->s_list);
  INIT_LIST_HEAD(&s->s_inodes);
  INIT_LIST_HEAD(&s->s_inodes_wb);
  INIT_HLIST_NODE(&s->s_instances);
  INIT_HLIST_HEAD(&s->s_roots);
  INIT_HLIST_HEAD(&s->s_pins);
  for (auto &sem : s->s_writers.rw_sem)
    init_rwsem(&sem);
  init_waitqueue_head(&s->s_writers.wait_unfrozen);
  // A shared placeholder, so s_bdi is valid from the start. generic_shutdown_super compares
  // against it to tell whether there is a private one to put.
  s->s_bdi = &noop_backing_dev_info;
  s->s_flags = static_cast<unsigned long>(flags);
  mutex_init(&s->s_sync_lock);
  if (list_lru_init_memcg(&s->s_dentry_lru) || list_lru_init_memcg(&s->s_inode_lru)) {
    list_lru_destroy(&s->s_dentry_lru);
    list_lru_destroy(&s->s_inode_lru);
    kfree(s);
    return nullptr;
  }
  init_rwsem(&s->s_umount);
  // Taken before the record can be found. Anyone who looks it up later blocks on this lock until
  // mount_fs releases it or the mount fails.
  down_write(&s->s_umount);
  s->s_count = 1;
  s->s_active = 1;
  mutex_init(&s->s_vfs_rename_mutex);
  init_rwsem(&s->s_dquot.dqio_sem);
  // Cautious defaults that a file system may raise in fill_super: files up to 2 GiB less one byte,
  // and timestamps with a granularity of 1000000000 ns, one second.
  s->s_maxbytes = 0x7FFFFFFF;
  s->s_time_gran = 1000000000;
  s->s_shrink.seeks = DEFAULT_SEEKS;
  s->s_shrink.scan_objects = super_cache_scan;
  s->s_shrink.count_objects = super_cache_count;
  s->s_shrink.batch = 1024;
  s->s_shrink.flags = SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE;
  return s;
}

// Hands out the lowest free minor at or above the hint as a device number for a file system
// without a block device.
int get_anon_bdev(dev_t *p) {
  int dev;
  int error;
  do {
    if (ida_pre_get(&unnamed_dev_ida, GFP_ATOMIC) == 0)
      return -ENOMEM;
    error = ida_get_new_above(&unnamed_dev_ida, unnamed_dev_start, &dev);
    if (!error)
      unnamed_dev_start = dev + 1;
  } while (error == -EAGAIN);
  if (error)
    return -EAGAIN;
  // The id does not fit the 20-bit minor, so it goes back and the hint returns to it. Otherwise
  // the hint would stay beyond the range.
  if (dev >= MAX_ANON_MINOR) {
    ida_remove(&unnamed_dev_ida, dev);
    if (unnamed_dev_start > dev)
      unnamed_dev_start = dev;
    return -EMFILE;
  }
  *p = static_cast<dev_t>(dev);  // major 0
  return 0;
}

// Turns a passive reference into an active one: true with s_umount held
// exclusively, false (reference dropped) when the super block is going away.
bool grab_super(super_block *s) {
  // The passive reference keeps the record in memory while down_write sleeps. It is dropped again
  // on both ways out.
  s->s_count++;
  down_write(&s->s_umount);
  // Checked only under the lock, since a mount may have failed or the last active reference may
  // have gone during the wait.
  if ((s->s_flags & SBF_BORN) && s->s_active) {
    s->s_active++;
    put_super(s);
    return true;
  }
  up_write(&s->s_umount);
  put_super(s);
  return false;
}

// generic_shutdown_super unhashes s_instances while holding s_umount, so being off the type's list
// marks a super block that is finished.
bool sb_dead(const super_block *sb) { return hlist_unhashed(&sb->s_instances); }

}  // namespace

void free_anon_bdev(dev_t dev) {
  int slot = static_cast<int>(dev & (MAX_ANON_MINOR - 1));
  ida_remove(&unnamed_dev_ida, slot);
  if (slot < unnamed_dev_start)
    unnamed_dev_start = slot;
}

int set_anon_super(super_block *s, void *) { return get_anon_bdev(&s->s_dev); }

// Returns true with s_umount held for reading, which the caller must release, and false with
// nothing held. It does not wait for the lock.
bool trylock_super(super_block *sb) {
  if (down_read_trylock(&sb->s_umount)) {
    if (!sb_dead(sb) && sb->s_root && (sb->s_flags & SBF_BORN))
      return true;
    up_read(&sb->s_umount);
  }
  return false;
}

// Returns a super block that test accepts, or a new one prepared by set, in both cases with
// s_umount held exclusively and an active reference. Errors come back as an ERR_PTR. A null test
// means that a new one is made each time.
super_block *sget_userns(file_system_type *type, int (*test)(super_block *, void *),
                         int (*set)(super_block *, void *), int flags, user_namespace *, void *data) {
  if (!(flags & static_cast<int>(SBF_KERNMOUNT | SBF_SUBMOUNT)) && !(type->fs_flags & FSF_USERNS_MOUNT) &&
      !capable(CAP_SYS_ADMIN))
    return ERR_PTR<super_block>(-EPERM);
  super_block *s = nullptr;
  for (;;) {
    bool retry = false;
    if (test) {
      hlist_node *node;
      hlist_for_each(node, &type->fs_supers) {
        super_block *old = hlist_entry(node, super_block, s_instances);
        if (!test(old, data))
          continue;
        // Only the initial user namespace exists, so every match is ours.
        if (!grab_super(old)) {
          // grab_super may have slept and the matched entry may be gone, so the walk starts over
          // from the head of the list.
          retry = true;
          break;
        }
        // A spare was allocated on an earlier pass, but a match has turned up since then. The
        // spare was never linked, so it can be destroyed directly.
        if (s) {
          up_write(&s->s_umount);
          destroy_super(s);
        }
        return old;
      }
    }
    if (retry)
      continue;
    if (s)
      break;
    // The allocation can sleep, and another mount may add a match in the meantime. So the loop
    // searches once more with the spare in hand and leaves only if there is still none.
    s = alloc_super(type, flags & ~static_cast<int>(SBF_SUBMOUNT));
    if (!s)
      return ERR_PTR<super_block>(-ENOMEM);
  }
  // set runs before the super block is linked, so a later test already finds its key, such as
  // s_fs_info, in place.
  int err = set(s, data);
  if (err) {
    up_write(&s->s_umount);
    destroy_super(s);
    return ERR_PTR<super_block>(err);
  }
  s->s_type = type;
  (void)strscpy(s->s_id, type->name, sizeof(s->s_id));
  // From here on others can find the super block, but they wait on s_umount, which is still held.
  list_add_tail(&s->s_list, &super_blocks);
  hlist_add_head(&s->s_instances, &type->fs_supers);
  get_filesystem(type);
  err = register_shrinker(&s->s_shrink);
  if (err) {
    deactivate_locked_super(s);
    return ERR_PTR<super_block>(err);
  }
  return s;
}

super_block *sget(file_system_type *type, int (*test)(super_block *, void *), int (*set)(super_block *, void *),
                  int flags, void *data) {
  // Stricter than sget_userns: a type with FSF_USERNS_MOUNT gets no exemption from the capability
  // check here.
  if (!(flags & static_cast<int>(SBF_KERNMOUNT | SBF_SUBMOUNT)) && !capable(CAP_SYS_ADMIN))
    return ERR_PTR<super_block>(-EPERM);
  return sget_userns(type, test, set, flags, &init_user_ns, data);
}

// Takes the file system down and releases s_umount, which must be held exclusively on entry.
// Without a root, as after an early failure in fill_super, there are no cached objects to clean up
// and that part is skipped.
void generic_shutdown_super(super_block *sb) {
  if (sb->s_root) {
    // Dentries go first because they pin inodes. Then dirty data is written while the file system
    // still works, and the inodes are evicted before put_super takes away the private data they
    // may depend on.
    shrink_dcache_for_umount(sb);
    (void)sync_filesystem(sb);
    sb->s_flags &= ~SBF_ACTIVE;
    fsnotify_unmount_inodes(sb);
    evict_inodes(sb);
    if (sb->s_op && sb->s_op->put_super)
      sb->s_op->put_super(sb);
    if (!list_empty(&sb->s_inodes))
      printk("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n", sb->s_id);
  }
  if (sb->s_dio_done_wq) {
    destroy_workqueue(sb->s_dio_done_wq);
    sb->s_dio_done_wq = nullptr;
  }
  // Unhashing under the lock is what makes sb_dead true, so a task waiting for s_umount sees the
  // shutdown as soon as it gets the lock.
  hlist_del_init(&sb->s_instances);
  up_write(&sb->s_umount);
  if (sb->s_bdi != &noop_backing_dev_info) {
    bdi_put(sb->s_bdi);
    sb->s_bdi = &noop_backing_dev_info;
  }
}

void kill_anon_super(super_block *sb) {
  // The number is released only after the shutdown, so no new mount can receive it while this one
  // is still in use.
  dev_t dev = sb->s_dev;
  generic_shutdown_super(sb);
  free_anon_bdev(dev);
}

// For file systems whose dentries are kept in memory by an extra reference: d_genocide drops
// those, so that the shutdown can free the tree.
void kill_litter_super(super_block *sb) {
  if (sb->s_root)
    d_genocide(sb->s_root);
  kill_anon_super(sb);
}

// Drops an active reference and s_umount, which the caller must hold exclusively. For the last
// reference it is kill_sb that has to release the lock, as generic_shutdown_super does.
void deactivate_locked_super(super_block *s) {
  file_system_type *fs = s->s_type;
  if (--s->s_active == 0) {
    // The shrinker goes first so that reclaim does not enter a file system that is being torn
    // down.
    unregister_shrinker(&s->s_shrink);
    fs->kill_sb(s);
    // Everything on the LRUs went with kill_sb.
    list_lru_destroy(&s->s_dentry_lru);
    list_lru_destroy(&s->s_inode_lru);
    put_filesystem(fs);
    // This may free the record, so s must not be used afterwards. That is also why the type was
    // saved at the start.
    put_super(s);
  } else {
    up_write(&s->s_umount);
  }
}

void deactivate_super(super_block *s) {
  // Other active references remain, so the count can drop without the lock. The last one goes
  // through the locked path.
  if (s->s_active > 1) {
    s->s_active--;
    return;
  }
  down_write(&s->s_umount);
  deactivate_locked_super(s);
}

// Makes a new instance on each call. The root is returned with s_umount still held, and mount_fs
// releases it.
dentry *mount_nodev(file_system_type *type, int flags, void *data,
                    int (*fill_super)(super_block *, void *, int)) {
  super_block *s = sget(type, nullptr, set_anon_super, flags, nullptr);
  if (IS_ERR(s))
    return ERR_CAST<dentry>(s);
  int error = fill_super(s, data, flags & static_cast<int>(SBF_SILENT) ? 1 : 0);
  if (error) {
    deactivate_locked_super(s);
    return ERR_PTR<dentry>(error);
  }
  s->s_flags |= SBF_ACTIVE;
  return dget(s->s_root);
}

namespace {

// Accepts whatever exists, so a type mounted through mount_single has one instance shared by its
// mounts.
int compare_single(super_block *, void *) { return 1; }
int ns_test_super(super_block *sb, void *data) { return sb->s_fs_info == data; }
int ns_set_super(super_block *sb, void *data) {
  sb->s_fs_info = data;
  return set_anon_super(sb, nullptr);
}

}  // namespace

dentry *mount_single(file_system_type *type, int flags, void *data,
                     int (*fill_super)(super_block *, void *, int)) {
  super_block *s = sget(type, compare_single, set_anon_super, flags, nullptr);
  if (IS_ERR(s))
    return ERR_CAST<dentry>(s);
  // No root means the instance is new and has to be filled. An existing one only takes over the
  // new mount options, and a failure to do so does not fail the mount.
  if (!s->s_root) {
    int error = fill_super(s, data, flags & static_cast<int>(SBF_SILENT) ? 1 : 0);
    if (error) {
      deactivate_locked_super(s);
      return ERR_PTR<dentry>(error);
    }
    s->s_flags |= SBF_ACTIVE;
  } else {
    (void)do_remount_sb(s, flags, data, 0);
  }
  return dget(s->s_root);
}

// Keeps one instance per ns pointer, which serves as the search key in s_fs_info. A second mount
// with the same key gets the existing tree and leaves its options alone.
dentry *mount_ns(file_system_type *type, int flags, void *data, void *ns, user_namespace *user_ns,
                 int (*fill_super)(super_block *, void *, int)) {
  if (!(flags & static_cast<int>(SBF_KERNMOUNT)) && !ns_capable(user_ns, CAP_SYS_ADMIN))
    return ERR_PTR<dentry>(-EPERM);
  super_block *sb = sget_userns(type, ns_test_super, ns_set_super, flags, user_ns, ns);
  if (IS_ERR(sb))
    return ERR_CAST<dentry>(sb);
  if (!sb->s_root) {
    int err = fill_super(sb, data, flags & static_cast<int>(SBF_SILENT) ? 1 : 0);
    if (err) {
      deactivate_locked_super(sb);
      return ERR_PTR<dentry>(err);
    }
    sb->s_flags |= SBF_ACTIVE;
  }
  return dget(sb->s_root);
}

// Common end of a mount: the type's mount callback returns a root whose super block has s_umount
// held exclusively, and the lock is released here.
dentry *mount_fs(file_system_type *type, int flags, const char *name, void *data) {
  dentry *root = type->mount(type, flags, name, data);
  if (IS_ERR(root))
    return root;
  super_block *sb = root->d_sb;
  BUG_ON(!sb);
  WARN_ON(!sb->s_bdi);
  // Set while the lock is still held, so lookups waiting on s_umount wake up to a complete super
  // block and accept it.
  sb->s_flags |= SBF_BORN;
  WARN(sb->s_maxbytes < 0, "%s set sb->s_maxbytes to negative value (%lld)\n", type->name,
       static_cast<long long>(sb->s_maxbytes));
  up_write(&sb->s_umount);
  return root;
}

// Gives the super block its own backing device info, which generic_shutdown_super puts again. On
// failure s_bdi keeps the shared placeholder.
int super_setup_bdi_name(super_block *sb, const char *fmt, ...) {
  backing_dev_info *bdi = bdi_alloc(GFP_KERNEL);
  if (!bdi)
    return -ENOMEM;
  bdi->name = sb->s_type->name;
  va_list args;
  va_start(args, fmt);
  char name[64];
  vsnprintf(name, sizeof(name), fmt, args);
  va_end(args);
  // The finished name is passed as an argument rather than as the format, so a percent sign in it
  // is not interpreted a second time.
  int err = bdi_register(bdi, "%s", name);
  if (err) {
    bdi_put(bdi);
    return err;
  }
  WARN_ON(sb->s_bdi != &noop_backing_dev_info);
  sb->s_bdi = bdi;
  return 0;
}

int super_setup_bdi(super_block *sb) {
  static long bdi_seq;
  // The running number tells instances of one type apart. The type name is cut at 28 characters so
  // that the number still fits into the 64-byte buffer.
  return super_setup_bdi_name(sb, "%.28s-%ld", sb->s_type->name, ++bdi_seq);
}

// ---- Iteration and lookup --------------------------------------------------

void iterate_supers(void (*f)(super_block *, void *), void *arg) {
  // p is the super block visited before. Its reference is dropped only after the walk has moved
  // on, because the current entry must stay linked until its next pointer has been read.
  super_block *sb, *p = nullptr;
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (sb_dead(sb))
      continue;
    sb->s_count++;
    down_read(&sb->s_umount);
    // Tested again after the wait for the lock, since the super block may have been shut down or
    // its mount may have failed.
    if (sb->s_root && (sb->s_flags & SBF_BORN))
      f(sb, arg);
    up_read(&sb->s_umount);
    if (p)
      put_super(p);
    p = sb;
  }
  if (p)
    put_super(p);
}

void iterate_supers_type(file_system_type *type, void (*f)(super_block *, void *), void *arg) {
  super_block *p = nullptr;
  hlist_node *node;
  hlist_for_each(node, &type->fs_supers) {
    super_block *sb = hlist_entry(node, super_block, s_instances);
    sb->s_count++;
    down_read(&sb->s_umount);
    if (sb->s_root && (sb->s_flags & SBF_BORN))
      f(sb, arg);
    up_read(&sb->s_umount);
    if (p)
      put_super(p);
    p = sb;
  }
  if (p)
    put_super(p);
}

namespace {

// Returns the live super block on bdev with a passive reference and s_umount held, exclusively if
// excl is set. The caller ends with drop_super or drop_super_exclusive to match.
super_block *__get_super(block_device *bdev, bool excl) {
  if (!bdev)
    return nullptr;
  super_block *sb;
rescan:
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (sb_dead(sb) || sb->s_bdev != bdev)
      continue;
    sb->s_count++;
    if (excl)
      down_write(&sb->s_umount);
    else
      down_read(&sb->s_umount);
    if (sb->s_root && (sb->s_flags & SBF_BORN))
      return sb;
    if (excl)
      up_write(&sb->s_umount);
    else
      up_read(&sb->s_umount);
    put_super(sb);
    // Once the reference is dropped the entry may be freed, so the walk cannot go on from it and
    // begins again.
    goto rescan;
  }
  return nullptr;
}

super_block *__get_super_thawed(block_device *bdev, bool excl) {
  for (;;) {
    super_block *s = __get_super(bdev, excl);
    if (!s || s->s_writers.frozen == SB_UNFROZEN)
      return s;
    // The lock is released before sleeping because thaw_super needs it. The passive reference
    // keeps the wait queue in memory, and the lookup is then repeated, as the super block may have
    // been unmounted.
    if (excl)
      up_write(&s->s_umount);
    else
      up_read(&s->s_umount);
    wait_event(s->s_writers.wait_unfrozen, s->s_writers.frozen == SB_UNFROZEN);
    put_super(s);
  }
}

}  // namespace

super_block *get_super(block_device *bdev) { return __get_super(bdev, false); }
super_block *get_super_thawed(block_device *bdev) { return __get_super_thawed(bdev, false); }
super_block *get_super_exclusive_thawed(block_device *bdev) { return __get_super_thawed(bdev, true); }

// Differs from get_super in what is returned: an active reference without the lock, to be given
// back with deactivate_super.
super_block *get_active_super(block_device *bdev) {
  if (!bdev)
    return nullptr;
restart:
  super_block *sb;
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (sb_dead(sb) || sb->s_bdev != bdev)
      continue;
    if (grab_super(sb)) {
      up_write(&sb->s_umount);
      return sb;
    }
    goto restart;
  }
  return nullptr;
}

// The mounted super block of a device number, held for reading, or NULL.
super_block *user_get_super(dev_t dev) {
  super_block *sb;
rescan:
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (sb_dead(sb) || sb->s_dev != dev)
      continue;
    sb->s_count++;
    down_read(&sb->s_umount);
    if (sb->s_root && (sb->s_flags & SBF_BORN))
      return sb;
    up_read(&sb->s_umount);
    put_super(sb);
    goto rescan;
  }
  return nullptr;
}

void drop_super(super_block *sb) {
  up_read(&sb->s_umount);
  put_super(sb);
}

void drop_super_exclusive(super_block *sb) {
  up_write(&sb->s_umount);
  put_super(sb);
}

// ---- Remounting ------------------------------------------------------------

int do_remount_sb(super_block *sb, int sb_flags, void *data, int force) {
  unsigned long flags = static_cast<unsigned long>(sb_flags);
  if (sb->s_writers.frozen != SB_UNFROZEN)
    return -EBUSY;
  // A read-only device cannot carry a writable file system.
  if (!(flags & SBF_RDONLY) && bdev_read_only(sb->s_bdev))
    return -EACCES;
  bool remount_ro = (flags & SBF_RDONLY) && !(sb->s_flags & SBF_RDONLY);
  // What holds the super block writable is killed before it turns read-only.
  if (remount_ro && !hlist_empty(&sb->s_pins)) {
    up_write(&sb->s_umount);
    group_pin_kill(&sb->s_pins);
    down_write(&sb->s_umount);
    // The lock was dropped, so earlier checks no longer count: the file system may have been
    // unmounted, frozen or already made read-only.
    if (!sb->s_root)
      return 0;
    if (sb->s_writers.frozen != SB_UNFROZEN)
      return -EBUSY;
    remount_ro = !(sb->s_flags & SBF_RDONLY);
  }
  shrink_dcache_sb(sb);
  if (remount_ro) {
    if (force) {
      // Marks the switch as under way without asking whether writers remain, whereas the other
      // branch can refuse it. The mark is cleared at the end or when remount_fs fails.
      sb->s_readonly_remount = 1;
    } else {
      int retval = sb_prepare_remount_readonly(sb);
      if (retval)
        return retval;
    }
  }
  if (sb->s_op && sb->s_op->remount_fs) {
    int f = static_cast<int>(flags);
    int retval = sb->s_op->remount_fs(sb, &f, static_cast<char *>(data));
    // The file system may have changed the flags through f, and its version is the one applied.
    flags = static_cast<unsigned long>(f);
    if (retval) {
      if (!force) {
        sb->s_readonly_remount = 0;
        return retval;
      }
      WARN(1, "forced remount of a %s fs returned %i\n", sb->s_type->name, retval);
    }
  }
  // Only the bits in SBF_RMT_MASK follow the request. Internal state such as SBF_BORN and
  // SBF_ACTIVE is kept.
  sb->s_flags = (sb->s_flags & ~SBF_RMT_MASK) | (flags & SBF_RMT_MASK);
  sb->s_readonly_remount = 0;
  return 0;
}

namespace {

void do_emergency_remount(work_struct *work) {
  super_block *sb, *p = nullptr;
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (sb_dead(sb))
      continue;
    sb->s_count++;
    down_write(&sb->s_umount);
    // Limited to writable file systems on a block device. The remount is forced, so a file system
    // reporting an error is still marked read-only.
    if (sb->s_root && sb->s_bdev && (sb->s_flags & SBF_BORN) && !(sb->s_flags & SBF_RDONLY))
      (void)do_remount_sb(sb, static_cast<int>(SBF_RDONLY), nullptr, 1);
    up_write(&sb->s_umount);
    if (p)
      put_super(p);
    p = sb;
  }
  if (p)
    put_super(p);
  // The work item was allocated by emergency_remount and is freed by the handler, as no one else
  // keeps a pointer to it.
  kfree(work);
  printk("Emergency Remount complete\n");
}

}  // namespace

void emergency_remount() {
  // The atomic allocation does not sleep, and the remounts, which do, are left to a worker.
  // Without memory the request is dropped silently.
  auto *work = static_cast<work_struct *>(kmalloc(sizeof(work_struct), GFP_ATOMIC));
  if (work) {
    INIT_WORK(work, do_emergency_remount);
    schedule_work(work);
  }
}

// ---- Freezing --------------------------------------------------------------

int __sb_start_write(super_block *sb, int level, bool wait) {
  rw_semaphore *sem = &sb->s_writers.rw_sem[level - 1];
  if (wait) {
    down_read(sem);
    return 1;
  }
  return down_read_trylock(sem);
}

void __sb_end_write(super_block *sb, int level) { up_read(&sb->s_writers.rw_sem[level - 1]); }

void file_start_write(file *f) {
  // Only regular files take the protection. file_end_write makes the same test, so the two calls
  // stay balanced.
  if (S_ISREG(file_inode(f)->i_mode))
    sb_start_write(file_inode(f)->i_sb);
}

void file_end_write(file *f) {
  if (S_ISREG(file_inode(f)->i_mode))
    sb_end_write(file_inode(f)->i_sb);
}

namespace {

void sb_wait_write(super_block *sb, int level) { down_write(&sb->s_writers.rw_sem[level - 1]); }

void sb_freeze_unlock(super_block *sb) {
  for (int level = SB_FREEZE_LEVELS - 1; level >= 0; level--)
    up_write(&sb->s_writers.rw_sem[level]);
}

}  // namespace

// Blocks writers level by level: ordinary writes, then page faults, then the file system's
// internal ones. On success the semaphores stay write-held, s_umount is released and an active
// reference is kept for thaw_super.
int freeze_super(super_block *sb) {
  sb->s_active++;
  down_write(&sb->s_umount);
  if (sb->s_writers.frozen != SB_UNFROZEN) {
    // Someone else has already frozen it or is doing so. This drops both the extra reference and
    // the lock.
    deactivate_locked_super(sb);
    return -EBUSY;
  }
  if (!(sb->s_flags & SBF_BORN)) {
    // Still being set up: nothing to freeze, and no thaw will drop the
    // reference taken above.
    deactivate_locked_super(sb);
    return 0;
  }
  if (sb->s_flags & SBF_RDONLY) {
    // Nothing writes to it: frozen at once.
    sb->s_writers.frozen = SB_FREEZE_COMPLETE;
    up_write(&sb->s_umount);
    return 0;
  }
  sb->s_writers.frozen = SB_FREEZE_WRITE;
  // Writers take freeze protection before s_umount, so wait for them
  // without it.
  up_write(&sb->s_umount);
  sb_wait_write(sb, SB_FREEZE_WRITE);
  down_write(&sb->s_umount);
  // With s_umount held again, dirty pages can no longer be added by faults, so the sync that
  // follows writes out a settled state. Internal writers are stopped only after it, since the sync
  // may need them.
  sb->s_writers.frozen = SB_FREEZE_PAGEFAULT;
  sb_wait_write(sb, SB_FREEZE_PAGEFAULT);
  (void)sync_filesystem(sb);
  sb->s_writers.frozen = SB_FREEZE_FS;
  sb_wait_write(sb, SB_FREEZE_FS);
  if (sb->s_op && sb->s_op->freeze_fs) {
    int ret = sb->s_op->freeze_fs(sb);
    if (ret) {
      printk(KERN_ERR "VFS:Filesystem freeze failed\n");
      // Undoes the freeze in full: state, semaphores, sleepers and finally the reference. The
      // wake-up comes before the drop, which may free the super block.
      sb->s_writers.frozen = SB_UNFROZEN;
      sb_freeze_unlock(sb);
      wake_up(&sb->s_writers.wait_unfrozen);
      deactivate_locked_super(sb);
      return ret;
    }
  }
  // The active reference taken above stays until the thaw.
  sb->s_writers.frozen = SB_FREEZE_COMPLETE;
  up_write(&sb->s_umount);
  return 0;
}

// Reverses a completed freeze and drops the reference it kept. If the file system was unmounted
// while frozen, that reference is the last one and the teardown happens here.
int thaw_super(super_block *sb) {
  down_write(&sb->s_umount);
  if (sb->s_writers.frozen != SB_FREEZE_COMPLETE) {
    up_write(&sb->s_umount);
    return -EINVAL;
  }
  // A read-only super block was frozen without taking the semaphores, so there are none to
  // release. The flag cannot have changed since, because do_remount_sb refuses a frozen super
  // block.
  if (sb->s_flags & SBF_RDONLY) {
    sb->s_writers.frozen = SB_UNFROZEN;
  } else {
    if (sb->s_op && sb->s_op->unfreeze_fs) {
      int error = sb->s_op->unfreeze_fs(sb);
      if (error) {
        printk(KERN_ERR "VFS:Filesystem thaw failed\n");
        // After a failed thaw the state, the semaphores and the reference remain as they were, so
        // the call can be repeated.
        up_write(&sb->s_umount);
        return error;
      }
    }
    sb->s_writers.frozen = SB_UNFROZEN;
    sb_freeze_unlock(sb);
  }
  wake_up(&sb->s_writers.wait_unfrozen);
  deactivate_locked_super(sb);
  return 0;
}

}  // namespace zavik
