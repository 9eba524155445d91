// The services the bridge's portable sources call beyond the host library:
// the bridge's own control and snooping parts (as the kernel's stand-ins
// act without them), route-netlink notifications (none are read here) and
// the user-mode helper, which finds no "/sbin/bridge-stp" and records what
// it was asked to run; delayed work never comes due.
#include <zavik/errno.h>
#include <zavik/umh.h>
#include <net/dst.h>
#include <zavik/slab.h>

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


void br_multicast_init(net_bridge *) {}
int br_multicast_init_stats(net_bridge *) { return 0; }
void br_multicast_uninit_stats(net_bridge *) {}
void br_multicast_dev_del(net_bridge *) {}
void br_multicast_open(net_bridge *) {}
void br_multicast_stop(net_bridge *) {}
int br_multicast_add_port(net_bridge_port *) { return 0; }
void br_multicast_del_port(net_bridge_port *) {}
void br_multicast_enable_port(net_bridge_port *) {}
void br_multicast_disable_port(net_bridge_port *) {}
int br_multicast_rcv(net_bridge *, net_bridge_port *, skbuff *, u16) { return 0; }
net_bridge_mdb_entry *br_mdb_get(net_bridge *, skbuff *, u16) { return nullptr; }
void br_multicast_flood(net_bridge_mdb_entry *, skbuff *skb, bool, bool) { kfree_skb(skb); }
bool br_multicast_querier_exists(net_bridge *, const skbuff *) { return false; }
bool br_multicast_is_router_or_host_joined(net_bridge *, const net_bridge_mdb_entry *) { return false; }
void br_multicast_count(net_bridge *, const net_bridge_port *, const skbuff *, u8, u8) {}

// Multicast settings: the snooping part is not in this test.
int br_multicast_set_router(net_bridge *, unsigned long) { return -EOPNOTSUPP; }
int br_multicast_toggle(net_bridge *, unsigned long) { return -EOPNOTSUPP; }
int br_multicast_set_querier(net_bridge *, unsigned long) { return -EOPNOTSUPP; }
int br_multicast_set_hash_max(net_bridge *, unsigned long) { return -EOPNOTSUPP; }
int br_multicast_set_igmp_version(net_bridge *, unsigned long) { return -EOPNOTSUPP; }
int br_multicast_set_mld_version(net_bridge *, unsigned long) { return -EOPNOTSUPP; }
int br_multicast_set_port_router(net_bridge_port *, unsigned long) { return -EOPNOTSUPP; }
int br_multicast_set_query_use_ifaddr(net_bridge *, unsigned long) { return -EOPNOTSUPP; }
int br_multicast_set_hash_elasticity(net_bridge *, unsigned long) { return -EOPNOTSUPP; }
int br_multicast_set_last_member_count(net_bridge *, unsigned long) { return -EOPNOTSUPP; }
int br_multicast_set_startup_query_count(net_bridge *, unsigned long) { return -EOPNOTSUPP; }
int br_multicast_set_stats_enabled(net_bridge *, unsigned long) { return -EOPNOTSUPP; }
int br_multicast_set_interval(net_bridge *, int, u64) { return -EOPNOTSUPP; }
int br_multicast_fill_info(skbuff *, const net_bridge *) { return 0; }
size_t br_multicast_fill_size() { return 0; }
u8 br_multicast_port_router(const net_bridge_port *) { return 1; }
void br_multicast_get_stats(const net_bridge *, const net_bridge_port *, void *) {}

void rtnl_af_register(rtnl_af_ops *) {}
void rtnl_af_unregister(rtnl_af_ops *) {}
// A metadata route entry with one reference; the last release frees it.
void md_destroy(dst_entry *) {}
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

workqueue *system_long_wq;
void delayed_work_timer_fn(unsigned long) {}
bool queue_delayed_work_on(int, workqueue *, delayed_work *, unsigned long) { return false; }
bool mod_delayed_work_on(int, workqueue *, delayed_work *, unsigned long) { return false; }
bool cancel_delayed_work_sync(delayed_work *) { return false; }

}  // namespace zavik
