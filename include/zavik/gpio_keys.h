// Buttons on GPIO lines, as the polled button driver reads them: one record
// per button and the platform data of the "gpio-keys-polled" device.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct device;

struct gpio_keys_button {
  unsigned int code;  // the input event code
  int gpio;
  int active_low;
  const char *desc;
  unsigned int type;  // the input event type
  int debounce_interval;  // milliseconds
};

struct gpio_keys_platform_data {
  gpio_keys_button *buttons;
  int nbuttons;
  unsigned int poll_interval;  // milliseconds
  unsigned int rep : 1;        // auto-repeat
  int (*enable)(device *dev);
  void (*disable)(device *dev);
  const char *name;
};

}  // namespace zavik
