// The PHY library: MDIO buses and the devices on them, PHY devices and their
// drivers, the per-PHY link state machine, and the helpers chip drivers share.
// Everything here runs in process context; bus transactions take the bus's
// mdio_lock, state changes the PHY's lock (RTNL, then a PHY's lock, then the
// bus lock).
#pragma once

#include <zavik/atomic.h>
#include <zavik/device.h>
#include <zavik/ethtool.h>
#include <zavik/list.h>
#include <zavik/mii.h>
#include <zavik/mutex.h>
#include <zavik/phy_mode.h>
#include <zavik/types.h>
#include <zavik/workqueue.h>

namespace zavik {

struct net_device;
struct ifreq;
struct gpio_desc;
struct module;
struct mii_bus;
struct phy_device;

// Bounds bus addresses to 0..31. The per-address arrays in mii_bus use it as their size, and
// phy_mask, a u32, has exactly one bit for each address, so raising this number would also need a
// wider mask.
inline constexpr int PHY_MAX_ADDR = 32;
inline constexpr int MII_BUS_ID_SIZE = 61;
inline constexpr int MDIO_NAME_SIZE = 32;

// Interrupt entries of a bus and a PHY.
inline constexpr int PHY_POLL = -1;        // poll the PHY
// Both special entries are negative and have to be tested by value, as phy_interrupt_is_valid()
// does. Any other number is taken as a real interrupt line.
inline constexpr int PHY_IGNORE_INTERRUPT = -2;  // the MAC handles its interrupts
inline constexpr u32 PHY_INTERRUPT_DISABLED = 0;
inline constexpr u32 PHY_INTERRUPT_ENABLED = 0x80000000;

// Register numbers carrying a clause-45 address.
inline constexpr u32 MII_ADDR_C45 = 1u << 30;
// Packs device and register into one number: devad 3, regnum 20 gives 0x40000000 | 0x30000 | 0x14
// = 0x40030014. The mask keeps devad in bits 16 to 20, so an oversized one cannot disturb the
// clause-45 flag; it wraps instead, 35 becoming 3. Bit 30 is below the sign bit, so the result
// stays positive when passed as the int regnum of a bus driver.
inline constexpr u32 mdiobus_c45_addr(int devad, u16 regnum) {
  return MII_ADDR_C45 | u32(devad & 0x1f) << 16 | regnum;
}

// ---- MDIO buses ------------------------------------------------------------

enum mdiobus_state : int { MDIOBUS_ALLOCATED = 1, MDIOBUS_REGISTERED, MDIOBUS_UNREGISTERED, MDIOBUS_RELEASED };

struct mdio_device;

// One MDIO controller. The bus driver supplies the read and write operations, and users reach them
// through mdiobus_read() and mdiobus_write(), which add the locking. Calling the pointers directly
// would bypass mdio_lock and could interleave with another transaction.
struct mii_bus {
  module *owner;
  const char *name;
  char id[MII_BUS_ID_SIZE];
  void *priv;
  // The int result has room for both a 16-bit register value and a negative error, so callers must
  // check the sign before using the value. regnum may carry MII_ADDR_C45 with a device number
  // above the 16 register bits.
  int (*read)(mii_bus *bus, int addr, int regnum);
  int (*write)(mii_bus *bus, int addr, int regnum, u16 val);
  int (*reset)(mii_bus *bus);
  mutex mdio_lock;  // serialises every transaction on the bus
  device *parent;
  int state;  // mdiobus_state
  device dev;
  // Indexed by bus address, so an address holds at most one device.
  mdio_device *mdio_map[PHY_MAX_ADDR];
  // Bit n stands for address n. For example 0xffffffef, with only bit 4 clear, limits the scan to
  // address 4.
  u32 phy_mask;           // a set bit: do not scan this address
  u32 phy_ignore_ta_mask;  // filled by bit-bang drivers, not consulted
  // One entry per address: PHY_POLL, PHY_IGNORE_INTERRUPT or an interrupt line.
  int irq[PHY_MAX_ADDR];
  int reset_delay_us;
  gpio_desc *reset_gpiod;
};

// Pure pointer arithmetic with no type check: d must be the dev member of a mii_bus, not its
// parent device.
inline mii_bus *to_mii_bus(device *d) { return container_of(d, mii_bus, dev); }

// The devices on a bus; a phy_device embeds one first.
inline constexpr u32 MDIO_DEVICE_FLAG_PHY = 1;
// Common part of whatever sits on a bus. The three function pointers let code that holds only an
// mdio_device act on the larger object around it, such as a phy_device, whose size and clean-up it
// does not know.
struct mdio_device {
  device dev;
  const void *pm_ops;
  mii_bus *bus;
  char modalias[MDIO_NAME_SIZE];
  int (*bus_match)(device *dev, device_driver *drv);
  void (*device_free)(mdio_device *mdiodev);
  void (*device_remove)(mdio_device *mdiodev);
  int addr;
  u32 flags;
};

inline mdio_device *to_mdio_device(device *d) { return container_of(d, mdio_device, dev); }

// Bit 31, whereas MDIO_DEVICE_FLAG_PHY is bit 0; the two are not interchangeable.
inline constexpr u32 MDIO_DEVICE_IS_PHY = 0x80000000;
// Shared head of mdio_driver and phy_driver, which lets one bus type hold drivers of both kinds. A
// phy_driver therefore has two flags words: this one, and its own, which takes PHY_HAS_INTERRUPT
// and PHY_IS_INTERNAL.
struct mdio_driver_common {
  device_driver driver;
  u32 flags;
};
struct mdio_driver {
  mdio_driver_common mdiodrv;
  int (*probe)(mdio_device *mdiodev);
  void (*remove)(mdio_device *mdiodev);
};

// Goes only as far as the common head. The caller must know which kind of driver it has before
// converting further, because the casts do not check.
inline mdio_driver_common *to_mdio_common_driver(device_driver *d) {
  return container_of(d, mdio_driver_common, driver);
}

// A device described by board code, created on the bus of that id.
struct mdio_board_info {
  const char *bus_id;
  char modalias[MDIO_NAME_SIZE];
  int mdio_addr;
  const void *platform_data;
};

extern bus_type mdio_bus_type;

[[nodiscard]] mii_bus *mdiobus_alloc_size(size_t size);
[[nodiscard]] inline mii_bus *mdiobus_alloc() { return mdiobus_alloc_size(0); }
[[nodiscard]] mii_bus *devm_mdiobus_alloc_size(device *dev, size_t size);
void devm_mdiobus_free(device *dev, mii_bus *bus);
// 0, or a negative error with the bus left allocated and freeable.
[[nodiscard]] int __mdiobus_register(mii_bus *bus, module *owner);
// Records no owning module; a caller that has one to record uses __mdiobus_register() directly.
[[nodiscard]] inline int mdiobus_register(mii_bus *bus) { return __mdiobus_register(bus, nullptr); }
void mdiobus_unregister(mii_bus *bus);
void mdiobus_free(mii_bus *bus);
// One transaction under the bus lock; the bus driver's result unchanged.
int mdiobus_read(mii_bus *bus, int addr, u32 regnum);
int mdiobus_write(mii_bus *bus, int addr, u32 regnum, u16 val);
int mdiobus_read_nested(mii_bus *bus, int addr, u32 regnum);
int mdiobus_write_nested(mii_bus *bus, int addr, u32 regnum, u16 val);
phy_device *mdiobus_scan(mii_bus *bus, int addr);
phy_device *mdiobus_get_phy(mii_bus *bus, int addr);
bool mdiobus_is_registered_device(mii_bus *bus, int addr);
[[nodiscard]] int mdiobus_register_device(mdio_device *mdiodev);
int mdiobus_unregister_device(mdio_device *mdiodev);

mdio_device *mdio_device_create(mii_bus *bus, int addr);
[[nodiscard]] int mdio_device_register(mdio_device *mdiodev);
void mdio_device_remove(mdio_device *mdiodev);
void mdio_device_free(mdio_device *mdiodev);
int mdio_device_bus_match(device *dev, device_driver *drv);
[[nodiscard]] int mdio_driver_register(mdio_driver *drv);
void mdio_driver_unregister(mdio_driver *drv);

[[nodiscard]] int mdiobus_register_board_info(const mdio_board_info *info, unsigned n);
void mdiobus_setup_mdiodev_from_board_info(mii_bus *bus, int (*cb)(mii_bus *bus, mdio_board_info *bi));

int mdio_bus_init();
void mdio_bus_exit();

// ---- PHY devices -----------------------------------------------------------

enum phy_state : int {
  // Zero, so a zero-filled phy_device is in this state.
  PHY_DOWN = 0,
  PHY_STARTING,
  PHY_READY,
  PHY_PENDING,
  PHY_UP,
  PHY_AN,
  PHY_RUNNING,
  PHY_NOLINK,
  PHY_FORCING,
  PHY_CHANGELINK,
  PHY_HALTED,
  PHY_RESUMING,
};

inline constexpr int PHY_STATE_TIME = 1;   // seconds between polls
// Counted in passes, not seconds: with PHY_STATE_TIME at one second between polls, ten passes take
// about ten seconds.
inline constexpr int PHY_AN_TIMEOUT = 10;  // passes before negotiation restarts
inline constexpr int PHY_FORCE_TIMEOUT = 10;

// devices_in_package has one bit per MMD number: a PHY with PMA/PMD (1), PCS (3) and AN (7) has
// 0x2 | 0x8 | 0x80 = 0x8a. device_ids has eight entries, so the vendor MMDs 30 and 31 can appear
// in the bitmap but must never be used as an index here.
struct phy_c45_device_ids {
  u32 devices_in_package;
  u32 device_ids[8];
};

struct phy_driver;

// One PHY: its place on the bus, its identity, the link settings and the work items that drive it.
// Both work items are embedded, so the record must outlive any run of them that is queued or in
// progress.
struct phy_device {
  mdio_device mdio;
  phy_driver *drv;
  u32 phy_id;
  phy_c45_device_ids c45_ids;
  bool is_c45;
  bool is_internal;
  bool is_pseudo_fixed_link;
  bool has_fixups;
  bool suspended;
  bool sysfs_links;
  bool loopback_enabled;
  int state;  // phy_state
  u32 dev_flags;
  phy_interface_t interface;
  // In Mbit/s, or SPEED_UNKNOWN (-1). An unknown duplex is 0xff rather than -1, so the two need
  // different tests.
  int speed;
  int duplex;
  int pause;
  int asym_pause;
  int link;
  u32 interrupts;
  // This and the two advertising masks are 32 bits wide, so they cannot express link modes
  // numbered 32 or above, such as ETHTOOL_LINK_MODE_1000baseX_Full_BIT (41).
  u32 supported;
  u32 advertising;
  u32 lp_advertising;
  u32 eee_broken_modes;
  int autoneg;
  int link_timeout;
  int irq;
  void *priv;
  // phy_change_work() and phy_state_machine() both receive just a work_struct pointer and have to
  // find the PHY from the member that embeds it, so each function fits only its own item.
  work_struct phy_queue;      // the interrupt's bottom half
  delayed_work state_queue;   // the state machine
  atomic_t irq_disable;
  // Taken before the bus lock, so phy_read() and phy_write() may be called with it held. Taking it
  // while holding mdio_lock would reverse the order and could deadlock.
  mutex lock;
  net_device *attached_dev;
  u8 mdix;
  u8 mdix_ctrl;
  void (*phy_link_change)(phy_device *phydev, bool up, bool do_carrier);
  // Has the type of the handler given to phy_connect() and phy_connect_direct(). It gets the
  // net_device, not the PHY.
  void (*adjust_link)(net_device *dev);
};

// Two steps outward: from the device to its mdio_device, then to the phy_device around that. On an
// MDIO device that is not a PHY the result points at unrelated memory, so the caller must know the
// kind first.
inline phy_device *to_phy_device(device *d) { return container_of(to_mdio_device(d), phy_device, mdio); }
inline const char *phydev_name(const phy_device *phydev) { return dev_name(&phydev->mdio.dev); }

// Driver flags.
inline constexpr u32 PHY_HAS_INTERRUPT = 0x1;
// A property of the driver; phy_is_internal() looks at the is_internal field of the device
// instead.
inline constexpr u32 PHY_IS_INTERNAL = 0x2;

// Driver feature masks.
inline constexpr u32 PHY_DEFAULT_FEATURES =
    SUPPORTED_Autoneg | SUPPORTED_TP | SUPPORTED_MII | SUPPORTED_AUI | SUPPORTED_FIBRE | SUPPORTED_BNC;
// Speed bits alone. PHY_DEFAULT_FEATURES is the counterpart, with negotiation and port bits but no
// speed, so a usable mask needs both sorts.
inline constexpr u32 PHY_10BT_FEATURES = SUPPORTED_10baseT_Half | SUPPORTED_10baseT_Full;
inline constexpr u32 PHY_100BT_FEATURES = SUPPORTED_100baseT_Half | SUPPORTED_100baseT_Full;
inline constexpr u32 PHY_1000BT_FEATURES = SUPPORTED_1000baseT_Half | SUPPORTED_1000baseT_Full;
inline constexpr u32 PHY_BASIC_FEATURES =
    PHY_10BT_FEATURES | PHY_100BT_FEATURES | SUPPORTED_Autoneg | SUPPORTED_TP | SUPPORTED_MII;  // 0x2cf
// The 10 and 100 Mbit/s modes give 0x00f, negotiation, TP and MII 0x2c0, and the two gigabit modes
// 0x030, together 0x2ff.
inline constexpr u32 PHY_GBIT_FEATURES = PHY_BASIC_FEATURES | PHY_1000BT_FEATURES;       // 0x2ff

// Identity, capabilities and operations of a chip driver. Many genphy_ and gen10g_ functions have
// the signatures of these hooks, so a driver can name them directly and write only what its chip
// does differently.
struct phy_driver {
  mdio_driver_common mdiodrv;
  u32 phy_id;
  const char *name;
  // Selects the bits of phy_id that count in a match. With 0xfffffff0, ids 0x12345670 to
  // 0x1234567f are all treated alike, which is how one entry covers several chip revisions.
  u32 phy_id_mask;
  u32 features;
  u32 flags;
  const void *driver_data;
  int (*soft_reset)(phy_device *phydev);
  int (*config_init)(phy_device *phydev);
  int (*probe)(phy_device *phydev);
  int (*suspend)(phy_device *phydev);
  int (*resume)(phy_device *phydev);
  int (*config_aneg)(phy_device *phydev);
  int (*aneg_done)(phy_device *phydev);
  int (*read_status)(phy_device *phydev);
  int (*update_link)(phy_device *phydev);
  int (*ack_interrupt)(phy_device *phydev);
  int (*config_intr)(phy_device *phydev);
  int (*did_interrupt)(phy_device *phydev);
  void (*detach)(phy_device *phydev);
  void (*remove)(phy_device *phydev);
  int (*match_phy_device)(phy_device *phydev);
  int (*ts_info)(phy_device *phydev, ethtool_ts_info *ti);
  int (*hwtstamp)(phy_device *phydev, ifreq *ifr);
  bool (*rxtstamp)(phy_device *phydev, void *skb, int type);
  void (*txtstamp)(phy_device *phydev, void *skb, int type);
  int (*set_wol)(phy_device *phydev, ethtool_wolinfo *wol);
  void (*get_wol)(phy_device *phydev, ethtool_wolinfo *wol);
  void (*link_change_notify)(phy_device *phydev);
  int (*read_mmd)(phy_device *phydev, int devnum, u16 regnum);
  int (*write_mmd)(phy_device *phydev, int devnum, u16 regnum, u16 val);
  int (*module_info)(phy_device *phydev, void *modinfo);
  int (*module_eeprom)(phy_device *phydev, void *ee, u8 *data);
  // The three statistics hooks must agree: the count sizes the buffers the other two fill, and
  // string n labels value n. Adding a counter to one of them alone shifts the labels or overruns a
  // buffer.
  int (*get_sset_count)(phy_device *phydev);
  void (*get_strings)(phy_device *phydev, u8 *data);
  void (*get_stats)(phy_device *phydev, void *stats, u64 *data);
  int (*get_tunable)(phy_device *phydev, void *tuna, void *data);
  int (*set_tunable)(phy_device *phydev, void *tuna, const void *data);
  int (*set_loopback)(phy_device *phydev, bool enable);
};

// Valid only for a driver embedded in a phy_driver; an mdio_driver shares the common head but not
// the fields behind it.
inline phy_driver *to_phy_driver(device_driver *d) { return container_of(to_mdio_common_driver(d), phy_driver, mdiodrv); }

inline bool phy_interrupt_is_valid(const phy_device *phydev) {
  return phydev->irq != PHY_POLL && phydev->irq != PHY_IGNORE_INTERRUPT;
}
inline bool phy_is_internal(const phy_device *phydev) { return phydev->is_internal; }
inline bool phy_is_pseudo_fixed_link(const phy_device *phydev) { return phydev->is_pseudo_fixed_link; }

// Register access of a PHY on its own bus address.
inline int phy_read(phy_device *phydev, u32 regnum) { return mdiobus_read(phydev->mdio.bus, phydev->mdio.addr, regnum); }
// regnum passes through unchanged, so a number from mdiobus_c45_addr() works too. Each call takes
// the bus lock for one transaction only; a read followed by a write is not atomic, and callers
// changing single bits need a lock of their own around both.
inline int phy_write(phy_device *phydev, u32 regnum, u16 val) {
  return mdiobus_write(phydev->mdio.bus, phydev->mdio.addr, regnum, val);
}

// The interface-mode name ("internal", "mii", ...; "unknown" past the table).
const char *phy_modes(phy_interface_t interface);

phy_device *get_phy_device(mii_bus *bus, int addr, bool is_c45);
phy_device *phy_device_create(mii_bus *bus, int addr, u32 phy_id, bool is_c45, const phy_c45_device_ids *c45_ids);
[[nodiscard]] int phy_device_register(phy_device *phydev);
void phy_device_remove(phy_device *phydev);
void phy_device_free(phy_device *phydev);

[[nodiscard]] int phy_driver_register(phy_driver *drv, module *owner);
[[nodiscard]] int phy_drivers_register(phy_driver *drv, int n, module *owner);
void phy_driver_unregister(phy_driver *drv);
void phy_drivers_unregister(phy_driver *drv, int n);

// Wildcard for the bus id, as PHY_ANY_UID is for the PHY id, so that a fixup can be tied to just
// one of the two keys.
inline constexpr char PHY_ANY_ID[] = "MATCH ANY PHY";
inline constexpr u32 PHY_ANY_UID = 0xffffffff;
[[nodiscard]] int phy_register_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device *));
[[nodiscard]] int phy_register_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device *));
[[nodiscard]] int phy_register_fixup_for_id(const char *bus_id, int (*run)(phy_device *));
int phy_unregister_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask);
int phy_unregister_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask);
int phy_unregister_fixup_for_id(const char *bus_id);

