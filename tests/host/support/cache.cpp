// The host record of cache instructions (see <host/cache.h>).
#include <host/cache.h>
#include <string.h>

namespace zavik::host {

cache_log_t cache_log;

void reset_cache_log() { memset(&cache_log, 0, sizeof(cache_log)); }

void record_cache_op(unsigned op, unsigned long addr, bool is_protected) {
  if (cache_log.count < sizeof(cache_log.ops) / sizeof(cache_log.ops[0]))
    cache_log.ops[cache_log.count] = {op, addr, is_protected};
  cache_log.count++;
}

}  // namespace zavik::host
