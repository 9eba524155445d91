// Division by a 32-bit number fixed in advance: one multiply and two shifts
// per division instead of a divide.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct reciprocal_value {
  u32 m;
  u8 sh1, sh2;
};

// The record for divisor d (d not 0).
reciprocal_value reciprocal_value(u32 d);

// a / d for the d that r was made for.
inline u32 reciprocal_divide(u32 a, struct reciprocal_value r) {
  u32 t = static_cast<u32>((static_cast<u64>(a) * r.m) >> 32);
  return (t + ((a - t) >> r.sh1)) >> r.sh2;
}

}  // namespace zavik
