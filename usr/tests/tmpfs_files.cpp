// tmpfs from user space: mount options and their limits, remount rules, the
// page limit, short and long symbolic links (and ramfs's, kept in the page
// cache), sparse writes, data and hole
// seeking, preallocation, memfd names and seals, shared anonymous mappings
// kept across fork; and swap areas, which a tmpfs file cannot be: what
// swapon and swapoff refuse, /proc/swaps with no area, and the readahead
// switches under /sys/kernel/mm/swap and /proc/sys/vm.
#include "mm_common.h"

using namespace mmt;

namespace {

constexpr unsigned long MS_REMOUNT = 0x20;
constexpr int SEEK_SET = 0, SEEK_DATA = 3, SEEK_HOLE = 4;
constexpr int F_ADD_SEALS = 1033, F_GET_SEALS = 1034;
constexpr int SEAL_SEAL = 1, SEAL_SHRINK = 2, SEAL_GROW = 4, SEAL_WRITE = 8;
constexpr int MFD_CLOEXEC = 1, MFD_ALLOW_SEALING = 2, FALLOC_KEEP_SIZE = 1;

const char *const dir = "/tmp/tmpfs_files";

#define CHECK(cond) MM_CHECK("tmpfs_files", cond)

long lseek(long fd, long off, int whence) { return zu_syscall(NR_lseek, fd, off, whence); }
long pwrite_at(long fd, const void *buf, size_t n, long off) {
  return lseek(fd, off, SEEK_SET) == off ? write(int(fd), buf, n) : -1;
}
long fallocate(long fd, int mode, long off, long len) {
  return syscall7(NR_fallocate, fd, mode, 0, off, 0, len, 0);
}
long umount(const char *path) { return zu_syscall(NR_umount2, long(path), 0); }

// The size lstat reports for a link: its target's length.
long link_size(const char *path) {
  alignas(8) unsigned char stx[256];
  long r = zu_syscall(NR_statx, -100 /* AT_FDCWD */, long(path), 0x100 /* AT_SYMLINK_NOFOLLOW */, 0x7ff, long(stx));
  return r < 0 ? r : long(*reinterpret_cast<u64 *>(stx + 40));
}

// The mount's statfs figures: block count, free blocks, magic.
struct fs_figures {
  long type, blocks, bfree;
};
fs_figures figures() {
  unsigned r[17] = {};
  fs_figures f = {-1, -1, -1};
  if (zu_syscall(4099 /* statfs */, long(dir), long(r)) == 0)
    f = {long(r[0]), long(r[3]), long(r[4])};
  return f;
}

void options() {
  zu_syscall(NR_mkdir, long(dir), 0755);
  CHECK(mount("tmpfs", dir, "tmpfs", 0, nullptr) == 0);
  fs_figures def = figures();
  CHECK(def.type == 0x01021994 && def.blocks > 0 && def.bfree == def.blocks);
  CHECK(umount(dir) == 0);
  // Half of RAM is the default size; a percentage is rounded up to a whole
  // page, the default down, so they differ by one page for an odd total.
  CHECK(mount("tmpfs", dir, "tmpfs", 0, "size=50%") == 0);
  long half = figures().blocks;
  CHECK(half == def.blocks || half == def.blocks + 1);
  CHECK(umount(dir) == 0);
  CHECK(mount("tmpfs", dir, "tmpfs", 0, "size=1m,mode=0755,nr_inodes=2k") == 0);
  CHECK(figures().blocks == 256);
  CHECK(umount(dir) == 0);
  // The comma before a digit stays inside the value.
  CHECK(mount("tmpfs", dir, "tmpfs", 0, "size=1,5m") == -EINVAL);
  CHECK(mount("tmpfs", dir, "tmpfs", 0, "size") == -EINVAL);
  CHECK(mount("tmpfs", dir, "tmpfs", 0, "colour=red") == -EINVAL);
  CHECK(mount("tmpfs", dir, "tmpfs", 0, "uid=12x") == -EINVAL);
  CHECK(mount("tmpfs", dir, "tmpfs", 0, "gid=0xffffffff") == -EINVAL);
  // An unlimited mount cannot be given a limit.
  CHECK(mount("tmpfs", dir, "tmpfs", 0, "size=0") == 0);
  CHECK(mount("tmpfs", dir, "tmpfs", MS_REMOUNT, "size=1m") == -EINVAL);
  CHECK(umount(dir) == 0);
}

// A mount of two pages: the third page is refused, a remount below use too.
void page_limit() {
  CHECK(mount("tmpfs", dir, "tmpfs", 0, "size=8k") == 0);
  static char page[P];
  for (unsigned i = 0; i < P; i++)
    page[i] = char('a' + i % 26);
  long fd = open("/tmp/tmpfs_files/f", O_RDWR | O_CREAT, 0644);
  CHECK(fd >= 0);
  CHECK(write(int(fd), page, P) == long(P) && write(int(fd), page, P) == long(P));
  CHECK(write(int(fd), page, P) == -ENOSPC);
  CHECK(figures().blocks == 2 && figures().bfree == 0);
  CHECK(mount("tmpfs", dir, "tmpfs", MS_REMOUNT, "size=4k") == -EINVAL);
  CHECK(mount("tmpfs", dir, "tmpfs", MS_REMOUNT, "size=12k") == 0);
  CHECK(write(int(fd), page, P) == long(P));
  // Preallocation beyond the whole limit fails before allocating anything.
  CHECK(fallocate(fd, 0, 0, 4 * long(P)) == -ENOSPC);
  // One that runs out midway takes back only the pages it added: the three
  // written pages stay, and the space it took is free again.
  CHECK(zu_syscall(NR_ftruncate, fd, long(P)) == 0);
  CHECK(fallocate(fd, 0, 0, 3 * long(P)) == 0);
  CHECK(lseek(fd, 0, 2) == 3 * long(P));
  CHECK(zu_syscall(NR_ftruncate, fd, 2 * long(P)) == 0);
  long r = fallocate(fd, FALLOC_KEEP_SIZE, 4 * long(P), 2 * long(P));
  CHECK(r == -ENOSPC);
  CHECK(pwrite_at(fd, page, P, 2 * long(P)) == long(P));
  char back[8];
  CHECK(zu_syscall(NR_pread64, fd, long(back), 8, 0, 0, 4 * 26) == 8 && !strncmp(back, "abcdefgh", 8));
  close(int(fd));
  CHECK(zu_syscall(NR_unlink, long("/tmp/tmpfs_files/f")) == 0);
  CHECK(umount(dir) == 0);
}

void links() {
  CHECK(mount("tmpfs", dir, "tmpfs", 0, nullptr) == 0);
  static char target[4097];
  char got[200];
  for (int len = 127; len <= 128; len++) {
    for (int i = 0; i < len; i++)
      target[i] = char('a' + i % 26);
    target[len] = 0;
    CHECK(zu_syscall(NR_symlink, long(target), long("/tmp/tmpfs_files/l")) == 0);
    CHECK(zu_syscall(NR_readlink, long("/tmp/tmpfs_files/l"), long(got), sizeof(got)) == len);
    CHECK(!strncmp(got, target, size_t(len)));
    CHECK(link_size("/tmp/tmpfs_files/l") == len);
    CHECK(zu_syscall(NR_unlink, long("/tmp/tmpfs_files/l")) == 0);
  }
  for (int i = 0; i < 4096; i++)
    target[i] = 'x';
  target[4096] = 0;
  CHECK(zu_syscall(NR_symlink, long(target), long("/tmp/tmpfs_files/l")) == -ENAMETOOLONG);
  // An exchange swaps a file and a directory between two directories.
  CHECK(zu_syscall(NR_mkdir, long("/tmp/tmpfs_files/a"), 0755) == 0);
  CHECK(zu_syscall(NR_mkdir, long("/tmp/tmpfs_files/b"), 0755) == 0);
  CHECK(zu_syscall(NR_mkdir, long("/tmp/tmpfs_files/a/d"), 0755) == 0);
  long fd = open("/tmp/tmpfs_files/b/f", O_RDWR | O_CREAT, 0644);
  CHECK(fd >= 0 && write(int(fd), "x", 1) == 1);
  close(int(fd));
  CHECK(zu_syscall(NR_renameat2, -100, long("/tmp/tmpfs_files/a/d"), -100, long("/tmp/tmpfs_files/b/f"), 2) == 0);
  CHECK(open("/tmp/tmpfs_files/a/d", O_RDONLY | O_DIRECTORY) == -ENOTDIR);
  fd = open("/tmp/tmpfs_files/b/f", O_RDONLY | O_DIRECTORY);
  CHECK(fd >= 0);
  close(int(fd));
  CHECK(zu_syscall(NR_rmdir, long("/tmp/tmpfs_files/a")) == -ENOTEMPTY);
  CHECK(zu_syscall(NR_unlink, long("/tmp/tmpfs_files/a/d")) == 0);
  CHECK(zu_syscall(NR_rmdir, long("/tmp/tmpfs_files/b/f")) == 0);
  CHECK(zu_syscall(NR_rmdir, long("/tmp/tmpfs_files/a")) == 0 && zu_syscall(NR_rmdir, long("/tmp/tmpfs_files/b")) == 0);
  // A whiteout rename leaves a character device 0:0 (no driver) under the old name.
  fd = open("/tmp/tmpfs_files/w", O_RDWR | O_CREAT, 0644);
  CHECK(fd >= 0);
  close(int(fd));
  CHECK(zu_syscall(NR_renameat2, -100, long("/tmp/tmpfs_files/w"), -100, long("/tmp/tmpfs_files/w2"), 4) == 0);
  CHECK(open("/tmp/tmpfs_files/w", O_RDONLY) == -ENXIO);
  fd = open("/tmp/tmpfs_files/w2", O_RDONLY);
  CHECK(fd >= 0);
  close(int(fd));
  CHECK(zu_syscall(NR_unlink, long("/tmp/tmpfs_files/w")) == 0 && zu_syscall(NR_unlink, long("/tmp/tmpfs_files/w2")) == 0);
  CHECK(umount(dir) == 0);
}

// "Cached:" of /proc/meminfo in KiB; -1 when unreadable.
long cached_kib() {
  static char text[2048];
  long fd = open("/proc/meminfo", O_RDONLY);
  if (fd < 0)
    return -1;
  long n = read(int(fd), text, sizeof(text) - 1);
  close(int(fd));
  if (n <= 0)
    return -1;
  text[n] = 0;
  for (long i = 0; i < n; i++) {
    if ((i == 0 || text[i - 1] == '\n') && !strncmp(text + i, "Cached:", 7)) {
      long v = 0;
      for (const char *p = text + i + 7; *p; p++) {
        if (*p >= '0' && *p <= '9')
          v = v * 10 + (*p - '0');
        else if (v)
          break;
      }
      return v;
    }
  }
  return -1;
}

// ramfs keeps a link's target in the link's first page: targets up to 4095
// bytes read back whole (no byte more) with lstat's size their length, and
// 64 links hold 64 pages of the page cache until they go.
void ramfs_links() {
  CHECK(mount("ramfs", dir, "ramfs", 0, nullptr) == 0);
  static char target[4097], got[4097];
  static const int lens[] = {1, 4, 60, 4094, 4095};
  for (int len : lens) {
    for (int i = 0; i < len; i++)
      target[i] = char('a' + i % 26);
    target[len] = 0;
    for (char &c : got)
      c = '#';
    CHECK(zu_syscall(NR_symlink, long(target), long("/tmp/tmpfs_files/l")) == 0);
    CHECK(zu_syscall(NR_readlink, long("/tmp/tmpfs_files/l"), long(got), sizeof(got)) == len);
    CHECK(!strncmp(got, target, size_t(len)) && got[len] == '#');
    CHECK(link_size("/tmp/tmpfs_files/l") == len);
    CHECK(zu_syscall(NR_unlink, long("/tmp/tmpfs_files/l")) == 0);
  }
  // Followed: the link leads to the file it names.
  long fd = open("/tmp/tmpfs_files/f", O_RDWR | O_CREAT, 0644);
  CHECK(fd >= 0 && write(int(fd), "ramfs", 5) == 5);
  close(int(fd));
  CHECK(zu_syscall(NR_symlink, long("f"), long("/tmp/tmpfs_files/to_f")) == 0);
  fd = open("/tmp/tmpfs_files/to_f", O_RDONLY);
  CHECK(fd >= 0 && read(int(fd), got, 8) == 5 && !strncmp(got, "ramfs", 5));
  close(int(fd));
  long before = cached_kib();
  char name[40];
  for (int i = 0; i < 64; i++) {
    snprintf(name, sizeof(name), "/tmp/tmpfs_files/many%d", i);
    CHECK(zu_syscall(NR_symlink, long("f"), long(name)) == 0);
  }
  long with = cached_kib();
  CHECK(before > 0 && with - before >= 64 * 4 - 16);
  for (int i = 0; i < 64; i++) {
    snprintf(name, sizeof(name), "/tmp/tmpfs_files/many%d", i);
    CHECK(zu_syscall(NR_unlink, long(name)) == 0);
  }
  CHECK(cached_kib() - before < 16);
  CHECK(zu_syscall(NR_unlink, long("/tmp/tmpfs_files/to_f")) == 0 && zu_syscall(NR_unlink, long("/tmp/tmpfs_files/f")) == 0);
  CHECK(umount(dir) == 0);
}

void sparse_and_seek() {
  CHECK(mount("tmpfs", dir, "tmpfs", 0, nullptr) == 0);
  long fd = open("/tmp/tmpfs_files/s", O_RDWR | O_CREAT, 0644);
  CHECK(pwrite_at(fd, "z", 1, 5000) == 1);
  CHECK(lseek(fd, 0, 2) == 5001);
  static char buf[P];
  for (unsigned i = 0; i < P; i++)
    buf[i] = 1;
  CHECK(lseek(fd, 0, SEEK_SET) == 0 && read(int(fd), buf, P) == long(P));
  bool zeros = true;
  for (unsigned i = 0; i < P; i++)
    zeros = zeros && buf[i] == 0;
  CHECK(zeros);
  CHECK(read(int(fd), buf, P) == 5001 - long(P) && buf[5000 - P] == 'z' && buf[0] == 0);
  // Page 0 is a hole, page 1 data.
  CHECK(lseek(fd, 0, SEEK_DATA) == long(P));
  CHECK(lseek(fd, 0, SEEK_HOLE) == 0);
  CHECK(lseek(fd, 4500, SEEK_HOLE) == 5001);
  CHECK(lseek(fd, 5001, SEEK_DATA) == -ENXIO);
  CHECK(lseek(fd, -1, SEEK_HOLE) == -ENXIO);
  // Preallocated pages read as zeros and count as holes.
  CHECK(fallocate(fd, 0, 2 * long(P), 3 * long(P)) == 0);
  CHECK(lseek(fd, 0, 2) == 5 * long(P));
  CHECK(lseek(fd, 2 * long(P), SEEK_DATA) == -ENXIO);
  CHECK(zu_syscall(NR_pread64, fd, long(buf), 16, 0, 0, 3 * long(P)) == 16 && buf[0] == 0 && buf[15] == 0);
  // A punched hole reads as zeros again.
  CHECK(fallocate(fd, 3 /* PUNCH_HOLE | KEEP_SIZE */, long(P), long(P)) == 0);
  CHECK(zu_syscall(NR_pread64, fd, long(buf), 1, 0, 0, 5000) == 1 && buf[0] == 0);
  CHECK(fallocate(fd, 0x10, 0, long(P)) == -EOPNOTSUPP);
  close(int(fd));
  zu_syscall(NR_unlink, long("/tmp/tmpfs_files/s"));
  CHECK(umount(dir) == 0);
}

void memfd() {
  static char name[260];
  for (int i = 0; i < 250; i++)
    name[i] = 'n';
  name[249] = 0;
  long fd = zu_syscall(NR_memfd_create, long(name), MFD_CLOEXEC);
  CHECK(fd >= 0);
  // Sealing was not allowed.
  CHECK(zu_syscall(NR_fcntl, fd, F_GET_SEALS) == SEAL_SEAL);
  CHECK(zu_syscall(NR_fcntl, fd, F_ADD_SEALS, SEAL_WRITE) == -EPERM);
  CHECK(write(int(fd), "abc", 3) == 3);
  close(int(fd));
  name[249] = 'n';
  CHECK(zu_syscall(NR_memfd_create, long(name), 0) == -EINVAL);
  CHECK(zu_syscall(NR_memfd_create, long("x"), 8) == -EINVAL);
  CHECK(zu_syscall(NR_memfd_create, long(1), 0) == -EFAULT);
  CHECK(zu_syscall(NR_memfd_create, long("huge"), 4) == -ENOSYS);
  CHECK(zu_syscall(NR_memfd_create, long("huge"), 4 | MFD_ALLOW_SEALING) == -EINVAL);

  fd = zu_syscall(NR_memfd_create, long("sealed"), MFD_ALLOW_SEALING);
  CHECK(fd >= 0 && zu_syscall(NR_fcntl, fd, F_GET_SEALS) == 0);
  CHECK(write(int(fd), "hello", 5) == 5);
  CHECK(zu_syscall(NR_fcntl, fd, F_ADD_SEALS, 0x10) == -EINVAL);
  // A shared writable mapping holds the write seal off.
  char *m = mmap(0, P, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
  CHECK(!mmap_failed(m) && m[0] == 'h');
  CHECK(zu_syscall(NR_fcntl, fd, F_ADD_SEALS, SEAL_WRITE) == -EBUSY);
  munmap(m, P);
  CHECK(zu_syscall(NR_fcntl, fd, F_ADD_SEALS, SEAL_WRITE | SEAL_SHRINK) == 0);
  CHECK(write(int(fd), "x", 1) == -EPERM);
  CHECK(zu_syscall(NR_ftruncate, fd, 1) == -EPERM);
  CHECK(mmap_failed(mmap(0, P, PROT_READ | PROT_WRITE, MAP_SHARED, fd)));
  m = mmap(0, P, PROT_READ, MAP_PRIVATE, fd);
  CHECK(!mmap_failed(m) && m[4] == 'o');
  munmap(m, P);
  CHECK(zu_syscall(NR_ftruncate, fd, 100) == 0);  // growing is not sealed
  CHECK(zu_syscall(NR_fcntl, fd, F_ADD_SEALS, SEAL_SEAL) == 0);
  CHECK(zu_syscall(NR_fcntl, fd, F_ADD_SEALS, SEAL_GROW) == -EPERM);
  CHECK(zu_syscall(NR_fcntl, fd, F_GET_SEALS) == (SEAL_SEAL | SEAL_SHRINK | SEAL_WRITE));
  close(int(fd));

  // The grow seal refuses every way past the end and nothing inside it.
  fd = zu_syscall(NR_memfd_create, long("grow"), MFD_ALLOW_SEALING);
  CHECK(fd >= 0 && write(int(fd), "0123456789", 10) == 10);
  CHECK(zu_syscall(NR_fcntl, fd, F_ADD_SEALS, SEAL_GROW) == 0);
  const struct {
    const char *what;
    long result;
    long (*op)(long fd);
  } growths[] = {
      {"ftruncate up", -EPERM, [](long f) { return zu_syscall(NR_ftruncate, f, 11); }},
      {"write at the end", -EPERM, [](long f) { return pwrite_at(f, "x", 1, 10); }},
      {"write across the end", -EPERM, [](long f) { return pwrite_at(f, "xyz", 3, 8); }},
      {"write far past the end", -EPERM, [](long f) { return pwrite_at(f, "x", 1, 3 * long(P)); }},
      {"fallocate past the end", -EPERM, [](long f) { return fallocate(f, 0, 0, 11); }},
      {"write inside", 2, [](long f) { return pwrite_at(f, "ab", 2, 8); }},
      {"ftruncate to the same size", 0, [](long f) { return zu_syscall(NR_ftruncate, f, 10); }},
      {"ftruncate down", 0, [](long f) { return zu_syscall(NR_ftruncate, f, 4); }},
      {"ftruncate back up", -EPERM, [](long f) { return zu_syscall(NR_ftruncate, f, 10); }},
  };
  for (auto &g : growths) {
    long r = g.op(fd);
    if (r != g.result)
      printf("tmpfs_files: FAILED: sealed against growth, %s: %ld, expected %ld\n", g.what, r, g.result), failures++;
  }
  char back[16] = {};
  CHECK(lseek(fd, 0, 2 /* SEEK_END */) == 4 && lseek(fd, 0, SEEK_SET) == 0);
  CHECK(read(int(fd), back, sizeof(back)) == 4 && !strcmp(back, "0123"));
  close(int(fd));
  // Seals belong to tmpfs files only.
  fd = open("/tmp/tmpfs_files_plain", O_RDWR | O_CREAT, 0644);
  CHECK(zu_syscall(NR_fcntl, fd, F_GET_SEALS) == -EINVAL);
  close(int(fd));
  zu_syscall(NR_unlink, long("/tmp/tmpfs_files_plain"));
}

int shared_child(void *arg) {
  char *m = static_cast<char *>(arg);
  m[0] = 'c';
  m[3 * P] = 'd';
  return 0;
}

void shared_anonymous() {
  char *m = mmap(0, 4 * P, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
  CHECK(!mmap_failed(m) && m[P] == 0);
  CHECK(in_child(shared_child, m) == 0);
  CHECK(m[0] == 'c' && m[3 * P] == 'd' && m[2 * P] == 0);
  munmap(m, 4 * P);
}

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

const char *const swapfile = "/tmp/tmpfs_files/swap";

int swap_unprivileged(void *) {
  CHECK(zu_syscall(NR_setresuid, 1000, 1000, 1000) == 0);
  CHECK(swapon(swapfile, 0) == -EPERM);
  CHECK(swapoff(swapfile) == -EPERM);
  return failures;
}

void swap_refusals() {
  zu_syscall(NR_mkdir, long(dir), 0755);
  CHECK(mount("tmpfs", dir, "tmpfs", 0, nullptr) == 0);
  // A file of a plausible size: tmpfs keeps no block map, so the header
  // cannot even be read through the page cache.
  long fd = open(swapfile, O_RDWR | O_CREAT | O_TRUNC, 0600);
  CHECK(fd >= 0 && zu_syscall(NR_ftruncate, fd, 64 * P) == 0);
  close(int(fd));
  CHECK(swapon(swapfile, 0) == -EINVAL);
  CHECK(swapon(swapfile, 0x8000 | 5) == -EINVAL);
  CHECK(swapon(swapfile, 0x80000) == -EINVAL);  // an unknown flag
  CHECK(swapon("/tmp/tmpfs_files/none", 0) == -ENOENT);
  CHECK(swapoff(swapfile) == -EINVAL);  // not an active area
  CHECK(in_child(swap_unprivileged, nullptr) == 0);
  // Nothing was left behind: the file is refused the same way again.
  CHECK(swapon(swapfile, 0) == -EINVAL);
  zu_syscall(NR_unlink, long(swapfile));
  CHECK(umount(dir) == 0);

  char buf[256];
  CHECK(slurp("/proc/swaps", buf, sizeof buf) > 0);
  CHECK(strcmp(buf, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n") == 0);
  const char *ra = "/sys/kernel/mm/swap/vma_ra_enabled";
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
  options();
  page_limit();
  links();
  ramfs_links();
  sparse_and_seek();
  memfd();
  shared_anonymous();
  swap_refusals();
  if (!failures)
    printf("test tmpfs_files: ok\n");
  return failures ? 1 : 0;
}
