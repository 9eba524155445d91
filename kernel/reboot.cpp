// Restarting, halting and powering off: reboot(2), the orderly sequences
// with their notifier chains, the emergency restart after a panic, the
// user-space driven orderly reboot and power-off, the Ctrl-Alt-Del policy and
// the "reboot=" option.
#include <asm/reboot.h>
#include <zavik/capability.h>
#include <zavik/device.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/kmsg_dump.h>
#include <zavik/mutex.h>
#include <zavik/notifier.h>
#include <zavik/printk.h>
#include <zavik/reboot.h>
#include <zavik/sched.h>
#include <zavik/sysctl.h>
#include <zavik/sched/signal.h>
#include <zavik/pid.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/syscore_ops.h>
#include <zavik/uaccess.h>
#include <zavik/umh.h>
#include <zavik/workqueue.h>

namespace zavik {

// Takes the machine down along three orderly paths, restart, halt and power-off, which share one
// opening: notifiers, system state, helper programs off, devices shut down. Each path then stops
// the syscore layer, dumps the log and calls its own machine function. sys_reboot enters them
// directly under reboot_mutex, while Ctrl-Alt-Del and the orderly_ calls queue work items that can
// end in the same functions. emergency_restart skips the preparation and goes from the log dump
// straight to the machine.
int C_A_D = 1;
// The process Ctrl-Alt-Del signals when the policy is 0 (process 1 from start-up).
pid *cad_pid;
char poweroff_cmd[POWEROFF_CMD_LEN] = "/sbin/poweroff";

BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
namespace {
// Atomic, unlike the list above, so it can be called where sleeping is not allowed; its handlers
// must not sleep either.
ATOMIC_NOTIFIER_HEAD(restart_handler_list);
DEFINE_MUTEX(reboot_mutex);

// The guard words of the reboot(2) interface.
constexpr unsigned int REBOOT_MAGIC1 = 0xfee1dead;
constexpr unsigned int REBOOT_MAGIC2 = 672274793;
constexpr unsigned int REBOOT_MAGIC2A = 85072278;
constexpr unsigned int REBOOT_MAGIC2B = 369367448;
constexpr unsigned int REBOOT_MAGIC2C = 537993216;
}  // namespace

int register_reboot_notifier(notifier_block *nb) { return blocking_notifier_chain_register(&reboot_notifier_list, nb); }
int unregister_reboot_notifier(notifier_block *nb) {
  return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}
int register_restart_handler(notifier_block *nb) { return atomic_notifier_chain_register(&restart_handler_list, nb); }
int unregister_restart_handler(notifier_block *nb) {
  return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

// Returns if no handler resets the machine, so a caller needs something to fall back on.
void do_kernel_restart(char *cmd) {
  atomic_notifier_call_chain(&restart_handler_list, static_cast<unsigned long>(reboot_mode), cmd);
}

void emergency_restart() {
  kmsg_dump(KMSG_DUMP_EMERG);
  machine_restart(nullptr);
}

namespace {

// The steps every orderly sequence shares before the machine's own.
void kernel_shutdown_prepare(unsigned long event, system_states state, char *cmd) {
  // The notifiers go first, while system_state still has its old value, the devices work and
  // helper programs can be started.
  blocking_notifier_call_chain(&reboot_notifier_list, event, cmd);
  system_state = state;
  // Helpers are refused before the devices go away, so that none is started against a device
  // already shut down.
  usermodehelper_disable();
  device_shutdown();
}

}  // namespace

void kernel_restart_prepare(char *cmd) { kernel_shutdown_prepare(SYS_RESTART, SYSTEM_RESTART, cmd); }

void kernel_restart(char *cmd) {
  kernel_restart_prepare(cmd);
  // One processor: the task already runs on the reboot processor.
  syscore_shutdown();
  if (!cmd)
    pr_emerg("reboot: Restarting system\n");
  else
    pr_emerg("reboot: Restarting system with command '%s'\n", cmd);
  // Dumped after the last message, so that the dump includes it.
  kmsg_dump(KMSG_DUMP_RESTART);
  machine_restart(cmd);
}

void kernel_halt() {
  kernel_shutdown_prepare(SYS_HALT, SYSTEM_HALT, nullptr);
  syscore_shutdown();
  pr_emerg("reboot: System halted\n");
  kmsg_dump(KMSG_DUMP_HALT);
  machine_halt();
}

void (*pm_power_off_prepare)();

void kernel_power_off() {
  kernel_shutdown_prepare(SYS_POWER_OFF, SYSTEM_POWER_OFF, nullptr);
  // An optional hook, run when the devices are down but the syscore layer is still up.
  if (pm_power_off_prepare)
    pm_power_off_prepare();
  syscore_shutdown();
  pr_emerg("reboot: Power down\n");
  kmsg_dump(KMSG_DUMP_POWEROFF);
  machine_power_off();
}

ZAVIK_ASM_LINKAGE long sys_reboot(int magic1, int magic2, unsigned int cmd, void __user *arg) {
  if (!capable(CAP_SYS_BOOT))
    return -EPERM;
  // Compared as unsigned, because 0xfee1dead does not fit a positive int and arrives in magic1 as
  // a negative number.
  unsigned int m1 = static_cast<unsigned int>(magic1), m2 = static_cast<unsigned int>(magic2);
  if (m1 != REBOOT_MAGIC1 ||
      (m2 != REBOOT_MAGIC2 && m2 != REBOOT_MAGIC2A && m2 != REBOOT_MAGIC2B && m2 != REBOOT_MAGIC2C))
    return -EINVAL;
  // Without a pm_power_off handler the request becomes a halt before the switch looks at it.
  if (cmd == REBOOT_CMD_POWER_OFF && !pm_power_off)
    cmd = REBOOT_CMD_HALT;

  long ret = 0;
  mutex_lock(&reboot_mutex);
  switch (cmd) {
    case REBOOT_CMD_RESTART:
      kernel_restart(nullptr);
    case REBOOT_CMD_CAD_ON:
      C_A_D = 1;
      break;
    case REBOOT_CMD_CAD_OFF:
      C_A_D = 0;
      break;
    case REBOOT_CMD_HALT:
      kernel_halt();
    case REBOOT_CMD_POWER_OFF:
      kernel_power_off();
    case REBOOT_CMD_RESTART2: {
      char buffer[256];
      // At most 255 bytes are copied, which leaves the last byte for the terminator: a longer
      // command is cut, not refused. A negative count means arg could not be read, and nothing has
      // been shut down yet.
      long n = __strncpy_from_user_asm(buffer, static_cast<const char __user *>(arg), static_cast<long>(sizeof(buffer) - 1));
      if (n < 0) {
        ret = -EFAULT;
        break;
      }
      buffer[sizeof(buffer) - 1] = '\0';
      kernel_restart(buffer);
    }
    default:
      ret = -EINVAL;
      break;
  }
  mutex_unlock(&reboot_mutex);
  return ret;
}

// ---- Orderly operations and Ctrl-Alt-Del -------------------------------------------

namespace {

// Runs in a worker, because kernel_restart calls a blocking notifier chain and may sleep.
void deferred_cad(work_struct *) { kernel_restart(nullptr); }
work_struct cad_work = {WORK_STRUCT_NO_POOL, LIST_HEAD_INIT(cad_work.entry), deferred_cad};

// Starts the program of cmd (split at blanks) and waits until it executes.
int run_cmd(const char *cmd) {
  static char home[] = "HOME=/", path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
  static char *envp[] = {home, path, nullptr};
  char **argv = argv_split(GFP_KERNEL, cmd, nullptr);
  if (!argv)
    return -ENOMEM;
  // UMH_WAIT_EXEC waits only for the exec, so zero says that the program started, not that it
  // finished its work.
  int ret = call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
  argv_free(argv);
  return ret;
}

char reboot_cmd[] = "/sbin/reboot";
bool poweroff_force;

void reboot_work_func(work_struct *) {
  // Non-zero means the program could not be started, so the restart is forced from here after a
  // sync request.
  if (run_cmd(reboot_cmd)) {
    pr_warn("reboot: Failed to start orderly reboot: forcing the issue\n");
    emergency_sync();
    kernel_restart(nullptr);
  }
}
work_struct reboot_work = {WORK_STRUCT_NO_POOL, LIST_HEAD_INIT(reboot_work.entry), reboot_work_func};

void poweroff_work_func(work_struct *) {
  // The program is tried in either case; only its failure is treated differently, depending on
  // poweroff_force.
  if (run_cmd(poweroff_cmd) && poweroff_force) {
    pr_warn("reboot: Failed to start orderly shutdown: forcing the issue\n");
    emergency_sync();
    kernel_power_off();
  }
}
work_struct poweroff_work = {WORK_STRUCT_NO_POOL, LIST_HEAD_INIT(poweroff_work.entry), poweroff_work_func};

}  // namespace

// The flag is set before the work is queued and is not cleared again, so one forced call also
// forces later ones. It reaches work that is already pending too, for which schedule_work returns
// false.
bool orderly_poweroff(bool force) {
  if (force)
    poweroff_force = true;
  return schedule_work(&poweroff_work);
}

bool orderly_reboot() { return schedule_work(&reboot_work); }

void ctrl_alt_del() {
  if (C_A_D)
    schedule_work(&cad_work);
  else
    kill_cad_pid(SIGINT, 1);
}

int kill_cad_pid(int sig, int priv) {
  // Takes a reference that keeps the task alive while it is signalled. With no pid set, or its
  // process gone, the result is -ESRCH.
  task_struct *p = cad_pid ? get_pid_task(cad_pid, PIDTYPE_PID) : nullptr;
  if (!p)
    return -ESRCH;
  int ret = group_send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p);
  put_task_struct(p);
  return ret;
}

// The "cad_pid" sysctl: the target's process number; a write names a process
// that must exist (-ESRCH otherwise) and takes a reference on it.
int proc_do_cad_pid(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  int tmp = pid_vnr(cad_pid);
  // proc_dointvec works on a copy of the entry that points at tmp, so the shared table stays
  // unchanged and cad_pid changes only after a successful lookup.
  sysctl_table t = *table;
  t.data = &tmp;
  t.maxlen = sizeof(tmp);
  int r = proc_dointvec(&t, write, buffer, lenp, ppos);
  if (write && !r) {
    pid *new_pid = find_get_pid(tmp);
    if (!new_pid)
      return -ESRCH;
    // The new reference is already held here, so the old one can be dropped.
    put_pid(cad_pid);
    cad_pid = new_pid;
  }
  return r;
}

}  // namespace zavik
