// The clock-source registry: sources kept by rating, the best one (or the one
// named by "clocksource=") handed to timekeeping once booting has reached the
// fs initcalls, mult/shift and idle-span computation, and the sysfs handlers.
#include <zavik/bug.h>
#include <zavik/clocksource.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/string.h>
#include <zavik/tick.h>
#include <zavik/timekeeping.h>

#include "tick_internal.h"

#undef pr_fmt
// Chooses the counter that timekeeping runs on. The list is sorted by falling rating, and
// registration, a changed rating, a sysfs override and the end of booting all finish in
// __clocksource_select, which takes the first usable entry or the override. Before
// finished_booting is set, sources are only queued. clocksource_mutex covers changes to the list,
// the current source and the override name, though suspend and resume walk the list without it.
#define pr_fmt(fmt) "clocksource: " fmt

namespace zavik {

namespace {

constexpr size_t SYSFS_PAGE = 4096;

LIST_HEAD(clocksource_list);
DEFINE_MUTEX(clocksource_mutex);
clocksource *curr_clocksource;
bool finished_booting;
char override_name[CS_NAME_LEN];

u32 clocksource_max_adjustment(const clocksource *cs) { return static_cast<u32>(div_u64(static_cast<u64>(cs->mult) * 11, 100)); }

bool clocksource_registered(const clocksource *cs) {
  const clocksource *pos;
  list_for_each_entry(pos, &clocksource_list, list) {
    if (pos == cs)
      return true;
  }
  return false;
}

// Behind every source of at least the same rating.
void clocksource_enqueue(clocksource *cs) {
  // Starting from the head itself puts a new highest rating in front. With 400, 300, 200 queued, a
  // new 300 goes between the old 300 and 200.
  list_head *entry = &clocksource_list;
  clocksource *tmp;
  list_for_each_entry(tmp, &clocksource_list, list) {
    if (tmp->rating < cs->rating)
      break;
    entry = &tmp->list;
  }
  list_add(&cs->list, entry);
}

// The list order makes the first entry that passes the best one. skipcur leaves out the current
// source when it is being unbound.
clocksource *clocksource_find_best(bool oneshot, bool skipcur) {
  clocksource *cs;
  list_for_each_entry(cs, &clocksource_list, list) {
    if (skipcur && cs == curr_clocksource)
      continue;
    if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
      continue;
    return cs;
  }
  return nullptr;
}

// Call with clocksource_mutex held.
void __clocksource_select(bool skipcur) {
  const bool oneshot = tick_oneshot_mode_active();
  if (!finished_booting || list_empty(&clocksource_list))
    return;
  clocksource *best = clocksource_find_best(oneshot, skipcur);
  if (!best)
    return;
  if (override_name[0]) {
    clocksource *cs;
    list_for_each_entry(cs, &clocksource_list, list) {
      if (skipcur && cs == curr_clocksource)
        continue;
      if (strcmp(cs->name, override_name) != 0)
        continue;
      // In one-shot mode only a source fit for high resolution can take over.
      if (!(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES) && oneshot) {
        if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
          pr_warn("Override clocksource %s is unstable and not HRT compatible - cannot switch while in HRT/NOHZ mode\n",
                  cs->name);
          // Forgets the name, so later selections go by rating; the deferring case below keeps it
          // and tries again at each selection.
          override_name[0] = 0;
        } else {
          pr_info("Override clocksource %s is not currently HRT compatible - deferring\n", cs->name);
        }
      } else {
        best = cs;
      }
      break;
    }
  }
  if (curr_clocksource != best && !timekeeping_notify(best)) {
    pr_info("Switched to clocksource %s\n", best->name);
    curr_clocksource = best;
  }
}

// Call with clocksource_mutex held.
int clocksource_unbind(clocksource *cs) {
  if (cs == curr_clocksource) {
    __clocksource_select(true);
    if (curr_clocksource == cs)
      return -EBUSY;
  }
  if (clocksource_registered(cs))
    list_del_init(&cs->list);
  return 0;
}

}  // namespace

