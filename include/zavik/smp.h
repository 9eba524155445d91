// Processor numbering on this one-processor system, and the cross-processor
// calls, which all run the function here.
#pragma once

#include <zavik/gfp.h>
#include <zavik/llist.h>

namespace zavik {

struct cpumask;

inline constexpr unsigned NR_CPUS = 1;
inline constexpr unsigned nr_cpu_ids = NR_CPUS;

inline unsigned smp_processor_id() { return 0; }

#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < ::zavik::NR_CPUS; (cpu)++)

using smp_call_func_t = void (*)(void *info);

// A call queued for another processor; only func and info are used here.
struct call_single_data {
  llist_node llist;
  smp_call_func_t func;
  void *info;
  unsigned int flags;
};

// Each runs func(info) on processor 0 with interrupts masked and returns
// when it has run (the wait arguments change nothing).
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
int smp_call_function_single_async(int cpu, call_single_data *csd);
int on_each_cpu(smp_call_func_t func, void *info, int wait);
void on_each_cpu_mask(const cpumask *mask, smp_call_func_t func, void *info, bool wait);
// Only when cond_func(0, info), which runs with interrupts as they are.
void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), smp_call_func_t func, void *info, bool wait,
                      gfp_t gfp_flags);
// func(par) in the caller's context; -ENXIO for any processor but 0.
int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys);

}  // namespace zavik
