// The FIB notifier chain: route, next-hop and rule events for listeners
// such as switch drivers that mirror the routing tables, and the families
// that can replay their state to a new listener.
#pragma once

#include <zavik/list.h>
#include <zavik/notifier.h>
#include <zavik/rcupdate.h>
#include <zavik/types.h>

namespace zavik {

struct net;

enum fib_event_type : unsigned long {
  FIB_EVENT_ENTRY_REPLACE = 0,
  FIB_EVENT_ENTRY_APPEND = 1,
  FIB_EVENT_ENTRY_ADD = 2,
  FIB_EVENT_ENTRY_DEL = 3,
  FIB_EVENT_RULE_ADD = 4,
  FIB_EVENT_RULE_DEL = 5,
  FIB_EVENT_NH_ADD = 6,
  FIB_EVENT_NH_DEL = 7,
};

struct fib_notifier_info {
  net *net_;
  int family;
};

// A family's part in registration: its change counter and the replay of
// its current state to one listener.
struct fib_notifier_ops {
  int family;
  list_head list;
  unsigned int (*fib_seq_read)(net *n);
  int (*fib_dump)(net *n, notifier_block *nb);
  net *net_;
  rcu_head rcu;
};

int call_fib_notifiers(net *n, fib_event_type event, fib_notifier_info *info);
int call_fib_notifier(notifier_block *nb, net *n, fib_event_type event, fib_notifier_info *info);

// Replays every family's state to nb and adds it to the chain; when the
// state changed meanwhile, nb leaves the chain, cb (if any) is told so that
// it can drop what it got, and it is tried again: -EBUSY after 5 tries.
int register_fib_notifier(notifier_block *nb, void (*cb)(notifier_block *nb));
int unregister_fib_notifier(notifier_block *nb);

// A copy of tmpl for namespace n; ERR_PTR(-EEXIST) for a family already
// there, ERR_PTR(-ENOMEM).
fib_notifier_ops *fib_notifier_ops_register(const fib_notifier_ops *tmpl, net *n);
void fib_notifier_ops_unregister(fib_notifier_ops *ops);

}  // namespace zavik
