// The space figures a mount needs: LEBs the index may need, and the user
// data that a number of free flash bytes holds.
#include <zavik/math64.h>

#include "ubifs.h"

namespace zavik {

int ubifs_calc_min_idx_lebs(ubifs_info *c) {
  s64 size = (static_cast<s64>(c->old_idx_sz) + c->idx_growth + c->uncommitted_idx) * 3;
  int lebs = static_cast<int>(div_u64(static_cast<u64>(size) + c->idx_leb_size - 1, c->idx_leb_size)) + 1;
  return lebs < 2 ? 2 : lebs;
}

u64 ubifs_reported_space(const ubifs_info *c, s64 free) {
  int f = c->fanout > 3 ? c->fanout >> 1 : 2;
  int divisor = UBIFS_MAX_DATA_NODE_SZ + (c->max_idx_node_sz * 3) / (f - 1);
  return div_u64(static_cast<u64>(free) * UBIFS_BLOCK_SIZE, static_cast<u32>(divisor));
}

}  // namespace zavik
