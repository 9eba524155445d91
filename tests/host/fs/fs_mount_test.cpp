// Super blocks, inodes and mounts on the host: the first mount on rootfs with
// id 0, kernel-internal mounts taken down again without leaks, mount ids
// reused lowest first, and the simple lookup's name limit.
#include <gtest/gtest.h>

#include <host/alloc.h>
#include <host/fs.h>
#include <host/services.h>
#include <string>
#include <zavik/genhd.h>
#include <zavik/capability.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/mount.h>
#include <zavik/user_namespace.h>
#include <zavik/sched.h>
#include <zavik/fs_struct.h>
#include <zavik/radix-tree.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/shrinker.h>

using namespace zavik;

namespace {

int evictions;

int fill_super(super_block *sb, void *, int) {
  static const super_operations ops = {
      .alloc_inode = nullptr,
      .destroy_inode = nullptr,
      .drop_inode = nullptr,
      .evict_inode =
          [](inode *i) {
            evictions++;
            clear_inode(i);
          },
      .put_super = nullptr,
  };
  sb->s_op = &ops;
  inode *root = new_inode(sb);
  if (!root)
    return -ENOMEM;
  root->i_ino = 1;
  root->i_mode = S_IFDIR | 0755;
  root->i_op = &simple_dir_inode_operations;
  sb->s_root = d_make_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}

dentry *test_mount(file_system_type *type, int flags, const char *, void *data) {
  return mount_nodev(type, flags, data, fill_super);
}

file_system_type testfs = {.name = "testfs", .fs_flags = 0, .mount = test_mount, .kill_sb = kill_anon_super,
                           .owner = nullptr, .next = nullptr, .fs_supers = {nullptr}};

class Mounts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    radix_tree_init();  // the mount-id allocator's nodes
    dcache_init_early();
    inode_init_early();
    dcache_init();
    inode_init();
    mnt_init();
    ASSERT_EQ(register_filesystem(&testfs), 0);
  }
  void TearDown() override {
    while (host::rcu_pending())
      host::rcu_grace_period();
    EXPECT_EQ(host::kmalloc_live(), live);
  }
  long live = host::kmalloc_live();
};

TEST_F(Mounts, FirstNamespaceOnRootfs) {
  ASSERT_NE(init_mnt_ns, nullptr);
  mount *root = init_mnt_ns->root;
  EXPECT_EQ(root->mnt_id, 0);
  EXPECT_TRUE(root->mnt.mnt_flags & MNTF_LOCKED);
  EXPECT_EQ(root->mnt_ns, init_mnt_ns);
  EXPECT_EQ(init_mnt_ns->count, 2);
  EXPECT_EQ(init_mnt_ns->mounts, 1u);
  EXPECT_EQ(root->mnt_parent, root);
  EXPECT_STREQ(root->mnt_devname, "rootfs");
  dentry *d = root->mnt.mnt_root;
  EXPECT_EQ(d->d_flags & DENTRY_TYPE_MASK, DENTRY_DIRECTORY_TYPE);
  EXPECT_TRUE(IS_ROOT(d));
  EXPECT_STREQ(root->mnt.mnt_sb->s_id, "rootfs");
  EXPECT_TRUE(root->mnt.mnt_sb->s_flags & SBF_BORN);
  file_system_type *rootfs = get_fs_type("rootfs");
  ASSERT_NE(rootfs, nullptr);
  EXPECT_EQ(register_filesystem(rootfs), -EBUSY);
  // Only start-up's mount of it succeeds.
  vfsmount *again = kern_mount_data(rootfs, nullptr);
  EXPECT_EQ(again, ERR_PTR(-ENODEV));
  put_filesystem(rootfs);
}

