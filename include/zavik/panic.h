// Stopping the system on fatal errors, and the taint mask that marks events
// after which reports are less trustworthy (kernel/panic.cpp).
#pragma once

#include <zavik/compiler.h>

namespace zavik {

// Taint bits set in this system.
inline constexpr unsigned TAINT_BAD_PAGE = 5;
inline constexpr unsigned TAINT_USER = 6;  // a parameter marked unsafe was set
inline constexpr unsigned TAINT_DIE = 7;
inline constexpr unsigned TAINT_WARN = 9;
inline constexpr unsigned TAINT_CRAP = 10;

enum lockdep_ok { LOCKDEP_STILL_OK = 0, LOCKDEP_NOW_UNRELIABLE = 1 };

// Sets taint bit flag; with LOCKDEP_NOW_UNRELIABLE lock debugging is switched off first.
void add_taint(unsigned flag, lockdep_ok lockdep_ok);
// 1 when bit flag is set.
int test_taint(unsigned flag);
unsigned long get_taint();
// "Not tainted", or "Tainted: " and one letter or blank per bit 0-15.
const char *print_tainted();

// Non-zero while an oops is being reported.
extern int oops_in_progress;

// Reports "Kernel panic - not syncing: " and the text, then restarts after
// panic_timeout seconds (at once when negative) or, with 0, stays stopped.
__noreturn __printf(1, 2) void panic(const char *fmt, ...);
struct pt_regs;
// Panics with msg unless a panic is running already.
void nmi_panic(pt_regs *regs, const char *msg);
// Called with the panic text (event 0).
struct atomic_notifier_head;
extern atomic_notifier_head panic_notifier_list;
// Board code may blink an LED while a panic waits: state 0/1, returns the
// milliseconds it took.
extern long (*panic_blink)(int state);

// The bracket around an oops report; the end marker "---[ end trace ID ]---".
void oops_enter();
void oops_exit();
bool oops_may_print();
void print_oops_end_marker();
// The early option "oops": "panic" sets panic_on_oops.
int oops_setup(char *s);

// Panic settings (also module parameters and sysctls).
extern int panic_timeout;
extern int panic_on_oops;
extern int panic_on_warn;
extern int pause_on_oops;
extern bool crash_kexec_post_notifiers;

}  // namespace zavik
