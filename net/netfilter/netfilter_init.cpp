// Start-up of the packet-filter core: each namespace gets empty hook heads
// and its /proc/net/netfilter directory, then the logger registry starts.
#include <net/net_namespace.h>
#include <net/netfilter_log.h>
#include <zavik/init.h>
#include <zavik/proc_fs.h>

namespace zavik {

namespace {

int netfilter_net_init(net *n) {
  for (nf_hook_entries *&head : n->nf_hooks_ipv4)
    head = nullptr;
  for (nf_hook_entries *&head : n->nf_hooks_ipv6)
    head = nullptr;
  n->proc_netfilter = proc_mkdir_data("netfilter", 0, n->proc_net, n);
  return n->proc_netfilter ? 0 : -ENOMEM;
}

void netfilter_net_exit(net *n) {
  remove_proc_entry("netfilter", n->proc_net);
  n->proc_netfilter = nullptr;
}

pernet_operations netfilter_net_ops = {.list = {}, .init = netfilter_net_init, .exit = netfilter_net_exit,
                                       .exit_batch = nullptr, .id = nullptr, .size = 0};

}  // namespace

int netfilter_init() {
  int ret = register_pernet_subsys(&netfilter_net_ops);
  if (ret < 0)
    return ret;
  ret = netfilter_log_init();
  if (ret < 0)
    unregister_pernet_subsys(&netfilter_net_ops);
  return ret;
}
// After the socket layer's start-up (a core start-up call).
subsys_initcall(netfilter_init);

}  // namespace zavik
