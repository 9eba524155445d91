// inotify from user space on tmpfs and ramfs: the argument rules, the
// records of creation, rename, modification and removal with the merge
// rule, FIONREAD, the instance, watch and queue limits with their sysctls,
// one-shot watches, and the fdinfo line of a watch.
#include "mm_common.h"

using namespace mmt;

namespace {

constexpr unsigned IN_ACCESS = 0x1, IN_MODIFY = 0x2, IN_ATTRIB = 0x4, IN_MOVED_FROM = 0x40, IN_MOVED_TO = 0x80,
                   IN_CREATE = 0x100, IN_DELETE = 0x200, IN_DELETE_SELF = 0x400, IN_Q_OVERFLOW = 0x4000,
                   IN_IGNORED = 0x8000, IN_ONLYDIR = 0x01000000, IN_ONESHOT = 0x80000000, IN_ALL = 0xFFF;
constexpr int IN_NONBLOCK = 0x80, O_CREAT_ = 0x100;

#define CHECK(cond) MM_CHECK("inotify_rules", cond)

const char *const dir = "/tmp/inotify_rules";

struct record {
  int wd;
  unsigned mask, cookie, len;
  char name[32];
};

long add_watch(long fd, const char *path, unsigned mask) {
  return zu_syscall(NR_inotify_add_watch, fd, long(path), long(mask));
}

// Reads everything queued (non-blocking) into recs: the count.
int drain(long fd, record *recs, int max) {
  static char buf[4096];
  long n = read(int(fd), buf, sizeof(buf));
  int count = 0;
  for (long pos = 0; n > 0 && pos + 16 <= n && count < max; count++) {
    record &r = recs[count];
    const unsigned *h = reinterpret_cast<const unsigned *>(buf + pos);
    r.wd = int(h[0]);
    r.mask = h[1];
    r.cookie = h[2];
    r.len = h[3];
    for (unsigned i = 0; i < sizeof(r.name); i++)
      r.name[i] = i < r.len ? buf[pos + 16 + i] : 0;
    pos += 16 + r.len;
  }
  return count;
}

long touch(const char *path) {
  long fd = open(path, O_RDWR | O_CREAT_, 0644);
  if (fd >= 0)
    close(int(fd));
  return fd;
}

long write_file(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long n = write(int(fd), text, strlen(text));
  close(int(fd));
  return n;
}

long read_file(const char *path, char *buf, size_t size) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long n = read(int(fd), buf, size - 1);
  close(int(fd));
  buf[n > 0 ? n : 0] = 0;
  return n;
}

void argument_rules(long in) {
  CHECK(add_watch(in, dir, 0) == -EINVAL);
  CHECK(add_watch(in, dir, 0x1000) == -EINVAL);
  CHECK(touch("/tmp/inotify_rules/plain") >= 0);
  CHECK(add_watch(in, "/tmp/inotify_rules/plain", IN_ONLYDIR | IN_ALL) == -ENOTDIR);
  CHECK(add_watch(0, dir, IN_ALL) == -EINVAL);  // not an instance
  CHECK(add_watch(99, dir, IN_ALL) == -EBADF);
  CHECK(zu_syscall(NR_inotify_init1, 0x1) == -EINVAL);
  char small[8];
  CHECK(read(int(in), small, sizeof(small)) == -EAGAIN);  // empty and non-blocking
}

void directory_events(long in) {
  long wd = add_watch(in, dir, IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE);
  CHECK(wd >= 1);
  CHECK(add_watch(in, dir, IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE) == wd);  // same watch
  CHECK(touch("/tmp/inotify_rules/abc") >= 0);
  record r[8];
  int n = drain(in, r, 8);
  CHECK(n == 1 && r[0].wd == wd && r[0].mask == IN_CREATE && r[0].cookie == 0 && r[0].len == 16);
  bool zeros = true;
  for (int i = 3; i < 16; i++)
    zeros = zeros && r[0].name[i] == 0;
  CHECK(strcmp(r[0].name, "abc") == 0 && zeros);
  // A buffer smaller than the next record.
  CHECK(touch("/tmp/inotify_rules/def") >= 0);
  char small[20];
  CHECK(read(int(in), small, sizeof(small)) == -EINVAL);
  drain(in, r, 8);
  CHECK(zu_syscall(NR_rename, long("/tmp/inotify_rules/abc"), long("/tmp/inotify_rules/xyz")) == 0);
  n = drain(in, r, 8);
  CHECK(n == 2 && r[0].mask == IN_MOVED_FROM && r[1].mask == IN_MOVED_TO);
  CHECK(r[0].cookie != 0 && r[0].cookie == r[1].cookie);
  CHECK(strcmp(r[0].name, "abc") == 0 && strcmp(r[1].name, "xyz") == 0);
  CHECK(zu_syscall(NR_unlink, long("/tmp/inotify_rules/xyz")) == 0);
  n = drain(in, r, 8);
  CHECK(n == 1 && r[0].mask == IN_DELETE && strcmp(r[0].name, "xyz") == 0);
  // Removal queues IN_IGNORED once; a second removal is refused.
  CHECK(zu_syscall(NR_inotify_rm_watch, in, wd) == 0);
  n = drain(in, r, 8);
  CHECK(n == 1 && r[0].wd == wd && r[0].mask == IN_IGNORED);
  CHECK(zu_syscall(NR_inotify_rm_watch, in, wd) == -EINVAL);
}

