// Consoles: output devices that print the kernel log. A driver fills a
// console record and registers it; the console code picks the enabled ones
// from the "console=" options, serialises output through the console lock and
// hands over from boot consoles to real ones.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

struct tty_driver;

// Console flags.
inline constexpr u16 console_flag_replay = 1;     // print the whole log when registered
inline constexpr u16 console_flag_preferred = 2;  // behind /dev/console, heads the list
inline constexpr u16 console_flag_enabled = 4;    // output goes to it
inline constexpr u16 console_flag_boot = 8;       // replaced by the first real preferred console
inline constexpr u16 console_flag_anytime = 16;   // may print while its processor is offline
inline constexpr u16 console_flag_extended = 64;  // gets records in the /dev/kmsg form

struct console {
  char name[16];
  // Writes rendered text; called with interrupts masked.
  void (*write)(console *co, const char *s, unsigned int count);
  int (*read)(console *co, char *s, unsigned int count);
  // The terminal driver and line behind the console.
  tty_driver *(*device)(console *co, int *index);
  void (*unblank)();
  // Prepares the device with the "console=" options (or none); non-zero refuses.
  int (*setup)(console *co, char *options);
  // Claims a "console=" entry under another name; 0 claims.
  int (*match)(console *co, char *name, int idx, char *options);
  u16 flags;
  s16 index;  // line number; -1 until chosen
  int cflag;
  unsigned int speed;  // the baud rate saved with cflag
  void *data;
  console *next;
};

// The registered consoles; the preferred one, when there is one, first.
extern console *console_drivers;
#define for_each_console(con) for ((con) = ::zavik::console_drivers; (con); (con) = (con)->next)

// The processor's early console, set by the start-up code; used by early_printk.
extern console *early_console;

void register_console(console *newcon);
// 0 when removed, 1 when it was not registered.
int unregister_console(console *console);

// The console lock: console_lock may sleep; console_trylock returns 1 when
// taken. console_unlock prints every pending record, then releases it.
void console_lock();
[[nodiscard]] int console_trylock();
void console_unlock();
int is_console_locked();
void console_conditional_schedule();
void console_unblank();
void console_flush_on_panic();
tty_driver *console_device(int *index);
void console_stop(console *console);
void console_start(console *console);
void suspend_console();
void resume_console();

// Adds or selects an entry of the command-line console table; 0 or -E2BIG.
int add_preferred_console(const char *name, int idx, char *options);

// Start-up: the line discipline and the console initcalls.
void console_init();
int printk_late_init();

// Boot options. The start-up options return 1 (handled); the early one 0.
int console_setup(char *str);            // "console="
int console_suspend_disable(char *str);  // "no_console_suspend"
int keep_bootcon_setup(char *str);       // "keep_bootcon" (early)

}  // namespace zavik
