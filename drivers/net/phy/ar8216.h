// The AR8216-family switch core and its chip operations, shared by the
// AR8216/AR8236/AR8316 code (ar8216.cpp) and the AR8327/AR8337 code
// (ar8327.cpp).
#pragma once

#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/phy.h>
#include <zavik/switch.h>
#include <zavik/types.h>
#include <zavik/workqueue.h>

namespace zavik {

// Ties the software state of a switch to the operations of its chip. One ar8xxx_priv stands for
// one switch; it embeds the switch_dev that the switch framework passes around, and its chip
// pointer leads to an ar8xxx_chip table of register addresses and callbacks. Handlers get from the
// switch_dev back to the priv with swdev_to_ar8xxx. VLAN, PVID and mirror settings are kept in the
// priv, and callbacks such as setup_port, vtu_load_vlan and set_mirror_regs turn them into
// register values.
inline constexpr u32 AR8XXX_CAP_GIGE = 1u << 0, AR8XXX_CAP_MIB_COUNTERS = 1u << 1;
inline constexpr int AR8XXX_NUM_PORTS = 7;  // the most any chip has
inline constexpr int AR8XXX_NUM_PHYS = 5;
inline constexpr int AR8XXX_MAX_VLANS = 4096;
// Sizes both arl_table and arl_buf in ar8xxx_priv, so a larger value grows the two together; 100
// records make arl_buf 100 * 32 + 256 = 3456 bytes.
inline constexpr int AR8XXX_NUM_ARL_RECORDS = 100;

// Chip versions (control register bits 8-15).
inline constexpr u8 AR8XXX_VER_AR8216 = 0x01, AR8XXX_VER_AR8236 = 0x03, AR8XXX_VER_AR8316 = 0x10,
                    AR8XXX_VER_AR8327 = 0x12, AR8XXX_VER_AR8337 = 0x13;

// Common registers of the family.
inline constexpr u32 AR8216_REG_CTRL = 0x000;
// A control word ending in 0x1202 splits into version 0x12, an AR8327, and revision 2, the kind of
// number ar8327_phy_fixup switches on.
inline constexpr u32 AR8216_CTRL_REVISION = 0xff, AR8216_CTRL_VERSION_S = 8, AR8216_CTRL_RESET = 1u << 31;
inline constexpr u32 AR8216_PORT_STATUS_SPEED = 3, AR8216_PORT_STATUS_TXMAC = 1u << 2,
                     AR8216_PORT_STATUS_RXMAC = 1u << 3, AR8216_PORT_STATUS_TXFLOW = 1u << 4,
                     AR8216_PORT_STATUS_RXFLOW = 1u << 5, AR8216_PORT_STATUS_DUPLEX = 1u << 6,
                     AR8216_PORT_STATUS_LINK_UP = 1u << 8, AR8216_PORT_STATUS_LINK_AUTO = 1u << 9;
// The FLUSH and CAPTURE codes are plain numbers that still need shifting by AR8216_MIB_FUNC_S,
// while the BUSY and EN bits are already in place: a capture is 3u << 24, or 0x03000000.
inline constexpr u32 AR8216_MIB_FUNC_S = 24, AR8216_MIB_FUNC = 7u << AR8216_MIB_FUNC_S,
                     AR8216_MIB_FUNC_FLUSH = 1, AR8216_MIB_FUNC_CAPTURE = 3, AR8216_MIB_BUSY = 1u << 17,
                     AR8236_MIB_EN = 1u << 30;
// The address-table walk's steps.
enum ar8xxx_arl_op { AR8XXX_ARL_INITIALIZE, AR8XXX_ARL_GET_NEXT };

struct ar8xxx_priv;

struct arl_entry {
  // Bit n stands for port n, so 0x41 names ports 0 and 6.
  u16 port_map;
  u8 mac[6];  // byte 5 first on the wire
};

struct ar8xxx_mib_desc {
  // A size of 2 makes a 64-bit counter, which takes eight bytes from offset.
  unsigned size;    // 32-bit words
  unsigned offset;  // bytes into the port's block
  const char *name;
  u8 type;          // 0 basic, 1 extended
};

// One constant table per chip model. A callback can be null: phy_rgmii_set, phy_read and phy_write
// are for the AR8327 and AR8337, so test those before calling them. Member order matters, because
// ar8327.cpp fills the table with designated initializers, which C++ accepts only in declaration
// order.
struct ar8xxx_chip {
  u32 caps;
  bool config_at_probe;  // started at probe rather than at PHY configuration
  bool mii_lo_first;     // write the low half of a register first
  u32 reg_port_stats_start, reg_port_stats_length;
  u32 reg_arl_ctrl;  // the ageing-time register, 0 if none

