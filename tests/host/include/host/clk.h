// Test controls of the clock framework: a clean slate between tests.
#pragma once

namespace zavik::host {

// Drops every lookup entry (freed as clkdev_drop frees them) and unregisters
// every clock, leaves first; records of the basic clock types are freed,
// other providers' records are left to their owners. Consumer handles must
// have been released before.
void clk_reset();

}  // namespace zavik::host
