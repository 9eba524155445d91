// Namespace files from user space: /proc/self/ns/mnt opened twice shares one
// inode named by its link text, the namespace commands, attributes refused
// on the immutable inode, and setns back into a namespace left by unshare.
#include "mm_common.h"

using namespace mmt;

namespace {

constexpr unsigned long CLONE_NEWNS = 0x20000, CLONE_NEWUTS = 0x04000000;

#define CHECK(cond) MM_CHECK("ns_files", cond)

struct ident {
  unsigned dev;
  unsigned long long ino;
};

ident ident_of(long fd) {
  u32 st[26] = {};
  zu_syscall(NR_fstat64, fd, long(st));
  return {st[0], (u64(st[4]) << 32) | st[5]};
}

// The number in "mnt:[N]", or 0.
unsigned long long link_number(const char *path) {
  char buf[64] = {};
  long n = zu_syscall(NR_readlink, long(path), long(buf), sizeof(buf) - 1);
  if (n <= 6 || strncmp(buf, "mnt:[", 5) != 0 || buf[n - 1] != ']')
    return 0;
  unsigned long long v = 0;
  for (long i = 5; i < n - 1; i++)
    v = v * 10 + u64(buf[i] - '0');
  return v;
}

void one_inode() {
  long a = open("/proc/self/ns/mnt", O_RDONLY), b = open("/proc/self/ns/mnt", O_RDONLY);
  CHECK(a >= 0 && b >= 0);
  ident ia = ident_of(a), ib = ident_of(b);
  unsigned long long inum = link_number("/proc/self/ns/mnt");
  CHECK(ia.dev == ib.dev && ia.ino == ib.ino && ia.ino == inum && inum != 0);
  close(int(a));
  close(int(b));
  // The dentry went with the last file; the next open finds the same inode number.
  a = open("/proc/self/ns/mnt", O_RDONLY);
  CHECK(ident_of(a).ino == inum);
  close(int(a));
}

void commands() {
  long fd = open("/proc/self/ns/mnt", O_RDONLY);
  struct row {
    unsigned cmd;
    long want;
  };
  const row rows[] = {
      {NS_GET_USERNS, -EPERM},             // the owning user namespace
      {NS_GET_PARENT, -EINVAL},            // a mount namespace has no parent
      {NS_GET_NSTYPE, long(CLONE_NEWNS)},  // the type
      {NS_GET_OWNER_UID, -EINVAL},         // an owner only for user namespaces
      {0x2000B705, -ENOTTY},
      {0x5401, -ENOTTY},
  };
  for (const row &r : rows) {
    long got = zu_syscall(NR_ioctl, fd, long(r.cmd), 0);
    if (got != r.want)
      printf("ns_files: FAILED: command %x: %ld, expected %ld\n", r.cmd, got, r.want), failures++;
  }
  // The inode is immutable: no attribute may be set, in any name space.
  CHECK(syscall7(NR_fsetxattr, fd, long("security.x"), long("v"), 1, 0, 0, 0) == -EPERM);
  CHECK(syscall7(NR_fsetxattr, fd, long("user.x"), long("v"), 1, 0, 0, 0) == -EPERM);
  close(int(fd));
}

// In a child: a private namespace, then setns back with a file opened before.
int rejoin(void *) {
  long old = open("/proc/self/ns/mnt", O_RDONLY);
  unsigned long long before = link_number("/proc/self/ns/mnt");
  if (old < 0 || zu_syscall(NR_unshare, long(CLONE_NEWNS)) != 0)
    return 1;
  unsigned long long inside = link_number("/proc/self/ns/mnt");
  if (inside == 0 || inside == before)
    return 2;
  if (zu_syscall(NR_setns, old, long(CLONE_NEWUTS)) != -EINVAL)
    return 3;
  long plain = open("/proc/self/comm", O_RDONLY);
  if (zu_syscall(NR_setns, plain, 0) != -EINVAL || zu_syscall(NR_setns, 99, 0) != -EBADF)
    return 4;
  if (zu_syscall(NR_setns, old, long(CLONE_NEWNS)) != 0)
    return 5;
  if (link_number("/proc/self/ns/mnt") != before)
    return 6;
  // The root and working directory are the namespace's own again.
  return open("/proc/self/ns/mnt", O_RDONLY) >= 0 ? 0 : 7;
}

}  // namespace

int main(int, char **, char **) {
  one_inode();
  commands();
  CHECK(in_child(rejoin, nullptr) == 0);
  return failures;
}
