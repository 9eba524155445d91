// The boot processor's state: its bits in the processor sets, its hot-plug
// state, and the "mitigations=" setting other code asks about.
#include <zavik/cpuhotplug.h>
#include <zavik/cpumask.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/printk.h>
#include <zavik/string.h>

namespace zavik {

cpumask __cpu_online_mask;
cpumask __cpu_present_mask;
cpumask __cpu_active_mask;

namespace {

// The boot processor's hot-plug state (the per-processor word of cpuhp_state).
int cpuhp_boot_state;

enum : int {
  CPU_MITIGATIONS_OFF = 0,
  CPU_MITIGATIONS_AUTO = 1,
  CPU_MITIGATIONS_AUTO_NOSMT = 2,
};
int cpu_mitigations = CPU_MITIGATIONS_AUTO;

}  // namespace

void boot_cpu_init() {
  // The possible set is fixed at build time and already holds processor 0.
  cpumask_set_cpu(0, &__cpu_online_mask);
  cpumask_set_cpu(0, &__cpu_active_mask);
  cpumask_set_cpu(0, &__cpu_present_mask);
}

void boot_cpu_hotplug_init() {
  irq_save_guard guard;
  cpuhp_boot_state = CPUHP_ONLINE;
}

int mitigations_parse_cmdline(char *arg) {
  if (!arg)
    return -EINVAL;
  if (!strcmp(arg, "off"))
    cpu_mitigations = CPU_MITIGATIONS_OFF;
  else if (!strcmp(arg, "auto"))
    cpu_mitigations = CPU_MITIGATIONS_AUTO;
  else if (!strcmp(arg, "auto,nosmt"))
    cpu_mitigations = CPU_MITIGATIONS_AUTO_NOSMT;
  else
    pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", arg);
  return 0;
}

bool cpu_mitigations_off() { return cpu_mitigations == CPU_MITIGATIONS_OFF; }
bool cpu_mitigations_auto_nosmt() { return cpu_mitigations == CPU_MITIGATIONS_AUTO_NOSMT; }

}  // namespace zavik