void file_events(long in) {
  const char *f = "/tmp/inotify_rules/plain";
  long wd = add_watch(in, f, IN_MODIFY | IN_ACCESS);
  CHECK(wd >= 1);
  // Two modifications in a row are one record; an access between them keeps three.
  CHECK(write_file(f, "a") == 1 && write_file(f, "b") == 1);
  unsigned queued = 0;
  CHECK(zu_syscall(NR_ioctl, in, FIONREAD, long(&queued)) == 0 && queued == 16);
  record r[8];
  CHECK(drain(in, r, 8) == 1 && r[0].mask == IN_MODIFY && r[0].len == 0);
  char buf[8];
  CHECK(write_file(f, "a") == 1 && read_file(f, buf, sizeof(buf)) == 1 && write_file(f, "b") == 1);
  int n = drain(in, r, 8);
  CHECK(n == 3 && r[0].mask == IN_MODIFY && r[1].mask == IN_ACCESS && r[2].mask == IN_MODIFY);
  // IN_MASK_ADD keeps the old bits; without it the new mask replaces them.
  CHECK(add_watch(in, f, IN_ATTRIB) == wd);
  CHECK(write_file(f, "c") == 1 && drain(in, r, 8) == 0);
  CHECK(add_watch(in, f, IN_MODIFY | 0x20000000) == wd);
  CHECK(write_file(f, "c") == 1 && drain(in, r, 8) == 1 && r[0].mask == IN_MODIFY);
  // Removing the last name: the link count, the watched file's end, the watch's end.
  CHECK(add_watch(in, f, IN_ATTRIB | IN_DELETE_SELF) == wd);
  CHECK(zu_syscall(NR_unlink, long(f)) == 0);
  n = drain(in, r, 8);
  CHECK(n == 3 && r[0].mask == IN_ATTRIB && r[1].mask == IN_DELETE_SELF && r[2].mask == IN_IGNORED &&
        r[2].wd == wd);
}

void oneshot(long in) {
  const char *f = "/tmp/inotify_rules/once";
  CHECK(touch(f) >= 0);
  long wd = add_watch(in, f, IN_MODIFY | IN_ONESHOT);
  CHECK(wd >= 1);
  CHECK(write_file(f, "1") == 1 && write_file(f, "12") == 2);
  record r[8];
  int n = drain(in, r, 8);
  CHECK(n == 2 && r[0].mask == IN_MODIFY && r[1].mask == IN_IGNORED && r[1].wd == wd);
  CHECK(zu_syscall(NR_inotify_rm_watch, in, wd) == -EINVAL);
}

long set_sysctl(const char *name, const char *value) {
  char path[96];
  snprintf(path, sizeof(path), "/proc/sys/fs/inotify/%s", name);
  return write_file(path, value);
}

long get_sysctl(const char *name) {
  char path[96], buf[16];
  snprintf(path, sizeof(path), "/proc/sys/fs/inotify/%s", name);
  if (read_file(path, buf, sizeof(buf)) <= 0)
    return -1;
  long v = 0;
  for (char *p = buf; *p >= '0' && *p <= '9'; p++)
    v = v * 10 + (*p - '0');
  return v;
}