// Finds the PHY by its bus id, whereas phy_connect_direct() takes one the caller already has.
// Connecting adds a link handler to what attaching does; undo a connect with phy_disconnect() and
// an attach with phy_detach().
phy_device *phy_connect(net_device *dev, const char *bus_id, void (*handler)(net_device *), phy_interface_t interface);
[[nodiscard]] int phy_connect_direct(net_device *dev, phy_device *phydev, void (*handler)(net_device *),
                                     phy_interface_t interface);
phy_device *phy_attach(net_device *dev, const char *bus_id, phy_interface_t interface);
[[nodiscard]] int phy_attach_direct(net_device *dev, phy_device *phydev, u32 flags, phy_interface_t interface);
void phy_detach(phy_device *phydev);
void phy_disconnect(phy_device *phydev);

int phy_init_hw(phy_device *phydev);
int phy_suspend(phy_device *phydev);
int phy_resume(phy_device *phydev);
int __phy_resume(phy_device *phydev);
int phy_loopback(phy_device *phydev, bool enable);
phy_device *phy_find_first(mii_bus *bus);
void phy_attached_info(phy_device *phydev);
__printf(2, 3) void phy_attached_print(phy_device *phydev, const char *fmt, ...);
int phy_set_max_speed(phy_device *phydev, u32 max_speed);