TEST_F(Mounts, InternalMountsComeAndGoWithLowestIds) {
  vfsmount *a = kern_mount_data(&testfs, nullptr);
  ASSERT_FALSE(IS_ERR(a));
  vfsmount *b = kern_mount_data(&testfs, nullptr);
  ASSERT_FALSE(IS_ERR(b));
  EXPECT_EQ(real_mount(a)->mnt_id, 1);
  EXPECT_EQ(real_mount(b)->mnt_id, 2);
  EXPECT_NE(a->mnt_sb, b->mnt_sb);  // one super block per mount_nodev
  EXPECT_NE(a->mnt_sb->s_dev, b->mnt_sb->s_dev);
  EXPECT_TRUE(a->mnt_flags & MNTF_INTERNAL);
  // A reference beyond the mount's own does not tear it down.
  mntget(a);
  mntput(a);
  EXPECT_EQ(mnt_get_count(real_mount(a)), 1);
  int before = evictions;
  kern_unmount(a);
  EXPECT_EQ(evictions, before + 1);  // the root inode went with the super block
  vfsmount *c = kern_mount_data(&testfs, nullptr);
  ASSERT_FALSE(IS_ERR(c));
  EXPECT_EQ(real_mount(c)->mnt_id, 1);
  kern_unmount(b);
  kern_unmount(c);
  EXPECT_EQ(testfs.fs_supers.first, nullptr);
  EXPECT_EQ(PTR_ERR(vfs_kern_mount(nullptr, 0, "x", nullptr)), -ENODEV);
}

TEST_F(Mounts, FailedFillLeavesNothing) {
  static file_system_type failfs = {
      .name = "failfs",
      .fs_flags = 0,
      .mount = [](file_system_type *t, int flags, const char *, void *data) {
        return mount_nodev(t, flags, data, [](super_block *, void *, int) { return -EIO; });
      },
      .kill_sb = kill_anon_super,
      .owner = nullptr,
      .next = nullptr,
      .fs_supers = {nullptr},
  };
  ASSERT_EQ(register_filesystem(&failfs), 0);
  vfsmount *m = vfs_kern_mount(&failfs, 0, "dev", nullptr);
  EXPECT_EQ(PTR_ERR(m), -EIO);
  EXPECT_EQ(failfs.fs_supers.first, nullptr);
  // The failed mount's id is free again.
  vfsmount *ok = kern_mount_data(&testfs, nullptr);
  EXPECT_EQ(real_mount(ok)->mnt_id, 1);
  kern_unmount(ok);
  EXPECT_EQ(unregister_filesystem(&failfs), 0);
}

// A tree of cached and pinned dentries under a mount's root.
void grow_tree(dentry *root, bool pin) {
  dentry *dir = d_alloc_name(root, "dir");
  inode *di = new_inode(root->d_sb);
  di->i_mode = S_IFDIR | 0755;
  d_add(dir, di);
  for (const char *name : {"a", "b"}) {
    dentry *f = d_alloc_name(dir, name);
    inode *fi = new_inode(root->d_sb);
    fi->i_mode = S_IFREG | 0644;
    d_add(f, fi);
    if (!pin)
      dput(f);
  }
  dentry *neg = d_alloc_name(dir, "missing");
  d_add(neg, nullptr);
  dput(neg);
  if (!pin)
    dput(dir);
}

TEST_F(Mounts, UnmountTearsDownTheCachedTree) {
  long dentries = dentry_count();
  vfsmount *m = kern_mount_data(&testfs, nullptr);
  ASSERT_FALSE(IS_ERR(m));
  grow_tree(m->mnt_root, false);
  EXPECT_EQ(dentry_count(), dentries + 5);
  int before = evictions;
  kern_unmount(m);
  EXPECT_EQ(dentry_count(), dentries);
  EXPECT_EQ(evictions, before + 4);
}

TEST_F(Mounts, LitterSuperDropsThePins) {
  static file_system_type litterfs = {.name = "litterfs", .fs_flags = 0, .mount = test_mount,
                                      .kill_sb = kill_litter_super, .owner = nullptr, .next = nullptr,
                                      .fs_supers = {nullptr}};
  ASSERT_EQ(register_filesystem(&litterfs), 0);
  long dentries = dentry_count();
  vfsmount *m = kern_mount_data(&litterfs, nullptr);
  ASSERT_FALSE(IS_ERR(m));
  grow_tree(m->mnt_root, true);  // an in-memory tree keeps a reference on each entry
  kern_unmount(m);
  EXPECT_EQ(dentry_count(), dentries);
  EXPECT_EQ(unregister_filesystem(&litterfs), 0);
}