void limits() {
  // The start-up queue and instance limits scale with RAM up to 16384 and
  // 128; the cases run with those figures, the start-up ones restored after.
  long events = get_sysctl("max_queued_events"), instances = get_sysctl("max_user_instances");
  CHECK(events >= 1 && events <= 16384 && instances >= 1 && instances <= 128);
  CHECK(set_sysctl("max_queued_events", "16384\n") == 6 && set_sysctl("max_user_instances", "128\n") == 4);
  CHECK(get_sysctl("max_user_watches") == 8192);
  // The 129th instance of one user (the caller already holds one).
  static long fds[128];
  int made = 0;
  for (; made < 128; made++) {
    fds[made] = zu_syscall(NR_inotify_init);
    if (fds[made] < 0)
      break;
  }
  CHECK(made == 127 && fds[127] == -EMFILE);
  for (int i = 0; i < made; i++)
    close(int(fds[i]));
  // The watch limit, lowered so that its edge is cheap to reach.
  CHECK(set_sysctl("max_user_watches", "2\n") == 2);
  long in = zu_syscall(NR_inotify_init1, IN_NONBLOCK);
  CHECK(touch("/tmp/inotify_rules/w1") >= 0 && touch("/tmp/inotify_rules/w2") >= 0);
  CHECK(add_watch(in, "/tmp/inotify_rules/w1", IN_ALL) == 1 && add_watch(in, "/tmp/inotify_rules/w2", IN_ALL) == 2);
  CHECK(add_watch(in, dir, IN_ALL) == -ENOSPC);
  CHECK(set_sysctl("max_user_watches", "8192\n") == 5);
  close(int(in));
  // A queue of three: the fourth event becomes one overflow record.
  CHECK(set_sysctl("max_queued_events", "3\n") == 2);
  in = zu_syscall(NR_inotify_init1, IN_NONBLOCK);
  CHECK(set_sysctl("max_queued_events", "16384\n") == 6);
  CHECK(add_watch(in, dir, IN_CREATE) == 1);
  const char *names[] = {"/tmp/inotify_rules/q1", "/tmp/inotify_rules/q2", "/tmp/inotify_rules/q3",
                         "/tmp/inotify_rules/q4", "/tmp/inotify_rules/q5"};
  for (const char *n : names)
    CHECK(touch(n) >= 0);
  record r[8];
  int n = drain(in, r, 8);
  CHECK(n == 4 && r[2].mask == IN_CREATE && r[3].mask == IN_Q_OVERFLOW && r[3].wd == -1 && r[3].len == 0);
  close(int(in));
  char text[16];
  snprintf(text, sizeof(text), "%ld\n", events);
  CHECK(set_sysctl("max_queued_events", text) == long(strlen(text)));
  snprintf(text, sizeof(text), "%ld\n", instances);
  CHECK(set_sysctl("max_user_instances", text) == long(strlen(text)));
}

// Unmounting tells every watch of the file system and ends it.
void unmount() {
  const char *const udir = "/tmp/inotify_rules/u";
  CHECK(zu_syscall(NR_mkdir, long(udir), 0755) == 0);
  CHECK(mount("tmpfs", udir, "tmpfs", 0, nullptr) == 0);
  CHECK(touch("/tmp/inotify_rules/u/f") >= 0);
  long in = zu_syscall(NR_inotify_init1, IN_NONBLOCK);
  long wd_dir = add_watch(in, udir, IN_CREATE), wd_file = add_watch(in, "/tmp/inotify_rules/u/f", IN_MODIFY);
  CHECK(wd_dir >= 1 && wd_file >= 1 && wd_dir != wd_file);
  CHECK(zu_syscall(NR_umount2, long(udir), 0) == 0);
  record r[8];
  int n = drain(in, r, 8);
  int unmounts = 0, ignored = 0;
  for (int i = 0; i < n; i++) {
    unmounts += r[i].mask == 0x2000 || r[i].mask == (0x2000 | 0x40000000);
    ignored += r[i].mask == IN_IGNORED;
  }
  CHECK(n == 4 && unmounts == 2 && ignored == 2);
  close(int(in));
}

// The fdinfo line of a watch on ramfs carries the default file handle.
void fdinfo() {
  const char *const rdir = "/tmp/inotify_rules/ram";
  CHECK(zu_syscall(NR_mkdir, long(rdir), 0755) == 0);
  CHECK(mount("ramfs", rdir, "ramfs", 0, nullptr) == 0);
  long in = zu_syscall(NR_inotify_init1, IN_NONBLOCK);
  CHECK(add_watch(in, rdir, IN_CREATE) == 1);
  char path[64], text[512];
  snprintf(path, sizeof(path), "/proc/self/fdinfo/%ld", in);
  CHECK(read_file(path, text, sizeof(text)) > 0);
  const char *want = "fhandle-bytes:8 fhandle-type:1 f_handle:";
  bool found = false;
  for (const char *p = text; *p && !found; p++)
    found = strncmp(p, want, strlen(want)) == 0;
  CHECK(found);
  CHECK(strncmp(text, "pos:", 4) == 0);
  close(int(in));
  CHECK(zu_syscall(NR_umount2, long(rdir), 0) == 0);
}

}  // namespace

int main(int, char **, char **) {
  zu_syscall(NR_mkdir, long(dir), 0755);
  CHECK(mount("tmpfs", dir, "tmpfs", 0, nullptr) == 0);
  long in = zu_syscall(NR_inotify_init1, IN_NONBLOCK);
  CHECK(in >= 0);
  argument_rules(in);
  directory_events(in);
  file_events(in);
  oneshot(in);
  limits();
  unmount();
  fdinfo();
  close(int(in));
  CHECK(zu_syscall(NR_umount2, long(dir), 0) == 0);
  return failures;
}
