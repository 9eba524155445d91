// The mount listings from user space: a mount point with a space in all
// three files, a read-only bind mount's two flags in mountinfo, the view from
// a chroot, and poll reporting a change of the mount tree once.
#include "mm_common.h"

using namespace mmt;

namespace {

constexpr unsigned long MS_RDONLY = 1, MS_REMOUNT = 0x20, MS_BIND = 0x1000;
constexpr short POLLIN = 0x1, POLLPRI = 0x2, POLLERR = 0x8, POLLRDNORM = 0x40;

#define CHECK(cond) MM_CHECK("mount_listings", cond)

const char *const base = "/tmp/mount_listings";
const char *const spaced = "/tmp/mount_listings/a b";
const char *const bound = "/tmp/mount_listings/ro";

char text[8192];

long slurp_fd(long fd) {
  long total = 0, n;
  while ((n = read(int(fd), text + total, sizeof(text) - 1 - total)) > 0)
    total += n;
  text[total] = 0;
  return n < 0 ? n : total;
}

long slurp(const char *path) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long n = slurp_fd(fd);
  close(int(fd));
  return n;
}

// The line of text that contains needle, copied into line.
bool line_with(const char *needle, char *line, size_t size) {
  size_t nl = strlen(needle);
  for (const char *start = text; *start;) {
    const char *end = start;
    while (*end && *end != '\n')
      end++;
    for (const char *p = start; p + nl <= end; p++) {
      if (strncmp(p, needle, nl) == 0) {
        size_t len = size_t(end - start) < size - 1 ? size_t(end - start) : size - 1;
        for (size_t i = 0; i < len; i++)
          line[i] = start[i];
        line[len] = 0;
        return true;
      }
    }
    start = *end ? end + 1 : end;
  }
  return false;
}

bool has(const char *hay, const char *needle) {
  size_t nl = strlen(needle);
  for (; *hay; hay++)
    if (strncmp(hay, needle, nl) == 0)
      return true;
  return false;
}

void escaped_names() {
  char line[256];
  CHECK(slurp("/proc/self/mounts") > 0);
  CHECK(line_with("mount_listings/a\\040b", line, sizeof(line)));
  CHECK(strncmp(line, "tmpfs /tmp/mount_listings/a\\040b tmpfs rw", 41) == 0);
  CHECK(has(line, " 0 0"));
  CHECK(slurp("/proc/self/mountinfo") > 0);
  CHECK(line_with("mount_listings/a\\040b", line, sizeof(line)));
  CHECK(has(line, " / /tmp/mount_listings/a\\040b rw,relatime - tmpfs tmpfs rw"));
  CHECK(slurp("/proc/self/mountstats") > 0);
  CHECK(line_with("mount_listings/a\\040b", line, sizeof(line)));
  CHECK(strcmp(line, "device tmpfs mounted on /tmp/mount_listings/a\\040b with fstype tmpfs") == 0);
  // /proc/mounts is the reader's own listing.
  long n = slurp("/proc/self/mounts");
  static char copy[8192];
  for (long i = 0; i <= n; i++)
    copy[i] = text[i];
  CHECK(slurp("/proc/mounts") == n && strcmp(copy, text) == 0);
}

// A read-only bind of a writable mount: read-only for the mount, not for the
// super block.
void readonly_bind() {
  CHECK(zu_syscall(NR_mkdir, long(bound), 0755) == 0);
  CHECK(mount(spaced, bound, nullptr, MS_BIND, nullptr) == 0);
  CHECK(mount(nullptr, bound, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0);
  char line[256];
  CHECK(slurp("/proc/self/mounts") > 0 && line_with("/tmp/mount_listings/ro ", line, sizeof(line)));
  CHECK(has(line, " tmpfs ro"));
  CHECK(slurp("/proc/self/mountinfo") > 0 && line_with("/tmp/mount_listings/ro ", line, sizeof(line)));
  CHECK(has(line, "/tmp/mount_listings/ro ro,relatime - tmpfs tmpfs rw"));
  CHECK(zu_syscall(NR_umount2, long(bound), 0) == 0);
}

// After chroot only the mounts under the new root are listed, relative to it.
int chrooted(void *) {
  long proc = open("/proc", O_RDONLY | O_DIRECTORY);
  if (proc < 0 || zu_syscall(NR_chroot, long(base)) != 0)
    return 1;
  long fd = zu_syscall(NR_openat, proc, long("self/mounts"), O_RDONLY);
  if (fd < 0 || slurp_fd(fd) <= 0)
    return 2;
  // The new root's own mount, then the one below it.
  if (strncmp(text, "tmpfs / tmpfs rw", 16) != 0 || !has(text, "\ntmpfs /a\\040b tmpfs rw"))
    return 3;
  int lines = 0;
  for (const char *p = text; *p; p++)
    lines += *p == '\n';
  return lines == 2 ? 0 : 4;
}

struct pollfd {
  int fd;
  short events, revents;
};

short poll_once(long fd) {
  pollfd p = {int(fd), short(POLLIN | POLLPRI | POLLRDNORM), 0};
  return zu_syscall(NR_poll, long(&p), 1, 0) == 1 ? p.revents : short(-1);
}

void poll_rule() {
  long fd = open("/proc/self/mounts", O_RDONLY);
  long info = open("/proc/self/mountinfo", O_RDONLY);
  CHECK(fd >= 0 && info >= 0);
  CHECK(poll_once(fd) == (POLLIN | POLLRDNORM));
  CHECK(zu_syscall(NR_mkdir, long("/tmp/mount_listings/p"), 0755) == 0);
  CHECK(mount("tmpfs", "/tmp/mount_listings/p", "tmpfs", 0, nullptr) == 0);
  CHECK(poll_once(fd) == (POLLIN | POLLRDNORM | POLLERR | POLLPRI));
  CHECK(poll_once(fd) == (POLLIN | POLLRDNORM));
  // Each reader hears of the change once.
  CHECK(poll_once(info) == (POLLIN | POLLRDNORM | POLLERR | POLLPRI));
  CHECK(zu_syscall(NR_umount2, long("/tmp/mount_listings/p"), 0) == 0);
  CHECK(poll_once(fd) == (POLLIN | POLLRDNORM | POLLERR | POLLPRI));
  close(int(fd));
  close(int(info));
}

}  // namespace

int main(int, char **, char **) {
  zu_syscall(NR_mkdir, long(base), 0755);
  CHECK(mount("tmpfs", base, "tmpfs", 0, nullptr) == 0);
  CHECK(zu_syscall(NR_mkdir, long(spaced), 0755) == 0);
  CHECK(mount("tmpfs", spaced, "tmpfs", 0, nullptr) == 0);
  escaped_names();
  readonly_bind();
  CHECK(in_child(chrooted, nullptr) == 0);
  poll_rule();
  CHECK(zu_syscall(NR_umount2, long(spaced), 0) == 0);
  CHECK(zu_syscall(NR_umount2, long(base), 0) == 0);
  return failures;
}
