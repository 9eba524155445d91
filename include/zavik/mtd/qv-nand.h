// Board data of the boot-loader boards' GPIO-driven NAND drivers.
#pragma once

#include <zavik/types.h>

namespace zavik {

// "qvpim-nand": the chip-enable pin's GPIO mask (active low) and the board
// hooks that hand the shared pins over and record the latch lines' levels.
struct qvpim_nand_platform_data {
  u32 nce_line;
  void (*enable_pins)();
  void (*disable_pins)();
  void (*latch_change)(u32 clear, u32 set);
};

// "qvdov-nand": the GPIO numbers of the chip's control lines.
struct qvdov_nand_platform_data {
  int gpio_nce;  // chip enable, active low
  int gpio_ale;
  int gpio_cle;
  int gpio_rdy;   // ready input
  int gpio_read;  // high while the data bus is read
  int gpio_nrw;   // read/write strobe
  int gpio_nle;   // latch enable, active low
};

}  // namespace zavik
