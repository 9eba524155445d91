// The current task's page-fault disabling count: while it is above 0, a
// fault on user memory is not served and the access fails through its
// exception-table fix-up.
#include <zavik/compiler.h>
#include <zavik/highmem.h>
#include <zavik/sched.h>

namespace zavik {

void pagefault_disable() {
  current->pagefault_disabled++;
  barrier();
}

void pagefault_enable() {
  barrier();
  current->pagefault_disabled--;
}

bool pagefault_disabled() { return current->pagefault_disabled != 0; }

}  // namespace zavik
