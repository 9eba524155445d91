// The loader's placement arithmetic for the core and init areas, in 64
// bits: a section size or alignment taken from an object can neither wrap
// an area's running size nor carry it past the area's bound.
#pragma once

#include <zavik/types.h>

namespace zavik {

// The largest alignment an area honours: module memory is only page aligned.
inline constexpr unsigned long long MODULE_MAX_ALIGN = 4096;

// Grows an area of *size bytes by n; false, the size unchanged, when it
// would pass max.
inline bool module_area_grow(unsigned int *size, unsigned long long n, unsigned long long max) {
  if (*size > max || n > max - *size)
    return false;
  *size = static_cast<unsigned int>(*size + n);
  return true;
}

// Places a section (alignment 0 meaning 1) at the area's running size
// rounded up to its alignment and grows the area past it: its offset, or
// false with nothing changed for an alignment that is not a power of two or
// passes a page, or when the area would pass max.
inline bool module_area_place(unsigned int *size, u32 align, u32 sec_size, unsigned long long max,
                              unsigned int *offset) {
  unsigned long long a = align ? align : 1;
  if ((a & (a - 1)) || a > MODULE_MAX_ALIGN)
    return false;
  unsigned long long at = (*size + a - 1) & ~(a - 1);
  if (at > max)
    return false;
  unsigned int end = static_cast<unsigned int>(at);
  if (!module_area_grow(&end, sec_size, max))
    return false;
  *offset = static_cast<unsigned int>(at);
  *size = end;
  return true;
}

}  // namespace zavik
