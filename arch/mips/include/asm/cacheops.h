// Cache instruction operations: the cache (bits 1..0) and the operation
// (bits 4..2) of the cache instruction's op field.
#pragma once

namespace zavik {

inline constexpr unsigned Index_Invalidate_I = 0x00;
inline constexpr unsigned Index_Writeback_Inv_D = 0x01;
inline constexpr unsigned Hit_Invalidate_I = 0x10;
inline constexpr unsigned Hit_Invalidate_D = 0x11;
inline constexpr unsigned Hit_Writeback_Inv_D = 0x15;
inline constexpr unsigned Create_Dirty_Excl_D = 0x0d;
inline constexpr unsigned Create_Dirty_Excl_SD = 0x0f;

}  // namespace zavik
