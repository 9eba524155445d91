// Binary greatest common divisor: shifts and subtractions, no divides.
#include <zavik/bitops.h>
#include <zavik/gcd.h>

namespace zavik {

unsigned long gcd(unsigned long a, unsigned long b) {
  unsigned long r = a | b;
  if (!a || !b)
    return r;

  // The common power of two is the lowest set bit of a | b.
  b >>= __ffs(b);
  if (b == 1)
    return r & -r;

  for (;;) {
    a >>= __ffs(a);
    if (a == 1)
      return r & -r;
    if (a == b)
      return a << __ffs(r);
    if (a < b) {
      unsigned long t = a;
      a = b;
      b = t;
    }
    a -= b;
  }
}

}  // namespace zavik