// Generic clause-22 operations.
int genphy_config_init(phy_device *phydev);
int genphy_config_aneg(phy_device *phydev);
int genphy_setup_forced(phy_device *phydev);
int genphy_restart_aneg(phy_device *phydev);
int genphy_aneg_done(phy_device *phydev);
int genphy_update_link(phy_device *phydev);
int genphy_read_status(phy_device *phydev);
int genphy_soft_reset(phy_device *phydev);
int genphy_no_soft_reset(phy_device *phydev);
int genphy_suspend(phy_device *phydev);
int genphy_resume(phy_device *phydev);
int genphy_loopback(phy_device *phydev, bool enable);
// This and the write variant fit the read_mmd and write_mmd hooks, for PHYs that have no MMD
// registers.
int genphy_read_mmd_unsupported(phy_device *phydev, int devnum, u16 regnum);
int genphy_write_mmd_unsupported(phy_device *phydev, int devnum, u16 regnum, u16 val);

// Start-up of the library: the bus type and class, then the generic drivers.
int phy_init();

// ---- The state machine and the MAC's entry points --------------------------

void phy_start_machine(phy_device *phydev);
void phy_stop_machine(phy_device *phydev);
void phy_trigger_machine(phy_device *phydev, bool sync);
void phy_state_machine(work_struct *work);
void phy_change_work(work_struct *work);
void phy_start(phy_device *phydev);
void phy_stop(phy_device *phydev);
int phy_start_aneg(phy_device *phydev);
int phy_aneg_done(phy_device *phydev);
int phy_restart_aneg(phy_device *phydev);
void phy_error(phy_device *phydev);
void phy_mac_interrupt(phy_device *phydev, int new_link);
int phy_start_interrupts(phy_device *phydev);
int phy_stop_interrupts(phy_device *phydev);
void phy_print_status(phy_device *phydev);
int phy_mii_ioctl(phy_device *phydev, ifreq *ifr, int cmd);

