// Consoles: the list of registered consoles, the choice of enabled ones from
// the "console=" options, the console lock and its emission loop, replay on a
// new console, and the hand-over from boot consoles to real ones.
#include "internal.h"

#include <asm/sections.h>
#include <zavik/bug.h>
#include <zavik/console.h>
#include <zavik/cpuhotplug.h>
#include <zavik/ctype.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/panic.h>
#include <zavik/sched.h>
#include <zavik/semaphore.h>
#include <zavik/string.h>
#include <zavik/tty.h>

namespace zavik {

console *console_drivers;
bool console_suspend_enabled = true;
int nr_ext_console_drivers;

semaphore console_sem = __SEMAPHORE_INITIALIZER(console_sem, 1);
int console_lock_held;
int consoles_suspended;
int console_holder_may_sleep;
console *replay_console;
bool preferred_found;
bool keep_bootcon;
u64 last_seen_next_seq;
console_cmdline console_option_table[MAX_CMDLINECONSOLES];
int chosen_console_entry = -1;

namespace {
char console_text[CONSOLE_LINE_MAX];
char console_ext_text[CONSOLE_EXT_LOG_MAX];
}  // namespace

int console_set_on_cmdline;

// ---- The console lock ------------------------------------------------------------

void console_lock() {
  down(&console_sem);
  if (consoles_suspended)
    return;
  console_lock_held = 1;
  console_holder_may_sleep = 1;
}

int console_trylock() {
  if (down_trylock(&console_sem))
    return 0;
  if (consoles_suspended) {
    up(&console_sem);
    return 0;
  }
  console_lock_held = 1;
  console_holder_may_sleep = 0;
  return 1;
}

int is_console_locked() { return console_lock_held; }

void console_conditional_schedule() {
  if (console_holder_may_sleep)
    cond_resched();
}

namespace {

bool suppress_message_printing(int level) { return level >= console_loglevel && !ignore_loglevel; }

// Called with interrupts masked and inside a safe section.
void call_console_drivers(const char *ext_text, size_t ext_len, const char *text, size_t len) {
  console *con;
  for_each_console(con) {
    if (replay_console && con != replay_console)
      continue;
    if (!(con->flags & console_flag_enabled))
      continue;
    if (!con->write)
      continue;
    if (con->flags & console_flag_extended)
      con->write(con, ext_text, static_cast<unsigned>(ext_len));
    else
      con->write(con, text, static_cast<unsigned>(len));
  }
}

}  // namespace

void console_unlock() {
  if (consoles_suspended) {
    up(&console_sem);
    return;
  }

  bool wake_klogd = false;
  for (;;) {
    // Sleeping between records is allowed only if the lock was taken with
    // console_lock; the drivers themselves run with interrupts masked.
    bool do_cond_resched = console_holder_may_sleep;
    console_holder_may_sleep = 0;

    for (;;) {
      {
        logbuf_lock_guard lock;
        size_t len = 0;
        size_t ext_len = 0;

        if (last_seen_next_seq != ring_next_seq) {
          wake_klogd = true;
          last_seen_next_seq = ring_next_seq;
        }

        if (console_next_seq < ring_first_seq) {
          // The ring overwrote records before the consoles got to them.
          len = scnprintf(console_text, sizeof(console_text), "** %u printk messages dropped ** ",
                          static_cast<unsigned>(ring_first_seq - console_next_seq));
          console_next_seq = ring_first_seq;
          console_next_idx = ring_first_idx;
        }

        const printk_log *msg = nullptr;
        while (console_next_seq != ring_next_seq) {
          msg = log_from_idx(console_next_idx);
          if (!suppress_message_printing(msg->level()))
            break;
          console_next_idx = log_next(console_next_idx);
          console_next_seq++;
          msg = nullptr;
        }
        if (!msg)
          break;

        len += msg_print_text(msg, false, console_text + len, sizeof(console_text) - len);
        if (nr_ext_console_drivers) {
          ext_len = msg_print_ext_header(console_ext_text, sizeof(console_ext_text), msg,
                                         console_next_seq);
          ext_len += msg_print_ext_body(console_ext_text + ext_len, sizeof(console_ext_text) - ext_len,
                                        log_dict(msg), msg->dict_len, log_text(msg), msg->text_len);
        }
        console_next_idx = log_next(console_next_idx);
        console_next_seq++;

        call_console_drivers(console_ext_text, ext_len, console_text, len);
      }
      if (do_cond_resched)
        cond_resched();
    }

    bool retry;
    {
      logbuf_lock_guard lock;
      console_lock_held = 0;
      replay_console = nullptr;
      up(&console_sem);
      // A record may have been stored after the last check and before the
      // release, by a printk whose trylock failed: print it too.
      retry = console_next_seq != ring_next_seq;
    }
    if (!retry || !console_trylock())
      break;
  }

  if (wake_klogd)
    wake_up_klogd();
}

void console_unblank() {
  // An oops must not sleep on a lock that its own task may hold.
  if (oops_in_progress) {
    if (down_trylock(&console_sem) != 0)
      return;
  } else {
    console_lock();
  }

  console_lock_held = 1;
  console_holder_may_sleep = 0;
  console *c;
  for_each_console(c) {
    if ((c->flags & console_flag_enabled) && c->unblank)
      c->unblank();
  }
  console_unlock();
}

void console_flush_on_panic() {
  // Print even when the lock is held: the holder will never release it.
  (void)console_trylock();
  console_holder_may_sleep = 0;
  console_unlock();
}

tty_driver *console_device(int *index) {
  tty_driver *driver = nullptr;
  console_lock();
  console *c;
  for_each_console(c) {
    if (!c->device)
      continue;
    driver = c->device(c, index);
    if (driver)
      break;
  }
  console_unlock();
  return driver;
}

void console_stop(console *console) {
  console_lock();
  console->flags &= ~console_flag_enabled;
  console_unlock();
}

void console_start(console *console) {
  console_lock();
  console->flags |= console_flag_enabled;
  console_unlock();
}

void suspend_console() {
  if (!console_suspend_enabled)
    return;
  printk("Suspending console(s) (use no_console_suspend to debug)\n");
  console_lock();
  consoles_suspended = 1;
  up(&console_sem);
}

void resume_console() {
  if (!console_suspend_enabled)
    return;
  down(&console_sem);
  consoles_suspended = 0;
  console_unlock();
}

// ---- "console=" options -----------------------------------------------------------

int add_preferred_console(const char *name, int idx, char *options) {
  int i;
  console_cmdline *c = console_option_table;
  for (i = 0; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
    if (strcmp(c->name, name) == 0 && c->index == idx) {
      chosen_console_entry = i;
      return 0;
    }
  }
  if (i == MAX_CMDLINECONSOLES)
    return -E2BIG;
  chosen_console_entry = i;
  strlcpy(c->name, name, sizeof(c->name));
  c->options = options;
  c->index = idx;
  return 0;
}

int console_setup(char *str) {
  if (!str || !*str)
    return 1;

  // A value starting with a digit names a serial line: "0" is ttyS0.
  char buf[sizeof(console_cmdline::name) + 4];
  if (isdigit(str[0])) {
    strcpy(buf, "ttyS");
    strncpy(buf + 4, str, sizeof(buf) - 5);
  } else {
    strncpy(buf, str, sizeof(buf) - 1);
  }
  buf[sizeof(buf) - 1] = 0;

  char *options = strchr(str, ',');
  if (options)
    *(options++) = 0;

  char *s;
  for (s = buf; *s; s++) {
    if (isdigit(*s) || *s == ',')
      break;
  }
  int idx = static_cast<int>(simple_strtoul(s, nullptr, 10));
  *s = 0;

  // More than the table holds: ignored, but still handled.
  (void)add_preferred_console(buf, idx, options);
  console_set_on_cmdline = 1;
  return 1;
}

int keep_bootcon_setup(char *) {
  keep_bootcon = true;
  pr_info("debug: skip boot console de-registration.\n");
  return 0;
}

int console_suspend_disable(char *) {
  console_suspend_enabled = false;
  return 1;
}

// ---- Registration ----------------------------------------------------------------

void register_console(console *newcon) {
  console *bcon = nullptr;

  for_each_console(bcon) {
    if (WARN(bcon == newcon, "console '%s%d' already registered\n", bcon->name, bcon->index))
      return;
  }

  // A boot console after a real one has nothing left to do.
  if (console_drivers && (newcon->flags & console_flag_boot)) {
    for_each_console(bcon) {
      if (!(bcon->flags & console_flag_boot)) {
        pr_info("Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
        return;
      }
    }
  }

  bcon = (console_drivers && (console_drivers->flags & console_flag_boot)) ? console_drivers : nullptr;

  if (!preferred_found || bcon || !console_drivers)
    preferred_found = chosen_console_entry >= 0;

  // Without a console named on the command line, the first one with a
  // terminal behind it is taken.
  if (!preferred_found) {
    if (newcon->index < 0)
      newcon->index = 0;
    if (!newcon->setup || newcon->setup(newcon, nullptr) == 0) {
      newcon->flags |= console_flag_enabled;
      if (newcon->device) {
        newcon->flags |= console_flag_preferred;
        preferred_found = true;
      }
    }
  }

  // Otherwise the command line decides; the first entry handled counts.
  console_cmdline *c = console_option_table;
  for (int i = 0; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
    if (!newcon->match || newcon->match(newcon, c->name, c->index, c->options) != 0) {
      static_assert(sizeof(c->name) == sizeof(newcon->name));
      if (strcmp(c->name, newcon->name) != 0)
        continue;
      if (newcon->index >= 0 && newcon->index != c->index)
        continue;
      if (newcon->index < 0)
        newcon->index = static_cast<s16>(c->index);
      if (newcon->setup && newcon->setup(newcon, c->options) != 0)
        break;
    }
    newcon->flags |= console_flag_enabled;
    if (i == chosen_console_entry) {
      newcon->flags |= console_flag_preferred;
      preferred_found = true;
    }
    break;
  }

  if (!(newcon->flags & console_flag_enabled))
    return;

  // A real console replacing a boot console on the same device: the boot
  // console already showed what was logged.
  bool replaces_boot =
      bcon && (newcon->flags & (console_flag_preferred | console_flag_boot)) == console_flag_preferred;
  if (replaces_boot)
    newcon->flags &= ~console_flag_replay;

  console_lock();
  if ((newcon->flags & console_flag_preferred) || !console_drivers) {
    newcon->next = console_drivers;
    console_drivers = newcon;
    if (newcon->next)
      newcon->next->flags &= ~console_flag_preferred;
  } else {
    newcon->next = console_drivers->next;
    console_drivers->next = newcon;
  }

  if (newcon->flags & console_flag_extended) {
    if (!nr_ext_console_drivers++)
      pr_info("printk: continuation disabled due to ext consoles, expect more fragments in /dev/kmsg\n");
  }

  if (newcon->flags & console_flag_replay) {
    // Only the new console gets the log from the syslog read position on.
    {
      logbuf_lock_guard lock;
      console_next_seq = syslog_read_seq;
      console_next_idx = syslog_read_idx;
    }
    replay_console = newcon;
  }
  console_unlock();
  console_sysfs_notify();

  pr_info("%sconsole [%s%d] enabled\n", (newcon->flags & console_flag_boot) ? "boot" : "",
          newcon->name, newcon->index);

  if (replaces_boot && !keep_bootcon) {
    // unregister_console leaves the removed console's link intact.
    for_each_console(bcon) {
      if (bcon->flags & console_flag_boot)
        unregister_console(bcon);
    }
  }
}

int unregister_console(console *console) {
  pr_info("%sconsole [%s%d] disabled\n", (console->flags & console_flag_boot) ? "boot" : "",
          console->name, console->index);

  int res = 1;
  console_lock();
  for (zavik::console **link = &console_drivers; *link; link = &(*link)->next) {
    if (*link == console) {
      *link = console->next;
      res = 0;
      break;
    }
  }

  if (!res && (console->flags & console_flag_extended))
    nr_ext_console_drivers--;

  // The new head provides /dev/console now.
  if (console_drivers && (console->flags & console_flag_preferred))
    console_drivers->flags |= console_flag_preferred;

  console->flags &= ~console_flag_enabled;
  console_unlock();
  console_sysfs_notify();
  return res;
}

// ---- Start-up ----------------------------------------------------------------------

void console_init() {
  n_tty_init();
  // The table's bounds are distinct symbols to the compiler: count through their addresses.
  size_t n = (reinterpret_cast<uintptr_t>(__con_initcall_end) - reinterpret_cast<uintptr_t>(__con_initcall_start)) /
             sizeof(initcall_t);
  for (size_t i = 0; i < n; i++)
    __con_initcall_start[i]();
}

namespace {

bool in_init_section(const void *p) {
  auto a = reinterpret_cast<uintptr_t>(p);
  return a >= reinterpret_cast<uintptr_t>(__init_begin) && a < reinterpret_cast<uintptr_t>(__init_end);
}

bool console_uses_init_memory(const console *con) {
  auto a = reinterpret_cast<uintptr_t>(con);
  auto begin = reinterpret_cast<uintptr_t>(__init_begin);
  auto end = reinterpret_cast<uintptr_t>(__init_end);
  if (a < end && a + sizeof(*con) > begin)
    return true;
  return in_init_section(reinterpret_cast<const void *>(con->write)) ||
         in_init_section(reinterpret_cast<const void *>(con->read)) ||
         in_init_section(reinterpret_cast<const void *>(con->device)) ||
         in_init_section(reinterpret_cast<const void *>(con->unblank)) || in_init_section(con->data);
}

// Processor-state callback: print what came in while the processor changed state.
int console_cpu_notify(unsigned int) {
  if (console_trylock())
    console_unlock();
  return 0;
}


}  // namespace

int printk_late_init() {
  console *con;
  for_each_console(con) {
    if (!(con->flags & console_flag_boot))
      continue;
    if (console_uses_init_memory(con)) {
      pr_warn("bootconsole [%s%d] uses init memory and must be disabled even before the real one is ready\n",
              con->name, con->index);
      unregister_console(con);
    }
  }

  int ret = cpuhp_setup_state_nocalls(CPUHP_PRINTK_DEAD, "printk:dead", nullptr, console_cpu_notify);
  WARN_ON(ret < 0);
  ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "printk:online", console_cpu_notify, nullptr);
  WARN_ON(ret < 0);
  return 0;
}
#if defined(ZAVIK_TARGET)
// Third of the late level.
__define_initcall_ordered(printk_late_init, 7, "030");
#endif

}  // namespace zavik
