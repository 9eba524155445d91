// The socket switch of the IP families: from a socket's (type, protocol) to
// the protocol and operations that serve it. IPv4 and IPv6 each keep a table
// of this one form; only the family number and the message prefix differ.
#include <net/inet_sock.h>
#include <zavik/bottom_half.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/kmod.h>
#include <zavik/list.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/rculist.h>
#include <zavik/user_namespace.h>

namespace zavik {

void inet_protosw_table_init(inet_protosw_table *t) {
  for (list_head &head : t->types)
    INIT_LIST_HEAD(&head);
}

int inet_protosw_table_add(inet_protosw_table *t, inet_protosw *p) {
  if (p->type >= SOCK_MAX) {
    pr_err("%s: Ignoring attempt to register invalid socket type %d\n", t->name, p->type);
    return -EINVAL;
  }
  bh_guard guard;  // the switch lists
  list_head *last_perm = &t->types[p->type];
  list_head *lh;
  list_for_each(lh, &t->types[p->type]) {
    inet_protosw *answer = list_entry(lh, inet_protosw, list);
    if (!(answer->flags & INET_PROTOSW_PERMANENT))
      break;
    if (p->protocol == answer->protocol) {
      pr_err("%s: Attempt to override permanent protocol %d\n", t->name, p->protocol);
      return -EPERM;
    }
    last_perm = lh;
  }
  list_add_rcu(&p->list, last_perm);
  return 0;
}

void inet_protosw_table_del(inet_protosw_table *t, inet_protosw *p) {
  if (p->flags & INET_PROTOSW_PERMANENT) {
    pr_err("%s: Attempt to unregister permanent protocol %d\n", t->name, p->protocol);
    return;
  }
  {
    bh_guard guard;
    list_del_rcu(&p->list);
  }
  synchronize_net();
}

namespace {

// The entry for (type, protocol), a requested 0 adopting the entry's;
// NULL with *err set when none matches. Call under RCU.
inet_protosw *inet_protosw_find(inet_protosw_table *t, int type, int *protocol, int *err) {
  *err = list_empty(&t->types[type]) ? -ESOCKTNOSUPPORT : -EPROTONOSUPPORT;
  inet_protosw *answer;
  // Readers walk the list under RCU; the next pointers are published last.
  list_for_each_entry(answer, &t->types[type], list) {
    if (*protocol == answer->protocol) {
      if (*protocol != 0)
        return answer;
    } else {
      if (*protocol == 0) {
        *protocol = answer->protocol;
        return answer;
      }
      if (answer->protocol == 0)
        return answer;
    }
  }
  return nullptr;
}

}  // namespace

int inet_protosw_table_pick(inet_protosw_table *t, socket *sock, int *protocol, int kern, proto **prot,
                            u8 *flags) {
  if (*protocol < 0 || *protocol >= 256)
    return -EINVAL;
  if (sock->type < 0 || sock->type >= SOCK_MAX)
    return -ESOCKTNOSUPPORT;
  const int requested = *protocol;
  inet_protosw *answer;
  int err;
  // A miss asks for the module of the exact (protocol, type), then for one
  // of the protocol, and looks again after each.
  int try_loading_module = 0;
  for (;;) {
    *protocol = requested;
    rcu_read_lock();
    answer = inet_protosw_find(t, sock->type, protocol, &err);
    if (answer)
      break;
    rcu_read_unlock();
    if (try_loading_module >= 2)
      return err;
    if (++try_loading_module == 1)
      __request_module(true, "net-pf-%d-proto-%d-type-%d", t->family, *protocol, sock->type);
    else
      __request_module(true, "net-pf-%d-proto-%d", t->family, *protocol);
  }
  if (sock->type == SOCK_RAW && !kern && !ns_capable(&init_user_ns, CAP_NET_RAW)) {
    rcu_read_unlock();
    return -EPERM;
  }
  sock->ops = answer->ops;
  *prot = answer->prot;
  *flags = answer->flags;
  rcu_read_unlock();
  return 0;
}

}  // namespace zavik
