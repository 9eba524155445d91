// Self-tests of the status, link-reading, time and statistics calls on the
// processor, over the root file system (ramfs): the user records' layouts and
// their overflow rules, and the argument checks.
#include <zavik/dcache.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/kdev_t.h>
#include <zavik/namei.h>
#include <zavik/selftest.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>

namespace zavik {

ZAVIK_ASM_LINKAGE long sys_newstat(const char __user *filename, void __user *statbuf);
ZAVIK_ASM_LINKAGE long sys_stat64(const char __user *filename, void __user *statbuf);
ZAVIK_ASM_LINKAGE long sys_fstatat64(int dfd, const char __user *filename, void __user *statbuf, int flag);
ZAVIK_ASM_LINKAGE long sys_statx(int dfd, const char __user *filename, unsigned flags, unsigned int mask,
                                 void __user *buffer);
ZAVIK_ASM_LINKAGE long sys_utimensat(int dfd, const char __user *filename, const void __user *utimes, int flags);
ZAVIK_ASM_LINKAGE long sys_utimes(const char __user *filename, const void __user *utimes);
ZAVIK_ASM_LINKAGE long sys_statfs64(const char __user *pathname, size_t sz, void __user *buf);

namespace {

u32 be32(const u8 *p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }
u64 be64(const u8 *p) { return (u64(be32(p)) << 32) | be32(p + 4); }

inode *inode_at(const char *name) {
  path p;
  if (kern_path(name, 0, &p))
    return nullptr;
  inode *in = p.dentry->d_inode;
  path_put(&p);
  return in;
}

}  // namespace

ZAVIK_SELFTEST(stat_records, selftest_stage::late) {
  SELFTEST_CHECK_EQ(sys_mkdir("/st", 0755), 0);
  long fd = sys_open("/st/f", O_CREAT | O_WRONLY, 0640);
  SELFTEST_CHECK(fd >= 0);
  inode *f = inode_at("/st/f");
  SELFTEST_CHECK(f);

  u8 r[256];
  SELFTEST_CHECK_EQ(sys_newstat("/st/f", r), 0);
  SELFTEST_CHECK_EQ(be32(r + 16), f->i_ino);
  SELFTEST_CHECK_EQ(be32(r + 20), S_IFREG | 0640);
  SELFTEST_CHECK_EQ(be32(r + 24), 1u);
  SELFTEST_CHECK_EQ(be32(r + 48), 0u);

  // Sizes beyond 31 bits only fit the 64-bit record.
  f->i_size = 3ll << 30;
  SELFTEST_CHECK_EQ(sys_newstat("/st/f", r), -EOVERFLOW);
  SELFTEST_CHECK_EQ(sys_stat64("/st/f", r), 0);
  SELFTEST_CHECK_EQ(be64(r + 56), 3ull << 30);
  f->i_size = 0;

  // A minor of 300 fits only the 64-bit encoding.
  SELFTEST_CHECK_EQ(sys_mknod("/st/c", S_IFCHR | 0600, new_encode_dev(MKDEV(4, 300))), 0);
  SELFTEST_CHECK_EQ(sys_newstat("/st/c", r), -EOVERFLOW);
  SELFTEST_CHECK_EQ(sys_stat64("/st/c", r), 0);
  SELFTEST_CHECK_EQ(be32(r + 40), (300u & 0xff) | (4u << 8) | ((300u & ~0xffu) << 12));

  // statx: the reserved mask bit and both sync flags are refused; a zero
  // mask still reports the basic fields.
  SELFTEST_CHECK_EQ(sys_statx(AT_FDCWD, "/st/f", 0, 0x80000000u, r), -EINVAL);
  SELFTEST_CHECK_EQ(sys_statx(AT_FDCWD, "/st/f", 0x6000, 0x7ff, r), -EINVAL);
  SELFTEST_CHECK_EQ(sys_statx(AT_FDCWD, "/st/f", 0, 0, r), 0);
  SELFTEST_CHECK_EQ(be32(r + 0), 0x7ffu);
  SELFTEST_CHECK_EQ(be64(r + 32), f->i_ino);

  // fstatat64: unknown flags, and the descriptor's own file for an empty path.
  SELFTEST_CHECK_EQ(sys_fstatat64(AT_FDCWD, "/st/f", r, 0x200), -EINVAL);
  SELFTEST_CHECK_EQ(sys_fstatat64(static_cast<int>(fd), "", r, AT_EMPTY_PATH), 0);
  SELFTEST_CHECK_EQ(be64(r + 16), f->i_ino);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);

  // readlink's argument rules.
  char buf[16];
  SELFTEST_CHECK_EQ(sys_symlink("target", "/st/l"), 0);
  SELFTEST_CHECK_EQ(sys_readlink("/st/l", buf, 0), -EINVAL);
  SELFTEST_CHECK_EQ(sys_readlink("/st/f", buf, sizeof buf), -EINVAL);
  SELFTEST_CHECK_EQ(sys_readlink("", buf, sizeof buf), -ENOENT);
  SELFTEST_CHECK_EQ(sys_readlink("/st/l", buf, sizeof buf), 6);
  SELFTEST_CHECK(memcmp(buf, "target", 6) == 0);

  // Times: both omitted is done before any lookup; explicit times are set.
  s32 omit[4] = {0, 0x3ffffffe, 0, 0x3ffffffe};
  SELFTEST_CHECK_EQ(sys_utimensat(AT_FDCWD, "/st/none", omit, 0), 0);
  s32 bad_us[4] = {1, 1000000, 1, 0};
  SELFTEST_CHECK_EQ(sys_utimes("/st/f", bad_us), -EINVAL);
  s32 bad_ns[4] = {1, 1000000000, 1, 0};
  SELFTEST_CHECK_EQ(sys_utimensat(AT_FDCWD, "/st/f", bad_ns, 0), -EINVAL);
  SELFTEST_CHECK_EQ(sys_utimensat(AT_FDCWD, "/st/f", omit, 0x8), 0);  // omitted: flags unchecked
  s32 set[4] = {1000, 5, 2000, 7};
  SELFTEST_CHECK_EQ(sys_utimensat(AT_FDCWD, "/st/f", set, 0x8), -EINVAL);
  SELFTEST_CHECK_EQ(sys_utimensat(AT_FDCWD, "/st/f", set, 0), 0);
  SELFTEST_CHECK_EQ(f->i_atime.tv_sec, 1000);
  SELFTEST_CHECK_EQ(f->i_mtime.tv_sec, 2000);
  SELFTEST_CHECK_EQ(f->i_mtime.tv_nsec, 7);
  s32 usecs[4] = {3000, 1, 4000, 2};
  SELFTEST_CHECK_EQ(sys_utimes("/st/f", usecs), 0);
  SELFTEST_CHECK_EQ(f->i_mtime.tv_sec, 4000);
  SELFTEST_CHECK_EQ(f->i_mtime.tv_nsec, 2000);

  // statfs64 wants its own record size; ramfs reports its magic number.
  SELFTEST_CHECK_EQ(sys_statfs64("/", 84, r), -EINVAL);
  SELFTEST_CHECK_EQ(sys_statfs64("/", 96, r), 0);
  SELFTEST_CHECK_EQ(be32(r + 0), 0x858458f6u);
  return 0;
}

}  // namespace zavik
