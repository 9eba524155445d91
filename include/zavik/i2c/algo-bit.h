// The bit-banging I2C algorithm: a bus driver supplies four line operations
// and the timing; the algorithm makes starts, stops, address and data bytes.
#pragma once

#include <zavik/i2c/i2c.h>

namespace zavik {

struct i2c_algo_bit_data {
  void *data;  // passed to the line operations
  void (*setsda)(void *data, int state);
  void (*setscl)(void *data, int state);
  int (*getsda)(void *data);
  int (*getscl)(void *data);  // null: the clock cannot be read
  int (*pre_xfer)(i2c_adapter *adap);
  void (*post_xfer)(i2c_adapter *adap);
  int udelay;   // half clock period, microseconds
  int timeout;  // clock-stretching limit, ticks
};

extern const i2c_algorithm i2c_bit_algo;
int i2c_bit_add_bus(i2c_adapter *adap);
int i2c_bit_add_numbered_bus(i2c_adapter *adap);

}  // namespace zavik
