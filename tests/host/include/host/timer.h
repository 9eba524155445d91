// Test controls of the host timer wheel: mod_timer only records; tests run
// a timer's callback when they choose.
#pragma once

namespace zavik {
struct timer_list;
}

namespace zavik::host {

// The timer last passed to mod_timer, or NULL.
timer_list *last_mod_timer();
// Whether mod_timer armed t and its callback has not run since.
bool timer_pending(const timer_list *t);
// Runs a pending timer's callback as its expiry would; false when not pending.
bool run_timer(timer_list *t);

}  // namespace zavik::host
