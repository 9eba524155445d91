// Test controls of the host kmalloc: failure injection and counts of live blocks.
#pragma once

namespace zavik::host {

// Make the nth following allocation (1 = the next one) fail; 0 turns injection off.
void kmalloc_fail_nth(int n);
// Blocks allocated and not yet freed.
long kmalloc_live();
// The most blocks live at once since the last reset_kmalloc_peak (or the start).
long kmalloc_live_peak();
void reset_kmalloc_peak();

}  // namespace zavik::host
