// Host half of the cache instruction: every operation is appended to a log
// the tests read (<host/cache.h>).
#pragma once

#include <host/cache.h>

#include "../../../../arch/mips/include/asm/cacheops.h"

namespace zavik {

template <unsigned op>
inline void cache_op(unsigned long addr) {
  host::record_cache_op(op, addr, false);
}
template <unsigned op, unsigned long off>
inline void cache_op_at(unsigned long addr) {
  host::record_cache_op(op, addr + off, false);
}
template <unsigned op>
inline void cache_op_lines(unsigned long addr, unsigned long stop) {
  do {
    host::record_cache_op(op, addr, false);
    addr += 32;
  } while (addr != stop);
}
template <unsigned op>
inline void cache_op_lines16(unsigned long addr, unsigned long stop) {
  cache_op_lines<op>(addr, stop);
}
template <unsigned op>
inline void protected_cache_op(unsigned long addr) {
  host::record_cache_op(op, addr, true);
}
inline void cache_sync() { host::record_cache_op(host::CACHE_SYNC, 0, false); }

}  // namespace zavik