  int (*hw_init)(ar8xxx_priv *priv);
  void (*cleanup)(ar8xxx_priv *priv);

  const char *name;
  int vlans;
  int ports;
  const switch_dev_ops *swops;

  void (*init_globals)(ar8xxx_priv *priv);
  void (*init_port)(ar8xxx_priv *priv, int port);
  // members is a port bitmap that the AR8327 code ORs straight into the port lookup register, so
  // only bits 0 to 6 may be set.
  void (*setup_port)(ar8xxx_priv *priv, int port, u32 members);
  u32 (*read_port_status)(ar8xxx_priv *priv, int port);
  u32 (*read_port_eee_status)(ar8xxx_priv *priv, int port);
  int (*atu_flush)(ar8xxx_priv *priv);
  int (*atu_flush_port)(ar8xxx_priv *priv, int port);
  void (*vtu_flush)(ar8xxx_priv *priv);
  // vid is the 802.1Q ID, not an index into vlan_table; the AR8327 code compares it with
  // vlan_id[pvid[port]].
  void (*vtu_load_vlan)(ar8xxx_priv *priv, u32 vid, u32 port_mask);
  void (*phy_fixup)(ar8xxx_priv *priv, int phy);
  void (*set_mirror_regs)(ar8xxx_priv *priv);
  // One step of the address-table walk, called with the bus lock held;
  // *status 0 ends the walk.
  void (*get_arl_entry)(ar8xxx_priv *priv, arl_entry *a, u32 *status, ar8xxx_arl_op op);
  int (*sw_hw_apply)(switch_dev *dev);
  void (*phy_rgmii_set)(ar8xxx_priv *priv, phy_device *phydev);
  int (*phy_read)(ar8xxx_priv *priv, int addr, int regnum);
  int (*phy_write)(ar8xxx_priv *priv, int addr, int regnum, u16 val);

  const ar8xxx_mib_desc *mib_decs;
  unsigned num_mibs;
  u32 mib_func;
  int mib_rxb_id, mib_txb_id;
};

// dev is embedded by value, which is what lets swdev_to_ar8xxx work back from it to this
// structure. A copy of dev kept elsewhere must not be given to that helper.
struct ar8xxx_priv {
  switch_dev dev;
  struct mii_bus *mii_bus;
  struct mii_bus *sw_mii_bus;  // never set here
  phy_device *phy;
  device *pdev;
  // Copied from the board data by ar8327_hw_config_pdata, so it is null when the board leaves it
  // unset.
  int (*get_port_link)(unsigned port);
  // Held by the AR8327 IGMP handlers around work on several registers, which the bus lock, taken
  // separately for each access, would not keep together.
  mutex reg_mutex;
  u8 chip_ver;
  u8 chip_rev;
  const ar8xxx_chip *chip;
  // Belongs to the chip code: ar8327_hw_init puts a zeroed ar8327_data here, and data_of casts it
  // back.
  void *chip_data;
  bool initialized;
  bool port4_phy;
  char buf[2048];
  arl_entry arl_table[AR8XXX_NUM_ARL_RECORDS];
  char arl_buf[AR8XXX_NUM_ARL_RECORDS * 32 + 256];
  bool link_up[AR8XXX_NUM_PORTS + 1];
  bool init;
  mutex mib_lock;
  delayed_work mib_work;
  u64 *mib_stats;
  u32 mib_poll_interval;
  u8 mib_type;
  list_head list;
  unsigned int use_count;