// A positive child whose inode is hashed by number, so it stays cached
// unreferenced on the inode LRU once its dentry goes.
dentry *cached_child(dentry *dir, const char *name, unsigned long ino) {
  dentry *d = d_alloc_name(dir, name);
  inode *in = iget_locked(dir->d_sb, ino);
  in->i_mode = S_IFREG | 0644;
  unlock_new_inode(in);
  d_add(d, in);
  return d;
}

TEST_F(Mounts, ShrinkerReclaimsUnusedDentriesAndInodes) {
  vfsmount *m = kern_mount_data(&testfs, nullptr);
  ASSERT_FALSE(IS_ERR(m));
  super_block *sb = m->mnt_sb;
  dentry *dir = d_alloc_name(m->mnt_root, "dir");
  inode *di = new_inode(sb);
  di->i_mode = S_IFDIR | 0755;
  d_add(dir, di);
  dentry *a = cached_child(dir, "a", 10);
  dentry *b = cached_child(dir, "b", 11);
  dentry *busy = cached_child(dir, "busy", 12);
  dput(dir);  // pinned by its children
  dput(a);
  dput(b);
  // A second use while listed only marks it; the LRU order stays.
  dget(b);
  dput(b);
  EXPECT_TRUE(b->d_flags & DENTRY_REFERENCED);
  // An inode cached on its own, without a dentry.
  inode *lone = iget_locked(sb, 20);
  lone->i_mode = S_IFREG | 0644;
  unlock_new_inode(lone);
  iput(lone);
  EXPECT_EQ(list_lru_count(&sb->s_dentry_lru), 2u);
  EXPECT_EQ(list_lru_count(&sb->s_inode_lru), 1u);
  long dentries = dentry_count();
  // One pass: the unreferenced dentry goes and its inode joins the LRU; the
  // referenced one gets a second chance.
  shrink_control sc{GFP_KERNEL, 16, 16, 0};
  EXPECT_EQ(prune_dcache_sb(sb, &sc), 1);
  EXPECT_EQ(dentry_count(), dentries - 1);
  EXPECT_FALSE(b->d_flags & DENTRY_REFERENCED);
  EXPECT_EQ(list_lru_count(&sb->s_inode_lru), 2u);
  inode *ten = ilookup(sb, 10);
  ASSERT_NE(ten, nullptr);
  EXPECT_EQ(ten->i_count, 1);
  iput(ten);
  // The shrink loop takes everything unused; the dentry in use, its inode
  // and the directory it pins stay.
  int before = evictions;
  drop_slab();
  EXPECT_EQ(dentry_count(), dentries - 2);
  EXPECT_EQ(list_lru_count(&sb->s_dentry_lru), 0u);
  // The inode that the last round's dentry kill released waits for the next.
  drop_slab();
  EXPECT_EQ(list_lru_count(&sb->s_dentry_lru), 0u);
  EXPECT_EQ(list_lru_count(&sb->s_inode_lru), 0u);
  EXPECT_EQ(evictions, before + 3);  // inodes 10, 11 and 20
  EXPECT_EQ(ilookup(sb, 20), nullptr);
  hashlen_name q{0, reinterpret_cast<const unsigned char *>("busy")};
  q.hash_len = hashlen_create(0, 4);
  dentry *again = d_hash_and_lookup(dir, &q);
  EXPECT_EQ(again, busy);
  EXPECT_EQ(d_count(busy), 2u);
  dput(again);
  dput(busy);
  // At unmount the last cached entries go and nothing is left on the lists.
  kern_unmount(m);
  EXPECT_EQ(dentry_count(), dentries - 5);
  EXPECT_EQ(evictions, before + 6);  // and the busy one's, the directory's, the root's
}

// A type whose freeze and remount hooks the tests steer.
int freeze_fs_error, remount_fs_error, remounts;
super_operations steered_ops;

int steered_fill(super_block *sb, void *data, int silent) {
  int err = fill_super(sb, data, silent);
  steered_ops = *sb->s_op;
  steered_ops.freeze_fs = [](super_block *) { return freeze_fs_error; };
  steered_ops.remount_fs = [](super_block *, int *, char *) {
    remounts++;
    return remount_fs_error;
  };
  sb->s_op = &steered_ops;
  return err;
}

file_system_type singlefs = {
    .name = "singlefs",
    .fs_flags = 0,
    .mount = [](file_system_type *t, int flags, const char *, void *data) {
      return mount_single(t, flags, data, steered_fill);
    },
    .kill_sb = kill_anon_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {nullptr},
};

