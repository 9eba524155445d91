// Netlink messages and sockets as kernel code sees them: the message header
// and its helpers, the acknowledgement layout, the kernel sockets of the
// netlink protocols with their unicast, broadcast and request loop, and
// dumps. The attribute encoding is in <zavik/netlink.h>.
#pragma once

#include <zavik/mutex.h>
#include <zavik/netlink.h>
#include <zavik/notifier.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

namespace zavik {

struct sock;
struct net;
struct module;
struct net_device;
struct file;
struct user_namespace;

inline constexpr int AF_NETLINK = 16;
inline constexpr int MAX_LINKS = 32;
inline constexpr int SOL_NETLINK = 270;
// The device type of netlink monitors and the packet types they see.
inline constexpr u16 ARPHRD_NETLINK = 824;
inline constexpr u8 PACKET_USER = 6, PACKET_KERNEL = 7;

// Protocols present in this system.
inline constexpr int NETLINK_ROUTE = 0, NETLINK_USERSOCK = 2, NETLINK_SOCK_DIAG = 4, NETLINK_NFLOG = 5,
                     NETLINK_XFRM = 6, NETLINK_FIB_LOOKUP = 10, NETLINK_NETFILTER = 12,
                     NETLINK_KOBJECT_UEVENT = 15, NETLINK_GENERIC = 16;

// Socket options of level SOL_NETLINK.
inline constexpr int NETLINK_ADD_MEMBERSHIP = 1, NETLINK_DROP_MEMBERSHIP = 2, NETLINK_PKTINFO = 3,
                     NETLINK_BROADCAST_ERROR = 4, NETLINK_NO_ENOBUFS = 5, NETLINK_LISTEN_ALL_NSID = 8,
                     NETLINK_LIST_MEMBERSHIPS = 9, NETLINK_CAP_ACK = 10, NETLINK_EXT_ACK = 11;
// Control-message types of level SOL_NETLINK.
inline constexpr int NETLINK_PKTINFO_CMSG = 3, NETLINK_LISTEN_ALL_NSID_CMSG = 8;

inline constexpr int NETLINK_URELEASE = 1;

// ---- The message header ---------------------------------------------------------------------------

struct nlmsghdr {
  u32 nlmsg_len;    // header and payload, without padding
  u16 nlmsg_type;
  u16 nlmsg_flags;
  u32 nlmsg_seq;
  u32 nlmsg_pid;    // sender of a request, addressee of a reply
};
static_assert(sizeof(nlmsghdr) == 16, "the wire header");

inline constexpr u16 NLM_F_REQUEST = 0x1, NLM_F_MULTI = 0x2, NLM_F_ACK = 0x4, NLM_F_ECHO = 0x8,
                     NLM_F_DUMP_INTR = 0x10, NLM_F_DUMP_FILTERED = 0x20;
inline constexpr u16 NLM_F_ROOT = 0x100, NLM_F_MATCH = 0x200, NLM_F_DUMP = 0x300;
inline constexpr u16 NLM_F_REPLACE = 0x100, NLM_F_EXCL = 0x200, NLM_F_CREATE = 0x400, NLM_F_APPEND = 0x800;
inline constexpr u16 NLM_F_CAPPED = 0x100, NLM_F_ACK_TLVS = 0x200;

inline constexpr u16 NLMSG_NOOP = 1, NLMSG_ERROR = 2, NLMSG_DONE = 3, NLMSG_OVERRUN = 4, NLMSG_MIN_TYPE = 16;

inline constexpr int NLMSG_ALIGNTO = 4;
inline constexpr int NLMSG_ALIGN(int len) { return (len + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1); }
inline constexpr int NLMSG_HDRLEN = NLMSG_ALIGN(sizeof(nlmsghdr));
inline constexpr int NLMSG_LENGTH(int len) { return len + NLMSG_HDRLEN; }
inline constexpr int NLMSG_SPACE(int len) { return NLMSG_ALIGN(NLMSG_LENGTH(len)); }
// One page less the shared-info overhead: the default size of replies.
inline constexpr int NLMSG_GOODSIZE = 4096 - 192;
inline constexpr int NLMSG_DEFAULT_SIZE = NLMSG_GOODSIZE - NLMSG_HDRLEN;

struct nlmsgerr {
  s32 error;
  nlmsghdr msg;
};
inline constexpr int NLMSGERR_ATTR_MSG = 1, NLMSGERR_ATTR_OFFS = 2, NLMSGERR_ATTR_COOKIE = 3;

struct sockaddr_nl {
  u16 nl_family;
  u16 nl_pad;
  u32 nl_pid;
  u32 nl_groups;
};
static_assert(sizeof(sockaddr_nl) == 12, "the netlink socket address");

inline int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
inline int nlmsg_total_size(int payload) { return NLMSG_ALIGN(nlmsg_msg_size(payload)); }
inline void *nlmsg_data(const nlmsghdr *nlh) { return reinterpret_cast<char *>(const_cast<nlmsghdr *>(nlh)) + NLMSG_HDRLEN; }
inline int nlmsg_len(const nlmsghdr *nlh) { return static_cast<int>(nlh->nlmsg_len) - NLMSG_HDRLEN; }
inline nlattr *nlmsg_attrdata(const nlmsghdr *nlh, int hdrlen) {
  return reinterpret_cast<nlattr *>(static_cast<char *>(nlmsg_data(nlh)) + NLMSG_ALIGN(hdrlen));
}
inline int nlmsg_attrlen(const nlmsghdr *nlh, int hdrlen) { return nlmsg_len(nlh) - NLMSG_ALIGN(hdrlen); }
inline bool nlmsg_ok(const nlmsghdr *nlh, int remaining) {
  return remaining >= static_cast<int>(sizeof(nlmsghdr)) && nlh->nlmsg_len >= sizeof(nlmsghdr) &&
         static_cast<int>(nlh->nlmsg_len) <= remaining;
}
inline nlmsghdr *nlmsg_hdr(const skbuff *skb) { return reinterpret_cast<nlmsghdr *>(skb->data); }
inline int nlmsg_parse(const nlmsghdr *nlh, int hdrlen, nlattr **tb, int maxtype, const nla_policy *policy,
                       netlink_ext_ack *extack) {
  if (static_cast<int>(nlh->nlmsg_len) < nlmsg_msg_size(hdrlen))
    return -EINVAL;
  return nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy, extack);
}

