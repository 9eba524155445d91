// mlock, mlock2, munlock, mlockall, munlockall and mincore from user mode:
// RLIMIT_MEMLOCK for an unprivileged caller (0 refuses, a page locked twice
// counts once), the flag checks, locking faulting pages in (and on-fault
// locking not), MCL_FUTURE locking new mappings, locked areas refusing
// discard and invalidation; mincore's answers for anonymous memory, for a
// sparse file, and for a file the caller may not write.
#include "mm_common.h"

using namespace mmt;

namespace {

#define CHECK(cond) MM_CHECK("mm_mlock", cond)

constexpr int RLIMIT_MEMLOCK = 9;
constexpr long MCL_CURRENT = 1, MCL_FUTURE = 2, MCL_ONFAULT = 4, MS_INVALIDATE = 2, MADV_DONTNEED = 4;

long mlock(const void *a, unsigned long len) { return zu_syscall(NR_mlock, long(a), long(len)); }
long munlock(const void *a, unsigned long len) { return zu_syscall(NR_munlock, long(a), long(len)); }
long mincore(const void *a, unsigned long len, void *vec) {
  return zu_syscall(NR_mincore, long(a), long(len), long(vec));
}

// The residency bytes of n pages from a, as a string of '0' and '1'.
const char *resident(const void *a, unsigned long n) {
  static unsigned char vec[16];
  static char text[17];
  if (n > 16 || mincore(a, n * P, vec) != 0)
    return "error";
  for (unsigned long i = 0; i < n; i++)
    text[i] = char('0' + vec[i]);
  text[n] = 0;
  return text;
}

bool same(const char *a, const char *b) { return !strcmp(a, b); }

int unprivileged_limits(void *) {
  CHECK(zu_syscall(NR_setresuid, 1000, 1000, 1000) == 0);
  char *a = anon(3 * P);
  CHECK(setrlimit(RLIMIT_MEMLOCK, 0, 0) == 0);
  CHECK(mlock(a, P) == -EPERM);
  CHECK(zu_syscall(NR_mlockall, MCL_CURRENT) == -EPERM);
  CHECK(zu_syscall(NR_mlock2, long(a), P, 0) == -EPERM);
  return failures;
}

int one_page_limit(void *) {
  CHECK(setrlimit(RLIMIT_MEMLOCK, P, P) == 0);
  CHECK(zu_syscall(NR_setresuid, 1000, 1000, 1000) == 0);
  char *a = anon(3 * P);
  CHECK(mlock(a, P) == 0);
  CHECK(mlock(a, P) == 0);          // already locked: not counted again
  CHECK(mlock(a + 10, 1) == 0);     // the same page, by an inner address
  CHECK(mlock(a, 2 * P) == -ENOMEM);
  CHECK(munlock(a, P) == 0);
  CHECK(mlock(a + P, P) == 0);
  CHECK(zu_syscall(NR_mlockall, MCL_CURRENT) == -ENOMEM);  // more than the limit is mapped
  return failures;
}

void locking() {
  char *a = anon(4 * P);
  CHECK(same(resident(a, 4), "0000"));
  CHECK(mlock(a, 2 * P) == 0);
  CHECK(same(resident(a, 4), "1100"));  // faulted in
  CHECK(zu_syscall(NR_mlock2, long(a + 2 * P), P, 1) == 0);
  CHECK(same(resident(a, 4), "1100"));  // on fault only
  CHECK(zu_syscall(NR_mlock2, long(a), P, 2) == -EINVAL);
  CHECK(msync(a, P, MS_INVALIDATE) == -EBUSY);
  CHECK(madvise(a, P, MADV_DONTNEED) == -EINVAL);
  CHECK(munlock(a, 4 * P) == 0);
  CHECK(msync(a, P, MS_INVALIDATE) == 0);
  CHECK(munlock(a + 3 * P, P) == 0);  // never locked
  CHECK(munmap(a + P, P) == 0);
  CHECK(mlock(a, 3 * P) == -ENOMEM);  // a hole
  munmap(a, 4 * P);
}

void lock_all() {
  CHECK(zu_syscall(NR_mlockall, 0) == -EINVAL);
  CHECK(zu_syscall(NR_mlockall, 8) == -EINVAL);
  CHECK(zu_syscall(NR_mlockall, MCL_ONFAULT) == -EINVAL);
  char *before = anon(2 * P);
  CHECK(zu_syscall(NR_mlockall, MCL_FUTURE) == 0);
  CHECK(same(resident(before, 2), "00"));  // existing areas unchanged
  char *after = anon(2 * P);
  CHECK(same(resident(after, 2), "11"));   // new ones locked and faulted in
  CHECK(zu_syscall(NR_munlockall) == 0);
  char *later = anon(2 * P);
  CHECK(same(resident(later, 2), "00"));
  CHECK(msync(after, P, MS_INVALIDATE) == 0);
  munmap(before, 2 * P);
  munmap(after, 2 * P);
  munmap(later, 2 * P);
}

// MCL_CURRENT locks and faults in every area there is.
int lock_current(void *) {
  char *a = anon(2 * P);
  CHECK(same(resident(a, 2), "00"));
  CHECK(zu_syscall(NR_mlockall, MCL_CURRENT) == 0);
  CHECK(same(resident(a, 2), "11"));
  CHECK(msync(a, P, MS_INVALIDATE) == -EBUSY);
  CHECK(zu_syscall(NR_munlockall) == 0);
  CHECK(msync(a, P, MS_INVALIDATE) == 0);
  return failures;
}

void mincore_cases() {
  char *a = anon(3 * P);
  static unsigned char vec[4];
  CHECK(munmap(a + 2 * P, P) == 0);
  CHECK(mincore(a + 1, P, vec) == -EINVAL);
  CHECK(mincore(a + 2 * P, P, vec) == -ENOMEM);
  CHECK(mincore(a, 3 * P, vec) == -ENOMEM);  // runs into the hole
  CHECK(mincore(a, P, reinterpret_cast<void *>(0x80000000ul)) == -EFAULT);
  CHECK(same(resident(a, 2), "00"));
  a[P] = 1;
  CHECK(same(resident(a, 2), "01"));
  (void)*static_cast<volatile char *>(a);  // the zero page is mapped, so resident
  CHECK(same(resident(a, 2), "11"));
  CHECK(mincore(a, 1, vec) == 0 && vec[0] == 1);  // a partial page counts
  munmap(a, 2 * P);
}

// A sparse root-owned file: its own owner sees its empty cache; another user
// who may not write it is told every page is resident.
const char *sparse = "/tmp/mm_mincore";
int not_writer(void *) {
  CHECK(zu_syscall(NR_setresuid, 1000, 1000, 1000) == 0);
  long fd = open(sparse, O_RDONLY);
  CHECK(fd >= 0);
  char *m = mmap(0, 3 * P, PROT_READ, MAP_PRIVATE, fd);
  CHECK(!mmap_failed(m) && same(resident(m, 3), "111"));
  return failures;
}

void mincore_file() {
  long fd = open(sparse, O_RDWR | O_CREAT | O_TRUNC, 0644);
  CHECK(fd >= 0 && zu_syscall(NR_ftruncate, fd, 3 * P) == 0);
  char *m = mmap(0, 3 * P, PROT_READ, MAP_PRIVATE, fd);
  CHECK(!mmap_failed(m) && same(resident(m, 3), "000"));
  CHECK(in_child(not_writer, nullptr) == 0);
  munmap(m, 3 * P);
  close(int(fd));
  zu_syscall(NR_unlink, long(sparse));
}

}  // namespace

int main(int, char **, char **) {
  CHECK(in_child(unprivileged_limits, nullptr) == 0);
  CHECK(in_child(one_page_limit, nullptr) == 0);
  locking();
  lock_all();
  CHECK(in_child(lock_current, nullptr) == 0);
  mincore_cases();
  mincore_file();
  return failures ? 1 : 0;
}
