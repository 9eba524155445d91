// Integer square root, one result bit per step.
#include <zavik/bitops.h>
#include <zavik/kernel.h>

namespace zavik {

unsigned long int_sqrt(unsigned long x) {
  if (x <= 1)
    return x;

  // The highest power of four not above x.
  unsigned long m = 1UL << (__fls(x) & ~1UL);
  unsigned long y = 0;
  while (m != 0) {
    unsigned long b = y + m;
    y >>= 1;
    if (x >= b) {
      x -= b;
      y += m;
    }
    m >>= 2;
  }
  return y;
}

}  // namespace zavik