// The functions taking a net_device have the shape of ethtool operations, so a MAC driver can put
// them straight into its table; those taking a phy_device are for drivers that wrap the call.
int phy_ethtool_get_link_ksettings(net_device *ndev, ethtool_link_ksettings *cmd);
int phy_ethtool_set_link_ksettings(net_device *ndev, const ethtool_link_ksettings *cmd);
void phy_ethtool_ksettings_get(phy_device *phydev, ethtool_link_ksettings *cmd);
int phy_ethtool_ksettings_set(phy_device *phydev, const ethtool_link_ksettings *cmd);
int phy_ethtool_sset(phy_device *phydev, ethtool_cmd *cmd);
int phy_ethtool_nway_reset(net_device *ndev);
int phy_ethtool_get_wol(phy_device *phydev, ethtool_wolinfo *wol);
int phy_ethtool_set_wol(phy_device *phydev, ethtool_wolinfo *wol);
int phy_ethtool_get_eee(phy_device *phydev, ethtool_eee *data);
int phy_ethtool_set_eee(phy_device *phydev, ethtool_eee *data);
int phy_init_eee(phy_device *phydev, bool clk_stop_enable);
int phy_get_eee_err(phy_device *phydev);
size_t phy_supported_speeds(phy_device *phydev, unsigned int *speeds, size_t size);

