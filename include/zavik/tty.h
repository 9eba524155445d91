// The terminal-layer services that the console code calls (drivers/tty/).
#pragma once

namespace zavik {

struct tty_driver;

// Registers the default line discipline; called once from console_init.
void n_tty_init();
// Tells readers of the console device's sysfs attribute that the console list changed.
void console_sysfs_notify();

}  // namespace zavik
