// Kernel mappings of pages. There is no high memory: every page is directly
// mapped, so mapping is an address computation. The atomic forms also
// disable page faults for the current task until the page is unmapped, so a
// user access between them fails at once instead of sleeping.
#pragma once

#include <zavik/mm_types.h>

namespace zavik {

// Page-fault disabling (a nesting count of the current task). While it is
// above 0, a fault on user memory is not serviced: the access fails.
void pagefault_disable();
void pagefault_enable();
bool pagefault_disabled();

inline void *kmap(page *p) { return page_address(p); }
inline void kunmap(page *) {}

inline void *kmap_atomic(page *p) {
  pagefault_disable();
  return page_address(p);
}
inline void kunmap_atomic(void *) { pagefault_enable(); }

}  // namespace zavik
