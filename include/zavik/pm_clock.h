// Clocks a bus switches on when a driver binds and off when it unbinds.
#pragma once

#include <zavik/notifier.h>

namespace zavik {

struct bus_type;

struct pm_clk_notifier_block {
  notifier_block nb;
  // NULL-terminated connection names; empty (or NULL): the device's clock
  // without a name.
  const char *const *con_ids;
};

void pm_clk_add_notifier(bus_type *bus, pm_clk_notifier_block *clknb);

}  // namespace zavik