TEST_F(Mounts, FreezeLevelsHoldWritersOff) {
  ASSERT_EQ(register_filesystem(&singlefs), 0);
  vfsmount *m = kern_mount_data(&singlefs, nullptr);
  ASSERT_FALSE(IS_ERR(m));
  super_block *sb = m->mnt_sb;
  EXPECT_EQ(mnt_want_write(m), 0);
  mnt_drop_write(m);
  EXPECT_EQ(freeze_super(sb), 0);
  EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
  EXPECT_EQ(freeze_super(sb), -EBUSY);
  // A writer that may not wait is turned away at every level.
  for (int level = SB_FREEZE_WRITE; level <= SB_FREEZE_FS; level++)
    EXPECT_EQ(__sb_start_write(sb, level, false), 0) << level;
  down_write(&sb->s_umount);
  EXPECT_EQ(do_remount_sb(sb, static_cast<int>(SBF_RDONLY), nullptr, 0), -EBUSY);
  up_write(&sb->s_umount);
  EXPECT_EQ(thaw_super(sb), 0);
  EXPECT_EQ(thaw_super(sb), -EINVAL);
  EXPECT_TRUE(sb_start_write_trylock(sb));
  sb_end_write(sb);
  // A failing file-system freeze leaves everything open again.
  freeze_fs_error = -EIO;
  EXPECT_EQ(freeze_super(sb), -EIO);
  freeze_fs_error = 0;
  EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
  EXPECT_TRUE(sb_start_write_trylock(sb));
  sb_end_write(sb);
  // Read-only: frozen at once, thawed without the locks.
  sb->s_flags |= SBF_RDONLY;
  EXPECT_EQ(freeze_super(sb), 0);
  EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
  EXPECT_EQ(thaw_super(sb), 0);
  sb->s_flags &= ~SBF_RDONLY;
  // One still being set up is left alone, and keeps no reference for a thaw
  // that will never come.
  sb->s_flags &= ~SBF_BORN;
  EXPECT_EQ(freeze_super(sb), 0);
  EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
  sb->s_flags |= SBF_BORN;
  EXPECT_EQ(sb->s_active, 1);  // every freeze's reference went with its thaw
  kern_unmount(m);
  EXPECT_EQ(unregister_filesystem(&singlefs), 0);
}

TEST_F(Mounts, ReadOnlyRemountWaitsForWritersAndUnlinkedFiles) {
  ASSERT_EQ(register_filesystem(&singlefs), 0);
  vfsmount *m = kern_mount_data(&singlefs, nullptr);
  ASSERT_FALSE(IS_ERR(m));
  super_block *sb = m->mnt_sb;
  auto remount = [sb](unsigned long flags, int force) {
    down_write(&sb->s_umount);
    int err = do_remount_sb(sb, static_cast<int>(flags), nullptr, force);
    up_write(&sb->s_umount);
    return err;
  };
  ASSERT_EQ(mnt_want_write(m), 0);
  EXPECT_EQ(remount(SBF_RDONLY, 0), -EBUSY);
  EXPECT_FALSE(sb->s_flags & SBF_RDONLY);
  EXPECT_FALSE(m->mnt_flags & MNTF_WRITE_HOLD);
  EXPECT_EQ(sb->s_readonly_remount, 0);
  mnt_drop_write(m);
  // A file with no name left but still open would be written later.
  inode *open_unlinked = new_inode(sb);
  open_unlinked->i_mode = S_IFREG | 0644;
  clear_nlink(open_unlinked);
  EXPECT_EQ(remount(SBF_RDONLY, 0), -EBUSY);
  // The file system refusing a forced remount changes the flags anyway.
  remount_fs_error = -EINVAL;
  int before = remounts;
  EXPECT_EQ(remount(SBF_RDONLY | SBF_NOSUID, 1), 0);
  remount_fs_error = 0;
  EXPECT_EQ(remounts, before + 1);
  EXPECT_TRUE(sb->s_flags & SBF_RDONLY);
  EXPECT_FALSE(sb->s_flags & SBF_NOSUID);  // not a flag a remount changes
  EXPECT_EQ(mnt_want_write(m), -EROFS);
  // On a read-only device it stays read-only.
  hd_struct ro_part = {};
  ro_part.policy = 1;
  block_device ro_dev = {};
  ro_dev.bd_part = &ro_part;
  sb->s_bdev = &ro_dev;
  EXPECT_EQ(remount(0, 0), -EACCES);
  EXPECT_TRUE(sb->s_flags & SBF_RDONLY);
  sb->s_bdev = nullptr;
  EXPECT_EQ(remount(0, 0), 0);
  EXPECT_EQ(mnt_want_write(m), 0);
  mnt_drop_write(m);
  iput(open_unlinked);
  EXPECT_EQ(sb->s_remove_count, 0);
  // A second mount of a single-instance type shares the super block and
  // remounts it with its flags.
  before = remounts;
  vfsmount *again = kern_mount_data(&singlefs, nullptr);
  ASSERT_FALSE(IS_ERR(again));
  EXPECT_EQ(again->mnt_sb, sb);
  EXPECT_EQ(again->mnt_root, m->mnt_root);
  EXPECT_EQ(remounts, before + 1);
  kern_unmount(again);
  kern_unmount(m);
  EXPECT_EQ(singlefs.fs_supers.first, nullptr);
  EXPECT_EQ(unregister_filesystem(&singlefs), 0);
}

