// The IPv4 side of the FIB notifier chain: route and next-hop events with
// their change counter, for listeners such as switch drivers that mirror
// the routing tables.
#include <net/ip_fib.h>

#include <zavik/notifier.h>
#include <zavik/rtnetlink.h>

#include <net/net_namespace.h>

namespace zavik {

namespace {

ATOMIC_NOTIFIER_HEAD(fib_chain);

}  // namespace

int register_fib4_notifier_block(notifier_block *nb) { return atomic_notifier_chain_register(&fib_chain, nb); }
int unregister_fib4_notifier_block(notifier_block *nb) { return atomic_notifier_chain_unregister(&fib_chain, nb); }

int call_fib4_notifiers(net *n, fib_event_type event, fib_notifier_info *info) {
  ASSERT_RTNL();
  info->net_ = n;
  info->family = 2;  // AF_INET
  net_fib(n)->fib_seq++;
  return notifier_to_errno(atomic_notifier_call_chain(&fib_chain, event, info));
}

int call_fib4_notifier(notifier_block *nb, net *n, fib_event_type event, fib_notifier_info *info) {
  info->net_ = n;
  info->family = 2;
  return notifier_to_errno(nb->notifier_call(nb, event, info));
}

int fib4_notifier_init(net *n) {
  net_fib(n)->fib_seq = 0;
  return 0;
}

void fib4_notifier_exit(net *) {}

}  // namespace zavik
