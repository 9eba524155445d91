// Dynamic POSIX clocks: a driver's clock (a hardware time stamper, say)
// reached through the clock calls by a file descriptor of its character
// device. Once the driver unregisters it, every call fails with ENODEV
// while files stay open.
#pragma once

#include <zavik/cdev.h>
#include <zavik/rwsem.h>
#include <zavik/time.h>
#include <zavik/types.h>

namespace zavik {

struct device;
struct file;
struct module;
struct poll_table_struct;
struct posix_clock;
struct timex;

// The driver's operations; each may be missing.
struct posix_clock_operations {
  module *owner;
  int (*clock_adjtime)(posix_clock *pc, timex *tx);
  int (*clock_gettime)(posix_clock *pc, timespec64 *ts);
  int (*clock_getres)(posix_clock *pc, timespec64 *ts);
  int (*clock_settime)(posix_clock *pc, const timespec64 *ts);
  long (*ioctl)(posix_clock *pc, unsigned int cmd, unsigned long arg);
  int (*open)(posix_clock *pc, u32 f_mode);
  unsigned int (*poll)(posix_clock *pc, file *file, poll_table_struct *wait);
  int (*release)(posix_clock *pc);
  ssize_t (*read)(posix_clock *pc, unsigned int flags, char __user *buf, size_t cnt);
};

// Embedded in the driver's own record.
struct posix_clock {
  posix_clock_operations ops;
  struct cdev cdev;
  device *dev;
  rw_semaphore rwsem;
  bool zombie;
};

// Adds the clock's character device for dev (its number); 0 or the error.
[[nodiscard]] int posix_clock_register(posix_clock *clk, device *dev);
// Marks the clock gone: its open files fail from now on.
void posix_clock_unregister(posix_clock *clk);

struct k_clock;
extern const k_clock clock_posix_dynamic;

}  // namespace zavik