  // Cleared on every switch reset, from `vlan` on.
  bool vlan;
  // Maps a VLAN table index to its 802.1Q ID. With vlan_id[5] set to 100, a port whose pvid is 5
  // gets ID 100 in its registers.
  u16 vlan_id[AR8XXX_MAX_VLANS];
  // One port bitmap per table index: 0x07 makes ports 0, 1 and 2 members. Seven ports fit in the
  // eight bits.
  u8 vlan_table[AR8XXX_MAX_VLANS];
  // One bit per port, shared by all VLANs. A set bit makes the port leave tagged even in the VLAN
  // its pvid points to.
  u8 vlan_tagged;
  // Holds table indexes, not VLAN IDs; the ID is vlan_id[pvid[port]].
  u16 pvid[AR8XXX_NUM_PORTS + 1];
  int arl_age_time;
  bool mirror_rx;
  bool mirror_tx;
  // ar8327_set_mirror_regs takes equal source and monitor ports as no mirroring, which is also the
  // state after a reset, when both are 0.
  int source_port;
  int monitor_port;
  // 0 counts as no priority set: ar8327_setup_port adds its priority bits only for a nonzero
  // value.
  u8 port_vlan_prio[AR8XXX_NUM_PORTS];
};

inline ar8xxx_priv *swdev_to_ar8xxx(switch_dev *dev) { return container_of(dev, ar8xxx_priv, dev); }
inline bool ar8xxx_has_gige(const ar8xxx_priv *priv) { return priv->chip->caps & AR8XXX_CAP_GIGE; }
inline bool ar8xxx_has_mib_counters(const ar8xxx_priv *priv) { return priv->chip->caps & AR8XXX_CAP_MIB_COUNTERS; }
inline bool chip_is_ar8216(const ar8xxx_priv *priv) { return priv->chip_ver == AR8XXX_VER_AR8216; }
inline bool chip_is_ar8236(const ar8xxx_priv *priv) { return priv->chip_ver == AR8XXX_VER_AR8236; }
inline bool chip_is_ar8316(const ar8xxx_priv *priv) { return priv->chip_ver == AR8XXX_VER_AR8316; }
inline bool chip_is_ar8327(const ar8xxx_priv *priv) { return priv->chip_ver == AR8XXX_VER_AR8327; }
inline bool chip_is_ar8337(const ar8xxx_priv *priv) { return priv->chip_ver == AR8XXX_VER_AR8337; }

// Register access: the locked forms take the MDIO bus lock for the page
// write and the access; the __ forms expect it held.
u32 ar8xxx_read(ar8xxx_priv *priv, int reg);
void ar8xxx_write(ar8xxx_priv *priv, int reg, u32 val);
u32 ar8xxx_rmw(ar8xxx_priv *priv, int reg, u32 mask, u32 val);
// The zero mask clears nothing beforehand, so bits outside val keep their state.
inline void ar8xxx_reg_set(ar8xxx_priv *priv, int reg, u32 val) { (void)ar8xxx_rmw(priv, reg, 0, val); }
inline void ar8xxx_reg_clear(ar8xxx_priv *priv, int reg, u32 val) { (void)ar8xxx_rmw(priv, reg, val, 0); }
u32 __ar8xxx_read(ar8xxx_priv *priv, int reg);
void __ar8xxx_write(ar8xxx_priv *priv, int reg, u32 val);
void ar8xxx_mii_split(u32 reg, u16 *r1, u16 *r2, u16 *page);
// MDIO moves 16 bits at a time, so a 32-bit register takes two transfers. The caller holds the bus
// lock and has already selected the page, as ar8327_get_arl_entry does on its INITIALIZE step.
u32 ar8xxx_mii_read32(ar8xxx_priv *priv, int phy_id, int regnum);
void ar8xxx_mii_write32(ar8xxx_priv *priv, int phy_id, int regnum, u32 val);
// Up to count reads, 1-2 ms apart, until (value & mask) == 0.
int ar8xxx_reg_wait(ar8xxx_priv *priv, u32 reg, u32 mask, u32 val, unsigned timeout);
// Up to 21 reads, 10 us apart, until (value & mask) == val; logs a time-out.
int ar8216_wait_bit(ar8xxx_priv *priv, int reg, u32 mask, u32 val);
u16 ar8xxx_phy_dbg_read(ar8xxx_priv *priv, int phy_addr, u16 dbg_addr);
void ar8xxx_phy_dbg_write(ar8xxx_priv *priv, int phy_addr, u16 dbg_addr, u16 dbg_data);
// addr selects the MMD and reg the register inside it: ar8327_phy_fixup passes 0x7 and 0x3c to
// reach the EEE advertisement.
u16 ar8xxx_phy_mmd_read(ar8xxx_priv *priv, int phy_addr, u16 addr, u16 reg);
void ar8xxx_phy_mmd_write(ar8xxx_priv *priv, int phy_addr, u16 addr, u16 reg, u16 data);
void ar8xxx_phy_init(ar8xxx_priv *priv);

// The MIB tables of 39 and 37 counters.
extern const ar8xxx_mib_desc ar8236_mibs[39];
extern const ar8xxx_mib_desc ar8216_mibs[37];

// Shared switch operations and attribute handlers.
int ar8xxx_sw_reset_switch(switch_dev *dev);
int ar8xxx_sw_hw_apply(switch_dev *dev);
int ar8xxx_sw_get_port_link(switch_dev *dev, int port, switch_port_link *link);
int ar8xxx_sw_get_port_stats(switch_dev *dev, int port, switch_port_stats *stats);
int ar8xxx_sw_get_pvid(switch_dev *dev, int port, int *vlan);
int ar8xxx_sw_set_pvid(switch_dev *dev, int port, int vlan);
int ar8xxx_sw_set_vlan(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_get_vlan(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_set_vid(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_get_vid(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_set_reset_mibs(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_set_mib_poll_interval(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_get_mib_poll_interval(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_set_mib_type(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_get_mib_type(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_set_mirror_rx_enable(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_get_mirror_rx_enable(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_set_mirror_tx_enable(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_get_mirror_tx_enable(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_set_mirror_monitor_port(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_get_mirror_monitor_port(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_set_mirror_source_port(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_get_mirror_source_port(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_set_port_reset_mib(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_get_port_mib(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_set_arl_age_time(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_get_arl_age_time(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_get_arl_table(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_set_flush_arl_table(switch_dev *dev, const switch_attr *attr, switch_val *val);
int ar8xxx_sw_set_flush_port_arl_table(switch_dev *dev, const switch_attr *attr, switch_val *val);
// The ageing register's value for t seconds, or -EINVAL outside 1..65535.
int ar8xxx_age_time_val(int t);

// Attribute rows every chip of the family offers, in table order.
#define AR8XXX_GLOBAL_ATTRS(max_port_) \
    {0, SWITCH_TYPE_INT, "enable_vlan", "Enable VLAN mode", ar8xxx_sw_set_vlan, ar8xxx_sw_get_vlan, 0, 0, 1}, \
    {0, SWITCH_TYPE_NOVAL, "reset_mibs", "Reset all MIB counters", ar8xxx_sw_set_reset_mibs, nullptr, 0, 0, 0}, \
    {0, SWITCH_TYPE_INT, "ar8xxx_mib_poll_interval", "MIB polling interval in msecs (0 to disable)", \
     ar8xxx_sw_set_mib_poll_interval, ar8xxx_sw_get_mib_poll_interval, 0, 0, 0}, \
    {0, SWITCH_TYPE_INT, "ar8xxx_mib_type", "MIB type (0=basic 1=extended)", ar8xxx_sw_set_mib_type, \
     ar8xxx_sw_get_mib_type, 0, 0, 0}, \
    {0, SWITCH_TYPE_INT, "enable_mirror_rx", "Enable mirroring of RX packets", ar8xxx_sw_set_mirror_rx_enable, \
     ar8xxx_sw_get_mirror_rx_enable, 0, 0, 1}, \
    {0, SWITCH_TYPE_INT, "enable_mirror_tx", "Enable mirroring of TX packets", ar8xxx_sw_set_mirror_tx_enable, \
     ar8xxx_sw_get_mirror_tx_enable, 0, 0, 1}, \
    {0, SWITCH_TYPE_INT, "mirror_monitor_port", "Mirror monitor port", ar8xxx_sw_set_mirror_monitor_port, \
     ar8xxx_sw_get_mirror_monitor_port, 0, 0, max_port_}, \
    {0, SWITCH_TYPE_INT, "mirror_source_port", "Mirror source port", ar8xxx_sw_set_mirror_source_port, \
     ar8xxx_sw_get_mirror_source_port, 0, 0, max_port_},
// Ends in a comma of its own, so a table names the macro with no comma after it, as
// ar8327_sw_attr_globals does.
#define AR8XXX_ARL_ATTRS \
    {0, SWITCH_TYPE_STRING, "arl_table", "Get ARL table", nullptr, ar8xxx_sw_get_arl_table, 0, 0, 0}, \
    {0, SWITCH_TYPE_NOVAL, "flush_arl_table", "Flush ARL table", ar8xxx_sw_set_flush_arl_table, nullptr, 0, 0, 0},
#define AR8XXX_PORT_MIB_ATTRS \
    {0, SWITCH_TYPE_NOVAL, "reset_mib", "Reset single port MIB counters", ar8xxx_sw_set_port_reset_mib, nullptr, 0, \
     0, 0}, \
    {0, SWITCH_TYPE_STRING, "mib", "Get port's MIB counters", nullptr, ar8xxx_sw_get_port_mib, 0, 0, 0},

// The AR8327 and AR8337 descriptors.
extern const ar8xxx_chip ar8327_chip;
extern const ar8xxx_chip ar8337_chip;

}  // namespace zavik
