// Test controls of the time code's host build: the softirqs the wheel raises,
// the tasks its sleepers wake, and a counter clock source tests move by hand.
#pragma once

#include <zavik/clocksource.h>
#include <zavik/types.h>

namespace zavik::host {

// Softirq vectors raised and not yet run (bit per vector).
extern unsigned int softirqs_pending;
// Runs the pending softirqs whose handlers were opened; returns how many ran.
int run_softirqs();

// Whether the caller holds CAP_SYS_TIME (capable, cap_settime).
extern bool may_set_time;
// queue_delayed_work_on calls (the work itself never runs).
extern int delayed_works_queued;

// Signals the time code sent (number of the last one, and how many).
extern int last_signal;
extern int signals_sent;

// wake_up_process calls (the task's state is current->state).
extern int wakeups;

// A 32-bit counter clock source at test_counter_hz; tests move test_counter.
extern u64 test_counter;
extern clocksource test_clocksource;
inline constexpr u32 test_counter_hz = 300000000;

// Brings timekeeping up as start-up does (jiffies clock source, then the
// test counter registered and selected as at the fs initcalls).
void boot_timekeeping(bool with_counter);
// Advances the counter by ns and runs the tick's timekeeping for the ticks
// that passed (jiffies and wall time), as the periodic tick does.
void advance_ns(u64 ns);

}  // namespace zavik::host
