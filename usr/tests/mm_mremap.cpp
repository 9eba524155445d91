// mremap from user mode: growing in place keeps the address, a mapping that
// cannot grow in place is refused without MREMAP_MAYMOVE and moved with it
// (its contents along), shrinking drops the tail, a zero old length
// duplicates only shared mappings, and fixed moves; the argument checks.
#include "mm_common.h"

using namespace mmt;

namespace {

#define CHECK(cond) MM_CHECK("mm_mremap", cond)

constexpr long MREMAP_MAYMOVE = 1, MREMAP_FIXED = 2, MS_ASYNC = 1;

bool mapped(const char *a) { return msync(a, P, MS_ASYNC) == 0; }

void grow_in_place() {
  char *a = anon(2 * P);
  CHECK(munmap(a + P, P) == 0);
  a[0] = 7;
  CHECK(mremap(a, P, 2 * P, 0) == long(a));
  a[P] = 8;
  CHECK(a[0] == 7 && a[P] == 8);
  munmap(a, 2 * P);
}

void move() {
  char *a = anon(3 * P);
  a[0] = 1;
  a[P] = 2;
  CHECK(mprotect(a + 2 * P, P, PROT_READ) == 0);  // a neighbour in the way
  CHECK(mremap(a, 2 * P, 3 * P, 0) == -ENOMEM);
  CHECK(a[0] == 1 && mapped(a));
  long r = mremap(a, 2 * P, 3 * P, MREMAP_MAYMOVE);
  char *b = reinterpret_cast<char *>(r);
  CHECK(!mmap_failed(b) && b != a);
  CHECK(b[0] == 1 && b[P] == 2 && b[2 * P] == 0);
  b[2 * P] = 3;
  CHECK(!mapped(a) && !mapped(a + P) && mapped(a + 2 * P));
  munmap(b, 3 * P);
  munmap(a + 2 * P, P);
}

void shrink() {
  char *a = anon(2 * P);
  CHECK(mremap(a, 2 * P, P, 0) == long(a));
  CHECK(mapped(a) && !mapped(a + P));
  CHECK(mremap(a, P, P, 0) == long(a));
  munmap(a, P);
}

void duplicate() {
  char *a = anon(P);
  drain_console();  // the refusal warns once
  CHECK(mremap(a, 0, P, MREMAP_MAYMOVE) == -EINVAL);
  munmap(a, P);
  char *s = mmap(0, P, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
  s[0] = 42;
  char *d = reinterpret_cast<char *>(mremap(s, 0, P, MREMAP_MAYMOVE));
  CHECK(!mmap_failed(d) && d != s);
  CHECK(d[0] == 42);
  d[1] = 43;
  CHECK(s[1] == 43);
  munmap(s, P);
  munmap(d, P);
}

void fixed() {
  char *src = anon(P);
  char *dst = anon(2 * P);
  src[0] = 9;
  dst[P] = 5;
  CHECK(mremap(src, P, P, MREMAP_MAYMOVE | MREMAP_FIXED, dst + P) == long(dst + P));
  CHECK(dst[P] == 9 && mapped(dst) && !mapped(src));
  // Onto itself, or overlapping: refused.
  CHECK(mremap(dst, 2 * P, 2 * P, MREMAP_MAYMOVE | MREMAP_FIXED, dst + P) == -EINVAL);
  CHECK(mremap(dst, P, P, MREMAP_MAYMOVE | MREMAP_FIXED, dst + 1) == -EINVAL);
  munmap(dst, 2 * P);
}

// Entries are carried in steps that end at 4 MiB boundaries of both the old
// and the new place; a move whose two ranges cross them at different pages
// keeps every page.
void across_tables() {
  char *src = mmap(0x30400000ul - 3 * P, 8 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED);
  CHECK(src == reinterpret_cast<char *>(0x30400000ul - 3 * P));
  for (unsigned long i = 0; i < 8; i++)
    src[i * P + i] = char(0x40 + i);
  char *dst = reinterpret_cast<char *>(0x31000000ul - 5 * P);
  CHECK(mremap(src, 8 * P, 8 * P, MREMAP_MAYMOVE | MREMAP_FIXED, dst) == long(dst));
  bool same = true;
  for (unsigned long i = 0; i < 8; i++)
    same &= dst[i * P + i] == char(0x40 + i);
  CHECK(same);
  CHECK(!mapped(src) && !mapped(src + 7 * P));
  munmap(dst, 8 * P);
}

void arguments() {
  char *a = anon(P);
  struct {
    const char *addr;
    unsigned long old_len, new_len;
    long flags;
    long result;
  } const cases[] = {
      {a, P, 2 * P, 4, -EINVAL},                 // unknown flag
      {a, P, 2 * P, MREMAP_FIXED, -EINVAL},      // fixed without may-move
      {a + 1, P, 2 * P, 0, -EINVAL},             // unaligned
      {a, P, 0, 0, -EINVAL},                     // nothing left
      {a, 2 * P, 3 * P, 0, -EFAULT},             // beyond the area
      {a + P, P, 2 * P, MREMAP_MAYMOVE, -EFAULT},  // nothing mapped
  };
  munmap(a + P, P);
  for (const auto &c : cases) {
    long r = mremap(c.addr, c.old_len, c.new_len, c.flags);
    if (r != c.result)
      printf("mm_mremap: FAILED: mremap(%lx, %lx, %lx, %ld) = %ld, not %ld\n", long(c.addr), c.old_len, c.new_len,
             c.flags, r, c.result);
    failures += r != c.result;
  }
  munmap(a, P);
}

}  // namespace

int main(int, char **, char **) {
  grow_in_place();
  move();
  shrink();
  duplicate();
  fixed();
  across_tables();
  arguments();
  return failures ? 1 : 0;
}
