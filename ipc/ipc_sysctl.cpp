// The SysV limits under /proc/sys/kernel. Each entry names a field of the
// initial namespace; a read or write acts on the same field of the caller's
// namespace through a copy of the entry.
#include <zavik/ipc.h>
#include <zavik/nsproxy.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sysctl.h>

namespace zavik {

namespace {

sysv_ns *current_ns() {
  nsproxy *nsp = current->nsproxy;
  return nsp && nsp->ipc_ns ? nsp->ipc_ns : &init_ipc_ns;
}

// The entry with its data moved to the caller's namespace.
sysctl_table ns_entry(const sysctl_table *table) {
  sysctl_table copy = *table;
  auto offset = static_cast<char *>(table->data) - reinterpret_cast<char *>(&init_ipc_ns);
  copy.data = reinterpret_cast<char *>(current_ns()) + offset;
  return copy;
}

int proc_ipc_dointvec(sysctl_table *table, int write, void __user *buf, size_t *lenp, loff_t *ppos) {
  sysctl_table t = ns_entry(table);
  return proc_dointvec(&t, write, buf, lenp, ppos);
}

int proc_ipc_dointvec_minmax(sysctl_table *table, int write, void __user *buf, size_t *lenp, loff_t *ppos) {
  sysctl_table t = ns_entry(table);
  return proc_dointvec_minmax(&t, write, buf, lenp, ppos);
}

int proc_ipc_doulongvec_minmax(sysctl_table *table, int write, void __user *buf, size_t *lenp, loff_t *ppos) {
  sysctl_table t = ns_entry(table);
  return proc_doulongvec_minmax(&t, write, buf, lenp, ppos);
}

// Every successful access while forced removal is on removes the orphans.
int proc_ipc_dointvec_minmax_orphans(sysctl_table *table, int write, void __user *buf, size_t *lenp,
                                     loff_t *ppos) {
  sysv_ns *ns = current_ns();
  int err = proc_ipc_dointvec_minmax(table, write, buf, lenp, ppos);
  if (err < 0)
    return err;
  if (ns->shm_rmid_forced)
    shm_destroy_orphaned(ns);
  return err;
}

// Kept for old tools: the queue limit no longer follows memory size.
int proc_ipc_auto_msgmni(sysctl_table *table, int write, void __user *buf, size_t *lenp, loff_t *ppos) {
  int dummy = 0;
  sysctl_table t = *table;
  t.data = &dummy;
  static bool told;
  if (write && !told) {
    told = true;
    printk(KERN_INFO "writing to auto_msgmni has no effect\n");
  }
  return proc_dointvec_minmax(&t, write, buf, lenp, ppos);
}

int zero = 0;
int one = 1;
int int_max = 0x7fffffff;

#define IPC_ENTRY(name, field, handler, lo, hi)                                                        \
  {                                                                                                    \
    .procname = name, .data = &init_ipc_ns.field, .maxlen = sizeof(init_ipc_ns.field), .mode = 0644,   \
    .child = nullptr, .proc_handler = handler, .poll = nullptr, .extra1 = lo, .extra2 = hi             \
  }

sysctl_table ipc_kern_table[] = {
    IPC_ENTRY("shmmax", shm_ctlmax, proc_ipc_doulongvec_minmax, nullptr, nullptr),
    IPC_ENTRY("shmall", shm_ctlall, proc_ipc_doulongvec_minmax, nullptr, nullptr),
    IPC_ENTRY("shmmni", shm_ctlmni, proc_ipc_dointvec, nullptr, nullptr),
    IPC_ENTRY("shm_rmid_forced", shm_rmid_forced, proc_ipc_dointvec_minmax_orphans, &zero, &one),
    IPC_ENTRY("msgmax", msg_ctlmax, proc_ipc_dointvec_minmax, &zero, &int_max),
    IPC_ENTRY("msgmni", msg_ctlmni, proc_ipc_dointvec_minmax, &zero, &int_max),
    {.procname = "auto_msgmni", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .child = nullptr,
     .proc_handler = proc_ipc_auto_msgmni, .poll = nullptr, .extra1 = &zero, .extra2 = &one},
    IPC_ENTRY("msgmnb", msg_ctlmnb, proc_ipc_dointvec_minmax, &zero, &int_max),
    IPC_ENTRY("sem", sem_ctls, proc_ipc_dointvec, nullptr, nullptr),
    {},
};
#undef IPC_ENTRY

}  // namespace

void ipc_sysctl_init() { register_sysctl("kernel", ipc_kern_table); }

}  // namespace zavik
