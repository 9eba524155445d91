// Directory reading, path names and getcwd, fcntl and ioctl on the host, over
// ramfs as the root file system: the big-endian directory records and their
// offset chain, short buffers, faults and signals; deleted and unreachable
// names; the fcntl flag, descriptor, owner and hint rules; the file layer's
// ioctl commands with a small fixture for extent maps and notification lists.
#include <gtest/gtest.h>

#include <host/fs.h>
#include <host/uaccess.h>
#include <map>
#include <string>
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
#include <zavik/seq_file.h>
#include <zavik/syscalls.h>

using namespace zavik;

namespace zavik {
long sys_getdents64(unsigned int fd, void __user *dirent, unsigned int count);
long sys_getdents(unsigned int fd, void __user *dirent, unsigned int count);
long sys_old_readdir(unsigned int fd, void __user *dirent, unsigned int count);
long sys_getcwd(char __user *buf, unsigned long size);
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_lseek(unsigned int fd, long offset, unsigned int whence);
}  // namespace zavik

namespace {

u64 be(const u8 *p, int n) {
  u64 v = 0;
  for (int i = 0; i < n; i++)
    v = (v << 8) | p[i];
  return v;
}

void put_be(u8 *p, int n, u64 v) {
  for (int i = n - 1; i >= 0; i--, v >>= 8)
    p[i] = static_cast<u8>(v);
}

struct dirent_rec {
  u64 ino;
  s64 off;
  unsigned reclen;
  unsigned type;
  std::string name;
};

// Splits a getdents64 (wide) or getdents buffer into its records.
std::vector<dirent_rec> parse(const u8 *buf, long n, bool wide) {
  std::vector<dirent_rec> out;
  for (long pos = 0; pos < n;) {
    const u8 *r = buf + pos;
    dirent_rec d;
    if (wide) {
      d = {be(r, 8), static_cast<s64>(be(r + 8, 8)), static_cast<unsigned>(be(r + 16, 2)), r[18],
           reinterpret_cast<const char *>(r + 19)};
    } else {
      unsigned reclen = static_cast<unsigned>(be(r + 8, 2));
      d = {be(r, 4), static_cast<s64>(be(r + 4, 4)), reclen, r[reclen - 1], reinterpret_cast<const char *>(r + 10)};
    }
    if (d.reclen == 0)
      break;
    out.push_back(d);
    pos += d.reclen;
  }
  return out;
}

// A directory whose walk emits a fixed table, for entries ramfs never makes.
struct fake_entry {
  const char *name;
  int len;
  u64 ino;
};
std::vector<fake_entry> fake_entries;
int fake_iterate(file *, dir_context *ctx) {
  while (ctx->pos < static_cast<loff_t>(fake_entries.size())) {
    const fake_entry &e = fake_entries[static_cast<size_t>(ctx->pos)];
    if (!dir_emit(ctx, e.name, e.len, e.ino, DT_REG))
      break;
    ctx->pos++;
  }
  return 0;
}
const file_operations fake_dir_fops = {.llseek = default_llseek, .iterate_shared = fake_iterate};

// A regular file with a notification list and an ioctl slot.
fasync_struct *fasync_list;
long last_ioctl_cmd;
int fixture_fasync(int fd, file *f, int on) { return fasync_helper(fd, f, on, &fasync_list); }
long fixture_ioctl(file *, unsigned cmd, unsigned long) {
  last_ioctl_cmd = cmd;
  return cmd == 0x1234 ? 7 : -ENOIOCTLCMD;
}
const file_operations fixture_fops = {.llseek = generic_file_llseek, .unlocked_ioctl = fixture_ioctl,
                                      .fasync = fixture_fasync};

// An inode whose extent map has three extents, the second delayed.
int fixture_fiemap(inode *, void *p, u64, u64) {
  auto *info = static_cast<fiemap_extent_info *>(p);
  int err = fiemap_check_flags(info, FIEMAP_FLAG_SYNC);
  if (err)
    return err;
  const u32 flags[3] = {0, FIEMAP_EXTENT_DELALLOC, FIEMAP_EXTENT_LAST};
  for (u64 i = 0; i < 3; i++) {
    int r = fiemap_fill_next_extent(info, i * 4096, 0x100000 + i * 4096, 4096, flags[i]);
    if (r)
      return r < 0 ? r : 0;
  }
  return 0;
}
inode_operations fixture_iops;

class Dir : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    radix_tree_init();
    dcache_init_early();
    inode_init_early();
    host::fs_setup();
    vfs_caches_init();
    fcntl_init();
  }

  void SetUp() override {
    host::fs_cred = host::root();
    path root = {init_mnt_ns->root ? &init_mnt_ns->root->mnt : nullptr, nullptr};
    root.dentry = root.mnt->mnt_root;
    set_fs_root(current->fs, &root);
    set_fs_pwd(current->fs, &root);
  }
  void TearDown() override {
    host::user_fault_from(nullptr);
    host::run_task_work();
  }

  static int open_fd(const char *name, int flags, umode_t mode = 0644) {
    long fd = sys_open(name, flags, mode);
    EXPECT_GE(fd, 0) << name;
    return static_cast<int>(fd);
  }
  static void close_fd(long fd) {
    EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
    host::run_task_work();
  }
  static inode *inode_of(const char *name) {
    path p;
    if (kern_path(name, 0, &p))
      return nullptr;
    inode *in = p.dentry->d_inode;
    path_put(&p);
    return in;
  }
  static std::string getcwd() {
    char buf[256];
    long n = sys_getcwd(buf, sizeof(buf));
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, static_cast<size_t>(n - 1));
  }
};