// Accepts 1 to CS_NAME_LEN - 1 bytes and drops one trailing newline, but returns the full count:
// "tsc\n" stores three characters and returns 4. A lone newline stores an empty name; on -EINVAL
// dst is untouched.
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt) {
  const size_t ret = cnt;
  if (!cnt || cnt >= CS_NAME_LEN)
    return -EINVAL;
  if (buf[cnt - 1] == '\n')
    cnt--;
  if (cnt > 0)
    memcpy(dst, buf, cnt);
  dst[cnt] = 0;
  return static_cast<ssize_t>(ret);
}

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec) {
  // The largest shift whose mult still leaves room for maxsec seconds of
  // counts in 64 bits.
  u64 tmp = (static_cast<u64>(maxsec) * from) >> 32;
  // Each bit that the count needs above 32 is taken from mult: 600 s at 1000000000 Hz leave 139
  // after the shift, eight bits, so mult may use 24.
  u32 sftacc = 32;
  while (tmp) {
    tmp >>= 1;
    sftacc--;
  }
  u32 sft;
  // From 1000000 Hz to nanoseconds over 600 s mult may use 32 bits: 1000 << 22 is 4194304000 and
  // fits, 1000 << 23 does not, so shift ends at 22. Adding from / 2 rounds to nearest.
  for (sft = 32; sft > 0; sft--) {
    tmp = static_cast<u64>(to) << sft;
    tmp += from / 2;
    tmp = div_u64(tmp, from);
    if ((tmp >> sftacc) == 0)
      break;
  }
  *mult = static_cast<u32>(tmp);
  *shift = sft;
}

// Bounds the cycles with the largest mult, maxadj added, so the product fits in 64 bits, and
// converts them with the smallest, so the span is not overstated. Halving the result leaves a
// margin; max_cyc, which may be null, gets the count unhalved.
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc) {
  u64 max_cycles = div64_u64(~0ULL, static_cast<u64>(mult) + maxadj);
  if (max_cycles > mask)
    max_cycles = mask;
  u64 max_nsecs = static_cast<u64>(clocksource_cyc2ns(max_cycles, mult - maxadj, shift));
  if (max_cyc)
    *max_cyc = max_cycles;
  return max_nsecs >> 1;
}

void __clocksource_update_freq_scale(clocksource *cs, u32 scale, u32 freq) {
  if (freq) {
    // The longest span the counter covers, capped at 10 minutes for wide ones.
    u64 sec = cs->mask;
    // The counter runs at freq * scale Hz. For a 32-bit mask, freq 2000000 and scale 1000:
    // 4294967295 / 2000000 is 2147, and dividing by 1000 gives 2 s.
    sec = div_u64(sec, freq);
    sec = div_u64(sec, scale);
    if (!sec)
      sec = 1;
    else if (sec > 600 && cs->mask > 0xffffffffULL)
      sec = 600;
    clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, static_cast<u32>(NSEC_PER_SEC / scale),
                           static_cast<u32>(sec * scale));
  }
  // NTP may slew mult by 11 percent either way; keep that inside 32 bits.
  cs->maxadj = clocksource_max_adjustment(cs);
  // Unsigned wrap reveals the overflow. A mult of 4194304000 has a maxadj of 461373440 and the sum
  // exceeds 32 bits, so mult becomes 2097152000 and shift drops by one, which keeps the ratio.
  // With freq zero the caller's mult and shift are left alone.
  while (freq && (cs->mult + cs->maxadj < cs->mult || cs->mult - cs->maxadj > cs->mult)) {
    cs->mult >>= 1;
    cs->shift--;
    cs->maxadj = clocksource_max_adjustment(cs);
  }
  if (cs->mult + cs->maxadj < cs->mult) {
    static bool warned;
    if (!warned) {
      warned = true;
      warn_slowpath_fmt("kernel/time/clocksource", __LINE__, "timekeeping: Clocksource %s might overflow on 11%% adjustment\n",
                        cs->name);
    }
  }
  cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask, &cs->max_cycles);
  pr_info("%s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name,
          static_cast<unsigned long long>(cs->mask), static_cast<unsigned long long>(cs->max_cycles),
          static_cast<long long>(cs->max_idle_ns));
}

int __clocksource_register_scale(clocksource *cs, u32 scale, u32 freq) {
  __clocksource_update_freq_scale(cs, scale, freq);
  mutex_guard guard(&clocksource_mutex);
  clocksource_enqueue(cs);
  // There is no watchdog: a continuous source is trusted for high resolution.
  if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS)
    cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
  // The flag above must be set first, or a selection in one-shot mode would pass over the new
  // source.
  __clocksource_select(false);
  return 0;
}

