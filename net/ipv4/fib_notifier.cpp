// The IPv4 side of the FIB notifier chain: route, next-hop and rule events
// with their change counter, and the replay of rules and routes to a new
// listener.
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/ip_fib.h>

#include <zavik/err.h>
#include <zavik/rtnetlink.h>

#include <net/net_namespace.h>

namespace zavik {

int call_fib4_notifiers(net *n, fib_event_type event, fib_notifier_info *info) {
  ASSERT_RTNL();
  info->family = 2;  // AF_INET
  net_fib(n)->fib_seq++;
  return call_fib_notifiers(n, event, info);
}

int call_fib4_notifier(notifier_block *nb, net *n, fib_event_type event, fib_notifier_info *info) {
  info->family = 2;
  return call_fib_notifier(nb, n, event, info);
}

unsigned int fib4_seq_read(net *n) {
  ASSERT_RTNL();
  return net_fib(n)->fib_seq + fib_rules_seq_read(n, 2);
}

int fib4_dump(net *n, notifier_block *nb) {
  int err = fib_rules_dump(n, nb, 2);
  if (err)
    return err;
  fib_notify(n, nb);
  return 0;
}

int fib4_notifier_init(net *n) {
  static const fib_notifier_ops fib4_notifier_ops_template = {2, {}, fib4_seq_read, fib4_dump, nullptr, {}};
  fib_netns *fn = net_fib(n);
  fn->fib_seq = 0;
  fib_notifier_ops *ops = fib_notifier_ops_register(&fib4_notifier_ops_template, n);
  if (IS_ERR(ops))
    return PTR_ERR<int>(ops);
  fn->notifier_ops = ops;
  return 0;
}

void fib4_notifier_exit(net *n) {
  fib_netns *fn = net_fib(n);
  if (!fn->notifier_ops)
    return;
  fib_notifier_ops_unregister(fn->notifier_ops);
  fn->notifier_ops = nullptr;
}

}  // namespace zavik