TEST_F(Mounts, InodesByNumber) {
  vfsmount *m = kern_mount_data(&testfs, nullptr);
  ASSERT_FALSE(IS_ERR(m));
  super_block *sb = m->mnt_sb;
  inode *a = iget_locked(sb, 7);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->i_state, ISTATE_NEW);
  a->i_mode = S_IFREG | 0644;
  unlock_new_inode(a);
  EXPECT_EQ(iget_locked(sb, 7), a);
  EXPECT_EQ(a->i_count, 2);
  iput(a);
  inode *b = new_inode(sb);
  b->i_mode = S_IFREG | 0644;
  b->i_ino = 7;
  EXPECT_EQ(insert_inode_locked(b), -EBUSY);
  b->i_ino = 8;
  EXPECT_EQ(insert_inode_locked(b), 0);
  EXPECT_TRUE(b->i_state & ISTATE_NEW);
  unlock_new_inode(b);
  EXPECT_EQ(ilookup(sb, 8), b);
  iput(b);
  EXPECT_EQ(ilookup(sb, 9), nullptr);
  // Numbers above the reserved ones that no hashed inode uses.
  EXPECT_EQ(iunique(sb, 6), 9u);
  EXPECT_EQ(iunique(sb, 6), 10u);
  EXPECT_EQ(iunique(sb, 20), 21u);
  // An initialiser that fails leaves nothing behind.
  long inodes = inode_count();
  auto match = [](inode *i, void *data) { return i->i_generation == *static_cast<u32 *>(data) ? 1 : 0; };
  u32 gen = 99;
  EXPECT_EQ(iget5_locked(sb, 99, match, [](inode *, void *) { return -ENOMEM; }, &gen), nullptr);
  EXPECT_EQ(inode_count(), inodes);
  inode *c = iget5_locked(sb, 99, match, [](inode *i, void *data) {
    i->i_generation = *static_cast<u32 *>(data);
    return 0;
  }, &gen);
  ASSERT_NE(c, nullptr);
  c->i_mode = S_IFREG | 0644;
  unlock_new_inode(c);
  EXPECT_EQ(ilookup5(sb, 99, match, &gen), c);
  iput(c);
  iput(c);
  iput(b);
  iput(a);
  // Cached unused until the unmount evicts them.
  EXPECT_EQ(list_lru_count(&sb->s_inode_lru), 3u);
  EXPECT_EQ(inode_unused_count(), 3);
  kern_unmount(m);
  EXPECT_EQ(inode_unused_count(), 0);
}

// An inode of the mount with its three stamps set relative to now.
inode *stamped(super_block *sb, umode_t mode, long atime_age, long mtime_age) {
  inode *in = new_inode(sb);
  in->i_mode = mode;
  timespec64 now = current_time(in);
  in->i_atime = {now.tv_sec - atime_age, 0};
  in->i_mtime = in->i_ctime = {now.tv_sec - mtime_age, 0};
  return in;
}

