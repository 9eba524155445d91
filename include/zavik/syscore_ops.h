// System-core operations: hooks of core services that are not devices, run
// at system shutdown after the devices.
#pragma once

#include <zavik/list.h>

namespace zavik {

struct syscore_ops {
  list_head node;
  int (*suspend)() = nullptr;
  void (*resume)() = nullptr;
  void (*shutdown)() = nullptr;
};

void register_syscore_ops(syscore_ops *ops);
void unregister_syscore_ops(syscore_ops *ops);
// Runs the shutdown hooks, last registered first (process context).
void syscore_shutdown();

}  // namespace zavik
