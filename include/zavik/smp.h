// Processor numbering on this one-processor system.
#pragma once

namespace zavik {

inline constexpr unsigned NR_CPUS = 1;
inline constexpr unsigned nr_cpu_ids = NR_CPUS;

inline unsigned smp_processor_id() { return 0; }

#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < ::zavik::NR_CPUS; (cpu)++)

}  // namespace zavik