TEST_F(Dir, Getdents64ListsEntriesWithTypesAndOffsets) {
  ASSERT_EQ(sys_mkdir("/r", 0755), 0);
  ASSERT_EQ(sys_mkdir("/r/sub", 0755), 0);
  close_fd(open_fd("/r/file", O_CREAT | O_WRONLY));
  ASSERT_EQ(sys_symlink("/r", "/r/lnk"), 0);
  int fd = open_fd("/r", O_RDONLY | O_DIRECTORY);

  u8 buf[512];
  long n = sys_getdents64(static_cast<unsigned>(fd), buf, sizeof(buf));
  ASSERT_GT(n, 0);
  auto recs = parse(buf, n, true);
  std::map<std::string, unsigned> types;
  for (size_t i = 0; i < recs.size(); i++) {
    const auto &r = recs[i];
    types[r.name] = r.type;
    EXPECT_EQ(r.reclen, (r.name.size() + 27) & ~7u) << r.name;
    // Each record's offset is the position after it.
    EXPECT_EQ(r.off, static_cast<s64>(i + 1)) << r.name;
  }
  std::map<std::string, unsigned> want = {{".", DT_DIR}, {"..", DT_DIR}, {"sub", DT_DIR}, {"file", DT_REG},
                                          {"lnk", DT_LNK}};
  EXPECT_EQ(types, want);
  EXPECT_EQ(recs[0].name, ".");
  EXPECT_EQ(recs[0].ino, inode_of("/r")->i_ino);
  EXPECT_EQ(recs[1].ino, inode_of("/")->i_ino);
  EXPECT_EQ(sys_getdents64(static_cast<unsigned>(fd), buf, sizeof(buf)), 0);
  // A count beyond what an int holds still reports the bytes stored.
  ASSERT_EQ(sys_lseek(static_cast<unsigned>(fd), 0, SEEK_SET), 0);
  EXPECT_EQ(sys_getdents64(static_cast<unsigned>(fd), buf, 0xfffffff0u), n);

  // A buffer that holds one record at a time resumes where it stopped; one
  // that holds none gives EINVAL.
  ASSERT_EQ(sys_lseek(static_cast<unsigned>(fd), 0, SEEK_SET), 0);
  EXPECT_EQ(sys_getdents64(static_cast<unsigned>(fd), buf, 20), -EINVAL);
  EXPECT_EQ(sys_getdents64(static_cast<unsigned>(fd), buf, 24), 24);
  EXPECT_EQ(parse(buf, 24, true)[0].name, ".");
  EXPECT_EQ(sys_getdents64(static_cast<unsigned>(fd), buf, 24), 24);
  EXPECT_EQ(parse(buf, 24, true)[0].name, "..");
  close_fd(fd);

  EXPECT_EQ(sys_getdents64(99, buf, sizeof(buf)), -EBADF);
  int reg = open_fd("/r/file", O_RDONLY);
  EXPECT_EQ(sys_getdents64(static_cast<unsigned>(reg), buf, sizeof(buf)), -ENOTDIR);
  close_fd(reg);
}

