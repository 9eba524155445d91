// Extended attributes from user space on tmpfs and sysfs: the argument and
// name-space rules of the twelve calls as one table, values and lists read
// back, and the unprivileged view of "trusted." names.
#include "mm_common.h"

using namespace mmt;

namespace {

constexpr int XATTR_CREATE = 1, XATTR_REPLACE = 2, O_PATH = 0x200000;

#define CHECK(cond) MM_CHECK("xattr_rules", cond)

const char *const dir = "/tmp/xattr_rules";
const char *const file = "/tmp/xattr_rules/f";
const char *const link = "/tmp/xattr_rules/l";
const char *const node = "/tmp/xattr_rules/null";

// setxattr takes five arguments; the two trailing zeros only fill the remaining slots of syscall7.
long set(const char *p, const char *name, const void *v, long size, int flags) {
  return syscall7(NR_setxattr, long(p), long(name), long(v), size, flags, 0, 0);
}
// The result is the value's length or a negative errno. Size 0 with a null buffer asks for the
// length alone.
long get(const char *p, const char *name, void *buf, long size) {
  return zu_syscall(NR_getxattr, long(p), long(name), long(buf), size);
}
long list(const char *p, char *buf, long size) { return zu_syscall(NR_listxattr, long(p), long(buf), size); }

// Compares a counted number of bytes and does not stop at a zero, which name lists need because
// each name in them ends in one.
int bytes_cmp(const void *a, const void *b, size_t n) {
  const u8 *x = static_cast<const u8 *>(a), *y = static_cast<const u8 *>(b);
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i])
      return x[i] - y[i];
  return 0;
}

// One byte above the 65536-byte limit on a value, for the E2BIG row.
char big[65537];
char long_name[300];

void make_fixture() {
  // The result is ignored, so a directory that already exists does no harm: the mount on the next
  // line covers it, and that one is checked.
  zu_syscall(NR_mkdir, long(dir), 0755);
  CHECK(mount("tmpfs", dir, "tmpfs", 0, "mode=1777") == 0);
  long fd = open(file, O_RDWR | O_CREAT, 0644);
  CHECK(fd >= 0);
  close(int(fd));
  // The target is relative and resolves in the link's own directory, so following the link reaches
  // the fixture file.
  CHECK(zu_syscall(NR_symlink, long("f"), long(link)) == 0);
  // A character device, major 1 and minor 3.
  CHECK(zu_syscall(NR_mknod, long(node), 0020000 | 0666, (1 << 8) | 3) == 0);
  // Later steps build on this attribute: the table expects its 5 bytes, and the list check expects
  // it to be the oldest name.
  CHECK(set(file, "trusted.a", "value", 5, 0) == 0);
}

// Each call's result against the rule it shows.
void rules_table() {
  // The 8 characters of the prefix and 248 times 'n' make 256.
  for (int i = 0; i < 256; i++)
    long_name[i] = i < 8 ? "trusted."[i] : 'n';
  long_name[256] = 0;  // 256 bytes: one too many
  char name255[256];
  for (int i = 0; i < 255; i++)
    name255[i] = long_name[i];
  name255[255] = 0;
  char buf[8];
  struct row {
    const char *what;
    long got, want;
  };
  // The initializers run from top to bottom, so the calls happen in row order and later rows rely
  // on earlier ones. The refused sets must leave "trusted.b" missing for the replace and removal
  // rows, and the refused create must leave the 5-byte value for the reads.
  const row rows[] = {
      {"prefix alone", set(file, "trusted.", "v", 1, 0), -EINVAL},
      {"empty name", set(file, "", "v", 1, 0), -ERANGE},
      {"256-byte name", set(file, long_name, "v", 1, 0), -ERANGE},
      {"255-byte name", set(file, name255, "v", 1, 0), 0},
      {"size 65537", set(file, "trusted.b", big, 65537, 0), -E2BIG},
      {"flags 4", set(file, "trusted.b", "v", 1, 4), -EINVAL},
      {"create over existing", set(file, "trusted.a", "v", 1, XATTR_CREATE), -EEXIST},
      {"replace of missing", set(file, "trusted.b", "v", 1, XATTR_REPLACE), -ENODATA},
      {"removal of missing", zu_syscall(NR_removexattr, long(file), long("trusted.b")), -ENODATA},
      {"no handler", set(file, "user.x", "v", 1, 0), -EOPNOTSUPP},
      {"length query", get(file, "trusted.a", nullptr, 0), 5},
      {"one byte short", get(file, "trusted.a", buf, 4), -ERANGE},
      {"exact buffer", get(file, "trusted.a", buf, 5), 5},
      {"user. on a symlink", syscall7(NR_lsetxattr, long(link), long("user.x"), long("v"), 1, 0, 0, 0), -EPERM},
      {"user. read on a device", get(node, "user.x", buf, sizeof(buf)), -ENODATA},
      {"followed link", zu_syscall(NR_getxattr, long(link), long("trusted.a"), long(buf), 8), 5},
      {"link itself", zu_syscall(NR_lgetxattr, long(link), long("trusted.a"), long(buf), 8), -ENODATA},
  };
  for (const row &r : rows)
    if (r.got != r.want)
      printf("xattr_rules: FAILED: %s: %ld, expected %ld\n", r.what, r.got, r.want), failures++;
  // The last row to fill buf is the followed link, so this also shows that the link led to the
  // file's value.
  CHECK(bytes_cmp(buf, "value", 5) == 0);
  // The 255-byte name was really stored; left in place it would break the exact lists checked
  // next.
  CHECK(zu_syscall(NR_removexattr, long(file), long(name255)) == 0);
}

