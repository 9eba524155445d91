// The option passes over the kernel command line: the early pass, the boot
// option table scan for words that are no kernel parameter, and what is left
// over, which becomes the init program's arguments (plain words and words
// behind "--") and environment (name=value words). Also the handlers of the
// start-up options themselves.
#include "internal.h"

#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/moduleparam.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/string.h>

namespace zavik {

char boot_cmdline[COMMAND_LINE_SIZE] __initdata;

const char *init_argv[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char *init_envp[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=zavik", nullptr};
const char *init_program;
const char *rdinit_program;
init_args_overflow_t init_args_overflow;

unsigned int reset_devices;
unsigned long lpj_preset;

namespace {

char early_cmdline[COMMAND_LINE_SIZE] __initdata;
int early_params_done __initdata;

// parse_args cuts "name=value" at the '=' (and drops the quotes around a
// quoted value); put the text back together and return where the value now starts.
char *repair(char *param, char *val) {
  if (!val)
    return nullptr;
  size_t len = strlen(param);
  if (val == param + len + 1) {
    val[-1] = '=';
  } else if (val == param + len + 2) {
    val[-2] = '=';
    memmove(val - 1, val, strlen(val) + 1);
    val--;
  } else {
    BUG();
  }
  return val;
}

// Scans the boot option table for a word (the whole "name=value" text).
// True when the word is done: consumed by a handler, obsolete, or an early
// option already applied by the early pass.
bool boot_option_table_claims(char *line) {
  bool had_early_param = false;

  for (size_t i = 0; i < boot_setup_count; i++) {
    const boot_setup_entry &p = boot_setup_table[i];
    size_t n = strlen(p.str);
    if (!parameqn(line, p.str, n))
      continue;
    if (p.early) {
      // Applied by the early pass only for an exact name; a later entry may match too.
      if (line[n] == '\0' || line[n] == '=')
        had_early_param = true;
    } else if (!p.setup_func) {
      pr_warn("Parameter %s is obsolete, ignored\n", p.str);
      return true;
    } else if (p.setup_func == boot_option_unbuilt) {
      // Without its handler an option is known only as itself: a word that
      // merely starts with it ("rotate=1" for "ro") is left to later entries
      // and to the init program.
      if (p.str[n - 1] == '=' || line[n] == '\0') {
        pr_warn("Parameter %s is not supported by this build, ignored\n", p.str);
        return true;
      }
    } else if (p.setup_func(line + n)) {
      return true;
    }
  }
  return had_early_param;
}

}  // namespace

__init int boot_option_unbuilt(char *) { return 1; }

__init int repair_env_string(char *param, char *val, const char *, void *) {
  repair(param, val);
  return 0;
}

__init int unknown_bootoption(char *param, char *val, const char *, void *) {
  val = repair(param, val);

  if (boot_option_table_claims(param))
    return 0;

  // A '.' in the name marks a parameter of a module that is not built in.
  if (char *dot = strchr(param, '.'); dot && (!val || dot < val))
    return 0;

  if (init_args_overflow.kind)
    return 0;

  if (val) {
    // Environment word: replaces an entry of the same name.
    unsigned i;
    for (i = 0; init_envp[i]; i++) {
      if (i == MAX_INIT_ENVS)
        init_args_overflow = {"env", param};
      if (!strncmp(param, init_envp[i], val - param))
        break;
    }
    init_envp[i] = param;
  } else {
    unsigned i;
    for (i = 0; init_argv[i]; i++)
      if (i == MAX_INIT_ARGS)
        init_args_overflow = {"init", param};
    init_argv[i] = param;
  }
  return 0;
}

__init int set_init_arg(char *param, char *val, const char *, void *) {
  if (init_args_overflow.kind)
    return 0;
  repair(param, val);

  unsigned i;
  for (i = 0; init_argv[i]; i++) {
    if (i == MAX_INIT_ARGS) {
      init_args_overflow = {"init", param};
      return 0;
    }
  }
  init_argv[i] = param;
  return 0;
}

__init int do_early_param(char *param, char *val, const char *, void *) {
  for (size_t i = 0; i < boot_setup_count; i++) {
    const boot_setup_entry &p = boot_setup_table[i];
    bool match = (p.early && parameq(param, p.str)) ||
                 (!strcmp(param, "console") && !strcmp(p.str, "earlycon"));
    if (!match || !p.setup_func || p.setup_func == boot_option_unbuilt)
      continue;
    if (p.setup_func(val) != 0)
      pr_warn("Malformed early option '%s'\n", param);
  }
  // Every word is accepted in this pass.
  return 0;
}

__init void parse_boot_args(char *cmdline) {
  char *after_dashes = parse_args("Booting kernel", cmdline, __start___param, NR_BUILTIN_PARAMS, -1, -1,
                                  nullptr, unknown_bootoption);
  // The text behind a "--" belongs to the init program.
  if (!IS_ERR_OR_NULL(after_dashes))
    (void)parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr, set_init_arg);
}

__init void check_init_args_overflow() {
  if (init_args_overflow.kind)
    panic("Too many boot %s vars at `%s'", init_args_overflow.kind, init_args_overflow.option);
}

__init void parse_early_options(char *cmdline) {
  (void)parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param);
}

__init void parse_early_param() {
  if (early_params_done)
    return;
  strlcpy(early_cmdline, boot_cmdline, COMMAND_LINE_SIZE);
  parse_early_options(early_cmdline);
  early_params_done = 1;
}

// ---- Start-up options -----------------------------------------------------------

__init int debug_kernel(char *) {
  console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
  return 0;
}

__init int quiet_kernel(char *) {
  console_loglevel = CONSOLE_LOGLEVEL_QUIET;
  return 0;
}

__init int loglevel(char *str) {
  // Only an integer changes the level; anything else, including a number
  // that does not fit an int (it would wrap to a level that silences the
  // console), is a malformed option and the level stays.
  char *end = str;
  if (!str)
    return -EINVAL;
  (void)simple_strtoll(str, &end, 0);
  char num[24];
  size_t len = static_cast<size_t>(end - str);
  int newlevel;
  if (!len || len >= sizeof(num))
    return -EINVAL;
  memcpy(num, str, len);
  num[len] = 0;
  if (kstrtoint(num, 0, &newlevel))
    return -EINVAL;
  console_loglevel = newlevel;
  return 0;
}

// "init=" and "rdinit=" start the argument list afresh.
__init int init_setup(char *str) {
  init_program = str;
  for (unsigned i = 1; i < MAX_INIT_ARGS; i++)
    init_argv[i] = nullptr;
  return 1;
}

__init int rdinit_setup(char *str) {
  rdinit_program = str;
  for (unsigned i = 1; i < MAX_INIT_ARGS; i++)
    init_argv[i] = nullptr;
  return 1;
}

__init int set_reset_devices(char *) {
  reset_devices = 1;
  return 1;
}

__init int lpj_setup(char *str) {
  lpj_preset = simple_strtoul(str, nullptr, 0);
  return 1;
}

}  // namespace zavik
