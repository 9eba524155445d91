// Test controls of the host stand-in for the clock framework: which clocks
// and lookup names were registered, in order, and what they resolve to.
#pragma once

#include <stddef.h>

namespace zavik::host {

struct clk_record {
  const char *name;        // clock name, or the lookup name for a lookup entry
  const char *target;      // lookup entries: the clock's name; clocks: NULL
  const char *parent;      // fixed-factor clocks: the parent's name
  unsigned long rate;      // clocks: the rate in Hz
  unsigned int mult, div;  // fixed-factor clocks
  bool fixed_factor;
  bool lookup;             // a clk_register_clkdev or clk_add_alias entry
};

void clk_reset();
// Every registration (clocks and lookup entries) since clk_reset, in order.
size_t clk_record_count();
const clk_record &clk_record_at(size_t i);

}  // namespace zavik::host
