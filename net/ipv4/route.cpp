// IPv4 routing start-up and the route generations: every FIB, address and
// device change moves the generation, which makes every cached routing
// decision stale at its next check.
#include <net/ip_fib.h>

#include <zavik/inetdevice.h>
#include <zavik/init.h>
#include <zavik/random.h>

#include <net/arp.h>
#include <net/inetpeer.h>
#include <net/net_namespace.h>

namespace zavik {

void rt_cache_flush(net *n) { rt_genid_bump_ipv4(n); }

// FIXME: move the device's uncached routes to loopback (`rt_add_uncached_list`)
// once route entries exist; until then no route holds a device.
void rt_flush_dev(net_device *) {}

namespace {

void rt_genid_init(net *n) {
  fib_netns *fn = net_fib(n);
  atomic_set(&fn->rt_genid, 0);
  atomic_set(&fn->fnhe_genid, 0);
  atomic_set(&fn->dev_addr_genid, static_cast<int>(get_random_u32()));
}

}  // namespace

void ip_rt_init() {
  rt_genid_init(&init_net);
  devinet_init();
  ip_fib_init();
  inet_initpeers();
  (void)ipv4_inetpeer_init(&init_net);
}

namespace {

// Until the IPv4 start-up runs it: the ARP table, then routing with the
// device state of every device, present and future.
[[maybe_unused]] int ip_rt_start() {
  arp_tbl_init();
  ip_rt_init();
  return 0;
}

}  // namespace

subsys_initcall(ip_rt_start);

}  // namespace zavik