TEST_F(Dir, GetdentsAndReaddirLayouts) {
  ASSERT_EQ(sys_mkdir("/g", 0755), 0);
  close_fd(open_fd("/g/abcde", O_CREAT | O_WRONLY));
  int fd = open_fd("/g", O_RDONLY | O_DIRECTORY);
  u8 buf[256];
  long n = sys_getdents(static_cast<unsigned>(fd), buf, sizeof(buf));
  auto recs = parse(buf, n, false);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].name, "abcde");
  EXPECT_EQ(recs[2].reclen, 20u);  // (5 + 15) & ~3
  EXPECT_EQ(recs[2].type, DT_REG);  // in the record's last byte
  EXPECT_EQ(recs[2].off, 3);

  // readdir: one entry per call with its own position, then 0.
  ASSERT_EQ(sys_lseek(static_cast<unsigned>(fd), 0, SEEK_SET), 0);
  std::vector<std::string> names;
  for (int i = 0; i < 3; i++) {
    memset(buf, 0xff, sizeof(buf));
    ASSERT_EQ(sys_old_readdir(static_cast<unsigned>(fd), buf, 1), 1);
    EXPECT_EQ(be(buf + 4, 4), static_cast<u64>(i));
    std::string name(reinterpret_cast<const char *>(buf + 10));
    EXPECT_EQ(be(buf + 8, 2), name.size());
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "abcde"}));
  EXPECT_EQ(sys_old_readdir(static_cast<unsigned>(fd), buf, 1), 0);
  close_fd(fd);
}

