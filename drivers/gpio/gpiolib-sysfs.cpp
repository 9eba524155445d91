// /sys/class/gpio: the export and unexport files, one directory per exported
// line and one per chip.
#include "gpiolib.h"

#include <zavik/errno.h>

namespace zavik {

// FIXME: the class "gpio" (`gpio_class`), its export files and the per-line
// attributes; until then no line can be exported.
int gpiochip_sysfs_register(gpio_device *) { return 0; }
void gpiochip_sysfs_unregister(gpio_device *) {}
int gpiod_export(gpio_desc *desc, bool) { return desc ? -ENOSYS : -EINVAL; }
void gpiod_unexport(gpio_desc *) {}

// FIXME: `gpiolib_debugfs_init` (the debugfs listing "gpio") is not built yet.
// FIXME: `clk_register_gpio_gate`, `clk_register_gpio_mux` and the "gpio-clk"
// driver of GPIO-driven clocks are not built yet.

}  // namespace zavik
