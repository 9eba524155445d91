// Restarting, halting and powering off the machine (kernel/reboot.cpp).
#pragma once

#include <zavik/compiler.h>

namespace zavik {

struct pid;
// The process Ctrl-Alt-Del signals when the policy is 0; set at start-up.
extern pid *cad_pid;
// Sends sig to it (priv: as from the kernel); -ESRCH without one.
int kill_cad_pid(int sig, int priv);

struct notifier_block;

// Events of the reboot notifier chain.
inline constexpr unsigned long SYS_RESTART = 1;
inline constexpr unsigned long SYS_HALT = 2;
inline constexpr unsigned long SYS_POWER_OFF = 3;

// Commands of reboot(2).
inline constexpr unsigned int REBOOT_CMD_RESTART = 0x01234567;
inline constexpr unsigned int REBOOT_CMD_HALT = 0xCDEF0123;
inline constexpr unsigned int REBOOT_CMD_CAD_ON = 0x89ABCDEF;
inline constexpr unsigned int REBOOT_CMD_CAD_OFF = 0x00000000;
inline constexpr unsigned int REBOOT_CMD_POWER_OFF = 0x4321FEDC;
inline constexpr unsigned int REBOOT_CMD_RESTART2 = 0xA1B2C3D4;

// Reboot modes ("reboot="), the restart handlers' event.
enum reboot_modes { REBOOT_COLD = 0, REBOOT_WARM = 1, REBOOT_HARD = 2, REBOOT_SOFT = 3, REBOOT_GPIO = 4 };
extern int reboot_mode;

inline constexpr int POWEROFF_CMD_LEN = 256;
extern char poweroff_cmd[POWEROFF_CMD_LEN];
// Ctrl-Alt-Del policy: 1 restarts at once, 0 signals the recorded process.
extern int C_A_D;

int register_reboot_notifier(notifier_block *nb);
int unregister_reboot_notifier(notifier_block *nb);
// Restart handlers run with interrupts masked; one that resets never returns.
int register_restart_handler(notifier_block *nb);
int unregister_restart_handler(notifier_block *nb);
void do_kernel_restart(char *cmd);

void kernel_restart_prepare(char *cmd);
__noreturn void kernel_restart(char *cmd);
__noreturn void kernel_halt();
__noreturn void kernel_power_off();
// Restarts at once, without notifiers or device shutdown (after a panic).
__noreturn void emergency_restart();
extern void (*pm_power_off_prepare)();

// Queue the user-space driven power-off or reboot; true when newly queued.
bool orderly_poweroff(bool force);
bool orderly_reboot();
void ctrl_alt_del();
int reboot_setup(char *str);

}  // namespace zavik
