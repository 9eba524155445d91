// Boot options of the exception set-up, which only record a wish that
// check_wait and trap_init read later, and the state the information files
// report: the chosen wait routine and the virtual-coherency counters.
#include <asm/traps.h>
#include <zavik/printk.h>

namespace zavik {

void (*cpu_wait)();
unsigned long vced_count;
unsigned long vcei_count;

bool cpu_wait_disabled;
bool rdhwr_noopt;
int l1parity = 1;
int l2parity = 1;

int wait_disable(char *) {
  cpu_wait_disabled = true;
  return 1;
}

int set_rdhwr_noopt(char *) {
  rdhwr_noopt = true;
  return 1;
}

int nol1parity(char *) {
  l1parity = 0;
  return 1;
}

int nol2parity(char *) {
  l2parity = 0;
  return 1;
}

// The user-local register is never enabled, so there is nothing to switch off.
int ulri_disable(char *) {
  pr_info("Disabling ulri\n");
  return 1;
}

}  // namespace zavik
