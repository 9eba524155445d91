// The registry of upper-layer protocols over TCP: loadable modules register
// a layer by name, the tcp_opt_ulp socket option attaches one to a socket
// (asking the module loader for "tcp-ulp-<name>" on behalf of network
// administrators), and net.ipv4.tcp_available_ulp lists them. The kernel
// itself registers none.
#include <net/sysctl_net.h>
#include <net/tcp_ulp.h>

#include <net/inet_connection_sock.h>
#include <net/net_namespace.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/kmod.h>
#include <zavik/module.h>
#include <zavik/printk.h>
#include <zavik/rculist.h>
#include <zavik/rcupdate.h>
#include <zavik/slab.h>
#include <zavik/spinlock.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>

namespace zavik {

namespace {

DEFINE_SPINLOCK(tcp_ulp_list_lock);
LIST_HEAD(tcp_ulp_list);

tcp_ulp_ops *ulp_find(const char *name) {
  tcp_ulp_ops *e;
  list_for_each_entry(e, &tcp_ulp_list, list) {
    if (strcmp(e->name, name) == 0)
      return e;
  }
  return nullptr;
}

// The layer called name with a hold on its module, loading the module for
// a network administrator when the name is not registered.
const tcp_ulp_ops *ulp_find_autoload(const char *name) {
  rcu_read_lock();
  tcp_ulp_ops *ulp = ulp_find(name);
  if (!ulp && capable(CAP_NET_ADMIN)) {
    rcu_read_unlock();
    (void)__request_module(true, "tcp-ulp-%s", name);
    rcu_read_lock();
    ulp = ulp_find(name);
  }
  if (ulp && !try_module_get(ulp->owner))
    ulp = nullptr;
  rcu_read_unlock();
  return ulp;
}

}  // namespace

tcp_ulp_ops *tcp_ulp_find(const char *name) { return ulp_find(name); }

int tcp_register_ulp(tcp_ulp_ops *ulp) {
  int ret = 0;
  spin_lock(&tcp_ulp_list_lock);
  if (ulp_find(ulp->name)) {
    pr_notice("%s already registered or non-unique name\n", ulp->name);
    ret = -EEXIST;
  } else {
    list_add_tail_rcu(&ulp->list, &tcp_ulp_list);
  }
  spin_unlock(&tcp_ulp_list_lock);
  return ret;
}

void tcp_unregister_ulp(tcp_ulp_ops *ulp) {
  spin_lock(&tcp_ulp_list_lock);
  list_del_rcu(&ulp->list);
  spin_unlock(&tcp_ulp_list_lock);
  synchronize_rcu();
}

void tcp_get_available_ulp(char *buf, size_t maxlen) {
  if (!maxlen)
    return;
  size_t offs = 0;
  buf[0] = '\0';
  rcu_read_guard rcu;
  tcp_ulp_ops *e;
  list_for_each_entry(e, &tcp_ulp_list, list) {
    int n = snprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", e->name);
    if (n < 0 || offs + static_cast<size_t>(n) >= maxlen)
      break;  // the list is cut where the buffer ends
    offs += static_cast<size_t>(n);
  }
}

int tcp_set_ulp(struct sock *sk, const char *name) {
  inet_connection_sock *icsk = inet_csk(sk);
  if (icsk->ulp_ops)
    return -EEXIST;
  const tcp_ulp_ops *ulp = ulp_find_autoload(name);
  if (!ulp)
    return -ENOENT;
  int err = ulp->init ? ulp->init(sk) : 0;
  if (err) {
    module_put(ulp->owner);
    return err;
  }
  icsk->ulp_ops = ulp;
  return 0;
}

void tcp_cleanup_ulp(struct sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  const tcp_ulp_ops *ulp = icsk->ulp_ops;
  if (!ulp)
    return;
  if (ulp->release)
    ulp->release(sk);
  module_put(ulp->owner);
  icsk->ulp_ops = nullptr;
}

// ---- net.ipv4.tcp_available_ulp ------------------------------------------------------------

namespace {

int proc_tcp_available_ulp(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  sysctl_table tbl = *table;
  tbl.maxlen = TCP_ULP_BUF_MAX;
  tbl.data = kmalloc(TCP_ULP_BUF_MAX, GFP_USER);
  if (!tbl.data)
    return -ENOMEM;
  tcp_get_available_ulp(static_cast<char *>(tbl.data), TCP_ULP_BUF_MAX);
  int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
  kfree(tbl.data);
  return ret;
}

sysctl_table tcp_ulp_table[] = {
    {"tcp_available_ulp", nullptr, TCP_ULP_BUF_MAX, 0444, nullptr, proc_tcp_available_ulp, nullptr, nullptr,
     nullptr},
    {},
};

}  // namespace

int tcp_ulp_sysctl_init() {
  if (!register_net_sysctl(&init_net, "net/ipv4", tcp_ulp_table))
    pr_err("TCP: the upper-layer protocol setting could not be registered\n");
  return 0;
}
late_initcall(tcp_ulp_sysctl_init);

}  // namespace zavik
