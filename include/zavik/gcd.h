// Greatest common divisor and least common multiple.
#pragma once

namespace zavik {

// gcd(a, 0) = a, gcd(0, b) = b.
unsigned long gcd(unsigned long a, unsigned long b);
// (a / gcd) x b in 32 bits; 0 when either is 0.
unsigned long lcm(unsigned long a, unsigned long b);
// lcm, but b (or, when b is 0, a) when that would be 0.
unsigned long lcm_not_zero(unsigned long a, unsigned long b);

}  // namespace zavik
