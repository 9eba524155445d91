// A call put off until its owner is done with something: the function and
// the argument it is to be run with.
#pragma once

namespace zavik {

struct delayed_call {
  void (*fn)(void *) = nullptr;
  void *arg = nullptr;
};

inline void set_delayed_call(delayed_call *call, void (*fn)(void *), void *arg) {
  call->fn = fn;
  call->arg = arg;
}

// Runs the call once, if one is set.
inline void do_delayed_call(delayed_call *call) {
  if (call->fn)
    call->fn(call->arg);
  call->fn = nullptr;
}

}  // namespace zavik
