// IPv4 routing start-up, the route generations that make every cached
// routing decision stale at once, the net.ipv4.route settings and the
// identification field of outgoing IPv4 headers.
#include <net/ip_fib.h>
#include <net/route.h>

#include <zavik/errno.h>
#include <zavik/inetdevice.h>
#include <zavik/init.h>
#include <zavik/jiffies.h>
#include <zavik/panic.h>
#include <zavik/random.h>
#include <zavik/siphash.h>
#include <zavik/slab.h>

#include <net/arp.h>
#include <net/inetpeer.h>
#include <net/net_namespace.h>

namespace zavik {

// The settings of net.ipv4.route, in jiffies where they are times.
int ip_rt_gc_thresh = -1;
int ip_rt_max_size = 2147483647;
int ip_rt_gc_min_interval = HZ / 2;
int ip_rt_gc_timeout = 300 * HZ;
int ip_rt_gc_interval = 60 * HZ;
int ip_rt_redirect_load = HZ / 50;
int ip_rt_redirect_number = 9;
int ip_rt_redirect_silence = (HZ / 50) << (9 + 1);
int ip_rt_error_cost = HZ;
int ip_rt_error_burst = 5 * HZ;
int ip_rt_gc_elasticity = 8;
int ip_rt_mtu_expires = 10 * 60 * HZ;
int ip_rt_min_pmtu = 512 + 20 + 20;
int ip_rt_min_advmss = 256;

ip_rt_acct_record *ip_rt_acct;

void rt_cache_flush(net *n) { rt_genid_bump_ipv4(n); }

void ip_rt_multicast_event(in_device *in_dev) { rt_cache_flush(dev_net(in_dev->dev)); }

// ---- Identifiers ------------------------------------------------------------------------------------

namespace {

constexpr u32 IP_IDENTS_SZ = 2048;
atomic_t *ip_idents;
u32 *ip_tstamps;

}  // namespace

siphash_key_t ip_id_key;  // of the one namespace; all zero until first use

u32 ip_idents_reserve(u32 hash, int segs) {
  u32 bucket = hash % IP_IDENTS_SZ;
  atomic_t *p_id = ip_idents + bucket;
  u32 *p_tstamp = ip_tstamps + bucket;
  u32 old = __atomic_load_n(p_tstamp, __ATOMIC_RELAXED);
  u32 now = static_cast<u32>(jiffies);
  u32 delta = 0;
  // A bucket unused for a while jumps by an amount nobody can predict.
  if (old != now && __atomic_compare_exchange_n(p_tstamp, &old, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
    delta = static_cast<u32>((static_cast<u64>(prandom_u32()) * (now - old)) >> 32);
  return static_cast<u32>(atomic_add_return(static_cast<int>(segs + delta), p_id)) - static_cast<u32>(segs);
}

void __ip_select_ident(net *, iphdr_id_fields *iph, int segs) {
  if (!ip_id_key.key[0] && !ip_id_key.key[1])
    get_random_bytes(&ip_id_key, sizeof(ip_id_key));
  u32 hash = static_cast<u32>(siphash_3u32(iph->daddr, iph->saddr, iph->protocol, &ip_id_key));
  u32 id = ip_idents_reserve(hash, segs);
  iph->id = cpu_to_be16(static_cast<u16>(id));
}

namespace {

void rt_genid_init(net *n) {
  fib_netns *fn = net_fib(n);
  atomic_set(&fn->rt_genid, 0);
  atomic_set(&fn->fnhe_genid, 0);
  atomic_set(&fn->dev_addr_genid, static_cast<int>(get_random_u32()));
}

}  // namespace

void ip_rt_init() {
  ip_idents = static_cast<atomic_t *>(kmalloc(IP_IDENTS_SZ * sizeof(*ip_idents), GFP_KERNEL));
  if (!ip_idents)
    panic("IP: failed to allocate ip_idents\n");
  get_random_bytes(ip_idents, IP_IDENTS_SZ * sizeof(*ip_idents));
  ip_tstamps = static_cast<u32 *>(kcalloc(IP_IDENTS_SZ, sizeof(*ip_tstamps), GFP_KERNEL));
  if (!ip_tstamps)
    panic("IP: failed to allocate ip_tstamps\n");
  ip_rt_acct = static_cast<ip_rt_acct_record *>(kcalloc(IP_RT_ACCT_CLASSES, sizeof(*ip_rt_acct), GFP_KERNEL));
  if (!ip_rt_acct)
    panic("IP: failed to allocate ip_rt_acct\n");
  ip_rt_dst_ops_init();
  rt_genid_init(&init_net);
  devinet_init();
  ip_fib_init();
  ip_rt_getroute_init();
  inet_initpeers();
  (void)ipv4_inetpeer_init(&init_net);
  ip_static_sysctl_init();
}

}  // namespace zavik
