// Self-tests of the memory character devices (major 1) through nodes made on
// the root file system, with the kernel's address limit standing in for
// user memory.
#include <asm/thread_info.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/selftest.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>

#include "pseudo_read.h"

namespace zavik {

ZAVIK_ASM_LINKAGE long sys_read(unsigned int fd, char __user *buf, size_t count);
ZAVIK_ASM_LINKAGE long sys_lseek(unsigned int fd, long offset, unsigned int whence);

namespace {

// An unmapped user address: copies to it fault.
char __user *const unmapped = reinterpret_cast<char __user *>(0x00001000);

// Opens a fresh node (1, minor) under /memdev; the descriptor or the open's error.
long open_mem(unsigned minor, int flags) {
  char name[32];
  snprintf(name, sizeof name, "/memdev/%u", minor);
  (void)sys_unlink(name);
  long err = sys_mknod(name, S_IFCHR | 0600, new_encode_dev(MKDEV(1, minor)));
  if (err)
    return err;
  return sys_open(name, flags, 0);
}

template <typename Fn>
long without_cap(int cap, Fn &&fn) {
  cred *c = prepare_creds();
  if (!c)
    return -ENOMEM;
  cap_lower(c->cap_effective, cap);
  const cred *old = override_creds(c);
  long ret = fn();
  revert_creds(old);
  put_cred(c);
  return ret;
}

// Runs fn with the user address limit, so that its buffers are user memory.
template <typename Fn>
long user_limit(Fn &&fn) {
  unsigned long saved = current_thread_info()->addr_limit;
  current_thread_info()->addr_limit = USER_ADDR_LIMIT;
  long ret = fn();
  current_thread_info()->addr_limit = saved;
  return ret;
}

bool all_zero(const char *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i])
      return false;
  return true;
}

char buf[10000];

}  // namespace

ZAVIK_SELFTEST(memdev_nodes, selftest_stage::late) {
  SELFTEST_CHECK_EQ(sys_mkdir("/memdev", 0755), 0);

  // Empty slots and minors past the table.
  static const unsigned empty[] = {0, 1, 2, 6, 10, 12, 255};
  for (unsigned minor : empty)
    SELFTEST_CHECK_EQ(open_mem(minor, O_RDONLY), -ENXIO);

  // null swallows every write and reads as end of file; any seek gives 0.
  long fd = open_mem(3, O_RDWR);
  SELFTEST_CHECK(fd >= 0);
  unsigned u = static_cast<unsigned>(fd);
  memset(buf, 'x', sizeof buf);
  SELFTEST_CHECK_EQ(sys_write(u, buf, sizeof buf), sizeof buf);
  SELFTEST_CHECK_EQ(sys_read(u, buf, sizeof buf), 0);
  SELFTEST_CHECK_EQ(buf[0], 'x');
  SELFTEST_CHECK_EQ(sys_lseek(u, 1234, SEEK_SET), 0);
  SELFTEST_CHECK_EQ(sys_lseek(u, -5, SEEK_CUR), 0);
  SELFTEST_CHECK_EQ(sys_lseek(u, 77, SEEK_END), 0);
  SELFTEST_CHECK_EQ(sys_close(u), 0);

  // zero reads zeros across chunks, swallows writes, and a read that
  // copies nothing reports the fault.
  fd = open_mem(5, O_RDWR);
  SELFTEST_CHECK(fd >= 0);
  u = static_cast<unsigned>(fd);
  memset(buf, 0xff, sizeof buf);
  SELFTEST_CHECK_EQ(sys_read(u, buf, sizeof buf), sizeof buf);
  SELFTEST_CHECK(all_zero(buf, sizeof buf));
  SELFTEST_CHECK_EQ(user_limit([u] { return sys_read(u, unmapped, 100); }), -EFAULT);
  SELFTEST_CHECK_EQ(sys_write(u, buf, 4096), 4096);
  SELFTEST_CHECK_EQ(sys_close(u), 0);

  // full: every write fails with ENOSPC, reads are zeros.
  fd = open_mem(7, O_RDWR);
  SELFTEST_CHECK(fd >= 0);
  u = static_cast<unsigned>(fd);
  SELFTEST_CHECK_EQ(sys_write(u, buf, 1), -ENOSPC);
  SELFTEST_CHECK_EQ(sys_write(u, buf, sizeof buf), -ENOSPC);
  memset(buf, 0xff, 300);
  SELFTEST_CHECK_EQ(sys_read(u, buf, 300), 300);
  SELFTEST_CHECK(all_zero(buf, 300));
  SELFTEST_CHECK_EQ(sys_close(u), 0);

  // Each entry's class device tells user space the node's name and mode.
  static const struct {
    const char *path, *text;
  } events[] = {
      {"class/mem/null/uevent", "MAJOR=1\nMINOR=3\nDEVNAME=null\nDEVMODE=0666\n"},
      {"class/mem/port/uevent", "MAJOR=1\nMINOR=4\nDEVNAME=port\n"},
      {"class/mem/zero/uevent", "MAJOR=1\nMINOR=5\nDEVNAME=zero\nDEVMODE=0666\n"},
      {"class/mem/full/uevent", "MAJOR=1\nMINOR=7\nDEVNAME=full\nDEVMODE=0666\n"},
      {"class/mem/random/uevent", "MAJOR=1\nMINOR=8\nDEVNAME=random\nDEVMODE=0666\n"},
      {"class/mem/urandom/uevent", "MAJOR=1\nMINOR=9\nDEVNAME=urandom\nDEVMODE=0666\n"},
      {"class/mem/kmsg/uevent", "MAJOR=1\nMINOR=11\nDEVNAME=kmsg\nDEVMODE=0644\n"},
  };
  for (const auto &e : events) {
    SELFTEST_CHECK(read_pseudo("sysfs", e.path, buf, sizeof buf) > 0);
    if (strcmp(buf, e.text)) {
      selftest_fail("%s: \"%s\"", e.path, buf);
      return 1;
    }
  }

  // The kernel-log node opens with the log's own operations.
  fd = open_mem(11, O_RDONLY | O_NONBLOCK);
  SELFTEST_CHECK(fd >= 0);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  return 0;
}

