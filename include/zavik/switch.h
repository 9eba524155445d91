// Switch configuration: a switch driver describes its chip in a `switch_dev`
// (geometry, operations, three tables of named attributes) and registers
// it; user space reaches it through the generic netlink family "switch".
#pragma once

#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/types.h>

namespace zavik {

struct net_device;
struct switch_dev;
struct switch_attr;
struct switch_val;
struct switch_led_trigger;

// Value types, as on the wire.
enum switch_val_type : int {
  SWITCH_TYPE_UNSPEC = 0,
  SWITCH_TYPE_INT = 1,
  SWITCH_TYPE_STRING = 2,
  SWITCH_TYPE_PORTS = 3,
  SWITCH_TYPE_LINK = 4,
  SWITCH_TYPE_NOVAL = 5,
};

// Netlink commands and attributes of the "switch" family.
enum : u8 {
  SWITCH_CMD_UNSPEC,
  SWITCH_CMD_GET_SWITCH,
  SWITCH_CMD_NEW_ATTR,
  SWITCH_CMD_LIST_GLOBAL,
  SWITCH_CMD_GET_GLOBAL,
  SWITCH_CMD_SET_GLOBAL,
  SWITCH_CMD_LIST_PORT,
  SWITCH_CMD_GET_PORT,
  SWITCH_CMD_SET_PORT,
  SWITCH_CMD_LIST_VLAN,
  SWITCH_CMD_GET_VLAN,
  SWITCH_CMD_SET_VLAN,
};
enum : int {
  SWITCH_ATTR_UNSPEC,
  SWITCH_ATTR_TYPE,
  SWITCH_ATTR_ID,
  SWITCH_ATTR_DEV_NAME,
  SWITCH_ATTR_ALIAS,
  SWITCH_ATTR_NAME,
  SWITCH_ATTR_VLANS,
  SWITCH_ATTR_PORTS,
  SWITCH_ATTR_PORTMAP,
  SWITCH_ATTR_CPU_PORT,
  SWITCH_ATTR_OP_ID,
  SWITCH_ATTR_OP_TYPE,
  SWITCH_ATTR_OP_NAME,
  SWITCH_ATTR_OP_PORT,
  SWITCH_ATTR_OP_VLAN,
  SWITCH_ATTR_OP_VALUE_INT,
  SWITCH_ATTR_OP_VALUE_STR,
  SWITCH_ATTR_OP_VALUE_PORTS,
  SWITCH_ATTR_OP_VALUE_LINK,
  SWITCH_ATTR_OP_DESCRIPTION,
  SWITCH_ATTR_PORT,
  SWITCH_ATTR_MAX = SWITCH_ATTR_PORT,
};
// Inside a port-list entry, a link value and a port-map entry.
enum : int { SWITCH_PORT_UNSPEC, SWITCH_PORT_ID, SWITCH_PORT_FLAG_TAGGED };
enum : int {
  SWITCH_LINK_UNSPEC,
  SWITCH_LINK_FLAG_LINK,
  SWITCH_LINK_FLAG_DUPLEX,
  SWITCH_LINK_FLAG_ANEG,
  SWITCH_LINK_FLAG_TX_FLOW,
  SWITCH_LINK_FLAG_RX_FLOW,
  SWITCH_LINK_SPEED,
  SWITCH_LINK_FLAG_EEE_100BASET,
  SWITCH_LINK_FLAG_EEE_1000BASET,
  SWITCH_LINK_ATTR_MAX = SWITCH_LINK_FLAG_EEE_1000BASET,
};
enum : int { SWITCH_PORTMAP_UNSPEC, SWITCH_PORTMAP_SEGMENT, SWITCH_PORTMAP_VIRT };

inline constexpr u32 SWITCH_PORT_FLAG_TAGGED_BIT = 2;
inline constexpr u32 SWITCH_LINK_EEE_100 = 0x8, SWITCH_LINK_EEE_1000 = 0x20;
// Built-in attributes are numbered from here; driver attributes by index.
inline constexpr int SWITCH_ATTR_DEFAULTS_OFFSET = 0x1000;
inline constexpr int SWITCH_NAME_LEN = 16;

struct switch_port {
  u32 id;
  u32 flags;
};

struct switch_port_link {
  bool link;
  bool duplex;
  bool aneg;
  bool tx_flow;
  bool rx_flow;
  int speed;  // Mbit/s, 0 unknown
  u32 eee;
};

struct switch_port_stats {
  u64 tx_bytes;
  u64 rx_bytes;
};

struct switch_portmap {
  u32 virt;
  const char *s;
};

struct switch_val {
  const switch_attr *attr;
  u32 port_vlan;  // the port or VLAN the request names
  u32 len;        // entries of a port list
  union {
    const char *s;
    u32 i;
    switch_port *ports;
    switch_port_link *link;
  } value;
};

struct switch_attr {
  int disabled;
  int type;
  const char *name;
  const char *description;
  int (*set)(switch_dev *dev, const switch_attr *attr, switch_val *val);
  int (*get)(switch_dev *dev, const switch_attr *attr, switch_val *val);
  // For the driver's own use.
  int id;
  int ofs;
  int max;
};

struct switch_attrlist {
  int n_attr;
  const switch_attr *attr;
};

struct switch_dev_ops {
  switch_attrlist attr_global, attr_port, attr_vlan;
  int (*get_vlan_ports)(switch_dev *dev, switch_val *val);
  int (*set_vlan_ports)(switch_dev *dev, switch_val *val);
  int (*get_port_pvid)(switch_dev *dev, int port, int *val);
  int (*set_port_pvid)(switch_dev *dev, int port, int val);
  int (*apply_config)(switch_dev *dev);
  int (*reset_switch)(switch_dev *dev);
  int (*get_port_link)(switch_dev *dev, int port, switch_port_link *link);
  int (*set_port_link)(switch_dev *dev, int port, switch_port_link *link);
  int (*get_port_stats)(switch_dev *dev, int port, switch_port_stats *stats);
  int (*phy_read16)(switch_dev *dev, int addr, u8 reg, u16 *value);
  int (*phy_write16)(switch_dev *dev, int addr, u8 reg, u16 value);
};

// Bits of the built-in attribute bitmaps.
inline constexpr unsigned long SWITCH_BUILTIN_APPLY = 1ul << 0, SWITCH_BUILTIN_RESET = 1ul << 1;
inline constexpr unsigned long SWITCH_BUILTIN_PVID = 1ul << 0, SWITCH_BUILTIN_LINK = 1ul << 1;
inline constexpr unsigned long SWITCH_BUILTIN_PORTS = 1ul << 0;

struct switch_dev {
  const switch_dev_ops *ops;
  char devname[SWITCH_NAME_LEN];
  const char *name;
  const char *alias;
  net_device *netdev;
  unsigned int ports;
  unsigned int vlans;
  unsigned int cpu_port;
  unsigned int id;
  list_head dev_list;
  unsigned long def_global, def_port, def_vlan;
  mutex sw_mutex;
  switch_port *portbuf;
  switch_portmap *portmap;
  switch_port_link linkbuf;
  char buf[128];
  switch_led_trigger *led_trigger;
};

[[nodiscard]] int register_switch(switch_dev *dev, net_device *netdev);
void unregister_switch(switch_dev *dev);
// A `set_port_link` for drivers whose port PHYs take standard control words
// through `phy_write16`.
int switch_generic_set_link(switch_dev *dev, int port, switch_port_link *link);

// ---- Inside the framework ---------------------------------------------------

// The built-in attribute tables of each kind, in bitmap order.
extern const switch_attr swconfig_default_global[2];
extern const switch_attr swconfig_default_port[2];
extern const switch_attr swconfig_default_vlan[1];
// The driver's list and the built-in table of the kind a command names.
struct swconfig_tables {
  const switch_attrlist *list;
  const switch_attr *builtin;
  int n_builtin;
  unsigned long mask;  // the built-in attributes offered
};
bool swconfig_attr_tables(switch_dev *dev, u8 cmd, swconfig_tables *t);
// The attribute a get or set names: kind from the command, then the id
// (driver index or built-in number); NULL when there is none.
const switch_attr *swconfig_lookup_attr(switch_dev *dev, u8 cmd, int id);
// Locked lookup of a registered switch by id: returned with `sw_mutex` held.
switch_dev *swconfig_get_dev_by_id(u32 id);
// Runs fn under the global list lock for each registered switch from index
// `skip` on; stops at the first non-zero return, which it gives back.
int swconfig_for_each_dev(int skip, int (*fn)(switch_dev *dev, int idx, void *arg), void *arg);

// The port LED trigger: registered for a switch with `get_port_link`.
int swconfig_trig_init(switch_dev *dev);
void swconfig_trig_cleanup(switch_dev *dev);
// The "mode" file's words: parse fills *mode (bit 0 link, 1 tx, 2 rx) or
// gives -EINVAL; format writes the reading with its newline.
inline constexpr u8 SWCONFIG_LED_MODE_LINK = 1, SWCONFIG_LED_MODE_TX = 2, SWCONFIG_LED_MODE_RX = 4;
int swconfig_led_mode_parse(const char *buf, size_t size, u8 *mode);
int swconfig_led_mode_format(u8 mode, char *buf, size_t size);

}  // namespace zavik