// A buffer for one message of this payload (NLMSG_DEFAULT_SIZE for a page).
inline skbuff *nlmsg_new(size_t payload, gfp_t flags) {
  return alloc_skb(static_cast<unsigned int>(nlmsg_total_size(static_cast<int>(payload))), flags);
}
// Appends a header and payload room (the padding zeroed) and returns the
// header; the caller has made sure of the room.
nlmsghdr *__nlmsg_put(skbuff *skb, u32 portid, u32 seq, int type, int len, int flags);
// The same, or NULL when the tail room is short.
inline nlmsghdr *nlmsg_put(skbuff *skb, u32 portid, u32 seq, int type, int payload, int flags) {
  if (skb_tailroom(skb) < nlmsg_total_size(payload)) [[unlikely]]
    return nullptr;
  return __nlmsg_put(skb, portid, seq, type, payload, flags);
}
inline void nlmsg_end(skbuff *skb, nlmsghdr *nlh) {
  nlh->nlmsg_len = static_cast<u32>(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(nlh));
}
// Removes a message that was begun at nlh.
inline void nlmsg_cancel(skbuff *skb, nlmsghdr *nlh) {
  skb_trim(skb, static_cast<unsigned int>(reinterpret_cast<unsigned char *>(nlh) - skb->data));
}

