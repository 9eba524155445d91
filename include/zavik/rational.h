// Best rational approximation within bounds (clock dividers).
#pragma once

namespace zavik {

// The last continued-fraction convergent of given_numerator /
// given_denominator whose numerator and denominator stay within the maxima.
void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
                                 unsigned long max_numerator, unsigned long max_denominator,
                                 unsigned long *best_numerator, unsigned long *best_denominator);

}  // namespace zavik
