// The net.ipv6 reassembly settings.
#include <net/inet_frag.h>
#include <net/ipv6_exthdrs.h>
#include <net/net_namespace.h>
#include <net/sysctl_net.h>
#include <zavik/errno.h>
#include <zavik/sysctl.h>

namespace zavik {

namespace {

// Publishes the reassembly limits under net/ipv6 in two tables, a fixed one and one whose entries
// get their addresses at registration, so that a write changes the values the queue engine works
// with.
ctl_table_header *ip6_frags_ns_ctl;
ctl_table_header *ip6_frags_ctl;
int ip6_frags_secret_interval_unused;

// Each threshold is bounded by the other's current value.
sysctl_table ip6_frags_ns_ctl_table[] = {
    {"ip6frag_high_thresh", nullptr, sizeof(long), 0644, nullptr, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ip6frag_low_thresh", nullptr, sizeof(long), 0644, nullptr, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ip6frag_time", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {},
};

// Stored and read by nothing.
sysctl_table ip6_frags_ctl_table[] = {
    {"ip6frag_secret_interval", &ip6_frags_secret_interval_unused, sizeof(int), 0644, nullptr,
     proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {},
};

}  // namespace

int ipv6_frags_sysctl_init() {
  ip6_frags_ctl = register_net_sysctl(&init_net, "net/ipv6", ip6_frags_ctl_table);
  return ip6_frags_ctl ? 0 : -ENOMEM;
}

void ipv6_frags_sysctl_exit() {
  unregister_net_sysctl_table(ip6_frags_ctl);
  ip6_frags_ctl = nullptr;
}

int ipv6_frags_sysctl_register(net *n, inet_frags_net *fn) {
  sysctl_table *t = ip6_frags_ns_ctl_table;
  t[0].data = &fn->high_thresh;
  // extra1 is the lower bound and extra2 the upper one, which keeps low at or below high. Starting
  // from 4 MB and 3 MB, a write of 2 MB to ip6frag_high_thresh does not take effect, nor does 5 MB
  // to ip6frag_low_thresh.
  t[0].extra1 = &fn->low_thresh;
  t[1].data = &fn->low_thresh;
  t[1].extra2 = &fn->high_thresh;
  t[2].data = &fn->timeout;
  ip6_frags_ns_ctl = register_net_sysctl(n, "net/ipv6", t);
  // A null handle means that nothing was registered; the caller then has only its own steps to
  // undo.
  return ip6_frags_ns_ctl ? 0 : -ENOMEM;
}

void ipv6_frags_sysctl_unregister(net *) {
  unregister_net_sysctl_table(ip6_frags_ns_ctl);
  ip6_frags_ns_ctl = nullptr;
}

}  // namespace zavik