TEST_F(Dir, CorruptEntriesFaultsSignalsAndRemovedDirectories) {
  ASSERT_EQ(sys_mkdir("/fake", 0755), 0);
  inode *dir = inode_of("/fake");
  const file_operations *saved = dir->i_fop;
  dir->i_fop = &fake_dir_fops;
  u8 buf[256];

  struct {
    std::vector<fake_entry> entries;
    bool wide;
    long result;  // bytes, or the error
  } cases[] = {
      {{{"ok", 2, 5}, {"big", 3, 0x100000000ull}}, false, 16},  // the record before the 33-bit number
      {{{"big", 3, 0x100000000ull}}, false, -EOVERFLOW},
      {{{"big", 3, 0x100000000ull}}, true, 24},
      {{{"a/b", 3, 5}}, true, -EIO},
      {{{"", 0, 5}}, false, -EIO},
      {{{"ok", 2, 5}, {"x/", 2, 6}}, true, 24},
  };
  for (const auto &c : cases) {
    fake_entries = c.entries;
    int fd = open_fd("/fake", O_RDONLY | O_DIRECTORY);
    long n = c.wide ? sys_getdents64(static_cast<unsigned>(fd), buf, sizeof(buf))
                    : sys_getdents(static_cast<unsigned>(fd), buf, sizeof(buf));
    EXPECT_EQ(n, c.result) << c.entries.back().name << (c.wide ? " wide" : "");
    close_fd(fd);
  }

  // A fault in the second record returns the first; in the first, EFAULT.
  fake_entries = {{"one", 3, 1}, {"two", 3, 2}};
  int fd = open_fd("/fake", O_RDONLY | O_DIRECTORY);
  host::user_fault_from(buf + 30);
  EXPECT_EQ(sys_getdents64(static_cast<unsigned>(fd), buf, sizeof(buf)), 24);
  host::user_fault_from(buf);
  ASSERT_EQ(sys_lseek(static_cast<unsigned>(fd), 0, SEEK_SET), 0);
  EXPECT_EQ(sys_getdents64(static_cast<unsigned>(fd), buf, sizeof(buf)), -EFAULT);
  host::user_fault_from(nullptr);

  // A pending signal stops the walk after one record, with a short count.
  ASSERT_EQ(sys_lseek(static_cast<unsigned>(fd), 0, SEEK_SET), 0);
  set_tsk_thread_flag(current, TIF_SIGPENDING);
  long n = sys_getdents64(static_cast<unsigned>(fd), buf, sizeof(buf));
  clear_tsk_thread_flag(current, TIF_SIGPENDING);
  EXPECT_EQ(n, 24);
  EXPECT_EQ(parse(buf, n, true)[0].off, 1);
  close_fd(fd);
  dir->i_fop = saved;

  // A directory removed while open reads as ENOENT.
  ASSERT_EQ(sys_mkdir("/gone", 0755), 0);
  fd = open_fd("/gone", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(sys_rmdir("/gone"), 0);
  EXPECT_EQ(sys_getdents64(static_cast<unsigned>(fd), buf, sizeof(buf)), -ENOENT);
  close_fd(fd);
}

TEST_F(Dir, GetcwdAndPathNames) {
  ASSERT_EQ(sys_mkdir("/p", 0755), 0);
  ASSERT_EQ(sys_mkdir("/p/q", 0755), 0);
  EXPECT_EQ(getcwd(), "/");
  ASSERT_EQ(sys_chdir("/p/q"), 0);
  EXPECT_EQ(getcwd(), "/p/q");
  char buf[16];
  EXPECT_EQ(sys_getcwd(buf, 4), -ERANGE);  // "/p/q" and its NUL need 5
  EXPECT_EQ(sys_getcwd(buf, 5), 5);
  host::user_fault_from(buf);
  EXPECT_EQ(sys_getcwd(buf, sizeof(buf)), -EFAULT);
  host::user_fault_from(nullptr);

  // A working directory removed, and one outside the root after chroot.
  ASSERT_EQ(sys_rmdir("/p/q"), 0);
  EXPECT_EQ(sys_getcwd(buf, sizeof(buf)), -ENOENT);
  ASSERT_EQ(sys_mkdir("/srv", 0755), 0);
  ASSERT_EQ(sys_mkdir("/home", 0755), 0);
  ASSERT_EQ(sys_chdir("/home"), 0);
  ASSERT_EQ(sys_chroot("/srv"), 0);
  EXPECT_EQ(getcwd(), "(unreachable)/home");
  ASSERT_EQ(sys_chdir("/"), 0);
  EXPECT_EQ(getcwd(), "/");  // the new root

  // d_path: the root, a deleted file, and a name that does not fit.
  SetUp();
  close_fd(open_fd("/p/x", O_CREAT | O_WRONLY));
  int fd = open_fd("/p/x", O_RDONLY);
  file *f = fget(static_cast<unsigned>(fd));
  char pbuf[64];
  char *name = d_path(&f->f_path, pbuf, sizeof(pbuf));
  ASSERT_FALSE(IS_ERR(name));
  EXPECT_STREQ(name, "/p/x");
  EXPECT_EQ(PTR_ERR(d_path(&f->f_path, pbuf, 4)), -ENAMETOOLONG);
  ASSERT_EQ(sys_unlink("/p/x"), 0);
  EXPECT_STREQ(d_path(&f->f_path, pbuf, sizeof(pbuf)), "/p/x (deleted)");
  EXPECT_STREQ(dentry_path(f->f_path.dentry, pbuf, sizeof(pbuf)), "/p/x//deleted");
  EXPECT_STREQ(dentry_path_raw(f->f_path.dentry, pbuf, sizeof(pbuf)), "/p/x");
  EXPECT_EQ(PTR_ERR(dentry_path(f->f_path.dentry, pbuf, 12)), -ENAMETOOLONG);
  fput(f);
  close_fd(fd);
  path root = current->fs->root;
  EXPECT_STREQ(d_path(&root, pbuf, sizeof(pbuf)), "/");
  EXPECT_STREQ(dentry_path_raw(root.dentry, pbuf, sizeof(pbuf)), "/");
  EXPECT_STREQ(__d_path(&root, &root, pbuf, sizeof(pbuf)), "/");
  EXPECT_STREQ(d_absolute_path(&root, pbuf, sizeof(pbuf)), "/");
}

TEST_F(Dir, FcntlFlagsAndDescriptors) {
  int fd = open_fd("/fl", O_RDWR | O_CREAT | O_TRUNC);
  unsigned ufd = static_cast<unsigned>(fd);
  EXPECT_EQ(sys_fcntl(ufd, 3 /* F_GETFL */, 0), O_RDWR);  // creation flags are gone
  // F_SETFL changes append and non-blocking only; the access mode and O_SYNC stay.
  EXPECT_EQ(sys_fcntl(ufd, 4, O_APPEND | O_NONBLOCK | O_SYNC | O_WRONLY), 0);
  EXPECT_EQ(sys_fcntl(ufd, 3, 0), O_RDWR | O_APPEND | O_NONBLOCK);
  inode *in = inode_of("/fl");
  in->i_flags |= IFL_APPEND;
  EXPECT_EQ(sys_fcntl(ufd, 4, 0), -EPERM);  // clearing append on an append-only inode
  in->i_flags &= ~IFL_APPEND;
  EXPECT_EQ(sys_fcntl(ufd, 4, O_DIRECT), -EINVAL);  // no direct I/O here

  // Close-on-exec, duplicates and the descriptor limit.
  EXPECT_EQ(sys_fcntl(ufd, 1 /* F_GETFD */, 0), 0);
  EXPECT_EQ(sys_fcntl(ufd, 2, 3), 0);
  EXPECT_EQ(sys_fcntl(ufd, 1, 0), 1);
  long dup = sys_fcntl(ufd, 1030 /* F_DUPFD_CLOEXEC */, 10);
  EXPECT_GE(dup, 10);
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(dup), 1, 0), 1);
  close_fd(dup);
  host::fs_cred.nofile = 16;
  EXPECT_EQ(sys_fcntl(ufd, 0 /* F_DUPFD */, 16), -EINVAL);
  std::vector<long> dups;
  long r;
  while ((r = sys_fcntl(ufd, 0, 0)) >= 0)
    dups.push_back(r);
  EXPECT_EQ(r, -EMFILE);
  EXPECT_EQ(dups.back(), 15);
  for (long d : dups)
    close_fd(d);
  host::fs_cred.nofile = 1024;

  // Signals, owners, unknown and 64-bit-only commands.
  EXPECT_EQ(sys_fcntl(ufd, 10 /* F_SETSIG */, 129), -EINVAL);
  EXPECT_EQ(sys_fcntl(ufd, 10, 34), 0);
  EXPECT_EQ(sys_fcntl(ufd, 11, 0), 34);
  EXPECT_EQ(sys_fcntl(ufd, 10, 0), 0);
  EXPECT_EQ(sys_fcntl(ufd, 24 /* F_SETOWN */, 0), 0);
  EXPECT_EQ(sys_fcntl(ufd, 23, 0), 0);
  EXPECT_EQ(sys_fcntl(ufd, 24, 4242), -ESRCH);
  EXPECT_EQ(sys_fcntl(ufd, 24, 0x80000000ul), -EINVAL);
  u8 owner[8] = {0, 0, 0, 3};
  EXPECT_EQ(sys_fcntl(ufd, 15 /* F_SETOWN_EX */, reinterpret_cast<unsigned long>(owner)), -EINVAL);
  for (unsigned cmd : {1026u, 1029u, 5u, 9999u})
    EXPECT_EQ(sys_fcntl(ufd, cmd, 0), -EINVAL) << cmd;
  EXPECT_EQ(sys_fcntl(ufd, 33 /* F_GETLK64 */, 0), -EINVAL);
  u8 lock[36] = {};
  EXPECT_EQ(sys_fcntl64(ufd, 33, reinterpret_cast<unsigned long>(lock)), -ENOLCK);  // reaches the lock code
  host::user_fault_from(lock);
  EXPECT_EQ(sys_fcntl(ufd, 14 /* F_GETLK */, reinterpret_cast<unsigned long>(lock)), -EFAULT);
  host::user_fault_from(nullptr);
  EXPECT_EQ(sys_fcntl(ufd, 1025 /* F_GETLEASE */, 0), 2);
  EXPECT_EQ(sys_fcntl(ufd, 1032 /* F_GETPIPE_SZ */, 0), -EBADF);

  // Write hints: 8 bytes, high word first, low word 0..5.
  u8 hint[8] = {};
  put_be(hint, 8, 6);
  EXPECT_EQ(sys_fcntl(ufd, 1036 /* F_SET_RW_HINT */, reinterpret_cast<unsigned long>(hint)), -EINVAL);
  put_be(hint, 8, 3);
  EXPECT_EQ(sys_fcntl(ufd, 1036, reinterpret_cast<unsigned long>(hint)), 0);
  memset(hint, 0xff, 8);
  EXPECT_EQ(sys_fcntl(ufd, 1037 /* F_GET_FILE_RW_HINT */, reinterpret_cast<unsigned long>(hint)), 0);
  EXPECT_EQ(be(hint, 8), 3u);  // the inode's, while the file has none
  put_be(hint, 8, 2);
  EXPECT_EQ(sys_fcntl(ufd, 1038, reinterpret_cast<unsigned long>(hint)), 0);
  EXPECT_EQ(sys_fcntl(ufd, 1037, reinterpret_cast<unsigned long>(hint)), 0);
  EXPECT_EQ(be(hint, 8), 2u);
  close_fd(fd);

  // A path-only descriptor answers only the descriptor commands.
  int pfd = open_fd("/fl", O_PATH);
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(pfd), 3, 0), O_PATH);
  long pdup = sys_fcntl(static_cast<unsigned>(pfd), 1030, 0);
  EXPECT_GE(pdup, 0);
  close_fd(pdup);
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(pfd), 4, 0), -EBADF);
  EXPECT_EQ(sys_ioctl(static_cast<unsigned>(pfd), 0x6601, 0), -EBADF);
  close_fd(pfd);
  EXPECT_EQ(sys_fcntl(77, 3, 0), -EBADF);
}

