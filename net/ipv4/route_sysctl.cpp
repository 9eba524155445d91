// The net.ipv4.route settings: the route cache's limits and times, kept
// for compatibility where this system has no use for them, and "flush".
#include <net/ip_fib.h>
#include <net/route.h>

#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/sysctl.h>

#include <net/net_namespace.h>
#include <net/sysctl_net.h>

namespace zavik {

namespace {

// The written value is never read, so writing anything, even 0, flushes. Reads fail with -EINVAL.
int ipv4_sysctl_rtcache_flush(sysctl_table *, int write, void __user *, size_t *, loff_t *) {
  if (!write)
    return -EINVAL;
  rt_cache_flush(&init_net);
  // The first call covers cached routes; this one moves the separate generation of next-hop
  // exceptions, so both are renewed by a single write.
  fnhe_genid_bump(&init_net);
  return 0;
}

// The smallest MTU that IPv4 permits on a link. It is the lower limit for "min_pmtu": 68 is
// accepted, 67 is refused, and no upper limit is given.
int min_pmtu_floor = 68;

// gc_min_interval and gc_min_interval_ms are two views of one variable kept in jiffies, in seconds
// and in milliseconds, so a write to either shows in both. "flush" has no variable and is
// write-only (0200). The empty entry ends the table and must stay last.
sysctl_table ipv4_route_table[] = {
    {"gc_thresh", &ip_rt_gc_thresh, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"max_size", &ip_rt_max_size, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_min_interval", &ip_rt_gc_min_interval, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr,
     nullptr, nullptr},
    {"gc_min_interval_ms", &ip_rt_gc_min_interval, sizeof(int), 0644, nullptr, proc_dointvec_ms_jiffies, nullptr,
     nullptr, nullptr},
    {"gc_timeout", &ip_rt_gc_timeout, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"gc_interval", &ip_rt_gc_interval, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr,
     nullptr},
    {"redirect_load", &ip_rt_redirect_load, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"redirect_number", &ip_rt_redirect_number, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"redirect_silence", &ip_rt_redirect_silence, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"error_cost", &ip_rt_error_cost, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"error_burst", &ip_rt_error_burst, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_elasticity", &ip_rt_gc_elasticity, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"mtu_expires", &ip_rt_mtu_expires, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr,
     nullptr},
    {"min_pmtu", &ip_rt_min_pmtu, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &min_pmtu_floor,
     nullptr},
    {"min_adv_mss", &ip_rt_min_advmss, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"flush", nullptr, sizeof(int), 0200, nullptr, ipv4_sysctl_rtcache_flush, nullptr, nullptr, nullptr},
    {},
};

}  // namespace

// The result is dropped on purpose: if registration fails, the settings are absent but the
// variables keep their values and routing goes on.
void ip_static_sysctl_init() {
  // The global settings and the namespace's "flush" share one table: one namespace.
  (void)register_net_sysctl(&init_net, "net/ipv4/route", ipv4_route_table);
}

}  // namespace zavik
