// The services the bridge's portable sources call beyond the host library:
// the bridge's own control and snooping parts (as the kernel's stand-ins
// act without them), route-netlink notifications (none are read here) and
// the user-mode helper, which finds no "/sbin/bridge-stp" and records what
// it was asked to run; delayed work never comes due.
#include <zavik/errno.h>
#include <zavik/umh.h>
#include <net/dst.h>
#include <zavik/slab.h>
#include <host/services.h>

#include "../../../net/bridge/br_private.h"

namespace zavik {

// What the bridge last asked the user-mode helper to run.
struct umh_call {
  const char *path;
  const char *argv[4];
  int argc;
  bool envp_empty;
  int wait;
};


void rtnl_af_register(rtnl_af_ops *) {}
void rtnl_af_unregister(rtnl_af_ops *) {}
// A metadata route entry with one reference; the last release frees it.
dst_ops md_test_ops = {};
metadata_dst *metadata_dst_alloc(u8, metadata_type type, gfp_t) {
  auto *md = static_cast<metadata_dst *>(kzalloc(sizeof(metadata_dst), GFP_KERNEL));
  if (!md)
    return nullptr;
  md->dst.ops = &md_test_ops;
  atomic_set(&md->dst.__refcnt, 1);
  md->dst.flags = DST_METADATA;
  md->type = type;
  return md;
}
void dst_release(dst_entry *dst) {
  if (dst && atomic_dec_and_test(&dst->__refcnt) && dst->ops == &md_test_ops)
    kfree(reinterpret_cast<metadata_dst *>(reinterpret_cast<char *>(dst) - offsetof(metadata_dst, dst)));
}

int ndo_dflt_fdb_dump(skbuff *, netlink_callback *, net_device *, net_device *, int *) { return 0; }
int call_netevent_notifiers(unsigned long, void *) { return 0; }

umh_call last_umh_call;
int call_usermodehelper(const char *path, char **argv, char **envp, int wait) {
  umh_call &c = last_umh_call;
  c = {};
  c.path = path;
  for (int i = 0; argv[i] && i < 4; i++)
    c.argv[c.argc++] = argv[i];
  c.envp_empty = envp && !envp[0];
  c.wait = wait;
  return -ENOENT;
}

// The kernel services snooping uses beyond the host library. RCU-bh is the
// host's RCU; the IGMP validator finds the message behind the header and
// its type, and sets the transport header, without checksums.
void call_rcu_bh(rcu_head *head, rcu_callback_t func) { call_rcu(head, func); }
void rcu_barrier_bh() { (void)host::rcu_grace_period(); }
int try_to_del_timer_sync(timer_list *timer) { return del_timer(timer); }
int rtnl_unregister(int, int) { return 0; }
unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j * 10); }
unsigned long __msecs_to_jiffies(unsigned int m) { return (m + 9) / 10; }
__be32 inet_select_addr(const net_device *, __be32, int) { return 0; }
int ipv6_dev_get_saddr(net *, const net_device *, const in6_addr *, unsigned int, in6_addr *) {
  return -EADDRNOTAVAIL;
}
int ip_mc_check_igmp(skbuff *skb, skbuff **) {
  const u8 *iph = skb_network_header(skb);
  unsigned int hlen = (iph[0] & 0xfu) * 4u, tot = static_cast<unsigned int>((iph[2] << 8) | iph[3]);
  if (skb->len < tot || tot < hlen + 8)
    return -EINVAL;
  if (iph[9] != 2)
    return -ENOMSG;
  skb_set_transport_header(skb, static_cast<int>(hlen));
  switch (iph[hlen]) {
  case 0x11: case 0x12: case 0x16: case 0x17: case 0x22:
    return 0;
  default:
    return -ENOMSG;
  }
}

workqueue *system_long_wq;
void delayed_work_timer_fn(unsigned long) {}
bool queue_delayed_work_on(int, workqueue *, delayed_work *, unsigned long) { return false; }
bool mod_delayed_work_on(int, workqueue *, delayed_work *, unsigned long) { return false; }
bool cancel_delayed_work_sync(delayed_work *) { return false; }

}  // namespace zavik
