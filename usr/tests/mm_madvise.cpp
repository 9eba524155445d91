// madvise and fadvise64_64 from user mode: the argument rules; advice over
// [area, hole, area] reaching both areas before ENOMEM (seen through fork
// with MADV_DONTFORK); a flag change that needs a split at max_map_count;
// access-pattern advice splitting the middle page off and merging it back;
// discarded pages coming back as zeros or as the file's data; lazy free,
// fork wiping and hole punching with their refusals; fadvise's descriptor
// and advice checks.
#include "mm_common.h"

using namespace mmt;

namespace {

#define CHECK(cond) MM_CHECK("mm_madvise", cond)

enum : long {
  MADV_NORMAL = 0, MADV_RANDOM = 1, MADV_SEQUENTIAL = 2, MADV_WILLNEED = 3, MADV_DONTNEED = 4, MADV_FREE = 8,
  MADV_REMOVE = 9, MADV_DONTFORK = 10, MADV_DOFORK = 11, MADV_MERGEABLE = 12, MADV_HUGEPAGE = 14,
  MADV_NOHUGEPAGE = 15, MADV_DONTDUMP = 16, MADV_DODUMP = 17, MADV_WIPEONFORK = 18, MADV_KEEPONFORK = 19,
};

void arguments() {
  char *a = anon(2 * P);
  CHECK(munmap(a + P, P) == 0);
  char *hole = a + P;
  struct {
    const char *addr;
    unsigned long len;
    long advice;
    long result;
  } const cases[] = {
      {hole, 0, MADV_NORMAL, 0},                 // empty: the space is not looked at
      {hole + 1, 0, MADV_NORMAL, -EINVAL},       // unaligned, even empty
      {a, 0, 5, -EINVAL},                        // unknown, even empty
      {a, P, 6, -EINVAL},
      {a, P, 7, -EINVAL},
      {a, P, 20, -EINVAL},
      {a, P, -1, -EINVAL},
      {a, P, MADV_MERGEABLE, -EINVAL},
      {a, P, MADV_HUGEPAGE, -EINVAL},
      {a, P, MADV_NOHUGEPAGE, -EINVAL},
      {a, 0xFFFFF001, MADV_NORMAL, -EINVAL},     // rounds to no pages
      {a, 0xFFFFFFFF, MADV_NORMAL, -EINVAL},
      {a, 0ul - reinterpret_cast<unsigned long>(a) + P, MADV_NORMAL, -EINVAL},  // end wraps
      {hole, P, MADV_NORMAL, -ENOMEM},           // all hole
      {hole, P, MADV_DONTNEED, -ENOMEM},
      {a, P, MADV_KEEPONFORK, 0},
      {a, P, MADV_WILLNEED, 0},
      {a, P, MADV_DONTDUMP, 0},
      {a, P, MADV_DODUMP, 0},
  };
  for (const auto &c : cases) {
    long r = madvise(c.addr, c.len, c.advice);
    if (r != c.result)
      printf("mm_madvise: FAILED: madvise(%lx, %lx, %ld) = %ld, not %ld\n", long(c.addr), c.len, c.advice, r,
             c.result);
    failures += r != c.result;
  }
  munmap(a, P);
}

// Whether a fork child sees the page mapped.
int child_reads(void *addr) {
  return in_child([](void *x) { return readable(x) ? 0 : 1; }, addr);
}

void across_a_hole() {
  char *a = anon(3 * P);
  CHECK(munmap(a + P, P) == 0);
  CHECK(madvise(a, 3 * P, MADV_DONTFORK) == -ENOMEM);
  CHECK(readable(a) && readable(a + 2 * P));
  CHECK(child_reads(a) == 1 && child_reads(a + 2 * P) == 1);
  CHECK(madvise(a, 3 * P, MADV_DOFORK) == -ENOMEM);
  CHECK(child_reads(a) == 0 && child_reads(a + 2 * P) == 0);
  munmap(a, 3 * P);
}

// Seen through mremap, which grows only a whole area.
void split_and_merge() {
  char *a = anon(4 * P);
  CHECK(munmap(a + 3 * P, P) == 0);
  CHECK(madvise(a + P, P, MADV_RANDOM) == 0);
  CHECK(mremap(a, 3 * P, 4 * P, 0) == -EFAULT);
  CHECK(madvise(a + P, P, MADV_SEQUENTIAL) == 0);
  CHECK(mremap(a, 3 * P, 4 * P, 0) == -EFAULT);
  CHECK(madvise(a + P, P, MADV_NORMAL) == 0);
  CHECK(mremap(a, 3 * P, 4 * P, 0) == long(a));
  munmap(a, 4 * P);
}

long read_file(const char *path, char *buf, unsigned long n) {
  long fd = open(path, O_RDONLY);
  if (fd < 0)
    return fd;
  long r = read(int(fd), buf, n);
  close(int(fd));
  return r;
}

void max_map_count() {
  char old[16] = {};
  CHECK(read_file("/proc/sys/vm/max_map_count", old, sizeof(old) - 1) > 0);
  char *b = anon(8 * P, PROT_READ);  // rights of its own: never merged with a
  char *a = anon(64 * P);
  long fd = open("/proc/sys/vm/max_map_count", O_WRONLY);
  CHECK(fd >= 0 && write(int(fd), "40\n", 3) == 3);
  close(int(fd));
  // Alternate rights until a split is refused: the space is at the limit.
  long r = 0;
  for (unsigned long i = 1; i < 63 && r == 0; i += 2)
    r = mprotect(a + i * P, P, PROT_READ);
  CHECK(r == -ENOMEM);
  CHECK(madvise(b + P, P, MADV_RANDOM) == -ENOMEM);  // a split: refused, not EAGAIN
  CHECK(madvise(b, 8 * P, MADV_NORMAL) == 0);        // nothing to change
  CHECK(madvise(b, 8 * P, MADV_RANDOM) == 0);        // the whole area: no split
  fd = open("/proc/sys/vm/max_map_count", O_WRONLY);
  CHECK(fd >= 0 && write(int(fd), old, strlen(old)) == long(strlen(old)));
  close(int(fd));
  munmap(a, 64 * P);
  munmap(b, 8 * P);
}

// A file of two pages of 'f'.
long make_file(const char *path) {
  long fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  static char page[P];
  for (char &c : page)
    c = 'f';
  for (int i = 0; i < 2; i++)
    if (fd >= 0 && write(int(fd), page, P) != long(P))
      return -1;
  return fd;
}

void discard() {
  char *a = anon(2 * P);
  a[0] = 1;
  a[P + 5] = 2;
  CHECK(madvise(a, 2 * P, MADV_DONTNEED) == 0);
  CHECK(a[0] == 0 && a[P + 5] == 0);
  munmap(a, 2 * P);

  const char *path = "/tmp/mm_madvise";
  long fd = make_file(path);
  CHECK(fd >= 0);
  char *pv = mmap(0, 2 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd);
  char *sh = mmap(0, 2 * P, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
  char *ro = mmap(0, P, PROT_READ, MAP_SHARED, fd);
  CHECK(!mmap_failed(pv) && !mmap_failed(sh) && !mmap_failed(ro));
  pv[0] = 'p';
  sh[P] = 's';
  CHECK(madvise(pv, 2 * P, MADV_DONTNEED) == 0);
  CHECK(pv[0] == 'f' && pv[P] == 's');  // the file's data again
  CHECK(madvise(sh, 2 * P, MADV_DONTNEED) == 0);
  CHECK(sh[P] == 's');  // shared: the page cache keeps it

  CHECK(madvise(pv, P, MADV_FREE) == -EINVAL);
  CHECK(madvise(pv, P, MADV_REMOVE) == -EACCES);
  CHECK(madvise(ro, P, MADV_REMOVE) == -EACCES);
  CHECK(madvise(sh, P, MADV_REMOVE) == -EOPNOTSUPP);  // ramfs punches no holes
  CHECK(madvise(pv, P, MADV_WIPEONFORK) == -EINVAL);
  CHECK(madvise(sh, P, MADV_WILLNEED) == 0);
  munmap(pv, 2 * P);
  munmap(sh, 2 * P);
  munmap(ro, P);
  close(int(fd));
  zu_syscall(NR_unlink, long(path));
}

void lazy_free_and_wipe() {
  char *a = anon(2 * P);
  a[0] = 3;
  a[P] = 4;
  CHECK(madvise(a, 2 * P, MADV_FREE) == 0);
  a[0] = 5;  // written again: kept
  CHECK(a[0] == 5);
  CHECK(madvise(a + 2 * P, P, MADV_FREE) == -ENOMEM);

  char *s = mmap(0, P, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
  CHECK(madvise(s, P, MADV_WIPEONFORK) == -EINVAL);
  CHECK(madvise(s, P, MADV_KEEPONFORK) == 0);
  CHECK(madvise(a, 2 * P, MADV_WIPEONFORK) == 0);
  CHECK(in_child([](void *x) { return int(static_cast<char *>(x)[0]); }, a) == 0);
  CHECK(madvise(a, 2 * P, MADV_KEEPONFORK) == 0);
  CHECK(in_child([](void *x) { return int(static_cast<char *>(x)[0]); }, a) == 5);
  munmap(s, P);
  munmap(a, 2 * P);
}

long fadvise(long fd, s64 offset, s64 len, long advice) {
  return syscall7(NR_fadvise64_64, fd, 0, long(u64(offset) >> 32), long(u32(offset)), long(u64(len) >> 32),
                  long(u32(len)), advice);
}

void fadvise_cases() {
  const char *path = "/tmp/mm_fadvise";
  long fd = make_file(path);
  CHECK(fd >= 0);
  for (long advice = 0; advice <= 5; advice++)
    CHECK(fadvise(fd, 0, 0, advice) == 0);
  CHECK(fadvise(fd, 0, 1, 4) == 0);
  CHECK(fadvise(fd, 0, 0, 6) == -EINVAL);
  CHECK(fadvise(fd, 0, -1, 0) == -EINVAL);
  CHECK(fadvise(fd, 0x100000000ll, 0, 3) == 0);
  close(int(fd));
  CHECK(fadvise(fd, 0, 0, 0) == -EBADF);
  zu_syscall(NR_unlink, long(path));
}

}  // namespace

int main(int, char **, char **) {
  arguments();
  across_a_hole();
  split_and_merge();
  max_map_count();
  discard();
  lazy_free_and_wipe();
  fadvise_cases();
  return failures ? 1 : 0;
}
