// mprotect, msync and remap_file_pages from user mode: a protection change
// in the middle of an area splits it in three and changing it back merges it
// again (seen through mremap, which grows only a whole area); writes to a
// read-only shared file mapping are refused; a hole ends the change after
// the part before it; msync reports gaps; remap_file_pages maps another part
// of the file in place.
#include "mm_common.h"

using namespace mmt;

namespace {

#define CHECK(cond) MM_CHECK("mm_mprotect", cond)

constexpr long PROT_GROWSDOWN = 0x01000000, PROT_GROWSUP = 0x02000000;
constexpr long MS_ASYNC = 1, MS_INVALIDATE = 2, MS_SYNC = 4;

void split_and_merge() {
  char *a = anon(4 * P);
  CHECK(!mmap_failed(a));
  CHECK(munmap(a + 3 * P, P) == 0);
  CHECK(mprotect(a + P, P, PROT_READ) == 0);
  CHECK(!writable(a + P));
  CHECK(readable(a + P));
  // Three areas: the first covers one page, so three cannot grow. (Writes
  // wait until after the merge: areas whose pages have different reverse
  // maps do not merge.)
  CHECK(mremap(a, 3 * P, 4 * P, 0) == -EFAULT);
  CHECK(mprotect(a + P, P, PROT_READ | PROT_WRITE) == 0);
  CHECK(mremap(a, 3 * P, 4 * P, 0) == long(a));
  CHECK(writable(a) && writable(a + P) && writable(a + 2 * P) && writable(a + 3 * P));
  CHECK(munmap(a, 4 * P) == 0);
}

void read_only_file() {
  long fd = open("/tests/mm_mprotect", O_RDONLY);
  CHECK(fd >= 0);
  char *m = mmap(0, P, PROT_READ, MAP_SHARED, fd);
  CHECK(!mmap_failed(m));
  CHECK(mprotect(m, P, PROT_READ | PROT_WRITE) == -EACCES);
  CHECK(mprotect(m, P, PROT_NONE) == 0);
  CHECK(!readable(m));
  CHECK(mprotect(m, P, PROT_READ) == 0);
  CHECK(m[1] == 'E');  // the ELF header
  // A private mapping of the same file may become writable: writes go to copies.
  char *c = mmap(0, P, PROT_READ, MAP_PRIVATE, fd);
  CHECK(mprotect(c, P, PROT_READ | PROT_WRITE) == 0);
  c[1] = 'X';
  CHECK(m[1] == 'E');
  munmap(c, P);
  munmap(m, P);
  close(int(fd));
}

void hole() {
  char *a = anon(3 * P);
  CHECK(munmap(a + P, P) == 0);
  CHECK(mprotect(a, 3 * P, PROT_READ) == -ENOMEM);
  CHECK(!writable(a));
  CHECK(writable(a + 2 * P));
  munmap(a, 3 * P);
}

void arguments() {
  char *a = anon(P);
  char *stack = reinterpret_cast<char *>(long(&a) & ~long(P - 1));
  struct {
    const char *addr;
    unsigned long len;
    long prot;
    long result;
  } const cases[] = {
      {a + 1, P, PROT_READ, -EINVAL},                         // unaligned
      {a + 1, 0, PROT_READ, -EINVAL},                         // unaligned even when empty
      {a, 0, PROT_READ, 0},                                   // empty
      {a, P, 0x8, -EINVAL},                                   // unknown bit
      {a, P, PROT_GROWSDOWN | PROT_GROWSUP, -EINVAL},         // both directions
      {a, P, PROT_READ | PROT_GROWSUP, -EINVAL},              // nothing grows up
      {a, P, PROT_READ | PROT_GROWSDOWN, -EINVAL},            // not a stack
      {a, 0ul - reinterpret_cast<unsigned long>(a), PROT_READ, -ENOMEM},  // end wraps
      {a + P, P, PROT_READ, -ENOMEM},                         // nothing mapped (the page above is free)
      {stack, P, PROT_READ | PROT_WRITE | PROT_GROWSDOWN, 0},  // the stack, down to its start
  };
  munmap(a + P, P);
  for (const auto &c : cases) {
    long r = mprotect(c.addr, c.len, c.prot);
    if (r != c.result)
      printf("mm_mprotect: FAILED: mprotect(%lx, %lx, %lx) = %ld, not %ld\n", long(c.addr), c.len, c.prot, r,
             c.result);
    failures += r != c.result;
  }
  munmap(a, P);
}

void msync_cases() {
  char *a = anon(3 * P);
  CHECK(munmap(a + P, P) == 0);
  CHECK(msync(a, 3 * P, MS_SYNC) == -ENOMEM);
  CHECK(msync(a, 3 * P, MS_ASYNC) == -ENOMEM);
  CHECK(msync(a + P, P, MS_ASYNC) == -ENOMEM);
  CHECK(msync(a, P, MS_SYNC) == 0);
  CHECK(msync(a + 2 * P, 1, MS_INVALIDATE) == 0);
  CHECK(msync(a, P, 8) == -EINVAL);
  CHECK(msync(a, P, MS_ASYNC | MS_SYNC) == -EINVAL);
  CHECK(msync(a + 1, P, MS_ASYNC) == -EINVAL);
  CHECK(msync(a, 0, MS_SYNC) == 0);
  CHECK(msync(a, 0ul - reinterpret_cast<unsigned long>(a) + P, MS_SYNC) == -ENOMEM);  // end wraps
  munmap(a, 3 * P);
}

// The file's pages are filled with 'a', 'b', ...; page 16 keeps the cache
// colour of page 0, which a fixed shared mapping must.
void remap_file_pages() {
  const char *path = "/tmp/mm_remap_file_pages";
  long fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  CHECK(fd >= 0);
  static char page[P];
  for (int i = 0; i < 17; i++) {
    for (char &x : page)
      x = char('a' + i);
    CHECK(write(int(fd), page, P) == long(P));
  }
  char *s = mmap(0, 2 * P, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
  char *pv = mmap(0, P, PROT_READ, MAP_PRIVATE, fd);
  CHECK(!mmap_failed(s) && !mmap_failed(pv));
  CHECK(s[0] == 'a' && s[P] == 'b');
  drain_console();  // the first call warns once
  CHECK(zu_syscall(NR_remap_file_pages, long(s), P, PROT_READ, 16, 0) == -EINVAL);
  CHECK(zu_syscall(NR_remap_file_pages, long(pv), P, 0, 16, 0) == -EINVAL);
  CHECK(zu_syscall(NR_remap_file_pages, long(s), 3 * P, 0, 16, 0) == -EINVAL);  // past the mapping
  CHECK(zu_syscall(NR_remap_file_pages, long(s), P, 0, 16, 0) == 0);
  CHECK(s[0] == 'q' && s[P] == 'b');
  s[0] = 'z';  // shared: reaches the file's page 16
  char c = 0;
  CHECK(zu_syscall(NR_lseek, fd, 16 * P, 0) == long(16 * P) && read(int(fd), &c, 1) == 1 && c == 'z');
  munmap(s, 2 * P);
  munmap(pv, P);
  close(int(fd));
  zu_syscall(NR_unlink, long(path));
}

}  // namespace

int main(int, char **, char **) {
  split_and_merge();
  read_only_file();
  hole();
  arguments();
  msync_cases();
  remap_file_pages();
  return failures ? 1 : 0;
}
