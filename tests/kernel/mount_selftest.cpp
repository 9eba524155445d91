// Self-tests of the mount calls, directory reading, getcwd and the fcntl
// owner commands on the processor, over the root ramfs, with the kernel's
// address limit standing in for user memory.
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/sched.h>
#include <zavik/sched/task.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>

namespace zavik {

ZAVIK_ASM_LINKAGE long sys_umount(char __user *name, int flags);
ZAVIK_ASM_LINKAGE long sys_getdents64(unsigned int fd, void __user *dirent, unsigned int count);
ZAVIK_ASM_LINKAGE long sys_getcwd(char __user *buf, unsigned long size);
ZAVIK_ASM_LINKAGE long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);

namespace {

long mount_ramfs(const char *dir) {
  return sys_mount(const_cast<char *>("none"), const_cast<char *>(dir), const_cast<char *>("ramfs"), 0, nullptr);
}

// Kernel threads release files one tick later; the mount is busy until then.
long umount(const char *dir, int flags) {
  flush_delayed_fput();
  return sys_umount(const_cast<char *>(dir), flags);
}

// Runs fn without CAP_SYS_ADMIN.
template <typename Fn>
long without_admin(Fn &&fn) {
  cred *c = prepare_creds();
  if (!c)
    return -ENOMEM;
  cap_lower(c->cap_effective, CAP_SYS_ADMIN);
  const cred *old = override_creds(c);
  long ret = fn();
  revert_creds(old);
  put_cred(c);
  return ret;
}

// True when a getdents64 listing of dir holds name as a regular file.
bool lists_regular_file(const char *dir, const char *name) {
  long fd = sys_open(dir, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0)
    return false;
  u8 buf[256];
  long n = sys_getdents64(static_cast<unsigned>(fd), buf, sizeof(buf));
  bool found = false;
  for (long pos = 0; pos + 19 < n;) {
    const u8 *r = buf + pos;
    unsigned reclen = (r[16] << 8) | r[17];
    if (!reclen)
      break;
    if (!strcmp(reinterpret_cast<const char *>(r + 19), name) && r[18] == DT_REG)
      found = true;
    pos += reclen;
  }
  sys_close(static_cast<unsigned>(fd));
  return found;
}

}  // namespace

ZAVIK_SELFTEST(mount_calls, selftest_stage::late) {
  SELFTEST_CHECK_EQ(sys_mkdir("/mt", 0755), 0);
  SELFTEST_CHECK_EQ(without_admin([] { return mount_ramfs("/mt"); }), -EPERM);
  SELFTEST_CHECK_EQ(mount_ramfs("/mt"), 0);
  long fd = sys_open("/mt/f", O_CREAT | O_WRONLY, 0644);
  SELFTEST_CHECK(fd >= 0);
  SELFTEST_CHECK_EQ(sys_write(static_cast<unsigned>(fd), "data", 4), 4);
  SELFTEST_CHECK(lists_regular_file("/mt", "f"));
  SELFTEST_CHECK_EQ(umount("/mt", 0), -EBUSY);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  SELFTEST_CHECK_EQ(without_admin([] { return umount("/mt", 0); }), -EPERM);
  SELFTEST_CHECK_EQ(umount("/mt", 0), 0);
  SELFTEST_CHECK(!lists_regular_file("/mt", "f"));

  // A lazy unmount leaves the working directory usable; it is then outside
  // every mounted tree.
  SELFTEST_CHECK_EQ(mount_ramfs("/mt"), 0);
  SELFTEST_CHECK_EQ(sys_mkdir("/mt/sub", 0755), 0);
  SELFTEST_CHECK_EQ(sys_chdir("/mt/sub"), 0);
  char cwd[32];
  SELFTEST_CHECK_EQ(sys_getcwd(cwd, sizeof(cwd)), 8);
  SELFTEST_CHECK(!strcmp(cwd, "/mt/sub"));
  SELFTEST_CHECK_EQ(umount("/mt", 2 /* MNT_DETACH */), 0);
  SELFTEST_CHECK_EQ(sys_getcwd(cwd, sizeof(cwd)), 18);
  SELFTEST_CHECK(!strcmp(cwd, "(unreachable)/sub"));
  SELFTEST_CHECK_EQ(sys_chdir("/"), 0);
  SELFTEST_CHECK_EQ(sys_rmdir("/mt"), 0);
  return 0;
}

ZAVIK_SELFTEST(fcntl_owner, selftest_stage::late) {
  long fd = sys_open("/fcntl-owner", O_CREAT | O_RDWR, 0644);
  SELFTEST_CHECK(fd >= 0);
  unsigned ufd = static_cast<unsigned>(fd);
  int self = task_tgid_vnr(current);
  SELFTEST_CHECK_EQ(sys_fcntl(ufd, 24 /* F_SETOWN */, static_cast<unsigned long>(self)), 0);
  SELFTEST_CHECK_EQ(sys_fcntl(ufd, 23 /* F_GETOWN */, 0), self);
  // A process group is reported negated (any existing number names one).
  int pgrp = self;
  SELFTEST_CHECK_EQ(sys_fcntl(ufd, 24, static_cast<unsigned long>(-pgrp)), 0);
  SELFTEST_CHECK_EQ(sys_fcntl(ufd, 23, 0), -pgrp);
  SELFTEST_CHECK_EQ(sys_fcntl(ufd, 24, 29999), -ESRCH);
  SELFTEST_CHECK_EQ(sys_fcntl(ufd, 23, 0), -pgrp);  // unchanged by the failure
  SELFTEST_CHECK_EQ(sys_fcntl(ufd, 24, 0), 0);
  SELFTEST_CHECK_EQ(sys_fcntl(ufd, 23, 0), 0);
  SELFTEST_CHECK_EQ(sys_close(ufd), 0);
  SELFTEST_CHECK_EQ(sys_unlink("/fcntl-owner"), 0);
  return 0;
}

}  // namespace zavik