TEST_F(Dir, AsyncNotificationList) {
  close_fd(open_fd("/async", O_CREAT | O_WRONLY));
  inode *in = inode_of("/async");
  in->i_fop = &fixture_fops;
  int fd = open_fd("/async", O_RDWR);
  int fd2 = open_fd("/async", O_RDWR);
  file *f = fget(static_cast<unsigned>(fd));
  fasync_list = nullptr;

  // O_ASYNC through F_SETFL goes through the slot; the entry is made once.
  EXPECT_EQ(sys_fcntl(static_cast<unsigned>(fd), 4, FASYNC), 0);
  ASSERT_NE(fasync_list, nullptr);
  EXPECT_EQ(fasync_list->fa_file, f);
  EXPECT_EQ(fasync_list->fa_fd, fd);
  EXPECT_TRUE(f->f_flags & FASYNC);
  EXPECT_EQ(fasync_helper(40, f, 1, &fasync_list), 0);  // only the descriptor changes
  EXPECT_EQ(fasync_list->fa_fd, 40);
  EXPECT_EQ(fasync_list->fa_next, nullptr);
  int on = 1;
  EXPECT_EQ(sys_ioctl(static_cast<unsigned>(fd2), 0x667d /* FIOASYNC */, reinterpret_cast<unsigned long>(&on)), 0);
  ASSERT_NE(fasync_list->fa_next, nullptr);
  kill_fasync(&fasync_list, SIGPOLL, 1);  // no owner: nobody to signal
  on = 0;
  EXPECT_EQ(sys_ioctl(static_cast<unsigned>(fd), 0x667d, reinterpret_cast<unsigned long>(&on)), 0);
  EXPECT_FALSE(f->f_flags & FASYNC);
  EXPECT_EQ(fasync_helper(fd, f, 0, &fasync_list), 0);  // nothing left to remove
  fput(f);
  close_fd(fd);
  close_fd(fd2);  // its release takes its own entry off the list
  EXPECT_EQ(fasync_list, nullptr);

  // Without a slot: setting fails with ENOTTY, clearing what is clear is 0.
  int plain = open_fd("/fl2", O_CREAT | O_RDWR);
  on = 1;
  EXPECT_EQ(sys_ioctl(static_cast<unsigned>(plain), 0x667d, reinterpret_cast<unsigned long>(&on)), -ENOTTY);
  on = 0;
  EXPECT_EQ(sys_ioctl(static_cast<unsigned>(plain), 0x667d, reinterpret_cast<unsigned long>(&on)), 0);
  close_fd(plain);
}

