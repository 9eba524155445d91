// The mount and unmount calls on the host, over ramfs as the root file
// system: new mounts, their argument copies and flag rules, busy, lazy and
// expiring unmounts, remounts with locked flags and writers, binds, moves,
// the caller's root, pivot_root, and names built across mounts.
#include <gtest/gtest.h>

#include <host/alloc.h>
#include <host/services.h>
#include <host/fs.h>
#include <host/uaccess.h>
#include <string>
#include <vector>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/fs_struct.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/radix-tree.h>
#include <zavik/sched.h>
#include <zavik/syscalls.h>

using namespace zavik;

namespace zavik {
long sys_umount(char __user *name, int flags);
long sys_oldumount(char __user *name);
long sys_pivot_root(const char __user *new_root, const char __user *put_old);
long sys_getcwd(char __user *buf, unsigned long size);
long sys_lseek(unsigned int fd, long offset, unsigned int whence);
}  // namespace zavik

namespace {

constexpr unsigned long MS_RDONLY = 0x1, MS_NODEV = 0x4, MS_REMOUNT = 0x20, MS_MANDLOCK = 0x40;
constexpr unsigned long MS_BIND = 0x1000, MS_MOVE = 0x2000, MS_REC = 0x4000;
constexpr unsigned long MS_PRIVATE = 0x40000, MS_SHARED = 0x100000;
constexpr int MNT_FORCE = 1, MNT_DETACH = 2, MNT_EXPIRE = 4;

// A file system with one super block that every mount shares.
dentry *single_root;
int single_fill(super_block *sb, void *, int) {
  inode *root = new_inode(sb);
  if (!root)
    return -ENOMEM;
  root->i_ino = 1;
  root->i_mode = S_IFDIR | 0755;
  root->i_op = &simple_dir_inode_operations;
  root->i_fop = &simple_dir_operations;
  sb->s_root = d_make_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}
dentry *single_mount(file_system_type *type, int flags, const char *, void *data) {
  if (single_root) {
    super_block *sb = single_root->d_sb;
    sb->s_active++;
    down_write(&sb->s_umount);
    return dget(single_root);
  }
  dentry *root = mount_nodev(type, flags, data, single_fill);
  if (!IS_ERR(root))
    single_root = root;
  return root;
}
void single_kill(super_block *sb) {
  single_root = nullptr;
  kill_anon_super(sb);
}
file_system_type singlefs = {.name = "singlefs", .fs_flags = 0, .mount = single_mount, .kill_sb = single_kill,
                             .owner = nullptr, .next = nullptr, .fs_supers = {nullptr}};

// A type whose mounts take a subtype from the type name.
dentry *sub_mount(file_system_type *type, int flags, const char *, void *data) {
  return mount_nodev(type, flags, data, single_fill);
}
file_system_type subfs = {.name = "subfs", .fs_flags = FSF_HAS_SUBTYPE, .mount = sub_mount,
                          .kill_sb = kill_anon_super, .owner = nullptr, .next = nullptr, .fs_supers = {nullptr}};

class MountCalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    radix_tree_init();
    dcache_init_early();
    inode_init_early();
    host::fs_setup();
    vfs_caches_init();
    ASSERT_EQ(register_filesystem(&singlefs), 0);
    ASSERT_EQ(register_filesystem(&subfs), 0);
  }

  void SetUp() override {
    host::fs_cred = host::root();
    reset_root();
    mounts_before = init_mnt_ns->mounts;
  }
  static void reset_root() {
    path root = {&init_mnt_ns->root->mnt, init_mnt_ns->root->mnt.mnt_root};
    set_fs_root(current->fs, &root);
    set_fs_pwd(current->fs, &root);
  }
  void TearDown() override {
    host::user_fault_from(nullptr);
    host::run_task_work();
    // Every test takes down what it mounted.
    EXPECT_EQ(init_mnt_ns->mounts, mounts_before);
  }

  static long mount(const char *dev, const char *dir, const char *type, unsigned long flags = 0,
                    void *data = nullptr) {
    return sys_mount(const_cast<char *>(dev), const_cast<char *>(dir), const_cast<char *>(type), flags, data);
  }
  static long umount(const char *dir, int flags = 0) { return sys_umount(const_cast<char *>(dir), flags); }
  static void close_fd(long fd) {
    EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
    host::run_task_work();
  }
  static super_block *sb_of(const char *name) {
    path p;
    if (kern_path(name, WALK_FOLLOW, &p))
      return nullptr;
    super_block *sb = p.dentry->d_sb;
    path_put(&p);
    return sb;
  }
  static bool exists(const char *name) {
    path p;
    if (kern_path(name, 0, &p))
      return false;
    path_put(&p);
    return true;
  }
  static std::string getcwd() {
    char buf[256];
    long n = sys_getcwd(buf, sizeof(buf));
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, static_cast<size_t>(n - 1));
  }
  static void mkdir(const char *name) { ASSERT_EQ(sys_mkdir(name, 0755), 0) << name; }
  static void touch(const char *name) {
    long fd = sys_open(name, O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << name;
    close_fd(fd);
  }

  unsigned mounts_before = 0;
};