int clocksource_unregister(clocksource *cs) {
  mutex_guard guard(&clocksource_mutex);
  return clocksource_unbind(cs);
}

void clocksource_change_rating(clocksource *cs, int rating) {
  mutex_guard guard(&clocksource_mutex);
  // Unlinked and queued anew, because a rating changed in place would break the list order. cs
  // must be registered.
  list_del(&cs->list);
  cs->rating = rating;
  clocksource_enqueue(cs);
  __clocksource_select(false);
}

void clocksource_suspend() {
  clocksource *cs;
  list_for_each_entry_reverse(cs, &clocksource_list, list) {
    if (cs->suspend)
      cs->suspend(cs);
  }
}

void clocksource_resume() {
  clocksource *cs;
  list_for_each_entry(cs, &clocksource_list, list) {
    if (cs->resume)
      cs->resume(cs);
  }
}

void clocksource_mark_unstable(clocksource *) {}
void clocksource_touch_watchdog() {}

int clocksource_done_booting() {
  mutex_guard guard(&clocksource_mutex);
  // The starting point for the first selection; a better source replaces it through
  // timekeeping_notify.
  curr_clocksource = clocksource_default_clock();
  finished_booting = true;
  __clocksource_select(false);
  return 0;
}
fs_initcall(clocksource_done_booting);

// Only stores the name, cut to fit the buffer; a later __clocksource_select applies it.
int boot_override_clocksource(char *str) {
  mutex_guard guard(&clocksource_mutex);
  if (str)
    strlcpy(override_name, str, sizeof(override_name));
  return 1;
}

int boot_override_clock(char *str) {
  if (!strcmp(str, "pmtmr")) {
    pr_warn("clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
    static char acpi_pm[] = "acpi_pm";
    return boot_override_clocksource(acpi_pm);
  }
  pr_warn("clock= boot option is deprecated - use clocksource=xyz\n");
  return boot_override_clocksource(str);
}

ssize_t sysfs_show_current_clocksources(char *buf) {
  mutex_guard guard(&clocksource_mutex);
  return snprintf(buf, SYSFS_PAGE, "%s\n", curr_clocksource ? curr_clocksource->name : "");
}

ssize_t sysfs_override_clocksource(const char *buf, size_t count) {
  mutex_guard guard(&clocksource_mutex);
  // Writes straight into override_name, hence under the mutex. A name that matches no source is
  // still accepted, and the choice then falls back to the rating.
  const ssize_t ret = sysfs_get_uname(buf, override_name, count);
  if (ret >= 0)
    __clocksource_select(false);
  return ret;
}

ssize_t sysfs_unbind_clocksource(const char *buf, size_t count) {
  char name[CS_NAME_LEN];
  ssize_t ret = sysfs_get_uname(buf, name, count);
  if (ret < 0)
    return ret;
  ret = -ENODEV;
  mutex_guard guard(&clocksource_mutex);
  clocksource *cs;
  list_for_each_entry(cs, &clocksource_list, list) {
    if (strcmp(cs->name, name))
      continue;
    ret = clocksource_unbind(cs);
    // Needed after an unbind, which may have unlinked cs and left its links useless for the walk.
    break;
  }
  return ret ? ret : static_cast<ssize_t>(count);
}

ssize_t sysfs_show_available_clocksources(char *buf) {
  size_t count = 0;
  mutex_guard guard(&clocksource_mutex);
  clocksource *cs;
  list_for_each_entry(cs, &clocksource_list, list) {
    // In one-shot mode only sources fit for high resolution can be chosen.
    if (!tick_oneshot_mode_active() || (cs->flags & CLOCK_SOURCE_VALID_FOR_HRES)) {
      // Keeps CS_NAME_LEN bytes back, so the closing newline always has room; once room is 0
      // further names are left out.
      const size_t room = SYSFS_PAGE > count + CS_NAME_LEN ? SYSFS_PAGE - count - CS_NAME_LEN : 0;
      count += static_cast<size_t>(scnprintf(buf + count, room, "%s ", cs->name));
    }
  }
  count += static_cast<size_t>(scnprintf(buf + count, SYSFS_PAGE - count, "\n"));
  return static_cast<ssize_t>(count);
}

// kernel/time_sysfs.cpp registers the "clocksource" subsystem with
// clocksource0 and the three files above.

}  // namespace zavik
