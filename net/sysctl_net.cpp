// The per-namespace sysctl root: each namespace keeps its net.* tables in a
// set of its own, which the calling task's namespace selects; network
// administrators get the owner's rights, and every entry belongs to 0:0.
#include <net/net_namespace.h>
#include <net/sysctl_net.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/mm.h>
#include <zavik/user_namespace.h>
#include <zavik/init.h>
#include <zavik/sysctl.h>

namespace zavik {

namespace {

// Only the initial namespace exists.
net *current_net() { return &init_net; }

sysctl_set *net_ctl_header_lookup(sysctl_root *) { return &current_net()->sysctls; }

int is_seen(sysctl_set *set) { return &current_net()->sysctls == set; }

int net_ctl_permissions(ctl_table_header *, sysctl_table *table) {
  if (ns_capable_noaudit(&init_user_ns, CAP_NET_ADMIN)) {
    int mode = (table->mode >> 6) & 7;
    return (mode << 6) | (mode << 3) | mode;
  }
  return table->mode;
}

void net_ctl_set_ownership(ctl_table_header *, sysctl_table *, u32 *uid, u32 *gid) {
  *uid = 0;
  *gid = 0;
}

sysctl_root net_sysctl_root = {
    .default_set = {},
    .lookup = net_ctl_header_lookup,
    .set_ownership = net_ctl_set_ownership,
    .permissions = net_ctl_permissions,
};

int sysctl_net_init(net *n) {
  setup_sysctl_set(&n->sysctls, &net_sysctl_root, is_seen);
  return 0;
}

void sysctl_net_exit(net *n) { retire_sysctl_set(&n->sysctls); }

pernet_operations sysctl_pernet_ops = {
    .list = {},
    .init = sysctl_net_init,
    .exit = sysctl_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

sysctl_table empty[1];
ctl_table_header *net_header;

}  // namespace

int net_sysctl_init() {
  // The directory exists before any network table hangs below it.
  net_header = register_sysctl("net", empty);
  if (!net_header)
    return -ENOMEM;
  int ret = register_pernet_subsys(&sysctl_pernet_ops);
  if (ret) {
    unregister_sysctl_table(net_header);
    net_header = nullptr;
  }
  return ret;
}

ctl_table_header *register_net_sysctl(net *n, const char *path, sysctl_table *table) {
  return __register_sysctl_table(&n->sysctls, path, table);
}

void unregister_net_sysctl_table(ctl_table_header *header) { unregister_sysctl_table(header); }

}  // namespace zavik
