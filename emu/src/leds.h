// The board's LEDs as a watcher of the pins they hang on: each change of a
// watched pin's level goes to a log with its virtual time, so that tests can
// check levels and blink periods after a run.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "board.h"
#include "device.h"
#include "soc/gpio.h"

namespace zemu {

class LedLog {
 public:
  // Watches the board's LEDs and the extra pins; lines go to out (which the
  // caller keeps open): "TIME_NS PIN LEVEL", followed by " NAME on|off" for
  // a pin the board names. The present levels are written first.
  LedLog(FILE* out, Gpio& gpio, DeviceContext& ctx, const std::vector<BoardLed>& board_leds,
         const std::vector<unsigned>& extra_pins);

 private:
  struct Watched {
    unsigned pin;
    const BoardLed* led;  // null for a pin the board does not name
    bool level;
  };
  void log(Watched& w, bool level);

  FILE* out_;
  DeviceContext& ctx_;
  std::vector<Watched> watched_;
};

// "PIN": a pin number below 32; false for anything else.
bool parse_led_pin(const std::string& s, unsigned& pin);

}  // namespace zemu
