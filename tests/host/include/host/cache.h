// The host record of cache instructions and syncs issued by the cache code.
#pragma once

#include <stddef.h>

namespace zavik::host {

inline constexpr unsigned CACHE_SYNC = 0x100;  // a sync, not a cache operation

struct cache_record {
  unsigned op;
  unsigned long addr;
  bool is_protected;  // the user-address form
};

// The operations since the last reset_cache_log (the first 4096 kept in
// order; count goes on counting).
struct cache_log_t {
  size_t count;
  cache_record ops[4096];
};
extern cache_log_t cache_log;
void reset_cache_log();
void record_cache_op(unsigned op, unsigned long addr, bool is_protected);

}  // namespace zavik::host
