// Least common multiple, in the kernel's 32-bit unsigned long.
#include <zavik/gcd.h>
#include <zavik/types.h>

namespace zavik {

unsigned long lcm(unsigned long a, unsigned long b) {
  if (a && b)
    return static_cast<u32>((a / gcd(a, b)) * b);
  return 0;
}

unsigned long lcm_not_zero(unsigned long a, unsigned long b) {
  unsigned long l = lcm(a, b);
  if (l)
    return l;
  return b ? b : a;
}

}  // namespace zavik
