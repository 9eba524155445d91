// SysRq: the key table of emergency actions, run by handle_sysrq and by
// writes to /proc/sysrq-trigger; other subsystems add keys at start-up.
#pragma once

#include <zavik/types.h>

namespace zavik {

// Enable-mask bits a key can be allowed by.
inline constexpr int SYSRQ_ENABLE_LOG = 0x0002;
inline constexpr int SYSRQ_ENABLE_KEYBOARD = 0x0004;
inline constexpr int SYSRQ_ENABLE_DUMP = 0x0008;
inline constexpr int SYSRQ_ENABLE_SYNC = 0x0010;
inline constexpr int SYSRQ_ENABLE_REMOUNT = 0x0020;
inline constexpr int SYSRQ_ENABLE_SIGNAL = 0x0040;
inline constexpr int SYSRQ_ENABLE_BOOT = 0x0080;
inline constexpr int SYSRQ_ENABLE_RTNICE = 0x0100;

struct sysrq_key_op {
  void (*handler)(int key);
  const char *help_msg;
  const char *action_msg;
  int enable_mask;  // 0: only a mask of 1 (everything) allows the key
};

// Runs a key when SysRq is on, honouring the enable mask.
void handle_sysrq(int key);
// Runs a key; with check_mask false the mask is not consulted.
void __handle_sysrq(int key, bool check_mask);
// 0 when the key's empty slot now holds op, -1 when taken; a key without a
// slot stores nothing and gives 0. Waits for a grace period.
int register_sysrq_key(int key, const sysrq_key_op *op);
// 0 when the slot held op and is now empty, else -1.
int unregister_sysrq_key(int key, const sysrq_key_op *op);
// Sets the enable mask; 0.
int sysrq_toggle_support(int enable_mask);
// The mask in force (1 with "sysrq_always_enabled").
int sysrq_mask();
// The boot option "sysrq_always_enabled".
int sysrq_always_enabled_setup(char *str);

// The show-timers key's report of the pending timers and clock-event devices.
void sysrq_timer_list_show();

}  // namespace zavik