TEST_F(Mounts, AccessTimeRules) {
  vfsmount *m = kern_mount_data(&testfs, nullptr);
  ASSERT_FALSE(IS_ERR(m));
  super_block *sb = m->mnt_sb;
  struct access_case {
    const char *what;
    umode_t mode;
    long atime_age, mtime_age;  // seconds before now
    int mnt_flags;
    unsigned long sb_flags;
    unsigned inode_flags;
    bool update;
  } cases[] = {
      {"strict", S_IFREG, 10, 20, 0, 0, 0, true},
      {"relatime, recent read", S_IFREG, 10, 20, MNTF_RELATIME, 0, 0, false},
      {"relatime, changed since", S_IFREG, 20, 10, MNTF_RELATIME, 0, 0, true},
      {"relatime, a day old", S_IFREG, 86400 + 10, 90000, MNTF_RELATIME, 0, 0, true},
      {"noatime mount", S_IFREG, 10, 20, MNTF_NOATIME, 0, 0, false},
      {"nodiratime mount, file", S_IFREG, 10, 20, MNTF_NODIRATIME, 0, 0, true},
      {"nodiratime mount, directory", S_IFDIR, 10, 20, MNTF_NODIRATIME, 0, 0, false},
      {"read-only super block", S_IFREG, 10, 20, 0, SBF_RDONLY, 0, false},
      {"noatime super block", S_IFREG, 10, 20, 0, SBF_NOATIME, 0, false},
      {"nodiratime super block", S_IFDIR, 10, 20, 0, SBF_NODIRATIME, 0, false},
      {"noatime inode", S_IFREG, 10, 20, 0, 0, IFL_NOATIME, false},
  };
  int flags = m->mnt_flags;
  unsigned long sflags = sb->s_flags;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    m->mnt_flags = flags | c.mnt_flags;
    sb->s_flags = sflags | c.sb_flags;
    inode *in = stamped(sb, c.mode | 0644, c.atime_age, c.mtime_age);
    in->i_flags = c.inode_flags;
    dentry *d = d_alloc_name(m->mnt_root, "f");
    d_instantiate(d, in);
    path p = {m, d};
    EXPECT_EQ(atime_needs_update(&p, in), c.update);
    timespec64 before = in->i_atime;
    touch_atime(&p);
    EXPECT_EQ(in->i_atime.tv_sec != before.tv_sec, c.update);
    dput(d);
  }
  m->mnt_flags = flags;
  sb->s_flags = sflags;
  // A read-only mount or a frozen file system skips the update silently.
  inode *in = stamped(sb, S_IFREG | 0644, 10, 20);
  dentry *d = d_alloc_name(m->mnt_root, "f");
  d_instantiate(d, in);
  path p = {m, d};
  timespec64 before = in->i_atime;
  m->mnt_flags |= MNTF_READONLY;
  touch_atime(&p);
  m->mnt_flags = flags;
  ASSERT_EQ(freeze_super(sb), 0);
  touch_atime(&p);
  EXPECT_EQ(in->i_atime.tv_sec, before.tv_sec);
  ASSERT_EQ(thaw_super(sb), 0);
  touch_atime(&p);
  EXPECT_GT(in->i_atime.tv_sec, before.tv_sec);
  dput(d);
  kern_unmount(m);
}

TEST_F(Mounts, WritesStampTimesAndDropSetIdBits) {
  vfsmount *m = kern_mount_data(&testfs, nullptr);
  ASSERT_FALSE(IS_ERR(m));
  struct suid_case {
    umode_t mode;
    bool fsetid;
    umode_t after;
  } cases[] = {
      {S_ISUID | 0755, false, 0755},
      {S_ISUID | S_ISGID | 0775, false, 0775},
      {S_ISGID | 0765, false, S_ISGID | 0765},  // no group execute: a locking mark, kept
      {S_ISUID | 0755, true, S_ISUID | 0755},
  };
  u64 caps = host::fs_cred.caps;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    host::fs_cred.caps = c.fsetid ? caps : caps & ~(1ull << CAP_FSETID);
    inode *in = stamped(m->mnt_sb, S_IFREG | c.mode, 10, 10);
    dentry *d = d_alloc_name(m->mnt_root, "f");
    d_instantiate(d, in);
    file f{};
    f.f_path = {m, d};
    f.f_inode = in;
    EXPECT_EQ(file_remove_privs(&f), 0);
    EXPECT_EQ(in->i_mode, S_IFREG | c.after);
    timespec64 mtime = in->i_mtime;
    EXPECT_EQ(file_update_time(&f), 0);
    EXPECT_GT(in->i_mtime.tv_sec, mtime.tv_sec);
    EXPECT_EQ(in->i_ctime.tv_sec, in->i_mtime.tv_sec);
    dput(d);
  }
  host::fs_cred.caps = caps;
  kern_unmount(m);
}

