// The LED log: every level change of the watched pins with its virtual time.
#include "leds.h"

#include <cerrno>
#include <cstdlib>

namespace zemu {

void LedLatch::set(unsigned pin, bool level) {
  if (this->level(pin) == level)
    return;
  levels_ = level ? (levels_ | (1u << pin)) : (levels_ & ~(1u << pin));
  for (Watcher& w : watchers_)
    w(pin, level);
}

LedLog::LedLog(FILE* out, Gpio& gpio, LedLatch* latch, DeviceContext& ctx, const std::vector<BoardLed>& board_leds,
               const std::vector<unsigned>& extra_pins)
    : out_(out), ctx_(ctx) {
  for (const BoardLed& l : board_leds) {
    const bool latched = l.latched && latch;
    watched_.push_back({l.pin, &l, latched, latched ? latch->level(l.pin) : gpio.level(l.pin)});
  }
  for (unsigned pin : extra_pins) {
    bool known = false;
    for (const Watched& w : watched_)
      known |= w.pin == pin;
    if (!known)
      watched_.push_back({pin, nullptr, false, gpio.level(pin)});
  }
  for (Watched& w : watched_)
    log(w, w.level);
  gpio.watch([this](unsigned pin, bool level) { changed(false, pin, level); });
  if (latch)
    latch->watch([this](unsigned pin, bool level) { changed(true, pin, level); });
}

void LedLog::changed(bool latched, unsigned pin, bool level) {
  for (Watched& w : watched_)
    if (w.latched == latched && w.pin == pin && w.level != level)
      log(w, level);
}

void LedLog::log(Watched& w, bool level) {
  w.level = level;
  unsigned long long ns = (unsigned __int128)ctx_.now() * 1000000000u / ctx_.cpu_hz();
  if (w.led)
    std::fprintf(out_, "%llu %u %d %s %s\n", ns, w.pin, level ? 1 : 0, w.led->name,
                 level != w.led->active_low ? "on" : "off");
  else
    std::fprintf(out_, "%llu %u %d\n", ns, w.pin, level ? 1 : 0);
  std::fflush(out_);
}

bool parse_led_pin(const std::string& s, unsigned& pin) {
  if (s.empty() || s.size() > 2 || s[0] < '0' || s[0] > '9')
    return false;
  char* end;
  errno = 0;
  unsigned long v = std::strtoul(s.c_str(), &end, 10);
  if (errno || *end || v >= 32)
    return false;
  pin = unsigned(v);
  return true;
}

}  // namespace zemu
