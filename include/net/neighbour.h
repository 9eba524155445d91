// Neighbour entries and cached link-layer headers: the fields the link-layer
// header operations use (the neighbour layer owns the rest).
#pragma once

#include <zavik/netdevice.h>

namespace zavik {

inline constexpr int HH_DATA_MOD = 16;

// A link-layer header kept right-aligned in hh_data for every packet to one neighbour.
struct hh_cache {
  unsigned int hh_len;
  alignas(unsigned long) unsigned char hh_data[HH_DATA_MOD];
};

struct neighbour {
  net_device *dev;
  unsigned char ha[MAX_ADDR_LEN];
};

}  // namespace zavik
