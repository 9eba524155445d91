// Timer file descriptors: what the time code tells them.
#pragma once

namespace zavik {

// The wall clock jumped: wake the timers that asked to be cancelled on a jump.
void timerfd_clock_was_set();

}  // namespace zavik
