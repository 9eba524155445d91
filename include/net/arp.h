// The IPv4 neighbour table.
#pragma once

#include <net/neighbour.h>

namespace zavik {

extern neigh_table arp_tbl;
// Sets up the table and publishes it in its slot.
void arp_tbl_init();
// Flushes the device's entries.
void arp_ifdown(net_device *dev);

}  // namespace zavik
