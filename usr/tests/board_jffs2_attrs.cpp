// JFFS2 from user space on a board's flash partition (mtd:firmware on the
// NOR board, mtd:ubi on the NAND one): a writable mount has its collector
// thread, which a SIGHUP does not end; the same user.* pair on two files;
// XATTR_CREATE on a present name EEXIST, XATTR_REPLACE on a missing one
// ENODATA, a 65536-byte value ERANGE; trusted.* names missing from an
// unprivileged listing; a replaced value. Run again over the same flash
// (the host reboots the board), it finds the attributes as they were left.
// It runs on the flash boards only (tests/boot/jffs2_attrs_boot.py).
#include "board_common.h"

#include <zu.h>

using namespace zu;

namespace {

constexpr int SIGHUP = 1;
constexpr int XATTR_CREATE = 1, XATTR_REPLACE = 2;
constexpr int O_CREAT = 0x100;
constexpr const char *DIR = "/tmp/j";

int failures;

void check(bool ok, int line, const char *what) {
  if (!ok) {
    printf("board_jffs2_attrs: FAILED: line %d: %s\n", line, what);
    failures++;
  }
}
#define CHECK(cond) check((cond), __LINE__, #cond)

long setx(const char *p, const char *name, const void *v, size_t n, int flags) {
  return zu_syscall(NR_setxattr, long(p), long(name), long(v), long(n), flags);
}
long getx(const char *p, const char *name, char *v, size_t n) {
  return zu_syscall(NR_getxattr, long(p), long(name), long(v), long(n));
}

// How often name stands in the listing of p (-1 on error).
int listed(const char *p, const char *name) {
  static char buf[512];
  const long len = zu_syscall(NR_listxattr, long(p), long(buf), long(sizeof buf));
  if (len < 0)
    return -1;
  int n = 0;
  for (long at = 0; at < len; at += long(strlen(buf + at)) + 1)
    n += !strcmp(buf + at, name);
  return n;
}

bool value_is(const char *p, const char *name, const char *want) {
  char v[32] = {};
  const long len = getx(p, name, v, sizeof v - 1);
  return len == long(strlen(want)) && !strcmp(v, want);
}

void touch(const char *p) {
  const long fd = open(p, O_WRONLY | O_CREAT, 0644);
  CHECK(fd >= 0);
  if (fd >= 0) {
    CHECK(write(int(fd), "x", 1) == 1);
    CHECK(zu_syscall(NR_fsync, fd) == 0);
    close(int(fd));
  }
}

void first_run() {
  const long gcd = find_thread("jffs2_gcd_mtd");
  CHECK(gcd > 0);
  CHECK(kill(gcd, SIGHUP) == 0);
  const long rest[2] = {0, 200000000};
  zu_syscall(NR_nanosleep, long(rest), 0);
  CHECK(find_thread("jffs2_gcd_mtd") == gcd);

  touch("/tmp/j/a");
  touch("/tmp/j/b");
  CHECK(setx("/tmp/j/a", "user.color", "blue", 4, 0) == 0);
  CHECK(setx("/tmp/j/b", "user.color", "blue", 4, 0) == 0);
  CHECK(setx("/tmp/j/a", "user.color", "red", 3, XATTR_CREATE) == -EEXIST);
  CHECK(setx("/tmp/j/a", "user.none", "x", 1, XATTR_REPLACE) == -ENODATA);
  static char big[65536];
  CHECK(setx("/tmp/j/a", "user.big", big, sizeof big, 0) == -ERANGE);
  CHECK(setx("/tmp/j/a", "trusted.t", "1", 1, 0) == 0);
  CHECK(listed("/tmp/j/a", "trusted.t") == 1);
  // An unprivileged listing leaves trusted names out.
  const long child = fork();
  if (!child) {
    if (zu_syscall(NR_setresuid, 65534, 65534, 65534))
      exit(2);
    exit(listed("/tmp/j/a", "trusted.t") == 0 && listed("/tmp/j/a", "user.color") == 1 ? 0 : 1);
  }
  int status = 0;
  CHECK(child > 0 && wait4(child, &status, 0) == child);
  CHECK(exited(status) && exit_code(status) == 0);
  CHECK(setx("/tmp/j/a", "user.color", "green", 5, XATTR_REPLACE) == 0);
  CHECK(value_is("/tmp/j/a", "user.color", "green"));
  touch("/tmp/j/phase");
}

void second_run() {
  CHECK(value_is("/tmp/j/a", "user.color", "green"));
  CHECK(listed("/tmp/j/a", "user.color") == 1);
  CHECK(value_is("/tmp/j/b", "user.color", "blue"));
  CHECK(value_is("/tmp/j/a", "trusted.t", "1"));
}

}  // namespace

int main(int, char **, char **) {
  zu_syscall(NR_mkdir, long(DIR), 0755);
  const char *dev = "mtd:firmware";
  if (mount(dev, DIR, "jffs2", 0, nullptr)) {
    dev = "mtd:ubi";
    CHECK(mount(dev, DIR, "jffs2", 0, nullptr) == 0);
  }
  const long phase = open("/tmp/j/phase", O_RDONLY);
  if (phase >= 0) {
    close(int(phase));
    second_run();
  } else {
    first_run();
  }
  CHECK(zu_syscall(NR_umount2, long(DIR), 0) == 0);
  // The thread has ended by then; its process entry goes once it is reaped.
  const long rest[2] = {0, 20000000};
  for (int i = 0; i < 50 && find_thread("jffs2_gcd_mtd"); i++)
    zu_syscall(NR_nanosleep, long(rest), 0);
  CHECK(find_thread("jffs2_gcd_mtd") == 0);
  if (!failures)
    printf("board_jffs2_attrs: %s: %s\n", dev, phase >= 0 ? "attributes found again" : "attributes set");
  return failures ? 1 : 0;
}
