// The message rate limiter behind every rate-limited warning.
#include <zavik/irqflags.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>

namespace zavik {

bool ___ratelimit(ratelimit_state *rs, const char *name) {
  if (!rs->interval)
    return true;

  irq_save_guard guard;
  if (!rs->begin)
    rs->begin = jiffies;

  if (time_is_before_jiffies(rs->begin + rs->interval)) {
    if (rs->missed && !(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
      // Deferred: the caller may hold locks that console output takes.
      printk_deferred(KERN_WARNING "%s: %d callbacks suppressed\n", name, rs->missed);
      rs->missed = 0;
    }
    rs->begin = jiffies;
    rs->printed = 0;
  }

  if (rs->burst && rs->burst > rs->printed) {
    rs->printed++;
    return true;
  }
  rs->missed++;
  return false;
}

}  // namespace zavik
