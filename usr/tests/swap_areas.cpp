// Swap areas from user space: what swapon and swapoff refuse (bad flags, a
// file without a block map such as a tmpfs file, callers without the
// administration capability), /proc/swaps with no area, and the readahead
// switches under /sys/kernel/mm/swap and /proc/sys/vm.
#include "mm_common.h"

using namespace mmt;

namespace {

enum : long { NR_swapon = 4087, NR_swapoff = 4115, NR_umount2 = 4052 };
constexpr long ENOENT = 2;

const char *const dir = "/tmp/swap_areas";
const char *const swapfile = "/tmp/swap_areas/file";

#define CHECK(cond) MM_CHECK("swap_areas", cond)

long swapon(const char *path, long flags) { return zu_syscall(NR_swapon, long(path), flags); }
long swapoff(const char *path) { return zu_syscall(NR_swapoff, long(path)); }

// The first bytes of a file, NUL-terminated; the count read.
long slurp(const char *path, char *buf, size_t n) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long got = read(int(fd), buf, n - 1);
  close(int(fd));
  buf[got > 0 ? got : 0] = 0;
  return got;
}

long put(const char *path, const char *text) {
  long fd = open(path, O_WRONLY);
  if (fd < 0)
    return fd;
  long ret = write(int(fd), text, strlen(text));
  close(int(fd));
  return ret;
}

int unprivileged(void *) {
  CHECK(zu_syscall(NR_setresuid, 1000, 1000, 1000) == 0);
  CHECK(swapon(swapfile, 0) == -EPERM);
  CHECK(swapoff(swapfile) == -EPERM);
  return failures;
}

void refusals() {
  // A file with a valid-looking size: tmpfs keeps no block map, so the
  // header cannot even be read through the page cache.
  zu_syscall(NR_mkdir, long(dir), 0755);
  CHECK(mount("tmpfs", dir, "tmpfs", 0, nullptr) == 0);
  long fd = open(swapfile, O_RDWR | O_CREAT | O_TRUNC, 0600);
  CHECK(fd >= 0 && zu_syscall(NR_ftruncate, fd, 64 * P) == 0);
  close(int(fd));
  CHECK(swapon(swapfile, 0) == -EINVAL);
  CHECK(swapon(swapfile, 0x8000 | 5) == -EINVAL);
  CHECK(swapon(swapfile, 0x80000) == -EINVAL);  // an unknown flag
  CHECK(swapon("/tmp/swap_areas/none", 0) == -ENOENT);
  CHECK(swapoff(swapfile) == -EINVAL);  // not an active area
  CHECK(in_child(unprivileged, nullptr) == 0);
  // Nothing was left behind: the file can be refused again the same way.
  CHECK(swapon(swapfile, 0) == -EINVAL);
  zu_syscall(NR_unlink, long(swapfile));
  CHECK(zu_syscall(NR_umount2, long(dir), 0) == 0);

  char buf[256];
  CHECK(slurp("/proc/swaps", buf, sizeof buf) > 0);
  CHECK(strcmp(buf, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n") == 0);
}

void switches() {
  const char *ra = "/sys/kernel/mm/swap/vma_ra_enabled";
  char buf[64];
  CHECK(slurp(ra, buf, sizeof buf) > 0 && strcmp(buf, "true\n") == 0);
  CHECK(put(ra, "false\n") == 6);
  CHECK(slurp(ra, buf, sizeof buf) > 0 && strcmp(buf, "false\n") == 0);
  CHECK(put(ra, "maybe") == -EINVAL);
  CHECK(put(ra, "1") == 1);
  CHECK(slurp(ra, buf, sizeof buf) > 0 && strcmp(buf, "true\n") == 0);
  // The readahead cluster: 2^3 pages on a board with at least 16 MiB.
  CHECK(slurp("/proc/sys/vm/page-cluster", buf, sizeof buf) > 0 && strcmp(buf, "3\n") == 0);
}

}  // namespace

int main(int, char **, char **) {
  refusals();
  switches();
  if (!failures)
    printf("test swap_areas: ok\n");
  return failures ? 1 : 0;
}
