// Per-processor service threads: one thread per processor, described by
// callbacks; the framework creates, parks, unparks and stops it as
// processors come and go. It sleeps while thread_should_run is false and
// otherwise calls thread_fn.
#pragma once

#include <zavik/cpumask.h>
#include <zavik/list.h>

namespace zavik {

struct task_struct;

struct smp_hotplug_thread {
  task_struct **store = nullptr;  // where the thread's task is stored
  list_head list;                 // link in the registered descriptors
  int (*thread_should_run)(unsigned int cpu) = nullptr;
  void (*thread_fn)(unsigned int cpu) = nullptr;
  void (*create)(unsigned int cpu) = nullptr;  // after the thread is created
  void (*setup)(unsigned int cpu) = nullptr;   // first run in the thread
  void (*cleanup)(unsigned int cpu, bool online) = nullptr;
  void (*park)(unsigned int cpu) = nullptr;
  void (*unpark)(unsigned int cpu) = nullptr;
  ::zavik::cpumask cpumask = {};    // processors it may run on
  bool selfparking = false;         // the thread parks and unparks itself
  const char *thread_comm = nullptr;  // name format, with the processor number
};

// 0 or a negative error number.
int smpboot_register_percpu_thread_cpumask(smp_hotplug_thread *plug_thread, const cpumask *cpumask);
int smpboot_register_percpu_thread(smp_hotplug_thread *plug_thread);
void smpboot_unregister_percpu_thread(smp_hotplug_thread *plug_thread);
int smpboot_update_cpumask_percpu_thread(smp_hotplug_thread *plug_thread, const cpumask *new_mask);

// Processor hot-plug callbacks.
int smpboot_create_threads(unsigned int cpu);
int smpboot_unpark_threads(unsigned int cpu);
int smpboot_park_threads(unsigned int cpu);

// Processor up/down reporting.
inline constexpr int CPU_ONLINE = 0x2;
inline constexpr int CPU_UP_PREPARE = 0x3;
int cpu_report_state(int cpu);
int cpu_check_up_prepare(int cpu);
void cpu_set_state_online(int cpu);

}  // namespace zavik
