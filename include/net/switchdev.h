// The switch offload layer: bridge state pushed down to ports of a hardware
// switch through a device's operation table, in a prepare and a commit
// phase, now or deferred to process context; devices without a table pass
// requests to the devices below them.
#pragma once

#include <zavik/list.h>
#include <zavik/netdevice.h>
#include <zavik/notifier.h>
#include <zavik/types.h>

namespace zavik {

// Requests travel as tagged records: a caller fills a switchdev_attr, or an object struct that
// embeds switchdev_obj, and hands it to the switchdev_port_* functions, whose counterparts in
// switchdev_ops a driver supplies. The id in the record tells the receiver which union member or
// enclosing struct to read. Setting an attribute and adding an object involve a switchdev_trans,
// while reading and deleting do not. Forwarding-database events take a separate path, through the
// notifier functions.
inline constexpr u32 SWITCHDEV_F_NO_RECURSE = 1u << 0;
inline constexpr u32 SWITCHDEV_F_SKIP_EOPNOTSUPP = 1u << 1;
inline constexpr u32 SWITCHDEV_F_DEFER = 1u << 2;

struct switchdev_trans_item {
  list_head list;
  void *data;
  void (*destructor)(const void *data);
};

struct switchdev_trans {
  list_head item_list;
  bool ph_prepare;
};
// The two phase tests are not opposites: with a null trans both return false, so the negation of
// one must not stand in for the other.
inline bool switchdev_trans_ph_prepare(const switchdev_trans *trans) { return trans && trans->ph_prepare; }
inline bool switchdev_trans_ph_commit(const switchdev_trans *trans) { return trans && !trans->ph_prepare; }

enum switchdev_attr_id : int {
  SWITCHDEV_ATTR_ID_UNDEFINED,
  SWITCHDEV_ATTR_ID_PORT_PARENT_ID,
  SWITCHDEV_ATTR_ID_PORT_STP_STATE,
  SWITCHDEV_ATTR_ID_PORT_BRIDGE_FLAGS,
  SWITCHDEV_ATTR_ID_PORT_BRIDGE_FLAGS_SUPPORT,
  SWITCHDEV_ATTR_ID_PORT_MROUTER,
  SWITCHDEV_ATTR_ID_BRIDGE_AGEING_TIME,
  SWITCHDEV_ATTR_ID_BRIDGE_VLAN_FILTERING,
  SWITCHDEV_ATTR_ID_BRIDGE_MC_DISABLED,
};

struct switchdev_attr {
  net_device *orig_dev;
  switchdev_attr_id id;
  u32 flags;
  void *complete_priv;
  void (*complete)(net_device *dev, int err, void *priv);
  // The members share storage, so only the one matching id may be read. brport_flags and
  // brport_flags_support even have the same type, which leaves id as the sole difference.
  union {
    netdev_phys_item_id ppid;
    u8 stp_state;
    unsigned long brport_flags;
    unsigned long brport_flags_support;
    bool mrouter;
    long ageing_time;  // clock ticks
    bool vlan_filtering;
    bool mc_disabled;
  } u;
};

enum switchdev_obj_id : int {
  SWITCHDEV_OBJ_ID_UNDEFINED,
  SWITCHDEV_OBJ_ID_PORT_VLAN,
  SWITCHDEV_OBJ_ID_PORT_MDB,
};

struct switchdev_obj {
  net_device *orig_dev;
  switchdev_obj_id id;
  u32 flags;
  void *complete_priv;
  void (*complete)(net_device *dev, int err, void *priv);
};

struct switchdev_obj_port_vlan {
  // Callbacks receive a pointer to this base, from which the enclosing struct is recovered by id.
  // Copying just a switchdev_obj would therefore lose the VLAN fields.
  switchdev_obj obj;
  // Distinct from the 32-bit obj.flags.
  u16 flags;
  u16 vid_begin;
  u16 vid_end;
};

struct switchdev_obj_port_mdb {
  switchdev_obj obj;
  unsigned char addr[6];
  u16 vid;
};

struct switchdev_ops {
  int (*switchdev_port_attr_get)(net_device *dev, switchdev_attr *attr);
  int (*switchdev_port_attr_set)(net_device *dev, const switchdev_attr *attr, switchdev_trans *trans);
  int (*switchdev_port_obj_add)(net_device *dev, const switchdev_obj *obj, switchdev_trans *trans);
  int (*switchdev_port_obj_del)(net_device *dev, const switchdev_obj *obj);
};

// Notifier events carry a record that starts with this.
struct switchdev_notifier_info {
  net_device *dev;
};

// Forwarding-database events between switch drivers and the bridge.
enum switchdev_notifier_type : unsigned long {
  // Numbering starts at 1, so SWITCHDEV_FDB_OFFLOADED is 5 and 0 names no event.
  SWITCHDEV_FDB_ADD_TO_BRIDGE = 1,
  SWITCHDEV_FDB_DEL_TO_BRIDGE,
  SWITCHDEV_FDB_ADD_TO_DEVICE,
  SWITCHDEV_FDB_DEL_TO_DEVICE,
  SWITCHDEV_FDB_OFFLOADED,
};
struct switchdev_notifier_fdb_info {
  switchdev_notifier_info info;  // the port device
  // Copying the record copies this pointer, not the address bytes; a listener that defers its work
  // needs its own copy of them.
  const unsigned char *addr;
  u16 vid;
};

void switchdev_trans_item_enqueue(switchdev_trans *trans, void *data, void (*destructor)(const void *data),
                                  switchdev_trans_item *tritem);
void *switchdev_trans_item_dequeue(switchdev_trans *trans);
void switchdev_deferred_process();
int switchdev_port_attr_get(net_device *dev, switchdev_attr *attr);
int switchdev_port_attr_set(net_device *dev, const switchdev_attr *attr);
int switchdev_port_obj_add(net_device *dev, const switchdev_obj *obj);
int switchdev_port_obj_del(net_device *dev, const switchdev_obj *obj);
bool switchdev_port_same_parent_id(net_device *a, net_device *b);
int register_switchdev_notifier(notifier_block *nb);
int unregister_switchdev_notifier(notifier_block *nb);
int call_switchdev_notifiers(unsigned long val, net_device *dev, switchdev_notifier_info *info);

}  // namespace zavik
