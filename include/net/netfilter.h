// The packet-filter hook core: registration records, the sorted immutable
// arrays of each hook point, the walk that runs them on a packet, and the
// check the IPv4 and IPv6 hook points make before it.
#pragma once

#include <zavik/netdevice.h>
#include <zavik/rcupdate.h>
#include <zavik/skbuff.h>

#include <net/dst.h>
#include <net/net_namespace.h>

namespace zavik {

struct net;
struct sock;
struct nf_hook_state;

inline constexpr u8 NFPROTO_UNSPEC = 0;
inline constexpr u8 NFPROTO_INET = 1;
inline constexpr u8 NFPROTO_IPV4 = 2;
inline constexpr u8 NFPROTO_NETDEV = 5;
inline constexpr u8 NFPROTO_IPV6 = 10;
// The hook points of IPv4 and IPv6.
inline constexpr unsigned int NF_INET_PRE_ROUTING = 0, NF_INET_LOCAL_IN = 1, NF_INET_FORWARD = 2,
                              NF_INET_LOCAL_OUT = 3, NF_INET_POST_ROUTING = 4;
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

// ---- The check at the IPv4 and IPv6 hook points ---------------------------------------------

// Walks the hook list e (not empty) of point hook of IP family pf with the
// state the point gives: 1 when the caller goes on with okfn, else the
// verdict (the hooks then own the packet). Out of line, so that the inline
// check below leaves only the empty-list test on the fast paths; n, sk and
// skb come first, where the hook points' own functions take them, so that
// no register moves before the test.
int nf_inet_hook_slow(net *n, sock *sk, skbuff *skb, nf_hook_entries *e, u8 pf, unsigned int hook, net_device *in,
                      net_device *out, int (*okfn)(net *, sock *, skbuff *));

// The hooks of point hook of IP family pf, or NULL when none is
// registered; the family is the template parameter, so that the choice of
// its array costs nothing.
template <u8 pf>
__always_inline nf_hook_entries *nf_inet_hook_head(net *n, unsigned int hook) {
  static_assert(pf == NFPROTO_IPV4 || pf == NFPROTO_IPV6, "the IP families' hook points only");
  nf_hook_entries *const *heads = pf == NFPROTO_IPV4 ? n->nf_hooks_ipv4 : n->nf_hooks_ipv6;
  return rcu_dereference(heads[hook]);
}

// The check every IPv4 and IPv6 hook point makes: 1 at once when no hook
// is registered at point hook of family pf (a load and a test), else the
// walk's result.
template <u8 pf>
__always_inline int nf_inet_hook_run(unsigned int hook, net *n, sock *sk, skbuff *skb, net_device *in,
                                     net_device *out, int (*okfn)(net *, sock *, skbuff *)) {
  nf_hook_entries *e = nf_inet_hook_head<pf>(n, hook);
  if (!e)
    return 1;
  return nf_inet_hook_slow(n, sk, skb, e, pf, hook, in, out, okfn);
}

// The same for the local-out point, whose output device is the route's: it
// is read only once a hook is registered (the head's load is volatile, so
// the compiler cannot defer an argument's loads past it), and a send
// without hooks pays only the test.
template <u8 pf>
__always_inline int nf_inet_local_out(net *n, sock *sk, skbuff *skb, int (*okfn)(net *, sock *, skbuff *)) {
  nf_hook_entries *e = nf_inet_hook_head<pf>(n, NF_INET_LOCAL_OUT);
  if (!e)
    return 1;
  return nf_inet_hook_slow(n, sk, skb, e, pf, NF_INET_LOCAL_OUT, nullptr, skb_dst(skb)->dev, okfn);
}

// Runs point hook of family pf, then okfn when the hooks let the packet on:
// okfn's result, or the verdict.
template <u8 pf>
__always_inline int nf_inet_hook(unsigned int hook, net *n, sock *sk, skbuff *skb, net_device *in, net_device *out,
                                 int (*okfn)(net *, sock *, skbuff *)) {
  int ret = nf_inet_hook_run<pf>(hook, n, sk, skb, in, out, okfn);
  if (ret != 1)
    return ret;
  return okfn(n, sk, skb);
}

}  // namespace zavik
