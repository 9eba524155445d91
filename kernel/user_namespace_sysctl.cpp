// The "user" sysctl directory of each user namespace: the limits of its
// per-user counts, shown only to the namespace's tasks and writable with
// CAP_SYS_RESOURCE over it.
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/init.h>
#include <zavik/panic.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>
#include <zavik/user_namespace.h>

namespace zavik {

namespace {

sysctl_set *set_lookup(sysctl_root *) { return &current_user_ns()->set; }

int set_is_seen(sysctl_set *set) { return &current_user_ns()->set == set; }

// Writable by a caller with CAP_SYS_RESOURCE over the namespace, readable
// by everyone else.
int set_permissions(ctl_table_header *head, sysctl_table *table) {
  user_namespace *user_ns = container_of(head->set, user_namespace, set);
  int mode = ns_capable(user_ns, CAP_SYS_RESOURCE) ? (table->mode & 0700) >> 6 : table->mode & 04;
  return (mode << 6) | (mode << 3) | mode;
}

sysctl_root set_root = {
    .default_set = {},
    .lookup = set_lookup,
    .set_ownership = nullptr,
    .permissions = set_permissions,
};

int ucount_zero = 0;
int ucount_int_max = 0x7fffffff;

#define UCOUNT_ENTRY(name)                                                                                  \
  {                                                                                                       \
    .procname = name, .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .child = nullptr,             \
    .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = &ucount_zero, .extra2 = &ucount_int_max \
  }
// In ucount_type order; each namespace registers a copy pointing at its limits.
const sysctl_table user_table[UCOUNT_COUNTS + 1] = {
    UCOUNT_ENTRY("max_user_namespaces"),   UCOUNT_ENTRY("max_pid_namespaces"),
    UCOUNT_ENTRY("max_uts_namespaces"),    UCOUNT_ENTRY("max_ipc_namespaces"),
    UCOUNT_ENTRY("max_net_namespaces"),    UCOUNT_ENTRY("max_mnt_namespaces"),
    UCOUNT_ENTRY("max_cgroup_namespaces"), UCOUNT_ENTRY("max_inotify_instances"),
    UCOUNT_ENTRY("max_inotify_watches"),   {},
};
#undef UCOUNT_ENTRY

}  // namespace

bool setup_userns_sysctls(user_namespace *ns) {
  setup_sysctl_set(&ns->set, &set_root, set_is_seen);
  auto *tbl = static_cast<sysctl_table *>(kmalloc(sizeof(user_table), GFP_KERNEL));
  if (tbl) {
    memcpy(tbl, user_table, sizeof(user_table));
    for (int i = 0; i < UCOUNT_COUNTS; i++)
      tbl[i].data = &ns->ucount_max[i];
    ns->sysctls = __register_sysctl_table(&ns->set, "user", tbl);
  }
  if (!ns->sysctls) {
    kfree(tbl);
    retire_sysctl_set(&ns->set);
    return false;
  }
  return true;
}

void retire_userns_sysctls(user_namespace *ns) {
  sysctl_table *tbl = ns->sysctls->table_arg;
  unregister_sysctl_table(ns->sysctls);
  ns->sysctls = nullptr;
  retire_sysctl_set(&ns->set);
  kfree(tbl);
}

// The empty "user" directory every namespace's files hang below, then the
// initial namespace's files.
int __init user_namespace_sysctl_init() {
  static sysctl_table empty[1];
  if (!register_sysctl("user", empty))
    panic("user_namespace_sysctl_init: cannot register the user directory");
  if (!setup_userns_sysctls(&init_user_ns))
    panic("user_namespace_sysctl_init: cannot register the initial namespace's limits");
  return 0;
}
subsys_initcall(user_namespace_sysctl_init);

}  // namespace zavik
