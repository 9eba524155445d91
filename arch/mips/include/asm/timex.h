// Reads of the coprocessor-0 registers behind the entropy counter.
#pragma once

#include <zavik/types.h>

namespace zavik {

inline u32 read_c0_prid() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $15" : "=r"(v));
  return v;
}

inline u32 read_c0_count() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $9" : "=r"(v));
  return v;
}

inline u32 read_c0_random() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $1" : "=r"(v));
  return v;
}

}  // namespace zavik
