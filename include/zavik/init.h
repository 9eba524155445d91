// Init-only code and data, initcall levels and the boot option table.
//
// Everything marked __init / __initdata lies in the init-only region, which is
// released (and overwritten with 0xCC) once the initcalls have run. The linker
// script collects the tables below in link order.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

#define __init __section(".init.text") noinline
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")

namespace zavik {

using initcall_t = int (*)();

// One entry of the boot option table: {option text, handler, early flag}. A
// handler gets the text after the option string and returns nonzero when it
// consumed the option.
struct boot_setup_entry {
  const char *str;
  int (*setup_func)(char *);
  int early = 0;  // 1: applied by the early pass
};

// The boot option table (init/boot_setup.cpp): 90 entries, matched by prefix
// in table order.
extern const boot_setup_entry boot_setup_table[];
extern const size_t boot_setup_count;
// The handler of table entries whose subsystem is not part of the build yet:
// such an option is reported and ignored (never mistaken for an obsolete one).
int boot_option_unbuilt(char *str);

// Every command line of the system holds at most this many bytes with its terminator.
inline constexpr size_t COMMAND_LINE_SIZE = 4096;

// The command line as set-up built it, and the copy that outlives start-up.
extern char boot_cmdline[COMMAND_LINE_SIZE];
extern char *saved_cmdline;

// Where start-up is: booting, then first threads created, then init memory freed.
enum system_states : int {
  SYSTEM_BOOTING = 0,
  SYSTEM_SCHEDULING = 1,
  SYSTEM_RUNNING = 2,
  SYSTEM_HALT = 3,
  SYSTEM_POWER_OFF = 4,
  SYSTEM_RESTART = 5,
};
extern system_states system_state;

// Called once the tick runs, before the delay loop is calibrated, when the
// SoC's interrupt set-up stores one (QCA956x).
extern void (*late_time_init_hook)();

// The early option pass over boot_cmdline (once), and over any other command line.
void parse_early_param();
void parse_early_options(char *cmdline);

// Runs one initcall; its result, or -EPERM for a blacklisted one.
int do_one_initcall(initcall_t fn);
// Kernel parameter "initcall_debug": time and report every initcall.
extern bool initcall_debug;

// "reset_devices": drivers reset their devices at probe.
extern unsigned int reset_devices;

}  // namespace zavik

#if defined(ZAVIK_TARGET)
// Initcall levels: "early" list, then levels 0..7, then the console initcall.
// The linker script sorts each level's sections by name, so a level's order can
// be fixed with __define_initcall_ordered(fn, level, "NNN").
#define __define_initcall_ordered(fn, sec, ord)                              \
  static ::zavik::initcall_t __initcall_##fn##sec __used                     \
      __section(".initcall" #sec ".init." ord) = fn
#define __define_initcall(fn, sec) __define_initcall_ordered(fn, sec, "500")
#define early_initcall(fn) __define_initcall(fn, early)
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define device_initcall(fn) __define_initcall(fn, 6)
#define late_initcall(fn) __define_initcall(fn, 7)
#define console_initcall(fn) __define_initcall(fn, con)
#else
// The host test build has no initcall tables; tests call init routines directly.
#define early_initcall(fn)
#define pure_initcall(fn)
#define core_initcall(fn)
#define postcore_initcall(fn)
#define arch_initcall(fn)
#define subsys_initcall(fn)
#define fs_initcall(fn)
#define device_initcall(fn)
#define late_initcall(fn)
#define console_initcall(fn)
#endif
