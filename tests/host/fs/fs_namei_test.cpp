// The path walk, opening by path and the descriptor-based transfers on the
// host, over ramfs as the root file system: a table of walks, link limits,
// name lengths, creation targets, mount crossing, an automount loop, the open
// flag rules with permissions and limits, and the argument checks of read,
// write and seek.
#include <gtest/gtest.h>

#include <host/fs.h>
#include <host/services.h>
#include <string>
#include <utility>
#include <vector>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/fs_struct.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/radix-tree.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/syscalls.h>
#include <zavik/uio.h>

using namespace zavik;

namespace zavik {
long sys_openat(int dfd, const char __user *filename, int flags, umode_t mode);
long sys_read(unsigned int fd, char __user *buf, size_t count);
long sys_readv(unsigned long fd, const iovec __user *vec, unsigned long vlen);
long sys_pread64(unsigned int fd, char __user *buf, size_t count, unsigned long, unsigned long high,
                 unsigned long low);
long sys_lseek(unsigned int fd, long offset, unsigned int whence);
long sys_sendfile(int out_fd, int in_fd, s32 __user *offset, size_t count);
long sys_copy_file_range(int fd_in, loff_t __user *off_in, int fd_out, loff_t __user *off_out, size_t len,
                         unsigned int flags);
long sys_umount(char __user *name, int flags);
}  // namespace zavik

namespace {

// Regular files whose data is a fixed buffer in the inode, so transfers and
// seeks have something to work on.
constexpr size_t MEM_SIZE = 4096;
ssize_t mem_read(file *f, char __user *buf, size_t n, loff_t *pos) {
  return simple_read_from_buffer(buf, n, pos, f->f_inode->i_private, static_cast<size_t>(f->f_inode->i_size));
}
ssize_t mem_write(file *f, const char __user *buf, size_t n, loff_t *pos) {
  ssize_t r = simple_write_to_buffer(f->f_inode->i_private, MEM_SIZE, pos, buf, n);
  if (r > 0 && *pos > f->f_inode->i_size)
    f->f_inode->i_size = *pos;
  return r;
}
const file_operations mem_fops = {.llseek = generic_file_llseek, .read = mem_read, .write = mem_write};

// Operations that record, by name, whether the super block's write level
// (the freeze protection) was held when they ran.
std::vector<std::pair<std::string, bool>> guarded_calls;
bool write_level_held(inode *in) { return rwsem_is_locked(&in->i_sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]); }
ssize_t guarded_write(file *f, const char __user *, size_t n, loff_t *) {
  guarded_calls.push_back({"write", write_level_held(file_inode(f))});
  return static_cast<ssize_t>(n);
}
long guarded_fallocate(file *f, int, loff_t, loff_t) {
  guarded_calls.push_back({"fallocate", write_level_held(file_inode(f))});
  return 0;
}
int guarded_setattr(dentry *d, iattr *attr) {
  guarded_calls.push_back({"setattr", write_level_held(d->d_inode)});
  return simple_setattr(d, attr);
}
const file_operations guarded_fops = {.write = guarded_write, .fallocate = guarded_fallocate};
const inode_operations guarded_iops = {.setattr = guarded_setattr};

