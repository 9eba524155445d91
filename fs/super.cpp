// Super blocks: one per mounted file-system instance, found through its type,
// created by sget and torn down when the last active reference goes.
#include <zavik/bug.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/idr.h>
#include <zavik/printk.h>
#include <zavik/rwsem.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "internal.h"

namespace zavik {

namespace {

LIST_HEAD(super_blocks);
DEFINE_IDA(unnamed_dev_ida);
int unnamed_dev_start;

constexpr int MAX_ANON_MINOR = 1 << 20;

void destroy_super(super_block *s) { kfree(s); }

void put_super(super_block *s) {
  if (--s->s_count == 0) {
    list_del_init(&s->s_list);
    destroy_super(s);
  }
}

super_block *alloc_super(file_system_type *, int flags) {
  auto *s = static_cast<super_block *>(kzalloc(sizeof(super_block), GFP_USER));
  if (!s)
    return nullptr;
  INIT_LIST_HEAD(&s->s_mounts);
  INIT_LIST_HEAD(&s->s_list);
  INIT_LIST_HEAD(&s->s_inodes);
  INIT_LIST_HEAD(&s->s_inodes_wb);
  INIT_HLIST_NODE(&s->s_instances);
  s->s_flags = static_cast<unsigned long>(flags);
  init_rwsem(&s->s_umount);
  mutex_init(&s->s_vfs_rename_mutex);
  down_write(&s->s_umount);
  s->s_count = 1;
  s->s_active = 1;
  s->s_maxbytes = 0x7FFFFFFF;
  s->s_time_gran = 1000000000;
  // FIXME: freeze semaphores, LRUs and the shrinker join with the rest of the
  // super-block code.
  return s;
}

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
  if (dev >= MAX_ANON_MINOR) {
    ida_remove(&unnamed_dev_ida, dev);
    if (unnamed_dev_start > dev)
      unnamed_dev_start = dev;
    return -EMFILE;
  }
  *p = static_cast<dev_t>(dev);  // major 0
  return 0;
}

void free_anon_bdev(dev_t dev) {
  int slot = static_cast<int>(dev & (MAX_ANON_MINOR - 1));
  ida_remove(&unnamed_dev_ida, slot);
  if (slot < unnamed_dev_start)
    unnamed_dev_start = slot;
}

}  // namespace

int set_anon_super(super_block *s, void *) { return get_anon_bdev(&s->s_dev); }

super_block *sget(file_system_type *type, int (*test)(super_block *, void *), int (*set)(super_block *, void *),
                  int flags, void *data) {
  // FIXME: mounts that are not the kernel's own need CAP_SYS_ADMIN once the
  // capability rules exist.
  super_block *s = nullptr;
  for (;;) {
    if (test) {
      hlist_node *node;
      hlist_for_each(node, &type->fs_supers) {
        super_block *old = hlist_entry(node, super_block, s_instances);
        if (!test(old, data))
          continue;
        if ((old->s_flags & SBF_BORN) && old->s_active) {
          old->s_active++;
          down_write(&old->s_umount);
          if (s) {
            up_write(&s->s_umount);
            destroy_super(s);
          }
          return old;
        }
      }
    }
    if (s)
      break;
    s = alloc_super(type, flags & ~static_cast<int>(SBF_SUBMOUNT));
    if (!s)
      return ERR_PTR<super_block>(-ENOMEM);
  }
  int err = set(s, data);
  if (err) {
    up_write(&s->s_umount);
    destroy_super(s);
    return ERR_PTR<super_block>(err);
  }
  s->s_type = type;
  (void)strscpy(s->s_id, type->name, sizeof(s->s_id));
  list_add_tail(&s->s_list, &super_blocks);
  hlist_add_head(&s->s_instances, &type->fs_supers);
  get_filesystem(type);
  return s;
}

void generic_shutdown_super(super_block *sb) {
  if (sb->s_root) {
    shrink_dcache_for_umount(sb);
    // FIXME: the file system is synced here once writeback exists.
    sb->s_flags &= ~SBF_ACTIVE;
    evict_inodes(sb);
    if (sb->s_op && sb->s_op->put_super)
      sb->s_op->put_super(sb);
    if (!list_empty(&sb->s_inodes))
      printk("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n", sb->s_id);
  }
  hlist_del_init(&sb->s_instances);
  up_write(&sb->s_umount);
}

void kill_anon_super(super_block *sb) {
  dev_t dev = sb->s_dev;
  generic_shutdown_super(sb);
  free_anon_bdev(dev);
}

void kill_litter_super(super_block *sb) {
  if (sb->s_root)
    d_genocide(sb->s_root);
  kill_anon_super(sb);
}

void deactivate_locked_super(super_block *s) {
  file_system_type *fs = s->s_type;
  if (--s->s_active == 0) {
    fs->kill_sb(s);
    put_filesystem(fs);
    put_super(s);
  } else {
    up_write(&s->s_umount);
  }
}

void deactivate_super(super_block *s) {
  if (s->s_active > 1) {
    s->s_active--;
    return;
  }
  down_write(&s->s_umount);
  deactivate_locked_super(s);
}

dentry *mount_nodev(file_system_type *type, int flags, void *data,
                    int (*fill_super)(super_block *, void *, int)) {
  super_block *s = sget(type, nullptr, set_anon_super, flags, nullptr);
  if (IS_ERR(s))
    return ERR_PTR<dentry>(PTR_ERR(s));
  int error = fill_super(s, data, flags & 0x8000 ? 1 : 0);
  if (error) {
    deactivate_locked_super(s);
    return ERR_PTR<dentry>(error);
  }
  s->s_flags |= SBF_ACTIVE;
  return dget(s->s_root);
}

dentry *mount_fs(file_system_type *type, int flags, const char *name, void *data) {
  dentry *root = type->mount(type, flags, name, data);
  if (IS_ERR(root))
    return root;
  super_block *sb = root->d_sb;
  BUG_ON(!sb);
  sb->s_flags |= SBF_BORN;
  WARN(sb->s_maxbytes < 0, "%s set sb->s_maxbytes to negative value (%lld)\n", type->name,
       static_cast<long long>(sb->s_maxbytes));
  up_write(&sb->s_umount);
  return root;
}

// FIXME: freeze_super, thaw_super and the write levels, remounting, the
// iteration helpers and mount_bdev, mount_single and mount_ns arrive with the
// rest of the super-block code.

}  // namespace zavik

namespace zavik {

// The mounted super block of a device number, held for reading, or NULL.
super_block *user_get_super(dev_t dev) {
  super_block *sb;
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (sb->s_dev != dev || !sb->s_root)
      continue;
    sb->s_count++;
    down_read(&sb->s_umount);
    if (sb->s_root && (sb->s_flags & SBF_BORN))
      return sb;
    up_read(&sb->s_umount);
    put_super(sb);
    return nullptr;
  }
  return nullptr;
}

void drop_super(super_block *sb) {
  up_read(&sb->s_umount);
  put_super(sb);
}

}  // namespace zavik
