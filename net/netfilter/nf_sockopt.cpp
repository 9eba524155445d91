// Socket-option ranges: packet-filter modules claim ranges of IPv4 and
// IPv6 option numbers, and the IP layers pass the options they do not
// know themselves to the module whose range holds them.
#include <net/nf_queue.h>
#include <zavik/err.h>
#include <zavik/module.h>
#include <zavik/mutex.h>

namespace zavik {

namespace {

DEFINE_MUTEX(nf_sockopt_mutex);
LIST_HEAD(nf_sockopts);

bool overlap(int min1, int max1, int min2, int max2) { return max1 > min2 && min1 < max2; }

// The registration whose range of the direction holds val, with a
// reference on its module, or an error pointer.
nf_sockopt_ops *nf_sockopt_find(u8 pf, int val, bool get) {
  nf_sockopt_ops *found = static_cast<nf_sockopt_ops *>(ERR_PTR(-ENOPROTOOPT));
  mutex_guard guard(&nf_sockopt_mutex);
  nf_sockopt_ops *ops;
  list_for_each_entry(ops, &nf_sockopts, list) {
    if (ops->pf != pf)
      continue;
    if (!try_module_get(ops->owner))
      break;  // its module is going away
    if (get ? (val >= ops->get_optmin && val < ops->get_optmax)
            : (val >= ops->set_optmin && val < ops->set_optmax)) {
      found = ops;
      break;
    }
    module_put(ops->owner);
  }
  return found;
}

}  // namespace

int nf_register_sockopt(nf_sockopt_ops *reg) {
  int ret = 0;
  mutex_guard guard(&nf_sockopt_mutex);
  nf_sockopt_ops *ops;
  list_for_each_entry(ops, &nf_sockopts, list) {
    if (ops->pf == reg->pf && (overlap(ops->set_optmin, ops->set_optmax, reg->set_optmin, reg->set_optmax) ||
                               overlap(ops->get_optmin, ops->get_optmax, reg->get_optmin, reg->get_optmax))) {
      ret = -EBUSY;
      break;
    }
  }
  if (!ret)
    list_add(&reg->list, &nf_sockopts);
  return ret;
}

void nf_unregister_sockopt(nf_sockopt_ops *reg) {
  mutex_guard guard(&nf_sockopt_mutex);
  list_del(&reg->list);
}

int nf_setsockopt(sock *sk, u8 pf, int val, char __user *opt, unsigned int len) {
  nf_sockopt_ops *ops = nf_sockopt_find(pf, val, false);
  if (IS_ERR(ops))
    return PTR_ERR<int>(ops);
  int ret = ops->set ? ops->set(sk, val, opt, len) : -ENOPROTOOPT;
  module_put(ops->owner);
  return ret;
}

int nf_getsockopt(sock *sk, u8 pf, int val, char __user *opt, int *len) {
  nf_sockopt_ops *ops = nf_sockopt_find(pf, val, true);
  if (IS_ERR(ops))
    return PTR_ERR<int>(ops);
  int ret = ops->get ? ops->get(sk, val, opt, len) : -ENOPROTOOPT;
  module_put(ops->owner);
  return ret;
}

}  // namespace zavik
