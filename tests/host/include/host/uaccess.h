// Test controls of the host user-copy routines: "user memory" is ordinary
// memory, except that every byte at or after a chosen address faults.
#pragma once

namespace zavik::host {

// Accesses to addr and above fail from now on; NULL turns faults off.
void user_fault_from(const void *addr);
// The next n copies from user memory fail at their first byte, wherever they read.
void user_fault_next_copies(int n);

}  // namespace zavik::host
