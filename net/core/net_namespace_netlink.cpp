// Route netlink's namespace-identifier messages: RTM_NEWNSID assigns an
// identifier to a peer namespace named by a process, RTM_GETNSID reports one
// (or dumps them all), and every new identifier is announced. With one
// namespace every peer is the namespace itself.
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <zavik/bottom_half.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/idr.h>
#include <zavik/init.h>
#include <zavik/netlink.h>
#include <zavik/socket.h>

namespace zavik {

namespace {

// Turns user requests about namespace ids into lookups and insertions in the netns_ids table and
// answers in netlink messages. The get, dump and notify paths share rtnl_net_fill, so replies,
// dump entries and announcements have one layout. request_peer hands over a reference, which the
// new and get handlers drop with put_net once the table has been consulted.
constexpr int NETNSA_NSID = 1, NETNSA_PID = 2, NETNSA_FD = 3, NETNSA_MAX = NETNSA_FD;

const nla_policy rtnl_net_policy[NETNSA_MAX + 1] = {
    /* NETNSA_NONE */ {NLA_UNSPEC, 0, nullptr},
    /* NETNSA_NSID */ {NLA_S32, 0, nullptr},
    /* NETNSA_PID */ {NLA_U32, 0, nullptr},
    /* NETNSA_FD */ {NLA_U32, 0, nullptr},
};

// The referenced peer the request names (by process, else by descriptor),
// or an error pointer with the reason in the acknowledgement.
net *request_peer(nlattr **tb, netlink_ext_ack *extack) {
  const nlattr *nla;
  net *peer;
  if (tb[NETNSA_PID]) {
    nla = tb[NETNSA_PID];
    peer = get_net_ns_by_pid(static_cast<int>(nla_get_u32(nla)));
  } else if (tb[NETNSA_FD]) {
    nla = tb[NETNSA_FD];
    peer = get_net_ns_by_fd(static_cast<int>(nla_get_u32(nla)));
  } else {
    NL_SET_ERR_MSG(extack, "Peer netns reference is missing");
    return ERR_PTR<net>(-EINVAL);
  }
  // Both branches that get here have set nla, so the error can point at the offending attribute.
  if (IS_ERR(peer))
    NL_SET_ERR_MSG_ATTR(extack, nla, "Peer netns reference is invalid");
  return peer;
}

// One RTM_NEWNSID message carrying id; -EMSGSIZE (nothing left) when it does
// not fit.
int rtnl_net_fill(skbuff *skb, u32 portid, u32 seq, int flags, int cmd, int id) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(rtgenmsg), flags);
  if (!nlh)
    return -EMSGSIZE;
  static_cast<rtgenmsg *>(nlmsg_data(nlh))->rtgen_family = AF_UNSPEC;
  if (nla_put_s32(skb, NETNSA_NSID, id)) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

int rtnl_net_newid(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = sock_net(skb->sk);
  nlattr *tb[NETNSA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy, extack);
  if (err < 0)
    return err;
  if (!tb[NETNSA_NSID]) {
    NL_SET_ERR_MSG(extack, "nsid is missing");
    return -EINVAL;
  }
  int nsid = nla_get_s32(tb[NETNSA_NSID]);
  net *peer = request_peer(tb, extack);
  if (IS_ERR(peer))
    return PTR_ERR<int>(peer);
  {
    // The lookup and the insertion sit in one masked section, so no bottom half can give the peer
    // an id in between.
    bh_guard bh;
    if (peernet2id(n, peer) >= 0) {
      err = -EEXIST;
      NL_SET_ERR_MSG(extack, "Peer netns already has a nsid assigned");
    } else {
      // A requested id becomes a range of one: 5 gives 5 to 6 with the end excluded, so 5 or
      // -ENOSPC. A negative nsid gives 0, 0, the lowest free id.
      err = idr_alloc(&n->netns_ids, peer, nsid >= 0 ? nsid : 0, nsid >= 0 ? nsid + 1 : 0, GFP_ATOMIC);
    }
  }
  put_net(peer);
  if (err >= 0) {
    rtnl_net_notifyid(n, RTM_NEWNSID, err);
    return 0;
  }
  // In a range of one, no space means the id is taken; with a free choice -ENOSPC goes back
  // unchanged.
  if (err == -ENOSPC && nsid >= 0) {
    NL_SET_ERR_MSG(extack, "The specified nsid is already used");
    return -EEXIST;
  }
  return err;
}

int rtnl_net_getid(skbuff *skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = sock_net(skb->sk);
  nlattr *tb[NETNSA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy, extack);
  if (err < 0)
    return err;
  net *peer = request_peer(tb, extack);
  if (IS_ERR(peer))
    return PTR_ERR<int>(peer);
  // A peer without an id yields -1, which is sent as a normal reply rather than an error.
  int id = peernet2id(n, peer);
  put_net(peer);
  skbuff *msg = nlmsg_new(static_cast<size_t>(NLMSG_ALIGN(sizeof(rtgenmsg)) + nla_total_size(4)), GFP_KERNEL);
  if (!msg)
    return -ENOMEM;
  err = rtnl_net_fill(msg, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, RTM_NEWNSID, id);
  if (err < 0) {
    kfree_skb(msg);
    return err;
  }
  return rtnl_unicast(msg, n, NETLINK_CB(skb).portid);
}

int rtnl_net_dumpid(skbuff *skb, netlink_callback *cb) {
  net *n = sock_net(skb->sk);
  int idx = 0;
  bh_guard bh;
  for (int id = 0;; id++) {
    if (!idr_get_next(&n->netns_ids, &id))
      break;
    // args[0] holds how many entries earlier rounds delivered. If the third entry does not fit,
    // idx has become 3 and goes back to 2, so the next round skips two and begins with the third.
    if (idx++ < cb->args[0])
      continue;
    if (rtnl_net_fill(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, RTM_NEWNSID, id) < 0) {
      idx--;
      break;
    }
  }
  cb->args[0] = idx;
  return static_cast<int>(skb->len);
}

}  // namespace

void rtnl_net_notifyid(net *n, int cmd, int id) {
  int err = -ENOMEM;
  skbuff *msg = nlmsg_new(static_cast<size_t>(NLMSG_ALIGN(sizeof(rtgenmsg)) + nla_total_size(4)), GFP_ATOMIC);
  if (msg) {
    err = rtnl_net_fill(msg, 0, 0, 0, cmd, id);
    if (!err) {
      rtnl_notify(msg, n, 0, RTNLGRP_NSID, nullptr, GFP_ATOMIC);
      return;
    }
    kfree_skb(msg);
  }
  // Without a message the group's sockets get the error, so listeners can tell that they missed an
  // event.
  rtnl_set_sk_err(n, RTNLGRP_NSID, err);
}

__init void rtnl_net_register_nsid() {
  rtnl_register(AF_UNSPEC, RTM_NEWNSID, rtnl_net_newid, nullptr, 0);
  rtnl_register(AF_UNSPEC, RTM_GETNSID, rtnl_net_getid, rtnl_net_dumpid, 0);
}

}  // namespace zavik