TEST_F(Dir, IoctlCommandsOfTheFileLayer) {
  close_fd(open_fd("/io", O_CREAT | O_WRONLY));
  inode *in = inode_of("/io");
  in->i_fop = &fixture_fops;
  in->i_size = 100;
  int fd = open_fd("/io", O_RDONLY);
  unsigned ufd = static_cast<unsigned>(fd);
  auto arg = [](void *p) { return reinterpret_cast<unsigned long>(p); };
  u8 word[8];

  ASSERT_EQ(sys_lseek(ufd, 30, SEEK_SET), 30);
  EXPECT_EQ(sys_ioctl(ufd, 0x467f /* FIONREAD */, arg(word)), 0);
  EXPECT_EQ(be(word, 4), 70u);
  EXPECT_EQ(sys_ioctl(ufd, 0x6601 /* FIOCLEX */, 0), 0);
  EXPECT_EQ(sys_fcntl(ufd, 1, 0), 1);
  EXPECT_EQ(sys_ioctl(ufd, 0x6602, 0), 0);
  EXPECT_EQ(sys_fcntl(ufd, 1, 0), 0);
  put_be(word, 4, 1);
  EXPECT_EQ(sys_ioctl(ufd, 0x667e /* FIONBIO */, arg(word)), 0);
  EXPECT_TRUE(sys_fcntl(ufd, 3, 0) & O_NONBLOCK);
  host::user_fault_from(word);
  EXPECT_EQ(sys_ioctl(ufd, 0x667e, arg(word)), -EFAULT);
  host::user_fault_from(nullptr);
  EXPECT_EQ(sys_ioctl(ufd, 0x20000002 /* FIGETBSZ */, arg(word)), 0);
  EXPECT_EQ(be(word, 4), in->i_sb->s_blocksize);
  EXPECT_EQ(sys_ioctl(ufd, 0x667f /* FIOQSIZE */, arg(word)), 0);
  EXPECT_EQ(be(word, 8), static_cast<u64>(inode_get_bytes(in)));
  EXPECT_EQ(sys_ioctl(ufd, 0x20000001 /* FIBMAP */, arg(word)), -EINVAL);  // no block map

  // Other commands reach the slot; its "no such command" is ENOTTY.
  EXPECT_EQ(sys_ioctl(ufd, 0x1234, 0), 7);
  EXPECT_EQ(sys_ioctl(ufd, 0x5401, 0), -ENOTTY);
  EXPECT_EQ(last_ioctl_cmd, 0x5401);

  // Freezing needs CAP_SYS_ADMIN and an operation; preallocation's whence.
  host::fs_cred.caps = 0;
  EXPECT_EQ(sys_ioctl(ufd, 0xc0045877 /* FIFREEZE */, 0), -EPERM);
  EXPECT_EQ(sys_ioctl(ufd, 0xc0045878, 0), -EPERM);
  host::fs_cred.caps = ~0ull;
  EXPECT_EQ(sys_ioctl(ufd, 0xc0045877, 0), -EOPNOTSUPP);
  u8 resv[48] = {};
  put_be(resv + 2, 2, 3);
  EXPECT_EQ(sys_ioctl(ufd, 0x80305828 /* FS_IOC_RESVSP */, arg(resv)), -EINVAL);

  // Clones need an open source on the same mount and a clone operation.
  EXPECT_EQ(sys_ioctl(ufd, 0x80049409 /* FICLONE */, 99), -EBADF);
  EXPECT_EQ(sys_ioctl(ufd, 0x80049409, ufd), -EBADF);  // the destination is not writable

  // Deduplication: 127 destinations fit a page, 128 do not.
  std::vector<u8> req(24 + 32 * 128, 0);
  put_be(req.data() + 16, 2, 127);
  for (int i = 0; i < 127; i++)
    put_be(req.data() + 24 + 32 * i, 8, 99);  // no such descriptor
  EXPECT_EQ(sys_ioctl(ufd, 0xc0189436 /* FIDEDUPERANGE */, arg(req.data())), 0);
  EXPECT_EQ(static_cast<s32>(be(req.data() + 24 + 24, 4)), -EBADF);
  EXPECT_EQ(static_cast<s32>(be(req.data() + 24 + 32 * 126 + 24, 4)), -EBADF);
  put_be(req.data() + 16, 2, 128);
  EXPECT_EQ(sys_ioctl(ufd, 0xc0189436, arg(req.data())), -ENOMEM);
  close_fd(fd);

  // Extent maps: the operation's extents, counted only, or up to the array.
  EXPECT_EQ(sys_ioctl(static_cast<unsigned>(fd = open_fd("/io", O_RDONLY)), 0xc020660b, 0), -EOPNOTSUPP);
  fixture_iops = *in->i_op;
  fixture_iops.fiemap = fixture_fiemap;
  in->i_op = &fixture_iops;
  std::vector<u8> fm(32 + 56 * 4, 0);
  auto fiemap = [&](u64 len, u32 flags, u32 count) {
    std::fill(fm.begin(), fm.end(), 0);
    put_be(fm.data() + 8, 8, len);
    put_be(fm.data() + 16, 4, flags);
    put_be(fm.data() + 24, 4, count);
    return sys_ioctl(static_cast<unsigned>(fd), 0xc020660b, arg(fm.data()));
  };
  EXPECT_EQ(fiemap(0, 0, 4), -EINVAL);
  EXPECT_EQ(fiemap(8192, 0, 0), 0);
  EXPECT_EQ(be(fm.data() + 20, 4), 3u);  // counted
  EXPECT_EQ(be(fm.data() + 32, 8), 0u);  // nothing written
  EXPECT_EQ(fiemap(8192, 0, 2), 0);
  EXPECT_EQ(be(fm.data() + 20, 4), 2u);
  EXPECT_EQ(be(fm.data() + 32 + 56 + 8, 8), 0x101000u);
  EXPECT_EQ(be(fm.data() + 32 + 56 + 40, 4), FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN);
  EXPECT_EQ(fiemap(8192, 0, 4), 0);
  EXPECT_EQ(be(fm.data() + 32 + 112 + 40, 4), FIEMAP_EXTENT_LAST);
  EXPECT_EQ(fiemap(8192, 0x7, 4), -EBADR);
  EXPECT_EQ(be(fm.data() + 16, 4), 0x6u);  // the flags this file system lacks are reported
  EXPECT_EQ(fiemap(8192, 0, 76695845), -EINVAL);
  close_fd(fd);
}

