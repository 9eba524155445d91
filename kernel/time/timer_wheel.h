// The timer wheel's base and bucket rule, shared by the wheel and its tests.
#pragma once

#include <zavik/list.h>
#include <zavik/timer.h>
#include <zavik/types.h>

namespace zavik {

inline constexpr unsigned int WHEEL_LEVELS = 8;
inline constexpr unsigned int WHEEL_SIZE = 64;  // buckets per level
inline constexpr unsigned int WHEEL_MASK = WHEEL_SIZE - 1;
inline constexpr unsigned int LVL_CLK_SHIFT = 3;  // each level 8 times coarser
inline constexpr unsigned int LVL_CLK_MASK = (1u << LVL_CLK_SHIFT) - 1;
inline constexpr unsigned int WHEEL_BUCKETS = WHEEL_LEVELS * WHEEL_SIZE;
// Distances from clk at or beyond the cut-off are placed at clk + the maximum.
inline constexpr u32 WHEEL_TIMEOUT_CUTOFF = 0x7e00000;
inline constexpr u32 WHEEL_TIMEOUT_MAX = 0x7c00000;

// Level n covers distances below 63 * 8^n.
inline constexpr u32 level_bound(unsigned int level) { return (WHEEL_SIZE - 1) << (level * LVL_CLK_SHIFT); }

struct timer_base {
  timer_list *running_timer;  // whose callback runs now
  u32 clk;                    // the next tick the wheel processes
  u32 cpu;
  u32 pending_map[WHEEL_BUCKETS / 32];  // bit i: bucket i holds a timer
  hlist_head vectors[WHEEL_BUCKETS];
};

// Bucket of a timer expiring at expires when the wheel's clock is clk.
[[nodiscard]] unsigned int calc_wheel_index(u32 expires, u32 clk);
timer_base *timer_wheel_base();
// The timer softirq: processes every tick from clk up to jiffies.
void __run_timers(timer_base *base);

}  // namespace zavik
