// Loopback pairs and timed board inputs on the GPIO pins.
#include "soc/gpio_wiring.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zemu {

namespace {

// A whole decimal number at s, its end in *end; false without digits or on overflow.
bool parse_number(const char* s, u64& v, const char** end) {
  if (*s < '0' || *s > '9')
    return false;
  char* e;
  errno = 0;
  v = std::strtoull(s, &e, 10);
  *end = e;
  return errno == 0;
}

}  // namespace

bool parse_gpio_loop(const std::string& s, GpioLoop& out) {
  u64 from, to;
  const char* p;
  if (!parse_number(s.c_str(), from, &p) || *p != ':' || !parse_number(p + 1, to, &p) || *p)
    return false;
  if (from >= 32 || to >= 32 || from == to)
    return false;
  out = {unsigned(from), unsigned(to)};
  return true;
}

bool parse_gpio_input(const std::string& s, GpioInput& out) {
  u64 pin, level, t;
  const char* p;
  if (!parse_number(s.c_str(), pin, &p) || *p != '=' || !parse_number(p + 1, level, &p) || *p != '@' ||
      !parse_number(p + 1, t, &p))
    return false;
  if (pin >= 32 || level > 1)
    return false;
  u64 scale;
  if (!std::strcmp(p, "ns"))
    scale = 1;
  else if (!std::strcmp(p, "us"))
    scale = 1000;
  else if (!std::strcmp(p, "ms"))
    scale = 1000000;
  else if (!std::strcmp(p, "s"))
    scale = 1000000000;
  else
    return false;
  if (t > ~u64(0) / scale)
    return false;
  out = {unsigned(pin), level == 1, t * scale};
  return true;
}

void wire_gpio_loop(Gpio& gpio, const GpioLoop& loop) {
  gpio.watch([&gpio, loop](unsigned pin, bool level) {
    if (pin == loop.from)
      gpio.drive_input(loop.to, level);
  });
  gpio.drive_input(loop.to, gpio.level(loop.from));
}

void schedule_gpio_input(Gpio& gpio, DeviceContext& ctx, const GpioInput& input) {
  // Whole cycles of the processor clock; the product stays below 2^64 for
  // any time up to several years at these clock rates.
  unsigned __int128 cycles = (unsigned __int128)input.at_ns * ctx.cpu_hz() / 1000000000u;
  ctx.schedule(u64(cycles), [&gpio, input](u64) { gpio.drive_input(input.pin, input.level); });
}

}  // namespace zemu
