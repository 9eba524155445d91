// A guard that runs user-level operations on kernel buffers: the current
// thread's address limit is the kernel's for the guard's life, so the user
// copies of the code it calls accept kernel addresses.
#pragma once

#include <asm/thread_info.h>

namespace zavik {

class kernel_addressing {
 public:
  kernel_addressing() : saved_(current_thread_info()->addr_limit) { current_thread_info()->addr_limit = 0; }
  ~kernel_addressing() { current_thread_info()->addr_limit = saved_; }
  kernel_addressing(const kernel_addressing &) = delete;
  kernel_addressing &operator=(const kernel_addressing &) = delete;

 private:
  unsigned long saved_;
};

}  // namespace zavik
