// Heapsort over byte offsets with caller-supplied compare and swap.
#include <zavik/sort.h>

namespace zavik {

namespace {

void u32_swap(void *a, void *b, int) {
  u32 t = *static_cast<u32 *>(a);
  *static_cast<u32 *>(a) = *static_cast<u32 *>(b);
  *static_cast<u32 *>(b) = t;
}

// Two pairs of words: an 8-byte element needs only 4-byte accesses.
void u64_swap(void *a, void *b, int) {
  u32 *x = static_cast<u32 *>(a), *y = static_cast<u32 *>(b);
  u32 t0 = x[0], t1 = x[1];
  x[0] = y[0];
  x[1] = y[1];
  y[0] = t0;
  y[1] = t1;
}

void generic_swap(void *a, void *b, int size) {
  char *x = static_cast<char *>(a), *y = static_cast<char *>(b);
  do {
    char t = *x;
    *x++ = *y;
    *y++ = t;
  } while (--size > 0);
}

inline bool aligned(const void *base, uintptr_t align) { return (reinterpret_cast<uintptr_t>(base) & (align - 1)) == 0; }

}  // namespace

void sort(void *base, size_t num, size_t size, int (*cmp)(const void *, const void *),
          void (*swap)(void *, void *, int)) {
  char *b = static_cast<char *>(base);
  long n = static_cast<long>(num * size), s = static_cast<long>(size);
  int isize = static_cast<int>(size);

  if (!swap) {
    if (size == 4 && aligned(base, 4))
      swap = u32_swap;
    else if (size == 8 && aligned(base, 8))
      swap = u64_swap;
    else
      swap = generic_swap;
  }

  // Build a max-heap: sift each inner element down.
  for (long i = (static_cast<long>(num / 2) - 1) * s; i >= 0; i -= s) {
    for (long r = i, c; r * 2 + s < n; r = c) {
      c = r * 2 + s;
      if (c < n - s && cmp(b + c, b + c + s) < 0)
        c += s;
      if (cmp(b + r, b + c) >= 0)
        break;
      swap(b + r, b + c, isize);
    }
  }

  // Move the largest to the end, then restore the heap in front of it.
  for (long i = n - s; i > 0; i -= s) {
    swap(b, b + i, isize);
    for (long r = 0, c; r * 2 + s < i; r = c) {
      c = r * 2 + s;
      if (c < i - s && cmp(b + c, b + c + s) < 0)
        c += s;
      if (cmp(b + r, b + c) >= 0)
        break;
      swap(b + r, b + c, isize);
    }
  }
}

}  // namespace zavik
