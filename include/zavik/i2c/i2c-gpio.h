// Platform data of an I2C bus on two GPIO lines ("i2c-gpio").
#pragma once

#include <zavik/types.h>

namespace zavik {

struct i2c_gpio_platform_data {
  unsigned int sda_pin;
  unsigned int scl_pin;
  int udelay;   // half clock period in microseconds; 0: the default
  int timeout;  // clock-stretching limit in ticks; 0: the default
  unsigned int sda_is_open_drain : 1;
  unsigned int scl_is_open_drain : 1;
  unsigned int scl_is_output_only : 1;
};

}  // namespace zavik
