// Netlink dumps: a multi-part reply produced one buffer at a time, the next
// batch when the reader has drained its queue to half its receive buffer,
// closed by one NLMSG_DONE message.
#include "af_netlink.h"

#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/module.h>
#include <zavik/printk.h>

namespace zavik {

namespace {
// 32 KiB less the shared-info overhead.
constexpr size_t NL_MAX_DUMP_ALLOC = 32768 - SKB_SHINFO_SIZE;
constexpr int DUMP_NOT_STARTED = 0x7fffffff;
}  // namespace

int netlink_dump(struct sock *sk) {
  netlink_sock *nlk = nlk_sk(sk);
  netlink_callback *cb = &nlk->cb;
  skbuff *skb = nullptr;
  int err = -ENOBUFS;
  mutex_lock(nlk->cb_mutex);
  if (!nlk->cb_running) {
    err = -EINVAL;
    goto errout_skb;
  }
  if (atomic_read(&sk->rmem_alloc) >= sk->rcvbuf)
    goto errout_skb;
  // The user's share of receive buffers is taken: the dump waits for this
  // socket's reader like a full socket's, or, with nothing queued here to
  // read, fails with ENOBUFS (the reader would wait for nothing).
  if (netlink_user_full(sk)) {
    if (skb_queue_empty(&sk->receive_queue))
      goto errout_skb;
    err = 0;
    goto errout_skb;
  }
  {
    size_t alloc_min = cb->min_dump_alloc > NLMSG_GOODSIZE ? cb->min_dump_alloc : NLMSG_GOODSIZE;
    size_t max_len = nlk->max_recvmsg_len < NL_MAX_DUMP_ALLOC ? nlk->max_recvmsg_len : NL_MAX_DUMP_ALLOC;
    size_t alloc_size = 0;
    if (alloc_min < max_len) {
      alloc_size = max_len;
      skb = alloc_skb(static_cast<unsigned int>(alloc_size),
                      (GFP_KERNEL & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN | __GFP_NORETRY);
    }
    if (!skb) {
      alloc_size = alloc_min;
      skb = alloc_skb(static_cast<unsigned int>(alloc_size), GFP_KERNEL);
    }
    if (!skb)
      goto errout_skb;
    // Exactly the chosen size stays as tail room, however much the
    // allocator rounded up.
    skb_reserve(skb, skb_tailroom(skb) - static_cast<int>(alloc_size));
  }
  netlink_set_owner(skb, sk);

  if (nlk->dump_done_errno > 0)
    nlk->dump_done_errno = cb->dump(skb, cb);
  if (nlk->dump_done_errno > 0 || skb_tailroom(skb) < nlmsg_total_size(sizeof(nlk->dump_done_errno))) {
    mutex_unlock(nlk->cb_mutex);
    netlink_queue_dump_skb(sk, skb);
    return 0;
  }
  {
    nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLMSG_DONE,
                              sizeof(nlk->dump_done_errno), NLM_F_MULTI);
    if (WARN_ON(!nlh))
      goto errout_skb;
    nl_dump_check_consistent(cb, nlh);
    memcpy(nlmsg_data(nlh), &nlk->dump_done_errno, sizeof(nlk->dump_done_errno));
  }
  netlink_queue_dump_skb(sk, skb);
  if (cb->done)
    cb->done(cb);
  nlk->cb_running = false;
  {
    module *mod = cb->module;
    skbuff *req = cb->skb;
    mutex_unlock(nlk->cb_mutex);
    module_put(mod);
    consume_skb(req);
  }
  return 0;

errout_skb:
  mutex_unlock(nlk->cb_mutex);
  kfree_skb(skb);
  return err;
}

int __netlink_dump_start(struct sock *ssk, skbuff *skb, const nlmsghdr *nlh, netlink_dump_control *control) {
  skb_get(skb);
  int ret;
  struct sock *sk = netlink_lookup_sock(sock_net(ssk), ssk->protocol, NETLINK_CB(skb).portid);
  if (!sk) {
    kfree_skb(skb);
    return -ECONNREFUSED;
  }
  netlink_sock *nlk = nlk_sk(sk);
  mutex_lock(nlk->cb_mutex);
  if (nlk->cb_running) {
    ret = -EBUSY;
    goto error_unlock;
  }
  if (!try_module_get(control->module)) {
    ret = -EPROTONOSUPPORT;
    goto error_unlock;
  }
  {
    netlink_callback *cb = &nlk->cb;
    memset(cb, 0, sizeof(*cb));
    cb->start = control->start;
    cb->dump = control->dump;
    cb->done = control->done;
    cb->nlh = nlh;
    cb->data = control->data;
    cb->module = control->module;
    cb->min_dump_alloc = control->min_dump_alloc;
    cb->skb = skb;
    if (cb->start) {
      ret = cb->start(cb);
      if (ret) {
        module_put(control->module);
        goto error_unlock;
      }
    }
  }
  nlk->cb_running = true;
  nlk->dump_done_errno = DUMP_NOT_STARTED;
  mutex_unlock(nlk->cb_mutex);
  ret = netlink_dump(sk);
  sock_put(sk);
  // A failed first batch leaves the dump running: the requester gets the
  // error message and may read on.
  return ret ? ret : -EINTR;

error_unlock:
  sock_put(sk);
  mutex_unlock(nlk->cb_mutex);
  kfree_skb(skb);
  return ret;
}

}  // namespace zavik
