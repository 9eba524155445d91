// Platform data of the GPIO expanders on external logic: a chain of 74x164
// shift registers on SPI, the latch that shares SoC lines, and the 74HC153
// dual 4-to-1 multiplexer.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct gen_74x164_chip_platform_data {
  int base;  // -1: a dynamic base
  unsigned num_registers;  // 8 lines each
  const u8 *init_data;     // one byte per register, or none
};

struct gpio_latch_platform_data {
  int base;
  unsigned num_gpios;
  const int *gpios;  // the underlying GPIO numbers, one per line
  int le_gpio_index;  // the latch-enable line's index in gpios
  bool le_active_low;
};

struct nxp_74hc153_platform_data {
  unsigned gpio_base;
  unsigned gpio_pin_s0;
  unsigned gpio_pin_s1;
  unsigned gpio_pin_1y;
  unsigned gpio_pin_2y;
};

}  // namespace zavik
