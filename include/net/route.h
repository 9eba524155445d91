// IPv4 routes beyond the tables: the settings of net.ipv4.route and the
// identification field of outgoing headers.
#pragma once

#include <zavik/byteorder.h>
#include <zavik/types.h>

namespace zavik {

struct net;

extern int ip_rt_gc_thresh, ip_rt_max_size, ip_rt_gc_min_interval, ip_rt_gc_timeout, ip_rt_gc_interval,
    ip_rt_redirect_load, ip_rt_redirect_number, ip_rt_redirect_silence, ip_rt_error_cost, ip_rt_error_burst,
    ip_rt_gc_elasticity, ip_rt_mtu_expires, ip_rt_min_pmtu, ip_rt_min_advmss;

// The fields of an IPv4 header that choosing its identification reads and
// writes.
struct iphdr_id_fields {
  __be16 id;
  u8 protocol;
  __be32 saddr;
  __be32 daddr;
};

// Registers the net.ipv4.route table.
void ip_static_sysctl_init();

// The first of segs consecutive identifiers of hash's bucket.
u32 ip_idents_reserve(u32 hash, int segs);
// Writes the identification for (daddr, saddr, protocol), network order.
void __ip_select_ident(net *n, iphdr_id_fields *iph, int segs);

}  // namespace zavik
