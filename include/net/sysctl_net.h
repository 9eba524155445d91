// The net.* sysctl tables: each namespace keeps its own set, which the
// calling task's namespace selects.
#pragma once

#include <zavik/sysctl.h>

namespace zavik {

struct net;

// Sets up the root the tables hang from; the socket layer's first step.
int net_sysctl_init();
// Registers table under path ("net/ipv4") in the namespace n; nullptr when
// the path or the memory for it cannot be had.
ctl_table_header *register_net_sysctl(net *n, const char *path, sysctl_table *table);
void unregister_net_sysctl_table(ctl_table_header *header);

}  // namespace zavik
