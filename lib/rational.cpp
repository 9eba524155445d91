// Continued-fraction convergents of a fraction, stopped at the bounds.
#include <zavik/rational.h>

namespace zavik {

void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
                                 unsigned long max_numerator, unsigned long max_denominator,
                                 unsigned long *best_numerator, unsigned long *best_denominator) {
  unsigned long n = given_numerator;
  unsigned long d = given_denominator;
  // The previous two convergents: n0/d0 and n1/d1.
  unsigned long n0 = 0, d0 = 1;
  unsigned long n1 = 1, d1 = 0;

  for (;;) {
    if (n1 > max_numerator || d1 > max_denominator) {
      n1 = n0;
      d1 = d0;
      break;
    }
    if (d == 0)
      break;
    unsigned long a = n / d;
    unsigned long t = d;
    d = n % d;
    n = t;
    t = n0 + a * n1;
    n0 = n1;
    n1 = t;
    t = d0 + a * d1;
    d0 = d1;
    d1 = t;
  }
  *best_numerator = n1;
  *best_denominator = d1;
}

}  // namespace zavik