ZAVIK_SELFTEST(memdev_port, selftest_stage::late) {
  SELFTEST_CHECK_EQ(sys_mkdir("/memport", 0755), 0);
  SELFTEST_CHECK_EQ(sys_mknod("/memport/port", S_IFCHR | 0666, new_encode_dev(MKDEV(1, 4))), 0);
  // Raw port access needs CAP_SYS_RAWIO.
  SELFTEST_CHECK_EQ(without_cap(CAP_SYS_RAWIO, [] { return sys_open("/memport/port", O_RDONLY, 0); }), -EPERM);

  long fd = sys_open("/memport/port", O_RDONLY, 0);
  SELFTEST_CHECK(fd >= 0);
  unsigned u = static_cast<unsigned>(fd);
  // The transfer stops at the end of the port space.
  SELFTEST_CHECK_EQ(sys_lseek(u, 65534, SEEK_SET), 65534);
  SELFTEST_CHECK_EQ(sys_read(u, buf, 4), 2);
  SELFTEST_CHECK_EQ(sys_lseek(u, 0, SEEK_CUR), 65536);
  SELFTEST_CHECK_EQ(sys_read(u, buf, 4), 0);
  // Seeks: from the start or the current position only; a position that
  // reads as an error number is refused and the position stays.
  SELFTEST_CHECK_EQ(sys_lseek(u, 0, SEEK_END), -EINVAL);
  SELFTEST_CHECK_EQ(sys_lseek(u, 16, SEEK_SET), 16);
  SELFTEST_CHECK_EQ(sys_lseek(u, -4, SEEK_CUR), 12);
  SELFTEST_CHECK_EQ(sys_lseek(u, -5, SEEK_SET), -EOVERFLOW);
  SELFTEST_CHECK_EQ(sys_lseek(u, 0, SEEK_CUR), 12);
  // A read whose store into user memory faults.
  SELFTEST_CHECK_EQ(user_limit([u] { return sys_read(u, unmapped, 1); }), -EFAULT);
  SELFTEST_CHECK_EQ(sys_close(u), 0);
  return 0;
}

}  // namespace zavik
