// Per-processor service threads: one thread per processor, which sleeps
// while its run condition is false and otherwise calls its body.
#pragma once

#include <zavik/list.h>

namespace zavik {

struct task_struct;

struct smp_hotplug_thread {
  task_struct **store = nullptr;  // where the thread's task is stored
  list_head list;
  int (*thread_should_run)(unsigned int cpu) = nullptr;
  void (*thread_fn)(unsigned int cpu) = nullptr;
  const char *thread_comm = nullptr;  // name format, with the processor number
};

// 0 or a negative error number.
int smpboot_register_percpu_thread(smp_hotplug_thread *plug_thread);

}  // namespace zavik
