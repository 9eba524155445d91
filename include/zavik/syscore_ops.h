// System-core operations: hooks run with interrupts masked at system
// suspend, resume and shutdown, after the devices.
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
// Runs the shutdown hooks, last registered first, with interrupts masked.
void syscore_shutdown();

}  // namespace zavik
