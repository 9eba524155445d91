// The packet-filter hook core: registration records, the sorted immutable
// arrays of each hook point, and the walk that runs them on a packet.
#pragma once

#include <zavik/netdevice.h>
#include <zavik/rcupdate.h>
#include <zavik/skbuff.h>

namespace zavik {

struct net;
struct sock;
struct nf_hook_state;

inline constexpr u8 NFPROTO_UNSPEC = 0;
inline constexpr u8 NFPROTO_INET = 1;
inline constexpr u8 NFPROTO_IPV4 = 2;
inline constexpr u8 NFPROTO_NETDEV = 5;
inline constexpr u8 NFPROTO_IPV6 = 10;
inline constexpr unsigned int NF_INET_NUMHOOKS = 5;
inline constexpr unsigned int NF_NETDEV_INGRESS = 0;
inline constexpr unsigned int MAX_HOOK_COUNT = 1024;

inline constexpr unsigned int NF_DROP = 0;
inline constexpr unsigned int NF_ACCEPT = 1;
inline constexpr unsigned int NF_STOLEN = 2;
inline constexpr unsigned int NF_QUEUE = 3;
inline constexpr unsigned int NF_REPEAT = 4;
inline constexpr unsigned int NF_STOP = 5;
inline constexpr unsigned int NF_VERDICT_MASK = 0xff;
inline constexpr unsigned int NF_VERDICT_FLAG_QUEUE_BYPASS = 0x8000;
inline constexpr unsigned int NF_DROP_ERR(int err) { return (static_cast<unsigned int>(-err) << 16) | NF_DROP; }

using nf_hookfn = unsigned int (*)(void *priv, skbuff *skb, const nf_hook_state *state);

struct nf_hook_ops {
  nf_hookfn hook_fn;
  net_device *dev;
  void *priv;
  u8 family;
  bool exclusive;
  unsigned int hook_point;
  int priority;
};

struct nf_hook_entry {
  nf_hookfn hook;
  void *priv;
};

// One block: the count, the entries, then their records and the free record.
struct nf_hook_entries {
  u16 num_hook_entries;
  nf_hook_entry hooks[];
};

struct nf_hook_state {
  unsigned int hook_point;
  u8 family;
  net_device *in;
  net_device *out;
  sock *sk;
  net *net_;
  int (*okfn)(net *, sock *, skbuff *);
};

int nf_register_net_hook(net *n, const nf_hook_ops *reg);
void nf_unregister_net_hook(net *n, const nf_hook_ops *reg);
int nf_register_net_hooks(net *n, const nf_hook_ops *reg, unsigned int count);
void nf_unregister_net_hooks(net *n, const nf_hook_ops *reg, unsigned int count);
int nf_hook_slow(skbuff *skb, nf_hook_state *state, const nf_hook_entries *e, unsigned int i);
// The registration records of an array (behind its entries).
const nf_hook_ops **nf_hook_entries_get_hook_ops(const nf_hook_entries *e);
// The head of (family, hook point), or NULL when the point has no hooks.
nf_hook_entries *nf_hook_head(net *n, u8 family, unsigned int hook_point, net_device *dev);

}  // namespace zavik