TEST_F(MountCalls, RamfsOnADirectoryThenUmount) {
  mkdir("/m");
  super_block *root_sb = sb_of("/");
  ASSERT_EQ(mount("none", "/m", "ramfs"), 0);
  EXPECT_NE(sb_of("/m"), root_sb);
  EXPECT_EQ(init_mnt_ns->mounts, mounts_before + 1);
  touch("/m/f");
  mkdir("/m/sub");
  ASSERT_EQ(sys_chdir("/m/sub"), 0);
  EXPECT_EQ(getcwd(), "/m/sub");  // the name crosses the mount
  EXPECT_EQ(umount("/m"), -EBUSY);  // the working directory is in it
  ASSERT_EQ(sys_chdir("/"), 0);
  long fd = sys_open("/m/f", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(umount("/m"), -EBUSY);  // and then an open file
  close_fd(fd);
  EXPECT_EQ(sys_oldumount(const_cast<char *>("/m")), 0);
  EXPECT_FALSE(exists("/m/f"));
  EXPECT_EQ(sb_of("/m"), root_sb);
  EXPECT_EQ(umount("/m"), -EINVAL);  // no longer a mount's root
}

TEST_F(MountCalls, ArgumentCopiesAndFlagRules) {
  mkdir("/a");
  std::string long_type(4096, 'x');
  // The kernel reads a whole page of data unless a fault stops it first.
  static char data[4096] = "mode=0755";
  struct {
    const char *type;
    unsigned long flags;
    void *data;
    long result;
  } cases[] = {
      {"ramfs", MS_MANDLOCK, nullptr, -EPERM},
      {"ramfs", 0x80000000ul, nullptr, -EINVAL},  // MS_NOUSER
      {long_type.c_str(), 0, nullptr, -EINVAL},   // 4,096 characters without the NUL
      {"nosuchfs", 0, nullptr, -ENODEV},
      {nullptr, 0, nullptr, -EINVAL},
      {"ramfs", 0xC0ED0000ul, data, 0},  // the old magic is dropped
  };
  for (const auto &c : cases) {
    long r = mount("none", "/a", c.type, c.flags, c.data);
    EXPECT_EQ(r, c.result) << (c.type ? std::string(c.type).substr(0, 16) : "(null)") << " " << c.flags;
    if (!r) {
      EXPECT_EQ(umount("/a"), 0);
    }
  }
  EXPECT_EQ(mount("none", "/nowhere", "ramfs"), -ENOENT);
  // A subtype is what follows the type's first dot; a dot at the end is refused.
  ASSERT_EQ(mount("none", "/a", "subfs.inner"), 0);
  EXPECT_STREQ(sb_of("/a")->s_subtype, "inner");
  EXPECT_EQ(umount("/a"), 0);
  ASSERT_EQ(mount("none", "/a", "subfs"), 0);
  EXPECT_STREQ(sb_of("/a")->s_subtype, "");
  EXPECT_EQ(umount("/a"), 0);
  EXPECT_EQ(mount("none", "/a", "subfs."), -EINVAL);
  EXPECT_EQ(mount("none", "/a", "ramfs.x"), -ENODEV);

  // Data whose first byte cannot be read is EFAULT; data that ends before an
  // unreadable byte is taken as far as it goes.
  host::user_fault_from(data);
  EXPECT_EQ(mount("none", "/a", "ramfs", 0, data), -EFAULT);
  host::user_fault_from(data + 10);
  EXPECT_EQ(mount("none", "/a", "ramfs", 0, data), 0);
  host::user_fault_from(nullptr);
  EXPECT_EQ(umount("/a"), 0);

  // umount2 takes only its four flags; both calls need CAP_SYS_ADMIN.
  ASSERT_EQ(mount("none", "/a", "ramfs"), 0);
  EXPECT_EQ(umount("/a", 0x10), -EINVAL);
  host::fs_cred.caps = ~0ull & ~(1ull << 21);
  EXPECT_EQ(mount("none", "/a", "ramfs"), -EPERM);
  EXPECT_EQ(umount("/a"), -EPERM);
  host::fs_cred.caps = ~0ull;
  EXPECT_EQ(umount("/a", MNT_FORCE), 0);
}

TEST_F(MountCalls, LazyUnmountKeepsOpenFilesWorking) {
  mkdir("/lz");
  ASSERT_EQ(mount("none", "/lz", "ramfs"), 0);
  touch("/lz/top");
  mkdir("/lz/d");
  ASSERT_EQ(mount("none", "/lz/d", "ramfs"), 0);  // a child goes with it
  touch("/lz/d/f");
  long fd = sys_open("/lz/d/f", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sys_chdir("/lz"), 0);
  EXPECT_EQ(umount("/lz", MNT_DETACH), 0);
  EXPECT_EQ(init_mnt_ns->mounts, mounts_before);
  EXPECT_FALSE(exists("/lz/top"));
  // Still usable through the working directory and the open file; the child
  // was taken off its parent.
  EXPECT_TRUE(exists("top"));
  EXPECT_TRUE(exists("d"));
  EXPECT_FALSE(exists("d/f"));
  EXPECT_EQ(sys_lseek(static_cast<unsigned>(fd), 0, SEEK_END), 0);
  long live = host::kmalloc_live();
  ASSERT_EQ(sys_chdir("/"), 0);
  close_fd(fd);
  while (host::rcu_pending())
    host::rcu_grace_period();
  EXPECT_LT(host::kmalloc_live(), live);  // the mounts went with their last users
}

TEST_F(MountCalls, ExpiryNeedsTwoUnusedPasses) {
  mkdir("/ex");
  ASSERT_EQ(mount("none", "/ex", "ramfs"), 0);
  EXPECT_EQ(umount("/ex", MNT_EXPIRE | MNT_DETACH), -EINVAL);
  EXPECT_EQ(umount("/ex", MNT_EXPIRE), -EAGAIN);
  // A walk through the mount in between clears the mark.
  EXPECT_TRUE(exists("/ex/."));
  EXPECT_EQ(umount("/ex", MNT_EXPIRE), -EAGAIN);
  long fd = sys_open("/ex", O_RDONLY | O_DIRECTORY, 0);
  EXPECT_EQ(umount("/ex", MNT_EXPIRE), -EBUSY);
  close_fd(fd);
  EXPECT_EQ(umount("/ex", MNT_EXPIRE), -EAGAIN);
  EXPECT_EQ(umount("/ex", MNT_EXPIRE), 0);
}

TEST_F(MountCalls, RemountsAndLockedFlags) {
  mkdir("/rm");
  ASSERT_EQ(mount("none", "/rm", "ramfs"), 0);
  long fd = sys_open("/rm/w", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // A bind remount read-only waits for no writer: it fails while one is there.
  EXPECT_EQ(mount(nullptr, "/rm", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), -EBUSY);
  close_fd(fd);
  EXPECT_EQ(mount(nullptr, "/rm", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), 0);
  EXPECT_EQ(sys_open("/rm/x", O_CREAT | O_WRONLY, 0644), -EROFS);
  EXPECT_EQ(mount(nullptr, "/rm", nullptr, MS_REMOUNT | MS_BIND), 0);
  touch("/rm/x");
  // A remount of the super block itself.
  EXPECT_EQ(mount(nullptr, "/rm", nullptr, MS_REMOUNT | MS_RDONLY), 0);
  EXPECT_TRUE(sb_of("/rm")->s_flags & SBF_RDONLY);
  EXPECT_EQ(mount(nullptr, "/rm", nullptr, MS_REMOUNT), 0);
  EXPECT_FALSE(sb_of("/rm")->s_flags & SBF_RDONLY);
  // A locked flag cannot be cleared; only a mount's root can be remounted.
  path p;
  ASSERT_EQ(kern_path("/rm", WALK_FOLLOW, &p), 0);
  p.mnt->mnt_flags |= MNTF_LOCK_NODEV | MNTF_NODEV;
  EXPECT_EQ(mount(nullptr, "/rm", nullptr, MS_REMOUNT | MS_BIND), -EPERM);
  EXPECT_EQ(mount(nullptr, "/rm", nullptr, MS_REMOUNT | MS_BIND | MS_NODEV), 0);
  p.mnt->mnt_flags &= ~(MNTF_LOCK_NODEV | MNTF_NODEV);
  path_put(&p);
  mkdir("/rm/sub");
  EXPECT_EQ(mount(nullptr, "/rm/sub", nullptr, MS_REMOUNT), -EINVAL);
  // Propagation types: private is kept; shared needs peer groups.
  EXPECT_EQ(mount(nullptr, "/rm", nullptr, MS_PRIVATE | MS_REC), 0);
  EXPECT_EQ(mount(nullptr, "/rm", nullptr, MS_PRIVATE | MS_SHARED), -EINVAL);
  EXPECT_EQ(mount(nullptr, "/rm/sub", nullptr, MS_PRIVATE), -EINVAL);
  EXPECT_EQ(umount("/rm"), 0);
}

TEST_F(MountCalls, BindsMovesAndTheSameFileSystemTwice) {
  mkdir("/src");
  mkdir("/src/in");
  touch("/src/file");
  mkdir("/dst");
  EXPECT_EQ(mount("/src", "/dst", nullptr, MS_BIND), 0);
  EXPECT_TRUE(exists("/dst/file"));
  EXPECT_EQ(mount("/src", "/dst/file", nullptr, MS_BIND), -ENOTDIR);  // a directory onto a file
  EXPECT_EQ(mount("", "/dst", nullptr, MS_BIND), -EINVAL);

  // Recursive binds take the mounts below along.
  ASSERT_EQ(mount("none", "/src/in", "ramfs"), 0);
  touch("/src/in/deep");
  mkdir("/rb");
  EXPECT_EQ(mount("/src", "/rb", nullptr, MS_BIND | MS_REC), 0);
  EXPECT_TRUE(exists("/rb/in/deep"));
  EXPECT_EQ(umount("/rb", MNT_DETACH), 0);
  EXPECT_FALSE(exists("/rb/in/deep"));

  // Moves: into itself is ELOOP; elsewhere the tree goes along.
  EXPECT_EQ(mount("/dst", "/dst/in", nullptr, MS_MOVE), -ELOOP);
  mkdir("/moved");
  EXPECT_EQ(mount("/src/in", "/moved", nullptr, MS_MOVE), 0);
  EXPECT_TRUE(exists("/moved/deep"));
  EXPECT_FALSE(exists("/src/in/deep"));
  EXPECT_EQ(mount("/src/in", "/moved", nullptr, MS_MOVE), -EINVAL);  // not a mount's root
  EXPECT_EQ(umount("/moved"), 0);
  EXPECT_EQ(umount("/dst"), 0);

  // The same super block again on its own root is EBUSY; elsewhere it is fine.
  mkdir("/s1");
  mkdir("/s2");
  ASSERT_EQ(mount("x", "/s1", "singlefs"), 0);
  EXPECT_EQ(mount("x", "/s1", "singlefs"), -EBUSY);
  EXPECT_EQ(mount("x", "/s2", "singlefs"), 0);
  EXPECT_EQ(sb_of("/s1"), sb_of("/s2"));
  EXPECT_EQ(umount("/s2"), 0);
  EXPECT_EQ(umount("/s1"), 0);
}

TEST_F(MountCalls, CallersRootAndPivotRoot) {
  mkdir("/nr");
  ASSERT_EQ(mount("none", "/nr", "ramfs"), 0);
  // Unmounting the caller's root makes it read-only instead.
  ASSERT_EQ(sys_chroot("/nr"), 0);
  ASSERT_EQ(sys_chdir("/"), 0);
  EXPECT_EQ(umount("/"), 0);
  EXPECT_TRUE(sb_of("/")->s_flags & SBF_RDONLY);
  EXPECT_EQ(sys_mkdir("/x", 0755), -EROFS);
  EXPECT_EQ(mount(nullptr, "/", nullptr, MS_REMOUNT), 0);
  EXPECT_EQ(sys_mkdir("/x", 0755), 0);
  reset_root();
  EXPECT_EQ(umount("/nr"), 0);

  // pivot_root inside a chroot whose root is a mount: put_old must lie under
  // new_root; then the new root takes the old one's place.
  mkdir("/pr");
  ASSERT_EQ(mount("none", "/pr", "ramfs"), 0);
  mkdir("/pr/new");
  mkdir("/pr/other");
  ASSERT_EQ(mount("none", "/pr/new", "ramfs"), 0);
  ASSERT_EQ(mount("none", "/pr/other", "ramfs"), 0);
  mkdir("/pr/new/old");
  touch("/pr/new/marker");
  ASSERT_EQ(sys_chroot("/pr"), 0);
  ASSERT_EQ(sys_chdir("/"), 0);
  EXPECT_EQ(sys_pivot_root("/new", "/other"), -EINVAL);
  EXPECT_EQ(sys_pivot_root("/", "/new/old"), -EBUSY);
  host::fs_cred.caps = 0;
  EXPECT_EQ(sys_pivot_root("/new", "/new/old"), -EPERM);
  host::fs_cred.caps = ~0ull;
  EXPECT_EQ(sys_pivot_root("/new", "/new/old"), 0);
  EXPECT_TRUE(exists("/marker"));      // the root is the new one
  EXPECT_TRUE(exists("/old/other"));   // the old root hangs at put_old
  EXPECT_EQ(getcwd(), "/");
  reset_root();
  EXPECT_TRUE(exists("/pr/marker"));
  EXPECT_EQ(umount("/pr", MNT_DETACH), 0);
}

}  // namespace