class Namei : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    radix_tree_init();
    dcache_init_early();
    inode_init_early();
    host::fs_setup();
    vfs_caches_init();
    mkdir("/a");
    mkdir("/a/d");
    creat("/a/b", 0644);
    symlink("/a/d", "/dlink");
    symlink("/loop", "/loop");
    // l0 -> l1 -> ... -> l40 -> /a/d: l1 ends a chain of 40 links, l0 one of 41.
    for (int i = 0; i <= 40; i++) {
      std::string target = i == 40 ? "/a/d" : "/l" + std::to_string(i + 1);
      symlink(target.c_str(), ("/l" + std::to_string(i)).c_str());
    }
  }

  void SetUp() override {
    host::fs_cred = host::root();
    // A test that stopped at a failed check may have left a rule on.
    sysctl_protected_symlinks = sysctl_protected_hardlinks = sysctl_protected_fifos = sysctl_protected_regular = 0;
  }
  void TearDown() override { host::run_task_work(); }

  static void mkdir(const char *name) {
    path parent;
    dentry *d = kern_path_create(AT_FDCWD, name, &parent, WALK_DIRECTORY);
    ASSERT_FALSE(IS_ERR(d)) << name;
    inode *dir = parent.dentry->d_inode;
    ASSERT_EQ(dir->i_op->mkdir(dir, d, 0755), 0);
    done_path_create(&parent, d);
  }

  static void symlink(const char *target, const char *name) {
    path parent;
    dentry *d = kern_path_create(AT_FDCWD, name, &parent, 0);
    ASSERT_FALSE(IS_ERR(d)) << name;
    inode *dir = parent.dentry->d_inode;
    ASSERT_EQ(dir->i_op->symlink(dir, d, target), 0);
    done_path_create(&parent, d);
  }

  static void creat(const char *name, umode_t mode) {
    long fd = sys_open(name, O_CREAT | O_WRONLY, mode);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
    host::run_task_work();
  }

  // A file with mem_fops and its owner and mode set.
  static void mem_file(const char *name, u32 uid, umode_t mode) {
    creat(name, mode);
    path p;
    ASSERT_EQ(kern_path(name, 0, &p), 0);
    inode *inode = p.dentry->d_inode;
    inode->i_fop = &mem_fops;
    inode->i_uid = uid;
    inode->i_mode = static_cast<umode_t>(S_IFREG | mode);
    if (!inode->i_private)
      inode->i_private = kzalloc(MEM_SIZE, GFP_KERNEL);
    path_put(&p);
  }

  static int lookup(const char *name, unsigned flags, dentry **result = nullptr) {
    path p;
    int err = kern_path(name, flags, &p);
    if (!err) {
      if (result)
        *result = p.dentry;
      path_put(&p);
    }
    return err;
  }

  static dentry *dentry_of(const char *name) {
    dentry *d = nullptr;
    EXPECT_EQ(lookup(name, WALK_FOLLOW, &d), 0) << name;
    return d;
  }
};

TEST_F(Namei, WalkTable) {
  dentry *root = current->fs->root.dentry;
  dentry *dir_d = dentry_of("/a/d");
  struct {
    const char *name;
    unsigned flags;
    int result;
    dentry *end;  // where a successful walk ends
  } cases[] = {
      {"/", 0, 0, root},
      {"////", 0, 0, root},
      {"/..", 0, 0, root},
      {"/a/../..", 0, 0, root},
      {"/a//d/", 0, 0, dir_d},
      {"/a/./d", 0, 0, dir_d},
      {"/a//b/", 0, -ENOTDIR, nullptr},  // a trailing slash wants a directory
      {"/a/b/c", 0, -ENOTDIR, nullptr},
      {"/a/nothing", 0, -ENOENT, nullptr},
      {"/dlink/", 0, 0, dir_d},           // a trailing slash follows the link
      {"/dlink", WALK_FOLLOW, 0, dir_d},
      {"/l1", WALK_FOLLOW, 0, dir_d},     // 40 links
      {"/l0", WALK_FOLLOW, -ELOOP, nullptr},
      {"/l0/", 0, -ELOOP, nullptr},
      {"/loop", WALK_FOLLOW, -ELOOP, nullptr},
      {"/a/b", WALK_DIRECTORY, -ENOTDIR, nullptr},
  };
  for (const auto &c : cases) {
    dentry *end = nullptr;
    EXPECT_EQ(lookup(c.name, c.flags, &end), c.result) << c.name;
    if (!c.result) {
      EXPECT_EQ(end, c.end) << c.name;
    }
  }
  // Without WALK_FOLLOW a final link is the result itself.
  dentry *link = nullptr;
  ASSERT_EQ(lookup("/dlink", 0, &link), 0);
  EXPECT_TRUE(d_is_symlink(link));
}