// Values, lists and removal; the descriptor forms.
void values_and_lists() {
  // Size 0 stores an empty value, it does not remove.
  CHECK(set(file, "trusted.empty", "", 0, XATTR_CREATE) == 0);
  CHECK(get(file, "trusted.empty", nullptr, 0) == 0);
  CHECK(set(file, "security.s", "xy", 2, 0) == 0);
  // The literal's own terminator closes the last name, so sizeof counts 11 + 14 + 10 = 35 bytes,
  // just what the list call returns.
  const char want[] = "security.s\0trusted.empty\0trusted.a";  // newest first
  char names[64];
  CHECK(list(file, nullptr, 0) == long(sizeof(want)));
  CHECK(list(file, names, sizeof(want) - 1) == -ERANGE);
  CHECK(list(file, names, sizeof(names)) == long(sizeof(want)) && bytes_cmp(names, want, sizeof(want)) == 0);
  // A replacement takes the old value's place.
  CHECK(set(file, "trusted.a", "longer value", 12, XATTR_REPLACE) == 0);
  char buf[16];
  CHECK(get(file, "trusted.a", buf, sizeof(buf)) == 12 && bytes_cmp(buf, "longer value", 12) == 0);
  long fd = open(file, O_RDONLY);
  CHECK(fd >= 0);
  // The descriptor was opened read-only, and the set through it must still succeed.
  CHECK(syscall7(NR_fsetxattr, fd, long("trusted.fd"), long("1"), 1, 0, 0, 0) == 0);
  CHECK(zu_syscall(NR_fgetxattr, fd, long("trusted.fd"), long(buf), 1) == 1 && buf[0] == '1');
  // "trusted.fd" and its zero add 11 bytes: 35 + 11 = 46.
  CHECK(zu_syscall(NR_flistxattr, fd, long(names), sizeof(names)) == long(sizeof(want)) + 11);
  CHECK(zu_syscall(NR_fremovexattr, fd, long("trusted.fd")) == 0);
  CHECK(zu_syscall(NR_fgetxattr, fd, long("trusted.fd"), long(buf), 1) == -ENODATA);
  close(int(fd));
  // A path-only descriptor is not open for these calls.
  fd = open(file, O_PATH);
  CHECK(fd >= 0 && zu_syscall(NR_fgetxattr, fd, long("trusted.a"), long(buf), 16) == -EBADF);
  close(int(fd));
  // The symlink and the device node keep lists of their own.
  CHECK(syscall7(NR_lsetxattr, long(link), long("trusted.l"), long("1"), 1, 0, 0, 0) == 0);
  // "trusted.l" and its zero are 10 bytes; a call that followed the link would return the file's
  // 35.
  CHECK(zu_syscall(NR_llistxattr, long(link), long(names), sizeof(names)) == 10);
  CHECK(zu_syscall(NR_lremovexattr, long(link), long("trusted.l")) == 0);
  CHECK(zu_syscall(NR_llistxattr, long(link), long(names), sizeof(names)) == 0);
}

// Without CAP_SYS_ADMIN "trusted." names cannot be read, written or listed.
int unprivileged(void *) {
  // Giving up all three ids cannot be undone, so this runs through in_child while main keeps the
  // rights to mount and unmount. Each nonzero return tells which step failed.
  if (zu_syscall(NR_setresuid, 1000, 1000, 1000) != 0)
    return 1;
  char buf[16];
  // A read reports the name as missing, whereas the set below is refused openly.
  if (get(file, "trusted.a", buf, sizeof(buf)) != -ENODATA)
    return 2;
  if (set(file, "trusted.z", "v", 1, 0) != -EPERM)
    return 3;
  char names[64];
  // Only "security.s" and its zero are counted, 11 of the file's 35 bytes; with a single name
  // left, strcmp is enough.
  if (list(file, names, sizeof(names)) != 11 || strcmp(names, "security.s") != 0)
    return 4;
  if (get(file, "security.s", buf, sizeof(buf)) != 2)
    return 5;
  return 0;
}

// sysfs keeps "trusted." names; "security." names have no module to store them.
void sysfs_nodes() {
  // Mounted inside the tmpfs, so it has to be unmounted before main can unmount that.
  const char *const sys = "/tmp/xattr_rules/sys";
  CHECK(zu_syscall(NR_mkdir, long(sys), 0755) == 0);
  CHECK(mount("sysfs", sys, "sysfs", 0, nullptr) == 0);
  const char *const kernel = "/tmp/xattr_rules/sys/kernel";
  CHECK(set(kernel, "trusted.k", "kv", 2, 0) == 0);
  char buf[8];
  CHECK(get(kernel, "trusted.k", buf, sizeof(buf)) == 2 && bytes_cmp(buf, "kv", 2) == 0);
  CHECK(set(kernel, "security.k", "kv", 2, 0) == -EOPNOTSUPP);
  char names[32];
  // 10 bytes is "trusted.k" with its zero, so the refused "security.k" left no entry.
  CHECK(list(kernel, names, sizeof(names)) == 10 && strcmp(names, "trusted.k") == 0);
  CHECK(zu_syscall(NR_removexattr, long(kernel), long("trusted.k")) == 0);
  CHECK(zu_syscall(NR_umount2, long(sys), 0) == 0);
}

}  // namespace

// The order matters: the table needs the fixture's first value, values_and_lists then replaces it
// and adds the "security.s" that the unprivileged child reads.
int main(int, char **, char **) {
  make_fixture();
  rules_table();
  values_and_lists();
  CHECK(in_child(unprivileged, nullptr) == 0);
  sysfs_nodes();
  CHECK(zu_syscall(NR_umount2, long(dir), 0) == 0);
  return failures;
}
