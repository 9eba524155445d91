// Self-tests of the directory calls on the processor, over the root file
// system (ramfs), with the kernel's address limit standing in for user memory.
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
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

ZAVIK_ASM_LINKAGE long sys_renameat2(int olddfd, const char __user *oldname, int newdfd,
                                     const char __user *newname, unsigned int flags);
ZAVIK_ASM_LINKAGE long sys_rename(const char __user *oldname, const char __user *newname);
ZAVIK_ASM_LINKAGE long sys_linkat(int olddfd, const char __user *oldname, int newdfd,
                                  const char __user *newname, int flags);
ZAVIK_ASM_LINKAGE long sys_unlinkat(int dfd, const char __user *pathname, int flag);
int vfs_readlink(dentry *d, char __user *buffer, int buflen);
ZAVIK_ASM_LINKAGE long sys_read(unsigned int fd, char __user *buf, size_t count);

namespace {

// The inode at name (no link followed), or NULL.
inode *inode_at(const char *name) {
  path p;
  if (kern_path(name, 0, &p))
    return nullptr;
  inode *in = p.dentry->d_inode;
  path_put(&p);
  return in;
}

int make_file(const char *name) {
  long fd = sys_open(name, O_CREAT | O_WRONLY, 0644);
  if (fd < 0)
    return static_cast<int>(fd);
  return static_cast<int>(sys_close(static_cast<unsigned>(fd)));
}

// Runs fn with CAP_MKNOD and CAP_DAC_READ_SEARCH dropped.
template <typename Fn>
long unprivileged(Fn &&fn) {
  cred *c = prepare_creds();
  if (!c)
    return -ENOMEM;
  cap_lower(c->cap_effective, CAP_MKNOD);
  cap_lower(c->cap_effective, CAP_DAC_READ_SEARCH);
  const cred *old = override_creds(c);
  long ret = fn();
  revert_creds(old);
  put_cred(c);
  return ret;
}

}  // namespace

ZAVIK_SELFTEST(dirops_create_remove, selftest_stage::late) {
  SELFTEST_CHECK_EQ(sys_mkdir("/dt", 0755), 0);
  SELFTEST_CHECK_EQ(sys_mkdir("/dt", 0755), -EEXIST);
  SELFTEST_CHECK_EQ(sys_mkdir("/dt/a", 0700), 0);
  SELFTEST_CHECK_EQ(sys_mkdir("/dt/a/b", 0755), 0);
  inode *a = inode_at("/dt/a");
  SELFTEST_CHECK(a && S_ISDIR(a->i_mode) && (a->i_mode & 07777) == 0700);

  // mknod: type 0 makes a regular file; directories and unknown types are
  // refused; device nodes need CAP_MKNOD.
  SELFTEST_CHECK_EQ(sys_mknod("/dt/r", 0644, 0), 0);
  inode *r = inode_at("/dt/r");
  SELFTEST_CHECK(r && S_ISREG(r->i_mode));
  SELFTEST_CHECK_EQ(sys_mknod("/dt/d", S_IFDIR | 0755, 0), -EPERM);
  SELFTEST_CHECK_EQ(sys_mknod("/dt/u", 0xf000 | 0644, 0), -EINVAL);
  SELFTEST_CHECK_EQ(unprivileged([] { return sys_mknod("/dt/c", S_IFCHR | 0600, (1 << 8) | 3); }), -EPERM);
  SELFTEST_CHECK_EQ(sys_mknod("/dt/c", S_IFCHR | 0600, (1 << 8) | 3), 0);
  inode *c = inode_at("/dt/c");
  SELFTEST_CHECK(c && S_ISCHR(c->i_mode));
  SELFTEST_CHECK_EQ(c->i_rdev, MKDEV(1, 3));

  // The link-count limit of the super block.
  inode *dt = inode_at("/dt");
  SELFTEST_CHECK(dt);
  dt->i_sb->s_max_links = dt->i_nlink;
  long limited = sys_mkdir("/dt/m", 0755);
  dt->i_sb->s_max_links = 0;
  SELFTEST_CHECK_EQ(limited, -EMLINK);

  // rmdir and unlink by the kind of the last component.
  SELFTEST_CHECK_EQ(sys_rmdir("/dt/a/."), -EINVAL);
  SELFTEST_CHECK_EQ(sys_rmdir("/dt/a/.."), -ENOTEMPTY);
  SELFTEST_CHECK_EQ(sys_rmdir("/"), -EBUSY);
  SELFTEST_CHECK_EQ(sys_rmdir("/dt/a"), -ENOTEMPTY);
  SELFTEST_CHECK_EQ(sys_unlink("/dt/a"), -EISDIR);
  SELFTEST_CHECK_EQ(sys_unlink("/dt/r/"), -ENOTDIR);
  SELFTEST_CHECK_EQ(sys_unlink("/dt/missing/"), -ENOENT);
  SELFTEST_CHECK_EQ(sys_unlinkat(AT_FDCWD, "/dt/r", 0x100), -EINVAL);
  SELFTEST_CHECK_EQ(sys_unlink("/dt/r"), 0);
  SELFTEST_CHECK(!inode_at("/dt/r"));
  SELFTEST_CHECK_EQ(sys_unlinkat(AT_FDCWD, "/dt/a/b", AT_REMOVEDIR), 0);
  SELFTEST_CHECK(!inode_at("/dt/a/b"));
  SELFTEST_CHECK_EQ(sys_rmdir("/dt/a"), 0);
  SELFTEST_CHECK(!inode_at("/dt/a"));
  return 0;
}

