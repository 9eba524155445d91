// Test controls of the host kmalloc: failure injection and a count of live blocks.
#pragma once

namespace zavik::host {

// Make the nth following allocation (1 = the next one) fail; 0 turns injection off.
void kmalloc_fail_nth(int n);
// Blocks allocated and not yet freed.
long kmalloc_live();

}  // namespace zavik::host
