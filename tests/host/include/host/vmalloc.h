// Test controls of the host vmalloc: failure injection and a count of live blocks.
#pragma once

namespace zavik::host {

// Make the nth following vmalloc (1 = the next one) fail; 0 turns injection off.
void vmalloc_fail_nth(int n);
// vmalloc blocks not yet freed.
long vmalloc_live();

}  // namespace zavik::host
