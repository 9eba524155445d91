// The netlink socket record and the protocol table, shared by the socket
// family and the generic-netlink registry.
#pragma once

#include <net/netlink.h>
#include <net/sock.h>
#include <zavik/list.h>
#include <zavik/rcupdate.h>
#include <zavik/wait.h>
#include <zavik/workqueue.h>

namespace zavik {

// netlink_sock flags.
inline constexpr u32 NETLINK_F_KERNEL_SOCKET = 0x1, NETLINK_F_RECV_PKTINFO = 0x2, NETLINK_F_BROADCAST_SEND_ERROR = 0x4,
                     NETLINK_F_RECV_NO_ENOBUFS = 0x8, NETLINK_F_LISTEN_ALL_NSID = 0x10, NETLINK_F_CAP_ACK = 0x20,
                     NETLINK_F_EXT_ACK = 0x40;
// state bits.
inline constexpr int NETLINK_S_CONGESTED = 0;
// sock::state of a connected socket.
inline constexpr u8 NETLINK_UNCONNECTED = 0, NETLINK_CONNECTED = 1;

struct netlink_sock {
  struct sock sk;
  u32 portid;
  u32 dst_portid;
  u32 dst_group;
  u32 flags;
  u32 subscriptions;
  u32 ngroups;
  u32 *groups;  // ngroups bits in 32-bit words; NULL until the first group operation
  unsigned long state;
  size_t max_recvmsg_len;
  wait_queue_head wait;
  bool bound;
  bool cb_running;
  int dump_done_errno;
  netlink_callback cb;
  mutex *cb_mutex;
  mutex cb_def_mutex;
  void (*netlink_rcv)(skbuff *skb);
  int (*netlink_bind)(net *n, int group);
  void (*netlink_unbind)(net *n, int group);
  module *module;
  hlist_node node;     // the port-id hash
  hlist_node mc_node;  // the protocol's multicast list
  rcu_head rcu;
  work_struct work;
  user_struct *user;  // charged with the receive queue (an unprivileged creator's), counted; or null
};

inline netlink_sock *nlk_sk(const struct sock *sk) {
  return reinterpret_cast<netlink_sock *>(const_cast<struct sock *>(sk));
}
inline bool netlink_is_kernel(const struct sock *sk) { return nlk_sk(sk)->flags & NETLINK_F_KERNEL_SOCKET; }
// Whether the socket's user has its share of netlink receive buffers: the
// socket then takes nothing more, as if its own buffer were full.
bool netlink_user_full(const struct sock *sk);

// The multicast groups some socket of the protocol joined, read without locks.
struct listeners {
  rcu_head rcu;
  u32 masks[];
};

inline constexpr int NL_HASH_BUCKETS = 64;

struct netlink_table {
  hlist_head hash[NL_HASH_BUCKETS];
  u32 hash_seed;
  hlist_head mc_list;
  listeners *listeners;
  unsigned int flags;
  unsigned int groups;
  mutex *cb_mutex;
  module *module;
  int (*bind)(net *n, int group);
  void (*unbind)(net *n, int group);
  bool (*compare)(net *n, sock *sk);
  int registered;
};

extern netlink_table *nl_table;

// Generic netlink waits for sockets that are being released.
extern atomic_t genl_sk_destructing_cnt;
extern wait_queue_head genl_sk_destructing_waitq;

// Shared with the dump code.
int netlink_dump(struct sock *sk);
void netlink_queue_dump_skb(struct sock *sk, skbuff *skb);
void netlink_set_owner(skbuff *skb, struct sock *sk);
struct sock *netlink_lookup_sock(net *n, int protocol, u32 portid);

inline unsigned int nl_group_words(unsigned int groups) { return (groups + 31) / 32; }

}  // namespace zavik