TEST_F(Mounts, SequentialFilePaths) {
  vfsmount *rootmnt = &init_mnt_ns->root->mnt;
  dentry *root = rootmnt->mnt_root;
  dentry *d = d_alloc_name(root, "a b");
  d_add(d, nullptr);
  seq_file m{};
  m.size = 64;
  m.buf = static_cast<char *>(kzalloc(m.size, GFP_KERNEL));
  path p = {rootmnt, d};
  EXPECT_EQ(seq_path(&m, &p, " \t\n\\"), 7);
  EXPECT_EQ(std::string(m.buf, m.count), "/a\\040b");
  EXPECT_EQ(seq_dentry(&m, d, " "), 7);
  EXPECT_EQ(std::string(m.buf + 7, m.count - 7), "/a\\040b");
  // A mount the reader's root cannot reach drops the whole record.
  vfsmount *other = kern_mount_data(&testfs, nullptr);
  ASSERT_FALSE(IS_ERR(other));
  path o = {other, other->mnt_root};
  path r = {rootmnt, root};
  size_t before = m.count;
  EXPECT_EQ(seq_path_root(&m, &o, &r, " "), SEQ_SKIP);
  EXPECT_EQ(m.count, before);
  EXPECT_EQ(seq_path_root(&m, &p, &r, " "), 0);
  EXPECT_EQ(m.count, before + 7);
  // A name that does not fit marks the overflow, so the record is retried.
  m.count = m.size - 3;
  EXPECT_EQ(seq_path(&m, &p, " "), -1);
  EXPECT_TRUE(seq_has_overflowed(&m));
  m.count = m.size - 3;
  EXPECT_EQ(seq_path_root(&m, &p, &r, " "), 0);
  EXPECT_TRUE(seq_has_overflowed(&m));
  kfree(m.buf);
  kern_unmount(other);
  d_drop(d);
  dput(d);
}

// The creator of a new inode, played by the schedule hook while a second
// lookup of the same number sleeps on it.
inode *being_made;
bool creator_fails;
void finish_creating() {
  if (!being_made)
    return;
  inode *in = being_made;
  being_made = nullptr;
  if (creator_fails) {
    iget_failed(in);
  } else {
    in->i_mode = S_IFREG | 0644;
    unlock_new_inode(in);
  }
}

TEST_F(Mounts, SecondLookupWaitsForTheCreator) {
  vfsmount *m = kern_mount_data(&testfs, nullptr);
  ASSERT_FALSE(IS_ERR(m));
  super_block *sb = m->mnt_sb;
  host::schedule_hook = finish_creating;
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "creator fails" : "creator finishes");
    unsigned long ino = fails ? 41 : 40;
    creator_fails = fails;
    being_made = iget_locked(sb, ino);
    ASSERT_NE(being_made, nullptr);
    inode *first = being_made;
    int sleeps = host::schedule_calls;
    inode *second = iget_locked(sb, ino);
    ASSERT_NE(second, nullptr);
    EXPECT_GT(host::schedule_calls, sleeps);  // it waited for the creator
    if (fails) {
      // The failed inode is gone; the second lookup made a fresh one.
      EXPECT_NE(second, first);
      EXPECT_EQ(second->i_state, ISTATE_NEW);
      second->i_mode = S_IFREG | 0644;
      unlock_new_inode(second);
      iput(second);
    } else {
      EXPECT_EQ(second, first);
      EXPECT_EQ(second->i_state, 0u);
      EXPECT_EQ(second->i_count, 2);
      iput(second);
      iput(first);
    }
  }
  host::schedule_hook = nullptr;
  kern_unmount(m);
}

