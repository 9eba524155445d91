// Start-up: from the entry code to the first user program.
#include <asm/bootinfo.h>
#include <zavik/compiler.h>
#include <zavik/init.h>

namespace zavik {

u32 fw_boot_args[4];

// FIXME: the start-up sequence is not built yet; stop in the low-power wait.
ZAVIK_ASM_LINKAGE __noreturn void start_kernel() {
  for (;;)
    __asm__ __volatile__("wait");
}

}  // namespace zavik
