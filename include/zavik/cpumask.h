// Processor masks. With one processor only bit 0 can be set.
#pragma once

#include <zavik/bitops.h>
#include <zavik/smp.h>

namespace zavik {


struct cpumask {
  unsigned long bits[1];
};

inline void cpumask_set_cpu(unsigned int cpu, cpumask *dstp) { set_bit(cpu, dstp->bits); }
inline void cpumask_clear_cpu(unsigned int cpu, cpumask *dstp) { clear_bit(cpu, dstp->bits); }
inline bool cpumask_test_cpu(unsigned int cpu, const cpumask *cpumask) { return test_bit(cpu, cpumask->bits); }
inline void cpumask_copy(cpumask *dstp, const cpumask *srcp) { *dstp = *srcp; }

// Every possible processor: processor 0.
extern const cpumask __cpu_possible_mask;
#define cpu_possible_mask (&::zavik::__cpu_possible_mask)

// The processors that are up, present and active (boot_cpu_init sets processor 0).
extern cpumask __cpu_online_mask;
extern cpumask __cpu_present_mask;
extern cpumask __cpu_active_mask;
#define cpu_online_mask (&::zavik::__cpu_online_mask)
#define cpu_present_mask (&::zavik::__cpu_present_mask)
#define cpu_active_mask (&::zavik::__cpu_active_mask)
inline bool cpu_online(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }

// Start-up: processor 0 is online, active, present and possible.
void boot_cpu_init();
void boot_cpu_hotplug_init();

}  // namespace zavik