TEST_F(Dir, BadInodesFailEveryOperation) {
  ASSERT_EQ(sys_mkdir("/bad", 0755), 0);
  close_fd(open_fd("/bad/f", O_CREAT | O_WRONLY));
  inode *in = inode_of("/bad/f");
  make_bad_inode(in);
  EXPECT_TRUE(is_bad_inode(in));
  EXPECT_EQ(in->i_mode, S_IFREG);
  EXPECT_EQ(sys_open("/bad/f", O_RDONLY, 0), -EIO);
  EXPECT_EQ(in->i_op->setattr(nullptr, nullptr), -EIO);
  EXPECT_EQ(PTR_ERR(in->i_op->get_link(nullptr, in, nullptr)), -EIO);
  inode *dir = inode_of("/bad");
  EXPECT_FALSE(is_bad_inode(dir));

  // A hashed inode leaves the hash: the next lookup of its number makes a new one.
  super_block *sb = dir->i_sb;
  inode *hashed = iget_locked(sb, 123456);
  ASSERT_NE(hashed, nullptr);
  iget_failed(hashed);
  inode *fresh = iget_locked(sb, 123456);
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(is_bad_inode(fresh));
  EXPECT_TRUE(fresh->i_state & ISTATE_NEW);
  iget_failed(fresh);
}

