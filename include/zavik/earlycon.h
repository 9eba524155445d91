// The early console's start: "earlycon=NAME,STYLE,ADDRESS,OPTIONS" starts a
// polled console on a UART described only by its address.
#pragma once

namespace zavik {

// 0, -EINVAL (no text), -EALREADY (one is running), -ENOENT (no such entry)
// or the set-up's error.
int setup_earlycon(char *buf);
// The "earlycon" boot option: -ENODEV without a value; no such entry and an
// early console already running count as done.
int param_setup_earlycon(char *buf);

}  // namespace zavik