// Following a link and reading it stamp the link's access time (once each
// here: the mount's relative-time rule skips a stamp already newer than the
// link's change).
TEST_F(Namei, FollowedAndReadLinksGetAccessTimes) {
  symlink("/a/d", "/atime-followed");
  symlink("/a/d", "/atime-read");
  dentry *followed = nullptr, *read = nullptr;
  ASSERT_EQ(lookup("/atime-followed", 0, &followed), 0);
  ASSERT_EQ(lookup("/atime-read", 0, &read), 0);
  const s64 followed_before = followed->d_inode->i_atime.tv_sec, read_before = read->d_inode->i_atime.tv_sec;
  EXPECT_EQ(dentry_of("/atime-followed/"), dentry_of("/a/d"));
  char buf[16];
  EXPECT_EQ(sys_readlink("/atime-read", buf, sizeof(buf)), 4);
  EXPECT_GT(followed->d_inode->i_atime.tv_sec, followed_before);
  EXPECT_GT(read->d_inode->i_atime.tv_sec, read_before);
}

// Writes, vector writes, space changes and ftruncate of a regular file run
// inside the super block's write level, and leave it.
TEST_F(Namei, DataChangesHoldTheFreezeProtection) {
  creat("/guarded", 0644);
  dentry *d = dentry_of("/guarded");
  d->d_inode->i_fop = &guarded_fops;
  d->d_inode->i_op = &guarded_iops;
  guarded_calls.clear();
  long fd = sys_open("/guarded", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  char data[2] = {'a', 'b'};
  iovec v = {data, sizeof(data)};
  EXPECT_EQ(sys_write(static_cast<unsigned>(fd), data, 2), 2);
  EXPECT_EQ(sys_writev(static_cast<unsigned long>(fd), &v, 1), 2);
  EXPECT_EQ(sys_fallocate(static_cast<int>(fd), 0, 0, 0, 0, 16), 0);
  EXPECT_EQ(sys_ftruncate(static_cast<unsigned>(fd), 1), 0);
  EXPECT_FALSE(write_level_held(d->d_inode));
  EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  host::run_task_work();
  using call = std::pair<std::string, bool>;
  EXPECT_EQ(guarded_calls, (std::vector<call>{{"write", true}, {"write", true}, {"fallocate", true}, {"setattr", true}}));
}

TEST_F(Namei, NamesAndRelativeWalks) {
  // An empty name is ENOENT unless allowed, and then names the base itself.
  path p;
  EXPECT_EQ(user_path_at(AT_FDCWD, "", 0, &p), -ENOENT);
  ASSERT_EQ(user_path_at(AT_FDCWD, "", WALK_EMPTY, &p), 0);
  EXPECT_TRUE(path_equal(&p, &current->fs->pwd));
  path_put(&p);

  // 4,095 bytes are a name (that does not exist); 4,096 are too long.
  std::string ok_len = "/";
  while (ok_len.size() < PATH_MAX - 1)
    ok_len += "a/";
  ok_len.resize(PATH_MAX - 1);
  EXPECT_NE(user_path_at(AT_FDCWD, ok_len.c_str(), 0, &p), -ENAMETOOLONG);
  std::string too_long = ok_len + "a";
  EXPECT_EQ(user_path_at(AT_FDCWD, too_long.c_str(), 0, &p), -ENAMETOOLONG);

  // A walk relative to the working directory, and to a descriptor.
  ASSERT_EQ(sys_chdir("/a"), 0);
  EXPECT_EQ(lookup("d", 0), 0);
  EXPECT_EQ(lookup("b", WALK_DIRECTORY), -ENOTDIR);
  long fd = sys_open("/a/d", O_RDONLY | O_DIRECTORY, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(user_path_at(static_cast<int>(fd), "..", 0, &p), 0);
  EXPECT_EQ(p.dentry, dentry_of("/a"));
  path_put(&p);
  EXPECT_EQ(user_path_at(77, "x", 0, &p), -EBADF);
  ASSERT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  ASSERT_EQ(sys_chdir("/"), 0);

  // lookup_one_len takes one plain name only.
  dentry *a = dentry_of("/a");
  inode_lock(a->d_inode);
  EXPECT_EQ(PTR_ERR(lookup_one_len(".", a, 1)), -EACCES);
  EXPECT_EQ(PTR_ERR(lookup_one_len("d/b", a, 3)), -EACCES);
  dentry *d = lookup_one_len("d", a, 1);
  EXPECT_EQ(d, dentry_of("/a/d"));
  dput(d);
  inode_unlock(a->d_inode);
}

TEST_F(Namei, CreationTargets) {
  path parent;
  // mkdir may name a new directory with a trailing slash; mknod may not.
  dentry *d = kern_path_create(AT_FDCWD, "/a/newdir/", &parent, WALK_DIRECTORY);
  ASSERT_FALSE(IS_ERR(d));
  EXPECT_TRUE(d_is_negative(d));
  done_path_create(&parent, d);
  EXPECT_EQ(PTR_ERR(kern_path_create(AT_FDCWD, "/a/newnode/", &parent, 0)), -ENOENT);
  EXPECT_EQ(PTR_ERR(kern_path_create(AT_FDCWD, "/a/b", &parent, 0)), -EEXIST);
  EXPECT_EQ(PTR_ERR(kern_path_create(AT_FDCWD, "/a/..", &parent, WALK_DIRECTORY)), -EEXIST);
  EXPECT_EQ(PTR_ERR(kern_path_create(AT_FDCWD, "/", &parent, WALK_DIRECTORY)), -EEXIST);
  // Nothing stays locked or referenced behind a failure.
  EXPECT_FALSE(rwsem_is_locked(&dentry_of("/a")->d_inode->i_rwsem));
}

TEST_F(Namei, MountCrossing) {
  mkdir("/mnt");
  file_system_type *type = get_fs_type("ramfs");
  ASSERT_NE(type, nullptr);
  vfsmount *m = vfs_kern_mount(type, 0, "ramfs", nullptr);
  ASSERT_FALSE(IS_ERR(m));
  path mp;
  ASSERT_EQ(kern_path("/mnt", 0, &mp), 0);
  mountpoint *point = get_mountpoint(mp.dentry);
  ASSERT_FALSE(IS_ERR(point));
  attach_mnt(real_mount(m), real_mount(mp.mnt), point);
  path_put(&mp);

  path p;
  ASSERT_EQ(kern_path("/mnt", 0, &p), 0);
  EXPECT_EQ(p.mnt, m);
  EXPECT_EQ(p.dentry, m->mnt_root);
  path_put(&p);
  // ".." from the mounted root leaves the mount for the mount point's parent.
  ASSERT_EQ(kern_path("/mnt/..", 0, &p), 0);
  EXPECT_TRUE(path_equal(&p, &current->fs->root));
  path_put(&p);
  // A walk rooted in the mount cannot climb out of it.
  ASSERT_EQ(vfs_path_lookup(m->mnt_root, m, "../..", 0, &p), 0);
  EXPECT_EQ(p.dentry, m->mnt_root);
  path_put(&p);
}

// An automount point whose every mount is another: a fresh ramfs whose root
// is an automount point again. The routine gives up with EMLINK after 100
// mounts, so a walk that never counts them still ends.
int automounts;
vfsmount *mount_another(path *p);
const dentry_operations trigger_ops = {
    .d_revalidate = nullptr,
    .d_weak_revalidate = nullptr,
    .d_hash = nullptr,
    .d_compare = nullptr,
    .d_delete = always_delete_dentry,
    .d_init = nullptr,
    .d_release = nullptr,
    .d_prune = nullptr,
    .d_iput = nullptr,
    .d_automount = mount_another,
};

void make_trigger(dentry *d) {
  d->d_op = &trigger_ops;
  d->d_flags |= DENTRY_NEED_AUTOMOUNT;
}

vfsmount *mount_another(path *) {
  if (++automounts > 100)
    return ERR_PTR<vfsmount>(-EMLINK);
  file_system_type *type = get_fs_type("ramfs");
  vfsmount *m = vfs_kern_mount(type, 0, "ramfs", nullptr);
  put_filesystem(type);
  if (IS_ERR(m))
    return m;
  make_trigger(m->mnt_root);
  return mntget(m);  // the walk's reference beside the one the added mount keeps
}

// Each automount a walk triggers counts against the link limit of 40, with
// the links it followed: the loop ends in ELOOP. The point is the root of a
// ramfs mounted on /auto for each case; the mounts the loop made stay on it
// (one umount each takes them off again, the base's last).
TEST_F(Namei, AutomountLoopEndsAtTheLinkLimit) {
  mkdir("/auto");
  symlink("/auto", "/autolink");
  const struct {
    const char *name;
    unsigned flags;
    int result, mounts;
  } cases[] = {
      {"/auto", 0, 0, 0},  // a look at the point itself mounts nothing
      {"/auto", WALK_AUTOMOUNT, -ELOOP, 39},
      {"/auto/", 0, -ELOOP, 39},
      {"/auto/x", 0, -ELOOP, 39},
      {"/autolink", WALK_FOLLOW | WALK_AUTOMOUNT, -ELOOP, 38},  // the link counted first
  };
  for (const auto &c : cases) {
    ASSERT_EQ(sys_mount(const_cast<char *>("none"), const_cast<char *>("/auto"), const_cast<char *>("ramfs"), 0,
                        nullptr),
              0);
    make_trigger(dentry_of("/auto"));
    automounts = 0;
    EXPECT_EQ(lookup(c.name, c.flags), c.result) << c.name;
    EXPECT_EQ(automounts, c.mounts) << c.name;
    int umounts = 0;
    while (umounts <= 101 && sys_umount(const_cast<char *>("/auto"), 2 /* MNT_DETACH */) == 0)
      umounts++;
    host::run_task_work();
    EXPECT_EQ(umounts, c.mounts + 1) << c.name;
  }
}

TEST_F(Namei, ProtectedLinksAndFiles) {
  mkdir("/tmp");
  path p;
  ASSERT_EQ(kern_path("/tmp", 0, &p), 0);
  p.dentry->d_inode->i_mode = S_IFDIR | 01777;
  path_put(&p);
  symlink("/a/d", "/tmp/other");
  ASSERT_EQ(kern_path("/tmp/other", 0, &p), 0);
  p.dentry->d_inode->i_uid = 1001;
  path_put(&p);

  host::fs_cred = host::user(1000);
  EXPECT_EQ(lookup("/tmp/other", WALK_FOLLOW), 0);
  sysctl_protected_symlinks = 1;
  EXPECT_EQ(lookup("/tmp/other", WALK_FOLLOW), -EACCES);
  host::fs_cred.fsuid = 1001;  // the link's owner may follow it
  EXPECT_EQ(lookup("/tmp/other", WALK_FOLLOW), 0);
  sysctl_protected_symlinks = 0;

  // An existing file of another user in the sticky directory, opened with O_CREAT.
  host::fs_cred = host::root();
  mem_file("/tmp/theirs", 1001, 0666);
  host::fs_cred = host::user(1000);
  long fd = sys_open("/tmp/theirs", O_CREAT | O_RDWR, 0644);
  EXPECT_GE(fd, 0);
  if (fd >= 0)
    sys_close(static_cast<unsigned>(fd));
  sysctl_protected_regular = 1;
  EXPECT_EQ(sys_open("/tmp/theirs", O_CREAT | O_RDWR, 0644), -EACCES);
  EXPECT_GE(fd = sys_open("/tmp/theirs", O_RDWR, 0), 0);  // without O_CREAT the rule does not apply
  if (fd >= 0)
    sys_close(static_cast<unsigned>(fd));
  sysctl_protected_regular = 0;

  // With protected_hardlinks, a file the caller could not read and write is
  // no link source unless the caller owns it.
  host::fs_cred = host::root();
  mem_file("/tmp/setuid", 0, 04755);
  host::fs_cred = host::user(1000);
  ASSERT_EQ(kern_path("/tmp/setuid", 0, &p), 0);
  EXPECT_EQ(may_linkat(&p), 0);
  sysctl_protected_hardlinks = 1;
  EXPECT_EQ(may_linkat(&p), -EPERM);
  sysctl_protected_hardlinks = 0;
  path_put(&p);
}

TEST_F(Namei, OpenFlagRules) {
  struct {
    const char *name;
    int flags;
    long result;
  } cases[] = {
      {"/a/b", O_CREAT | O_EXCL | O_WRONLY, -EEXIST},
      {"/a/new/", O_CREAT | O_WRONLY, -EISDIR},
      {"/a/b/", O_RDONLY, -ENOTDIR},
      {"/a/d", O_WRONLY, -EISDIR},
      {"/a/d", O_CREAT | O_RDONLY, -EISDIR},
      {"/dlink", O_RDONLY | O_NOFOLLOW, -ELOOP},
      {"/a/b", O_RDONLY | O_DIRECTORY, -ENOTDIR},
      {"/a/missing", O_RDONLY, -ENOENT},
      {"/a", O_TMPFILE | O_RDONLY, -EINVAL},  // no write access asked
      {"/a", O_TMPFILE | O_CREAT | O_RDWR, -EINVAL},
      {"/a", O_TMPFILE | O_RDWR, -EOPNOTSUPP},  // ramfs makes no unnamed files
  };
  for (const auto &c : cases)
    EXPECT_EQ(sys_open(c.name, c.flags, 0644), c.result) << c.name << " " << std::hex << c.flags;

  // A path-only open of a link is the link itself, with no I/O at all.
  long fd = sys_open("/dlink", O_PATH | O_NOFOLLOW | O_CREAT | O_TRUNC, 0);
  ASSERT_GE(fd, 0);
  file *f = fget_raw(static_cast<unsigned>(fd));
  EXPECT_EQ(f->f_mode, FMODE_PATH);
  EXPECT_EQ(f->f_op, &empty_file_operations);
  EXPECT_TRUE(d_is_symlink(f->f_path.dentry));
  fput(f);
  char c;
  EXPECT_EQ(sys_read(static_cast<unsigned>(fd), &c, 1), -EBADF);
  EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);

  // O_CREAT makes the file with the umask applied; O_CLOEXEC marks the descriptor.
  fd = sys_open("/a/made", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(get_close_on_exec(static_cast<unsigned>(fd)));
  EXPECT_EQ(dentry_of("/a/made")->d_inode->i_mode, S_IFREG | 0644);
  EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);

  // A node without file operations: ENODEV, and the warning names its fixed site.
  creat("/a/noops", 0644);
  dentry_of("/a/noops")->d_inode->i_fop = nullptr;
  host::reset_warnings();
  EXPECT_EQ(sys_open("/a/noops", O_RDONLY, 0), -ENODEV);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_STREQ(host::warnings.file, "fs/open");
  EXPECT_EQ(host::warnings.line, 761);
}

TEST_F(Namei, OpenPermissionsAndLimits) {
  mem_file("/a/secret", 0, 0600);
  host::fs_cred = host::user(1000);
  EXPECT_EQ(sys_open("/a/secret", O_RDONLY, 0), -EACCES);
  host::fs_cred = host::root();
  long fd = sys_open("/a/secret", O_RDONLY, 0);
  EXPECT_GE(fd, 0);
  sys_close(static_cast<unsigned>(fd));

  // A running program cannot be opened for writing.
  path p;
  ASSERT_EQ(kern_path("/a/secret", 0, &p), 0);
  atomic_set(&p.dentry->d_inode->i_writecount, -1);
  EXPECT_EQ(sys_open("/a/secret", O_WRONLY, 0), -ETXTBSY);
  atomic_set(&p.dentry->d_inode->i_writecount, 0);
  path_put(&p);

  // With RLIMIT_NOFILE 64 the 65th descriptor cannot be had.
  host::run_task_work();
  host::fs_cred.nofile = 64;
  long fds[64];
  int n = 0;
  long r;
  while ((r = sys_open("/a/b", O_RDONLY, 0)) >= 0)
    fds[n++] = r;
  EXPECT_EQ(r, -EMFILE);
  ASSERT_EQ(n, 64);  // descriptors 0 to 63
  EXPECT_EQ(fds[63], 63);
  long files = get_nr_files();
  for (int i = 0; i < n; i++)
    sys_close(static_cast<unsigned>(fds[i]));
  host::run_task_work();
  EXPECT_EQ(get_nr_files(), files - n);
}

TEST_F(Namei, TransferChecks) {
  mem_file("/a/data", 0, 0644);
  long wfd = sys_open("/a/data", O_WRONLY | O_TRUNC, 0);
  ASSERT_GE(wfd, 0);
  char buf[8] = {};
  EXPECT_EQ(sys_read(static_cast<unsigned>(wfd), buf, 1), -EBADF);
  EXPECT_EQ(sys_write(static_cast<unsigned>(wfd), "hello", 5), 5);

  long fd = sys_open("/a/data", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  unsigned u = static_cast<unsigned>(fd);
  EXPECT_EQ(sys_write(u, "x", 1), -EBADF);
  EXPECT_EQ(sys_read(u, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "hel");
  EXPECT_EQ(sys_lseek(u, 0, SEEK_CUR), 3);
  // pread leaves the position alone; a negative position is refused.
  EXPECT_EQ(sys_pread64(u, buf, 2, 0, 0, 0), 2);
  EXPECT_EQ(sys_lseek(u, 0, SEEK_CUR), 3);
  EXPECT_EQ(sys_pread64(u, buf, 2, 0, 0xffffffffu, 0xfffffffeu), -EINVAL);

  static iovec vec[UIO_MAXIOV + 1];
  for (auto &v : vec)
    v = {buf, 1};
  EXPECT_EQ(sys_readv(u, vec, UIO_MAXIOV + 1), -EINVAL);
  EXPECT_EQ(sys_readv(u, vec, 0), 0);
  vec[1].iov_len = static_cast<size_t>(-1);
  EXPECT_EQ(sys_readv(u, vec, 2), -EINVAL);
  vec[1].iov_len = 1;
  EXPECT_EQ(sys_readv(u, vec, 2), 2);  // "lo"

  EXPECT_EQ(sys_lseek(u, 0, SEEK_DATA), 0);
  EXPECT_EQ(sys_lseek(u, 5, SEEK_DATA), -ENXIO);  // at the end of file
  EXPECT_EQ(sys_lseek(u, 1, SEEK_HOLE), 5);
  EXPECT_EQ(sys_lseek(u, 0, 5), -EINVAL);
  EXPECT_EQ(sys_lseek(99, 0, SEEK_SET), -EBADF);
  sys_close(u);
  sys_close(static_cast<unsigned>(wfd));
}

TEST_F(Namei, SendfileAndCopyRange) {
  mem_file("/a/src", 0, 0644);
  long w = sys_open("/a/src", O_WRONLY, 0);
  ASSERT_GE(w, 0);
  ASSERT_EQ(sys_write(static_cast<unsigned>(w), "hello world", 11), 11);
  sys_close(static_cast<unsigned>(w));
  mem_file("/a/dst", 0, 0644);
  long in = sys_open("/a/src", O_RDONLY, 0);
  long out = sys_open("/a/dst", O_WRONLY, 0);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  int i = static_cast<int>(in), o = static_cast<int>(out);

  // Without an offset the input's position moves; with one, only the offset.
  EXPECT_EQ(sys_sendfile(o, i, nullptr, 5), 5);
  EXPECT_EQ(sys_lseek(static_cast<unsigned>(in), 0, SEEK_CUR), 5);
  s32 off = 6;
  EXPECT_EQ(sys_sendfile(o, i, &off, 100), 5);
  EXPECT_EQ(off, 11);
  EXPECT_EQ(sys_lseek(static_cast<unsigned>(in), 0, SEEK_CUR), 5);
  dentry *dst = dentry_of("/a/dst");
  EXPECT_EQ(dst->d_inode->i_size, 10);
  EXPECT_EQ(std::string(static_cast<char *>(dst->d_inode->i_private), 10), "helloworld");
  off = 0x7fffffff;
  EXPECT_EQ(sys_sendfile(o, i, &off, 1), -EOVERFLOW);
  EXPECT_EQ(sys_sendfile(i, o, nullptr, 1), -EBADF);  // input not open for reading

  loff_t pin = 6, pout = 0;
  EXPECT_EQ(sys_copy_file_range(i, &pin, o, &pout, 5, 1), -EINVAL);
  EXPECT_EQ(sys_copy_file_range(i, &pin, o, &pout, 5, 0), 5);
  EXPECT_EQ(pin, 11);
  EXPECT_EQ(pout, 5);
  EXPECT_EQ(std::string(static_cast<char *>(dst->d_inode->i_private), 10), "worldworld");
  long app = sys_open("/a/dst", O_WRONLY | O_APPEND, 0);
  ASSERT_GE(app, 0);
  EXPECT_EQ(sys_copy_file_range(i, &pin, static_cast<int>(app), nullptr, 1, 0), -EBADF);
  sys_close(static_cast<unsigned>(app));
  sys_close(static_cast<unsigned>(in));
  sys_close(static_cast<unsigned>(out));
}

}  // namespace
