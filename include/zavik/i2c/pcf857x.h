// Platform data of the PCF857x family of I2C port expanders ("pcf857x").
#pragma once

#include <zavik/types.h>

namespace zavik {

struct i2c_client;

struct pcf857x_platform_data {
  int gpio_base;
  unsigned n_latch;  // set bits: drive those pins low from the start
  int (*setup)(i2c_client *client, int gpio, unsigned ngpio, void *context);
  int (*teardown)(i2c_client *client, int gpio, unsigned ngpio, void *context);
  void *context;
};

}  // namespace zavik
