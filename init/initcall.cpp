// Running one initcall: the "initcall_blacklist=" list and its check, the
// timing report of "initcall_debug", and the repair of an initcall that left
// interrupts disabled or the preemption count changed.
#include <zavik/bootmem.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kallsyms.h>
#include <zavik/list.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/string.h>
#include <zavik/timekeeping.h>

#include "internal.h"

namespace zavik {

bool initcall_debug;

namespace {

int do_one_initcall_debug(initcall_t fn) {
  printk(KERN_DEBUG "calling  %pF @ %i\n", reinterpret_cast<void *>(fn), task_pid_nr(current));
  ktime_t calltime = ktime_get();
  int ret = fn();
  ktime_t rettime = ktime_get();
  // The duration is reported in units of 1024 ns.
  long long duration = (rettime - calltime) >> 10;
  printk(KERN_DEBUG "initcall %pF returned %d after %lld usecs\n", reinterpret_cast<void *>(fn), ret,
         duration);
  return ret;
}

}  // namespace

namespace {

struct initcall_blacklist_entry {
  list_head next;
  char *buf;
};

LIST_HEAD(initcall_blacklist_list);

}  // namespace

// Returns 0 so that the option also reaches the init program's environment.
__init int initcall_blacklist(char *str) {
  char *str_entry;
  do {
    str_entry = strsep(&str, ",");
    if (str_entry) {
      pr_debug("blacklisting initcall %s\n", str_entry);
      auto *entry = static_cast<initcall_blacklist_entry *>(
          __alloc_bootmem(sizeof(initcall_blacklist_entry), 32, 0x1000000));
      entry->buf = static_cast<char *>(__alloc_bootmem(strlen(str_entry) + 1, 32, 0x1000000));
      strcpy(entry->buf, str_entry);
      list_add(&entry->next, &initcall_blacklist_list);
    }
  } while (str_entry);
  return 0;
}

bool initcall_blacklisted(initcall_t fn) {
  if (list_empty(&initcall_blacklist_list))
    return false;

  char fn_name[KSYM_SYMBOL_LEN];
  sprint_symbol_no_offset(fn_name, reinterpret_cast<unsigned long>(fn));
  strreplace(fn_name, ' ', '\0');

  initcall_blacklist_entry *entry;
  list_for_each_entry(entry, &initcall_blacklist_list, next) {
    if (!strcmp(fn_name, entry->buf)) {
      pr_debug("initcall %s blacklisted\n", fn_name);
      return true;
    }
  }
  return false;
}

int do_one_initcall(initcall_t fn) {
  u32 count = preempt_count();
  char msgbuf[64];

  if (initcall_blacklisted(fn))
    return -EPERM;

  int ret = initcall_debug ? do_one_initcall_debug(fn) : fn();

  msgbuf[0] = '\0';
  if (preempt_count() != count) {
    strlcpy(msgbuf, "preemption imbalance ", sizeof(msgbuf));
    preempt_count_set(count);
  }
  if (irqs_disabled()) {
    strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
    local_irq_enable();
  }
  WARN_AT("init/main", 862, msgbuf[0], "initcall %pF returned with %s\n", reinterpret_cast<void *>(fn), msgbuf);
  return ret;
}

}  // namespace zavik