TEST_F(Mounts, DeviceAndGroupNumbersReusedLowestFirst) {
  super_block sbs[4] = {};
  for (auto &sb : sbs)
    ASSERT_EQ(set_anon_super(&sb, nullptr), 0);
  for (int i = 1; i < 4; i++)
    EXPECT_EQ(sbs[i].s_dev, sbs[0].s_dev + static_cast<zavik::dev_t>(i));
  free_anon_bdev(sbs[1].s_dev);
  super_block again = {};
  ASSERT_EQ(set_anon_super(&again, nullptr), 0);
  EXPECT_EQ(again.s_dev, sbs[1].s_dev);
  free_anon_bdev(again.s_dev);
  for (int i : {0, 2, 3})
    free_anon_bdev(sbs[i].s_dev);

  mount a = {}, b = {};
  ASSERT_EQ(mnt_alloc_group_id(&a), 0);
  ASSERT_EQ(mnt_alloc_group_id(&b), 0);
  EXPECT_EQ(a.mnt_group_id, 1);
  EXPECT_EQ(b.mnt_group_id, 2);
  mnt_release_group_id(&a);
  EXPECT_EQ(a.mnt_group_id, 0);
  EXPECT_EQ(invent_group_ids(&a, false), 0);
  EXPECT_EQ(a.mnt_group_id, 1);
  mnt_release_group_id(&a);
  mnt_release_group_id(&b);
}

TEST_F(Mounts, NewNamespaceCopiesTheTree) {
  mount *old_root = init_mnt_ns->root;
  dentry *d = old_root->mnt.mnt_root;
  fs_struct fs{};
  fs.root = {mntget(&old_root->mnt), dget(d)};
  fs.pwd = {mntget(&old_root->mnt), dget(d)};
  int old_count = mnt_get_count(old_root);
  // Without CLONE_NEWNS the namespace is shared.
  EXPECT_EQ(copy_mnt_ns(0, init_mnt_ns, &init_user_ns, &fs), init_mnt_ns);
  put_mnt_ns(init_mnt_ns);
  mnt_namespace *ns = copy_mnt_ns(CLONE_NEWNS, init_mnt_ns, &init_user_ns, &fs);
  ASSERT_FALSE(IS_ERR(ns));
  EXPECT_NE(ns, init_mnt_ns);
  EXPECT_GT(ns->seq, init_mnt_ns->seq);
  EXPECT_EQ(ns->mounts, init_mnt_ns->mounts);
  EXPECT_NE(ns->root, old_root);
  EXPECT_EQ(ns->root->mnt_ns, ns);
  EXPECT_EQ(ns->root->mnt.mnt_root, d);
  // The copier's root and working directory move to the copy.
  EXPECT_EQ(fs.root.mnt, &ns->root->mnt);
  EXPECT_EQ(fs.pwd.mnt, &ns->root->mnt);
  EXPECT_EQ(mnt_get_count(old_root), old_count - 2);
  for (path *p : {&fs.root, &fs.pwd}) {
    mntput(p->mnt);
    dput(p->dentry);
  }
  put_mnt_ns(ns);
  host::run_task_work();
  EXPECT_EQ(init_mnt_ns->root, old_root);
  EXPECT_EQ(mnt_get_count(old_root), old_count - 2);
}

TEST_F(Mounts, SimpleLookupNameLimit) {
  dentry *dir = init_mnt_ns->root->mnt.mnt_root;
  for (size_t len : {size_t{255}, size_t{256}}) {
    SCOPED_TRACE(len);
    std::string name(len, 'n');
    dentry *d = d_alloc_name(dir, name.c_str());
    ASSERT_NE(d, nullptr);
    dentry *res = dir->d_inode->i_op->lookup(dir->d_inode, d, 0);
    if (len == 255) {
      EXPECT_EQ(res, nullptr);
      EXPECT_FALSE(d_unhashed(d));
      EXPECT_TRUE(d_is_negative(d));
      EXPECT_EQ(d->d_op, &simple_dentry_operations);
    } else {
      EXPECT_EQ(PTR_ERR(res), -ENAMETOOLONG);
    }
    long count = dentry_count();
    dput(d);  // always deleted on the last reference
    EXPECT_EQ(dentry_count(), count - 1);
  }
}

}  // namespace