TEST_F(Dir, SequentialFilePathNames) {
  ASSERT_EQ(sys_mkdir("/with space", 0755), 0);
  close_fd(open_fd("/with space/f", O_CREAT | O_WRONLY));
  path p, sub;
  ASSERT_EQ(kern_path("/with space/f", 0, &p), 0);
  ASSERT_EQ(kern_path("/with space", 0, &sub), 0);
  char buf[64];
  seq_file m = {};
  m.buf = buf;
  m.size = sizeof(buf);
  EXPECT_EQ(seq_path(&m, &p, " \t\n\\"), 16);
  EXPECT_EQ(std::string(buf, m.count), "/with\\040space/f");
  EXPECT_EQ(seq_dentry(&m, p.dentry, " "), 16);
  EXPECT_EQ(std::string(buf + 16, 16), "/with\\040space/f");
  // Relative to a root: below it, and not below it.
  m.count = 0;
  EXPECT_EQ(seq_path_root(&m, &p, &sub, ""), 0);
  EXPECT_EQ(std::string(buf, m.count), "/f");
  path root = current->fs->root;
  EXPECT_EQ(seq_path_root(&m, &root, &sub, ""), SEQ_SKIP);
  EXPECT_EQ(m.count, 2u);
  // A name that does not fit overflows the record.
  m.size = 10;
  m.count = 0;
  EXPECT_EQ(seq_path(&m, &p, ""), -1);
  EXPECT_TRUE(seq_has_overflowed(&m));
  path_put(&p);
  path_put(&sub);
}

}  // namespace