ZAVIK_SELFTEST(dirops_links_rename, selftest_stage::late) {
  SELFTEST_CHECK_EQ(sys_mkdir("/rt", 0755), 0);
  SELFTEST_CHECK_EQ(sys_mkdir("/rt/a", 0755), 0);
  SELFTEST_CHECK_EQ(sys_mkdir("/rt/a/b", 0755), 0);
  SELFTEST_CHECK_EQ(make_file("/rt/f"), 0);

  // Hard links: one inode under two names; directories cannot be linked.
  SELFTEST_CHECK_EQ(sys_link("/rt/f", "/rt/g"), 0);
  inode *f = inode_at("/rt/f");
  SELFTEST_CHECK(f && f == inode_at("/rt/g"));
  SELFTEST_CHECK_EQ(f->i_nlink, 2u);
  SELFTEST_CHECK_EQ(sys_link("/rt/a", "/rt/al"), -EPERM);
  SELFTEST_CHECK_EQ(sys_link("/rt/f", "/rt/g"), -EEXIST);
  SELFTEST_CHECK_EQ(sys_linkat(AT_FDCWD, "/rt/f", AT_FDCWD, "/rt/h", 0x8), -EINVAL);
  SELFTEST_CHECK_EQ(unprivileged([] { return sys_linkat(AT_FDCWD, "", AT_FDCWD, "/rt/h", AT_EMPTY_PATH); }),
                    -ENOENT);

  // Renames: onto another name of the same inode changes nothing; a directory
  // cannot move under itself nor replace its own ancestor.
  SELFTEST_CHECK_EQ(sys_rename("/rt/f", "/rt/g"), 0);
  SELFTEST_CHECK(inode_at("/rt/f") == f && inode_at("/rt/g") == f);
  SELFTEST_CHECK_EQ(sys_rename("/rt/a", "/rt/a/b/c"), -EINVAL);
  SELFTEST_CHECK_EQ(sys_rename("/rt/a/b", "/rt/a"), -ENOTEMPTY);
  SELFTEST_CHECK_EQ(sys_renameat2(AT_FDCWD, "/rt/f", AT_FDCWD, "/rt/a", RENAME_NOREPLACE), -EEXIST);
  SELFTEST_CHECK_EQ(sys_renameat2(AT_FDCWD, "/rt/f", AT_FDCWD, "/rt/none", RENAME_EXCHANGE), -ENOENT);
  SELFTEST_CHECK_EQ(sys_renameat2(AT_FDCWD, "/rt/f", AT_FDCWD, "/rt/x", 0x8), -EINVAL);
  SELFTEST_CHECK_EQ(sys_renameat2(AT_FDCWD, "/rt/f", AT_FDCWD, "/rt/x", RENAME_EXCHANGE | RENAME_NOREPLACE),
                    -EINVAL);
  SELFTEST_CHECK_EQ(sys_rename("/rt/f/", "/rt/x"), -ENOTDIR);

  // A move between directories keeps the inode and frees the old name.
  SELFTEST_CHECK_EQ(sys_unlink("/rt/g"), 0);
  SELFTEST_CHECK_EQ(f->i_nlink, 1u);
  SELFTEST_CHECK_EQ(sys_rename("/rt/f", "/rt/a/b/moved"), 0);
  SELFTEST_CHECK(!inode_at("/rt/f") && inode_at("/rt/a/b/moved") == f);
  // ramfs cannot exchange: the refusal leaves both names as they were.
  inode *a = inode_at("/rt/a");
  SELFTEST_CHECK_EQ(make_file("/rt/e"), 0);
  inode *e = inode_at("/rt/e");
  SELFTEST_CHECK_EQ(sys_renameat2(AT_FDCWD, "/rt/e", AT_FDCWD, "/rt/a", RENAME_EXCHANGE), -EINVAL);
  SELFTEST_CHECK(inode_at("/rt/a") == a && inode_at("/rt/e") == e);
  // A directory replacing an empty one takes its name.
  SELFTEST_CHECK_EQ(sys_mkdir("/rt/empty", 0755), 0);
  SELFTEST_CHECK_EQ(sys_rename("/rt/a", "/rt/empty"), 0);
  SELFTEST_CHECK(inode_at("/rt/empty") == a && !inode_at("/rt/a"));
  SELFTEST_CHECK(inode_at("/rt/empty/b/moved") == f);

  // A file's data survives a rename into another directory.
  long wfd = sys_open("/rt/data", O_CREAT | O_WRONLY, 0644);
  SELFTEST_CHECK(wfd >= 0);
  SELFTEST_CHECK_EQ(sys_write(static_cast<unsigned>(wfd), "round trip", 10), 10);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(wfd)), 0);
  SELFTEST_CHECK_EQ(sys_rename("/rt/data", "/rt/empty/data"), 0);
  long rfd = sys_open("/rt/empty/data", O_RDONLY, 0);
  SELFTEST_CHECK(rfd >= 0);
  char back[16] = {};
  SELFTEST_CHECK_EQ(sys_read(static_cast<unsigned>(rfd), back, sizeof back), 10);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(rfd)), 0);
  SELFTEST_CHECK(memcmp(back, "round trip", 10) == 0);

  // Link text: a 10-byte target read into a 4-byte buffer gives 4 bytes.
  SELFTEST_CHECK_EQ(sys_symlink("0123456789", "/rt/l"), 0);
  SELFTEST_CHECK_EQ(sys_symlink("", "/rt/l2"), -ENOENT);
  path p;
  SELFTEST_CHECK_EQ(kern_path("/rt/l", 0, &p), 0);
  char buf[8] = {};
  int n = vfs_readlink(p.dentry, buf, 4);
  path_put(&p);
  SELFTEST_CHECK_EQ(n, 4);
  SELFTEST_CHECK(memcmp(buf, "0123\0", 5) == 0);
  return 0;
}

}  // namespace zavik
