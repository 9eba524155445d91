// Host half of the cache instruction: every operation is appended to a log
// the tests read (<host/cache.h>).
#pragma once

#include <host/cache.h>

namespace zavik {

inline constexpr unsigned Index_Invalidate_I = 0x00;
inline constexpr unsigned Index_Writeback_Inv_D = 0x01;
inline constexpr unsigned Hit_Invalidate_I = 0x10;
inline constexpr unsigned Hit_Invalidate_D = 0x11;
inline constexpr unsigned Hit_Writeback_Inv_D = 0x15;
inline constexpr unsigned Create_Dirty_Excl_D = 0x0d;
inline constexpr unsigned Create_Dirty_Excl_SD = 0x0f;

template <unsigned op>
inline void cache_op(unsigned long addr) {
  host::record_cache_op(op, addr, false);
}
template <unsigned op>
inline void protected_cache_op(unsigned long addr) {
  host::record_cache_op(op, addr, true);
}
inline void cache_sync() { host::record_cache_op(host::CACHE_SYNC, 0, false); }

}  // namespace zavik