// Attribute helpers of the message builders.
// The space of an attribute whose payload an empty pad attribute aligns to 8.
inline constexpr int nla_total_size_64bit(int payload) { return NLA_ALIGN(nla_attr_size(payload)) + NLA_ALIGN(nla_attr_size(0)); }
inline int nla_put_u8(skbuff *skb, int type, u8 v) { return nla_put(skb, type, 1, &v); }
inline int nla_put_u16(skbuff *skb, int type, u16 v) { return nla_put(skb, type, 2, &v); }
inline int nla_put_u32(skbuff *skb, int type, u32 v) { return nla_put(skb, type, 4, &v); }
inline int nla_put_s32(skbuff *skb, int type, s32 v) { return nla_put(skb, type, 4, &v); }
inline int nla_put_string(skbuff *skb, int type, const char *s) {
  return nla_put(skb, type, static_cast<int>(strlen(s)) + 1, s);
}
// Opens a nest: an empty attribute of the plain type, whose length
// nla_nest_end fixes. NULL when the room is short.
inline nlattr *nla_nest_start(skbuff *skb, int type) {
  auto *start = reinterpret_cast<nlattr *>(skb_tail_pointer(skb));
  if (nla_put(skb, type, 0, nullptr) < 0)
    return nullptr;
  return start;
}
// The same with NLA_F_NESTED in the type, for an attribute whose readers
// tell its nested form from an older flat one by that bit (a bridge port's
// IFLA_PROTINFO).
inline nlattr *nla_nest_start_flagged(skbuff *skb, int type) { return nla_nest_start(skb, type | NLA_F_NESTED); }
inline int nla_nest_end(skbuff *skb, nlattr *start) {
  start->nla_len = static_cast<u16>(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(start));
  return skb->len;
}
inline void nla_nest_cancel(skbuff *skb, nlattr *start) {
  skb_trim(skb, static_cast<unsigned int>(reinterpret_cast<unsigned char *>(start) - skb->data));
}
inline u8 nla_get_u8(const nlattr *nla) { return *static_cast<const u8 *>(nla_data(nla)); }
inline u16 nla_get_u16(const nlattr *nla) {
  u16 v;
  memcpy(&v, nla_data(nla), 2);
  return v;
}
inline u32 nla_get_u32(const nlattr *nla) {
  u32 v;
  memcpy(&v, nla_data(nla), 4);
  return v;
}
inline s32 nla_get_s32(const nlattr *nla) { return static_cast<s32>(nla_get_u32(nla)); }

// ---- Extended acknowledgements ----------------------------------------------------------------------

inline void nl_set_extack(netlink_ext_ack *extack, const char *msg, const nlattr *attr = nullptr) {
  if (extack) {
    extack->_msg = msg;
    if (attr)
      extack->bad_attr = attr;
  }
}
#define NL_SET_ERR_MSG(extack, msg) ::zavik::nl_set_extack((extack), (msg))
#define NL_SET_ERR_MSG_ATTR(extack, attr, msg) ::zavik::nl_set_extack((extack), (msg), (attr))

// ---- The control block of a netlink buffer ------------------------------------------------------------

struct netlink_skb_parms {
  s32 creds_pid;
  u32 creds_uid;
  u32 creds_gid;
  u32 portid;     // of the sender
  u32 dst_group;  // 0 for a unicast
  u32 flags;
  sock *sk;       // the sender, for deliveries to kernel sockets
  bool nsid_is_set;
  s32 nsid;
};
static_assert(sizeof(netlink_skb_parms) <= sizeof(skbuff::cb), "fits the control area");
inline constexpr u32 NETLINK_SKB_DST = 0x8;
inline netlink_skb_parms &NETLINK_CB(const skbuff *skb) {
  return *reinterpret_cast<netlink_skb_parms *>(const_cast<char *>(skb->cb));
}

// ---- Kernel sockets --------------------------------------------------------------------------------

inline constexpr unsigned int NL_CFG_F_NONROOT_RECV = 0x1, NL_CFG_F_NONROOT_SEND = 0x2;

struct netlink_kernel_cfg {
  unsigned int groups;
  unsigned int flags;
  void (*input)(skbuff *skb);
  mutex *cb_mutex;
  int (*bind)(net *n, int group);
  void (*unbind)(net *n, int group);
  bool (*compare)(net *n, sock *sk);
};

// The kernel socket of protocol unit (0..31) with the protocol registered,
// or NULL.
sock *__netlink_kernel_create(net *n, int unit, module *mod, netlink_kernel_cfg *cfg);
inline sock *netlink_kernel_create(net *n, int unit, netlink_kernel_cfg *cfg) {
  return __netlink_kernel_create(n, unit, nullptr, cfg);
}
void netlink_kernel_release(sock *sk);

