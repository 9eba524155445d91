// Test wiring of the SoC's GPIO pins from the command line: loopback pairs
// (the level of one pin appears as the board input of another) and board
// inputs changed at a virtual time, as a button would.
#pragma once
#include <string>

#include "device.h"
#include "soc/gpio.h"

namespace zemu {

struct GpioLoop {
  unsigned from, to;
};
struct GpioInput {
  unsigned pin;
  bool level;
  u64 at_ns;  // virtual time since power-on
};

// "FROM:TO" and "PIN=LEVEL@TIME" (TIME a whole number with ns, us, ms or s);
// false for anything else.
bool parse_gpio_loop(const std::string& s, GpioLoop& out);
bool parse_gpio_input(const std::string& s, GpioInput& out);

// Pin `to` follows pin `from` from now on, starting with its present level.
void wire_gpio_loop(Gpio& gpio, const GpioLoop& loop);
// Drives the board input at its time (the cycle of the processor clock).
void schedule_gpio_input(Gpio& gpio, DeviceContext& ctx, const GpioInput& input);

}  // namespace zemu
