// Low-resolution timers (the timer wheel): one-shot callbacks that expire at
// a value of the tick counter jiffies. The record is owned and embedded by
// its user; the wheel never allocates or frees one.
#pragma once

#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct timer_list {
  hlist_node entry;  // pprev NULL: not pending
  u32 expires;       // in jiffies
  void (*function)(u32 data);
  u32 data;
  u32 flags;  // bits 0-17 processor, TIMER_* bits, bits 22-31 bucket
};

inline constexpr u32 TIMER_MIGRATING = 0x00040000;
inline constexpr u32 TIMER_DEFERRABLE = 0x00080000;
inline constexpr u32 TIMER_PINNED = 0x00100000;
inline constexpr u32 TIMER_IRQSAFE = 0x00200000;

// A statically defined timer starts unlinked with this value in entry.next.
#define TIMER_ENTRY_STATIC (reinterpret_cast<::zavik::hlist_node *>(0x300))
#define DEFINE_TIMER(_name, _function, _data) \
  ::zavik::timer_list _name = {{TIMER_ENTRY_STATIC, nullptr}, 0, _function, _data, 0}

// Sets the expiry and arms the timer, pending or not. 1 when it was pending.
int mod_timer(timer_list *timer, unsigned long expires);

// j moved to a whole second: down when it lies less than a quarter second
// past one, else up; j itself when the result would not be in the future.
[[nodiscard]] unsigned long round_jiffies(unsigned long j);

}  // namespace zavik
