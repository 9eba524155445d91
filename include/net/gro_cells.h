// GRO cells: a per-processor receive queue with its own NAPI context, for
// tunnel devices that receive outside a driver's poll.
#pragma once

#include <net/dev_core.h>
#include <zavik/skbuff.h>

namespace zavik {

struct gro_cell {
  skbuff_queue napi_skbs;
  napi_struct napi;
};

struct gro_cells {
  gro_cell *cells;
};

[[nodiscard]] int gro_cells_init(gro_cells *gcells, net_device *dev);
// 0: queued or passed on; 1: dropped.
int gro_cells_receive(gro_cells *gcells, skbuff *skb);
void gro_cells_destroy(gro_cells *gcells);

}  // namespace zavik