// ---- Settings, texts, clause-45 access -------------------------------------

struct phy_setting {
  int speed;
  int duplex;
  // A bit number, not a mask. It can exceed 31, so it has to be tested in a bitmap of unsigned
  // longs and not shifted into a u32.
  int bit;  // link-mode bit
};

// Link-mode bits of the settings table beyond the legacy 32-bit mask.
inline constexpr int ETHTOOL_LINK_MODE_10000baseT_Full_BIT = 12;
inline constexpr int ETHTOOL_LINK_MODE_2500baseX_Full_BIT = 15;
inline constexpr int ETHTOOL_LINK_MODE_1000baseKX_Full_BIT = 17;
inline constexpr int ETHTOOL_LINK_MODE_10000baseKX4_Full_BIT = 18;
inline constexpr int ETHTOOL_LINK_MODE_10000baseKR_Full_BIT = 19;
// Where unsigned long has 32 bits this falls in the second word of a bitmap, at bit 9 (41 - 32).
inline constexpr int ETHTOOL_LINK_MODE_1000baseX_Full_BIT = 41;
// One more than the highest usable bit, so a bitmap needs one 64-bit or two 32-bit words.
inline constexpr int ETHTOOL_LINK_MODE_MASK_NBITS = 52;

// mask is a bitmap of link modes (bits below maxbit are considered).
const phy_setting *phy_lookup_setting(int speed, int duplex, const unsigned long *mask, size_t maxbit, bool exact);
size_t phy_speeds(unsigned int *speeds, size_t size, const unsigned long *mask, size_t maxbit);
const char *phy_speed_to_str(int speed);
const char *phy_duplex_to_str(unsigned int duplex);

