// The tick count and the clock source built on it, which timekeeping starts
// on and falls back to.
#include <zavik/clocksource.h>
#include <zavik/init.h>
#include <zavik/jiffies.h>

namespace zavik {

u64 jiffies_64 = INITIAL_JIFFIES;
volatile unsigned long jiffies = INITIAL_JIFFIES;
DEFINE_SEQLOCK(jiffies_lock);

namespace {

// One count per tick, scaled by 2^8 so NTP can slew it.
constexpr u32 JIFFIES_SHIFT = 8;

u64 jiffies_read(clocksource *) { return static_cast<u32>(jiffies); }

clocksource clocksource_jiffies = {
    .read = jiffies_read,
    .mask = CLOCKSOURCE_MASK(32),
    .mult = TICK_NSEC << JIFFIES_SHIFT,
    .shift = JIFFIES_SHIFT,
    .max_cycles = 10,
    .name = "jiffies",
    .rating = 1,
};

}  // namespace

u64 get_jiffies_64() {
  unsigned int seq;
  u64 ret;
  do {
    seq = read_seqbegin(&jiffies_lock);
    ret = jiffies_64;
  } while (read_seqretry(&jiffies_lock, seq));
  return ret;
}

clocksource *clocksource_default_clock() { return &clocksource_jiffies; }

int init_jiffies_clocksource() { return __clocksource_register_scale(&clocksource_jiffies, 1, 0); }
core_initcall(init_jiffies_clocksource);

}  // namespace zavik
