// SysRq: emergency actions chosen by one key character, reached through
// /proc/sysrq-trigger and handle_sysrq, with the enable mask of the
// kernel.sysrq setting.
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/irq_regs.h>
#include <zavik/irqflags.h>
#include <zavik/mm.h>
#include <zavik/mutex.h>
#include <zavik/oom.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/proc_fs.h>
#include <zavik/rcupdate.h>
#include <zavik/reboot.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sysctl.h>
#include <zavik/sysrq.h>
#include <zavik/uaccess.h>
#include <zavik/workqueue.h>

#include <zavik/sched/task.h>
#include "../../kernel/signal_internal.h"

namespace zavik {

// The sysctl kernel.sysrq keeps its own integer; writes also set the mask.
int __sysrq_enabled = 1;

namespace {

// Messages of the keys are shown at this console level.
constexpr int SYSRQ_LOGLEVEL = 7;

// A value of 1 allows all keys, 0 disables handle_sysrq, and other values are a set of bits
// matched against a key's enable_mask: with 6, a key with mask 4 runs (6 & 4 = 4) and one with
// mask 8 does not (6 & 8 = 0).
int sysrq_enabled = 1;  // the enable mask
// Overrides the mask, also one of 0. It is set by sysrq_always_enabled_setup and never cleared, so
// later writes to kernel.sysrq cannot turn the keys off.
bool sysrq_always_enabled;

bool sysrq_on() { return sysrq_enabled || sysrq_always_enabled; }

// May the mask let this key run?
bool sysrq_on_mask(int mask) { return sysrq_always_enabled || sysrq_enabled == 1 || (sysrq_enabled & mask); }

// Key '4' gives 4. The level is raised first so that the message itself is seen, and the chosen
// level is stored last. It lasts because __handle_sysrq restores the old level before it calls the
// handler.
void sysrq_handle_loglevel(int key) {
  int i = key - '0';
  console_loglevel = SYSRQ_LOGLEVEL;
  pr_info("sysrq: Loglevel set to %d\n", i);
  console_loglevel = i;
}
const sysrq_key_op sysrq_loglevel_op = {
    .handler = sysrq_handle_loglevel,
    .help_msg = "loglevel(0-9)",
    .action_msg = "Changing Loglevel",
    .enable_mask = SYSRQ_ENABLE_LOG,
};

void sysrq_handle_reboot(int) {
  local_irq_enable();
  emergency_restart();
}
const sysrq_key_op sysrq_reboot_op = {
    .handler = sysrq_handle_reboot,
    .help_msg = "reboot(b)",
    .action_msg = "Resetting",
    .enable_mask = SYSRQ_ENABLE_BOOT,
};

void sysrq_handle_crash(int) {
  // Turns the fault below into a panic and not just the death of the current task. The barrier
  // makes the flag visible before the write to address 0 happens.
  panic_on_oops = 1;
  __sync_synchronize();
  *static_cast<volatile char *>(nullptr) = 1;
}
const sysrq_key_op sysrq_crash_op = {
    .handler = sysrq_handle_crash,
    .help_msg = "crash(c)",
    .action_msg = "Trigger a crash",
    .enable_mask = SYSRQ_ENABLE_DUMP,
};

// Every user process but init, as from the kernel.
void send_sig_all(int sig) {
  // The task list is circular with init_task as its head, so the walk starts after it and ends on
  // reaching it again. Kernel threads and process 1 are skipped, as the system could not go on
  // without them.
  for (list_head *l = init_task.tasks.next; l != &init_task.tasks; l = l->next) {
    task_struct *p = list_entry(l, task_struct, tasks);
    if ((p->flags & PF_KTHREAD) || p->tgid == 1)
      continue;
    // The last argument sends the signal to the whole process and not to one thread.
    do_send_sig_info(sig, SEND_SIG_FORCED, p, true);
  }
}

void sysrq_handle_term(int) {
  send_sig_all(SIGTERM);
  // Left at this level after the key is done, so messages from the dying tasks reach the console.
  console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
}
const sysrq_key_op sysrq_term_op = {
    .handler = sysrq_handle_term,
    .help_msg = "terminate-all-tasks(e)",
    .action_msg = "Terminate All Tasks",
    .enable_mask = SYSRQ_ENABLE_SIGNAL,
};

void sysrq_handle_kill(int) {
  send_sig_all(SIGKILL);
  console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
}
const sysrq_key_op sysrq_kill_op = {
    .handler = sysrq_handle_kill,
    .help_msg = "kill-all-tasks(i)",
    .action_msg = "Kill All Tasks",
    .enable_mask = SYSRQ_ENABLE_SIGNAL,
};

// The OOM killer may sleep, so the key defers it.
void moom_callback(work_struct *) {
  oom_control oc = {
      .zonelist_ = oom_zonelist(),
      .nodemask = nullptr,
      .memcg = nullptr,
      .gfp_mask = 0x14000c0,
      .order = -1,
  };
  // oom_lock lets one OOM kill run at a time, so this request waits for one already in progress.
  mutex_lock(&oom_lock);
  if (!out_of_memory(&oc))
    pr_info("sysrq: OOM request ignored. No task eligible\n");
  mutex_unlock(&oom_lock);
}
work_struct moom_work = {};

void sysrq_handle_moom(int) {
  // The work item starts zeroed and is set up at the first press only, since initializing it again
  // while it is queued would corrupt the queue. Further presses before it runs add nothing,
  // because schedule_work skips an item that is already pending.
  if (!moom_work.func)
    INIT_WORK(&moom_work, moom_callback);
  schedule_work(&moom_work);
}
const sysrq_key_op sysrq_moom_op = {
    .handler = sysrq_handle_moom,
    .help_msg = "memory-full-oom-kill(f)",
    .action_msg = "Manual OOM execution",
    .enable_mask = SYSRQ_ENABLE_SIGNAL,
};

void sysrq_handle_thaw(int) { emergency_thaw_all(); }
const sysrq_key_op sysrq_thaw_op = {
    .handler = sysrq_handle_thaw,
    .help_msg = "thaw-filesystems(j)",
    .action_msg = "Emergency Thaw of all frozen filesystems",
    .enable_mask = SYSRQ_ENABLE_SIGNAL,
};

void sysrq_handle_showmem(int) { show_mem(0, nullptr); }
const sysrq_key_op sysrq_showmem_op = {
    .handler = sysrq_handle_showmem,
    .help_msg = "show-memory-usage(m)",
    .action_msg = "Show Memory",
    .enable_mask = SYSRQ_ENABLE_DUMP,
};

void sysrq_handle_unrt(int) { normalize_rt_tasks(); }
const sysrq_key_op sysrq_unrt_op = {
    .handler = sysrq_handle_unrt,
    .help_msg = "nice-all-RT-tasks(n)",
    .action_msg = "Nice All RT Tasks",
    .enable_mask = SYSRQ_ENABLE_RTNICE,
};

void sysrq_handle_showregs(int) {
  // There are saved registers only while an interrupt is being handled, so the same key sent
  // through /proc/sysrq-trigger prints none.
  pt_regs *regs = get_irq_regs();
  if (regs)
    show_regs(regs);
}
const sysrq_key_op sysrq_showregs_op = {
    .handler = sysrq_handle_showregs,
    .help_msg = "show-registers(p)",
    .action_msg = "Show Regs",
    .enable_mask = SYSRQ_ENABLE_DUMP,
};

void sysrq_handle_show_timers(int) { sysrq_timer_list_show(); }
// A mask of 0 matches no bit, so from handle_sysrq this key runs only if the setting is exactly 1
// or the keys are always enabled.
const sysrq_key_op sysrq_show_timers_op = {
    .handler = sysrq_handle_show_timers,
    .help_msg = "show-all-timers(q)",
    .action_msg = "Show clockevent devices & pending hrtimers (no others)",
    .enable_mask = 0,
};

void sysrq_handle_sync(int) { emergency_sync(); }
const sysrq_key_op sysrq_sync_op = {
    .handler = sysrq_handle_sync,
    .help_msg = "sync(s)",
    .action_msg = "Emergency Sync",
    .enable_mask = SYSRQ_ENABLE_SYNC,
};

void sysrq_handle_showstate(int) {
  // A filter of 0 shows tasks in every state; the w key passes TASK_UNINTERRUPTIBLE to show only
  // the blocked ones.
  show_state_filter(0);
  show_workqueue_state();
}
const sysrq_key_op sysrq_showstate_op = {
    .handler = sysrq_handle_showstate,
    .help_msg = "show-task-states(t)",
    .action_msg = "Show State",
    .enable_mask = SYSRQ_ENABLE_DUMP,
};

void sysrq_handle_mountro(int) { emergency_remount(); }
const sysrq_key_op sysrq_mountro_op = {
    .handler = sysrq_handle_mountro,
    .help_msg = "unmount(u)",
    .action_msg = "Emergency Remount R/O",
    .enable_mask = SYSRQ_ENABLE_REMOUNT,
};

void sysrq_handle_showstate_blocked(int) { show_state_filter(TASK_UNINTERRUPTIBLE); }
const sysrq_key_op sysrq_showstate_blocked_op = {
    .handler = sysrq_handle_showstate_blocked,
    .help_msg = "show-blocked-tasks(w)",
    .action_msg = "Show Blocked State",
    .enable_mask = SYSRQ_ENABLE_DUMP,
};

// Ten digits and 26 letters; the table and sysrq_key_table_key2index have to agree on this layout.
constexpr int SYSRQ_KEYS = 36;

// Slots 0-9 are the digits, 10-35 the letters a-z; other subsystems fill o and x.
const sysrq_key_op *sysrq_key_table[SYSRQ_KEYS] = {
    &sysrq_loglevel_op,  &sysrq_loglevel_op,   &sysrq_loglevel_op,  &sysrq_loglevel_op,
    &sysrq_loglevel_op,  &sysrq_loglevel_op,   &sysrq_loglevel_op,  &sysrq_loglevel_op,
    &sysrq_loglevel_op,  &sysrq_loglevel_op,
    nullptr,                                                  // a
    &sysrq_reboot_op,                                         // b
    &sysrq_crash_op,                                          // c
    nullptr,                                                  // d
    &sysrq_term_op,                                           // e
    &sysrq_moom_op,                                           // f
    nullptr,                                                  // g
    nullptr,                                                  // h
    &sysrq_kill_op,                                           // i
    &sysrq_thaw_op,                                           // j
    nullptr,                                                  // k
    nullptr,                                                  // l
    &sysrq_showmem_op,                                        // m
    &sysrq_unrt_op,                                           // n
    nullptr,                                                  // o
    &sysrq_showregs_op,                                       // p
    &sysrq_show_timers_op,                                    // q
    nullptr,                                                  // r
    &sysrq_sync_op,                                           // s
    &sysrq_showstate_op,                                      // t
    &sysrq_mountro_op,                                        // u
    nullptr,                                                  // v
    &sysrq_showstate_blocked_op,                              // w
    nullptr,                                                  // x
    nullptr,                                                  // y
    nullptr,                                                  // z
};

// The slot of a key, or -1; bytes above 0x7f count as negative.
int sysrq_key_table_key2index(int key) {
  key = static_cast<signed char>(key);
  if (key >= '0' && key <= '9')
    return key - '0';
  // 'b' is 98, so 98 + 10 - 97 gives slot 11. Capital letters have no slot and lead to the help
  // text.
  if (key >= 'a' && key <= 'z')
    return key + 10 - 'a';
  return -1;
}

const sysrq_key_op *__sysrq_get_key_op(int key) {
  int i = sysrq_key_table_key2index(key);
  return i != -1 ? rcu_dereference(sysrq_key_table[i]) : nullptr;
}

// Replaces the slot's record only if it still is remove_op_p, and returns -1 otherwise, so nobody
// can overwrite or remove another subsystem's key. It waits for running handlers, so it may sleep
// and must not be called from a key handler, which would wait for itself.
int __sysrq_swap_key_ops(int key, const sysrq_key_op *insert_op_p, const sysrq_key_op *remove_op_p) {
  int retval;
  int i = sysrq_key_table_key2index(key);
  if (__sysrq_get_key_op(key) == remove_op_p) {
    if (i != -1)
      rcu_assign_pointer(sysrq_key_table[i], insert_op_p);
    retval = 0;
  } else {
    retval = -1;
  }
  // A handler that was just replaced must not be running when the caller goes on.
  synchronize_rcu();
  return retval;
}

}  // namespace

// Runs the key's handler, or prints the help text if the slot is empty or the key has none.
// check_mask is false for the /proc trigger, which does its own permission check.
void __handle_sysrq(int key, bool check_mask) {
  // Held across the handler call, so a record being unregistered stays valid until its handler
  // returns. Handlers must therefore not sleep, which is why the OOM key only queues work.
  rcu_read_lock();
  int orig_log_level = console_loglevel;
  // Raised so that the messages below show even on a quiet console; each branch puts the old level
  // back.
  console_loglevel = SYSRQ_LOGLEVEL;

  const sysrq_key_op *op_p = __sysrq_get_key_op(key);
  if (op_p) {
    if (!check_mask || sysrq_on_mask(op_p->enable_mask)) {
      pr_info("sysrq: %s\n", op_p->action_msg);
      // Restored before the handler and not after it, otherwise the levels set by the digit, e and
      // i keys would be lost at once.
      console_loglevel = orig_log_level;
      op_p->handler(key);
    } else {
      pr_info("sysrq: This sysrq operation is disabled.\n");
      console_loglevel = orig_log_level;
    }
  } else {
    pr_info("sysrq: HELP : ");
    for (int i = 0; i < SYSRQ_KEYS; i++) {
      const sysrq_key_op *op = sysrq_key_table[i];
      if (!op)
        continue;
      // A record in several slots is listed once, at its first slot.
      bool seen = false;
      // The ten digits share one record: slot 0 prints its help text, and slots 1 to 9 find it at
      // j = 0 and print nothing.
      for (int j = 0; j < i; j++)
        if (sysrq_key_table[j] == op) {
          seen = true;
          break;
        }
      if (!seen)
        pr_cont("%s ", op->help_msg);
    }
    pr_cont("\n");
    console_loglevel = orig_log_level;
  }
  rcu_read_unlock();
}

// Entry for callers that pass on a key press. With the keys off nothing happens at all, not even
// the help text.
void handle_sysrq(int key) {
  if (sysrq_on())
    __handle_sysrq(key, true);
}

// Passing null as the expected record means only an empty slot can be taken; a key in use gives
// -1.
int register_sysrq_key(int key, const sysrq_key_op *op_p) { return __sysrq_swap_key_ops(key, op_p, nullptr); }

int unregister_sysrq_key(int key, const sysrq_key_op *op_p) {
  // Without this test an unknown key and a null op_p would compare equal to the empty lookup and
  // count as removed.
  if (sysrq_key_table_key2index(key) == -1)
    return -1;
  return __sysrq_swap_key_ops(key, nullptr, op_p);
}

int sysrq_toggle_support(int enable_mask) {
  sysrq_enabled = enable_mask;
  return 0;
}

// Reports 1, meaning all keys, if they are always enabled, whatever the stored mask says.
int sysrq_mask() { return sysrq_always_enabled ? 1 : sysrq_enabled; }

// kernel.sysrq: its own integer, and a successful write sets the mask too.
int sysrq_sysctl_handler(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  int ret = proc_dointvec(table, write, buffer, lenp, ppos);
  // A read or a failed write leaves the mask as it was.
  if (ret || !write)
    return ret;
  // Writing 0 stops handle_sysrq from then on, while the /proc trigger goes on working because it
  // does not look at the mask.
  sysrq_toggle_support(__sysrq_enabled);
  return 0;
}

int sysrq_always_enabled_setup(char *) {
  sysrq_always_enabled = true;
  pr_info("sysrq: sysrq always enabled.\n");
  return 1;
}

namespace {

// The trigger skips the enable mask, so only an administrator may pull it.
ssize_t write_sysrq_trigger(file *, const char __user *buf, size_t count, loff_t *) {
  // An empty write has no key to read, so it ends before the permission check.
  if (!count)
    return 0;
  if (!capable(CAP_SYS_ADMIN))
    return -EPERM;
  char c;
  if (copy_from_user(&c, buf, 1))
    return -EFAULT;
  // Only the first byte counts as the key. The full count is returned, so the newline that echo
  // adds is taken as written and not sent again as a second key.
  __handle_sysrq(c, false);
  return ssize_t(count);
}

// With no read operation the file can only be written, and seeking on it succeeds without effect.
const file_operations proc_sysrq_trigger_operations = {
    .llseek = noop_llseek,
    .write = write_sysrq_trigger,
};

int __init sysrq_init() {
  // Mode 0200 lets only the owner open the file for writing. If it cannot be created, the error is
  // logged and 0 still returned, since handle_sysrq works without it.
  if (!proc_create("sysrq-trigger", 0200, nullptr, &proc_sysrq_trigger_operations))
    pr_err("sysrq: Failed to register proc interface\n");
  return 0;
}
device_initcall(sysrq_init);

}  // namespace

}  // namespace zavik
