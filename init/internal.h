// Start-up's internals shared by the files of init/ and their host tests: what
// the option passes leave for the init program (its path, arguments and
// environment), the pass handlers that parse_args calls, the delay-loop
// calibration and the init thread's steps.
#pragma once

#include <zavik/compiler.h>
#include <zavik/init.h>
#include <zavik/types.h>

namespace zavik {

inline constexpr unsigned MAX_INIT_ARGS = 32;
inline constexpr unsigned MAX_INIT_ENVS = 32;

// Slot 0 is the program path; slots 1-32 the arguments. Slot 33 is only ever
// written when an overflow has been recorded (start-up then panics).
extern const char *init_argv[MAX_INIT_ARGS + 2];
// "HOME=/", "TERM=zavik", then the name=value words of the command line.
extern const char *init_envp[MAX_INIT_ENVS + 2];

// "init=" and "rdinit=" values (pointers into the command line).
extern const char *init_program;
extern const char *rdinit_program;

// The first overflow of init_argv ("init") or init_envp ("env") and its word.
struct init_args_overflow_t {
  const char *kind;
  const char *option;
};
extern init_args_overflow_t init_args_overflow;

// "lpj=": a preset delay-loop value; 0 measures.
extern unsigned long lpj_preset;

// parse_args handlers. unknown_bootoption: words of the "Booting kernel" pass
// that are no kernel parameter; set_init_arg: words behind "--";
// repair_env_string: the per-level passes (restores name=value in place);
// do_early_param: the early pass.
int unknown_bootoption(char *param, char *val, const char *doing, void *arg);
int set_init_arg(char *param, char *val, const char *doing, void *arg);
int repair_env_string(char *param, char *val, const char *doing, void *arg);
int do_early_param(char *param, char *val, const char *doing, void *arg);

// The "Booting kernel" pass over the command line (kernel parameters, the boot
// option table, then the init program's arguments and environment), and the
// "Setting init args" pass over the text behind a "--".
void parse_boot_args(char *cmdline);
// Panics "Too many boot %s vars at `%s'" when an overflow was recorded.
void check_init_args_overflow();

// Start-up option handlers of the boot option table.
int debug_kernel(char *str);
int quiet_kernel(char *str);
int loglevel(char *str);
int init_setup(char *str);
int rdinit_setup(char *str);
int initcall_blacklist(char *str);
int set_reset_devices(char *str);
int lpj_setup(char *str);

// True when fn's symbol name is on the "initcall_blacklist=" list.
bool initcall_blacklisted(initcall_t fn);

// Delay-loop calibration (calibrate.cpp): sets loops_per_jiffy.
void calibrate_delay();
extern unsigned long loops_per_jiffy;

// The version banner (version.cpp), printed first by start_kernel.
extern const char *const zavik_banner;

// Releases the init-only region once the initcalls have run.
void free_initmem();

}  // namespace zavik
