// The board's LEDs as a watcher of the pins they hang on: each change of a
// watched pin's level goes to a log with its virtual time, so that tests can
// check levels and blink periods after a run.
#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "device.h"
#include "soc/gpio.h"

namespace zemu {

// A latch between SoC pins and LEDs (qvpim): the LEDs show the levels it
// holds for its pins, which follow the pins only while the board's wiring
// lets them through (flash/nand_board.cpp).
class LedLatch {
 public:
  using Watcher = std::function<void(unsigned pin, bool level)>;
  explicit LedLatch(u32 levels) : levels_(levels) {}
  u32 levels() const { return levels_; }
  bool level(unsigned pin) const { return (levels_ >> pin) & 1; }
  // Holds level for pin; the watchers hear of a change.
  void set(unsigned pin, bool level);
  void watch(Watcher fn) { watchers_.push_back(std::move(fn)); }

 private:
  u32 levels_;
  std::vector<Watcher> watchers_;
};

class LedLog {
 public:
  // Watches the board's LEDs (a latched one through latch when there is one,
  // the others on their pins) and the extra pins; lines go to out (which the caller keeps open):
  // "TIME_NS PIN LEVEL", followed by " NAME on|off" for a pin the board
  // names. The present levels are written first.
  LedLog(FILE* out, Gpio& gpio, LedLatch* latch, DeviceContext& ctx, const std::vector<BoardLed>& board_leds,
         const std::vector<unsigned>& extra_pins);

 private:
  struct Watched {
    unsigned pin;
    const BoardLed* led;  // null for a pin the board does not name
    bool latched;         // seen through the latch rather than on the pin
    bool level;
  };
  void log(Watched& w, bool level);
  void changed(bool latched, unsigned pin, bool level);

  FILE* out_;
  DeviceContext& ctx_;
  std::vector<Watched> watched_;
};

// "PIN": a pin number below 32; false for anything else.
bool parse_led_pin(const std::string& s, unsigned& pin);

}  // namespace zemu
