// The net.ipv4 reassembly settings.
#include <net/inet_frag.h>

#include <net/net_namespace.h>
#include <net/sysctl_net.h>
#include <zavik/errno.h>
#include <zavik/sysctl.h>

namespace zavik {

namespace {

ctl_table_header *ip4_frags_ctl;
int ip4_frags_secret_interval_unused;
int dist_min = 0;

// Each threshold is bounded by the other's current value.
sysctl_table ip4_frags_ns_ctl_table[] = {
    {"ipfrag_high_thresh", nullptr, sizeof(long), 0644, nullptr, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ipfrag_low_thresh", nullptr, sizeof(long), 0644, nullptr, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ipfrag_time", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"ipfrag_max_dist", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &dist_min, nullptr},
    {},
};

// Read by nothing: kept for the settings users expect to find.
sysctl_table ip4_frags_ctl_table[] = {
    {"ipfrag_secret_interval", &ip4_frags_secret_interval_unused, sizeof(int), 0644, nullptr,
     proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {},
};

}  // namespace

void ipv4_frags_sysctl_init() { (void)register_net_sysctl(&init_net, "net/ipv4", ip4_frags_ctl_table); }

int ipv4_frags_sysctl_register(net *n, inet_frags_net *fn) {
  sysctl_table *t = ip4_frags_ns_ctl_table;
  t[0].data = &fn->high_thresh;
  t[0].extra1 = &fn->low_thresh;
  t[1].data = &fn->low_thresh;
  t[1].extra2 = &fn->high_thresh;
  t[2].data = &fn->timeout;
  t[3].data = &fn->max_dist;
  ip4_frags_ctl = register_net_sysctl(n, "net/ipv4", t);
  return ip4_frags_ctl ? 0 : -ENOMEM;
}

void ipv4_frags_sysctl_unregister(net *) {
  unregister_net_sysctl_table(ip4_frags_ctl);
  ip4_frags_ctl = nullptr;
}

}  // namespace zavik
