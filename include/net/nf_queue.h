// Packets a hook handed to a queue handler, the family-independent route
// and checksum helpers of packet-filter modules, and the socket-option
// ranges those modules claim.
#pragma once

#include <net/flow.h>
#include <net/netfilter.h>
#include <zavik/list.h>

namespace zavik {

struct dst_entry;
struct module;
struct sock;

// The header values and mark of a locally sent packet when it was queued,
// so that re-injection can tell whether a module changed them.
struct nf_queue_route_key4 {
  __be32 daddr;
  __be32 saddr;
  u8 tos;
  u32 mark;
};
struct nf_queue_route_key6 {
  u8 daddr[16];
  u8 saddr[16];
  u32 mark;
};

struct nf_queue_entry {
  list_head list;
  skbuff *skb;
  u32 id;
  u32 hook_index;
  nf_hook_state state;
  u16 size;  // the record and its route key
  // The family's route key follows.
};

// The route key behind an entry (valid for the families that save one).
inline void *nf_queue_entry_reroute(nf_queue_entry *e) { return e + 1; }

struct nf_queue_handler {
  // Takes the entry (0) or refuses it (a negative error).
  int (*enqueue)(nf_queue_entry *entry, unsigned int queuenum);
  // Drops every held packet that may refer to a hook being removed.
  void (*nf_hook_drop)(net *n);
};

void nf_register_queue_handler(net *n, const nf_queue_handler *qh);
void nf_unregister_queue_handler(net *n);
void nf_queue_nf_hook_drop(net *n);
void nf_queue_entry_get_refs(nf_queue_entry *entry);
void nf_queue_entry_release_refs(nf_queue_entry *entry);
// The queue verdict of the hook at index of entries: 1 when the walk goes
// on with the next hook, 0 when the packet was queued or freed.
int nf_queue(skbuff *skb, nf_hook_state *state, const nf_hook_entries *entries, unsigned int index,
             unsigned int verdict);
// Gives a queued packet back with a verdict and frees the entry.
void nf_reinject(nf_queue_entry *entry, unsigned int verdict);

// ---- Route and checksum helpers ----------------------------------------------------------------

// The operations only IPv6 provides; NULL until IPv6 starts.
struct nf_ipv6_ops_table {
  int (*chk_addr)(net *n, const u8 *addr, const net_device *dev, int strict);
  int (*route_input)(skbuff *skb);
  int (*fragment)(net *n, sock *sk, skbuff *skb, int (*output)(net *, sock *, skbuff *));
  u16 (*checksum)(skbuff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
  u16 (*checksum_partial)(skbuff *skb, unsigned int hook, unsigned int dataoff, unsigned int len, u8 protocol);
  int (*route)(net *n, dst_entry **dst, flowi6 *fl, bool strict);
  int (*reroute)(skbuff *skb, const nf_queue_entry *entry);
};
extern const nf_ipv6_ops_table *nf_ipv6_ops;

// 0 when the transport checksum is good or needs no check.
u16 nf_checksum(skbuff *skb, unsigned int hook, unsigned int dataoff, u8 protocol, u8 family);
u16 nf_checksum_partial(skbuff *skb, unsigned int hook, unsigned int dataoff, unsigned int len, u8 protocol,
                        u8 family);
// fl is a flowi4 for IPv4 and a flowi6 for IPv6; 0 or a negative error.
int nf_route(net *n, dst_entry **dst, void *fl, bool strict, u8 family);
int nf_reroute(skbuff *skb, nf_queue_entry *entry);

u16 nf_ip_checksum(skbuff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
u16 nf_ip_checksum_partial(skbuff *skb, unsigned int hook, unsigned int dataoff, unsigned int len, u8 protocol);
int nf_ip_route(net *n, dst_entry **dst, flowi4 *fl, bool strict);
int nf_ip_reroute(skbuff *skb, const nf_queue_entry *entry);
u16 nf_ip6_checksum(skbuff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
u16 nf_ip6_checksum_partial(skbuff *skb, unsigned int hook, unsigned int dataoff, unsigned int len, u8 protocol);
// Routes a locally sent IPv4 packet again after its header or mark changed
// (addr_type 0: the type of its source address); 0 or a negative error.
int ip_route_me_harder(net *n, sock *sk, skbuff *skb, unsigned int addr_type);
// Routes a locally sent IPv6 packet again after its addresses or mark changed.
int ip6_route_me_harder(net *n, sock *sk, skbuff *skb);

// ---- Socket-option ranges ----------------------------------------------------------------------

// Options min <= option < max of each direction, for one family.
struct nf_sockopt_ops {
  list_head list;
  u8 pf;
  int set_optmin;
  int set_optmax;
  int (*set)(sock *sk, int optval, void __user *user, unsigned int len);
  int get_optmin;
  int get_optmax;
  int (*get)(sock *sk, int optval, void __user *user, int *len);
  module *owner;
};

int nf_register_sockopt(nf_sockopt_ops *reg);
void nf_unregister_sockopt(nf_sockopt_ops *reg);
int nf_setsockopt(sock *sk, u8 pf, int optval, char __user *opt, unsigned int len);
int nf_getsockopt(sock *sk, u8 pf, int optval, char __user *opt, int *len);

}  // namespace zavik
