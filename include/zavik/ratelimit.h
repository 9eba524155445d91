// Message rate limits: at most burst messages per interval ticks; the
// messages refused are counted and reported when the next interval starts.
#pragma once

#include <zavik/compiler.h>
#include <zavik/jiffies.h>
#include <zavik/printk.h>

namespace zavik {

inline constexpr int DEFAULT_RATELIMIT_INTERVAL = 5 * HZ;
inline constexpr int DEFAULT_RATELIMIT_BURST = 10;

// Flag: the owner reports the suppressed count itself (when it releases
// the state), so ___ratelimit does not print it.
inline constexpr unsigned long RATELIMIT_MSG_ON_RELEASE = 1u << 0;

// The lock of a multi-processor kernel is not needed here: updates mask
// interrupts.
struct ratelimit_state {
  int interval;         // ticks; 0 disables limiting
  int burst;            // messages allowed per interval
  int printed;          // messages allowed in the current interval
  int missed;           // messages refused since the last report
  unsigned long begin;  // tick at which the interval started; 0: not started
  unsigned long flags;
};
#if defined(ZAVIK_TARGET)
static_assert(sizeof(ratelimit_state) == 6 * 4);
#endif

#define RATELIMIT_STATE_INIT(interval_init, burst_init) {(interval_init), (burst_init), 0, 0, 0, 0}
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
  ::zavik::ratelimit_state name = RATELIMIT_STATE_INIT(interval_init, burst_init)

inline void ratelimit_state_init(ratelimit_state *rs, int interval, int burst) {
  *rs = ratelimit_state RATELIMIT_STATE_INIT(interval, burst);
}

// True when a message may be printed now; name appears in the report of
// suppressed messages.
[[nodiscard]] bool ___ratelimit(ratelimit_state *rs, const char *name);
#define __ratelimit(state) ::zavik::___ratelimit((state), __func__)

#define printk_ratelimited(fmt, ...)                                           \
  ({                                                                           \
    static DEFINE_RATELIMIT_STATE(_rs, ::zavik::DEFAULT_RATELIMIT_INTERVAL,    \
                                  ::zavik::DEFAULT_RATELIMIT_BURST);           \
    __ratelimit(&_rs) ? ::zavik::printk(fmt, ##__VA_ARGS__) : 0;               \
  })
#define pr_warn_ratelimited(fmt, ...) printk_ratelimited(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_ratelimited(fmt, ...) printk_ratelimited(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_ratelimited(fmt, ...) printk_ratelimited(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)

}  // namespace zavik