// Each consumes the buffer. Unicast returns the bytes delivered or an error;
// broadcast 0, -ESRCH (nobody took it) or -ENOBUFS.
int netlink_unicast(sock *ssk, skbuff *skb, u32 portid, int nonblock);
int netlink_broadcast(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t allocation);
int netlink_broadcast_filtered(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(sock *dsk, skbuff *skb, void *data), void *filter_data);
// Multicast to group, leaving out the socket bound to portid; 0 once
// somebody received it.
int nlmsg_multicast_excluding(sock *sk, skbuff *skb, u32 portid, unsigned int group, gfp_t flags);
inline int nlmsg_multicast(sock *sk, skbuff *skb, u32 portid, unsigned int group, gfp_t flags) {
  return nlmsg_multicast_excluding(sk, skb, portid, group, flags);
}
int nlmsg_notify(sock *sk, skbuff *skb, u32 portid, unsigned int group, int report, gfp_t flags);
inline int nlmsg_unicast(sock *sk, skbuff *skb, u32 portid) {
  int err = netlink_unicast(sk, skb, portid, 1);
  return err > 0 ? 0 : err;
}
int netlink_has_listeners(sock *sk, unsigned int group);
int netlink_set_err(sock *ssk, u32 portid, u32 group, int code);
int netlink_change_ngroups(sock *sk, unsigned int groups);
void __netlink_clear_multicast_users(sock *sk, unsigned int group);

// The request loop of kernel input callbacks and its acknowledgement.
int netlink_rcv_skb(skbuff *skb, int (*cb)(skbuff *, nlmsghdr *, netlink_ext_ack *));
void netlink_ack(skbuff *in_skb, nlmsghdr *nlh, int err, const netlink_ext_ack *extack);

bool netlink_capable(const skbuff *skb, int cap);
bool netlink_net_capable(const skbuff *skb, int cap);
bool netlink_ns_capable(const skbuff *skb, user_namespace *ns, int cap);

struct netlink_notify {
  struct net *net;
  u32 portid;
  int protocol;
};
int netlink_register_notifier(notifier_block *nb);
int netlink_unregister_notifier(notifier_block *nb);

struct netlink_tap {
  net_device *dev;
  struct module *module;
  list_head list;
};
int netlink_add_tap(netlink_tap *nt);
int netlink_remove_tap(netlink_tap *nt);

sock *netlink_getsockbyfilp(file *filp);
int netlink_attachskb(sock *sk, skbuff *skb, long *timeo, sock *ssk);
int netlink_sendskb(sock *sk, skbuff *skb);
void netlink_detachskb(sock *sk, skbuff *skb);

void netlink_table_grab();
void netlink_table_ungrab();

// ---- Dumps -----------------------------------------------------------------------------------------

struct netlink_callback {
  skbuff *skb;
  const nlmsghdr *nlh;
  int (*start)(netlink_callback *cb);
  int (*dump)(skbuff *skb, netlink_callback *cb);
  int (*done)(netlink_callback *cb);
  void *data;
  struct module *module;
  u16 family;
  u16 min_dump_alloc;
  u32 prev_seq, seq;
  long args[6];
};

struct netlink_dump_control {
  int (*start)(netlink_callback *cb);
  int (*dump)(skbuff *skb, netlink_callback *cb);
  int (*done)(netlink_callback *cb);
  void *data;
  struct module *module;
  u16 min_dump_alloc;
};

// Starts a dump towards the sender of the request: -EINTR once started,
// else the error (the request then gets an error message).
int __netlink_dump_start(sock *ssk, skbuff *skb, const nlmsghdr *nlh, netlink_dump_control *control);
inline int netlink_dump_start(sock *ssk, skbuff *skb, const nlmsghdr *nlh, netlink_dump_control *control) {
  return __netlink_dump_start(ssk, skb, nlh, control);
}
// Marks the message inconsistent when the data changed since the last one.
inline void nl_dump_check_consistent(netlink_callback *cb, nlmsghdr *nlh) {
  if (cb->prev_seq && cb->seq != cb->prev_seq)
    nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
  cb->prev_seq = cb->seq;
}

}  // namespace zavik
