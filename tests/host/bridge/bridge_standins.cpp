// The services the bridge's portable sources call beyond the host library:
// the bridge's own control and snooping parts (as the kernel's stand-ins
// act without them), route-netlink notifications (none are read here) and
// the user-mode helper, which finds no "/sbin/bridge-stp" and records what
// it was asked to run; delayed work never comes due.
#include <zavik/errno.h>
#include <zavik/umh.h>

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

rtnl_link_ops br_link_ops = {};

void br_ifinfo_notify(int, const net_bridge *, const net_bridge_port *) {}
int br_sysfs_addbr(net_device *) { return 0; }
void br_sysfs_delbr(net_device *) {}
int br_sysfs_addif(net_bridge_port *) { return 0; }
int br_sysfs_renameif(net_bridge_port *) { return 0; }
int br_old_dev_ioctl(net_device *, ifreq *, int) { return -EOPNOTSUPP; }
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
int nbp_switchdev_mark_set(net_bridge_port *) { return 0; }
void nbp_switchdev_frame_mark(const net_bridge_port *, skbuff *) {}
bool nbp_switchdev_allowed_egress(const net_bridge_port *, const skbuff *) { return true; }
void br_switchdev_fdb_notify(const net_bridge_fdb_entry *, int) {}
int br_handle_ingress_vlan_tunnel(skbuff *, net_bridge_port *, net_bridge_vlan_group *) { return 0; }
int br_handle_egress_vlan_tunnel(skbuff *, net_bridge_vlan *) { return 0; }
void br_vlan_tunnel_info_delete(net_bridge_vlan_group *, net_bridge_vlan *) {}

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
