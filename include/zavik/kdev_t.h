// Device numbers: 32 bits inside the kernel, major in the top 12 bits and
// minor in the low 20; the 32-bit user format keeps the low byte of the
// minor in bits 0-7, the major in bits 8-19 and the rest of the minor above.
#pragma once

#include <zavik/types.h>

namespace zavik {

inline constexpr unsigned MINORBITS = 20;
inline constexpr u32 MINORMASK = (1u << MINORBITS) - 1;

constexpr u32 MKDEV(u32 major, u32 minor) { return (major << MINORBITS) | minor; }
constexpr u32 MAJOR(u32 dev) { return dev >> MINORBITS; }
constexpr u32 MINOR(u32 dev) { return dev & MINORMASK; }

constexpr u32 new_encode_dev(u32 dev) {
  u32 major = MAJOR(dev), minor = MINOR(dev);
  return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}
constexpr u32 new_decode_dev(u32 dev) {
  u32 major = (dev & 0xfff00) >> 8;
  u32 minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
  return MKDEV(major, minor);
}

}  // namespace zavik
