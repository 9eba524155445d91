// Whether lock debugging is still on. This build has no lock validator, so
// nothing reads the flag but the calls that switch it off; they still keep
// their contract (the first caller learns it was on, the console gets louder).
#pragma once

namespace zavik {

extern int debug_locks;
extern int debug_locks_silent;

// Switches lock debugging off: 1 for the call that did it, 0 afterwards.
int debug_locks_off();

}  // namespace zavik