// MMDs and registers of clause 45.
inline constexpr int MDIO_MMD_PMAPMD = 1;
inline constexpr int MDIO_MMD_PCS = 3;
inline constexpr int MDIO_MMD_AN = 7;
inline constexpr int MDIO_MMD_VEND1 = 30;
inline constexpr int MDIO_MMD_VEND2 = 31;
// Register numbers are local to an MMD: number 0 in PCS and number 0 in AN are different
// registers, so each access needs the MMD as well.
inline constexpr int MDIO_CTRL1 = 0;
inline constexpr int MDIO_STAT1 = 1;
// The two registers are the low and high halves of a 32-bit bitmap of MMDs. Vendor MMD 30, for
// example, shows up as bit 14 of MDIO_DEVS2.
inline constexpr int MDIO_DEVS1 = 5;
inline constexpr int MDIO_DEVS2 = 6;
inline constexpr int MDIO_CTRL2 = 7;
inline constexpr int MDIO_PCS_EEE_ABLE = 20;
inline constexpr int MDIO_PCS_EEE_WK_ERR = 22;
inline constexpr int MDIO_AN_LPA = 19;
inline constexpr int MDIO_AN_10GBT_STAT = 33;
inline constexpr int MDIO_AN_EEE_ADV = 60;
inline constexpr int MDIO_AN_EEE_LPABLE = 61;
// The standard makes this bit latch low: after a link drop the first read still reports the loss,
// and a second read gives the present state.
inline constexpr u16 MDIO_STAT1_LSTATUS = 0x0004;
inline constexpr u16 MDIO_AN_STAT1_COMPLETE = 0x0020;
inline constexpr u16 MDIO_AN_CTRL1_ENABLE = 0x1000;
// Separate from the enable bit; 0x1000 | 0x0200 = 0x1200 enables negotiation and restarts it in
// one write.
inline constexpr u16 MDIO_AN_CTRL1_RESTART = 0x0200;
inline constexpr u16 MDIO_PCS_CTRL1_CLKSTOP_EN = 0x0400;
inline constexpr u16 MDIO_AN_10GBT_STAT_LP10G = 0x0800;
// Bit 0 stands for no MMD; it tells that the clause-22 registers are present too.
inline constexpr u32 MDIO_DEVS_C22PRESENT = 1u << 0;

// regnum is a u32 here but a u16 in the read_mmd hook and in the packed address, so it must not
// exceed 0xffff. Check the result for a negative error before masking bits out of it.
int phy_read_mmd(phy_device *phydev, int devad, u32 regnum);
int phy_write_mmd(phy_device *phydev, int devad, u32 regnum, u16 val);

int genphy_c45_aneg_done(phy_device *phydev);
int genphy_c45_read_lpa(phy_device *phydev);
int genphy_c45_read_pma(phy_device *phydev);
int genphy_c45_pma_setup_forced(phy_device *phydev);
int genphy_c45_an_disable_aneg(phy_device *phydev);
int genphy_c45_restart_aneg(phy_device *phydev);
// Bit n of mmd_mask selects MMD n: PMA/PMD and PCS together are (1 << 1) | (1 << 3) = 0xa.
int genphy_c45_read_link(phy_device *phydev, u32 mmd_mask);
int gen10g_config_init(phy_device *phydev);
int gen10g_config_aneg(phy_device *phydev);
int gen10g_read_status(phy_device *phydev);
int gen10g_suspend(phy_device *phydev);
int gen10g_resume(phy_device *phydev);
int gen10g_soft_reset(phy_device *phydev);

}  // namespace zavik
